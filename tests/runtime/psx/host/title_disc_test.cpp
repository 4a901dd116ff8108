// The remembered disc path, the order in which a title's disc is found, and
// provisioning the boot executable from the disc.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "runtime/psx/host/title_disc.h"
#include "tests/chd/chd_fixtures.h"
#include "tests/support/scoped_settings.h"
#include "tests/runtime/psx/cd/iso_builder.h"
#include "tests/runtime/psx/host/titles.h"
#include "tests/support/log_capture.h"

namespace psx::host::test {
namespace {

namespace fs = std::filesystem;
using psx::test::ScopedEnv;

// Tests of how a title finds and keeps its disc: the remembered path (SavedDisc's load, save and
// bind), why a folder cannot hold it (folderWriteProblem), the order TitleDisc tries its sources
// in, what discImageProblem says of a bad image, and how provisionExecutable takes the boot
// executable from the disc. The fixture points XDG_CONFIG_HOME at a fresh temporary folder and
// clears both disc variables, so only what a test sets up can pick the disc. Results are read from
// the captured log by substring, and the whole log is printed when a test fails. Discs are real
// CHD images made with chdman, and tests that search the current directory change it and put it
// back.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Makes the parent folders first, so a path inside a title folder that does not exist yet can
// still be written.
void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::uint8_t> readBytes(const fs::path& path) { return chdtest::readFile(path.string()); }

// A CHD image holding the given files; built with chdman.
std::string makeDisc(const chdtest::TempDir& dir, const std::string& name, const std::vector<disctest::IsoFile>& files) {
  // One MODE2/2352 track from a single cue line; a chdman error throws, so a test fails at once
  // instead of reading an image that was never made. The returned path is the .chd beside the .bin
  // and .cue.
  chdtest::writeFile(dir.file(name + ".bin"), disctest::buildIsoTrack(files, 64));
  chdtest::writeCue(dir.file(name + ".cue"), {{name + ".bin", "MODE2/2352", 0}});
  const std::string error = chdtest::createCd(dir.file(name + ".cue"), dir.file(name + ".chd"), "cdzl");
  if (!error.empty()) throw std::runtime_error("chdman: " + error);
  return dir.file(name + ".chd");
}

class TitleDiscTest : public ::testing::Test {
 protected:
  // Every channel is switched on so the messages checked with logged() are captured; TearDown
  // switches them off again so later tests start quiet.
  void SetUp() override { ostrel::enable_channels("all"); }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& e : log.entries()) std::fprintf(stderr, "log: %s", e.text.c_str());
    }
    ostrel::enable_channels("");
  }

  // True when any captured entry contains the text anywhere, so the expected strings may be the
  // middle of a longer message.
  bool logged(std::string_view text) const {
    for (const auto& e : log.entries()) {
      if (e.text.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // The place the tests expect SavedDisc to use: <XDG_CONFIG_HOME>/<shortId>/disc-path.
  fs::path userFile(const TitleIdentity& title) const { return dir.path() / "config" / title.shortId / "disc-path"; }

  chdtest::TempDir dir;
  // Declared after dir on purpose: members are built in order, and this one needs dir.path() to
  // exist.
  ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "config").c_str()};
  // Both variables are cleared for the test's lifetime so a disc set in the runner's environment
  // cannot win over the saved path or a drop-in.
  ScopedEnv noDisc{"VARNELT_DISC", nullptr};
  ScopedEnv noTitleDisc{"VARNELT_FIRST_DISC", nullptr};
  psx::test::LogCapture log;
};

TEST_F(TitleDiscTest, SavedPathIsTheTrimmedFirstLine) {
  const SavedDisc saved(kFirst);
  // With no file, load gives no value rather than an empty path.
  EXPECT_FALSE(saved.load()) << "no file";
  struct Case {
    std::string content;
    std::optional<std::string> want;
  };
  // Blanks around the path are trimmed and only the first line counts; an empty file, or a first
  // line of only blanks, gives no value even when a later line holds a path.
  const Case cases[] = {
      {"  /discs/first.chd \t\nsecond line\n", "/discs/first.chd"},
      {"relative/image.chd", "relative/image.chd"},
      {"", std::nullopt},
      {" \t \n/discs/not-the-first-line.chd\n", std::nullopt},
  };
  for (const Case& c : cases) {
    writeText(userFile(kFirst), c.content);
    EXPECT_EQ(saved.load(), c.want) << '"' << c.content << '"';
  }
}

TEST_F(TitleDiscTest, SavingReplacesTheFileWholeAndNeverWritesThroughALink) {
  const SavedDisc saved(kFirst);
  ASSERT_TRUE(saved.save("/discs/a.chd"));
  // The file holds the path and one newline.
  EXPECT_EQ(readText(userFile(kFirst)), "/discs/a.chd\n");
  EXPECT_TRUE(logged("First Test will read its disc from /discs/a.chd"));

  // A hard link at the name, and a link planted where an older writer put its pending
  // file: neither outside file is touched.
  const fs::path outside = dir.path() / "outside.txt";
  const fs::path planted = dir.path() / "planted.txt";
  writeText(outside, "keep");
  writeText(planted, "keep");
  fs::remove(userFile(kFirst));
  // The saved name becomes a second name of an outside file, and the pending name a symlink to
  // another one; a save that wrote in place or through the link would change "keep".
  fs::create_hard_link(outside, userFile(kFirst));
  fs::create_symlink(planted, userFile(kFirst).string() + ".pending");
  ASSERT_TRUE(saved.save("/discs/b.chd"));
  EXPECT_EQ(saved.load(), "/discs/b.chd");
  EXPECT_EQ(readText(outside), "keep");
  EXPECT_EQ(readText(planted), "keep");
  // A count of one shows the name now points at a new file, not at the outside file's data.
  EXPECT_EQ(fs::hard_link_count(userFile(kFirst)), 1u);
  fs::remove(userFile(kFirst).string() + ".pending");

  // A rename that cannot happen (a non-empty directory in the way) leaves what was
  // there, and no temporary beside it.
  fs::remove(userFile(kFirst));
  // A folder with content at the name makes the final rename fail.
  fs::create_directories(userFile(kFirst) / "keep");
  EXPECT_FALSE(saved.save("/discs/c.chd"));
  EXPECT_TRUE(fs::is_directory(userFile(kFirst) / "keep"));
  std::size_t beside = 0;
  // Counts what is left in the title folder; anything besides the blocking folder would be a
  // leftover temporary file.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(userFile(kFirst).parent_path())) ++beside;
  EXPECT_EQ(beside, 1u) << "only the directory in the way";
  EXPECT_TRUE(logged("First Test cannot remember its disc: "));
}

// Why the disc cannot be remembered, in the player's words: who owns the folder, or what
// its permissions allow, judged as another user (the test runs as root, which every
// folder lets write) in a child process that gives up root first.
TEST_F(TitleDiscTest, AFolderThatCannotBeWrittenIsToldByItsOwnerOrPermissions) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders of another owner";
  constexpr uid_t kNobody = 65534;
  const fs::path root = dir.path();
  // Opened up so the child, once it is another user, can reach the folders below.
  fs::permissions(root, fs::perms(0755));
  // Each test folder gets the given owner as both user and group, then the given mode.
  const auto folder = [&](const std::string& name, uid_t owner, int mode) {
    fs::create_directories(root / name);
    EXPECT_EQ(::chown((root / name).c_str(), owner, owner), 0);
    fs::permissions(root / name, fs::perms(mode));
    return root / name;
  };
  const fs::path rootOwned = folder("root-owned", 0, 0755);
  const fs::path readOnly = folder("read-only", kNobody, 0500);
  const fs::path own = folder("own", kNobody, 0700);
  writeText(root / "a-file", "x");
  // The title's own folder, owned by root, as left by a run under sudo.
  folder("config", 0, 0755);
  // The title's own folder belongs to root, so the child's save at the end must fail and say why.
  const fs::path titleFolder = folder("config/first", 0, 0755);
  struct Case {
    fs::path folder;
    std::string want;  // empty: nothing stands in the way
  };
  const std::vector<Case> cases = {
      {rootOwned, "the folder " + rootOwned.string() + " cannot be written: it belongs to root, not to you"},
      {rootOwned / "tvl", "the folder " + (rootOwned / "tvl").string() + " cannot be made: " + rootOwned.string() +
                              " belongs to root, not to you"},
      {readOnly, "the folder " + readOnly.string() + " cannot be written: its permissions do not let you write in it"},
      {readOnly / "a" / "b", "the folder " + (readOnly / "a" / "b").string() + " cannot be made: the permissions of " +
                                 readOnly.string() + " do not let you write in it"},
      {root / "a-file", "the folder " + (root / "a-file").string() + " cannot be made: a file is in its place"},
      {root / "a-file" / "tvl", "the folder " + (root / "a-file" / "tvl").string() + " cannot be made: " +
                                    (root / "a-file").string() + " is a file, not a folder"},
      {own, ""},
      {own / "tvl", ""},
  };

  int answers[2];
  ASSERT_EQ(::pipe(answers), 0);
  // The check runs in a child so giving up root never affects the test process; the child sends
  // one line per case plus one for the save through the pipe.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(answers[0]);
    // Groups, then group, then user: once the user id is dropped the process could no longer
    // change the other two. Exit code 3 makes the parent's status check fail.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(3);
    std::string out;
    // An empty line stands for no problem, matching the cases whose want is empty.
    for (const Case& c : cases) out += folderWriteProblem(c.folder).value_or("") + '\n';
    std::string why;
    out += SavedDisc(kFirst).save("/discs/a.chd", &why) ? "saved\n" : why + '\n';
    [[maybe_unused]] const ssize_t n = ::write(answers[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(answers[1]);
  std::string out;
  char buffer[4096];
  // Reads until end of file, which comes only after the child exits, because the parent has
  // already closed its own write end.
  for (ssize_t n; (n = ::read(answers[0], buffer, sizeof buffer)) > 0;) out.append(buffer, std::size_t(n));
  ::close(answers[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not become another user";
  std::vector<std::string> lines;
  // Every line the child wrote ends in a newline, so this keeps them all, empty ones included.
  for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(out.substr(at, nl - at));
  ASSERT_EQ(lines.size(), cases.size() + 1) << out;
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(lines[i], cases[i].want) << cases[i].folder;
  EXPECT_EQ(lines.back(), "the folder " + titleFolder.string() + " cannot be written: it belongs to root, not to you");
}

TEST_F(TitleDiscTest, BindingRefusesPathsTheDiscCannotHold) {
  const SavedDisc saved(kFirst);
  psx::cd::Disc disc;
  // 1023 characters are kept whole; the next case, 1024, is refused.
  const std::string fits(1023, 'a');
  writeText(userFile(kFirst), fits + "\n");
  saved.bind(disc);
  EXPECT_STREQ(disc.titleDiscVariable(), "VARNELT_FIRST_DISC");
  EXPECT_EQ(std::string(disc.rememberedPath()), fits);

  const std::string tooLong(1024, 'b');
  writeText(userFile(kFirst), tooLong + "\n");
  saved.bind(disc);
  // A refused path also clears what an earlier bind left in the disc.
  EXPECT_STREQ(disc.rememberedPath(), "") << "the earlier binding is cleared too";
  EXPECT_TRUE(logged("the saved disc path " + tooLong + " is too long to use"));
}

TEST_F(TitleDiscTest, DiscVariablesWinOverTheSavedPathWhichWinsOverADropIn) {
  const std::string fromEnv = makeDisc(dir, "env", {{"ENV.TXT;1", disctest::Bytes(100, 1)}});
  const std::string fromSaved = makeDisc(dir, "saved", {{"SAVED.TXT;1", disctest::Bytes(100, 2)}});
  const fs::path work = dir.path() / "work";
  // The drop-in is moved into a folder of its own, which becomes the current directory, so it is
  // found there when nothing else names a disc.
  makeDisc(dir, "dropin", {{"DROPIN.TXT;1", disctest::Bytes(100, 3)}});
  fs::create_directories(work);
  fs::rename(dir.file("dropin.chd"), work / "dropin.chd");
  const fs::path before = fs::current_path();
  fs::current_path(work);

  // Tells the discs apart by the one file each of them holds.
  auto which = [](TitleDisc& disc) -> std::string {
    if (!disc.opened()) return "none";
    for (const char* name : {"ENV.TXT", "SAVED.TXT", "DROPIN.TXT"}) {
      if (disc.disc().findFile(name)) return name;
    }
    return "unknown";
  };
  {
    TitleDisc disc(kFirst);
    EXPECT_EQ(which(disc), "DROPIN.TXT");
  }
  // Once saved, the remembered path wins over the drop-in still in the current directory.
  SavedDisc(kFirst).save(fromSaved);
  {
    TitleDisc disc(kFirst);
    EXPECT_EQ(which(disc), "SAVED.TXT");
  }
  {
    // Either variable, the general one or the title's own, wins over the saved path.
    ScopedEnv env("VARNELT_DISC", fromEnv.c_str());
    TitleDisc disc(kFirst);
    EXPECT_EQ(which(disc), "ENV.TXT");
  }
  {
    ScopedEnv env("VARNELT_FIRST_DISC", fromEnv.c_str());
    TitleDisc disc(kFirst);
    EXPECT_EQ(which(disc), "ENV.TXT");
  }
  {
    // A path given to the constructor opens that image directly.
    TitleDisc disc(fromEnv);
    EXPECT_EQ(which(disc), "ENV.TXT") << "an explicit image";
  }
  fs::current_path(before);
}

class ProvisionTest : public TitleDiscTest {
 protected:
  // The executable's place under the temporary folder, named as the title's boot file.
  fs::path target() const { return dir.path() / "raw" / "first" / "TEST_001.01"; }
  void useDisc(const std::vector<std::uint8_t>& exe) {
    image = makeDisc(dir, "disc", {{"TEST_001.01;1", exe}});
    // Kept optional so a test can reset it and take the disc away halfway.
    env.emplace("VARNELT_FIRST_DISC", image.c_str());
  }
  std::string image;
  std::optional<ScopedEnv> env;
};

TEST_F(ProvisionTest, ExtractedOnceThenPresent) {
  useDisc(plainExe());
  EXPECT_EQ(provisionExecutable(kFirst, target()), ProvisionOutcome::extracted);
  EXPECT_EQ(readBytes(target()), plainExe());
  EXPECT_TRUE(logged("extracted TEST_001.01 from First Test's disc to " + target().string()));
  // The second call finds the same bytes and leaves them.
  EXPECT_EQ(provisionExecutable(kFirst, target()), ProvisionOutcome::present);
}

// An executable of the right size left by another disc is not this disc's: the disc's
// own replaces it. With no disc to compare with, it is not offered for a run at all.
TEST_F(ProvisionTest, AnExecutableFromAnotherDiscIsReplacedAndNoneRunsWithoutADisc) {
  psx::boot::test::ExeSpec other;
  other.seed = 7;
  const auto foreign = psx::boot::test::buildExe(other);
  // A different seed gives an executable of the same size but other bytes, so size alone cannot
  // tell them apart.
  ASSERT_EQ(foreign.size(), plainExe().size());
  ASSERT_NE(foreign, plainExe());
  fs::create_directories(target().parent_path());
  chdtest::writeFile(target().string(), foreign);
  useDisc(plainExe());
  EXPECT_EQ(provisionExecutable(kFirst, target()), ProvisionOutcome::extracted);
  EXPECT_TRUE(logged(target().string() + " came from another disc; taking TEST_001.01 from this one"));
  EXPECT_EQ(readBytes(target()), plainExe());

  // No variable and an empty current directory leave no disc at all, so the earlier copy cannot be
  // checked and is not offered, yet it stays on disk.
  env.reset();
  const fs::path before = fs::current_path();
  fs::create_directories(dir.path() / "nodisc");
  fs::current_path(dir.path() / "nodisc");
  EXPECT_EQ(provisionExecutable(kFirst, target()), ProvisionOutcome::missing);
  fs::current_path(before);
  EXPECT_TRUE(logged(target().string() + " is not used and First Test's disc did not supply it"));
  EXPECT_EQ(readBytes(target()), plainExe()) << "the file itself is left alone";
}

// Why an image named as the disc cannot be played, naming nothing but the reason.
TEST_F(TitleDiscTest, ADiscImageProblemSaysWhy) {
  const std::string good = makeDisc(dir, "good", {{"A.TXT;1", disctest::Bytes(100, 4)}});
  // A file of 64 'x' bytes and one of only three bytes, the start of the CHD signature, are both
  // refused as not CHD files.
  chdtest::writeFile((dir.path() / "text.chd").string(), std::vector<std::uint8_t>(64, 'x'));
  chdtest::writeFile((dir.path() / "short.chd").string(), std::vector<std::uint8_t>{'M', 'C', 'o'});
  fs::create_directories(dir.path() / "folder.chd");
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {good, std::nullopt},
      {(dir.path() / "nope.chd").string(), "does not exist"},
      {(dir.path() / "folder.chd").string(), "is a directory, not a disc image"},
      {(dir.path() / "text.chd").string(), "is not a disc image (not a CHD file)"},
      {(dir.path() / "short.chd").string(), "is not a disc image (not a CHD file)"},
      {"", "is an empty path, not a disc image"},
  };
  // A good image has no problem, so the result is empty.
  for (const auto& [path, want] : cases) EXPECT_EQ(discImageProblem(path), want) << path;
}

TEST_F(ProvisionTest, AWrongFileOrAnEmptyDirectoryIsProvisionedAgain) {
  useDisc(plainExe());
  struct Case {
    const char* what;
    void (*make)(const fs::path&);
  };
  const Case cases[] = {
      {"short file", [](const fs::path& p) { writeText(p, "short"); }},
      {"empty file", [](const fs::path& p) { writeText(p, ""); }},
      {"empty directory", [](const fs::path& p) { fs::create_directories(p); }},
  };
  // A short file, an empty file and an empty folder at the target are each removed and replaced
  // with the disc's executable.
  for (const Case& c : cases) {
    fs::remove_all(target());
    c.make(target());
    EXPECT_EQ(provisionExecutable(kFirst, target()), ProvisionOutcome::extracted) << c.what;
    EXPECT_EQ(readBytes(target()), plainExe()) << c.what;
  }
  // A pinned digest is checked too: right size, other bytes.
  TitleIdentity pinned = kFirst;
  // With a digest pinned, a same-size executable with other bytes is replaced as well.
  pinned.executableSha256 = kPlainExeSha256;
  psx::boot::test::ExeSpec other;
  other.seed = 9;
  const auto wrong = psx::boot::test::buildExe(other);
  chdtest::writeFile(target().string(), wrong);
  EXPECT_EQ(provisionExecutable(pinned, target()), ProvisionOutcome::extracted);
  EXPECT_EQ(readBytes(target()), plainExe());
}

TEST_F(ProvisionTest, ADirectoryWithContentIsNeverRemoved) {
  useDisc(plainExe());
  fs::create_directories(target() / "mine");
  // A folder that holds something is left in place and reported, and the outcome is missing.
  EXPECT_EQ(provisionExecutable(kFirst, target()), ProvisionOutcome::missing);
  EXPECT_TRUE(fs::is_directory(target() / "mine"));
  EXPECT_TRUE(logged("cannot replace " + target().string() + ": it is a directory that is not empty"));
}

TEST_F(ProvisionTest, MissingWhenTheDiscCannotSupplyIt) {
  {
    TitleIdentity nameless = kFirst;
    // A title naming no boot executable cannot be provisioned whatever disc there is.
    nameless.bootExecutable = "";
    EXPECT_EQ(provisionExecutable(nameless, target()), ProvisionOutcome::missing);
    EXPECT_TRUE(logged(target().string() + " is missing and First Test names no executable on its disc"));
  }
  // No disc anywhere.
  const fs::path before = fs::current_path();
  fs::create_directories(dir.path() / "empty");
  fs::current_path(dir.path() / "empty");
  EXPECT_EQ(provisionExecutable(kFirst, target()), ProvisionOutcome::missing);
  fs::current_path(before);
  EXPECT_TRUE(logged(target().string() +
                     " is missing and First Test's disc did not supply it: cannot read 'TEST_001.01' from the disc"));
  // A disc whose executable is not the title's.
  psx::boot::test::ExeSpec patched;
  // Only the entry point differs from the title's, which is enough to refuse the disc's
  // executable.
  patched.entry = 0x80010100;
  useDisc(psx::boot::test::buildExe(patched));
  EXPECT_EQ(provisionExecutable(kFirst, target()), ProvisionOutcome::missing);
  EXPECT_TRUE(logged("did not supply it: TEST_001.01 identity mismatch: entry expected 0x80010000, got 0x80010100"));
  // Nothing is written when the disc's executable is refused.
  EXPECT_FALSE(fs::exists(target()));
}

}  // namespace
}  // namespace psx::host::test

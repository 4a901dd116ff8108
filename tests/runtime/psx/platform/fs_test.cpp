/*
 * Tests Fs in a fresh temporary directory that SetUp makes and TearDown removes. It covers
 * existence checks through links, writeFile making missing parent directories and replacing a file
 * whole, and readFile's refusals, whose messages name the path and the system's reason. It also
 * covers findFirstWithExtension and the refusal of write targets that are files the run holds.
 * Writes that must fail part way run in a forked child under a file-size limit, and the parent
 * then inspects what is left on disk.
 */
#include "runtime/psx/platform/fs.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <future>
#include <thread>

#include "file_limit.h"
#include "tests/support/log_capture.h"

namespace psx::platform {
namespace {

namespace stdfs = std::filesystem;

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place and creates the directory, so pattern holds the new
    // path whenever the call returns non-null.
    char pattern[] = "/tmp/psx_fs_test_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  // remove_all takes the whole tree, including the links and FIFOs that tests make.
  void TearDown() override { stdfs::remove_all(root_); }

  // Absolute path of a name under the root. Tests use it both to make files and to build the
  // messages they expect.
  std::string path(const std::string& relative) const { return (root_ / relative).string(); }
  void touch(const std::string& relative, const std::string& content = "x") const {
    // The temporary stream creates or truncates the file and closes it at the end of the
    // statement, so the content is on disk before the next step.
    std::ofstream(path(relative)) << content;
  }

  stdfs::path root_;
};

TEST_F(FsTest, ExistsFollowsLinks) {
  touch("file");
  stdfs::create_directory(path("dir"));
  stdfs::create_symlink(path("file"), path("good-link"));
  stdfs::create_symlink(path("missing"), path("dangling"));
  EXPECT_TRUE(Fs::exists(path("file")));
  EXPECT_TRUE(Fs::exists(path("dir")));
  EXPECT_TRUE(Fs::exists(path("good-link")));
  // exists follows links, so a link whose target is missing counts as absent.
  EXPECT_FALSE(Fs::exists(path("dangling")));
  EXPECT_FALSE(Fs::exists(path("missing")));
}

TEST_F(FsTest, WriteCreatesMissingDirectoriesBelowTheWorkingDirectory) {
  const stdfs::path before = stdfs::current_path();
  // The relative path resolves against the working directory. The directory is restored before any
  // ASSERT, so a failure cannot leave it changed for later tests.
  stdfs::current_path(root_);
  std::string error;
  const bool wrote = Fs::writeFile("a/b/out.bin", "abc", 3, error);
  stdfs::current_path(before);
  ASSERT_TRUE(wrote) << error;
  const auto bytes = Fs::readFile(path("a/b/out.bin"), error);
  ASSERT_TRUE(bytes.has_value()) << error;
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "abc");
  // A bare name has no parent to create, and ensureParentDirs still reports success.
  EXPECT_TRUE(Fs::ensureParentDirs("bare-name"));
}

TEST_F(FsTest, WriteOfZeroBytesTruncates) {
  touch("f", "old content");
  std::string error;
  // A null pointer with zero length is accepted and empties the existing file.
  ASSERT_TRUE(Fs::writeFile(path("f"), nullptr, 0, error)) << error;
  EXPECT_EQ(stdfs::file_size(path("f")), 0u);
  const auto bytes = Fs::readFile(path("f"), error);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_TRUE(bytes->empty());
}

TEST_F(FsTest, ReadAndWriteFailuresNameThePath) {
  touch("plain");
  stdfs::create_directory(path("dir"));
  std::string error;
  EXPECT_FALSE(Fs::readFile(path("missing"), error).has_value());
  EXPECT_EQ(error, "cannot open '" + path("missing") + "' for reading: No such file or directory");
  EXPECT_FALSE(Fs::readFile(path("dir"), error).has_value());
  EXPECT_EQ(error, "'" + path("dir") + "' is a directory");
  // "plain" is a regular file, so the directory plain/sub cannot be made. The error names the full
  // target.
  EXPECT_FALSE(Fs::writeFile(path("plain/sub/x"), "1", 1, error));
  EXPECT_EQ(error, "cannot create the directory for '" + path("plain/sub/x") + "'");
  // Writing over a directory fails, and the directory is left standing.
  EXPECT_FALSE(Fs::writeFile(path("dir"), "1", 1, error));
  EXPECT_EQ(error, "cannot open '" + path("dir") + "' for writing: it is a directory");
  EXPECT_TRUE(stdfs::is_directory(path("dir")));
}

// A missing file and a link loop fail to open for different reasons; the message says which.
TEST_F(FsTest, ReadFailuresNameTheSystemsReason) {
  // A link that points at itself. Opening it fails with the loop error, and readFile's message
  // carries that system text.
  stdfs::create_symlink(path("loop"), path("loop"));
  std::string error;
  EXPECT_FALSE(Fs::readFile(path("loop"), error).has_value());
  EXPECT_EQ(error, "cannot open '" + path("loop") + "' for reading: Too many levels of symbolic links");
}

// A limit refuses a larger file before any of it is read; a file at the limit is read.
TEST_F(FsTest, ReadFileRefusesAFileAboveItsLimit) {
  touch("ten", "0123456789");
  std::string error;
  // The third argument is a byte limit. The 10-byte file is refused at 9 and read at 10.
  EXPECT_FALSE(Fs::readFile(path("ten"), error, 9).has_value());
  EXPECT_EQ(error, "'" + path("ten") + "' is 10 bytes, more than the limit of 9");
  const auto bytes = Fs::readFile(path("ten"), error, 10);
  ASSERT_TRUE(bytes.has_value()) << error;
  EXPECT_EQ(bytes->size(), 10u);
  // A character device is refused by its type rather than by its size.
  EXPECT_FALSE(Fs::readFile("/dev/zero", error, 10).has_value());
  EXPECT_EQ(error, "'/dev/zero' is not a regular file");
}

TEST_F(FsTest, FailedWriteLeavesNoPartialFile) {
  // A file-size limit makes the write fail part way.
  const std::string target = path("big.bin");
  // The child may write at most 100 bytes, so the 4096-byte write fails with "File too large". The
  // child exits 0 only if writeFile failed with exactly that message. Any other outcome gives 1,
  // or -1 when the child is killed.
  const int status = test::exitStatusUnderFileLimit(100, [&] {
    const std::string data(4096, 'z');
    std::string error;
    const bool wrote = Fs::writeFile(target, data.data(), data.size(), error);
    return !wrote && error == "writing 4096 bytes to '" + target + "' failed: File too large" ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  // Nothing may stand at the final name after the failed write.
  EXPECT_FALSE(stdfs::exists(target));
}

TEST_F(FsTest, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  touch("state.bin", "old state");
  const std::string target = path("state.bin");
  const int status = test::exitStatusUnderFileLimit(100, [&] {
    const std::string data(4096, 'z');
    std::string error;
    return Fs::writeFile(target, data.data(), data.size(), error) ? 1 : 0;
  });
  EXPECT_EQ(status, 0);
  std::string error;
  const auto bytes = Fs::readFile(target, error);
  ASSERT_TRUE(bytes.has_value()) << error;
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "old state");
  // The root holds only state.bin, so the failed replacement left no temporary beside it.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(root_), stdfs::directory_iterator()), 1);
}

TEST_F(FsTest, ReadRefusesAFifoWithoutWaitingForAWriter) {
  const std::string fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The read runs on a detached thread so that a blocking open cannot hang the test. The promise
  // carries the result back.
  std::promise<std::pair<bool, std::string>> done;
  auto result = done.get_future();
  std::thread([&done, fifo] {
    std::string error;
    const bool got = Fs::readFile(fifo, error).has_value();
    done.set_value({got, error});
  }).detach();
  // Generous: only a reader that blocks never gets here; a busy machine may be slow to.
  if (result.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    // Release the blocked reader before failing, so the test binary can end.
    ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    // Opening the write end without blocking lets the reader's open return. Waiting then makes
    // sure the thread is done with done before the test returns.
    result.wait();
    FAIL() << "reading a FIFO blocked";
  }
  const auto [got, error] = result.get();
  EXPECT_FALSE(got);
  EXPECT_EQ(error, "'" + fifo + "' is not a regular file");
}

TEST_F(FsTest, FindFirstWithExtensionTakesRegularFilesOnly) {
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string expected;  // file name, or empty
  };
  // These cases show that the extension matches regardless of case and only as the final suffix,
  // and that links are followed and must reach a regular file.
  const std::vector<Case> cases = {
      {"capitals match", [&] { touch("DISC.CHD"); }, "DISC.CHD"},
      {"a directory does not", [&] { stdfs::create_directory(path("folder.chd")); }, ""},
      {"a further extension does not", [&] { touch("disc.chd.bak"); }, ""},
      {"a link to a regular file does",
       [&] {
         stdfs::create_directory(path("elsewhere"));
         touch("elsewhere/real");
         stdfs::create_symlink(path("elsewhere/real"), path("linked.chd"));
       },
       "linked.chd"},
      {"a dangling link does not", [&] { stdfs::create_symlink(path("gone"), path("dangling.chd")); }, ""},
  };
  for (const Case& c : cases) {
    // The root is emptied before each case, so files from earlier cases cannot match.
    stdfs::remove_all(root_);
    stdfs::create_directory(root_);
    c.make();
    const std::string found = Fs::findFirstWithExtension(root_.string(), ".chd");
    EXPECT_EQ(found, c.expected.empty() ? "" : path(c.expected)) << c.name;
  }
  // A directory that does not exist gives an empty string.
  EXPECT_EQ(Fs::findFirstWithExtension(path("no-such-dir"), ".chd"), "");
}

TEST_F(FsTest, FindFirstWithExtensionWarnsOnceAboutSeveralCandidates) {
  touch("one.chd");
  touch("two.CHD");
  touch("three.chd");
  psx::test::LogCapture log;
  // ".Chd" matches all three files. By name, "one.chd" sorts before "three.chd" and "two.CHD",
  // whatever order the directory lists them in.
  const std::string found = Fs::findFirstWithExtension(root_.string(), ".Chd");
  EXPECT_EQ(found, path("one.chd")) << "the first by name, whatever the directory's order";
  const auto entries = log.entries();
  // Three candidates give exactly one warning.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, ostrel::Level::warn);
  EXPECT_NE(entries[0].text.find("[fs:warn] multiple .Chd candidates in " + root_.string() + "; using " + found),
            std::string::npos)
      << entries[0].text;
}

// A writer's target checked against the files a run holds: by identity where the file
// is there (a hard link under any name is the same file), by canonical path where it is
// not (a lock or settings file not made yet); backups by the card's name and ".bak".
// A link at the name is what a writer replaces, so a link to the card is no refusal.
TEST_F(FsTest, RefuseTargetNamesTheHeldFileItWouldReplace) {
  // Setup: other/copy is a hard link to the card, saves/link.mcr is a symlink to it, via is a
  // directory link to saves, and pipe is a FIFO.
  stdfs::create_directories(root_ / "saves");
  stdfs::create_directories(root_ / "other");
  touch("saves/card.mcr", "card");
  stdfs::create_hard_link(root_ / "saves/card.mcr", root_ / "other/copy");
  stdfs::create_symlink(root_ / "saves/card.mcr", root_ / "saves/link.mcr");
  stdfs::create_directory_symlink(root_ / "saves", root_ / "via");
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  const std::string card = path("saves/card.mcr");
  // Each held entry is a path, the words used in a refusal, and a suffix. The ".bak" entry covers
  // backups named after the card. None of the targets is refused as the entry with an empty path.
  const std::vector<HeldFile> held = {
      {card, "the memory card", ""},
      {card + ".lock", "the lock of the memory card", ""},
      {card, "a backup of the memory card", ".bak"},
      {path("settings.ini"), "the settings file", ""},
      {"", "nothing", ""},
  };
  struct Case {
    std::string target;
    std::string refusal;  // after "'<target>' is "; empty: may be written
  };
  const std::string ofCard = " " + card + ", which this run holds";
  // Worked cases: "via/../settings.ini" resolves via to saves and then .. to the root, so it is
  // the settings file even though it does not exist yet. Names that extend the card's name and end
  // in .bak are backups when they sit in the card's directory, whether reached directly or through
  // via. "card.mcr.bak", "other.bak" and the same name under other/ are not.
  const Case cases[] = {
      {"saves/card.mcr", "the memory card" + ofCard},
      {"other/copy", "the memory card" + ofCard},
      {"saves/../saves/card.mcr", "the memory card" + ofCard},
      {"via/card.mcr", "the memory card" + ofCard},
      {"saves/link.mcr", ""},
      {"saves/card.mcr.lock", "the lock of the memory card " + card + ".lock, which this run holds"},
      {"saves/card.mcr.0123456789abcdef.bak", "a backup of the memory card" + ofCard},
      {"via/card.mcr.0123456789abcdef.2.bak", "a backup of the memory card" + ofCard},
      {"saves/card.mcr.txt", ""},
      {"saves/card.mcr.bak", ""},
      {"saves/other.bak", ""},
      {"other/card.mcr.0123456789abcdef.bak", ""},
      {"settings.ini", "the settings file " + path("settings.ini") + ", which this run holds"},
      {"via/../settings.ini", "the settings file " + path("settings.ini") + ", which this run holds"},
      {"pipe", "a FIFO, not a regular file"},
      {"new/folder/file.bin", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::optional<std::string> refusal = Fs::refuseTarget(Destination(path(c.target)), held);
    if (c.refusal.empty()) {
      // An empty expectation means no refusal may come back.
      EXPECT_FALSE(refusal) << *refusal;
    } else {
      EXPECT_EQ(refusal.value_or("(none)"), "'" + path(c.target) + "' is " + c.refusal);
    }
  }
  // A name in a held directory is judged as the same place.
  const auto saves = std::make_shared<const HeldDirectory>(::open(path("saves").c_str(), O_RDONLY | O_DIRECTORY));
  EXPECT_EQ(Fs::refuseTarget(Destination(saves, "card.mcr", "scratch/x"), held).value_or("(none)"),
            "'scratch/x' is the memory card" + ofCard);
  // A name not present in the held directory is no held file.
  EXPECT_FALSE(Fs::refuseTarget(Destination(saves, "fresh.bin", "scratch/y"), held));
}

// A backup under another name (a hard link in another folder) is still the backup; a
// file merely beside the backups, or a copy of one, is not.
TEST_F(FsTest, AHardLinkToACardBackupIsTheBackup) {
  stdfs::create_directories(root_ / "saves");
  stdfs::create_directories(root_ / "other");
  touch("saves/card.mcr", "card");
  touch("saves/card.mcr.0123456789abcdef.bak", "old card");
  touch("saves/notes.bak", "mine");
  stdfs::create_hard_link(root_ / "saves/card.mcr.0123456789abcdef.bak", root_ / "other/kept");
  stdfs::create_hard_link(root_ / "saves/notes.bak", root_ / "other/notes");
  stdfs::copy_file(root_ / "saves/card.mcr.0123456789abcdef.bak", root_ / "other/copy");
  const std::string card = path("saves/card.mcr");
  const std::vector<HeldFile> held = {{card, "a backup of the memory card", ".bak"}};
  EXPECT_EQ(Fs::refuseTarget(Destination(path("other/kept")), held).value_or("(none)"),
            "'" + path("other/kept") + "' is a backup of the memory card " + card + ", which this run holds");
  // other/notes is the same file as notes.bak, but that name does not extend the card's name, so
  // it is no backup.
  EXPECT_FALSE(Fs::refuseTarget(Destination(path("other/notes")), held));
  // other/copy has the backup's content but is a separate file, so identity does not match.
  EXPECT_FALSE(Fs::refuseTarget(Destination(path("other/copy")), held));
}

// The program's one refusal: the writer named first, the reason, "nothing written";
// refuseHeld leaves what stands at the name (a FIFO here) to the writer itself.
TEST_F(FsTest, ARefusedWriteNamesTheWriterAndTheHeldFile) {
  touch("card.mcr", "card");
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  const std::vector<HeldFile> held = {{path("card.mcr"), "the memory card", ""}};
  // Format: the writer's name, "FAILED:", the reason, then "; nothing written".
  EXPECT_EQ(Fs::refuseWrite("VARNELT_WAV", Destination(path("card.mcr")), held).value_or("(none)"),
            "VARNELT_WAV FAILED: '" + path("card.mcr") + "' is the memory card " + path("card.mcr") +
                ", which this run holds; nothing written");
  // For a held file, refuseHeld gives the same result as refuseWrite.
  EXPECT_EQ(Fs::refuseHeld("VARNELT_WAV", Destination(path("card.mcr")), held),
            Fs::refuseWrite("VARNELT_WAV", Destination(path("card.mcr")), held));
  EXPECT_EQ(Fs::refuseWrite("shot", Destination(path("pipe")), held).value_or("(none)"),
            "shot FAILED: '" + path("pipe") + "' is a FIFO, not a regular file; nothing written");
  // refuseWrite refuses the FIFO, while refuseHeld does not.
  EXPECT_FALSE(Fs::refuseHeld("shot", Destination(path("pipe")), held));
  // The list is asked for when the writer checks.
  int asked = 0;
  // HeldFiles can be built from a callable. The counter shows it is called once, at the check.
  const HeldFiles later = [&] {
    ++asked;
    return held;
  };
  EXPECT_TRUE(Fs::refuseHeld("x", Destination(path("card.mcr")), later));
  EXPECT_EQ(asked, 1);
  // A default-constructed HeldFiles refuses nothing.
  EXPECT_FALSE(Fs::refuseHeld("x", Destination(path("card.mcr")), HeldFiles{}));
}

}  // namespace
}  // namespace psx::platform

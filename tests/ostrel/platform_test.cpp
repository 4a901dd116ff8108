#include "ostrel/platform.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>

#include "tests/ostrel/permission_override.h"

namespace {

namespace fs = std::filesystem;
using ostrel::platform::Environment;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh directory under the test temp dir, removed afterwards.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = ::testing::TempDir() + "ostrel_platform_XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }
  fs::path dir_;
};

TEST(Resolve, UserDataDirectoryTable) {
  struct Case {
    const char* app;
    const char* home;
    const char* config_home;
    const char* expect;  // nullptr: nothing
  } cases[] = {
      {"x", "/home/u", "", "/home/u/.config/x"},
      {"x", "/home/u", "rel/cfg", "/home/u/.config/x"},
      {"x", "/home/u", "/cfg", "/cfg/x"},
      {"x", "", "", nullptr},
      {"x", "relative", "", nullptr},
      {".", "/home/u", "/cfg", nullptr},
      {"..", "/home/u", "/cfg", nullptr},
      {"a/b", "/home/u", "/cfg", nullptr},
      {"a b", "/home/u", "/cfg", nullptr},
      {"caf\xc3\xa9", "/home/u", "/cfg", nullptr},
      {"", "/home/u", "/cfg", nullptr},
      {"tvl-1.0_x", "/home/u", "", "/home/u/.config/tvl-1.0_x"},
  };
  for (const auto& c : cases) {
    Environment env;
    env.home = c.home;
    env.config_home = c.config_home;
    const auto got = ostrel::platform::resolve_user_data_directory(c.app, env);
    if (c.expect == nullptr) {
      EXPECT_FALSE(got) << c.app << " " << c.home << " " << c.config_home;
    } else {
      ASSERT_TRUE(got) << c.app;
      EXPECT_EQ(got->string(), c.expect);
    }
  }
}

TEST(Resolve, OtherDirectories) {
  Environment env;
  env.home = "/h";
  EXPECT_EQ(ostrel::platform::resolve_data_directory("a", env)->string(), "/h/.local/share/a");
  EXPECT_EQ(ostrel::platform::resolve_cache_directory("a", env)->string(), "/h/.cache/a");
  EXPECT_EQ(ostrel::platform::resolve_state_directory("a", env)->string(), "/h/.local/state/a");
  EXPECT_EQ(ostrel::platform::resolve_runtime_directory("a", env)->string(),
            "/run/user/" + std::to_string(getuid()) + "/a");
  env.data_home = "/d";
  env.cache_home = "/c";
  env.state_home = "/s";
  env.runtime_dir = "/r";
  EXPECT_EQ(ostrel::platform::resolve_data_directory("a", env)->string(), "/d/a");
  EXPECT_EQ(ostrel::platform::resolve_cache_directory("a", env)->string(), "/c/a");
  EXPECT_EQ(ostrel::platform::resolve_state_directory("a", env)->string(), "/s/a");
  EXPECT_EQ(ostrel::platform::resolve_runtime_directory("a", env)->string(), "/r/a");
}

TEST(UserDataDirectory, OverrideAndEnvironment) {
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  setenv("HOME", "/home/tester", 1);
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(ostrel::platform::user_data_directory("tvl")->string(), "/home/tester/.config/tvl");
  ASSERT_TRUE(ostrel::platform::set_user_data_directory("/srv/data"));
  EXPECT_EQ(ostrel::platform::user_data_directory("tvl")->string(), "/srv/data");
  EXPECT_EQ(ostrel::platform::user_data_directory("other")->string(), "/srv/data");
  EXPECT_FALSE(ostrel::platform::set_user_data_directory("relative/dir"));
  EXPECT_EQ(ostrel::platform::user_data_directory("tvl")->string(), "/srv/data");
  EXPECT_STREQ(ostrel_platform_user_data_directory("x"), "/srv/data");
  EXPECT_EQ(ostrel_platform_set_user_data_directory(nullptr), 1);
  EXPECT_EQ(ostrel::platform::user_data_directory("tvl")->string(), "/home/tester/.config/tvl");
  unsetenv("HOME");
  EXPECT_FALSE(ostrel::platform::user_data_directory("tvl"));
  EXPECT_EQ(ostrel_platform_user_data_directory("tvl"), nullptr);
  EXPECT_EQ(ostrel_platform_user_data_directory(nullptr), nullptr);
  if (old_home) setenv("HOME", saved_home.c_str(), 1);
}

TEST_F(TempDir, EnsureCreatesParentsPrivately) {
  const fs::path target = dir_ / "a" / "b";
  std::string error;
  ASSERT_TRUE(ostrel::platform::ensure_user_data_directory(target, error)) << error;
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_all);
  // An existing open directory is tightened.
  fs::permissions(target, fs::perms::all);
  ASSERT_TRUE(ostrel::platform::ensure_user_data_directory(target, error)) << error;
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(TempDir, EnsureRefusals) {
  std::string error;
  EXPECT_FALSE(ostrel::platform::ensure_user_data_directory("", error));
  EXPECT_EQ(error, "directory must be an absolute path");
  EXPECT_FALSE(ostrel::platform::ensure_user_data_directory("rel/dir", error));
  EXPECT_EQ(error, "directory must be an absolute path");
  const fs::path file = dir_ / "file";
  std::ofstream(file) << "x";
  EXPECT_FALSE(ostrel::platform::ensure_user_data_directory(file, error));
  EXPECT_EQ(error, "path exists but is not a directory");
  // Below a regular file the creation itself fails with the system's message.
  EXPECT_FALSE(ostrel::platform::ensure_user_data_directory(file / "sub", error));
  EXPECT_FALSE(error.empty());
}

// A new file replaces whatever file or link has the name; the file a hard link shares
// keeps its bytes. A FIFO at the name is refused and stays.
TEST_F(TempDir, CreateFreshReplacesLinksAndRefusesOtherKinds) {
  const fs::path outside = dir_ / "outside";
  std::ofstream(outside) << "keep";
  const fs::path name = dir_ / "capture";
  fs::create_hard_link(outside, name);
  std::string error;
  const int fd = ostrel::platform::create_fresh(name, error);
  ASSERT_GE(fd, 0) << error;
  EXPECT_EQ(::write(fd, "new", 3), 3);
  ::close(fd);
  EXPECT_EQ(slurp(outside), "keep");
  EXPECT_EQ(slurp(name), "new");
  EXPECT_EQ(fs::hard_link_count(outside), 1u);
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(ostrel::platform::create_fresh(fifo, error), -1);
  EXPECT_EQ(error, "'" + fifo.string() + "' is a FIFO, not a regular file");
  EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST_F(TempDir, AtomicWriteReplacesAndLeavesNoTemporary) {
  const fs::path target = dir_ / "settings.ini";
  std::string error;
  ASSERT_TRUE(ostrel::platform::write_file_atomically(target, std::string_view("first"), error)) << error;
  EXPECT_EQ(slurp(target), "first");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(ostrel::platform::write_file_atomically(target, std::string_view("second, longer"), error));
  EXPECT_EQ(slurp(target), "second, longer");
  ASSERT_TRUE(ostrel::platform::write_file_atomically(target, std::string_view(""), error));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(TempDir, AtomicWriteKeepsTheModeOfTheFileItReplaces) {
  const fs::path target = dir_ / "settings.ini";
  std::ofstream(target) << "old";
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  std::string error;
  ASSERT_TRUE(ostrel::platform::write_file_atomically(target, std::string_view("new"), error)) << error;
  EXPECT_EQ(slurp(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(TempDir, AtomicWriteReplacesALinkNotItsTarget) {
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "keep";
  const fs::path target = dir_ / "settings.ini";
  fs::create_symlink(victim, target);
  // A planted "<target>.tmp" link, where a fixed temporary name would have written through it.
  fs::create_symlink(victim, dir_ / "settings.ini.tmp");
  std::string error;
  ASSERT_TRUE(ostrel::platform::write_file_atomically(target, std::string_view("new"), error)) << error;
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(slurp(target), "new");
}

// A directory held open keeps receiving its files after its name was taken by a link
// to somewhere else; the name given must stay inside it.
TEST_F(TempDir, WritesIntoAHeldDirectoryGoThereWhateverItsNameLeadsToLater) {
  const fs::path held = dir_ / "held";
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(held);
  fs::create_directories(elsewhere);
  const int directory = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  fs::rename(held, dir_ / "moved");
  fs::create_directory_symlink(elsewhere, held);
  std::string error;
  const std::string_view bytes = "picture";
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  EXPECT_TRUE(ostrel::platform::write_file_atomically_at(directory, "a.ppm", data, held / "a.ppm", error)) << error;
  const int fd = ostrel::platform::create_fresh_at(directory, "b.wav", held / "b.wav", error);
  EXPECT_GE(fd, 0) << error;
  if (fd >= 0) ::close(fd);
  for (const char* name : {"../c.ppm", "sub/c.ppm", "..", ".", ""}) {
    EXPECT_FALSE(ostrel::platform::write_file_atomically_at(directory, name, data, held / "c.ppm", error)) << name;
    EXPECT_EQ(error, "could not replace " + (held / "c.ppm").string() + ": '" + name +
                         "' is not a name within its directory");
    EXPECT_EQ(ostrel::platform::create_fresh_at(directory, name, held / "c.ppm", error), -1) << name;
  }
  ::close(directory);
  EXPECT_EQ(slurp(dir_ / "moved" / "a.ppm"), "picture");
  EXPECT_TRUE(fs::is_regular_file(dir_ / "moved" / "b.wav"));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_FALSE(fs::exists(dir_ / "c.ppm"));
}

TEST_F(TempDir, AtomicWriteFailures) {
  std::string error;
  const fs::path missing = dir_ / "missing" / "f";
  EXPECT_FALSE(ostrel::platform::write_file_atomically(missing, std::string_view("x"), error));
  EXPECT_EQ(error.rfind("could not create " + (dir_ / "missing" / ".f.tvl-write.").string(), 0), 0u) << error;
  // The system's reason follows the name.
  EXPECT_TRUE(error.ends_with(": No such file or directory")) << error;

  // A directory at the name is refused before anything is written.
  const fs::path busy = dir_ / "busy";
  fs::create_directories(busy / "inner");
  EXPECT_FALSE(ostrel::platform::write_file_atomically(busy, std::string_view("x"), error));
  EXPECT_EQ(error, "could not replace " + busy.string() + ": it is a directory, not a regular file");
  EXPECT_EQ(entries(), 1u);

  if (geteuid() != 0) {  // root writes through any permission bits
    const fs::path target = dir_ / "ro" / "f";
    fs::create_directories(target.parent_path());
    std::ofstream(target) << "old";
    fs::permissions(target.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(ostrel::platform::write_file_atomically(target, std::string_view("new"), error));
    EXPECT_EQ(error.rfind("could not create ", 0), 0u) << error;
    EXPECT_EQ(slurp(target), "old");
  }
}

// A temporary's name is the writers' own: hidden, the exact target, their mark and eight
// letters or digits. Any other name, a player's "x.tmp.ABCDEFGH" among them, is none.
TEST(TemporaryName, OnlyTheWritersOwnFormNamesATarget) {
  const std::pair<const char*, std::optional<std::string_view>> table[] = {
      {".card.mcr.tvl-write.AbCd0123", "card.mcr"},
      {".settings.ini.tvl-write.zzzzzzzz", "settings.ini"},
      {"..hidden.tvl-write.00000000", ".hidden"},
      {".card.mcr.0123456789abcdef.bak.tvl-write.AAAA1111", "card.mcr.0123456789abcdef.bak"},
      {".tvl-write.AbCd0123", std::nullopt},            // no target
      {"..tvl-write.AbCd0123", std::nullopt},           // no target either
      {"card.mcr.tvl-write.AbCd0123", std::nullopt},    // not hidden
      {".card.mcr.tvl-write.AbCd012", std::nullopt},    // seven
      {".card.mcr.tvl-write.AbCd01234", std::nullopt},  // nine
      {".card.mcr.tvl-write.AbCd-123", std::nullopt},
      {".card.mcr.tvl-write.", std::nullopt},
      {"card.mcr.tmp.AbCd0123", std::nullopt},  // the form before the mark
      {"holiday.tmp.20241215", std::nullopt},
      {".card.mcr.tmp.AbCd0123", std::nullopt},
  };
  for (const auto& [name, target] : table) EXPECT_EQ(ostrel::platform::temporary_target(name), target) << name;
}

namespace {
// The name a writer's temporary of the target takes, with the suffix given.
std::string temporaryOf(const std::string& target, const std::string& suffix) {
  return "." + target + ".tvl-write." + suffix;
}
}  // namespace

TEST_F(TempDir, AtomicWriteRemovesTemporariesOfKilledWriters) {
  const fs::path target = dir_ / "card.mcr";
  const auto make = [&](const std::string& name) {
    std::ofstream(dir_ / name) << "orphan";
    return dir_ / name;
  };
  // Left by writers killed before their rename: removed.
  const fs::path orphanA = make(temporaryOf("card.mcr", "AbCd0123"));
  const fs::path orphanB = make(temporaryOf("card.mcr", "zzzzzzzz"));
  // Not temporaries of this target, or a player's names: kept.
  const std::vector<fs::path> kept = {make(temporaryOf("other.mcr", "AbCd0123")),
                                      make(temporaryOf("card.mcr2", "AbCd0123")),
                                      make(temporaryOf("card.mcr", "AbCd012")),
                                      make(temporaryOf("card.mcr", "AbCd-123")),
                                      make("card.mcr.tmp.AbCd0123"),
                                      make("card.mcr.tmp"),
                                      make("card.mcr2.tmp.ABCDEFGH")};
  // A writer that is still at work holds a lock on its temporary: kept.
  const fs::path live = make(temporaryOf("card.mcr", "LiveLive"));
  const int liveFd = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(liveFd, 0);
  ASSERT_EQ(::flock(liveFd, LOCK_EX | LOCK_NB), 0);

  std::string error;
  ASSERT_TRUE(ostrel::platform::write_file_atomically(target, std::string_view("card"), error)) << error;
  EXPECT_TRUE(error.empty()) << error;
  EXPECT_EQ(slurp(target), "card");
  EXPECT_FALSE(fs::exists(orphanA));
  EXPECT_FALSE(fs::exists(orphanB));
  for (const fs::path& k : kept) EXPECT_TRUE(fs::exists(k)) << k;
  EXPECT_TRUE(fs::exists(live));
  ::close(liveFd);
  EXPECT_EQ(entries(), kept.size() + 2);  // the target, the live one and the kept names, nothing of our own
}

// A secret takes the mode asked for, whatever file stood at its name: a leftover 0666
// file does not make the new one readable by others.
TEST_F(TempDir, AtomicWriteWithAModeSetsItOverTheOldFiles) {
  const fs::path target = dir_ / "token";
  std::ofstream(target) << "old";
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
  std::string error;
  ASSERT_TRUE(ostrel::platform::write_file_atomically(target, std::string_view("secret"), error, {}, 0600u)) << error;
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(slurp(target), "secret");
}

// Whatever stands at the name and is not a regular file (or a link, which is replaced)
// is refused by both writers, named, and left as it was: a FIFO is not drained into a
// file, a device node is not swapped for one.
TEST_F(TempDir, WritersRefuseWhatIsNotARegularFileNamingIt) {
  struct Kind {
    const char* name;
    const char* what;
    std::function<bool(const fs::path&)> make;
    std::function<bool(const fs::path&)> still;
  };
  const auto socketAt = [](const fs::path& p) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", p.c_str());
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    return bound;
  };
  const Kind kinds[] = {
      {"fifo", "a FIFO", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; },
       [](const fs::path& p) { return fs::is_fifo(fs::symlink_status(p)); }},
      {"null", "a character device",
       [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; },
       [](const fs::path& p) { return fs::is_character_file(fs::symlink_status(p)); }},
      {"socket", "a socket", socketAt, [](const fs::path& p) { return fs::is_socket(fs::symlink_status(p)); }},
      {"folder", "a directory", [](const fs::path& p) { return fs::create_directory(p); },
       [](const fs::path& p) { return fs::is_directory(fs::symlink_status(p)) && fs::is_empty(p); }},
  };
  const std::string_view bytes = "data";
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    const fs::path at = dir_ / k.name;
    if (!k.make(at)) {
      // A device node needs a privilege the test may not have.
      std::printf("skipped %s: cannot make one here (%s)\n", k.name, std::strerror(errno));
      continue;
    }
    std::string error;
    EXPECT_FALSE(ostrel::platform::write_file_atomically(at, bytes, error));
    EXPECT_EQ(error, "could not replace " + at.string() + ": it is " + k.what + ", not a regular file");
    const int directory = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    EXPECT_FALSE(ostrel::platform::write_file_atomically_at(directory, k.name, data, at, error));
    EXPECT_EQ(error, "could not replace " + at.string() + ": it is " + k.what + ", not a regular file");
    EXPECT_EQ(ostrel::platform::refuse_replacing_at(directory, k.name), std::string(k.what));
    ::close(directory);
    EXPECT_EQ(ostrel::platform::create_fresh(at, error), -1);
    EXPECT_EQ(error, "'" + at.string() + "' is " + k.what + ", not a regular file");
    EXPECT_TRUE(k.still(at));
    // A link to it is replaced by the file; what it led to stays.
    const fs::path link = dir_ / (std::string(k.name) + ".link");
    fs::create_symlink(at, link);
    EXPECT_TRUE(ostrel::platform::write_file_atomically(link, bytes, error)) << error;
    EXPECT_EQ(slurp(link), "data");
    EXPECT_TRUE(k.still(at));
  }
  // Nothing of the writers' own is left behind.
  for (const auto& entry : fs::directory_iterator(dir_))
    EXPECT_FALSE(ostrel::platform::temporary_target(entry.path().filename().string())) << entry.path();
}

namespace {
// Files a player may keep beside the program's: named like the temporaries were before
// they carried a mark, and like the card's or the settings file's with more to them.
const std::vector<std::string> kPlayersFiles = {
    "holiday.tmp.20241215",       "report.tmp.AbCdEfGh",         "thesis.tmp.Draft001",
    "card.mcr2.tmp.ABCDEFGH",     "card.mcr-old.tmp.ABCDEFGH",   "card.mcr.notes.tmp.ABCDEFGH",
    "settings.inix.tmp.ABCDEFGH", "settings.ini~.tmp.ABCDEFGH",  "card.mcr.tmp.ABCDEFGH",
    "settings.ini.tmp.ABCDEFGH",  ".card.mcr.tmp.ABCDEFGH",      "notes.txt"};

fs::path plant(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "orphan";
  return path;
}

std::vector<fs::path> sorted(std::vector<fs::path> paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}
}  // namespace

// The sweep of a folder the program owns: orphaned temporaries go, in the folder and
// below it as deep as asked; a locked one (its writer is alive), another user's, a
// player's file of any name and anything behind a link stay. Files named as the older
// temporaries were are reported, and kept.
TEST_F(TempDir, OrphanedTemporariesAreRemovedAndLiveOnesKept) {
  const fs::path root = dir_ / "root";
  const fs::path top = plant(root / temporaryOf("k.state", "AbCd0123"));
  const fs::path nested = plant(root / "saves" / temporaryOf("card.mcr", "zzzzzzzz"));
  const fs::path deep = plant(root / "a/b/c" / temporaryOf("shot.png", "Q1w2E3r4"));
  const fs::path live = plant(root / "saves" / temporaryOf("card.mcr", "LiveLive"));
  const int liveFd = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(liveFd, 0);
  ASSERT_EQ(::flock(liveFd, LOCK_EX | LOCK_NB), 0);
  std::vector<fs::path> kept = {live, plant(root / temporaryOf("k.state", "AbCd-123")),
                                plant(root / temporaryOf("", "AbCd0123")),
                                plant(dir_ / "outside" / temporaryOf("x.bin", "AbCd0123"))};
  fs::create_directory_symlink(dir_ / "outside", root / "linked");
  std::vector<fs::path> players;
  for (const std::string& name : kPlayersFiles) {
    players.push_back(plant(root / name));
    players.push_back(plant(root / "saves" / name));
  }
  if (::geteuid() == 0) {  // only root can give a file to another user
    const fs::path others = plant(root / temporaryOf("theirs.bin", "AbCd0123"));
    ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
    kept.push_back(others);
  }

  // Two levels down only: a/b/c is out of reach.
  ostrel::platform::SweepReport report = ostrel::platform::remove_orphaned_temporaries(root, 2);
  EXPECT_EQ(sorted(report.removed), sorted({top, nested}));
  EXPECT_TRUE(report.unswept.empty());
  // Of the player's files, those named as the older temporaries are told of.
  std::vector<fs::path> older;
  for (const fs::path& p : players) {
    if (p.filename().string().find(".tmp.") != std::string::npos) older.push_back(p);
  }
  EXPECT_EQ(sorted(report.older), sorted(older));
  EXPECT_TRUE(fs::exists(deep));
  EXPECT_EQ(ostrel::platform::remove_orphaned_temporaries(root / "a", 2).removed, std::vector<fs::path>{deep});
  for (const fs::path& k : kept) EXPECT_TRUE(fs::exists(k)) << k;
  for (const fs::path& p : players) EXPECT_TRUE(fs::exists(p)) << p;
  // Once its writer is gone, the live one is an orphan too.
  ::close(liveFd);
  EXPECT_EQ(ostrel::platform::remove_orphaned_temporaries(root / "saves", 0).removed, std::vector<fs::path>{live});
}

// A folder of the program's that is a link to another is not entered: what it leads to
// may be the player's. The report says where it leads.
TEST_F(TempDir, AFolderThatIsALinkIsNotSwept) {
  const fs::path elsewhere = dir_ / "elsewhere";
  const fs::path orphan = plant(elsewhere / temporaryOf("k.state", "AbCd0123"));
  const fs::path players = plant(elsewhere / "report.tmp.AbCdEfGh");
  fs::create_directory_symlink(elsewhere, dir_ / "scratch");
  const ostrel::platform::SweepReport report = ostrel::platform::remove_orphaned_temporaries(dir_ / "scratch", 8);
  EXPECT_TRUE(report.removed.empty());
  EXPECT_TRUE(report.older.empty());
  EXPECT_EQ(report.unswept, std::vector<std::string>{(dir_ / "scratch").string() + " is a symbolic link (to " +
                                                     elsewhere.string() +
                                                     "): the folder it leads to is not searched for temporaries"});
  EXPECT_TRUE(fs::exists(orphan));
  EXPECT_TRUE(fs::exists(players));
}

// Beside one file only that file's temporaries and those of names made from it (its
// backups) go; the player's files stay, whatever their names. A link is followed to the
// folder of what it leads to, and a path that names a folder sweeps nothing.
TEST_F(TempDir, BesideAFileOnlyItsOwnTemporariesGo) {
  const fs::path folder = dir_ / "cards";
  const fs::path card = folder / "card.mcr";
  const std::vector<fs::path> orphans = {plant(folder / temporaryOf("card.mcr", "AbCd0123")),
                                         plant(folder / temporaryOf("card.mcr.0123456789abcdef.bak", "AAAA1111"))};
  const std::vector<fs::path> kept = {plant(folder / temporaryOf("card.mcr2", "AbCd0123")),
                                      plant(folder / temporaryOf("card.mc", "AbCd0123")),
                                      plant(folder / temporaryOf("settings.ini", "AbCd0123"))};
  std::vector<fs::path> players;
  for (const std::string& name : kPlayersFiles) players.push_back(plant(folder / name));

  // A path naming the folder itself, with or without its slash, is no file.
  for (const fs::path& named : {folder / "", folder}) {
    const ostrel::platform::SweepReport none = ostrel::platform::remove_orphaned_temporaries_beside(named);
    EXPECT_TRUE(none.removed.empty()) << named;
    EXPECT_TRUE(none.older.empty()) << named;
  }
  EXPECT_TRUE(ostrel::platform::remove_orphaned_temporaries_beside("").removed.empty());
  for (const fs::path& p : orphans) EXPECT_TRUE(fs::exists(p)) << p;

  const ostrel::platform::SweepReport report = ostrel::platform::remove_orphaned_temporaries_beside(card);
  EXPECT_EQ(sorted(report.removed), sorted(orphans));
  // Told of: the older form of the card's own temporaries and of names made from it.
  EXPECT_EQ(sorted(report.older), sorted({folder / "card.mcr.notes.tmp.ABCDEFGH", folder / "card.mcr.tmp.ABCDEFGH"}));
  for (const fs::path& k : kept) EXPECT_TRUE(fs::exists(k)) << k;
  for (const fs::path& p : players) EXPECT_TRUE(fs::exists(p)) << p;

  // A settings file that is a link (a relative one, through a second link): its own
  // folder and its target's are swept, for their own names.
  const fs::path dotfiles = dir_ / "dotfiles";
  const fs::path targetOrphan = plant(dotfiles / temporaryOf("tvl.ini", "Zz09Zz09"));
  const fs::path targetOther = plant(dotfiles / temporaryOf("settings.ini", "Zz09Zz09"));
  const fs::path linkOrphan = plant(dir_ / "conf" / temporaryOf("settings.ini", "Zz09Zz09"));
  const fs::path linkOther = plant(dir_ / "conf" / temporaryOf("tvl.ini", "Zz09Zz09"));
  std::ofstream(dotfiles / "tvl.ini") << "# mine\n";
  fs::create_symlink("../dotfiles/tvl.ini", dir_ / "conf" / "middle.ini");
  fs::create_symlink("middle.ini", dir_ / "conf" / "settings.ini");
  const ostrel::platform::SweepReport linked =
      ostrel::platform::remove_orphaned_temporaries_beside(dir_ / "conf" / "settings.ini");
  EXPECT_EQ(sorted(linked.removed), sorted({linkOrphan, dir_ / "conf" / "../dotfiles" / targetOrphan.filename()}));
  EXPECT_FALSE(fs::exists(targetOrphan));
  EXPECT_FALSE(fs::exists(linkOrphan));
  EXPECT_TRUE(fs::exists(targetOther));
  EXPECT_TRUE(fs::exists(linkOther));
}

TEST_F(TempDir, AtomicWriteThatOnlyMissesTheDirectorySyncSucceedsWithAWarning) {
  // A directory that may be written and searched but not opened for reading: the
  // rename goes through, the directory cannot be opened for its sync.
  const fs::path sealed = dir_ / "sealed";
  fs::create_directories(sealed);
  const fs::path target = sealed / "card.mcr";
  std::ofstream(target) << "old";
  fs::permissions(sealed, fs::perms::owner_write | fs::perms::owner_exec);
  const int status = ostrel::test::runWithoutPermissionOverride([&] {
    std::string error;
    if (!ostrel::platform::write_file_atomically(target, std::string_view("new"), error)) return 1;
    if (error != "replaced " + target.string() + " but could not flush " + sealed.string()) return 2;
    return 0;
  });
  fs::permissions(sealed, fs::perms::owner_all);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(slurp(target), "new");
}

// The one rule for "may this user write it". Root (CI runs as root) is held to the owner's
// write bit; a user gets what the owner, group or other bits that apply give, the owner's
// alone when the file is theirs, and a folder takes search permission as well.
TEST_F(TempDir, WriteDenialHonoursTheBitsThatApplyToTheUser) {
  using ostrel::platform::WriteDenial;
  using ostrel::platform::write_denial;
  constexpr WriteDenial kNone = WriteDenial::none, kDenied = WriteDenial::permissions;
  constexpr uid_t kNobody = 65534;
  constexpr gid_t kShared = 4242;  // a group the user below is given
  struct Case {
    const char* name;
    bool folder;
    uid_t owner;  // 0: this process's user
    gid_t group;  // 0: this process's group
    mode_t mode;
    WriteDenial asRoot;  // as this root process; asUser: as nobody in kShared
    WriteDenial asUser;
  };
  const Case cases[] = {
      {"own-0644", false, 0, 0, 0644, kNone, kDenied},
      {"own-0444", false, 0, 0, 0444, kDenied, kDenied},
      {"group-writable-0464", false, 0, kShared, 0464, kDenied, kNone},
      {"group-writable-0664", false, 0, kShared, 0664, kNone, kNone},
      {"group-0644", false, 0, kShared, 0644, kNone, kDenied},
      {"others-writable-0646", false, 0, 0, 0646, kNone, kNone},
      {"users-own-0444", false, kNobody, 0, 0444, kDenied, kDenied},
      {"users-own-0464", false, kNobody, kShared, 0464, kDenied, kDenied},  // the owner's bits, not the group's
      {"users-own-0644", false, kNobody, 0, 0644, kNone, kNone},
      {"folder-0755", true, 0, 0, 0755, kNone, kDenied},
      {"folder-0555", true, 0, 0, 0555, kDenied, kDenied},
      {"group-folder-0775", true, 0, kShared, 0775, kNone, kNone},
      {"group-folder-0765", true, 0, kShared, 0765, kNone, kDenied},  // no search permission
      {"others-folder-0757", true, 0, 0, 0757, kNone, kNone},
  };
  for (const Case& c : cases) {
    const fs::path at = dir_ / c.name;
    if (c.folder) {
      fs::create_directory(at);
    } else {
      std::ofstream(at) << "x";
    }
    if (c.owner != 0 || c.group != 0) {
      if (::geteuid() != 0) continue;
      ASSERT_EQ(::chown(at.c_str(), c.owner, c.group), 0) << c.name;
    }
    ASSERT_EQ(::chmod(at.c_str(), c.mode), 0) << c.name;
  }
  if (::geteuid() != 0) {
    // Only this user's own files and folders are here: the root column does not apply.
    EXPECT_EQ(write_denial(dir_ / "own-0644"), kNone);
    EXPECT_EQ(write_denial(dir_ / "own-0444"), kDenied);
    EXPECT_EQ(write_denial(dir_ / "folder-0555"), kDenied);
    GTEST_SKIP() << "the other cases need root to give files to another user";
  }
  for (const Case& c : cases) EXPECT_EQ(write_denial(dir_ / c.name), c.asRoot) << c.name << " as root";
  EXPECT_EQ(write_denial(dir_ / "missing"), kNone) << "the write itself says why";
  // As nobody in the shared group, through the kernel's own check (no root override).
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  int answers[2];
  ASSERT_EQ(::pipe(answers), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(answers[0]);
    const gid_t groups[] = {kShared};
    if (::setgroups(1, groups) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(3);
    }
    std::string out;
    for (const Case& c : cases) out += write_denial(dir_ / c.name) == WriteDenial::none ? 'y' : 'n';
    [[maybe_unused]] const ssize_t n = ::write(answers[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(answers[1]);
  std::string out(std::size(cases), '?');
  ASSERT_EQ(::read(answers[0], out.data(), out.size()), static_cast<ssize_t>(out.size()));
  ::close(answers[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not become another user";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(out[i], cases[i].asUser == kNone ? 'y' : 'n') << cases[i].name << " as a user";
  }
}

// A rename that never replaces: a taken name refuses it with EEXIST, both files kept.
TEST_F(TempDir, RenameNoReplaceLeavesATakenName) {
  const int directory = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  std::ofstream(dir_ / "new") << "new";
  std::ofstream(dir_ / "taken") << "kept";
  errno = 0;
  EXPECT_EQ(ostrel::platform::rename_no_replace_at(directory, "new", directory, "taken"), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(slurp(dir_ / "taken"), "kept");
  EXPECT_EQ(slurp(dir_ / "new"), "new");
  EXPECT_EQ(ostrel::platform::rename_no_replace_at(directory, "new", directory, "free"), 0);
  EXPECT_EQ(slurp(dir_ / "free"), "new");
  EXPECT_FALSE(fs::exists(dir_ / "new"));
  ::close(directory);
}

// A new file goes to the first name free when it is put in place: one made at the first
// name after that name was chosen (here while the names are asked for) is passed over,
// never replaced; with every name taken the write fails and leaves no temporary.
TEST_F(TempDir, ANewFileTakesTheNextNameWhenOneIsTakenMeanwhile) {
  const int directory = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  const std::string bytes = "backup";
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  const std::vector<std::string> names = {"b.bak", "b.1.bak", "b.2.bak"};
  std::string placed, error;
  ASSERT_TRUE(ostrel::platform::write_new_file_at(
      directory, data,
      [&](int n) {
        if (n == 0 && !fs::exists(dir_ / names[0])) std::ofstream(dir_ / names[0]) << "another program's";
        return n < 3 ? names[n] : std::string();
      },
      dir_, placed, error))
      << error;
  EXPECT_EQ(error, "");
  EXPECT_EQ(placed, "b.1.bak");
  EXPECT_EQ(slurp(dir_ / "b.bak"), "another program's");
  EXPECT_EQ(slurp(dir_ / "b.1.bak"), "backup");
  EXPECT_EQ(fs::status(dir_ / "b.1.bak").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  std::ofstream(dir_ / "b.2.bak") << "third";
  EXPECT_FALSE(ostrel::platform::write_new_file_at(
      directory, data, [&](int n) { return n < 3 ? names[n] : std::string(); }, dir_, placed, error));
  EXPECT_EQ(error, "could not write into " + dir_.string() + ": every name to try is taken");
  EXPECT_EQ(placed, "");
  EXPECT_EQ(entries(), 3u);
  ::close(directory);
}

TEST(ExecutablePath, NamesThisTestBinary) {
  const auto p = ostrel::platform::executable_path();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->filename(), "ostrel_tests");
}

}  // namespace

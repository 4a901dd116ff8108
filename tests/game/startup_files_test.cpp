// The program's start-up files (the settings file, ./.env and the remembered disc path)
// when each is a FIFO, a directory, /dev/zero or a link loop: start-up neither waits on
// nor reads them, says what it skipped, and the run goes on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ostrel/platform.h"
#include "tests/game/program_launch.h"

namespace tvl::test {
namespace {

TEST_F(Program, StartUpFilesThatAreNotPlainFilesAreSkippedWithoutWaiting) {
  struct Kind {
    const char* what;
    std::string before;  // the reason said, around the path in quotes
    std::string after;
  };
  const Kind kinds[] = {
      {"fifo", "", " is not a regular file"},
      {"directory", "", " is a directory"},
      {"zero", "", " is not a regular file"},
      {"loop", "cannot open ", " for reading: Too many levels of symbolic links"},
  };
  // Puts the kind at the path: a FIFO nobody writes, a directory, a link to /dev/zero
  // (so the device is never at risk), a link to itself.
  const auto plant = [](const std::string& kind, const fs::path& path) {
    fs::remove_all(path);
    fs::create_directories(path.parent_path());
    if (kind == "fifo") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    if (kind == "directory") fs::create_directory(path);
    if (kind == "zero") fs::create_symlink("/dev/zero", path);
    if (kind == "loop") fs::create_symlink(path, path);
  };
  const fs::path settings = dir.file("settings.ini");
  const fs::path dotEnv = dir.file(".env");
  const fs::path discPath = dir.path() / "config" / "tvl" / "disc-path";
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.what);
    plant(k.what, settings);
    plant(k.what, dotEnv);
    plant(k.what, discPath);
    const auto began = std::chrono::steady_clock::now();
    const Outcome r = launch({}, {{"VARNELT_DISC", TVL_DEMO_DISC},
                                  {"VARNELT_NATIVE_FRAMES", "1"},
                                  {"VARNELT_SETTINGS", settings.string()}});
    ASSERT_TRUE(r.result.exited) << r.log;
    EXPECT_EQ(r.result.status, 0) << r.log;
    const auto said = [&](const fs::path& p) { return k.before + "'" + p.string() + "'" + k.after; };
    EXPECT_TRUE(r.says("[cvar:warn] settings file skipped: " + said(settings))) << r.log;
    EXPECT_TRUE(r.says("[disc:warn] the saved disc path is skipped: " + said(discPath))) << r.log;
    EXPECT_TRUE(r.says("run complete: product_steps=1")) << r.log;
    // ./.env is read only when the environment names no disc: then there is none at all
    // (nor the executable the first run provisioned).
    fs::remove_all(dir.file("scratch"));
    const Outcome none = launch({}, {{"VARNELT_NATIVE_FRAMES", "1"}, {"VARNELT_SETTINGS", settings.string()}});
    ASSERT_TRUE(none.result.exited) << none.log;
    EXPECT_EQ(none.result.status, 2) << none.log;
    EXPECT_TRUE(none.says("[cfg:warn] ./.env skipped: " + said(".env"))) << none.log;
    EXPECT_TRUE(none.says("TVL: Tarvolo has no disc")) << none.log;
    // Nothing planted holds a start up (a FIFO is never opened blocking); generous, for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(300));
  }
  // What was planted is still there as it was planted.
  EXPECT_TRUE(fs::is_symlink(settings));
  EXPECT_TRUE(fs::is_symlink(discPath));
}

// How many times the text stands in the log.
std::size_t count(const std::string& log, const std::string& text) {
  std::size_t n = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
  return n;
}

// The settings file is read once per start: what is wrong with it is said once, and
// what is right in it reaches the game.
TEST_F(Program, TheSettingsFileIsReadOnceAtStart) {
  const fs::path settings = dir.file("settings.ini");
  fs::create_directory(settings);
  const std::map<std::string, std::string> env = {{"VARNELT_DISC", TVL_DEMO_DISC},
                                                  {"VARNELT_NATIVE_FRAMES", "1"},
                                                  {"VARNELT_SETTINGS", settings.string()}};
  const Outcome skipped = launch({}, env);
  ASSERT_EQ(skipped.result.status, 0) << skipped.log;
  EXPECT_EQ(count(skipped.log, "[cfg] settings: " + settings.string()), 1u) << skipped.log;
  EXPECT_EQ(count(skipped.log, "settings file skipped: '" + settings.string() + "' is a directory"), 1u)
      << skipped.log;

  fs::remove(settings);
  std::ofstream(settings) << "fps60 = true\nno equals sign\nires = banana\naspect = 1\n";
  const Outcome read = launch({}, env);
  ASSERT_EQ(read.result.status, 0) << read.log;
  EXPECT_EQ(count(read.log, "[cfg] settings: " + settings.string()), 1u) << read.log;
  EXPECT_EQ(count(read.log, "ignoring line without '=': no equals sign"), 1u) << read.log;
  EXPECT_EQ(count(read.log, "\"banana\" is not a valid value for ires"), 1u) << read.log;
  // The good lines are in force in the report and in the game's own settings.
  EXPECT_TRUE(read.says("[cfg] aspect = 1 [settings]")) << read.log;
  EXPECT_TRUE(read.says("[cfg] ires = 1 [default]")) << read.log;
  EXPECT_EQ(count(read.log, "[fps60] per-object interpolated 60fps on (source: settings)"), 1u) << read.log;
}

// A writer's temporary of the target, as a killed run leaves it.
std::string temporaryOf(const std::string& target, const std::string& suffix) {
  const std::string name = "." + target + ".tvl-write." + suffix;
  EXPECT_EQ(ostrel::platform::temporary_target(name), target) << name;
  return name;
}

// Files a player may keep beside the program's: named like the temporaries were before
// they carried a mark, and like the card or the settings file with more to them.
const std::vector<std::string> kPlayersFiles = {
    "holiday.tmp.20241215",       "report.tmp.AbCdEfGh",        "thesis.tmp.Draft001",
    "card.mcr2.tmp.ABCDEFGH",     "card.mcr-old.tmp.ABCDEFGH",  "card.mcr.notes.tmp.ABCDEFGH",
    "settings.inix.tmp.ABCDEFGH", "settings.ini~.tmp.ABCDEFGH", "card.mcr.tmp.ABCDEFGH",
    "settings.ini.tmp.ABCDEFGH"};

fs::path plant(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "left over";
  return path;
}

// The player's files in each of the folders, planted.
std::vector<fs::path> plantPlayersFiles(const std::vector<fs::path>& folders) {
  std::vector<fs::path> planted;
  for (const fs::path& folder : folders) {
    for (const std::string& name : kPlayersFiles) planted.push_back(plant(folder / name));
  }
  return planted;
}

// Temporaries that killed runs left where the program writes are removed at start and
// named in the log; one a running copy still holds (its lock) and the player's files
// beside them, whatever their names, stay. Files named as an earlier version named its
// temporaries are told of once, and kept.
TEST_F(Program, OrphanedTemporariesOfKilledRunsAreRemovedAtStart) {
  const fs::path settings = dir.file("player/settings.ini");
  const std::vector<std::string> orphans = {
      "scratch/" + temporaryOf("k.state", "AbCd0123"), "scratch/saves/" + temporaryOf("card.mcr", "zzzzzzzz"),
      "scratch/bin/deeper/" + temporaryOf("ram.bin", "Q1w2E3r4"),
      "scratch/saves/" + temporaryOf("card.mcr.0123456789abcdef.bak", "AAAA1111")};
  for (const std::string& orphan : orphans) plant(dir.file(orphan));
  const fs::path settingsOrphan = plant(dir.file("player/" + temporaryOf("settings.ini", "Zz09Zz09")));
  const fs::path live = plant(dir.file("scratch/screenshots/" + temporaryOf("dbg.png", "LiveLive")));
  std::vector<fs::path> kept = plantPlayersFiles({dir.file("scratch"), dir.file("scratch/saves"), dir.file("player")});
  kept.push_back(live);
  kept.push_back(plant(dir.file("player/" + temporaryOf("other.txt", "AbCd0123"))));
  // Held as a live writer holds its temporary.
  const int liveFd = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(liveFd, 0);
  ASSERT_EQ(::flock(liveFd, LOCK_EX | LOCK_NB), 0);
  std::ofstream(settings) << "# keep me\n";
  const Outcome r = launch({}, {{"VARNELT_DISC", TVL_DEMO_DISC},
                                {"VARNELT_NATIVE_FRAMES", "1"},
                                {"VARNELT_SETTINGS", settings.string()}});
  ::close(liveFd);
  ASSERT_TRUE(r.result.exited) << r.log;
  EXPECT_EQ(r.result.status, 0) << r.log;
  for (const std::string& orphan : orphans) {
    EXPECT_FALSE(fs::exists(dir.file(orphan))) << orphan;
    EXPECT_TRUE(r.says("removed " + orphan + ", left by a run that ended before its write was done")) << r.log;
  }
  EXPECT_FALSE(fs::exists(settingsOrphan));
  EXPECT_TRUE(r.says("removed " + settingsOrphan.string() + ", left by a run")) << r.log;
  for (const fs::path& k : kept) {
    EXPECT_TRUE(fs::exists(k)) << k;
    EXPECT_FALSE(r.says(k.filename().string() + ", left by a run")) << k;
  }
  // scratch/ and scratch/saves hold every such name of the player's (10 each); beside the
  // settings file, those of its own name and names made from it: settings.ini.tmp.*.
  EXPECT_EQ(count(r.log, "named as an earlier version named its temporaries"), 1u) << r.log;
  EXPECT_TRUE(r.says("kept 21 file(s) named as an earlier version named its temporaries (")) << r.log;
}

// A card or settings path that names a folder names no file of the program's: nothing in
// the folder is taken, and the player's files there stay.
TEST_F(Program, ACardOrSettingsPathNamingAFolderSweepsNothing) {
  const fs::path cards = dir.file("cards");
  const fs::path conf = dir.file("conf");
  std::vector<fs::path> kept = plantPlayersFiles({cards, conf});
  // Marked, but no file of the program's is named by a folder's path.
  kept.push_back(plant(cards / temporaryOf("card.mcr", "AbCd0123")));
  kept.push_back(plant(conf / temporaryOf("settings.ini", "AbCd0123")));
  const Outcome r = launch({}, {{"VARNELT_DISC", TVL_DEMO_DISC},
                                {"VARNELT_NATIVE_FRAMES", "1"},
                                {"VARNELT_CARD", cards.string() + "/"},
                                {"VARNELT_SETTINGS", conf.string() + "/"}});
  ASSERT_TRUE(r.result.exited) << r.log;
  for (const fs::path& k : kept) EXPECT_TRUE(fs::exists(k)) << k;
  EXPECT_FALSE(r.says(", left by a run")) << r.log;
}

// scratch/ that is a link to another folder is not entered (the log says so): what is
// there stays, the program's marked files too. Beside a settings file that is a link to
// a file in another folder, the orphan of the file it leads to goes.
TEST_F(Program, AScratchLinkIsNotSweptAndASettingsLinkIsFollowed) {
  const fs::path elsewhere = dir.file("elsewhere");
  std::vector<fs::path> kept = plantPlayersFiles({elsewhere, elsewhere / "saves"});
  kept.push_back(plant(elsewhere / temporaryOf("k.state", "AbCd0123")));
  fs::create_directory_symlink(elsewhere, dir.file("scratch"));
  const fs::path dotfiles = dir.file("dotfiles");
  plant(dotfiles / "tvl.ini");
  const fs::path targetOrphan = plant(dotfiles / temporaryOf("tvl.ini", "Zz09Zz09"));
  fs::create_directories(dir.file("player"));
  fs::create_symlink("../dotfiles/tvl.ini", dir.file("player/settings.ini"));
  const Outcome r = launch({}, {{"VARNELT_DISC", TVL_DEMO_DISC},
                                {"VARNELT_NATIVE_FRAMES", "1"},
                                {"VARNELT_CARD", dir.file("card.mcr").string()},
                                {"VARNELT_SETTINGS", dir.file("player/settings.ini").string()}});
  ASSERT_TRUE(r.result.exited) << r.log;
  EXPECT_EQ(r.result.status, 0) << r.log;
  for (const fs::path& k : kept) EXPECT_TRUE(fs::exists(k)) << k;
  EXPECT_TRUE(r.says("[fs] scratch is a symbolic link (to " + elsewhere.string() +
                     "): the folder it leads to is not searched for temporaries"))
      << r.log;
  EXPECT_FALSE(fs::exists(targetOrphan));
  EXPECT_TRUE(r.says("removed " + (dir.file("player") / "../dotfiles" / targetOrphan.filename()).string() +
                     ", left by a run"))
      << r.log;
}

}  // namespace
}  // namespace tvl::test

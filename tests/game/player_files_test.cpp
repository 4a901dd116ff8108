// The player's own files as the program meets them: a settings file linked in from a
// dotfiles folder, something other than a marker at the GPU-fault marker's path, and a
// RAM dump path that names a folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "tests/game/program_launch.h"

namespace tvl::test {
namespace {

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The menu opened and its first row (the aspect ratio) changed with Enter, from the
// console as a player's keys, with the settings file a link into a dotfiles folder: the
// link stays, the target's comments, blank lines and other tools' keys stay where they
// were, only the aspect line changes, and the file keeps the permissions it had.
TEST_F(Program, ALinkedSettingsFileKeepsItsLinkAndTheUsersLinesAfterAMenuChange) {
  const fs::path dotfiles = dir.path() / "dotfiles";
  const fs::path config = dir.path() / "config" / "tvl";
  fs::create_directories(dotfiles);
  fs::create_directories(config);
  const std::string before =
      "# Tarvolo, kept with my dotfiles\n"
      "\n"
      "ires=2\n"
      "other.tool.colour = teal\n"
      "# wide, please\n"
      "aspect = 1\n";
  std::ofstream(dotfiles / "tvl.ini") << before;
  fs::permissions(dotfiles / "tvl.ini", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                            fs::perms::others_read);
  const fs::path link = config / "settings.ini";
  fs::create_symlink("../../dotfiles/tvl.ini", link);
  std::ofstream(dir.path() / "script.txt") << "step 4\nkey escape tap\nstep 8\nkey return tap\nstep 8\nend\n";

  const std::string command =
      "cd '" + dir.path().string() + "' && exec -a tvl '" TVL_PROGRAM "' < '" + (dir.path() / "script.txt").string() + "'";
  const psx::platform::test::ChildResult result = psx::platform::test::runChild(
      {"/bin/bash", "-c", command}, {{"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                                     {"VARNELT_DISC", TVL_DEMO_DISC},
                                     {"VARNELT_TVL_DISC", kUnset},
                                     {"VARNELT_NATIVE_FRAMES", kUnset},
                                     {"VARNELT_SHOW_WINDOW", kUnset},
                                     {"VARNELT_DEBUG_SERVER", kUnset},
                                     {"VARNELT_LOAD_STATE", kUnset},
                                     {"VARNELT_ASPECT", kUnset},
                                     {"VARNELT_REPL", "1"},
                                     {"VARNELT_NOPACE", "1"},
                                     {"VARNELT_ASSET_DIR", TVL_ASSET_DIR},
                                     {"VARNELT_SETTINGS", link.string()}});
  const std::string log = result.out + result.err;
  ASSERT_TRUE(result.exited) << log;
  EXPECT_EQ(result.status, 0) << log;
  EXPECT_TRUE(fs::is_symlink(link)) << log;
  EXPECT_EQ(fs::read_symlink(link), "../../dotfiles/tvl.ini");
  EXPECT_EQ(slurp(dotfiles / "tvl.ini"),
            "# Tarvolo, kept with my dotfiles\n"
            "\n"
            "ires=2\n"
            "other.tool.colour = teal\n"
            "# wide, please\n"
            "aspect = 2\n")
      << log;
  EXPECT_EQ(fs::status(dotfiles / "tvl.ini").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // Nothing left beside the link or the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(config), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(dotfiles), fs::directory_iterator()), 1);
}

// The settings file made read-only by its owner (0444; the tests may run as root, which
// permissions do not stop): F11 and a menu row change their settings for this run, the
// file keeps its bytes and mode, and the player is told once why the changes will not
// last. A comment after a value no longer makes the value unreadable.
TEST_F(Program, AReadOnlySettingsFileIsKeptAndItsChangesLastForThisRun) {
  const fs::path path = dir.path() / "settings.ini";
  const std::string before = "# keep me\naspect = 0 # square, as the game was made\nfullscreen = false\n";
  std::ofstream(path) << before;
  const fs::perms kReadOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  fs::permissions(path, kReadOnly);
  std::ofstream(dir.path() / "script.txt")
      << "step 4\nkey F11 tap\nstep 8\nkey escape tap\nstep 8\nkey return tap\nstep 8\ncvars\nend\n";

  const std::string command =
      "cd '" + dir.path().string() + "' && exec -a tvl '" TVL_PROGRAM "' < '" + (dir.path() / "script.txt").string() + "'";
  const ChildResult result = psx::platform::test::runChild(
      {"/bin/bash", "-c", command}, {{"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                                     {"VARNELT_DISC", TVL_DEMO_DISC},
                                     {"VARNELT_TVL_DISC", kUnset},
                                     {"VARNELT_NATIVE_FRAMES", kUnset},
                                     {"VARNELT_SHOW_WINDOW", kUnset},
                                     {"VARNELT_DEBUG_SERVER", kUnset},
                                     {"VARNELT_LOAD_STATE", kUnset},
                                     {"VARNELT_ASPECT", kUnset},
                                     {"VARNELT_FULLSCREEN", kUnset},
                                     {"VARNELT_REPL", "1"},
                                     {"VARNELT_NOPACE", "1"},
                                     {"VARNELT_ASSET_DIR", TVL_ASSET_DIR},
                                     {"VARNELT_SETTINGS", path.string()}});
  const std::string log = result.out + result.err;
  ASSERT_TRUE(result.exited) << log;
  EXPECT_EQ(result.status, 0) << log;
  EXPECT_EQ(slurp(path), before);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, kReadOnly);
  for (const fs::directory_entry& e : fs::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "settings.ini" || name.rfind("settings.ini", 0) != 0) << name << " left beside the file";
  }
  const std::string told = "Settings file " + path.string() + " is read-only; changes last for this run only.";
  EXPECT_EQ(count(log, "the player is told: " + told), 1u) << log;
  EXPECT_EQ(count(log, "[cfg:warn] " + told), 1u) << log;
  EXPECT_GE(count(log, "settings kept in memory: Settings file " + path.string() + " is read-only"), 1u) << log;
  // The two changes hold for this run.
  EXPECT_NE(log.find("fullscreen = true [settings]"), std::string::npos) << log;
  EXPECT_NE(log.find("aspect = 1 [settings]"), std::string::npos) << log;
  EXPECT_EQ(log.find("is not a valid value"), std::string::npos) << log;
}

// A settings file of binary junk: what the log repeats from it reaches the terminal
// with its control characters written out, so no escape sequence in it acts there.
TEST_F(Program, ASettingsFileOfJunkPutsNoControlCharactersOnTheTerminal) {
  const fs::path path = dir.path() / "settings.ini";
  const std::string junk = std::string("\x1b]0;pwned\x07\x1b[2J\r\n") + "fps60 = \x1b[5mtrue\n" +
                           std::string("\x00\x01\x08\x7f", 4) + " junk\n" + "\x9b" "31m\xff\xfe\n" +
                           // A right-to-left override and an isolate: the terminal would show "true" and hide the rest.
                           "depth = \xe2\x80\xae" "eurt\xe2\x81\xa6 hidden\n";
  std::ofstream(path, std::ios::binary) << junk;
  const Outcome r = launch({}, {{"VARNELT_DISC", TVL_DEMO_DISC},
                                {"VARNELT_NATIVE_FRAMES", "2"},
                                {"VARNELT_SETTINGS", path.string()}});
  EXPECT_EQ(r.result.status, 0) << r.log;
  EXPECT_TRUE(r.says(path.string() + ": ignoring line without '=': \\x1B]0;pwned\\x07\\x1B[2J")) << r.log;
  EXPECT_TRUE(r.says(path.string() + ": \"\\x1B[5mtrue\" is not a valid value for fps60; ignored")) << r.log;
  EXPECT_TRUE(r.says(path.string() + ": ignoring line without '=': \\x00\\x01\\x08\\x7F junk")) << r.log;
  EXPECT_TRUE(r.says(path.string() + ": ignoring line without '=': \\x9B31m\\xFF\\xFE")) << r.log;
  EXPECT_TRUE(r.says(path.string() + ": \"\\u202Eeurt\\u2066 hidden\" is not a valid value for depth")) << r.log;
  for (const char* control : {"\xe2\x80\xae", "\xe2\x81\xa6"}) EXPECT_EQ(r.log.find(control), std::string::npos);
  for (const char c : {'\x1b', '\x07', '\r', '\0', '\x01', '\x08', '\x7f'}) {
    EXPECT_EQ(r.log.find(c), std::string::npos) << "byte " << static_cast<int>(c) << " reached the terminal";
  }
  EXPECT_EQ(r.log.find("\xff\xfe"), std::string::npos);
}

// A folder where the GPU-fault marker goes is no record of a fault: it is named for
// what it is, once, and the run goes on.
TEST_F(Program, AFolderAtTheGpuFaultMarkersPathIsNoFault) {
  const fs::path marker = dir.path() / "config" / "varnelt" / "gpu_fault";
  fs::create_directories(marker);
  const Outcome r = launch({}, {{"VARNELT_DISC", TVL_DEMO_DISC}, {"VARNELT_NATIVE_FRAMES", "2"}});
  ASSERT_EQ(r.result.status, 0) << r.log;
  EXPECT_FALSE(r.says("recorded a GPU fault")) << r.log;
  EXPECT_EQ(count(r.log, marker.string() + " is a directory, not a GPU-fault marker; no earlier fault is known"), 1u)
      << r.log;

  // An empty marker recorded nothing either; a written one is reported with its text.
  fs::remove(marker);
  std::ofstream(marker).flush();
  const Outcome empty = launch({}, {{"VARNELT_DISC", TVL_DEMO_DISC}, {"VARNELT_NATIVE_FRAMES", "1"}});
  EXPECT_FALSE(empty.says("GPU fault")) << empty.log;
  std::ofstream(marker) << "varnelt GPU fault\nwhere: show\ndetail: lost\n";
  const Outcome written = launch({}, {{"VARNELT_DISC", TVL_DEMO_DISC}, {"VARNELT_NATIVE_FRAMES", "1"}});
  EXPECT_TRUE(written.says("an earlier run recorded a GPU fault in " + marker.string() +
                           ": varnelt GPU fault where: show detail: lost ;"))
      << written.log;
}

// VARNELT_RAMDUMP naming a folder: the run-end dump says where and why it failed.
TEST_F(Program, ARamDumpPathThatIsAFolderIsNamedWithTheReason) {
  const fs::path folder = dir.path() / "dumps";
  fs::create_directories(folder);
  const Outcome r = launch({}, {{"VARNELT_DISC", TVL_DEMO_DISC},
                                {"VARNELT_NATIVE_FRAMES", "2"},
                                {"VARNELT_RAMDUMP", folder.string()}});
  EXPECT_EQ(r.result.status, 0) << r.log;
  EXPECT_TRUE(r.says("cannot open '" + folder.string() + "' for writing: it is a directory")) << r.log;
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
}  // namespace tvl::test

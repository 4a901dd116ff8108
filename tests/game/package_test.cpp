// The packaged run as a player meets it: the AppDir that the install rules lay out,
// started through its AppRun from an empty folder with a fresh home, on an X server.
// It finds its menu and fonts under the package, plays the demo disc that comes with
// it, and keeps the player's settings and its scratch folder (where the memory card
// lives) in its user-data directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "tests/runtime/psx/platform/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_display.h"

namespace {

namespace fs = std::filesystem;
using psx::platform::test::kUnset;

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PackagedRun, TheAppDirRunsFromAnyFolderAndKeepsThePlayersFilesInItsUserData) {
  psx::test::TempDir dir{"tvl-package"};
  const fs::path appDir = dir.path() / "AppDir";
  const psx::platform::test::ChildResult installed =
      psx::platform::test::runChild({CMAKE_COMMAND, "--install", TVL_BINARY_DIR, "--prefix", appDir.string()}, {});
  ASSERT_TRUE(installed.exited && installed.status == 0) << installed.out << installed.err;
  for (const char* file : {"AppRun", "usr/bin/tvl", "usr/share/varnelt/assets/rml/menu.rml",
                           "usr/share/varnelt/assets/rml/FiraSans-Regular.ttf", "usr/share/varnelt/demo/demo.chd",
                           "usr/share/doc/tvl/README.md"})
    EXPECT_TRUE(fs::is_regular_file(appDir / file)) << file;

  psx::test::XDisplay server{"1280x800x24"};
  ASSERT_FALSE(server.name().empty()) << "no X server could be started";
  const fs::path home = dir.path() / "home";
  const fs::path folder = dir.path() / "elsewhere";
  fs::create_directories(home);
  fs::create_directories(folder);
  // Esc opens the menu on its first row; Enter steps the aspect ratio, which saves.
  std::ofstream(dir.path() / "script.txt") << "step 20\nkey escape tap\nstep 4\nkey return tap\nstep 4\nmenu\nend\n";
  const std::string command = "cd '" + folder.string() + "' && exec '" + (appDir / "AppRun").string() +
                              "' --demo < '" + (dir.path() / "script.txt").string() + "'";
  const std::map<std::string, std::string> env = {
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", kUnset},
      {"DISPLAY", server.name()},
      {"WAYLAND_DISPLAY", kUnset},
      {"VARNELT_ASSET_DIR", kUnset},
      {"VARNELT_SHOW_WINDOW", kUnset},
      {"VARNELT_FULLSCREEN", "0"},
      {"VARNELT_SETTINGS", kUnset},
      {"VARNELT_DISC", kUnset},
      {"VARNELT_TVL_DISC", kUnset},
      {"VARNELT_CARD", kUnset},
      {"VARNELT_NATIVE_FRAMES", kUnset},
      {"VARNELT_DEBUG_SERVER", kUnset},
      {"VARNELT_LOAD_STATE", kUnset},
      {"VARNELT_BUG_REPORT_DIR", kUnset},
      {"VARNELT_REPL", "1"},
      {"VARNELT_NOPACE", "1"},
      {"VARNELT_NOAUDIO", "1"},
  };
  const psx::platform::test::ChildResult r = psx::platform::test::runChild({"/bin/bash", "-c", command}, env);
  const std::string log = r.out + r.err;
  ASSERT_TRUE(r.exited) << "signal " << r.status << "\n" << log;
  EXPECT_EQ(r.status, 0) << log;
  const fs::path data = home / ".config" / "tvl";
  EXPECT_NE(log.find("packaged run from " + appDir.string() + "; data in " + data.string()), std::string::npos) << log;
  EXPECT_NE(log.find("booted"), std::string::npos) << log;
  EXPECT_EQ(log.find("ASSET DIRECTORY NOT FOUND"), std::string::npos) << log;
  EXPECT_EQ(log.find("no menu document loaded"), std::string::npos) << log;
  EXPECT_NE(log.find("toggle=\"aspect\" \"Aspect ratio\" = \"16:9\""), std::string::npos) << log;
  EXPECT_NE(readText(data / "settings.ini").find("aspect = 1"), std::string::npos) << log;
  // The run works in the user-data directory: the card's folder scratch/ is there, with
  // the executable taken from the disc and the pad recording (the demo writes no card).
  EXPECT_TRUE(fs::is_regular_file(data / "scratch/raw/tvl/QVXD_517.08")) << log;
  EXPECT_TRUE(fs::is_regular_file(data / "scratch/bin/pad_session.pad")) << log;
  EXPECT_TRUE(fs::is_empty(folder)) << "the folder it was started from stays as it was";
}

}  // namespace

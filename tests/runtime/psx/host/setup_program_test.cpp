// The program tvl on an X display (Xvfb, started here when there is no DISPLAY) with
// no disc bound and no file dialog: the setup window opens, the demo disc's image is
// dropped on it the way a file manager drops a file, and the demo starts in the
// window. Screenshots of both are kept in the test's build folder.
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_image.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "tests/runtime/psx/host/x_display.h"
#include "tests/runtime/psx/host/xdnd_drop.h"
#include "tests/runtime/psx/platform/subprocess.h"
#include "tests/support/temp_dir.h"

namespace psx::host::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using psx::platform::test::Child;
using psx::platform::test::kUnset;

bool setupBackground(Uint32 c) { return c == 0xFF0B0E14u; }
// The demo fills its screen with red 8, green 16 and blue 32 to 63 (by field), cut to
// 5-bit channels 1, 2 and 4 to 7, which reach the window as 8, 16 and 33, 41, 49 or 57.
bool demoBackground(Uint32 c) {
  const Uint32 blue = c & 0xFF;
  return (c & 0xFFFFFF00u) == 0xFF081000u && (blue == 33 || blue == 41 || blue == 49 || blue == 57);
}
constexpr int kSteps = 240;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class SetupProgram : public ::testing::Test {
 protected:
  // Waits until the program's log holds the text; false when it does not in time.
  bool waitForLog(const std::string& text, std::chrono::seconds patience) const {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (readFile(logFile).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // Screenshots until one holds at least `least` pixels that pass the colour test; the last one
  // goes to the named PNG in the test's build folder either way.
  long shootUntil(const std::string& display, bool (*colour)(Uint32), long least, const std::string& png,
                  std::chrono::seconds patience) const {
    const auto until = std::chrono::steady_clock::now() + patience;
    long seen = -1;
    SDL_Surface* last = nullptr;
    do {
      if (SDL_Surface* shot = screenShot(display, dir.path() / "screen.xwd")) {
        seen = countPixels(shot, colour);
        if (last) SDL_FreeSurface(last);
        last = shot;
      }
      if (seen >= least) break;
      std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < until);
    if (last) {
      IMG_SavePNG(last, (fs::path(TEST_OUTPUT_DIR) / png).c_str());
      SDL_FreeSurface(last);
    }
    return seen;
  }

  // tvl started from its own work folder with a home of its own; `env` adds or replaces.
  Child start(const std::string& display, std::map<std::string, std::string> env) const {
    const fs::path work = dir.path() / "work";
    const fs::path noPrograms = dir.path() / "bin";  // PATH without a file dialog
    fs::create_directories(work);
    fs::create_directories(noPrograms);
    std::map<std::string, std::string> all = {{"DISPLAY", display},
                                              {"WAYLAND_DISPLAY", kUnset},
                                              {"SDL_VIDEODRIVER", "x11"},
                                              {"PATH", noPrograms.string()},
                                              {"HOME", dir.path().string()},
                                              {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                                              {"XDG_DATA_HOME", (dir.path() / "data").string()},
                                              {"VARNELT_LOG_FILE", logFile.string()},
                                              {"VARNELT_ASSET_DIR", TVL_ASSET_DIR},
                                              {"VARNELT_SHOW_WINDOW", "1"},
                                              {"VARNELT_NATIVE_FRAMES", kUnset},
                                              {"VARNELT_DISC", kUnset},
                                              {"VARNELT_TVL_DISC", kUnset},
                                              {"VARNELT_NOPACE", kUnset},
                                              {"VARNELT_REPL", kUnset},
                                              {"VARNELT_DEBUG_SERVER", kUnset},
                                              {"VARNELT_SETTINGS", kUnset},
                                              {"VARNELT_LOAD_STATE", kUnset}};
    for (auto& [key, value] : env) all[key] = value;
    return Child({"/bin/bash", "-c", "cd '" + work.string() + "' && exec -a tvl '" TVL_PROGRAM "'"}, all);
  }

  psx::test::TempDir dir{"tvl-setup-program"};
  const fs::path logFile = dir.path() / "tvl.log";
};

TEST_F(SetupProgram, TheDemoDiscDroppedOnTheSetupWindowStartsTheDemo) {
  if (!canShowWindows()) GTEST_SKIP() << "no X display and no Xvfb";
  if (!fs::exists("/usr/bin/xwd")) GTEST_SKIP() << "no xwd to look at the screen with";
  const XDisplay display;
  ASSERT_FALSE(display.name().empty()) << "no X server could be started";
  const fs::path work = dir.path() / "work";
  const fs::path noPrograms = dir.path() / "bin";  // PATH without a file dialog
  fs::create_directories(work);
  fs::create_directories(noPrograms);

  const std::string command = "cd '" + work.string() + "' && exec -a tvl '" TVL_PROGRAM "'";
  Child tvl({"/bin/bash", "-c", command},
            {{"DISPLAY", display.name()},
             {"WAYLAND_DISPLAY", kUnset},
             {"SDL_VIDEODRIVER", "x11"},
             {"PATH", noPrograms.string()},
             {"HOME", dir.path().string()},
             {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
             {"XDG_DATA_HOME", (dir.path() / "data").string()},
             {"VARNELT_LOG_FILE", logFile.string()},
             {"VARNELT_ASSET_DIR", TVL_ASSET_DIR},
             {"VARNELT_SHOW_WINDOW", "1"},
             {"VARNELT_NATIVE_FRAMES", std::to_string(kSteps)},
             {"VARNELT_DISC", kUnset},
             {"VARNELT_TVL_DISC", kUnset},
             {"VARNELT_NOPACE", kUnset},
             {"VARNELT_REPL", kUnset},
             {"VARNELT_DEBUG_SERVER", kUnset},
             {"VARNELT_SETTINGS", kUnset},
             {"VARNELT_LOAD_STATE", kUnset}});

  const std::optional<unsigned long> window = waitForWindow(display.name(), "TVL: Tarvolo setup", 120s);
  ASSERT_TRUE(window) << "no setup window appeared\n" << readFile(logFile);
  // The setup's 960x540 window on the 1280x800 screen is mostly its background.
  EXPECT_GT(shootUntil(display.name(), setupBackground, 960L * 540 / 2, "setup-program-setup.png", 120s),
            960L * 540 / 2)
      << "see setup-program-setup.png";

  // The window found first may be one the program replaced while starting (a slow
  // build starts slower): a drop on a window gone looks for the window again.
  std::string dropped = dropFile(display.name(), *window, TVL_DEMO_DISC, 120s);
  for (int again = 0; again < 5 && dropped == kWindowGone; ++again) {
    const std::optional<unsigned long> now = waitForWindow(display.name(), "TVL: Tarvolo setup", 120s);
    ASSERT_TRUE(now) << "the setup window went away\n" << readFile(logFile);
    dropped = dropFile(display.name(), *now, TVL_DEMO_DISC, 120s);
  }
  EXPECT_EQ(dropped, "");
  ASSERT_TRUE(waitForLog("[session] TVL: Tarvolo (QVXD_517.08) booted", 120s)) << readFile(logFile);
  // The demo's 320x240 picture, scaled up in the window, is mostly its background.
  EXPECT_GT(shootUntil(display.name(), demoBackground, 320L * 240, "setup-program-demo.png", 120s), 320L * 240)
      << "see setup-program-demo.png";

  const psx::platform::test::ChildResult ended = tvl.finish();
  const std::string log = readFile(logFile);
  ASSERT_TRUE(ended.exited) << "signal " << ended.status << "\n" << log;
  EXPECT_EQ(ended.status, 0) << log;
  const std::string steps = std::to_string(kSteps);
  for (const std::string& line : {
           std::string("[disc] TVL: Tarvolo will read its disc from ") + TVL_DEMO_DISC,
           std::string("[provision] extracted QVXD_517.08 from TVL: Tarvolo's disc"),
           "[session] TVL: Tarvolo reached its run budget of " + steps + " step(s)",
           "[runtime] run complete: product_steps=" + steps + " presentation_fences=" + steps,
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(readFile(dir.path() / "config" / "tvl" / "disc-path"), std::string(TVL_DEMO_DISC) + "\n");
}

// Ctrl+C, SIGTERM or a closed terminal at the setup screen end the program as they end
// a run: 130 for the first two, 0 for a hang-up, with one line that says which.
TEST_F(SetupProgram, AStopSignalAtTheSetupScreenEndsItAsItEndsARun) {
  if (!canShowWindows()) GTEST_SKIP() << "no X display and no Xvfb";
  const XDisplay display;
  ASSERT_FALSE(display.name().empty()) << "no X server could be started";
  struct Case {
    int signal;
    int status;
    std::string line;
  };
  const Case cases[] = {
      {SIGINT, 130, "[setup] TVL: Tarvolo setup was interrupted (SIGINT) without a disc"},
      {SIGTERM, 130, "[setup] TVL: Tarvolo setup was interrupted (SIGTERM) without a disc"},
      {SIGHUP, 0, "[setup] TVL: Tarvolo setup ended on a hang-up signal (SIGHUP) without a disc"},
  };
  for (const Case& c : cases) {
    fs::remove(logFile);
    Child tvl = start(display.name(), {});
    ASSERT_TRUE(waitForWindow(display.name(), "TVL: Tarvolo setup", 120s)) << readFile(logFile);
    tvl.signal(c.signal);
    const psx::platform::test::ChildResult ended = tvl.finish();
    const std::string log = readFile(logFile);
    ASSERT_TRUE(ended.exited) << "signal " << c.signal << " ended it by signal " << ended.status << "\n" << log;
    EXPECT_EQ(ended.status, c.status) << "signal " << c.signal << "\n" << log;
    EXPECT_NE(log.find(c.line), std::string::npos) << "signal " << c.signal << "\n" << log;
    EXPECT_EQ(log.find("setup was closed without a disc"), std::string::npos) << log;
    EXPECT_EQ(ended.err.find("[watchdog] INTERRUPT"), std::string::npos) << "a stop, not a stuck report\n" << ended.err;
    EXPECT_FALSE(fs::exists(dir.path() / "config" / "tvl" / "disc-path"));
  }
}

// tvl started by hand at a desktop with a disc runs hidden: as the run starts, and
// again at its end, it says how to see the game. A run that asked for a window, or one
// with no display to show it on, is not told.
TEST_F(SetupProgram, AHiddenRunOnADesktopSaysHowToShowTheWindow) {
  if (!canShowWindows()) GTEST_SKIP() << "no X display and no Xvfb";
  const XDisplay display;
  ASSERT_FALSE(display.name().empty()) << "no X server could be started";
  const std::string line =
      "[host:warn] TVL: Tarvolo runs hidden, with no window and stops after 30 step(s): to play it in a window, set "
      "VARNELT_SHOW_WINDOW=1 or start it with scripts/run";
  struct Case {
    std::string display;
    std::string showWindow;
    bool told;
  };
  const Case cases[] = {
      {display.name(), kUnset, true},
      {display.name(), "", true},
      {display.name(), "0", false},
      {kUnset, kUnset, false},
  };
  for (const Case& c : cases) {
    fs::remove(logFile);
    Child tvl = start(c.display, {{"DISPLAY", c.display},
                                  {"SDL_VIDEODRIVER", c.display == kUnset ? kUnset : "x11"},
                                  {"VARNELT_SHOW_WINDOW", c.showWindow},
                                  {"VARNELT_DISC", TVL_DEMO_DISC},
                                  {"VARNELT_NATIVE_FRAMES", "30"}});
    const psx::platform::test::ChildResult ended = tvl.finish();
    const std::string log = readFile(logFile);
    const std::string what = "DISPLAY " + (c.display == kUnset ? "unset" : c.display) + ", VARNELT_SHOW_WINDOW " +
                             (c.showWindow == kUnset ? "unset" : "'" + c.showWindow + "'");
    ASSERT_TRUE(ended.exited) << what << "\n" << log;
    EXPECT_EQ(ended.status, 0) << what << "\n" << log;
    const std::size_t said = log.find(line);
    const std::size_t booted = log.find("[session] TVL: Tarvolo (QVXD_517.08) booted");
    ASSERT_NE(booted, std::string::npos) << what << "\n" << log;
    if (!c.told) {
      EXPECT_EQ(log.find("runs hidden"), std::string::npos) << what << "\n" << log;
      continue;
    }
    ASSERT_NE(said, std::string::npos) << what << "\n" << log;
    EXPECT_GT(said, booted) << "said once the boot's own lines are written\n" << log;
    const std::size_t again = log.find(line, said + 1);
    ASSERT_NE(again, std::string::npos) << "said again at the end\n" << log;
    EXPECT_EQ(log.find(line, again + 1), std::string::npos) << "said twice\n" << log;
  }
}

}  // namespace
}  // namespace psx::host::test

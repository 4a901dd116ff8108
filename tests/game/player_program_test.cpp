// What the player is told and what the player's keys reach, in the program tvl on the
// demo disc: a key that acts on the menu does not also reach the game, the pause and a
// refused bug-report key show in the window.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>

#include "tests/game/program_launch.h"
#include "tests/runtime/psx/debug/loopback_client.h"
#include "tests/runtime/psx/platform/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_display.h"

namespace {

namespace fs = std::filesystem;
using psx::platform::test::kUnset;
using psx::test::postCommand;

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A hidden run driven by a console script; the log of it.
std::string runScript(const psx::test::TempDir& dir, const std::string& script) {
  const fs::path scriptPath = dir.path() / "script.txt";
  std::ofstream(scriptPath) << script;
  std::map<std::string, std::string> env = tvl::test::consoleEnv(dir.path());
  env["VARNELT_ASSET_DIR"] = TVL_ASSET_DIR;
  const psx::platform::test::ChildResult r =
      psx::platform::test::runChild(tvl::test::consoleCommand(dir.path(), scriptPath), env);
  EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
  return r.out + r.err;
}

// Enter starts the demo's movie (it is the pad's Start) once the disc streams, from
// field 24 on. Enter on the menu's Resume row closes the menu and is not also Start:
// the movie does not start, even though Enter is held on past the menu's closing.
TEST(PlayerKeys, EnterOnResumeClosesTheMenuWithoutReachingTheGame) {
  psx::test::TempDir dir{"player-keys"};
  const std::string started = "[fmv] movie started";
  const std::string plain = runScript(dir, "step 60\nkey return tap 12\nstep 40\nend\n");
  ASSERT_NE(plain.find(started), std::string::npos) << "Enter is Start in the game\n" << plain;

  // Up from the first row of the Display page reaches its last rows: Quit, then Resume
  // (the selector's row is not offered to a run of its own).
  const std::string menu = runScript(dir,
                                     "step 60\n"
                                     "key escape tap\n"
                                     "step 4\n"
                                     "key up tap\n"
                                     "step 4\n"
                                     "key up tap\n"
                                     "step 4\n"
                                     "menu\n"
                                     "key return tap 12\n"
                                     "step 40\n"
                                     "menu\n"
                                     "end\n");
  EXPECT_NE(menu.find("action=\"close\" \"Resume\" = \"\"   [focused]"), std::string::npos)
      << "Resume has the focus\n" << menu;
  EXPECT_NE(menu.find("menu dumped to the log (hidden)"), std::string::npos) << "Enter on Resume closed the menu\n"
                                                                            << menu;
  EXPECT_EQ(menu.find("asked to quit"), std::string::npos) << menu;
  EXPECT_EQ(menu.find(started), std::string::npos) << "Enter on Resume also reached the game as Start\n" << menu;
}

// The program in a window on an X server with the debug server, logging to a file.
class WindowRun : public ::testing::Test {
 protected:
  void start(const std::string& display, bool assets) {
    port = psx::test::freeLoopbackPort();
    fs::create_directories(dir.path() / "work");
    std::map<std::string, std::string> env = {{"DISPLAY", display},
                                              {"WAYLAND_DISPLAY", kUnset},
                                              {"SDL_VIDEODRIVER", "x11"},
                                              {"HOME", dir.path().string()},
                                              {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                                              {"XDG_RUNTIME_DIR", (dir.path() / "run").string()},
                                              {"VARNELT_LOG_FILE", logFile.string()},
                                              {"VARNELT_ASSET_DIR", assets ? TVL_ASSET_DIR : kUnset},
                                              {"VARNELT_SHOW_WINDOW", "1"},
                                              {"VARNELT_NO_AUDIO", "1"},
                                              {"VARNELT_DISC", TVL_DEMO_DISC},
                                              {"VARNELT_TVL_DISC", kUnset},
                                              {"VARNELT_NATIVE_FRAMES", kUnset},
                                              {"VARNELT_NOPACE", kUnset},
                                              {"VARNELT_REPL", kUnset},
                                              {"VARNELT_SETTINGS", kUnset},
                                              {"VARNELT_LOAD_STATE", kUnset},
                                              {"VARNELT_BUG_REPORT_DIR", (dir.path() / "reports").string()},
                                              {"VARNELT_DEBUG_SERVER", std::to_string(port)}};
    // The working directory holds no assets/ of its own.
    const std::string command =
        "cd '" + (dir.path() / "work").string() + "' && exec -a tvl '" TVL_PROGRAM "' < /dev/null";
    tvl = std::make_unique<psx::platform::test::Child>(std::vector<std::string>{"/bin/bash", "-c", command}, env);
    token = psx::test::waitForServerToken(dir.path() / "run", port);
  }
  bool waitForLog(const std::string& text, std::chrono::seconds patience) const {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (readAll(logFile).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  // Pixels of the window in the rectangle (fractions of its size) that pass the test;
  // -1 when no picture could be taken.
  long count(const std::string& display, double x0, double y0, double x1, double y1,
             const std::function<bool(const psx::test::Rgb&)>& test) const {
    const auto shot = psx::test::xwdShot(display, "TVL: Tarvolo", dir.path() / "window.xwd");
    if (!shot) return -1;
    long n = 0;
    for (auto y = std::int32_t(shot->height * y0); y < std::int32_t(shot->height * y1); ++y) {
      for (auto x = std::int32_t(shot->width * x0); x < std::int32_t(shot->width * x1); ++x) {
        if (test(shot->rgb[static_cast<std::size_t>(y) * shot->width + x])) ++n;
      }
    }
    return n;
  }
  // Pictures until the count reaches `least` (a loaded machine draws late); the last count.
  long countUntil(const std::string& display, long least, double x0, double y0, double x1, double y1,
                  const std::function<bool(const psx::test::Rgb&)>& test) const {
    long n = -1;
    for (int attempt = 0; attempt < 150 && n < least; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      n = count(display, x0, y0, x1, y1, test);
    }
    return n;
  }
  void quit() {
    EXPECT_EQ(postCommand(port, token, "quit"), "quitting\n");
    const psx::platform::test::ChildResult r = tvl->finish();
    EXPECT_TRUE(r.exited && r.status == 0) << readAll(logFile);
  }

  static bool light(const psx::test::Rgb& p) { return p[0] > 200 && p[1] > 200 && p[2] > 200; }
  // The paused mark's box, #000000c8 over the demo's dark blue (#081030): a blue so
  // dark that neither the scene nor the black around it has it.
  static bool markBox(const psx::test::Rgb& p) { return p[0] <= 5 && p[1] <= 8 && p[2] >= 6 && p[2] <= 16; }
  // The notice's panel, #1b1c21 nearly opaque over the demo's dark blue.
  static bool panel(const psx::test::Rgb& p) {
    return p[0] >= 20 && p[0] <= 34 && p[1] >= 20 && p[1] <= 36 && p[2] >= 26 && p[2] <= 44;
  }

  psx::test::TempDir dir{"player-window"};
  const fs::path logFile = dir.path() / "tvl.log";
  std::uint16_t port = 0;
  std::string token;
  std::unique_ptr<psx::platform::test::Child> tvl;
};

// P pauses the game and the window says so in its top corner until P resumes it.
TEST_F(WindowRun, ThePlayersPauseShowsInTheWindow) {
  if (!psx::test::canShowWindows()) GTEST_SKIP() << "no X display and no Xvfb";
  if (!fs::exists("/usr/bin/xwd")) GTEST_SKIP() << "no xwd to look at the window with";
  psx::test::XDisplay display{"1280x800x24"};
  ASSERT_FALSE(display.name().empty());
  start(display.name(), true);
  ASSERT_EQ(token.size(), 64u) << readAll(logFile);
  ASSERT_TRUE(waitForLog("(QVXD_517.08) booted", std::chrono::seconds(60))) << readAll(logFile);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long before = -1;
  for (int attempt = 0; attempt < 50 && before < 0; ++attempt) before = count(display.name(), 0.7, 0.0, 1.0, 0.15, light);
  ASSERT_GE(before, 0) << "no picture of the window";

  EXPECT_NE(postCommand(port, token, "key p tap").find("key"), std::string::npos);
  ASSERT_TRUE(waitForLog("the window shows: Paused", std::chrono::seconds(30))) << readAll(logFile);
  // The mark is its box (found by its colour over the demo's blue) or, where a busy
  // machine's picture did not give the box's colour, its light text added to the corner.
  long box = 0;
  long text = 0;
  for (int attempt = 0; attempt < 150 && box < 2500 && text < before + 200; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    box = count(display.name(), 0.7, 0.0, 1.0, 0.15, markBox);
    text = count(display.name(), 0.7, 0.0, 1.0, 0.15, light);
  }
  EXPECT_TRUE(box >= 2500 || text >= before + 200) << "the paused mark: box " << box << ", light " << text;
  const std::string frame = postCommand(port, token, "frame");
  EXPECT_NE(frame.find("paused=1"), std::string::npos) << frame;

  EXPECT_NE(postCommand(port, token, "key p tap").find("key"), std::string::npos);
  const long resumed = [&] {
    long n = box;
    for (int attempt = 0; attempt < 150 && n >= 1000; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      n = count(display.name(), 0.7, 0.0, 1.0, 0.15, markBox);
    }
    return n;
  }();
  EXPECT_LT(resumed, 1000) << "the mark goes with the pause";
  quit();
}

// Started outside its install (no assets/ in reach), the program has no menu and no
// report form: Esc and B each say so in the window, in the system's font, and B
// starts no report.
TEST_F(WindowRun, WithoutItsFilesEscAndBAreRefusedWithAMessage) {
  if (!psx::test::canShowWindows()) GTEST_SKIP() << "no X display and no Xvfb";
  if (!fs::exists("/usr/bin/xwd")) GTEST_SKIP() << "no xwd to look at the window with";
  psx::test::XDisplay display{"1280x800x24"};
  ASSERT_FALSE(display.name().empty());
  start(display.name(), false);
  ASSERT_EQ(token.size(), 64u) << readAll(logFile);
  ASSERT_TRUE(waitForLog("(QVXD_517.08) booted", std::chrono::seconds(60))) << readAll(logFile);
  std::this_thread::sleep_for(std::chrono::seconds(1));

  EXPECT_NE(postCommand(port, token, "key b tap").find("key"), std::string::npos);
  EXPECT_TRUE(waitForLog("the player is told: The bug-report form needs the program's files, which were not found",
                         std::chrono::seconds(30)))
      << readAll(logFile);
  EXPECT_GE(countUntil(display.name(), 20000, 0.0, 0.66, 1.0, 1.0, panel), 20000) << "the notice's panel";
  EXPECT_GE(count(display.name(), 0.0, 0.66, 1.0, 1.0, light), 300) << "the notice's text";
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_FALSE(fs::exists(dir.path() / "reports")) << "no report was started";
  EXPECT_EQ(readAll(logFile).find("report cancelled"), std::string::npos);

  EXPECT_NE(postCommand(port, token, "key escape tap").find("key"), std::string::npos);
  EXPECT_TRUE(waitForLog("the player is told: The menu's files were not found", std::chrono::seconds(30)))
      << readAll(logFile);
  quit();
}

}  // namespace

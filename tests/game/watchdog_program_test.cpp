// The program tvl on the demo disc without a window, under its frame-progress
// watchdog: a run that never shows a picture still has its start-up grace end at its
// first field, so a run that stops is reported stuck.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "tests/runtime/psx/debug/loopback_client.h"
#include "tests/runtime/psx/platform/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

using psx::platform::test::kUnset;

// SIGSTOP holds the whole process for 4 s, four times the watchdog's second, once its
// fields are running (the debug server answers between fields); the alarm runs on the
// wall clock meanwhile and reports as soon as the process goes on.
TEST(WatchdogProgram, AHiddenRunThatStopsIsReportedStuck) {
  psx::test::TempDir dir{"watchdog-hidden"};
  const auto port = psx::test::freeLoopbackPort();
  const std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                                                  {"XDG_RUNTIME_DIR", (dir.path() / "run").string()},
                                                  {"VARNELT_DISC", TVL_DEMO_DISC},
                                                  {"VARNELT_TVL_DISC", kUnset},
                                                  {"VARNELT_NATIVE_FRAMES", "100000"},
                                                  {"VARNELT_SHOW_WINDOW", kUnset},
                                                  {"VARNELT_DEBUG_SERVER", std::to_string(port)},
                                                  {"VARNELT_REPL", kUnset},
                                                  {"VARNELT_SETTINGS", kUnset},
                                                  {"VARNELT_LOAD_STATE", kUnset},
                                                  {"VARNELT_WATCHDOG_BOOT", kUnset},
                                                  {"VARNELT_WATCHDOG", "1"},
                                                  {"VARNELT_NOPACE", kUnset}};
  psx::platform::test::Child child(
      {"/bin/bash", "-c", "cd '" + dir.path().string() + "' && exec -a tvl '" TVL_PROGRAM "' < /dev/null 2>&1"}, env);
  const std::string token = psx::test::waitForServerToken(dir.path() / "run", port);
  ASSERT_EQ(token.size(), 64u);
  // Past the first fields: the boot's grace is over.
  std::string frame;
  for (int i = 0; i < 600 && !(frame.starts_with("frame=") && std::stoul(frame.substr(6)) >= 10); ++i) {
    frame = psx::test::postCommand(port, token, "frame");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(frame.starts_with("frame=")) << frame;
  child.signal(SIGSTOP);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  child.signal(SIGCONT);
  const psx::platform::test::ChildResult result = child.finish();
  const std::string log = result.out + result.err;
  EXPECT_TRUE(result.exited) << log;
  EXPECT_EQ(result.status, 134) << log;
  EXPECT_NE(log.find("[watchdog] STUCK: no frame presented within the timeout"), std::string::npos) << log;
  EXPECT_EQ(log.find("tripped before the main presenter became ready"), std::string::npos) << log;
}

}  // namespace

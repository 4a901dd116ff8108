// The program tvl on the demo disc in a shown window on an X server: the bug-report
// key opens the form, text and keys typed through the debug server fill it, Ctrl+Return
// saves it, and the report directory holds its captures: pictures that decode, a clip
// that is an animation, and a machine state that a second run loads back.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <SDL2/SDL_image.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/runtime/psx/debug/loopback_client.h"
#include "tests/runtime/psx/platform/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_display.h"

namespace {

namespace fs = std::filesystem;
using psx::platform::test::kUnset;

using psx::test::postCommand;

// The first entry of root whose name satisfies the test, polled for up to the given time.
template <class Test>
fs::path waitForEntry(const fs::path& root, Test test, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root, ec)) {
      if (test(e.path())) return e.path();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::map<std::string, std::string> programEnv(const fs::path& home, const std::string& display) {
  return {{"XDG_CONFIG_HOME", (home / "config").string()},
          {"XDG_RUNTIME_DIR", (home / "run").string()},
          {"DISPLAY", display},
          {"WAYLAND_DISPLAY", kUnset},
          {"VARNELT_DISC", TVL_DEMO_DISC},
          {"VARNELT_ASSET_DIR", TVL_ASSET_DIR},
          {"VARNELT_TVL_DISC", kUnset},
          {"VARNELT_NATIVE_FRAMES", kUnset},
          {"VARNELT_SETTINGS", kUnset},
          {"VARNELT_LOAD_STATE", kUnset},
          {"VARNELT_DEBUG_SERVER", kUnset},
          {"VARNELT_REPL", kUnset},
          {"VARNELT_BUG_REPORT_DIR", (home / "reports").string()},
          {"VARNELT_SHOW_WINDOW", "1"},
          {"VARNELT_NOPACE", "1"}};
}

TEST(BugReportProgram, TheFormIsFilledAndSavedAndTheReportHoldsItsCaptures) {
  psx::test::XDisplay server{"640x480x24"};
  ASSERT_FALSE(server.name().empty()) << "no X server could be started";
  psx::test::TempDir home{"bug-report-program"};
  const fs::path reports = home.path() / "reports";
  const std::uint16_t port = psx::test::freeLoopbackPort();
  std::map<std::string, std::string> env = programEnv(home.path(), server.name());
  env["VARNELT_DEBUG_SERVER"] = std::to_string(port);
  const std::string command = "cd '" + home.path().string() + "' && exec -a tvl '" TVL_PROGRAM "' < /dev/null";
  psx::platform::test::Child child({"/bin/bash", "-c", command}, env);

  const std::string token = psx::test::waitForServerToken(home.path() / "run", port);
  ASSERT_EQ(token.size(), 64u);
  // Let the demo run past its boot (a second of fields, however long the machine takes
  // for it), then press the key as the player would.
  ASSERT_TRUE(psx::test::waitForFrame(port, token, 60));
  EXPECT_EQ(postCommand(port, token, "key b tap"), "key B tap for 6 input turn(s)\n");
  // The machine state is the last capture before the form is shown.
  const fs::path draft = waitForEntry(
      reports, [](const fs::path& p) { return p.extension() == ".draft" && fs::exists(p / "state.bin"); },
      std::chrono::seconds(60));
  ASSERT_FALSE(draft.empty()) << "no draft with its captures";
  // The form holds the field loop; the debug server is served from its idle turns.
  for (const std::string line : {"text Cube flickers", "key Return tap", "text First line", "key Return tap",
                                 "text Second line",
                                 /* Left Ctrl */ "key 224 down", "key Return tap", "key 224 up"}) {
    const std::string reply = postCommand(port, token, line);
    EXPECT_TRUE(!reply.empty() && reply.find("not a key") == std::string::npos) << line << ": " << reply;
  }
  const fs::path report = waitForEntry(
      reports, [](const fs::path& p) { return p.extension() != ".draft" && fs::exists(p / "report.json"); },
      std::chrono::seconds(30));
  EXPECT_EQ(postCommand(port, token, "quit"), "quitting\n");
  const psx::platform::test::ChildResult result = child.finish();
  const std::string log = result.out + result.err;
  ASSERT_FALSE(report.empty()) << log;
  EXPECT_NE(log.find("report saved: " + report.string()), std::string::npos) << log;
  // The player is told in the window where the report went.
  EXPECT_NE(log.find("the player is told: Bug report saved in " + report.string()), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(draft));

  const nlohmann::json json = nlohmann::json::parse(readAll(report / "report.json"));
  EXPECT_EQ(json["summary"], "Cube flickers");
  EXPECT_EQ(json["description"], "First line\nSecond line");
  std::map<std::string, std::string> roles;
  for (const auto& a : json["attachments"]) roles[a["file"].get<std::string>()] = a["role"].get<std::string>();
  EXPECT_EQ(roles["screen.png"], "screenshot");
  EXPECT_EQ(roles["motion.png"], "screenshot");
  EXPECT_EQ(roles["repro.pad"], "reproduction");
  EXPECT_EQ(roles["state.bin"], "reproduction");
  for (const auto& [file, role] : roles) EXPECT_TRUE(fs::is_regular_file(report / file)) << file;
  EXPECT_TRUE(fs::is_regular_file(report / "README.md"));
  for (const auto& e : fs::directory_iterator(report)) {
    EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
  }

  // Every picture decodes; the clip is 640 x 360 and carries its animation chunk.
  for (const auto& [file, role] : roles) {
    if (!file.ends_with(".png")) continue;
    SDL_Surface* picture = IMG_Load((report / file).c_str());
    ASSERT_NE(picture, nullptr) << file << ": " << IMG_GetError();
    EXPECT_GT(picture->w, 0);
    EXPECT_GT(picture->h, 0);
    if (file == "motion.png") {
      EXPECT_EQ(picture->w, 640);
      EXPECT_EQ(picture->h, 360);
    }
    SDL_FreeSurface(picture);
  }
  EXPECT_NE(readAll(report / "motion.png").find("acTL"), std::string::npos);

  // The saved state loads back into a fresh run of the program.
  const fs::path script = home.path() / "load.txt";
  std::ofstream(script) << "state load " << (report / "state.bin").string() << "\nquit\n";
  std::map<std::string, std::string> again = programEnv(home.path(), server.name());
  again["VARNELT_REPL"] = "1";
  again["VARNELT_SHOW_WINDOW"] = kUnset;
  const psx::platform::test::ChildResult loaded = psx::platform::test::runChild(
      {"/bin/bash", "-c", "cd '" + home.path().string() + "' && exec -a tvl '" TVL_PROGRAM "' < '" + script.string() + "'"},
      again);
  const std::string loadLog = loaded.out + loaded.err;
  EXPECT_NE(loadLog.find("state loaded " + (report / "state.bin").string()), std::string::npos) << loadLog;
}

}  // namespace

// The title selector as the program's host runs it, over a catalogue of three guest
// titles provisioned under a directory of the test's own: the debug server started
// under the selector lists, selects and picks titles and runs machine verbs on the
// focused preview; a picked title that asks to return ("session return") or that ends
// its run brings the selector back; the server's quit ends the selector with status 0.
// The menu's Quit ends a selector run as well.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "runtime/psx/boot/psx_exe.h"
#include "runtime/psx/debug/dbg_server.h"
#include "runtime/psx/host/game.h"
#include "runtime/psx/host/picker_session.h"
#include "runtime/psx/host/product_host.h"
#include "tests/runtime/psx/debug/loopback_client.h"
#include "tests/runtime/psx/host/guest_title_runtime.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_settings.h"
#include "tests/support/temp_dir.h"

namespace psx::host {
namespace {

namespace fs = std::filesystem;
using test::GuestTitleRuntime;

struct Guest {
  std::string_view colour;
  std::string_view title;
  std::string_view serial;
};
constexpr std::array<Guest, 3> kGuests{{
    {"red", "Red Title", "RED_000.01"},
    {"green", "Green Title", "GRN_000.02"},
    {"blue", "Blue Title", "BLU_000.03"},
}};
// The blue title ends its run after this many steps.
constexpr std::uint32_t kBlueSteps = 30;

std::vector<std::uint8_t> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Title records that match the built guest programs, whose files are put where
// provisioning looks for them (root / short id / serial).
class ProvisionedCatalog final : public TitleCatalog {
 public:
  // Without provision, the executables are not put in place (no title is usable).
  explicit ProvisionedCatalog(const fs::path& root, bool provision = true) : root_(root) {
    for (std::size_t i = 0; i < kGuests.size(); ++i) {
      const Guest& g = kGuests[i];
      const std::vector<std::uint8_t> bytes = readFile(fs::path(GUEST_DIR) / fmt::format("picker_{}.exe", g.colour));
      const auto parsed = psx::cpu::parsePsxExeImage(bytes);
      const auto* image = std::get_if<psx::cpu::PsxExeImage>(&parsed);
      if (image == nullptr) throw std::runtime_error(fmt::format("picker_{}.exe does not parse", g.colour));
      TitleIdentity& t = titles_[i];
      t.title = g.title;
      t.serial = g.serial;
      t.shortId = g.colour;
      t.executableSize = bytes.size();
      t.entry = image->entry;
      t.globalPointer = image->gp;
      t.textAddress = image->textAddress;
      t.textSize = image->textSize;
      t.stackAddress = image->stackBase;
      t.stackOffset = image->stackOffset;
      t.bootExecutable = g.serial;
      const fs::path exe = t.defaultExecutable(root_);
      if (!provision) continue;
      fs::create_directories(exe.parent_path());
      std::ofstream(exe, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    }
  }
  std::string_view productName() const override { return "Selector Host Test"; }
  fs::path provisioningRoot() const override { return root_; }
  std::span<const TitleIdentity> titles() const override { return titles_; }
  psx::game::GameRuntime& runtime(std::uint64_t index) const override { return *runtimes_.at(index); }

 private:
  fs::path root_;
  std::array<TitleIdentity, 3> titles_{};
  std::array<std::unique_ptr<GuestTitleRuntime>, 3> runtimes_{std::make_unique<GuestTitleRuntime>(),
                                                              std::make_unique<GuestTitleRuntime>(),
                                                              std::make_unique<GuestTitleRuntime>(kBlueSteps)};
};

class SelectorHostTest : public ::testing::Test {
 protected:
  SelectorHostTest() { fs::current_path(work.path()); }
  ~SelectorHostTest() override { fs::current_path(before); }

  fs::path before = fs::current_path();
  psx::test::TempDir work{"tvl-selector-host"};
  psx::test::ScopedEnv runtimeDir{"XDG_RUNTIME_DIR", work.path().c_str()};
  psx::test::ScopedEnv config{"XDG_CONFIG_HOME", work.path().c_str()};
  psx::test::ScopedEnv display{"DISPLAY", nullptr};
  psx::test::ScopedEnv wayland{"WAYLAND_DISPLAY", nullptr};
  psx::test::ScopedSetting hidden{"VARNELT_SHOW_WINDOW", "0"};
  psx::test::ScopedSetting noRecording{"VARNELT_PAD_RECORD", "0"};
  // A busy machine's software rasteriser may take seconds over a field's first pipelines:
  // not a hang for these tests to be ended by.
  psx::test::ScopedSetting watchdog{"VARNELT_WATCHDOG", "600"};
  psx::test::LogCapture log;
};

// Generous: a busy machine boots the previews slowly.
constexpr std::chrono::seconds kPatience{180};

// One command line to the process's debug server; waits for the listener first.
std::string post(const std::string& line) {
  psx::debug::DebugChannel& channel = psx::debug::DebugChannel::process();
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (!channel.listening() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return psx::test::postCommand(channel.port(), channel.token(), line);
}

// Posts the line until the reply contains the piece (or the patience runs out); the last reply.
std::string postUntil(const std::string& line, std::string_view piece) {
  std::string reply;
  const auto end = std::chrono::steady_clock::now() + kPatience;
  do {
    reply = post(line);
    if (reply.find(piece) != std::string::npos) return reply;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (std::chrono::steady_clock::now() < end);
  return reply;
}

TEST_F(SelectorHostTest, TheServerDrivesTheSelectorAndTitlesReturnToIt) {
  psx::test::ScopedSetting server("VARNELT_DEBUG_SERVER", std::to_string(psx::test::freeLoopbackPort()));
  // A safety net: a selector that stops answering still ends (and the test then fails).
  psx::test::ScopedSetting frames("VARNELT_NATIVE_FRAMES", "6000");
  psx::test::ScopedSetting paced("VARNELT_NOPACE", "0");
  ProvisionedCatalog catalog(work.path() / "titles");
  std::vector<std::string> replies;
  std::thread client([&] {
    auto say = [&](const std::string& line) { replies.push_back(line + " -> " + post(line)); };
    auto sayUntil = [&](const std::string& line, std::string_view piece) {
      replies.push_back(line + " -> " + postUntil(line, piece));
    };
    // The first frames boot the first preview; a busy machine may time a line out,
    // and these two lines may be sent again.
    sayUntil("picker", "blue BLU_000.03 available");
    sayUntil("select blue", "ok: panel 2");
    // The focused preview boots in the frame after its focus; then machine verbs reach it.
    sayUntil("regs", " r0 =00000000");
    say("session return");
    say("pick green");
    // The picked title runs in the window and takes the server; it asks to return.
    sayUntil("session return", "session return requested");
    sayUntil("picker", "green GRN_000.02 available");
    // The blue title ends its own run after a few steps: the selector comes back.
    say("pick blue");
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (!log.contains("Blue Title ended its run") && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    sayUntil("picker", "blue BLU_000.03 available");
    replies.push_back("quit -> " + post("quit"));
  });
  ProductHost host(catalog);
  const char* argv[] = {"tvl-selector-test"};
  const int status = host.run(1, argv);
  client.join();

  const std::string all = log.all();
  ASSERT_EQ(replies.size(), 10u) << all;
  EXPECT_NE(replies[0].find("red RED_000.01 available"), std::string::npos) << replies[0];
  EXPECT_NE(replies[0].find("blue BLU_000.03 available"), std::string::npos) << replies[0];
  EXPECT_EQ(replies[1], "select blue -> ok: panel 2 (blue)\n");
  EXPECT_NE(replies[2].find(" r0 =00000000"), std::string::npos) << replies[2];
  EXPECT_EQ(replies[3], "session return -> session return REFUSED: this product has no title selector\n")
      << "the selector itself has no selector to return to";
  EXPECT_EQ(replies[4], "pick green -> ok: starting green\n");
  EXPECT_EQ(replies[5], "session return -> session return requested\n");
  EXPECT_NE(replies[6].find("green GRN_000.02 available"), std::string::npos) << replies[6];
  EXPECT_EQ(replies[7], "pick blue -> ok: starting blue\n");
  EXPECT_NE(replies[8].find("blue BLU_000.03 available"), std::string::npos) << replies[8];
  EXPECT_NE(replies[9].find("quitting"), std::string::npos) << replies[9];
  EXPECT_EQ(status, 0) << all;
  EXPECT_NE(all.find("starting Green Title (GRN_000.02)"), std::string::npos) << all;
  EXPECT_NE(all.find("starting Blue Title (BLU_000.03)"), std::string::npos) << all;
  EXPECT_NE(all.find(fmt::format("Blue Title ended its run after {} step(s)", kBlueSteps)), std::string::npos) << all;
  EXPECT_NE(all.find("selector asked to quit"), std::string::npos) << all;
  EXPECT_EQ(all.find("selector ended after"), std::string::npos) << "the frame budget ran out: " << all;
}

// With no title usable, the selector runs the first-run setup of every title; a hidden
// run cannot choose a disc, so the selector is never shown and the process ends 0.
TEST_F(SelectorHostTest, NoUsableTitleRunsEachTitlesSetupAndEnds) {
  psx::test::ScopedEnv disc{"VARNELT_DISC", nullptr};
  ProvisionedCatalog catalog(work.path() / "titles", false);
  ProductHost host(catalog);
  const char* argv[] = {"tvl-selector-test"};
  EXPECT_EQ(host.run(1, argv), 0) << log.all();
  for (const Guest& g : kGuests) {
    EXPECT_TRUE(log.contains(fmt::format("{} has no disc", g.title))) << g.title << "\n" << log.all();
  }
  EXPECT_FALSE(log.contains("starting ")) << log.all();
  EXPECT_FALSE(log.contains("selector asked to quit")) << "the selector never ran: " << log.all();
}

// The menu's Quit row asks the selector's own machine to quit (the menu document's
// "quit" action calls its menu host's requestQuit); the selector ends at its next
// frame without a choice.
TEST_F(SelectorHostTest, TheMenusQuitEndsTheSelector) {
  ProvisionedCatalog catalog(work.path() / "titles");
  const psx::config::Config config;
  std::atomic<bool> quit{false};
  psx::render::RenderDevice device;
  psx::input::HostInput input;
  RunBudget budget{0, 0};
  SessionServices services{config, device, input, quit, budget, {}, true};
  const std::vector<TitleAvailability> titles =
      TitleAvailabilityProbe(catalog.provisioningRoot(), catalog.titles()).probe();
  for (const TitleAvailability& t : titles) ASSERT_EQ(t.state, TitleAvailability::available) << t.refusal;
  const PickerContent content(titles, {});
  PickerRuntime runtime;
  bool quitFromMenu = false;
  const PickerScreenFactory real = GamePickerScreen::factory(runtime, catalog, services);
  PickerSession picker(runtime, content, budget, TitleSessionMachine::factory(catalog, services), [&] {
    std::unique_ptr<PickerScreen> made = real();
    if (quitFromMenu) static_cast<GamePickerScreen&>(*made).game().menuHost.requestQuit();
    return made;
  });
  budget.limit = 5;
  EXPECT_EQ(picker.run().outcome, PickerSession::noChoice);
  EXPECT_TRUE(log.contains("selector ended after 5 frame(s) with no choice")) << log.all();
  quitFromMenu = true;
  budget.limit = 0;
  EXPECT_EQ(picker.run().outcome, PickerSession::noChoice);
  EXPECT_TRUE(log.contains("selector asked to quit after 0 frame(s)")) << log.all();
  EXPECT_EQ(budget.count, 5u);
}

}  // namespace
}  // namespace psx::host

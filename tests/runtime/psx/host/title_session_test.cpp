// The title session: boot, steps, the end conditions with their codes and lines,
// the process-wide run budget, and the run-end report of a primary session.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "runtime/psx/catalog/title_catalog.h"
#include "runtime/psx/game/command_args.h"
#include "runtime/psx/host/game.h"
#include "runtime/psx/host/title_session.h"
#include "tests/runtime/psx/game/scripted_runtime.h"
#include "tests/runtime/psx/host/titles.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_settings.h"
#include "tests/support/temp_dir.h"

namespace psx::host {
namespace {

using R = psx::game::test::ScriptedRuntime;
using Role = TitleSession::Role;

// Each case pairs inputs with a limit. A positive nativeFrames is the limit even with a window
// shown, and zero or negative falls back to 120. Without a frame count, a shown window, repl,
// debug server, pad replay or pad resume gives 0, which the next test's log calls uncapped.
TEST(RunBudget, TheRuleOfItsInputs) {
  struct Case {
    RunBudget::Inputs in;
    std::uint64_t limit;
  };
  const Case cases[] = {
      {{.nativeFrames = 0}, 120},
      {{.nativeFrames = 5}, 5},
      {{.nativeFrames = -3}, 120},
      {{.nativeFrames = 7, .windowShown = true}, 7},
      {{.windowShown = true}, 0},
      {{.repl = true}, 0},
      {{.debugServer = true}, 0},
      {{.padReplay = true}, 0},
      {{.padResume = true}, 0},
  };
  // The failing case is named by its nativeFrames in the message.
  for (const Case& c : cases) EXPECT_EQ(RunBudget::decide(c.in), c.limit) << c.in.nativeFrames;
}

// The same rule read from the environment: each case sets only the variables it names, then checks
// the limit, a zero starting count and the logged line.
TEST(RunBudget, FromTheSettingsWithItsLine) {
  struct Case {
    const char* nativeFrames;
    const char* showWindow;
    std::uint64_t limit;
    const char* line;
  };
  const Case cases[] = {
      {nullptr, nullptr, 120, "[run] run budget: 120 fence step(s)"},
      {"5", nullptr, 5, "[run] run budget: 5 fence step(s)"},
      {nullptr, "1", 0, "[run] run budget: uncapped"},
  };
  for (const Case& c : cases) {
    // An empty optional leaves a variable unset; a set one lives only for this iteration, so the
    // next case does not inherit it.
    std::optional<psx::test::ScopedSetting> frames, window;
    if (c.nativeFrames != nullptr) frames.emplace("VARNELT_NATIVE_FRAMES", c.nativeFrames);
    if (c.showWindow != nullptr) window.emplace("VARNELT_SHOW_WINDOW", c.showWindow);
    psx::test::LogCapture log;
    // An empty Config is passed, so the limit comes from the variables set above, e.g.
    // VARNELT_NATIVE_FRAMES=5 gives 5.
    const RunBudget b = RunBudget::fromConfig(psx::config::Config{});
    EXPECT_EQ(b.limit, c.limit);
    EXPECT_EQ(b.count, 0u);
    EXPECT_TRUE(log.contains(c.line)) << log.all();
  }
}

// Every test shares one catalog over a scripted runtime, one title record marked available, and
// one set of services. A test can change the budget, quit flag or record before it makes a
// session.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    config.nopace = true;
    availability.title = &test::kFirst;
    availability.index = 0;
    // This path and the 16 bytes are what the boot line and the refused-boot messages name.
    availability.path = "raw/first/TEST_001.01";
    availability.bytes = std::vector<std::uint8_t>(16, 1);
    availability.state = TitleAvailability::available;
  }
  // The catalog's only runtime is the ScriptedRuntime given to it below, so the downcast holds.
  // Tests use it to read counters and set crop and depth data.
  R& runtime() { return static_cast<R&>(catalog.runtime(0)); }
  // Each call makes a fresh session over the same catalog, record and services. It passes false,
  // where the selector-pane sessions below pass true.
  std::unique_ptr<TitleSession> session(Role role = Role::primary) {
    return std::make_unique<TitleSession>(catalog, availability, role, false, services);
  }
  // Steps until the session ends, at most `cap` times.
  static void runOut(TitleSession& s, int cap = 1000) {
    // The cap keeps a session that never ends from hanging the test.
    for (int i = 0; i < cap && s.endCode() == EndCode::running; ++i) s.step();
  }

  psx::test::TempDir home{"tvl-session"};
  // Config files go under a fresh temporary directory for each test.
  psx::test::ScopedEnv xdg{"XDG_CONFIG_HOME", home.path().c_str()};
  psx::test::ScopedEnv disc{"VARNELT_DISC", nullptr};
  SingleTitleCatalog catalog{test::kFirst, "raw", std::make_unique<R>()};
  TitleAvailability availability;
  psx::config::Config config;
  std::atomic<bool> quit{false};
  psx::render::RenderDevice device;
  psx::input::HostInput host;
  // Limit 3, count 0. Sessions share this budget, so its count is what RunBudget counts across
  // sessions.
  RunBudget budget{3, 0};
  // Declared after everything it is built from, so those members are constructed first.
  SessionServices services{config, device, host, quit, budget, {}, true};
  psx::test::LogCapture log;
};

// A step before boot does nothing. A second boot registers nothing more. The run stops at limit 3
// with the shared count at 3. The guest's own step word agrees, and the report follows in order.
TEST_F(SessionTest, APrimaryRunEndsAtItsBudgetAndReports) {
  {
    auto s = session();
    s->step();
    EXPECT_EQ(s->steps(), 0u) << "nothing before boot";
    ASSERT_TRUE(s->boot());
    ASSERT_TRUE(s->boot()) << "a second boot changes nothing";
    EXPECT_EQ(runtime().registered, 1);
    runOut(*s);
    EXPECT_EQ(s->endCode(), EndCode::runBudget);
    EXPECT_EQ(s->steps(), 3u);
    EXPECT_EQ(budget.count, 3u);
    s->step();
    EXPECT_EQ(s->steps(), 3u) << "an ended session does not step";
    // The scripted runtime keeps its step count at kStepWord in guest memory, so the guest ran
    // exactly the three counted steps.
    EXPECT_EQ(s->game()->core.mem_r32(R::kStepWord), 3u);
  }
  const std::vector<std::string> order = {
      "[boot] admitted raw/first/TEST_001.01: entry 0x80010000 load 0x80010000 text 0x10 sp 0x801FFFF0",
      "[session] First Test (TEST_001.01) booted",
      "[session] First Test reached its run budget of 3 step(s)",
      "[runtime] run complete: product_steps=3 presentation_fences=3",
      "[guest] run-end: guest:",
      "[guest-call] run-end (product loop ended)",
      "[playcheck] audio: reprimes=",
      "[test-title] title report",
      "[disc] disc hunk cache at shutdown",
  };
  const std::string all = log.all();
  std::size_t from = 0;
  // Each line is searched from just past the previous match, so the lines must appear in this
  // order. Several are only prefixes of longer lines.
  for (const std::string& line : order) {
    const std::size_t at = all.find(line, from);
    ASSERT_NE(at, std::string::npos) << line << " (in order)\n" << all;
    from = at + line.size();
  }
}

TEST_F(SessionTest, TheOwnersJournalIsNamedAfterTheBootedTitle) {
  auto s = session();
  ASSERT_TRUE(s->boot());
  const std::string path = s->game()->ownerJournal.path();
  // The journal path has a directory separator, the short id "first" and a hyphen in a row.
  EXPECT_NE(path.find("/" + std::string(test::kFirst.shortId) + "-"), std::string::npos) << path;
}

// With limit 5, the first session spends 3 of the budget, so the second gets only 2 steps before
// runBudget.
TEST_F(SessionTest, TheBudgetCountsAcrossPrimarySessions) {
  budget.limit = 5;
  auto first = session();
  ASSERT_TRUE(first->boot());
  for (int i = 0; i < 3; ++i) first->step();
  first.reset();
  auto second = session();
  ASSERT_TRUE(second->boot());
  runOut(*second);
  EXPECT_EQ(second->endCode(), EndCode::runBudget);
  EXPECT_EQ(second->steps(), 2u);
}

TEST_F(SessionTest, AQuitRequestEndsTheRunOnceAndIsConsumed) {
  // Limit 0 leaves the budget uncapped, so only the quit flag can end this run.
  budget.limit = 0;
  auto s = session();
  ASSERT_TRUE(s->boot());
  s->step();
  quit = true;
  // The step that sees quit ends the run without counting itself (steps stays 1) and clears the
  // flag. The next session therefore runs on.
  s->step();
  EXPECT_EQ(s->endCode(), EndCode::quit);
  EXPECT_EQ(s->steps(), 1u);
  EXPECT_FALSE(quit);
  EXPECT_TRUE(log.contains("[session] First Test was asked to quit after 1 step(s)")) << log.all();
  s.reset();
  auto next = session();
  ASSERT_TRUE(next->boot());
  for (int i = 0; i < 4; ++i) next->step();
  EXPECT_EQ(next->endCode(), EndCode::running);
  EXPECT_EQ(next->steps(), 4u);
}

// The menu's quit and return reach the session through the machine: quit ends a
// primary run with the quit code; return (the menu row or the "session return" verb)
// means something only for a session the selector started.
TEST_F(SessionTest, TheMenuEndsTheRunThroughTheMachine) {
  budget.limit = 0;
  // Runs the "session return" debug command on the game's machine and joins its reply lines.
  auto sessionVerb = [](Game& game) {
    std::string reply;
    game.debugCommands.run(game.core, psx::debug::CommandArgs("session return"),
                           [&](std::string_view line) { reply += line; });
    return reply;
  };
  auto s = session();
  ASSERT_TRUE(s->boot());
  s->step();
  // A session made with false refuses a return both from the menu and from the verb.
  EXPECT_FALSE(s->game()->menuHost.requestReturnToSelector());
  EXPECT_EQ(sessionVerb(*s->game()), "session return REFUSED: this product has no title selector");
  EXPECT_FALSE(s->game()->returnRequested) << "not in a pane";
  // The menu's quit sets the game's quitRequest. The next step ends the run with the quit code,
  // without counting itself, and clears the request.
  s->game()->menuHost.requestQuit();
  s->step();
  EXPECT_EQ(s->endCode(), EndCode::quit);
  EXPECT_EQ(s->steps(), 1u);
  EXPECT_FALSE(s->game()->quitRequest) << "consumed";
  // A panel session made with true accepts the menu's return and reports it.
  TitleSession pane(catalog, availability, Role::panel, true, services);
  ASSERT_TRUE(pane.boot());
  EXPECT_TRUE(pane.game()->menuHost.requestReturnToSelector());
  EXPECT_TRUE(pane.returnRequested());
  // A separate pane, so the verb is tried on a session that has no return requested yet.
  TitleSession verbPane(catalog, availability, Role::panel, true, services);
  ASSERT_TRUE(verbPane.boot());
  EXPECT_EQ(sessionVerb(*verbPane.game()), "session return requested");
  EXPECT_TRUE(verbPane.returnRequested());
}

TEST_F(SessionTest, EndFlagsOfTheGame) {
  struct Case {
    // A member pointer lets one loop set either Game flag.
    bool Game::*flag;
    EndCode code;
    const char* line;
  };
  const Case cases[] = {
      {&Game::titleEnded, EndCode::titleEnded, "[session] First Test ended its run after 2 step(s)"},
      {&Game::returnRequested, EndCode::returnToSelector, nullptr},
  };
  budget.limit = 0;
  for (const Case& c : cases) {
    auto s = session();
    ASSERT_TRUE(s->boot());
    s->step();
    s->step();
    (*s->game()).*c.flag = true;
    s->step();
    EXPECT_EQ(s->endCode(), c.code);
    EXPECT_EQ(s->steps(), 2u);
    if (c.line != nullptr) { EXPECT_TRUE(log.contains(c.line)) << log.all(); }
  }
  // A fault the render device latched ends the run with the draw-fault code.
  auto s = session();
  ASSERT_TRUE(s->boot());
  s->step();
  // The latch reaches the shared render device. The next step ends with drawFault and counts
  // nothing, leaving 1.
  s->game()->latchDrawListCycle("display list links back into itself", "at 0x80100000");
  EXPECT_TRUE(device.faultLatched);
  s->step();
  EXPECT_EQ(s->endCode(), EndCode::drawFault);
  EXPECT_EQ(s->steps(), 1u);
}

TEST_F(SessionTest, PanelSessionsIgnoreQuitAndBudgetAndDoNotReport) {
  // A limit of 2 with 2 already spent, plus a pending quit: either would end a primary run at its
  // next step.
  budget = {2, 2};
  quit = true;
  {
    auto s = session(Role::panel);
    ASSERT_TRUE(s->boot());
    for (int i = 0; i < 5; ++i) s->step();
    EXPECT_EQ(s->endCode(), EndCode::running);
    EXPECT_EQ(s->steps(), 5u);
    // A paused session's steps are no-ops.
    s->pause();
    s->step();
    EXPECT_EQ(s->steps(), 5u) << "a paused session does not step";
  }
  // The panel session left the quit flag set, the budget count unchanged and no run-end report.
  EXPECT_TRUE(quit) << "the quit request stays for the primary session";
  EXPECT_EQ(budget.count, 2u);
  EXPECT_FALSE(log.contains("run complete"));
}

// A session made for a selector pane takes its route, pane callbacks, input and
// sound as set before boot; later changes reach the machine at once.
TEST_F(SessionTest, APaneSessionAppliesWhatWasSetBeforeBoot) {
  TitleSession s(catalog, availability, Role::panel, true, services);
  int built = 0;
  // Everything here is stored before boot. There is no picture yet, as the null texture shows.
  // Boot hands it all to the machine.
  s.presentToPane({200, 150});
  s.setPaneHost({[&] { ++built; }, [] {}});
  s.setPlayerInput(false);
  s.setAudible(false);
  EXPECT_EQ(s.presentedPicture().texture, nullptr);
  ASSERT_TRUE(s.boot());
  Game& game = *s.game();
  EXPECT_TRUE(game.paneAttached);
  EXPECT_TRUE(game.renderState->paneRoute);
  EXPECT_EQ(game.renderState->paneSize, (psx::present::PixelSize{200, 150}));
  ASSERT_TRUE(game.renderState->paneHost.build);
  // Calling the stored build callback shows the machine holds the callback set here, not a copy of
  // another.
  game.renderState->paneHost.build();
  EXPECT_EQ(built, 1);
  EXPECT_TRUE(game.pad.inputSuppressed());
  EXPECT_FALSE(game.spuAudio.output().claimed());
  // After boot, each change reaches the machine at once.
  s.presentToWindow();
  EXPECT_FALSE(game.renderState->paneRoute);
  s.setPlayerInput(true);
  EXPECT_FALSE(game.pad.inputSuppressed());
  s.setAudible(true);
  EXPECT_TRUE(game.spuAudio.output().claimed());
}

// The widescreen crop row is offered only to a title that supplies crop layers.
TEST_F(SessionTest, WidescreenIsAvailableWithTheTitlesCropLayers) {
  // Shows UI for any value; only the presence of crop layers matters here.
  struct AllUi final : psx::present::CropUiLayers {
    bool showsUi(std::uint32_t) const override { return true; }
  } layers;
  for (const bool withLayers : {false, true}) {
    runtime().crop = withLayers ? &layers : nullptr;
    auto s = session();
    ASSERT_TRUE(s->boot());
    EXPECT_EQ(s->game()->mods.widescreenAvailable, withLayers);
    EXPECT_EQ(s->game()->wideSettings().cropLayers, withLayers);
    // Depth stays off because the runtime has no depth sites.
    EXPECT_FALSE(s->game()->mods.depthAvailable);
  }
  // layers dies with this test body, before the fixture's runtime, so the runtime's pointer to it
  // is cleared.
  runtime().crop = nullptr;
}

// The depth row is offered only to a title whose runtime fills the depth table.
TEST_F(SessionTest, DepthIsAvailableWithADepthTable) {
  using psx::present::DepthTest;
  struct Case {
    std::vector<DepthTest::Entry> sites;
    bool available;
  };
  const Case cases[] = {
      {{}, false},
      {{{0x80012340, DepthTest::plain, 0.0f}}, true},
  };
  for (const Case& c : cases) {
    runtime().depthSites = c.sites;
    auto s = session();
    ASSERT_TRUE(s->boot());
    EXPECT_EQ(s->game()->mods.depthAvailable, c.available) << c.sites.size() << " site(s)";
  }
  runtime().depthSites.clear();
}

TEST_F(SessionTest, ABootedSessionWithNoStepsStillReports) {
  // The temporary session is booted and destroyed within this line, so its report, all zeros, is
  // already written.
  session()->boot();
  EXPECT_TRUE(log.contains("[runtime] run complete: product_steps=0 presentation_fences=0")) << log.all();
}

TEST_F(SessionTest, RefusedBootsSayWhyAndDoNotReport) {
  struct Case {
    TitleAvailability::State state;
    std::vector<std::uint8_t> bytes;
    const char* line;
  };
  const Case cases[] = {
      {TitleAvailability::mismatch, {1}, "[boot:error] First Test has no authenticated executable"},
      {TitleAvailability::available, {}, "[boot:error] First Test refused its executable raw/first/TEST_001.01: no bytes"},
  };
  for (const Case& c : cases) {
    availability.state = c.state;
    availability.bytes = c.bytes;
    {
      auto s = session();
      // A refused boot leaves the session unbooted. Its steps do nothing, and its destruction
      // writes no run-end report.
      EXPECT_FALSE(s->boot());
      EXPECT_FALSE(s->booted());
      s->step();
      EXPECT_EQ(s->steps(), 0u);
    }
    EXPECT_TRUE(log.contains(c.line)) << log.all();
    EXPECT_FALSE(log.contains("run complete"));
  }
}

TEST(SessionDeathTest, AskingForTheCoreBeforeBootIsFatal) {
  // The threadsafe style re-runs the test binary to execute the dying statement, rather than
  // forking the current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SingleTitleCatalog catalog{test::kFirst, "raw", std::make_unique<R>()};
  TitleAvailability availability;
  availability.title = &test::kFirst;
  psx::config::Config config;
  std::atomic<bool> quit{false};
  psx::render::RenderDevice device;
  psx::input::HostInput host;
  RunBudget budget;
  SessionServices services{config, device, host, quit, budget, {}, true};
  TitleSession s(catalog, availability, Role::primary, false, services);
  // Asking for the core before boot aborts with this message; the parentheses are escaped because
  // the message is a regular expression.
  EXPECT_DEATH(s.core(), "first asked for its Core before boot\\(\\) — a session has no machine until it has booted");
}

}  // namespace
}  // namespace psx::host

// The selector loop over fake preview machines and a fake selector screen.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/psx/host/picker_session.h"
#include "tests/chd/chd_fixtures.h"
#include "tests/runtime/psx/host/titles.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_settings.h"

namespace psx::host {
namespace {

using psx::test::LogCapture;
using psx::test::ScopedEnv;

// A named title with a serial. Its short id keys the tests' scripts and appears in every journal
// event.
TitleIdentity identity(std::string_view title, std::string_view serial, std::string_view shortId) {
  TitleIdentity t = test::namedTitle(title, shortId);
  t.serial = serial;
  return t;
}

// Nine titles, one more than the eight panels the picker lays out, so the cap can be exercised.
const std::array<TitleIdentity, 9> kIds{
    identity("First", "T_001", "first"), identity("Second", "T_002", "second"), identity("Third", "T_003", "third"),
    identity("Four", "T_004", "t4"),     identity("Five", "T_005", "t5"),       identity("Six", "T_006", "t6"),
    identity("Seven", "T_007", "t7"),    identity("Eight", "T_008", "t8"),      identity("Nine", "T_009", "t9"),
};

// The first n titles of kIds, all available, each indexed by its position; n must be at most 9,
// the size of kIds.
std::vector<TitleAvailability> catalogue(int n) {
  std::vector<TitleAvailability> titles(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    titles[static_cast<std::size_t>(i)].title = &kIds[static_cast<std::size_t>(i)];
    titles[static_cast<std::size_t>(i)].index = static_cast<std::size_t>(i);
    titles[static_cast<std::size_t>(i)].state = TitleAvailability::available;
  }
  return titles;
}

// Distinct non-null pointers that are only compared.
gfx::Texture* fakeTexture(int i) { return reinterpret_cast<gfx::Texture*>(static_cast<std::uintptr_t>(16 * (i + 1))); }

// What the fakes of one title do and what happened to them.
struct Script {
  bool bootFails = false;
  // What lastStepFields reports once a step has run.
  std::uint64_t pacedPerStep = 1;
  std::uint64_t endAfter = 0;           // 0: never ends
  std::vector<bool> offersLogo;         // per step, 1-based step k at [k - 1]; false beyond
  bool drawsIntoThePane = false;        // each step calls the pane host's build and show
};

// Shared by every fake of a fixture, so the order of boots, steps and primary constructions across
// titles can be checked.
struct Journal {
  std::vector<std::string> events;  // "boot first", "step first", "primary first"
  int logoQueries = 0;
};

// A preview or primary machine that follows its title's Script and records into the shared
// Journal; tests read its public fields directly.
class FakeMachine final : public PanelMachine {
 public:
  FakeMachine(const TitleAvailability& title, TitleSession::Role role, const Script& script, Journal& journal)
      : id(title.title->shortId), role(role), script_(script), journal_(journal) {
    // Only primaries are logged at construction, so the journal shows when confirmation made a
    // fresh machine.
    if (role == TitleSession::Role::primary) journal_.events.push_back("primary " + id);
  }
  bool boot() override {
    journal_.events.push_back("boot " + id);
    booted_ = !script_.bootFails;
    return booted_;
  }
  bool booted() const override { return booted_; }
  void step() override {
    // Nothing runs before a successful boot, while paused or after the scripted end, so only a
    // focused, booted, unfinished preview adds step events.
    if (!booted_ || paused || ended()) return;
    ++steps_;
    journal_.events.push_back("step " + id);
    // Drawing through the pane host from inside step lets a test check that the preview's own draw
    // builds and shows the frame.
    if (script_.drawsIntoThePane && host.build) {
      host.build();
      host.show();
    }
  }
  bool ended() const override { return script_.endAfter != 0 && steps_ >= script_.endAfter; }
  bool returnRequested() const override { return false; }
  void pause() override { paused = true; }
  void resume() override { paused = false; }
  void setAudible(bool on) override { audible = on; }
  void setPlayerInput(bool on) override { playerInput = on; }
  void presentToPane(psx::present::PixelSize size) override {
    pane = true;
    paneSize = size;
  }
  void presentToWindow() override { pane = false; }
  void setPaneHost(psx::render::PaneHost h) override { host = std::move(h); }
  TitleSession::Picture presentedPicture() const override {
    // The texture is derived from the short id's length, and the size from the last presentToPane
    // call.
    return {fakeTexture(static_cast<int>(id.size())), {paneSize.width, paneSize.height}};
  }
  bool firstPicture() const override { return steps_ > 0; }
  std::uint64_t steps() const override { return steps_; }
  // 0 before the first step.
  std::uint64_t lastStepFields() const override { return steps_ > 0 ? script_.pacedPerStep : 0; }
  std::uint64_t executedInstructions() const override { return steps_ * 10; }
  void reloadSettings() override {}
  std::optional<LogoImage> offeredLogo() override {
    ++journal_.logoQueries;
    // k is the number of steps taken, so a query after k steps reads offersLogo[k - 1]. The
    // image's last byte records k, letting a test see which step's logo was kept.
    const std::size_t k = static_cast<std::size_t>(steps_);
    if (k == 0 || k > script_.offersLogo.size() || !script_.offersLogo[k - 1]) return std::nullopt;
    return LogoImage{{2, 1}, {1, 2, 3, 4, 5, 6, 7, static_cast<std::uint8_t>(k)}};
  }
  bool showsOwnLogo() override { return false; }
  Core* core() override { return nullptr; }
  psx::debug::DebugCommands* debugCommands() override { return nullptr; }

  std::string id;
  TitleSession::Role role;
  bool paused = false;
  bool audible = false;
  bool playerInput = false;
  bool pane = false;
  psx::present::PixelSize paneSize;
  psx::render::PaneHost host;

 private:
  const Script& script_;
  Journal& journal_;
  bool booted_ = false;
  std::uint64_t steps_ = 0;
};

// Per frame: the newly pressed buttons (none beyond the list); quit or fault from a frame on.
struct ScreenScript {
  std::vector<std::uint16_t> pressed;
  int quitAt = -1;
  int faultAt = -1;
  std::function<void(int)> beforeFrame;  // runs at the start of each field
};

struct ScreenLog {
  int frames = 0;
  int builds = 0;
  int shows = 0;
  int paces = 0;
  int serverPoints = 0;
  std::size_t lastPanes = 0;
  std::vector<int> panesPerBuild;
};

// A selector screen that takes input from a ScreenScript and counts every call in a shared
// ScreenLog.
class FakeScreen final : public PickerScreen {
 public:
  FakeScreen(const ScreenScript& script, ScreenLog& log) : script_(script), log_(log) {}
  PickerLayout::Motion motion() override { return {0.6f, 0.1f, 0.25f}; }
  // The fault latches once polls_ reaches faultAt and stays latched.
  bool faultLatched() override { return script_.faultAt >= 0 && polls_ >= script_.faultAt; }
  // polls_ advances once per frame either way. It advances here when a quit is scripted, and in
  // endField otherwise, because the && skips the increment when quitAt is negative. With quitAt 3
  // the calls see 0, 1, 2 and then 3, so the fourth call reports the quit.
  bool takeQuit() override { return script_.quitAt >= 0 && polls_++ >= script_.quitAt; }
  void beginField() override {
    if (script_.beforeFrame) script_.beforeFrame(log_.frames);
  }
  std::uint16_t servicePad() override {
    // Indexed by the shared log's frame count, which keeps rising across runs that share the log.
    const std::size_t f = static_cast<std::size_t>(log_.frames);
    return f < script_.pressed.size() ? script_.pressed[f] : 0;
  }
  // The same 1000 x 600 surface as the layout tests, so pane sizes follow from those numbers.
  psx::present::PixelSize surfaceSize() override { return {1000, 600}; }
  psx::render::RenderDevice& device() override { return device_; }
  void buildPanes(std::span<const psx::render::Pane> panes) override {
    ++log_.builds;
    log_.lastPanes = panes.size();
  }
  void show() override { ++log_.shows; }
  void hostScreenPace() override { ++log_.paces; }
  void pointDebugServer(Core*, psx::debug::DebugCommands*) override { ++log_.serverPoints; }
  void endField(std::uint32_t frame) override {
    // runFrames_ belongs to this screen instance, while log_.frames accumulates in the shared log.
    EXPECT_EQ(frame, runFrames_++) << "frames count from 0 in every run";
    ++log_.frames;
    if (script_.quitAt < 0) ++polls_;
  }

 private:
  const ScreenScript& script_;
  ScreenLog& log_;
  psx::render::RenderDevice device_;
  int polls_ = 0;
  std::uint32_t runFrames_ = 0;
};

class PickerSessionTest : public ::testing::Test {
 protected:
  // Each call replaces the catalogue and content. It builds a session over the fixture's runtime,
  // budget and factories; wanted restricts which titles become panels.
  PickerSession make(int titles, std::vector<std::string_view> wanted = {}) {
    availability = catalogue(titles);
    content = std::make_unique<PickerContent>(availability, wanted);
    return PickerSession(runtime, *content, budget, machines(), screens());
  }
  PanelMachineFactory machines() {
    return [this](const TitleAvailability& title, TitleSession::Role role) {
      // scripts[] adds a default Script for titles without one. made keeps non-owning pointers, so
      // tests can inspect machines after handing them over.
      auto machine = std::make_unique<FakeMachine>(title, role, scripts[std::string(title.title->shortId)], journal);
      made.push_back(machine.get());
      return machine;
    };
  }
  PickerScreenFactory screens() {
    return [this] { return std::make_unique<FakeScreen>(screen, screenLog); };
  }
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const std::string& e : journal.events) {
      // rfind at position 0 is a prefix test, and substr(5) strips "step ".
      if (e.rfind("step ", 0) == 0) out.push_back(e.substr(5));
    }
    return out;
  }

  psx::test::TempDir dir;
  ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "config").c_str()};
  std::vector<TitleAvailability> availability;
  std::unique_ptr<PickerContent> content;
  PickerRuntime runtime;
  RunBudget budget;
  // Looked up by short id each time a machine is made, so scripts must be set before make.
  std::map<std::string, Script> scripts;
  Journal journal;
  std::vector<FakeMachine*> made;
  ScreenScript screen;
  ScreenLog screenLog;
};

TEST_F(PickerSessionTest, RunBudgetEndsWithoutAChoiceAndTheSummary) {
  budget.limit = 120;
  LogCapture log;
  PickerSession session = make(3);
  const PickerSession::Result result = session.run();
  EXPECT_EQ(result.outcome, PickerSession::noChoice);
  EXPECT_FALSE(result.session);
  // The budget counts frames, and the run stops when the count reaches the limit.
  EXPECT_EQ(budget.count, 120u);
  EXPECT_EQ(screenLog.frames, 120);
  EXPECT_EQ(screenLog.shows, 120);
  EXPECT_EQ(screenLog.paces, 0) << "the focused preview paces itself";
  EXPECT_EQ(screenLog.serverPoints, 121) << "the debug server is pointed before the first frame and after each";
  // The first frame boots panel 0 and steps it at once: 120 steps of 10 instructions.
  EXPECT_TRUE(log.contains(ostrel::Level::info,
                           "selector ended after 120 frame(s) with no choice; panels: [0]*first picture steps=120 "
                           "insns=1200 [1] second cold steps=0 insns=0 [2] third cold steps=0 insns=0"))
      << log.all();
}

TEST_F(PickerSessionTest, QuitAndFaultEndTheLoop) {
  {
    screen.quitAt = 3;
    LogCapture log;
    PickerSession session = make(2);
    EXPECT_EQ(session.run().outcome, PickerSession::noChoice);
    // The fourth quit poll ends the loop before a fourth frame.
    EXPECT_EQ(screenLog.frames, 3);
    EXPECT_TRUE(log.contains(ostrel::Level::info, "selector asked to quit after 3 frame(s)")) << log.all();
  }
  // Resets script and log; make replaces the content for the second session.
  screen = {};
  screenLog = {};
  // faultLatched turns true after endField has counted two polls, so two frames run before
  // drawFault.
  screen.faultAt = 2;
  PickerSession session = make(2);
  const PickerSession::Result result = session.run();
  EXPECT_EQ(result.outcome, PickerSession::drawFault);
  EXPECT_EQ(screenLog.frames, 2);
}

TEST_F(PickerSessionTest, FocusWrapsBothWays) {
  const std::uint16_t L = kPickerLeft, R = kPickerRight;
  // Frames press Left, Right, Right, both, Right, Right, then nothing. Pressing both leaves the
  // focus on panel 1.
  screen.pressed = {L, R, R, static_cast<std::uint16_t>(L | R), R, R, 0};
  budget.limit = 7;
  PickerSession session = make(3);
  session.run();
  // Left from panel 0 reaches the last panel; Right from the last reaches panel 0.
  EXPECT_EQ(steps(), (std::vector<std::string>{"third", "first", "second", "second", "third", "first", "first"}));
  // Only the focused preview is audible and running; the others keep their machines.
  ASSERT_EQ(made.size(), 3u);
  // The focus ends on panel 0, so its machine plays while the others stay paused and silent.
  EXPECT_TRUE(made[0]->audible);
  EXPECT_FALSE(made[0]->paused);
  EXPECT_TRUE(made[1]->paused && !made[1]->audible);
  EXPECT_TRUE(made[2]->paused && !made[2]->audible);
  EXPECT_EQ(journal.events[0], "boot third") << "a panel boots when it is first focused";
}

TEST_F(PickerSessionTest, RuntimeStepsAndSelectionMoveTheFocus) {
  budget.limit = 3;
  PickerSession session = make(3);
  runtime.pendingSteps = 4;  // four "right": from 0 to 1
  // beforeFrame runs at the start of a field, so a selection made there is acted on in that same
  // frame: frame 1 steps third.
  screen.beforeFrame = [this](int frame) {
    if (frame == 1) {
      EXPECT_EQ(runtime.select("third"), "ok: panel 2 (third)");
    }
    if (frame == 2) {
      EXPECT_EQ(runtime.select("nope"), "ok: panel -1 (nope)");  // ignored
    }
  };
  session.run();
  EXPECT_EQ(steps(), (std::vector<std::string>{"second", "third", "third"}));
  // Both kinds of request are consumed by the session.
  EXPECT_EQ(runtime.pendingSteps, 0);
  EXPECT_FALSE(runtime.selectionRequest);
}

TEST_F(PickerSessionTest, CrossConfirmsTheFocusedPanelWithAFreshPrimary) {
  // Panel 1's preview fails to boot, yet confirming it must still work.
  scripts["second"].bootFails = true;
  // Frame 0 steps first, frame 1 moves to second and fails its boot, and frame 2 confirms with
  // Cross.
  screen.pressed = {0, kPickerRight, kPickerCross};
  LogCapture log;
  PickerSession session = make(3);
  PickerSession::Result result = session.run();
  ASSERT_EQ(result.outcome, PickerSession::confirmed);
  ASSERT_TRUE(result.session);
  auto& primary = static_cast<FakeMachine&>(*result.session);
  EXPECT_EQ(primary.id, "second") << "confirmed although its preview could not boot";
  EXPECT_EQ(primary.role, TitleSession::Role::primary);
  // The factory builds the primary fresh and it comes back unbooted, aimed at the window with
  // player input and sound on.
  EXPECT_FALSE(primary.booted()) << "returned unbooted";
  EXPECT_FALSE(primary.pane);
  EXPECT_TRUE(primary.playerInput);
  EXPECT_TRUE(primary.audible);
  EXPECT_EQ(session.panels().session(0), nullptr) << "the previews are gone";
  // second never steps, because its preview never booted.
  EXPECT_EQ(journal.events, (std::vector<std::string>{"boot first", "step first", "boot second", "primary second"}));
  EXPECT_TRUE(log.contains(ostrel::Level::error, "Second could not be booted: its panel stays empty"));
  EXPECT_TRUE(log.contains(ostrel::Level::info, "Second confirmed at panel 1; it boots fresh into the window"));
  EXPECT_EQ(screenLog.paces, 1) << "the frame whose preview could not boot is paced by the selector";
}

TEST_F(PickerSessionTest, DebugPickConfirmsInTheNextFrame) {
  PickerSession session = make(3);
  // A pick made before run is honoured before the first endField, so no frame is counted.
  EXPECT_EQ(runtime.pick("third"), "ok: starting third");
  PickerSession::Result result = session.run();
  ASSERT_EQ(result.outcome, PickerSession::confirmed);
  EXPECT_EQ(static_cast<FakeMachine&>(*result.session).id, "third");
  EXPECT_EQ(screenLog.frames, 0) << "confirmed in the first frame, with no pad input";
}

TEST_F(PickerSessionTest, PickOfATitleThatIsNoPanelIsIgnored) {
  budget.limit = 2;
  LogCapture log;
  // Only first and second become panels, so third, though available, is not one.
  PickerSession session = make(3, {"first", "second"});
  EXPECT_EQ(runtime.pick("third"), "ok: starting third");  // available, but not a panel
  EXPECT_EQ(session.run().outcome, PickerSession::noChoice);
  EXPECT_EQ(steps(), (std::vector<std::string>{"first", "first"}));
  // A title that stopped being available between the verb and the frame is refused there.
  availability[0].state = TitleAvailability::mismatch;
  availability[0].refusal = "wrong digest";
  // pickRequest is set directly on the runtime and the same session runs again; the warning quotes
  // the title's refusal text.
  runtime.pickRequest = "first";
  budget.limit = 3;
  session.run();
  EXPECT_TRUE(log.contains(ostrel::Level::warn, "pick refused: first cannot be started: wrong digest")) << log.all();
}

TEST_F(PickerSessionTest, LogoIsTakenWhenOfferedAtTwoStepsInARow) {
  // Offered at steps 2, 4, 5 and later: 2 alone is not enough; 4 then 5 captures step 5's image.
  scripts["first"].offersLogo = {false, true, false, true, true, true, true};
  budget.limit = 7;
  LogCapture log;
  PickerSession session = make(2);
  EXPECT_FALSE(session.panels().logo(0));
  session.run();
  // Queries follow steps 1 to 5. Step 3 breaks the run begun at step 2, steps 4 and 5 complete a
  // new run, and no query follows.
  EXPECT_EQ(journal.logoQueries, 5) << "not asked again once taken";
  EXPECT_EQ(log.count("First: its own logo read from its title screen, 2x1"), 1) << log.all();
  ASSERT_TRUE(session.panels().logo(0));
  // A last byte of 5 marks step 5's image.
  EXPECT_EQ(session.panels().logo(0)->image().rgba.back(), 5);
  const std::optional<LogoImage> saved = SavedLogo(kIds[0]).load();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->rgba, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 5}));
  // The next selector run shows the stored logo before its preview boots.
  PickerSession next = make(2);
  ASSERT_TRUE(next.panels().logo(0));
  // Panel 1 never offered a logo, so nothing is stored for it.
  EXPECT_FALSE(next.panels().logo(1));
}

TEST_F(PickerSessionTest, ThePreviewsPictureBuildsTheFrameOnce) {
  // The focused preview draws through its pane host inside each step.
  scripts["first"].drawsIntoThePane = true;
  budget.limit = 4;
  PickerSession session = make(3);
  session.run();
  // One build and one show per frame, even though the frame is drawn from inside the preview's
  // step.
  EXPECT_EQ(screenLog.builds, 4);
  EXPECT_EQ(screenLog.shows, 4);
  // The focused preview's picture, the two cold panels have none, and two bars.
  EXPECT_EQ(screenLog.lastPanes, 3u);
  // Panes at the target cover sizes: focus 0 takes 0.6 of 1000 plus the 50-pixel lean.
  EXPECT_EQ(made[0]->paneSize, (psx::present::PixelSize{650, 600}));
  // Panel 1's cover spans its edges 550 to 650 and 750 to 850, which is 300 wide.
  EXPECT_EQ(made[1]->paneSize, (psx::present::PixelSize{300, 600}));
}

TEST_F(PickerSessionTest, EndedOrColdPreviewsLetTheSelectorPace) {
  // Panel 0's preview ends after its second step; panel 1 is never focused, so it stays cold.
  scripts["first"].endAfter = 2;
  budget.limit = 5;
  LogCapture log;
  PickerSession session = make(2);
  session.run();
  EXPECT_EQ(steps(), (std::vector<std::string>{"first", "first"}));
  EXPECT_EQ(screenLog.paces, 3) << "frames 3 to 5 run no preview";
  EXPECT_EQ(log.count("panel 0 (First) ended its run; its panel keeps the picture it last presented"), 1);
  // The summary keeps the step count reached before the end.
  EXPECT_NE(session.panels().summary().find("[0]*first picture steps=2"), std::string::npos);
}

TEST_F(PickerSessionTest, NoPanelsStillShowsAnEmptyPictureEveryFrame) {
  budget.limit = 4;
  // With no panels, every press, Cross included, has nothing to act on.
  screen.pressed = {kPickerCross, kPickerRight, kPickerStart, kPickerLeft};
  LogCapture log;
  PickerSession session = make(0);
  EXPECT_EQ(session.run().outcome, PickerSession::noChoice);
  EXPECT_EQ(screenLog.shows, 4);
  // No preview runs, so the selector paces every frame.
  EXPECT_EQ(screenLog.paces, 4);
  EXPECT_EQ(screenLog.lastPanes, 0u);
  EXPECT_TRUE(log.contains(ostrel::Level::warn, "no provisioned title: the selector has no panels"));
}

TEST_F(PickerSessionTest, MoreThanEightTitlesShowTheFirstEight) {
  LogCapture log;
  PickerSession session = make(9);
  // Machines are made at construction, before run, one per panel; the ninth title gets none.
  EXPECT_EQ(session.content().panelCount(), 8);
  EXPECT_EQ(made.size(), 8u);
  EXPECT_EQ(runtime.panelSlug(7), "t8");
  // Slugs past the last panel come back empty.
  EXPECT_EQ(runtime.panelSlug(8), "");
  EXPECT_TRUE(log.contains(ostrel::Level::warn,
                           "9 titles are available and the picker lays out at most 8 panels; showing the first 8"));
}

}  // namespace
}  // namespace psx::host

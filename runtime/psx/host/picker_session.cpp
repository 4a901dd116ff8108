/*
 * Runs the game selector. GamePickerScreen gives the selector a Game of its own for pad input,
 * field pacing, presenting and a debug server, behind the screen calls PickerSession makes.
 * PickerSession caps the content at kPickerMaxPanels and owns the PanelSessions. run makes a fresh
 * screen and loops once per selector frame: it checks the budget, a latched fault and quit, reads
 * the pad, applies focus moves and pick requests, sizes each preview, and advances the focused
 * preview and the layout. It then builds and shows the panes, unless the focused preview already
 * did so through its pane host. The runtime's pickRequest, selectionRequest and pendingSteps are
 * consumed here.
 */
#include "runtime/psx/host/picker_session.h"

#include "ostrel/log.h"
#include "runtime/psx/config/settings.h"
#include "runtime/psx/host/game.h"
#include "runtime/psx/platform/watchdog.h"

namespace psx::host {
namespace {

constexpr const char* kPickerChannel = "picker";

PickerContent shownContent(const PickerContent& content) {
  // Content within the limit is copied whole; beyond it, only the first kPickerMaxPanels panels
  // are shown, with a warning.
  if (content.panelCount() <= kPickerMaxPanels) return content;
  ostrel::warn(kPickerChannel, "{} titles are available and the picker lays out at most {} panels; showing the first {}",
               content.panelCount(), kPickerMaxPanels, kPickerMaxPanels);
  return content.firstPanels(kPickerMaxPanels);
}

}  // namespace

GamePickerScreen::GamePickerScreen(PickerRuntime& runtime, const TitleCatalog& catalog, SessionServices& services)
    : services_(services),
      game_(std::make_unique<Game>(runtime, services.renderDevice, services.hostInput, services.config)) {
  game_->productName = catalog.productName();
  game_->mods.reload();
  // The selector's server: its own verbs (picker, pick, select, quit) run here, the
  // machine's verbs on the focused preview.
  game_->dbgServer.start(psx::config::debug_server_port());
  game_->dbgServer.panelFocus = true;
  // Render state is brought up only with a live device.
  if (services.renderDevice.alive) game_->renderState->bringUp();
}

GamePickerScreen::~GamePickerScreen() = default;

PickerScreenFactory GamePickerScreen::factory(PickerRuntime& runtime, const TitleCatalog& catalog,
                                              SessionServices& services) {
  // The screen captures runtime, catalog and services by reference; they must outlive every
  // screen, and run makes a new one on each call.
  return [&runtime, &catalog, &services] { return std::make_unique<GamePickerScreen>(runtime, catalog, services); };
}

PickerLayout::Motion GamePickerScreen::motion() {
  return {game_->mods.pickerSelectedShare, game_->mods.pickerSlant, game_->mods.pickerWidthResponse};
}

bool GamePickerScreen::faultLatched() { return services_.renderDevice.faultLatched; }

bool GamePickerScreen::takeQuit() {
  // A host input without the process's flag keeps its quit event itself; the menu's
  // Quit and the server's quit are the selector machine's own. A stop signal ends the
  // selector too; the host tells it and ends 130.
  return services_.quitRequested.exchange(false) || psx::platform::Watchdog::hungUp() ||
         psx::platform::Watchdog::stopRequested() ||
         game_->hostInput.quitRequested() ||
         game_->quitRequest.exchange(false) || game_->dbgServer.quitRequested.exchange(false);
}

void GamePickerScreen::beginField() { psx::frame::FieldTurn().beginField(*game_); }

std::uint16_t GamePickerScreen::servicePad() {
  // The pad is serviced first, so the edges returned reflect this frame.
  game_->pad.serviceFrame();
  return game_->pad.pressedEdges();
}

psx::present::PixelSize GamePickerScreen::surfaceSize() { return services_.renderDevice.sinkSize(); }

psx::render::RenderDevice& GamePickerScreen::device() { return services_.renderDevice; }

void GamePickerScreen::buildPanes(std::span<const psx::render::Pane> panes) {
  game_->displayPresenter.buildPanes(panes);
}

void GamePickerScreen::show() { game_->displayPresenter.show(); }

void GamePickerScreen::hostScreenPace() { game_->hostScreenPace(); }

void GamePickerScreen::endField(std::uint32_t frame) { psx::frame::FieldTurn().endField(*game_, frame); }

void GamePickerScreen::pointDebugServer(Core* machine, psx::debug::DebugCommands* commands) {
  // Machine and commands are set as a pair: if either is missing, both are cleared, so the server
  // never holds one without the other.
  game_->dbgServer.focusedMachine = commands != nullptr ? machine : nullptr;
  game_->dbgServer.focusedCommands = machine != nullptr ? commands : nullptr;
}

PickerSession::PickerSession(PickerRuntime& runtime, const PickerContent& content, RunBudget& budget,
                             PanelMachineFactory machines, PickerScreenFactory screen)
    : runtime_(runtime), content_(shownContent(content)), budget_(budget), makeScreen_(std::move(screen)) {
  // PanelSessions is built over the capped content_, so its panel indices match the layout's.
  panels_ = std::make_unique<PanelSessions>(content_, std::move(machines));
  // The runtime sees this session's content and starts with no pick, selection or steps left over
  // from before.
  runtime_.content = &content_;
  runtime_.pickRequest.reset();
  runtime_.selectionRequest.reset();
  runtime_.pendingSteps = 0;
}

PickerSession::~PickerSession() {
  // sources_ holds logo pointers owned by panels_, so it is cleared first.
  sources_.clear();
  panels_.reset();
  screen_.reset();
  // The runtime's pointer is cleared only if it still points here, leaving content set by another
  // session alone.
  if (runtime_.content == &content_) runtime_.content = nullptr;
}

PickerSession::Result PickerSession::run() {
  // The old screen is dropped before the new one is made, so two selector Games never coexist.
  screen_.reset();
  screen_ = makeScreen_();
  // A value of -1 makes the first serviceInput attach the pane host to the focused machine.
  attachedFocus_ = -1;
  // The layout lives only for this run, and the focused machine's pane host captures it by
  // reference; that is why the hosts are detached after loop returns.
  PickerLayout layout(content_.panelCount(), screen_->motion());
  screen_->pointDebugServer(panels_->focusedMachine(), panels_->focusedCommands());
  Result result = loop(layout);
  // The pane hosts refer to this run's layout.
  for (int i = 0; i < content_.panelCount(); ++i) {
    if (PanelMachine* machine = panels_->session(i)) machine->setPaneHost({});
  }
  attachedFocus_ = -1;
  return result;
}

PickerSession::Result PickerSession::loop(PickerLayout& layout) {
  std::uint64_t frames = 0;
  for (;;) {
    // A limit of 0 means no frame budget; count is shared through budget_, so frames from earlier
    // runs count too.
    if (budget_.limit != 0 && budget_.count >= budget_.limit) {
      ostrel::info(kPickerChannel, "selector ended after {} frame(s) with no choice; {}", frames, panels_->summary());
      return {noChoice, nullptr};
    }
    if (screen_->faultLatched()) return {drawFault, nullptr};
    if (screen_->takeQuit()) {
      ostrel::info(kPickerChannel, "selector asked to quit after {} frame(s)", frames);
      return {noChoice, nullptr};
    }
    screen_->beginField();
    const std::uint16_t pressed = screen_->servicePad();
    // built_ is cleared each frame and set by build, whether build is called below or by the
    // focused machine's pane host during its step.
    built_ = false;
    const psx::present::PixelSize surface = screen_->surfaceSize();
    // The surface is set before input, so setSelection and imageSize see this frame's size.
    layout.setSurface(surface.width, surface.height);
    const int confirm = serviceInput(layout, pressed);
    for (int i = 0; i < content_.panelCount(); ++i) {
      // Each preview is told its panel's cover size at the target width, so it renders at the size
      // the panel settles to.
      if (PanelMachine* machine = panels_->session(i)) machine->presentToPane(layout.imageSize(i));
    }
    if (content_.panelCount() > 0 && confirm >= 0) {
      // confirm destroys every preview, so the loop must return at once.
      if (std::unique_ptr<PanelMachine> session = panels_->confirm()) {
        const TitleAvailability& title = content_.panelTitle(confirm);
        ostrel::info(kPickerChannel, "{} confirmed at panel {}; it boots fresh into the window",
                     title.title ? title.title->title : std::string_view(), confirm);
        // The selector's screen and its Game are dropped before the primary machine is returned.
        screen_.reset();
        return {confirmed, std::move(session)};
      }
    }
    // Steps the focused preview; if its pane host builds a frame, built_ becomes true.
    const std::uint64_t paced = panels_->advance();
    layout.advance();
    if (ostrel::channel_on("layout")) {
      ostrel::debug("layout", "panel widths {} {} {} of {}", layout.panel(0).frame.width, layout.panel(1).frame.width,
                    layout.panel(2).frame.width, layout.surfaceWidth());
    }
    panels_->report();
    // When no preview drew this frame, the selector builds and shows the panes itself.
    if (!built_) {
      build(layout);
      // The host screen paces this frame only when the preview paced no fields.
      if (paced == 0) screen_->hostScreenPace();
      screen_->show();
    }
    // Every frame that reaches this point counts; frames that confirm or quit return before it.
    ++budget_.count;
    // The focus or the focused preview's boot may have changed.
    screen_->pointDebugServer(panels_->focusedMachine(), panels_->focusedCommands());
    screen_->endField(static_cast<std::uint32_t>(frames));
    ++frames;
  }
}

int PickerSession::serviceInput(PickerLayout& layout, std::uint16_t pressed) {
  const int before = panels_->focused();
  const bool any = content_.panelCount() > 0;
  if (any) {
    // Pending debug steps and pad presses combine: two pending steps with a Left press give 2-1 =
    // 1.
    const int delta = runtime_.pendingSteps - ((pressed & kPickerLeft) ? 1 : 0) + ((pressed & kPickerRight) ? 1 : 0);
    runtime_.pendingSteps = 0;
    if (delta != 0) panels_->step(delta);
    // A selection request is applied after the steps, so it wins over them.
    if (runtime_.selectionRequest) {
      const int wanted = *runtime_.selectionRequest;
      runtime_.selectionRequest.reset();
      panels_->focus(wanted);
    }
  }
  int confirm = -1;
  // Cross or Start confirms the panel that is focused after this frame's moves.
  if (any && (pressed & (kPickerCross | kPickerStart)) != 0) confirm = panels_->focused();
  if (runtime_.pickRequest) {
    // The request is moved out and reset, so each one is handled once.
    const std::string word = std::move(*runtime_.pickRequest);
    runtime_.pickRequest.reset();
    std::string why;
    if (content_.findAvailable(word, why)) {
      const int panel = content_.panelOf(word);
      // A title that is available but has no panel (panelOf gives -1) leaves confirm as it was.
      if (panel >= 0) {
        confirm = panel;
        panels_->focus(panel);
      }
    } else {
      ostrel::warn(kPickerChannel, "pick refused: {}", why);
    }
  }
  // The layout retargets only when the focus really changed.
  if (panels_->focused() != before) layout.setSelection(panels_->focused());
  // The pane host follows the focus, so only the focused machine can draw the selector.
  if (attachedFocus_ != panels_->focused()) {
    attachedFocus_ = panels_->focused();
    attachPaneHost(layout);
  }
  return confirm;
}

void PickerSession::attachPaneHost(const PickerLayout& layout) {
  for (int i = 0; i < content_.panelCount(); ++i) {
    PanelMachine* machine = panels_->session(i);
    if (!machine) continue;
    if (i == attachedFocus_) {
      // The focused machine's host builds from this layout and shows the screen; the other
      // machines get an empty host.
      machine->setPaneHost({[this, &layout] { build(layout); }, [this] { screen_->show(); }});
    } else {
      machine->setPaneHost({});
    }
  }
}

void PickerSession::build(const PickerLayout& layout) {
  // sources_ is refilled in panel order with one entry per panel; a panel without a picture yet
  // gets an empty texture.
  sources_.clear();
  for (int i = 0; i < content_.panelCount(); ++i) {
    const TitleSession::Picture picture = panels_->picture(i);
    sources_.push_back({picture.texture, picture.size, panels_->logo(i)});
  }
  // panes_ owns the storage behind the span until its next build.
  screen_->buildPanes(panes_.build(layout, sources_, panels_->focused(), screen_->device()));
  built_ = true;
}

}  // namespace psx::host

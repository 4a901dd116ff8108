/*
 * Boots and runs one title machine and decides when its run ends. boot() builds a Game from the
 * catalog's runtime, applies the pane, input and audio settings recorded while no machine existed,
 * binds the disc, admits the executable and starts the guest program. After that, step() advances
 * one field turn per call, and endRequested() checks the end conditions in a fixed order, storing
 * the first that holds in endCode_. RunBudget sets how many primary steps the process runs. The
 * setters keep their values in members for a later boot and also pass them to a machine that
 * already exists.
 */
#include "runtime/psx/host/title_session.h"

#include <chrono>
#include <csignal>
#include <thread>

#include "ostrel/log.h"
#include "runtime/cpu/guest_time.h"
#include "runtime/cpu/native_dispatch.h"
#include "runtime/cpu/store_observer.h"
#include "runtime/psx/audio/spu_device.h"
#include "runtime/psx/config/launch.h"
#include "runtime/psx/core/registers.h"
#include "runtime/psx/gpu/gpu_device.h"
#include "runtime/psx/host/game.h"
#include "runtime/psx/host/run_end_report.h"
#include "runtime/psx/host/title_disc.h"
#include "runtime/psx/platform/fatal.h"
#include "runtime/psx/platform/watchdog.h"
#include "runtime/psx/state/machine_state.h"

namespace psx::host {
namespace {

void applyRoute(Game& game, bool pane, psx::present::PixelSize size) {
  if (pane) {
    game.renderState->presentToPane(size);
  } else {
    game.renderState->presentToWindow();
  }
}

}  // namespace

std::uint64_t RunBudget::decide(const Inputs& in) {
  // For example, nativeFrames 30 gives 30 whatever else is set; nativeFrames 0 with only the
  // window shown gives 0 (uncapped); nothing set at all gives 120.
  if (in.nativeFrames > 0) return static_cast<std::uint64_t>(in.nativeFrames);
  if (in.padReplay || in.padResume || in.debugServer || in.windowShown || in.repl) return 0;
  return 120;
}

RunBudget RunBudget::fromConfig(const psx::config::Config& config) {
  Inputs in;
  in.nativeFrames = psx::config::native_frames();
  in.padReplay = !psx::config::pad_replay_path().empty();
  in.padResume = !psx::config::pad_resume_path().empty();
  in.debugServer = psx::config::debug_server_port() != 0;
  in.windowShown = psx::config::show_window();
  in.repl = config.repl;
  RunBudget budget;
  budget.limit = decide(in);
  if (budget.limit == 0) {
    ostrel::info("run", "run budget: uncapped");
  } else {
    ostrel::info("run", "run budget: {} fence step(s)", budget.limit);
  }
  return budget;
}

TitleSession::TitleSession(const TitleCatalog& catalog, const TitleAvailability& availability, Role role,
                           bool attached, SessionServices& services)
    : catalog_(catalog),
      availability_(availability),
      role_(role),
      attached_(attached),
      services_(services),
      box_(std::make_unique<Box>()) {}

TitleSession::~TitleSession() {
  // Only a booted machine has its turn clock reset, is unbound from the frame loop and, when
  // primary, is reported. The report is emitted while the Game still exists.
  if (box_->booted) {
    Game& game = *box_->game;
    game.core.hostTurnClock.reset();
    if (primary()) RunEndReport(game).emit(steps_);
    services_.frameLoop.forgetCore(game);
  }
  // The pane host is also cleared for a Game whose boot failed part way.
  if (box_->game) box_->game->renderState->setPaneHost({});
  box_->game.reset();
}

bool TitleSession::boot() {
  if (box_->booted) return true;
  const TitleIdentity& title = *availability_.title;
  psx::game::GameRuntime& runtime = catalog_.runtime(availability_.index);
  if (availability_.state != TitleAvailability::available) {
    ostrel::error("boot", "{} has no authenticated executable", title.title);
    return false;
  }
  // A failed boot leaves booted false, so a later boot() call replaces the old Game with a fresh
  // one here.
  box_->game.reset();
  box_->game = std::make_unique<Game>(runtime, services_.renderDevice, services_.hostInput, services_.config);
  Game& game = *box_->game;
  game.paneAttached = attached_;
  game.productName = catalog_.productName();
  game.title = &title;
  game.executablePath = availability_.path.string();
  // Only an attached session takes the recorded route, pane host, input suppression and audio
  // claim; paneHost_ is moved out and cleared so it is handed over once.
  if (attached_) {
    applyRoute(game, paneRoute_, paneSize_);
    game.renderState->setPaneHost(std::move(paneHost_));
    paneHost_ = {};
    game.pad.setPlayerInputSuppressed(!playerInput_);
    game.spuAudio.output().setClaimed(audible_);
  }

  SavedDisc(title).bind(game.disc);
  // The saved path is bound first, and an explicit disc image then overrides it; open() uses
  // whichever path ends up set.
  if (!availability_.discImage.empty()) game.disc.setRememberedPath(availability_.discImage);
  game.disc.open();

  const psx::game::Admission admission = runtime.admitExecutable(game.core, availability_.bytes);
  if (!admission.loaded) {
    ostrel::error("boot", "{} refused its executable {}: {}", title.title, game.executablePath, admission.message);
    return false;
  }
  ostrel::info("boot", "admitted {}: entry 0x{:08X} load 0x{:08X} text 0x{:X} sp 0x{:08X}", game.executablePath,
               admission.image.entry, admission.image.textAddress, admission.image.textSize,
               game.core.regs[psx::cpu::kSp]);
  // The owners journal names its file and rows after the title and tells the boot
  // executable's own code from overlays by its text address.
  game.ownerJournal.setTitle(psx::present::JournalTitle{std::string(title.title), std::string(title.serial),
                                                        std::string(title.shortId), admission.image.textAddress});

  psx::config::report_once();
  psx::audio::spu::init();
  services_.frameLoop.bindRunningCore(game);
  game.spuAudio.init();
  game.pad.init();
  game.memcard.install();
  // Taken at start, so a second instance on the same card is told now, not at its first save.
  if (primary()) {
    game.memcard.tellPlayerBy(
        [&game](const std::string& text) { game.overlay.showNotice(text, std::chrono::seconds(15)); });
    game.memcard.init();
  }

  game.core.regs[psx::cpu::kA0] = 1;
  game.core.regs[psx::cpu::kA1] = 0;

  runtime.registerOverrides(game);
  // Widescreen is offered only when the runtime returns crop UI layers for this core.
  game.mods.widescreenAvailable = runtime.cropUiLayers(game.core) != nullptr;
  services_.frameLoop.prepareProduct(game);
  psx::cpu::configureStoreObserver(game.core);
  ostrel::info("boot", "live control channel {}, store observer armed",
               psx::config::debug_server_port() != 0 ? "attached" : "not requested");
  // The first picture, before guest code runs.
  if (primary()) {
    game.displayPresenter.build(psx::present::PresentCompletion::progress);
    game.displayPresenter.show();
  }
  runtime.startProgram(game.core);
  // A stop asked while the boot was under way (the card written, say) ends the run at
  // its first end check: what is left to write or read for it is not begun.
  const auto stopping = [] { return psx::platform::Watchdog::stopRequested() || psx::platform::Watchdog::hungUp(); };
  // The flag is cleared before the apply, so at most one primary boot in the process tries the
  // configured state, even if it fails. A failure sets stateNotApplied_ and fails the boot after
  // the program has already started.
  if (primary() && services_.applyConfiguredState && !stopping()) {
    services_.applyConfiguredState = false;
    psx::state::StateMachine machine = game.stateMachine();
    std::string error;
    if (!psx::state::applyConfiguredState(machine, error)) {
      ostrel::error("boot", "{}", error);
      stateNotApplied_ = true;
      return false;
    }
  }
  game.gpuPerf.restartPresentSeries();
  // Only the primary starts the debug server, and not when a stop is already pending.
  if (primary() && !stopping()) game.dbgServer.start(psx::config::debug_server_port());
  // The depth row is offered once the title's runtime has filled the depth table.
  game.mods.depthAvailable = !game.depthSites.entries.empty();
  box_->booted = true;
  ostrel::info("session", "{} ({}) booted{}", title.title, title.serial,
               paused_ ? " — paused, waiting in its picker panel" : "");
  return true;
}

void TitleSession::step() {
  if (!box_->booted || paused_ || endCode_ != EndCode::running) return;
  Game& game = *box_->game;
  // The end conditions are also checked before stepping, so a stop raised between calls prevents
  // another frame.
  if (endRequested(game)) return;
  if (primary() && services_.config.repl && !game.repl.beforeStep(game.core, steps_)) {
    // A stop or hang-up asked at the prompt ends the run as it would anywhere else.
    if (endRequested(game)) return;
    ostrel::info("session", "{} was ended from the console after {} step(s)", availability_.title->title, steps_);
    endCode_ = EndCode::quit;
    return;
  }
  psx::frame::FieldTurn turn;
  // The frame-cost meter's logic frame: the host services before the step are its "pre".
  game.gpuPerf.frameBegin();
  turn.beginField(game);
  game.gpuPerf.markPre();
  ++steps_;
  // Paced fields, boot-prefix state and build count are sampled before the step so the values
  // after it can be compared.
  const std::uint64_t pacedBefore = game.pacer.pacedFields();
  const bool pastPrefix = game.requireFrameDriver().pastBootPrefix();
  const std::uint64_t buildsBefore = game.renderState->builds;
  services_.frameLoop.step(game, static_cast<std::uint32_t>(steps_));
  if (!firstPicture_ && pastPrefix) {
    // firstPicture_ latches true once a step past the boot prefix built a new picture with the
    // display area enabled; nothing here clears it.
    firstPicture_ = game.core.gpuDevice().displayArea().enabled && game.renderState->builds != buildsBefore;
  }
  // Only primary steps count towards the process-wide budget.
  if (primary()) ++services_.runBudget.count;
  turn.endField(game, static_cast<std::uint32_t>(steps_));
  game.gpuPerf.frameEnd();
  lastStepFields_ = game.pacer.pacedFields() - pacedBefore;
  // The return value is not needed here: the end code carries the result.
  endRequested(game);
}

bool TitleSession::endRequested(Game& game) {
  const TitleIdentity& title = *availability_.title;
  // Checked in order, first match wins: draw fault, disc damage, return to selector and title end
  // apply to any session; interrupt, hang-up, quit and run budget apply to the primary only.
  if (services_.renderDevice.faultLatched) {
    endCode_ = EndCode::drawFault;
    return true;
  }
  if (const std::optional<psx::cd::Disc::Damage> damage = game.disc.damage()) {
    const std::string where = psx::cd::Disc::describePosition(damage->lba);
    ostrel::error("session", "{} stopped after {} step(s): the disc has a damaged sector at {} ({})", title.title,
                  steps_, where, damage->why);
    endCode_ = EndCode::discFault;
    // The remembered disc is asked for again at the next start, with this reason.
    const SavedDisc saved(title);
    // Damage is noted only when the disc came from the remembered path, not from an explicit
    // image, and that path is the one open.
    const bool remembered = availability_.discImage.empty() && saved.load() == game.disc.imagePath();
    if (remembered) saved.noteDamage(game.disc.imagePath(), damage->lba);
    holdForPlayer(game, fmt::format("The disc has a damaged sector at {}, so the game cannot go on.{}", where,
                                    remembered ? " The next start will ask for another image of the disc." : ""));
    return true;
  }
  if (game.returnRequested) {
    endCode_ = EndCode::returnToSelector;
    return true;
  }
  if (game.titleEnded) {
    ostrel::info("session", "{} ended its run after {} step(s)", title.title, steps_);
    endCode_ = EndCode::titleEnded;
    return true;
  }
  if (!primary()) return false;
  if (psx::platform::Watchdog::stopRequested()) {
    ostrel::info("session", "{} was interrupted ({}) after {} step(s)", title.title,
                 psx::platform::Watchdog::stopSignal() == SIGTERM ? "SIGTERM" : "SIGINT", steps_);
    endCode_ = EndCode::interrupted;
    return true;
  }
  // A host input without the process's flag keeps its quit event itself.
  const bool quit = services_.quitRequested.exchange(false) || game.quitRequest.exchange(false) ||
                    game.hostInput.quitRequested() || game.dbgServer.quitRequested.exchange(false);
  // The quit flags are consumed above before the hang-up check, so a hang-up still clears the flag
  // that was read.
  if (psx::platform::Watchdog::hungUp()) {
    ostrel::info("session", "{} ended on a hang-up signal after {} step(s)", title.title, steps_);
    endCode_ = EndCode::quit;
    return true;
  }
  if (quit) {
    ostrel::info("session", "{} was asked to quit after {} step(s)", title.title, steps_);
    endCode_ = EndCode::quit;
    return true;
  }
  const RunBudget& budget = services_.runBudget;
  // When limit is 0, limit - 1 wraps to the largest value, so an uncapped budget never ends here.
  // With limit 120, the run ends once count reaches 120, since 119 < 120.
  if (budget.limit - 1 < budget.count) {
    ostrel::info("session", "{} reached its run budget of {} step(s)", title.title, budget.limit);
    endCode_ = EndCode::runBudget;
    return true;
  }
  return false;
}

void TitleSession::holdForPlayer(Game& game, const std::string& text) {
  // Without a window (or in a selector pane) the text goes to the log on the way out.
  if (!primary() || attached_ || !services_.renderDevice.shown()) {
    endText_ = text;
    return;
  }
  // Told over the last picture until the player answers: a message that closed on a
  // timer could go while the player looked away, and the reason would be lost.
  game.overlay.setVisible(false);
  game.overlay.showNotice(text + " Press any key to close.", std::chrono::milliseconds(0));
  ostrel::info("session", "waiting for a key before closing");
  // The watchdog is suspended for the open-ended wait and resumed after it.
  psx::platform::Watchdog::suspend();
  const std::uint64_t before = game.hostInput.presses();
  // A new key press ends the wait, as does any quit, stop or hang-up. The flags are only loaded,
  // so endRequested can still consume them.
  while (game.hostInput.presses() == before && !services_.quitRequested.load() && !game.hostInput.quitRequested() &&
         !game.dbgServer.quitRequested.load() && !psx::platform::Watchdog::stopRequested() &&
         !psx::platform::Watchdog::hungUp()) {
    game.hostInput.poll(true, 1);
    // While waiting, the picture is repainted and the debug server is served every 15 ms.
    game.displayPresenter.repaint();
    game.dbgServer.service(game.core);
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  psx::platform::Watchdog::resume();
  game.overlay.clearNotice();
}

bool TitleSession::claimDebugEndpoint() {
  if (!box_->booted) return false;
  // Fails without a booted machine, or while another session's server holds the endpoint.
  if (!box_->game->dbgServer.claimEndpoint()) {
    ostrel::warn("session", "{}: another session still holds the debug server's endpoint",
                 availability_.title->title);
    return false;
  }
  return true;
}

bool TitleSession::returnRequested() const { return box_->booted && box_->game->returnRequested; }

Core& TitleSession::core() {
  if (!box_->game) {
    // A Game exists from the start of boot(), so this check passes even during a boot that later
    // fails.
    psx::fatalStop("session", fmt::format("{} asked for its Core before boot() — a session has no machine until it "
                                          "has booted",
                                          availability_.title->shortId));
  }
  return box_->game->core;
}

void TitleSession::setPlayerInput(bool playerInput) {
  // The value is kept for the next boot and applied at once only to a booted machine.
  playerInput_ = playerInput;
  if (box_->booted) box_->game->pad.setPlayerInputSuppressed(!playerInput);
}

void TitleSession::presentToPane(psx::present::PixelSize size) {
  paneRoute_ = true;
  paneSize_ = size;
  // The route is applied to any existing Game, booted or not, and is also kept for a later boot.
  if (box_->game) applyRoute(*box_->game, true, size);
}

void TitleSession::presentToWindow() {
  paneRoute_ = false;
  paneSize_ = {};
  if (box_->game) applyRoute(*box_->game, false, {});
}

void TitleSession::setPaneHost(psx::render::PaneHost host) {
  // An existing Game takes the host directly; otherwise the host is kept, and boot() moves it in
  // for an attached session.
  if (box_->game) {
    box_->game->renderState->setPaneHost(std::move(host));
  } else {
    paneHost_ = std::move(host);
  }
}

TitleSession::Picture TitleSession::presentedPicture() const {
  // Returns an empty picture until a Game exists.
  if (!box_->game) return {};
  psx::render::RenderState& state = *box_->game->renderState;
  return {state.presentTexture(), state.presentSize};
}

void TitleSession::setAudible(bool audible) {
  audible_ = audible;
  // The value is kept for the next boot and applied now only when the machine is booted.
  if (box_->booted) box_->game->spuAudio.output().setClaimed(audible);
}

}  // namespace psx::host

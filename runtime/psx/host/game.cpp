/*
 * Implements Game, one title session's machine. The public constructors delegate to a private one
 * that takes either a lent or an owned render device and host input. wireRuntimeMembers then
 * connects the Core, devices, BIOS, disc and title objects, and the destructor takes those
 * connections apart in reverse. Most interface methods forward to a member: hle, the presenters,
 * renderState, pad, or the title runtime. The rest of the code paces shows, assembles the
 * save-state view and lists the files the run holds.
 */
#include "runtime/psx/host/game.h"

#include <atomic>
#include <filesystem>
#include <system_error>
#include <thread>

#include "ostrel/log.h"
#include "runtime/psx/boot/bios_loader.h"
#include "runtime/psx/gpu/gpu_device.h"
#include "runtime/psx/hle/code_module.h"
#include "runtime/psx/hle/load_exec.h"
#include "runtime/psx/host/held_files.h"
#include "runtime/psx/platform/build_identity.h"
#include "runtime/psx/platform/fatal.h"
#include "runtime/psx/platform/watchdog.h"
#include "runtime/psx/present/drawn_logo.h"
#include "runtime/psx/present/replay_frame.h"
#include "runtime/psx/record/record_geometry.h"
#include "runtime/ui/rmlui_library.h"

namespace {

// The guest word that wireRuntimeMembers sets to 1 before the title's code runs.
constexpr std::uint32_t kRandSeedWord = 0x80009010;
// In millihertz, as PaceInputs::rate takes it: one host-screen field at 59.817 Hz.
constexpr std::uint32_t kHostScreenRate = 59'817;

// A process-wide atomic counter. The first call returns 1, so 0 never names a Game and stays free
// as "nothing bound".
std::uint64_t nextGeneration() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

// Reached only by a value outside the enum's two cases.
std::string_view renderPathName(psx::present::RenderPath path) {
  switch (path) {
    case psx::present::RenderPath::record:
      return "record";
    case psx::present::RenderPath::device:
      return "device";
  }
  return "?";
}

// An outline font of the overlay's asset set (where the overlay's own fonts are
// installed), empty when it is not there.
std::string assetFile(std::string_view asset) {
  const std::string path = psx::ui::AssetSet().resolve(asset);
  std::error_code ec;
  // The error_code overload makes a missing or unreadable path read as "not a file" instead of
  // throwing.
  return std::filesystem::is_regular_file(path, ec) ? path : std::string();
}

}  // namespace

// No lent objects: nullptr is passed for both, and the private constructor binds the references to
// the new owned ones.
Game::Game(psx::game::GameRuntime& runtime_, const psx::config::Config& config_)
    : Game(runtime_, nullptr, std::make_unique<psx::render::RenderDevice>(), nullptr,
           std::make_unique<psx::input::HostInput>(), config_) {}

// Lent objects: the owned pointers stay null, and the caller keeps the device and input alive for
// the Game's life.
Game::Game(psx::game::GameRuntime& runtime_, psx::render::RenderDevice& renderDevice_,
           psx::input::HostInput& hostInput_, const psx::config::Config& config_)
    : Game(runtime_, &renderDevice_, nullptr, &hostInput_, nullptr, config_) {}

// Members initialise in declaration order, so each owned unique_ptr is filled before the reference
// that may bind to it. The caller supplies exactly one of each lent or owned pair. The
// ownerJournal lambda reads framePresenter's fence only when called, not at construction.
Game::Game(psx::game::GameRuntime& runtime_, psx::render::RenderDevice* lentDevice,
           std::unique_ptr<psx::render::RenderDevice> ownedDevice, psx::input::HostInput* lentInput,
           std::unique_ptr<psx::input::HostInput> ownedInput, const psx::config::Config& config_)
    : config(config_),
      ownedRenderDevice(std::move(ownedDevice)),
      renderDevice(lentDevice != nullptr ? *lentDevice : *ownedRenderDevice),
      ownedHostInput(std::move(ownedInput)),
      core(runtime_),
      hle(core),
      sio0(*this),
      hostInput(lentInput != nullptr ? *lentInput : *ownedHostInput),
      pad(core, hle, hostInput, *this),
      displayPresenter(core, *this, presentClock, &gpuPerf),
      renderState(std::make_unique<psx::render::RenderState>(*this, renderDevice)),
      ownerJournal([this] { return framePresenter.fence(); }),
      framePresenter(displayPresenter, *this, ownerJournal),
      outlineText(&assetFile),
      spuAudio(audioMachine()),
      platformHle(core),
      memcard(core, hle),
      spuMachine(core),
      runtime(runtime_),
      libcdHost{cdController, &xaStream, hle, libcdState},
      generation_(nextGeneration()) {
  // Runs only after every member exists, because the wiring hands out pointers and lambdas into
  // them.
  wireRuntimeMembers();
}

// Each callback reads this Game when it is called, so the SPU audio sees the live clock, video
// mode, window and replay state.
psx::audio::SpuAudioMachine Game::audioMachine() {
  psx::audio::SpuAudioMachine m;
  m.now = [this] { return timing.emulatedCpuTicks(); };
  m.videoIsPal = [this] { return videoIsPal(); };
  m.windowShown = [this] { return renderDevice.shown(); };
  // A pad resume fast-forwards unpaced: its sound is not queued.
  m.replayFastForwarding = [this] { return pad.recordReplay().fastForward(); };
  // Samples are dropped when the runtime gives no audio control for this Core.
  m.titleAudio = [this](const std::int16_t* samples, std::uint32_t frames) {
    if (psx::game::AudioControl* audio = runtime.audio(core)) audio->fieldFrames(samples, frames);
  };
  m.xa = &xaStream;
  m.heldFiles = [this] { return heldFiles(); };
  return m;
}

namespace psx::game {

Mods* GameMenuHost::mods() { return &game_.mods; }
psx::render::VideoStatus GameMenuHost::videoStatus() { return game_.renderState->videoStatus(); }
const psx::input::GlyphSet* GameMenuHost::glyphs() { return &game_.hostInput.glyphs(); }
std::span<const TitleIntSetting> GameMenuHost::titleIntSettings() { return game_.mods.titleIntSettings; }
bool GameMenuHost::underSelector() { return game_.paneAttached; }
// Outside a selector pane, answers false and leaves returnRequested as it was. Inside one, it sets
// the flag for the session to act on.
bool GameMenuHost::requestReturnToSelector() {
  if (!game_.paneAttached) return false;
  game_.returnRequested = true;
  return true;
}
// Atomic because the debug server can ask for a quit as well as the menu.
void GameMenuHost::requestQuit() { game_.quitRequest.store(true); }
Core* GameMenuHost::core() { return &game_.core; }
psx::ui::TitleFacts GameMenuHost::titleFacts() {
  return {game_.title, game_.productName, psx::platform::buildIdentity()};
}

}  // namespace psx::game

// The debug server reaches the pad and the presenter only through these lambdas. The build counts
// are widened to 64 bits.
psx::debug::DbgServer::Hooks Game::debugServerHooks() {
  psx::debug::DbgServer::Hooks hooks;
  hooks.pollInput = [this] { pad.pollHostInput(); };
  hooks.repaint = [this] { displayPresenter.repaint(); };
  hooks.framesBuilt = [this] { return static_cast<std::uint64_t>(displayPresenter.builds()); };
  hooks.interpolatedBuilt = [this] { return static_cast<std::uint64_t>(displayPresenter.inBetweenBuilds()); };
  return hooks;
}

void Game::wireRuntimeMembers() {
  // SIGUSR1 asks for a RAM snapshot; it must never end the run, even before the first step.
  psx::debug::Snapshotter::installSignalHandler();

  // The overlay takes the host input's events and the pad sees its hold on them.
  overlay.setHost(&menuHost);
  hostInput.attachOverlay(&overlay);
  pad.setOverlay(&overlay);
  ownerJournal.setHeldFiles([this] { return heldFiles(); });
  snapshotter.setHeldFiles([this] { return heldFiles(); });
  probes.setHeldFiles([this] { return heldFiles(); });

  // The Core's owner, devices, clock and host objects.
  core.setOwner(this);
  ++core.codeRevision;
  // The CD, SPU, MDEC, SIO0 and timing devices go to the Core before the clock binding and BIOS
  // wiring that use it.
  core.bindDevices({&cdController, &spu, &mdec, &sio0, &timing});
  timing.setMachine(&core.clockBinding());
  core.bindPlatform(&platformHle);
  core.bindLibcd(&libcdHost);

  // The host audio output is this machine's until a selector pane says otherwise.
  spuAudio.output().setClaimed(true);

  // The native BIOS's own wiring.
  hle.setDmaRegistry(&dmaRegistry);
  hle.setMemcard(&memcard);
  hle.setExecutableLoader(&psx::cpu::loadBiosExecutable);

  mods.titleIntSettings = runtime.titleIntSettings();
  mods.init(runtime.interpolates());

  core.renderPath = psx::config::render_path(psx::present::RenderPath::record);
  ostrel::info("render", "render path: {}", renderPathName(core.renderPath));

  // The controller is reset before its clock is tied to the timing, and the XA stream is reset
  // before both are wired to the disc.
  cdController.reset();
  timing.bindCdcClock(cdController);
  xaStream.reset();

  hle.setFileReader(psx::hle::discFileReader(disc));

  // A mapped store through the Core's memory path, done while the machine is being built.
  core.mem_w32(kRandSeedWord, 1, psx::cpu::ExecutableWriteSource::mapped_store);

  cdController.bindDisc(&disc);
  cdController.bindXaStream(&xaStream);
  xaStream.wire(&disc, &cdController);

  // Created last, once the machine is fully wired, because both receive the whole Game.
  sessionState = runtime.createSession(*this);
  frameDriver = runtime.createFrameDriver(*this);
}

// The overlay is detached first, since a lent host input can outlive this Game. The hardware
// bindings and the disc and card reports follow, then the title objects, then the Core's bindings
// in reverse order of wireRuntimeMembers.
Game::~Game() {
  hostInput.detachOverlay(&overlay);
  releaseHardwareBindings();
  disc.readReport("disc hunk cache at shutdown");
  memcard.syscallLog().report("at shutdown");
  // The title's objects go before the machine they were made for.
  frameDriver.reset();
  sessionState.reset();
  core.bindLibcd(nullptr);
  core.bindPlatform(nullptr);
  core.bindDevices({});
  core.setOwner(nullptr);
  cdController.bindXaStream(nullptr);
  cdController.bindDisc(nullptr);
}

psx::game::FrameDriver& Game::requireFrameDriver() const {
  if (!frameDriver) psx::fatalStop("frame-loop", "the title runtime installed no FrameDriver");
  return *frameDriver;
}

// An empty view when the runtime gives no identity.
std::string_view Game::hostIdentity() const {
  const psx::game::HostIdentity* identity = runtime.hostIdentity();
  return identity != nullptr ? identity->name : std::string_view{};
}

void Game::releaseHardwareBindings() {
  core.gte.release();
  spu.release();
  mdec.release();
  xaStream.releaseSamplePull();
}

// A valid answer is folded into a halfword as 0x100 plus the action, so 0 means "no action". For
// example, action 3 becomes 0x103.
std::uint16_t Game::padWorkAreaAction(std::uint32_t address) const {
  const Hle::PadWorkAreaAnswer answer = hle.padWorkAreaAction(address);
  return answer.valid ? static_cast<std::uint16_t>(0x100 | static_cast<std::uint16_t>(answer.action)) : 0;
}

void Game::applyPadWorkAreaAction(std::uint16_t action) {
  // The low byte recovers the action: 0x103 & 0xFF is 3.
  hle.applyPadWorkAreaAction(static_cast<Hle::PadWorkAreaAction>(action & 0xFF));
}

void Game::onDisplayField() { core.hostTurnClock.onDisplayField(core); }

void Game::recordField() { fieldDigest.recordField(core, pad.mask()); }

void Game::latchDrawListCycle(std::string_view summary, std::string_view detail) {
  renderDevice.latchFault(psx::render::FaultCause::draw_list_cycle, summary, detail);
}

std::int32_t Game::widePresentationWidth() {
  // 0 stands for "not wide" whenever the projection check fails.
  return psx::present::widePresentation(core, guestProjection) ? guestProjection.wideNative.width : 0;
}

psx::render::RenderOwner::RecordFrames Game::recordFrames() {
  // Before the first commit the presenter's current slot holds no sealed record.
  if (framePresenter.fence() == 0) return {};
  return {framePresenter.current(), framePresenter.inBetween(), framePresenter.inBetweenIsFinal()};
}

psx::render::RenderOwner::RecordWidening Game::recordWidening() {
  RecordWidening wide;
  // The margin stays at its default unless the projection is wide. An extension of 40 gives a
  // margin of 80.
  if (guestProjection.wide()) wide.margin = 2 * guestProjection.extension;
  wide.cropNumerator = guestProjection.band.numerator;
  wide.cropDenominator = guestProjection.band.denominator;
  return wide;
}

void Game::latchRecordDisplay(psx::present::PixelSize picture) {
  guestProjection = psx::present::latchRecordDisplay(core, picture, wideSettings());
}

// An empty table tests nothing: without sites the depth setting costs no vertex tracking.
const psx::present::DepthTest* Game::depthTable() {
  return mods.depth != 0 && !depthSites.entries.empty() ? &depthSites : nullptr;
}

psx::render::RenderOwner::OutlineUse Game::outline() {
  OutlineUse use;
  use.atlas = outlineText.atlas();
  if (use.atlas != nullptr) use.faces = psx::present::buttonFaceColours(*use.atlas, hostInput.glyphs());
  return use;
}

psx::present::PixelSize Game::nativeDisplaySize() {
  const psx::gpu::DisplayArea area = core.gpuDevice().displayArea();
  // A display area with a zero or negative side falls back to 320 by 240.
  if (area.width <= 0 || area.height <= 0) return {320, 240};
  return {area.width, area.height};
}

// Only a finished frame counts as a main present; any other completion is reported to the watchdog
// as plain progress.
void Game::completed(psx::present::PresentCompletion completion) {
  if (completion == psx::present::PresentCompletion::frame) {
    psx::platform::Watchdog::mainPresentComplete();
  } else {
    psx::platform::Watchdog::progress();
  }
}

std::vector<psx::platform::HeldFile> Game::heldFiles() const {
  // The card's name as the run uses it, or as it will once the title reaches the card.
  std::vector<psx::platform::HeldFile> held =
      psx::host::heldFromStart(memcard.path().empty() ? Memcard::resolvePath({}) : memcard.path());
  // What the run writes as it goes.
  if (const psx::input::PadRecordingWriter* sink = pad.recordReplay().sink())
    held.push_back({sink->path(), "the pad recording this run makes", ""});
  if (const std::string wav = spuAudio.wavPath(); !wav.empty())
    held.push_back({wav, "the WAV capture this run writes", ""});
  if (!ownerJournal.written().empty())
    held.push_back({ownerJournal.written(), psx::present::OwnerJournal::kHeldAs, ""});
  return held;
}

psx::state::StateMachine Game::stateMachine() {
  psx::state::TitleNativeState* title = runtime.nativeState(core);
  return {core,
          timing,
          cdController,
          spu,
          spuMachine,
          mdec,
          hle,
          sio0,
          memcard,
          libcdState,
          [this] { return pad.mask(); },
          [this](std::uint16_t mask) { pad.restoreMask(mask); },
          title != nullptr ? title->guestCall() : nullptr,
          title,
          &presenterState,
          [this] {
            // The motion snapshots belong to the frames before the load.
            if (psx::frame::InBetweenSource* replay = runtime.replayFrame(core)) replay->forget();
            // The record display is latched again from the restored display area.
            if (core.renderPath == psx::present::RenderPath::record && !core.gpuDevice().displayArea().colour24) {
              // The presented rectangle is clamped to VRAM first. A clamped rect from 0 to 320 and
              // 0 to 240 latches a 320 by 240 picture.
              const psx::gpu::RecordRect r = psx::gpu::clampedVramRect(displayPresenter.presentedRect());
              latchRecordDisplay({r.right - r.left, r.bottom - r.top});
            }
          },
          &spuAudio,
          &xaStream,
          &fmv};
}

psx::present::WideSettings Game::wideSettings() {
  psx::present::WideSettings settings;
  settings.aspect = mods.aspect;
  // Any nonzero widescreen setting crops; 0 extends.
  settings.mode = mods.widescreen != 0 ? psx::present::WidescreenMode::crop : psx::present::WidescreenMode::extend;
  settings.cropLayers = runtime.cropUiLayers(core) != nullptr;
  settings.sink = renderDevice.sinkSize();
  return settings;
}

void Game::recordSealed(Core& core_, psx::present::FrameRecord& record) {
  psx::present::markGlyphs(runtime.outlineFonts(core_), runtime.outlineGlyphs(core_), record.entries, outlineText,
                           core_.gpuDevice().vram(), hostInput.glyphs());
  bugReport.frameSealed(*this, record.number);
}

psx::present::PictureLimits Game::pictureLimits(Core& core_) {
  const psx::present::GuestWidescreenProjection* projection = runtime.guestWidescreenProjection();
  // Default limits when the runtime has no guest widescreen projection.
  return projection != nullptr ? projection->pictureBeyondBuffer(core_) : psx::present::PictureLimits{};
}

std::optional<double> Game::presentDeadline(Core& core_, psx::frame::FieldCadence cadence) {
  return runtime.presentDeadline(core_, cadence);
}

std::optional<psx::host::LogoImage> Game::drawnLogo(std::span<const psx::present::LogoTexture> textures) {
  if (framePresenter.fence() == 0 || framePresenter.current() == nullptr) return std::nullopt;
  // The redraw's private GPU device parks this machine's GPU state, and with it the
  // VRAM a span would point into: it gets a copy.
  const std::span<const std::uint16_t> live = core.gpuDevice().vram();
  const std::vector<std::uint16_t> vram(live.begin(), live.end());
  return psx::present::drawnLogo(*framePresenter.current(), vram, textures);
}

psx::frame::PaceInputs Game::paceInputs(psx::frame::FieldCadence cadence) const {
  psx::frame::PaceInputs in;
  // A pad resume runs unpaced until its recording hands control over.
  in.skip = config.nopace || pad.recordReplay().fastForward();
  in.fields = cadence.fields;
  in.parts = cadence.parts;
  in.rate = timing.displayFieldRate().millihertz();
  return in;
}

std::optional<double> Game::fieldsDeadline(psx::frame::FieldCadence cadence, bool advanceClock) {
  // The show in flight is completed before the time is taken.
  displayPresenter.finishShow();
  const std::optional<double> due = pacer.deadline(&timing, paceInputs(cadence), advanceClock);
  const psx::frame::PacePlan& plan = pacer.lastPlan();
  // The plan's fields are split over its parts: 2 fields in 1 part add 2.0 pending fields, and 1
  // field in 2 parts adds 0.5.
  gpuPerf.addPendingFields(static_cast<double>(plan.fields) / plan.parts);
  return due;
}

// The clock is advanced here; presentedFieldsDeadline leaves it to the driver.
std::optional<double> Game::subframeDeadline(psx::frame::FieldCadence cadence) { return fieldsDeadline(cadence, true); }

std::optional<double> Game::presentedFieldsDeadline(psx::frame::FieldCadence cadence) {
  return fieldsDeadline(cadence, false);
}

// Only nopace skips this wait; a pad resume's fast-forward does not. The deadline is slept for
// here rather than returned.
void Game::hostScreenPace() {
  psx::frame::PaceInputs in;
  in.skip = config.nopace;
  in.fields = 1;
  in.parts = 1;
  in.rate = kHostScreenRate;
  psx::frame::FramePacer::wait(pacer.deadline(&timing, in, false));
}

void Game::hotKey(psx::input::HotKey key) {
  switch (key) {
    case psx::input::HotKey::pause:
    case psx::input::HotKey::step:
      // The two keys share the status update below.
      if (key == psx::input::HotKey::pause) dbgServer.pauseKey();
      else dbgServer.stepKey();
      // The player's pause shows; the field start takes the mark away once the run goes on.
      overlay.setStatus(dbgServer.paused ? kPausedStatus : "");
      return;
    case psx::input::HotKey::bugReport:
      // Without its files the overlay has no font for the form, which would show empty.
      if (renderDevice.shown() && overlay.up() && !overlay.assetsFound()) {
        ostrel::warn("bugreport", "B ignored: the overlay's files were not found, so the report form cannot be shown");
        overlay.showNotice("The bug-report form needs the program's files, which were not found: start tvl from its "
                           "install (scripts/run or AppRun), or set VARNELT_ASSET_DIR.");
        return;
      }
      // Reached when the window is hidden, the overlay is down or its assets were found.
      bugReport.request();
      return;
  }
}

psx::frame::InBetweenSource* Game::inBetweens(Core& core_) { return runtime.replayFrame(core_); }

bool Game::writeOwners(const std::string& path) {
  // With no rows, answers false and writes no file.
  return !ownerJournal.rows().empty() && ownerJournal.writeJsonl(core, path);
}

bool Game::saveState(const std::string& path, std::string& error) {
  psx::state::StateMachine machine = stateMachine();
  return psx::state::saveToFile(machine, path, error);
}

void Game::idleTurn() {
  hostInput.poll(false, 0);
  renderState->repaint();
  // Debug commands keep being served while a modal wait holds the field loop.
  dbgServer.service(core);
  // The 15 ms sleep caps a modal wait at about 66 turns a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
}

std::optional<psx::input::CardSnapshot> Game::cardSnapshot() {
  const Memcard::Snapshot card = memcard.snapshot();
  // Always answers a snapshot: the card's bytes, kind and digest.
  psx::input::CardSnapshot snapshot;
  snapshot.bytes = card.bytes;
  snapshot.identity.kind = card.kind;
  snapshot.identity.digest = card.digest;
  return snapshot;
}

// gpuDevice is non-const, so a const query casts the Core's constness away to read the PAL flag.
bool Game::videoIsPal() const { return const_cast<Core&>(core).gpuDevice().displayArea().pal; }

void Game::publishLanding(GuestAddressRange landed) {
  // Nothing is published when the runtime has no code-module window.
  if (const GuestAddressRange* window = runtime.guestCodeModuleWindow()) {
    psx::code_module::publishLanding(core, landed, *window);
  }
}

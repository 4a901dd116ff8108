// Game: one emulated machine with every service that belongs to it for one title
// session: the Core, its clock and pacer, the disc, CD controller and XA stream,
// the native BIOS with its stock routines and memory card, the pad port and pad,
// the presenters and render state, the sound and movie chips' states, audio, the
// user settings, and the title's session state and frame driver. It is the owning
// machine of its Core and of those members (the small interfaces it implements)
// and wires itself in its constructor; a title session owns it on the heap, it
// never moves.
//
// The title's native state and its resumable guest call come from the runtime
// (GameRuntime::nativeState).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/psx/audio/spu_audio.h"
#include "runtime/psx/audio/spu_device.h"
#include "runtime/psx/audio/xa_stream.h"
#include "runtime/psx/catalog/title_identity.h"
#include "runtime/psx/cd/cd_controller.h"
#include "runtime/psx/cd/disc.h"
#include "runtime/psx/config/settings.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/core/dma.h"
#include "runtime/psx/core/machine_owner.h"
#include "runtime/psx/core/spu_machine.h"
#include "runtime/psx/debug/bug_report_session.h"
#include "runtime/psx/debug/dbg_server.h"
#include "runtime/psx/debug/debug_commands.h"
#include "runtime/psx/debug/field_digest.h"
#include "runtime/psx/debug/pad_frame_probes.h"
#include "runtime/psx/debug/repl.h"
#include "runtime/psx/debug/snapshotter.h"
#include "runtime/psx/frame/timing.h"
#include "runtime/psx/game/game_runtime.h"
#include "runtime/psx/hle/hle.h"
#include "runtime/psx/hle/memcard.h"
#include "runtime/psx/hle/platform_hle.h"
#include "runtime/psx/hle/stock_libcd.h"
#include "runtime/psx/host/fmv.h"
#include "runtime/psx/input/host_input.h"
#include "runtime/psx/input/pad.h"
#include "runtime/psx/input/sio0.h"
#include "runtime/psx/movie/mdec_device.h"
#include "runtime/psx/pacing/frame_pacer.h"
#include "runtime/psx/pacing/user_settings.h"
#include "runtime/psx/present/display_presenter.h"
#include "runtime/psx/present/frame_presenter.h"
#include "runtime/psx/present/gpu_perf.h"
#include "runtime/psx/present/outline_text.h"
#include "runtime/psx/present/owner_journal.h"
#include "runtime/psx/present/present_clock.h"
#include "runtime/psx/present/widescreen.h"
#include "runtime/psx/render/render_device.h"
#include "runtime/psx/render/render_state.h"
#include "runtime/psx/state/machine_state.h"
#include "runtime/psx/state/presenter_state.h"
#include "runtime/psx/state/render_canvases.h"
#include "runtime/ui/menu_host.h"
#include "runtime/ui/rml_overlay.h"

class Game;

namespace psx::game {

// The machine as its overlay and menu see it (psx::ui::MenuHost); a member of the
// Game, since the host's names (mods, core) are the Game's members' own.
class GameMenuHost final : public psx::ui::MenuHost {
 public:
  explicit GameMenuHost(Game& game) : game_(game) {}
  Mods* mods() override;
  psx::render::VideoStatus videoStatus() override;
  const psx::input::GlyphSet* glyphs() override;
  std::span<const TitleIntSetting> titleIntSettings() override;
  bool underSelector() override;
  // Only a Game shown in a selector pane can go back to the selector.
  bool requestReturnToSelector() override;
  void requestQuit() override;
  Core* core() override;
  psx::ui::TitleFacts titleFacts() override;

 private:
  Game& game_;
};

}  // namespace psx::game

class Game final : public psx::MachineOwner,
                   public psx::input::Sio0Machine,
                   public psx::input::PadHooks,
                   public psx::render::RenderOwner,
                   public psx::present::DisplayStage,
                   public psx::frame::PresentHost,
                   public psx::debug::ReportMachine,
                   public psx::game::MachineHost {
 public:
  // Lends the process's render device and host input.
  Game(psx::game::GameRuntime& runtime, psx::render::RenderDevice& renderDevice, psx::input::HostInput& hostInput,
       const psx::config::Config& config);
  // Builds and owns its own render device and host input.
  Game(psx::game::GameRuntime& runtime, const psx::config::Config& config);
  ~Game() override;
  Game(const Game&) = delete;
  Game& operator=(const Game&) = delete;

  // The installed frame driver; fatal when the runtime installed none.
  psx::game::FrameDriver& requireFrameDriver() const;
  // The name the runtime keeps host files under; empty when it gives none.
  std::string_view hostIdentity() const override;
  // Gives up this machine's GTE, SPU, MDEC and XA bindings where they are in force.
  void releaseHardwareBindings();

  // A number no other Game of this process had; what the frame loop keys its
  // bindings on (an address can be reused by the next machine).
  std::uint64_t generation() const { return generation_; }

  // The presentation fence: the frame presenter's commit counter.
  std::uint64_t presentationFence() const { return framePresenter.fence(); }
  // Pacing of this machine's shows at its display field rate (skipped when pacing
  // is off): the deadline of the next show with the clock advanced by the cadence's
  // fields, the same for a driver that advances the clock itself, and one field at
  // 59,817 mHz for a loop that shows host pictures only, slept for.
  psx::frame::PaceInputs paceInputs(psx::frame::FieldCadence cadence) const;
  void hostScreenPace();

  // --- psx::game::MachineHost ---
  std::optional<double> subframeDeadline(psx::frame::FieldCadence cadence) override;
  std::optional<double> presentedFieldsDeadline(psx::frame::FieldCadence cadence) override;
  // The logo the current sealed record draws from the textures; none before the first commit.
  std::optional<psx::host::LogoImage> drawnLogo(std::span<const psx::present::LogoTexture> textures) override;

  // The members a save state covers, for psx::state::MachineState.
  psx::state::StateMachine stateMachine();

  // The files this run holds, which none of its writers replaces: the memory card, its
  // lock and backups, the settings file, the state and pad recording it reads, and what
  // it writes as it goes (the pad recording, the WAV capture, the owners journal).
  std::vector<psx::platform::HeldFile> heldFiles() const override;

  // The user's widescreen settings and the output surface, for the plan latches.
  psx::present::WideSettings wideSettings();

  // --- psx::MachineOwner ---
  std::uint32_t& interruptStatus() override { return hle.interruptStatus(); }
  std::uint32_t& interruptMask() override { return hle.interruptMask(); }
  std::optional<std::uint32_t> criticalSection() const override { return hle.interruptsEnabled(); }
  void setCriticalSection(std::uint32_t on) override { hle.setInterruptsEnabled(on); }
  psx::present::OwnerJournal* ownerFindings() override { return &ownerJournal; }
  void irqPoll() override { hle.irqPoll(&core); }
  void deliverEvent(std::uint32_t eventClass, std::uint32_t spec) override { hle.deliverEvent(eventClass, spec); }
  bool canDispatchInterrupt() override { return hle.canDispatchInterrupt(core); }
  bool dispatchBios(char table, std::uint32_t number) override { return hle.dispatchBios(table, number); }
  bool biosCallKeepsHostState(char table, std::uint32_t number) const override {
    return Hle::biosCallKeepsHostState(table, number);
  }
  int serveSyscall(std::uint32_t code, std::uint32_t pc) override { return hle.serveSyscall(core, code, pc); }
  NativeRoutine stockRoutine(std::uint32_t address) const override { return platformHle.lookup(address); }
  std::uint16_t padWorkAreaAction(std::uint32_t address) const override;
  void applyPadWorkAreaAction(std::uint16_t action) override;
  void onDisplayField() override;
  void recordField() override;
  bool videoIsPal() const override;
  void publishLanding(GuestAddressRange landed) override;
  void showIfDue() override { displayPresenter.showIfDue(); }
  std::int32_t picturesBuilt() const override { return displayPresenter.builds(); }
  void latchDrawListCycle(std::string_view summary, std::string_view detail) override;
  GuestAddressRange stockCdReadLanded(const psx::cd::StockReadLanding& landing) override {
    return runtime.stockCdReadLanded(core, landing);
  }

  // --- psx::input::Sio0Machine ---
  psx::frame::CpuTicks emulatedCpuTicks() const override { return timing.emulatedCpuTicks(); }
  void raisePadInterrupt() override { core.raiseInterrupt(IrqBit::Sio0); }
  std::uint16_t padPort1Mask() const override { return pad.mask(); }

  // --- psx::input::PadHooks ---
  bool shown() const override { return renderDevice.shown(); }
  int padPorts() const override { return runtime.padPorts(); }
  std::int64_t inputPhase() override { return runtime.inputPhase(core); }
  bool deliverPad(const psx::input::PadDelivery& delivery) override { return runtime.deliverPad(core, delivery); }
  void hotKey(psx::input::HotKey key) override;
  std::optional<psx::input::CardSnapshot> cardSnapshot() override;
  void padFrameProbes(std::uint32_t frame) override {
    probes.service(core, frame, [this](const std::string& path) { displayPresenter.shot(path); });
  }

  // --- psx::render::RenderOwner ---
  psx::gpu::GpuDevice& gpuDevice() override { return core.gpuDevice(); }
  bool guestPictureIsNativeWidth() override { return runtime.guestPictureIsNativeWidth(*this); }
  std::int32_t widePresentationWidth() override;
  psx::present::PixelSize nativeDisplaySize() override;
  std::int32_t internalResolution() override { return static_cast<std::int32_t>(mods.ires); }
  void overlayInit(psx::render::OverlayLibrary* library, psx::present::PixelSize size) override {
    overlay.init(library, size.width, size.height);
  }
  void overlayRecord(gfx::CommandBuffer* commands, gfx::RenderPass* pass, std::uint32_t width,
                     std::uint32_t height) override {
    overlay.recordGpu(commands, pass, width, height);
  }
  void drainHostEvents() override { hostInput.drainEvents(); }
  void presented(std::chrono::steady_clock::time_point when, double refreshPeriodMs) override {
    gpuPerf.presented(when, refreshPeriodMs);
  }
  psx::present::RenderPath renderPath() override { return core.renderPath; }
  RecordFrames recordFrames() override;
  RecordWidening recordWidening() override;
  void latchRecordDisplay(psx::present::PixelSize picture) override;
  const psx::present::DepthTest* depthTable() override;
  void trackVertexPlaces(bool on) override { core.vertexPlaces.track(on); }
  OutlineUse outline() override;
  bool costMeterActive() override { return gpuPerf.metering(); }
  void presentWork(const psx::render::GpuWork& work) override { gpuPerf.presentWork(work); }

  // --- psx::present::DisplayStage ---
  void buildDisplay(psx::gpu::VramRect rect, psx::present::ScanoutWindow window) override {
    renderState->buildDisplay(rect, window);
  }
  void buildImage(std::span<const std::uint8_t> rgba, psx::present::PixelSize size, float fade) override {
    renderState->buildImage(rgba, size, fade);
  }
  void buildPanes(std::span<const psx::render::Pane> panes) override { renderState->buildPanes(panes); }
  void preseqCapture() override { renderState->preseqCapture(); }
  void show() override { renderState->show(); }
  void repaint() override { renderState->repaint(); }
  bool shot(const psx::platform::Destination& to) override { return renderState->shot(to); }
  void presentShot(const psx::platform::Destination& to) override { renderState->presentShot(to); }
  void overlayNewFrame() override { overlay.newFrame(); }
  void completed(psx::present::PresentCompletion completion) override;
  void presented(const psx::present::PresentNote& note) override { bugReport.presented(*this, note); }
  psx::picture::PictureFacts pictureFacts(std::int32_t renderWidth) override {
    return psx::present::pictureFacts(core, guestProjection, wideSettings(), renderWidth);
  }

  // --- psx::frame::PresentHost ---
  bool inBetweenFrames() override {
    return core.renderPath == psx::present::RenderPath::record && mods.fps60 != 0;
  }
  const psx::present::GuestProjectionPlan& projectionPlan() override { return guestProjection; }
  psx::present::PictureLimits pictureLimits(Core& core) override;
  const psx::present::CropUiLayers* cropUiLayers(Core& core_) override { return runtime.cropUiLayers(core_); }
  // Outline text marks the record's glyphs; the bug report holds the device picture.
  void recordSealed(Core& core, psx::present::FrameRecord& record) override;
  // The title runtime's due time of the show.
  std::optional<double> presentDeadline(Core& core, psx::frame::FieldCadence cadence) override;
  // The title's replay frame, when it makes in-betweens.
  psx::frame::InBetweenSource* inBetweens(Core& core) override;
  GpuPerf* costMeter() override { return &gpuPerf; }

  // --- psx::debug::ReportMachine ---
  std::string_view reportProductName() const override { return productName; }
  bool writeClip(const std::string& path) override { return renderState->clip.write(path); }
  bool writeOwners(const std::string& path) override;
  bool savePadRecording(const std::string& path) override { return pad.recordReplay().saveRecording(path, 0); }
  std::uint64_t padFrames() const override { return pad.recordReplay().session().totalFrames(); }
  std::span<const std::uint8_t> recordedCard() const override { return pad.recordReplay().cardImage(); }
  bool saveState(const std::string& path, std::string& error) override;
  std::uint64_t presentCount() const override { return static_cast<std::uint64_t>(displayPresenter.builds()); }
  int renderPathNumber() const override { return static_cast<int>(core.renderPath); }
  // A hidden run has no window to close the form in: its report ends discarded.
  bug_report::Form* showBugReport(const bug_report::Draft& draft) override {
    return renderDevice.shown() ? overlay.showBugReport(draft) : nullptr;
  }
  void closeBugReport() override { overlay.closeBugReport(); }
  void idleTurn() override;
  void tellPlayer(const std::string& text) override { overlay.showNotice(text); }

  static constexpr const char* kPausedStatus = "Paused \u00b7 P to resume";

  // --- Members, in construction order. ---
  psx::config::Config config;
  std::unique_ptr<psx::render::RenderDevice> ownedRenderDevice;
  psx::render::RenderDevice& renderDevice;
  std::unique_ptr<psx::input::HostInput> ownedHostInput;
  Core core;
  psx::frame::Timing timing;
  psx::frame::FramePacer pacer;
  psx::diag::FieldDigest fieldDigest;
  psx::cd::LibcdState libcdState;
  psx::cd::Disc disc;
  psx::cd::CdController cdController;
  psx::audio::XaStream xaStream;
  // RAM snapshots, ticked at the end of every field step.
  psx::debug::Snapshotter snapshotter;
  Hle hle;
  DmaCallbackRegistry dmaRegistry;
  psx::input::Sio0 sio0;
  psx::input::HostInput& hostInput;
  psx::input::Pad pad;
  psx::present::SteadyPresentClock presentClock;
  psx::present::DisplayPresenter displayPresenter;
  std::unique_ptr<psx::render::RenderState> renderState;
  psx::present::OwnerJournal ownerJournal;
  psx::frame::FramePresenter framePresenter;
  psx::present::GuestProjectionPlan guestProjection;
  // The record path's depth-tested draw sites, filled by a title runtime that has
  // them (this catalogue's title has none); read only while the depth setting is on.
  psx::present::DepthTest depthSites;
  psx::present::OutlineText outlineText;
  psx::audio::SpuAudio spuAudio;
  PlatformHle platformHle;
  Memcard memcard;
  Mods mods;
  bool titleEnded = false;
  bool paneAttached = false;
  bool returnRequested = false;
  // A quit asked for from inside the machine (the menu's quit, the debug server);
  // the primary session consumes it.
  std::atomic<bool> quitRequest{false};
  GpuPerf gpuPerf;
  psx::CoreSpuMachine spuMachine;
  psx::audio::SpuDevice spu;
  psx::movie::MdecDevice mdec;
  // Movie support: the frame gathering and bitstream decoding the title's movie
  // player calls, with the movie's own audio stream.
  psx::host::Fmv fmv{*this};
  psx::game::GameRuntime& runtime;
  std::string_view productName;
  const psx::host::TitleIdentity* title = nullptr;
  std::string executablePath;
  std::unique_ptr<psx::game::TitleSessionState> sessionState;
  std::unique_ptr<psx::game::FrameDriver> frameDriver;
  bool prepared = false;
  psx::cd::LibcdHost libcdHost;
  psx::game::GameMenuHost menuHost{*this};
  psx::state::RenderCanvases renderCanvases{*renderState};
  psx::state::FramePresenterState presenterState{framePresenter, &renderCanvases};
  psx::ui::RmlOverlay overlay;
  psx::debug::BugReportSession bugReport;
  // Debug command lines from the console and the debug server; "session return" asks
  // as the menu's row does, so a session the selector started hands back to it.
  psx::debug::DebugCommands debugCommands{
      psx::debug::MachineServices{&pad, &hostInput, &renderDevice, &spuAudio, &disc, &mods,
                                   [this] { return menuHost.requestReturnToSelector(); }, &displayPresenter,
                                   &ownerJournal, &spu, &spuMachine, &overlay,
                                   [this] { return stateMachine(); }, renderState.get(),
                                   [this] { return heldFiles(); }}};
  psx::debug::DbgServer dbgServer{debugCommands, debugServerHooks()};
  psx::debug::Repl repl{debugCommands};
  psx::debug::PadFrameProbes probes;

 private:
  std::optional<double> fieldsDeadline(psx::frame::FieldCadence cadence, bool advanceClock);
  psx::debug::DbgServer::Hooks debugServerHooks();
  Game(psx::game::GameRuntime& runtime, psx::render::RenderDevice* lentDevice,
       std::unique_ptr<psx::render::RenderDevice> ownedDevice, psx::input::HostInput* lentInput,
       std::unique_ptr<psx::input::HostInput> ownedInput, const psx::config::Config& config);
  void wireRuntimeMembers();
  psx::audio::SpuAudioMachine audioMachine();

  std::uint64_t generation_;
};

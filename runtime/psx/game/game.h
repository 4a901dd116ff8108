// Game: one emulated machine with every service that belongs to it for one title
// session: the Core, its clock and pacer, the disc, CD controller and XA stream,
// the native BIOS with its stock routines and memory card, the sound and movie
// chips' states, audio, the user settings, and the title's session state and frame
// driver. It is the Core's owning machine (psx::MachineOwner) and wires itself in
// its constructor; a title session owns it on the heap, it never moves.
//
// Members whose subsystems are not built yet (presenters, overlay, debug server, bug
// reports, snapshots) are absent; the code that would reach them says so where it
// runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
#include "runtime/psx/debug/field_digest.h"
#include "runtime/psx/debug/gpu_perf.h"
#include "runtime/psx/frame/frame_pacer.h"
#include "runtime/psx/frame/timing.h"
#include "runtime/psx/frame/user_settings.h"
#include "runtime/psx/game/game_runtime.h"
#include "runtime/psx/hle/hle.h"
#include "runtime/psx/hle/memcard.h"
#include "runtime/psx/hle/platform_hle.h"
#include "runtime/psx/hle/stock_libcd.h"
#include "runtime/psx/input/host_input.h"
#include "runtime/psx/input/pad.h"
#include "runtime/psx/input/sio0.h"
#include "runtime/psx/movie/mdec_device.h"
#include "runtime/psx/render/render_device.h"
#include "runtime/psx/render/render_state.h"

class Game final : public psx::MachineOwner,
                   public psx::input::Sio0Machine,
                   public psx::input::PadHooks,
                   public psx::render::RenderOwner {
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
  std::string_view hostIdentity() const;
  // Gives up this machine's GTE, SPU, MDEC and XA bindings where they are in force.
  void releaseHardwareBindings();

  // A number no other Game of this process had; what the frame loop keys its
  // bindings on (an address can be reused by the next machine).
  std::uint64_t generation() const { return generation_; }

  // The presentation fence: frames committed so far. Until the frame presenter
  // exists, the title's frame driver commits through commitFrame, which shows the
  // guest's display area in a shown window.
  std::uint64_t presentationFence() const { return commits_; }
  void commitFrame();
  // Builds and shows the guest's display area, in a shown window only: the display
  // presenter's work until it exists.
  void showDisplayArea();

  // --- psx::MachineOwner ---
  std::uint32_t& interruptStatus() override { return hle.interruptStatus(); }
  std::uint32_t& interruptMask() override { return hle.interruptMask(); }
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
  // No display presenter yet: nothing is ever scheduled.
  void showIfDue() override {}
  std::int32_t picturesBuilt() const override { return 0; }
  void latchDrawListCycle(std::string_view summary, std::string_view detail) override;

  // --- psx::input::Sio0Machine ---
  psx::frame::CpuTicks emulatedCpuTicks() const override { return timing.emulatedCpuTicks(); }
  void raisePadInterrupt() override { core.raiseInterrupt(IrqBit::Sio0); }
  std::uint16_t padPort1Mask() const override { return pad.mask(); }

  // --- psx::input::PadHooks ---
  bool shown() const override { return renderDevice.shown(); }
  void hotKey(psx::input::HotKey key) override;
  std::optional<psx::input::CardSnapshot> cardSnapshot() override;

  // --- psx::render::RenderOwner ---
  psx::gpu::GpuDevice& gpuDevice() override { return core.gpuDevice(); }
  bool guestPictureIsNativeWidth() override { return runtime.guestPictureIsNativeWidth(*this); }
  // No widescreen plans yet.
  std::int32_t widePresentationWidth() override { return 0; }
  psx::present::PixelSize nativeDisplaySize() override;
  std::int32_t internalResolution() override { return static_cast<std::int32_t>(mods.ires); }
  // No overlay yet: nothing to prepare or draw over the picture.
  void overlayInit(psx::render::OverlayLibrary* /*library*/, psx::present::PixelSize /*size*/) override {}
  void overlayRecord(gfx::CommandBuffer* /*commands*/, gfx::RenderPass* /*pass*/, std::uint32_t /*width*/,
                     std::uint32_t /*height*/) override {}
  void drainHostEvents() override { hostInput.drainEvents(); }
  void presented(std::chrono::steady_clock::time_point when, double refreshPeriodMs) override;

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
  Hle hle;
  DmaCallbackRegistry dmaRegistry;
  psx::input::Sio0 sio0;
  psx::input::HostInput& hostInput;
  psx::input::Pad pad;
  std::unique_ptr<psx::render::RenderState> renderState;
  psx::audio::SpuAudio spuAudio;
  PlatformHle platformHle;
  Memcard memcard;
  Mods mods;
  bool titleEnded = false;
  bool paneAttached = false;
  bool returnRequested = false;
  GpuPerf gpuPerf;
  psx::CoreSpuMachine spuMachine;
  psx::audio::SpuDevice spu;
  psx::movie::MdecDevice mdec;
  psx::game::GameRuntime& runtime;
  std::string_view productName;
  const psx::host::TitleIdentity* title = nullptr;
  std::string executablePath;
  std::unique_ptr<psx::game::TitleSessionState> sessionState;
  std::unique_ptr<psx::game::FrameDriver> frameDriver;
  bool prepared = false;
  psx::cd::LibcdHost libcdHost;

 private:
  Game(psx::game::GameRuntime& runtime, psx::render::RenderDevice* lentDevice,
       std::unique_ptr<psx::render::RenderDevice> ownedDevice, psx::input::HostInput* lentInput,
       std::unique_ptr<psx::input::HostInput> ownedInput, const psx::config::Config& config);
  void wireRuntimeMembers();
  psx::audio::SpuAudioMachine audioMachine();

  std::uint64_t generation_;
  std::uint64_t commits_ = 0;
};

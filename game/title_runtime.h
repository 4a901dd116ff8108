// Tarvolo's title plug-in: the SDK routines it serves natively, the per-Game title
// session, and the frame driver that runs one guest frame per step with the title's
// per-field owners installed.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "game/boot_owners.h"
#include "game/debug/debug_menu.h"
#include "game/disc_owners.h"
#include "game/draw_replay.h"
#include "game/frame_callbacks.h"
#include "game/guest_turns.h"
#include "game/title_state.h"
#include "game/video_owners.h"
#include "runtime/psx/game/game_runtime.h"
#include "runtime/psx/hle/platform_hle.h"
#include "runtime/psx/hle/stock_libcd.h"
#include "runtime/psx/present/widescreen.h"

namespace tvl {

class TitleState;

// The title's SDK routines in its boot executable.
namespace native {
inline constexpr std::uint32_t kVSync = 0x80075350;
inline constexpr std::uint32_t kFieldCounter = 0x8008C754;
inline constexpr std::uint32_t kSetGeomOffset = 0x8007782C;
inline constexpr std::uint32_t kSetGeomScreen = 0x8007781C;
inline constexpr std::uint32_t kCdReadSync = 0x800770AC;
inline constexpr std::uint32_t kCdCommand = 0x8007BC38;
inline constexpr std::uint32_t kCdReadyCallbackWord = 0x8008C420;
}  // namespace native

// The per-Game title state.
class Session final : public psx::game::TitleSessionState {
 public:
  explicit Session(Game& game);
  // The admitted boot executable is the demo's own (its routines are bound too).
  bool demoExecutable = false;
  SceneCut sceneCut;
  DiscReadOwner discRead;
  DrawReplay drawReplay;
  TitleState state;
};

class Runtime final : public psx::game::GameRuntime {
 public:
  Runtime();
  psx::game::Admission admitExecutable(Core& core, std::span<const std::uint8_t> bytes) override;
  void registerOverrides(Game& game) override;
  std::unique_ptr<psx::game::TitleSessionState> createSession(Game& game) override;
  std::unique_ptr<psx::game::FrameDriver> createFrameDriver(Game& game) override;
  bool interpolates() const override { return true; }
  psx::present::ReplayFrame* replayFrame(Core& core) override;
  bool sealedFrameIsCut(Core& core) const override;
  // The frame driver advances the clock field by field itself: the show's due time only.
  std::optional<double> presentDeadline(Core& core, psx::frame::FieldCadence cadence) override;
  const psx::present::GuestWidescreenProjection* guestWidescreenProjection() const override { return &projection_; }
  const psx::game::TitleDebugMenu& debugMenu() const override { return menu_; }
  psx::state::TitleNativeState* nativeState(Core& core) const override;

  // The runtime a Core was built with; fatal when it is not this type.
  static Runtime& from(const Core& core);
  const psx::cd::GuestInterruptLibcd& libcd() const { return libcd_; }

 private:
  psx::hle::StockVSync vsync_;
  psx::hle::StockLibgte libgte_;
  psx::cd::GuestInterruptLibcd libcd_;
  psx::present::GuestWidescreenProjection projection_;
  DebugMenu menu_;
};

// The title session of the Core's bound Game; fatal when there is none of this type.
Session& session(Core& core);

// Whether the bytes are the demo's own boot executable, by their digest.
bool isDemoExecutable(std::span<const std::uint8_t> bytes);

struct VsyncBridge {
  std::uint32_t routine = 0;
  std::uint32_t expectedReturn = 0;
  std::uint32_t continuation = 0;
  std::uint32_t a0 = 0;
};

inline constexpr VsyncBridge kStartupGpuVSyncBridge{0x8003D7D8, 0x8003C7D8, 0x8003C7E0, 0};
inline constexpr VsyncBridge kStartupDisplayVSyncBridge{0x800251AC, 0x8003C7EC, 0x8003C7F4, 0};
inline constexpr VsyncBridge kShutdownVSyncBridge{0x80025208, 0x8003CF30, 0x8003CF38, 0x1E};

void runVsyncBridge(Core& core, const VsyncBridge& bridge);

// The nine owners installed for the length of one step.
extern const std::array<FieldOverrideBinding, 9> kFieldOwners;

class FrameDriver final : public psx::game::FrameDriver {
 public:
  friend class TitleState;  // the title's section of a save state
  explicit FrameDriver(Game& game);
  ~FrameDriver() override;
  void stepFrame(Core& core, std::uint32_t step) override;
  // Arms the debug level warp, applied before the logic of the next frame.
  std::string armWarp(std::uint32_t level) { return warp_.arm(level); }
  LevelWarp& warp() { return warp_; }

  std::uint32_t completedFrames() const { return boundary_.completedFields(); }
  std::uint64_t budgetExitsForLastField() const { return budgetExits_; }
  ProjectionOwner& projection() { return projection_; }
  WidescreenOwner& widescreen() { return widescreen_; }
  PresentationOwner& presentation() { return presentation_; }
  FieldBoundary& boundary() { return boundary_; }
  StartupResourceLoad& load() { return load_; }
  StartupResourcePump& pump() { return pump_; }
  StartupAudioWait& audioWait() { return audioWait_; }
  FrameSuffix& suffix() { return suffix_; }
  std::uint32_t fieldsThisStep() const { return fieldsThisStep_; }

  // Owner entries of the per-field table.
  static void frameTimingOwner(Core& core);
  static void publishMeasuredProjection(Core& core);

 private:
  std::optional<psx::cpu::ExecutionResult> resumeOwedContinuation(Core& core);
  psx::cpu::ExecutionResult dispatchField(Core& core, std::uint32_t pc, std::optional<std::uint32_t> stop);
  [[noreturn]] void refuseUnfinishedField(std::uint32_t step, const std::optional<psx::cpu::ExecutionResult>& result);
  void finishStep(Core& core);
  void closeFrame(Core& core);
  void deliverFields(Core& core);

  Game& game_;
  DiscReadOwner& discRead_;
  FrameCallbackOwner callbacks_;
  ProjectionOwner projection_;
  WidescreenOwner widescreen_;
  PresentationOwner presentation_;
  FieldBoundary boundary_;
  StartupResourceLoad load_;
  StartupResourcePump pump_;
  StartupAudioWait audioWait_;
  SpuDmaCallbackRegistration dmaRegistration_;
  FrameSuffix suffix_;
  LevelWarp warp_;
  std::uint64_t budgetExits_ = 0;
  std::uint32_t fieldsThisStep_ = 0;
  bool dispatched_ = false;
  // Set while a step runs: a state is taken between steps only.
  bool inStep_ = false;
  // The title's frame number is the step's plus this offset; a restore makes the
  // next step continue the saved run's numbering.
  std::uint32_t logicOffset_ = 0;
  bool rebase_ = false;
  std::optional<std::uint32_t> lastStep_;
};

}  // namespace tvl

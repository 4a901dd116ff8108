// Native routines around the title's frame: the per-field DrawSync callback and
// interrupt poll, the frame suffix owed after the frame's logic, the SPU DMA
// callback registration, and the SDK leaves served natively for a Game's life.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

class Core;
class Game;

namespace tvl {

class TitleState;

namespace native {
inline constexpr std::uint32_t kDrawSyncCallbackWord = 0x8008AD8C;
inline constexpr std::uint32_t kSpuDmaCallbackWord = 0x8008CB18;
inline constexpr std::uint32_t kGpuWaitDeadline = 0x8008AEBC;
inline constexpr std::uint32_t kGpuWaitPolls = 0x8008AEC0;
inline constexpr std::uint32_t kGpuTimeoutArm = 0x800750A8;
inline constexpr std::uint32_t kGpuTimeoutCheck = 0x800750DC;
inline constexpr std::uint32_t kReadWithCallback = 0x80076F10;
inline constexpr std::uint32_t kCdSync = 0x8007B6F0;
inline constexpr std::uint32_t kFrameTiming = 0x8004B3A4;
inline constexpr std::uint32_t kFrameTimingEndOfLogic = 0x8003785C;
inline constexpr std::uint32_t kFrameTimingQuery = 0x8004B438;
inline constexpr std::uint32_t kFrameSuffix = 0x80037880;
inline constexpr std::uint32_t kMainLoop = 0x8003CEB4;
inline constexpr std::uint32_t kDrawPoint = 0x80035E70;
inline constexpr std::uint32_t kDmaCallbackRegistration = 0x8008044C;
// The resident executable's text, where field callbacks must lie.
inline constexpr std::uint32_t kResidentText = 0x10000;
inline constexpr std::uint32_t kResidentTextSize = 0x7D800;
// A GPU wait polled longer than this many frames, or this many times, is a hung queue.
inline constexpr std::uint32_t kGpuTimeoutFrames = 240;
inline constexpr std::uint32_t kGpuTimeoutPolls = 0xF0001;
}  // namespace native

class FrameCallbackOwner {
 public:
  static void deliverField(Core& core);
  static void dispatchPreservingContext(Core& core, std::uint32_t address, std::string_view name);
};

struct FrameSuffixWait {
  std::uint32_t gameState = 0;
  bool drawSyncPending = false;
  bool countdownPositive = false;
  std::uint32_t phase = 0;
};

bool frameSuffixStillWaiting(const FrameSuffixWait& wait);

class FrameSuffix {
 public:
  friend class TitleState;  // the title's section of a save state
  bool isPending() const { return pending_; }
  void completeFieldTiming(Core& core);
  bool waiting(Core& core) const;
  static FrameSuffixWait readWaitState(Core& core);
  void finish(Core& core);

 private:
  bool pending_ = false;
};

struct SpuDmaCallbackRegistration {
  static void service(Core& core);
};

// A leaf routine of an executable, served natively for a Game's life.
struct PlatformLeaf {
  std::uint32_t address = 0;
  void (*handler)(Core& core) = nullptr;
};

// The title's four leaves, at their places in the retail executable (the demo keeps them there too).
void bindPlatformLeaves(Game& game);
void bindLeaves(Game& game, std::span<const PlatformLeaf> leaves);
void gpuTimeoutArm(Core& core);
void gpuTimeoutCheck(Core& core);
void cdSync(Core& core);
// The demo's movie routines, served by the Game's movie decoder (see kDemoLeaves).
void movieStart(Core& core);
void movieVlc(Core& core);

}  // namespace tvl

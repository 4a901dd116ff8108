/*
 * Runs the native routines that surround the title's frame. deliverField runs once per field: if a
 * guest state flag is set, it calls the registered DrawSync callback through
 * dispatchPreservingContext, then polls interrupts. FrameSuffix carries a pending flag between its
 * two steps, so completeFieldTiming must run before finish, and finish is fatal otherwise. The
 * remaining functions are leaves bound to a Game's platform HLE: the GPU wait timeout, CD sync,
 * the SPU DMA callback exchange and the demo's movie routines.
 */
#include "game/frame_callbacks.h"

#include <fmt/format.h>

#include "game/disc_owners.h"
#include "game/guest_turns.h"
#include "runtime/cpu/guest_time.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/core/registers.h"
#include "runtime/psx/host/game.h"
#include "runtime/psx/platform/fatal.h"

namespace tvl {

namespace {
using namespace psx::cpu;  // register names

// The native BIOS's in-interrupt flag, set for one native field callback.
class CallbackGuard {
 public:
  // The in-interrupt flag stays set for the guard's whole lifetime. While it is set, deliverField
  // skips the field and dispatchPreservingContext refuses to deliver.
  explicit CallbackGuard(Hle& hle) : hle_(hle) { hle_.setInInterrupt(true); }
  ~CallbackGuard() { hle_.setInInterrupt(false); }
  CallbackGuard(const CallbackGuard&) = delete;
  CallbackGuard& operator=(const CallbackGuard&) = delete;

 private:
  Hle& hle_;
};
}  // namespace

void FrameCallbackOwner::deliverField(Core& core) {
  Game& game = boundGame(core, "tvl-field", "native field callback delivery requires a bound Game");
  // While a native callback is already running, the whole delivery is skipped, and that includes
  // the interrupt poll below.
  if (game.hle.inInterrupt()) return;
  // A zero state word means no guest state yet. In that case the callback is not dispatched, but
  // the interrupt poll still runs.
  const std::uint32_t state = core.mem_r32(core.regs[kGp] + 0x340);
  // Only a byte equal to exactly 1 dispatches. readWaitState treats any nonzero value at the same
  // offset as a pending DrawSync.
  if (state != 0 && core.mem_r8(state + 0x1D30) == 1) {
    dispatchPreservingContext(core, core.mem_r32(native::kDrawSyncCallbackWord), "DrawSyncCallback");
  }
  // Interrupts are polled only when the core has interrupt work pending.
  if ((core.pendingWork & Core::kWorkInterrupt) != 0) game.hle.irqPoll(&core);
}

void FrameCallbackOwner::dispatchPreservingContext(Core& core, std::uint32_t address, std::string_view name) {
  if (address == 0) return;
  // The KSEG bits are masked off and the address is rounded down to a 2 KiB page. For example,
  // 0x8004B3A4 becomes 0x0004B000, which lies inside [0x10000, 0x8D800), the resident text.
  const std::uint32_t page = (address & 0x1FFFFFFFu) & ~0x7FFu;
  if (page < native::kResidentText || page >= native::kResidentText + native::kResidentTextSize) {
    psx::fatalStop("tvl-field", fmt::format("{} 0x{:08X} is outside TVL's resident executable", name, address));
  }
  Game& game = boundGame(core, "tvl-field", "native field callback delivery requires a bound Game");
  // All registers are copied before the call and restored afterwards, so the callback leaves the
  // interrupted guest context unchanged.
  const auto saved = core.regs;
  if (game.hle.inInterrupt()) psx::fatalStop("tvl-field", "attempted nested native field callback delivery");
  {
    // The guard's scope closes before the registers are restored, so the flag is clear again by
    // the time the saved context is back.
    CallbackGuard guard(game.hle);
    guest::callToReturn(core, address, name);
  }
  core.regs = saved;
}

// This reads the guest words without running guest code. With a zero state word, drawSyncPending
// and phase keep their defaults, so frameSuffixStillWaiting answers false.
FrameSuffixWait FrameSuffix::readWaitState(Core& core) {
  FrameSuffixWait wait;
  const std::uint32_t gp = core.regs[kGp];
  wait.gameState = core.mem_r32(gp + 0x340);
  // The countdown word is read as signed, so a value of 0x80000000 or above counts as not
  // positive.
  wait.countdownPositive = static_cast<std::int32_t>(core.mem_r32(gp + 0x348)) > 0;
  if (wait.gameState != 0) {
    wait.drawSyncPending = core.mem_r8(wait.gameState + 0x1D30) != 0;
    wait.phase = core.mem_r32(wait.gameState + 0x1CE0);
  }
  return wait;
}

bool frameSuffixStillWaiting(const FrameSuffixWait& wait) {
  // Example: with a nonzero state, no DrawSync pending, a countdown of 3 and phase 2, the suffix
  // still waits. With phase 7 or higher it never waits.
  return wait.gameState != 0 && (wait.drawSyncPending || wait.countdownPositive) && wait.phase < 7;
}

bool FrameSuffix::waiting(Core& core) const { return frameSuffixStillWaiting(readWaitState(core)); }

// This is accepted only from the end-of-logic call site. It runs the displaced retail timing body,
// then applies the caller's following steps natively: it loads v1, stores v0 at register 20 plus
// 0x1CDC, and tests bit 0x1000. When that bit is set, ra is redirected to the frame suffix with a0
// = 0.
void FrameSuffix::completeFieldTiming(Core& core) {
  if (core.regs[kRa] != native::kFrameTimingEndOfLogic) {
    refuseUnexpectedRetailReturn("frame timing super", native::kFrameTimingEndOfLogic, core.regs[kRa]);
  }
  const std::uint32_t v0 = guest::callOriginalToReturn(core, native::kFrameTiming, "TVL frame timing");
  const std::uint32_t v1 = core.mem_r32(core.regs[kGp] + 0x340);
  core.regs[kV1] = v1;
  storeWord(core, core.regs[20] + 0x1CDC, v0);
  const std::uint32_t bit = core.mem_r32(v1 + 0x256C) & 0x1000u;
  core.regs[kV0] = bit;
  if (bit != 0) {
    core.regs[kRa] = native::kFrameSuffix;
    core.regs[kA0] = 0;
  }
  // Nine guest instructions are charged when the branch also sets ra and a0, seven otherwise.
  // pending_ is set in both cases.
  accountGuestInstructions(core, bit != 0 ? 9 : 7);
  pending_ = true;
}

// This runs the suffix until it reaches the main loop continuation. pending_ is cleared only after
// ra checks out, because refuseUnexpectedRetailReturn does not return.
void FrameSuffix::finish(Core& core) {
  if (!pending_) psx::fatalStop("tvl-frame", "frame suffix finished without an owned continuation");
  guest::callToContinuation(core, native::kFrameSuffix, native::kMainLoop, "TVL frame suffix");
  if (core.regs[kRa] != native::kMainLoop) {
    refuseUnexpectedRetailReturn("frame suffix", native::kMainLoop, core.regs[kRa]);
  }
  pending_ = false;
}

// The retail registration runs first. The SPU callback word is read afterwards, so the registry
// receives the value that body left behind.
void SpuDmaCallbackRegistration::service(Core& core) {
  guest::callOriginalToReturn(core, native::kDmaCallbackRegistration, "TVL DMACallback");
  Game& game = boundGame(core, "tvl-field", "the DMA callback registration requires a bound Game");
  game.dmaRegistry.exchange(psx::dma::DmaChannel::Spu, core.mem_r32(native::kSpuDmaCallbackWord));
}

void gpuTimeoutArm(Core& core) {
  // Example: at frame count 1000 the deadline is 1240. The poll counter is reset and v0 returns
  // the deadline.
  const std::uint32_t deadline = core.requireClock("GPU timeout").frameCount() + native::kGpuTimeoutFrames;
  storeWord(core, native::kGpuWaitDeadline, deadline);
  storeWord(core, native::kGpuWaitPolls, 0);
  core.regs[kV0] = deadline;
}

void gpuTimeoutCheck(Core& core) {
  const std::uint32_t field = core.requireClock("GPU timeout").frameCount();
  const std::uint32_t deadline = core.mem_r32(native::kGpuWaitDeadline);
  const std::uint32_t polls = core.mem_r32(native::kGpuWaitPolls);
  // The signed comparison keeps the test correct across frame-count wraparound. Polls are counted
  // only while the deadline has not passed.
  if (static_cast<std::int32_t>(deadline) >= static_cast<std::int32_t>(field)) {
    storeWord(core, native::kGpuWaitPolls, polls + 1);
    // The check returns 0 until the pre-increment count reaches kGpuTimeoutPolls. Once the field
    // passes the deadline, or the poll limit is hit, the call is fatal. Example: deadline 1240 at
    // field 1241 stops at once.
    if (polls < native::kGpuTimeoutPolls) {
      core.regs[kV0] = 0;
      return;
    }
  }
  psx::fatalStop("tvl-gpu-timeout", fmt::format("native GPU queue failed to drain: field={} deadline={} polls={}",
                                                field, deadline, polls));
}

void cdSync(Core& core) {
  const std::uint32_t result = core.regs[kA1];
  // A null result pointer in a1 is allowed. Otherwise its 8 bytes are zeroed, and v0 is 2 in every
  // case.
  if (result != 0) {
    for (std::uint32_t i = 0; i < 8; ++i) storeByte(core, result + i, 0);
  }
  core.regs[kV0] = 2;
}

// MovieStart (): the decoder's tables into the MDEC; v0 = display fields a frame.
void movieStart(Core& core) {
  Game& game = boundGame(core, "tvl-movie", "the movie routine requires a bound Game");
  core.regs[kV0] = game.fmv.start();
}

// MovieVlc (sectors, count, codes, capacity): v0 = the finished frame's code
// halfwords, 0 for none yet, -1 to stop the movie.
void movieVlc(Core& core) {
  Game& game = boundGame(core, "tvl-movie", "the movie routine requires a bound Game");
  // The cast keeps the signed result's bits, so -1 arrives in v0 as 0xFFFFFFFF.
  core.regs[kV0] = static_cast<std::uint32_t>(
      game.fmv.takeSectors(core.regs[kA0], core.regs[kA1], core.regs[kA2], core.regs[kA3]));
}

void bindLeaves(Game& game, std::span<const PlatformLeaf> leaves) {
  // Leaves are bound in span order, one stock binding per address.
  for (const PlatformLeaf& leaf : leaves) game.platformHle.bindStock(leaf.address, leaf.handler);
}

void bindPlatformLeaves(Game& game) {
  // All four addresses belong to the retail executable and are bound for every boot. The demo's
  // leaves are added separately.
  static constexpr std::array<PlatformLeaf, 4> kLeaves{{
      {native::kGpuTimeoutArm, &gpuTimeoutArm},
      {native::kGpuTimeoutCheck, &gpuTimeoutCheck},
      {native::kReadWithCallback, &readWithCompletionCallback},
      {native::kCdSync, &cdSync},
  }};
  bindLeaves(game, kLeaves);
}

}  // namespace tvl

/*
 * Replaces three startup waits with native code that replays a guest routine's stack frame and
 * helper calls, charges guest instruction counts, and stops at a frame boundary through
 * boundary_.request whenever the guest must wait. StartupResourceLoad's begin builds the frame and
 * records a continuation that resume later runs. StartupResourcePump moves from phase 1 to phase 2
 * across resumes and unwinds its frame in finish. StartupAudioWait records a continuation that
 * takeContinuation hands out. Each keeps nonzero state only while its wait is open, and opening a
 * second one is a fatal stop.
 */
#include "game/boot_owners.h"

#include "game/guest_turns.h"
#include "runtime/cpu/guest_time.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/core/registers.h"
#include "runtime/psx/platform/fatal.h"

namespace tvl {

namespace {
using namespace psx::cpu;  // register names
// MIPS register numbers of s2, s3 and s4.
constexpr unsigned kS2 = 18, kS3 = 19, kS4 = 20;
void charge(Core& core, std::uint32_t n) { accountGuestInstructions(core, n); }
}  // namespace

void StartupResourceLoad::begin(Core& core) {
  auto& r = core.regs;
  const std::uint32_t s = r[kSp];
  // Anything other than an all-ones word at sp+16 runs the original routine instead.
  if (core.mem_r32(s + 16) != 0xFFFFFFFFu) {
    guest::callOriginalToReturn(core, 0x80031FDC, "TVL boot-resource wait");
    return;
  }
  if (continuation_ != 0 || waited_ != 0) psx::fatalStop("tvl-frame", "nested state-zero resource waits are not supported");
  // Builds a 72-byte frame: s0 to s4 and ra are saved 4 to 24 bytes below the old sp, and a0 to a3
  // move into s0, s2, s4 and s3.
  r[kSp] = s - 72;
  storeWord(core, s - 20, r[kS1]);
  r[kS1] = core.mem_r32(s + 16);
  storeWord(core, s - 24, r[kS0]);
  r[kS0] = r[kA0];
  storeWord(core, s - 16, r[kS2]);
  r[kS2] = r[kA1];
  storeWord(core, s - 8, r[kS4]);
  r[kS4] = r[kA2];
  storeWord(core, s - 12, r[kS3]);
  r[kS3] = r[kA3];
  storeWord(core, s - 4, r[kRa]);
  charge(core, 13);
  if (r[kS4] == 0) {
    r[kRa] = 0x80032018;
    charge(core, 2);
    guest::callToReturn(core, 0x8003E978, "TVL pre-resource-wait helper");
  }
  r[kV0] = 0xFFFFFFFEu;
  charge(core, 3);
  r[kA0] = r[kS0];
  r[kA1] = 3;
  r[kA2] = r[kS2];
  r[kA3] = r[kS4];
  r[kV0] = 3;
  // Fills a record from s - 56 to s - 28; its address at s - 48 becomes a0 for the commit call.
  storeWord(core, s - 48, r[kS0]);
  storeHalf(core, s - 44, 0);
  storeHalf(core, s - 42, 3);
  storeWord(core, s - 40, r[kA2]);
  storeWord(core, s - 56, r[kS3]);
  r[kRa] = 0x80032054;
  storeWord(core, s - 52, 0);
  charge(core, 12);
  const std::uint32_t setup = guest::callToReturn(core, 0x800321B4, "TVL resource setup");
  storeWord(core, s - 36, setup);
  r[kV0] = core.mem_r32(r[kS3]);
  r[kA0] = s - 48;
  storeWord(core, s - 28, 0);
  r[kRa] = 0x8003206C;
  storeWord(core, s - 32, r[kV0]);
  charge(core, 6);
  guest::callToReturn(core, 0x80031EE4, "TVL resource commit");
  r[kRa] = 0x80032074;
  r[kA0] = 2;
  charge(core, 2);
  // Resume picks up from here after the boundary; waited_ is consumed once by consumeWaitedField.
  continuation_ = 0x80032074;
  waited_ = 1;
  boundary_.request(core);
}

bool StartupResourceLoad::consumeWaitedField() {
  if (waited_ == 0) return false;
  --waited_;
  return true;
}

void StartupResourceLoad::resume(Core& core) {
  const std::uint32_t continuation = continuation_;
  continuation_ = 0;
  // sp + 68 is the ra slot saved at old sp - 4, since the frame is 72 bytes.
  const std::uint32_t ret = core.mem_r32(core.regs[kSp] + 68);
  if (ret != 0x800336F8 && ret != 0x8003C8D4 && ret != 0x8003C984) {
    refuseUnexpectedRetailReturn("state-zero resource wait", 0x8003C8D4, ret);
  }
  guest::callToContinuation(core, continuation, ret, "TVL resource-wait suffix");
  // This caller needs one more hop, which must return to 0x8003CC98 before dispatching there; a
  // boundary during the hop is passed on instead.
  if (ret == 0x800336F8) {
    const ExecutionResult hop = guest::dispatchHop(core, 0x800336F8, 0x8003CC98);
    if (!hop.returned()) {
      guest::propagateFrameBoundary(core, hop, "TVL race resource caller");
      return;
    }
    if (core.regs[kRa] != 0x8003CC98) {
      refuseUnexpectedRetailReturn("state-zero race resource suffix", 0x8003CC98, core.regs[kRa]);
    }
    guest::propagateFrameBoundary(core, guest::dispatch(core, 0x8003CC98), "TVL race resource continuation");
    return;
  }
  guest::propagateFrameBoundary(core, guest::dispatch(core, ret), "TVL resource continuation");
}

void StartupResourcePump::begin(Core& core) {
  auto& r = core.regs;
  const std::uint32_t s = r[kSp];
  if (r[kRa] != 0x8003C8FC) refuseUnexpectedRetailReturn("state-zero resource pump", 0x8003C8FC, r[kRa]);
  if (phase_ != 0) psx::fatalStop("tvl-frame", "nested state-zero resource pumps are not supported");
  // The 32-byte frame stores the caller's ra at s - 8, which finish reads back at sp + 24.
  r[kSp] = s - 32;
  r[kA0] = 33;
  storeWord(core, s - 8, 0x8003C8FC);
  storeByte(core, r[kGp] + 0x8C8, 0);
  r[kRa] = 0x8002DD3C;
  r[kA1] = s - 16;
  charge(core, 6);
  guest::callToReturn(core, 0x800297A0, "TVL resource-pump begin");
  phase_ = 1;
  resume(core);
}

// True only when serviced work left a boundary pending; the poll then waits for the next resume.
bool StartupResourcePump::servePendingWork(Core& core) {
  if (core.pendingWork != 0) {
    psx::cpu::servicePendingWork(core);
    if (boundary_.pending(core)) return true;
  }
  return false;
}

// Phase 1 polls resources and, once they commit, falls straight into the commit poll; phase 2
// retries only the commit poll.
void StartupResourcePump::resume(Core& core) {
  if (phase_ == 1) {
    pollResources(core);
    if (phase_ != 2) return;
  } else if (phase_ != 2) {
    psx::fatalStop("tvl-frame", "state-zero resource pump resumed without a measured phase");
  }
  pollCommit(core);
}

void StartupResourcePump::pollCommit(Core& core) {
  if (servePendingWork(core)) return;
  core.regs[kRa] = 0x8002DD5C;
  charge(core, 2);
  const std::uint32_t v0 = guest::callToReturn(core, 0x80029CA4, "TVL resource-pump commit poll");
  charge(core, 2);
  // Nonzero finishes the pump; zero requests a boundary and polls again on the next resume.
  if (v0 != 0) {
    finish(core);
  } else {
    boundary_.request(core);
  }
}

void StartupResourcePump::pollResources(Core& core) {
  if (servePendingWork(core)) return;
  core.regs[kRa] = 0x8002DD44;
  charge(core, 2);
  const std::uint32_t v0 = guest::callToReturn(core, 0x800293B8, "TVL resource-pump poll");
  charge(core, 2);
  if (v0 == 0) {
    boundary_.request(core);
    return;
  }
  core.regs[kRa] = 0x8002DD54;
  core.regs[kA0] = 28;
  charge(core, 2);
  guest::callToReturn(core, 0x80029C40, "TVL resource-pump commit");
  phase_ = 2;
}

void StartupResourcePump::finish(Core& core) {
  auto& r = core.regs;
  r[kRa] = core.mem_r32(r[kSp] + 24);
  r[kSp] += 32;
  charge(core, 4);
  // Reset before the return check so a later begin is allowed.
  phase_ = 0;
  if (r[kRa] != 0x8003C8FC) refuseUnexpectedRetailReturn("state-zero resource-pump suffix", 0x8003C8FC, r[kRa]);
  guest::propagateFrameBoundary(core, guest::dispatch(core, 0x8003C8FC), "TVL resource-pump continuation");
}

void StartupAudioWait::service(Core& core) {
  // ra is read before the call, which can set it.
  const std::uint32_t ra = core.regs[kRa];
  guest::callOriginalToReturn(core, 0x8001D06C, "TVL startup-audio service");
  // A wait opens only for that caller and only while the word at 0x8008D708 is nonzero.
  if (ra != 0x8003C94C || core.mem_r32(0x8008D708) == 0) return;
  if (continuation_ != 0) psx::fatalStop("tvl-frame", "nested state-zero audio waits are not supported");
  continuation_ = 0x8003C94C;
  boundary_.request(core);
}

// Returns 0 when no wait is open, and clears the continuation so it is taken only once.
std::uint32_t StartupAudioWait::takeContinuation() {
  const std::uint32_t c = continuation_;
  continuation_ = 0;
  return c;
}

}  // namespace tvl

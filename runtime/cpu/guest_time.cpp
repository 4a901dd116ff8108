/*
 * Turns executed guest instructions into ticks on the machine clock, raises the host-turn bit when
 * a display-field deadline passes, and feeds the spin detector. servicePendingWork runs between
 * recompiler runs: it serves the host turn first, then the interrupt poll. HostTurnClock works as
 * follows: arm sets the period and the first deadline, requestWhenDue flags a due turn, and
 * service runs the handler with the register file restored afterwards. Both service and
 * onDisplayField move the deadline forward. Syscalls go to the owning machine unless the
 * side-effect journal declines them.
 */
#include "runtime/cpu/guest_time.h"

#include <atomic>
#include <limits>

#include "ostrel/log.h"
#include "runtime/cpu/machine_access.h"
#include "runtime/cpu/side_effect_journal.h"
#include "runtime/psx/config/settings.h"
#include "runtime/psx/core/machine_owner.h"
#include "runtime/psx/frame/emulated_time.h"
#include "runtime/psx/platform/spin_detector.h"

namespace psx::cpu {

namespace {

// fetch_or and fetch_and on pendingWork through this view are atomic read-modify-writes.
std::atomic_ref<std::uint32_t> pendingWord(Core& core) { return std::atomic_ref<std::uint32_t>(core.pendingWork); }

// Without a clock the time reads 0, so an arm then sets the deadline to exactly one period.
std::uint64_t now(const Core& core) {
  const psx::frame::Timing* clock = detail::machineClock(core);
  return clock != nullptr ? clock->emulatedCpuTicks() : 0;
}

// The registers the "pollregs" channel watches across a pending-work service.
constexpr std::uint32_t kPollRegs[] = {29, 30, 28, 16, 17, 18, 19, 20, 21, 22, 23};

}  // namespace

void HostTurnClock::arm(Core& core, Handler handler, std::uint32_t rateMillihertz) {
  if (handler == nullptr || rateMillihertz == 0) {
    ostrel::error("hostturn", "refusing to arm: a null handler or a zero field rate ({} mHz)", rateMillihertz);
    return;
  }
  if (armed()) {
    ostrel::warn("hostturn", "core={} already has a host clock; ignoring the second arm",
                 static_cast<const void*>(&core));
    return;
  }
  handler_ = handler;
  period_ = psx::frame::displayFieldCpuTicks(1, 1, rateMillihertz);
  deadline_ = now(core) + period_;
  // The rate is in millihertz: 59940 logs as "59.940 Hz".
  ostrel::info("hostturn", "host turn armed at {}.{:03} Hz: one field per {} guest ticks", rateMillihertz / 1000,
               rateMillihertz % 1000, period_);
}

void HostTurnClock::reset() { *this = HostTurnClock{}; }

void HostTurnClock::rearm(Core& core) { deadline_ = now(core) + period_; }

void HostTurnClock::requestWhenDue(Core& core) {
  if (!armed()) return;
  const std::uint64_t t = now(core);
  if (t < deadline_) return;
  // fetch_or returns the old bits, so the debug line appears once, on the clear-to-set transition,
  // not on every later batch while overdue.
  const std::uint32_t before = pendingWord(core).fetch_or(Core::kWorkHostTurn);
  if ((before & Core::kWorkHostTurn) == 0 && ostrel::channel_on("hostturn")) {
    ostrel::debug("hostturn", "field due: now={} deadline={} (overrun {} ticks)", t, deadline_, t - deadline_);
  }
}

std::uint64_t HostTurnClock::ticksUntilDue(const Core& core) const {
  // Unarmed reads as the largest value, and overdue reads as 0.
  if (!armed()) return std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t t = now(core);
  return deadline_ > t ? deadline_ - t : 0;
}

void HostTurnClock::onDisplayField(Core& core) {
  if (!armed()) return;
  deadline_ = now(core) + period_;
  // A field that arrives by itself cancels a requested turn and pushes the deadline a full period
  // from now.
  pendingWord(core).fetch_and(~Core::kWorkHostTurn);
}

void HostTurnClock::service(Core& core) {
  psx::MachineOwner* owner = core.owner();
  // Here, and in the nested case, the bit stays set, so the turn is retried at a later service.
  if (owner == nullptr || !owner->canDispatchInterrupt()) return;
  if (armed() && nested_) {
    ostrel::debug("hostturn", "turn deferred: nested inside the handler at pc=0x{:08X}", core.regs[kPc]);
    return;
  }
  pendingWord(core).fetch_and(~Core::kWorkHostTurn);
  // When unarmed, the bit is cleared and no handler runs.
  if (!armed()) return;
  {
    // The register image is the same after the turn, whatever the handler did (also when it throws).
    struct Restore {
      Core& core;
      bool& nested;
      std::array<std::uint32_t, kRegisterFileWords> saved;
      ~Restore() {
        core.regs = saved;
        nested = false;
      }
    } restore{core, nested_, core.regs};
    nested_ = true;
    handler_(core);
  }
  const std::uint64_t t = now(core);
  // The deadline moves only if it is still due, because the handler may already have moved it
  // through onDisplayField. Rebasing on now, rather than adding to the old deadline, keeps an
  // overrun from causing back-to-back turns.
  if (deadline_ <= t) deadline_ = t + period_;
  ostrel::debug("hostturn", "turn served at pc=0x{:08X}: now={} next deadline={} pending=0x{:X}", core.regs[kPc], t,
                deadline_, core.pendingWork);
}

void accountGuestInstructions(Core& core, std::uint32_t n) {
  // While the journal withholds guest time, neither the clock nor the spin detector sees these
  // instructions.
  if (core.journal != nullptr && core.journal->withholdsGuestTime()) return;
  psx::frame::Timing* clock = detail::machineClock(core);
  if (clock == nullptr) return;
  clock->advanceGuestInstructionTicks(n);
  core.hostTurnClock.requestWhenDue(core);
  const long window = psx::config::spin_ticks();
  const long runs = psx::config::spin_runs();
  // A non-positive tick window becomes 0. The fault reports the whole span watched: instructions
  // per sample times consecutive samples.
  const psx::platform::SpinLimits limits{window > 0 ? static_cast<std::uint64_t>(window) : 0,
                                         static_cast<std::int32_t>(runs)};
  const psx::platform::SpinSample sample{core.regs[kPc], (core.pendingWork & Core::kWorkHostTurn) != 0, n};
  if (psx::platform::sampleSpinDetector(core.spinDetector, sample, limits)) {
    psx::platform::spinFault(core.spinDetector.anchorPc, core.regs[kPc],
                             limits.instructionsPerSample * static_cast<std::uint64_t>(limits.consecutiveSamples));
  }
}

void servicePendingWork(Core& core) {
  // The pollregs channel snapshots the saved and frame registers and the stack pointer, then logs
  // each one the service changed.
  if (core.journal != nullptr && !core.journal->admitPendingWork()) return;
  const bool watch = ostrel::channel_on("pollregs");
  std::array<std::uint32_t, std::size(kPollRegs)> before{};
  if (watch) {
    for (std::size_t i = 0; i < before.size(); ++i) before[i] = core.regs[kPollRegs[i]];
  }
  if ((core.pendingWork & Core::kWorkHostTurn) != 0) core.hostTurnClock.service(core);
  if ((core.pendingWork & Core::kWorkInterrupt) != 0) {
    if (psx::MachineOwner* owner = core.owner()) owner->irqPoll();
  }
  if (watch) {
    for (std::size_t i = 0; i < before.size(); ++i) {
      const std::uint32_t r = kPollRegs[i];
      if (core.regs[r] != before[i]) {
        ostrel::error("pollregs", "pending-work service clobbered {} at pc=0x{:08X}: 0x{:08X} -> 0x{:08X}",
                      kGprNames[r], core.regs[kPc], before[i], core.regs[r]);
      }
    }
  }
}

void handleBreak(Core&, std::uint32_t code) { ostrel::info("break", "code {}", code); }

int handleSyscall(Core& core, std::uint32_t pc) {
  psx::MachineOwner* owner = core.owner();
  // Without an owner the result is 2. A syscall the journal does not admit is reported as served
  // (0) without reaching the owner.
  if (owner == nullptr) return 2;
  const std::uint32_t code = core.regs[kA0];
  if (core.journal != nullptr && !core.journal->admitSyscall(code, pc)) return 0;
  return owner->serveSyscall(code, pc);
}

}  // namespace psx::cpu

/*
 * Names the exit reasons, derives turn budgets from the machine clock, and keeps the single
 * pending exit request that native code posts and the executor later consumes. Posting through
 * requestExecutionExit also asks the executor to stop at its next flag check. The first request
 * holds until consume takes it. An Unsuspendable scope swaps in an explicit budget, which both
 * budget helpers then return.
 */
#include "runtime/cpu/execution_control.h"

#include "ostrel/log.h"
#include "runtime/cpu/dynarec_executor.h"
#include "runtime/cpu/machine_access.h"
#include "runtime/psx/frame/emulated_time.h"

namespace psx::cpu {

std::string_view executionExitName(ExecutionExitReason reason) {
  switch (reason) {
    case ExecutionExitReason::guest_return: return "guest-return";
    case ExecutionExitReason::budget_exhausted: return "budget-exhausted";
    case ExecutionExitReason::host_service: return "host-service";
    case ExecutionExitReason::interrupt_or_exception: return "interrupt-or-exception";
    case ExecutionExitReason::frame_boundary: return "frame-boundary";
    case ExecutionExitReason::cooperative_yield: return "cooperative-yield";
    case ExecutionExitReason::process_exit: return "process-exit";
    case ExecutionExitReason::fault: return "fault";
  }
  return "invalid";
}

// Without a clock the NTSC field rate is used, and both ticks and host dispatches get one field's
// tick count.
ExecutionBudget ExecutionBudget::currentTurn(const Core& core) {
  if (const auto& forced = core.executionControl().explicitBudget()) return *forced;
  const psx::frame::Timing* clock = detail::machineClock(core);
  const psx::frame::DisplayFieldRate rate = clock != nullptr ? clock->displayFieldRate() : psx::frame::kNtscFieldRate;
  const std::uint64_t ticks = psx::frame::displayFieldCpuTicks(1, 1, rate.millihertz());
  return {ticks, ticks};
}

ExecutionBudget ExecutionBudget::untilFieldEdge(const Core& core) {
  const psx::frame::Timing* clock = detail::machineClock(core);
  // The trim to the field edge applies only to unforced turns with a clock; every other case gets
  // the full currentTurn budget.
  if (core.executionControl().explicitBudget() || clock == nullptr) return currentTurn(core);
  const std::uint64_t ticks = clock->ticksToNextField();
  return {ticks, ticks};
}

ExecutionControl::ExecutionControl() = default;
ExecutionControl::~ExecutionControl() = default;

bool ExecutionControl::request(ExecutionResult result) {
  // A later request never overwrites the first, and the false return tells requestExecutionExit to
  // skip the stop.
  if (pending_) return false;
  pending_ = std::move(result);
  return true;
}

std::optional<ExecutionResult> ExecutionControl::consume(std::uint32_t pc, std::uint64_t cycles) {
  if (!pending_) return std::nullopt;
  ExecutionResult result = std::move(*pending_);
  pending_.reset();
  // Requests are posted with the cycles known at that moment (0 from requestExecutionExit), so the
  // executor adds what it ran; a pc of 0 means the point where execution stopped.
  result.cycles += cycles;
  if (result.pc == 0) result.pc = pc;
  return result;
}

ExecutionControl::Unsuspendable::Unsuspendable(ExecutionControl& control, ExecutionBudget budget)
    : control_(control), previous_(control.explicit_) {
  control.explicit_ = budget;
}

ExecutionControl::Unsuspendable::~Unsuspendable() { control_.explicit_ = previous_; }

void requestExecutionExit(Core& core, ExecutionExitReason reason) {
  requestExecutionExit(core, ExecutionResult{reason, 0, 0, {}});
}

void requestExecutionExit(Core& core, ExecutionResult result) {
  // Only a stored request stops the executor, so a duplicate leaves the earlier request in charge.
  if (core.executionControl().request(std::move(result))) core.dynarecExecutor().requestStop();
}

bool completeOrPropagate(Core& core, ExecutionResult result) {
  // Any other exit becomes the pending request, so the enclosing execution stops and reports the
  // same reason.
  if (result.returned()) return true;
  requestExecutionExit(core, std::move(result));
  return false;
}

bool requireGuestReturn(const ExecutionResult& result, std::string_view caller) {
  if (result.returned()) return true;
  ostrel::error("executor",
                "{} required a completed guest call, but execution exited as {} at 0x{:08X} after {} cycles: {}",
                caller, executionExitName(result.reason), result.pc, result.cycles, result.message);
  return false;
}

}  // namespace psx::cpu

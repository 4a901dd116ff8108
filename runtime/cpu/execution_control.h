// How one execution of guest code ends and what bounds it, and the pending exit
// request through which native code running inside an execution asks the
// executor to stop at its next stop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class Core;

namespace psx::cpu {

enum class ExecutionExitReason : std::uint8_t {
  guest_return = 0,
  budget_exhausted = 1,
  host_service = 2,
  interrupt_or_exception = 3,
  frame_boundary = 4,
  cooperative_yield = 5,
  process_exit = 6,
  fault = 7,
};

// "guest-return" ... "fault"; "invalid" for any other value.
std::string_view executionExitName(ExecutionExitReason reason);

struct ExecutionResult {
  ExecutionExitReason reason = ExecutionExitReason::guest_return;
  std::uint32_t pc = 0;       // where guest execution stopped or is to resume
  std::uint64_t cycles = 0;   // guest instructions executed
  std::string message;        // empty for a plain return

  bool returned() const { return reason == ExecutionExitReason::guest_return; }
};

struct ExecutionBudget {
  std::uint64_t ticks = 0;          // guest instructions, one per CPU tick
  std::uint64_t hostDispatches = 0;  // host services the execution may dispatch

  // The explicit budget when one is in force, else one display field.
  static ExecutionBudget currentTurn(const Core& core);
  // Without an explicit budget and with a clock: the ticks to the next field edge.
  static ExecutionBudget untilFieldEdge(const Core& core);
};

// A member of Core: at most one pending exit request (the first wins) and an
// optional explicit turn budget.
class ExecutionControl {
 public:
  ExecutionControl();
  ~ExecutionControl();
  ExecutionControl(const ExecutionControl&) = delete;
  ExecutionControl& operator=(const ExecutionControl&) = delete;

  // Stores the request when none is pending; false when an earlier one was kept.
  bool request(ExecutionResult result);
  // Takes the pending request, adding cycles and filling a pc of 0 with `pc`.
  std::optional<ExecutionResult> consume(std::uint32_t pc, std::uint64_t cycles);
  const std::optional<ExecutionResult>& pending() const { return pending_; }
  const std::optional<ExecutionBudget>& explicitBudget() const { return explicit_; }

  // Imposes a budget on every guest call made while it lives; scopes nest.
  class Unsuspendable {
   public:
    Unsuspendable(ExecutionControl& control, ExecutionBudget budget);
    ~Unsuspendable();
    Unsuspendable(const Unsuspendable&) = delete;
    Unsuspendable& operator=(const Unsuspendable&) = delete;

   private:
    ExecutionControl& control_;
    std::optional<ExecutionBudget> previous_;
  };

 private:
  std::optional<ExecutionResult> pending_;
  std::optional<ExecutionBudget> explicit_;
};

// Posts a request (pc 0, cycles 0) and asks the executor to stop; nothing when
// one is pending.
void requestExecutionExit(Core& core, ExecutionExitReason reason);
void requestExecutionExit(Core& core, ExecutionResult result);
// True for guest-return; anything else becomes the pending request.
bool completeOrPropagate(Core& core, ExecutionResult result);
// True for guest-return; otherwise logs why the caller cannot go on.
bool requireGuestReturn(const ExecutionResult& result, std::string_view caller);

}  // namespace psx::cpu

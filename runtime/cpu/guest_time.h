// Guest time: how executed guest instructions become device time on the
// machine's clock (one instruction, one CPU tick), the pending-work service
// between recompiler runs, and the host-turn clock that can hand the host one
// turn per display field from inside a long guest execution.
#pragma once

#include <cstdint>

#include "runtime/psx/core/host_turn_clock.h"

class Core;

namespace psx::cpu {

// The instructions of one recompiler run already handed to the clock.
class SegmentClockLedger {
 public:
  void beginSegment(std::uint64_t total) {
    start_ = total;
    committed_ = 0;
  }
  // The instructions new since the last commit (as u32); 0 when none.
  std::uint32_t commitThrough(std::uint64_t total) {
    const std::uint64_t elapsed = total > start_ ? total - start_ : 0;
    if (elapsed <= committed_) return 0;
    const std::uint64_t fresh = elapsed - committed_;
    committed_ = elapsed;
    return static_cast<std::uint32_t>(fresh);
  }
  // Of the r instructions run in the segment, those no commit covered.
  std::uint64_t uncommitted(std::uint64_t ran) const { return ran < committed_ ? 0 : ran - committed_; }

 private:
  std::uint64_t start_ = 0;
  std::uint64_t committed_ = 0;
};

// Advances the machine's clock by n guest instructions, then asks for a host
// turn when due and feeds the spin detector. The Core must have a clock.
void accountGuestInstructions(Core& core, std::uint32_t n);
// Serves the host turn and the interrupt poll that pending work asks for.
void servicePendingWork(Core& core);
// Logs the 20-bit code of a BREAK instruction on channel "break".
void handleBreak(Core& core, std::uint32_t code);
// The syscall at pc (function code in a0): 0 served (resume at pc + 4), 1 a code
// that is not served, 2 no owning machine.
int handleSyscall(Core& core, std::uint32_t pc);

}  // namespace psx::cpu

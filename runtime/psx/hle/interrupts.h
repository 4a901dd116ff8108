// The pieces of interrupt delivery that other native code shares: entering a
// guest handler's saved context, running the custom exception exit, leaving it
// through ReturnFromException, and the COP0 bookkeeping of a syscall.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "runtime/psx/core/registers.h"

class Core;

namespace psx::cpu {
struct ExecutionResult;
}

namespace psx::hle {

// For a non-zero jump buffer: sp, fp, s0 to s7 and gp from it; true.
bool enterInterruptHandlerContext(Core* core, std::uint32_t buffer);

// Runs guest code from the buffer's ra: 1 when ReturnFromException ended it,
// 2 when it returned by itself, 3 when it ended otherwise (and stops the slice).
using CustomExitRun = std::function<int(Core* core, std::uint32_t ra)>;

// 0 when the buffer or its ra word is 0; otherwise loads its context, sets v0 = 1
// and answers what the run answers.
int dispatchInterruptCustomExit(Core* core, std::uint32_t buffer, const CustomExitRun& run);

// B0:0x17: ends the running custom exit through an exit request of its own;
// fatal when no custom exit is running.
void returnFromException(Core& core, bool active);
// Whether an execution was ended by ReturnFromException.
bool isReturnFromException(const psx::cpu::ExecutionResult& result);

}  // namespace psx::hle

namespace psx::syscall_exception {

using Cop0 = std::array<std::uint32_t, psx::cpu::kCop0Words>;

// EPC = pc; the interrupt and mode pairs of SR pushed; Cause = syscall.
void enter(Cop0& cop0, std::uint32_t pc);
// SR bit 2: interrupts enabled after the return.
void setReturnInterruptEnabled(Cop0& cop0, bool on);
// The SR pairs popped.
void leave(Cop0& cop0);

}  // namespace psx::syscall_exception

// Interrupt delivery: owed DMA callbacks, the SysEnqIntRP chain, the native CD
// library's completions and the custom exception exit, each run as interrupt
// code; and the critical-section syscalls.
#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "runtime/cpu/execution_control.h"
#include "runtime/cpu/guest_call.h"
#include "runtime/cpu/image_catalog.h"
#include "runtime/psx/cd/cd_controller.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/core/machine_owner.h"
#include "runtime/psx/frame/timing.h"
#include "runtime/psx/hle/hle.h"
#include "runtime/psx/hle/interrupts.h"
#include "runtime/psx/hle/platform_hle.h"
#include "runtime/psx/platform/fatal.h"

namespace {

using namespace psx::cpu;
using psx::hle::kExceptionStackTop;
using psx::hle::kReturnSentinel;

// The irq channel's on() also gates countDecline, so decline counting costs nothing while it is
// off.
const ostrel::Channel kIrq{"irq"};
const ostrel::Channel kDmaIrq{"dmairq"};

// The message that marks the exit request posted by ReturnFromException.
constexpr std::string_view kReturnFromException = "B0:0x17 ReturnFromException";

// Runs guest code at address with no arguments, under the current turn's execution budget.
ExecutionResult runGuest(Core& core, std::uint32_t address) {
  return dispatchGuestWithArguments(core, address, std::span<const std::uint32_t>{}, ExecutionBudget::currentTurn(core));
}

}  // namespace

namespace psx::hle {

// Buffer layout read here: sp at +4, fp at +8, s0 to s7 at +12 through +40, gp at +44. Word 0
// holds the ra that dispatchInterruptCustomExit reads. A zero buffer leaves the registers
// unchanged.
bool enterInterruptHandlerContext(Core* core, std::uint32_t buffer) {
  if (buffer == 0) return false;
  core->regs[kSp] = core->mem_r32(buffer + 4);
  core->regs[kFp] = core->mem_r32(buffer + 8);
  for (std::uint32_t i = 0; i < 8; ++i) core->regs[kS0 + i] = core->mem_r32(buffer + 12 + 4 * i);
  core->regs[kGp] = core->mem_r32(buffer + 44);
  return true;
}

int dispatchInterruptCustomExit(Core* core, std::uint32_t buffer, const CustomExitRun& run) {
  if (buffer == 0) return 0;
  const std::uint32_t ra = core->mem_r32(buffer);
  if (ra == 0) return 0;
  enterInterruptHandlerContext(core, buffer);
  // The code resumed at the buffer's ra sees v0 = 1.
  core->regs[kV0] = 1;
  return run(core, ra);
}

bool isReturnFromException(const ExecutionResult& result) {
  // Both the reason and the exact message must match, so other interrupt_or_exception exits are
  // not taken for B0:0x17.
  return result.reason == ExecutionExitReason::interrupt_or_exception && result.message == kReturnFromException;
}

void returnFromException(Core& core, bool active) {
  if (!active) psx::fatalStop("irq", "B0:0x17 ReturnFromException called without an active custom exit");
  ExecutionResult exit;
  exit.reason = ExecutionExitReason::interrupt_or_exception;
  exit.message = std::string(kReturnFromException);
  requestExecutionExit(core, std::move(exit));
}

}  // namespace psx::hle

namespace psx::syscall_exception {

void enter(Cop0& cop0, std::uint32_t pc) {
  cop0[kCop0Epc] = pc;
  const std::uint32_t sr = cop0[kCop0Sr];
  // SR's low six bits hold three interrupt-enable/mode pairs. The current and previous pairs shift
  // up into previous and old, and the current pair clears: a low byte of 0x05 becomes 0x14.
  cop0[kCop0Sr] = (sr & ~0x3Fu) | ((sr & 0xF) << 2);
  // Cause keeps bits 8 to 15 and takes exception code 8, the syscall code, in bits 2 to 6.
  cop0[kCop0Cause] = (cop0[kCop0Cause] & 0xFF00u) | (8u << 2);
}

void setReturnInterruptEnabled(Cop0& cop0, bool on) {
  if (on) {
    // Bit 2 is the previous interrupt-enable bit, which leave pops into the current pair.
    cop0[kCop0Sr] |= 4u;
  } else {
    cop0[kCop0Sr] &= ~4u;
  }
}

void leave(Cop0& cop0) {
  const std::uint32_t sr = cop0[kCop0Sr];
  // The pairs shift back down: a low byte of 0x14 gives a low nibble of 0x5. Bits 4 and 5, the old
  // pair, stay as they were.
  cop0[kCop0Sr] = (sr & ~0xFu) | ((sr >> 2) & 0xF);
}

}  // namespace psx::syscall_exception

// --- The chain. ---

void Hle::irqEnq(std::uint32_t priority, std::uint32_t element) {
  if (element == 0) return;
  // Dequeuing first makes re-registering an element move it instead of duplicating it.
  irqDeq(element);
  if (chainCount_ >= kChainMax) {
    ostrel::warn("irq",
                 "interrupt chain full ({}) — dropping elem 0x{:08X}. Raise IRQ_CHAIN_MAX; a silently dropped handler "
                 "is an interrupt that never gets serviced.",
                 kChainMax, element);
    return;
  }
  std::size_t at = 0;
  while (at < chainCount_ && chainPriorities_[at] <= priority) ++at;
  // The tail shifts up one place; the full-chain check above keeps index chainCount_ inside the
  // arrays.
  for (std::size_t i = chainCount_; i > at; --i) {
    chainElements_[i] = chainElements_[i - 1];
    chainPriorities_[i] = chainPriorities_[i - 1];
  }
  chainElements_[at] = element;
  chainPriorities_[at] = priority;
  ++chainCount_;
  ostrel::info("irq", "registered interrupt element 0x{:08X} prio={} (chain now {})", element, priority, chainCount_);
}

void Hle::irqDeq(std::uint32_t element) {
  // Only the first match is removed; irqEnq keeps elements unique.
  for (std::size_t i = 0; i < chainCount_; ++i) {
    if (chainElements_[i] != element) continue;
    for (std::size_t k = i; k + 1 < chainCount_; ++k) {
      chainElements_[k] = chainElements_[k + 1];
      chainPriorities_[k] = chainPriorities_[k + 1];
    }
    --chainCount_;
    // The vacated slot is zeroed, so slots past the count are saved as zero.
    chainElements_[chainCount_] = 0;
    chainPriorities_[chainCount_] = 0;
    return;
  }
}

// --- Interrupt code. ---

Hle::InterruptScope::InterruptScope(Hle& hle, Core& core)
    : hle_(hle), core_(core), saved_(core.regs), savedFlag_(hle.inInterrupt_) {
  // The exception stack is entered only by the outermost scope; nested scopes keep the running sp.
  hle_.inInterrupt_ = 1;
  if (savedFlag_ == 0) enterExceptionStack(core_);
}

Hle::InterruptScope::~InterruptScope() {
  // The whole register file comes back, so nothing a handler writes to registers leaks into the
  // interrupted code.
  core_.regs = saved_;
  hle_.inInterrupt_ = savedFlag_;
}

void Hle::enterExceptionStack(Core& core) {
  core.regs[kSp] = kExceptionStackTop;
  core.regs[kRa] = kReturnSentinel;
}

ExecutionResult Hle::runAsInterrupt(Core& core, std::uint32_t address) {
  InterruptScope scope(*this, core);
  return runGuest(core, address);
}

bool Hle::canDispatchInterrupt(const Core& core) const {
  return irqEnabled_ != 0 && inInterrupt_ == 0 && core.nativeEntry == 0;
}

bool Hle::irqDeliverable(Core&, bool extra) const {
  return (istat_ & imask_) != 0 && (extra || customExit_ != 0 || chainCount_ != 0);
}

void Hle::disarmIrqGateIfIdle(Core& core, bool extra) {
  // Owed DMA callbacks keep the gate armed whatever the interrupt state.
  if (core.dma.owedCallbacks != 0) return;
  if ((istat_ & imask_) != 0 && (extra || chainCount_ != 0 || customExit_ != 0)) return;
  core.pendingWork &= ~Core::kWorkInterrupt;
}

void Hle::countDecline(const Core&) {
  if (!kIrq.on()) return;
  // Each decline counts under the first reason that holds: critical section, then nesting, then
  // transient.
  if (irqEnabled_ == 0) {
    ++declineCritical_;
  } else if (inInterrupt_ != 0) {
    ++declineNested_;
  } else {
    ++declineTransient_;
  }
  const std::uint32_t sum = declineCritical_ + declineNested_ + declineTransient_;
  // A report goes out on every 200000th decline, at most six times.
  if (sum % 200000 == 0 && declineReports_ < 6) {
    ++declineReports_;
    ostrel::info("irq", "delivery declined {} times: critical-section={} nested={} transient={} (irq_enabled={} now)",
                 sum, declineCritical_, declineNested_, declineTransient_, irqEnabled_);
  }
}

void Hle::reportUnloadedEntry(Core& core, std::uint32_t element, std::string_view what, std::uint32_t address,
                              std::uint32_t wordAddress) {
  // Only addresses that resolve to no loaded code image are logged.
  if (core.imageCatalog().resolve(address)) return;
  ostrel::error("irq", "interrupt element 0x{:08X} has {} 0x{:08X} at [0x{:08X}] in no loaded code image; mask=0x{:08X}",
                element, what, address, wordAddress, core.mem_r32(element));
}

void Hle::deliverOwedDmaCallbacks(Core& core, bool& stop) {
  for (std::uint32_t n = 0; n < psx::dma::kChannels; ++n) {
    if ((core.dma.owedCallbacks & (1u << n)) == 0) continue;
    const auto channel = static_cast<psx::dma::DmaChannel>(n);
    std::uint32_t callback = 0;
    const char* source = "direct registry";
    // A bound guest table takes precedence over the registry. With neither bound, the callback
    // stays 0 and the channel is only acknowledged.
    if (dmaTable_ != nullptr) {
      callback = dmaTable_->callback(core, channel);
      source = "guest table";
    } else if (dmaRegistry_ != nullptr) {
      callback = dmaRegistry_->current(channel);
    }
    ostrel::debug(kDmaIrq, "owed ch{} -> callback {:08X} ({}){}", n, callback, source,
                  inInterrupt_ != 0 ? "  DEFERRED: a guest callback is running" : "");
    // A deferred channel keeps its owed bit, so a later poll retries it.
    if (inInterrupt_ != 0 || (dmaTable_ != nullptr && !dmaTable_->handlerRuns(core))) continue;
    core.dma.owedCallbacks &= ~(1u << n);
    // The channel's DICR flag bit, 24 + n, is cleared together with the owed bit.
    core.dma.dicr &= ~(1u << (24 + n));
    if (callback == 0) continue;
    // A callback that does not complete sets stop, and irqPoll returns at once.
    if (!completeOrPropagate(core, runAsInterrupt(core, callback))) {
      stop = true;
      return;
    }
  }
}

void Hle::irqPoll(Core* corePointer) {
  Core& core = *corePointer;
  // Owed CD completions wait for the poll; what fell due meanwhile is announced after it.
  std::optional<psx::cd::OwedCompletionHold> hold;
  // The hold lasts until irqPoll returns. Its callback services the CD controller through the
  // clock only when the core has an owner.
  if (psx::cd::CdController* cdc = libcd_ != nullptr ? libcd_->owedCompletionController(core) : nullptr) {
    hold.emplace(*cdc, [&core] {
      if (psx::frame::Timing* clock = core.owner() != nullptr ? core.clock() : nullptr) clock->serviceCdc();
    });
  }

  bool stop = false;
  deliverOwedDmaCallbacks(core, stop);
  if (stop) return;

  // DMA callbacks were tried before this test, so a critical section does not hold them back.
  if (inInterrupt_ != 0 || irqEnabled_ == 0) {
    countDecline(core);
    return;
  }
  const bool libcd = libcd_ != nullptr && libcd_->deliversOnInterrupt();
  const std::uint32_t pending = istat_ & imask_;
  if (pending != 0 && (chainCount_ != 0 || customExit_ != 0 || libcd)) {
    if (irqEnabled_ == 0 || inInterrupt_ != 0 || core.nativeEntry != 0) {
      countDecline(core);
      return;
    }
    bool handled = false;
    {
      // One scope covers the whole chain walk, so registers are restored once, after it.
      InterruptScope scope(*this, core);
      for (std::size_t i = 0; i < chainCount_; ++i) {
        const std::uint32_t element = chainElements_[i];
        // Element layout used here: word 0 is the mask word that is logged, +4 the handler, +8 an
        // optional verifier.
        const std::uint32_t handler = core.mem_r32(element + 4);
        const std::uint32_t verifier = core.mem_r32(element + 8);
        if (verifier != 0) {
          reportUnloadedEntry(core, element, "verifier", verifier, element + 8);
          core.regs[kRa] = kReturnSentinel;
          if (!completeOrPropagate(core, runGuest(core, verifier))) return;
          // A verifier that returns v0 = 0 passes this element and moves on to the next.
          if (core.regs[kV0] == 0) continue;
        }
        if (handler == 0) continue;
        core.regs[kA0] = core.regs[kV0];
        reportUnloadedEntry(core, element, "handler", handler, element + 4);
        ostrel::debug(kIrq, "delivering: elem 0x{:08X} handler 0x{:08X} (I_STAT&I_MASK=0x{:03X})", element, handler,
                      pending);
        core.regs[kRa] = kReturnSentinel;
        if (!completeOrPropagate(core, runGuest(core, handler))) return;
        handled = true;
        // Only the first handler reached runs in each poll; the chain is in ascending priority
        // order.
        break;
      }
    }
    // An unclaimed pending value is logged once until it changes.
    if (!handled && pending != lastUnclaimed_) {
      lastUnclaimed_ = pending;
      ostrel::info("irq", "pending I_STAT&I_MASK=0x{:03X}; no SysEnq element claimed it ({} in chain), custom exception "
                   "exit {}",
                   pending, chainCount_, customExit_ != 0 ? "installed" : "not installed");
    }
    // I_STAT is read again because the handlers may have cleared bits.
    const bool cdPending = (istat_ & imask_ & irqMask(IrqBit::Cd)) != 0;
    // The CD library delivers when no chain handler ran, or when the CD bit is still pending.
    if (libcd && (!handled || cdPending)) {
      if (libcd_->deliverOnInterrupt(core) == 3) return;
    }
    // The custom exit runs last; if it stops the slice, the gate is left armed.
    if (customExit_ != 0 && !runCustomExit(core)) return;
  }
  // The gate disarms only when nothing is owed and there is either nothing pending or nothing that
  // could take it.
  if (core.dma.owedCallbacks == 0 && ((istat_ & imask_) == 0 || (customExit_ == 0 && chainCount_ == 0 && !libcd))) {
    core.pendingWork &= ~Core::kWorkInterrupt;
  }
}

bool Hle::runCustomExit(Core& core) {
  InterruptScope scope(*this, core);
  core.regs[kRa] = kReturnSentinel;
  // Set so that B0:0x17 called from the exit is accepted.
  inCustomExit_ = 1;
  const int outcome = psx::hle::dispatchInterruptCustomExit(&core, customExit_, [](Core* c, std::uint32_t ra) {
    ExecutionResult result = runGuest(*c, ra);
    if (psx::hle::isReturnFromException(result)) return 1;
    if (result.returned()) return 2;
    // Anything else (budget, fault, frame boundary) stops the slice as it is.
    completeOrPropagate(*c, std::move(result));
    return 3;
  });
  inCustomExit_ = 0;
  if (outcome == 3) return false;
  // Outcome 0 (no buffer, or a zero ra) and outcome 2 both end up here.
  if (outcome != 1) psx::fatalStop("irq", fmt::format("custom exception exit violated B0:0x17 contract (result={})", outcome));
  return true;
}

void Hle::returnFromException() { psx::hle::returnFromException(core_, inCustomExit_ != 0); }

int Hle::serveSyscall(Core& core, std::uint32_t code, std::uint32_t pc) {
  // Only codes 0 to 2 are served; anything higher is left to the caller.
  if (code > 2) return 1;
  psx::syscall_exception::enter(core.cop0, pc);
  if (code == 1) {
    // v0 reports whether interrupts were enabled before EnterCriticalSection turned them off.
    core.regs[kV0] = irqEnabled_ != 0 ? 1 : 0;
    irqEnabled_ = 0;
    psx::syscall_exception::setReturnInterruptEnabled(core.cop0, false);
  } else if (code == 2) {
    irqEnabled_ = 1;
    psx::syscall_exception::setReturnInterruptEnabled(core.cop0, true);
    core.regs[kV0] = 0;
  } else {
    core.regs[kV0] = 0;
  }
  // The pop moves bit 2, written just above, into the current interrupt-enable bit.
  psx::syscall_exception::leave(core.cop0);
  return 0;
}

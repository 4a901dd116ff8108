/*
 * Entry points for native code to run guest code. Each call opens a CallFrame that snapshots the
 * writer-latch depth, the dispatch-stack depth and, inside a native routine, the pc. It then
 * pushes onto those stacks, hands the entry and a return address to the dynarec executor, and the
 * frame undoes everything when it leaves scope. The callOriginal and resumeOriginal paths also
 * hold a Suppression for the override key while the body runs. ToReturn variants abort the process
 * on any result that requireGuestReturn rejects. OrPropagate variants run with the current turn's
 * budget and pass the result to completeOrPropagate.
 */
#include "runtime/cpu/guest_call.h"

#include <algorithm>
#include <cstdlib>

#include "ostrel/log.h"
#include "runtime/cpu/dynarec_executor.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/core/machine_owner.h"
#include "runtime/psx/platform/fatal.h"

namespace psx::cpu {

namespace {

// The bracket every guest call keeps: a call made from inside a native routine
// leaves the routine's pc alone, and every stack push is undone on the way out.
class CallFrame {
 public:
  // Built before the caller pushes anything, so the destructor cuts both stacks back to exactly
  // their depth at entry. This holds even when the executor exits early or an exception unwinds.
  explicit CallFrame(Core& core)
      : core_(core),
        pc_(core.regs[kPc]),
        nativeEntry_(core.nativeEntry),
        latchDepth_(core.writerLatch.depth()),
        dispatchDepth_(core.dispatchStack.depth) {}
  ~CallFrame() {
    core_.writerLatch.setDepth(latchDepth_);
    core_.dispatchStack.depth = dispatchDepth_;
    // Outside a native routine (nativeEntry 0 at entry), the pc the executor left stays in place.
    if (nativeEntry_ != 0) core_.regs[kPc] = pc_;
  }
  CallFrame(const CallFrame&) = delete;
  CallFrame& operator=(const CallFrame&) = delete;

 private:
  Core& core_;
  std::uint32_t pc_;
  std::uint32_t nativeEntry_;
  std::uint64_t latchDepth_;
  std::uint32_t dispatchDepth_;
};

class Suppression {
 public:
  // Declared after the CallFrame in each caller, so the suppression is popped before the frame
  // restores the stacks.
  Suppression(NativeDispatcher& dispatcher, const NativeKey& key) : dispatcher_(dispatcher) {
    dispatcher.pushSuppression(key);
  }
  ~Suppression() { dispatcher_.popSuppression(); }
  Suppression(const Suppression&) = delete;
  Suppression& operator=(const Suppression&) = delete;

 private:
  NativeDispatcher& dispatcher_;
};

ExecutionResult orAbort(ExecutionResult result, std::string_view caller) {
  if (!requireGuestReturn(result, caller)) std::abort();
  return result;
}

}  // namespace

ExecutionResult dispatchGuest(Core& core, std::uint32_t pc, ExecutionBudget budget, std::string_view caller) {
  CallFrame frame(core);
  // Any pc not classified as guest code goes to the host-service path without any stack push. A pc
  // that no image owns is logged, then routed there anyway.
  if (core.nativeDispatcher().classify(pc) != PcClass::guest_code) {
    if (!core.imageCatalog().resolve(pc)) {
      ostrel::error("native-dispatch",
                    "dispatchGuest was handed 0x{:08X}, which is in no loaded code image, via the entry classify path "
                    "(not a host-dispatch boundary); caller: {}",
                    pc, caller);
    }
    return dispatchGuestHostService(core, pc);
  }
  // ra is read before the pushes. It is both the latch's return address and where executeFunction
  // stops.
  const std::uint32_t ra = core.regs[kRa];
  core.dispatchStack.push(pc);
  core.writerLatch.push(pc, ra);
  return core.dynarecExecutor().executeFunction(pc, ra, budget);
}

ExecutionResult dispatchGuestUntilExit(Core& core, std::uint32_t pc, ExecutionBudget budget) {
  CallFrame frame(core);
  core.dispatchStack.push(pc);
  // No return address exists here, so the latch records 0.
  core.writerLatch.push(pc, 0);
  return core.dynarecExecutor().executeUntilExit(pc, budget);
}

ExecutionResult dispatchGuestToReturn(Core& core, std::uint32_t pc, ExecutionBudget budget, std::string_view caller) {
  return orAbort(dispatchGuest(core, pc, budget, caller), caller);
}

bool dispatchGuestOrPropagate(Core& core, std::uint32_t pc, std::string_view caller) {
  return completeOrPropagate(core, dispatchGuest(core, pc, ExecutionBudget::currentTurn(core), caller));
}

ExecutionResult dispatchGuestWithArguments(Core& core, std::uint32_t pc, std::span<const std::uint32_t> arguments,
                                           ExecutionBudget budget) {
  // More than four arguments yields a fault without touching any register. With fewer, the
  // remaining argument registers keep their old values.
  if (arguments.size() > 4) {
    ostrel::error("guest-call", "refused {} guest arguments; R3000 call ABI supports at most four", arguments.size());
    return {ExecutionExitReason::fault, pc, 0, "too many guest arguments"};
  }
  // The argument registers are assumed to sit consecutively from kA0.
  for (std::size_t i = 0; i < arguments.size(); ++i) core.regs[kA0 + i] = arguments[i];
  return dispatchGuest(core, pc, budget, "dispatchGuestWithArguments");
}

ExecutionResult dispatchGuestWithArgumentsToReturn(Core& core, std::uint32_t pc,
                                                   std::span<const std::uint32_t> arguments, ExecutionBudget budget,
                                                   std::string_view caller) {
  return orAbort(dispatchGuestWithArguments(core, pc, arguments, budget), caller);
}

std::uint32_t guestReturnValue(const Core& core) { return core.regs[kV0]; }

// Unlike resumeOriginal, this path leaves the dispatch stack unpushed.
ExecutionResult callOriginal(Core& core, const NativeKey& key, ExecutionBudget budget) {
  CallFrame frame(core);
  Suppression suppression(core.nativeDispatcher(), key);
  const std::uint32_t ra = core.regs[kRa];
  core.writerLatch.push(key.address, ra);
  return core.dynarecExecutor().executeFunction(key.address, ra, budget);
}

ExecutionResult callOriginal(Core& core, std::uint32_t address, ExecutionBudget budget) {
  const std::optional<ImageIdentity> image = core.imageCatalog().resolve(address);
  // An address that the catalog cannot resolve to one image yields a fault, and nothing runs.
  if (!image) return {ExecutionExitReason::fault, address, 0, "ambiguous code-image identity"};
  return callOriginal(core, NativeKey{*image, address}, budget);
}

ExecutionResult callOriginalToReturn(Core& core, const NativeKey& key, ExecutionBudget budget,
                                     std::string_view caller) {
  return orAbort(callOriginal(core, key, budget), caller);
}

ExecutionResult callOriginalToReturn(Core& core, std::uint32_t address, ExecutionBudget budget,
                                     std::string_view caller) {
  return orAbort(callOriginal(core, address, budget), caller);
}

bool callOriginalOrPropagate(Core& core, std::uint32_t address) {
  return completeOrPropagate(core, callOriginal(core, address, ExecutionBudget::currentTurn(core)));
}

ExecutionResult resumeOriginal(Core& core, const NativeKey& key, std::uint32_t resumePc, std::uint32_t returnAddress,
                               ExecutionBudget budget) {
  CallFrame frame(core);
  Suppression suppression(core.nativeDispatcher(), key);
  // The stacks record the function's entry, while execution continues mid-body at resumePc.
  core.dispatchStack.push(key.address);
  core.writerLatch.push(key.address, returnAddress);
  return core.dynarecExecutor().executeFunction(resumePc, returnAddress, budget);
}

ExecutionResult resumeGuestToReturn(Core& core, GuestCallSite site, std::uint32_t resumePc, ExecutionBudget budget) {
  CallFrame frame(core);
  core.dispatchStack.push(site.entry);
  core.writerLatch.push(site.entry, site.returnAddress);
  return core.dynarecExecutor().executeFunction(resumePc, site.returnAddress, budget);
}

// Runs only with an owner and the interrupt bit set. nativeEntry is zeroed during irqPoll, so
// guest calls made from the poll do not restore the pc as if inside a native routine. Restore puts
// back both pc and nativeEntry afterwards, even on unwinding.
void takePendingInterrupts(Core& core) {
  psx::MachineOwner* owner = core.owner();
  if (owner == nullptr || (core.pendingWork & Core::kWorkInterrupt) == 0) return;
  struct Restore {
    Core& core;
    std::uint32_t pc;
    std::uint32_t nativeEntry;
    ~Restore() {
      core.regs[kPc] = pc;
      core.nativeEntry = nativeEntry;
    }
  } restore{core, core.regs[kPc], core.nativeEntry};
  core.nativeEntry = 0;
  owner->irqPoll();
}

}  // namespace psx::cpu

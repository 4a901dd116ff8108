// Guest calls from native code: run a guest function and report how it ended,
// keeping the shadow call stack, the dispatch stack and override suppression
// balanced, and routing host-service addresses to the native dispatcher.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "runtime/cpu/execution_control.h"
#include "runtime/cpu/native_dispatch.h"
#include "runtime/psx/core/guest_call_census.h"

class Core;

namespace psx::cpu {

struct GuestCallSite {
  std::uint32_t entry = 0;
  std::uint32_t returnAddress = 0;
};

// Runs the guest function at pc until it returns to the current ra.
ExecutionResult dispatchGuest(Core& core, std::uint32_t pc, ExecutionBudget budget, std::string_view caller);
// Runs guest code from pc with no return address.
ExecutionResult dispatchGuestUntilExit(Core& core, std::uint32_t pc, ExecutionBudget budget);
// dispatchGuest; anything but a return aborts the process.
ExecutionResult dispatchGuestToReturn(Core& core, std::uint32_t pc, ExecutionBudget budget, std::string_view caller);
bool dispatchGuestOrPropagate(Core& core, std::uint32_t pc, std::string_view caller);
// At most four arguments, into a0 to a3; the ra is the caller's to set.
ExecutionResult dispatchGuestWithArguments(Core& core, std::uint32_t pc, std::span<const std::uint32_t> arguments,
                                           ExecutionBudget budget);
ExecutionResult dispatchGuestWithArgumentsToReturn(Core& core, std::uint32_t pc,
                                                   std::span<const std::uint32_t> arguments, ExecutionBudget budget,
                                                   std::string_view caller);
std::uint32_t guestReturnValue(const Core& core);

// Runs the guest body an override replaces, with the override suppressed.
ExecutionResult callOriginal(Core& core, const NativeKey& key, ExecutionBudget budget);
ExecutionResult callOriginal(Core& core, std::uint32_t address, ExecutionBudget budget);
ExecutionResult callOriginalToReturn(Core& core, const NativeKey& key, ExecutionBudget budget,
                                     std::string_view caller);
ExecutionResult callOriginalToReturn(Core& core, std::uint32_t address, ExecutionBudget budget,
                                     std::string_view caller);
bool callOriginalOrPropagate(Core& core, std::uint32_t address);
// Continues a suspended original body or guest call.
ExecutionResult resumeOriginal(Core& core, const NativeKey& key, std::uint32_t resumePc, std::uint32_t returnAddress,
                               ExecutionBudget budget);
ExecutionResult resumeGuestToReturn(Core& core, GuestCallSite site, std::uint32_t resumePc, ExecutionBudget budget);
// Runs the native interrupt poll when an interrupt poll is due.
void takePendingInterrupts(Core& core);

}  // namespace psx::cpu

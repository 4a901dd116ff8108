/*
 * Provides the helpers every title owner shares for running guest code from native code. dispatch
 * and dispatchHop run under the current turn's budget, and the call wrappers return v0 from
 * resumable guest calls, each with its own return address and turn cap. FieldBoundary remembers a
 * requested frame-boundary exit until beginField clears it, and passes each step's field count to
 * the presentation owner. FieldOverrideScope installs native overrides for one step and removes
 * exactly those it installed.
 */
#include "game/guest_turns.h"

#include <fmt/format.h>

#include "game/video_owners.h"
#include "runtime/cpu/dynarec_executor.h"
#include "runtime/cpu/guest_call.h"
#include "runtime/cpu/resumable_guest_call.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/core/registers.h"
#include "runtime/psx/host/game.h"
#include "runtime/psx/platform/fatal.h"

namespace tvl {

using psx::cpu::ExecutionBudget;
using psx::cpu::ExecutionExitReason;
using psx::cpu::ExecutionResult;

namespace guest {

ExecutionResult dispatch(Core& core, std::uint32_t pc) {
  // dispatch runs until any exit. dispatchHop also stops when execution reaches stop.
  return psx::cpu::dispatchGuestUntilExit(core, pc, ExecutionBudget::currentTurn(core));
}

ExecutionResult dispatchHop(Core& core, std::uint32_t pc, std::uint32_t stop) {
  return core.dynarecExecutor().executeFunction(pc, stop, ExecutionBudget::currentTurn(core));
}

std::uint32_t callToReturn(Core& core, std::uint32_t entry, std::string_view name) {
  // Calling with the sentinel return address overwrites ra, so the caller's ra is saved and put
  // back afterwards.
  const std::uint32_t ra = core.regs[psx::cpu::kRa];
  const std::uint32_t v0 = psx::cpu::callGuestToReturnResuming(core, name, entry, kCallSentinel, std::nullopt, 8);
  core.regs[psx::cpu::kRa] = ra;
  return v0;
}

std::uint32_t callToContinuation(Core& core, std::uint32_t entry, std::uint32_t continuation, std::string_view name) {
  return psx::cpu::callGuestToReturnResuming(core, name, entry, continuation, std::nullopt, 0);
}

std::uint32_t callOriginalToReturn(Core& core, std::uint32_t entry, std::string_view name) {
  // The displaced body returns to whatever ra the guest's caller set, just as the retail call
  // would.
  return psx::cpu::callOriginalResumingToReturn(core, name, entry, core.regs[psx::cpu::kRa], 8);
}

void propagateFrameBoundary(Core& core, const ExecutionResult& result, std::string_view name) {
  // A frame boundary reached by an inner run is posted again, so the outer dispatch also stops.
  // Any other exit reason is fatal, and the message names its pc and reason.
  if (result.reason == ExecutionExitReason::frame_boundary) {
    psx::cpu::requestExecutionExit(core, result);
    return;
  }
  psx::fatalStop("tvl-runtime", fmt::format("{} left guest execution at 0x{:08X} with {} instead of a frame boundary",
                                            name, result.pc, psx::cpu::executionExitName(result.reason)));
}

}  // namespace guest

void refuseUnexpectedRetailReturn(std::string_view name, std::uint32_t expected, std::uint32_t actual) {
  psx::fatalStop("tvl-frame",
                 fmt::format("{} reached from 0x{:08X}; expected exact retail return 0x{:08X}", name, actual, expected));
}

// Returns null when the core's owner is not a Game. dynamic_cast also gives null for a null owner.
Game* boundGameOrNull(Core& core) { return dynamic_cast<Game*>(core.owner()); }

Game& boundGame(Core& core, std::string_view channel, std::string_view message) {
  Game* game = boundGameOrNull(core);
  if (game == nullptr) psx::fatalStop(channel, message);
  return *game;
}

void storeWord(Core& core, std::uint32_t address, std::uint32_t value) {
  core.mem_w32(address, value, psx::cpu::ExecutableWriteSource::mapped_store);
}
void storeHalf(Core& core, std::uint32_t address, std::uint16_t value) {
  core.mem_w16(address, value, psx::cpu::ExecutableWriteSource::mapped_store);
}
void storeByte(Core& core, std::uint32_t address, std::uint8_t value) {
  core.mem_w8(address, value, psx::cpu::ExecutableWriteSource::mapped_store);
}

// requested_ stays true until beginField, so pending keeps answering true for the rest of the
// field even after the exit is consumed.
void FieldBoundary::request(Core& core) {
  requested_ = true;
  psx::cpu::requestExecutionExit(core, ExecutionExitReason::frame_boundary);
}

bool FieldBoundary::pending(Core& core) const {
  const auto& exit = core.executionControl().pending();
  // Only frame-boundary exits are allowed at field completion. Any other pending exit is fatal
  // rather than reported as pending.
  if (exit.has_value() && exit->reason != ExecutionExitReason::frame_boundary) {
    psx::fatalStop("tvl-frame",
                   fmt::format("unexpected pending {} at field completion", psx::cpu::executionExitName(exit->reason)));
  }
  return exit.has_value() || requested_;
}

void FieldBoundary::finishField(Core& core, std::uint32_t fields) {
  (void)core.executionControl().consume(core.regs[psx::cpu::kPc], 0);
  presentation_.finishField(core, fields);
  // completed_ counts finished steps, not display fields. A step that delivered two fields adds
  // one.
  ++completed_;
}

FieldOverrideScope::FieldOverrideScope(Core& core, std::span<const FieldOverrideBinding> bindings)
    : core_(core), bindings_(bindings) {
  for (const FieldOverrideBinding& b : bindings_) {
    // installed_ rises only after each install succeeds, so the destructor removes exactly the
    // bindings that went in, in the same order.
    if (!psx::cpu::tryInstallNativeOverride(core_, b.address, b.name, b.handler, psx::cpu::NativeReturn::Value,
                                            b.differentialRefusal)) {
      psx::fatalStop("tvl-frame", fmt::format("could not install '{}' at 0x{:08X}", b.name, b.address));
    }
    ++installed_;
  }
}

FieldOverrideScope::~FieldOverrideScope() {
  for (std::size_t i = 0; i < installed_; ++i) {
    const FieldOverrideBinding& b = bindings_[i];
    if (!psx::cpu::removeNativeOverride(core_, b.address)) {
      psx::fatalStop("tvl-frame", fmt::format("could not remove '{}' at 0x{:08X}", b.name, b.address));
    }
  }
}

}  // namespace tvl

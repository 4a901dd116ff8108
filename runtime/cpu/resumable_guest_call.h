// A guest call made from native code that may outlive one host turn: it runs a
// turn at a time, saves the guest registers when a turn ends early and resumes
// from them on the next turn, until the function returns, fails or hits its cap.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/cpu/execution_control.h"
#include "runtime/cpu/guest_call.h"
#include "runtime/cpu/native_dispatch.h"
#include "runtime/psx/core/registers.h"

class Core;

namespace psx::platform {
class BlobWriter;
class BlobReader;
}  // namespace psx::platform

namespace psx::cpu {

enum class GuestCallTurnStatus : std::uint8_t { Completed = 0, Suspended = 1, Failed = 2 };

struct GuestCallTurn {
  GuestCallTurnStatus status = GuestCallTurnStatus::Failed;
  std::uint32_t pc = 0;
  std::uint32_t turns = 0;
  std::uint64_t cycles = 0;
  std::uint32_t result = 0;  // v0 of a completed call
  std::string message;       // why a call failed
  ExecutionExitReason exit = ExecutionExitReason::budget_exhausted;
};

class ResumableGuestCall {
 public:
  static constexpr std::uint32_t kRegisterImageBytes = kRegisterFileWords * 4;

  ResumableGuestCall() = default;
  ResumableGuestCall(const ResumableGuestCall&) = delete;
  ResumableGuestCall& operator=(const ResumableGuestCall&) = delete;

  // A cap of 0 places no limit on the turns.
  void begin(Core& core, std::string owner, GuestCallSite site, std::uint32_t turnCap);
  GuestCallTurn advance(const std::optional<NativeKey>& original = std::nullopt,
                        std::optional<ExecutionBudget> budget = std::nullopt);
  // Advances until the call completes; a failed turn is fatal.
  std::uint32_t callToReturn(const std::optional<NativeKey>& original = std::nullopt);

  // A general register of the saved image between turns; fatal when none is held.
  void requireSuspended(unsigned reg) const;
  std::uint32_t suspendedRegister(unsigned reg) const;
  void setSuspendedRegister(unsigned reg, std::uint32_t value);

  void save(psx::platform::BlobWriter& writer) const;
  // Takes the record over only when it decodes whole; otherwise leaves the call unchanged.
  bool load(Core& core, psx::platform::BlobReader& reader, std::string& error);

  bool active() const { return active_; }
  std::uint32_t entry() const { return entry_; }
  std::uint32_t returnAddress() const { return returnAddress_; }
  std::uint32_t resumePc() const { return resumePc_; }
  std::uint32_t turnCap() const { return turnCap_; }
  std::uint32_t turns() const { return turns_; }
  std::uint64_t cycles() const { return cycles_; }
  const std::string& owner() const { return owner_; }
  const std::array<std::uint32_t, kRegisterFileWords>& savedRegisters() const { return saved_; }

 private:
  Core* core_ = nullptr;
  std::string owner_;
  std::uint32_t entry_ = 0;
  std::uint32_t returnAddress_ = 0;
  std::uint32_t resumePc_ = 0;
  std::uint32_t turnCap_ = 8;
  std::uint32_t turns_ = 0;
  std::uint64_t cycles_ = 0;
  std::array<std::uint32_t, kRegisterFileWords> saved_{};
  bool active_ = false;
};

std::uint32_t callGuestToReturnResuming(Core& core, std::string_view owner, std::uint32_t entry,
                                        std::uint32_t returnAddress, const std::optional<NativeKey>& original,
                                        std::uint32_t turnCap);
// The original body of the override at entry, to its return.
std::uint32_t callOriginalResumingToReturn(Core& core, std::string_view owner, std::uint32_t entry,
                                           std::uint32_t returnAddress, std::uint32_t turnCap);
// The original body of an override to its return, resuming only across budget
// exhaustion: a frame boundary, a yield or a failure ends it.
ExecutionResult callOriginalResumingToExit(Core& core, std::string_view owner, const NativeKey& key);

}  // namespace psx::cpu

// The machinery every title owner shares: guest turns from native code, the
// refusal of an unexpected return address, the field boundary of a step and the
// scope that installs the per-field owners for one step.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "runtime/cpu/execution_control.h"
#include "runtime/cpu/native_dispatch.h"

class Core;
class Game;

namespace tvl {

class TitleState;

class PresentationOwner;

namespace guest {

// Return address of calls made by callToReturn: one the title's code never holds,
// so a callee whose tree passes through the caller's ra still runs to its end.
inline constexpr std::uint32_t kCallSentinel = 0xDEAD7100;

psx::cpu::ExecutionResult dispatch(Core& core, std::uint32_t pc);
psx::cpu::ExecutionResult dispatchHop(Core& core, std::uint32_t pc, std::uint32_t stop);
// A resumable call of entry (turn cap 8); ra is the caller's again afterwards. Returns v0.
std::uint32_t callToReturn(Core& core, std::uint32_t entry, std::string_view name);
// A resumable call of entry that returns to continuation, with no turn cap.
std::uint32_t callToContinuation(Core& core, std::uint32_t entry, std::uint32_t continuation, std::string_view name);
// The retail body an owner displaced at entry, to the current ra (turn cap 8).
std::uint32_t callOriginalToReturn(Core& core, std::uint32_t entry, std::string_view name);
// A frame boundary is posted again for the outer run; anything else is fatal.
void propagateFrameBoundary(Core& core, const psx::cpu::ExecutionResult& result, std::string_view name);

}  // namespace guest

[[noreturn]] void refuseUnexpectedRetailReturn(std::string_view name, std::uint32_t expected, std::uint32_t actual);

// The Game that owns the Core; fatal on the channel with the message when none.
Game& boundGame(Core& core, std::string_view channel, std::string_view message);
Game* boundGameOrNull(Core& core);

// Guest word/byte accessors for owners; stores are tagged as mapped stores.
void storeWord(Core& core, std::uint32_t address, std::uint32_t value);
void storeHalf(Core& core, std::uint32_t address, std::uint16_t value);
void storeByte(Core& core, std::uint32_t address, std::uint8_t value);

// The field boundary of one step: requests end the guest run at a frame boundary.
class FieldBoundary {
 public:
  friend class TitleState;  // the title's section of a save state
  explicit FieldBoundary(PresentationOwner& presentation) : presentation_(presentation) {}
  void beginField() { requested_ = false; }
  void request(Core& core);
  bool pending(Core& core) const;
  void finishField(Core& core, std::uint32_t fields);
  std::uint32_t completedFields() const { return completed_; }
  bool requested() const { return requested_; }

 private:
  PresentationOwner& presentation_;
  std::uint32_t completed_ = 0;
  bool requested_ = false;
};

struct FieldOverrideBinding {
  std::uint32_t address = 0;
  std::string_view name;
  psx::cpu::NativeFunction handler = nullptr;
  // Why the override differential may not rerun this owner's guest body; empty: it may.
  std::string_view differentialRefusal = {};
};

// Installs the bindings in order for its lifetime and removes them in the same order.
class FieldOverrideScope {
 public:
  FieldOverrideScope(Core& core, std::span<const FieldOverrideBinding> bindings);
  ~FieldOverrideScope();
  FieldOverrideScope(const FieldOverrideScope&) = delete;
  FieldOverrideScope& operator=(const FieldOverrideScope&) = delete;
  std::size_t installedCount() const { return installed_; }

 private:
  Core& core_;
  std::span<const FieldOverrideBinding> bindings_;
  std::size_t installed_ = 0;
};

}  // namespace tvl

// Internal: what guest execution reaches of the machine that owns a Core.
#pragma once

#include "runtime/psx/core/core.h"
#include "runtime/psx/core/machine_owner.h"
#include "runtime/psx/frame/timing.h"

namespace psx::cpu::detail {

// The owning machine's clock; null for a Core with no machine or no clock.
inline psx::frame::Timing* machineClock(const Core& core) {
  psx::MachineOwner* owner = core.owner();
  return owner != nullptr ? owner->clock() : nullptr;
}

}  // namespace psx::cpu::detail

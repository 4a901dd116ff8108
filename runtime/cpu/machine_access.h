// Internal: what guest execution reaches of the machine that owns a Core.
#pragma once

#include "runtime/psx/core/core.h"
#include "runtime/psx/frame/timing.h"

namespace psx::cpu::detail {

// The owning machine's clock; null for a Core with no machine or no clock.
inline psx::frame::Timing* machineClock(const Core& core) { return core.owner() != nullptr ? core.clock() : nullptr; }

}  // namespace psx::cpu::detail

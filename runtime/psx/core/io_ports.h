// The pad-port, interrupt and root-counter ports, which the I/O dispatch asks first.
#pragma once

#include <cstdint>

#include "runtime/psx/core/guest_types.h"

class Core;

namespace psx::platform {

// Whether the address is one of the SIO0, interrupt or root-counter ports; if so, its value.
bool readIoPeripheral(Core& core, std::uint32_t address, std::uint32_t& value);
// Whether the store went to one of those ports.
bool writeIoPeripheral(Core& core, GuestStore store);
// The root counter 1 and 2 value registers: reads a discarded journal performs live.
constexpr bool readsGuestClock(std::uint32_t address) {
  const std::uint32_t phys = address & 0x1FFFFFFF;
  return phys == 0x1F801110 || phys == 0x1F801120;
}

}  // namespace psx::platform

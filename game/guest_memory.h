// Reading the title's guest words without side effects: main RAM and the
// scratchpad only, so that a stray address is unknown, never a device read.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>

#include "runtime/psx/core/core.h"

namespace tvl {

inline std::optional<std::uint32_t> ramWord(Core& core, std::uint32_t address) {
  const std::uint8_t* p = core.host_ptr({address, 4});
  if (p == nullptr) return std::nullopt;
  std::uint32_t value;
  std::memcpy(&value, p, 4);
  return value;
}

}  // namespace tvl

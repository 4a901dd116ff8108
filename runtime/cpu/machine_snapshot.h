// A full copy of one machine's guest-visible CPU and memory state (registers,
// COP0, GTE, RAM, scratchpad), captured, compared and restored so that a call
// can be run twice from the same starting point.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "runtime/psx/core/core.h"
#include "runtime/psx/core/guest_types.h"

namespace psx::cpu {

struct MachineSnapshot {
  struct Restored {
    std::uint64_t runs = 0;
    std::uint64_t bytes = 0;
  };

  std::array<std::uint32_t, kRegisterFileWords> registers{};
  std::array<std::uint32_t, kCop0Words> cop0{};
  GteRawState gte{};
  std::vector<std::uint8_t> ram;
  std::vector<std::uint8_t> scratchpad;

  static MachineSnapshot capture(const Core& core);
  // Writes back only the bytes that differ, invalidating the code they cover.
  Restored restoreInto(Core& core) const;
};

// Every maximal run of differing bytes: RAM runs (guest addresses from 0), then
// scratchpad runs (from 0x1F800000), each ascending.
std::vector<GuestAddressRange> differingRanges(const MachineSnapshot& a, const MachineSnapshot& b);

}  // namespace psx::cpu

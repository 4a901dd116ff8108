// Where a title builds its GPU packets in guest RAM: the windows it declares,
// resolved into KSEG0 extents, so diagnostics can tell stores into the pool
// (and into the words that hold its bounds) from other stores.
#pragma once

#include <array>
#include <cstdint>

#include "runtime/psx/core/guest_types.h"

class Core;

namespace psx::gpu {

struct PacketPoolExtent {
  std::array<std::uint32_t, 2> begin{};  // KSEG0, half-open
  std::array<std::uint32_t, 2> end{};
  std::uint32_t count = 0;  // windows in use, 0 to 2
  std::uint32_t beginWordA = 0, endWordA = 0, beginWordB = 0, endWordB = 0;  // cursor words; 0 absent

  // Whether the span overlaps one of the windows.
  bool overlaps(GuestSpan span) const;
  // Whether the span meets one of the cursor words (a store changed a pool bound).
  bool readFrom(GuestSpan span) const;
};

struct GuestPacketPoolWindows {
  enum Kind : std::uint8_t { fixedHalfwords = 0, cursorWords = 1, fixedRange = 2 };

  std::uint8_t kind = fixedHalfwords;
  std::uint32_t base = 0;
  std::uint32_t halfwords = 0;
  std::uint32_t end = 0;
  std::uint32_t beginWordA = 0, beginWordB = 0, endWordA = 0, endWordB = 0;

  // Resolves the windows now; cursor words are read from guest RAM.
  PacketPoolExtent extent(Core& core) const;
};

}  // namespace psx::gpu

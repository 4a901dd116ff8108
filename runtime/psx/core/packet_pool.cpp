/*
 * Resolves a title's declared packet-pool windows into at most two KSEG0 extents, reading cursor
 * words from guest RAM when the windows move. It then answers whether a guest store lands inside a
 * window, or on one of the cursor words that hold a window's bounds. Both checks mask addresses to
 * physical, so KUSEG, KSEG0 and KSEG1 stores match alike.
 */
#include "runtime/psx/core/packet_pool.h"

#include "runtime/psx/core/core.h"

namespace psx::gpu {

namespace {

constexpr std::uint32_t kPhysical = 0x1FFFFFFFu;
constexpr std::uint32_t kRamEnd = 0x200000u;

// Keeps a window [begin, end) of physical addresses that lies in main RAM.
void addWindow(PacketPoolExtent& e, std::uint64_t begin, std::uint64_t end) {
  // Empty or reversed windows, windows ending past 2 MiB RAM, and any third window are dropped.
  // For example, base 0x80100000 with 0x800 halfwords keeps [0x80100000, 0x80101000).
  if (begin >= end || end > kRamEnd || e.count >= 2) return;
  e.begin[e.count] = static_cast<std::uint32_t>(begin) | kKseg0;
  e.end[e.count] = static_cast<std::uint32_t>(end) | kKseg0;
  ++e.count;
}

}  // namespace

bool PacketPoolExtent::overlaps(GuestSpan span) const {
  // Physical addresses, as readFrom compares them: a store through KUSEG or KSEG1
  // lands in the same pool.
  const std::uint64_t p = span.address & kPhysical;
  // The sum is taken in 64 bits, so a span near the top of the address space does not wrap.
  const std::uint64_t e = p + span.length;
  for (std::uint32_t i = 0; i < count && i < 2; ++i) {
    if ((end[i] & kPhysical) > p && (begin[i] & kPhysical) < e) return true;
  }
  return false;
}

bool PacketPoolExtent::readFrom(GuestSpan span) const {
  const std::uint64_t p = span.address & kPhysical;
  const std::uint64_t e = p + span.length;
  for (std::uint32_t w : {beginWordA, endWordA, beginWordB, endWordB}) {
    if (w == 0) continue;
    const std::uint64_t word = w & kPhysical;
    // Each cursor word covers four bytes, so a byte store to its last byte counts.
    if (p < word + 4 && word < e) return true;
  }
  return false;
}

PacketPoolExtent GuestPacketPoolWindows::extent(Core& core) const {
  PacketPoolExtent e;
  switch (kind) {
    case fixedHalfwords:
      addWindow(e, base & kPhysical, (base & kPhysical) + std::uint64_t{halfwords} * 2);
      break;
    case fixedRange:
      addWindow(e, base & kPhysical, end & kPhysical);
      break;
    case cursorWords: {
      auto cursor = [&](std::uint32_t beginWord, std::uint32_t endWord, std::uint32_t& keptBegin,
                        std::uint32_t& keptEnd) {
        // Both cursor words are kept even when a bound they hold is 0, so a later store that sets
        // the bound is still seen.
        if (beginWord == 0 || endWord == 0) return;
        keptBegin = beginWord;
        keptEnd = endWord;
        const std::uint32_t b = core.mem_r32(beginWord);
        const std::uint32_t x = core.mem_r32(endWord);
        if (b != 0 && x != 0) addWindow(e, b & kPhysical, x & kPhysical);
      };
      cursor(beginWordA, endWordA, e.beginWordA, e.endWordA);
      cursor(beginWordB, endWordB, e.beginWordB, e.endWordB);
      break;
    }
    default:
      break;
  }
  return e;
}

}  // namespace psx::gpu

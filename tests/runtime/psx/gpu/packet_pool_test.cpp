/*
 * Checks how a guest's packet pool description becomes a KSEG0 extent read against guest RAM, and
 * how that extent answers which stores touch the pool or its cursor words. Kind 0 gives a base
 * plus a halfword count, kind 2 a fixed range, and kind 1 begin and end cursor words read from
 * RAM. Any other kind resolves to nothing.
 */
#include "runtime/psx/core/packet_pool.h"

#include <gtest/gtest.h>

#include "tests/runtime/psx/core/fixture.h"

namespace psx::test {
namespace {

using psx::gpu::GuestPacketPoolWindows;
using psx::gpu::PacketPoolExtent;

using PacketPoolTest = CoreFixture;

// The words at 0x100 to 0x114 are the cursor words read by kind 1. Their values come in KUSEG,
// KSEG1 and KSEG0 forms, and one reads 0.
TEST_F(PacketPoolTest, WindowsResolveIntoKseg0Extents) {
  poke32(0x100, 0x00120000);  // window A bounds, KUSEG form
  poke32(0x104, 0xA0121000);  // KSEG1 form
  poke32(0x108, 0x80130000);  // window B begins ...
  poke32(0x10C, 0x00000000);  // ... but its end word reads 0
  poke32(0x110, 0x801F0000);
  poke32(0x114, 0x80210000);  // past 2 MiB
  struct Case {
    const char* why;
    GuestPacketPoolWindows windows;
    std::uint32_t count;
    std::uint32_t begin0, end0;
    std::uint32_t cursorA, cursorB;  // begin-word addresses kept
  };
  // Windows fields are kind, base, halfword count, fixed end, begin words A and B, then end words
  // A and B. A count of 0x40 halfwords spans 0x80 bytes, so the extent ends at 0x80100080. Both
  // 0x801FFFF0 + 0x20 and 0x80000010 halfwords (over 4 GiB in bytes) fall outside RAM and yield
  // nothing.
  const Case cases[] = {
      {"halfwords from a KSEG0 base", {0, 0x80100000, 0x40, 0, 0, 0, 0, 0}, 1, 0x80100000, 0x80100080, 0, 0},
      {"halfwords from a KSEG1 base", {0, 0xA0100000, 0x40, 0, 0, 0, 0, 0}, 1, 0x80100000, 0x80100080, 0, 0},
      {"halfwords past the end of RAM", {0, 0x801FFFF0, 0x10, 0, 0, 0, 0, 0}, 0, 0, 0, 0, 0},
      {"a halfword count whose byte size passes 32 bits", {0, 0x80000000, 0x80000010, 0, 0, 0, 0, 0}, 0, 0, 0, 0, 0},
      {"a fixed range", {2, 0x00100000, 0, 0x00100400, 0, 0, 0, 0}, 1, 0x80100000, 0x80100400, 0, 0},
      {"an empty fixed range", {2, 0x80100400, 0, 0x80100400, 0, 0, 0, 0}, 0, 0, 0, 0, 0},
      {"cursor words, second window ends at 0",
       {1, 0, 0, 0, 0x80000100, 0x80000108, 0x80000104, 0x8000010C}, 1, 0x80120000, 0x80121000, 0x80000100,
       0x80000108},
      {"cursor words, a window past 2 MiB", {1, 0, 0, 0, 0x80000110, 0, 0x80000114, 0}, 0, 0, 0, 0x80000110, 0},
      {"cursor words without an end word", {1, 0, 0, 0, 0x80000100, 0, 0, 0}, 0, 0, 0, 0, 0},
      {"an unknown kind", {3, 0x80100000, 0x40, 0x80100400, 0, 0, 0, 0}, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const PacketPoolExtent e = c.windows.extent(*core);
    EXPECT_EQ(e.count, c.count) << c.why;
    if (c.count > 0) {
      EXPECT_EQ(e.begin[0], c.begin0) << c.why;
      EXPECT_EQ(e.end[0], c.end0) << c.why;
    }
    // A window dropped for a zero or out-of-range end still keeps its begin-word address, unless
    // it has no end word at all.
    EXPECT_EQ(e.beginWordA, c.cursorA) << c.why;
    EXPECT_EQ(e.beginWordB, c.cursorB) << c.why;
  }
}

// Ranges are half-open: a span starting at the end 0x80100100 misses, while 0x800FFFFE with 4
// bytes straddles the begin and hits. Cursor words match in any segment form, so the end word
// given as 0x00000104 is hit through 0xA0000104.
TEST(PacketPoolExtentTest, OverlapsAndCursorWordHits) {
  PacketPoolExtent e;
  e.begin = {0x80100000, 0x80140000};
  e.end = {0x80100100, 0x80140010};
  e.count = 2;
  e.beginWordA = 0x80000100;
  e.endWordA = 0x00000104;
  struct Case {
    GuestSpan span;
    bool overlaps;
    bool readFrom;
  };
  const Case cases[] = {
      {{0x80100000, 4}, true, false},   {{0x801000FC, 4}, true, false},  {{0x80100100, 4}, false, false},
      {{0x800FFFFC, 4}, false, false},  {{0x800FFFFE, 4}, true, false},  {{0x8014000C, 4}, true, false},
      {{0x80000103, 1}, false, true},   // the last byte of a cursor word
      {{0x800000FC, 4}, false, false},  // ends exactly at the word
      {{0xA0000104, 2}, false, true},   // KSEG1 form of the end word
      {{0x80000108, 4}, false, false},
      {{0x00100010, 4}, true, false},   // a store through KUSEG
      {{0xA014000C, 2}, true, false},   // and through KSEG1
      {{0x00140010, 4}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(e.overlaps(c.span), c.overlaps) << std::hex << c.span.address;
    EXPECT_EQ(e.readFrom(c.span), c.readFrom) << std::hex << c.span.address;
  }
  // A default extent holds no range and no cursor word, so nothing overlaps or reads from it.
  EXPECT_FALSE(PacketPoolExtent{}.overlaps({0x80100000, 4}));
  EXPECT_FALSE(PacketPoolExtent{}.readFrom({0, 4}));
}

}  // namespace
}  // namespace psx::test

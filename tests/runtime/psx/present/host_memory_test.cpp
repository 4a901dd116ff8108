/*
 * HostMemory keeps host-side byte buffers keyed by normalised guest addresses. provide, place and
 * zero add ranges and merge any range they overlap or touch, while read, write and view reach a
 * range through any segment or mirror form of its address. clear hands the buffers back for
 * best-fit reuse. Vertex places ride on their words: they move when a merge moves the word, and a
 * write or provide over the word drops them. EmitMemory takes words from a HostMemory's ranges
 * where they hold the address and from the core otherwise, and placingSite reports the one site
 * the placed words share; misuse of either ends the process with a message.
 */
#include "runtime/psx/present/host_memory.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <vector>

#include "tests/runtime/psx/core/fixture.h"

namespace psx::test {
namespace {

using psx::present::EmitMemory;
using psx::present::HostMemory;

// Bytes first, first+1 and so on, wrapping at 256, so consecutive provided ranges carry different
// bytes and a read-back shows where each byte came from.
std::vector<std::uint8_t> counting(std::size_t n, std::uint8_t first) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

TEST(HostMemoryAddress, NormalisesMirrorsAndSegments) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0x00010000, 0x80010000}, {0xA0010000, 0x80010000}, {0x80210004, 0x80010004}, {0x00600008, 0x80000008},
      {0x1F800010, 0x1F800010}, {0x9F800010, 0x1F800010}, {0xBFC00000, 0x1FC00000}, {0x00800000, 0x00800000},
  };
  // Worked: 0x80210004 is one 2 MiB mirror above 0x80010004, and 0x00600008 reduces the same way
  // to 0x80000008; RAM forms land in KSEG0, scratchpad and BIOS forms land at 0x1F800000 and
  // 0x1FC00000, and 0x00800000 comes back unchanged.
  for (const auto& [given, normal] : cases) EXPECT_EQ(HostMemory::normalise(given), normal) << std::hex << given;
}

TEST(HostMemoryPlace, MergesRangesItOverlapsOrTouches) {
  struct Range {
    std::uint32_t base;
    std::size_t size;
  };
  struct Case {
    const char* why;
    std::vector<Range> provided;
    Range placed;
    std::vector<Range> after;
  };
  // Bridging: 0x8001000C plus 0x18 ends at 0x80010024, inside the second range, so both become one
  // 48-byte range; covering: 0x80010000 plus 0x20 swallows the ranges at +4 and +0x10 but not the
  // one at +0x100.
  const Case cases[] = {
      {"a gap keeps two ranges", {{0x80010000, 16}}, {0x80010020, 16}, {{0x80010000, 16}, {0x80010020, 16}}},
      {"touching at the end merges", {{0x80010000, 16}}, {0x80010010, 16}, {{0x80010000, 32}}},
      {"touching at the start merges", {{0x80010010, 16}}, {0x80010000, 16}, {{0x80010000, 32}}},
      {"inside changes nothing", {{0x80010000, 16}}, {0x80010004, 8}, {{0x80010000, 16}}},
      {"bridging a gap merges both", {{0x80010000, 16}, {0x80010020, 16}}, {0x8001000C, 0x18}, {{0x80010000, 48}}},
      {"covering several swallows them", {{0x80010004, 4}, {0x80010010, 4}, {0x80010100, 4}}, {0x80010000, 0x20},
       {{0x80010000, 0x20}, {0x80010100, 4}}},
  };
  for (const Case& c : cases) {
    HostMemory host;
    std::uint8_t next = 1;
    for (const Range& r : c.provided) {
      host.provide(r.base, counting(r.size, next));
      // The next range's bytes continue the count, so the read-back below shows whether a merge
      // moved any byte to the wrong offset.
      next = static_cast<std::uint8_t>(next + r.size);
    }
    host.place(c.placed.base, static_cast<std::uint32_t>(c.placed.size));
    ASSERT_EQ(host.held().size(), c.after.size()) << c.why;
    for (std::size_t i = 0; i < c.after.size(); ++i) {
      EXPECT_EQ(host.held()[i].base, c.after[i].base) << c.why;
      EXPECT_EQ(host.held()[i].bytes.size(), c.after[i].size) << c.why;
    }
    // Every provided byte is still read back at its address.
    next = 1;
    for (const Range& r : c.provided) {
      std::vector<std::uint8_t> out(r.size);
      ASSERT_TRUE(host.read(r.base, out.data(), static_cast<std::uint32_t>(r.size))) << c.why;
      EXPECT_EQ(out, counting(r.size, next)) << c.why;
      next = static_cast<std::uint8_t>(next + r.size);
    }
  }
}

TEST(HostMemoryPlace, BridgedGapReadsZeroAndPlacingInsideKeepsTheBuffer) {
  HostMemory host;
  host.provide(0x80010000, counting(16, 1));
  host.provide(0x80010020, counting(16, 0x21));
  std::uint8_t* p = host.place(0x8001000C, 0x18);
  // place returns a pointer at the requested address inside the merged buffer, 0xC from its base.
  EXPECT_EQ(p, host.held()[0].bytes.data() + 0xC);
  std::array<std::uint8_t, 48> all{};
  ASSERT_TRUE(host.read(0x80010000, all.data(), 48));
  for (int i = 0; i < 48; ++i) {
    // Bytes 16 to 31 are the gap the bridge filled, and they read zero; from byte 32 on come the
    // second range's 0x21, 0x22 and so on.
    const int expected = i < 16 ? 1 + i : i < 32 ? 0 : 0x21 + (i - 32);
    EXPECT_EQ(all[i], expected) << i;
  }
  // 0x80010010 is 4 past the earlier placement and already held, so place returns p+4.
  EXPECT_EQ(host.place(0x80010010, 4), p + 4);
}

TEST(HostMemoryPlace, KusegKseg0AndKseg1FormsReachOneRange) {
  HostMemory host;
  host.provide(0x00010000, std::vector<std::uint8_t>{1, 2, 3, 4});
  for (std::uint32_t a : {0x80010000u, 0xA0010000u, 0x00010000u, 0x80210000u}) {
    std::array<std::uint8_t, 4> out{};
    ASSERT_TRUE(host.read(a, out.data(), 4)) << std::hex << a;
    EXPECT_EQ(out, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  }
  // A KSEG1 write at offset 2 shows through a KSEG0 view of the same range.
  host.write(0xA0010002, std::array<std::uint8_t, 1>{9}.data(), 1);
  EXPECT_EQ(host.view(0x80010000, 4)[2], 9);
}

TEST(HostMemoryPlace, ReleasedBuffersAreReusedByBestFit) {
  HostMemory host;
  host.provide(0x80010000, counting(64, 0));
  host.provide(0x80020000, counting(16, 0));
  const std::uint8_t* small = host.held()[1].bytes.data();
  host.clear();
  EXPECT_TRUE(host.held().empty());
  EXPECT_FALSE(host.find(0x80010000));
  // Best fit: 12 bytes go to the released 16-byte buffer, not to the 64-byte one.
  const std::uint8_t* reused = host.place(0x80030000, 12);
  EXPECT_EQ(reused, small);
  EXPECT_EQ(host.view(0x80030000, 12)[0], 0);  // handed out zero-filled
}

TEST(HostMemoryRead, AnUnheldAddressLeavesTheOutputAlone) {
  HostMemory host;
  host.provide(0x80010000, counting(8, 1));
  std::array<std::uint8_t, 4> out{0xEE, 0xEE, 0xEE, 0xEE};
  // 0x80010008 is one past the 8 held bytes, so the read fails and out keeps its 0xEE filler.
  EXPECT_FALSE(host.read(0x80010008, out.data(), 4));
  EXPECT_EQ(out, (std::array<std::uint8_t, 4>{0xEE, 0xEE, 0xEE, 0xEE}));
}

TEST(HostMemoryDeathTest, MisuseIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each death statement gets a fresh HostMemory holding 16 bytes at 0x80010000.
  auto held = [] {
    auto host = std::make_unique<HostMemory>();
    host->provide(0x80010000, counting(16, 0));
    return host;
  };
  std::array<std::uint8_t, 16> buffer{};
  EXPECT_DEATH(held()->read(0x80010008, buffer.data(), 16), "a 16-byte read at 0x80010008 runs past its host range");
  EXPECT_DEATH(held()->write(0x80030000, buffer.data(), 4),
               "a render wrote 4 bytes to 0x80030000, outside its host ranges");
  // 0x8001000C plus 8 passes the range's end at 0x80010010; a view of 9 from 0x80010008 needs one
  // byte more than the 8 held; and 0xFFFFFFF0 plus 0x20 passes the top of the address space.
  EXPECT_DEATH(held()->write(0x8001000C, buffer.data(), 8), "a 8-byte write at 0x8001000C runs past its host range");
  EXPECT_DEATH(held()->writeVertex(0x80040000, {}), "a render wrote 4 bytes to 0x80040000, outside its host ranges");
  EXPECT_DEATH(held()->view(0x80010008, 9), "no host range holds 9 bytes at 0x80010008");
  EXPECT_DEATH(held()->place(0xFFFFFFF0, 0x20),
               "a 32-byte host range at 0xFFFFFFF0 runs past the last guest address 0xFFFFFFFF");
}

TEST(HostMemoryPlaces, VertexPlacesFollowWritesAndMerges) {
  HostMemory host;
  host.zero(0x80010008, 8);
  const GtePlace place{1.5f, 2.5f, 300.0f, 0.0f, 7};
  // The word is stored little-endian, so 0x00200010 puts 0x10 in its first byte and 0x20 in its
  // third.
  host.writeVertex(0x8001000C, {0x00200010, place});
  EXPECT_EQ(host.view(0x8001000C, 4)[0], 0x10);
  EXPECT_EQ(host.view(0x8001000C, 4)[2], 0x20);

  // A merge in front moves the place to its word in the new range.
  host.place(0x80010000, 8);
  std::array<std::optional<GtePlace>, 5> places;
  // The merged range starts at 0x80010000, so the word at 0x8001000C is index 3, found here
  // through its KSEG1 form; index 4 lies past the 16 held bytes.
  host.readPlaces(0xA0010000, places);
  EXPECT_FALSE(places[0] || places[1] || places[2] || places[4]);
  ASSERT_TRUE(places[3]);
  EXPECT_EQ(*places[3], place);

  // Any write over the word forgets its place; others keep theirs.
  host.writeVertex(0x80010004, {0, place});
  // 0x8001000F is the last byte of word 3, which is enough to drop that word's place; word 1 keeps
  // the place written just before.
  host.write(0x8001000F, std::array<std::uint8_t, 1>{0}.data(), 1);
  host.readPlaces(0x80010000, places);
  EXPECT_TRUE(places[1]);
  EXPECT_FALSE(places[3]);
  host.provide(0x80010004, std::vector<std::uint8_t>{0, 0});
  host.readPlaces(0x80010004, std::span(places).first(1));
  EXPECT_FALSE(places[0]);
}

class EmitMemoryTest : public CoreFixture {
 protected:
  void placeWord(std::uint32_t address, std::uint32_t value, std::uint32_t site) {
    poke32(address, value);
    // The place's x is the word's value, so a test can tell which noted place came back.
    core->vertexPlaces.note(address, value, psx::cpu::NotedPlace{{float(value), 0.0f, 1.0f, 0.0f, 0}, site});
  }
};

TEST_F(EmitMemoryTest, WordsComeFromHostRangesElseFromTheMachine) {
  for (std::uint32_t i = 0; i < 4; ++i) poke32(0x80020000 + 4 * i, 0x11110000 + i);
  HostMemory host;
  std::uint32_t word = 0xAAAAAAAA;
  host.provide(0x00020004, std::span(reinterpret_cast<const std::uint8_t*>(&word), 4));
  std::array<std::uint32_t, 4> out{};
  // Each word comes from the host range holding it, else from the core; the word provided at kuseg
  // 0x00020004 replaces 0x11110001.
  EmitMemory(*core, &host).readWords(0x80020000, out);
  EXPECT_EQ(out, (std::array<std::uint32_t, 4>{0x11110000, 0xAAAAAAAA, 0x11110002, 0x11110003}));
  EmitMemory(*core).readWords(0x80020000, out);
  EXPECT_EQ(out, (std::array<std::uint32_t, 4>{0x11110000, 0x11110001, 0x11110002, 0x11110003}));
  // A packet wholly in the host range is one read.
  std::array<std::uint32_t, 1> one{};
  EmitMemory(*core, &host).readWords(0xA0020004, one);
  EXPECT_EQ(one[0], 0xAAAAAAAAu);
}

TEST_F(EmitMemoryTest, PlacingSiteIsTheOneSiteOfThePlacedWords) {
  core->vertexPlaces.track(true);
  struct Case {
    const char* why;
    std::array<std::uint32_t, 3> sites;  // 0: the word has no place
    std::uint32_t expected;
  };
  // Unplaced words are ignored: the result is the site that all placed words share, and 0 when no
  // word is placed or two sites differ.
  const Case cases[] = {
      {"no word placed", {0, 0, 0}, 0},
      {"some words placed, one site", {0, 0x80050000, 0x80050000}, 0x80050000},
      {"two sites", {0x80050000, 0, 0x80060000}, 0},
      {"every word, one site", {0x80070000, 0x80070000, 0x80070000}, 0x80070000},
  };
  std::uint32_t base = 0x80030000;
  for (const Case& c : cases) {
    std::array<std::uint32_t, 3> words{};
    for (std::uint32_t i = 0; i < 3; ++i) {
      words[i] = base + i;
      if (c.sites[i] != 0) {
        placeWord(base + 4 * i, words[i], c.sites[i]);
      } else {
        poke32(base + 4 * i, words[i]);
      }
    }
    EXPECT_EQ(EmitMemory(*core).placingSite(base, words), c.expected) << c.why;
    base += 0x100;
  }
  HostMemory host;
  const std::array<std::uint32_t, 3> words{0x80030100, 0x80030101, 0x80030102};
  // With a HostMemory given, even an empty one, the words the machine placed at site 0x80050000 in
  // the second case give no site.
  EXPECT_EQ(EmitMemory(*core, &host).placingSite(0x80030100, words), 0u);
}

TEST_F(EmitMemoryTest, PlacesComeFromTheMachineOnlyWhileTheWordHoldsItsValue) {
  core->vertexPlaces.track(true);
  placeWord(0x80040000, 5, 0x80050000);
  placeWord(0x80040008, 6, 0x80050000);
  poke32(0x80040008, 7);  // changed behind the table's back: the place no longer holds
  std::array<std::optional<GtePlace>, 3> places;
  EmitMemory(*core).readPlaces(0x80040000, places);
  ASSERT_TRUE(places[0]);
  EXPECT_EQ(places[0]->x, 5.0f);
  // places[1] is the never-placed word at 0x80040004.
  EXPECT_FALSE(places[1]);
  EXPECT_FALSE(places[2]);

  HostMemory host;
  host.zero(0x80040000, 12);
  host.writeVertex(0x80040008, {0, GtePlace{9.0f, 0.0f, 0.0f, 0.0f, 0}});
  // The host holds all 12 bytes, so its places are used: the machine's place at 0x80040000 is not
  // seen, and word 2 carries the host's x of 9.
  EmitMemory(*core, &host).readPlaces(0x80040000, places);
  EXPECT_FALSE(places[0]);
  ASSERT_TRUE(places[2]);
  EXPECT_EQ(places[2]->x, 9.0f);
}

}  // namespace
}  // namespace psx::test

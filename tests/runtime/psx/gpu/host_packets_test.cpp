// Host packet pools: limits, scopes, selection order and the saved bytes.
#include "runtime/psx/core/host_packets.h"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/psx/platform/blob_codec.h"
#include "tests/runtime/psx/core/fixture.h"

namespace psx::gpu {
namespace {

// Gives each test the core's pools and their saved bytes, so whole pool state can be compared
// before and after an operation.
class HostPacketsTest : public psx::test::CoreFixture {
 protected:
  HostPackets& hp() { return core->hostPackets; }
  std::vector<std::uint8_t> bytes() {
    psx::platform::BlobWriter w;
    hp().save(w);
    return w.take();
  }
};

// The expected order is c (node 0x180), then b and d (both before node 0x200, in insertion order),
// then a (after 0x200). Before-packets come ahead of after-packets at one node.
TEST_F(HostPacketsTest, SelectionOrdersByNodeThenBeforeAfterThenInsertion) {
  const std::uint32_t a[] = {1}, b[] = {2}, c[] = {3}, d[] = {4};
  hp().insertAfter(*core, 0x100, 0x200, {a, {}}, 0);
  hp().insertBefore(*core, 0x100, 0x200, b);
  hp().insertBefore(*core, 0x100, 0x180, c);
  hp().insertBefore(*core, 0x80000100, 0x80000200, d);
  // Table 0x80000100 is selected along with 0x100, so KUSEG and KSEG0 forms name the same table
  // and node.
  hp().select(0x100);
  ASSERT_EQ(hp().selectedCount(), 4u);
  const auto word = [&](std::size_t i) { return hp().wordsOf(hp().selected(i))[0]; };
  EXPECT_EQ(word(0), 3u);
  EXPECT_EQ(word(1), 2u);
  EXPECT_EQ(word(2), 4u);
  EXPECT_EQ(word(3), 1u);
  EXPECT_EQ(hp().first(0x200, false), 1u);
  EXPECT_EQ(hp().first(0xA0000200, true), 3u);
  EXPECT_EQ(hp().first(0x300, false), 4u);

  const std::uint32_t r1[] = {7}, r2[] = {8};
  // Of two replacements of one node the later one (8) is kept. Two moves add up: 3 + -1 = 2.
  hp().replace(*core, 0x100, 0x200, r1);
  hp().replace(*core, 0x100, 0x200, r2);
  hp().moveX(*core, 0x100, 0x200, 3);
  hp().moveX(*core, 0x100, 0x200, -1);
  hp().select(0x100);
  // A node with no replacement gives an empty result and a move of 0.
  ASSERT_TRUE(hp().replaced(0x200));
  EXPECT_EQ((*hp().replaced(0x200))[0], 8u);
  EXPECT_FALSE(hp().replaced(0x180));
  EXPECT_EQ(hp().movedX(0x200), 2);
  EXPECT_EQ(hp().movedX(0x180), 0);
}

TEST_F(HostPacketsTest, PoolsTakeExactlyTheirCapacities) {
  const std::uint32_t nine[9] = {};
  for (std::uint32_t i = 0; i < HostPackets::kPacketCapacity; ++i) hp().insertBefore(*core, 0x100, 0x200, nine);
  // 32768 packets of 9 words fill the 294912-word pool exactly, so both pools are full together.
  EXPECT_EQ(hp().words().size(), 294912u);  // 32,768 packets of 9 words: the word pool is full too
  // Resetting the log lets the fatal line reach standard error, where EXPECT_DEATH matches it.
  log.reset();
  EXPECT_DEATH(hp().insertBefore(*core, 0x100, 0x200, {}),
               "insert of 0 word\\(s\\) before node 0x00000200 of table 0x00000100 refused at field 0: 32768 of "
               "32768 packets, 0 of 32768 replacements, 294912 of 294912 words and 0 of 8192 moves held");
  // A one-word replacement is refused here although no replacement is held, because the word pool
  // is already full.
  EXPECT_DEATH(hp().replace(*core, 0x100, 0x200, std::span(nine, 1)), "replacement by 1 word\\(s\\) of node");
  for (std::uint32_t i = 0; i < HostPackets::kMoveCapacity; ++i) hp().moveX(*core, 0x100, 0x200, 1);
  // Moves hold no words, so they fill their own 8192 limit and only the 8193rd stops the process.
  EXPECT_DEATH(hp().moveX(*core, 0x100, 0x200, -4), "move by -4 of node 0x00000200 .* 8192 of 8192 moves held");
}

TEST_F(HostPacketsTest, NothingIsAddedDuringAWalk) {
  hp().beginWalk(0x100);
  log.reset();
  // An open walk on table 0x100 makes any addition fatal, and the message says so.
  EXPECT_DEATH(hp().moveX(*core, 0x100, 0x200, 1), "move by 1 of .* moves held, inside a walk");
}

TEST_F(HostPacketsTest, CloseRestoresThePoolsOfItsOpen) {
  const std::uint32_t w[] = {1, 2, 3};
  hp().insertBefore(*core, 0x100, 0x200, w);
  hp().moveX(*core, 0x100, 0x200, 5);
  const std::vector<std::uint8_t> before = bytes();
  const HostPackets::Scope outer = hp().open();
  hp().insertBefore(*core, 0x100, 0x300, w);
  hp().replace(*core, 0x100, 0x300, w);
  const HostPackets::Scope inner = hp().open();
  hp().moveX(*core, 0x100, 0x300, 2);
  // Closing the inner scope drops its move. The packet and replacement added under the outer scope
  // stay.
  hp().close(inner);
  // Only the current scope's entries are selected and discarded.
  hp().select(0x100);
  EXPECT_EQ(hp().selectedCount(), 1u);
  hp().discard(0x100);
  // The packet inserted before the outer open survives, since discard only clears the current
  // scope.
  EXPECT_EQ(hp().packets().size(), 1u);
  EXPECT_EQ(hp().replacements().size(), 0u);
  hp().insertBefore(*core, 0x100, 0x300, w);
  // Closing the outer scope undoes even the insert made after discard, so the saved bytes match
  // those taken before it opened.
  hp().close(outer);
  EXPECT_EQ(bytes(), before);
}

TEST_F(HostPacketsTest, DiscardClosesTheGapsInTheWordPool) {
  const std::uint32_t a[] = {1, 2}, b[] = {3, 4, 5}, c[] = {6};
  hp().insertBefore(*core, 0x100, 0x200, a);
  hp().insertBefore(*core, 0x400, 0x500, b);
  hp().replace(*core, 0x100, 0x200, c);
  // Removing b's words [2,5) compacts the pool to {1,2,6}, and the replacement's start moves from
  // 5 to 2.
  hp().discard(0x400);
  EXPECT_EQ(hp().words(), (std::vector<std::uint32_t>{1, 2, 6}));
  EXPECT_EQ(hp().replacements()[0].wordStart, 2u);
}

TEST_F(HostPacketsTest, SavedPoolsLoadBack) {
  const std::uint32_t w[] = {0x60000000, 0x00050005, 0x00010001};
  const std::vector<std::optional<GtePlace>> places = {std::nullopt, GtePlace{5.5f, 5, 1, 2, 3}, std::nullopt};
  // Each word may carry a GTE place. Only the second word has one, so only one place record is
  // saved.
  hp().insertAfter(*core, 0x100, 0x200, {w, places}, 0x8004);
  hp().replace(*core, 0x100, 0x240, w);
  hp().moveX(*core, 0x100, 0x240, -7);
  const std::vector<std::uint8_t> saved = bytes();
  // 4 + 22, 4 + 22, 4 + 6 words of 5 bytes and one place of 20, 4 + 13.
  EXPECT_EQ(saved.size(), 26u + 26 + 4 + 30 + 20 + 17);
  HostPackets other;
  psx::platform::BlobReader r(saved);
  std::string error;
  ASSERT_TRUE(other.load(r, error)) << error;
  EXPECT_EQ(other.packets(), hp().packets());
  EXPECT_EQ(other.replacements(), hp().replacements());
  EXPECT_EQ(other.moves(), hp().moves());
  EXPECT_EQ(other.words(), hp().words());
  psx::platform::BlobWriter again;
  other.save(again);
  // Saving the loaded pools again gives identical bytes, so a load and save round trip is exact.
  EXPECT_EQ(again.data(), saved);
}

// Builds a stream by hand: packets, replacements, words (no places), moves.
std::vector<std::uint8_t> stream(std::uint32_t packets, std::uint32_t replacementWords, std::uint32_t words,
                                 std::uint32_t moves, std::uint32_t replacementWordStart = 0) {
  psx::platform::BlobWriter w;
  w.u32(packets);
  // At most 4 packet records are written whatever count the header claims, so an oversized count
  // must be refused before its entries are read.
  for (std::uint32_t i = 0; i < packets && i < 4; ++i) {
    for (std::uint32_t v : {0x100u, 0x200u, 0u, 0u, 0u}) w.u32(v);
    w.u16(0);
  }
  // At most one replacement, at node 0x300, with the given word start and word count.
  w.u32(replacementWords ? 1 : 0);
  if (replacementWords) {
    for (std::uint32_t v : {0x100u, 0x300u, replacementWordStart, replacementWords, 0u}) w.u32(v);
    w.u16(0);
  }
  w.u32(words);
  // At most 300 words are written, enough for the 256-word replacement case.
  for (std::uint32_t i = 0; i < words && i < 300; ++i) {
    w.u32(i == 0 ? 0x48000000 : 0);
    w.u8(0);
  }
  w.u32(moves);
  for (std::uint32_t i = 0; i < moves && i < 4; ++i) {
    for (std::uint32_t v : {0x100u, 0x300u, 4u}) w.u32(v);
    w.u8(0);
  }
  return w.take();
}

// Two packets on words [0,3) and [2,4) of a four-word pool.
std::vector<std::uint8_t> overlapping() {
  psx::platform::BlobWriter w;
  w.u32(2);
  for (std::uint32_t start : {0u, 2u}) {
    // The first packet spans words [0,3) at node 0x200 and the second [2,4) at node 0x220.
    for (std::uint32_t v : {0x100u, 0x200u + 0x10 * start, start, start == 0 ? 3u : 2u, 0u}) w.u32(v);
    w.u16(0);
  }
  w.u32(0);
  w.u32(4);
  for (int i = 0; i < 4; ++i) {
    w.u32(0);
    w.u8(0);
  }
  w.u32(0);
  return w.take();
}

TEST_F(HostPacketsTest, DamagedStreamsAreRefusedAndChangeNothing) {
  const std::uint32_t keep[] = {9};
  hp().insertBefore(*core, 0x100, 0x200, keep);
  const std::vector<std::uint8_t> before = bytes();
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  // Drops the last n bytes. stream(1,0,0,0) is 4+22+4+4+4 = 38 bytes, so cutting 17 leaves 21,
  // which ends inside the 22-byte packet record.
  const auto cut = [](std::vector<std::uint8_t> b, std::size_t n) {
    b.resize(b.size() - n);
    return b;
  };
  std::vector<Case> cases = {
      {stream(32769, 0, 0, 0), "host packets: more than the 32768 packets or replacements held"},
      {stream(0, 0, 294913, 0), "host packets: more than the 294912 words held"},
      {stream(0, 0, 0, 8193), "host packets: more than the 8192 moves held"},
      {cut(stream(1, 0, 0, 0), 17), "host packets: the stream ends early"},  // inside the packet
      {cut(stream(0, 0, 0, 1), 3), "host packets: the stream ends early"},   // inside the move
      {stream(0, 2, 1, 0), "host packets: a packet at node 0x80000300 reaches past the 1 words"},
      {stream(0, 0xFFFFFFFF, 1, 0, 2), "host packets: a packet at node 0x80000300 reaches past the 1 words"},
      // What a walk would stop the process on.
      {stream(0, 256, 300, 0), "host packets: a replacement at node 0x80000300 holds 256 words, more than a node's 255"},
      {stream(0, 3, 3, 1), "host packets: a move at node 0x80000300 cannot shift the words that replace it"},
      // Compaction would move words past the pool.
      {overlapping(), "host packets: the words [2,4) of the packet at node 0x80000220 overlap the words [0,3) of the "
                      "packet at node 0x80000200"},
  };
  // Every damaged stream is loaded into the same populated pools. The load must fail with the
  // exact message and leave the saved bytes as they were.
  for (const Case& c : cases) {
    HostPackets& pools = hp();
    psx::platform::BlobReader r(c.bytes);
    std::string error;
    EXPECT_FALSE(pools.load(r, error)) << c.message;
    EXPECT_EQ(error, c.message);
    EXPECT_EQ(bytes(), before) << c.message;
  }
}

}  // namespace
}  // namespace psx::gpu

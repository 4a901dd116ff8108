// The display-list walk over a Core's RAM: what reaches the GPU device and its
// record, slots, host packets around nodes, and the refusal of cyclic lists.
#include "runtime/psx/core/ordering_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <new>

#include "runtime/psx/core/host_packets.h"
#include "runtime/psx/gpu/gpu_device.h"
#include "runtime/psx/gpu/ot_tables.h"
#include "tests/runtime/psx/core/fixture.h"

namespace {
std::atomic<std::uint64_t> gAllocations{0};
}  // namespace

// Counts every allocation of the test program (malloc and free pair up underneath).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  ++gAllocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++gAllocations;
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace psx::gpu {
namespace {

using psx::present::FrameRecord;
using psx::present::OtSlot;
using psx::present::VramFill;

constexpr std::uint32_t kEnd = 0x00FFFFFF;

class OrderingTableTest : public psx::test::CoreFixture {
 protected:
  // The summary and detail of the one refusal the owner latched.
  std::pair<std::string, std::string> refusal() const {
    EXPECT_EQ(owner->drawListCycles.size(), 1u);
    return owner->drawListCycles.empty() ? std::pair<std::string, std::string>{} : owner->drawListCycles.back();
  }
  // A node at address whose packet is one fill at column x (a multiple of 16).
  void fillNode(std::uint32_t address, std::uint32_t link, std::uint32_t x) {
    poke32(address, 0x03000000 | link);
    poke32(address + 4, 0x02000000);
    poke32(address + 8, x);
    poke32(address + 12, 0x00010010);
  }
  void emptyNode(std::uint32_t address, std::uint32_t link) { poke32(address, link); }
  FrameRecord walk(std::uint32_t head) {
    submitOrderingTable(*core, core->gpuDevice(), head);
    FrameRecord out;
    core->gpuDevice().sealRecord(out);
    return out;
  }
  // Fill columns in record order.
  static std::vector<int> columns(const FrameRecord& r) {
    std::vector<int> xs;
    for (const auto& e : r.entries) {
      if (const auto* f = std::get_if<VramFill>(&e)) xs.push_back(f->x);
    }
    return xs;
  }
};

TEST_F(OrderingTableTest, AnEmptyHeadStillGivesAChainRunAndTheDrawEntryField) {
  owner->advanceClockTo(2000000);
  const auto field = static_cast<std::int32_t>(core->clock()->displayField().field);
  ASSERT_GT(field, 0);
  for (std::uint32_t link : {kEnd, 0u}) {
    emptyNode(0x2000, link);
    const FrameRecord r = walk(0x80002000);
    EXPECT_TRUE(r.entries.empty());
    ASSERT_EQ(r.chainRuns.size(), 1u);
    EXPECT_EQ(r.chainRuns[0].head, 0x80002000u);
    EXPECT_EQ(r.chainRuns[0].begin, 0u);
    EXPECT_EQ(r.chainRuns[0].end, 0u);
    EXPECT_EQ(r.drawEntryField, field);
  }
}

TEST_F(OrderingTableTest, WordsCarryTheirAddressesAndNode) {
  fillNode(0x3000, 0x3100, 16);
  emptyNode(0x3100, 0x3200);
  fillNode(0x3200, 0, 32);
  const FrameRecord r = walk(0x00003000);
  EXPECT_EQ(columns(r), (std::vector<int>{16, 32}));
  EXPECT_EQ(r.chainRuns.at(0).end, 2u);
  EXPECT_EQ(core->lastDisplayListHead, 0u);  // set by the DMA port, not the walk
}

TEST_F(OrderingTableTest, ANodeLinkingToItselfIsRefusedAfterOneFeed) {
  fillNode(0x4000, 0x4000, 16);
  const FrameRecord r = walk(0x80004000);
  EXPECT_EQ(columns(r), (std::vector<int>{16}));
  const auto [summary, detail] = refusal();
  EXPECT_EQ(summary, "0x80004000, refused by gpu/ordering_table:OrderingTableCursor::advance");
  EXPECT_EQ(detail, "node 0x80004000 links back to it after 2 nodes; no recorded writer of 0x80004000");
  // The walk still closes its run.
  EXPECT_EQ(r.chainRuns.at(0).end, 1u);
}

TEST_F(OrderingTableTest, PrimitivesAndRefusalsNameTheGuestWriterOfTheirNode) {
  // A rectangle node that links to itself, stored by guest function 0x80012000.
  core->writerLatch.push(0x80012000, 0x80010008);
  const auto store = [&](std::uint32_t address, std::uint32_t word) {
    core->mem_w32(0x80000000 | address, word, psx::cpu::ExecutableWriteSource::mapped_store);
  };
  store(0x4000, 0x03004000);
  store(0x4004, 0x60FFFFFF);
  store(0x4008, 0x00050005);
  store(0x400C, 0x00010001);
  const FrameRecord r = walk(0x80004000);
  ASSERT_EQ(r.entries.size(), 1u);
  const std::uint32_t writer = std::get<psx::present::DrawPrimitive>(r.entries[0]).writer;
  ASSERT_NE(writer, 0u);
  EXPECT_EQ(writer, core->ownerLedger.ownerOf(0x80004004));
  EXPECT_EQ(core->ownerLedger.writer(writer)->function, 0x80012000u);
  EXPECT_EQ(refusal().second,
            "node 0x80004000 links back to it after 2 nodes; guest writer fn 0x80012000 block 0x00000000 wrote "
            "0x80004000");
  // Stored with no function on the shadow call stack.
  core->writerLatch.clear();
  store(0x4000, 0x03004000);
  EXPECT_EQ(guestWriterOf(*core, 0x80004000),
            "guest writer block 0x00000000 (its function is not on the shadow call stack) wrote 0x80004000");
  EXPECT_EQ(guestWriterOf(*core, 0x80004100), "no recorded writer of 0x80004100");
}

TEST_F(OrderingTableTest, ALoopBehindANodeIsRefusedWhenTheSavedNodeComesRound) {
  fillNode(0x5000, 0x5100, 0);   // A
  fillNode(0x5100, 0x5200, 16);  // B
  fillNode(0x5200, 0x5100, 32);  // C, back to B
  const FrameRecord r = walk(0x80005000);
  EXPECT_EQ(columns(r), (std::vector<int>{0, 16, 32, 16}));
  const auto [summary, detail] = refusal();
  EXPECT_EQ(summary, "0x80005200, refused by gpu/ordering_table:OrderingTableCursor::advance");
  EXPECT_EQ(detail.substr(0, 46), "node 0x80005100 links back to it after 5 nodes");
}

TEST_F(OrderingTableTest, ALongTailIntoATwoNodeLoop) {
  // The head and 99 more nodes, then a loop of two.
  for (std::uint32_t i = 0; i < 100; ++i) fillNode(0x10000 + 16 * i, 0x10000 + 16 * (i + 1), 0);
  const std::uint32_t first = 0x10000 + 16 * 100, second = first + 16;
  fillNode(first, second, 16);
  fillNode(second, first, 32);
  const FrameRecord r = walk(0x80010000);
  std::map<int, int> fed;
  for (int x : columns(r)) ++fed[x];
  EXPECT_EQ(fed[0], 100);
  EXPECT_EQ(fed[16], 14);
  EXPECT_EQ(fed[32], 14);
  const auto [summary, detail] = refusal();
  EXPECT_EQ(summary, fmt::format("0x{:08X}, refused by gpu/ordering_table:OrderingTableCursor::advance",
                                 first | 0x80000000));
  EXPECT_EQ(detail.substr(0, 48), fmt::format("node 0x{:08X} links back to it after 129 nodes", second | 0x80000000));
}

TEST_F(OrderingTableTest, AHundredThousandNodesAreWalkedWithoutAllocating) {
  constexpr std::uint32_t kNodes = 100000;
  for (std::uint32_t i = 0; i < kNodes; ++i) emptyNode(0x40000 + 4 * i, i + 1 < kNodes ? 0x40000 + 4 * (i + 1) : kEnd);
  OrderingTableCursor cursor(*core, 0x80040000);
  const std::uint64_t before = gAllocations.load();
  std::uint32_t steps = 0;
  while (cursor.advance()) ++steps;
  EXPECT_EQ(gAllocations.load(), before);
  EXPECT_EQ(steps, kNodes - 1);
  EXPECT_EQ(cursor.visited(), static_cast<std::int32_t>(kNodes));
  EXPECT_TRUE(owner->drawListCycles.empty());

  // The whole walk allocates no more for the long list than for a single node.
  emptyNode(0x3000, kEnd);
  walk(0x3000);
  const std::uint64_t a = gAllocations.load();
  walk(0x3000);
  const std::uint64_t shortWalk = gAllocations.load() - a;
  const std::uint64_t b = gAllocations.load();
  walk(0x40000);
  EXPECT_EQ(gAllocations.load() - b, shortWalk);
}

TEST_F(OrderingTableTest, NamedTablesAndAssignedBucketsGiveSlots) {
  OtTables& t = core->otTables;
  ASSERT_TRUE(t.name(7, 0x80001000, 256, 4, OtWalk::descending));
  EXPECT_EQ(t.slotOf(0x1010), (OtSlot{7, 4}));
  EXPECT_FALSE(t.slotOf(0x1012));
  EXPECT_FALSE(t.slotOf(0x1400));
  EXPECT_TRUE(t.descending(7));
  EXPECT_TRUE(t.descending(8));
  EXPECT_FALSE(t.name(9, 0x2000, 4, 0, OtWalk::ascending));
  EXPECT_FALSE(t.slotOf(0x2000));

  // Walk: a node without words inside the table, then one assigned twice.
  emptyNode(0x1010, 0x6000);
  fillNode(0x6000, kEnd, 16);
  t.assign(0x6000, {3, 1});
  t.assign(0x80006000, {3, 2});
  const FrameRecord r = walk(0x1010);
  ASSERT_EQ(r.slotStarts.size(), 2u);
  EXPECT_EQ(r.slotStarts[0].slot, (OtSlot{7, 4}));
  EXPECT_TRUE(r.slotStarts[0].descending);
  EXPECT_EQ(r.slotStarts[1].slot, (OtSlot{3, 2}));
  EXPECT_EQ(std::get<psx::present::VramFill>(r.entries.at(0)).x, 16);
  EXPECT_EQ(r.tableExits.size(), 2u);  // leaving table 7, then table 3 at the end
  // Assigned buckets last one walk.
  EXPECT_FALSE(t.assigned(0x6000));
}

TEST_F(OrderingTableTest, AReplacementOfTheSameLengthKeepsTheNodesLinkAndSlot) {
  core->otTables.name(1, 0x7000, 2, 0x10, OtWalk::ascending);
  fillNode(0x7000, 0x7010, 16);
  fillNode(0x7010, kEnd, 32);
  const std::uint32_t replacement[] = {0x02000000, 48, 0x00010010};
  core->hostPackets.replace(*core, 0x7000, 0x7000, replacement);
  const FrameRecord r = walk(0x7000);
  EXPECT_EQ(columns(r), (std::vector<int>{48, 32}));
  ASSERT_EQ(r.slotStarts.size(), 2u);
  EXPECT_FALSE(r.slotStarts[0].descending);
  // Spent by that walk.
  EXPECT_EQ(columns(walk(0x7000)), (std::vector<int>{16, 32}));
}

TEST_F(OrderingTableTest, HostPacketsAroundNodes) {
  fillNode(0x8000, 0x8100, 16);
  fillNode(0x8100, kEnd, 32);
  HostPackets& hp = core->hostPackets;
  const std::uint32_t before1[] = {0x02000000, 64, 0x00010010};
  const std::uint32_t before2[] = {0x02000000, 80, 0x00010010};
  const std::uint32_t after[] = {0x02000000, 96, 0x00010010};
  hp.insertAfter(*core, 0x8000, 0x8100, {after, {}}, 0);
  hp.insertBefore(*core, 0x8000, 0x8100, before1);
  hp.insertBefore(*core, 0x80008000, 0x80008100, before2);
  // Another table's packet stays for its own walk.
  hp.insertBefore(*core, 0x9000, 0x9000, before1);
  EXPECT_EQ(columns(walk(0x8000)), (std::vector<int>{16, 64, 80, 32, 96}));
  EXPECT_FALSE(hp.packets()[3].spent);
  EXPECT_EQ(hp.packets()[3].table, 0x9000u);
  EXPECT_EQ(columns(walk(0x8000)), (std::vector<int>{16, 32}));
  EXPECT_EQ(hp.packets().size(), 1u);  // spent ones are removed at the next walk's start

  // Two moves of one node add up.
  poke32(0x8004, 0x60000000);  // the first node becomes a flat variable-size rectangle
  poke32(0x8008, 0x00050064);  // at (100, 5)
  poke32(0x800C, 0x00010001);
  hp.moveX(*core, 0x8000, 0x8000, 3);
  hp.moveX(*core, 0x8000, 0x8000, -1);
  const FrameRecord r = walk(0x8000);
  EXPECT_EQ(std::get<psx::present::DrawPrimitive>(r.entries.at(0)).vertices[0].x, 102);
}

TEST_F(OrderingTableTest, PacketsBeforeANodeTheWalkNeverReachesStopTheProcess) {
  fillNode(0x8000, kEnd, 16);
  const std::uint32_t words[] = {0x00000000};
  core->hostPackets.insertBefore(*core, 0x8000, 0x8800, words);
  log.reset();  // the fatal line goes to standard error
  EXPECT_DEATH(walk(0x8000), "the walk from 0x80008000 at field 0 never entered node 0x80008800: 1 packet\\(s\\)");
}

TEST_F(OrderingTableTest, MismatchedReplacementsAndImpossibleMovesStopTheProcess) {
  fillNode(0x8000, kEnd, 16);
  const std::uint32_t two[] = {0, 0};
  core->hostPackets.replace(*core, 0x8000, 0x8000, two);
  log.reset();  // the fatal line goes to standard error
  EXPECT_DEATH(walk(0x8000), "node 0x80008000 at field 0 holds 3 word\\(s\\) and was replaced by 2");
}

TEST_F(OrderingTableTest, AssignedBucketsAskedForOutsideAWalkAreFatal) {
  core->otTables.assign(0x100, {1, 1});
  log.reset();  // the fatal line goes to standard error
  EXPECT_DEATH(core->otTables.assigned(0x100), "an assigned bucket was asked for outside a walk");
}

}  // namespace
}  // namespace psx::gpu

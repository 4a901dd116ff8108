/*
 * Tests WriteRollback alone, for merging of kept host ranges and nesting of run numbers, then on
 * the Core, where an armed rollback records the pre-image of each store and rollBack restores it
 * unless the innermost run kept that span. A store kept by every armed run is lasting: it books an
 * owner and issues one notice and survives all rollbacks. An unkept store books nothing lasting
 * but still revokes compiled code by a notice when stored and again, with source native, when
 * restored.
 */
#include <gtest/gtest.h>

#include "tests/runtime/psx/core/fixture.h"

namespace psx::test {
namespace {

using psx::cpu::ExecutableWriteSource;
using RollbackTest = CoreFixture;

TEST(WriteRollback, KeptRangesMergeAndAreFoundByBisection) {
  psx::WriteRollback rollback;
  std::uint8_t buffer[64] = {};
  const auto at = [&](std::size_t i) { return reinterpret_cast<std::uintptr_t>(buffer + i); };
  rollback.arm();
  // Four keeps on host addresses merge into two ranges, [0, 12) and [20, 28), because touching and
  // overlapping spans join.
  rollback.keep(buffer + 20, 4);  // [20, 24)
  rollback.keep(buffer + 0, 8);   // [0, 8)
  rollback.keep(buffer + 8, 4);   // [8, 12): touches [0, 8)
  rollback.keep(buffer + 22, 6);  // [22, 28): overlaps [20, 24)
  struct Case {
    std::size_t begin, end;
    bool kept;
  };
  // A span is kept only if it lies inside one merged range: [11, 13) and [19, 21) each stick out
  // by a byte and fail.
  for (const Case c : {Case{0, 12, true}, Case{4, 10, true}, Case{11, 13, false}, Case{20, 28, true},
                       Case{19, 21, false}, Case{27, 29, false}, Case{40, 41, false}}) {
    EXPECT_EQ(rollback.keeps(0, at(c.begin), at(c.end)), c.kept) << c.begin << ".." << c.end;
  }
  EXPECT_EQ(rollback.keptRanges().size(), 2u);
  EXPECT_FALSE(rollback.keeps(1, at(0), at(1)));  // no such run
  rollback.rollBack();
  EXPECT_FALSE(rollback.armed());
  EXPECT_TRUE(rollback.keptRanges().empty());
}

// The stamp is the current run number; arm hands out the next value of a counter that only grows,
// and rollBack returns to the enclosing run's stamp, reaching 0 when none is armed.
TEST(WriteRollback, RunNumbersNestAndReturn) {
  psx::WriteRollback rollback;
  EXPECT_EQ(rollback.stamp(), 0u);
  EXPECT_EQ(rollback.arm(), 1u);
  EXPECT_EQ(rollback.arm(), 2u);
  rollback.rollBack();
  EXPECT_EQ(rollback.stamp(), 1u);
  EXPECT_EQ(rollback.arm(), 3u);  // the counter is never reset
  rollback.rollBack();
  rollback.rollBack();
  EXPECT_EQ(rollback.stamp(), 0u);
  rollback.rollBack();  // nothing armed: nothing happens
  EXPECT_FALSE(rollback.armed());
}

TEST_F(RollbackTest, UnkeptStoreIsUndoneAndBooksNothingLasting) {
  poke32(0x1000, 0x11111111);
  core->rollback.arm();
  core->mem_w32(0x80001000, 0x22222222, ExecutableWriteSource::cpu);
  EXPECT_EQ(peek32(0x1000), 0x22222222u);
  // While armed and unkept, the store books no owner and its OT record keeps frame kNoFrame.
  EXPECT_EQ(core->ownerLedger.ownerOf(0x1000), 0u);
  ASSERT_EQ(core->otAttr.watchRegister({0x1004, 4}), 0);
  core->mem_w8(0x80001004, 9, ExecutableWriteSource::cpu);
  OtAttr::WordRec record;
  ASSERT_TRUE(core->otAttr.watchLookup(0x1004, &record, nullptr));
  EXPECT_EQ(record.frame, OtAttr::kNoFrame);  // never attributed
  core->rollback.rollBack();
  EXPECT_EQ(peek32(0x1000), 0x11111111u);
  EXPECT_EQ(core->ram()[0x1004], 0);
  // Code compiled from these words is revoked by each store and by each
  // restore (newest first), although nothing lasting was booked.
  const std::vector<std::pair<GuestAddressRange, ExecutableWriteSource>> expected = {
      {{0x80001000, 0x80001004}, ExecutableWriteSource::cpu},
      {{0x80001004, 0x80001005}, ExecutableWriteSource::cpu},
      {{0x80001004, 0x80001005}, ExecutableWriteSource::native},
      {{0x80001000, 0x80001004}, ExecutableWriteSource::native},
  };
  ASSERT_EQ(seams().notices.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(seams().notices[i].range, expected[i].first) << i;
    EXPECT_EQ(seams().notices[i].source, expected[i].second) << i;
  }
}

TEST_F(RollbackTest, OnlyTheInnerRunKeepsTheSpan) {
  poke32(0x1000, 0xAAAAAAAA);
  poke32(0x2000, 0xBBBBBBBB);
  core->rollback.arm();
  core->rollback.arm();
  core->vertexPlaces.track(true);
  core->keepStores({0x80001000, 4});
  // With vertex place tracking on, keepStores also keeps the place records and presence bits for
  // the span, so one call yields three ranges.
  EXPECT_EQ(core->rollback.keptRanges().size(), 3u);  // the span, its place records and presence bits
  core->mem_w32(0x80001000, 1, ExecutableWriteSource::cpu);
  core->mem_w32(0x80002000, 2, ExecutableWriteSource::cpu);
  // Not kept by the outer run, so not lasting: no owner is booked.
  EXPECT_EQ(core->ownerLedger.ownerOf(0x1000), 0u);
  EXPECT_EQ(core->ownerLedger.ownerOf(0x2000), 0u);
  EXPECT_EQ(seams().notices.size(), 2u);  // but the code they change is revoked now
  // The inner rollBack keeps 0x1000, which it kept, and restores only 0x2000, issuing one native
  // notice for it.
  core->rollback.rollBack();
  EXPECT_EQ(peek32(0x1000), 1u);  // kept by the inner run
  EXPECT_EQ(peek32(0x2000), 0xBBBBBBBBu);
  ASSERT_EQ(seams().notices.size(), 3u);
  EXPECT_EQ(seams().notices[2].range, (GuestAddressRange{0x80002000, 0x80002004}));
  EXPECT_EQ(seams().notices[2].source, ExecutableWriteSource::native);
  core->rollback.rollBack();
  EXPECT_EQ(peek32(0x1000), 0xAAAAAAAAu);  // the outer run undoes it
  ASSERT_EQ(seams().notices.size(), 4u);
  EXPECT_EQ(seams().notices[3].range, (GuestAddressRange{0x80001000, 0x80001004}));
}

TEST_F(RollbackTest, SpanKeptByEveryRunLasts) {
  poke32(0x1000, 0xAAAAAAAA);
  core->rollback.arm();
  // The outer run keeps 8 bytes and the inner one 4, so the word at 0x1000 is kept by both runs
  // and the store is lasting.
  core->keepStores({0x80001000, 8});
  core->rollback.arm();
  core->keepStores({0x80001000, 4});
  core->mem_w32(0x80001000, 5, ExecutableWriteSource::cpu);
  ASSERT_EQ(seams().notices.size(), 1u);  // lasting: booked and invalidated
  EXPECT_NE(core->ownerLedger.ownerOf(0x1000), 0u);
  core->rollback.rollBack();
  core->rollback.rollBack();
  EXPECT_EQ(peek32(0x1000), 5u);
}

// Three overlapping stores of different widths; the rollback must land on the value before the
// first of them, 0x44332211.
TEST_F(RollbackTest, OverlappingStoresRestoreTheOldestPreImage) {
  poke32(0x3000, 0x44332211);
  core->rollback.arm();
  core->mem_w16(0x80003000, 0xFFFF, ExecutableWriteSource::cpu);
  core->mem_w32(0x80003000, 0x12345678, ExecutableWriteSource::cpu);
  core->mem_w8(0x80003003, 0x00, ExecutableWriteSource::cpu);
  core->rollback.rollBack();
  EXPECT_EQ(peek32(0x3000), 0x44332211u);
}

TEST_F(RollbackTest, BlockStraddlingTheEndOfRamRollsBackBothEnds) {
  core->ram()[0x1FFFFF] = 0x01;
  core->ram()[0] = 0x02;
  core->rollback.arm();
  const std::uint8_t bytes[2] = {0xEE, 0xFF};
  // The two bytes land on the last RAM byte and on ram[0] through the wrap, and rollBack restores
  // both.
  core->mem_write(0x801FFFFF, bytes, ExecutableWriteSource::native);
  EXPECT_EQ(core->ram()[0x1FFFFF], 0xEE);
  EXPECT_EQ(core->ram()[0], 0xFF);
  core->rollback.rollBack();
  EXPECT_EQ(core->ram()[0x1FFFFF], 0x01);
  EXPECT_EQ(core->ram()[0], 0x02);
}

TEST_F(RollbackTest, ScratchpadStoresRollBackToo) {
  core->rollback.arm();
  // The scratchpad's last word is restored to its value before arming, zero in this fixture.
  core->mem_w32(0x1F8003FC, 0xDEADBEEF, ExecutableWriteSource::cpu);
  core->rollback.rollBack();
  EXPECT_EQ(core->mem_r32(0x1F8003FC), 0u);
}

}  // namespace
}  // namespace psx::test

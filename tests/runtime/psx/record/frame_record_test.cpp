/*
 * Exercises FrameRecord's caps and bookkeeping. It covers entries and pool halfwords filled up to
 * their limits, and the switch to an incomplete record that drops what it held and ignores further
 * input until reset. It also checks the entry indices that chain runs, slot starts and table exits
 * record, and the bounds-checked CLUT and pixel views into the pools. The last tests cover the
 * undrawn-row parity lookup and splicing replacement entries over chain runs into a fresh record.
 */
#include "runtime/psx/record/frame_record.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/log_capture.h"

namespace psx::present {
namespace {

// Builds a three-vertex primitive whose draw state carries the given skip; the parity test treats
// a skip of -1 as a primitive that draws every row.
DrawPrimitive primitiveWithSkip(std::int32_t skip) {
  DrawPrimitive p;
  p.vertexCount = 3;
  p.state.skip = skip;
  return p;
}

// A fill whose only set field is its row parity, for tests where only undrawnRowParity's answer
// matters.
VramFill fillWithParity(std::int32_t parity) {
  VramFill f;
  f.parity = parity;
  return f;
}

TEST(FrameRecord, EntryLimitMarksTheRecordIncompleteAndSaysSo) {
  FrameRecord r;
  r.reset(7, true);
  // Exactly kMaxEntries entries must still leave the record intact, so the limit is inclusive.
  for (std::uint32_t i = 0; i < FrameRecord::kMaxEntries; ++i) r.append(VramFill{});
  ASSERT_TRUE(r.intact);
  EXPECT_EQ(r.entries.size(), FrameRecord::kMaxEntries);
  // The capture starts after the fill loop, so it sees only the overflow message.
  psx::test::LogCapture log;
  // One entry past the limit empties the entries and frees their storage (capacity 0), keeps the
  // record number, and logs one message naming that number.
  r.append(VramFill{});
  EXPECT_FALSE(r.intact);
  EXPECT_TRUE(r.entries.empty());
  EXPECT_EQ(r.entries.capacity(), 0u);
  EXPECT_EQ(r.number, 7u);
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_NE(log.entries()[0].text.find("record 7 reached 262144 entries; it is marked incomplete"), std::string::npos);
}

TEST(FrameRecord, PoolsHoldExactlyTheirLimit) {
  FrameRecord r;
  r.reset(3, true);
  // Fills the CLUT pool to 16 halfwords below its limit; this first append returns offset 0.
  const std::vector<std::uint16_t> big(FrameRecord::kMaxPoolHalfwords - 16, 0x1234);
  EXPECT_EQ(r.appendClut(big), 0u);
  const std::vector<std::uint16_t> sixteen(16, 1);
  // Sixteen more end exactly at the limit and return the offset where they begin.
  EXPECT_EQ(r.appendClut(sixteen), FrameRecord::kMaxPoolHalfwords - 16);
  ASSERT_TRUE(r.intact);
  psx::test::LogCapture log;
  const std::uint16_t one = 5;
  // A single halfword over the limit returns kNoClut, empties the pool and marks the record
  // incomplete.
  EXPECT_EQ(r.appendClut({&one, 1}), kNoClut);
  EXPECT_FALSE(r.intact);
  EXPECT_TRUE(r.clutPool.empty());
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_NE(log.entries()[0].text.find("record 3 CLUT pool reached 8388608 halfwords"), std::string::npos);

  FrameRecord u;
  u.reset(4, true);
  // The upload pool has the same limit: the second upload's poolOffset records where its sixteen
  // halfwords start, and one more halfword drops all the entries.
  u.appendUpload(VramUpload{}, big);
  u.appendUpload(VramUpload{0, 0, 4, 4}, sixteen);
  ASSERT_TRUE(u.intact);
  EXPECT_EQ(std::get<VramUpload>(u.entries[1]).poolOffset, FrameRecord::kMaxPoolHalfwords - 16);
  u.appendUpload(VramUpload{0, 0, 1, 1}, {&one, 1});
  EXPECT_FALSE(u.intact);
  EXPECT_TRUE(u.entries.empty());
}

TEST(FrameRecord, AnIncompleteRecordTakesNothingMore) {
  FrameRecord r;
  r.reset(1, true);
  r.append(VramFill{});
  // markIncomplete discards the entry already appended; every later append, slot, table and chain
  // call is ignored, and last() returns nullptr.
  r.markIncomplete();
  const std::uint16_t hw[16] = {};
  r.append(VramFill{});
  EXPECT_EQ(r.appendClut(hw), kNoClut);
  r.appendUpload(VramUpload{0, 0, 4, 4}, hw);
  r.beginSlot({1, 2}, true, {});
  r.exitTable(1, {});
  r.beginChain(0x100, {});
  r.endChain();
  EXPECT_TRUE(r.entries.empty());
  EXPECT_TRUE(r.clutPool.empty());
  EXPECT_TRUE(r.uploadPool.empty());
  EXPECT_TRUE(r.slotStarts.empty());
  EXPECT_TRUE(r.tableExits.empty());
  EXPECT_TRUE(r.chainRuns.empty());
  EXPECT_EQ(r.last(), nullptr);
  // Only a reset makes a record intact again.
  r.reset(2, true);
  r.append(VramFill{});
  EXPECT_EQ(r.entries.size(), 1u);
}

TEST(FrameRecord, ChainsSlotsAndTablesTakeTheEntryCount) {
  FrameRecord r;
  r.reset(1, true);
  r.endChain();  // no run: nothing
  EXPECT_TRUE(r.chainRuns.empty());
  r.append(VramFill{});
  // The run begins at the current entry count, 1, because one fill precedes it; the slot start on
  // the next line records 1 as well.
  r.beginChain(0x80001000, {});
  r.beginSlot({3, 9}, true, {});
  r.append(VramFill{});
  r.append(VramFill{});
  // After two more fills the count is 3, which both the table exit and the run's end record, so
  // the run covers entries 1 and 2.
  r.exitTable(3, {});
  r.endChain();
  ASSERT_EQ(r.chainRuns.size(), 1u);
  EXPECT_EQ(r.chainRuns[0].head, 0x80001000u);
  EXPECT_EQ(r.chainRuns[0].begin, 1u);
  EXPECT_EQ(r.chainRuns[0].end, 3u);
  EXPECT_EQ(r.slotStarts.at(0).entry, 1u);
  EXPECT_EQ(r.tableExits.at(0).entry, 3u);
}

TEST(FrameRecord, ClutAndPixelsNeverReachPastThePools) {
  FrameRecord r;
  r.reset(1, true);
  // The pools are sized by hand so the views can be checked against their ends: 300 CLUT
  // halfwords, 100 upload halfwords.
  r.clutPool.assign(300, 7);
  r.uploadPool.assign(100, 9);
  struct Case {
    std::int32_t mode;
    std::uint32_t offset;
    std::size_t size;
  };
  // Mode 0 needs 16 halfwords, so offset 284 fits (284 + 16 = 300) and 290 does not; mode 1 needs
  // 256, so 44 fits and 45 does not; mode 2 at offset 0 also gets 256, and kNoClut gives an empty
  // view.
  for (const Case c : {Case{0, 290, 0}, Case{0, 284, 16}, Case{1, 44, 256}, Case{1, 45, 0}, Case{2, 0, 256},
                       Case{0, kNoClut, 0}}) {
    DrawPrimitive p;
    p.state.mode = c.mode;
    p.clutOffset = c.offset;
    EXPECT_EQ(r.clut(p).size(), c.size) << "mode " << c.mode << " offset " << c.offset;
  }
  // A 10x10 upload at offset 0 covers the whole 100-halfword pool; moving the seventh field to 1,
  // a negative width or a 0x40000-square size each yield an empty view.
  EXPECT_EQ(r.pixels(VramUpload{0, 0, 10, 10, false, false, 0, 0}).size(), 100u);
  EXPECT_EQ(r.pixels(VramUpload{0, 0, 10, 10, false, false, 1, 0}).size(), 0u);
  EXPECT_EQ(r.pixels(VramUpload{0, 0, -1, 10, false, false, 0, 0}).size(), 0u);
  EXPECT_EQ(r.pixels(VramUpload{0, 0, 0x40000, 0x40000, false, false, 0, 0}).size(), 0u);
}

TEST(FrameRecord, UndrawnRowParityLooksAtTheLastPrimitiveOrFill) {
  struct Case {
    std::vector<Entry> entries;
    std::optional<std::int32_t> want;
    const char* what;
  };
  // Copies, uploads and read-backs are passed over; a last primitive with skip -1 gives no parity
  // even with an earlier primitive behind it.
  const std::vector<Case> cases = {
      {{fillWithParity(1), VramCopy{}, VramUpload{}}, 1, "fill behind a copy and an upload"},
      {{VramCopy{}, VramCopy{}}, std::nullopt, "only copies"},
      {{primitiveWithSkip(0), primitiveWithSkip(-1)}, std::nullopt, "last primitive draws every row"},
      {{primitiveWithSkip(-1), primitiveWithSkip(0), ReadBackTexture{}}, 0, "primitive behind a read-back"},
      {{}, std::nullopt, "empty"},
  };
  for (const Case& c : cases) {
    FrameRecord r;
    r.entries = c.entries;
    EXPECT_EQ(r.undrawnRowParity(), c.want) << c.what;
  }
}

TEST(FrameRecord, SpliceReplacesChainRunsAndSharesThePools) {
  FrameRecord source;
  source.reset(9, true);
  source.drawEntryField = 5;
  source.windows.picture = {1, 2};
  // Six 16-wide fills at x 0, 16, ..., 80, so each entry is recognisable by its x.
  for (int i = 0; i < 6; ++i) source.append(VramFill{i * 16, 0, 16, 1, 0, -1});
  source.clutPool = {1, 2, 3};
  source.uploadPool = {4};
  source.beginSlot({1, 1}, true, {});
  source.beginChain(0x10, {});

  // No splices: a copy of the entries and pools without slot starts, exits or runs.
  FrameRecord copy;
  copy.splice(source, {});
  EXPECT_EQ(copy.entries, source.entries);
  EXPECT_EQ(copy.clutPool, source.clutPool);
  EXPECT_EQ(copy.uploadPool, source.uploadPool);
  EXPECT_EQ(copy.number, 9u);
  EXPECT_EQ(copy.drawEntryField, 5);
  EXPECT_EQ(copy.windows, source.windows);
  EXPECT_TRUE(copy.slotStarts.empty());
  EXPECT_TRUE(copy.chainRuns.empty());

  // Entries 1-2 replaced by one copy entry, entries 4-5 removed.
  const std::vector<Entry> replacement = {VramCopy{}};
  std::vector<ChainSplice> splices(2);
  splices[0].run.begin = 1;
  splices[0].run.end = 3;
  splices[0].replacement = replacement;
  splices[1].run.begin = 4;
  splices[1].run.end = 6;
  FrameRecord spliced;
  // Traced: entry 0 (x 0) stays, entries 1-2 become the copy, entry 3 (x 48) stays, entries 4-5
  // go, leaving three entries.
  spliced.splice(source, splices);
  ASSERT_EQ(spliced.entries.size(), 3u);
  EXPECT_EQ(std::get<VramFill>(spliced.entries[0]).x, 0);
  EXPECT_TRUE(std::holds_alternative<VramCopy>(spliced.entries[1]));
  EXPECT_EQ(std::get<VramFill>(spliced.entries[2]).x, 48);
  // splice writes placedAt back into the caller's splice list; the removed run's value equals the
  // new entry count.
  EXPECT_EQ(splices[0].placedAt, 1u);
  EXPECT_EQ(splices[1].placedAt, 3u);  // the entry that followed the removed run
}

}  // namespace
}  // namespace psx::present

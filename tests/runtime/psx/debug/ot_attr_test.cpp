#include "runtime/psx/core/ot_attr.h"

#include <gtest/gtest.h>

#include "runtime/psx/game/game_runtime.h"
#include "tests/runtime/psx/core/fixture.h"
#include "tests/runtime/psx/game/null_runtime.h"

namespace psx::test {
namespace {

using psx::cpu::ExecutableWriteSource;
using psx::gpu::GuestPacketPoolWindows;

constexpr std::uint32_t kCaller = 0x80030000;
constexpr std::uint32_t kFnA = 0x80040000;
constexpr std::uint32_t kFnB = 0x80041000;

// A title whose packet pool is one fixed window, or whatever the test sets.
class PoolRuntime : public psx::game::test::NullRuntime {
 public:
  std::optional<GuestPacketPoolWindows> packetPool(Core&) const override {
    ++asked;
    return windows;
  }
  std::optional<GuestPacketPoolWindows> windows =
      GuestPacketPoolWindows{GuestPacketPoolWindows::fixedRange, 0x80100000, 0, 0x80200000, 0, 0, 0, 0};
  mutable int asked = 0;
};

class OtAttrTest : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    owner.reset();
    core = std::make_unique<Core>(pool);
    owner = std::make_unique<FakeOwner>(*core);
  }
  OtAttr& attr() { return core->otAttr; }
  // Runs a store as fn called from caller (caller 0: fn is the only dispatch).
  void storeAs(std::uint32_t fn, std::uint32_t caller, std::uint32_t address, std::uint32_t width = 4) {
    if (caller != 0) core->dispatchStack.push(caller);
    core->dispatchStack.push(fn);
    if (width == 4) core->mem_w32(address, 0x11223344, ExecutableWriteSource::cpu);
    if (width == 2) core->mem_w16(address, 0x1122, ExecutableWriteSource::cpu);
    if (width == 1) core->mem_w8(address, 0x11, ExecutableWriteSource::cpu);
    core->dispatchStack.pop();
    if (caller != 0) core->dispatchStack.pop();
  }
  std::uint32_t writerOf(std::uint32_t address) {
    OtAttr::Span span;
    return attr().lookupStore(address, &span) ? span.fn : 0;
  }

  PoolRuntime pool;
};

TEST_F(OtAttrTest, ConsecutiveStoresOfOneFunctionMakeOneSpan) {
  attr().resetIfNewFrame(3);
  core->regs[psx::cpu::kPc] = 0x80040010;
  for (std::uint32_t i = 0; i < 12; ++i) storeAs(kFnA, kCaller, 0x80100000 + 4 * i);
  ASSERT_EQ(attr().spanCount, 1);
  const OtAttr::Span& span = attr().spans[0];
  EXPECT_EQ(span.lo, 0x80100000u);
  EXPECT_EQ(span.hi, 0x80100030u);
  EXPECT_EQ(span.fn, kFnA);
  EXPECT_EQ(span.caller, kCaller);
  EXPECT_EQ(span.pc, 0x80040010u);

  // A second function writing inside it opens a new span, found first.
  storeAs(kFnB, 0, 0x80100010);
  ASSERT_EQ(attr().spanCount, 2);
  EXPECT_EQ(attr().spans[1].caller, 0u);
  EXPECT_FALSE(attr().spansSorted);
  EXPECT_EQ(writerOf(0x80100010), kFnB);
  EXPECT_EQ(writerOf(0x80100014), kFnA);
  // Addresses typed in KUSEG or KSEG1 form find the same spans.
  EXPECT_EQ(writerOf(0x00100004), kFnA);
  EXPECT_EQ(writerOf(0xA0100010), kFnB);
  EXPECT_EQ(writerOf(0x80100030), 0u);
  EXPECT_EQ(writerOf(0x800FFFFC), 0u);
  // Stores outside the pool make no span.
  storeAs(kFnA, kCaller, 0x80000100);
  EXPECT_EQ(attr().spanCount, 2);
}

TEST_F(OtAttrTest, HalvingFindsSortedSpansAndOverlapTurnsItOff) {
  attr().resetIfNewFrame(1);
  // Nine functions each write one word, low to high with gaps.
  for (std::uint32_t i = 0; i < 9; ++i) storeAs(kFnA + 0x100 * i, 0, 0x80100000 + 0x100 * i);
  ASSERT_EQ(attr().spanCount, 9);
  EXPECT_TRUE(attr().spansSorted);
  for (std::uint32_t i = 0; i < 9; ++i) EXPECT_EQ(writerOf(0x80100000 + 0x100 * i), kFnA + 0x100 * i) << i;
  EXPECT_EQ(writerOf(0x80100080), 0u);
  EXPECT_EQ(writerOf(0x80100804), 0u);

  // Another function writes into the newest span's second word: it starts below
  // that span's end, so halving is off and the newest matching span is found.
  storeAs(kFnB, 0, 0x80100802, 2);
  ASSERT_EQ(attr().spanCount, 10);
  EXPECT_FALSE(attr().spansSorted);
  EXPECT_EQ(writerOf(0x80100802), kFnB);
  EXPECT_EQ(writerOf(0x80100800), kFnA + 0x800);
  EXPECT_EQ(writerOf(0x80100300), kFnA + 0x300);

  // A new frame starts sorted again.
  attr().resetIfNewFrame(2);
  EXPECT_EQ(attr().spanCount, 0);
  EXPECT_TRUE(attr().spansSorted);
  EXPECT_EQ(writerOf(0x80100000), 0u);
}

TEST_F(OtAttrTest, AFullSpanTableCountsWhatItDrops) {
  attr().resetIfNewFrame(1);
  for (std::uint32_t i = 0; i <= OtAttr::kMaxSpans; ++i) storeAs(kFnA, 0, 0x80100000 + 8 * i);
  EXPECT_EQ(attr().spanCount, OtAttr::kMaxSpans);
  EXPECT_EQ(attr().spanOverflow, 1);
  EXPECT_EQ(writerOf(0x80100000 + 8 * (OtAttr::kMaxSpans - 1)), kFnA);
  EXPECT_EQ(writerOf(0x80100000 + 8 * OtAttr::kMaxSpans), 0u);
  // Extending the newest span still works with the table full.
  storeAs(kFnA, 0, 0x80100000 + 8 * (OtAttr::kMaxSpans - 1) + 4);
  EXPECT_EQ(attr().spanOverflow, 1);
  attr().resetIfNewFrame(1);  // the same frame: nothing is reset
  EXPECT_EQ(attr().spanOverflow, 1);
  attr().resetIfNewFrame(2);
  EXPECT_EQ(attr().spanOverflow, 0);
}

TEST_F(OtAttrTest, WithoutADeclaredFrameEveryRecordIsStampedZero) {
  ASSERT_EQ(attr().watchRegister({0x80001000, 8}), 0);
  storeAs(kFnA, 0, 0x80100000);
  storeAs(kFnA, 0, 0x80001000);
  core->gte.execute(0x00180001);  // RTPS
  EXPECT_EQ(attr().preFrameStamps, 3u);
  OtAttr::WordRec record;
  ASSERT_TRUE(attr().watchLookup(0x80001000, &record, nullptr));
  EXPECT_EQ(record.frame, 0u);
  EXPECT_EQ(attr().fnStatFrame, 0u);
  EXPECT_EQ(attr().gteFrame, 0u);
  EXPECT_EQ(attr().spanCount, 1);
  attr().reportFrameContract(nullptr);
  EXPECT_TRUE(logged("run: frame-loop contract FAILED — 3 table stamp(s) occurred but nothing called"));

  attr().resetIfNewFrame(9);
  storeAs(kFnB, 0, 0x80001004);
  ASSERT_TRUE(attr().watchLookup(0x80001004, &record, nullptr));
  EXPECT_EQ(record.frame, 9u);
  EXPECT_EQ(attr().preFrameStamps, 3u);
  attr().reportFrameContract("boot");
  EXPECT_TRUE(logged("boot: frame-loop contract SATISFIED — beginLogicFrame reached frame 9 after 3 pre-frame stamp(s)"));
}

TEST(OtAttrContract, NothingExercised) {
  psx::test::LogCapture log;
  auto attr = std::make_unique<OtAttr>();
  attr->reportFrameContract("");
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].text.find("run: frame-loop contract NOT EXERCISED — 0 table stamps and 0 declared frames"),
            std::string::npos);
}

TEST_F(OtAttrTest, WatchedWordsKeepTheirLastWriter) {
  EXPECT_EQ(attr().watchRegister({0x80001000, 6}), 0);  // two word records
  EXPECT_EQ(attr().wordsUsed, 2);
  EXPECT_EQ(attr().watches[0].lo, 0x1000u);
  EXPECT_EQ(attr().watches[0].hi, 0x1006u);
  attr().resetIfNewFrame(4);
  storeAs(kFnA, kCaller, 0x80001002, 2);  // the word's third byte
  OtAttr::WordRec record;
  std::uint32_t word = 0;
  ASSERT_TRUE(attr().watchLookup(0xA0001003, &record, &word));
  EXPECT_EQ(word, 0x1000u);
  EXPECT_EQ(record.fn, kFnA);
  EXPECT_EQ(record.caller, kCaller);
  EXPECT_EQ(record.frame, 4u);
  ASSERT_TRUE(attr().watchLookup(0x00001004, &record, &word));
  EXPECT_EQ(record.frame, OtAttr::kNoFrame);  // never written
  EXPECT_FALSE(attr().watchLookup(0x80001008, &record, &word));

  // A store over both words stamps both.
  storeAs(kFnB, 0, 0x80001002, 4);
  ASSERT_TRUE(attr().watchLookup(0x80001004, &record, nullptr));
  EXPECT_EQ(record.fn, kFnB);
}

TEST_F(OtAttrTest, WatchRegistrationsAreLimited) {
  struct Case {
    GuestSpan span;
    int slot;
  };
  const Case cases[] = {
      {{0x80002000, 0}, -1},                       // nothing to watch
      {{0x80002000, 4 * 16380}, 0},                // 16,380 words
      {{0x80040000, 20}, -1},                      // 5 more words would pass 16,384
      {{0x80040000, 16}, 1},                       // exactly 16,384
      {{0x80050000, 1}, -1},
      {{0x1F800000, 0xFFFFFFFF}, -1},              // a length whose word count passes 32 bits
  };
  for (const Case& c : cases) EXPECT_EQ(attr().watchRegister(c.span), c.slot) << std::hex << c.span.address;
  EXPECT_EQ(attr().wordsUsed, 16384);
  EXPECT_EQ(attr().watchRejected, 4);

  auto fresh = std::make_unique<OtAttr>();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(fresh->watchRegister({0x80010000u + 0x100u * i, 4}), i);
  EXPECT_EQ(fresh->watchRegister({0x80020000, 4}), -1);  // a ninth region
  EXPECT_EQ(fresh->watchCount, 8);
  EXPECT_EQ(fresh->watchRejected, 1);
}

TEST_F(OtAttrTest, FunctionStatisticsCountStoresAndPages) {
  attr().resetIfNewFrame(1);
  // Nine distinct pages; KUSEG and KSEG0 forms of one page count once.
  storeAs(kFnA, 0, 0x80001000);
  storeAs(kFnA, 0, 0x00001004);
  for (std::uint32_t p = 2; p <= 9; ++p) storeAs(kFnA, 0, 0x80000000 + p * 0x1000);
  const OtAttr::FnStat* stat = attr().fnStatFind(kFnA);
  ASSERT_NE(stat, nullptr);
  EXPECT_EQ(stat->stores, 10u);
  EXPECT_EQ(stat->pageCount, 8);
  EXPECT_EQ(stat->pages[0], 0x1000u);
  EXPECT_EQ(stat->pages[7], 0x8000u);
  EXPECT_EQ(stat->pagesOverflowed, 1);

  // The 257th distinct function in one frame has no entry.
  for (std::uint32_t f = 1; f < 256; ++f) storeAs(kFnB + 4 * f, 0, 0x80000000);
  EXPECT_EQ(attr().fnStatCount, 256);
  EXPECT_EQ(attr().fnStatOverflow, 0);
  storeAs(0x80090000, 0, 0x80000000);
  EXPECT_EQ(attr().fnStatOverflow, 1);
  EXPECT_EQ(attr().fnStatFind(0x80090000), nullptr);

  // A new frame's first store starts a fresh table.
  attr().resetIfNewFrame(2);
  EXPECT_EQ(attr().fnStatCount, 256);
  storeAs(kFnB, 0, 0x80000000);
  EXPECT_EQ(attr().fnStatCount, 1);
  EXPECT_EQ(attr().fnStatOverflow, 0);
}

TEST_F(OtAttrTest, GteTransformsAreCountedPerCaller) {
  attr().resetIfNewFrame(1);
  auto transform = [&](std::uint32_t fn) {
    core->dispatchStack.push(fn);
    attr().trackGte(core.get());
    core->dispatchStack.pop();
  };
  transform(kFnA);
  transform(kFnA);
  ASSERT_EQ(attr().gteCount, 1);
  EXPECT_EQ(attr().gteCounts[0].fn, kFnA);
  EXPECT_EQ(attr().gteCounts[0].calls, 2u);
  for (std::uint32_t f = 1; f < 512; ++f) transform(kFnB + 4 * f);
  EXPECT_EQ(attr().gteCount, 512);
  transform(0x80090000);
  EXPECT_EQ(attr().gteOverflow, 1);
  attr().trackGte(core.get());  // at depth 0 the caller is 0, a new one: also overflow
  EXPECT_EQ(attr().gteOverflow, 2);
}

TEST_F(OtAttrTest, WithTheChannelOffOnlySpansAndWatchesAreKept) {
  ostrel::enable_channels("");
  attr().resetIfNewFrame(1);
  storeAs(kFnA, 0, 0x80100000);
  EXPECT_EQ(attr().spanCount, 0);  // with neither channel nor watch the Core does not call in
  ASSERT_EQ(attr().watchRegister({0x80001000, 4}), 0);
  storeAs(kFnA, 0, 0x80100000);
  storeAs(kFnA, 0, 0x80001000);
  core->gte.execute(0x00180001);  // RTPS
  EXPECT_EQ(attr().spanCount, 1);
  OtAttr::WordRec record;
  ASSERT_TRUE(attr().watchLookup(0x80001000, &record, nullptr));
  EXPECT_EQ(record.fn, kFnA);
  EXPECT_EQ(attr().fnStatCount, 0);
  EXPECT_EQ(attr().gteCount, 0);
}

TEST_F(OtAttrTest, StoresIntoThePoolPointersRefetchThePool) {
  pool.windows = GuestPacketPoolWindows{GuestPacketPoolWindows::cursorWords, 0, 0, 0,
                                        0x80000100, 0, 0x80000104, 0};
  poke32(0x100, 0x80100000);
  poke32(0x104, 0x80100100);
  attr().resetIfNewFrame(1);
  storeAs(kFnA, 0, 0x80100000);
  EXPECT_EQ(pool.asked, 1);
  EXPECT_EQ(attr().spanCount, 1);

  // The title moves its pool's start: the store into the pointer word records no span.
  storeAs(kFnA, 0, 0x80000103, 1);
  EXPECT_EQ(attr().spanCount, 1);
  EXPECT_TRUE(attr().poolStale);
  poke32(0x100, 0x80100080);
  storeAs(kFnB, 0, 0x80100000);  // no longer in the pool
  EXPECT_EQ(pool.asked, 2);
  EXPECT_EQ(attr().spanCount, 1);
  storeAs(kFnB, 0, 0x80100080);
  EXPECT_EQ(attr().spanCount, 2);
  EXPECT_EQ(pool.asked, 2);
  // A store that ends exactly at a pointer word does not touch it.
  storeAs(kFnB, 0, 0x800000FC);
  EXPECT_FALSE(attr().poolStale);
}

TEST_F(OtAttrTest, ATitleWithoutAPoolRecordsNoSpansAndWarnsOnce) {
  pool.windows.reset();
  attr().resetIfNewFrame(1);
  storeAs(kFnA, 0, 0x80100000);
  attr().poolStale = true;
  storeAs(kFnA, 0, 0x80100004);
  EXPECT_EQ(pool.asked, 2);
  EXPECT_EQ(attr().spanCount, 0);
  EXPECT_EQ(countLogged("the title declares no packet pool, so packet attribution and GuestPacketFilter see nothing"),
            1u);
}

}  // namespace
}  // namespace psx::test

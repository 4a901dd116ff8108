/*
 * Tests EmulatedTime, which keeps guest CPU time as a Q32 fixed-point value and reports whole
 * ticks by dropping the low 32 bits. Its display boundary moves in fields, or parts of a field,
 * whose Q32 length is the constant divided by a rate in millihertz, rounded up. The tests check
 * rounding, drift over long runs, refused cadences, overrun handling, field and scan-line counts,
 * and FrameTimeHistogram's buckets and percentiles.
 */
#include "runtime/psx/frame/emulated_time.h"

#include <gtest/gtest.h>

namespace psx::frame {
namespace {

// 59.817 Hz and 49.746 Hz field rates, in millihertz.
constexpr std::uint32_t kNtsc = 59'817;
constexpr std::uint32_t kPal = 49'746;
constexpr u128 kTick = static_cast<u128>(1) << 32;

// Rounds up, so a field's Q32 length is never short.
u128 fieldQ32(std::uint32_t rate) {
  return (kSecondQ32Millihertz + rate - 1) / rate;
}

TEST(EmulatedTime, NtscFieldLengthAndLongDrift) {
  EmulatedTime t;
  ASSERT_TRUE(t.advanceDisplayFields(1, 1, kNtsc));
  EXPECT_EQ(t.boundaryQ32(), fieldQ32(kNtsc));
  // 566,206.93 ticks floors to 566,206.
  EXPECT_EQ(t.nowTicks(), 566'206u);  // about 566,206.93 ticks

  for (std::uint32_t i = 1; i < kNtsc; ++i) ASSERT_TRUE(t.advanceDisplayFields(1, 1, kNtsc));
  // 59,817 fields at 59.817 Hz are 1,000 seconds, within a fraction of a tick.
  const u128 exact = static_cast<u128>(kCpuTicksPerSecond) * 1000 * kTick;
  // Each field's round-up adds under 2^-32 tick, so 59,817 fields overshoot 1,000 seconds by less
  // than one tick.
  ASSERT_GE(t.nowQ32(), exact);
  EXPECT_LT(t.nowQ32() - exact, kTick);
  EXPECT_EQ(t.nowTicks(), kCpuTicksPerSecond * 1000);
}

TEST(EmulatedTime, RefusesEmptyCadence) {
  struct Case {
    std::uint32_t fields, parts, rate;
  };
  for (const Case c : {Case{0, 1, kNtsc}, Case{1, 0, kNtsc}, Case{1, 1, 0}}) {
    EmulatedTime t;
    t.advanceInstructions(1000);
    // A zero field count, part count or rate is refused and changes neither now (1000 from
    // instructions) nor the boundary.
    EXPECT_FALSE(t.advanceDisplayFields(c.fields, c.parts, c.rate));
    EXPECT_FALSE(t.displayWaitEndTicks(c.fields, c.parts, c.rate).has_value());
    EXPECT_EQ(t.nowTicks(), 1000u);
    EXPECT_EQ(t.boundaryTicks(), 0u);
  }
  EXPECT_EQ(displayFieldCpuTicks(0, 1, kNtsc), 0u);
  EXPECT_EQ(displayFieldCpuTicks(1, 0, kNtsc), 0u);
  EXPECT_EQ(displayFieldCpuTicks(1, 1, 0), 0u);
  EXPECT_EQ(displayFieldCpuTicks(1, 1, kNtsc), 566'206u);  // whole ticks, rounded down
  // 49.746 Hz gives 680,834.6 ticks, rounded down.
  EXPECT_EQ(displayFieldCpuTicks(1, 1, kPal), 680'834u);
}

TEST(EmulatedTime, HalfFramesAddUpToOneField) {
  EmulatedTime t;
  ASSERT_TRUE(t.advanceDisplayFields(1, 2, kNtsc));
  EXPECT_EQ(t.partsDone(), 1u);
  // Half of K / r, rounded up on its own.
  EXPECT_EQ(t.boundaryQ32(), (kSecondQ32Millihertz + 2 * kNtsc - 1) / (2 * kNtsc));
  ASSERT_TRUE(t.advanceDisplayFields(1, 2, kNtsc));
  EXPECT_EQ(t.partsDone(), 0u);
  // The second half completes one field exactly, not two separately rounded halves.
  EXPECT_EQ(t.boundaryQ32(), fieldQ32(kNtsc));
}

TEST(EmulatedTime, OverrunMovesTheFrameByWholeFields) {
  EmulatedTime t;
  const u128 f = fieldQ32(kNtsc);
  // Guest code ran 2.5 fields past the expected end of a one-field frame.
  const std::uint64_t overrun = static_cast<std::uint64_t>((f + f * 5 / 2) >> 32) + 1;
  t.advanceTo(overrun);
  // Now is about 3.5 fields, so the boundary moves to the last whole field at or before it (3f),
  // not to 1f or 4f.
  ASSERT_EQ(t.displayWaitEndTicks(1, 1, kNtsc), static_cast<std::uint64_t>((3 * f) >> 32));
  ASSERT_TRUE(t.advanceDisplayFields(1, 1, kNtsc));
  EXPECT_EQ(t.boundaryQ32(), 3 * f);
  EXPECT_EQ(t.nowTicks(), overrun);  // now stays ahead of the boundary
}

TEST(EmulatedTime, AdvanceToEarlierTickChangesNothing) {
  EmulatedTime t;
  t.advanceTo(5000);
  // An earlier target is ignored, and instruction ticks add on from 5000.
  t.advanceTo(4000);
  EXPECT_EQ(t.nowTicks(), 5000u);
  t.advanceInstructions(7);
  EXPECT_EQ(t.nowTicks(), 5007u);
}

TEST(EmulatedTime, FieldsAndNextFieldDistance) {
  EmulatedTime t;
  EXPECT_EQ(t.fieldsSinceBoundary(kNtsc), 0u);
  // A field at 566,206.93 ticks rounds up to 566,207 ticks away.
  EXPECT_EQ(t.ticksToNextField(kNtsc), 566'207u);
  // 1,132,424 ticks is past two fields (1,132,413.86) but short of three.
  t.advanceTo(566'207 * 2 + 10);
  EXPECT_EQ(t.fieldsSinceBoundary(kNtsc), 2u);
  // Two fields are 1,132,413.86 ticks: the next boundary is 3 fields in.
  EXPECT_EQ(t.ticksToNextField(kNtsc), static_cast<std::uint64_t>((3 * fieldQ32(kNtsc) + kTick - 1) >> 32) -
                                           (566'207 * 2 + 10));
}

TEST(EmulatedTime, HorizontalSyncs) {
  EmulatedTime t;
  ASSERT_TRUE(t.advanceDisplayFields(1, 1, kNtsc));
  EXPECT_EQ(t.hSyncCount(kNtsc, 263), 263u);
  EXPECT_EQ(t.hSyncsSinceBoundary(kNtsc, 263), 0u);
  // One scan line is 566,206.93 / 263 = 2152.9 ticks.
  t.advanceInstructions(2152);
  EXPECT_EQ(t.hSyncsSinceBoundary(kNtsc, 263), 0u);
  t.advanceInstructions(2);
  EXPECT_EQ(t.hSyncsSinceBoundary(kNtsc, 263), 1u);
}

TEST(FrameTimeHistogram, BucketsAndPercentiles) {
  FrameTimeHistogram h;
  EXPECT_EQ(h.percentileMs(0.5), 0.0);
  h.add(0.1);
  h.add(0.3);
  h.add(200);
  // Percentiles read back bucket upper edges: 0.1 ms is in bucket 0 and reads 0.25, and 0.3 ms is
  // in bucket 1 and reads 0.5. The 200 ms sample is counted in overflow, and the top percentile
  // still reports 200.
  EXPECT_DOUBLE_EQ(h.percentileMs(0.5), 0.5);
  EXPECT_DOUBLE_EQ(h.percentileMs(1.0), 200.0);
  EXPECT_DOUBLE_EQ(h.percentileMs(7.0), 200.0);  // clamped to 1
  EXPECT_DOUBLE_EQ(h.percentileMs(0.0), 0.25);
  EXPECT_EQ(h.overflow, 1u);
  EXPECT_EQ(h.buckets[0], 1u);
  EXPECT_EQ(h.buckets[1], 1u);
  h.add(-3);  // counts as 0
  EXPECT_EQ(h.buckets[0], 2u);
  // The negative sample counts as 0 in the mean too: (0.1 + 0.3 + 200 + 0) / 4.
  EXPECT_DOUBLE_EQ(h.meanMs(), 200.4 / 4);
}

}  // namespace
}  // namespace psx::frame

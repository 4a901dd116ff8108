/*
 * Tests the perf counters: how CountHistogram maps values to buckets and answers percentiles, that
 * ThreadWorkCounter reads a growing per-thread count in either unit, and the WorkClock lifecycle.
 * A WorkClock must be started before leave or enter do anything, and start is tied to the thread
 * it counts. Each timing check runs burn between two reads, so the count must rise.
 */
#include "ostrel/perf.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "ostrel/log.h"

namespace {

using ostrel::perf::CountHistogram;
using ostrel::perf::ThreadWorkCounter;
using ostrel::perf::WorkClock;
using ostrel::perf::WorkUnit;

// Enough work that either unit moves.
volatile std::uint64_t g_sink;
// The multiply-add loop's result is stored into the volatile g_sink, so the compiler must compute
// it and the loop costs real CPU time and instructions.
void burn() {
  std::uint64_t x = 1;
  for (int i = 0; i < 2'000'000; ++i) x = x * 6364136223846793005ull + 1442695040888963407ull;
  g_sink = x;
}

// Values below 128 get a bucket each; from 128 a bucket holds two values, so 129 joins 128, 255
// lands in 128 + 127/2 = 191 and 256 opens bucket 192.
TEST(Histogram, BucketTable) {
  struct Case {
    std::uint64_t value;
    std::size_t bucket;
  } cases[] = {
      {0, 0},     {63, 63},   {64, 64},   {127, 127}, {128, 128},
      {129, 128}, {255, 191}, {256, 192}, {std::numeric_limits<std::uint64_t>::max(), 3775},
  };
  for (const auto& c : cases) EXPECT_EQ(CountHistogram::bucket_of(c.value), c.bucket) << c.value;
  EXPECT_EQ(CountHistogram::bucket_top(128), 129u);
  EXPECT_EQ(CountHistogram::bucket_top(63), 63u);
  EXPECT_EQ(CountHistogram::bucket_top(3775), std::numeric_limits<std::uint64_t>::max());
}

TEST(Histogram, EveryBucketTopIsTheLastValueOfItsBucket) {
  // The last bucket is skipped because its top is the uint64 maximum, where top + 1 would wrap to
  // 0.
  for (std::size_t i = 0; i + 1 < CountHistogram::kBuckets; ++i) {
    const std::uint64_t top = CountHistogram::bucket_top(i);
    ASSERT_EQ(CountHistogram::bucket_of(top), i) << i;
    ASSERT_EQ(CountHistogram::bucket_of(top + 1), i + 1) << i;
  }
}

TEST(Histogram, Percentiles) {
  CountHistogram h;
  EXPECT_EQ(h.percentile(0.5), 0u);
  for (std::uint64_t v : {1, 2, 3}) h.add(v);
  EXPECT_EQ(h.percentile(0.5), 2u);
  EXPECT_EQ(h.percentile(0.0), 1u);
  EXPECT_EQ(h.percentile(1.0), 3u);
  EXPECT_EQ(h.count(), 3u);
  EXPECT_EQ(h.sum(), 6u);

  // Rank 1 is the top of the first non-empty bucket, capped at the maximum.
  CountHistogram wide;
  wide.add(1000);  // bucket 1000..1007
  wide.add(5000);
  EXPECT_EQ(wide.percentile(0.0), 1007u);
  EXPECT_EQ(wide.percentile(0.99), 5000u);  // bucket top 5055 capped to the maximum
  EXPECT_EQ(wide.percentile(7.0), 5000u);
  CountHistogram one;
  one.add(1000);
  // A lone 1000 sits in bucket 1000..1007; its top of 1007 is capped to the recorded maximum,
  // 1000.
  EXPECT_EQ(one.percentile(0.5), 1000u);
}

TEST(WorkCounter, DefaultCounterAlwaysReadsAndGrows) {
  ThreadWorkCounter counter;
  EXPECT_TRUE(counter.ok());
  const std::uint64_t a = counter.read();
  burn();
  EXPECT_GT(counter.read(), a);
}

TEST(WorkCounter, ExplicitUnits) {
  ThreadWorkCounter cpu(WorkUnit::cpu_time_ns);
  EXPECT_TRUE(cpu.ok());
  EXPECT_EQ(cpu.unit(), WorkUnit::cpu_time_ns);
  const std::uint64_t a = cpu.read();
  burn();
  EXPECT_GT(cpu.read(), a);

  // Without counter access the instruction form is not ok and reads 0.
  ThreadWorkCounter insn(WorkUnit::instructions);
  // Instruction counting may be unavailable to the process, so both outcomes are accepted.
  if (!insn.ok()) {
    EXPECT_EQ(insn.read(), 0u);
  } else {
    const std::uint64_t b = insn.read();
    burn();
    EXPECT_GT(insn.read(), b);
  }
  insn.close_all();
  EXPECT_EQ(insn.read(), 0u);  // closed descriptors read nothing
}

TEST(WorkClock, NeverStartedIsZeroAndStopKeepsTheTotal) {
  WorkClock clock;
  EXPECT_EQ(clock.now(), 0u);
  clock.start();
  burn();
  const std::uint64_t running = clock.now();
  EXPECT_GT(running, 0u);
  clock.start();  // no effect while running
  EXPECT_GE(clock.now(), running);

  // leave hands back the record of the running thread once; a second leave finds none, and after
  // stop the total stays fixed.
  WorkClock::Thread* left = clock.leave();
  ASSERT_NE(left, nullptr);
  const std::uint64_t total = clock.now();
  EXPECT_GE(total, running);
  EXPECT_EQ(clock.leave(), nullptr);
  clock.stop();
  burn();
  EXPECT_EQ(clock.now(), total);
  EXPECT_EQ(clock.failures(), 0u);
}

TEST(WorkClock, EnterAddsAnotherRecordInTheSameUnit) {
  WorkClock clock;
  clock.enter(nullptr);
  WorkClock::Thread other;
  clock.enter(&other);  // not running: nothing
  EXPECT_FALSE(other.opened);
  clock.start();
  clock.leave();
  clock.enter(&other);
  EXPECT_TRUE(other.opened);
  ASSERT_TRUE(other.counter);
  EXPECT_EQ(other.counter->unit(), clock.unit());
}

TEST(WorkClock, StartOnAForeignThreadAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style re-executes the binary for the child, so the second thread starts in a
  // fresh process.
  EXPECT_DEATH(
      {
        WorkClock clock;
        clock.start();
        clock.stop();
        std::thread([&] { clock.start(); }).join();
      },
      "\\[perf:error\\] a work clock was started on a thread other than the one it counts");
}

}  // namespace

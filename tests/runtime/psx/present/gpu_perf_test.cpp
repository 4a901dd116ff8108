/*
 * Exercises GpuPerf through the log lines it writes: present intervals judged against the known
 * vsync, the logic-tick cadence seen at each 60 Hz vblank, and per-phase CPU and per-present GPU
 * meters that run only when their log channels are on. Each test drives a fresh GpuPerf with
 * presented, addPendingFields, planned or the frame and phase calls, then calls report and
 * searches the captured entries for the expected text. The fixture clears the channel switch
 * before building the capture and the meter, and again after dropping them, so no test's channels
 * reach the next. The death tests check the messages raised when phases misnest or when a frame
 * begins or ends inside an open phase.
 */
#include "runtime/psx/present/gpu_perf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>

#include "tests/support/log_capture.h"

namespace {

using psx::present::PresentNote;
using Clock = std::chrono::steady_clock;

// Whole microseconds, so every interval is exact.
Clock::time_point at(double ms) { return Clock::time_point{} + std::chrono::microseconds(std::llround(ms * 1000)); }

// Builds a note whose only set field is the record shown; a default note, with no record, counts
// as unknown in the cadence tests.
PresentNote showing(std::uint64_t record) {
  PresentNote n;
  n.shown = record;
  return n;
}

class GpuPerfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared before the meter exists, so a new GpuPerf starts with its meters off.
    ostrel::enable_channels("");
    log = std::make_unique<psx::test::LogCapture>();
    perf = std::make_unique<GpuPerf>();
  }
  void TearDown() override {
    // Released in the reverse order of SetUp, the meter before the capture that records its log.
    perf.reset();
    log.reset();
    ostrel::enable_channels("");
  }
  std::size_t countLogged(std::string_view text) const {
    std::size_t n = 0;
    // Counts entries, not occurrences: the comparison's bool adds 0 or 1, so an entry holding the
    // text twice still adds one.
    for (const auto& e : log->entries()) n += e.text.find(text) != std::string::npos;
    return n;
  }
  bool logged(std::string_view text) const { return countLogged(text) > 0; }

  std::unique_ptr<psx::test::LogCapture> log;
  std::unique_ptr<GpuPerf> perf;
};

TEST_F(GpuPerfTest, WithNoPresentsTheSummaryIsEmpty) {
  perf->report();
  EXPECT_TRUE(logged("[playcheck] presents: intervals=0 p50=0.00ms p99=0.00ms worst=0.00ms vsync=0.00ms missed=0 "
                     "(0.00%) longest_miss_run=0 beyond_range=0"));
  EXPECT_TRUE(logged("[playcheck] cadence: vblanks=0 planned_presents=0 unknown=0 logic ticks advanced per 60.00 Hz "
                     "vblank:"));
  EXPECT_FALSE(logged("run-end"));  // the "perf" lines need their channel
}

TEST_F(GpuPerfTest, IntervalsMissAgainstTheirPlannedFields) {
  perf->presented(at(1000), 16.7);  // the first present of a series: no interval
  perf->presented(at(1016.7), 16.7);  // 16.7 <= 1.5 x 16.7
  perf->presented(at(1050.1), 0);     // 33.4 > 25.05: a miss, with the last known vsync
  perf->addPendingFields(2);
  perf->presented(at(1100.1), 16.7);  // 50 > 2.5 x 16.7 = 41.75: a miss; run of two
  perf->addPendingFields(2);
  perf->presented(at(1140.1), 16.7);  // 40 <= 41.75: the run ends
  perf->report();
  // Interval buckets are a quarter millisecond: 16.7 -> [16.50,16.75), 33.4 -> [33.25,33.50),
  // 40 -> [40.00,40.25), 50 -> [50.00,50.25); the 2nd of 4 closes at 33.50, the 4th at 50.25.
  EXPECT_TRUE(logged("presents: intervals=4 p50=33.50ms p99=50.25ms worst=50.00ms vsync=16.70ms missed=2 (50.00%) "
                     "longest_miss_run=2 beyond_range=0"));

  // After a restart the first present records no interval again; the run-wide counts stay.
  perf->restartPresentSeries();
  // The series restarts, so this present records no interval; the next one gives the fifth.
  perf->presented(at(5000), 16.7);
  perf->presented(at(5200), 16.7);  // 200 > 25.05
  perf->report();
  EXPECT_TRUE(logged("presents: intervals=5 "));
  EXPECT_TRUE(logged("missed=3 (60.00%) longest_miss_run=2 beyond_range=1"));  // 200 ms is past the 128 ms range
}

TEST_F(GpuPerfTest, WithoutAKnownVsyncNothingMisses) {
  perf->presented(at(0), 0);
  perf->presented(at(100), 0);
  // A negative vsync is handled like zero: the interval is still counted but cannot miss.
  perf->presented(at(200), -1);
  perf->report();
  EXPECT_TRUE(logged("presents: intervals=2 "));
  EXPECT_TRUE(logged("vsync=0.00ms missed=0 (0.00%) longest_miss_run=0"));
}

TEST_F(GpuPerfTest, EveryVblankShowingTheNextFrameIsOneAdvance) {
  // Ten shows of frames 1 to 10, a field of 16.6 ms apart: each passes one 60 Hz vblank.
  for (std::uint64_t frame = 1; frame <= 10; ++frame) {
    perf->addPendingFields(1);
    // Each present follows one pending field of 16.6 ms; the ten fields cross nine 60 Hz vblanks,
    // and the eight steps between them each advance one tick.
    perf->planned(showing(frame), 16.6);
  }
  perf->report();
  EXPECT_TRUE(logged("cadence: vblanks=9 planned_presents=10 unknown=0 logic ticks advanced per 60.00 Hz vblank: "
                     "1.00x8"));
}

TEST_F(GpuPerfTest, InBetweenTargetsAndUnknownFrames) {
  PresentNote half = showing(2);
  half.from = 1;
  half.t = 0.5f;
  const PresentNote notes[] = {showing(1), half, PresentNote{}, showing(3), showing(3)};
  for (const PresentNote& note : notes) {
    perf->addPendingFields(1);
    perf->planned(note, 16.6);
  }
  // Vblanks show 1, 1.5, none, 3: advances +0.50, then two unknown.
  perf->report();
  EXPECT_TRUE(logged("cadence: vblanks=4 planned_presents=5 unknown=2 logic ticks advanced per 60.00 Hz vblank: "
                     "0.50x1"));
}

TEST_F(GpuPerfTest, TwoFieldsAPresentShowEachFrameOnTwoVblanks) {
  for (std::uint64_t frame = 1; frame <= 4; ++frame) {
    perf->addPendingFields(2);
    perf->planned(showing(frame), 16.6);
  }
  // Clock 33.2, 66.4, 99.6 passes vblanks 0 and 16.67, then 33.33 and 50, then 66.67 and 83.33.
  perf->report();
  // Each frame sits on two vblanks, so of the five steps between the six vblanks three see no new
  // tick and two see one.
  EXPECT_TRUE(logged("cadence: vblanks=6 planned_presents=4 unknown=0 logic ticks advanced per 60.00 Hz vblank: "
                     "0.00x3 1.00x2"));
}

TEST_F(GpuPerfTest, MetersStayOffWithoutTheirChannel) {
  perf->frameBegin();
  {
    // The scopes open and close phases, but with metering off they record nothing.
    GpuPerf::PhaseScope replay(*perf, GpuPerf::replay);
    GpuPerf::PhaseScope audio(*perf, GpuPerf::audio);
  }
  perf->phaseEnd(GpuPerf::present);  // not even a mis-nesting is noticed while off
  perf->presentWork({1, 2, 3, 4, 5, 6, 7, 8});
  perf->frameEnd();
  EXPECT_FALSE(perf->metering());
  EXPECT_EQ(log->entries().size(), 0u);

  // The switch is read again on the 31st frame, not before.
  ostrel::enable_channels("perf,perfframe");
  // Frames 2 to 30 keep the earlier reading of the switch.
  for (int frame = 2; frame <= 30; ++frame) perf->frameBegin();
  EXPECT_FALSE(perf->metering());
  perf->frameBegin();
  EXPECT_TRUE(perf->metering());
}

TEST_F(GpuPerfTest, MeteredFramesAndPresentsAreLoggedAndSummed) {
  ostrel::enable_channels("perf,perfframe");
  perf->frameBegin();
  perf->markPre();
  {
    GpuPerf::PhaseScope logic(*perf, GpuPerf::gameLogic);
    GpuPerf::PhaseScope audio(*perf, GpuPerf::audio);
  }
  perf->frameEnd();
  EXPECT_EQ(countLogged("[perfframe] frame 1 "), 1u);
  EXPECT_TRUE(logged(" total="));
  // The eight counts, in order, are draws, binds, passes, copies, triangles, pixels, copy-pixels
  // and upload bytes. The summary scales triangles to thousands, pixels to millions and bytes to
  // KiB, so 5000 reads as 5.000 ktri, 2048 as 2.000 KiB, and 6 pixels round to 0.000 Mpx.
  perf->presentWork({1, 2, 3, 4, 5000, 6, 7, 2048});
  EXPECT_TRUE(logged("[perfframe] present gpu: draws=1 binds=2 passes=3 copies=4 triangles=5000 pixels=6 "
                     "copy-pixels=7 upload-bytes=2048"));
  perf->report();
  EXPECT_TRUE(logged("cpu run-end: 1 logic frames metered in "));
  EXPECT_TRUE(logged("gpu run-end: 1 record presents metered"));
  EXPECT_TRUE(logged("gpu draws: p50 1.000 p99 1.000 max 1.000 draws/present, total 1.0 draws"));
  EXPECT_TRUE(logged("gpu triangles: p50 5.000 p99 5.000 max 5.000 ktri/present, total 5.0 ktri"));
  EXPECT_TRUE(logged("gpu pixels: p50 0.000 p99 0.000 max 0.000 Mpx/present, total 0.0 Mpx"));
  EXPECT_TRUE(logged("gpu upload: p50 2.000 p99 2.000 max 2.000 KiB/present, total 2.0 KiB"));
  // Each span is summarised exactly once, even those this frame never entered, such as replay and
  // padfence.
  for (const char* span : {"pre", "padfence", "audio", "game-logic", "present", "replay", "other", "frame"}) {
    EXPECT_EQ(countLogged(fmt::format("[perf] cpu {}: p50 ", span)), 1u) << span;
  }
}

TEST(GpuPerfDeathTest, MisnestedPhasesAbort) {
  // The threadsafe style re-runs the test binary for each death, so every statement builds its own
  // metered GpuPerf.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto metered = [] {
    // The channel is set before construction, so the first frameBegin finds metering on and
    // misnesting is checked.
    ostrel::enable_channels("perf");
    auto perf = std::make_unique<GpuPerf>();
    perf->frameBegin();
    return perf;
  };
  EXPECT_DEATH(
      {
        auto perf = metered();
        for (int i = 0; i < 5; ++i) perf->phaseBegin(GpuPerf::audio);
      },
      "phases nest deeper than 4");
  EXPECT_DEATH(
      {
        auto perf = metered();
        perf->phaseBegin(GpuPerf::audio);
        perf->phaseBegin(GpuPerf::present);
        perf->phaseEnd(GpuPerf::audio);
      },
      "the audio phase ended while it was not the innermost open phase");
  EXPECT_DEATH(
      {
        auto perf = metered();
        perf->phaseBegin(GpuPerf::replay);
        perf->frameEnd();
      },
      "a logic frame ended inside the replay phase");
  EXPECT_DEATH(
      {
        auto perf = metered();
        perf->phaseBegin(GpuPerf::padfence);
        perf->frameBegin();
      },
      "a logic frame began inside the padfence phase");
}

}  // namespace

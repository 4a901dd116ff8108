// Pacing plans worked out by hand at the NTSC field rate (59,817 mHz): one field is
// 1,000,000 / 59,817 = 16.71766 ms, two fields 33.43531 ms.
#include <gtest/gtest.h>

#include "runtime/psx/pacing/frame_pacer.h"
#include "tests/runtime/psx/hle/fixture.h"
#include "tests/support/log_capture.h"

namespace psx::frame {
namespace {

// The NTSC field rate in millihertz.
constexpr std::uint32_t kNtsc = 59'817;
constexpr double kTwoFields = 33.43531;
constexpr double kTolerance = 5e-5;

// Builds unskipped inputs in the order skip, fields, parts, rate, now; the default cadence is two
// fields in one part.
PaceInputs at(double now, std::int32_t fields = 2, std::int32_t parts = 1, std::uint32_t rate = kNtsc) {
  return {false, fields, parts, rate, now};
}

int countLogged(const psx::test::LogCapture& log, std::string_view text) {
  int n = 0;
  for (const auto& e : log.entries()) n += e.text.find(text) != std::string::npos;
  return n;
}

TEST(FramePacer, IntervalsOfACadence) {
  struct Case {
    std::int32_t fields, parts;
    double interval;
  };
  // The interval is fields divided by parts, in fields: 4/2 is two fields and 3/1 is 3 × 16.71766
  // ms. A part count of zero or below counts as 1.
  const Case cases[] = {{2, 1, 33.43531}, {2, 2, 16.71766}, {1, 1, 16.71766}, {3, 1, 50.15297},
                        {3, 3, 16.71766}, {2, 0, 33.43531}, {2, -4, 33.43531}, {4, 2, 33.43531}};
  for (const Case& c : cases) {
    FramePacer pacer;
    const PacePlan p = pacer.plan(at(1000, c.fields, c.parts));
    EXPECT_TRUE(p.paced);
    EXPECT_NEAR(p.interval, c.interval, kTolerance) << c.fields << "/" << c.parts;
    EXPECT_NEAR(p.deadline, 1000 + c.interval, kTolerance) << "the first deadline counts from now";
    EXPECT_NEAR(p.sleep, c.interval, kTolerance);
    EXPECT_FALSE(p.resync);
  }
}

TEST(FramePacer, LateHostsKeepTheGridOrSkipWholeIntervals) {
  struct Case {
    const char* what;
    double late;  // intervals behind the second deadline
    double deadline;  // intervals after 1000 ms
    double sleep;     // intervals
    bool resync;
  };
  // The first plan at 1000 ms sets its deadline one interval on, so the second plan's grid
  // deadline is two intervals after 1000. Up to one interval late keeps that deadline with no
  // sleep; more than one skips ahead: 5.5 late is now = 7.5 intervals, so the next grid point is 8
  // with half an interval to sleep.
  const Case cases[] = {
      {"on time", -0.25, 2, 0.25, false},
      {"half an interval late: due at once, grid kept", 0.5, 2, 0, false},
      {"exactly one interval late", 1.0, 2, 0, false},
      {"5.5 intervals late: six skipped", 5.5, 8, 0.5, true},
      {"two and a bit late: three skipped", 2.01, 5, 0.99, true},
  };
  for (const Case& c : cases) {
    FramePacer pacer;
    pacer.plan(at(1000));
    const PacePlan p = pacer.plan(at(1000 + (2 + c.late) * kTwoFields));
    EXPECT_NEAR(p.deadline, 1000 + c.deadline * kTwoFields, 1e-3) << c.what;
    EXPECT_NEAR(p.sleep, c.sleep * kTwoFields, 1e-3) << c.what;
    EXPECT_EQ(p.resync, c.resync) << c.what;
    // The schedule goes on from the deadline just planned.
    const PacePlan next = pacer.plan(at(0));
    EXPECT_NEAR(next.deadline, 1000 + (c.deadline + 1) * kTwoFields, 1e-3) << c.what;
  }
}

TEST(FramePacer, DescribesAPlanWithItsValues) {
  FramePacer pacer;
  pacer.plan(at(1000));
  // 7.5 intervals after 1000 gives a resync with half an interval to sleep, 16.7177 ms; values
  // print with four decimals.
  const PacePlan p = pacer.plan(at(1000 + 7.5 * kTwoFields));
  EXPECT_EQ(FramePacer::describe(p, kNtsc),
            "interval=33.4353ms sleep=16.7177ms quota=2 parts=1 rate=59817mHz RESYNC");
  FramePacer fresh;
  // quota shows the field count, 2, while the interval is two fields over two parts.
  EXPECT_EQ(FramePacer::describe(fresh.plan(at(0, 2, 2)), kNtsc),
            "interval=16.7177ms sleep=16.7177ms quota=2 parts=2 rate=59817mHz");
}

TEST(FramePacer, SkippedPlansLeaveTheScheduleWhereItWas) {
  FramePacer pacer;
  pacer.plan(at(1000));
  PaceInputs skipped = at(5000);
  skipped.skip = true;
  const PacePlan s = pacer.plan(skipped);
  EXPECT_FALSE(s.paced);
  // A skipped plan neither sleeps nor moves the schedule.
  EXPECT_EQ(s.sleep, 0);
  EXPECT_NEAR(s.deadline, 1000 + kTwoFields, kTolerance) << "the last deadline, unchanged";
  // 1.5 intervals after 1000 is before the second grid deadline, so the plan keeps it at two
  // intervals.
  const PacePlan p = pacer.plan(at(1000 + 1.5 * kTwoFields));
  EXPECT_NEAR(p.deadline, 1000 + 2 * kTwoFields, kTolerance);
}

TEST(FramePacer, MissingFieldCountsAndRatesWarnOnce) {
  psx::test::LogCapture log;
  FramePacer pacer;
  // Both zero and a negative field count fall back to one field per call, and the warning is
  // logged only once across the two calls.
  const PacePlan a = pacer.plan(at(1000, 0));
  const PacePlan b = pacer.plan(at(1000, -3));
  EXPECT_TRUE(a.paced && a.fieldsDefaulted && b.fieldsDefaulted);
  EXPECT_EQ(a.fields, 1);
  EXPECT_NEAR(a.interval, 16.71766, kTolerance);
  EXPECT_EQ(countLogged(log, "[gpu:warn] no guest field count: pacing 1 display field per call; the title's frame "
                             "driver must pass its cadence"),
            1);

  // A zero rate turns pacing off; the second call with it adds no second warning.
  const PacePlan r = pacer.plan(at(1000, 2, 1, 0));
  pacer.plan(at(1000, 2, 1, 0));
  EXPECT_TRUE(r.noRate);
  EXPECT_FALSE(r.paced);
  EXPECT_EQ(countLogged(log, "[gpu:warn] no display field rate: not pacing"), 1);
  FramePacer other;
  // A new pacer warns again, so the once-only state belongs to each pacer.
  other.plan(at(1000, 2, 1, 0));
  EXPECT_EQ(countLogged(log, "no display field rate"), 2) << "once per pacer";
}

TEST(FramePacer, WaitingForAPassedDeadlineReturnsAtOnce) {
  const double before = FramePacer::steadyNowMs();
  // A deadline far in the past and no deadline both return at once; the 1000 ms bound would catch
  // a real sleep.
  FramePacer::wait(before - 50'000);
  FramePacer::wait(std::nullopt);
  EXPECT_LT(FramePacer::steadyNowMs() - before, 1000);
}

}  // namespace
}  // namespace psx::frame

namespace psx::frame {
namespace {

class PacerOnMachine : public psx::hle::test::HleFixture {
 protected:
  Timing& clock() { return owner->timing; }
};

TEST_F(PacerOnMachine, TheClockAdvancesByThePlannedFieldsEvenWhenPacingIsSkipped) {
  FramePacer pacer;
  const std::uint64_t start = clock().displayField().field;
  // Skipped inputs; the third argument of deadline lets the call advance the display clock itself.
  PaceInputs in{true, 2, 1, kNtsc, 0};
  EXPECT_FALSE(pacer.deadline(core->clock(), in, true)) << "skipped: no deadline";
  // Even skipped, the clock moves on by the planned two fields; pacedFields counts only paced
  // calls.
  EXPECT_EQ(clock().displayField().field, start + 2);
  EXPECT_EQ(pacer.pacedFields(), 0u);

  in.skip = false;
  const double before = FramePacer::steadyNowMs();
  const auto due = pacer.deadline(core->clock(), in, false);
  ASSERT_TRUE(due);
  // The deadline is two fields after a time between just before and just after the call.
  EXPECT_GE(*due, before + kTwoFields);
  EXPECT_LT(*due, FramePacer::steadyNowMs() + kTwoFields + kTolerance);
  EXPECT_EQ(clock().displayField().field, start + 2) << "the clock is left to the caller";
  EXPECT_EQ(pacer.pacedFields(), 2u);
  EXPECT_TRUE(logged("[pacer] interval=33.4353ms sleep="));
  EXPECT_TRUE(logged("quota=2 parts=1 rate=59817mHz"));

  // With no rate the call neither returns a deadline nor advances the clock.
  in.rate = 0;
  EXPECT_FALSE(pacer.deadline(core->clock(), in, true));
  EXPECT_EQ(clock().displayField().field, start + 2) << "no rate, no advance";
}

}  // namespace
}  // namespace psx::frame

// The watchdog's arming rules, observed through the process alarm timer.
#include "runtime/psx/platform/watchdog.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include "tests/support/log_capture.h"

namespace psx::platform {
namespace {

// Seconds left on the process alarm, rounded up; 0 when none is pending.
long alarmLeft() {
  itimerval timer{};
  ::getitimer(ITIMER_REAL, &timer);
  return timer.it_value.tv_sec + (timer.it_value.tv_usec > 0 ? 1 : 0);
}

struct GraceCase {
  long timeout;
  long boot;
  bool armed;
  int grace;
  const char* logLine;  // empty when nothing is logged
};

TEST(Watchdog, ConstructionArmsTheGrace) {
  const GraceCase cases[] = {
      {3, -1, true, 45, "[watchdog] armed: 3s frame-progress timeout (45s grace until the main presenter is ready)"},
      {60, -1, true, 60, "[watchdog] armed: 60s frame-progress timeout (60s grace until the main presenter is ready)"},
      {3, 10, true, 10, "[watchdog] armed: 3s frame-progress timeout (10s grace until the main presenter is ready)"},
      {90, 10, true, 10, "[watchdog] armed: 90s frame-progress timeout (10s grace until the main presenter is ready)"},
      {3, 0, true, 0, "[watchdog] armed: 3s frame-progress timeout (0s grace until the main presenter is ready)"},
      {0, 10, false, 0, ""},
      {-4, -1, false, 0, ""},
  };
  for (const GraceCase& c : cases) {
    psx::test::LogCapture log;
    Watchdog watchdog(c.timeout, c.boot);
    EXPECT_EQ(Watchdog::armed(), c.armed) << c.timeout << "/" << c.boot;
    EXPECT_EQ(Watchdog::graceSeconds(), c.grace) << c.timeout << "/" << c.boot;
    EXPECT_EQ(alarmLeft(), c.grace) << c.timeout << "/" << c.boot;
    const auto entries = log.entries();
    if (c.logLine[0] == '\0') {
      EXPECT_TRUE(entries.empty()) << c.timeout << "/" << c.boot;
    } else {
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].level, ostrel::Level::info);
      EXPECT_NE(entries[0].text.find(c.logLine), std::string::npos) << entries[0].text;
    }
  }
  EXPECT_EQ(alarmLeft(), 0) << "destruction cancels the alarm";
}

TEST(Watchdog, MainPresentSwitchesToTheTimeout) {
  psx::test::LogCapture quiet;
  Watchdog watchdog(7, 50);
  EXPECT_EQ(alarmLeft(), 50);
  Watchdog::progress();
  EXPECT_EQ(alarmLeft(), 50) << "progress before the main presenter re-arms the grace";
  Watchdog::mainPresentComplete();
  EXPECT_EQ(alarmLeft(), 7);
  Watchdog::progress();
  EXPECT_EQ(alarmLeft(), 7);
}

TEST(Watchdog, SuspendedProgressDoesNotRearmAndResumeDoes) {
  psx::test::LogCapture quiet;
  Watchdog watchdog(5, 20);
  Watchdog::suspend();
  EXPECT_EQ(alarmLeft(), 0);
  Watchdog::progress();
  Watchdog::mainPresentComplete();
  EXPECT_EQ(alarmLeft(), 0);
  Watchdog::resume();
  EXPECT_EQ(alarmLeft(), 20) << "a main present while suspended does not count";
  Watchdog::mainPresentComplete();
  EXPECT_EQ(alarmLeft(), 5);
}

// A run without a window shows no picture: its first finished field ends the grace.
TEST(Watchdog, AFinishedFieldEndsTheGraceWithoutAPicture) {
  psx::test::LogCapture quiet;
  Watchdog watchdog(4, 45);
  Watchdog::progress();
  EXPECT_EQ(alarmLeft(), 45);
  Watchdog::fieldFinished();
  EXPECT_EQ(alarmLeft(), 4);
  Watchdog::progress();
  EXPECT_EQ(alarmLeft(), 4) << "the grace does not come back";
}

// The host's own work (a save synced to a slow disk) sets the alarm to its own, longer
// bound instead of the frame timeout, nested scopes until the last goes; a suspension
// in force when it ends stays in force, and one that begins during it does not lift
// the bound.
TEST(Watchdog, HostWorkHasItsOwnBoundUntilTheLastScopeEnds) {
  psx::test::LogCapture quiet;
  Watchdog watchdog(6, 30, 40);
  EXPECT_EQ(Watchdog::hostWorkSeconds(), 40);
  Watchdog::mainPresentComplete();
  EXPECT_FALSE(Watchdog::hostWorkOpen());
  const std::uint64_t begun = Watchdog::hostWorkBegun();
  {
    const Watchdog::HostWork outer("writing a save state");
    EXPECT_EQ(alarmLeft(), 40);
    EXPECT_TRUE(Watchdog::hostWorkOpen());
    {
      const Watchdog::HostWork inner("writing a file");
      Watchdog::progress();
      Watchdog::mainPresentComplete();
      EXPECT_EQ(alarmLeft(), 40) << "progress inside host work keeps its bound";
      Watchdog::suspend();
      EXPECT_EQ(alarmLeft(), 40) << "a pause begun inside host work keeps its bound";
      Watchdog::resume();
    }
    EXPECT_EQ(alarmLeft(), 40) << "the outer scope still holds it";
  }
  EXPECT_FALSE(Watchdog::hostWorkOpen());
  EXPECT_EQ(Watchdog::hostWorkBegun(), begun + 2);
  EXPECT_EQ(alarmLeft(), 6);
  Watchdog::suspend();
  {
    const Watchdog::HostWork work("saving settings");
    EXPECT_EQ(alarmLeft(), 40) << "host work is bounded while a person is waited for";
  }
  EXPECT_EQ(alarmLeft(), 0) << "a debug pause still waits for its person";
  Watchdog::resume();
  EXPECT_EQ(alarmLeft(), 6);
}

// Without a bound of its own host work gets minutes, or the frame timeout when that
// is longer; an unarmed watchdog bounds nothing.
TEST(Watchdog, TheHostWorkBoundIsMinutesOrTheTimeout) {
  psx::test::LogCapture quiet;
  struct Case {
    long timeout;
    long hostWork;
    int bound;
    long alarm;
  };
  for (const Case& c : {Case{3, 0, 300, 300}, Case{900, -1, 900, 900}, Case{3, 7, 7, 7}, Case{0, 0, 300, 0}}) {
    Watchdog watchdog(c.timeout, 30, c.hostWork);
    EXPECT_EQ(Watchdog::hostWorkSeconds(), c.bound) << c.timeout << "/" << c.hostWork;
    const Watchdog::HostWork work("building a GPU pipeline");
    EXPECT_EQ(alarmLeft(), c.alarm) << c.timeout << "/" << c.hostWork;
  }
}

TEST(Watchdog, DisabledOrUnarmedNeverSetsTheAlarm) {
  psx::test::LogCapture quiet;
  {
    Watchdog watchdog(5, 20);
    Watchdog::disable();
    EXPECT_FALSE(Watchdog::armed());
    EXPECT_EQ(alarmLeft(), 0);
    Watchdog::progress();
    Watchdog::resume();
    Watchdog::mainPresentComplete();
    EXPECT_EQ(alarmLeft(), 0);
  }
  Watchdog unarmed(0, -1);
  Watchdog::progress();
  Watchdog::suspend();
  Watchdog::resume();
  Watchdog::mainPresentComplete();
  EXPECT_EQ(alarmLeft(), 0);
}

}  // namespace
}  // namespace psx::platform

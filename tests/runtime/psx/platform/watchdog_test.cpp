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
    test::LogCapture log;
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
  test::LogCapture quiet;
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
  test::LogCapture quiet;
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
  test::LogCapture quiet;
  Watchdog watchdog(4, 45);
  Watchdog::progress();
  EXPECT_EQ(alarmLeft(), 45);
  Watchdog::fieldFinished();
  EXPECT_EQ(alarmLeft(), 4);
  Watchdog::progress();
  EXPECT_EQ(alarmLeft(), 4) << "the grace does not come back";
}

// The host's own file work (a save synced to a slow disk) holds the alarm off, nested
// scopes until the last goes; a suspension in force when it ends stays in force.
TEST(Watchdog, HostFileWorkHoldsTheAlarmOffUntilTheLastScopeEnds) {
  test::LogCapture quiet;
  Watchdog watchdog(6, 30);
  Watchdog::mainPresentComplete();
  {
    const Watchdog::HostWork outer;
    EXPECT_EQ(alarmLeft(), 0);
    {
      const Watchdog::HostWork inner;
      Watchdog::progress();
      Watchdog::mainPresentComplete();
      EXPECT_EQ(alarmLeft(), 0) << "progress inside file work does not arm it";
    }
    EXPECT_EQ(alarmLeft(), 0) << "the outer scope still holds it";
  }
  EXPECT_EQ(alarmLeft(), 6);
  Watchdog::suspend();
  { const Watchdog::HostWork work; }
  EXPECT_EQ(alarmLeft(), 0) << "a debug pause still waits for its person";
  Watchdog::resume();
  EXPECT_EQ(alarmLeft(), 6);
}

TEST(Watchdog, DisabledOrUnarmedNeverSetsTheAlarm) {
  test::LogCapture quiet;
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

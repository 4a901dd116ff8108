// Exit statuses and report texts of the watchdog's signal reports and of the
// spin fault, observed from outside in a helper process.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <string>

#include "subprocess.h"

namespace psx::platform::test {
namespace {

// Quiet, fast settings: an alarm of one second, no stray debug channels.
std::map<std::string, std::string> victimEnv(std::map<std::string, std::string> extra = {}) {
  std::map<std::string, std::string> env = {{"VARNELT_WATCHDOG", "1"},
                                            {"VARNELT_WATCHDOG_BOOT", "1"},
                                            {"VARNELT_DEBUG", kUnset},
                                            {"VARNELT_LOG_FILE", kUnset}};
  for (auto& [name, value] : extra) env[name] = value;
  return env;
}

ChildResult runVictim(const std::string& mode, bool withGuest,
                      std::map<std::string, std::string> env = victimEnv()) {
  std::vector<std::string> argv = {PSX_SIGNAL_VICTIM, mode};
  if (withGuest) argv.push_back("guest");
  return runChild(argv, env);
}

constexpr const char* kGuestLine = "[watchdog] guest pc=80010000 ra=DEADBEEF sp=801FFFF0\n";
constexpr const char* kStuckHeader = "\n[watchdog] STUCK: no frame presented within the timeout — backtrace:\n";
constexpr const char* kColdHint =
    "[watchdog] (tripped before the main presenter became ready — likely cold GPU initialization, "
    "not a hang; re-run, or raise VARNELT_WATCHDOG_BOOT)\n";
std::string interruptHeader(const char* signal) {
  return std::string("\n[watchdog] INTERRUPT (") + signal + ") — where it was stuck:\n";
}

// The symbolised backtrace names the helper's own executable.
bool hasBacktrace(const std::string& err) { return err.find("psx_platform_signal_victim(") != std::string::npos; }

struct FaultCase {
  const char* mode;
  const char* signalLine;
};

class FaultReport : public ::testing::TestWithParam<FaultCase> {};

// Reports that are not the alarm's: the alarm is set far out, so that a slow start on a
// busy machine is not taken for a stuck one.
std::map<std::string, std::string> noAlarmEnv() {
  return victimEnv({{"VARNELT_WATCHDOG", "600"}, {"VARNELT_WATCHDOG_BOOT", "600"}});
}

TEST_P(FaultReport, EndsWith139AfterTheSignalLineAndABacktrace) {
  const FaultCase& c = GetParam();
  const ChildResult r = runVictim(c.mode, /*withGuest=*/true, noAlarmEnv());
  ASSERT_TRUE(r.exited) << "killed by signal " << r.status << "\n" << r.err;
  EXPECT_EQ(r.status, 139) << r.err;
  EXPECT_NE(r.err.find(std::string("\n[watchdog] FAULT: backtrace:\n") + c.signalLine), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("guest pc="), std::string::npos) << "a fault report carries no guest line";
  EXPECT_TRUE(hasBacktrace(r.err)) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Signals, FaultReport,
                         ::testing::Values(FaultCase{"segv", "[watchdog] signal = 11\n"},
                                           FaultCase{"abort", "[watchdog] signal = 06\n"},
                                           FaultCase{"bus", "[watchdog] signal = 07\n"},
                                           FaultCase{"overflow", "[watchdog] signal = 11\n"}),
                         [](const auto& info) { return std::string(info.param.mode); });

TEST(InterruptReport, RaisedInterruptReportsTheWatchedGuestAndEndsWith130) {
  struct Case {
    const char* mode;
    bool guestLine;
  };
  for (const Case& c : {Case{"interrupt", true}, Case{"interrupt-forget-other", true}, Case{"interrupt-forget", false}}) {
    const ChildResult r = runVictim(c.mode, /*withGuest=*/true, noAlarmEnv());
    ASSERT_TRUE(r.exited) << c.mode << "\n" << r.err;
    EXPECT_EQ(r.status, 130) << c.mode;
    const std::string expected = interruptHeader("SIGINT") + (c.guestLine ? kGuestLine : "");
    EXPECT_NE(r.err.find(expected), std::string::npos) << c.mode << "\n" << r.err;
    EXPECT_EQ(r.err.find("guest pc=") != std::string::npos, c.guestLine) << c.mode;
    EXPECT_TRUE(hasBacktrace(r.err)) << c.mode << "\n" << r.err;
  }
}

class ExternalInterrupt : public ::testing::TestWithParam<int> {};

TEST_P(ExternalInterrupt, UnarmedWatchdogStillReportsAndEndsWith130) {
  Child child({PSX_SIGNAL_VICTIM, "wait"}, victimEnv({{"VARNELT_WATCHDOG", "0"}}));
  ASSERT_TRUE(child.waitForOutput("ready\n"));
  child.signal(GetParam());
  const ChildResult r = child.finish();
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 130);
  EXPECT_NE(r.err.find(interruptHeader(GetParam() == SIGINT ? "SIGINT" : "SIGTERM")), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("guest pc="), std::string::npos) << "no guest is watched";
  EXPECT_EQ(r.err.find("armed:"), std::string::npos) << "timeout 0 leaves the watchdog unarmed";
}

INSTANTIATE_TEST_SUITE_P(Signals, ExternalInterrupt, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "sigint" : "sigterm"; });

TEST(StuckReport, BeforeTheFirstMainPresentCarriesTheColdStartHint) {
  const ChildResult r = runVictim("stuck", /*withGuest=*/true);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 134);
  EXPECT_NE(r.err.find("[watchdog] armed: 1s frame-progress timeout (1s grace until the main presenter is ready)"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(std::string(kStuckHeader) + kColdHint + kGuestLine), std::string::npos) << r.err;
  EXPECT_TRUE(hasBacktrace(r.err)) << r.err;
}

TEST(StuckReport, AfterTheFirstMainPresentHasNoHintAndNoGuestLineWithoutAGuest) {
  const ChildResult r = runVictim("stuck-after-present", /*withGuest=*/false);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 134);
  EXPECT_NE(r.err.find(kStuckHeader), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("tripped before the main presenter"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("guest pc="), std::string::npos) << r.err;
  EXPECT_TRUE(hasBacktrace(r.err)) << r.err;
}

// Host work past its bound is a stuck run too: the report names the work it was in,
// outermost first, and the run ends 134.
TEST(StuckReport, HostWorkPastItsBoundNamesTheWork) {
  const ChildResult r = runVictim("host-stuck", /*withGuest=*/false, noAlarmEnv());
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 134);
  EXPECT_NE(r.err.find("\n[watchdog] STUCK: host work did not finish within 1s (loading a save state, writing the "
                       "memory card) — backtrace:\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("no frame presented"), std::string::npos) << r.err;
  EXPECT_TRUE(hasBacktrace(r.err)) << r.err;
}

// In a listening run a first stop signal, during host work or not, only asks the run
// to stop, and it ends as it chooses; a second one of any kind ends it at once, named,
// with 130, or 129 for a hang-up.
TEST(StopSignals, AFirstAsksAndASecondEndsAtOnceUnderItsOwnName) {
  struct Case {
    const char* mode;
    int first;
    int second;  // 0: none
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"host-stop", SIGINT, 0, 0, "stop asked by signal 2\nended cleanly\n"},
      {"host-stop", SIGTERM, 0, 0, "stop asked by signal 15\nended cleanly\n"},
      {"host-stop", SIGHUP, 0, 0, "stop asked by signal 0\nended cleanly\n"},
      {"host-stop", SIGINT, SIGHUP, 129, "[watchdog] INTERRUPT (SIGHUP) — where it was stuck:\n"},
      {"host-stop", SIGHUP, SIGTERM, 130, "[watchdog] INTERRUPT (SIGTERM) — where it was stuck:\n"},
      {"listen", SIGHUP, SIGHUP, 129, "[watchdog] INTERRUPT (SIGHUP) — where it was stuck:\n"},
      {"listen", SIGTERM, SIGINT, 130, "[watchdog] INTERRUPT (SIGINT) — where it was stuck:\n"},
  };
  for (const Case& c : cases) {
    const std::string trace = std::string(c.mode) + " " + std::to_string(c.first) + "+" + std::to_string(c.second);
    Child child({PSX_SIGNAL_VICTIM, c.mode}, noAlarmEnv());
    ASSERT_TRUE(child.waitForOutput("ready\n")) << trace;
    child.signal(c.first);
    ASSERT_TRUE(child.waitForOutput("stop asked")) << trace;
    if (c.second != 0) child.signal(c.second);
    const ChildResult r = child.finish();
    ASSERT_TRUE(r.exited) << trace << "\n" << r.err;
    EXPECT_EQ(r.status, c.status) << trace << "\n" << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << trace << "\n" << r.out << r.err;
    if (c.second == 0) {
      EXPECT_EQ(r.err.find("[watchdog] INTERRUPT"), std::string::npos) << trace << "\n" << r.err;
    }
  }
}

// At the start the watchdog is not armed, yet a stop still waits for host work no
// longer than its bound (134, naming the work), and the armed watchdog of the process
// services, made after the stop, does not lengthen the stop's grace (130 after it).
TEST(StopSignals, AtTheStartHostWorkStaysBoundedAndTheGraceIsKept) {
  struct Case {
    const char* mode;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"start-host-stop", 134,
       "\n[watchdog] STUCK: host work did not finish within 1s (extracting the boot executable) — backtrace:\n"},
      {"start-services", 130, "\n[watchdog] INTERRUPT (SIGINT) — where it was stuck:\n"},
  };
  for (const Case& c : cases) {
    Child child({PSX_SIGNAL_VICTIM, c.mode}, noAlarmEnv());
    ASSERT_TRUE(child.waitForOutput("ready\n")) << c.mode;
    child.signal(SIGINT);
    const ChildResult r = child.finish();
    ASSERT_TRUE(r.exited) << c.mode << "\n" << r.err;
    EXPECT_EQ(r.status, c.status) << c.mode << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.mode << "\n" << r.err;
    EXPECT_EQ(r.out.find("no alarm ended it"), std::string::npos) << c.mode;
  }
}

TEST(SpinFault, LogsTheFatalLineWithABacktraceAndEndsWith137) {
  const ChildResult r = runVictim("spin", /*withGuest=*/false);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 137);
  EXPECT_NE(r.err.find("[spin:error] FATAL: guest burned instruction time without yielding to the host — "
                       "likely polling an unmodeled device/status; anchor pc=0x80010000, "
                       "last pc=0x80012345, ~384000000 instructions\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[spin:error] host backtrace: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" | [0] "), std::string::npos) << r.err;
}

}  // namespace
}  // namespace psx::platform::test

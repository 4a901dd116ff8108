/*
 * Tests launch_setting, which returns the first non-blank value for a list of keys. It looks in
 * the process environment for every key before it reads the .env file in the current directory,
 * and it trims the spaces around what it finds. Each LaunchKeys test runs inside a fresh temporary
 * directory with both disc variables unset. The other tests cover the audit that sorts set
 * VARNELT_* variables into declared, title-supplied and unknown, and the report lines built from
 * it and from the setting registry.
 */
#include "runtime/psx/config/launch.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "ostrel/cvar/cvar.h"
#include "tests/runtime/psx/config/test_support.h"

namespace psx::config {
namespace {

using ostrel::cvar::Layer;
using testing::CurrentDir;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

// A linear search for an exact match.
bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

class LaunchKeys : public ::testing::Test {
 protected:
  // Members are built in declaration order: the directory first, then the working directory moved
  // into it, then the two variables cleared for the test.
  TempDir dir_;
  CurrentDir cwd_{dir_.path()};
  ScopedEnv tvl_{"VARNELT_TVL_DISC", nullptr};
  ScopedEnv disc_{"VARNELT_DISC", nullptr};

  void dot_env(const std::string& text) { testing::write_file(dir_.file(".env"), text); }
  // The title key is asked for before the generic one.
  static std::string disc() { return launch_setting({"VARNELT_TVL_DISC", "VARNELT_DISC"}); }
};

TEST_F(LaunchKeys, NothingAnywhereGivesTheEmptyText) {
  EXPECT_EQ(disc(), "");
  EXPECT_EQ(launch_setting({}), "");
  // Null and empty keys are skipped rather than matched.
  EXPECT_EQ(launch_setting({nullptr, ""}), "");
}

TEST_F(LaunchKeys, DotEnvSuppliesAMissingVariable) {
  // Unrelated lines are ignored and the value is trimmed.
  dot_env("OTHER=1\nVARNELT_TVL_DISC=  /discs/tarvolo.chd  \n");
  EXPECT_EQ(disc(), "/discs/tarvolo.chd");
}

TEST_F(LaunchKeys, EnvironmentWinsOverDotEnvForEveryKey) {
  dot_env("VARNELT_TVL_DISC=/from/file.chd\n");
  {
    ScopedEnv env("VARNELT_TVL_DISC", " /from/env.chd ");
    EXPECT_EQ(disc(), "/from/env.chd");
  }
  ScopedEnv later("VARNELT_DISC", "/later/key.chd");
  // An environment value under the later key still beats the .env value under the earlier one.
  EXPECT_EQ(disc(), "/later/key.chd");
}

TEST_F(LaunchKeys, DotEnvLinesMustMatchExactly) {
  dot_env(
      "VARNELT_TVL_DISC =/blank/before.chd\n"
      "VARNELT_TVL_DISCX=/longer/key.chd\n"
      "VARNELT_TVL_DISC=   \n"
      "VARNELT_TVL_DISC=/second/line.chd\n"  // only the first matching line decides
      "VARNELT_DISC=/generic.chd\n");
  // For VARNELT_TVL_DISC, only a line that is exactly the key followed by '=' counts. The first
  // such line is blank, so the lookup falls through to VARNELT_DISC and the second matching line
  // is never used.
  EXPECT_EQ(disc(), "/generic.chd");
  // Null and empty keys are skipped, and the blank first match yields nothing.
  EXPECT_EQ(launch_setting({nullptr, "", "VARNELT_TVL_DISC"}), "");
}

TEST(EnvAudit, SortsVariablesIntoDeclaredTitleSuppliedAndUnknown) {
  ScopedEnv watchdog("VARNELT_WATCHDOG", "5");
  ScopedEnv fullscreen("VARNELT_FULLSCREEN", "1");
  ScopedEnv disc("VARNELT_DISC", "/d.chd");
  ScopedEnv typo("VARNELT_WATCHDGO", "");
  ScopedEnv other("NOT_VARNELT", "1");
  // Asking for VARNELT_DISC marks it as supplied by the title, so the audit files it apart from
  // the declared settings.
  launch_setting({"VARNELT_DISC"});

  const EnvAudit audit = audit_environment();
  EXPECT_TRUE(has(audit.entries, "VARNELT_WATCHDOG=5"));
  // A variable that is set but empty is still audited.
  EXPECT_TRUE(has(audit.entries, "VARNELT_WATCHDGO="));
  EXPECT_FALSE(has(audit.entries, "NOT_VARNELT=1"));
  EXPECT_TRUE(has(audit.declared, "VARNELT_WATCHDOG"));
  EXPECT_TRUE(has(audit.declared, "VARNELT_FULLSCREEN"));
  EXPECT_EQ(audit.title_supplied, std::vector<std::string>{"VARNELT_DISC"});
  EXPECT_TRUE(has(audit.unknown, "VARNELT_WATCHDGO"));
  // Each audited entry lands in exactly one of the three groups.
  EXPECT_EQ(audit.entries.size(), audit.declared.size() + audit.title_supplied.size() + audit.unknown.size());
  EXPECT_TRUE(std::is_sorted(audit.entries.begin(), audit.entries.end()));

  const auto lines = cvar_report_lines(false);
  EXPECT_TRUE(has(lines, fmt::format("env audit: {} VARNELT_* set -> {} declared, 1 title-supplied, {} unknown",
                                     audit.entries.size(), audit.declared.size(), audit.unknown.size())));
  EXPECT_TRUE(has(lines, "UNKNOWN VARNELT_WATCHDGO is set and matched nothing"));

  LogCapture log;
  // report logs the unknown variable once, at warn level.
  report();
  std::size_t warnings = 0;
  for (const auto& line : log.entries()) {
    if (line.text.find("UNKNOWN VARNELT_WATCHDGO is set and matched nothing") != std::string::npos) {
      EXPECT_EQ(line.level, ostrel::Level::warn);
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 1u);
}

TEST(ConfigReport, ShowsEffectiveLayerAndHiddenValues) {
  ostrel::cvar::VarBase* path = ostrel::cvar::find("VARNELT_RENDER_PATH");
  ASSERT_NE(path, nullptr);
  // Values are applied at two layers, so the report shows the winner and the hidden one.
  ASSERT_TRUE(path->apply("device", Layer::environment));
  ASSERT_TRUE(path->apply("record", Layer::settings));
  auto lines = cvar_report_lines(true);
  EXPECT_TRUE(has(lines, "VARNELT_RENDER_PATH = device [env] (settings=record)"));
  EXPECT_TRUE(has(lines, "VARNELT_WATCHDOG = 3 [default]"));
  EXPECT_TRUE(has(lines, "picker_selected_share = 0.6 [default]"));
  // One line per registered setting contains ' [', 72 in all, and those lines come first in sorted
  // order.
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find(" [") != std::string::npos; }),
      72);
  EXPECT_TRUE(std::is_sorted(lines.begin(), lines.begin() + 72));

  ASSERT_TRUE(path->apply("x", Layer::runtime));
  lines = cvar_report_lines(true);
  // The runtime value wins, and the hidden layers follow with settings before env.
  EXPECT_TRUE(has(lines, "VARNELT_RENDER_PATH = x [runtime] (settings=record) (env=device)"));
  // Every layer this test set is cleared, so later tests see the default.
  for (Layer layer : {Layer::runtime, Layer::environment, Layer::settings}) path->clear(layer);
}

TEST(ConfigReport, ReportOnceLogsOnceAndAuditsAgainAtExit) {
  // The death-test child calls report_once twice and exits; its stderr must show the audit logged
  // again at exit.
  EXPECT_EXIT(
      {
        report_once();
        report_once();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "at exit: env audit: ");
  // Here the first call logs more than the 72 setting lines and the second adds nothing.
  LogCapture log;
  report_once();
  const std::size_t first = log.entries().size();
  EXPECT_GT(first, 72u);
  report_once();
  EXPECT_EQ(log.entries().size(), first);
}

}  // namespace
}  // namespace psx::config

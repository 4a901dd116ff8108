/*
 * Exercises ostrel::config, which reads environment variables by name. The tests pin down that a
 * name's first lookup is cached for the rest of the run, how flag and number turn the raw text
 * into values, that active() lists the live environment rather than the cache, and how a prefix
 * changes which variable a lookup reads. Every test uses variable names no other test reads,
 * because a cached first result would otherwise make outcomes depend on the order the tests run
 * in.
 */
#include "ostrel/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

// Declared here so the test can count the live environment on its own and compare that count with
// what active() returns.
extern char** environ;

namespace {

TEST(Config, UnsetAtFirstLookupStaysUnset) {
  unsetenv("OSTREL_TEST_LATE");
  EXPECT_FALSE(ostrel::config::present("OSTREL_TEST_LATE"));
  setenv("OSTREL_TEST_LATE", "now", 1);
  // The first lookup saw the variable unset and that answer is cached, so setting it afterwards
  // changes none of present, text or flag.
  EXPECT_FALSE(ostrel::config::present("OSTREL_TEST_LATE"));
  EXPECT_EQ(ostrel::config::text("OSTREL_TEST_LATE"), "");
  EXPECT_FALSE(ostrel::config::flag("OSTREL_TEST_LATE"));
}

TEST(Config, EmptyValueIsPresent) {
  setenv("OSTREL_TEST_EMPTY", "", 1);
  EXPECT_TRUE(ostrel::config::present("OSTREL_TEST_EMPTY"));
  // An empty value counts as present and as a true flag, yet number cannot read a value from it
  // and returns the fallback, -7 here.
  EXPECT_TRUE(ostrel::config::flag("OSTREL_TEST_EMPTY"));
  EXPECT_EQ(ostrel::config::number("OSTREL_TEST_EMPTY", -7), -7);
}

// Only the spellings of 0, no, off and false come out false, in any letter case; the text is not
// trimmed, so " 0" with a leading blank reads true, and so does "00".
TEST(Config, FlagTable) {
  struct Case {
    const char* value;
    bool expect;
  } cases[] = {
      {"0", false}, {"No", false}, {"OFF", false}, {"False", false}, {"1", true},
      {"yes", true}, {"true", true}, {"enable", true}, {" 0", true}, {"00", true},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case gets a fresh name, since a reused name would keep its first cached value.
    const std::string name = "OSTREL_TEST_FLAG_" + std::to_string(i++);
    setenv(name.c_str(), c.value, 1);
    EXPECT_EQ(ostrel::config::flag(name), c.expect) << c.value;
  }
}

// number reads the leading part with the base taken from the prefix and stops at the first bad
// character: "12abc" gives 12, "0x10" gives 16, "010" gives octal 8, and "0x" gives the 0 before
// the x. Text with no digits ("abc", "-") gives the fallback 99, and a value too large for a long
// stops at LONG_MAX.
TEST(Config, NumberTable) {
  struct Case {
    const char* value;
    long expect;
  } cases[] = {
      {"12abc", 12}, {"0x10", 16}, {"010", 8},   {"abc", 99},  {"  -5", -5},
      {"+3", 3},     {"0", 0},     {"-", 99},    {"0x", 0},    {"99999999999999999999", LONG_MAX},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string name = "OSTREL_TEST_NUM_" + std::to_string(i++);
    setenv(name.c_str(), c.value, 1);
    EXPECT_EQ(ostrel::config::number(name, 99), c.expect) << c.value;
  }
}

TEST(Config, ValueIsCachedForTheRun) {
  setenv("OSTREL_TEST_CACHED", "first", 1);
  const std::string& ref = ostrel::config::text("OSTREL_TEST_CACHED");
  setenv("OSTREL_TEST_CACHED", "second", 1);
  EXPECT_EQ(ostrel::config::text("OSTREL_TEST_CACHED"), "first");
  // The reference from the first call stays valid, and later lookups return that same cached
  // string.
  EXPECT_EQ(&ref, &ostrel::config::text("OSTREL_TEST_CACHED"));
}

TEST(Config, ActiveListsTheLiveEnvironmentSorted) {
  setenv("OSTREL_TEST_ACTIVE_B", "2", 1);
  setenv("OSTREL_TEST_ACTIVE_A", "1", 1);
  // The expected layout is one NAME=value entry per environ entry, sorted as strings, so A comes
  // before B although B was set first.
  const auto all = ostrel::config::active();
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  size_t count = 0;
  for (char** e = environ; *e; ++e) ++count;
  EXPECT_EQ(all.size(), count);
  const auto a = std::find(all.begin(), all.end(), "OSTREL_TEST_ACTIVE_A=1");
  const auto b = std::find(all.begin(), all.end(), "OSTREL_TEST_ACTIVE_B=2");
  ASSERT_NE(a, all.end());
  ASSERT_NE(b, all.end());
  EXPECT_LT(a, b);
}

TEST(Config, VariableNamesAndPrefixDefaults) {
  EXPECT_EQ(ostrel::config::channel_env(), "VARNELT_DEBUG");
  EXPECT_EQ(ostrel::config::log_file_env(), "VARNELT_LOG_FILE");
  // With no prefix set, the prefix is the empty string.
  EXPECT_EQ(ostrel::config::prefix(), "");
}

TEST(Config, PrefixAppliesToLookupsAndEmptyVariableNames) {
  // The threadsafe style runs the body in a newly started copy of the test program instead of a
  // fork, so the child begins with an empty lookup cache. The prefix and channel name it sets end
  // with that child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With prefix "PFX_", text("VALUE") reads PFX_VALUE, and an empty channel variable name makes
  // channel_env() fall back to PFX_OSTREL_DEBUG, whose value "x" channel_list returns; exit code 0
  // means all three held.
  EXPECT_EXIT(
      {
        setenv("PFX_VALUE", "prefixed", 1);
        setenv("PFX_OSTREL_DEBUG", "x", 1);
        ostrel::config::set_prefix("PFX_");
        ostrel::config::set_channel_env("");
        const bool ok = ostrel::config::text("VALUE") == "prefixed" &&
                        ostrel::config::channel_env() == "PFX_OSTREL_DEBUG" &&
                        ostrel::config::channel_list() == "x";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

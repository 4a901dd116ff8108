// The stdin console over a scripted line source: step grants, the end of a run,
// and debug commands run between steps with their replies in the log.
#include "runtime/psx/debug/repl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>

#include "tests/runtime/psx/core/fixture.h"

namespace psx::test {
namespace {

using psx::debug::Repl;

class ReplTest : public CoreFixture {
 protected:
  // Each call hands out the next scripted line, cut to the buffer as fgets would.
  Repl::LineSource source() {
    return [this](std::span<char> buffer) {
      if (lines.empty()) return false;
      std::string& line = lines.front();
      const std::size_t take = std::min(line.size(), buffer.size() - 1);
      std::memcpy(buffer.data(), line.data(), take);
      buffer[take] = '\0';
      line.erase(0, take);
      if (line.empty()) lines.pop_front();
      ++reads;
      return true;
    };
  }
  psx::debug::DebugCommands commands;
  Repl repl{commands};
  std::deque<std::string> lines;
  int reads = 0;
};

TEST_F(ReplTest, GrantsAreReadAsTheConsoleRules) {
  struct Case {
    std::string line;
    std::int64_t grant;
  };
  const Case cases[] = {
      {"run 5\n", 5}, {"run 0\n", 0}, {"step\n", 1}, {"step 0\n", 1}, {"step 3\n", 3},
      {"q\n", -1},    {"quit\n", -1}, {"end\n", -2}, {"\n", -1},      {"   \t\n", -1},
  };
  for (const Case& c : cases) {
    lines = {c.line};
    EXPECT_EQ(repl.read(*core, 7, source()), c.grant) << c.line;
  }
  lines.clear();
  EXPECT_EQ(repl.read(*core, 7, source()), -1);  // end of input
}

TEST_F(ReplTest, RunFiveLetsFiveStepsGoThenPromptsAgain) {
  lines = {"r 80010000 4\n", "run 5\n", "end\n"};
  for (int step = 0; step < 5; ++step) EXPECT_TRUE(repl.beforeStep(*core, step, source())) << step;
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(countLogged("ready"), 1u);
  EXPECT_TRUE(logged("80010000: 00 00 00 00"));
  EXPECT_FALSE(repl.beforeStep(*core, 5, source()));
  EXPECT_EQ(repl.owedFrames, -2);
  EXPECT_TRUE(logged("frame=5 ready"));
}

TEST_F(ReplTest, UnknownLinesAreAnsweredAndTheLongLineIsReadInPieces) {
  lines = {"run\n", "bogus 1\n", std::string(300, 'x') + "\n", "step\n"};
  EXPECT_EQ(repl.read(*core, 0, source()), 1);
  EXPECT_TRUE(logged("? run"));
  EXPECT_TRUE(logged("? bogus"));
  // 255 characters, then the rest as a line of its own.
  EXPECT_TRUE(logged("? " + std::string(255, 'x')));
  EXPECT_EQ(countLogged("? x"), 2u);
}

TEST_F(ReplTest, HelpListsTheConsoleVerbsFirst) {
  lines = {"help\n", "q\n"};
  EXPECT_EQ(repl.read(*core, 0, source()), -1);
  EXPECT_TRUE(logged("  run <n>                                  run n frames, then prompt again"));
  EXPECT_TRUE(logged("  touch <finger> <down|move|up|tap> <x> <y> [frames]"));
}

}  // namespace
}  // namespace psx::test

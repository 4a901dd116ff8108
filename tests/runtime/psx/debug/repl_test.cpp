// The stdin console over a scripted line source: step grants, the end of a run,
// and debug commands run between steps with their replies in the log.
#include "runtime/psx/debug/repl.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <thread>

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

TEST_F(ReplTest, UnknownLinesAreAnsweredAndALongLineIsRefusedWhole) {
  // 300 bytes ending in a command: cut at 255, its tail "step 9" would run as a line.
  lines = {"run\n", "bogus 1\n", std::string(294, 'x') + "step 9\n", "step\n"};
  EXPECT_EQ(repl.read(*core, 0, source()), 1);
  EXPECT_TRUE(logged("usage: run <n>"));
  EXPECT_TRUE(logged("? bogus"));
  EXPECT_TRUE(logged("line refused: longer than 255 bytes; nothing of it was run"));
  EXPECT_EQ(countLogged("? x"), 0u);
}

// A count that is not a whole number of frames runs nothing and says so; the next
// line is read.
TEST_F(ReplTest, ACountThatIsNoNumberRunsNothing) {
  for (const char* line : {"run abc\n", "step -3\n", "run 99999999999\n", "step 1x\n"}) {
    lines = {line, "step 2\n"};
    EXPECT_EQ(repl.read(*core, 0, source()), 2) << line;
  }
  EXPECT_TRUE(logged("refused: run 'abc' is not a count of frames from 0 to 4294967295; nothing ran"));
  EXPECT_TRUE(logged("refused: step '-3' is not a count of frames from 0 to 4294967295; nothing ran"));
  EXPECT_TRUE(logged("refused: run '99999999999' is not a count of frames from 0 to 4294967295; nothing ran"));
  EXPECT_TRUE(logged("refused: step '1x' is not a count of frames from 0 to 4294967295; nothing ran"));
}

TEST_F(ReplTest, ALineOfExactlyTheLimitStillRuns) {
  // 255 bytes and its line feed take two reads of a 256-byte buffer.
  std::string line = "r 80010000 4";
  line += std::string(255 - line.size(), ' ');
  lines = {line + "\n", "q\n"};
  EXPECT_EQ(repl.read(*core, 0, source()), -1);
  EXPECT_TRUE(logged("80010000: 00 00 00 00"));
  EXPECT_FALSE(logged("line refused"));
}

TEST_F(ReplTest, HelpListsTheConsoleVerbsFirst) {
  lines = {"help\n", "q\n"};
  EXPECT_EQ(repl.read(*core, 0, source()), -1);
  EXPECT_TRUE(logged("  run <n>                                  run n frames, then prompt again"));
  EXPECT_TRUE(logged("  touch <finger> <down|move|up|tap> <x> <y> [frames]"));
}

}  // namespace
}  // namespace psx::test

namespace psx::test {
namespace {

void onTestSignal(int) {}

// Standard input read while a signal without SA_RESTART interrupts the wait.
TEST(ReplStdin, ALineIsReadAcrossAnInterruptingSignal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int savedStdin = ::dup(STDIN_FILENO);
  ASSERT_EQ(::dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = onTestSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: the read sees EINTR
  ::sigaction(SIGUSR2, &action, &previous);
  const pthread_t reader = ::pthread_self();
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::pthread_kill(reader, SIGUSR2);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const char line[] = "step 2\n";
    (void)!::write(fds[1], line, sizeof line - 1);
    ::close(fds[1]);
  });
  std::array<char, 256> buffer{};
  const bool got = Repl::readStdinLine(buffer);
  writer.join();
  ::sigaction(SIGUSR2, &previous, nullptr);
  ::dup2(savedStdin, STDIN_FILENO);
  ::close(savedStdin);
  ::close(fds[0]);
  std::clearerr(stdin);
  EXPECT_TRUE(got);
  EXPECT_STREQ(buffer.data(), "step 2\n");
}

}  // namespace
}  // namespace psx::test

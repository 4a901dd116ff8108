// The program's user settings wherever they are changed: the console's cvar, the
// overlay menu's row and the settings report show one value (the program on the demo
// disc in a window on an X server; the menu verb writes the rows to the log).
#include <regex>

#include "tests/game/inbetween_program_test.h"

namespace {

using tvl::test::DemoProgram;

// The fps60 row's value in the log's newest menu dump.
std::string menuRow(const std::string& log) {
  const std::regex row("toggle=\"fps60\" \"[^\"]*\" = \"([A-Za-z]+)\"");
  std::string last;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), row); it != std::sregex_iterator(); ++it) {
    last = (*it)[1];
  }
  return last;
}

std::string logOf(const DemoProgram& program) {
  std::ifstream in(program.home() / "tvl.log");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SettingsProgram, TheConsolesFps60ShowsInTheMenuAndTheReport) {
  DemoProgram program(std::map<std::string, std::string>{{"VARNELT_LOG_FILE", "tvl.log"}});
  ASSERT_FALSE(program.display().empty()) << "no X server could be started";
  ASSERT_TRUE(program.up()) << program.finish();
  ASSERT_TRUE(program.waitForFrame(2)) << program.finish();
  std::string reply;
  for (int i = 0; i < 100 && reply.rfind("menu dumped", 0) != 0; ++i) {
    reply = program.post("menu");
    if (reply.rfind("menu dumped", 0) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(reply, "menu dumped to the log (hidden)\n");
  EXPECT_EQ(menuRow(logOf(program)), "Off");
  const struct {
    const char* value;
    const char* row;
    const char* report;
  } cases[] = {{"true", "On", "fps60 = true"}, {"false", "Off", "fps60 = false"}, {"true", "On", "fps60 = true"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(program.post(std::string("cvar fps60 ") + c.value), std::string("cvar fps60 = ") + c.value + " -> ok\n");
    EXPECT_EQ(program.post("menu"), "menu dumped to the log (hidden)\n");
    EXPECT_EQ(menuRow(logOf(program)), c.row) << logOf(program);
    EXPECT_NE(program.post("cvars").find(c.report), std::string::npos);
  }
  program.finish();
}

}  // namespace

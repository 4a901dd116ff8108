#include "ostrel/log.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <thread>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ostrel/config.h"

// Counts how often it is formatted, to show disabled debug lines format nothing.
struct Counted {
  int* count;
};

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(const Counted& c, fmt::format_context& ctx) const {
    ++*c.count;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace {

using ostrel::Level;

struct Captured {
  Level level;
  std::string text;
};

// Captures lines through the sink for the life of the fixture.
class SinkCapture {
 public:
  SinkCapture() {
    ostrel::set_sink([this](Level level, std::string_view text) {
      lines.push_back({level, std::string(text)});
    });
  }
  ~SinkCapture() { ostrel::set_sink({}); }
  std::vector<Captured> lines;
};

// Body of a line after its 27-character stamp.
std::string after_stamp(const std::string& line) { return line.substr(27); }

TEST(LogLine, LevelTagsFollowTheChannel) {
  struct Case {
    Level level;
    const char* expect;
  } cases[] = {
      {Level::debug, "[cd] msg"},
      {Level::info, "[cd] msg"},
      {Level::warn, "[cd:warn] msg"},
      {Level::error, "[cd:error] msg"},
      {static_cast<Level>(7), "[cd] msg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(after_stamp(ostrel::detail::build_line(c.level, "cd", "msg", 0)), c.expect);
  }
}

TEST(LogLine, LeadingNewlinesComeBeforeTheStamp) {
  const std::string line = ostrel::detail::build_line(Level::info, "cd", "\n\nhello", 0);
  EXPECT_EQ(line, "\n\n[1970-01-01T00:00:00.000Z] [cd] hello");
  EXPECT_EQ(ostrel::detail::build_line(Level::info, "cd", "\n\n", 0),
            "\n\n[1970-01-01T00:00:00.000Z] [cd] ");
  EXPECT_EQ(ostrel::detail::build_line(Level::info, "cd", "", 0), "[1970-01-01T00:00:00.000Z] [cd] ");
  // Only leading newlines move; an inner one is written as text, so an entry is one line.
  EXPECT_EQ(after_stamp(ostrel::detail::build_line(Level::info, "x", "a\nb", 0)), "[x] a\\x0Ab");
}

// What a file, a guest or a user hands the log reaches a terminal: control characters
// and bytes that are not UTF-8 are written as \xNN, the bidirectional controls as
// \uNNNN; printable text and other UTF-8 stay. A program's own text (log_lines) is one
// entry per line and keeps its tabs; the bodies of its entries are joined by newlines here.
TEST(LogLine, ControlCharactersAndBytesThatAreNotUtf8AreWrittenAsText) {
  const struct {
    std::string message;
    std::string body;
    bool lines = false;
  } cases[] = {
      {"plain ascii ~!", "plain ascii ~!"},
      {"\x1b]0;title\x07\x1b[2Jgone", "\\x1B]0;title\\x07\\x1B[2Jgone"},  // OSC title, clear screen
      {"over\rwrite", "over\\x0Dwrite"},
      {"tab\there", "tab\\x09here"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7F"},
      {"trailing\n", "trailing\\x0A"},
      {"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x8e\xae", "caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x8e\xae"},  // UTF-8 kept
      {"csi\xc2\x9b" "1m nbsp\xc2\xa0", "csi\\xC2\\x9B1m nbsp\xc2\xa0"},  // C1 control escaped, U+00A0 kept
      {"lone\x9b junk\xff\xfe", "lone\\x9B junk\\xFF\\xFE"},
      {"overlong\xc0\xaf", "overlong\\xC0\\xAF"},
      {"surrogate\xed\xa0\x80", "surrogate\\xED\\xA0\\x80"},
      {"cut\xe2\x86", "cut\\xE2\\x86"},
      {"back\\slash", "back\\slash"},
      // A right-to-left override makes "\"eurt\" is not" show as "ton si \"true\"".
      {"\"\xe2\x80\xae" "eurt\" is not", "\"\\u202Eeurt\" is not"},
      {"marks \xe2\x80\x8e \xe2\x80\x8f \xd8\x9c", "marks \\u200E \\u200F \\u061C"},
      {"embeds \xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
       "embeds \\u202A\\u202B\\u202C\\u202D\\u202E"},
      {"isolates \xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "isolates \\u2066\\u2067\\u2068\\u2069"},
      // Their neighbours are text: U+200D (joins emoji), U+202F, U+2065, U+206A.
      {"kept \xe2\x80\x8d \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa",
       "kept \xe2\x80\x8d \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa"},
      // A guest's printf("text\n\n") after its line's own newline is taken: the line and an empty one.
      {"text\n", "text\n", true},
      {"a\tb\nc\td", "a\tb\nc\td", true},
      {"", "", true},
      {"\n\nlast", "\n\nlast", true},
      {"clear\x1b[2J\rover\n\x7f\xc2\x9b\xe2\x80\xae", "clear\\x1B[2J\\x0Dover\n\\x7F\\xC2\\x9B\\u202E", true},
      {"cut\xe2\x86\nnext", "cut\\xE2\\x86\nnext", true},
  };
  const std::string head = "[1970-01-01T00:00:00.000Z] [cvar:warn] ";
  for (const auto& c : cases) {
    const std::vector<std::string> lines = c.lines ? ostrel::detail::build_lines(Level::warn, "cvar", c.message, 0)
                                                   : std::vector{ostrel::detail::build_line(Level::warn, "cvar", c.message, 0)};
    std::string body;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].substr(0, head.size()), head) << c.message;
      body += (i > 0 ? "\n" : "") + lines[i].substr(head.size());
    }
    EXPECT_EQ(body, c.body) << c.message;
  }
  // Leading newlines still come before the stamp; the ones after the body's start do not.
  EXPECT_EQ(ostrel::detail::build_line(Level::info, "cd", "\n\x1b\n", 0),
            "\n[1970-01-01T00:00:00.000Z] [cd] \\x1B\\x0A");
}

TEST(LogLine, StampFields) {
  struct Case {
    std::int64_t micros;
    const char* expect;
  } cases[] = {
      {0, "[1970-01-01T00:00:00.000Z] "},
      // 2024-02-29T23:59:59.999999 truncates to .999, never rounds up.
      {1709251199'999999, "[2024-02-29T23:59:59.999Z] "},
      {1709251200'000000, "[2024-03-01T00:00:00.000Z] "},
      {1709251200'001999, "[2024-03-01T00:00:00.001Z] "},
      {946684799'500000, "[1999-12-31T23:59:59.500Z] "},
  };
  for (const auto& c : cases) {
    const std::string s = ostrel::detail::stamp(c.micros);
    EXPECT_EQ(s, c.expect);
    EXPECT_EQ(s.size(), 27u);
  }
}

TEST(LogLine, LogWritesThroughTheSinkWithoutNewline) {
  SinkCapture cap;
  ostrel::error("cd", "read {} of {:08X}", 3, 0x1F801800u);
  ostrel::info("cd", "plain");
  ASSERT_EQ(cap.lines.size(), 2u);
  EXPECT_EQ(cap.lines[0].level, Level::error);
  EXPECT_EQ(after_stamp(cap.lines[0].text), "[cd:error] read 3 of 1F801800");
  EXPECT_EQ(after_stamp(cap.lines[1].text), "[cd] plain");
}

TEST(LogLine, LogLinesWritesOneEntryPerLineInOrder) {
  SinkCapture cap;
  ostrel::log_lines(Level::error, "out", "first\tcol\n\nthird");
  ASSERT_EQ(cap.lines.size(), 3u);
  EXPECT_EQ(cap.lines[0].level, Level::error);
  EXPECT_EQ(after_stamp(cap.lines[0].text), "[out:error] first\tcol");
  EXPECT_EQ(after_stamp(cap.lines[1].text), "[out:error] ");
  EXPECT_EQ(after_stamp(cap.lines[2].text), "[out:error] third");
}

TEST(LogLine, FormatFailureStillLogsTheTemplate) {
  SinkCapture cap;
  // The width comes from an argument, so only the run-time check sees it is negative.
  ostrel::warn("x", "{:{}}", 5, -1);
  ASSERT_EQ(cap.lines.size(), 1u);
  const std::string body = after_stamp(cap.lines[0].text);
  EXPECT_EQ(body.rfind("[x:warn] format failed (", 0), 0u) << body;
  EXPECT_NE(body.find("): {:{}}"), std::string::npos) << body;
}

TEST(LogLine, UnlimitedLength) {
  SinkCapture cap;
  ostrel::log(Level::info, "x", std::string(10000, 'a'));
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(cap.lines[0].text.size(), 27u + 4u + 10000u);
}

TEST(Line, CapsAt4096AndThenIgnoresText) {
  ostrel::Line line;
  line.append(std::string(5000, 'x'));
  EXPECT_EQ(line.text().size(), 4099u);
  EXPECT_EQ(line.text().substr(4090), "xxxxxx...");
  EXPECT_TRUE(line.truncated());
  line.append("more").add("{}", 1);
  EXPECT_EQ(line.text().size(), 4099u);

  SinkCapture cap;
  line.flush(Level::info, "x");
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_TRUE(line.empty());
  EXPECT_FALSE(line.truncated());
  line.add("{}-{}", 1, "b");
  EXPECT_EQ(line.text(), "1-b");
}

TEST(Line, ExactCapIsNotTruncated) {
  ostrel::Line line;
  line.append(std::string(4000, 'a')).append(std::string(96, 'b'));
  EXPECT_EQ(line.text().size(), 4096u);
  EXPECT_FALSE(line.truncated());
  line.append("c");
  EXPECT_EQ(line.text().size(), 4099u);
  EXPECT_EQ(line.text().substr(4095), "b...");
}

TEST(Line, FlushingEmptyWritesNothing) {
  SinkCapture cap;
  ostrel::Line line;
  line.flush(Level::error, "x");
  EXPECT_TRUE(cap.lines.empty());
}

TEST(Line, AddPropagatesFormatErrors) {
  ostrel::Line line;
  EXPECT_THROW(line.add("{:{}}", 5, -1), fmt::format_error);
}

// Channel selection reads VARNELT_DEBUG once per process, so each case runs in a
// fresh child process (threadsafe death tests re-execute the binary).
class Channels : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// In a child: set VARNELT_DEBUG, then report which names are on through stderr.
void probe(const char* list, std::vector<const char*> names) {
  setenv("VARNELT_DEBUG", list, 1);
  std::string out;
  for (const char* n : names) {
    out += n;
    out += ostrel::channel_on(n) ? "=on;" : "=off;";
  }
  std::fprintf(stderr, "%s\n", out.c_str());
  std::exit(0);
}

TEST_F(Channels, ListTrimsBlanksAndAllEnablesEverything) {
  EXPECT_EXIT(probe(" cd , ,gpu,all", {"cd", "gpu", "anything"}), ::testing::ExitedWithCode(0),
              "cd=on;gpu=on;anything=on;");
  EXPECT_EXIT(probe(" cd , ,gpu ", {"cd", "gpu", " cd", "anything", ""}),
              ::testing::ExitedWithCode(0), "cd=on;gpu=on; cd=off;anything=off;=off;");
  EXPECT_EXIT(probe("ALL", {"ALL", "all", "cd"}), ::testing::ExitedWithCode(0),
              "ALL=on;all=off;cd=off;");
  EXPECT_EXIT(probe("cd\t,gpu", {"cd", "cd\t", "gpu"}), ::testing::ExitedWithCode(0),
              "cd=off;cd\t=on;gpu=on;");
  EXPECT_EXIT(probe("", {"cd"}), ::testing::ExitedWithCode(0), "cd=off;");
}

TEST_F(Channels, EnableChannelsWithEmptyTextOverridesTheEnvironment) {
  EXPECT_EXIT(
      {
        setenv("VARNELT_DEBUG", "all", 1);
        const bool before = ostrel::channel_on("cd");
        ostrel::enable_channels("");
        const bool after = ostrel::channel_on("cd");
        // Pinned: a cache reset no longer consults the environment.
        ostrel::config::reset_cache();
        const bool reset = ostrel::channel_on("cd");
        std::fprintf(stderr, "%d%d%d\n", before, after, reset);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "100");
}

TEST_F(Channels, UnpinnedSetFollowsACacheReset) {
  EXPECT_EXIT(
      {
        setenv("VARNELT_DEBUG", "cd", 1);
        const bool before = ostrel::channel_on("gpu");
        setenv("VARNELT_DEBUG", "gpu", 1);
        const bool cached = ostrel::channel_on("gpu");
        ostrel::config::reset_cache();
        const bool reread = ostrel::channel_on("gpu");
        std::fprintf(stderr, "%d%d%d\n", before, cached, reread);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "001");
}

TEST_F(Channels, MissingLogDirectoryFallsBackToStderr) {
  EXPECT_EXIT(
      {
        setenv("VARNELT_LOG_FILE", "/nonexistent-dir-for-tvl/x/log.txt", 1);
        ostrel::info("t", "first line");
        ostrel::warn("t", "second line");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "\\[t\\] first line\n.*\\[t:warn\\] second line");
}

TEST_F(Channels, LogFileGetsLinesAndStderrDoesNot) {
  const std::string path = ::testing::TempDir() + "ostrel_log_file_test.log";
  std::remove(path.c_str());
  EXPECT_EXIT(
      {
        setenv("VARNELT_LOG_FILE", path.c_str(), 1);
        ostrel::info("t", "to the file");
        std::fprintf(stderr, "done\n");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^done\n$");
  std::FILE* f = std::fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[256] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::remove(path.c_str());
  ASSERT_GT(n, 27u);
  EXPECT_STREQ(buf + 27, "[t] to the file\n");
}

TEST_F(Channels, DefaultLogPathMirrorsToStderrUnlessTold) {
  const std::string path = ::testing::TempDir() + "ostrel_default_log_test.log";
  std::remove(path.c_str());
  EXPECT_EXIT(
      {
        unsetenv("VARNELT_LOG_FILE");
        ostrel::set_log_outputs({path, true});
        ostrel::info("t", "mirrored");
        ostrel::set_log_outputs({path, false});
        ostrel::info("t", "file only");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^[^\n]*\\[t\\] mirrored\n$");
  std::ifstream in(path);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  std::remove(path.c_str());
  EXPECT_EQ(after_stamp(first), "[t] mirrored");
  EXPECT_EQ(after_stamp(second), "[t] file only");
}

TEST(ChannelObject, ResolvedBeforeEnableChannelsSeesTheNewAnswer) {
  static ostrel::Channel chan("ostrel-test-chan");
  ostrel::enable_channels("other");
  EXPECT_FALSE(chan.on());
  ostrel::enable_channels("ostrel-test-chan");
  EXPECT_TRUE(chan.on());
  ostrel::enable_channel("ostrel-test-chan", false);
  EXPECT_FALSE(chan.on());
  ostrel::enable_channels("all");
  EXPECT_TRUE(chan.on());
  ostrel::enable_channels("");
  EXPECT_FALSE(chan.on());
}

TEST(ChannelObject, DisabledDebugDoesNotFormat) {
  int formats = 0;
  static ostrel::Channel chan("ostrel-fmt-chan");
  SinkCapture cap;
  ostrel::enable_channels("");
  Counted arg{&formats};
  ostrel::debug(chan, "{}", arg);
  ostrel::debug("ostrel-fmt-chan", "{}", arg);
  EXPECT_EQ(formats, 0);
  EXPECT_TRUE(cap.lines.empty());
  ostrel::enable_channels("ostrel-fmt-chan");
  ostrel::debug(chan, "{}", arg);
  ostrel::debug("ostrel-fmt-chan", "{}", arg);
  EXPECT_EQ(formats, 2);
  ASSERT_EQ(cap.lines.size(), 2u);
  EXPECT_EQ(cap.lines[0].level, Level::debug);
  EXPECT_EQ(after_stamp(cap.lines[0].text), "[ostrel-fmt-chan] counted");

  ostrel::Line line;
  line.append("a");
  line.flush_debug(chan);
  line.append("b");
  ostrel::enable_channels("");
  line.flush_debug("ostrel-fmt-chan");
  EXPECT_TRUE(line.empty());
  EXPECT_EQ(cap.lines.size(), 3u);
}

TEST(ChannelObject, TogglingChannelsKeepsNoOldSnapshots) {
  // Fifty enabled names of about 30 characters make each published set some kilobytes;
  // 20,000 toggles kept for ever would hold tens of megabytes. A reader on another
  // thread looks at the sets all the while and must always see "steady" on.
  std::string list = "steady";
  for (int i = 0; i < 50; ++i) list += fmt::format(",ostrel-snapshot-test-channel-{:02}", i);
  ostrel::enable_channels(list);
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    while (!done) wrong += !ostrel::channel_on("steady");
  });
#if !defined(__SANITIZE_ADDRESS__)
  const std::size_t before = mallinfo2().uordblks;
#endif
  for (int i = 0; i < 20000; ++i) ostrel::enable_channel("ostrel-snapshot-toggled", i % 2 == 0);
#if !defined(__SANITIZE_ADDRESS__)
  const std::size_t after = mallinfo2().uordblks;
  EXPECT_LT(after > before ? after - before : 0, std::size_t(1) << 20);
#endif
  done = true;
  reader.join();
  EXPECT_EQ(wrong, 0);
  ostrel::enable_channels("");
}

}  // namespace

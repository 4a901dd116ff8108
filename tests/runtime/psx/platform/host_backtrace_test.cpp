/*
 * Tests the host backtrace helpers. captureBacktrace fills an array with addresses starting at its
 * caller and stops at 64. logBacktrace logs at most 32 frames at info level. emitBacktrace formats
 * given frames into one log line under a channel and level, cut with "..." at the log's length
 * cap. The helpers at global scope are noinline and end in an empty asm memory barrier, so each
 * call stays a real frame that backtrace_symbols can name.
 */
#include "runtime/psx/platform/host_backtrace.h"

#include <execinfo.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"

// Outside any unnamed namespace so that the exported symbol names them.
[[gnu::noinline]] int hostBacktraceTestCapturer(void** frames, int maximum) {
  const int count = varnelt::host::captureBacktrace(frames, maximum);
  asm volatile("" ::: "memory");  // keep the call out of tail position
  return count;
}

[[gnu::noinline]] void hostBacktraceTestLogger(int maximum) {
  varnelt::host::logBacktrace(maximum);
  asm volatile("" ::: "memory");
}

[[gnu::noinline]] void hostBacktraceTestRecurse(int depth, int maximum) {
  if (depth > 0) {
    hostBacktraceTestRecurse(depth - 1, maximum);
  } else {
    hostBacktraceTestLogger(maximum);
  }
  asm volatile("" ::: "memory");
}

// Captures 100 frames from below depth nested calls.
[[gnu::noipa]] int hostBacktraceTestDeep(int depth, void** frames) {
  // The recursion happens before the capture, so 80 levels put more than 64 frames on the stack.
  const int count = depth == 0 ? varnelt::host::captureBacktrace(frames, 100)
                               : hostBacktraceTestDeep(depth - 1, frames);
  asm volatile("" ::: "memory");
  return count + 0 * depth;
}

namespace varnelt::host {
namespace {

std::string symbolOf(void* frame) {
  // backtrace_symbols returns one allocated block holding both the array and its strings, so a
  // single free releases all of it. A null result gives an empty string.
  char** symbols = ::backtrace_symbols(&frame, 1);
  std::string text = symbols != nullptr ? symbols[0] : "";
  std::free(symbols);
  return text;
}

TEST(HostBacktrace, CaptureStartsAtTheCallerAndCapsAt64) {
  std::vector<void*> frames(100, nullptr);
  const int count = hostBacktraceTestCapturer(frames.data(), 100);
  ASSERT_GT(count, 1);
  EXPECT_LE(count, 64);
  // frames[0] is the function that called captureBacktrace, so the capture leaves out its own
  // frame.
  EXPECT_NE(symbolOf(frames[0]).find("hostBacktraceTestCapturer"), std::string::npos) << symbolOf(frames[0]);
  EXPECT_EQ(frames[count], nullptr) << "nothing written past the count";
  // A maximum of zero or less captures nothing, and a maximum of 1 captures one frame.
  EXPECT_EQ(hostBacktraceTestCapturer(frames.data(), 0), 0);
  EXPECT_EQ(hostBacktraceTestCapturer(frames.data(), -5), 0);
  EXPECT_EQ(hostBacktraceTestCapturer(frames.data(), 1), 1);
}

TEST(HostBacktrace, CaptureOfADeepStackStopsAt64) {
  std::vector<void*> frames(100, nullptr);
  // 80 nested calls, 100 allowed, 64 returned.
  EXPECT_EQ(hostBacktraceTestDeep(80, frames.data()), 64);
}

TEST(HostBacktrace, LogNamesItsCallerFirstAndRespectsTheMaximum) {
  psx::test::LogCapture log;
  // 40 levels deep with a maximum of 24: frames [0] to [23], and [0] is the helper that called
  // logBacktrace.
  hostBacktraceTestRecurse(40, 24);
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 1u);
  const std::string& text = entries[0].text;
  EXPECT_EQ(entries[0].level, ostrel::Level::info);
  EXPECT_NE(text.find("[host-backtrace] host backtrace: 24 frame(s) captured | [0] "), std::string::npos) << text;
  const auto first = text.find(" | [0] ");
  const auto second = text.find(" | [1] ");
  // The text between the [0] and [1] markers is frame 0's entry.
  EXPECT_NE(text.substr(first, second - first).find("hostBacktraceTestLogger"), std::string::npos) << text;
  EXPECT_NE(text.find(" | [23] "), std::string::npos);
  EXPECT_EQ(text.find(" | [24] "), std::string::npos);
}

TEST(HostBacktrace, LogCapsAt32Frames) {
  psx::test::LogCapture log;
  // The maximum of 100 is cut to 32.
  hostBacktraceTestRecurse(60, 100);
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].text.find("host backtrace: 32 frame(s) captured"), std::string::npos);
}

TEST(HostBacktrace, EmitCutsALongLineAtTheLogCap) {
  void* frames[64];
  // One real address is copied into all 64 slots. Every entry then resolves to a named symbol and
  // the line grows past the log's cap.
  const int count = hostBacktraceTestCapturer(frames, 1);
  ASSERT_EQ(count, 1);
  for (void*& frame : frames) frame = frames[0];
  psx::test::LogCapture log;
  emitBacktrace(ostrel::Level::error, "spin", frames);
  // An empty list still logs the header, with 0 frames.
  emitBacktrace(ostrel::Level::warn, "cw", {});
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 2u);
  const std::string& text = entries[0].text;
  EXPECT_EQ(entries[0].level, ostrel::Level::error);
  // The prefix carries both the channel and the level passed in.
  EXPECT_NE(text.find("[spin:error] host backtrace: 64 frame(s) captured | [0] "), std::string::npos);
  ASSERT_GT(text.size(), 3u);
  EXPECT_EQ(text.substr(text.size() - 3), "...");
  EXPECT_EQ(text.find(" | [63] "), std::string::npos) << "the tail was cut";
  EXPECT_NE(entries[1].text.find("[cw:warn] host backtrace: 0 frame(s) captured"), std::string::npos);
}

}  // namespace
}  // namespace varnelt::host

#include "runtime/psx/platform/host_backtrace.h"

#include <execinfo.h>

#include <algorithm>
#include <cstdlib>

namespace varnelt::host {

namespace {

// Frames that may come before the caller's: ours and a wrapper of backtrace.
constexpr int kMaxSkipped = 2;

// Captures up to `limit` frames starting with the caller of the function whose return
// address is `ours`. The frames before it (that function's own, and one more when a
// sanitizer's wrapper of backtrace sits in between) are dropped by finding that return
// address, not by counting.
[[gnu::always_inline]] inline int captureFromCaller(void** frames, int limit, void** scratch, void* ours) {
  if (limit <= 0) return 0;
  const int got = ::backtrace(scratch, limit + kMaxSkipped);
  int first = 1;
  for (int i = 0; i < std::min(got, kMaxSkipped + 1); ++i) {
    if (scratch[i] == ours) {
      first = i;
      break;
    }
  }
  if (got <= first) return 0;
  const int count = std::min(got - first, limit);
  std::copy(scratch + first, scratch + first + count, frames);
  return count;
}

}  // namespace

[[gnu::noinline]] int captureBacktrace(void** frames, int maximum) {
  void* scratch[kMaxCapturedFrames + kMaxSkipped];
  return captureFromCaller(frames, std::min(maximum, kMaxCapturedFrames), scratch, __builtin_return_address(0));
}

void emitBacktrace(ostrel::Level level, std::string_view channel, std::span<void* const> frames) {
  ostrel::Line line;
  line.add("host backtrace: {} frame(s) captured", frames.size());
  char** symbols = frames.empty()
                       ? nullptr
                       : ::backtrace_symbols(frames.data(), static_cast<int>(frames.size()));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const char* text = symbols != nullptr ? symbols[i] : nullptr;
    line.add(" | [{}] {}", i, text != nullptr && text[0] != '\0' ? text : "?");
  }
  std::free(symbols);
  line.flush(level, channel);
}

[[gnu::noinline]] void logBacktrace(int maximum) {
  void* scratch[kMaxLoggedFrames + kMaxSkipped];
  void* frames[kMaxLoggedFrames];
  const int count = captureFromCaller(frames, std::min(maximum, kMaxLoggedFrames), scratch, __builtin_return_address(0));
  emitBacktrace(ostrel::Level::info, "host-backtrace", std::span<void* const>(frames, count));
}

}  // namespace varnelt::host

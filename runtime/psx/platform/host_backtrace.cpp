#include "runtime/psx/platform/host_backtrace.h"

#include <execinfo.h>

#include <algorithm>
#include <cstdlib>

namespace varnelt::host {

namespace {

// Asks backtrace for limit + 1 addresses and drops the first, which is the
// frame of the function that called this one.
[[gnu::always_inline]] inline int captureSkippingSelf(void** frames, int limit, void** scratch) {
  if (limit <= 0) return 0;
  const int got = ::backtrace(scratch, limit + 1);
  if (got < 2) return 0;
  std::copy(scratch + 1, scratch + got, frames);
  return got - 1;
}

}  // namespace

[[gnu::noinline]] int captureBacktrace(void** frames, int maximum) {
  void* scratch[kMaxCapturedFrames + 1];
  return captureSkippingSelf(frames, std::min(maximum, kMaxCapturedFrames), scratch);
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
  void* scratch[kMaxLoggedFrames + 1];
  void* frames[kMaxLoggedFrames];
  const int count = captureSkippingSelf(frames, std::min(maximum, kMaxLoggedFrames), scratch);
  emitBacktrace(ostrel::Level::info, "host-backtrace", std::span<void* const>(frames, count));
}

}  // namespace varnelt::host

// Host backtraces for diagnostics: capture the native call stack of the calling
// thread and log it as one line of symbolised frames.
#pragma once

#include <span>
#include <string_view>

#include "ostrel/log.h"

namespace varnelt::host {

inline constexpr int kMaxCapturedFrames = 64;
inline constexpr int kMaxLoggedFrames = 32;

// Fills frames with up to min(maximum, 64) return addresses, the caller's own
// frame first; returns the count (0 when fewer than two frames were captured).
int captureBacktrace(void** frames, int maximum);

// One line: "host backtrace: N frame(s) captured" then " | [i] symbol" per frame.
void emitBacktrace(ostrel::Level level, std::string_view channel, std::span<void* const> frames);

// Captures up to min(maximum, 32) frames of the caller and logs them at info
// level on channel "host-backtrace".
void logBacktrace(int maximum);

}  // namespace varnelt::host

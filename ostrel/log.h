// The one logging facility: lines tagged with a channel and a level, debug lines
// gated by the channels enabled in VARNELT_DEBUG or at run time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace ostrel {

// 0 debug, 1 info, 2 warn, 3 error; any other value is written like info.
enum class Level : int { debug = 0, info = 1, warn = 2, error = 3 };

namespace detail {

// Bumped each time the set of enabled channels is rebuilt; starts at 1 so that
// a Channel's initial cached word (0) never matches.
inline std::atomic<std::uint64_t> g_channel_generation{1};
// Published view of the channel set, read without the log mutex.
inline std::atomic<bool> g_loaded{false};
inline std::atomic<bool> g_any_enabled{false};

bool channel_enabled_slow(std::string_view name);

inline bool channel_enabled(std::string_view name) {
  if (g_loaded.load(std::memory_order_acquire) && !g_any_enabled.load(std::memory_order_acquire)) {
    return false;
  }
  return channel_enabled_slow(name);
}

void rearm_channels_from_env();

// The "[YYYY-MM-DDTHH:MM:SS.mmmZ] " stamp for a time in microseconds since the epoch.
std::string stamp(std::int64_t micros_since_epoch);
// The whole line as ostrel::log writes it, for a given time.
std::string build_line(Level level, std::string_view channel, std::string_view message,
                       std::int64_t micros_since_epoch);
// The entries ostrel::log_lines writes, for a given time.
std::vector<std::string> build_lines(Level level, std::string_view channel, std::string_view text,
                                     std::int64_t micros_since_epoch);

template <typename... T>
std::string format(fmt::format_string<T...> tmpl, T&&... args) {
  return fmt::format(tmpl, std::forward<T>(args)...);
}

std::string format_failed(std::string_view description, std::string_view tmpl);

// Like format, but a formatting error becomes part of the text instead of escaping.
template <typename... T>
std::string message(fmt::format_string<T...> tmpl, T&&... args) {
  try {
    return fmt::format(tmpl, std::forward<T>(args)...);
  } catch (const std::exception& e) {
    const fmt::string_view text = tmpl;
    return format_failed(e.what(), std::string_view(text.data(), text.size()));
  }
}

}  // namespace detail

// A named debug switch, normally a static object at the call site. Its cached
// word is (generation * 2) + on and is valid while the generation is current.
class Channel {
 public:
  constexpr explicit Channel(std::string_view name) noexcept : name_(name) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::string_view name() const noexcept { return name_; }

  bool on() const {
    const std::uint64_t word = cached_.load(std::memory_order_acquire);
    if ((word >> 1) == detail::g_channel_generation.load(std::memory_order_acquire)) {
      return (word & 1) != 0;
    }
    return resolve();
  }

  // Recomputes the cached word under the log mutex.
  bool resolve() const;

 private:
  std::string_view name_;
  mutable std::atomic<std::uint64_t> cached_{0};
};

struct LogOutputs {
  std::string default_log_path;
  bool mirror_to_stderr = true;
};

// Writes one line; the caller has already decided that a debug line is wanted.
void log(Level level, std::string_view channel, std::string_view message);

// Writes text of several lines (a program's own output) as one entry per line, in
// order and together, each keeping its tabs; the caller has decided, as for log.
void log_lines(Level level, std::string_view channel, std::string_view text);

inline bool channel_on(std::string_view name) { return detail::channel_enabled(name); }

// Replaces the whole set with a comma list (VARNELT_DEBUG syntax) and pins it.
void enable_channels(std::string_view list);
// Adds or removes one exact name and pins the set.
void enable_channel(std::string_view name, bool on);

using Sink = std::function<void(Level, std::string_view)>;
// Installs or, with an empty callable, removes the sink. A sink must not log.
void set_sink(Sink sink);
void set_log_outputs(const LogOutputs& outputs);

template <typename... T>
void debug(std::string_view channel, fmt::format_string<T...> tmpl, T&&... args) {
  if (!detail::channel_enabled(channel)) return;
  log(Level::debug, channel, detail::message(tmpl, std::forward<T>(args)...));
}

template <typename... T>
void debug(const Channel& channel, fmt::format_string<T...> tmpl, T&&... args) {
  if (!channel.on()) return;
  log(Level::debug, channel.name(), detail::message(tmpl, std::forward<T>(args)...));
}

template <typename... T>
void info(std::string_view channel, fmt::format_string<T...> tmpl, T&&... args) {
  log(Level::info, channel, detail::message(tmpl, std::forward<T>(args)...));
}

template <typename... T>
void warn(std::string_view channel, fmt::format_string<T...> tmpl, T&&... args) {
  log(Level::warn, channel, detail::message(tmpl, std::forward<T>(args)...));
}

template <typename... T>
void error(std::string_view channel, fmt::format_string<T...> tmpl, T&&... args) {
  log(Level::error, channel, detail::message(tmpl, std::forward<T>(args)...));
}

// A long message collected piece by piece, capped at 4096 characters plus "...".
class Line {
 public:
  static constexpr std::size_t kCap = 4096;

  Line& append(std::string_view piece);

  // A formatting error propagates to the caller.
  template <typename... T>
  Line& add(fmt::format_string<T...> tmpl, T&&... args) {
    if (truncated_) return *this;
    return append(detail::format(tmpl, std::forward<T>(args)...));
  }

  void flush(Level level, std::string_view channel);
  void flush_debug(std::string_view channel);
  void flush_debug(const Channel& channel);

  const std::string& text() const noexcept { return text_; }
  bool truncated() const noexcept { return truncated_; }
  bool empty() const noexcept { return text_.empty(); }

 private:
  void clear() noexcept;

  std::string text_;
  bool truncated_ = false;
};

}  // namespace ostrel

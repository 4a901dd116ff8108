/*
 * Implements the logging facility declared in log.h. The channel set lives in one mutex-guarded
 * State and is copied out as an immutable snapshot, plus a few atomics, so enabled checks can read
 * it without the lock. The first channel query reads the configured list exactly once.
 * enable_channels and enable_channel pin the set, which stops rearm_channels_from_env from
 * discarding it. Each entry gets its stamp, tag and escaping before the mutex is taken, and is
 * then written to the sink if one is set, otherwise to the log file, otherwise to stderr.
 */
#include "ostrel/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "ostrel/config.h"

namespace ostrel {
namespace {

// A read-only copy of the channel set, published by publish_locked and searched by snapshot_has
// without the mutex.
struct Snapshot {
  bool all = false;
  std::vector<std::string> names;
};

// All mutable logging state; every field is read and written with mutex held. loaded means the
// configured list has been read; pinned means the set was changed at run time and must survive a
// rearm.
struct State {
  std::mutex mutex;
  Sink sink;
  std::FILE* file = nullptr;
  // The file is opened at most once until set_log_outputs clears this flag, so a failed fopen is
  // not retried on each line.
  bool file_resolved = false;
  std::string default_log_path;
  bool mirror_to_stderr = true;
  std::unordered_set<std::string> enabled;
  bool all = false;
  bool loaded = false;
  bool pinned = false;
};

// Snapshots are immutable once published. A reader holds a reference for as long as
// it looks at one, so a replaced snapshot is freed with its last reader: toggling
// channels at run time keeps one snapshot, not every one ever published.
std::atomic<std::shared_ptr<const Snapshot>> g_snapshot;

State& state() {
  // Never destroyed: logging keeps working during static destruction.
  static State* s = new State;
  return *s;
}

// Adds entries to the existing set without clearing it, trimming spaces only; "all" sets the flag
// instead of becoming a name. For " a, all,,b " this adds a and b and sets all. Using pos <= size
// lets a trailing empty entry be visited, and pos = size + 1 then ends the loop.
void parse_list_locked(State& s, std::string_view list) {
  std::size_t pos = 0;
  while (pos <= list.size() && !list.empty()) {
    std::size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view entry = list.substr(pos, comma - pos);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (entry == "all") {
      s.all = true;
    } else if (!entry.empty()) {
      s.enabled.emplace(entry);
    }
    pos = comma + 1;
  }
}

// A new snapshot is built every time, never changed in place. The generation is bumped last, so
// every Channel cached word built before this call stops matching and re-resolves against the new
// set.
void publish_locked(State& s) {
  auto snap = std::make_shared<Snapshot>();
  snap->all = s.all;
  snap->names.assign(s.enabled.begin(), s.enabled.end());
  g_snapshot.store(std::move(snap), std::memory_order_release);
  detail::g_any_enabled.store(s.all || !s.enabled.empty(), std::memory_order_release);
  detail::g_loaded.store(s.loaded, std::memory_order_release);
  detail::g_channel_generation.fetch_add(1, std::memory_order_acq_rel);
}

// Publishes even when the list is empty, so g_loaded becomes true and channel_enabled can answer
// false from the atomics alone, without the lock.
void load_locked(State& s) {
  if (s.loaded) return;
  s.loaded = true;
  const std::string& list = config::channel_list();
  if (!list.empty()) parse_list_locked(s, list);
  publish_locked(s);
}

// Null before the first publish, which reads as disabled. The names are scanned linearly.
bool snapshot_has(std::string_view name) {
  const std::shared_ptr<const Snapshot> snap = g_snapshot.load(std::memory_order_acquire);
  if (snap == nullptr) return false;
  if (snap->all) return true;
  for (const std::string& n : snap->names) {
    if (n == name) return true;
  }
  return false;
}

// stderr counts as the null device only when it is a character device with the same device number
// as /dev/null. If /dev/null cannot be stat'ed, mirroring goes ahead.
bool stderr_is_null_device() {
  struct stat err {};
  if (fstat(STDERR_FILENO, &err) != 0) return true;  // cannot query: do not mirror
  if (!S_ISCHR(err.st_mode)) return false;
  struct stat null {};
  if (stat("/dev/null", &null) != 0) return false;
  return err.st_rdev == null.st_rdev;
}

void write_to(std::FILE* f, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

// The sink is called under the mutex, so a sink that logged would lock the same std::mutex again.
// The configured path overrides the default path. Mirroring to stderr happens only for the default
// path, when mirroring is enabled and stderr is not the null device; with no file open, lines go
// to stderr alone.
void write_locked(State& s, Level level, const std::string& line) {
  if (s.sink) {
    s.sink(level, line);
    return;
  }
  const std::string& env_path = config::log_file_path();
  if (!s.file_resolved) {
    s.file_resolved = true;
    const std::string& path = env_path.empty() ? s.default_log_path : env_path;
    if (!path.empty()) s.file = std::fopen(path.c_str(), "a");
  }
  if (s.file != nullptr) {
    write_to(s.file, line);
    if (env_path.empty() && s.mirror_to_stderr && !stderr_is_null_device()) {
      write_to(stderr, line);
    }
    return;
  }
  write_to(stderr, line);
}

// Writes the last two decimal digits of v: 7 gives "07" and 123 gives "23".
void append_two(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + (v / 10) % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

namespace detail {

// Takes the mutex only until the list has been loaded; after that the check is lock-free.
bool channel_enabled_slow(std::string_view name) {
  if (!g_loaded.load(std::memory_order_acquire)) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    load_locked(s);
  }
  return snapshot_has(name);
}

// Does nothing if the set is pinned or was never loaded. Otherwise it empties the set and clears
// loaded; the publish sets g_loaded to false, so the next query reloads the configured list.
void rearm_channels_from_env() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.pinned || !s.loaded) return;
  s.enabled.clear();
  s.all = false;
  s.loaded = false;
  publish_locked(s);
}

// Division is floored for times before the epoch: micros = -1 gives secs = -1 and rem = 999999, so
// the stamp shows millisecond 999 of the second before the epoch. Taking the year modulo 10000
// keeps it to four digits, and the result is always 27 characters.
std::string stamp(std::int64_t micros) {
  std::int64_t secs = micros / 1'000'000;
  std::int64_t rem = micros % 1'000'000;
  if (rem < 0) {
    rem += 1'000'000;
    secs -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  const unsigned year = static_cast<unsigned>(tm.tm_year + 1900) % 10000;
  const unsigned millis = static_cast<unsigned>(rem / 1000);
  std::string out;
  out.reserve(27);
  out.push_back('[');
  append_two(out, year / 100);
  append_two(out, year % 100);
  out.push_back('-');
  append_two(out, static_cast<unsigned>(tm.tm_mon + 1));
  out.push_back('-');
  append_two(out, static_cast<unsigned>(tm.tm_mday));
  out.push_back('T');
  append_two(out, static_cast<unsigned>(tm.tm_hour));
  out.push_back(':');
  append_two(out, static_cast<unsigned>(tm.tm_min));
  out.push_back(':');
  append_two(out, static_cast<unsigned>(tm.tm_sec));
  out.push_back('.');
  // The milliseconds take three digits, hundreds first: 678 gives '6' and then "78".
  out.push_back(static_cast<char>('0' + millis / 100));
  append_two(out, millis % 100);
  out.append("Z] ");
  return out;
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of text, 0 when there is none
// (a stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF, cut short).
std::size_t utf8_sequence(std::string_view text) {
  // text must not be empty, because byte(0) is read unchecked. C0 and C1 leads are rejected as
  // overlong. E0 needs a second byte of at least A0 and F0 one of at least 90 (also overlong
  // forms). ED caps the second byte at 9F, which rejects surrogates, so ED A0 80 gives 0. F4 caps
  // it at 8F, which keeps the result at or below U+10FFFF.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned lead = byte(0);
  std::size_t length = 0;
  unsigned low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

void append_escaped(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.append("\\x");
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0xF]);
}

// The code point of a well-formed sequence of the given length.
char32_t decode_utf8(std::string_view sequence) {
  // The lead mask depends on the length: C3 A9 gives (0xC3 & 0x1F) << 6 | 0x29 = 0xE9.
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(sequence[i])); };
  static constexpr char32_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t code = byte(0) & kLeadMask[sequence.size()];
  for (std::size_t i = 1; i < sequence.size(); ++i) code = (code << 6) | (byte(i) & 0x3F);
  return code;
}

// The bidirectional controls: a terminal that honours them shows the text around them
// reordered, so a value can read as something else or hide the words after it.
bool reorders_text(char32_t code) {
  return code == 0x061C || code == 0x200E || code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
         (code >= 0x2066 && code <= 0x2069);
}

// Always writes four hex digits, which is enough because every code passed here is below U+10000.
void append_code_point(std::string& out, char32_t code) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 0xF]);
}

// Text from files, guests and the user reaches the terminal: control characters (C0,
// DEL, C1) and bytes that are not UTF-8 are written as \xNN and the bidirectional
// controls as \uNNNN, so no escape sequence or carriage return in them acts on the
// terminal, nothing reorders what is shown, and one entry stays one line. A guest's
// own text keeps its tabs.
void append_printable(std::string& out, std::string_view text, bool keep_tabs) {
  // Printable ASCII is copied as is. Any other ASCII byte, including newline, carriage return and,
  // unless keep_tabs, tab, becomes \xNN. A byte of 0x80 or above is copied only if it starts a
  // valid sequence.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte >= 0x20 && byte < 0x7F) || (keep_tabs && byte == '\t')) {
      out.push_back(static_cast<char>(byte));
      ++i;
      continue;
    }
    if (byte < 0x80) {
      append_escaped(out, byte);
      ++i;
      continue;
    }
    const std::size_t length = utf8_sequence(text.substr(i));
    if (length == 0) {
      append_escaped(out, byte);
      ++i;
      continue;
    }
    const char32_t code = decode_utf8(text.substr(i, length));
    // Only the two-byte sequences C2 80 through C2 9F decode below A0, so escaping both bytes
    // covers them fully: C2 85 becomes \xC2\x85.
    if (code < 0xA0) {
      append_escaped(out, byte);  // U+0080..U+009F: the C1 controls
      append_escaped(out, static_cast<unsigned char>(text[i + 1]));
    } else if (reorders_text(code)) {
      append_code_point(out, code);
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
}

// Only warn and error add a suffix, giving for example "[net:warn] "; info, debug and any other
// value get the bare channel.
std::string entry_head(Level level, std::string_view channel, std::int64_t micros) {
  std::string line = stamp(micros);
  line.push_back('[');
  line.append(channel);
  if (level == Level::error) {
    line.append(":error");
  } else if (level == Level::warn) {
    line.append(":warn");
  }
  line.append("] ");
  return line;
}

}  // namespace

// Leading newlines are kept raw ahead of the stamp, so they show as blank lines before the entry.
// Any later newline is escaped, which keeps the entry on one line. The 10 in reserve covers the
// brackets and the level suffix.
std::string build_line(Level level, std::string_view channel, std::string_view message,
                       std::int64_t micros) {
  std::size_t newlines = 0;
  while (newlines < message.size() && message[newlines] == '\n') ++newlines;
  std::string line(newlines, '\n');
  line.reserve(newlines + 27 + channel.size() + 10 + message.size());
  line.append(entry_head(level, channel, micros));
  append_printable(line, message.substr(newlines), false);
  return line;
}

// Every piece gets the same head. Empty text gives one entry, and "a\n" gives two, the second
// being the head alone.
std::vector<std::string> build_lines(Level level, std::string_view channel, std::string_view text,
                                     std::int64_t micros) {
  std::vector<std::string> lines;
  const std::string head = entry_head(level, channel, micros);
  for (std::size_t from = 0;;) {
    const std::size_t cut = text.find('\n', from);
    std::string line = head;
    append_printable(line, text.substr(from, cut == std::string_view::npos ? std::string_view::npos : cut - from),
                     true);
    lines.push_back(std::move(line));
    if (cut == std::string_view::npos) break;
    from = cut + 1;
  }
  return lines;
}

std::string format_failed(std::string_view description, std::string_view tmpl) {
  std::string out = "format failed (";
  out.append(description);
  out.append("): ");
  out.append(tmpl);
  return out;
}

}  // namespace detail

// Both the snapshot check and the generation read happen under the mutex, and publish runs only
// under that mutex, so the cached pair is consistent. Generation 3 with the channel on is stored
// as 7.
bool Channel::resolve() const {
  State& s = state();
  std::lock_guard lock(s.mutex);
  load_locked(s);
  const bool on = snapshot_has(name_);
  const std::uint64_t generation = detail::g_channel_generation.load(std::memory_order_acquire);
  cached_.store((generation << 1) | (on ? 1u : 0u), std::memory_order_release);
  return on;
}

// The time is taken and the line built before locking, so two threads can write their entries in a
// different order from their stamps.
void log(Level level, std::string_view channel, std::string_view message) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  const std::string line = detail::build_line(level, channel, message, micros);
  State& s = state();
  std::lock_guard lock(s.mutex);
  write_locked(s, level, line);
}

// All entries are written under one hold of the lock, so no other entry can land between them.
void log_lines(Level level, std::string_view channel, std::string_view text) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  const std::vector<std::string> lines = detail::build_lines(level, channel, text, micros);
  State& s = state();
  std::lock_guard lock(s.mutex);
  for (const std::string& line : lines) write_locked(s, level, line);
}

// Marking the set loaded means the configured list is never read after this call; pinning keeps a
// rearm from undoing it.
void enable_channels(std::string_view list) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.enabled.clear();
  s.all = false;
  s.loaded = true;
  s.pinned = true;
  parse_list_locked(s, list);
  publish_locked(s);
}

// Loads the configured list first, so one toggle adds to it instead of replacing it. The name is
// used literally: "all" does not set the flag, and removing a name has no visible effect while all
// is set.
void enable_channel(std::string_view name, bool on) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  load_locked(s);
  if (on) {
    s.enabled.emplace(name);
  } else {
    s.enabled.erase(std::string(name));
  }
  s.pinned = true;
  publish_locked(s);
}

// write_locked calls the sink only with the mutex held, so destroying the old callable here can
// never overlap a call to it.
void set_sink(Sink sink) {
  Sink previous;
  State& s = state();
  std::lock_guard lock(s.mutex);
  previous = std::move(s.sink);
  s.sink = std::move(sink);
  previous = nullptr;  // released under the mutex
}

// Only when no file path is configured is the current file closed, so the next write reopens using
// the new default path. When a path is configured, its file stays open and the new default is
// merely stored.
void set_log_outputs(const LogOutputs& outputs) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.default_log_path = outputs.default_log_path;
  s.mirror_to_stderr = outputs.mirror_to_stderr;
  if (config::log_file_path().empty()) {
    if (s.file != nullptr) std::fclose(s.file);
    s.file = nullptr;
    s.file_resolved = false;
  }
}

// With 4090 characters held, a 10-character piece adds 6 of them and then "...", for 4099 in
// total; after that, every append is ignored until the next flush.
Line& Line::append(std::string_view piece) {
  if (truncated_) return *this;
  if (text_.size() + piece.size() <= kCap) {
    text_.append(piece);
    return *this;
  }
  text_.append(piece.substr(0, kCap - text_.size()));
  text_.append("...");
  truncated_ = true;
  return *this;
}

void Line::clear() noexcept {
  text_.clear();
  truncated_ = false;
}

// An empty line writes nothing, but the truncated flag is still reset.
void Line::flush(Level level, std::string_view channel) {
  if (!text_.empty()) log(level, channel, text_);
  clear();
}

// The channel is checked only when there is text to write.
void Line::flush_debug(std::string_view channel) {
  if (!text_.empty() && detail::channel_enabled(channel)) log(Level::debug, channel, text_);
  clear();
}

void Line::flush_debug(const Channel& channel) {
  if (!text_.empty() && channel.on()) log(Level::debug, channel.name(), text_);
  clear();
}

}  // namespace ostrel

#include "runtime/psx/debug/repl.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "ostrel/log.h"
#include "runtime/psx/game/command_args.h"
#include "runtime/psx/platform/watchdog.h"

namespace psx::debug {
namespace {

// The watchdog waits while the console waits for a line.
struct InputWait {
  InputWait() { psx::platform::Watchdog::suspend(); }
  ~InputWait() { psx::platform::Watchdog::resume(); }
  InputWait(const InputWait&) = delete;
  InputWait& operator=(const InputWait&) = delete;
};

bool stopAsked() { return psx::platform::Watchdog::stopRequested() || psx::platform::Watchdog::hungUp(); }

// Standard input read past stdio, so that the wait for a line also watches for a stop:
// one process-wide buffer, as standard input is one.
struct StdinBuffer {
  std::array<char, 4096> bytes{};
  std::size_t begin = 0;
  std::size_t end = 0;
  bool ended = false;
};

StdinBuffer& stdinBuffer() {
  static StdinBuffer buffer;
  return buffer;
}

// More bytes into the empty buffer; false at the end of input or once a stop is asked.
bool fillStdin(StdinBuffer& in) {
  for (;;) {
    if (stopAsked() || in.ended) return false;
    pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {psx::platform::Watchdog::stopWakeFd(), POLLIN, 0}};
    if (::poll(watched, watched[1].fd >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) return false;
    if (watched[0].revents == 0) continue;
    const ssize_t n = ::read(STDIN_FILENO, in.bytes.data(), in.bytes.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      in.ended = true;
      return false;
    }
    in.begin = 0;
    in.end = static_cast<std::size_t>(n);
    return true;
  }
}

}  // namespace

bool Repl::beforeStep(Core& core, std::uint64_t frame, const LineSource& source) {
  for (;;) {
    if (owedFrames > 0) {
      --owedFrames;
      return true;
    }
    owedFrames = read(core, frame, source);
    if (owedFrames < 0) return false;
  }
}

std::int64_t Repl::read(Core& core, std::uint64_t frame, const LineSource& source) {
  ostrel::info("repl", "frame={} ready", frame);
  std::string line;
  for (;;) {
    bool got = false;
    bool tooLong = false;
    {
      InputWait wait;
      got = readLine(source, line, tooLong);
    }
    if (!got || stopAsked()) return -1;
    if (tooLong) {
      ostrel::warn("repl", "line refused: longer than {} bytes; nothing of it was run", kLineLimit);
      continue;
    }
    const CommandArgs args(line);
    const std::string_view verb = args.word(0);
    const std::optional<std::uint32_t> n = args.number(1);
    if (verb.empty()) continue;
    if (verb == "q" || verb == "quit") return -1;
    if (verb == "end") return -2;
    if (verb == "run" || verb == "step") {
      if (args.count() > 1 && !n) {
        ostrel::info("repl", "refused: {} '{}' is not a count of frames from 0 to 4294967295; nothing ran", verb,
                     args.word(1));
        continue;
      }
      if (verb == "step") return n && *n != 0 ? *n : 1;
      if (n) return *n;
      ostrel::info("repl", "usage: run <n>");
      continue;
    }
    if (verb == "help") {
      DebugCommands::help(core, kReplVerbs, replyToLog);
      continue;
    }
    if (!commands_.run(core, args, replyToLog, Caller::console)) ostrel::info("repl", "? {}", verb);
  }
}

bool Repl::readLine(const LineSource& source, std::string& text, bool& tooLong) {
  text.clear();
  tooLong = false;
  std::array<char, kLineLimit + 1> buffer{};
  bool any = false;
  for (;;) {
    buffer[0] = '\0';
    if (!source(buffer)) return any;
    any = true;
    std::string_view piece(buffer.data());
    const bool ended = piece.ends_with('\n');
    if (ended) piece.remove_suffix(1);
    // Only the limit's worth is kept: the rest of a long line is read and dropped.
    if (text.size() + piece.size() > kLineLimit) {
      tooLong = true;
    } else {
      text.append(piece);
    }
    if (ended || piece.empty()) return true;
  }
}

bool Repl::readStdinLine(std::span<char> buffer) {
  // As fgets: up to one line, its line feed kept when it fits, always terminated.
  StdinBuffer& in = stdinBuffer();
  std::size_t got = 0;
  while (got + 1 < buffer.size()) {
    if (in.begin == in.end && !fillStdin(in)) break;
    const char c = in.bytes[in.begin++];
    buffer[got++] = c;
    if (c == '\n') break;
  }
  if (!buffer.empty()) buffer[got] = '\0';
  // A stop asked meanwhile ends the wait at once, as the end of input does.
  return got > 0 && !stopAsked();
}

void Repl::replyToLog(std::string_view line) { ostrel::info("repl", "{}", line); }

}  // namespace psx::debug

#include "runtime/psx/debug/repl.h"

#include <cerrno>
#include <cstdio>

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
    if (!got) return -1;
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
  for (;;) {
    errno = 0;
    if (std::fgets(buffer.data(), static_cast<int>(buffer.size()), stdin) != nullptr) return true;
    if (std::ferror(stdin) && errno == EINTR) {
      std::clearerr(stdin);
      continue;
    }
    return false;
  }
}

void Repl::replyToLog(std::string_view line) { ostrel::info("repl", "{}", line); }

}  // namespace psx::debug

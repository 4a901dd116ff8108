// A line console on standard input: before each field step of the primary session
// it reads lines until one grants steps, ends the run, or runs out; other lines are
// debug commands run at once on the machine. Replies and the prompt go to the log.
// A stop or a hang-up asked at the prompt ends the wait at once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "runtime/psx/debug/debug_commands.h"

class Core;

namespace psx::debug {

class Repl {
 public:
  // Fills the buffer with one line (its line feed kept when it fits); false at end of input.
  using LineSource = std::function<bool(std::span<char>)>;
  static constexpr std::array<VerbUsage, 5> kReplVerbs{{
      {"run <n>", "run n frames, then prompt again"},
      {"step [n]", "run n frames (default 1)"},
      {"quit | q", "end the session now (as the end of input does)"},
      {"end", "end the run cleanly so run-end reports print"},
      {"help", "this list"},
  }};

  explicit Repl(DebugCommands& commands) : commands_(commands) {}

  // True when the coming step may run, false when the run is to end.
  bool beforeStep(Core& core, std::uint64_t frame, const LineSource& source = readStdinLine);
  // A positive step grant, 0 (prompt again), -1 (quit or end of input) or -2 (end).
  std::int64_t read(Core& core, std::uint64_t frame, const LineSource& source = readStdinLine);
  // One line of standard input as fgets reads it; false at end of input, and at once
  // when a stop (SIGINT, SIGTERM) or a hang-up is asked while it waits.
  static bool readStdinLine(std::span<char> buffer);
  static void replyToLog(std::string_view line);

  std::int64_t owedFrames = 0;
  // The longest line run; a longer one is refused whole, never cut into commands.
  static constexpr std::size_t kLineLimit = 255;

 private:
  // One whole line without its line feed into the text; false at end of input. A line
  // longer than the limit is read to its end and comes back marked too long.
  static bool readLine(const LineSource& source, std::string& text, bool& tooLong);

  DebugCommands& commands_;
};

}  // namespace psx::debug

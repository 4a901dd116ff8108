// The program's command line and exit statuses: what one invocation asks for, the
// usage text, and how a title session's end code becomes the process exit status.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "runtime/psx/catalog/title_catalog.h"

namespace psx::host {

inline constexpr int kExitOk = 0;
inline constexpr int kExitStateNotApplied = 1;
inline constexpr int kExitRefused = 2;
inline constexpr int kExitDrawFault = 3;
inline constexpr int kExitDiscFault = 4;
inline constexpr int kExitInterrupted = 130;

// How a title session ended; 0 while it runs.
enum class EndCode : std::uint8_t {
  running = 0,
  returnToSelector = 1,
  titleEnded = 2,
  runBudget = 3,
  quit = 4,
  notStarted = 5,
  drawFault = 6,
  discFault = 7,    // a damaged disc sector met while running
  interrupted = 8,  // SIGINT or SIGTERM asked the run to stop
};

struct CommandLine {
  enum class Action : std::uint8_t { runDefault, help, runExecutable, badArguments };
  Action action = Action::runDefault;
  std::string programName;  // argv[0], or "product" without one
  std::string path;         // the executable to run
};

CommandLine parseCommandLine(int argc, const char* const* argv);

// The error line for bad arguments, logged on channel "cli"; the status is 2.
void reportBadArguments(const CommandLine& command);

// Writes the usage lines, plain, to the stream; the program path shows as its file name.
void printUsage(std::string_view programName, const TitleCatalog& catalog, std::ostream& out);

// The exit status of a primary session that ended with the code: 2 when it never
// started, 3 after a draw fault, 4 after a damaged disc sector, 130 when interrupted,
// else 0.
int exitStatus(EndCode code);

}  // namespace psx::host

/*
 * Turns argv into one CommandLine action: help, bad arguments, or running a given executable path.
 * It also prints the usage text from the title catalog and maps a run's EndCode to the process
 * exit status.
 */
#include "runtime/psx/host/command_line.h"

#include <filesystem>
#include <ostream>

#include <fmt/format.h>

#include "ostrel/log.h"

namespace psx::host {

CommandLine parseCommandLine(int argc, const char* const* argv) {
  CommandLine command;
  // Falls back to a fixed name when argv[0] is missing.
  command.programName = argc > 0 && argv[0] != nullptr ? argv[0] : "product";
  // With no arguments the CommandLine keeps its default action and an empty path.
  if (argc <= 1) return command;
  const std::string_view first = argv[1] != nullptr ? argv[1] : "";
  // Help is recognised only when it is the sole argument.
  if (argc == 2 && (first == "--help" || first == "-h")) {
    command.action = CommandLine::Action::help;
  } else if (argc > 2 || (!first.empty() && first.front() == '-')) {
    command.action = CommandLine::Action::badArguments;
  } else {
    // Any other single argument becomes the path, even an empty string, which gives an empty path.
    command.action = CommandLine::Action::runExecutable;
    command.path = std::string(first);
  }
  return command;
}

void reportBadArguments(const CommandLine& command) {
  ostrel::error("cli", "unexpected arguments; see {} --help", command.programName);
}

void printUsage(std::string_view programName, const TitleCatalog& catalog, std::ostream& out) {
  // Plain lines on standard output: help is read, or piped to a pager, not logged.
  const auto line = [&out](std::string_view text) { out << text << '\n'; };
  // Only the file name of the program path is shown, without its directories.
  const std::string name = std::filesystem::path(programName).filename().string();
  line(fmt::format("Usage: {} [executable]", name));
  const auto titles = catalog.titles();
  // A single title shows its default executable; several titles get the selector description.
  if (titles.size() == 1) {
    line(fmt::format("With no argument: {} from {}.", titles[0].title,
                     titles[0].defaultExecutable(catalog.provisioningRoot()).string()));
  } else {
    line(fmt::format("With no argument: the {} title selector over {}, then the chosen title, in this process.",
                     catalog.productName(), catalog.provisioningRoot().string()));
  }
  line("With an executable: run exactly that serial-identified executable (maintainer override).");
  line("Titles:");
  for (const TitleIdentity& title : titles) line(fmt::format("  {} ({})", title.title, title.serial));
  line("Options: -h, --help  Show this help and exit.");
  line(fmt::format("The disc: a .chd image of the original disc, named by {}the first of these that is set:",
                   titles.size() == 1 ? "" : "each title's variable or "));
  for (const TitleIdentity& title : titles) {
    // Titles without a disc variable are left out of this list.
    if (title.discVariable != nullptr) line(fmt::format("  {}  {}'s disc image", title.discVariable, title.title));
  }
  line("  VARNELT_DISC  the disc image");
  line("  the same keys as KEY=path lines in ./.env, the disc chosen on the first-run setup screen,");
  line("  the first *.chd in the working directory.");
  line("The window: VARNELT_SHOW_WINDOW=1 opens it (scripts/run and AppRun set it when there is a display).");
  line("  Without it the run is hidden: no window, and it ends after 120 steps (VARNELT_NATIVE_FRAMES=N for N).");
  line("Controls, hot keys, settings and where files live: README.md (in the sources; usr/share/doc/tvl in the package)");
  out.flush();
}

int exitStatus(EndCode code) {
  switch (code) {
    case EndCode::notStarted: return kExitRefused;
    case EndCode::drawFault: return kExitDrawFault;
    case EndCode::discFault: return kExitDiscFault;
    case EndCode::interrupted: return kExitInterrupted;
    // Every other end code maps to kExitOk.
    default: return kExitOk;
  }
}

}  // namespace psx::host

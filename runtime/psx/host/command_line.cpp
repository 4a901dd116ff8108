#include "runtime/psx/host/command_line.h"

#include <filesystem>

#include "ostrel/log.h"

namespace psx::host {

CommandLine parseCommandLine(int argc, const char* const* argv) {
  CommandLine command;
  command.programName = argc > 0 && argv[0] != nullptr ? argv[0] : "product";
  if (argc <= 1) return command;
  const std::string_view first = argv[1] != nullptr ? argv[1] : "";
  if (argc == 2 && (first == "--help" || first == "-h")) {
    command.action = CommandLine::Action::help;
  } else if (argc > 2 || (!first.empty() && first.front() == '-')) {
    command.action = CommandLine::Action::badArguments;
  } else {
    command.action = CommandLine::Action::runExecutable;
    command.path = std::string(first);
  }
  return command;
}

void reportBadArguments(const CommandLine& command) {
  ostrel::error("cli", "unexpected arguments; see {} --help", command.programName);
}

void printUsage(std::string_view programName, const TitleCatalog& catalog) {
  const std::string name = std::filesystem::path(programName).filename().string();
  ostrel::info("cli", "Usage: {} [executable]", name);
  const auto titles = catalog.titles();
  if (titles.size() == 1) {
    ostrel::info("cli", "With no argument: {} from {}.", titles[0].title,
                 titles[0].defaultExecutable(catalog.provisioningRoot()).string());
  } else {
    ostrel::info("cli", "With no argument: the {} title selector over {}, then the chosen title, in this process.",
                 catalog.productName(), catalog.provisioningRoot().string());
  }
  ostrel::info("cli", "With an executable: run exactly that serial-identified executable (maintainer override).");
  ostrel::info("cli", "Titles:");
  for (const TitleIdentity& title : titles) ostrel::info("cli", "  {} ({})", title.title, title.serial);
  ostrel::info("cli", "Options: -h, --help  Show this help and exit.");
  ostrel::info("cli", "The disc: a .chd image of the original disc, named by {}the first of these that is set:",
               titles.size() == 1 ? "" : "each title's variable or ");
  for (const TitleIdentity& title : titles) {
    if (title.discVariable != nullptr) ostrel::info("cli", "  {}  {}'s disc image", title.discVariable, title.title);
  }
  ostrel::info("cli", "  VARNELT_DISC  the disc image");
  ostrel::info("cli", "  the same keys as KEY=path lines in ./.env, the disc chosen on the first-run setup screen,");
  ostrel::info("cli", "  the first *.chd in the working directory.");
  ostrel::info("cli", "Controls, hot keys, settings and where files live: README.md (in the sources; usr/share/doc/tvl in the package)");
}

int exitStatus(EndCode code) {
  switch (code) {
    case EndCode::notStarted: return kExitRefused;
    case EndCode::drawFault: return kExitDrawFault;
    case EndCode::discFault: return kExitDiscFault;
    default: return kExitOk;
  }
}

}  // namespace psx::host

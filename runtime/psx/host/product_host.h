// The program's host: decides what one invocation runs (the only title, the title
// selector over several, or one executable named on the command line), provisions the boot executable, builds
// the process services on first need and runs title sessions to their end codes,
// which it turns into the process exit status. Everything runs on the main thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/psx/catalog/title_catalog.h"
#include "runtime/psx/config/settings.h"
#include "runtime/psx/host/title_session.h"
#include "runtime/psx/platform/watchdog.h"

namespace psx::host {

class ProductHost {
 public:
  // What the process lends to every session, built once.
  struct Process {
    explicit Process(const psx::config::Config& config, std::string_view productName);
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    psx::config::Config config;
    // Before the render device, whose window title points into it.
    std::string productName;
    psx::render::RenderDevice renderDevice;
    std::atomic<bool> quit{false};
    psx::input::HostInput hostInput;
    RunBudget runBudget;
    SessionServices services;
    psx::platform::Watchdog watchdog;
    // The output setting that names a file the run holds; empty when none does.
    std::string refusedOutput;
  };

  explicit ProductHost(const TitleCatalog& catalog);

  Process& process();
  int run(int argc, const char* const* argv);
  int runOnlyTitle();
  int runSelector();
  // `discImage` names the disc for this run only (one the setup could not remember).
  int runExecutable(const std::filesystem::path& path, const std::string& discImage = {});
  // Boots the session and steps it to its end; a line to say just before the first step.
  EndCode runToEnd(TitleSession& session, std::string_view beforeRun = {});
  bool enterUserData(const std::filesystem::path& applicationDirectory) const;
  // The first-run setup for every title; true when one of them got its executable.
  bool firstRun() const;

 private:
  const TitleCatalog& catalog_;
  psx::config::Config config_;
  std::unique_ptr<Process> process_;
};

// The program's entry: the title layer's catalogue, a host over it, the command
// line; the host goes before the catalogue.
int runProgram(std::unique_ptr<TitleCatalog> catalog, int argc, const char* const* argv);

}  // namespace psx::host

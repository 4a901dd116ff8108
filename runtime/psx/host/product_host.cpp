#include "runtime/psx/host/product_host.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ostrel/log.h"
#include "ostrel/platform.h"
#include "runtime/psx/config/launch.h"
#include "runtime/psx/host/command_line.h"
#include "runtime/psx/config/number_text.h"
#include "runtime/psx/debug/snapshotter.h"
#include "runtime/psx/config/settings.h"
#include "runtime/psx/hle/memcard.h"
#include "runtime/psx/host/first_run_setup.h"
#include "runtime/psx/host/held_files.h"
#include "runtime/psx/host/picker_session.h"
#include "runtime/psx/host/title_disc.h"
#include "runtime/psx/platform/memory_census.h"
#include "runtime/psx/platform/watchdog.h"
#include "runtime/ui/rmlui_library.h"

namespace psx::host {
namespace {

// A player at a desktop who started the program itself, not through scripts/run, gets a
// run with no window that stops on its own: how to see the game, or nothing.
std::string howToShowTheWindow(const TitleIdentity& title, const RunBudget& budget) {
  const auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  if (psx::config::show_window() || set("VARNELT_SHOW_WINDOW") || !(set("DISPLAY") || set("WAYLAND_DISPLAY"))) return {};
  const std::string stops = budget.limit > 0 ? fmt::format(" and stops after {} step(s)", budget.limit) : "";
  return fmt::format("{} runs hidden, with no window{}: to play it in a window, set VARNELT_SHOW_WINDOW=1 or "
                     "start it with scripts/run",
                     title.title, stops);
}

// While it lives, SIGINT or SIGTERM asks the start, the setup screen or the run to stop
// (with its own end line) instead of ending the process at once.
struct ListeningForStop {
  ListeningForStop() { psx::platform::Watchdog::listenForStop(true); }
  ~ListeningForStop() { psx::platform::Watchdog::listenForStop(false); }
  ListeningForStop(const ListeningForStop&) = delete;
  ListeningForStop& operator=(const ListeningForStop&) = delete;
};

// A stop or hang-up asked outside a run ends what the host was doing with one line
// naming the signal, and the status a run would end with: 130, or 0 for a hang-up.
// Nothing when none was asked.
std::optional<int> stoppedBySignal(std::string_view who, std::string_view tail) {
  using psx::platform::Watchdog;
  if (Watchdog::stopRequested()) {
    ostrel::info("host", "{} was interrupted ({}){}", who, Watchdog::stopSignal() == SIGTERM ? "SIGTERM" : "SIGINT",
                 tail);
    return exitStatus(EndCode::interrupted);
  }
  if (Watchdog::hungUp()) {
    ostrel::info("host", "{} ended on a hang-up signal (SIGHUP){}", who, tail);
    return kExitOk;
  }
  return std::nullopt;
}

// Before the run began the start ends at the next stage, naming the stage.
std::optional<int> stoppedWhileStarting(std::string_view who, std::string_view stage) {
  return stoppedBySignal(who, fmt::format(" while starting ({}); no run began", stage));
}

// Temporaries that killed runs left where this program writes: scratch/ and the folders
// below it; beside the card and the settings file (and where a link at either leads)
// those of the file and its backups. Only names with the writers' mark are taken, never
// a player's file; one another running copy is still writing is locked, and kept.
void removeOrphanedTemporaries() {
  constexpr int kScratchDepth = 8;
  ostrel::platform::SweepReport report = ostrel::platform::remove_orphaned_temporaries("scratch", kScratchDepth);
  report.add(ostrel::platform::remove_orphaned_temporaries_beside(Memcard::resolvePath({})));
  if (const std::optional<std::filesystem::path> settings = psx::config::settings_path())
    report.add(ostrel::platform::remove_orphaned_temporaries_beside(*settings));
  for (const std::filesystem::path& removed : report.removed)
    ostrel::info("fs", "removed {}, left by a run that ended before its write was done", removed.string());
  for (const std::string& why : report.unswept) ostrel::info("fs", "{}", why);
  std::vector<std::filesystem::path>& older = report.older;
  std::sort(older.begin(), older.end());
  older.erase(std::unique(older.begin(), older.end()), older.end());
  if (!older.empty()) {
    constexpr std::size_t kNamed = 3;
    std::vector<std::string> named;
    for (std::size_t i = 0; i < std::min(older.size(), kNamed); ++i) named.push_back(older[i].string());
    ostrel::info("fs", "kept {} file(s) named as an earlier version named its temporaries ({}{}): such files may "
                       "be left by a run that was stopped, or be your own, so they are never removed; delete them "
                       "by hand if nothing needs them",
                 older.size(), fmt::join(named, ", "), older.size() > kNamed ? ", ..." : "");
  }
}

}  // namespace

ProductHost::Process::Process(const psx::config::Config& config_, std::string_view productName_)
    : config(config_),
      productName(productName_),
      runBudget(RunBudget::fromConfig(config)),
      services{config, renderDevice, hostInput, quit, runBudget, {}, true} {
  hostInput.setQuitFlag(&quit);
  renderDevice.title = productName.c_str();
  psx::ui::installOverlayFactory(renderDevice);
  // The report shows the values in force, so the settings file is read first.
  psx::config::load_settings();
  psx::config::report_once();
  ostrel::info("cfg", "launch config: {}", config.describe());
  // An output named at a file the run holds ends the start before anything is written.
  if (std::optional<std::string> refusal = refusedOutputSetting()) {
    refusedOutput = *refusal;
    ostrel::error("host", "{}; the run does not start", refusedOutput);
    return;
  }
  psx::debug::armMemoryCensus();
  removeOrphanedTemporaries();
}

ProductHost::ProductHost(const TitleCatalog& catalog)
    : catalog_(catalog), config_(psx::config::Config::fromEnvironment()) {}

ProductHost::Process& ProductHost::process() {
  if (!process_) {
    // The disc variables are the titles' launch keys: the start-up audit knows them.
    for (const TitleIdentity& title : catalog_.titles()) psx::config::launch_setting({title.discVariable, "VARNELT_DISC"});
    process_ = std::make_unique<Process>(config_, catalog_.productName());
  }
  return *process_;
}

int ProductHost::run(int argc, const char* const* argv) {
  const CommandLine command = parseCommandLine(argc, argv);
  if (config_.package) psx::config::applyPackagedDefaults(config_.package->data_dir);
  switch (command.action) {
    case CommandLine::Action::runDefault:
      return catalog_.titles().size() == 1 ? runOnlyTitle() : runSelector();
    case CommandLine::Action::help:
      printUsage(command.programName, catalog_, std::cout);
      return kExitOk;
    case CommandLine::Action::badArguments:
      reportBadArguments(command);
      return kExitRefused;
    case CommandLine::Action::runExecutable:
      break;
  }
  return runExecutable(command.path);
}

int ProductHost::runOnlyTitle() {
  // A packaged run works in its user-data directory; paths the player types mean here.
  std::error_code ec;
  const std::filesystem::path started = std::filesystem::current_path(ec);
  if (config_.package && !enterUserData(config_.package->root)) return kExitRefused;
  const TitleIdentity& title = catalog_.titles()[0];
  const std::filesystem::path exe = title.defaultExecutable(catalog_.provisioningRoot());
  // A disc the player named must open before anything boots; a remembered one that is
  // gone or damaged brings the setup screen back, saying why.
  ProvisionOutcome outcome = ProvisionOutcome::missing;
  std::string reason;
  if (const std::optional<ConfiguredDisc> disc = configuredDisc(title)) {
    const std::string from = disc->source.empty() ? "" : fmt::format(" (from {})", disc->source);
    std::optional<std::string> problem = discImageProblem(disc->path);
    if (!problem && disc->remembered) problem = rememberedDamage(title, disc->path);
    if (problem) {
      if (!disc->remembered) {
        ostrel::error("disc", "cannot start {}: {}{} {}", title.title, disc->path, from, *problem);
        return kExitRefused;
      }
      ostrel::warn("disc", "the disc image {}{} {}", disc->path, from, *problem);
      reason = fmt::format("The disc image chosen before, {}, {}. Choose an image of the disc.", disc->path, *problem);
    } else {
      outcome = provisionExecutable(title, exe);
      if (const std::optional<int> stopped = stoppedWhileStarting(title.title, "extracting the boot executable"))
        return *stopped;
      if (outcome == ProvisionOutcome::missing && !disc->remembered) {
        ostrel::error("disc", "cannot start {}: {}{} does not hold its boot executable {} (see above)",
                      title.title, disc->path, from, title.bootExecutable);
        return kExitRefused;
      }
    }
  }
  std::string discImage;
  if (outcome == ProvisionOutcome::missing) {
    FirstRunSetup setup(title, ec ? std::filesystem::path() : started);
    // The screen waits for the player before the process services and their watchdog
    // exist; the program's unarmed one takes the stop signals meanwhile, so they end
    // the screen as they end a run.
    const FirstRunSetup::Outcome answer = setup.run(psx::config::show_window(), reason);
    switch (answer) {
      case FirstRunSetup::Outcome::closed:
      case FirstRunSetup::Outcome::hungUp:
        return kExitOk;
      case FirstRunSetup::Outcome::interrupted:
        return exitStatus(EndCode::interrupted);
      case FirstRunSetup::Outcome::failed:
        return kExitRefused;
      case FirstRunSetup::Outcome::chosen:
      case FirstRunSetup::Outcome::chosenForThisRun: {
        if (answer == FirstRunSetup::Outcome::chosenForThisRun) discImage = setup.chosen();
        const ProvisionOutcome provided = provisionExecutable(title, exe, discImage);
        if (const std::optional<int> stopped = stoppedWhileStarting(title.title, "extracting the boot executable"))
          return *stopped;
        if (provided == ProvisionOutcome::missing) return kExitRefused;
        break;
      }
    }
  }
  return runExecutable(exe, discImage);
}

int ProductHost::runSelector() {
  if (config_.package && !enterUserData(config_.package->root)) return kExitRefused;
  Process& p = process();
  if (!p.refusedOutput.empty()) return kExitRefused;
  PickerRuntime runtime;
  for (const TitleIdentity& title : catalog_.titles()) {
    provisionExecutable(title, title.defaultExecutable(catalog_.provisioningRoot()));
    if (const std::optional<int> stopped = stoppedWhileStarting(title.title, "extracting the boot executable"))
      return *stopped;
  }
  const TitleAvailabilityProbe probe(catalog_.provisioningRoot(), catalog_.titles());
  const auto usable = [](const std::vector<TitleAvailability>& titles) {
    return std::any_of(titles.begin(), titles.end(),
                       [](const TitleAvailability& t) { return t.state == TitleAvailability::available; });
  };
  if (!usable(probe.probe()) && !firstRun())
    return psx::platform::Watchdog::stopRequested() ? exitStatus(EndCode::interrupted) : kExitOk;
  // A title that asks to return, or ends its run, brings the selector back.
  for (;;) {
    const std::vector<TitleAvailability> titles = probe.probe();
    const std::string words = psx::config::picker_titles();
    const std::vector<std::string_view> wanted = psx::config::splitList(words, ", \t");
    const PickerContent content(titles, wanted);
    PickerSession::Result picked;
    {
      PickerSession picker(runtime, content, p.runBudget, TitleSessionMachine::factory(catalog_, p.services),
                           GamePickerScreen::factory(runtime, catalog_, p.services));
      picked = picker.run();
    }
    if (picked.outcome == PickerSession::drawFault) {
      p.renderDevice.reportFaultToPlayer();
      return exitStatus(EndCode::drawFault);
    }
    if (picked.outcome != PickerSession::confirmed || !picked.session) {
      // The selector gives way to a stop as a run does, and ends with its status.
      const std::string selector = fmt::format("{}'s title selector", catalog_.productName());
      if (const std::optional<int> stopped = stoppedBySignal(selector, "")) return *stopped;
      return kExitOk;
    }
    std::unique_ptr<TitleSession> session = static_cast<TitleSessionMachine&>(*picked.session).release();
    picked.session.reset();
    ostrel::info("host", "starting {} ({})", session->title().title, session->title().serial);
    const EndCode code = runToEnd(*session);
    const bool stateNotApplied = session->stateNotApplied();
    const std::string endText = session->endText();
    session.reset();
    if (stateNotApplied) return kExitStateNotApplied;
    if (code == EndCode::returnToSelector || code == EndCode::titleEnded) continue;
    if (code == EndCode::drawFault) p.renderDevice.reportFaultToPlayer();
    if (!endText.empty()) p.renderDevice.tellPlayer(endText);
    return exitStatus(code);
  }
}

bool ProductHost::firstRun() const {
  bool provisioned = false;
  for (const TitleIdentity& title : catalog_.titles()) {
    const FirstRunSetup::Outcome outcome = FirstRunSetup(title).run(psx::config::show_window());
    if (outcome == FirstRunSetup::Outcome::interrupted || outcome == FirstRunSetup::Outcome::hungUp) return false;
    if (outcome != FirstRunSetup::Outcome::chosen) continue;
    const std::filesystem::path exe = title.defaultExecutable(catalog_.provisioningRoot());
    if (provisionExecutable(title, exe) != ProvisionOutcome::missing) provisioned = true;
  }
  return provisioned;
}

int ProductHost::runExecutable(const std::filesystem::path& path, const std::string& discImage) {
  SelectionResult selected = selectExecutableFile(path, catalog_.titles());
  if (selected.kind != SelectionResult::selected) {
    ostrel::error("boot", "{}", selected.text);
    // A player who gave a disc image here meant the disc.
    if (selected.kind == SelectionResult::unsupportedSerial)
      ostrel::info("boot", "an argument is a boot executable named by its serial; a disc image is named by "
                           "VARNELT_DISC or given to scripts/run (see tvl --help)");
    return kExitRefused;
  }
  TitleAvailability availability;
  availability.title = selected.title;
  availability.index = selected.index;
  availability.path = path;
  availability.bytes = std::move(selected.bytes);
  availability.state = TitleAvailability::available;
  availability.discImage = discImage;
  EndCode code;
  bool stateNotApplied;
  std::string endText;
  const std::string_view title = selected.title->title;
  if (const std::optional<int> stopped = stoppedWhileStarting(title, "reading the boot executable")) return *stopped;
  if (!process().refusedOutput.empty()) return kExitRefused;
  if (const std::optional<int> stopped = stoppedWhileStarting(title, "setting up the program's services"))
    return *stopped;
  const std::string hidden = howToShowTheWindow(*selected.title, process().runBudget);
  {
    TitleSession session(catalog_, availability, TitleSession::Role::primary, false, process().services);
    code = runToEnd(session, hidden);
    stateNotApplied = session.stateNotApplied();
    endText = session.endText();
  }
  if (stateNotApplied) return kExitStateNotApplied;
  if (code == EndCode::drawFault) process().renderDevice.reportFaultToPlayer();
  if (!endText.empty()) process().renderDevice.tellPlayer(endText);
  // Said again below the run-end report, where a player who wondered where the game was looks.
  if (!hidden.empty() && code != EndCode::notStarted) ostrel::warn("host", "{}", hidden);
  return exitStatus(code);
}

EndCode ProductHost::runToEnd(TitleSession& session, std::string_view beforeRun) {
  // A stop asked from here on ends the run at its first end check, with its run-end
  // report: the session's boot finishes the host work under way and skips what is left
  // to write, and the first step (before the console's first prompt) takes the stop.
  if (!session.boot()) {
    if (session.stateNotApplied()) return EndCode::notStarted;
    ostrel::error("boot", "{} could not be started", session.title().title);
    return EndCode::notStarted;
  }
  session.claimDebugEndpoint();
  // The last line before the first step, below everything the start-up wrote.
  if (!beforeRun.empty()) ostrel::warn("host", "{}", beforeRun);
  while (session.endCode() == EndCode::running) session.step();
  return session.endCode();
}

bool ProductHost::enterUserData(const std::filesystem::path& applicationDirectory) const {
  std::string error = "no user-data directory";
  const std::optional<std::filesystem::path> exe = ostrel::platform::executable_path();
  std::optional<std::filesystem::path> directory;
  if (exe) directory = ostrel::platform::user_data_directory(exe->stem().string());
  if (exe && directory && ostrel::platform::ensure_user_data_directory(*directory, error)) {
    std::error_code ec;
    std::filesystem::current_path(*directory, ec);
    if (ec) {
      ostrel::error("host", "cannot enter {}: {}", directory->string(), ec.message());
      return false;
    }
    ostrel::info("host", "packaged run from {}; data in {}", applicationDirectory.string(), directory->string());
    return true;
  }
  ostrel::error("host", "{} cannot keep its data: {}", catalog_.productName(), error);
  return false;
}

int runProgram(std::unique_ptr<TitleCatalog> catalog, int argc, const char* const* argv) {
  // SIGUSR1 asks for a RAM snapshot; from the program's first line on it never ends it.
  psx::debug::Snapshotter::installSignalHandler();
  // From the first line to the last a stop signal is taken as during play: host work
  // under way finishes, then the start or the run ends with its line. Unarmed: the
  // process services arm their own watchdog once they exist.
  const psx::platform::Watchdog signals(0, 0);
  const ListeningForStop listening;
  // Before the first log line opens the log file.
  if (std::optional<std::string> refusal = refusedLogFile()) {
    std::fprintf(stderr, "%s; the run does not start\n", refusal->c_str());
    return kExitRefused;
  }
  int status;
  {
    ProductHost host(*catalog);
    status = host.run(argc, argv);
  }
  catalog.reset();
  return status;
}

}  // namespace psx::host

/*
 * Drives one bug report at a time through the idle, requested and capturing states, changing state
 * only at field boundaries. A request opens a draft. While capturing, the GPU picture of the first
 * sealed frame is held, and a screenshot is taken when the present showing that same frame
 * arrives, or else after a fixed number of fields. The report then writes each capture through a
 * staging file, attaches what succeeded, records facts and the reproduction, and holds the form
 * open until it is saved or cancelled, with the watchdog suspended. Drafts abandoned by earlier
 * runs are pruned once, at the first boundary.
 */
#include "runtime/psx/debug/bug_report_session.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <system_error>

#include "ostrel/log.h"
#include "ostrel/platform.h"
#include "runtime/psx/config/settings.h"
#include "runtime/psx/debug/bug_report_reproduction.h"
#include "runtime/psx/platform/build_identity.h"
#include "runtime/psx/platform/image_write.h"
#include "runtime/psx/platform/watchdog.h"

namespace psx::debug {

namespace fs = std::filesystem;
using bug_report::AttachmentRole;

namespace {

constexpr const char* kChannel = "bugreport";

// Any number other than 0 or 1 is shown as "?".
const char* renderPathName(int path) {
  switch (path) {
    case 0: return "record";
    case 1: return "device";
    default: return "?";
  }
}

// A capture goes to a staging name and is renamed into place once written, so a file
// in the report is whole or absent; a failed writer leaves nothing behind.
template <typename Write>
bool writeCapture(const ReportMachine& machine, bug_report::Draft& draft, const char* name, Write&& write) {
  std::string error;
  const auto path = draft.pathFor(name, error);
  // When the draft refuses the name, nothing is written and the function returns false; its error
  // text is not logged here.
  if (!path) return false;
  fs::path staging = *path;
  staging += ".part";
  const std::vector<psx::platform::HeldFile> held = machine.heldFiles();
  // Both the staging path and the final path are checked against the files the machine holds, so a
  // capture is not written over one of them.
  std::optional<std::string> refusal = psx::platform::Fs::refuseHeld("bug report", staging.string(), held);
  if (!refusal) refusal = psx::platform::Fs::refuseHeld("bug report", path->string(), held);
  if (refusal) {
    ostrel::error(kChannel, "{}", *refusal);
    return false;
  }
  const bool written = write(staging.string());
  std::error_code ec;
  // symlink_status does not follow links, so the staging path must itself be a regular file before
  // it is renamed; every failure path removes it.
  if (written && fs::is_regular_file(fs::symlink_status(staging, ec))) {
    fs::rename(staging, *path, ec);
    if (!ec) return true;
  }
  fs::remove(staging, ec);
  return false;
}

void attachOrWarn(bug_report::Draft& draft, const char* name, AttachmentRole role, const char* label) {
  std::string error;
  if (!draft.attach(name, role, label, error)) ostrel::warn(kChannel, "{} is not in the report: {}", name, error);
}

}  // namespace

std::optional<fs::path> BugReportSession::reportRoot(std::string_view hostIdentity) {
  const std::string configured = psx::config::bug_report_dir();
  if (!configured.empty()) return fs::path(configured);
  // An empty host identity falls back to "varnelt" as the data directory name.
  const auto home = ostrel::platform::user_data_directory(hostIdentity.empty() ? "varnelt" : hostIdentity);
  if (!home) return std::nullopt;
  return *home / "bug-reports";
}

void BugReportSession::request() {
  // A request during an open request or a capture is ignored.
  if (state_ == State::idle) state_ = State::requested;
}

void BugReportSession::reset() {
  draft_.reset();
  held_.reset();
  heldRecord_ = 0;
  // reset leaves state_ to the caller.
  screenShot_ = screenMatches_ = false;
  waitCount_ = 0;
}

void BugReportSession::atFieldBoundary(ReportMachine& machine) {
  if (!pruned_) {
    // The flag is set before the root lookup, so pruning is tried only once per session even when
    // no root is found.
    pruned_ = true;
    if (const auto root = reportRoot(machine.hostIdentity())) {
      for (const bug_report::Draft::Pruned& gone : bug_report::Draft::pruneAbandoned(*root)) {
        const std::string held =
            gone.files.empty() ? std::string("nothing") : fmt::format("{}", fmt::join(gone.files, ", "));
        if (gone.error.empty())
          ostrel::warn(kChannel, "removed the bug-report draft {} that an earlier run left unfinished; it held {}",
                       gone.directory.string(), held);
        else
          ostrel::error(kChannel, "could not remove the unfinished bug-report draft {} ({}); it holds {}",
                        gone.directory.string(), gone.error, held);
      }
    }
  }
  switch (state_) {
    case State::capturing:
      if (!screenShot_) {
        // The post-increment returns for kReferenceWaitFields - 1 boundaries and forces the shot
        // on the next one: with 4, the counts 0, 1 and 2 return and count 3 shoots.
        if (waitCount_++ < kReferenceWaitFields - 1) return;
        shootScreen(machine);
      }
      // The report runs at the same boundary as a forced shot, and everything is then cleared for
      // the next request.
      report(machine);
      reset();
      state_ = State::idle;
      return;
    case State::requested:
      reset();
      openDraft(machine);
      // A draft that failed to open goes straight back to idle; openDraft has already told the
      // player.
      state_ = draft_ ? State::capturing : State::idle;
      return;
    case State::idle: return;
  }
}

void BugReportSession::openDraft(ReportMachine& machine) {
  const auto root = reportRoot(machine.hostIdentity());
  if (!root) {
    ostrel::error(kChannel, "no user-data directory on this host; set VARNELT_BUG_REPORT_DIR");
    machine.tellPlayer("No bug report: this system gives no folder to keep it in (set VARNELT_BUG_REPORT_DIR).");
    return;
  }
  std::string application(machine.reportProductName());
  // The application name falls back from the product name to the host identity, and then to
  // "varnelt".
  if (application.empty()) application = machine.hostIdentity();
  if (application.empty()) application = "varnelt";
  std::string error;
  const psx::platform::Watchdog::HostWork work("starting a bug report");
  draft_ = bug_report::Draft::open(*root, application, std::chrono::system_clock::now(), error);
  if (!draft_) {
    ostrel::error(kChannel, "cannot start a report under {}: {}", root->string(), error);
    machine.tellPlayer(fmt::format("No bug report: it cannot be kept in {}: {}", root->string(), error));
  }
}

void BugReportSession::frameSealed(ReportMachine& machine, std::uint64_t record) {
  // Only the first sealed frame of a capture is held, and heldRecord_ remembers which record it
  // was.
  if (state_ != State::capturing || held_) return;
  psx::gpu::GpuDevice& gpu = machine.gpuDevice();
  const psx::gpu::DisplayArea area = gpu.displayArea();
  const auto [x, y] = gpu.drawAreaOrigin();
  // The picture has the display area's size, taken at the drawing area's origin.
  held_ = gpu.picture({x, y, area.width, area.height}, false);
  heldRecord_ = record;
}

void BugReportSession::presented(ReportMachine& machine, const psx::present::PresentNote& note) {
  if (state_ != State::capturing || !held_ || screenShot_) return;
  // The screenshot counts as matching the held picture only when this present shows that record
  // and note.from is empty. A shot forced at the boundary leaves screenMatches_ false.
  if (note.shown && *note.shown == heldRecord_ && !note.from) {
    shootScreen(machine);
    screenMatches_ = screenShot_;
  }
}

void BugReportSession::shootScreen(ReportMachine& machine) {
  std::string error;
  // A refused name still marks the screenshot as taken, so the boundary stops waiting;
  // attachCaptures then tries to attach the file and warns.
  if (!draft_->pathFor(kScreenshotFile, error)) {
    ostrel::warn(kChannel, "{} is not in the report: {}", kScreenshotFile, error);
    screenShot_ = true;
    return;
  }
  const psx::platform::Watchdog::HostWork work("writing a bug report");
  // presentShot gives no result here, so the writer reports success and the regular-file check in
  // writeCapture decides.
  screenShot_ = writeCapture(machine, *draft_, kScreenshotFile, [&](const std::string& path) {
    machine.presentShot(path);
    return true;
  });
}

void BugReportSession::report(ReportMachine& machine) {
  // Captures on a software renderer take longer than the watchdog's limit: it sleeps
  // from the first capture until the form is closed.
  psx::platform::Watchdog::suspend();
  attachCaptures(machine);
  const bool saved = holdForm(machine);
  psx::platform::Watchdog::resume();
  if (!saved) ostrel::info(kChannel, "report cancelled; nothing saved");
}

void BugReportSession::attachCaptures(ReportMachine& machine) {
  const psx::platform::Watchdog::HostWork work("writing a bug report");
  bug_report::Draft& d = *draft_;
  if (screenShot_) attachOrWarn(d, kScreenshotFile, AttachmentRole::screenshot, "On screen");
  // The reference image is written only from a non-empty held picture whose screenshot matched, so
  // psx.png shows the frame that was on screen.
  const bool reference = held_ && !held_->rgb.empty() && held_->width > 0 && held_->height > 0 && screenMatches_;
  if (reference && writeCapture(machine, d, "psx.png", [&](const std::string& path) {
        return writeImageRgb24(path.c_str(), held_->rgb.data(), held_->width, held_->height);
      }))
    attachOrWarn(d, "psx.png", AttachmentRole::reference, "GPU device render of the same frame");
  if (writeCapture(machine, d, "motion.png", [&](const std::string& path) { return machine.writeClip(path); }))
    attachOrWarn(d, "motion.png", AttachmentRole::screenshot, "The last second of presents before the report");
  if (writeCapture(machine, d, "owners.jsonl", [&](const std::string& path) { return machine.writeOwners(path); }))
    attachOrWarn(d, "owners.jsonl", AttachmentRole::context, "Owner journal: draws with no owner, held intervals");
  ReportHolds holds;
  // holds records whether each file was written into the report; reportReproduction uses it to
  // choose and word the steps.
  holds.pad = writeCapture(machine, d, "repro.pad", [&](const std::string& path) { return machine.savePadRecording(path); });
  if (holds.pad) attachOrWarn(d, "repro.pad", AttachmentRole::reproduction, "Pad recording from boot");
  const auto card = machine.recordedCard();
  // An empty recorded card is not written, and holds.card stays false.
  holds.card = !card.empty() && writeCapture(machine, d, "memcard.mcr", [&](const std::string& path) {
    std::string error;
    return ostrel::platform::write_file_atomically(path, card, error);
  });
  if (holds.card) attachOrWarn(d, "memcard.mcr", AttachmentRole::reproduction, "Memory card the recording started from");
  std::string stateError;
  holds.state = writeCapture(machine, d, "state.bin", [&](const std::string& path) { return machine.saveState(path, stateError); });
  // When the move fails, saveState leaves its error empty, so the failure gets a text of its own.
  if (!holds.state && stateError.empty()) stateError = "the state file could not be moved into the report";
  if (holds.state) attachOrWarn(d, "state.bin", AttachmentRole::reproduction, "Machine state at the reported frame");

  if (!reference)
    d.addFact("Device render", "not captured (no frame was sealed and shown whole in " +
                                   std::to_string(kReferenceWaitFields) + " fields)");
  if (!holds.state) d.addFact("Machine state", "not captured: " + stateError);
  const std::uint64_t frames = machine.padFrames();
  // The reported pad frame is the last one recorded: 500 frames give 499, and none gives 0.
  const std::uint64_t padFrame = frames ? frames - 1 : 0;
  d.addFact("pad frame", std::to_string(padFrame));
  d.addFact("present frame", std::to_string(machine.presentCount()));
  d.addFact("render path", renderPathName(machine.renderPathNumber()));
  d.addFact("build", std::string(psx::platform::buildIdentity()));
  d.setReproduction(reportReproduction(holds, padFrame));
}

bool BugReportSession::holdForm(ReportMachine& machine) {
  bug_report::Form* form = machine.showBugReport(*draft_);
  if (!form) {
    ostrel::error(kChannel, "the overlay cannot show the report form; nothing saved");
    return false;
  }
  bool saved = false;
  // Each pass polls the form and then runs the machine's idle turn. A stop request or hang-up from
  // the watchdog ends the loop as a cancel.
  for (;;) {
    const auto outcome = form->outcome();
    if (outcome == bug_report::Form::Outcome::cancel || psx::platform::Watchdog::stopRequested() ||
        psx::platform::Watchdog::hungUp())
      break;
    if (outcome == bug_report::Form::Outcome::save) {
      std::string error;
      const psx::platform::Watchdog::HostWork work("writing a bug report");
      // A refused commit keeps the form open with the error shown, so the player can save again.
      if (const auto final = draft_->commit(form->text(), error)) {
        ostrel::info(kChannel, "report saved: {}", final->string());
        machine.tellPlayer(fmt::format("Bug report saved in {}", final->string()));
        saved = true;
        break;
      }
      ostrel::warn(kChannel, "save refused: {}", error);
      form->rejectSave(error);
    }
    machine.idleTurn();
  }
  // The form is closed whichever way the loop ends.
  machine.closeBugReport();
  return saved;
}

}  // namespace psx::debug

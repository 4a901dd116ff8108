// Turns the player's bug-report key into a report directory: at the next field a draft
// is opened, the device picture of the next sealed frame is held and the screen is shot
// when that frame is shown whole; then, at a field boundary, the title is frozen, every
// capture is written into the draft, the form is held until the player saves or cancels,
// and the draft is committed or discarded. Main thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bug-report/draft.h"
#include "bug-report/form.h"
#include "runtime/psx/gpu/gpu_device.h"
#include "runtime/psx/platform/fs.h"
#include "runtime/psx/present/present_note.h"

namespace psx::debug {

// What a report takes from the machine it reports on; the Game implements it. Every
// writer writes one whole file at the given path and says whether it did.
class ReportMachine {
 public:
  virtual ~ReportMachine() = default;
  // The Game's product name, and the name the runtime keeps host files under; either
  // may be empty.
  virtual std::string_view reportProductName() const = 0;
  virtual std::string_view hostIdentity() const = 0;
  virtual psx::gpu::GpuDevice& gpuDevice() = 0;
  // What the window shows now, as a picture file.
  virtual void presentShot(const psx::platform::Destination& to) = 0;
  // The last presents as an animation; false when there were none.
  virtual bool writeClip(const std::string& path) = 0;
  // The owner journal as JSON lines; false when it has no rows or the write failed.
  virtual bool writeOwners(const std::string& path) = 0;
  // The pad recording of the whole session; false when there is none.
  virtual bool savePadRecording(const std::string& path) = 0;
  virtual std::uint64_t padFrames() const = 0;
  // The memory-card image the pad recording started from (empty when none).
  virtual std::span<const std::uint8_t> recordedCard() const = 0;
  virtual bool saveState(const std::string& path, std::string& error) = 0;
  virtual std::uint64_t presentCount() const = 0;
  // 0 record, 1 device.
  virtual int renderPathNumber() const = 0;
  // Shows the form for the draft over the game; null when there is no overlay.
  virtual bug_report::Form* showBugReport(const bug_report::Draft& draft) = 0;
  virtual void closeBugReport() = 0;
  // One turn of the frozen title: poll input, repaint, serve debug commands, sleep.
  virtual void idleTurn() = 0;
  // A line for the player in the window (where a report went, why none was started).
  virtual void tellPlayer(const std::string& /*text*/) {}
  // The files the run holds, which no file of the report replaces.
  virtual std::vector<psx::platform::HeldFile> heldFiles() const { return {}; }
};

class BugReportSession {
 public:
  static constexpr int kReferenceWaitFields = 4;
  static constexpr const char* kScreenshotFile = "screen.png";

  enum class State : std::uint8_t { idle = 0, requested = 1, capturing = 2 };

  // The bug-report key went down; ignored while a report is in progress.
  void request();
  // At the beginning of every field, after the debug pause.
  void atFieldBoundary(ReportMachine& machine);
  // Right after the frame presenter sealed a record, before it commits it.
  void frameSealed(ReportMachine& machine, std::uint64_t record);
  // Right after every show.
  void presented(ReportMachine& machine, const psx::present::PresentNote& note);

  State state() const { return state_; }
  // The report root: VARNELT_BUG_REPORT_DIR, else "bug-reports" in the user-data
  // directory of the host identity (or "varnelt"); nothing when neither resolves.
  static std::optional<std::filesystem::path> reportRoot(std::string_view hostIdentity);

 private:
  void openDraft(ReportMachine& machine);
  void shootScreen(ReportMachine& machine);
  void report(ReportMachine& machine);
  void attachCaptures(ReportMachine& machine);
  bool holdForm(ReportMachine& machine);
  void reset();

  State state_ = State::idle;
  std::int32_t waitCount_ = 0;
  bool pruned_ = false;
  std::optional<bug_report::Draft> draft_;
  std::optional<psx::gpu::RgbPicture> held_;
  std::uint64_t heldRecord_ = 0;
  bool screenShot_ = false;
  bool screenMatches_ = false;
};

}  // namespace psx::debug

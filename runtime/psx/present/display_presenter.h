// Every picture of a machine is built and shown through the display presenter.
// Building (the render state renders the current display) and showing (the
// render state puts the built picture on screen) are apart: at most one show is
// scheduled, with a due time on the steady clock and the note that describes it,
// and every build or show first completes it, sleeping until it is due, so shows
// happen in order and a built picture is never replaced before it was shown.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/psx/present/picture_announce.h"
#include "runtime/psx/present/present_clock.h"
#include "runtime/psx/present/present_note.h"
#include "runtime/psx/present/widescreen.h"
#include "runtime/psx/platform/fs.h"
#include "runtime/psx/record/record_geometry.h"

class Core;
class GpuPerf;

namespace psx::render {
struct Pane;
}

namespace psx::present {

// How a shown picture reports to the watchdog.
enum class PresentCompletion : std::uint8_t { frame = 0, progress = 1 };

// What the presenter asks of the render state, the overlay and the Game's
// reports; the Game implements it over its members.
class DisplayStage {
 public:
  virtual ~DisplayStage() = default;
  // Render state.
  virtual void buildDisplay(psx::gpu::VramRect rect, ScanoutWindow window) = 0;
  virtual void buildImage(std::span<const std::uint8_t> rgba, PixelSize size, float fade) = 0;
  virtual void buildPanes(std::span<const psx::render::Pane> panes) = 0;
  virtual void preseqCapture() = 0;
  virtual void show() = 0;
  virtual void repaint() = 0;
  // True when the picture was written.
  virtual bool shot(const psx::platform::Destination& to) = 0;
  virtual void presentShot(const psx::platform::Destination& to) = 0;
  // The overlay's next frame, so the picture built next carries the current menu.
  virtual void overlayNewFrame() = 0;
  // The watchdog: a frame's picture or a progress picture was shown.
  virtual void completed(PresentCompletion completion) = 0;
  // The bug report's look at every show.
  virtual void presented(const PresentNote& note) = 0;
  // What the picture announce needs of the Game's settings and latched plan.
  // (psx::present::pictureFacts over the Game's latched plan and settings).
  virtual psx::picture::PictureFacts pictureFacts(std::int32_t renderWidth) = 0;
  // The files the run holds, which the display dumps and timed shots never replace.
  virtual std::vector<psx::platform::HeldFile> heldFiles() const { return {}; }
};

// The display dump setting: a directory, optionally followed by ":N" (dump every N-th build).
struct DumpSetting {
  std::string dir;
  std::int32_t every = 1;
};
DumpSetting parseDumpSetting(std::string_view text);

class DisplayPresenter {
 public:
  static constexpr std::size_t kDumpPathMax = 512;
  // Shows due further ahead than this are not waited for.
  static constexpr double kLongestWaitMs = 24.0 * 60 * 60 * 1000;

  struct Pending {
    double due = 0;
    PresentNote note;
  };

  // Settings are read here: screenshot frames, the dump directory.
  DisplayPresenter(Core& core, DisplayStage& stage, PresentClock& clock, GpuPerf* perf);

  void build(PresentCompletion completion);
  void buildInBetween();
  void buildHostPicture(std::span<const std::uint8_t> rgba, PixelSize size, float fade);
  // The selector's quads, over a fresh overlay frame.
  void buildPanes(std::span<const psx::render::Pane> panes);
  void show();
  void showBuilt();
  void repaint();
  void finishShow() { complete(); }
  // Schedules the next show; none means now.
  void showAt(std::optional<double> due, const PresentNote& note);
  void showIfDue();
  bool shot(const psx::platform::Destination& to) { return stage_.shot(to); }
  // The screenshots armed for the current build number.
  void captureFrame();

  psx::gpu::VramRect presentedRect() const;
  ScanoutWindow scanoutWindow() const;

  std::int32_t builds() const { return builds_; }
  std::int32_t inBetweenBuilds() const { return inBetweenBuilds_; }
  const std::optional<Pending>& pending() const { return pending_; }
  const DumpSetting& dump() const { return dump_; }

 private:
  void complete();
  void showScheduled();
  void report();
  void buildDisplay();
  void logVramScan();
  void dumpDisplay();

  Core& core_;
  DisplayStage& stage_;
  PresentClock& clock_;
  GpuPerf* perf_;
  psx::picture::PictureAnnounce announce_;
  std::int32_t builds_ = 0;
  std::int32_t inBetweenBuilds_ = 0;
  std::vector<std::uint32_t> gpuShotFrames_;
  std::vector<std::uint32_t> presentShotFrames_;
  DumpSetting dump_;
  std::optional<PresentCompletion> completion_;
  std::optional<Pending> pending_;
};

}  // namespace psx::present

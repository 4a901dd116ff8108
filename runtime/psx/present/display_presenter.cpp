/*
 * Implements the display presenter: every build or show first calls complete(), which sleeps on
 * the PresentClock until the single pending show is due and then performs it, so a newer picture
 * never overwrites one still waiting. showAt() stores that pending show, or performs it at once
 * when its time has passed. showScheduled() performs it, hands the watchdog the completion that
 * build() left, and gives the stage the note. build() also logs a VRAM scan, dumps the display to
 * PPM files at the configured cadence and counts builds; that count names the dumps and selects
 * the screenshots in captureFrame().
 */
#include "runtime/psx/present/display_presenter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "ostrel/log.h"
#include "runtime/psx/config/diagnostics.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/core/machine_owner.h"
#include "runtime/psx/frame/timing.h"
#include "runtime/psx/game/game_runtime.h"
#include "runtime/psx/gpu/gpu_device.h"
#include "runtime/psx/platform/fs.h"
#include "runtime/psx/platform/image_write.h"
#include "runtime/psx/present/gpu_perf.h"

namespace psx::present {
namespace {

// Debug channels; the sequence log in showScheduled() and the VRAM scan in logVramScan() cost
// nothing while these are off.
ostrel::Channel kPresentSeq{"presentseq"};
ostrel::Channel kVramScan{"vramscan"};

// Prefers the rate reported by the machine's timing clock; without one it falls back to the PAL or
// NTSC constant, and an owner that is absent counts as NTSC.
psx::frame::DisplayFieldRate fieldRate(Core& core) {
  if (const psx::frame::Timing* clock = core.clock()) return clock->displayFieldRate();
  return core.owner() != nullptr && core.owner()->videoIsPal() ? psx::frame::kPalFieldRate : psx::frame::kNtscFieldRate;
}

}  // namespace

// Milliseconds since the steady clock's epoch as a double. Only differences between readings
// matter, as in the due-time comparisons.
double SteadyPresentClock::nowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void SteadyPresentClock::sleepFor(std::chrono::nanoseconds wait) { std::this_thread::sleep_for(wait); }

// Splits "dir:N" at the last colon. For example, "out:5" gives {"out", 5}, while "out:0", "out:",
// ":5" and "out:x" all keep the whole text as the directory with every = 1. The result's every is
// therefore at least 1, which keeps the modulo in dumpDisplay() well defined.
DumpSetting parseDumpSetting(std::string_view text) {
  DumpSetting setting{std::string(text), 1};
  const std::size_t colon = text.rfind(':');
  // A colon at position 0 leaves no directory, and a trailing colon leaves no count. In both cases
  // the text is taken as a plain directory.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= text.size()) return setting;
  const std::string_view digits = text.substr(colon + 1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return setting;
  std::uint64_t n = 0;
  for (char c : digits) {
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // The limit is checked after each digit, so n exceeds INT32_MAX by at most one digit's worth
    // and the uint64 never overflows, whatever the length of the digit string.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      ostrel::warn("gpudump", "dump count {} is beyond {}; \"{}\" is taken as the directory", digits,
                   std::numeric_limits<std::int32_t>::max(), text);
      return setting;
    }
  }
  if (n == 0) return setting;
  return {std::string(text.substr(0, colon)), static_cast<std::int32_t>(n)};
}

DisplayPresenter::DisplayPresenter(Core& core, DisplayStage& stage, PresentClock& clock, GpuPerf* perf)
    : core_(core),
      stage_(stage),
      clock_(clock),
      perf_(perf),
      gpuShotFrames_(psx::config::gpu_shot_frames()),
      presentShotFrames_(psx::config::present_shot_frames()),
      dump_(parseDumpSetting(psx::config::gpu_dump_dir())) {
  // captureFrame() looks up build numbers with std::binary_search, which needs these lists sorted.
  std::sort(gpuShotFrames_.begin(), gpuShotFrames_.end());
  std::sort(presentShotFrames_.begin(), presentShotFrames_.end());
}

// Blocks until the pending show is due, then performs it. Without a pending show it returns at
// once.
void DisplayPresenter::complete() {
  if (!pending_) return;
  const double wait = pending_->due - clock_.nowMs();
  // ceil rounds the wait up to whole nanoseconds so the sleep never ends before the due time. For
  // example, 0.0004 ms of wait becomes 400 ns.
  if (wait > 0) clock_.sleepFor(std::chrono::nanoseconds(static_cast<std::int64_t>(std::ceil(wait * 1e6))));
  showScheduled();
}

// The VRAM scan runs before buildDisplay(), so it sees the same VRAM the picture is built from.
// builds_ is raised only after dumpDisplay(), so the first dump is named f00000. The completion is
// stored for the next show to report.
void DisplayPresenter::build(PresentCompletion completion) {
  complete();
  logVramScan();
  buildDisplay();
  dumpDisplay();
  builds_ += 1;
  completion_ = completion;
}

// An in-between picture gets no VRAM scan, no dump and no completion, and it leaves builds_
// unchanged, so dump names and screenshot numbers count only full builds.
void DisplayPresenter::buildInBetween() {
  complete();
  buildDisplay();
  inBetweenBuilds_ += 1;
}

void DisplayPresenter::buildHostPicture(std::span<const std::uint8_t> rgba, PixelSize size, float fade) {
  complete();
  stage_.buildImage(rgba, size, fade);
}

// A fresh overlay frame is started before the panes are built, so they are drawn over the current
// overlay.
void DisplayPresenter::buildPanes(std::span<const psx::render::Pane> panes) {
  complete();
  stage_.overlayNewFrame();
  stage_.buildPanes(panes);
}

void DisplayPresenter::show() {
  complete();
  stage_.show();
  report();
}

// Skips complete(): the picture already built goes on screen while any scheduled pending show
// stays scheduled.
void DisplayPresenter::showBuilt() {
  stage_.show();
  report();
}

void DisplayPresenter::repaint() {
  complete();
  stage_.overlayNewFrame();
  stage_.repaint();
}

// A completion is reported at most once: the first show after build() reports it and then clears
// it.
void DisplayPresenter::report() {
  if (!completion_) return;
  stage_.completed(*completion_);
  completion_.reset();
}

// Finishes any earlier pending show first, so at most one is ever held. A due time that is
// missing, already past, not finite, or more than kLongestWaitMs ahead is shown at once.
void DisplayPresenter::showAt(std::optional<double> due, const PresentNote& note) {
  complete();
  const std::uint32_t millihertz = fieldRate(core_).millihertz();
  // 1'000'000 / millihertz is the length of one field in milliseconds; for example, 50000 mHz
  // gives 20 ms. A rate of zero skips the report instead of dividing by zero.
  if (perf_ != nullptr && millihertz != 0) perf_->planned(note, 1'000'000.0 / millihertz);
  const double now = clock_.nowMs();
  double when = due.value_or(now);
  if (!std::isfinite(when) || when - now > kLongestWaitMs) {
    ostrel::warn("presentation", "a show due at {}ms (now {:.3f}ms) is not within a day; shown now", when, now);
    when = now;
  }
  pending_ = Pending{when, note};
  // When the due time is already reached, the show happens here. Otherwise it waits for
  // showIfDue() or the next complete().
  if (now >= when) showScheduled();
}

// A non-blocking counterpart of complete(), for callers that poll instead of sleeping.
void DisplayPresenter::showIfDue() {
  if (pending_ && clock_.nowMs() >= pending_->due) showScheduled();
}

// The pending show is copied and cleared before the stage is called, so pending() is empty from
// here on.
void DisplayPresenter::showScheduled() {
  const Pending shown = *pending_;
  pending_.reset();
  stage_.show();
  report();
  stage_.presented(shown.note);
  if (kPresentSeq.on()) {
    const PresentNote& n = shown.note;
    ostrel::debug(kPresentSeq,
                  "at={:.3f}ms fence={} shown={} from={} t={} n={} fields={}/{} composed={} cut={} logic={} due={:.3f}ms",
                  clock_.nowMs(), n.fence, n.shown ? static_cast<std::int64_t>(*n.shown) : -1,
                  n.from ? static_cast<std::int64_t>(*n.from) : -1, n.t, n.n, n.fields, n.parts, n.composed, n.cut,
                  n.logic, shown.due);
  }
}

// The height comes from the title's display height when that is positive, and from the GPU's
// display area otherwise. Origin and width always come from the GPU.
psx::gpu::VramRect DisplayPresenter::presentedRect() const {
  const psx::gpu::DisplayArea area = core_.gpuDevice().displayArea();
  const int titleHeight = core_.runtime().displayHeight();
  return {area.originX, area.originY, area.width, titleHeight > 0 ? titleHeight : area.height};
}

ScanoutWindow DisplayPresenter::scanoutWindow() const {
  const int titleHeight = core_.runtime().displayHeight();
  if (titleHeight > 0) return {titleHeight, 0};
  const psx::gpu::DisplayArea area = core_.gpuDevice().displayArea();
  return {area.nominalHeight, area.firstLine};
}

// Order matters: the overlay's new frame comes before the build so the picture carries the current
// menu, and the picture facts are announced only when they differ from the last ones.
void DisplayPresenter::buildDisplay() {
  const psx::gpu::VramRect rect = presentedRect();
  stage_.overlayNewFrame();
  stage_.buildDisplay(rect, scanoutWindow());
  announce_.announceOnChange(stage_.pictureFacts(rect.width));
  stage_.preseqCapture();
}

// Walks all of VRAM only while the channel is on. f{} prints builds_ before build() raises it.
void DisplayPresenter::logVramScan() {
  if (!kVramScan.on()) return;
  const std::span<const std::uint16_t> vram = core_.gpuDevice().vram();
  std::uint64_t count = 0;
  int minX = psx::gpu::kVramWidth, minY = psx::gpu::kVramHeight, maxX = -1, maxY = -1;
  for (int y = 0; y < psx::gpu::kVramHeight; ++y) {
    for (int x = 0; x < psx::gpu::kVramWidth; ++x) {
      // Bit 15 is masked off, so a pixel counts as non-black only when its colour bits are
      // non-zero. When nothing counts, the printed box stays at (width,height)-(-1,-1).
      if ((vram[static_cast<std::size_t>(y) * psx::gpu::kVramWidth + x] & 0x7FFF) == 0) continue;
      ++count;
      minX = std::min(minX, x);
      minY = std::min(minY, y);
      maxX = std::max(maxX, x);
      maxY = std::max(maxY, y);
    }
  }
  const psx::gpu::DisplayArea area = core_.gpuDevice().displayArea();
  ostrel::debug(kVramScan, "f{} disp@({},{}) {}x{}  nonblack={} bbox=({},{})-({},{})", builds_, area.originX,
                area.originY, area.width, area.height, count, minX, minY, maxX, maxY);
}

void DisplayPresenter::dumpDisplay() {
  // Dumps happen on builds 0, N, 2N and so on. For example, every = 3 writes f00000, f00003 and
  // f00006.
  if (dump_.dir.empty() || builds_ % dump_.every != 0) return;
  const std::string path = fmt::format("{}/f{:05d}.ppm", dump_.dir, builds_);
  // Paths of kDumpPathMax bytes or more are refused, and the build is logged without a dump.
  if (path.size() >= kDumpPathMax) {
    ostrel::error("gpudump", "f{} dump path of {} bytes is beyond {}; nothing written", builds_, path.size(),
                  kDumpPathMax - 1);
    return;
  }
  // A path that matches a file the run holds is refused, so a dump never replaces it.
  if (std::optional<std::string> refusal = psx::platform::Fs::refuseHeld("VARNELT_GPU_DUMP", path, stage_.heldFiles())) {
    ostrel::error("gpudump", "{}", *refusal);
    return;
  }
  if (!psx::platform::Fs::ensureParentDirs(path)) {
    ostrel::error("gpudump", "cannot create the parent directory of {}", path);
    return;
  }
  const psx::gpu::DisplayArea area = core_.gpuDevice().displayArea();
  // The picture is read with the display area's 24-bit colour flag over the same rectangle the
  // presenter shows.
  const psx::gpu::RgbPicture picture = core_.gpuDevice().picture(presentedRect(), area.colour24);
  if (!psx::debug::writeImageRgb24(path.c_str(), picture.rgb.data(), picture.width, picture.height)) {
    ostrel::error("gpudump", "f{} could not write {}", builds_, path);
  }
}

// Called from outside after a build. It arms each kind of shot whose list contains the current
// build number; a number present in both lists arms both.
void DisplayPresenter::captureFrame() {
  const auto n = static_cast<std::uint32_t>(builds_);
  if (std::binary_search(gpuShotFrames_.begin(), gpuShotFrames_.end(), n)) {
    const std::string path = fmt::format("scratch/screenshots/shot_{}.ppm", n);
    if (std::optional<std::string> refusal = psx::platform::Fs::refuseHeld("VARNELT_SHOT_AT", path, stage_.heldFiles())) {
      ostrel::error("shot", "{}", *refusal);
    } else {
      ostrel::info("shot", "present {} -> arming display capture to {}", n, path);
      (void)stage_.shot(path);  // the render state logs a failure
    }
  }
  if (std::binary_search(presentShotFrames_.begin(), presentShotFrames_.end(), n)) {
    const std::string path = fmt::format("scratch/screenshots/present_{}.png", n);
    if (std::optional<std::string> refusal =
            psx::platform::Fs::refuseHeld("VARNELT_PRESENT_SHOT_AT", path, stage_.heldFiles()))
      ostrel::error("shot", "{}", *refusal);
    else
      stage_.presentShot(path);
  }
}

}  // namespace psx::present

/*
 * Saves and stages the presenters' part of the gpu section. The part is a one-byte count of
 * record-canvas windows, each window stored as eight 32-bit values, followed by the frame
 * presenter's own data. stage decodes and validates everything into staged_ and windows_ without
 * touching the presenter. applyStaged installs them, then gives the canvases copies of the records
 * the presenter now holds. dropStaged discards both.
 */
#include "runtime/psx/state/presenter_state.h"

#include <fmt/format.h>

#include "ostrel/log.h"
#include "runtime/psx/platform/blob_codec.h"

namespace psx::state {

using psx::platform::BlobReader;
using psx::platform::BlobWriter;

void FramePresenterState::save(BlobWriter& out) const {
  std::vector<CanvasWindowState> windows;
  if (canvases_ != nullptr) windows = canvases_->canvasWindows();
  // The count travels in one byte, so windows past kMaxWindows are dropped with a warning rather
  // than wrapping the count.
  if (windows.size() > kMaxWindows) {
    ostrel::warn("state", "{} record canvases; a state keeps the first {}", windows.size(), kMaxWindows);
    windows.resize(kMaxWindows);
  }
  out.u8(static_cast<std::uint8_t>(windows.size()));
  for (const CanvasWindowState& w : windows) {
    for (std::int32_t v : {w.canvas.left, w.canvas.top, w.canvas.right, w.canvas.bottom, w.first.left, w.first.right,
                           w.second.left, w.second.right})
      out.u32(static_cast<std::uint32_t>(v));
  }
  presenter_.save(out);
}

bool FramePresenterState::stage(BlobReader& in, std::string& error) {
  // Any earlier staging is discarded first, so a stage that fails leaves nothing staged.
  dropStaged();
  const std::uint8_t count = in.u8();
  std::vector<CanvasWindowState> windows(count);
  for (CanvasWindowState& w : windows) {
    auto i32 = [&] { return static_cast<std::int32_t>(in.u32()); };
    w.canvas.left = i32();
    w.canvas.top = i32();
    w.canvas.right = i32();
    w.canvas.bottom = i32();
    w.first.left = i32();
    w.first.right = i32();
    w.second.left = i32();
    w.second.right = i32();
    // The first margins may reach left of the canvas; the second ones are widths.
    const psx::gpu::RecordRect& c = w.canvas;
    // The canvas must start at zero or above, must not be empty, and must end within VRAM; for
    // example, left 10 with right 10 is refused. The second margins must not be negative, and the
    // first margins go unchecked.
    if (!in.ok() || c.left < 0 || c.top < 0 || c.left >= c.right || c.top >= c.bottom ||
        c.right > psx::gpu::kVramWidth || c.bottom > psx::gpu::kVramHeight || w.second.left < 0 ||
        w.second.right < 0) {
      error = "gpu section: a record canvas's buffer or windows do not decode";
      return false;
    }
  }
  // The presenter decodes into a separate staged object. Both members are assigned only after the
  // whole part, including its end, has checked out.
  auto staged = std::make_unique<psx::frame::FramePresenter::Staged>();
  if (!psx::frame::FramePresenter::decode(in, *staged, error)) return false;
  if (!in.decoded("gpu", error)) return false;
  if (in.remaining() != 0) {
    error = fmt::format("the presenters' part has {} bytes after its end", in.remaining());
    return false;
  }
  staged_ = std::move(staged);
  windows_ = std::move(windows);
  return true;
}

void FramePresenterState::applyStaged() {
  // Without a successful stage, this does nothing. The canvases receive the staged windows only
  // together with records from the presenter just applied.
  if (!staged_) return;
  presenter_.apply(*staged_);
  staged_.reset();
  if (canvases_ != nullptr) {
    std::vector<psx::present::FrameRecord> records;
    // Each held record is copied, so the render state and the presenter do not share records.
    for (const psx::present::FrameRecord* r : presenter_.heldRecords()) records.push_back(*r);
    canvases_->restoreRecords(std::move(windows_), std::move(records));
  }
  windows_.clear();
}

void FramePresenterState::dropStaged() {
  staged_.reset();
  windows_.clear();
}

}  // namespace psx::state

// The presenters' part of the "gpu" section: the record canvases' windows and the
// frame presenter with the records it holds. A load decodes into staging; only an
// accepted state reaches the presenter, and then the render state gets copies of
// the held records in place of its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runtime/psx/present/frame_presenter.h"
#include "runtime/psx/record/frame_record.h"
#include "runtime/psx/record/record_geometry.h"
#include "runtime/psx/state/machine_state.h"

namespace psx::state {

// One record canvas of the re-renderer, as a state carries it.
struct CanvasWindowState {
  psx::gpu::RecordRect canvas;  // VRAM pixels, right and bottom exclusive
  psx::present::HorizontalMargins first, second;
  friend bool operator==(const CanvasWindowState&, const CanvasWindowState&) = default;
};

// What the render state keeps of the record path; the Game implements it over its
// render state.
class RecordCanvases {
 public:
  virtual ~RecordCanvases() = default;
  virtual std::vector<CanvasWindowState> canvasWindows() const = 0;
  // Adopted in place of the rasteriser's own canvases and records (or kept until one exists).
  virtual void restoreRecords(std::vector<CanvasWindowState> windows,
                              std::vector<psx::present::FrameRecord> records) = 0;
};

class FramePresenterState final : public PresenterState {
 public:
  static constexpr std::size_t kMaxWindows = 255;  // the count is one byte

  // canvases may be null (no record path): no windows are saved and none are handed over.
  FramePresenterState(psx::frame::FramePresenter& presenter, RecordCanvases* canvases)
      : presenter_(presenter), canvases_(canvases) {}

  void save(psx::platform::BlobWriter& writer) const override;
  bool stage(psx::platform::BlobReader& reader, std::string& error) override;
  void applyStaged() override;
  void dropStaged() override;

 private:
  psx::frame::FramePresenter& presenter_;
  RecordCanvases* canvases_;
  std::unique_ptr<psx::frame::FramePresenter::Staged> staged_;
  std::vector<CanvasWindowState> windows_;
};

}  // namespace psx::state

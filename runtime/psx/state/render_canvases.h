// The record canvases of a save state over a machine's render state: its margin
// canvases' windows out, and on a restore the windows with the held records in.
#pragma once

#include "runtime/psx/state/presenter_state.h"

namespace psx::render {
class RenderState;
}

namespace psx::state {

class RenderCanvases final : public RecordCanvases {
 public:
  explicit RenderCanvases(psx::render::RenderState& render) : render_(render) {}
  std::vector<CanvasWindowState> canvasWindows() const override;
  void restoreRecords(std::vector<CanvasWindowState> windows, std::vector<psx::present::FrameRecord> records) override;

 private:
  psx::render::RenderState& render_;
};

}  // namespace psx::state

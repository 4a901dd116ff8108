/*
 * Converts between the render state's canvas windows and the state's CanvasWindowState: display
 * becomes canvas, picture becomes first, and the two margins become second's left and right.
 * restoreRecords maps them back the same way before handing them and the records over.
 */
#include "runtime/psx/state/render_canvases.h"

#include "runtime/psx/render/render_state.h"

namespace psx::state {

std::vector<CanvasWindowState> RenderCanvases::canvasWindows() const {
  std::vector<CanvasWindowState> out;
  for (const psx::render::CanvasWindows& w : render_.canvasWindows())
    out.push_back({w.display, w.picture, {w.marginLeft, w.marginRight}});
  return out;
}

void RenderCanvases::restoreRecords(std::vector<CanvasWindowState> windows,
                                    std::vector<psx::present::FrameRecord> records) {
  std::vector<psx::render::CanvasWindows> in;
  in.reserve(windows.size());
  for (const CanvasWindowState& w : windows) in.push_back({w.canvas, w.first, w.second.left, w.second.right});
  render_.restoreRecords(std::move(in), std::move(records));
}

}  // namespace psx::state

#include "runtime/psx/state/render_canvases.h"

#include <gtest/gtest.h>

#include "runtime/psx/render/render_state.h"
#include "tests/runtime/psx/render/render_support.h"

namespace psx::state {
namespace {

TEST(RenderCanvases, WindowsReachTheRenderStateFieldForField) {
  psx::render::testing::FakeOwner owner;
  psx::render::RenderDevice device;  // never brought up: the render state keeps a restore for later
  psx::render::RenderState render(owner, device);
  RenderCanvases canvases(render);
  EXPECT_TRUE(canvases.canvasWindows().empty());

  const std::vector<CanvasWindowState> windows = {{{1, 2, 321, 242}, {-3, 4}, {5, 6}},
                                                  {{10, 20, 650, 500}, {7, -8}, {9, 11}}};
  psx::present::FrameRecord record;
  record.reset(42, true);
  canvases.restoreRecords(windows, {record});

  // The canvas is the display rectangle, the first margins the picture's, the second the canvas margins.
  const std::vector<psx::render::CanvasWindows> kept = render.canvasWindows();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].display, (psx::gpu::RecordRect{1, 2, 321, 242}));
  EXPECT_EQ(kept[0].picture, (psx::present::HorizontalMargins{-3, 4}));
  EXPECT_EQ(kept[0].marginLeft, 5);
  EXPECT_EQ(kept[0].marginRight, 6);
  EXPECT_EQ(kept[1].display, (psx::gpu::RecordRect{10, 20, 650, 500}));
  EXPECT_EQ(kept[1].picture, (psx::present::HorizontalMargins{7, -8}));
  EXPECT_EQ(kept[1].marginLeft, 9);
  EXPECT_EQ(kept[1].marginRight, 11);
  EXPECT_EQ(canvases.canvasWindows(), windows);
}

}  // namespace
}  // namespace psx::state

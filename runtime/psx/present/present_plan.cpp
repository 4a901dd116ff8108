/*
 * Computes where one field's picture lands. A letterbox or a centred source crop (pane mode)
 * places an aspect of A:B in the sink, and the results become the viewport and the shader's
 * display, format and column rectangles in source units scaled by the internal resolution L.
 */
#include "runtime/psx/present/present_plan.h"

#include <algorithm>

namespace psx::present {

// The ratios are compared by cross-multiplying. For 4:3 in 1920x1080, 3*1920 is not below 4*1080,
// so the box is 1440x1080 at x=240, y=0.
Box letterbox(std::int64_t a, std::int64_t b, std::int64_t w, std::int64_t h) {
  Box box;
  if (b * w < a * h) {  // the target is relatively taller
    box.width = w;
    box.height = b * w / a;
  } else {
    box.width = a * h / b;
    box.height = h;
  }
  box.x = (w - box.width) / 2;
  box.y = (h - box.height) / 2;
  return box;
}

PresentPlan planPresent(const PresentInputs& in) {
  PresentPlan plan;
  // A zero or negative sink leaves the plan invalid, with every field zero.
  if (in.sinkWidth <= 0 || in.sinkHeight <= 0) return plan;
  plan.valid = true;
  const std::int64_t W = plan.width = in.sinkWidth;
  const std::int64_t H = plan.height = in.sinkHeight;
  const std::int64_t L = in.srcScale >= 2 ? in.srcScale : 1;
  plan.srcIres = in.srcScale >= 2 ? in.srcScale : 0;
  std::int64_t SW = in.srcWidth;
  // A narrower width is only honoured at native scale.
  if (L == 1 && in.narrowWidth > 0 && in.narrowWidth < in.srcWidth) SW = in.narrowWidth;
  const std::int64_t SH = in.scanLines > 0 ? in.scanLines : in.srcHeight;
  const std::int64_t T = in.scanLines > 0 ? in.scanTop : 0;
  std::copy(in.fade, in.fade + 4, plan.block.fade);
  const bool F = L == 1 && in.rgb24;

  const std::int64_t D = std::max<std::int64_t>(SW, 1);
  const std::int64_t N = in.nativeWidth > 0 ? in.nativeWidth : D;
  // The default aspect is 4D:3N, so a source as wide as the native width is 4:3. A 368-wide source
  // with a native width of 320 gives 1472:960, which is wider.
  std::int64_t A = 4 * D, B = 3 * N;
  if (in.aspectWidth > 0 && in.aspectHeight > 0) {
    A = in.aspectWidth;
    B = in.aspectHeight;
  }

  std::int64_t shownW = SW, shownH = SH, CX = 0, CY = 0;
  std::int64_t vx = 0, vy = 0, vw = W, vh = H;
  // Pane mode fills the whole sink and crops the source instead. At 4:3 in 1280x1024, 4*1024
  // exceeds 3*1280, so a 320-wide source shows 300 columns from CX=10.
  if (in.pane) {
    if (A * H > B * W) {
      shownW = SW * W * B / (A * H);
      CX = (SW - shownW) / 2;
    } else {
      shownH = SH * H * A / (B * W);
      CY = (SH - shownH) / 2;
    }
  } else {
    const Box box = letterbox(A, B, W, H);
    vx = box.x;
    vy = box.y;
    vw = box.width;
    vh = box.height;
  }
  plan.viewport[0] = static_cast<std::int32_t>(vx);
  plan.viewport[1] = static_cast<std::int32_t>(vy);
  plan.viewport[2] = static_cast<std::int32_t>(vw);
  plan.viewport[3] = static_cast<std::int32_t>(vh);

  std::int32_t* disp = plan.block.disp;
  // For 24-bit scanout CX is weighted 3 and srcX 2, so srcX 8 with CX 10 gives 46; otherwise both
  // are scaled by L.
  disp[0] = static_cast<std::int32_t>(F ? 3 * CX + 2 * std::int64_t{in.srcX} : L * (in.srcX + CX));
  // Subtracting T moves the origin up by the scanout window's lines that lie above the display
  // area.
  disp[1] = static_cast<std::int32_t>(L * (in.srcY + CY - T));
  disp[2] = static_cast<std::int32_t>(L * shownW);
  disp[3] = static_cast<std::int32_t>(L * shownH);
  plan.block.fmt[0] = F ? 1 : 0;
  plan.block.fmt[1] = static_cast<std::int32_t>(L * in.srcY);
  plan.block.fmt[2] = static_cast<std::int32_t>(L * (std::int64_t{in.srcY} + in.srcHeight));
  // Without an explicit column range, the columns span exactly the shown area from disp[0].
  if (in.colsWidth > 0) {
    plan.block.cols[0] = static_cast<std::int32_t>(L * (std::int64_t{in.srcX} + in.colsOffset));
    plan.block.cols[1] = static_cast<std::int32_t>(L * (std::int64_t{in.srcX} + in.colsOffset + in.colsWidth));
  } else {
    plan.block.cols[0] = disp[0];
    plan.block.cols[1] = static_cast<std::int32_t>(disp[0] + L * shownW);
  }
  return plan;
}

}  // namespace psx::present

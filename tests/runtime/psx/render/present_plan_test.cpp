// The present plan and the internal-scale status, worked out by hand.
#include <gtest/gtest.h>

#include "runtime/psx/present/present_plan.h"
#include "tests/runtime/psx/render/render_support.h"

namespace psx::render {
namespace {

using present::PresentInputs;
using present::PresentPlan;

PresentInputs display(std::int32_t sinkW, std::int32_t sinkH, std::int32_t x, std::int32_t y, std::int32_t w,
                      std::int32_t h) {
  PresentInputs in;
  in.sinkWidth = sinkW;
  in.sinkHeight = sinkH;
  in.srcX = x;
  in.srcY = y;
  in.srcWidth = w;
  in.srcHeight = h;
  in.nativeWidth = w;
  return in;
}

struct PlanCase {
  const char* name;
  PresentInputs in;
  std::array<std::int32_t, 4> viewport, disp, fmt, cols;
  std::int32_t srcIres;
};

TEST(PlanPresent, Table) {
  std::vector<PlanCase> cases;
  // 256 wide at native 256 letterboxes to 4:3: exactly the 960x720 sink, or centred in 1280x720.
  cases.push_back({"256 in 960x720", display(960, 720, 0, 0, 256, 240), {0, 0, 960, 720}, {0, 0, 256, 240},
                   {0, 0, 240, 0}, {0, 256, 0, 0}, 0});
  cases.push_back({"256 in 1280x720", display(1280, 720, 0, 0, 256, 240), {160, 0, 960, 720}, {0, 0, 256, 240},
                   {0, 0, 240, 0}, {0, 256, 0, 0}, 0});
  // Widened from 320 to 426: aspect 4*426 : 3*320; B*W = 1,228,800 >= A*H = 1,226,880 so the
  // viewport is A*H/B = 1278 wide.
  {
    PresentInputs in = display(1280, 720, 0, 0, 426, 240);
    in.nativeWidth = 320;
    cases.push_back({"widened 426", in, {1, 0, 1278, 720}, {0, 0, 426, 240}, {0, 0, 240, 0}, {0, 426, 0, 0}, 0});
    in.narrowWidth = 320;  // the VRAM source shows 320 pixels at 4:3
    cases.push_back({"narrow 320", in, {160, 0, 960, 720}, {0, 0, 320, 240}, {0, 0, 240, 0}, {0, 320, 0, 0}, 0});
  }
  // A taller sink: B*W = 960*800 < A*H = 1280*900, so 800 wide and 600 high, centred.
  cases.push_back({"tall sink", display(800, 900, 16, 8, 320, 240), {0, 150, 800, 600}, {16, 8, 320, 240},
                   {0, 8, 248, 0}, {16, 336, 0, 0}, 0});
  // Scanout window of 240 lines, 8 of them above a 224-line display area: 8 black lines each side.
  {
    PresentInputs in = display(640, 480, 0, 256, 320, 224);
    in.scanLines = 240;
    in.scanTop = 8;
    cases.push_back({"scanout", in, {0, 0, 640, 480}, {0, 248, 320, 240}, {0, 256, 480, 0}, {0, 320, 0, 0}, 0});
  }
  // Pane fill: a wide pane crops rows (CY = (240 - 120) / 2), a tall one columns (CX = 70).
  {
    PresentInputs in = display(960, 360, 0, 0, 320, 240);
    in.pane = true;
    cases.push_back({"wide pane", in, {0, 0, 960, 360}, {0, 60, 320, 120}, {0, 0, 240, 0}, {0, 320, 0, 0}, 0});
    in.sinkWidth = 300;
    in.sinkHeight = 400;
    cases.push_back({"tall pane", in, {0, 0, 300, 400}, {70, 0, 180, 240}, {0, 0, 240, 0}, {70, 250, 0, 0}, 0});
  }
  // 24-bit: x is a byte offset, 2*srcX + 3*CX, and the scale stays 1.
  {
    PresentInputs in = display(300, 400, 100, 20, 320, 240);
    in.pane = true;
    in.rgb24 = true;
    cases.push_back({"24-bit pane", in, {0, 0, 300, 400}, {410, 20, 180, 240}, {1, 20, 260, 0}, {410, 590, 0, 0}, 0});
  }
  // A scaled source multiplies every coordinate and drops the 24-bit flag and the narrow width.
  {
    PresentInputs in = display(1280, 960, 10, 4, 320, 240);
    in.srcScale = 3;
    in.rgb24 = true;
    in.narrowWidth = 256;
    in.colsOffset = 8;
    in.colsWidth = 300;
    cases.push_back({"scale 3", in, {0, 0, 1280, 960}, {30, 12, 960, 720}, {0, 12, 732, 0}, {54, 954, 0, 0}, 3});
  }
  // An explicit aspect wins over the source's own.
  {
    PresentInputs in = display(1280, 720, 0, 0, 320, 240);
    in.aspectWidth = 16;
    in.aspectHeight = 9;
    cases.push_back({"explicit 16:9", in, {0, 0, 1280, 720}, {0, 0, 320, 240}, {0, 0, 240, 0}, {0, 320, 0, 0}, 0});
  }
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PresentPlan plan = present::planPresent(c.in);
    ASSERT_TRUE(plan.valid);
    EXPECT_EQ(plan.width, c.in.sinkWidth);
    EXPECT_EQ(plan.height, c.in.sinkHeight);
    EXPECT_EQ((std::array<std::int32_t, 4>{plan.viewport[0], plan.viewport[1], plan.viewport[2], plan.viewport[3]}),
              c.viewport);
    const auto& b = plan.block;
    EXPECT_EQ((std::array<std::int32_t, 4>{b.disp[0], b.disp[1], b.disp[2], b.disp[3]}), c.disp);
    EXPECT_EQ((std::array<std::int32_t, 4>{b.fmt[0], b.fmt[1], b.fmt[2], b.fmt[3]}), c.fmt);
    EXPECT_EQ((std::array<std::int32_t, 4>{b.cols[0], b.cols[1], b.cols[2], b.cols[3]}), c.cols);
    EXPECT_EQ(plan.srcIres, c.srcIres);
  }
}

TEST(PlanPresent, NoSinkGivesAnAllZeroPlan) {
  for (auto [w, h] : {std::pair{0, 720}, std::pair{960, 0}, std::pair{-1, -1}}) {
    const PresentPlan plan = present::planPresent(display(w, h, 0, 0, 320, 240));
    EXPECT_FALSE(plan.valid);
    EXPECT_EQ(plan.width, 0);
    EXPECT_EQ(plan.block.disp[2], 0);
  }
}

TEST(PlanPresent, FadeIsCopiedIntoTheBlock) {
  PresentInputs in = display(640, 480, 0, 0, 320, 240);
  in.fade[0] = 2;
  in.fade[1] = 10;
  in.fade[2] = 20;
  in.fade[3] = 30;
  const PresentPlan plan = present::planPresent(in);
  EXPECT_EQ((std::array<std::int32_t, 4>{plan.block.fade[0], plan.block.fade[1], plan.block.fade[2],
                                         plan.block.fade[3]}),
            (std::array<std::int32_t, 4>{2, 10, 20, 30}));
}

TEST(VideoStatusTable, ScaleFromTheSettingOrThePresentHeight) {
  struct Case {
    std::int32_t setting, presentHeight, wide;
    std::int32_t displayWidth, scale;
  };
  const Case cases[] = {
      {0, 1080, 0, 320, 5},  // 4.5 rounds away from zero
      {0, 300, 0, 320, 1},   {0, 2400, 0, 320, 8}, {0, 480, 0, 320, 2}, {3, 300, 0, 320, 3},
      {1, 2400, 0, 320, 1},  {12, 480, 0, 320, 8}, {0, 720, 426, 426, 3},
  };
  testing::FakeOwner owner;
  RenderDevice device;  // never brought up: the pane size stands in for the sink
  RenderState state(owner, device);
  for (const Case& c : cases) {
    owner.ires = c.setting;
    owner.wideWidth = c.wide;
    state.presentToPane({640, c.presentHeight});
    const VideoStatus s = state.videoStatus();
    EXPECT_EQ(s.displayWidth, c.displayWidth) << c.setting << " " << c.presentHeight;
    EXPECT_EQ(s.scale, c.scale) << c.setting << " " << c.presentHeight;
    EXPECT_EQ(s.internalWidth, c.displayWidth * c.scale);
    EXPECT_EQ(s.internalHeight, 240 * c.scale);
    EXPECT_EQ(s.presentWidth, 640);
    EXPECT_EQ(s.presentHeight, c.presentHeight);
    EXPECT_EQ(s.maxScale, 8);
  }
}

}  // namespace
}  // namespace psx::render

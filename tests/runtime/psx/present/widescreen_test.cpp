/*
 * Checks how the widescreen planner widens a title's picture. guestProjectionPlan turns an aspect,
 * native and projection sizes, a draw width, a sink size and a crop flag into widened widths,
 * per-side extensions and a crop band. frameWindows splits that extension between the two sides
 * under picture limits, and classifyCropLayers tags primitives as UI only when the plan has a
 * band. A second fixture binds a Core to a runtime whose projection can be set, to check that
 * latchGuestProjection widens only for a title with a projection and only on the record path.
 * Death tests pin the messages for a bad aspect selector, non-positive geometry and an unbound
 * owner.
 */
#include "runtime/psx/present/widescreen.h"

#include <gtest/gtest.h>

#include "runtime/psx/core/gpu_ports.h"
#include "runtime/psx/gpu/gpu_device.h"
#include "tests/runtime/psx/present/present_doubles.h"
#include "tests/support/machine.h"

namespace psx::present {
namespace {

using A = PresentationAspect;

// Native and projection get the same width at height 240 and the draw width equals it, so each
// case below expects equal native and projection results; the sink defaults to a 16:9 1920x1080.
GuestProjectionInputs inputs(A aspect, std::int32_t width, PixelSize sink = {1920, 1080}, bool crop = false) {
  GuestProjectionInputs in;
  in.aspect = aspect;
  in.native = {width, 240};
  in.projection = {width, 240};
  in.draw = width;
  in.sink = sink;
  in.crop = crop;
  return in;
}

TEST(WidescreenPlan, WidthsForEachAspect) {
  struct Case {
    GuestProjectionInputs in;
    std::int32_t wide;
    std::int32_t extension;
    CropBand band;
    const char* why;
  };
  // The aspect alone would widen this to 560, so only the offRecord flag can keep it at 320.
  auto offRecord = inputs(A::wide21x9, 320);
  offRecord.offRecord = true;
  // Worked example for 16:9 at 320: 240 * 16 / 9 = 426.67 rounds up to 427 and then to the even
  // 428, giving an extension of (428 - 320) / 2 = 54 per side; the 640 case caps 1120 at 1024, so
  // (1024 - 640) / 2 = 192.
  const Case cases[] = {
      {inputs(A::vanilla, 320), 320, 0, {}, "4:3 never changes"},
      {inputs(A::wide16x9, 320), 428, 54, {}, "426.67 up to 427, then even"},
      {inputs(A::wide16x9, 256), 342, 43, {}, "341.33 up to 342"},
      {inputs(A::wide21x9, 320), 560, 120, {}, "exactly 560"},
      {inputs(A::wide21x9, 640), 1024, 192, {}, "1120 capped to 1024"},
      {inputs(A::sink, 320, {1920, 1080}), 428, 54, {}, "a 16:9 sink"},
      {inputs(A::sink, 320, {1024, 768}), 320, 0, {}, "a 4:3 sink"},
      {inputs(A::sink, 320, {1080, 1920}), 320, 0, {}, "a portrait sink is narrower"},
      {inputs(A::sink, 320, {0, 1080}), 320, 0, {}, "no sink size"},
      {inputs(A::wide16x9, 0), 0, 0, {}, "no width"},
      {offRecord, 320, 0, {}, "off the record path"},
      {inputs(A::wide16x9, 320, {}, true), 320, 0, {3, 4}, "16:9 crop keeps 3/4"},
      {inputs(A::wide21x9, 320, {}, true), 320, 0, {4, 7}, "21:9 crop keeps 4/7"},
      {inputs(A::sink, 320, {2560, 1080}, true), 320, 0, {4, 7}, "0.5625 is nearest 4/7"},
      {inputs(A::sink, 320, {0, 0}, true), 320, 0, {}, "crop with no sink has no band"},
      {inputs(A::sink, 320, {1080, 1920}, true), 320, 0, {}, "a share above 1 falls through to extend"},
      {inputs(A::vanilla, 320, {}, true), 320, 0, {}, "4:3 has no band"},
  };
  for (const Case& c : cases) {
    const GuestProjectionPlan plan = guestProjectionPlan(c.in);
    EXPECT_EQ(plan.wideNative.width, c.wide) << c.why;
    EXPECT_EQ(plan.wideProjection.width, c.wide) << c.why;
    EXPECT_EQ(plan.wideNative.height, 240) << c.why;
    EXPECT_EQ(plan.extension, c.extension) << c.why;
    EXPECT_EQ(plan.projectionExtension, c.extension) << c.why;
    EXPECT_EQ(plan.band, c.band) << c.why;
  }
}

// A projection wider than native widens by the same ratio: 512 * 4/3 = 682.67, rounded up to 683
// and then to even 684, so the extension is (684 - 512) / 2 = 86 and the right edge is 683.
TEST(WidescreenPlan, DerivedFieldsOfA16x9Plan) {
  GuestProjectionInputs in = inputs(A::wide16x9, 320);
  in.projection = {512, 240};
  in.draw = 300;
  const GuestProjectionPlan plan = guestProjectionPlan(in);
  EXPECT_EQ(plan.aspect, A::wide16x9);
  EXPECT_EQ(plan.wideNative, (PixelSize{428, 240}));
  EXPECT_EQ(plan.wideProjection, (PixelSize{684, 240}));  // 682.67 -> 683 -> 684
  EXPECT_EQ(plan.projectionExtension, 86);
  EXPECT_EQ(plan.projectionHalf, 256);
  EXPECT_EQ(plan.projectionRight, 683);
  EXPECT_EQ(plan.draw, 300);
  EXPECT_EQ(plan.wideDraw, 300);
  // The expected slack of 128 equals the widened native width less the draw width, 428 - 300.
  EXPECT_EQ(plan.drawSlack, 128);
  EXPECT_EQ(plan.drawRight, 299);
  EXPECT_TRUE(plan.wide());

  // The same inputs with offRecord set fall back to the 4:3 aspect.
  in.offRecord = true;
  EXPECT_EQ(guestProjectionPlan(in).aspect, A::vanilla);
}

// Shares map to the nearest listed band, e.g. 0.5625 to 4/7; the shares 0.05, 0, 1 and -0.5 all
// give the empty band {0, 0}.
TEST(WidescreenPlan, CropBandsForShares) {
  struct Case {
    double share;
    CropBand band;
  };
  const Case cases[] = {
      {0.5625, {4, 7}}, {0.75, {3, 4}}, {0.5, {1, 2}}, {0.1, {1, 8}},
      {0.05, {0, 0}},   {0.0, {0, 0}},  {1.0, {0, 0}}, {-0.5, {0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(cropBandForShare(c.share), c.band) << c.share;
}

// The extension of 54 per side is shared out under the limits: with a left limit of 30 and a right
// limit of 40, 108 - 70 = 38 is left over and halved, giving a picture of {30 + 19, 40 + 19} =
// {49, 59} while the buffer keeps {30, 40}.
TEST(WidescreenPlan, FrameWindowsSplitTheExtension) {
  const GuestProjectionPlan plan = guestProjectionPlan(inputs(A::wide16x9, 320));  // extension 54
  constexpr std::int32_t kNone = PictureLimits::kNone;
  struct Case {
    PictureLimits limits;
    HorizontalMargins picture, buffer;
    const char* why;
  };
  const Case cases[] = {
      {{}, {54, 54}, {54, 54}, "no limits"},
      {{0, kNone, kNone, kNone}, {0, 108}, {0, 108}, "nothing to the left"},
      {{-1, -1, kNone, kNone}, {54, 54}, {0, 0}, "neither side: the rest is halved"},
      {{20, kNone, 10, -1}, {20, 88}, {10, 0}, "a narrow left side"},
      {{30, 40, kNone, kNone}, {49, 59}, {30, 40}, "both sides short"},
  };
  for (const Case& c : cases) {
    const RecordWindows w = frameWindows(plan, c.limits);
    EXPECT_EQ(w.picture, c.picture) << c.why;
    EXPECT_EQ(w.buffer, c.buffer) << c.why;
  }
  // A vanilla plan has no extension, so its windows stay at their defaults.
  EXPECT_EQ(frameWindows(guestProjectionPlan(inputs(A::vanilla, 320)), {}), RecordWindows{});
}

// Counts every even packet address as UI.
class EvenKeys : public CropUiLayers {
 public:
  bool showsUi(std::uint32_t key) const override { return key % 2 == 0; }
};

// Entry 0 has an even address, entry 1 an odd one, and entry 2 is a fill rather than a primitive.
TEST(WidescreenPlan, CropClassifiesOnlyWithAValidBand) {
  std::vector<Entry> entries(3);
  std::get<DrawPrimitive>(entries[0]).packetAddress = 0x80010000;
  std::get<DrawPrimitive>(entries[1]).packetAddress = 0x80010001;
  entries[2] = VramFill{};
  const EvenKeys layers;

  // Without the crop flag the plan has no band, so no primitive is tagged.
  classifyCropLayers(guestProjectionPlan(inputs(A::wide16x9, 320)), &layers, entries);
  EXPECT_FALSE(std::get<DrawPrimitive>(entries[0]).uiLayer) << "extend mode classifies nothing";

  classifyCropLayers(guestProjectionPlan(inputs(A::wide16x9, 320, {}, true)), &layers, entries);
  EXPECT_TRUE(std::get<DrawPrimitive>(entries[0]).uiLayer);
  EXPECT_FALSE(std::get<DrawPrimitive>(entries[1]).uiLayer);
}

// Selector 3 is the highest accepted one; a native size with a non-positive side falls back to
// 320x240.
TEST(WidescreenPlanDeath, BadAspectAndGeometryStop) {
  EXPECT_EQ(presentationAspectFor(3), A::sink);
  EXPECT_DEATH(presentationAspectFor(4), "invalid aspect selector 4");
  EXPECT_DEATH(requireProjectionGeometry(true, {0, 240}, 320), "positive projection/draw geometry \\(0x240, draw=320\\)");
  EXPECT_DEATH(requireProjectionGeometry(false, {320, 240}, 320), "bound Core/Game");
  EXPECT_EQ(nativeSizeOr320x240({0, -1}), (PixelSize{320, 240}));
  EXPECT_EQ(nativeSizeOr320x240({256, 224}), (PixelSize{256, 224}));
}

}  // namespace
}  // namespace psx::present

namespace psx::test {
namespace {

using namespace psx::present;

// Adds nothing; it serves only as a non-null projection for the runtime to hand out.
class WideProjection : public GuestWidescreenProjection {};

// A null projection stands for a title without one.
class ProjectionRuntime : public psx::game::GameRuntime {
 public:
  void registerOverrides(Game&) override {}
  const psx::game::TitleDebugMenu& debugMenu() const override { return menu; }
  const GuestWidescreenProjection* guestWidescreenProjection() const override { return projection; }
  psx::game::TitleDebugMenu menu;
  const GuestWidescreenProjection* projection = nullptr;
};

class WidescreenLatchTest : public ::testing::Test {
 protected:
  // The Core is built over the runtime first, then the FakeOwner over the Core, then the display
  // is set to 320x240.
  void SetUp() override {
    core = std::make_unique<Core>(runtime);
    owner = std::make_unique<FakeOwner>(*core);
    psx::present::test::display320x240(*core);
  }
  WideProjection wide;
  ProjectionRuntime runtime;
  std::unique_ptr<Core> core;
  std::unique_ptr<FakeOwner> owner;
};

// Aspect selector 1 with a 16:9 sink; the geometry is a 512x240 projection with a draw width of
// 300.
TEST_F(WidescreenLatchTest, TheTitlesProjectionIsWidenedOnlyOnTheRecordPath) {
  const WideSettings settings{.aspect = 1, .sink = {1920, 1080}};
  const GuestProjectionGeometry geometry{{512, 240}, 300};
  EXPECT_EQ(nativeDisplaySize(*core), (PixelSize{320, 240}));

  GuestProjectionPlan plan = latchGuestProjection(*core, geometry, settings);
  EXPECT_EQ(plan.aspect, PresentationAspect::vanilla) << "a title without a projection is never widened";

  runtime.projection = &wide;
  plan = latchGuestProjection(*core, geometry, settings);
  EXPECT_EQ(plan.wideNative, (PixelSize{428, 240}));
  EXPECT_EQ(plan.wideProjection.width, 684);
  EXPECT_TRUE(widePresentation(*core, plan));
  psx::picture::PictureFacts facts = pictureFacts(*core, plan, settings, 320);
  EXPECT_EQ(facts.aspect, 1u);
  EXPECT_EQ(facts.nativeWidth, 320);
  EXPECT_TRUE(facts.widePresentation);
  EXPECT_EQ(facts.wideWidth, 428);
  EXPECT_TRUE(facts.hasProjection);
  EXPECT_TRUE(facts.recordPath);

  // latchRecordDisplay takes its own native size: a 256x224 display with selector 2 widens to 448
  // and keeps a draw width of 256.
  const GuestProjectionPlan record = latchRecordDisplay(*core, {256, 224}, {.aspect = 2});
  EXPECT_EQ(record.native, (PixelSize{256, 224}));
  EXPECT_EQ(record.wideNative.width, 448);
  EXPECT_EQ(record.draw, 256);

  // Crop mode with cropLayers set yields a band and no widening; crop mode without the title's
  // layers falls back to widening to 428.
  const GuestProjectionPlan cropped =
      latchGuestProjection(*core, geometry, {.aspect = 1, .mode = WidescreenMode::crop, .cropLayers = true});
  EXPECT_EQ(cropped.band, (CropBand{3, 4}));
  EXPECT_FALSE(cropped.wide());
  EXPECT_EQ(latchGuestProjection(*core, geometry, {.aspect = 1, .mode = WidescreenMode::crop}).wideNative.width, 428)
      << "crop needs the title's layers";

  // Switching to the device render path turns off widening, the latch and the record-path fact.
  core->renderPath = RenderPath::device;
  EXPECT_FALSE(widePresentation(*core, plan));
  EXPECT_EQ(latchGuestProjection(*core, geometry, settings).aspect, PresentationAspect::vanilla);
  EXPECT_FALSE(pictureFacts(*core, plan, settings, 320).recordPath);
}

// Each call dies on its own check; the owner is bound again afterwards so the Core is left as
// SetUp made it.
TEST_F(WidescreenLatchTest, ALatchNeedsPositiveGeometry) {
  EXPECT_DEATH(latchGuestProjection(*core, {{320, 240}, 0}, {}), "\\(320x240, draw=0\\)");
  core->setOwner(nullptr);
  EXPECT_DEATH(latchGuestProjection(*core, {{320, 240}, 320}, {}), "bound Core/Game");
  core->setOwner(owner.get());
}

}  // namespace
}  // namespace psx::test

// The render state's device path: synthetic VRAM built into the present image on
// the GPU must equal the CPU model of the present shader pixel for pixel.
#include <gtest/gtest.h>

#include "runtime/psx/render/render_state.h"
#include "tests/runtime/psx/render/render_support.h"

namespace psx::render {
namespace {

using namespace testing;

void fillVram(psx::gpu::GpuDevice& gpu, std::uint32_t seed) {
  const std::vector<std::uint16_t> words = noiseWords(psx::gpu::kVramHalfwords, seed);
  gpu.loadImage({0, 0, psx::gpu::kVramWidth, psx::gpu::kVramHeight}, words, 0);
}

std::size_t countMismatches(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want,
                            std::int32_t width, std::string* first) {
  std::size_t bad = 0;
  for (std::size_t i = 0; i + 3 < want.size(); i += 4) {
    if (got[i] == want[i] && got[i + 1] == want[i + 1] && got[i + 2] == want[i + 2] && got[i + 3] == want[i + 3]) {
      continue;
    }
    if (bad++ == 0) {
      const std::size_t p = i / 4;
      *first = fmt::format("pixel {},{}: got {},{},{},{} want {},{},{},{}", p % width, p / width, got[i], got[i + 1],
                           got[i + 2], got[i + 3], want[i], want[i + 1], want[i + 2], want[i + 3]);
    }
  }
  return bad;
}

struct ShowCase {
  const char* name;
  const char* sink;
  psx::gpu::VramRect rect;
  present::ScanoutWindow scan;
  bool colour24;
  present::PixelSize pane;  // 0x0: the window route
};

TEST(RenderStateDevicePath, PresentImageEqualsTheModelOfThePresentShader) {
  // Sizes keep every pixel centre away from a texel edge (the source-to-viewport
  // ratio has an odd numerator), so float interpolation cannot tip a fetch.
  const ShowCase cases[] = {
      {"15-bit letterboxed", "1280x720", {64, 16, 320, 240}, {}, false, {}},
      {"15-bit scanout window", "640x480", {0, 256, 320, 224}, {240, 8}, false, {}},
      {"24-bit", "640x480", {100, 20, 320, 240}, {}, true, {}},
      {"15-bit pane crop", "640x480", {8, 0, 320, 240}, {}, false, {960, 360}},
      {"24-bit pane crop", "640x480", {40, 100, 320, 240}, {}, true, {960, 360}},
  };
  for (const ShowCase& c : cases) {
    SCOPED_TRACE(c.name);
    RenderEnv env;
    ScopedSetting sink("VARNELT_PRESENT_SINK", c.sink);
    FakeOwner owner;
    fillVram(owner.gpu, 0x1234u + static_cast<std::uint32_t>(c.rect.x));
    owner.gpu.gp1(c.colour24 ? 0x08000011u : 0x08000001u, 0);  // 320 wide, 15- or 24-bit colour
    RenderDevice device;
    RenderState state(owner, device);
    if (c.pane.width > 0) {
      state.presentToPane(c.pane);
      state.setPaneHost({[] {}, [] {}});
    }
    state.buildDisplay(c.rect, c.scan);
    ASSERT_TRUE(state.presentTexture());
    ASSERT_TRUE(state.readyToShow);

    present::PresentInputs in;
    const present::PixelSize size = state.presentImageSize();
    in.sinkWidth = size.width;
    in.sinkHeight = size.height;
    in.srcX = c.rect.x;
    in.srcY = c.rect.y;
    in.srcWidth = c.rect.width;
    in.srcHeight = c.rect.height;
    in.nativeWidth = c.rect.width;
    in.rgb24 = c.colour24;
    in.pane = c.pane.width > 0;
    in.scanLines = c.scan.height;
    in.scanTop = c.scan.topLine;
    const present::PresentPlan plan = present::planPresent(in);
    const std::vector<std::uint16_t> vram(owner.gpu.vram().begin(), owner.gpu.vram().end());
    const std::vector<std::uint8_t> want = presentImageModel(vram, plan);
    const std::vector<std::uint8_t> got = readBack(device, state.presentTexture());
    ASSERT_EQ(got.size(), want.size());
    std::string first;
    EXPECT_EQ(countMismatches(got, want, plan.width, &first), 0u) << first;
    EXPECT_EQ(std::vector<std::int32_t>(state.viewport, state.viewport + 4),
              std::vector<std::int32_t>(plan.viewport, plan.viewport + 4));
    EXPECT_EQ(device.gpu().validationErrors(), 0u) << device.gpu().lastValidationError();
  }
}

TEST(RenderStateDevicePath, ScanoutWindowShowsBlackLinesAboveAndBelow) {
  // The model above checks every pixel; this says the intent in numbers: 8 lines of
  // 240 in a 480-high image are 16 rows at each edge.
  RenderEnv env;
  ScopedSetting sink("VARNELT_PRESENT_SINK", "640x480");
  FakeOwner owner;
  std::vector<std::uint16_t> white(psx::gpu::kVramHalfwords, 0x7FFF);
  owner.gpu.loadImage({0, 0, psx::gpu::kVramWidth, psx::gpu::kVramHeight}, white, 0);
  RenderDevice device;
  RenderState state(owner, device);
  state.buildDisplay({0, 256, 320, 224}, {240, 8});
  const std::vector<std::uint8_t> got = readBack(device, state.presentTexture());
  auto row = [&](int y) { return got[(std::size_t(y) * 640 + 320) * 4]; };
  EXPECT_EQ(row(0), 0);
  EXPECT_EQ(row(15), 0);
  EXPECT_EQ(row(16), 255);
  EXPECT_EQ(row(463), 255);
  EXPECT_EQ(row(464), 0);
  EXPECT_EQ(row(479), 0);
}

TEST(RenderStateRoutes, BuildsPairWithShowsAndPanesNeedBothCallbacks) {
  RenderEnv env;
  FakeOwner owner;
  RenderDevice device;
  RenderState state(owner, device);
  state.buildDisplay({0, 0, 320, 240}, {});
  EXPECT_EQ(owner.overlayInits, 1);
  EXPECT_EQ(owner.overlaySize, (present::PixelSize{960, 720}));
  EXPECT_TRUE(state.readyToShow);
  state.show();  // headless: no swapchain image, the field is skipped and events are pumped
  EXPECT_FALSE(state.readyToShow);
  EXPECT_EQ(state.sinkIdle.skipped, 1u);
  EXPECT_EQ(owner.drains, 1);
  state.show();  // a second show without a build does nothing
  EXPECT_EQ(owner.drains, 1);

  state.presentToPane({200, 150});
  state.buildDisplay({0, 0, 320, 240}, {});
  EXPECT_FALSE(state.readyToShow);  // no pane callbacks
  int builds = 0, shows = 0;
  state.setPaneHost({[&] { ++builds; }, [&] { ++shows; }});
  state.buildDisplay({0, 0, 320, 240}, {});
  EXPECT_TRUE(state.readyToShow);
  EXPECT_EQ(builds, 1);
  state.show();
  EXPECT_EQ(shows, 1);
  EXPECT_EQ(gfx::textureWidth(state.presentTexture()), 200u);
  state.presentToWindow();
  EXPECT_EQ(state.presentImageSize(), (present::PixelSize{960, 720}));
  EXPECT_EQ(state.builds, 3u);
  EXPECT_EQ(owner.overlayInits, 1);
  EXPECT_EQ(device.gpu().validationErrors(), 0u) << device.gpu().lastValidationError();
}

TEST(RenderStatePanes, AlphaZeroLeavesTheTargetAndOneReplacesIt) {
  RenderEnv env;
  FakeOwner owner;
  RenderDevice device;
  RenderState state(owner, device);
  state.presentToPane({8, 4});
  state.bringUp();
  // Left half: a texel of alpha 0; right half: alpha 255 in red, tinted to half green away.
  const std::uint8_t clear[4] = {10, 200, 30, 0};
  const std::uint8_t red[4] = {255, 0, 0, 255};
  gfx::Texture* transparent = device.makeFilledTexture({1, 1}, clear);
  gfx::Texture* opaque = device.makeFilledTexture({1, 1}, red);
  Pane left{transparent, false, 0, 0, 4, 4, {0, 0, 8, 8}, {1, 1, 1, 0}};
  Pane right{opaque, false, 4, 0, 4, 4, {0, 0, 8, 8}, {1, 1, 1, 0}};
  Pane none{nullptr, false, 0, 0, 8, 4, {0, 0, 8, 8}, {1, 1, 1, 0}};  // skipped
  const Pane panes[] = {left, right, none};
  state.buildPanes(panes);
  const std::vector<std::uint8_t> got = readBack(device, state.presentTexture());
  for (int x = 0; x < 8; ++x) {
    const std::uint8_t* p = &got[std::size_t(x) * 4];
    if (x < 4) {
      EXPECT_EQ(std::vector<int>(p, p + 3), (std::vector<int>{0, 0, 0})) << x;
    } else {
      EXPECT_EQ(std::vector<int>(p, p + 3), (std::vector<int>{255, 0, 0})) << x;
    }
  }
  // A white pane greyed fully: grey = 0.299 + 0.587 + 0.114 = 1 of the tint (0.5, 0.5, 0.5).
  // A seam cutting at x = 2 on the left and x = 6 on the right keeps columns 2..5 only.
  Pane grey{nullptr, true, 0, 0, 8, 4, {2, 2, 6, 6}, {0.5f, 0.5f, 0.5f, 1}};
  state.buildPanes({&grey, 1});
  const std::vector<std::uint8_t> got2 = readBack(device, state.presentTexture());
  for (int x = 0; x < 8; ++x) {
    const int want = (x >= 2 && x <= 5) ? 128 : 0;
    EXPECT_NEAR(got2[std::size_t(x) * 4], want, 1) << x;
  }
  device.release(transparent);
  device.release(opaque);
  EXPECT_EQ(device.gpu().validationErrors(), 0u) << device.gpu().lastValidationError();
}

// The selector draws its panes on the window route: those pictures are the clip a bug
// report from the selector carries. A machine shown in a pane records none of its own.
TEST(RenderStatePanes, PanesOnTheWindowGoIntoThePresentationClip) {
  RenderEnv env;
  ScopedSetting clip("VARNELT_BUG_REPORT_CLIP", "1");
  FakeOwner owner;
  RenderDevice device;
  RenderState state(owner, device);
  Pane white{nullptr, true, 0, 0, 8, 4, {0, 0, 8, 8}, {1, 1, 1, 1}};
  state.buildPanes({&white, 1});
  state.buildPanes({&white, 1});
  EXPECT_EQ(state.clip.count(), 2);
  const std::string path = (env.userData.path() / "panes.png").string();
  EXPECT_TRUE(state.clip.write(path));
  EXPECT_TRUE(std::filesystem::exists(path));

  RenderState pane(owner, device);
  pane.presentToPane({8, 4});
  pane.buildPanes({&white, 1});
  EXPECT_EQ(pane.clip.count(), 0);
  EXPECT_EQ(device.gpu().validationErrors(), 0u) << device.gpu().lastValidationError();
}

TEST(RenderStateHostImage, WindowRouteFitsA4By3BoxAndFades) {
  RenderEnv env;
  ScopedSetting sink("VARNELT_PRESENT_SINK", "16x9");
  FakeOwner owner;
  RenderDevice device;
  RenderState state(owner, device);
  std::vector<std::uint8_t> rgba(4 * 3 * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = 200;
    rgba[i + 1] = 100;
    rgba[i + 2] = 50;
    rgba[i + 3] = 255;
  }
  state.buildImage(rgba, {4, 3}, 0.5f);
  // 16x9: 3*16 >= 4*9, so the box is 4*9/3 = 12 wide and 9 high, at x = 2.
  EXPECT_EQ(std::vector<std::int32_t>(state.viewport, state.viewport + 4), (std::vector<std::int32_t>{2, 0, 12, 9}));
  const std::vector<std::uint8_t> got = readBack(device, state.presentTexture());
  auto at = [&](int x, int y) { return &got[(std::size_t(y) * 16 + x) * 4]; };
  EXPECT_EQ(at(1, 4)[0], 0);  // letterbox
  EXPECT_NEAR(at(8, 4)[0], 100, 1);
  EXPECT_NEAR(at(8, 4)[1], 50, 1);
  EXPECT_NEAR(at(8, 4)[2], 25, 1);
  EXPECT_EQ(at(14, 4)[0], 0);
  EXPECT_TRUE(state.readyToShow);
  EXPECT_EQ(device.gpu().validationErrors(), 0u) << device.gpu().lastValidationError();
}

}  // namespace
}  // namespace psx::render

// The demo disc through the title session with the record render path, headless:
// every field is re-rendered from its frame record at the user's internal scale.
// At scale 1 the record picture is the GPU chip's display area pixel for pixel (the
// demo draws without dithering, which the record shaders leave out); at
// scale 4 each 4x4 block of the flat background equals the chip's pixel there, the
// cube's edges are drawn at four times the console's resolution, and the present
// image shows the scaled picture whole. The pictures go to the test's output folder.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/psx/gpu/gpu_device.h"
#include "runtime/psx/platform/image_write.h"
#include "tests/game/skeleton_session.h"

namespace {

constexpr int kSteps = 40;  // the boot's ten steps, then thirty frames of the scene

class RecordSession : public tvl::test::SkeletonSession {
 protected:
  psx::test::ScopedEnv display{"DISPLAY", nullptr};
  psx::test::ScopedEnv wayland{"WAYLAND_DISPLAY", nullptr};
  psx::test::ScopedSetting sink{"VARNELT_PRESENT_SINK", "1280x960"};
};

std::uint16_t pixelAt(const psx::render::MappedTransfer& m, int width, int x, int y) {
  const std::size_t at = (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 2;
  return static_cast<std::uint16_t>(m.data()[at] | (m.data()[at + 1] << 8));
}

// The demo's background is one fill of red 8, green 16 and a blue of 0x20..0x3F:
// 5-bit red 1, green 2, blue 4..7.
bool backgroundColour(std::uint16_t p) {
  return (p & 31) == 1 && ((p >> 5) & 31) == 2 && ((p >> 10) & 31) >= 4 && ((p >> 10) & 31) <= 7;
}

// A 5-bit channel k on an 8-bit target is the nearest of 255 k / 31.
std::uint8_t level(unsigned k) { return static_cast<std::uint8_t>((k * 510 + 31) / 62); }

void writePicture(const psx::render::MappedTransfer& m, int width, int height, const std::string& name) {
  std::vector<std::uint8_t> rgb(std::size_t(width) * std::size_t(height) * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::uint16_t p = pixelAt(m, width, x, y);
      std::uint8_t* out = &rgb[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3];
      out[0] = level(p & 31), out[1] = level((p >> 5) & 31), out[2] = level((p >> 10) & 31);
    }
  }
  const std::string path = (std::filesystem::path(RECORD_PICTURE_DIR) / name).string();
  ASSERT_TRUE(psx::debug::writeImageRgb24(path.c_str(), rgb.data(), width, height));
  std::printf("record picture: %s\n", path.c_str());
}

TEST_F(RecordSession, AtScaleOneTheRecordPictureIsTheChipsDisplayArea) {
  psx::test::ScopedSetting ires{"ires", "1"};
  ASSERT_TRUE(ires.ok());
  auto s = session();
  ASSERT_TRUE(s->boot()) << log.all();
  Game& game = *s->game();
  ASSERT_EQ(game.core.renderPath, psx::present::RenderPath::record);
  std::uint64_t checked = 0;
  for (int i = 0; i < kSteps; ++i) {
    s->step();
    psx::render::RenderState& state = *game.renderState;
    const psx::gpu::DisplayArea area = game.core.gpuDevice().displayArea();
    if (!area.enabled || !state.recordDrew) continue;
    const psx::render::RecordPicture pick = state.rasterizer->presentChoice();
    ASSERT_EQ(pick.scale, 1);
    ASSERT_EQ(pick.source.left, area.originX);
    ASSERT_EQ(pick.source.top, area.originY);
    ASSERT_EQ(pick.source.right - pick.source.left, area.width);
    ASSERT_EQ(pick.source.bottom - pick.source.top, area.height);
    psx::render::MappedTransfer m = state.rasterizer->download(pick);
    ASSERT_TRUE(m);
    const std::span<const std::uint16_t> vram = game.core.gpuDevice().vram();
    std::size_t bad = 0;
    std::string first;
    for (int y = 0; y < area.height; ++y) {
      for (int x = 0; x < area.width; ++x) {
        const std::uint16_t want = vram[std::size_t(area.originY + y) * psx::gpu::kVramWidth + std::size_t(area.originX + x)];
        const std::uint16_t got = pixelAt(m, area.width, x, y);
        if (got != want && bad++ == 0) first = fmt::format("step {} at {},{}: {:#06x} want {:#06x}", i + 1, x, y, got, want);
      }
    }
    ASSERT_EQ(bad, 0u) << first;
    ++checked;
    if (i + 1 == kSteps) writePicture(m, area.width, area.height, "demo_scale1.png");
  }
  // The scene's frames from the display's enabling on are all shown through the record path.
  EXPECT_GE(checked, 29u);
  EXPECT_GE(game.renderState->rasterizer->advances(), 29u);
  // At scale 1 no precise vertex places are needed; the title has no depth sites,
  // so the depth setting (on by default) gives no depth table.
  EXPECT_FALSE(game.core.vertexPlaces.tracking());
  EXPECT_EQ(game.mods.depth, 1u);
  EXPECT_EQ(game.depthTable(), nullptr);
  game.depthSites.entries.push_back({0x80010000, psx::present::DepthTest::plain, 0.0f});
  EXPECT_EQ(game.depthTable(), &game.depthSites);
  game.mods.depth = 0;
  EXPECT_EQ(game.depthTable(), nullptr);
  // The demo has no outline fonts: no atlas, no face colours.
  EXPECT_EQ(game.outline().atlas, nullptr);
  EXPECT_EQ(game.outline().faces, (std::array<std::uint32_t, 4>{}));
}

TEST_F(RecordSession, AtScaleFourFlatBlocksAreTheChipsPixelAndEdgesAreFiner) {
  psx::test::ScopedSetting ires{"ires", "4"};
  ASSERT_TRUE(ires.ok());
  auto s = session();
  ASSERT_TRUE(s->boot()) << log.all();
  Game& game = *s->game();
  for (int i = 0; i < kSteps; ++i) s->step();
  psx::render::RenderState& state = *game.renderState;
  ASSERT_TRUE(state.recordDrew);
  const psx::gpu::DisplayArea area = game.core.gpuDevice().displayArea();
  ASSERT_EQ(area.width, 320);
  ASSERT_EQ(area.height, 240);
  const psx::render::RecordPicture pick = state.rasterizer->presentChoice();
  ASSERT_EQ(pick.scale, 4);
  EXPECT_TRUE(game.core.vertexPlaces.tracking());
  ASSERT_EQ(pick.source.right - pick.source.left, 320);
  ASSERT_EQ(pick.source.bottom - pick.source.top, 240);
  psx::render::MappedTransfer m = state.rasterizer->download(pick);
  ASSERT_TRUE(m);
  constexpr int W = 320 * 4;
  const std::span<const std::uint16_t> vram = game.core.gpuDevice().vram();
  auto chip = [&](int x, int y) {
    return vram[std::size_t(area.originY + y) * psx::gpu::kVramWidth + std::size_t(area.originX + x)];
  };

  // A background pixel whose eight neighbours are the same fill lies wholly in the
  // fill at any scale: its whole block is the chip's pixel.
  int flat = 0, flatBad = 0, split = 0;
  std::string first;
  for (int y = 1; y + 1 < 240; ++y) {
    for (int x = 1; x + 1 < 320; ++x) {
      const std::uint16_t want = chip(x, y);
      bool interior = backgroundColour(want);
      for (int dy = -1; dy <= 1 && interior; ++dy) {
        for (int dx = -1; dx <= 1 && interior; ++dx) interior = chip(x + dx, y + dy) == want;
      }
      const std::uint16_t corner = pixelAt(m, W, 4 * x, 4 * y);
      bool uniform = true, equal = true;
      for (int i = 0; i < 16; ++i) {
        const std::uint16_t got = pixelAt(m, W, 4 * x + i % 4, 4 * y + i / 4);
        uniform = uniform && got == corner;
        equal = equal && got == want;
      }
      split += uniform ? 0 : 1;
      if (!interior) continue;
      ++flat;
      if (!equal && flatBad++ == 0) first = fmt::format("block {},{}: {:#06x} want {:#06x}", x, y, corner, want);
    }
  }
  // Most of the screen is background; the rest is the cube, the sprites and the text.
  EXPECT_GT(flat, 40000);
  EXPECT_EQ(flatBad, 0) << first;
  // The cube's slanted edges split blocks between the cube and the background.
  EXPECT_GT(split, 100);
  writePicture(m, W, 240 * 4, "demo_scale4.png");

  // The present image (what the window shows, 1280x960 here) is the scaled picture
  // whole: eight scanout lines of black, four present rows each, then the picture's
  // rows from the top.
  const std::vector<std::uint8_t> shown = [&] {
    gfx::Texture* texture = state.presentTexture();
    EXPECT_NE(texture, nullptr);
    const std::uint32_t w = gfx::textureWidth(texture), h = gfx::textureHeight(texture);
    EXPECT_EQ(w, 1280u);
    EXPECT_EQ(h, 960u);
    gfx::TransferBuffer* buffer = device.makeTransferBuffer(gfx::TransferUsage::download, w * h * 4);
    std::vector<std::uint8_t> out;
    {
      psx::render::MappedTransfer p = device.download(texture, {0, 0, 1280, 960}, buffer, "test readback");
      if (p) out.assign(p.data(), p.data() + std::size_t{w} * h * 4);
    }
    device.release(buffer);
    return out;
  }();
  ASSERT_EQ(shown.size(), 1280u * 960u * 4u);
  ASSERT_EQ(area.firstLine, 8);
  std::size_t bad = 0;
  std::string firstShown;
  for (int y = 0; y < 960 && bad == 0; ++y) {
    for (int x = 0; x < 1280; ++x) {
      std::array<std::uint8_t, 3> want{0, 0, 0};
      if (y >= 32) {
        const std::uint16_t p = pixelAt(m, W, x, y - 32);
        want = {level(p & 31), level((p >> 5) & 31), level((p >> 10) & 31)};
      }
      const std::uint8_t* got = &shown[(std::size_t(y) * 1280 + std::size_t(x)) * 4];
      if ((got[0] != want[0] || got[1] != want[1] || got[2] != want[2]) && bad++ == 0) {
        firstShown = fmt::format("present {},{}: {},{},{} want {},{},{}", x, y, got[0], got[1], got[2], want[0], want[1], want[2]);
      }
    }
  }
  EXPECT_EQ(bad, 0u) << firstShown;
}

}  // namespace

namespace {

// At a wide aspect the Game latches a widening plan for the record picture, drawn on
// a margin canvas that reserves twice the columns added on each side: 16:9 makes 320
// columns 428 (4/3 x 320 = 426.7, up to even), 54 on each side; 21:9 makes them 560
// (7/4 x 320), 120 on each side; Auto follows the output surface, so a 1920x1080 one
// gives 3 x 320 x 1920 / (4 x 1080) = 426.7, again 428. The title's widescreen owner
// latches the same plan for its projection. The background fill spans the display's
// whole width, so it fills the margins too.
class WideRecordSession : public RecordSession {
 protected:
  struct Case {
    const char* aspect;
    int width;
    const char* name;
    const char* plan;
  };

  void expectWidened(const Case& c) {
    SCOPED_TRACE(c.name);
    psx::test::ScopedSetting ires{"ires", "1"};
    psx::test::ScopedSetting aspect{"aspect", c.aspect};
    ASSERT_TRUE(ires.ok() && aspect.ok());
    const int plans = log.count(c.plan), widening = log.count("This plan WIDENS the projection.");
    auto s = session();
    ASSERT_TRUE(s->boot()) << log.all();
    Game& game = *s->game();
    for (int i = 0; i < kSteps; ++i) s->step();
    const int side = (c.width - 320) / 2;
    EXPECT_EQ(log.count(c.plan), plans + 1) << log.all();
    EXPECT_EQ(log.count("This plan WIDENS the projection."), widening + 1) << log.all();
    EXPECT_EQ(game.widePresentationWidth(), c.width);
    EXPECT_EQ(game.recordWidening().margin, 2 * side);
    psx::render::RenderState& state = *game.renderState;
    ASSERT_TRUE(state.recordDrew);
    // The program shows its two display buffers in turn: a canvas for each.
    ASSERT_EQ(state.rasterizer->canvases().size(), 2u);
    for (const auto& canvas : state.rasterizer->canvases()) EXPECT_EQ(canvas.shape.margin, 2 * side);
    const psx::render::RecordPicture pick = state.rasterizer->presentChoice();
    ASSERT_EQ(pick.source.right - pick.source.left, c.width);
    ASSERT_EQ(pick.source.bottom - pick.source.top, 240);
    psx::render::MappedTransfer m = state.rasterizer->download(pick);
    ASSERT_TRUE(m);
    const psx::gpu::DisplayArea area = game.core.gpuDevice().displayArea();
    const std::span<const std::uint16_t> vram = game.core.gpuDevice().vram();
    const std::size_t row = std::size_t(area.originY + 120) * psx::gpu::kVramWidth + std::size_t(area.originX);
    const std::uint16_t fill = vram[row];
    ASSERT_TRUE(backgroundColour(fill));
    for (const int x : {0, side - 1, side + 320, c.width - 1}) EXPECT_EQ(pixelAt(m, c.width, x, 120), fill) << x;
    // The display's own columns are the chip's.
    for (int x = 0; x < 320; ++x) ASSERT_EQ(pixelAt(m, c.width, side + x, 120), vram[row + std::size_t(x)]) << x;
    writePicture(m, c.width, 240, std::string("demo_") + c.name + ".png");
  }
};

// At 16:9 and 21:9 on the fixture's 4:3 surface.
TEST_F(WideRecordSession, AtSixteenAndTwentyOneByNineTheRecordPictureIsWidenedIntoItsMargins) {
  expectWidened({"1", 428, "16x9", "aspect=16:9 native presentation 320x240 -> presentation 428x240"});
  expectWidened({"2", 560, "21x9", "aspect=21:9 native presentation 320x240 -> presentation 560x240"});
}

// Auto on a 1920x1080 surface, set before the render device first looks at it.
TEST_F(WideRecordSession, AtAutoOnAWideSurfaceTheRecordPictureIsWidenedIntoItsMargins) {
  psx::test::ScopedSetting surface{"VARNELT_PRESENT_SINK", "1920x1080"};
  ASSERT_TRUE(surface.ok());
  expectWidened({"3", 428, "auto", "aspect=match-sink native presentation 320x240 -> presentation 428x240"});
}

}  // namespace

namespace {

// Every record picture of the demo's scene at scale 4, as a digest of its console
// pixels, against digests taken from the record shaders before they were reworked for
// speed: the faster shaders must draw the same pictures. Set
// TVL_RECORD_DIGESTS_OUT to a file to write this run's digests instead of comparing.
std::uint64_t pictureDigest(const psx::render::MappedTransfer& m, std::size_t bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < bytes; ++i) h = (h ^ m.data()[i]) * 0x100000001b3ull;
  return h;
}

std::vector<std::string> scaleFourDigests(psx::host::TitleSession& s, const char* tag) {
  Game& game = *s.game();
  std::vector<std::string> out;
  for (int i = 0; i < kSteps; ++i) {
    s.step();
    psx::render::RenderState& state = *game.renderState;
    if (!game.core.gpuDevice().displayArea().enabled || !state.recordDrew) continue;
    const psx::render::RecordPicture pick = state.rasterizer->presentChoice();
    psx::render::MappedTransfer m = state.rasterizer->download(pick);
    if (!m) continue;
    const std::size_t bytes = std::size_t(pick.source.right - pick.source.left) * std::size_t(pick.scale) *
                              std::size_t(pick.source.bottom - pick.source.top) * std::size_t(pick.scale) * 2;
    out.push_back(fmt::format("{} step {} {}x{} at {}: {:016x}", tag, i + 1, pick.source.right - pick.source.left,
                              pick.source.bottom - pick.source.top, pick.scale, pictureDigest(m, bytes)));
  }
  return out;
}

TEST_F(RecordSession, AtScaleFourThePicturesAreThoseOfTheReference) {
  std::vector<std::string> got;
  for (const char* aspect : {"0", "1"}) {
    psx::test::ScopedSetting ires{"ires", "4"};
    psx::test::ScopedSetting wide{"aspect", aspect};
    ASSERT_TRUE(ires.ok() && wide.ok());
    auto s = session();
    ASSERT_TRUE(s->boot()) << log.all();
    const std::vector<std::string> digests = scaleFourDigests(*s, aspect[0] == '0' ? "4:3" : "16:9");
    got.insert(got.end(), digests.begin(), digests.end());
  }
  ASSERT_GE(got.size(), 58u);
  if (const char* out = std::getenv("TVL_RECORD_DIGESTS_OUT")) {
    std::FILE* f = std::fopen(out, "w");
    ASSERT_NE(f, nullptr) << out;
    for (const std::string& line : got) std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
    return;
  }
  std::vector<std::string> want;
  std::FILE* f = std::fopen(RECORD_DIGESTS, "r");
  ASSERT_NE(f, nullptr) << RECORD_DIGESTS;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    if (!l.empty()) want.push_back(l);
  }
  std::fclose(f);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]);
}

}  // namespace

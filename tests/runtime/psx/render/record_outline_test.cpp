// Outline text through the record path: a line of a synthetic 4-bit VRAM font,
// drawn by the GPU chip as raw-texture sprites and marked as text of that font,
// is re-drawn at scale 4 from DejaVu Sans glyph fields. The edges are finer than
// the bitmap's texels and only the font's two colours appear. The picture goes to
// the test's output folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <list>
#include <set>
#include <thread>
#include <vector>

#include "runtime/psx/input/glyphs.h"
#include "runtime/psx/platform/image_write.h"
#include "runtime/psx/present/outline_text.h"
#include "runtime/psx/render/render_state.h"
#include "tests/runtime/psx/render/render_support.h"

namespace psx::render {
namespace {

using psx::present::OutlineFont;
using psx::present::OutlineGlyph;

constexpr const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr int kScale = 4;
constexpr int kCellW = 8, kCellH = 10;  // a 6x8 letter with one texel of space around it
constexpr int kFontX = 768, kFontY = 64;  // VRAM words; the 4-bit page at x 768 (page 12)
constexpr int kClutY = 500;
constexpr int kLineX = 40, kLineY = 100;
constexpr std::uint16_t kInk = 0x7FFF, kPaper = 0x0421;

struct Letter {
  char c;
  const char* rows[8];
};
constexpr Letter kLetters[] = {
    {'V', {"#....#", "#....#", "#....#", ".#..#.", ".#..#.", ".#..#.", "..##..", "..##.."}},
    {'A', {"..##..", ".#..#.", "#....#", "#....#", "######", "#....#", "#....#", "#....#"}},
    {'N', {"#....#", "##...#", "#.#..#", "#.#..#", "#..#.#", "#..#.#", "#...##", "#....#"}},
};

constexpr std::uint32_t xy(int x, int y) {
  return (static_cast<std::uint32_t>(y) << 16) | (static_cast<std::uint32_t>(x) & 0xFFFF);
}

// Every packet draws text of font 0.
class AllText : public psx::present::OutlineGlyphs {
 public:
  std::optional<std::uint16_t> classify(std::uint32_t) const override { return 0x100; }
};

TEST(RecordOutline, ALineOfFontTextIsDrawnFromGlyphFieldsAtScaleFour) {
  ASSERT_TRUE(std::filesystem::exists(kDejaVu)) << "scripts/setup installs fonts-dejavu-core";
  testing::RenderEnv env;
  testing::ScopedSetting sink{"VARNELT_PRESENT_SINK", "640x480"};
  testing::FakeOwner owner;
  owner.ires = kScale;
  RenderDevice device;
  RenderState state{owner, device};
  psx::gpu::GpuDevice& gpu = owner.gpu;

  // The font: palette index 1 is ink; the CLUT maps 0 to transparent, 1 to white.
  std::vector<OutlineGlyph> cells;
  std::vector<std::uint16_t> words(std::size_t(std::size(kLetters)) * kCellW / 4 * kCellH, 0);
  const int rowWords = int(std::size(kLetters)) * kCellW / 4;
  for (int i = 0; i < int(std::size(kLetters)); ++i) {
    cells.push_back({static_cast<std::uint16_t>(i * kCellW), 0, kCellW, kCellH, kLetters[i].c});
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 6; ++x) {
        if (kLetters[i].rows[y][x] != '#') continue;
        const int tx = i * kCellW + 1 + x, ty = 1 + y;
        words[std::size_t(ty) * rowWords + tx / 4] |= static_cast<std::uint16_t>(1 << (tx % 4 * 4));
      }
    }
  }
  gpu.loadImage({kFontX, kFontY, rowWords, kCellH}, words, 0);
  std::vector<std::uint16_t> clut(16, 0);
  clut[1] = kInk;
  gpu.loadImage({0, kClutY, 16, 1}, clut, 0);
  OutlineFont font;
  font.x = kFontX;
  font.y = kFontY;
  font.regularFont = "DejaVuSans.ttf";
  font.glyphs = cells;

  auto send = [&](std::initializer_list<std::uint32_t> ws) {
    for (std::uint32_t w : ws) gpu.gp0(w, {});
  };
  gpu.gp1(0x08000001, 0);  // 320 wide, 15-bit
  send({0xE3000000, 0xE4000000u | (239u << 10) | 319u, 0xE5000000, 0x02000000u | 0x080808u, xy(0, 0), xy(320, 240)});
  std::list<psx::present::FrameRecord> records;
  auto build = [&] {
    records.emplace_back();
    gpu.sealRecord(records.back());
    owner.frames.current = &records.back();
    state.buildDisplay({0, 0, 320, 240}, {});
  };
  build();

  // "VAN" as raw-texture 4-bit sprites of the font's cells.
  const std::uint32_t clutWord = (kClutY << 6);
  send({0xE1000000u | (kFontX / 64)});
  for (int i = 0; i < 3; ++i) {
    const auto u = static_cast<std::uint32_t>(i * kCellW);
    send({0x65000000, xy(kLineX + i * kCellW, kLineY), (clutWord << 16) | (std::uint32_t{kFontY % 256} << 8) | u,
          xy(kCellW, kCellH)});
  }
  records.emplace_back();
  gpu.sealRecord(records.back());
  psx::present::FrameRecord& line = records.back();

  // The worker builds the three fields; the record's sprites are marked as font 0.
  psx::present::OutlineText text([](std::string_view asset) { return asset == "DejaVuSans.ttf" ? std::string(kDejaVu) : ""; });
  const AllText classifier;
  const psx::input::GlyphSet glyphs;
  const std::span<const OutlineFont> fonts(&font, 1);
  auto covered = [&](int glyph) {
    const psx::present::OutlineAtlas* a = text.atlas();
    return a && a->indexPixels[std::size_t(glyph * kCellW + 1) * 8 + std::size_t(a->indexWidth) * 8 + 3] == 255;
  };
  bool ready = false;
  for (int i = 0; i < 5000 && !ready; ++i) {
    psx::present::markGlyphs(fonts, &classifier, line.entries, text, gpu.vram(), glyphs);
    ready = covered(0) && covered(1) && covered(2);
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(ready);
  owner.outlineUse.atlas = text.atlas();
  owner.frames.current = &line;
  state.buildDisplay({0, 0, 320, 240}, {});
  ASSERT_TRUE(state.recordDrew);

  const RecordPicture& pick = state.rasterizer->presentChoice();
  ASSERT_EQ(pick.scale, kScale);
  const int lineW = 3 * kCellW * kScale, lineH = kCellH * kScale;
  const RecordPicture area{pick.texture, {kLineX, kLineY, kLineX + 3 * kCellW, kLineY + kCellH},
                           {kLineX, kLineY, kLineX + 3 * kCellW, kLineY + kCellH}, kScale};
  MappedTransfer m = state.rasterizer->download(area);
  ASSERT_TRUE(m);
  auto at = [&](int x, int y) {
    const std::size_t i = (std::size_t(y) * lineW + std::size_t(x)) * 2;
    return static_cast<std::uint16_t>(m.data()[i] | (m.data()[i + 1] << 8));
  };

  // Only the background and the ink: a sprite's transparent texels leave the background.
  std::set<std::uint16_t> colours;
  for (int y = 0; y < lineH; ++y) {
    for (int x = 0; x < lineW; ++x) colours.insert(static_cast<std::uint16_t>(at(x, y) & 0x7FFF));
  }
  EXPECT_EQ(colours, (std::set<std::uint16_t>{kPaper, kInk}));
  // Ink where both the bitmap and the outline letters are solid: the V's left arm
  // at its top, the N's two stems halfway down.
  EXPECT_EQ(at((1) * kScale + 2, (2) * kScale + 2) & 0x7FFF, kInk);
  EXPECT_EQ(at((2 * kCellW + 1) * kScale + 2, (5) * kScale + 2) & 0x7FFF, kInk);
  EXPECT_EQ(at((2 * kCellW + 6) * kScale + 2, (4) * kScale + 2) & 0x7FFF, kInk);
  // Paper inside the A's counter and between the V's arms.
  EXPECT_EQ(at((kCellW + 3) * kScale + 2, (3) * kScale + 2) & 0x7FFF, kPaper);
  EXPECT_EQ(at((3) * kScale + 2, (2) * kScale + 2) & 0x7FFF, kPaper);

  // Clean edges: the V's left arm moves right by single screen pixels from row to
  // row, where the bitmap moves by whole four-pixel texels (columns 1, 2 and 3).
  std::set<int> edges;
  for (int y = 2 * kScale; y < 8 * kScale; ++y) {
    for (int x = 0; x < kCellW * kScale / 2; ++x) {
      if ((at(x, y) & 0x7FFF) == kInk) {
        edges.insert(x);
        break;
      }
    }
  }
  EXPECT_GE(edges.size(), 6u);
  for (int e : edges) EXPECT_GE(e, kScale) << "ink left of the bitmap's first column";

  std::vector<std::uint8_t> rgb(std::size_t(lineW) * lineH * 3);
  for (int y = 0; y < lineH; ++y) {
    for (int x = 0; x < lineW; ++x) {
      const std::uint16_t p = at(x, y);
      for (int c = 0; c < 3; ++c) rgb[(std::size_t(y) * lineW + x) * 3 + c] = static_cast<std::uint8_t>(((p >> (5 * c)) & 31) * 255 / 31);
    }
  }
  const std::string path = (std::filesystem::path(RECORD_OUTLINE_DIR) / "outline_line_scale4.png").string();
  ASSERT_TRUE(psx::debug::writeImageRgb24(path.c_str(), rgb.data(), lineW, lineH));
  std::printf("outline line: %s\n", path.c_str());
  EXPECT_EQ(device.gpu().validationErrors(), 0u) << device.gpu().lastValidationError();
}

}  // namespace
}  // namespace psx::render

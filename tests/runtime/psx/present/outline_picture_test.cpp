// A synthetic 4-bit font in VRAM and DejaVu Sans give an atlas with sharp glyphs
// at the right tiles. The test writes the atlas and a line of the text drawn at
// scale 4 (sampled the way the record shader samples the atlas) as pictures and
// prints their paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "runtime/psx/input/glyphs.h"
#include "runtime/psx/platform/image_write.h"
#include "runtime/psx/present/outline_text.h"

namespace psx::present {
namespace {

constexpr const char* kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr int kScale = 4;

// 5x7 block letters, one string per row; '#' is palette index 1.
struct Letter {
  char c;
  const char* rows[7];
};
constexpr Letter kLetters[] = {
    {'T', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}},
    {'V', {"#...#", "#...#", "#...#", "#...#", ".#.#.", ".#.#.", "..#.."}},
    {'O', {".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'L', {"#....", "#....", "#....", "#....", "#....", "#....", "#####"}},
};
constexpr int kCellW = 7, kCellH = 9;  // one texel of space around each letter

struct Font {
  std::vector<OutlineGlyph> glyphs;
  OutlineFont font;
};

Font makeFont(std::vector<std::uint16_t>& vram) {
  Font f;
  f.font.x = 768;
  f.font.y = 64;
  f.font.depth = 0;
  f.font.regularFont = "DejaVuSans.ttf";
  for (int i = 0; i < int(std::size(kLetters)); ++i) {
    const std::uint16_t gx = static_cast<std::uint16_t>(i * kCellW);
    f.glyphs.push_back({gx, 0, kCellW, kCellH, kLetters[i].c});
    for (int y = 0; y < 7; ++y) {
      for (int x = 0; x < 5; ++x) {
        if (kLetters[i].rows[y][x] != '#') continue;
        const int tx = gx + 1 + x, ty = 1 + y;
        std::uint16_t& w = vram[std::size_t(f.font.y + ty) * 1024 + f.font.x + tx / 4];
        w |= static_cast<std::uint16_t>(1 << (tx % 4 * 4));
      }
    }
  }
  f.font.glyphs = f.glyphs;
  return f;
}

int fieldByte(const OutlineAtlas& a, int x, int y, int ch = 0) {
  return a.fieldPixels[(std::size_t(y) * a.fieldWidth + x) * 4 + ch];
}

// The filtered field at (x, y) in field pixels, texel centres at +0.5.
double sampleField(const OutlineAtlas& a, double x, double y) {
  const double sx = x - 0.5, sy = y - 0.5;
  const int x0 = int(std::floor(sx)), y0 = int(std::floor(sy));
  const double fx = sx - x0, fy = sy - y0;
  auto px = [&](int xx, int yy) {
    xx = std::clamp(xx, 0, a.fieldWidth - 1);
    yy = std::clamp(yy, 0, a.fieldHeight - 1);
    return fieldByte(a, xx, yy) / 255.0;
  };
  return (px(x0, y0) * (1 - fx) + px(x0 + 1, y0) * fx) * (1 - fy) +
         (px(x0, y0 + 1) * (1 - fx) + px(x0 + 1, y0 + 1) * fx) * fy;
}

TEST(OutlinePicture, SyntheticFontAndDejaVuGiveSharpGlyphs) {
  ASSERT_TRUE(std::filesystem::exists(kDejaVuSans)) << "scripts/setup installs fonts-dejavu-core";
  std::vector<std::uint16_t> vram(1024 * 512, 0);
  const Font f = makeFont(vram);
  OutlineText text([](std::string_view asset) { return asset == "DejaVuSans.ttf" ? std::string(kDejaVuSans) : ""; });
  const std::vector<std::vector<bool>> marks = {std::vector<bool>(f.glyphs.size(), true)};
  const std::span<const OutlineFont> fonts(&f.font, 1);
  auto covered = [&](int glyph) {
    const OutlineAtlas* a = text.atlas();
    return a && a->indexPixels[std::size_t(glyph * kCellW) * 8 + 3] == 255;
  };
  bool done = false;
  for (int i = 0; i < 5000 && !done; ++i) {
    text.drew(fonts, marks, vram, psx::input::GlyphSet{});
    done = covered(0) && covered(1) && covered(2) && covered(3);
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(done);
  const OutlineAtlas& a = *text.atlas();

  // Tiles: 7x9 cells are 30x38 slots, so glyph i's tile starts at (1 + 30 i, 1), and
  // its ink box (texels 1..6 x 1..8) covers field pixels 4..24 x 4..32 of the tile.
  auto inside = [&](int glyph, int x, int y) { return fieldByte(a, 1 + 30 * glyph + x, 1 + y) >= 128; };
  // T: the bar's middle and the stem's foot are ink; the ink box's lower corners are not.
  EXPECT_TRUE(inside(0, 14, 5));
  EXPECT_TRUE(inside(0, 14, 31));
  EXPECT_FALSE(inside(0, 5, 31));
  EXPECT_FALSE(inside(0, 23, 31));
  // V: the top corners are ink, the middle of the top edge is not; the point is.
  EXPECT_TRUE(inside(1, 5, 5));
  EXPECT_TRUE(inside(1, 23, 5));
  EXPECT_FALSE(inside(1, 14, 5));
  EXPECT_TRUE(inside(1, 14, 31));
  // O: the ring's left and top are ink, the counter is not.
  EXPECT_TRUE(inside(2, 5, 18));
  EXPECT_TRUE(inside(2, 14, 5));
  EXPECT_FALSE(inside(2, 14, 18));
  // L: the stem and the foot's far end are ink; the upper right is not.
  EXPECT_TRUE(inside(3, 5, 10));
  EXPECT_TRUE(inside(3, 23, 31));
  EXPECT_FALSE(inside(3, 20, 10));
  // Outside every ink box: the tiles' margins stay outside.
  for (int g = 0; g < 4; ++g) {
    EXPECT_FALSE(inside(g, 0, 18)) << g;
    EXPECT_FALSE(inside(g, 27, 18)) << g;
  }

  // "VOLT" drawn at scale 4 from the atlas as the record shader samples it: per
  // screen pixel the texel and its sub-texel fraction pick a field position.
  const char* word = "VOLT";
  const int glyphOf[4] = {1, 2, 3, 0};
  const int outW = 4 * kCellW * kScale, outH = kCellH * kScale;
  std::vector<std::uint8_t> smooth(std::size_t(outW) * outH * 3, 0), blocky(smooth.size(), 0);
  for (int Y = 0; Y < outH; ++Y) {
    for (int X = 0; X < outW; ++X) {
      const int letter = X / (kCellW * kScale);
      const int u = glyphOf[letter] * kCellW + (X % (kCellW * kScale)) / kScale, v = Y / kScale;
      const int fu = ((X % kScale) * 256 + 128) / kScale, fv = ((Y % kScale) * 256 + 128) / kScale;
      const std::uint8_t* e = &a.indexPixels[(std::size_t(v) * a.indexWidth + u) * 8];
      const int fx = e[4] | e[5] << 8, fy = e[6] | e[7] << 8;
      const bool in = sampleField(a, fx + fu / 256.0 * a.fieldScale, fy + fv / 256.0 * a.fieldScale) >= 0.5;
      const std::uint16_t word16 = vram[std::size_t(f.font.y + v) * 1024 + f.font.x + u / 4];
      const bool bit = ((word16 >> (u % 4 * 4)) & 15) != 0;
      for (int c = 0; c < 3; ++c) {
        smooth[(std::size_t(Y) * outW + X) * 3 + c] = in ? 255 : 24;
        blocky[(std::size_t(Y) * outW + X) * 3 + c] = bit ? 255 : 24;
      }
    }
  }
  (void)word;
  // Clean edges: the V's left stroke moves right by single screen pixels from row
  // to row, where the bitmap moves in whole 4-pixel texels.
  std::set<int> smoothEdges, blockyEdges;
  for (int Y = kScale; Y < 8 * kScale; ++Y) {
    for (int X = 0; X < kCellW * kScale; ++X) {
      if (smooth[(std::size_t(Y) * outW + X) * 3] == 255) {
        smoothEdges.insert(X);
        break;
      }
    }
    for (int X = 0; X < kCellW * kScale; ++X) {
      if (blocky[(std::size_t(Y) * outW + X) * 3] == 255) {
        blockyEdges.insert(X);
        break;
      }
    }
  }
  EXPECT_EQ(blockyEdges.size(), 3u);  // texel columns 1, 2 and 3
  EXPECT_GE(smoothEdges.size(), 6u);

  // The pictures: the field atlas's used part (distance as grey) and the line at
  // scale 4, bitmap above, outline text below.
  const int atlasW = 1 + 30 * 4 + 1;
  std::vector<std::uint8_t> atlasRgb(std::size_t(atlasW) * a.fieldHeight * 3);
  for (int y = 0; y < a.fieldHeight; ++y) {
    for (int x = 0; x < atlasW; ++x) {
      for (int c = 0; c < 3; ++c) atlasRgb[(std::size_t(y) * atlasW + x) * 3 + c] = fieldByte(a, x, y, c);
    }
  }
  std::vector<std::uint8_t> line(blocky);
  line.insert(line.end(), smooth.begin(), smooth.end());
  const std::filesystem::path dir = OUTLINE_PICTURE_DIR;
  const std::string atlasPath = (dir / "atlas.png").string(), linePath = (dir / "line_scale4.png").string();
  ASSERT_TRUE(debug::writeImageRgb24(atlasPath.c_str(), atlasRgb.data(), atlasW, a.fieldHeight));
  ASSERT_TRUE(debug::writeImageRgb24(linePath.c_str(), line.data(), outW, 2 * outH));
  std::printf("outline pictures: %s %s\n", atlasPath.c_str(), linePath.c_str());
}

}  // namespace
}  // namespace psx::present

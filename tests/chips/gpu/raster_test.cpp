// Pixel pipeline: texturing through the CLUT, the texture window, blending, the mask
// bit, dithering, sprites, the drawing area and offset, interlaced drawing.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/chips/gpu/fixture.h"
#include "tests/support/gpu_hooks_stub.h"

namespace gpu_test {
namespace {

using Picture = std::vector<std::string>;

constexpr std::uint16_t rgb15(int r, int g, int b) { return static_cast<std::uint16_t>(r | (g << 5) | (b << 10)); }

class Raster : public GpuFixture {
 protected:
  // Texture page 4 (x 256, y 0); CLUT at (0, 480): word (480 << 6) | 0.
  static constexpr std::uint32_t kPage = 4;
  static constexpr std::uint32_t kClut = 480u << 6;
  static constexpr std::uint16_t kRed = rgb15(31, 0, 0), kGreen = rgb15(0, 31, 0);
  static constexpr std::uint16_t kBlueMasked = rgb15(0, 0, 31) | 0x8000;

  void SetUp() override {
    GpuFixture::SetUp();
    // CLUT: 0 transparent, 1 red, 2 green, 3 blue with bit 15; 255 = white.
    std::vector<std::uint16_t> clut(256, 0);
    clut[1] = kRed, clut[2] = kGreen, clut[3] = kBlueMasked, clut[255] = 0x7FFF;
    upload(0, 480, 256, 1, clut);
  }

  // Raw textured 4 x 1 sprite at (x, y) from texel (u, v) under the page of E1h `page`.
  void rawSprite(std::uint32_t page, int x, int y, int w, int h, std::uint32_t u = 0, std::uint32_t v = 0,
                 std::uint32_t clut = kClut) {
    gp0({0xE1000000 | page, 0x65808080, xy(x, y), u | (v << 8) | (clut << 16), xy(w, h)});
  }
};

TEST_F(Raster, EachTextureDepthReadsItsTexelsAndPalette) {
  // Texel row 0 of the page at x 256: as 4-bit indices 0,1,2,3; as 8-bit 0x10,0x32.
  upload(256, 0, 2, 1, {0x3210, 0x0201});
  // 15-bit page texels at (256, 1): red, transparent 0, masked blue.
  upload(256, 1, 3, 1, {kRed, 0, kBlueMasked});
  struct Case {
    const char* name;
    std::uint32_t depth;
    std::uint32_t v;
    std::vector<std::uint16_t> expect;  // 0xDEAD where a transparent texel leaves the background
  };
  const Case cases[] = {
      {"4-bit", 0, 0, {0xDEAD, kRed, kGreen, kBlueMasked}},
      {"8-bit", 1, 0, {0xDEAD /*0x10*/, 0xDEAD /*0x32*/, kRed, kGreen}},
      {"15-bit", 2, 1, {kRed, 0xDEAD, kBlueMasked, 0xDEAD}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int x = 0; x < 4; ++x) px(10 + x, 10) = 0xDEAD;
    rawSprite(kPage | (c.depth << 7), 10, 10, 4, 1, 0, c.v);
    std::vector<std::uint16_t> got;
    for (int x = 0; x < 4; ++x) got.push_back(px(10 + x, 10));
    EXPECT_EQ(got, c.expect);
  }
}

TEST_F(Raster, EightBitIndicesReachTheWholePalette) {
  upload(256, 2, 1, 1, {0xFF01});  // indices 0x01 then 0xFF
  rawSprite(kPage | (1u << 7), 0, 20, 2, 1, 0, 2);
  EXPECT_EQ(px(0, 20), kRed);
  EXPECT_EQ(px(1, 20), 0x7FFF);
}

TEST_F(Raster, TheClutCacheHoldsThePaletteItDrewWith) {
  upload(256, 0, 1, 1, {0x0001});
  rawSprite(kPage, 0, 30, 1, 1);
  EXPECT_EQ(chip().clutKey, kClut);
  EXPECT_EQ(chip().clutCache[1], kRed);
  // A new palette uploaded at the same place is used by the next draw.
  upload(1, 480, 1, 1, {kGreen});
  rawSprite(kPage, 1, 30, 1, 1);
  EXPECT_EQ(px(1, 30), kGreen);
  EXPECT_EQ(chip().clutKey, kClut);
  gp0({0x01000000});
  EXPECT_EQ(chip().clutKey, 0xFFFFFFFFu);
  // The key carries the depth: the same CLUT word at 8-bit is another key.
  rawSprite(kPage | (1u << 7), 2, 30, 1, 1);
  EXPECT_EQ(chip().clutKey, (1u << 16) | kClut);
}

TEST_F(Raster, ThePaletteCacheOutlivesFillsAndServesFourBitDrawsFromAnEightBitLoad) {
  // Texel 0x0001 at (256, 12) is index 1 at 4 and at 8 bits. Palette kClut is at
  // (0, 480) with entry 1 red; palette kClut + 1 is at (16, 480).
  upload(256, 12, 1, 1, {0x0001});
  const std::uint16_t kBlue = rgb15(0, 0, 31);
  enum Change { kFillRow, kPokeEntry, kNothing };
  struct Case {
    const char* name;
    std::uint32_t firstDepth, firstClut;
    Change change;  // a fill of entries 0-15 with blue, or entry 1 made green behind the chip's back
    std::uint32_t secondDepth, secondClut;
    std::uint16_t second;      // what the second draw shows
    std::uint16_t afterFlush;  // the same draw after GP0 01h: the palette now in VRAM
  };
  const Case cases[] = {
      {"fill over a 4-bit palette", 0, kClut, kFillRow, 0, kClut, kRed, kBlue},
      {"fill over an 8-bit palette", 1, kClut, kFillRow, 1, kClut, kRed, kBlue},
      {"8-bit load serves a 4-bit draw", 1, kClut, kPokeEntry, 0, kClut, kRed, kGreen},
      {"4-bit load does not serve an 8-bit draw", 0, kClut, kPokeEntry, 1, kClut, kGreen, kGreen},
      {"8-bit load does not serve another palette", 1, kClut, kNothing, 0, kClut + 1, kGreen, kGreen},
  };
  int y = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint16_t> clut(256, 0);
    clut[1] = kRed, clut[17] = kGreen;
    upload(0, 480, 256, 1, clut);
    gp0({0x01000000});
    rawSprite(kPage | (c.firstDepth << 7), 0, y, 1, 1, 0, 12, c.firstClut);
    EXPECT_EQ(px(0, y), kRed);
    if (c.change == kFillRow) gp0({0x02FF0000, xy(0, 480), xy(16, 1)});
    if (c.change == kPokeEntry) px(1, 480) = kGreen;
    rawSprite(kPage | (c.secondDepth << 7), 1, y, 1, 1, 0, 12, c.secondClut);
    EXPECT_EQ(px(1, y), c.second);
    EXPECT_EQ(chip().clutKey, (c.secondDepth << 16) | c.secondClut);
    gp0({0x01000000});
    rawSprite(kPage | (c.secondDepth << 7), 2, y, 1, 1, 0, 12, c.secondClut);
    EXPECT_EQ(px(2, y), c.afterFlush);
    ++y;
  }
}

TEST_F(Raster, ModulationScalesTexelsBy128AndClamps) {
  upload(256, 3, 1, 1, {rgb15(31, 16, 2)});
  struct Case {
    std::uint32_t colour;
    std::uint16_t expect;
  };
  const Case cases[] = {
      {0x808080, rgb15(31, 16, 2)},  // 128 is neutral
      {0x404040, rgb15(15, 8, 1)},   // half
      {0xFF00FF, rgb15(31, 0, 3)},   // doubled, clamped at 31
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.colour);
    gp0({0xE1000000 | kPage | (2u << 7), 0x64000000 | c.colour, xy(40, 40), 3u << 8, xy(1, 1)});
    EXPECT_EQ(px(40, 40), c.expect);
  }
}

TEST_F(Raster, TexturedPolygonInterpolatesTexelsAcrossTheSpan) {
  // 15-bit page texels u 0..3 on row 4 hold 1..4; a textured quad maps them 1:1.
  upload(256, 4, 4, 1, {1, 2, 3, 4});
  const std::uint32_t page = kPage | (2u << 7);
  gp0({0x2D000000, xy(50, 50), 0 | (4u << 8), xy(54, 50), 4 | (4u << 8) | (page << 16), xy(50, 51), 0 | (5u << 8),
       xy(54, 51), 4 | (5u << 8)});
  EXPECT_EQ(px(50, 50), 1);
  EXPECT_EQ(px(51, 50), 2);
  EXPECT_EQ(px(52, 50), 3);
  EXPECT_EQ(px(53, 50), 4);
  EXPECT_EQ(px(54, 50), 0);  // no last column
  EXPECT_EQ(chip().texDepth, 2u);  // the polygon's page attribute took effect
}

TEST_F(Raster, TextureWindowRepeatsAndOffsetsTexels) {
  std::vector<std::uint16_t> row(16);
  for (int u = 0; u < 16; ++u) row[u] = static_cast<std::uint16_t>(u + 1);
  upload(256, 6, 16, 1, row);
  // Mask x 1 (8 texels), offset x 1: u becomes (u AND NOT 8) OR 8.
  gp0({0xE2000000 | 1u | (1u << 10)});
  rawSprite(kPage | (2u << 7), 0, 60, 16, 1, 0, 6);
  for (int x = 0; x < 16; ++x) EXPECT_EQ(px(x, 60), ((x & 7) | 8) + 1) << "x " << x;
  // Mask x 2 with offset 0 clears bit 4 of u: u 16..23 reads 0..7.
  gp0({0xE2000000 | 2u});
  rawSprite(kPage | (2u << 7), 0, 61, 4, 1, 16, 6);
  for (int x = 0; x < 4; ++x) EXPECT_EQ(px(x, 61), x + 1) << "x " << x;
}

TEST_F(Raster, FourBlendModesPerChannelWithClamping) {
  // Odd channels tell (B + F) / 2 from B / 2 + F / 2.
  const std::uint16_t bg = rgb15(21, 30, 5);
  const std::uint32_t fg = 0x484848;  // 9 in every channel
  struct Case {
    std::uint32_t mode;
    std::uint16_t expect;
  };
  const Case cases[] = {
      {0, rgb15(15, 19, 7)},   // (B + F) / 2
      {1, rgb15(30, 31, 14)},  // B + F, clamped
      {2, rgb15(12, 21, 0)},   // B - F, clamped at 0
      {3, rgb15(23, 31, 7)},   // B + F / 4
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    px(70, 70) = bg;
    gp0({0xE1000000 | (c.mode << 5), 0x62000000 | fg, xy(70, 70), xy(1, 1)});
    EXPECT_EQ(px(70, 70), c.expect);
    // The same through a polygon, a line and a 1x1 sprite.
    px(71, 70) = bg;
    gp0({0x22000000 | fg, xy(71, 70), xy(72, 70), xy(71, 71)});
    EXPECT_EQ(px(71, 70), c.expect);
    px(72, 70) = bg;
    gp0({0x42000000 | fg, xy(72, 70), xy(72, 70)});
    EXPECT_EQ(px(72, 70), c.expect);
    px(73, 70) = bg;
    gp0({0x6A000000 | fg, xy(73, 70)});
    EXPECT_EQ(px(73, 70), c.expect);
  }
}

TEST_F(Raster, TexturesBlendOnlyWhereTexelBit15IsSet) {
  upload(256, 7, 2, 1, {rgb15(8, 8, 8), rgb15(8, 8, 8) | 0x8000});
  px(80, 80) = rgb15(10, 10, 10);
  px(81, 80) = rgb15(10, 10, 10);
  gp0({0xE1000000 | kPage | (2u << 7) | (1u << 5), 0x67000000, xy(80, 80), 7u << 8, xy(2, 1)});
  EXPECT_EQ(px(80, 80), rgb15(8, 8, 8));                // opaque texel replaces
  EXPECT_EQ(px(81, 80), rgb15(18, 18, 18) | 0x8000);    // B + F, bit 15 kept
}

TEST_F(Raster, MaskBitIsSetAndRefusesOverwrites) {
  struct Case {
    const char* name;
    std::uint32_t e6;
    std::uint16_t before;
    std::uint16_t expect;
  };
  const Case cases[] = {
      {"no mask: overwrite", 0, 0x8001, 0x7FFF},
      {"set: new pixel gets bit 15", 1, 0x0001, 0xFFFF},
      {"check: masked pixel kept", 2, 0x8001, 0x8001},
      {"check: unmasked pixel drawn", 2, 0x0001, 0x7FFF},
      {"set and check", 3, 0x0001, 0xFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gp0({0xE6000000 | c.e6});
    // Sprite, triangle and line each at their own pixel.
    for (int x = 90; x < 93; ++x) px(x, 90) = c.before;
    gp0({0x68FFFFFF, xy(90, 90)});
    gp0({0x20FFFFFF, xy(91, 90), xy(92, 90), xy(91, 91)});
    gp0({0x40FFFFFF, xy(92, 90), xy(92, 90)});
    EXPECT_EQ(px(90, 90), c.expect);
    EXPECT_EQ(px(91, 90), c.expect);
    EXPECT_EQ(px(92, 90), c.expect);
  }
}

TEST_F(Raster, DitherAppliesToShadedPolygonsOnly) {
  // Every vertex at 128: the ordered dither adds -4..3 before the cut to 5 bits.
  const std::vector<std::vector<int>> dithered = {
      {15, 16, 15, 16}, {16, 15, 16, 15}, {15, 16, 15, 16}, {16, 15, 16, 15}};
  gp0({0xE1000200});  // dither on
  gp0({0x38808080, xy(0, 100), 0x808080, xy(4, 100), 0x808080, xy(0, 104), 0x808080, xy(4, 104)});
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) EXPECT_EQ(px(x, 100 + y) & 31, dithered[y][x]) << x << "," << y;
  }
  // Flat polygons and sprites are not dithered.
  gp0({0x28808080, xy(8, 100), xy(12, 100), xy(8, 104), xy(12, 104)});
  gp0({0x60808080, xy(16, 100), xy(4, 4)});
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(px(8 + x, 100 + y), rgb15(16, 16, 16));
      EXPECT_EQ(px(16 + x, 100 + y), rgb15(16, 16, 16));
    }
  }
  // Dither off: the shaded quad comes out flat.
  gp0({0xE1000000});
  gp0({0x38808080, xy(0, 100), 0x808080, xy(4, 100), 0x808080, xy(0, 104), 0x808080, xy(4, 104)});
  EXPECT_EQ(px(0, 100), rgb15(16, 16, 16));
}

TEST_F(Raster, FlatLinesAndPolyLinesAreDithered) {
  // Red 128, green 130, blue 125 plus the ordered dither offset at (x & 3, y & 3),
  // cut to 5 bits. Offsets by row: -4 0 -3 1 / 2 -2 3 -1 / -3 1 -4 0 / 3 -1 2 -2.
  // Red is 16 where the offset is >= 0, green where it is >= -2, blue where it is
  // >= 3; 15 elsewhere.
  const int red[4][4] = {{15, 16, 15, 16}, {16, 15, 16, 15}, {15, 16, 15, 16}, {16, 15, 16, 15}};
  const int green[4][4] = {{15, 16, 15, 16}, {16, 16, 16, 16}, {15, 16, 15, 16}, {16, 16, 16, 16}};
  const int blue[4][4] = {{15, 15, 15, 15}, {15, 15, 16, 15}, {15, 15, 15, 15}, {16, 15, 15, 15}};
  const std::uint32_t colour = 128u | (130u << 8) | (125u << 16);
  // The 4 x 4 block at (16, 200); the drawing area is the block, so every row is
  // drawn once and a poly-line's turns (at x 15 and 20) fall outside it.
  constexpr int kX = 16, kY = 200;
  // Semi-transparent cases blend B + F over (1, 2, 3).
  const std::uint16_t bg = rgb15(1, 2, 3);
  struct Case {
    const char* name;
    bool poly, semi, dither;
  };
  const Case cases[] = {
      {"line", false, false, true},           {"semi-transparent line", false, true, true},
      {"poly-line", true, false, true},       {"semi-transparent poly-line", true, true, true},
      {"line, dither off", false, false, false}, {"semi-transparent poly-line, dither off", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 4; ++x) px(kX + x, kY + y) = c.semi ? bg : 0;
    }
    gp0({0xE1000000 | (c.dither ? 0x200u : 0u) | (1u << 5), 0xE3000000 | kX | (kY << 10),
         0xE4000000 | (kX + 3) | ((kY + 3) << 10)});
    const std::uint32_t cmd = (c.semi ? 0x02000000u : 0u) | colour;
    if (c.poly) {
      gp0({0x48000000 | cmd, xy(kX - 1, kY), xy(kX + 4, kY), xy(kX + 4, kY + 1), xy(kX - 1, kY + 1),
           xy(kX - 1, kY + 2), xy(kX + 4, kY + 2), xy(kX + 4, kY + 3), xy(kX - 1, kY + 3), 0x55555555});
    } else {
      for (int y = 0; y < 4; ++y) gp0({0x40000000 | cmd, xy(kX - 1, kY + y), xy(kX + 4, kY + y)});
    }
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 4; ++x) {
        int r = c.dither ? red[y][x] : 16, g = c.dither ? green[y][x] : 16, b = c.dither ? blue[y][x] : 15;
        if (c.semi) r += 1, g += 2, b += 3;
        EXPECT_EQ(px(kX + x, kY + y), rgb15(r, g, b)) << "x " << x << " y " << y;
      }
    }
  }
}

TEST_F(Raster, GouraudShadingStepsAcrossASpan) {
  // Red 0 at x 0 to 255 at x 4: 63.75 per pixel plus the half-step bias gives 8-bit
  // 0, 64, 128, 191 -> 5-bit 0, 8, 16, 23.
  gp0({0x38000000, xy(0, 110), 0x0000FF, xy(4, 110), 0x000000, xy(0, 111), 0x0000FF, xy(4, 111)});
  std::vector<int> reds;
  for (int x = 0; x < 4; ++x) reds.push_back(px(x, 110) & 31);
  EXPECT_EQ(reds, (std::vector<int>{0, 8, 16, 23}));
}

TEST_F(Raster, SpritesOfEverySize) {
  struct Case {
    std::uint32_t command;
    int w, h;
  };
  const Case cases[] = {{0x68000000, 1, 1}, {0x70000000, 8, 8}, {0x78000000, 16, 16}, {0x60000000, 5, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    gp0({0x02000000, xy(0, 120), xy(32, 20)});
    std::vector<std::uint32_t> words = {c.command | 0xFFFFFF, xy(2, 121)};
    if ((c.command & 0x18000000) == 0) words.push_back(xy(c.w, c.h));
    gp0(words);
    int count = 0, minX = 99, maxX = -1, minY = 999, maxY = -1;
    for (int y = 120; y < 140; ++y) {
      for (int x = 0; x < 32; ++x) {
        if (px(x, y) == 0x7FFF) {
          ++count, minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y), maxY = std::max(maxY, y);
        }
      }
    }
    EXPECT_EQ(count, c.w * c.h);
    EXPECT_EQ(minX, 2);
    EXPECT_EQ(maxX, 2 + c.w - 1);
    EXPECT_EQ(minY, 121);
    EXPECT_EQ(maxY, 121 + c.h - 1);
  }
  // A variable sprite of size 0 draws nothing.
  gp0({0x02000000, xy(0, 120), xy(32, 20)});
  gp0({0x60FFFFFF, xy(2, 121), xy(0, 5)});
  EXPECT_EQ(px(2, 121), 0);
}

TEST_F(Raster, SpriteFlipsWalkTexelsBackwards) {
  std::vector<std::uint16_t> row = {1, 2, 3, 4};
  upload(256, 8, 4, 1, row);
  upload(256, 9, 4, 1, {5, 6, 7, 8});
  const std::uint32_t page = kPage | (2u << 7);
  // x flip: starts at u OR 1 and walks down.
  gp0({0xE1000000 | page | 0x1000, 0x65000000, xy(0, 130), 2u | (8u << 8), xy(3, 1)});
  EXPECT_EQ(px(0, 130), 4);  // u 3
  EXPECT_EQ(px(1, 130), 3);
  EXPECT_EQ(px(2, 130), 2);
  // y flip: v walks down from 9.
  gp0({0xE1000000 | page | 0x2000, 0x65000000, xy(0, 131), 0u | (9u << 8), xy(1, 2)});
  EXPECT_EQ(px(0, 131), 5);
  EXPECT_EQ(px(0, 132), 1);
}

TEST_F(Raster, ClippedSpritesKeepTheirTexelsAndPagesWrapAtTheRightEdge) {
  upload(256, 10, 4, 1, {1, 2, 3, 4});
  // x -2 (0x7FE): the two visible columns show texels u 2 and 3.
  gp0({0xE1000000 | kPage | (2u << 7), 0x65000000, 0x000A07FE, 10u << 8, xy(4, 1)});
  EXPECT_EQ(px(0, 10), 3);
  EXPECT_EQ(px(1, 10), 4);
  // A 15-bit page at x 960 reads u 64 from column 0.
  upload(0, 11, 1, 1, {0x1234});
  gp0({0xE1000000 | 15u | (2u << 7), 0x65000000, xy(5, 11), 64u | (11u << 8), xy(1, 1)});
  EXPECT_EQ(px(5, 11), 0x1234);
  // A sprite moved past -1024 by the offset wraps around: x -1000 - 100 = -1100 -> 948.
  gp0({0xE5000000 | (0x800u - 100u), 0x60FFFFFF, xy(0x800 - 1000, 12), xy(1, 1)});
  EXPECT_EQ(px(948, 12), 0x7FFF);
}

TEST_F(Raster, CountersByClass) {
  const auto before = [] {
    std::vector<std::uint64_t> v(varnelt_gpu_census, varnelt_gpu_census + kGpuCensusCount);
    return v;
  }();
  gp0({0x28FFFFFF, xy(0, 0), xy(4, 0), xy(0, 4), xy(4, 4)});  // 2 triangles
  gp0({0x48FFFFFF, xy(0, 0), xy(3, 0), xy(3, 3), 0x55555555});  // 2 segments
  gp0({0x68FFFFFF, xy(0, 0)});
  gp0({0x02000000, 0, xy(16, 1)});
  gp0({0x80000000, 0, xy(0, 1), xy(1, 1)});
  upload(0, 0, 1, 1, {0});
  gp0({0xC0000000, 0, xy(1, 1)});
  EXPECT_EQ(varnelt_gpu_census[kGpuCensusPolygons] - before[kGpuCensusPolygons], 2u);
  EXPECT_EQ(varnelt_gpu_census[kGpuCensusLines] - before[kGpuCensusLines], 2u);
  EXPECT_EQ(varnelt_gpu_census[kGpuCensusSprites] - before[kGpuCensusSprites], 1u);
  EXPECT_EQ(varnelt_gpu_census[kGpuCensusFills] - before[kGpuCensusFills], 1u);
  EXPECT_EQ(varnelt_gpu_census[kGpuCensusCopies] - before[kGpuCensusCopies], 1u);
  EXPECT_EQ(varnelt_gpu_census[kGpuCensusUploads] - before[kGpuCensusUploads], 1u);
  EXPECT_EQ(varnelt_gpu_census[kGpuCensusDownloads] - before[kGpuCensusDownloads], 1u);
  // quad 2 + poly-line 2 + sprite + fill + copy + upload + download
  EXPECT_EQ(varnelt_gpu_census[kGpuCensusCommands] - before[kGpuCensusCommands], 9u);
}

TEST_F(Raster, DrawingAreaAndOffsetClip) {
  gp0({0xE3000000 | 2u | (2u << 10), 0xE4000000 | 4u | (5u << 10)});
  gp0({0x70FFFFFF, xy(0, 0)});
  EXPECT_EQ(picture(0, 0, 7, 7), (Picture{".......", ".......", "..###..", "..###..", "..###..", "..###..", "......."}));
  // Offset (-3, 1) moves a 1x1 sprite at (5, 2) to (2, 3); primitives use it, fills do not.
  gp0({0x02000000, 0, xy(16, 8)});
  gp0({0xE5000000 | (0x7FDu) | (1u << 11)});
  gp0({0x68FFFFFF, xy(5, 2)});
  EXPECT_EQ(px(2, 3), 0x7FFF);
  gp0({0x20FFFFFF, xy(6, 3), xy(7, 3), xy(6, 4)});
  EXPECT_EQ(px(3, 4), 0x7FFF);
  EXPECT_EQ(chip().offsetX, -3);
  EXPECT_EQ(chip().offsetY, 1);
}

TEST_F(Raster, InterlacedDrawingSkipsTheDisplayedField) {
  gp1(0x08000024);  // 480-line interlace
  ASSERT_EQ(chip().displaySkip(), 0);
  gp0({0x60FFFFFF, xy(0, 140), xy(2, 4)});
  EXPECT_EQ(picture(0, 140, 2, 4), (Picture{"..", "##", "..", "##"}));
  gp0({0x40FFFFFF, xy(4, 140), xy(4, 143)});
  EXPECT_EQ(picture(4, 140, 1, 4), (Picture{".", "#", ".", "#"}));
  gp0({0x28FFFFFF, xy(6, 140), xy(8, 140), xy(6, 144), xy(8, 144)});
  EXPECT_EQ(picture(6, 140, 2, 4), (Picture{"..", "##", "..", "##"}));
  // Drawing to the displayed field allowed (E1h bit 10): every row.
  gp0({0xE1000400, 0x60FFFFFF, xy(8, 140), xy(1, 4)});
  EXPECT_EQ(picture(8, 140, 1, 4), (Picture{"#", "#", "#", "#"}));
  EXPECT_EQ(chip().skipParity(), -1);
}

TEST_F(Raster, TextureDisableNeedsTheAllowSwitch) {
  gp0({0xE1000800});
  EXPECT_FALSE(chip().texDisable);
  gp1(0x09000001);
  gp0({0xE1000800});
  EXPECT_TRUE(chip().texDisable);
  // A textured sprite then draws in its flat colour.
  gp0({0x64404040, xy(0, 150), 0, xy(1, 1)});
  EXPECT_EQ(px(0, 150), rgb15(8, 8, 8));
}

TEST_F(Raster, TrianglesBeyondTheSizeLimitsAreDropped) {
  gp0({0x20FFFFFF, xy(0, 160), xy(1024, 160), xy(0, 165)});
  EXPECT_EQ(px(0, 160), 0);
  gp0({0x20FFFFFF, xy(0, 160), xy(1023, 160), xy(0, 165)});
  EXPECT_EQ(px(0, 160), 0x7FFF);
}

TEST_F(Raster, NoDitherSettingTurnsDitheringOff) {
  GPU_Destroy();
  gHooks.noDither = 1;
  ASSERT_TRUE(GPU_Init(false, 0, 239, 0));
  gHooks.noDither = 0;
  gp0({0xE3000000, 0xE4000000 | (511u << 10) | 1023u, 0xE1000200});
  gp0({0x38808080, xy(0, 100), 0x808080, xy(4, 100), 0x808080, xy(0, 104), 0x808080, xy(4, 104)});
  EXPECT_EQ(px(0, 100), rgb15(16, 16, 16));
  // Lines too: (0, 108) would take the -4 offset.
  gp0({0x40808080, xy(0, 108), xy(3, 108)});
  EXPECT_EQ(px(0, 108), rgb15(16, 16, 16));
}

}  // namespace
}  // namespace gpu_test

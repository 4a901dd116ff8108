/*
 * Tests drawnLogo, which takes the textured primitives of a frame record that sample a chosen logo
 * texture, redraws them from VRAM into an RGBA picture cropped to the area they cover, and leaves
 * the rest transparent. Each test fills VRAM with a 16x16 texture at x 512, wraps hand-built
 * sprites in a record and checks the picture's size and pixels.
 */
#include "runtime/psx/present/drawn_logo.h"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/psx/record/record_geometry.h"

namespace psx::present {
namespace {

// The low five bits are red in a 15-bit colour, so this texel reads back as red 255, green 0.
constexpr std::uint16_t kRed = 0x001F;
constexpr std::uint16_t kBlackDrawn = 0x8000;  // black with the mask bit: a texel that is drawn

// VRAM with a 15-bit texture at page (512, 0): red texels, one black at (1, 1) and
// a transparent one at (2, 2).
std::vector<std::uint16_t> vramWithTexture() {
  // Everything outside the texture is white, so a sample from the wrong place shows up in the red
  // and green checks.
  std::vector<std::uint16_t> vram(psx::gpu::kVramHalfwords, 0x7FFF);
  for (int v = 0; v < 16; ++v) {
    for (int u = 0; u < 16; ++u) {
      std::uint16_t t = kRed;
      if (u == 1 && v == 1) t = kBlackDrawn;
      if (u == 2 && v == 2) t = 0;
      // Rows of VRAM are 1024 halfwords wide; the texture starts at halfword 512 of each row.
      vram[static_cast<std::size_t>(v) * 1024 + 512 + u] = t;
    }
  }
  return vram;
}

DrawPrimitive sprite(int x, int y, int w, int h, std::uint16_t clutWord = 0) {
  DrawPrimitive p;
  p.kind = PrimitiveKind::sprite;
  p.vertexCount = 1;
  p.textured = true;
  p.vertices[0].x = x;
  p.vertices[0].y = y;
  p.spriteWidth = w;
  p.spriteHeight = h;
  p.clutWord = clutWord;
  p.state.pageX = 512;
  p.state.mode = 2;
  // The drawing area covers all of VRAM, so no part of the sprite is clipped.
  p.state.areaRight = 1023;
  p.state.areaBottom = 511;
  return p;
}

FrameRecord recordOf(std::initializer_list<DrawPrimitive> prims) {
  FrameRecord r;
  r.reset(1, true);
  for (const DrawPrimitive& p : prims) r.append(p);
  return r;
}

const std::uint8_t* pixel(const psx::host::LogoImage& image, int x, int y) {
  // Four bytes per pixel, rows image.size.width pixels long.
  return image.rgba.data() + (static_cast<std::size_t>(y) * image.size.width + x) * 4;
}

// Checks a 4x4 block starting at column x0 against the texture's corner: alpha 0 at (2,2), opaque
// black at (1,1), opaque red elsewhere.
void expectTexture(const psx::host::LogoImage& image, int x0) {
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      const std::uint8_t* p = pixel(image, x0 + x, y);
      if (x == 2 && y == 2) {
        EXPECT_EQ(p[3], 0) << "transparent texel stays transparent";
      } else if (x == 1 && y == 1) {
        EXPECT_EQ(p[0], 0);
        EXPECT_EQ(p[3], 255) << "black drawn texel is opaque";
      } else {
        EXPECT_EQ(p[0], 255) << x << "," << y;
        EXPECT_EQ(p[1], 0);
        EXPECT_EQ(p[3], 255);
      }
    }
  }
}

TEST(DrawnLogo, TheSelectedPrimitivesAreRedrawnAndTheRestIsTransparent) {
  const auto vram = vramWithTexture();
  const LogoTexture logo{512, 0, 0, 0, false};
  // The two sprites sit side by side, 4 pixels apart, so the cropped picture is 8x4 with one
  // texture copy at x 0 and one at x 4.
  const FrameRecord r = recordOf({sprite(100, 100, 4, 4, 0x0001), sprite(104, 100, 4, 4, 0x0042)});
  const auto image = drawnLogo(r, vram, std::span(&logo, 1));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->size.width, 8);  // any palette when the CLUT need not match
  EXPECT_EQ(image->size.height, 4);
  expectTexture(*image, 0);
  expectTexture(*image, 4);
}

TEST(DrawnLogo, SelectionByPageClutAndKind) {
  const auto vram = vramWithTexture();
  // CLUT word 0x0042: x (2 * 16) 32, y 1.
  const LogoTexture byClut{512, 0, 32, 1, true};
  const auto one = drawnLogo(recordOf({sprite(100, 100, 4, 4, 0x0001), sprite(104, 100, 4, 4, 0x0042)}), vram,
                             std::span(&byClut, 1));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size.width, 4);

  DrawPrimitive line;
  line.kind = PrimitiveKind::line;
  line.vertexCount = 2;
  line.state.pageX = 512;
  line.vertices[1].x = 50;
  DrawPrimitive flat = sprite(100, 100, 4, 4);
  flat.textured = false;
  const LogoTexture logo{512, 0, 0, 0, false};
  // A line and an untextured sprite sample no texture, so nothing is picked and no picture comes
  // back.
  EXPECT_FALSE(drawnLogo(recordOf({line, flat}), vram, std::span(&logo, 1)));
  // An empty list of logo textures selects nothing.
  EXPECT_FALSE(drawnLogo(recordOf({sprite(100, 100, 4, 4)}), vram, {}));

  // Outside its drawing area: redrawn, but no part of the picture.
  DrawPrimitive outside = sprite(300, 300, 4, 4);
  outside.state.areaRight = 50;
  outside.state.areaBottom = 50;
  const auto picture = drawnLogo(recordOf({sprite(100, 100, 4, 4), outside}), vram, std::span(&logo, 1));
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->size.width, 4);
  EXPECT_EQ(picture->size.height, 4);
}

TEST(DrawnLogo, ALogoDrawnOverItsOwnTextureStillSamplesIt) {
  const auto vram = vramWithTexture();
  const LogoTexture logo{512, 0, 0, 0, false};
  // The sprite lies on top of its own texture in VRAM, yet the expected pixels are the texture's
  // rather than the redrawn ones.
  const auto image = drawnLogo(recordOf({sprite(512, 0, 4, 4)}), vram, std::span(&logo, 1));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->size.width, 4);
  expectTexture(*image, 0);
}

}  // namespace
}  // namespace psx::present

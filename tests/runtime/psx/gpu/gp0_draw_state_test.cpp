/*
 * Drives Gp0DrawState directly with GP0 words after softReset. It checks the decoded state() and
 * the register view: environment commands E1h-E6h, the texture-disable switch and displayed-field
 * skip set through setControl, page changes made by textured polygons, apply()'s handling of
 * vertex positions, the describe() text, and decodePackets on captured packets with and without
 * GTE places. Every test builds its own object, so no state carries over between tests.
 */
#include "runtime/psx/gpu/gp0_draw_state.h"

#include <gtest/gtest.h>

#include <vector>

namespace psx::gpu {
namespace {

using psx::present::DrawPrimitive;
using psx::present::PrimitiveKind;

// Each call hands execute one packet built from the listed words.
void run(Gp0DrawState& d, std::initializer_list<std::uint32_t> words) { d.execute(std::vector<std::uint32_t>(words)); }

TEST(Gp0DrawState, EnvironmentCommands) {
  Gp0DrawState d;
  d.softReset();
  // E5h: x in bits 0-10 and y in bits 11-21, both signed 11-bit, so 0x7FF reads as -1 and 0x3FF as
  // 1023.
  run(d, {0xE5000000 | (0x3FFu << 11) | 0x7FFu});
  EXPECT_EQ(d.state().offsetX, -1);
  EXPECT_EQ(d.state().offsetY, 1023);
  // E3h and E4h: x in bits 0-9 and y in bits 10-19, giving area (5,17)-(319,239).
  run(d, {0xE3000000 | (17u << 10) | 5u});
  run(d, {0xE4000000 | (239u << 10) | 319u});
  // E2h: mask x in bits 0-4, mask y in 5-9, offset x in 10-14 and offset y in 15-19, giving 1, 2,
  // 4 and 3.
  run(d, {0xE2000000 | (3u << 15) | (4u << 10) | (2u << 5) | 1u});
  // E6h value 2 sets only bit 1, so check is on and set is off.
  run(d, {0xE6000002});
  EXPECT_EQ(d.state().areaLeft, 5);
  EXPECT_EQ(d.state().areaTop, 17);
  EXPECT_EQ(d.state().areaRight, 319);
  EXPECT_EQ(d.state().areaBottom, 239);
  EXPECT_EQ(d.state().windowMaskX, 1);
  EXPECT_EQ(d.state().windowMaskY, 2);
  EXPECT_EQ(d.state().windowOffsetX, 4);
  EXPECT_EQ(d.state().windowOffsetY, 3);
  EXPECT_EQ(d.state().maskSet, 0);
  EXPECT_EQ(d.state().maskCheck, 1);
  // E1h: page 3 (192), y 256, blend 2, depth 3 clamped to 2, flips.
  run(d, {0xE1000000 | 0x3000 | (3u << 7) | (2u << 5) | 0x10 | 3});
  EXPECT_EQ(d.state().pageX, 192);
  EXPECT_EQ(d.state().pageY, 256);
  EXPECT_EQ(d.state().blend, 2);
  EXPECT_EQ(d.state().mode, 2);
  // The flips live in registers(), not in the record state().
  EXPECT_TRUE(d.registers().flipX);
  EXPECT_TRUE(d.registers().flipY);
}

// Bit 11 of E1h takes effect only while setControl's first argument is true. Turning the switch
// off keeps the stored bit until the next E1h writes it as 0.
TEST(Gp0DrawState, TextureDisableNeedsTheAllowSwitch) {
  Gp0DrawState d;
  d.softReset();
  run(d, {0xE1000800});
  EXPECT_FALSE(d.registers().texDisable);
  // -1 as the second argument matches the soft-reset displaySkip.
  d.setControl(true, -1);
  run(d, {0xE1000800});
  EXPECT_TRUE(d.registers().texDisable);
  // With the switch off again the bit is written as 0, as the chip does.
  d.setControl(false, -1);
  EXPECT_TRUE(d.registers().texDisable);
  run(d, {0xE1000800});
  EXPECT_FALSE(d.registers().texDisable);
}

// E1h bit 10 (0x400) forces skip to -1, and clearing it brings back the displaySkip given to
// setControl, for both 0 and 1.
TEST(Gp0DrawState, DrawingToTheDisplayedFieldDecidesTheSkip) {
  for (std::int32_t displaySkip : {0, 1}) {
    Gp0DrawState d;
    d.softReset();
    d.setControl(false, displaySkip);
    EXPECT_EQ(d.state().skip, displaySkip);
    run(d, {0xE1000400});
    EXPECT_EQ(d.state().skip, -1);
    run(d, {0xE1000000});
    EXPECT_EQ(d.state().skip, displaySkip);
  }
}

TEST(Gp0DrawState, TexturedPolygonsSetThePageButNotFlipsOrDfe) {
  Gp0DrawState d;
  d.softReset();
  // 0x3400 sets both flip bits and bit 10, the drawing-to-displayed-field bit.
  run(d, {0xE1003400});  // flips and dfe on
  // Flat textured triangle: attribute in word 4; gouraud: word 5.
  run(d, {0x24000000, 0, 0x00000000, 0, 0x00A30000, 0, 0});
  EXPECT_EQ(d.state().pageX, 192);
  EXPECT_EQ(d.state().blend, 1);
  EXPECT_EQ(d.state().mode, 1);
  // In the gouraud textured triangle the attribute is word 5, because each later vertex has its
  // own colour word. 0x0002 gives page 128 and mode 0.
  run(d, {0x34000000, 0, 0, 0, 0, 0x00020000, 0, 0, 0});
  EXPECT_EQ(d.state().pageX, 128);
  EXPECT_EQ(d.state().mode, 0);
  // A polygon's attribute leaves the E1h-only flips and dfe, so skip stays -1.
  EXPECT_TRUE(d.registers().flipX && d.registers().flipY && d.registers().dfe);
  EXPECT_EQ(d.state().skip, -1);
}

TEST(Gp0DrawState, SpritesWrapAfterTheOffsetAndPolygonsDoNot) {
  Gp0DrawState d;
  d.softReset();
  // Offset x 100; then flips on via 0x3000.
  run(d, {0xE5000064});
  run(d, {0xE1003000});
  DrawPrimitive sprite;
  sprite.kind = PrimitiveKind::sprite;
  sprite.vertexCount = 1;
  sprite.textured = true;
  sprite.vertices[0].x = 1000;
  const DrawPrimitive s = d.apply(sprite);
  // For a sprite, 1000 + 100 = 1100 wraps in 11 bits to 1100 - 2048 = -948.
  EXPECT_EQ(s.vertices[0].x, -948);
  EXPECT_TRUE(s.flipX && s.flipY);
  sprite.textured = false;
  // Flips reach only textured sprites.
  EXPECT_FALSE(d.apply(sprite).flipX);
  DrawPrimitive tri;
  tri.vertexCount = 3;
  tri.vertices[0].x = 1000;
  // The triangle keeps 1100 unwrapped, and apply stamps the current draw state on it.
  EXPECT_EQ(d.apply(tri).vertices[0].x, 1100);
  EXPECT_EQ(d.apply(tri).state, d.state());
}

TEST(Gp0DrawState, DescribeASoftResetState) {
  Gp0DrawState d;
  d.softReset();
  // The string fixes the order and spelling of every field, so any format change must update it.
  EXPECT_EQ(describe(d.registers()),
            "area (0,0)-(0,0) offset (0,0) page (0,0) mode 0 blend 0 window 0/0 0/0 mask set false check false "
            "skip -1 texDisable false/false flip -- dfe false displaySkip -1");
}

TEST(Gp0DrawState, DecodingCapturedPackets) {
  // E1h, a flat textured quad and a NOP in one packet.
  const std::vector<std::uint32_t> words = {
      0xE1000105,  // page 5, 15-bit
      0x2C808080, 0x00000000, 0x00000000,  // command, (0, 0), uv (0, 0) with CLUT 0
      0x00000010, 0x0001000F,              // (16, 0), uv (15, 0) with page attribute 0x0001
      0x00100000, 0x00000F00,              // (0, 16)
      0x00100010, 0x00000F0F,              // (16, 16)
      0x00000000,
  };
  // The expected values read the first field as packetAddress, the third as the word count and the
  // fourth as site. The packet's words start one word after packetAddress, so the quad's command
  // at index 1 is +4+4.
  const CapturedPacket packet{0x80001000, 0, static_cast<std::uint32_t>(words.size()), 0x80040000};
  psx::present::RecordDrawState initial;
  initial.offsetX = 4;
  std::vector<psx::present::Entry> out;
  ASSERT_TRUE(decodePackets(words, {}, std::span(&packet, 1), initial, out));
  ASSERT_EQ(out.size(), 1u);
  const auto& p = std::get<DrawPrimitive>(out[0]);
  EXPECT_EQ(p.vertexCount, 4u);
  // The initial offset 4 is added to x 16.
  EXPECT_EQ(p.vertices[3].x, 16 + 4);
  // E1h chose page 5 (320), but the quad's own attribute 0x0001 overrides it.
  EXPECT_EQ(p.state.pageX, 64);  // from the quad's own attribute 0x0001
  EXPECT_EQ(p.state.mode, 0);
  EXPECT_EQ(p.wordAddress, 0x80001000u + 4 + 4);
  EXPECT_EQ(p.packetAddress, 0x80001000u);
  EXPECT_EQ(p.site, 0x80040000u);

  // Places parallel to the words give the quad's vertices their fractions.
  std::vector<std::optional<GtePlace>> places(words.size());
  // Index 8 is the fourth position word, because the E1h and the quad command come first. 16.25
  // and 16.5 give fractions 0.25 and 0.5, and unplaced vertices stay at 0.
  places[8] = GtePlace{16.25f, 16.5f, 9.0f, 0.0f, 4};  // the fourth vertex's position word
  out.clear();
  ASSERT_TRUE(decodePackets(words, places, std::span(&packet, 1), initial, out));
  const auto& placed = std::get<DrawPrimitive>(out.at(0));
  EXPECT_EQ(placed.vertices[3].fracX, 0.25f);
  EXPECT_EQ(placed.vertices[3].fracY, 0.5f);
  EXPECT_EQ(placed.vertices[3].tag, 4u);
  EXPECT_EQ(placed.vertices[0].fracX, 0.0f);

  const std::vector<std::uint32_t> upload = {0xA0000000, 0, 0x00010001, 0};
  const CapturedPacket uploadPacket{0x80002000, 0, 4, 0};
  out.clear();
  // A CPU-to-VRAM upload inside a captured packet makes decodePackets fail.
  EXPECT_FALSE(decodePackets(upload, {}, std::span(&uploadPacket, 1), initial, out));

  // A poly-line: two segments; running out before the terminator fails.
  const std::vector<std::uint32_t> poly = {0x48000000, 0x00000000, 0x00000005, 0x00050005, 0x55555555, 0xFFFFFFFF};
  const CapturedPacket polyPacket{0x80003000, 0, 6, 0};
  out.clear();
  // Three points before the 0x55555555 terminator give two segments. The final word lies after the
  // terminator and is not read.
  ASSERT_TRUE(decodePackets(poly, {}, std::span(&polyPacket, 1), initial, out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(std::get<DrawPrimitive>(out[1]).vertices[1].y, 5);
  const CapturedPacket cutPoly{0x80003000, 0, 4, 0};
  // Four words end before the terminator, so decoding fails.
  EXPECT_FALSE(decodePackets(poly, {}, std::span(&cutPoly, 1), initial, out));
}

}  // namespace
}  // namespace psx::gpu

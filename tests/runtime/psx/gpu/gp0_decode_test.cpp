/*
 * Checks the stateless GP0 decoders against hand-built packets. decodePacketPrimitive turns one
 * packet, given as its words plus optional GTE places indexed like the words, into a
 * DrawPrimitive, and gives nothing for short packets or poly-lines. applyPlace and polyLinePoint
 * build single vertices. decodeFill and decodeCopy read rectangle commands under a given draw
 * state, and moveVerticesX shifts position words in place. Each expected value is worked out from
 * the words written beside it, so a change in a decoder shows up as a mismatch with that packet
 * layout.
 */
#include "runtime/psx/gpu/gp0_decode.h"

#include <gtest/gtest.h>

#include <vector>

namespace psx::gpu {
namespace {

using psx::present::PrimitiveKind;
using psx::present::RecordVertex;

// Packs a vertex word with y in the high half and x masked to its low 16 bits, so a negative x
// such as -3 becomes 0xFFFD and does not spill into y.
constexpr std::uint32_t xy(int x, int y) {
  return (static_cast<std::uint32_t>(y) << 16) | (static_cast<std::uint32_t>(x) & 0xFFFF);
}

// Four vertices of three words each: colour, position and texcoord. The first texcoord carries the
// CLUT in its top half and the second carries the page attribute. That layout is why colours are
// read from w[3 * i] and why each uv pair is (2i+1, 2i+2).
TEST(Gp0Decode, GouraudTexturedQuadTakesEachWordInItsPlace) {
  const std::vector<std::uint32_t> w = {
      0x3C010203, xy(10, 20), 0x12340201,  // colour, position, CLUT 0x1234 and uv (1, 2)
      0x00040506, xy(30, 21), 0x01B50403,  // page attribute 0x01B5 and uv (3, 4)
      0x00070809, xy(11, 40), 0x00000605,
      0x000A0B0C, xy(31, 41), 0x00000807,
  };
  // An empty places list means no vertex gets a GTE fraction.
  const auto p = decodePacketPrimitive({w, {}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, PrimitiveKind::polygon);
  EXPECT_EQ(p->vertexCount, 4u);
  // The 0x3C command byte sets textured, gouraud and modulated. Its semi-transparency bit is
  // clear.
  EXPECT_TRUE(p->textured && p->gouraud && p->modulated);
  EXPECT_FALSE(p->semiTransparent);
  const int xs[] = {10, 30, 11, 31}, ys[] = {20, 21, 40, 41};
  for (int i = 0; i < 4; ++i) {
    const RecordVertex& v = p->vertices[i];
    EXPECT_EQ(v.x, xs[i]);
    EXPECT_EQ(v.y, ys[i]);
    EXPECT_EQ(v.r, w[3 * i] & 0xFF) << i;
    EXPECT_EQ(v.b, (w[3 * i] >> 16) & 0xFF) << i;
    EXPECT_EQ(v.u, 2 * i + 1) << i;
    EXPECT_EQ(v.v, 2 * i + 2) << i;
  }
  EXPECT_EQ(p->clutWord, 0x1234);
  // 0x01B5: page x 5 * 64, page y 256, blend 1, depth 3 (not limited here).
  EXPECT_EQ(p->state.pageX, 320);
  EXPECT_EQ(p->state.pageY, 256);
  EXPECT_EQ(p->state.blend, 1);
  // Depth 3 survives here, whereas the E1h path in the draw-state tests clamps it to 2.
  EXPECT_EQ(p->state.mode, 3);
  // A bare packet decode captures no palette, so the offset stays kNoClut.
  EXPECT_EQ(p->clutOffset, psx::present::kNoClut);
}

// Positions are signed 11-bit fields. 0x7FF reads as -1, 0x400 as -1024 and 0x3FF as 1023, and -3
// passes through its 0xFFFD encoding. Colour 0x102030 is r 0x30, g 0x20, b 0x10, shared by all
// three flat vertices.
TEST(Gp0Decode, FlatTriangleAndCoordinateSigns) {
  const std::vector<std::uint32_t> w = {0x22102030, xy(0x7FF, 0x400), xy(0x3FF, 5), xy(-3, -1024)};
  const auto p = decodePacketPrimitive({w, {}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->vertexCount, 3u);
  EXPECT_TRUE(p->semiTransparent);
  EXPECT_FALSE(p->textured || p->modulated || p->gouraud);
  const int xs[] = {-1, 1023, -3}, ys[] = {-1024, 5, -1024};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(p->vertices[i].x, xs[i]);
    EXPECT_EQ(p->vertices[i].y, ys[i]);
    EXPECT_EQ(p->vertices[i].r, 0x30);
    EXPECT_EQ(p->vertices[i].g, 0x20);
    EXPECT_EQ(p->vertices[i].b, 0x10);
  }
}

// A fraction is the place minus the integer vertex, kept only while both offsets lie within two
// pixels. The first case keeps 1.5 and -0.25. A dx of 2.0 or a dy of -2.0 zeroes both fractions.
// Depth, depthShift and tag are copied in every case.
TEST(Gp0Decode, PlacesGiveFractionsOnlyWithinTwoPixels) {
  struct Case {
    float dx, dy;
    float fracX, fracY;
  };
  for (const Case c : {Case{1.5f, -0.25f, 1.5f, -0.25f}, Case{2.0f, 0.5f, 0, 0}, Case{0.5f, -2.0f, 0, 0}}) {
    RecordVertex v;
    v.x = 100;
    v.y = -7;
    // The GtePlace values here are x, y, depth, depthShift and tag, in that order.
    const RecordVertex out = applyPlace(v, GtePlace{100 + c.dx, -7 + c.dy, 3.0f, 4.0f, 9});
    EXPECT_EQ(out.fracX, c.fracX);
    EXPECT_EQ(out.fracY, c.fracY);
    EXPECT_EQ(out.depth, 3.0f);
    EXPECT_EQ(out.depthShift, 4.0f);
    EXPECT_EQ(out.tag, 9u);
  }
  // A sprite takes the place of its position word only.
  const std::vector<std::uint32_t> w = {0x68FFFFFF, xy(4, 5)};
  // The place at index 0 (tag 1) sits on the command word and is ignored. Index 1 is the position
  // word, giving 4.75 - 4 and 5.5 - 5 and tag 7.
  const std::vector<std::optional<GtePlace>> places = {GtePlace{9, 9, 1, 1, 1}, GtePlace{4.75f, 5.5f, 2, 0, 7}};
  const auto s = decodePacketPrimitive({w, places});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->vertices[0].fracX, 0.75f);
  EXPECT_EQ(s->vertices[0].fracY, 0.5f);
  EXPECT_EQ(s->vertices[0].tag, 7u);
}

// Command bits 3-4 choose the sprite size: 0 reads a size word (33x17), 1 gives 1x1, 2 gives 8x8
// and 3 gives 16x16. A packet missing its texcoord or size word must not decode.
TEST(Gp0Decode, SpritesBySizeAndShortPackets) {
  struct Case {
    std::vector<std::uint32_t> words;
    bool decodes;
    int width, height;
    bool textured;
  };
  const std::vector<Case> cases = {
      {{0x60000000, xy(1, 2), xy(33, 17)}, true, 33, 17, false},
      {{0x68000000, xy(1, 2)}, true, 1, 1, false},
      {{0x70000000, xy(1, 2)}, true, 8, 8, false},
      {{0x7C000000, xy(1, 2), 0x7FFF0403}, true, 16, 16, true},
      {{0x7C000000, xy(1, 2)}, false, 0, 0, true},  // needs its texture word
      {{0x64000000, xy(1, 2), 0x00000403}, false, 0, 0, true},  // and its size word
  };
  for (const Case& c : cases) {
    const auto p = decodePacketPrimitive({c.words, {}});
    // Printing the command word in hex shows which case failed.
    ASSERT_EQ(p.has_value(), c.decodes) << std::hex << c.words[0];
    if (!p) continue;
    EXPECT_EQ(p->kind, PrimitiveKind::sprite);
    EXPECT_EQ(p->spriteWidth, c.width);
    EXPECT_EQ(p->spriteHeight, c.height);
    EXPECT_EQ(p->textured, c.textured);
    if (c.textured) {
      // From texcoord word 0x7FFF0403: the CLUT is the top half, u the low byte (3) and v the next
      // byte (4).
      EXPECT_EQ(p->clutWord, 0x7FFF);
      EXPECT_EQ(p->vertices[0].u, 3);
      EXPECT_EQ(p->vertices[0].v, 4);
    }
  }
}

TEST(Gp0Decode, LinesAndPolyLinePoints) {
  const std::vector<std::uint32_t> flat = {0x40112233, xy(1, 2), xy(3, 4)};
  const auto line = decodePacketPrimitive({flat, {}});
  ASSERT_TRUE(line);
  EXPECT_EQ(line->kind, PrimitiveKind::line);
  EXPECT_EQ(line->vertices[1].x, 3);
  // A flat line gives both ends the command's colour, whose low byte 0x33 is red.
  EXPECT_EQ(line->vertices[1].r, 0x33);
  const std::vector<std::uint32_t> gouraud = {0x50112233, xy(1, 2), 0x00445566, xy(3, 4)};
  // For the gouraud 0x50 line the second end takes its colour from word 2, so its red is 0x66.
  const auto ends = decodePlacedLineEnds({gouraud, {}});
  EXPECT_EQ(ends[1].r, 0x66);
  EXPECT_EQ(ends[1].y, 4);
  const std::vector<std::uint32_t> poly = {0x48000000, xy(1, 2), xy(3, 4), 0x55555555};
  // A poly-line is refused by the single-packet decoder.
  EXPECT_FALSE(decodePacketPrimitive({poly, {}}));

  RecordVertex previous;
  previous.r = 9;
  previous.depth = 5;
  previous.tag = 6;
  previous.fracX = 0.5f;
  const std::vector<std::uint32_t> point = {0x00AABBCC, xy(7, 8)};
  // With arguments 1, 1 the point keeps the previous vertex's colour, depth and tag and takes only
  // its position from the word. The fraction is reset because no place is given.
  const RecordVertex flatPoint = polyLinePoint({point, {}}, 1, 1, previous);
  EXPECT_EQ(flatPoint.r, 9);
  EXPECT_EQ(flatPoint.depth, 5.0f);
  EXPECT_EQ(flatPoint.tag, 6u);
  EXPECT_EQ(flatPoint.fracX, 0.0f);
  EXPECT_EQ(flatPoint.x, 7);
  // With 0, 1 the colour comes from word 0 (red 0xCC), while depth and tag start again from zero.
  const RecordVertex shaded = polyLinePoint({point, {}}, 0, 1, previous);
  EXPECT_EQ(shaded.r, 0xCC);
  EXPECT_EQ(shaded.depth, 0.0f);
  EXPECT_EQ(shaded.tag, 0u);
}

TEST(Gp0Decode, FillsAndCopies) {
  // x 0x3FF is rounded down to 0x3F0 and width 1 up to 16. The 24-bit colour becomes 15-bit by
  // shifting each channel right 3, so 0xF8 in all three gives 0x7FFF. parity comes from the
  // state's skip.
  const std::vector<std::uint32_t> fill = {0x02F8F8F8, xy(0x3FF, 0x1FF), xy(1, 7)};
  psx::present::RecordDrawState s;
  s.skip = 1;
  const psx::present::VramFill f = decodeFill(fill, s);
  EXPECT_EQ(f.x, 0x3F0);
  EXPECT_EQ(f.width, 16);
  EXPECT_EQ(f.y, 0x1FF);
  EXPECT_EQ(f.height, 7);
  EXPECT_EQ(f.colour, 0x7FFF);
  EXPECT_EQ(f.parity, 1);
  const psx::present::VramFill g = decodeFill(std::vector<std::uint32_t>{0x02FF0008, 0, xy(32, 1)}, s);
  EXPECT_EQ(g.colour, 0x7C01);  // red 8 >> 3 = 1, blue 0xFF >> 3 = 31
  EXPECT_EQ(g.width, 32);

  // A zero size word decodes as the full 1024x512 VRAM. The command word has no place, so
  // fractions come only from words 1 and 2.
  const std::vector<std::uint32_t> copy = {0x80000000, xy(1, 2), xy(3, 4), 0};
  const std::vector<std::optional<GtePlace>> places = {std::nullopt, GtePlace{1.5f, 1.0f, 0, 0, 0},
                                                       GtePlace{3.25f, 4.75f, 0, 0, 0}};
  s.maskSet = 1;
  // maskSet comes from the draw state given, not from the packet.
  const psx::present::VramCopy c = decodeCopy({copy, places}, s);
  EXPECT_EQ(c.width, 1024u);
  EXPECT_EQ(c.height, 512u);
  EXPECT_EQ(c.srcX, 1u);
  EXPECT_EQ(c.dstY, 4u);
  EXPECT_TRUE(c.maskSet);
  EXPECT_FALSE(c.maskCheck);
  EXPECT_EQ(c.srcFrac.x, 0.5f);
  EXPECT_EQ(c.srcFrac.y, 0.0f);  // 1.0 is not kept
  EXPECT_EQ(c.dstFrac.x, 0.25f);
  EXPECT_EQ(c.dstFrac.y, 0.75f);
  EXPECT_EQ(c.sizeFrac.x, 0.0f);  // no place for word 3
}

// Only the x half of position words moves. The sprite's 1020 becomes 1028 while its size word
// stays, and the line's -3 and 5 become 5 and 13.
TEST(Gp0Decode, MovingVerticesTouchesPositionWordsOnly) {
  // A variable-size sprite (words 0-2) and a flat line (3-5).
  std::vector<std::uint32_t> run = {0x60000000, xy(1020, 3), xy(16, 16), 0x40000000, xy(-3, 9), xy(5, 9)};
  std::vector<std::uint32_t> want = run;
  want[1] = xy(1028, 3);
  want[4] = xy(5, 9);
  want[5] = xy(13, 9);
  // Returns true when every packet in the run is whole and movable.
  ASSERT_TRUE(moveVerticesX(run, 8));
  EXPECT_EQ(run, want);
  // 16-bit wrap, y untouched.
  std::vector<std::uint32_t> wrap = {0x68000000, 0x0005FFFE};
  ASSERT_TRUE(moveVerticesX(wrap, 3));
  // 0xFFFE + 3 wraps to 0x0001 inside the low 16 bits, and y 5 is untouched.
  EXPECT_EQ(wrap[1], 0x00050001u);
  // A textured gouraud triangle's positions are words 1, 4 and 7.
  std::vector<std::uint32_t> tri(9, 0);
  tri[0] = 0x34000000;
  ASSERT_TRUE(moveVerticesX(tri, 2));
  // Starting from zero, only the three position words become 2. The command word and the colour
  // and texcoord words keep their values.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(tri[i], (i == 1 || i == 4 || i == 7) ? 2u : (i == 0 ? 0x34000000u : 0u));

  const std::vector<std::vector<std::uint32_t>> refused = {
      {0x60000000, xy(1, 1), xy(2, 2), 0x60000000, xy(1, 1)},  // a cut rectangle
      {0x68000000, xy(1, 1), 0x48000000, xy(1, 1), xy(2, 2), 0x55555555},  // a poly-line
  };
  // A run that ends in a cut packet or contains a poly-line is refused, and the words are left
  // exactly as they were.
  for (std::vector<std::uint32_t> words : refused) {
    const std::vector<std::uint32_t> before = words;
    EXPECT_FALSE(moveVerticesX(words, 8));
    EXPECT_EQ(words, before);
  }
  std::vector<std::uint32_t> none;
  // An empty run has nothing to refuse, so it succeeds.
  EXPECT_TRUE(moveVerticesX(none, 8));
}

}  // namespace
}  // namespace psx::gpu

/*
 * Tests TextureFeedback, a map of written VRAM areas checked against the texels a primitive
 * samples. It covers how a page and texel depth select columns, the whole-width rule for windowed
 * sprites and the one-texel widening of polygons. It also covers wrap at the right edge, drawn's
 * mark-then-test order, page and depth changes clearing the map, and the saved layout with its
 * checks on load.
 */
#include "runtime/psx/record/texture_feedback.h"

#include <gtest/gtest.h>

#include "runtime/psx/platform/blob_codec.h"

namespace psx::gpu {
namespace {

using psx::present::DrawPrimitive;
using psx::present::PrimitiveKind;

// A textured sprite at (x, y) sampling u0.., v0.. on a page.
DrawPrimitive texturedSprite(int x, int y, int w, int h, int u, int v, int pageX, int mode) {
  DrawPrimitive p;
  p.kind = PrimitiveKind::sprite;
  p.vertexCount = 1;
  p.textured = true;
  p.vertices[0] = {.x = x, .y = y, .u = static_cast<std::uint8_t>(u), .v = static_cast<std::uint8_t>(v)};
  p.spriteWidth = w;
  p.spriteHeight = h;
  p.state.pageX = pageX;
  p.state.mode = mode;
  // The draw area spans all of VRAM, so clipping never hides the sprite.
  p.state.areaRight = 1023;
  p.state.areaBottom = 511;
  return p;
}

TEST(TextureFeedback, FourBitSpriteTestsItsColumnsOfThePage) {
  // u 0-15 at 4 bits on page 64: columns 64-67.
  const DrawPrimitive s = texturedSprite(500, 300, 16, 16, 0, 0, 64, 0);
  struct Case {
    int column;
    bool hit;
  };
  for (const Case c : {Case{63, false}, Case{64, true}, Case{67, true}, Case{68, false}}) {
    TextureFeedback f;
    // Each case marks one column of row 15, the last row that v 0-15 reaches.
    f.written({c.column, 15, c.column + 1, 16});
    EXPECT_EQ(f.overlapsSampled(s), c.hit) << "column " << c.column;
  }
  // Row 16 is past v 15.
  TextureFeedback f;
  f.written({64, 16, 65, 17});
  EXPECT_FALSE(f.overlapsSampled(s));
}

TEST(TextureFeedback, AWindowedSpriteSamplesTheWholeWidth) {
  DrawPrimitive s = texturedSprite(500, 300, 16, 16, 0, 0, 64, 0);
  TextureFeedback f;
  f.written({64 + 63, 0, 64 + 64, 1});  // texel 255 at 4 bits
  EXPECT_FALSE(f.overlapsSampled(s));
  // Any window mask makes the sprite count as sampling the full 256-texel width, reaching column
  // 127.
  s.state.windowMaskX = 1;
  EXPECT_TRUE(f.overlapsSampled(s));
}

TEST(TextureFeedback, PolygonsAreWidenedByATexel) {
  // 15-bit texels 4-7: tested columns 3 to 8.
  DrawPrimitive p;
  p.vertexCount = 3;
  p.textured = true;
  p.state.mode = 2;
  p.vertices[0] = {.x = 600, .y = 400, .u = 4, .v = 10};
  p.vertices[1] = {.x = 610, .y = 400, .u = 7, .v = 10};
  p.vertices[2] = {.x = 600, .y = 410, .u = 4, .v = 12};
  for (const auto& [column, hit] : {std::pair{2, false}, {3, true}, {8, true}, {9, false}}) {
    TextureFeedback f;
    f.written({column, 11, column + 1, 12});
    EXPECT_EQ(f.overlapsSampled(p), hit) << "column " << column;
  }
}

TEST(TextureFeedback, RunsWrapAtTheRightEdge) {
  TextureFeedback f;
  for (const auto& [column, hit] : {std::pair{5, true}, {6, false}, {1023, true}, {999, false}}) {
    TextureFeedback g;
    g.written({column, 2, column + 1, 3});
    // The span runs past 1024, so columns 1000-1023 and the wrapped 0-5 are tested; 6 and 999
    // miss.
    EXPECT_EQ(g.testWrapped(2, {1000, 1030}), hit) << "column " << column;
  }
  // A write on row 3 does not count for row 2.
  f.written({0, 3, 1024, 4});
  EXPECT_FALSE(f.testWrapped(2, {1000, 1030}));
}

TEST(TextureFeedback, DrawnMarksFirstSoSelfSamplingAnswersTrue) {
  TextureFeedback f;
  // The sprite covers columns 64-79 of rows 0-15 and samples columns 64-67 of them.
  EXPECT_TRUE(f.drawn(texturedSprite(64, 0, 16, 16, 0, 0, 64, 0)));
  TextureFeedback g;
  DrawPrimitive flat = texturedSprite(64, 0, 16, 16, 0, 0, 64, 0);
  flat.textured = false;
  // An untextured draw samples nothing and returns false, yet still marks its area, which a later
  // sprite sampling page 64 then hits.
  EXPECT_FALSE(g.drawn(flat));
  EXPECT_TRUE(g.map().test(70, 5));
  EXPECT_TRUE(g.overlapsSampled(texturedSprite(500, 300, 4, 4, 0, 0, 64, 0)));
}

TEST(TextureFeedback, APageChangeClearsTheMapAndInvalidateAllFillsIt) {
  TextureFeedback f;
  psx::present::RecordDrawState s;
  s.pageX = 64;
  // The first page is set, then invalidateAll marks everything, so any sample hits.
  f.texturePage(s, false);
  f.invalidateAll();
  const DrawPrimitive anywhere = texturedSprite(0, 0, 4, 4, 100, 100, 512, 2);
  EXPECT_TRUE(f.overlapsSampled(anywhere));
  f.texturePage(s, false);  // same page: kept
  EXPECT_TRUE(f.overlapsSampled(anywhere));
  s.mode = 1;  // the depth class changes
  f.texturePage(s, false);
  EXPECT_FALSE(f.overlapsSampled(anywhere));
  f.invalidateAll();
  f.texturePage(s, true);  // texDisable changes
  EXPECT_FALSE(f.overlapsSampled(anywhere));
}

TEST(TextureFeedback, SavedMapsLoadBackAndWrongSizesFail) {
  TextureFeedback f;
  psx::present::RecordDrawState s;
  s.pageX = 128;
  s.pageY = 256;
  s.mode = 1;
  f.texturePage(s, true);
  f.written({10, 300, 20, 310});
  psx::platform::BlobWriter w;
  f.save(w);
  // The expected size fixes the saved layout, each byte count ahead of its data; save, load and
  // this sum must change together.
  EXPECT_EQ(w.size(), 4u + 65536 + 4 + 64 + 4 + 4 + 1 + 1);
  TextureFeedback g;
  psx::platform::BlobReader r(w.data());
  ASSERT_TRUE(g.load(r));
  EXPECT_TRUE(g.map() == f.map());
  EXPECT_EQ(g.pageX(), 128u);
  EXPECT_EQ(g.pageY(), 256u);
  EXPECT_TRUE(g.deep());
  EXPECT_TRUE(g.texDisable());

  std::vector<std::uint8_t> bad = w.data();
  bad[0] = 1;  // bitmap byte count 65,537
  TextureFeedback h;
  psx::platform::BlobReader badReader(bad);
  // load refuses the wrong count and leaves the reader failed.
  EXPECT_FALSE(h.load(badReader));
  EXPECT_FALSE(badReader.ok());
  // Cut to 1000 bytes, the reader runs out and load fails the same way.
  psx::platform::BlobReader shortReader(std::span(w.data()).first(1000));
  EXPECT_FALSE(h.load(shortReader));
  EXPECT_FALSE(shortReader.ok());
}

}  // namespace
}  // namespace psx::gpu

/*
 * Checks the rectangle helpers for records: clamping to the 1024x512 VRAM, a primitive's bounds
 * before and after clipping to its draw area, and texel boxes. It also covers recognising
 * axis-aligned lines and quads and the region each entry kind writes. Rectangles are left, top,
 * right, bottom, with right and bottom exclusive, as the expected values show.
 */
#include "runtime/psx/record/record_geometry.h"

#include <gtest/gtest.h>

#include "tests/support/draw_primitive.h"

namespace psx::gpu {
namespace {

using psx::present::DrawPrimitive;
using psx::present::PrimitiveKind;
using psx::test::sprite;

// Builds a four-vertex primitive, taking the corners in the order given.
DrawPrimitive quad(std::initializer_list<std::pair<int, int>> corners) {
  DrawPrimitive p;
  p.vertexCount = 4;
  int i = 0;
  for (auto [x, y] : corners) {
    p.vertices[i].x = x;
    p.vertices[i].y = y;
    ++i;
  }
  return p;
}

TEST(RecordGeometry, ClampedRectangles) {
  EXPECT_EQ(clampedVramRect({1000, 500, 100, 100}), (RecordRect{1000, 500, 1024, 512}));
  // A rectangle left of zero is cut at 0, leaving zero width and so empty.
  EXPECT_EQ(clampedVramRect({-10, 0, 5, 5}), (RecordRect{0, 0, 0, 5}));
  EXPECT_TRUE(clampedVramRect({-10, 0, 5, 5}).empty());
  // A huge x plus width does not wrap: both edges clamp to 1024.
  EXPECT_EQ(clampedVramRect({0x7FFFFFF0, 0, 0x7FFFFFF0, 1}), (RecordRect{1024, 0, 1024, 1}));
}

TEST(RecordGeometry, DrawBoundsClipToTheAreaAndVram) {
  DrawPrimitive s = sprite(-8, 0, 16, 16);
  s.state.areaRight = 319;
  s.state.areaBottom = 239;
  // A 16-wide sprite at x -8 keeps only columns 0-7 after clipping.
  EXPECT_EQ(drawBounds(s), (RecordRect{0, 0, 8, 16}));
  DrawPrimitive outside = sprite(400, 0, 16, 16);
  outside.state.areaRight = 319;
  // A sprite wholly right of the area collapses to the all-zero rectangle.
  EXPECT_EQ(drawBounds(outside), (RecordRect{0, 0, 0, 0}));
  DrawPrimitive tri;
  tri.vertexCount = 3;
  tri.vertices[0] = {.x = 10, .y = 20};
  tri.vertices[1] = {.x = 30, .y = 5};
  tri.vertices[2] = {.x = 1030, .y = 40};
  tri.state.areaRight = 1023;
  tri.state.areaBottom = 511;
  // primitiveBounds spans the vertices plus one on right and bottom (1030 to 1031, 40 to 41);
  // drawBounds then clips the right edge to 1024.
  EXPECT_EQ(primitiveBounds(tri), (RecordRect{10, 5, 1031, 41}));
  EXPECT_EQ(drawBounds(tri), (RecordRect{10, 5, 1024, 41}));
  // A loaded record's sizes may be anything: sums saturate.
  const DrawPrimitive huge = sprite(0x7FFFFFF0, 0, 0x7FFFFFFF, 4);
  EXPECT_EQ(primitiveBounds(huge).right, INT32_MAX);
  EXPECT_EQ(drawBounds(huge), (RecordRect{0, 0, 0, 0}));
}

TEST(RecordGeometry, TexelBoxes) {
  DrawPrimitive flipped = sprite(0, 0, 16, 8);
  flipped.vertices[0].u = 15;
  flipped.vertices[0].v = 7;
  flipped.flipX = true;
  // With flipX, u 15 is the right-hand end, so u covers 0-15 (exclusive 16), while v starts at 7
  // and spans 8 rows to 15.
  EXPECT_EQ(texelBox(flipped), (RecordRect{0, 7, 16, 15}));
  DrawPrimitive tri;
  tri.vertexCount = 3;
  tri.vertices[0].u = 40;
  tri.vertices[0].v = 9;
  tri.vertices[1].u = 4;
  tri.vertices[1].v = 30;
  tri.vertices[2].u = 20;
  tri.vertices[2].v = 2;
  // A triangle's box is the min and max of its u and v, each maximum plus one.
  EXPECT_EQ(texelBox(tri), (RecordRect{4, 2, 41, 31}));
}

TEST(RecordGeometry, AxisRectangles) {
  DrawPrimitive line;
  line.kind = PrimitiveKind::line;
  line.vertexCount = 2;
  line.vertices[0] = {.x = 5, .y = 7};
  line.vertices[1] = {.x = 5, .y = 2};
  ASSERT_TRUE(axisRectangle(line));
  // A vertical line from y 7 up to 2 becomes a one-pixel-wide rectangle over rows 2-7.
  EXPECT_EQ(axisRectangle(line)->rect, (RecordRect{5, 2, 6, 8}));
  line.vertices[1].fracY = 0.25f;
  // A fractional y offset on an end makes the line no longer a plain rectangle.
  EXPECT_FALSE(axisRectangle(line));

  // Zig-zag order: top-left, top-right, bottom-left, bottom-right; far edges not widened.
  const auto zigzag = axisRectangle(quad({{0, 0}, {10, 0}, {0, 10}, {10, 10}}));
  ASSERT_TRUE(zigzag);
  EXPECT_EQ(zigzag->rect, (RecordRect{0, 0, 10, 10}));
  EXPECT_FALSE(axisRectangle(quad({{0, 0}, {10, 0}, {10, 0}, {10, 10}})));  // two equal corners
  EXPECT_FALSE(axisRectangle(quad({{0, 0}, {10, 1}, {0, 10}, {10, 10}})));  // slanted top
  DrawPrimitive precise = quad({{0, 0}, {10, 0}, {0, 10}, {10, 10}});
  for (int i : {1, 3}) precise.vertices[i].fracX = 0.5f;
  const auto offsets = axisRectangle(precise);
  ASSERT_TRUE(offsets);
  // Fractional x on the right-hand corners is kept as a right-edge offset instead of rejecting the
  // quad.
  EXPECT_EQ(offsets->right, 0.5f);
  EXPECT_EQ(offsets->left, 0.0f);
}

TEST(RecordGeometry, WrittenRectangles) {
  using namespace psx::present;
  // A copy onto its own source position writes no rectangle.
  EXPECT_FALSE(entryWrittenRect(VramCopy{5, 6, 5, 6, 10, 10, false, false, {}, {}, {}, {}}));
  EXPECT_EQ(entryWrittenRect(VramCopy{5, 6, 100, 6, 10, 10, false, false, {}, {}, {}, {}}), (RecordRect{100, 6, 110, 16}));
  // The fill's 32 columns from 1008 are clamped at 1024.
  EXPECT_EQ(entryWrittenRect(VramFill{1008, 0, 32, 4, 0, -1}), (RecordRect{1008, 0, 1024, 4}));
  EXPECT_EQ(entryWrittenRect(VramUpload{3, 4, 2, 2}), (RecordRect{3, 4, 5, 6}));
  EXPECT_FALSE(entryWrittenRect(ReadBackTexture{}));
  // {4, 5, 6, 6} overlaps the upload's 3-5 by 4-6, while {5, 4, ...} starts at its exclusive right
  // edge and misses.
  EXPECT_TRUE(entryWritesRect(VramUpload{3, 4, 2, 2}, {4, 5, 6, 6}));
  EXPECT_FALSE(entryWritesRect(VramUpload{3, 4, 2, 2}, {5, 4, 6, 6}));
}

}  // namespace
}  // namespace psx::gpu

// Moving at the record what the replay drew where the drawn frame has it: each row
// is an earlier frame, the drawn frame and the replay of the in-between (here the
// same as the drawn frame unless a track moved something), blended at t = 0.5.
#include "runtime/psx/present/residual_motion.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "tests/support/draw_primitive.h"

namespace psx::present {
namespace {

using psx::test::sprite;

// A 16x16 sprite of a colour at (x, y) under a drawing offset of (0, oy).
DrawPrimitive ball(int x, int y, std::uint8_t red = 0xC0, int oy = 0) {
  DrawPrimitive p = sprite(x, y + oy, 16, 16);
  p.vertices[0].r = red;
  p.state.offsetY = oy;
  return p;
}
// An 8x8 glyph: its texture coordinates say which.
DrawPrimitive glyph(int x, char c) {
  DrawPrimitive p = sprite(x, 8, 8, 8);
  p.textured = true;
  p.vertices[0].u = static_cast<std::uint8_t>(c);
  return p;
}
// A flat triangle with its three corners.
DrawPrimitive triangle(std::array<std::pair<float, float>, 3> at) {
  DrawPrimitive p;
  p.vertexCount = 3;
  p.vertices[0].r = 0x40;
  for (int i = 0; i < 3; ++i) {
    p.vertices[i].x = static_cast<std::int32_t>(at[i].first);
    p.vertices[i].fracX = at[i].first - static_cast<float>(p.vertices[i].x);
    p.vertices[i].y = static_cast<std::int32_t>(at[i].second);
  }
  return p;
}

std::vector<Entry> entries(std::vector<DrawPrimitive> primitives) { return {primitives.begin(), primitives.end()}; }

const DrawPrimitive& at(const std::vector<Entry>& e, std::size_t i) { return std::get<DrawPrimitive>(e[i]); }

TEST(ResidualMotion, MovesWhatTheReplayLeftWhereTheDrawnFrameHasIt) {
  struct Row {
    const char* what;
    std::vector<DrawPrimitive> earlier, drawn, replayed;
    std::vector<std::pair<int, int>> want;  // each replayed primitive's first vertex after
    std::size_t moved;
  };
  const std::vector<Row> rows = {
      {"a ball moved 6 right and 3 down: half way, ties to even",
       {ball(100, 50)}, {ball(106, 53)}, {ball(106, 53)}, {{103, 52}}, 1},
      {"balls alike pair in their order",
       {ball(10, 10), ball(200, 10)}, {ball(14, 10), ball(196, 10)}, {ball(14, 10), ball(196, 10)},
       {{12, 10}, {198, 10}}, 2},
      {"the other buffer: places compare under each frame's drawing offset",
       {ball(100, 50, 0xC0, 0)}, {ball(104, 50, 0xC0, 240)}, {ball(104, 50, 0xC0, 240)}, {{102, 290}}, 1},
      {"what a track moved is the replay's",
       {ball(100, 50)}, {ball(106, 50)}, {ball(103, 50)}, {{103, 50}}, 0},
      {"a ball that stood still stays",
       {ball(100, 50)}, {ball(100, 50)}, {ball(100, 50)}, {{100, 50}}, 0},
      {"a jump farther than its size is no motion",
       {ball(100, 50)}, {ball(116, 50)}, {ball(116, 50)}, {{116, 50}}, 0},
      {"glyphs that changed places (12 to 21) stay",
       {glyph(48, '1'), glyph(56, '2')}, {glyph(48, '2'), glyph(56, '1')}, {glyph(48, '2'), glyph(56, '1')},
       {{48, 8}, {56, 8}}, 0},
      {"a look-alike more in one frame: order names none",
       {ball(10, 10)}, {ball(12, 10), ball(40, 10)}, {ball(12, 10), ball(40, 10)}, {{12, 10}, {40, 10}}, 0},
      {"another colour is another ball",
       {ball(100, 50, 0x80)}, {ball(104, 50)}, {ball(104, 50)}, {{104, 50}}, 0},
  };
  ResidualMotion motion;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::vector<Entry> earlier = entries(row.earlier), drawn = entries(row.drawn);
    std::vector<Entry> replayed = entries(row.replayed);
    EXPECT_EQ(motion.blend(replayed, drawn, earlier, 0.5f), row.moved);
    ASSERT_EQ(replayed.size(), row.want.size());
    for (std::size_t i = 0; i < replayed.size(); ++i) {
      EXPECT_EQ(at(replayed, i).vertices[0].x, row.want[i].first) << i;
      EXPECT_EQ(at(replayed, i).vertices[0].y, row.want[i].second) << i;
      EXPECT_EQ(at(replayed, i).vertices[0].fracX, 0.0f) << "a sprite lands on whole pixels";
    }
  }
}

// Beyond the jump bounds (here those of a 320 x 240 display: 106.7 across, 80 down)
// a look-alike that still overlaps its old place is no motion: a wide bar that
// wrapped 120 to the left, or dropped 81, stays as drawn; one that slid 100 moves half way.
TEST(ResidualMotion, ABigPrimitiveThatJumpsStaysAsDrawn) {
  const auto bar = [](int x, int y) {
    DrawPrimitive p = sprite(x, y, 200, 100);
    p.vertices[0].r = 0x30;
    return p;
  };
  struct Row {
    const char* what;
    DrawPrimitive earlier, drawn;
    std::pair<int, int> want;
    std::size_t moved;
  };
  const std::vector<Row> rows = {
      {"slid 100 across", bar(100, 20), bar(0, 20), {50, 20}, 1},
      {"wrapped 120 across", bar(120, 20), bar(0, 20), {0, 20}, 0},
      {"slid 80 down", bar(0, 0), bar(0, 80), {0, 40}, 1},
      {"dropped 81", bar(0, 0), bar(0, 81), {0, 81}, 0},
  };
  ResidualMotion motion;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::vector<Entry> earlier = entries({row.earlier}), drawn = entries({row.drawn});
    std::vector<Entry> replayed = entries({row.drawn});
    EXPECT_EQ(motion.blend(replayed, drawn, earlier, 0.5f, JumpBounds::ofDisplay(320, 240)), row.moved);
    EXPECT_EQ(at(replayed, 0).vertices[0].x, row.want.first);
    EXPECT_EQ(at(replayed, 0).vertices[0].y, row.want.second);
  }
}

// Polygon corners keep their sub-pixel places: (10.25 .. 12.75) half way is 11.5,
// a whole 12 (ties to even) less half a pixel.
TEST(ResidualMotion, PolygonCornersMoveToTheirSubPixelMidpoint) {
  const std::vector<Entry> earlier = entries({triangle({{{10.25f, 0}, {30, 0}, {10, 20}}})});
  const std::vector<Entry> drawn = entries({triangle({{{12.75f, 0}, {34, 2}, {12, 22}}})});
  std::vector<Entry> replayed = drawn;
  ResidualMotion motion;
  ASSERT_EQ(motion.blend(replayed, drawn, earlier, 0.5f), 1u);
  const DrawPrimitive& p = at(replayed, 0);
  EXPECT_EQ(p.vertices[0].x, 12);
  EXPECT_FLOAT_EQ(p.vertices[0].fracX, -0.5f);
  EXPECT_EQ(p.vertices[1].x, 32);
  EXPECT_EQ(p.vertices[1].y, 1);
  EXPECT_EQ(p.vertices[2].x, 11);
  EXPECT_EQ(p.vertices[2].y, 21);
  ResidualMotion again;
  std::vector<Entry> quarter = drawn;
  ASSERT_EQ(again.blend(quarter, drawn, earlier, 0.25f), 1u);
  EXPECT_EQ(at(quarter, 0).vertices[0].x + double{at(quarter, 0).vertices[0].fracX}, 10.875);
}

}  // namespace
}  // namespace psx::present

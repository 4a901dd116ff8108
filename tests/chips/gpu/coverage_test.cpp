// Which pixels triangles, quads, lines and sprites own at their edges.
#include <gtest/gtest.h>

#include "chips/gpu/coverage.h"
#include "tests/chips/gpu/fixture.h"

namespace gpu_test {
namespace {

using Picture = std::vector<std::string>;

class Coverage : public GpuFixture {};

TEST_F(Coverage, FlatTrianglesOwnTheirTopLeftEdgesOnly) {
  struct Case {
    const char* name;
    int x0, y0, x1, y1, x2, y2;
    Picture expect;
  };
  // Each case clears a 5 x 5 corner and draws one white flat triangle, so '#' marks the pixels it
  // owned. In "lower-left half", row 0 spans x 0..3 while column 4 and row 4 stay empty, so right
  // and bottom edges are not owned. The two zero-area cases draw nothing.
  const Case cases[] = {
      {"lower-left half", 0, 0, 4, 0, 0, 4, {"####.", "###..", "##...", "#....", "....."}},
      {"upper-right half", 0, 0, 4, 0, 4, 4, {"####.", ".###.", "..##.", "...#.", "....."}},
      {"second half of the square", 4, 0, 0, 4, 4, 4, {".....", "...#.", "..##.", ".###.", "....."}},
      {"same, vertices in another order", 4, 4, 4, 0, 0, 4, {".....", "...#.", "..##.", ".###.", "....."}},
      {"all on one row", 0, 2, 2, 2, 4, 2, {".....", ".....", ".....", ".....", "....."}},
      {"collinear", 0, 0, 2, 2, 4, 4, {".....", ".....", ".....", ".....", "....."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fills a 16 x 5 block at the origin with colour 0, so one case's pixels never carry into the
    // next.
    gp0({0x02000000, 0, xy(16, 5)});
    gp0({0x20FFFFFF, xy(c.x0, c.y0), xy(c.x1, c.y1), xy(c.x2, c.y2)});
    EXPECT_EQ(picture(0, 0, 5, 5), c.expect);
  }
}

TEST_F(Coverage, QuadHalvesMeetWithoutGapOrOverlap) {
  // Semi-transparent additive: an overlap would show as a doubled value.
  gp0({0xE1000020});  // blend mode 1 (B + F)
  gp0({0x2A080808, xy(0, 0), xy(4, 0), xy(0, 4), xy(4, 4)});
  // A colour of 0x08 per channel is 1 in 5 bits. Over 0, one draw gives 1 per channel, while a
  // pixel covered by both halves would read 2 and show as '?'.
  const std::uint16_t one = 1 | (1 << 5) | (1 << 10);
  EXPECT_EQ(picture(0, 0, 5, 5, one), (Picture{"####.", "####.", "####.", "####.", "....."}));
}

TEST_F(Coverage, RowsPastMinus1024WrapToTheBottom) {
  // Rows -1030..-1019 wrap to 1018..1029; an area reaching row 1023 shows 1018..1023,
  // which land on VRAM rows 506..511.
  gp0({0xE4000000 | 1023u | (1023u << 10), 0xE5000000 | ((0x800u - 1000u) << 11)});
  gp0({0x20FFFFFF, xy(0, -30), xy(10, -30), xy(0, -18)});
  // Row 505 lies above the wrapped rows. Row 0 would be row 1024, beyond the drawing area's
  // bottom.
  EXPECT_EQ(px(0, 505), 0);
  EXPECT_EQ(px(0, 506), 0x7FFF);
  EXPECT_EQ(px(9, 506), 0x7FFF);
  // Column 10 is the triangle's right edge, so it is left out.
  EXPECT_EQ(px(10, 506), 0);
  EXPECT_EQ(px(0, 511), 0x7FFF);
  EXPECT_EQ(px(0, 0), 0);
}

TEST_F(Coverage, LinesIncludeBothEnds) {
  struct Case {
    const char* name;
    int x0, y0, x1, y1;
    Picture expect;
  };
  // An x span of 1024 is past the limit, so the whole line is dropped and no part of it is drawn.
  const Case cases[] = {
      {"horizontal", 0, 0, 3, 0, {"####.", ".....", "....."}},
      {"shallow down", 0, 0, 4, 2, {"#....", ".##..", "...##"}},
      {"shallow down, drawn backwards", 4, 2, 0, 0, {"#....", ".##..", "...##"}},
      {"shallow up", 0, 2, 4, 0, {"...##", ".##..", "#...."}},
      {"single point", 2, 1, 2, 1, {".....", "..#..", "....."}},
      {"too wide: dropped", 0, 0, 1024, 0, {".....", ".....", "....."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears a 16 x 3 block so each line starts on a black background.
    gp0({0x02000000, 0, xy(16, 3)});
    gp0({0x40FFFFFF, xy(c.x0, c.y0), xy(c.x1, c.y1)});
    EXPECT_EQ(picture(0, 0, 5, 3), c.expect);
  }
}

TEST(CoverageRules, CoreVertexTiesAndEdgeSteps) {
  using chips::gpu::TriVertex;
  auto core = [](int x0, int x1, int x2) {
    const auto w = chips::gpu::walkTriangle({TriVertex{x0, 0}, TriVertex{x1, 1}, TriVertex{x2, 2}}, 1);
    // Each vertex's y equals its input index, so the lambda reports which input vertex
    // walkTriangle picked as core.
    return w.sorted[w.coreIndex].x == x0 && w.sorted[w.coreIndex].y == 0 ? 0 : (w.sorted[w.coreIndex].y);
  };
  EXPECT_EQ(core(10, 10, 20), 1);  // a tie between 0 and 1 goes to 1
  EXPECT_EQ(core(20, 30, 20), 0);  // a tie between 0 and 2 stays with 0
  EXPECT_EQ(core(20, 10, 10), 2);  // a tie between 1 and 2 goes to 2
  // edgeStep(dx, dy) acts as dx / dy in 32.32 fixed point: 3/3 gives 1 << 32, -4/4 its negative,
  // and 2/4 gives 1 << 31, one half.
  EXPECT_EQ(chips::gpu::edgeStep(3, 3), std::int64_t{1} << 32);
  EXPECT_EQ(chips::gpu::edgeStep(-4, 4), -(std::int64_t{1} << 32));
  EXPECT_EQ(chips::gpu::edgeStep(2, 4), std::int64_t{1} << 31);
  // Edges of 1024 columns or 512 rows are beyond the console's limits.
  EXPECT_FALSE(chips::gpu::walkTriangle({TriVertex{0, 0}, TriVertex{1024, 0}, TriVertex{0, 10}}, 1).valid);
  EXPECT_TRUE(chips::gpu::walkTriangle({TriVertex{0, 0}, TriVertex{1023, 0}, TriVertex{0, 10}}, 1).valid);
  // Likewise, a vertex 512 rows below another makes the triangle invalid.
  EXPECT_FALSE(chips::gpu::walkTriangle({TriVertex{0, 0}, TriVertex{5, 512}, TriVertex{0, 10}}, 1).valid);
}

}  // namespace
}  // namespace gpu_test

// The raster planner's batches, transfers, depth groups and refusals, with the
// expected ops and rectangles worked out from the planning rules.
#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "runtime/psx/gpu/record_raster_plan.h"
#include "tests/support/draw_primitive.h"
#include "tests/support/log_capture.h"

namespace psx::gpu {
namespace {

using psx::present::DepthTest;
using psx::present::DrawPrimitive;
using psx::present::FrameRecord;
using psx::present::PrimitiveKind;
using psx::present::VramCopy;
using psx::present::VramFill;
using psx::present::VramUpload;
using psx::test::sprite;

// Checks how the record planner turns a FrameRecord's entries into ops, quads and batches. Small
// builders make textured sprites and 20-pixel right triangles, and batchCount plans a list of
// entries and keeps only the batch count. Each test then checks op words, quad rectangles, batch
// cuts, depth-group bits or logged warnings against values worked out by hand. One planner is
// reused across every case of a table, so each plan call is expected to depend only on the record
// it is given.
DrawPrimitive texturedSprite(int x, int y, int w, int h, int pageX) {
  DrawPrimitive p = sprite(x, y, w, h);
  p.textured = true;
  p.state.mode = 2;
  p.state.pageX = pageX;
  return p;
}

// Builds a right triangle with corners (x, y), (x + 20, y) and (x, y + 20), every vertex at depth
// 100 with tag 1. Its site selects which DepthTest entry applies to it.
DrawPrimitive triangle(int x, int y, std::uint32_t site = 0) {
  DrawPrimitive p;
  p.kind = PrimitiveKind::polygon;
  p.vertexCount = 3;
  const int xs[3] = {x, x + 20, x}, ys[3] = {y, y, y + 20};
  for (int i = 0; i < 3; ++i) {
    p.vertices[i].x = xs[i];
    p.vertices[i].y = ys[i];
    p.vertices[i].depth = 100.0f;
    p.vertices[i].tag = 1;
  }
  p.site = site;
  // Opens the drawing area to the far VRAM corner so the planner clips nothing off these
  // triangles.
  p.state.areaRight = 1023;
  p.state.areaBottom = 511;
  return p;
}

// Records the entries into a fresh record and plans it at scale 2 with no depth test. Only the
// number of batches is returned, so these cases check nothing but where the cuts fall.
std::size_t batchCount(RecordPlanner& planner, const std::vector<psx::present::Entry>& entries) {
  FrameRecord r;
  r.reset(1, true);
  for (const auto& e : entries) r.append(e);
  return planner.plan(r, 2, {}, std::nullopt, false, nullptr).batches.size();
}

// Each case pairs two entries with the expected batch count. A cut appears only when the second
// entry reads pixels the first one wrote: by blending, by a mask check, by sampling a texture or
// as a copy source. Merely overlapping or sitting elsewhere does not cut.
TEST(RecordPlanner, BatchesAreCutOnlyWhereAnOpReadsWhatTheBatchWrote) {
  RecordPlanner planner;
  DrawPrimitive semi = sprite(10, 10, 20, 20);
  semi.semiTransparent = true;
  DrawPrimitive checking = sprite(10, 10, 20, 20);
  checking.state.maskCheck = 1;
  struct Case {
    const char* name;
    std::vector<psx::present::Entry> entries;
    std::size_t batches;
  };
  const Case cases[] = {
      {"opaque over opaque", {sprite(0, 0, 40, 40), sprite(10, 10, 20, 20)}, 1},
      {"semi-transparent over what the batch drew", {sprite(0, 0, 40, 40), semi}, 2},
      {"semi-transparent beside it", {sprite(0, 0, 40, 40), [] { DrawPrimitive p = sprite(100, 0, 10, 10); p.semiTransparent = true; return p; }()}, 1},
      {"mask check over what the batch drew", {sprite(0, 0, 40, 40), checking}, 2},
      // A 15-bit page at x 512: the texture lies where the fill wrote.
      {"texture drawn in this batch", {VramFill{512, 0, 64, 64, 0x1F, -1}, texturedSprite(0, 0, 16, 16, 512)}, 2},
      {"texture drawn elsewhere", {VramFill{700, 0, 64, 64, 0x1F, -1}, texturedSprite(0, 0, 16, 16, 512)}, 1},
      {"copy from what the batch drew", {sprite(0, 0, 40, 40), VramCopy{0, 0, 200, 0, 16, 16}}, 2},
  };
  // The case name is streamed into the failure message so a failing row can be identified.
  for (const Case& c : cases) EXPECT_EQ(batchCount(planner, c.entries), c.batches) << c.name;
}

// Checks that a fill running off the right and bottom edges is split into four wrapped quads under
// a single op, and that a zero-width fill adds no op at all.
TEST(RecordPlanner, FillsWrapAtTheVramEdgesAndEmptyOnesPlanNothing) {
  RecordPlanner planner;
  FrameRecord r;
  r.reset(3, true);
  // 1000 + 100 - 1024 gives 76 wrapped columns, and 500 + 20 - 512 gives 8 wrapped rows.
  r.append(VramFill{1000, 500, 100, 20, 0x7C00, -1});
  r.append(VramFill{0, 0, 0, 10, 0x7C00, -1});
  const RecordRasterPlan& plan = planner.plan(r, 1, {}, std::nullopt, false, nullptr);
  ASSERT_EQ(plan.ops.size(), 1u);
  EXPECT_EQ(plan.ops[0][0], 3u);
  EXPECT_EQ(plan.ops[0][1], 0x7C00u);
  std::vector<RecordRect> quads;
  // Quad corners are copied into rectangles with exclusive upper bounds, so 1024 and 512 mark the
  // VRAM edge.
  for (const RecordQuad& q : plan.quads[0]) quads.push_back({q.x0, q.y0, q.x1, q.y1});
  // Columns 1000-1023 and 0-75, rows 500-511 and 0-7.
  EXPECT_EQ(quads, (std::vector<RecordRect>{{1000, 500, 1024, 512}, {0, 500, 76, 512}, {1000, 0, 1024, 8}, {0, 0, 76, 8}}));
}

// Copies 300x3 from (10, 10) to (14, 12), so the source and destination overlap. The planner is
// expected to emit one op per row, with words 22 to 25 holding the destination x, the destination
// y, the source x and the source y.
TEST(RecordPlanner, AnOverlappingCopyIsOneOpPerRow) {
  RecordPlanner planner;
  FrameRecord r;
  r.reset(4, true);
  r.append(VramCopy{10, 10, 14, 12, 300, 3});
  const RecordRasterPlan& plan = planner.plan(r, 1, {}, std::nullopt, false, nullptr);
  ASSERT_EQ(plan.ops.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(plan.ops[i][22], 14u);
    EXPECT_EQ(plan.ops[i][23], 12u + i);
    EXPECT_EQ(plan.ops[i][24], 10u);
    EXPECT_EQ(plan.ops[i][25], 10u + i);
  }
  // Row 0 writes row 12, row 1 reads row 11 (unwritten), row 2 reads row 12: one cut.
  EXPECT_EQ(plan.batches.size(), 2u);
}

// Site 77 gets a plain depth test. The first two triangles sit apart and share a depth group. The
// third overlaps the first, so it opens a new group.
TEST(RecordPlanner, DepthGroupsFlipWhenAnOpOverlapsTheOpenGroup) {
  RecordPlanner planner;
  DepthTest depth;
  depth.entries.push_back({77, DepthTest::plain, 0.0f});
  FrameRecord r;
  r.reset(5, true);
  r.append(triangle(0, 0, 77));
  r.append(triangle(100, 0, 77));  // beside the first: same group
  r.append(triangle(5, 5, 77));    // over the first: a new group
  const RecordRasterPlan& plan = planner.plan(r, 1, {}, std::nullopt, false, &depth);
  ASSERT_EQ(plan.ops.size(), 6u);  // each triangle op is followed by its depth plane
  // The op that follows each triangle is the depth plane, whose first word is 6.
  EXPECT_EQ(plan.ops[1][0], 6u);
  const std::uint32_t g0 = plan.ops[0][0] & op_bits::depthGroup, g1 = plan.ops[2][0] & op_bits::depthGroup,
                      g2 = plan.ops[4][0] & op_bits::depthGroup;
  // The 0x16000000 bits of the triangle op carry the depth mode, which is expected to be plain
  // here.
  EXPECT_EQ(plan.ops[0][0] & 0x16000000u, op_bits::depthPlain);
  EXPECT_EQ(g0, g1);
  EXPECT_NE(g1, g2);
  // 1/z of the first vertex.
  EXPECT_FLOAT_EQ(std::bit_cast<float>(plan.ops[1][1]), 0.01f);
}

// Gives 128 triangles distinct vertex tags, so each counts as its own model. Model ids in word 7
// of the depth-plane ops run from 1 to 127, and the 128th model wraps back to id 1.
TEST(RecordPlanner, The128thModelSharesTheFirstModelsId) {
  RecordPlanner planner;
  DepthTest depth;
  depth.entries.push_back({9, DepthTest::model, 0.0f});
  FrameRecord r;
  r.reset(6, true);
  for (std::uint32_t m = 0; m < 128; ++m) {
    // Triangles are laid out 40 per row at a 25-pixel spacing. With a 20-pixel size, none of them
    // overlap.
    DrawPrimitive t = triangle(static_cast<int>(m % 40) * 25, static_cast<int>(m / 40) * 25, 9);
    for (auto& v : t.vertices) v.tag = 1000 + m;
    r.append(t);
  }
  const RecordRasterPlan& plan = planner.plan(r, 1, {}, std::nullopt, false, &depth);
  ASSERT_EQ(plan.ops.size(), 256u);
  // Each model takes two ops, so ops 1, 3, 253 and 255 are the depth planes of models 1, 2, 127
  // and 128.
  EXPECT_EQ(plan.ops[1][7], 1u);
  EXPECT_EQ(plan.ops[3][7], 2u);
  EXPECT_EQ(plan.ops[253][7], 127u);
  EXPECT_EQ(plan.ops[255][7], 1u);
}

// Plans three unusable entries: a paletted sprite whose CLUT offset points into an empty pool, an
// upload with no pixels behind it, and a sprite about two billion pixels to the left. None of them
// may produce an op, and two of them must be reported as warnings.
TEST(RecordPlanner, BadRecordEntriesAreSkippedWithAWarning) {
  psx::test::LogCapture log;
  RecordPlanner planner;
  FrameRecord r;
  r.reset(7, true);
  DrawPrimitive paletted = texturedSprite(0, 0, 16, 16, 512);
  paletted.state.mode = 1;
  paletted.clutOffset = 0;  // the pool is empty
  r.append(paletted);
  VramUpload upload;
  upload.x = 0;
  upload.y = 0;
  upload.width = 4;
  upload.height = 4;
  upload.poolOffset = 0;
  // This entry is pushed straight onto entries rather than through append.
  r.entries.push_back(upload);  // no pixels in the pool
  DrawPrimitive huge = sprite(-2000000000, 0, 16, 16);
  r.append(huge);
  const RecordRasterPlan& plan = planner.plan(r, 4, {}, std::nullopt, false, nullptr);
  EXPECT_TRUE(plan.ops.empty());
  EXPECT_TRUE(log.contains(ostrel::Level::warn, "names a palette outside the pool"));
  EXPECT_TRUE(log.contains(ostrel::Level::warn, "reaches past the pool"));
}

}  // namespace
}  // namespace psx::gpu

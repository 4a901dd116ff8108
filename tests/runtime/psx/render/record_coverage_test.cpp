// The raster planner's triangle coverage against a brute-force reference written
// straight from the console's edge rules: at scales 1 to 4, the scaled pixels the
// planned quads pass (tested the way the record shader tests them) are exactly the
// pixels the reference owns, for triangles and quads of every orientation.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "runtime/psx/gpu/record_raster_plan.h"

namespace psx::gpu {
namespace {

using psx::present::DrawPrimitive;
using psx::present::FrameRecord;
using psx::present::PrimitiveKind;

struct Pt {
  std::int64_t x, y;
};

// 32.32 fixed point edge step, rounding away from zero.
std::int64_t step(std::int64_t dx, std::int64_t dy) {
  std::int64_t n = dx * (std::int64_t{1} << 32);
  // Callers pass a positive dy. Adding dy - 1 to the magnitude before the truncating division
  // rounds away from zero: dx = 1, dy = 3 gives (2^32 + 2) / 3 = 1431655766 instead of 1431655765,
  // and dx = -1 gives -1431655766.
  if (dx < 0) n -= dy - 1;
  if (dx > 0) n += dy - 1;
  return n / dy;
}
// Starts an edge just under x + 1 in 32.32 form, 2048 units of 2^-32 below it, so the anchor row's
// >> 32 is x itself: start(10) >> 32 = 10.
std::int64_t start(std::int64_t x) { return x * (std::int64_t{1} << 32) + (std::int64_t{1} << 32) - 2048; }

// Every pixel the console owns for triangle v at scale s inside the inclusive clip.
std::set<std::pair<std::int64_t, std::int64_t>> reference(std::array<Pt, 3> v, std::int64_t s, std::int64_t cl,
                                                          std::int64_t ct, std::int64_t cr, std::int64_t cb) {
  std::set<std::pair<std::int64_t, std::int64_t>> out;
  // Vertices are scaled first, so the edge limits, the stepping and the clip all work in scaled
  // pixels.
  for (auto& p : v) p = {p.x * s, p.y * s};
  for (int i = 0; i < 3; ++i) {
    const Pt& a = v[i];
    const Pt& b = v[(i + 1) % 3];
    // An edge spanning 1024 or more columns, or 512 or more rows, of console pixels makes the
    // whole triangle empty. "widest edge" (1023) passes and "too wide" (1024) is dropped.
    if (std::llabs(b.x - a.x) >= 1024 * s || std::llabs(b.y - a.y) >= 512 * s) return out;
  }
  // The leftmost vertex; a tie between the first two goes to the second, a tie
  // between the first and the third stays with the first.
  int core = v[1].x <= v[0].x ? (v[2].x <= v[1].x ? 2 : 1) : (v[2].x < v[0].x ? 2 : 0);
  std::array<int, 3> order{0, 1, 2};
  // The stable sort keeps input order among equal y, so a flat top's A is the earlier of the two
  // vertices.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return v[a].y < v[b].y; });
  const Pt A = v[order[0]], B = v[order[1]], C = v[order[2]];
  // Where the leftmost vertex landed after sorting decides which end each short edge is traced
  // from.
  const int coreSorted = static_cast<int>(std::find(order.begin(), order.end(), core) - order.begin());
  if (A.y == C.y) return out;
  // A zero cross product means collinear vertices, which own no pixels, as in "collinear".
  if ((B.x - A.x) * (C.y - B.y) - (C.x - B.x) * (B.y - A.y) == 0) return out;
  const std::int64_t baseStep = step(C.x - A.x, C.y - A.y);
  // A horizontal short edge gets step 0. No row uses it, because rows start at A.y, and rows with
  // y >= C.y are never visited.
  const std::int64_t upperStep = B.y == A.y ? 0 : step(B.x - A.x, B.y - A.y);
  const std::int64_t lowerStep = C.y == B.y ? 0 : step(C.x - B.x, C.y - B.y);
  // For a flat top the short side is right when B lies right of A. Otherwise the short side is
  // right when the upper edge leans further right than the long edge.
  const bool shortIsRight = B.y == A.y ? B.x > A.x : upperStep > baseStep;
  // A short edge not starting at the leftmost vertex is anchored at B and traced backwards or
  // forwards from there.
  const Pt upperAnchor = coreSorted == 0 ? A : B;
  const Pt lowerAnchor = coreSorted == 2 ? C : B;
  // Rows are half-open, so A.y is drawn and C.y is not. The inclusive clip rows become [ct*s,
  // (cb+1)*s), e.g. cb 511 at scale 2 stops before row 1024.
  for (std::int64_t y = std::max(A.y, ct * s); y < std::min(C.y, (cb + 1) * s); ++y) {
    const std::int64_t base = start(A.x) + (y - A.y) * baseStep;
    const std::int64_t edge = y < B.y ? start(upperAnchor.x) + (y - upperAnchor.y) * upperStep
                                      : start(lowerAnchor.x) + (y - lowerAnchor.y) * lowerStep;
    // The long edge is always traced from A. The short side decides which of the two edges is the
    // left bound.
    const std::int64_t left = (shortIsRight ? base : edge) >> 32, right = (shortIsRight ? edge : base) >> 32;
    // The left bound is inclusive and the right bound exclusive, so an edge shared by two
    // triangles gives its pixels to only one of them.
    for (std::int64_t x = std::max(left, cl * s); x < std::min(right, (cr + 1) * s); ++x) out.insert({x, y});
  }
  return out;
}

std::int64_t word64(const RecordOp& op, int w) {
  // Joins two op words into one signed value, low word first.
  return static_cast<std::int64_t>(std::uint64_t{op[w]} | (std::uint64_t{op[w + 1]} << 32));
}

// The record shader's triangle test over every pixel of every plane-0 quad.
std::set<std::pair<std::int64_t, std::int64_t>> planned(const RecordRasterPlan& plan) {
  std::set<std::pair<std::int64_t, std::int64_t>> out;
  const std::int64_t S = plan.scale;
  for (const RecordQuad& q : plan.quads[0]) {
    const RecordOp& op = plan.ops.at(q.op);
    // The low byte of the op's first word must be zero for every quad on plane 0.
    EXPECT_EQ(op[0] & 0xFF, 0u);
    EXPECT_GE(q.x0, 0);
    EXPECT_GE(q.y0, 0);
    EXPECT_LE(q.x1, 1024 * S);
    EXPECT_LE(q.y1, 512 * S);
    // Each part of an op takes nine words from word 22 on. Word 0 of a part is its origin row,
    // words 1-2 and 3-4 are the left and right starts, and words 5-6 and 7-8 are their per-row
    // steps.
    const int part = 22 + 9 * static_cast<int>(q.param);
    for (std::int64_t y = q.y0; y < q.y1; ++y) {
      const std::int64_t yi = y - static_cast<std::int32_t>(op[part]);
      const std::int64_t left = (word64(op, part + 1) + yi * word64(op, part + 5)) >> 32;
      const std::int64_t right = (word64(op, part + 3) + yi * word64(op, part + 7)) >> 32;
      const std::int64_t period = 2048 * S;
      // Wraps the left bound into [-1024S, 1024S) modulo 2048S while keeping the span's width. At
      // S = 1, left 1030 becomes -1018, and left -5 stays -5.
      const std::int64_t x0 = (((left + 1024 * S) % period) + period) % period - 1024 * S;
      for (std::int64_t x = q.x0; x < q.x1; ++x) {
        if (x0 <= x && x < x0 + (right - left)) out.insert({x, y});
      }
    }
  }
  return out;
}

struct Shape {
  const char* name;
  std::vector<Pt> v;
};

// Builds a polygon primitive of 3 or 4 vertices with a fixed red value and the given inclusive
// draw area.
DrawPrimitive polygon(const std::vector<Pt>& v, std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b) {
  DrawPrimitive p;
  p.kind = PrimitiveKind::polygon;
  p.vertexCount = static_cast<std::uint32_t>(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    p.vertices[i].x = static_cast<std::int32_t>(v[i].x);
    p.vertices[i].y = static_cast<std::int32_t>(v[i].y);
    p.vertices[i].r = 200;
  }
  p.state.areaLeft = l, p.state.areaTop = t, p.state.areaRight = r, p.state.areaBottom = b;
  return p;
}

// The cases cover each sort order, each leftmost-vertex tie, slivers, off-screen vertices, the
// exact edge-length limits and four-vertex shapes.
const std::vector<Shape> kShapes = {
    {"flat top", {{10, 10}, {40, 10}, {25, 30}}},
    {"flat bottom", {{25, 5}, {10, 30}, {41, 30}}},
    {"middle vertex right", {{10, 10}, {50, 25}, {14, 47}}},
    {"middle vertex left", {{40, 8}, {3, 21}, {37, 45}}},
    {"core tie of vertices 0 and 1", {{10, 10}, {10, 30}, {20, 20}}},
    {"core tie of vertices 0 and 2", {{20, 10}, {30, 20}, {20, 30}}},
    {"core tie of vertices 1 and 2", {{30, 5}, {10, 20}, {10, 40}}},
    {"core tie, steep", {{31, 0}, {3, 37}, {3, 83}}},
    {"vertical left edge", {{5, 5}, {5, 40}, {33, 22}}},
    {"vertical right edge", {{33, 5}, {33, 40}, {5, 22}}},
    {"thin sliver", {{0, 0}, {97, 3}, {96, 4}}},
    {"steep sliver", {{50, 0}, {52, 90}, {51, 91}}},
    {"one row high", {{3, 7}, {60, 7}, {30, 8}}},
    {"clockwise", {{60, 10}, {90, 60}, {20, 45}}},
    {"counter-clockwise", {{60, 10}, {20, 45}, {90, 60}}},
    {"reaching left of the screen", {{-30, 10}, {20, 14}, {-5, 50}}},
    {"reaching above the screen", {{10, -20}, {40, 5}, {5, 25}}},
    {"widest edge", {{0, 100}, {1023, 110}, {500, 130}}},
    {"too wide", {{0, 100}, {1024, 110}, {500, 130}}},
    {"tallest edge", {{100, 0}, {110, 511}, {130, 300}}},
    {"too tall", {{100, 0}, {110, 512}, {130, 300}}},
    {"collinear", {{0, 0}, {10, 10}, {20, 20}}},
    {"one row", {{0, 5}, {10, 5}, {20, 5}}},
    {"axis quad", {{10, 10}, {30, 10}, {10, 25}, {30, 25}}},
    {"rotated quad", {{30, 5}, {55, 20}, {15, 30}, {40, 45}}},
    {"mirrored quad", {{30, 10}, {10, 10}, {30, 25}, {10, 25}}},
    {"upside-down quad", {{10, 25}, {30, 25}, {10, 10}, {30, 10}}},
    {"bow-tie quad", {{10, 10}, {40, 40}, {40, 10}, {10, 40}}},
};

TEST(RecordCoverage, QuadsCoverWhatTheEdgeRulesOwnAtEveryScale) {
  RecordPlanner planner;
  FrameRecord record;
  for (const Shape& shape : kShapes) {
    for (int s = 1; s <= 4; ++s) {
      // The record is reset and refilled on each pass, so the plan only ever holds this one shape
      // at this one scale.
      record.reset(7, true);
      record.append(polygon(shape.v, 0, 0, 1023, 511));
      const RecordRasterPlan& plan = planner.plan(record, s, {}, std::nullopt, false, nullptr);
      std::set<std::pair<std::int64_t, std::int64_t>> want;
      // A four-vertex shape owns the union of triangles (0,1,2) and (1,2,3), so the bow-tie's
      // crossing halves are both covered.
      for (std::size_t t = 0; t + 3 <= shape.v.size(); ++t) {
        const auto tri = reference({shape.v[t], shape.v[t + 1], shape.v[t + 2]}, s, 0, 0, 1023, 511);
        want.insert(tri.begin(), tri.end());
      }
      const auto got = planned(plan);
      const std::string name = shape.name;
      // Only these four shapes must come out empty, and every other shape must own at least one
      // pixel.
      const bool dropped = name == "too wide" || name == "too tall" || name == "collinear" || name == "one row";
      EXPECT_EQ(want.empty(), dropped) << shape.name << " at scale " << s;
      // The size check reports a count difference before the full set comparison.
      EXPECT_EQ(got.size(), want.size()) << shape.name << " at scale " << s;
      EXPECT_TRUE(got == want) << shape.name << " at scale " << s;
    }
  }
}

TEST(RecordCoverage, TheDrawAreaClipsAtEveryScale) {
  RecordPlanner planner;
  FrameRecord record;
  const std::vector<Pt> v = {{5, 3}, {70, 20}, {20, 66}};
  for (int s = 1; s <= 4; ++s) {
    record.reset(1, true);
    record.append(polygon(v, 17, 11, 41, 37));
    const RecordRasterPlan& plan = planner.plan(record, s, {}, std::nullopt, false, nullptr);
    // The reference gets the same inclusive area, scaled inside it exactly as the planner must
    // scale it.
    const auto want = reference({v[0], v[1], v[2]}, s, 17, 11, 41, 37);
    EXPECT_FALSE(want.empty());
    EXPECT_TRUE(planned(plan) == want) << "scale " << s;
  }
}

// A triangle the console would not draw makes no op, no quad and no batch.
TEST(RecordCoverage, DroppedTrianglesPlanNothing) {
  RecordPlanner planner;
  FrameRecord record;
  for (const char* name : {"too wide", "too tall", "collinear", "one row"}) {
    const auto it = std::find_if(kShapes.begin(), kShapes.end(), [&](const Shape& s) { return std::string(s.name) == name; });
    ASSERT_NE(it, kShapes.end());
    record.reset(1, true);
    record.append(polygon(it->v, 0, 0, 1023, 511));
    // One scale is enough here, since each dropped case is rejected by the same tests at every
    // scale.
    const RecordRasterPlan& plan = planner.plan(record, 2, {}, std::nullopt, false, nullptr);
    EXPECT_TRUE(plan.ops.empty()) << name;
    EXPECT_TRUE(plan.quads[0].empty()) << name;
    EXPECT_TRUE(plan.batches.empty()) << name;
  }
}

}  // namespace
}  // namespace psx::gpu

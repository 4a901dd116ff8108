// The console GPU's integer coverage rules in one place: which pixels a triangle, a
// line or a sprite owns, and how colours and texture coordinates step across them.
// The chip's rasteriser walks these at scale 1; a re-rendering rasteriser walks the
// same ones at scale k so that both decide coverage alike.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace chips::gpu {

// One vertex of a triangle: position, texture coordinates and colour.
struct TriVertex {
  std::int32_t x = 0, y = 0, u = 0, v = 0, r = 0, g = 0, b = 0;
};

// Edge x positions are 32.32 fixed point; the integer part is the first column past
// the edge, so a span [left, right) never includes its last column.
constexpr std::int64_t edgeStep(std::int32_t dx, std::int32_t dy) {
  std::int64_t n = static_cast<std::int64_t>(dx) * (std::int64_t{1} << 32);
  if (dx < 0) {
    n -= dy - 1;
  } else if (dx > 0) {
    n += dy - 1;
  }
  return n / dy;
}

constexpr std::int64_t edgeStart(std::int32_t x) {
  return static_cast<std::int64_t>(x) * (std::int64_t{1} << 32) + (std::int64_t{1} << 32) -
         (std::int64_t{1} << 11);
}

// Wraps v into [-half, half) with period 2 * half.
constexpr std::int64_t wrapSigned(std::int64_t v, std::int64_t half) {
  const std::int64_t period = 2 * half;
  std::int64_t m = (v + half) % period;
  if (m < 0) m += period;
  return m - half;
}

// One of a triangle's two row runs. The edge x at unshifted row r is
// leftX + r * leftStep (rightX + r * rightStep), integer part = bits 32-63; the run
// covers the shifted rows [firstRow, endRow), shifted row = unshifted row + rowShift.
struct TrianglePart {
  std::int32_t rowShift = 0;
  std::int64_t leftX = 0, rightX = 0, leftStep = 0, rightStep = 0;
  std::int32_t firstRow = 0, endRow = 0;
  std::int64_t wrapHalfWidth = 1024;

  std::int64_t leftAt(std::int32_t unshiftedRow) const { return leftX + unshiftedRow * leftStep; }
  std::int64_t rightAt(std::int32_t unshiftedRow) const { return rightX + unshiftedRow * rightStep; }
};

// The columns [left, right) a part owns on one shifted row, before any column wrap
// (right <= left: none).
struct RowSpan {
  std::int64_t left = 0, right = 0;
};

inline RowSpan spanAt(const TrianglePart& part, std::int32_t shiftedRow) {
  const std::int32_t r = shiftedRow - part.rowShift;
  return {part.leftAt(r) >> 32, part.rightAt(r) >> 32};
}

struct TriangleWalk {
  std::array<TriVertex, 3> sorted{};  // by y
  std::int32_t coreIndex = 0;         // index into sorted of the vertex attributes start from
  std::int64_t denominator = 0;
  bool valid = false;
  std::array<TrianglePart, 2> parts{};
};

// Walks triangle p at scale k (k = 1 for console pixels). Not valid when an edge
// spans 1024*k columns or 512*k rows or more, when all three share a row, or when
// they are collinear.
inline TriangleWalk walkTriangle(const std::array<TriVertex, 3>& p, std::int32_t k) {
  TriangleWalk w;
  const std::int64_t maxDx = 1024LL * k, maxDy = 512LL * k;
  for (int i = 0; i < 3; ++i) {
    const TriVertex& a = p[i];
    const TriVertex& b = p[(i + 1) % 3];
    if (std::llabs(std::int64_t{b.x} - a.x) >= maxDx || std::llabs(std::int64_t{b.y} - a.y) >= maxDy) {
      return w;
    }
  }
  // The core vertex is the leftmost; ties between 0 and 1 go to 1, between 0 and 2 stay 0.
  std::uint32_t coreMask;
  if (p[1].x <= p[0].x) {
    coreMask = p[2].x <= p[1].x ? 4u : 2u;
  } else {
    coreMask = p[2].x < p[0].x ? 4u : 1u;
  }
  std::array<TriVertex, 3> s = p;
  std::array<std::uint32_t, 3> bit = {coreMask & 1u, (coreMask >> 1) & 1u, (coreMask >> 2) & 1u};
  auto swap = [&](int i, int j) {
    std::swap(s[i], s[j]);
    std::swap(bit[i], bit[j]);
  };
  if (s[2].y < s[1].y) swap(1, 2);
  if (s[1].y < s[0].y) swap(0, 1);
  if (s[2].y < s[1].y) swap(1, 2);
  const std::uint32_t mask = bit[0] | (bit[1] << 1) | (bit[2] << 2);
  w.sorted = s;
  w.coreIndex = static_cast<std::int32_t>(mask >> 1);
  if (s[2].y == s[0].y) return w;
  w.denominator = (std::int64_t{s[1].x} - s[0].x) * (std::int64_t{s[2].y} - s[1].y) -
                  (std::int64_t{s[2].x} - s[1].x) * (std::int64_t{s[1].y} - s[0].y);
  if (w.denominator == 0) return w;

  const std::int64_t baseStep = edgeStep(s[2].x - s[0].x, s[2].y - s[0].y);
  const std::int64_t upperStep = s[1].y == s[0].y ? 0 : edgeStep(s[1].x - s[0].x, s[1].y - s[0].y);
  const std::int64_t lowerStep = s[2].y == s[1].y ? 0 : edgeStep(s[2].x - s[1].x, s[2].y - s[1].y);
  const bool rightFacing = s[1].y == s[0].y ? s[1].x > s[0].x : upperStep > baseStep;

  const int vo = w.coreIndex != 0 ? 1 : 0;
  const int vp = w.coreIndex == 2 ? 3 : 0;
  auto build = [&](TrianglePart& part, std::int32_t yStart, std::int32_t yEnd, std::int64_t facingStart,
                   std::int64_t facingStep, std::int64_t baseAtStart) {
    const bool decreasing = yEnd < yStart;
    std::int64_t leftStart, leftStep, rightStart, rightStep;
    if (rightFacing) {
      rightStart = facingStart, rightStep = facingStep, leftStart = baseAtStart, leftStep = baseStep;
    } else {
      leftStart = facingStart, leftStep = facingStep, rightStart = baseAtStart, rightStep = baseStep;
    }
    const std::int64_t y0 = decreasing ? yStart - 1 : yStart;
    const std::int64_t half = 1024LL * k;
    part.rowShift = static_cast<std::int32_t>(wrapSigned(y0, half) - y0);
    const std::int32_t lo = part.rowShift + (yStart < yEnd ? yStart : yEnd);
    const std::int32_t n = yEnd > yStart ? yEnd - yStart : yStart - yEnd;
    part.firstRow = lo;
    part.endRow = lo + n;
    part.leftStep = leftStep;
    part.rightStep = rightStep;
    part.leftX = leftStart - std::int64_t{yStart} * leftStep;
    part.rightX = rightStart - std::int64_t{yStart} * rightStep;
    part.wrapHalfWidth = half;
  };
  const TriVertex& pv = s[vo];
  build(w.parts[vo], pv.y, s[1 ^ vo].y, edgeStart(pv.x), upperStep,
        edgeStart(s[0].x) + (std::int64_t{pv.y} - s[0].y) * baseStep);
  const TriVertex& pl = s[1 ^ vp];
  build(w.parts[vo ^ 1], pl.y, s[2 ^ vp].y, edgeStart(pl.x), lowerStep,
        edgeStart(s[0].x) + (std::int64_t{pl.y} - s[0].y) * baseStep);
  w.valid = true;
  return w;
}

// Per-pixel steps of one attribute over a walked triangle, in 8.24 fixed point.
struct Gradient {
  std::int32_t dx = 0, dy = 0;
};

// a selects the attribute of each sorted vertex.
template <class Select>
Gradient triangleGradient(const TriangleWalk& w, Select a) {
  const TriVertex& A = w.sorted[0];
  const TriVertex& B = w.sorted[1];
  const TriVertex& C = w.sorted[2];
  const std::int64_t nx = (std::int64_t{C.y} - B.y) * (std::int64_t{a(B)} - a(A)) -
                          (std::int64_t{B.y} - A.y) * (std::int64_t{a(C)} - a(B));
  const std::int64_t ny = (std::int64_t{a(C)} - a(B)) * (std::int64_t{B.x} - A.x) -
                          (std::int64_t{a(B)} - a(A)) * (std::int64_t{C.x} - B.x);
  Gradient g;
  g.dx = static_cast<std::int32_t>(static_cast<std::uint32_t>((nx * 4096) / w.denominator) << 12);
  g.dy = static_cast<std::int32_t>(static_cast<std::uint32_t>((ny * 4096) / w.denominator) << 12);
  return g;
}

// The value of an attribute at console pixel (0, 0) of the unshifted grid, so that the
// value at (x, y) is base + x * dx + y * dy (32-bit wrapping), integer part bits 24-31.
inline std::uint32_t attributeBase(std::int32_t coreValue, std::int32_t coreX, std::int32_t coreY, Gradient g) {
  const std::uint32_t start = (static_cast<std::uint32_t>(coreValue) << 24) + (1u << 23);
  return start - (static_cast<std::uint32_t>(coreX) * static_cast<std::uint32_t>(g.dx) +
                  static_cast<std::uint32_t>(coreY) * static_cast<std::uint32_t>(g.dy));
}

// A line walked point by point: point i is (x + i*stepX) >> 32, (y + i*stepY) >> 32.
struct LineWalk {
  bool valid = false;
  int startVertex = 0;   // 0 or 1: the end the walk starts from
  std::int32_t steps = 0;  // k; the walk has k + 1 points
  std::int64_t x = 0, y = 0, stepX = 0, stepY = 0;
};

// A line is dropped when it spans 1024 columns or 512 rows or more. The walk starts
// from the left end (from vertex 0 when the x are equal).
inline LineWalk walkLine(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1) {
  LineWalk w;
  const std::int32_t adx = std::abs(x1 - x0), ady = std::abs(y1 - y0);
  if (adx >= 1024 || ady >= 512) return w;
  w.valid = true;
  w.steps = adx > ady ? adx : ady;
  w.startVertex = (x0 > x1 && w.steps > 0) ? 1 : 0;
  const std::int32_t xs = w.startVertex ? x1 : x0, ys = w.startVertex ? y1 : y0;
  const std::int32_t xe = w.startVertex ? x0 : x1, ye = w.startVertex ? y0 : y1;
  if (w.steps > 0) {
    w.stepX = edgeStep(xe - xs, w.steps);
    w.stepY = edgeStep(ye - ys, w.steps);
  }
  w.x = std::int64_t{xs} * (std::int64_t{1} << 32) + (std::int64_t{1} << 31) - 1024;
  w.y = std::int64_t{ys} * (std::int64_t{1} << 32) + (std::int64_t{1} << 31);
  if (w.stepY < 0) w.y -= 1024;
  return w;
}

// Gouraud colour along a line, in 20.12 fixed point: channel value at point i is
// (start + i * step) >> 12.
struct LineColourStep {
  std::int32_t start = 0, step = 0;
};

inline LineColourStep lineColour(std::int32_t from, std::int32_t to, std::int32_t steps) {
  LineColourStep c;
  c.start = from * 4096 + 2048;
  c.step = steps > 0 ? ((to - from) * 4096) / steps : 0;
  return c;
}

// A sprite's first texel column and its step: with x flip the walk starts at u | 1
// and goes down.
constexpr std::uint32_t spriteFirstU(std::uint32_t u, bool flipX) { return flipX ? (u | 1u) : u; }
constexpr std::int32_t spriteStep(bool flip) { return flip ? -1 : 1; }

// Sign-extends an 11-bit vertex coordinate.
constexpr std::int32_t signExtend11(std::uint32_t v) {
  return static_cast<std::int32_t>((v & 0x7FF) ^ 0x400) - 0x400;
}

}  // namespace chips::gpu

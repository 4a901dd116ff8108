/*
 * Works out which VRAM pixels a frame-record entry writes and which texels a primitive samples, as
 * half-open RecordRects. primitiveBounds takes the unclipped box of a primitive's vertices.
 * drawBounds clips that box to the state's inclusive drawing area and to VRAM. entryWrittenRect
 * picks the rule by entry kind, and entryWritesRect tests its result against a rectangle.
 * axisRectangle recognises sprites, lines and quads that cover exactly an axis-aligned rectangle.
 * Every sum of stored values goes through add, which saturates rather than overflowing.
 */
#include "runtime/psx/record/record_geometry.h"

#include <algorithm>
#include <cstdint>

namespace psx::gpu {

using psx::present::DrawPrimitive;
using psx::present::PrimitiveKind;

namespace {

// Sums of a loaded record's values may leave 32 bits; they saturate instead.
std::int32_t add(std::int64_t a, std::int64_t b) {
  // The sum is taken in 64 bits and clamped, so INT32_MAX + 1 gives INT32_MAX instead of wrapping
  // to a negative value.
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(a + b, INT32_MIN, INT32_MAX));
}

}  // namespace

// Each edge is clamped to VRAM, and right and bottom are never below left and top, so the result
// is never inverted. For example, x = -10 with width 20 gives columns 0 to 10, x = 1000 with width
// 100 gives 1000 to 1024, and a negative width gives an empty rectangle.
RecordRect clampedVramRect(VramRect r) {
  // 64-bit sums: a loaded rectangle may hold any values.
  const auto clamp = [](std::int64_t v, std::int64_t lo, std::int64_t hi) {
    return static_cast<std::int32_t>(std::clamp(v, lo, hi));
  };
  RecordRect out;
  out.left = clamp(r.x, 0, kVramWidth);
  out.top = clamp(r.y, 0, kVramHeight);
  out.right = clamp(std::int64_t{r.x} + r.width, out.left, kVramWidth);
  out.bottom = clamp(std::int64_t{r.y} + r.height, out.top, kVramHeight);
  return out;
}

bool rectsOverlap(const RecordRect& a, const RecordRect& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

RecordRect texelBox(const DrawPrimitive& p) {
  const auto& v0 = p.vertices[0];
  if (p.kind == PrimitiveKind::sprite) {
    // A flipped sprite reads its texels backwards from u, so the box starts w - 1 earlier. For
    // example, u = 100, w = 16 and flipX give the box [85, 101).
    const std::int32_t w = std::max(1, p.spriteWidth), h = std::max(1, p.spriteHeight);
    const std::int32_t u = add(v0.u, p.flipX ? 1 - std::int64_t{w} : 0);
    const std::int32_t v = add(v0.v, p.flipY ? 1 - std::int64_t{h} : 0);
    return {u, v, add(u, w), add(v, h)};
  }
  if (p.vertexCount < 2) return {v0.u, v0.v, v0.u + 1, v0.v + 1};
  // The seed is inverted, so the first vertex with u and v in 0-255 sets every side. Adding 1
  // makes right and bottom exclusive.
  RecordRect b{255, 255, 0, 0};
  const std::uint32_t n = std::min<std::uint32_t>(p.vertexCount, 4);
  for (std::uint32_t i = 0; i < n; ++i) {
    b.left = std::min<std::int32_t>(b.left, p.vertices[i].u);
    b.top = std::min<std::int32_t>(b.top, p.vertices[i].v);
    b.right = std::max<std::int32_t>(b.right, p.vertices[i].u + 1);
    b.bottom = std::max<std::int32_t>(b.bottom, p.vertices[i].v + 1);
  }
  return b;
}

RecordRect primitiveBounds(const DrawPrimitive& p) {
  const auto& v0 = p.vertices[0];
  // Unlike texelBox, the sprite size is not raised to 1 here, so a zero-sized sprite gives an
  // empty box.
  if (p.kind == PrimitiveKind::sprite) return {v0.x, v0.y, add(v0.x, p.spriteWidth), add(v0.y, p.spriteHeight)};
  if (p.vertexCount < 2) return {v0.x, v0.y, add(v0.x, 1), add(v0.y, 1)};
  // The box is seeded from vertex 0 and the loop starts at 1. At most four vertices are read.
  RecordRect b{v0.x, v0.y, add(v0.x, 1), add(v0.y, 1)};
  const std::uint32_t n = std::min<std::uint32_t>(p.vertexCount, 4);
  for (std::uint32_t i = 1; i < n; ++i) {
    b.left = std::min(b.left, p.vertices[i].x);
    b.top = std::min(b.top, p.vertices[i].y);
    b.right = std::max(b.right, add(p.vertices[i].x, 1));
    b.bottom = std::max(b.bottom, add(p.vertices[i].y, 1));
  }
  return b;
}

RecordRect drawBounds(const DrawPrimitive& p) {
  const RecordRect b = primitiveBounds(p);
  const auto& s = p.state;
  RecordRect r;
  // The drawing area's right and bottom are inclusive, so 1 is added to make them half-open. For
  // example, areaRight = 319 limits the result to column 319, with right = 320.
  r.left = std::max({b.left, s.areaLeft, 0});
  r.top = std::max({b.top, s.areaTop, 0});
  r.right = std::min({b.right, add(s.areaRight, 1), kVramWidth});
  r.bottom = std::min({b.bottom, add(s.areaBottom, 1), kVramHeight});
  if (r.left < r.right && r.top < r.bottom) return r;
  return {};
}

std::optional<AxisRectangle> axisRectangle(const DrawPrimitive& p) {
  const auto& v = p.vertices;
  switch (p.kind) {
    case PrimitiveKind::sprite:
      return AxisRectangle{{v[0].x, v[0].y, add(v[0].x, p.spriteWidth), add(v[0].y, p.spriteHeight)}};
    // Lines are recognised only when their endpoints have no sub-pixel part. For example, a
    // vertical line from (5, 10) to (5, 3) becomes {5, 3, 6, 11}.
    case PrimitiveKind::line: {
      if (v[0].fracX != 0 || v[0].fracY != 0 || v[1].fracX != 0 || v[1].fracY != 0) return std::nullopt;
      if (v[0].x == v[1].x) {
        return AxisRectangle{{v[0].x, std::min(v[0].y, v[1].y), add(v[0].x, 1), add(std::max(v[0].y, v[1].y), 1)}};
      }
      if (v[0].y == v[1].y) {
        return AxisRectangle{{std::min(v[0].x, v[1].x), v[0].y, add(std::max(v[0].x, v[1].x), 1), add(v[0].y, 1)}};
      }
      return std::nullopt;
    }
    case PrimitiveKind::polygon: {
      if (p.vertexCount != 4) return std::nullopt;
      // Positions include the fractional parts, and the loop keeps the index of the vertex at each
      // extreme.
      float px[4], py[4];
      int minX = 0, maxX = 0, minY = 0, maxY = 0;
      for (int i = 0; i < 4; ++i) {
        px[i] = static_cast<float>(v[i].x) + v[i].fracX;
        py[i] = static_cast<float>(v[i].y) + v[i].fracY;
        if (px[i] < px[minX]) minX = i;
        if (px[i] > px[maxX]) maxX = i;
        if (py[i] < py[minY]) minY = i;
        if (py[i] > py[maxY]) maxY = i;
      }
      unsigned corners = 0;
      // Each vertex must lie on both an x extreme and a y extreme. Its corner bit is 1 for max x
      // plus 2 for max y, and all four bits must be set. A quad with all x equal sets only bits 1
      // and 3, so it is rejected.
      for (int i = 0; i < 4; ++i) {
        const bool xMax = px[i] == px[maxX], xMin = px[i] == px[minX];
        const bool yMax = py[i] == py[maxY], yMin = py[i] == py[minY];
        if (!(xMax || xMin) || !(yMax || yMin)) return std::nullopt;
        corners |= 1u << ((xMax ? 1 : 0) | (yMax ? 2 : 0));
      }
      if (corners != 0xF) return std::nullopt;
      // The edges are the extreme vertices' integer coordinates, with no +1, and their fractions
      // are carried separately.
      return AxisRectangle{{v[minX].x, v[minY].y, v[maxX].x, v[maxY].y},
                           v[minX].fracX, v[minY].fracY, v[maxX].fracX, v[maxY].fracY};
    }
  }
  return std::nullopt;
}

std::optional<RecordRect> entryWrittenRect(const psx::present::Entry& e) {
  using namespace psx::present;
  if (const auto* p = std::get_if<DrawPrimitive>(&e)) return drawBounds(*p);
  if (const auto* f = std::get_if<VramFill>(&e)) return clampedVramRect({f->x, f->y, f->width, f->height});
  if (const auto* c = std::get_if<VramCopy>(&e)) {
    // A copy onto its own position leaves VRAM unchanged, so it counts as writing nothing.
    if (c->dstX == c->srcX && c->dstY == c->srcY) return std::nullopt;
    // The unsigned copy fields are capped at INT32_MAX, so a huge value stays large instead of
    // turning negative.
    const auto i32 = [](std::uint32_t v) { return static_cast<std::int32_t>(std::min<std::uint32_t>(v, 0x7FFFFFFF)); };
    return clampedVramRect({i32(c->dstX), i32(c->dstY), i32(c->width), i32(c->height)});
  }
  if (const auto* u = std::get_if<VramUpload>(&e)) return clampedVramRect({u->x, u->y, u->width, u->height});
  // Any other entry kind writes no VRAM.
  return std::nullopt;
}

bool entryWritesRect(const psx::present::Entry& e, const RecordRect& rect) {
  const std::optional<RecordRect> w = entryWrittenRect(e);
  return w && rectsOverlap(*w, rect);
}

}  // namespace psx::gpu

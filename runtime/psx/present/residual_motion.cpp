/*
 * Moves replayed primitives that the motion tracks left unmoved, placing each one between its
 * earlier and drawn places. `keyed` turns each of the three entry spans (replayed, drawn, earlier)
 * into a list of primitive indices sorted by a look hash. `blend` walks the three lists group by
 * group in one pass and pairs the i-th look-alike of each group, as long as all three groups are
 * the same size. Each pair is checked exactly by `sameLook` and the place tests, and then moved by
 * `place`. The three key vectors are scratch state, reused across calls.
 */
#include "runtime/psx/present/residual_motion.h"

#include <algorithm>
#include <cmath>

namespace psx::present {

namespace {

using Keyed = ResidualMotion::Keyed;

// Combines a value into a running hash. Different looks can collide, which is why `blend` confirms
// every pair with `sameLook`.
std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h * 0xFF51AFD7ED558CCDull;
}

// Vertex loops never read past four vertices, whatever the count field holds.
std::uint32_t vertexCount(const DrawPrimitive& p) { return std::min<std::uint32_t>(p.vertexCount, 4); }

// Everything a primitive looks like, not where it is.
bool sameLook(const DrawPrimitive& a, const DrawPrimitive& b) {
  // Compares every look field `lookOf` hashes, but no position or drawing offset.
  if (a.kind != b.kind || a.vertexCount != b.vertexCount || a.textured != b.textured || a.gouraud != b.gouraud ||
      a.semiTransparent != b.semiTransparent || a.modulated != b.modulated || a.flipX != b.flipX ||
      a.flipY != b.flipY || a.spriteWidth != b.spriteWidth || a.spriteHeight != b.spriteHeight ||
      a.clutWord != b.clutWord || a.state.pageX != b.state.pageX || a.state.pageY != b.state.pageY ||
      a.state.mode != b.state.mode || a.state.blend != b.state.blend) {
    return false;
  }
  for (std::uint32_t i = 0; i < vertexCount(a); ++i) {
    const RecordVertex &u = a.vertices[i], &v = b.vertices[i];
    if (u.r != v.r || u.g != v.g || u.b != v.b || u.u != v.u || u.v != v.v) return false;
  }
  return true;
}

// Hashes the same fields `sameLook` compares, so equal looks always give equal keys. Per-vertex
// colour and texture coordinates are packed into one word each.
std::uint64_t lookOf(const DrawPrimitive& p) {
  std::uint64_t h = mix(0, static_cast<std::uint64_t>(p.kind) | std::uint64_t{p.vertexCount} << 8 |
                               std::uint64_t{p.textured} << 16 | std::uint64_t{p.gouraud} << 17 |
                               std::uint64_t{p.semiTransparent} << 18 | std::uint64_t{p.modulated} << 19 |
                               std::uint64_t{p.flipX} << 20 | std::uint64_t{p.flipY} << 21 |
                               std::uint64_t{p.clutWord} << 32);
  h = mix(h, static_cast<std::uint32_t>(p.spriteWidth) | std::uint64_t{static_cast<std::uint32_t>(p.spriteHeight)} << 32);
  h = mix(h, static_cast<std::uint32_t>(p.state.pageX) | std::uint64_t{static_cast<std::uint32_t>(p.state.pageY)} << 32);
  h = mix(h, static_cast<std::uint32_t>(p.state.mode) | std::uint64_t{static_cast<std::uint32_t>(p.state.blend)} << 32);
  for (std::uint32_t i = 0; i < vertexCount(p); ++i) {
    const RecordVertex& v = p.vertices[i];
    h = mix(h, std::uint64_t{v.r} | std::uint64_t{v.g} << 8 | std::uint64_t{v.b} << 16 | std::uint64_t{v.u} << 24 |
                   std::uint64_t{v.v} << 32);
  }
  return h;
}

// The primitives of a run by look, each look's in chain order.
void keyed(std::span<const Entry> entries, std::vector<Keyed>& out) {
  // The stable sort keeps each look's primitives in chain order, so the i-th look-alike of each
  // frame is paired with the i-th of the others. Indices point into the span given.
  out.clear();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (const auto* p = std::get_if<DrawPrimitive>(&entries[i])) out.push_back({lookOf(*p), static_cast<std::uint32_t>(i)});
  }
  std::stable_sort(out.begin(), out.end(), [](const Keyed& a, const Keyed& b) { return a.look < b.look; });
}

// An absolute comparison, drawing offset and sub-pixel fractions included: true only when the
// replay drew the primitive exactly as the drawn frame did.
bool samePlace(const DrawPrimitive& a, const DrawPrimitive& b) {
  if (a.state.offsetX != b.state.offsetX || a.state.offsetY != b.state.offsetY) return false;
  for (std::uint32_t i = 0; i < vertexCount(a); ++i) {
    const RecordVertex &u = a.vertices[i], &v = b.vertices[i];
    if (u.x != v.x || u.y != v.y || u.fracX != v.fracX || u.fracY != v.fracY) return false;
  }
  return true;
}

// A vertex's place relative to its frame's drawing offset (double buffers draw the
// same scene at different offsets).
double placeX(const DrawPrimitive& p, const RecordVertex& v) { return v.x + double{v.fracX} - p.state.offsetX; }
double placeY(const DrawPrimitive& p, const RecordVertex& v) { return v.y + double{v.fracY} - p.state.offsetY; }

// Equal places relative to each frame's offset mean the primitive did not move between the earlier
// and drawn frames.
bool samePlaceRelative(const DrawPrimitive& a, const DrawPrimitive& b) {
  for (std::uint32_t i = 0; i < vertexCount(a); ++i) {
    if (placeX(a, a.vertices[i]) != placeX(b, b.vertices[i]) || placeY(a, a.vertices[i]) != placeY(b, b.vertices[i])) {
      return false;
    }
  }
  return true;
}

struct Box {
  double left, top, right, bottom;  // right and bottom exclusive
};

// The box starts inverted, so the first vertex sets it, and each vertex covers one whole pixel. A
// sprite spans its size from the smallest corner, at least one pixel: a 16x8 sprite at (10,20)
// covers 10..26 by 20..28.
Box boxOf(const DrawPrimitive& p) {
  Box b{1e18, 1e18, -1e18, -1e18};
  for (std::uint32_t i = 0; i < vertexCount(p); ++i) {
    const double x = std::floor(placeX(p, p.vertices[i])), y = std::floor(placeY(p, p.vertices[i]));
    b = {std::min(b.left, x), std::min(b.top, y), std::max(b.right, x + 1), std::max(b.bottom, y + 1)};
  }
  if (p.kind == PrimitiveKind::sprite) {
    b.right = b.left + std::max(p.spriteWidth, 1);
    b.bottom = b.top + std::max(p.spriteHeight, 1);
  }
  return b;
}

// The comparisons are strict, so boxes that only touch do not overlap. A glyph that moved by
// exactly its width is therefore not paired.
bool overlap(const Box& a, const Box& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

bool jumped(const DrawPrimitive& before, const DrawPrimitive& now, const JumpBounds& bounds) {
  // A single corner beyond the bounds is enough to leave the primitive as drawn.
  for (std::uint32_t i = 0; i < vertexCount(now); ++i) {
    const double dx = placeX(now, now.vertices[i]) - placeX(before, before.vertices[i]);
    const double dy = placeY(now, now.vertices[i]) - placeY(before, before.vertices[i]);
    if (bounds.jumps(dx, dy, 0)) return true;
  }
  return false;
}

// Moves p (where the drawn frame has it) a fraction t of the way from where the
// earlier frame had its look-alike. Whole pixels round to nearest, ties to even;
// the rest stays a sub-pixel place.
void place(DrawPrimitive& p, const DrawPrimitive& from, float t) {
  // For example, earlier x=100, drawn x=104 and t=0.25 give 101. With t=1/3 the result is 101.333:
  // a whole 101 and a fraction of 0.333, which is kept only for non-sprites. The drawn frame's
  // offset is added back.
  for (std::uint32_t i = 0; i < vertexCount(p); ++i) {
    RecordVertex& v = p.vertices[i];
    const double x = placeX(from, from.vertices[i]) + (placeX(p, v) - placeX(from, from.vertices[i])) * t;
    const double y = placeY(from, from.vertices[i]) + (placeY(p, v) - placeY(from, from.vertices[i])) * t;
    const double wholeX = std::nearbyint(x), wholeY = std::nearbyint(y);
    v.x = static_cast<std::int32_t>(wholeX) + p.state.offsetX;
    v.y = static_cast<std::int32_t>(wholeY) + p.state.offsetY;
    const bool subPixel = p.kind != PrimitiveKind::sprite;
    v.fracX = subPixel ? static_cast<float>(x - wholeX) : 0.0f;
    v.fracY = subPixel ? static_cast<float>(y - wholeY) : 0.0f;
  }
}

}  // namespace

std::size_t ResidualMotion::blend(std::span<Entry> replayed, std::span<const Entry> drawn,
                                  std::span<const Entry> earlier, float t, const JumpBounds& bounds) {
  // Keys index into their own span, so `replayed_` entries address `replayed`, `drawn_` entries
  // address `drawn`, and so on.
  keyed(replayed, replayed_);
  keyed(drawn, drawn_);
  keyed(earlier, earlier_);
  std::size_t moved = 0;
  auto r = replayed_.begin(), d = drawn_.begin(), e = earlier_.begin();
  // Returns the first entry past `from` whose look differs; `from` must not be the end.
  const auto groupEnd = [](auto from, auto end) {
    return std::find_if(from, end, [&](const Keyed& k) { return k.look != from->look; });
  };
  while (r != replayed_.end()) {
    const auto rEnd = groupEnd(r, replayed_.end());
    const std::uint64_t look = r->look;
    // The lists are sorted by look and walked in ascending order, so d and e only move forward.
    d = std::lower_bound(d, drawn_.end(), look, [](const Keyed& k, std::uint64_t l) { return k.look < l; });
    e = std::lower_bound(e, earlier_.end(), look, [](const Keyed& k, std::uint64_t l) { return k.look < l; });
    // A look missing from a frame gives an empty group, so the size check fails and the group
    // stays as replayed.
    const auto dEnd = d != drawn_.end() && d->look == look ? groupEnd(d, drawn_.end()) : d;
    const auto eEnd = e != earlier_.end() && e->look == look ? groupEnd(e, earlier_.end()) : e;
    // Order among look-alikes names one only while both frames hold as many.
    const auto n = rEnd - r;
    // For example, three replayed and three drawn look-alikes but only two earlier leave the whole
    // group unmoved.
    if (n == dEnd - d && n == eEnd - e) {
      for (std::ptrdiff_t i = 0; i < n; ++i) {
        auto& p = std::get<DrawPrimitive>(replayed[r[i].index]);
        const auto& now = std::get<DrawPrimitive>(drawn[d[i].index]);
        const auto& before = std::get<DrawPrimitive>(earlier[e[i].index]);
        // A primitive the motion tracks moved is the replay's; one that did not
        // move between the frames needs nothing.
        if (!sameLook(p, now) || !sameLook(p, before) || !samePlace(p, now)) continue;
        // An unmoved primitive needs no blend, and non-overlapping boxes may be two different
        // primitives.
        if (samePlaceRelative(before, now) || !overlap(boxOf(before), boxOf(now))) continue;
        if (jumped(before, now, bounds)) continue;
        place(p, before, t);
        moved += 1;
      }
    }
    // All three cursors move past the group, whether or not it was blended.
    r = rEnd;
    d = dEnd;
    e = eEnd;
  }
  return moved;
}

}  // namespace psx::present

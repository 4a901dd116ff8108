// Primitive raster setup: polygons, sprites and lines become ops and quads,
// covering at scale s the pixels the chip's integer rules cover at scale 1.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>

#include "ostrel/log.h"
#include "runtime/psx/gpu/record_raster_builder.h"

namespace psx::gpu {

using chips::gpu::TrianglePart;
using chips::gpu::TriangleWalk;
using chips::gpu::TriVertex;
using psx::present::DrawPrimitive;
using psx::present::PrimitiveKind;
using psx::present::RecordDrawState;
using psx::present::RecordVertex;

namespace {

using Builder = RecordPlanner::Builder;

// Scaled rows per triangle quad: tighter bands test fewer uncovered pixels, but
// each quad costs the rasteriser a set-up of its own.
constexpr std::int64_t kBandRows = 32;

// Saturates a 64-bit value into int32 range, so scaled products outside it pin to INT32_MIN or
// INT32_MAX instead of wrapping. For example, 3,000,000,000 becomes 2,147,483,647.
std::int32_t clampInt(std::int64_t v) { return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX)); }

// Turns a vertex's sub-pixel fraction into whole scaled pixels, rounding down. At scale 1, or for
// a NaN or infinite fraction, the offset is 0, so scale-1 geometry stays exactly the integer
// record. Examples: f=0.4, s=4 gives floor(1.6)=1; f=-0.3, s=4 gives floor(-1.2)=-2.
std::int64_t subOffset(float f, std::int64_t s) {
  if (s <= 1 || !std::isfinite(f)) return 0;
  return static_cast<std::int64_t>(std::floor(static_cast<double>(f) * static_cast<double>(s)));
}

// Record coordinates are 11-bit plus a draw offset; anything wider is a bad record.
std::int64_t coord(std::int32_t v) { return std::clamp<std::int64_t>(v, -4096, 4096); }

// Position is the clamped integer coordinate times s plus the floored fraction. Texture
// coordinates and colour stay unscaled. Example: x=100, fracX=0.5, s=3 gives 300+floor(1.5)=301.
// Clamping to ±4096 first keeps s up to 8 well inside int32.
TriVertex vertexAt(const RecordVertex& v, std::int64_t s) {
  TriVertex t;
  t.x = clampInt(coord(v.x) * s + subOffset(v.fracX, s));
  t.y = clampInt(coord(v.y) * s + subOffset(v.fracY, s));
  t.u = v.u;
  t.v = v.v;
  t.r = v.r;
  t.g = v.g;
  t.b = v.b;
  return t;
}

// Packs the vertex colour as 0xBBGGRR, the layout used for op word 1 and for a line quad's param.
std::uint32_t colourOf(const RecordVertex& v) {
  return std::uint32_t{v.r} | (std::uint32_t{v.g} << 8) | (std::uint32_t{v.b} << 16);
}

// Stores a signed 64-bit value as two op words, low half first. The uint64 cast keeps a negative
// value's two's-complement bits.
void putI64(RecordOp& op, int word, std::int64_t v) {
  op[static_cast<std::size_t>(word)] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(v));
  op[static_cast<std::size_t>(word) + 1] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) >> 32);
}

// The columns of a part over a rectangle of shifted rows: the bounds of its spans,
// wrapped as the chip wraps a span's start. On a margin canvas the range also
// keeps the unwrapped copy.
RecordRect coveredColumns(const TrianglePart& part, RecordRect r, bool margin) {
  // Converts the band's first and last rows into the part's own row numbering. Edges are straight
  // within a part, so the extreme columns over the band occur on those two rows. The >>32 floors
  // the 32.32 edge positions to whole columns.
  const std::int32_t r0 = r.top - part.rowShift, r1 = r.bottom - 1 - part.rowShift;
  const std::int64_t half = part.wrapHalfWidth;
  const std::int64_t xl0 = part.leftAt(r0) >> 32, xl1 = part.leftAt(r1) >> 32;
  const std::int64_t xr0 = part.rightAt(r0) >> 32, xr1 = part.rightAt(r1) >> 32;
  const std::int64_t w0 = chips::gpu::wrapSigned(xl0, half), w1 = chips::gpu::wrapSigned(xl1, half);
  // When the wrap moves the left edge by different amounts on the two rows, the band straddles a
  // wrap point. The whole band rectangle is then returned, which covers too much but misses
  // nothing.
  if (w0 - xl0 != w1 - xl1) return r;
  const std::int64_t d = w0 - xl0;
  std::int64_t left = std::min(w0, w1), right = std::max(xr0, xr1) + d;
  // On a margin canvas the range is stretched back by the wrap amount. Both the wrapped columns
  // and the unwrapped ones stay inside the quad.
  if (margin) {
    if (d < 0) right -= d;
    if (d > 0) left -= d;
  }
  // Clipped to the band's columns. The result is empty when left >= right, which callers skip.
  return {clampInt(std::max<std::int64_t>(r.left, left)), r.top, clampInt(std::min<std::int64_t>(r.right, right)), r.bottom};
}

// Nudges texture coordinates of a triangle whose texture runs against its screen
// orientation along an axis, so the scaled walk samples the texels the chip does.
void adjustUv(std::array<TriVertex, 3>& P, std::int64_t k, bool& uFlag, bool& vFlag) {
  // Both flags are cleared first, so every early return leaves the texture unadjusted.
  uFlag = vFlag = false;
  const std::int64_t x0 = P[0].x, y0 = P[0].y, x1 = P[1].x, y1 = P[1].y, x2 = P[2].x, y2 = P[2].y;
  // A triangle with zero area (collinear vertices) gets no adjustment.
  if ((x2 - x1) * (y0 - y2) == (x0 - x2) * (y2 - y1)) return;
  // nx and ny give, up to the triangle's area, how an attribute changes per screen column and per
  // screen row.
  auto nx = [&](std::int64_t a0, std::int64_t a1, std::int64_t a2) { return (y0 - y1) * a2 - (y0 - y2) * a1 - (y2 - y1) * a0; };
  auto ny = [&](std::int64_t a0, std::int64_t a1, std::int64_t a2) { return a2 * (x1 - x0) + (x2 - x1) * a0 + (x0 - x2) * a1; };
  const std::int64_t nxu = nx(P[0].u, P[1].u, P[2].u), nyu = ny(P[0].u, P[1].u, P[2].u);
  const std::int64_t nxv = nx(P[0].v, P[1].v, P[2].v), nyv = ny(P[0].v, P[1].v, P[2].v);
  // If u or v is constant over the triangle, nothing is flagged or nudged.
  if ((nxu == 0 && nyu == 0) || (nxv == 0 && nyv == 0)) return;
  // A is ±1 by winding order, so multiplying by A gives gradient signs that do not depend on
  // vertex order. A flag is set only when its coordinate varies along one screen axis alone and
  // falls along it.
  const std::int64_t A = (x0 - x2) * (y2 - y1) < (x2 - x1) * (y0 - y2) ? 1 : -1;
  uFlag = (nxu * A < 0 && nyu == 0) || (nxu == 0 && nyu * A < 0);
  vFlag = (nxv * A < 0 && nyv == 0) || (nxv == 0 && nyv * A < 0);
  // The vertex nudge below runs only when v falls purely with the screen row.
  if (!(nxv == 0 && nyv * A < 0)) return;
  const int edges[3][2] = {{0, 1}, {1, 2}, {2, 0}};
  bool horizontal = false, minus = false, plus = false;
  for (const auto& e : edges) {
    const std::int64_t dy = std::int64_t{P[e[1]].y} - P[e[0]].y;
    horizontal |= dy == 0;
    minus |= dy == -k;
    plus |= dy == k;
  }
  // It also needs one horizontal edge plus edges rising and falling by exactly k scaled rows, that
  // is, a triangle one source row tall.
  if (!horizontal || !minus || !plus) return;
  for (const auto& e : edges) {
    if (std::int64_t{P[e[1]].y} - P[e[0]].y == -k) {
      // The start of the first edge rising by k rows gets its end's v minus 1.
      P[e[0]].v = P[e[1]].v - 1;
      break;
    }
  }
  for (const auto& e : edges) {
    if (std::int64_t{P[e[1]].y} - P[e[0]].y == k) {
      // The end of the first edge falling by k rows gets its start's v minus 1. Only the scaled
      // copy of the vertices changes.
      P[e[1]].v = P[e[0]].v - 1;
      break;
    }
  }
}

}  // namespace

void Builder::addPrimitive(const DrawPrimitive& p) {
  // The shaders index the CLUT pool without a bound: a palette that is not all in
  // the pool makes the primitive unplannable.
  if (p.textured && p.state.mode < 2) {
    // 4-bit textures use 16 palette entries and 8-bit ones use 256. Mode 2 has no palette, so it
    // skips this check.
    const std::uint64_t entries = p.state.mode == 0 ? 16 : 256;
    if (p.clutOffset == psx::present::kNoClut || std::uint64_t{p.clutOffset} + entries > plan.clutPool.size()) {
      ostrel::warn("record_plan", "primitive at 0x{:08X} names a palette outside the pool ({} halfwords); skipped",
                   p.wordAddress, plan.clutPool.size());
      return;
    }
  }
  // Crop canvases get a pass of their own first. UI-layer primitives are drawn at the canvas's
  // full scale and the rest at its band scale. With several crop canvases, the last one in the
  // list sets the scale.
  if (hasCrop) {
    cropPass = true;
    cropLayer = p.uiLayer ? 1 : 0;
    for (const RecordCanvas& c : canvases) {
      if (c.crop()) currentScale = cropLayer ? c.fullScale : c.bandScale;
    }
    addShape(p);
    // Crop state and the scale are restored before the normal pass. Otherwise row skipping, clip
    // selection and the main-scale geometry would follow the crop settings.
    cropPass = false;
    cropLayer = 0;
    currentScale = scale;
  }
  // A substitution is set only here, after the crop pass, so crop-pass ops never carry the
  // readBack bit.
  substitution = substitutionFor(p);
  addShape(p);
  // Margin quads run after the shape, using the same substitution. The substitution is then
  // dropped so the next primitive starts without one.
  addCanvasMargins(p);
  substitution.reset();
  target(0);
}

void Builder::addShape(const DrawPrimitive& p) {
  switch (p.kind) {
    case PrimitiveKind::polygon: addPolygon(p); break;
    case PrimitiveKind::line: addLine(p); break;
    case PrimitiveKind::sprite: addSprite(p); break;
  }
  // Leaves plane 0 current after each shape.
  target(0);
}

std::optional<Builder::Substitution> Builder::substitutionFor(const DrawPrimitive& p) const {
  // Only textured polygons and sprites can sample the read-back picture, and only with its texel
  // depth and no texture window.
  if (!heldReadBack || !p.textured || p.kind == PrimitiveKind::line) return std::nullopt;
  const RecordReadBack& rb = *heldReadBack;
  const RecordDrawState& st = p.state;
  if (st.mode != rb.depth || st.windowMaskX != 0 || st.windowMaskY != 0) return std::nullopt;
  const RecordVertex& v0 = p.vertices[0];
  // du and dv are the texture offset from the screen. Every vertex must share them, so the texture
  // maps 1:1 with no rotation or scaling.
  const std::int64_t du = std::int64_t{v0.u} - v0.x, dv = std::int64_t{v0.v} - v0.y;
  std::int64_t minX, maxX, minY, maxY;
  if (p.kind == PrimitiveKind::sprite) {
    if (p.flipX || p.flipY) return std::nullopt;
    // Sprite bounds come from its size. Flipped sprites are rejected because their texels run
    // backwards.
    minX = v0.x, maxX = std::int64_t{v0.x} + p.spriteWidth, minY = v0.y, maxY = std::int64_t{v0.y} + p.spriteHeight;
  } else {
    // Only the first four vertices count. Vertices with sub-pixel positions reject the
    // substitution.
    const std::uint32_t n = std::min<std::uint32_t>(p.vertexCount, 4);
    if (n < 3) return std::nullopt;
    minX = maxX = v0.x, minY = maxY = v0.y;
    for (std::uint32_t i = 0; i < n; ++i) {
      const RecordVertex& v = p.vertices[i];
      if (v.fracX != 0 || v.fracY != 0) return std::nullopt;
      if (std::int64_t{v.u} - v.x != du || std::int64_t{v.v} - v.y != dv) return std::nullopt;
      minX = std::min<std::int64_t>(minX, v.x), maxX = std::max<std::int64_t>(maxX, v.x);
      minY = std::min<std::int64_t>(minY, v.y), maxY = std::max<std::int64_t>(maxY, v.y);
    }
  }
  // Primitives with zero width or zero height get no substitution.
  if (maxX <= minX || maxY <= minY) return std::nullopt;
  // The page X in texel units is pageX shifted by 2 minus the depth. For example, pageX 512 in
  // mode 0 (four texels per halfword) gives 2048, while mode 2 gives 512.
  const std::int64_t base = std::int64_t{st.pageX} << (2 - std::clamp(st.mode, 0, 2));
  // The texel box must stay inside the 256x256 page, where texture coordinates wrap.
  if (minX + du < 0 || minY + dv < 0 || maxX + du > 256 || maxY + dv > 256) return std::nullopt;
  if (minX + du + base < rb.source.left || maxX + du + base > rb.source.right || minY + dv + st.pageY < rb.source.top ||
      maxY + dv + st.pageY > rb.source.bottom) {
    return std::nullopt;
  }
  // Adding shiftX to a screen x gives the VRAM column of the captured display holding the same
  // texel. Example: base 640, du 0, source.left 640, capture.left 0 gives shiftX 0.
  const std::int64_t shiftX = base + du - rb.source.left + rb.capture.left;
  const std::int64_t shiftY = st.pageY + dv - rb.source.top + rb.capture.top;
  // The shifted box must also lie inside the widened capture, margins included.
  if (minX + shiftX < rb.widened.left || maxX + shiftX > rb.widened.right || minY + shiftY < rb.widened.top ||
      maxY + shiftY > rb.widened.bottom) {
    return std::nullopt;
  }
  return Substitution{clampInt(shiftX), clampInt(shiftY), rb.widened, rb.weights};
}

RecordOp Builder::primitiveOp(const DrawPrimitive& p, RecordOpKind kind) const {
  const RecordDrawState& st = p.state;
  const std::int32_t mode = std::clamp(st.mode, 0, 2);
  RecordOp op{};
  std::uint32_t w = static_cast<std::uint32_t>(kind);
  if (p.textured) w |= op_bits::textured;
  if (p.modulated) w |= op_bits::modulated;
  if (p.gouraud) w |= op_bits::gouraud;
  if (p.semiTransparent) w |= op_bits::semi;
  if (st.maskCheck) w |= op_bits::maskCheck;
  if (st.maskSet) w |= op_bits::maskSet;
  // Blend mode goes in bits 16-17 and texel depth in bits 18-19.
  w |= static_cast<std::uint32_t>(st.blend & 3) << 16;
  w |= static_cast<std::uint32_t>(mode) << 18;
  // A skip of 0 or above marks interlaced drawing; skipOdd is set when skip is non-zero. Crop-pass
  // ops never skip rows.
  if (st.skip >= 0 && !cropPass) w |= op_bits::rowSkip | (st.skip != 0 ? op_bits::skipOdd : 0);
  if (p.flipX) w |= op_bits::flipX;
  if (p.flipY) w |= op_bits::flipY;
  if (substitution) w |= op_bits::readBack;
  // Font outlines are requested only at scale 2 or above, with the font's two bits in 30-31.
  if (p.font && currentScale >= 2) w |= op_bits::outline | (static_cast<std::uint32_t>(*p.font & 3) << 30);
  op[0] = w;
  op[1] = colourOf(p.vertices[0]);
  // Texture window masks are stored as AND masks on texture coordinates, and offsets as an add
  // that includes the page. Example: mask 3 gives word 2 = ~24.
  const std::uint32_t mx = static_cast<std::uint32_t>(st.windowMaskX) & 31, my = static_cast<std::uint32_t>(st.windowMaskY) & 31;
  op[2] = ~(mx * 8);
  op[3] = (mx & static_cast<std::uint32_t>(st.windowOffsetX)) * 8 + (static_cast<std::uint32_t>(st.pageX) << (2 - mode));
  op[4] = ~(my * 8);
  op[5] = (my & static_cast<std::uint32_t>(st.windowOffsetY)) * 8 + static_cast<std::uint32_t>(st.pageY);
  // A primitive without a palette stores 0 as its palette offset.
  op[6] = p.clutOffset == psx::present::kNoClut ? 0 : p.clutOffset;
  if (substitution) {
    // Shifts are stored relative to the widened rectangle's origin, together with the weights
    // word.
    op[10] = static_cast<std::uint32_t>(substitution->shiftX - substitution->widened.left);
    op[11] = static_cast<std::uint32_t>(substitution->shiftY - substitution->widened.top);
    op[15] = substitution->weights;
  }
  return op;
}

Builder::PlaneClips Builder::planeClips(const RecordDrawState& st) const {
  PlaneClips out;
  // The bottom of the drawing area is clamped to the last VRAM row. All clip bounds are inclusive.
  const std::int32_t aL = st.areaLeft, aT = st.areaTop, aR = st.areaRight, aB = std::min(st.areaBottom, kVramHeight - 1);
  auto keep = [&](int plane, std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b) {
    // An empty intersection adds no clip for that plane.
    if (l <= r && t <= b) out.clips[out.count++] = {plane, l, t, r, b};
  };
  // In the crop pass only crop canvases get clips, plane index + 1. The UI layer uses the full
  // rectangle and the rest use the display band.
  if (cropPass) {
    for (std::size_t i = 0; i < canvases.size(); ++i) {
      const RecordCanvas& c = canvases[i];
      if (!c.crop()) continue;
      const RecordRect R = cropLayer ? RecordRect{c.fullLeft, c.fullTop, c.fullRight, c.fullBottom}
                                     : RecordRect{c.left, c.top, c.right, c.bottom};
      keep(static_cast<int>(i) + 1, std::max(R.left, aL), std::max(R.top, aT), std::min(R.right - 1, aR),
           std::min(R.bottom - 1, aB));
    }
    return out;
  }
  // The normal pass always clips plane 0 to the drawing area.
  out.clips[out.count++] = {0, aL, aT, aR, aB};
  for (std::size_t i = 0; i < canvases.size(); ++i) {
    const RecordCanvas& c = canvases[i];
    if (c.crop()) continue;
    std::int32_t l = std::max(aL, c.left), r = std::min(aR, c.right - 1);
    const std::int32_t t = std::max(aT, c.top), b = std::min(aB, c.bottom - 1);
    // When the drawing area's columns match the canvas display exactly and its rows overlap, the
    // clip widens into the margins. Example: display 0..320 with marginLeft 32 and marginRight 32
    // gives columns -32..351.
    const bool spans = aL == c.left && aR == c.right - 1 && c.left < c.right && c.top < c.bottom && aT < c.bottom &&
                       c.top <= aB;
    if (spans) {
      l = c.left - c.marginLeft;
      r = c.right - 1 + c.marginRight;
    }
    keep(static_cast<int>(i) + 1, l, t, r, b);
  }
  return out;
}

void Builder::textureReads(const RecordDrawState& st, TexelRange u, TexelRange v) {
  if (u.empty() || v.empty()) return;
  const int mode = std::clamp(st.mode, 0, 2);
  const int shift = 2 - mode;
  const std::int64_t mx = st.windowMaskX & 31, my = st.windowMaskY & 31;
  // m is the page plus the window offset, in texel units. The shift turns texels into halfword
  // columns.
  const std::int64_t m = (mx & st.windowOffsetX) * 8 + (std::int64_t{st.pageX} << shift);
  // With a window mask the read runs from window start to window end whatever u is. Otherwise it
  // covers u.low to u.high. Example: mode 0, pageX 64, u 0..255 gives columns 64..127.
  const std::int64_t first = ((mx != 0 ? 0 : u.low) + m) >> shift;
  const std::int64_t last = ((mx != 0 ? (~(mx * 8) & 255) : u.high) + m) >> shift;
  // The start row wraps at VRAM's 512 rows. Width and row count are capped at the VRAM size.
  const std::int64_t row = (st.pageY + (my != 0 ? 0 : v.low) + (my & st.windowOffsetY) * 8) & 511;
  const std::int64_t rows = std::min<std::int64_t>((my != 0 ? (~(my * 8) & 255) : v.high - v.low) + 1, kVramHeight);
  const std::int64_t width = std::min<std::int64_t>(last - first + 1, kVramWidth);
  // The start column wraps at 1024, and the rectangle is split where it crosses a VRAM edge.
  for (const RecordRect& r : wrappedRects({static_cast<std::int32_t>(first & 1023), static_cast<std::int32_t>(row),
                                           static_cast<std::int32_t>(width), static_cast<std::int32_t>(rows)})) {
    pendingReads.push_back(r);
  }
}

// ---- polygons ------------------------------------------------------------------

void Builder::addPolygon(const DrawPrimitive& p) {
  // Vertex counts above 4 are treated as 4. A quad is drawn as triangles (0,1,2) and (1,2,3).
  const std::uint32_t n = p.vertexCount >= 4 ? 4 : p.vertexCount;
  if (n < 3) return;
  std::array<TriVertex, 4> scaled{}, unscaled{};
  for (std::uint32_t i = 0; i < n; ++i) {
    scaled[i] = vertexAt(p.vertices[i], currentScale);
    // The unscaled copy feeds the size limit and the exact scale-1 coverage marks.
    unscaled[i] = vertexAt(p.vertices[i], 1);
  }
  const int triangles = n == 4 ? 2 : 1;
  for (int t = 0; t < triangles; ++t) {
    std::array<TriVertex, 3> s3{scaled[t], scaled[t + 1], scaled[t + 2]};
    const std::array<TriVertex, 3> u3{unscaled[t], unscaled[t + 1], unscaled[t + 2]};
    bool uFlag = false, vFlag = false;
    // Only the scaled copy gets adjusted; u3 keeps the record's texture coordinates.
    if (p.textured) adjustUv(s3, currentScale, uFlag, vFlag);
    addTriangle(s3, u3, p, t, uFlag, vFlag);
  }
}

void Builder::addTriangle(const std::array<TriVertex, 3>& scaledIn, const std::array<TriVertex, 3>& unscaled,
                          const DrawPrimitive& p, int index, bool uFlag, bool vFlag) {
  const std::int64_t s = currentScale;
  const TriangleWalk ws = chips::gpu::walkTriangle(scaledIn, static_cast<std::int32_t>(s));
  if (!ws.valid) return;
  for (int i = 0; i < 3; ++i) {
    const TriVertex& a = unscaled[static_cast<std::size_t>(i)];
    const TriVertex& b = unscaled[static_cast<std::size_t>((i + 1) % 3)];
    // An edge longer than 1023 columns or 511 rows at scale 1 drops the triangle before any quad
    // or op is produced.
    if (std::llabs(std::int64_t{b.x} - a.x) > 1023 || std::llabs(std::int64_t{b.y} - a.y) > 511) return;
  }
  // At scale 1 the scaled walk is reused as the unscaled one.
  const TriangleWalk wu = s == 1 ? ws : chips::gpu::walkTriangle(unscaled, 1);

  chips::gpu::Gradient g[5];
  if (p.gouraud) {
    g[0] = chips::gpu::triangleGradient(ws, [](const TriVertex& t) { return t.r; });
    g[1] = chips::gpu::triangleGradient(ws, [](const TriVertex& t) { return t.g; });
    g[2] = chips::gpu::triangleGradient(ws, [](const TriVertex& t) { return t.b; });
  }
  if (p.textured) {
    g[3] = chips::gpu::triangleGradient(ws, [](const TriVertex& t) { return t.u; });
    g[4] = chips::gpu::triangleGradient(ws, [](const TriVertex& t) { return t.v; });
  }
  const TriVertex& P = ws.sorted[static_cast<std::size_t>(ws.coreIndex)];
  const std::int32_t values[5] = {P.r, P.g, P.b, P.u, P.v};
  std::uint32_t base[5];
  for (int a = 0; a < 5; ++a) {
    // Attributes are 8.24 fixed point. Colours start with half a unit for rounding. Texture
    // coordinates start with half a texel divided by s: s=4 gives 512<<12, an eighth of a texel.
    std::uint32_t start = static_cast<std::uint32_t>(values[a]) << 24;
    if (a < 3) {
      start += 1u << 23;
    } else {
      start += static_cast<std::uint32_t>(2048 / s) << 12;
      const bool flag = a == 3 ? uFlag : vFlag;
      // Flagged axes get a further 1 - 1/s texel. For example s=2 adds 2^23 (half a texel) and s=4
      // adds three quarters.
      if (s > 1 && flag) start += (1u << 24) - static_cast<std::uint32_t>((4096 / s) * 4096);
    }
    base[a] = start - (static_cast<std::uint32_t>(P.x) * static_cast<std::uint32_t>(g[a].dx) +
                       static_cast<std::uint32_t>(P.y) * static_cast<std::uint32_t>(g[a].dy));
  }

  for (const PlaneClip& clip : planeClips(p.state)) {
    target(clip.plane);
    const bool margin = marginCanvas(clip.plane);
    for (int partIndex = 0; partIndex < 2; ++partIndex) {
      const TrianglePart& part = ws.parts[static_cast<std::size_t>(partIndex)];
      // Clip rows are inclusive at scale 1. Scaled rows run from s*top to s*(bottom+1) and are
      // limited to the part's own rows.
      const std::int64_t top = std::max<std::int64_t>(s * clip.top, part.firstRow);
      const std::int64_t bottom = std::min<std::int64_t>(s * (std::int64_t{clip.bottom} + 1), part.endRow);
      // A quad per band of rows, each over the columns its rows cover: a slanted
      // part's one bounding quad would have the shaders test about twice the pixels
      // it covers.
      for (std::int64_t bandTop = top; bandTop < bottom; bandTop += kBandRows) {
        // Example: rows 0 to 70 give bands 0-32, 32-64 and 64-70.
        const std::int64_t bandBottom = std::min(bottom, bandTop + kBandRows);
        const RecordRect cols = coveredColumns(part,
                                               {clampInt(s * clip.left), clampInt(bandTop),
                                                clampInt(s * (std::int64_t{clip.right} + 1)), clampInt(bandBottom)},
                                               margin);
        if (!cols.empty()) {
          // The quad's param holds the part index, telling the shaders which half of the triangle
          // to walk.
          place(cols, static_cast<std::uint32_t>(partIndex));
          emitted = true;
          // With no valid scale-1 walk, the reached area is the scaled quad rounded outward to
          // VRAM pixels.
          if (!wu.valid) {
            markReached({clampInt(floorDiv(cols.left, s)), clampInt(floorDiv(cols.top, s)), clampInt(ceilDiv(cols.right, s)),
                         clampInt(ceilDiv(cols.bottom, s))});
          }
        }
      }
      // Written marks follow the scale-1 walk row by row, so they hold the exact pixels the chip
      // writes.
      if (wu.valid) {
        const TrianglePart& up = wu.parts[static_cast<std::size_t>(partIndex)];
        const std::int32_t rowFrom = std::max(clip.top, up.firstRow);
        const std::int32_t rowTo = std::min(clip.bottom + 1, up.endRow);
        for (std::int32_t row = rowFrom; row < rowTo; ++row) {
          const RecordRect span = coveredColumns(up, {clip.left, row, clip.right + 1, row + 1}, margin);
          if (span.empty()) continue;
          markWritten(span);
          emitted = true;
        }
      }
    }
  }
  target(0);

  RecordOp op = primitiveOp(p, RecordOpKind::triangle);
  for (int a = 0; a < 5; ++a) {
    op[static_cast<std::size_t>(7 + a)] = base[a];
    op[static_cast<std::size_t>(12 + a)] = static_cast<std::uint32_t>(g[a].dx);
    op[static_cast<std::size_t>(17 + a)] = static_cast<std::uint32_t>(g[a].dy);
  }
  for (int partIndex = 0; partIndex < 2; ++partIndex) {
    const TrianglePart& part = ws.parts[static_cast<std::size_t>(partIndex)];
    // Part 0 takes words 22-30 and part 1 takes words 31-39, the op's last word. Each part holds
    // rowShift followed by four 64-bit pairs.
    const int w = 22 + 9 * partIndex;
    op[static_cast<std::size_t>(w)] = static_cast<std::uint32_t>(part.rowShift);
    putI64(op, w + 1, part.leftX);
    putI64(op, w + 3, part.rightX);
    putI64(op, w + 5, part.leftStep);
    putI64(op, w + 7, part.rightStep);
  }
  if (substitution) {
    // The gradient copy above overwrote words 10, 11 and 15 with u and v values, so the
    // substitution words are written again. The remaining u and v gradients are zeroed.
    op[10] = static_cast<std::uint32_t>(substitution->shiftX - substitution->widened.left);
    op[11] = static_cast<std::uint32_t>(substitution->shiftY - substitution->widened.top);
    op[15] = substitution->weights;
    op[16] = op[20] = op[21] = 0;
  }

  // Depth.
  std::optional<RecordOp> depthOp;
  const psx::present::DepthTest::Entry* entry = depth && p.site != 0 ? depth->find(p.site) : nullptr;
  // Depth is planned only for opaque triangles with a depth-test entry for their site, and never
  // in the UI-layer crop pass.
  if (entry && !p.semiTransparent && !(cropPass && cropLayer == 1)) {
    const std::uint32_t n = std::min<std::uint32_t>(p.vertexCount, 4);
    bool ok = true;
    // Depth must be positive at every vertex because its reciprocal is taken below. The model kind
    // further needs one shared non-zero tag.
    for (std::uint32_t i = 0; i < n; ++i) ok &= p.vertices[i].depth > 0;
    if (entry->kind == psx::present::DepthTest::model) {
      for (std::uint32_t i = 0; i < n; ++i) ok &= p.vertices[i].tag == p.vertices[0].tag && p.vertices[i].tag != 0;
    }
    if (ok) {
      op[0] |= entry->kind == psx::present::DepthTest::always  ? op_bits::depthAlways
               : entry->kind == psx::present::DepthTest::model ? op_bits::depthModel
                                                               : op_bits::depthPlain;
      const RecordVertex* v[3] = {&p.vertices[index], &p.vertices[index + 1], &p.vertices[index + 2]};
      double px[3], py[3], pz[3];
      for (int i = 0; i < 3; ++i) {
        px[i] = v[i]->x + double{v[i]->fracX};
        py[i] = v[i]->y + double{v[i]->fracY};
        // The plane interpolates 1/depth, which varies linearly across screen x and y.
        pz[i] = 1.0 / double{v[i]->depth};
      }
      const double ax = px[1] - px[0], ay = py[1] - py[0], az = pz[1] - pz[0];
      const double bx = px[2] - px[0], by = py[2] - py[0], bz = pz[2] - pz[0];
      // The plane's x and y gradients come from Cramer's rule. A near-zero determinant leaves a
      // flat plane holding vertex 0's value.
      const double det = ax * by - ay * bx;
      float gx = 0, gy = 0;
      if (std::fabs(det) > 1e-9) {
        gx = static_cast<float>((az * by - ay * bz) / det);
        gy = static_cast<float>((ax * bz - az * bx) / det);
      }
      float shift = 0;
      // The largest depth shift of the three vertices, plus the entry's bias, goes into word 6.
      for (int i = 0; i < 3; ++i) shift = std::max(shift, v[i]->depthShift);
      RecordOp d{};
      d[0] = static_cast<std::uint32_t>(RecordOpKind::depthPlane);
      d[1] = std::bit_cast<std::uint32_t>(static_cast<float>(pz[0]));
      d[2] = std::bit_cast<std::uint32_t>(gx);
      d[3] = std::bit_cast<std::uint32_t>(gy);
      d[4] = std::bit_cast<std::uint32_t>(static_cast<float>(px[0]));
      d[5] = std::bit_cast<std::uint32_t>(static_cast<float>(py[0]));
      d[6] = std::bit_cast<std::uint32_t>(shift + entry->bias);
      if (entry->kind == psx::present::DepthTest::model) d[7] = modelId(p.vertices[0].tag);
      depthOp = d;
    }
  }

  if (p.textured && !substitution) {
    TexelRange range[2];
    for (int a = 0; a < 2; ++a) {
      const chips::gpu::Gradient& gr = g[3 + a];
      // Each extreme is widened by one pixel's step in x and y plus one unit.
      const std::int64_t widen = std::llabs(std::int64_t{gr.dx}) + std::llabs(std::int64_t{gr.dy}) + 1;
      std::int64_t lo = INT64_MAX, hi = INT64_MIN;
      for (const TriVertex& t : ws.sorted) {
        const std::uint32_t val = base[3 + a] + static_cast<std::uint32_t>(t.x) * static_cast<std::uint32_t>(gr.dx) +
                                  static_cast<std::uint32_t>(t.y) * static_cast<std::uint32_t>(gr.dy);
        lo = std::min<std::int64_t>(lo, std::int64_t{val} - widen);
        hi = std::max<std::int64_t>(hi, std::int64_t{val} + widen);
      }
      // Values outside 0..2^32-1 mean the coordinate wraps inside the triangle, so the whole
      // 0..255 range is read.
      if (lo < 0 || hi > 0xFFFFFFFFll) {
        range[a] = {0, 255};
      } else {
        range[a] = {static_cast<std::int32_t>(lo >> 24), static_cast<std::int32_t>(hi >> 24)};
      }
    }
    textureReads(p.state, range[0], range[1]);
  }
  // The boolean tells commit whether the op reads the frame it draws into (blending or mask
  // check).
  commit(op, p.semiTransparent || p.state.maskCheck, depthOp ? &*depthOp : nullptr);
}

// ---- sprites -------------------------------------------------------------------

void Builder::addSprite(const DrawPrimitive& p) {
  const std::int64_t s = currentScale;
  const RecordVertex& v0 = p.vertices[0];
  // Sizes are clamped to the VRAM dimensions, and a zero width or height draws nothing.
  const std::int64_t w = std::clamp(p.spriteWidth, 0, kVramWidth), h = std::clamp(p.spriteHeight, 0, kVramHeight);
  if (w < 1 || h < 1) return;
  // A flipped sprite's starting u has bit 0 set.
  const std::uint32_t startU = std::uint32_t{v0.u} | (p.flipX ? 1u : 0u), startV = v0.v;
  const std::int64_t su = p.flipX ? -1 : 1, sv = p.flipY ? -1 : 1;
  const std::int64_t ox = subOffset(v0.fracX, s), oy = subOffset(v0.fracY, s);
  const std::int64_t y = coord(v0.y);
  TexelRange ur, vr;
  auto widen = [](TexelRange& r, std::int64_t a, std::int64_t b) {
    if (a < 0 || a > 255 || b < 0 || b > 255) {
      r = {0, 255};
      return;
    }
    const auto lo = static_cast<std::int32_t>(std::min(a, b)), hi = static_cast<std::int32_t>(std::max(a, b));
    if (r.empty()) {
      r = {lo, hi};
    } else {
      r = {std::min(r.low, lo), std::max(r.high, hi)};
    }
  };
  for (const PlaneClip& clip : planeClips(p.state)) {
    std::int64_t x = coord(v0.x);
    // On a margin canvas, a sprite whose x plus 2048 still falls inside the clip is drawn at that
    // wrapped column. Example: x=-100 becomes 1948.
    if (marginCanvas(clip.plane) && clip.right >= x + 2048) x += 2048;
    // The quad is the scaled clip intersected with the scaled sprite, moved by its sub-pixel
    // offset.
    const RecordRect q{clampInt(std::max<std::int64_t>(s * clip.left, ox + s * x)),
                       clampInt(std::max<std::int64_t>(s * clip.top, oy + s * y)),
                       clampInt(std::min<std::int64_t>(s * (std::int64_t{clip.right} + 1), ox + s * (x + w))),
                       clampInt(std::min<std::int64_t>(s * (std::int64_t{clip.bottom} + 1), oy + s * (y + h)))};
    if (q.empty()) continue;
    target(clip.plane);
    // The VRAM rectangle passed alongside is the quad rounded outward to whole pixels.
    emitScaled({clampInt(floorDiv(q.left, s)), clampInt(floorDiv(q.top, s)), clampInt(ceilDiv(q.right, s)),
                clampInt(ceilDiv(q.bottom, s))},
               q, 0);
    if (p.textured) {
      const std::int64_t c0 = floorDiv(q.left - ox, s), c1 = ceilDiv(q.right - ox, s) - 1;
      // u at the first covered column is startU plus the column offset times the step, modulo 256.
      // Example: startU 250 over ten columns ends at 259, so the whole 0..255 range is read.
      const std::int64_t u0 = ((c0 - x) * su + startU) & 255;
      widen(ur, u0, (c1 - c0) * su + u0);
      const std::int64_t r0 = floorDiv(q.top - oy, s), r1 = ceilDiv(q.bottom - oy, s) - 1;
      const std::int64_t v0r = ((r0 - y) * sv + startV) & 255;
      widen(vr, v0r, (r1 - r0) * sv + v0r);
    }
  }
  target(0);
  RecordOp op = primitiveOp(p, RecordOpKind::rectangle);
  // Words 12-13 hold the sub-pixel offset, and words 22-25 hold the sprite origin and starting u
  // and v.
  op[12] = static_cast<std::uint32_t>(ox);
  op[13] = static_cast<std::uint32_t>(oy);
  op[22] = static_cast<std::uint32_t>(coord(v0.x));
  op[23] = static_cast<std::uint32_t>(y);
  op[24] = startU;
  op[25] = startV;
  if (p.textured && !substitution) textureReads(p.state, ur, vr);
  commit(op, p.state.maskCheck || p.semiTransparent, nullptr);
}

// ---- lines ---------------------------------------------------------------------

void Builder::addLine(const DrawPrimitive& p) {
  const std::int64_t s = currentScale;
  const RecordVertex& a = p.vertices[0];
  const RecordVertex& b = p.vertices[1];
  const auto x0 = static_cast<std::int32_t>(coord(a.x)), y0 = static_cast<std::int32_t>(coord(a.y));
  const auto x1 = static_cast<std::int32_t>(coord(b.x)), y1 = static_cast<std::int32_t>(coord(b.y));
  const chips::gpu::LineWalk walk = chips::gpu::walkLine(x0, y0, x1, y1);
  if (!walk.valid) return;
  ++lineCount;
  // Colour steps from whichever endpoint the walk starts at.
  const RecordVertex& from = walk.startVertex ? b : a;
  const RecordVertex& to = walk.startVertex ? a : b;
  const chips::gpu::LineColourStep cr = chips::gpu::lineColour(from.r, p.gouraud ? to.r : from.r, walk.steps);
  const chips::gpu::LineColourStep cg = chips::gpu::lineColour(from.g, p.gouraud ? to.g : from.g, walk.steps);
  const chips::gpu::LineColourStep cb = chips::gpu::lineColour(from.b, p.gouraud ? to.b : from.b, walk.steps);
  const PlaneClips clips = planeClips(p.state);
  std::int64_t px = walk.x, py = walk.y;
  std::int32_t r = cr.start, g = cg.start, bl = cb.start;
  // The walk visits steps+1 points; positions are 32.32 and colours are 12-bit fractions.
  for (std::int32_t i = 0; i <= walk.steps; ++i, px += walk.stepX, py += walk.stepY, r += cr.step, g += cg.step, bl += cb.step) {
    const std::int64_t rawX = px >> 32, rawY = py >> 32;
    // Outside the crop pass, interlaced drawing skips points on rows whose parity equals skip.
    if (!cropPass && p.state.skip >= 0 && (rawY & 1) == p.state.skip) continue;
    std::int64_t offX = 0, offY = 0;
    // At scale 2 or above, the endpoints' sub-pixel fractions are interpolated along the line.
    if (s > 1 && walk.steps > 0) {
      const double t = double(i) / double(walk.steps);
      offX = static_cast<std::int64_t>(std::floor((from.fracX + t * (to.fracX - from.fracX)) * double(s)));
      offY = static_cast<std::int64_t>(std::floor((from.fracY + t * (to.fracY - from.fracY)) * double(s)));
    }
    const std::uint32_t colour = static_cast<std::uint32_t>((r >> 12) & 0xFF) |
                                 (static_cast<std::uint32_t>((g >> 12) & 0xFF) << 8) |
                                 (static_cast<std::uint32_t>((bl >> 12) & 0xFF) << 16);
    for (const PlaneClip& clip : clips) {
      std::int64_t x, y;
      // Margin canvases keep x unwrapped and sign-extend y from 11 bits. Other planes wrap both at
      // 2048.
      if (marginCanvas(clip.plane)) {
        x = rawX;
        y = chips::gpu::signExtend11(static_cast<std::uint32_t>(rawY));
      } else {
        x = rawX & 2047;
        y = rawY & 2047;
      }
      if (x < clip.left || x > clip.right || y < clip.top || y > clip.bottom) continue;
      const RecordRect q{clampInt(std::max<std::int64_t>(s * clip.left, s * x + offX)),
                         clampInt(std::max<std::int64_t>(s * clip.top, s * y + offY)),
                         clampInt(std::min<std::int64_t>(s * (std::int64_t{clip.right} + 1), s * (x + 1) + offX)),
                         clampInt(std::min<std::int64_t>(s * (std::int64_t{clip.bottom} + 1), s * (y + 1) + offY))};
      if (q.empty()) continue;
      target(clip.plane);
      // Each visible point becomes one quad carrying that point's colour in param.
      emitScaled({clampInt(x), clampInt(y), clampInt(x + 1), clampInt(y + 1)}, q, colour);
    }
  }
  target(0);
  commit(primitiveOp(p, RecordOpKind::line), p.state.maskCheck || p.semiTransparent, nullptr);
}

// ---- widescreen margins --------------------------------------------------------

void Builder::addCanvasMargins(const DrawPrimitive& p) {
  // Margins are filled only for flat-coloured primitives. Textured ones qualify only when
  // substituted.
  if (canvases.empty() || p.gouraud) return;
  if (p.textured && !substitution) return;
  const std::optional<AxisRectangle> ar = axisRectangle(p);
  // The primitive must be an axis-aligned rectangle with no horizontal sub-pixel fraction.
  if (!ar || ar->left != 0 || ar->right != 0) return;
  const std::int64_t s = currentScale;
  const RecordRect R = ar->rect;
  for (const PlaneClip& clip : planeClips(p.state)) {
    if (!marginCanvas(clip.plane)) continue;
    const RecordCanvas& c = canvases[static_cast<std::size_t>(clip.plane - 1)];
    const std::int64_t top = std::max<std::int64_t>(s * clip.top, s * R.top + subOffset(ar->top, s));
    const std::int64_t bottom = std::min<std::int64_t>(s * (std::int64_t{clip.bottom} + 1), s * R.bottom + subOffset(ar->bottom, s));
    if (top >= bottom) continue;
    // The available columns are the clip limited to the canvas margins. A substitution further
    // limits them to its widened capture.
    std::int64_t availL = std::max<std::int64_t>(clip.left, std::int64_t{c.left} - c.marginLeft);
    std::int64_t availR = std::min<std::int64_t>(std::int64_t{clip.right} + 1, std::int64_t{c.right} + c.marginRight);
    bool leftOk, rightOk;
    if (substitution) {
      availL = std::max<std::int64_t>(availL, std::int64_t{substitution->widened.left} - substitution->shiftX);
      availR = std::min<std::int64_t>(availR, std::int64_t{substitution->widened.right} - substitution->shiftX);
      // With a substitution, each side extends on its own when the rectangle reaches that display
      // edge. Without one, both sides need the full display width covered.
      leftOk = R.left <= c.left;
      rightOk = R.right >= c.right;
    } else {
      leftOk = rightOk = R.left <= c.left && R.right >= c.right;
    }
    target(clip.plane);
    auto add = [&](std::int64_t l, std::int64_t r) {
      if (l >= r) return;
      emitScaled({clampInt(l), clampInt(floorDiv(top, s)), clampInt(r), clampInt(ceilDiv(bottom, s))},
                 {clampInt(l * s), clampInt(top), clampInt(r * s), clampInt(bottom)}, 0);
    };
    // Example: c.left 0, marginLeft 40, R.left 0 adds margin columns -40..0.
    if (leftOk) add(availL, std::min<std::int64_t>(R.left, c.left));
    if (rightOk) add(std::max<std::int64_t>(R.right, c.right), availR);
  }
  target(0);
  // No rectangle op is committed unless the emitted flag was set.
  if (!emitted) return;
  commit(primitiveOp(p, RecordOpKind::rectangle), p.state.maskCheck || p.semiTransparent, nullptr);
}

}  // namespace psx::gpu

/*
 * Rasterises triangles, sprites and lines into the chip's VRAM, using the integer coverage rules
 * from coverage.h. Each draw function clips to the drawing area and builds a Shade of
 * per-primitive constants from the chip state. It then picks a span or point function instantiated
 * for texture depth, shading, modulation and blend mode, and calls it once per row or per point.
 * Texels go through the texture window and CLUT, colours through kDither's tables, and plot
 * applies the mask check, semi-transparency and mask set. Each draw returns how many pixels it
 * handed on after clipping and row skipping, including masked or transparent ones.
 */
#include "chips/gpu/raster.h"

#include <algorithm>

namespace chips::gpu {
namespace {

// lut[on][y & 3][x & 3][value]: an 8-bit-scale value (0-511, so that a 5-bit texel
// times an 8-bit colour over 16 indexes it directly) plus the ordered dither offset
// when on, clamped to 0-255, reduced to 5 bits.
struct DitherTables {
  std::uint8_t lut[2][4][4][512];
  // Built at compile time; 2 * 4 * 4 * 512 entries, one byte each.
  constexpr DitherTables() : lut{} {
    constexpr int kMatrix[4][4] = {{-4, 0, -3, 1}, {2, -2, 3, -1}, {-3, 1, -4, 0}, {3, -1, 2, -2}};
    for (int on = 0; on < 2; ++on) {
      for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
          for (int v = 0; v < 512; ++v) {
            // Dither off adds 0, so the table only clamps and truncates. Example, dither on at (0,
            // 0): v = 2 gives 2 - 4 = -2, which clamps to 0 and yields 0.
            int d = v + (on ? kMatrix[y][x] : 0);
            // Values above 255 come from modulation: texel 31 times colour 255, shifted right by
            // 4, is 494. That clamps to 255 and yields 31.
            d = d < 0 ? 0 : (d > 255 ? 255 : d);
            lut[on][y][x][v] = static_cast<std::uint8_t>(d >> 3);
          }
        }
      }
    }
  }
};
// The single table every span and line indexes as lut[on][row & 3][column & 3].
constexpr DitherTables kDither{};

// The four dither rows of one VRAM row, indexed by x & 3.
using LutRow = const std::uint8_t (*)[512];

// Per-primitive constants of the pixel pipeline.
struct Shade {
  std::uint16_t* vram;
  const std::uint16_t* clut;
  std::uint32_t pageX, pageY;
  std::uint32_t winAndU, winOrU, winAndV, winOrV;
  std::uint16_t maskSet, maskCheck;
  std::uint32_t flatR, flatG, flatB;
};

// colour packs red in bits 0-7, green in 8-15 and blue in 16-23. Each window mask, shifted left by
// 3, clears u or v bits that the offset then supplies. Example: windowMaskX = 1 gives winAndU =
// 0xF7, so bit 3 of u becomes bit 0 of windowOffsetX.
Shade makeShade(GpuChip& c, std::uint32_t colour) {
  Shade s;
  s.vram = c.vram.data();
  s.clut = c.clutCache.data();
  s.pageX = c.texPageX;
  s.pageY = c.texPageY;
  s.winAndU = ~(c.windowMaskX << 3) & 0xFF;
  s.winOrU = (c.windowOffsetX & c.windowMaskX) << 3;
  s.winAndV = ~(c.windowMaskY << 3) & 0xFF;
  s.winOrV = (c.windowOffsetY & c.windowMaskY) << 3;
  s.maskSet = c.maskSet;
  s.maskCheck = c.maskCheck;
  s.flatR = colour & 0xFF;
  s.flatG = (colour >> 8) & 0xFF;
  s.flatB = (colour >> 16) & 0xFF;
  return s;
}

// Depth: 0 4-bit CLUT, 1 8-bit CLUT, 2 direct 15-bit.
template <int Depth>
inline std::uint16_t fetchTexel(const Shade& s, std::uint32_t u, std::uint32_t v) {
  // The window acts on the 8-bit texture coordinate, before the page offset is added.
  u = (u & s.winAndU) | s.winOrU;
  v = (v & s.winAndV) | s.winOrV;
  const std::uint16_t* row = s.vram + ((s.pageY + v) & (kVramHeight - 1)) * kVramWidth;
  if constexpr (Depth == 0) {
    // Four 4-bit texels per halfword: u >> 2 picks the halfword and (u & 3) * 4 the nibble.
    // Example: u = 6 reads halfword 1, bits 8-11.
    const std::uint16_t hw = row[(s.pageX + (u >> 2)) & (kVramWidth - 1)];
    return s.clut[(hw >> ((u & 3) * 4)) & 0xF];
  } else if constexpr (Depth == 1) {
    // Two 8-bit texels per halfword: u = 5 reads halfword 2, high byte.
    const std::uint16_t hw = row[(s.pageX + (u >> 1)) & (kVramWidth - 1)];
    return s.clut[(hw >> ((u & 1) * 8)) & 0xFF];
  } else {
    return row[(s.pageX + u) & (kVramWidth - 1)];
  }
}

// Per-channel saturating add of two 15-bit colours, all three channels at once:
// a channel's overflow shows as a carry into the next channel's lowest bit.
inline std::uint32_t addSaturated(std::uint32_t b, std::uint32_t f) {
  const std::uint32_t sum = b + f;
  // (b ^ f) is the carry-less sum, so subtracting it leaves only carries, kept at bits 5, 10 and
  // 15.
  const std::uint32_t carry = (sum - ((b ^ f) & 0x8421u)) & 0x8420u;
  // carry - (carry >> 5) turns each carry bit into 0x1F for its channel, forcing that channel to
  // 31. Example: red 20 + 20 = 40, carry 0x20, 40 - 32 = 8, and 8 | 0x1F = 31.
  return ((sum - carry) | (carry - (carry >> 5))) & 0x7FFFu;
}

// Semi-transparency of foreground f over background b, per 5-bit channel:
// 0 (B + F) / 2, 1 B + F, 2 B - F, 3 B + F / 4, clamped to 0-31.
template <int Mode>
inline std::uint16_t blend(std::uint16_t b16, std::uint16_t f16) {
  const std::uint32_t b = b16 & 0x7FFFu, f = f16 & 0x7FFFu;
  if constexpr (Mode == 0) {
    // Removes the low bit of each channel where b and f differ, so halving cannot shift a bit into
    // the channel below.
    return static_cast<std::uint16_t>((b + f - ((b ^ f) & 0x0421u)) >> 1);
  } else if constexpr (Mode == 1) {
    return static_cast<std::uint16_t>(addSaturated(b, f));
  } else if constexpr (Mode == 2) {
    // Adds 32 above each channel as a guard. A guard survives only in channels where b >= f.
    const std::uint32_t diff = b - f + 0x8420u;
    const std::uint32_t borrow = (diff - ((b ^ f) & 0x8420u)) & 0x8420u;
    // Subtracting the surviving guards removes them. The mask built from them zeroes each channel
    // that went below zero. Example: red 5 - 10 leaves no guard, so red becomes 0; red 10 - 5
    // keeps it and gives 5.
    return static_cast<std::uint16_t>((diff - borrow) & (borrow - (borrow >> 5)) & 0x7FFFu);
  } else {
    // 0x1CE7 keeps the low 3 bits of each shifted channel, so f / 4 per channel does not borrow
    // from its neighbour. Example: 31 becomes 7.
    return static_cast<std::uint16_t>(addSaturated(b, (f >> 2) & 0x1CE7u));
  }
}

// Writes one shaded pixel through blending and the mask bit. `semiOk` is whether
// this pixel takes part in blending (always for untextured, texel bit 15 otherwise).
template <int Blend>
inline void plot(std::uint16_t* dst, std::uint16_t colour, std::uint16_t topBit, bool semiOk, const Shade& s) {
  const std::uint16_t old = *dst;
  // A set mask bit in the destination protects the pixel from any write.
  if (old & s.maskCheck) return;
  if constexpr (Blend >= 0) {
    if (semiOk) colour = blend<Blend>(old, colour);
  }
  *dst = static_cast<std::uint16_t>(colour | topBit | s.maskSet);
}

// Attribute accumulators of a span (8.24 fixed point) and their x steps.
struct Interp {
  // The integer part is bits 24-31.
  std::uint32_t r, g, b, u, v;
};

// Depth -1: untextured.
template <int Depth, bool Gouraud, bool Modulate, int Blend>
void polySpan(const Shade& shade, std::uint16_t* dst, std::int32_t x, std::int32_t count, Interp a, const Interp& step,
              LutRow lut) {
  // Local copies: pixel stores cannot alias them, so they stay in registers.
  const Shade s = shade;
  const Interp d = step;
  // x is the screen column, used only to pick the dither column; dst moves with it.
  for (std::int32_t i = 0; i < count; ++i, ++x, ++dst) {
    if constexpr (Depth < 0) {
      const std::uint32_t r = Gouraud ? a.r >> 24 : s.flatR;
      const std::uint32_t g = Gouraud ? a.g >> 24 : s.flatG;
      const std::uint32_t b = Gouraud ? a.b >> 24 : s.flatB;
      const std::uint8_t* l = lut[x & 3];
      // Channels pack as 5-bit red in bits 0-4, green in 5-9 and blue in 10-14.
      const auto colour = static_cast<std::uint16_t>(l[r] | (l[g] << 5) | (l[b] << 10));
      plot<Blend>(dst, colour, 0, true, s);
    } else {
      const std::uint16_t texel = fetchTexel<Depth>(s, a.u >> 24, a.v >> 24);
      // Texel 0 is transparent and not plotted. u and v still step below, so the following pixels
      // stay aligned.
      if (texel != 0) {
        std::uint16_t colour;
        if constexpr (Modulate) {
          const std::uint32_t r = Gouraud ? a.r >> 24 : s.flatR;
          const std::uint32_t g = Gouraud ? a.g >> 24 : s.flatG;
          const std::uint32_t b = Gouraud ? a.b >> 24 : s.flatB;
          const std::uint8_t* l = lut[x & 3];
          // Colour 128 leaves a texel unchanged: texel 20 * 128 >> 4 = 160, and 160 >> 3 = 20 with
          // no dither offset.
          colour = static_cast<std::uint16_t>(l[((texel & 31) * r) >> 4] | (l[(((texel >> 5) & 31) * g) >> 4] << 5) |
                                              (l[(((texel >> 10) & 31) * b) >> 4] << 10));
        } else {
          colour = texel & 0x7FFF;
        }
        // Only texels with bit 15 set are blended, and that bit is carried into VRAM.
        plot<Blend>(dst, colour, texel & 0x8000, (texel & 0x8000) != 0, s);
      }
      a.u += d.u;
      a.v += d.v;
    }
    if constexpr (Gouraud) {
      a.r += d.r;
      a.g += d.g;
      a.b += d.b;
    }
  }
}

using PolySpanFn = void (*)(const Shade&, std::uint16_t*, std::int32_t, std::int32_t, Interp, const Interp&, LutRow);

// Values 0-3 choose a blend mode; any other value, such as the -1 callers pass, draws opaque.
template <int Depth, bool Gouraud, bool Modulate>
PolySpanFn pickBlend(int blendOrOpaque) {
  switch (blendOrOpaque) {
    case 0: return &polySpan<Depth, Gouraud, Modulate, 0>;
    case 1: return &polySpan<Depth, Gouraud, Modulate, 1>;
    case 2: return &polySpan<Depth, Gouraud, Modulate, 2>;
    case 3: return &polySpan<Depth, Gouraud, Modulate, 3>;
    default: return &polySpan<Depth, Gouraud, Modulate, -1>;
  }
}

template <int Depth>
PolySpanFn pickShading(bool gouraud, bool modulate, int blendOrOpaque) {
  if (gouraud) {
    return modulate ? pickBlend<Depth, true, true>(blendOrOpaque) : pickBlend<Depth, true, false>(blendOrOpaque);
  }
  return modulate ? pickBlend<Depth, false, true>(blendOrOpaque) : pickBlend<Depth, false, false>(blendOrOpaque);
}

// Any depth other than 0-2 means untextured, and modulate is forced off because there is no texel
// to modulate.
PolySpanFn pickPolySpan(int depthOrUntextured, bool gouraud, bool modulate, int blendOrOpaque) {
  switch (depthOrUntextured) {
    case 0: return pickShading<0>(gouraud, modulate, blendOrOpaque);
    case 1: return pickShading<1>(gouraud, modulate, blendOrOpaque);
    case 2: return pickShading<2>(gouraud, modulate, blendOrOpaque);
    default: return pickShading<-1>(gouraud, false, blendOrOpaque);
  }
}

// Textured primitives draw untextured while texture disable is on.
int effectiveDepth(const GpuChip& c, bool textured) {
  // texDepth 2 or more reads direct 15-bit texels.
  if (!textured || c.texDisable) return -1;
  return c.texDepth >= 2 ? 2 : static_cast<int>(c.texDepth);
}

// Sprites have no Gouraud shading and no dither. u moves by du per pixel and is wrapped to 8 bits
// at fetch, while v is fixed for the row.
template <int Depth, bool Modulate, int Blend>
void spriteSpan(const Shade& shade, std::uint16_t* dst, std::int32_t count, std::uint32_t u, std::int32_t du,
                std::uint32_t v) {
  const Shade s = shade;
  for (std::int32_t i = 0; i < count; ++i, ++dst, u += static_cast<std::uint32_t>(du)) {
    if constexpr (Depth < 0) {
      // The flat colour is truncated to 5 bits per channel without dithering.
      const auto colour = static_cast<std::uint16_t>((s.flatR >> 3) | ((s.flatG >> 3) << 5) | ((s.flatB >> 3) << 10));
      plot<Blend>(dst, colour, 0, true, s);
    } else {
      const std::uint16_t texel = fetchTexel<Depth>(s, u & 0xFF, v);
      // continue is allowed here because u advances in the loop header.
      if (texel == 0) continue;
      std::uint16_t colour;
      if constexpr (Modulate) {
        // Colour 128 is neutral here too. Example: texel 31 times colour 255 is 7905, shifted
        // right by 7 is 61, which clamps to 31.
        const auto ch = [](std::uint32_t t, std::uint32_t c) { return std::min<std::uint32_t>(31, (t * c) >> 7); };
        colour = static_cast<std::uint16_t>(ch(texel & 31, s.flatR) | (ch((texel >> 5) & 31, s.flatG) << 5) |
                                            (ch((texel >> 10) & 31, s.flatB) << 10));
      } else {
        colour = texel & 0x7FFF;
      }
      plot<Blend>(dst, colour, texel & 0x8000, (texel & 0x8000) != 0, s);
    }
  }
}

using SpriteSpanFn = void (*)(const Shade&, std::uint16_t*, std::int32_t, std::uint32_t, std::int32_t, std::uint32_t);

template <int Depth, bool Modulate>
SpriteSpanFn pickSpriteBlend(int blendOrOpaque) {
  switch (blendOrOpaque) {
    case 0: return &spriteSpan<Depth, Modulate, 0>;
    case 1: return &spriteSpan<Depth, Modulate, 1>;
    case 2: return &spriteSpan<Depth, Modulate, 2>;
    case 3: return &spriteSpan<Depth, Modulate, 3>;
    default: return &spriteSpan<Depth, Modulate, -1>;
  }
}

SpriteSpanFn pickSpriteSpan(int depthOrUntextured, bool modulate, int blendOrOpaque) {
  switch (depthOrUntextured) {
    case 0: return modulate ? pickSpriteBlend<0, true>(blendOrOpaque) : pickSpriteBlend<0, false>(blendOrOpaque);
    case 1: return modulate ? pickSpriteBlend<1, true>(blendOrOpaque) : pickSpriteBlend<1, false>(blendOrOpaque);
    case 2: return modulate ? pickSpriteBlend<2, true>(blendOrOpaque) : pickSpriteBlend<2, false>(blendOrOpaque);
    default: return pickSpriteBlend<-1, false>(blendOrOpaque);
  }
}

// The caller has already dithered the colour and clipped the point.
template <int Blend>
void linePoint(const Shade& s, std::uint16_t* dst, std::uint16_t colour) {
  plot<Blend>(dst, colour, 0, true, s);
}

}  // namespace

// Returns 0 without drawing when the walk at scale 1 is not valid.
std::uint32_t drawTriangle(GpuChip& c, const std::array<TriVertex, 3>& v, PrimFlags f) {
  const TriangleWalk w = walkTriangle(v, 1);
  if (!w.valid) return 0;
  const int depth = effectiveDepth(c, f.textured);
  const bool textured = depth >= 0;
  const bool modulate = textured && f.modulate;
  // Unmodulated texels ignore vertex colour, so Gouraud shading applies only when untextured or
  // modulated.
  const bool gouraud = f.gouraud && (!textured || modulate);
  // Flat untextured and raw textured triangles are never dithered.
  const bool dither = c.dither && !c.noDither && (gouraud || modulate);

  // Unused gradients stay zero, so their base is the core vertex value and never changes.
  Gradient gr, gg, gb, gu, gv;
  if (gouraud) {
    gr = triangleGradient(w, [](const TriVertex& t) { return t.r; });
    gg = triangleGradient(w, [](const TriVertex& t) { return t.g; });
    gb = triangleGradient(w, [](const TriVertex& t) { return t.b; });
  }
  if (textured) {
    gu = triangleGradient(w, [](const TriVertex& t) { return t.u; });
    gv = triangleGradient(w, [](const TriVertex& t) { return t.v; });
  }
  // Attributes are anchored at the core vertex, extrapolated back to unshifted (0, 0) and advanced
  // from there.
  const TriVertex& p = w.sorted[w.coreIndex];
  const Interp base{attributeBase(p.r, p.x, p.y, gr), attributeBase(p.g, p.x, p.y, gg),
                    attributeBase(p.b, p.x, p.y, gb), attributeBase(p.u, p.x, p.y, gu),
                    attributeBase(p.v, p.x, p.y, gv)};
  const Interp dx{static_cast<std::uint32_t>(gr.dx), static_cast<std::uint32_t>(gg.dx),
                  static_cast<std::uint32_t>(gb.dx), static_cast<std::uint32_t>(gu.dx),
                  static_cast<std::uint32_t>(gv.dx)};
  const Interp dy{static_cast<std::uint32_t>(gr.dy), static_cast<std::uint32_t>(gg.dy),
                  static_cast<std::uint32_t>(gb.dy), static_cast<std::uint32_t>(gu.dy),
                  static_cast<std::uint32_t>(gv.dy)};

  const Shade s = makeShade(c, static_cast<std::uint32_t>(p.r) | (static_cast<std::uint32_t>(p.g) << 8) |
                                   (static_cast<std::uint32_t>(p.b) << 16));
  // A negative blend mode selects the opaque span.
  const PolySpanFn spanFn = pickPolySpan(depth, gouraud, modulate, f.semi ? static_cast<int>(c.blendMode) : -1);
  // Rows whose low bit equals skip are not drawn.
  const int skip = c.skipParity();
  const std::int32_t clipL = c.areaLeft, clipR = c.areaRight, clipT = c.areaTop, clipB = c.areaBottom;
  std::uint32_t visited = 0;

  for (const TrianglePart& part : w.parts) {
    const std::int32_t rowFrom = std::max(part.firstRow, clipT);
    // clipB is inclusive, hence + 1; endRow is exclusive.
    const std::int32_t rowTo = std::min(part.endRow, clipB + 1);
    for (std::int32_t row = rowFrom; row < rowTo; ++row) {
      if ((row & 1) == skip) continue;
      // Attributes are evaluated on the unshifted row, while VRAM uses the shifted one.
      const std::int32_t ur = row - part.rowShift;
      const RowSpan span = spanAt(part, row);
      const std::int64_t xl = span.left, xr = span.right;
      if (xr <= xl) continue;
      // The span start is wrapped into [-1024, 1024). Example: left = -10 stays -10, so with clipL
      // = 0 drawing starts at column 0.
      const std::int64_t xw = wrapSigned(xl, 1024);
      const std::int64_t shift = xw - xl;
      const std::int64_t from = std::max<std::int64_t>(xw, clipL);
      // The span keeps its width after wrapping; clipR is inclusive.
      const std::int64_t to = std::min<std::int64_t>(xw + (xr - xl), std::int64_t{clipR} + 1);
      if (from >= to) continue;
      // Attributes start at the first drawn pixel, measured on the unwrapped grid.
      const auto col = static_cast<std::uint32_t>(from - shift);  // unwrapped column
      const auto urow = static_cast<std::uint32_t>(ur);
      Interp a;
      // 32-bit wrapping arithmetic, matching the form given for attributeBase.
      a.r = base.r + col * dx.r + urow * dy.r;
      a.g = base.g + col * dx.g + urow * dy.g;
      a.b = base.b + col * dx.b + urow * dy.b;
      a.u = base.u + col * dx.u + urow * dy.u;
      a.v = base.v + col * dx.v + urow * dy.v;
      std::uint16_t* dst = s.vram + (row & (kVramHeight - 1)) * kVramWidth + from;
      const auto count = static_cast<std::int32_t>(to - from);
      // The x gradients are the per-pixel steps; the lut row is chosen by row & 3.
      spanFn(s, dst, static_cast<std::int32_t>(from), count, a, dx, kDither.lut[dither ? 1 : 0][row & 3]);
      visited += static_cast<std::uint32_t>(count);
    }
  }
  return visited;
}

// (x, y) is the top-left corner. width and height give the exclusive right and bottom edges before
// clipping.
std::uint32_t drawSprite(GpuChip& c, std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                         std::uint32_t u, std::uint32_t v, std::uint32_t colour, PrimFlags f) {
  const std::int32_t x0 = std::max(x, c.areaLeft), x1 = std::min(x + width, c.areaRight + 1);
  const std::int32_t y0 = std::max(y, c.areaTop), y1 = std::min(y + height, c.areaBottom + 1);
  if (x0 >= x1 || y0 >= y1) return 0;
  const int depth = effectiveDepth(c, f.textured);
  // Flip bits count only for textured sprites; untextured sprites have no coordinates to walk.
  const bool flipX = depth >= 0 && (c.spriteFlip & 0x1000) != 0;
  const bool flipY = depth >= 0 && (c.spriteFlip & 0x2000) != 0;
  const std::int32_t du = spriteStep(flipX), dv = spriteStep(flipY);
  const Shade s = makeShade(c, colour);
  const SpriteSpanFn span = pickSpriteSpan(depth, depth >= 0 && f.modulate, f.semi ? static_cast<int>(c.blendMode) : -1);
  const int skip = c.skipParity();
  // Skips the texels of columns clipped off the left. Example: x = 10 and areaLeft = 14 start at u
  // + 4, or at (u | 1) - 4 when flipped.
  const std::uint32_t uFirst = spriteFirstU(u, flipX) + static_cast<std::uint32_t>((x0 - x) * du);
  std::uint32_t visited = 0;
  for (std::int32_t row = y0; row < y1; ++row) {
    if ((row & 1) == skip) continue;
    // v wraps to 8 bits and runs backwards when flipped.
    const std::uint32_t vr = (v + static_cast<std::uint32_t>((row - y) * dv)) & 0xFF;
    std::uint16_t* dst = s.vram + (row & (kVramHeight - 1)) * kVramWidth + x0;
    span(s, dst, x1 - x0, uFirst, du, vr);
    visited += static_cast<std::uint32_t>(x1 - x0);
  }
  return visited;
}

std::uint32_t drawLine(GpuChip& c, const TriVertex& a, const TriVertex& b, PrimFlags f) {
  const LineWalk w = walkLine(a.x, a.y, b.x, b.y);
  if (!w.valid) return 0;
  // Colours start at the end the walk starts from, so a flat line takes that end's colour.
  const TriVertex& from = w.startVertex ? b : a;
  const TriVertex& to = w.startVertex ? a : b;
  // Lines dither whether shaded or flat.
  const bool dither = c.dither && !c.noDither;
  // steps = 0 gives a zero step, so a single-point line uses the start colour.
  const LineColourStep cr = lineColour(from.r, f.gouraud ? to.r : from.r, w.steps);
  const LineColourStep cg = lineColour(from.g, f.gouraud ? to.g : from.g, w.steps);
  const LineColourStep cb = lineColour(from.b, f.gouraud ? to.b : from.b, w.steps);
  const Shade s = makeShade(c, 0);
  const int blendMode = f.semi ? static_cast<int>(c.blendMode) : -1;
  // Opaque unless a blend mode 0-3 is chosen.
  void (*point)(const Shade&, std::uint16_t*, std::uint16_t) = &linePoint<-1>;
  switch (blendMode) {
    case 0: point = &linePoint<0>; break;
    case 1: point = &linePoint<1>; break;
    case 2: point = &linePoint<2>; break;
    case 3: point = &linePoint<3>; break;
    default: break;
  }
  const int skip = c.skipParity();
  std::int64_t px = w.x, py = w.y;
  std::int32_t r = cr.start, g = cg.start, bl = cb.start;
  std::uint32_t visited = 0;
  for (std::int32_t i = 0; i <= w.steps; ++i) {
    // Keeps the low 11 bits of the integer part, so -1 becomes 2047 before the clip test.
    const auto x = static_cast<std::int32_t>((px >> 32) & 2047);
    const auto y = static_cast<std::int32_t>((py >> 32) & 2047);
    // Skipped rows and points outside the area still advance position and colour.
    if ((y & 1) != skip && x >= c.areaLeft && x <= c.areaRight && y >= c.areaTop && y <= c.areaBottom) {
      const std::uint8_t* l = kDither.lut[dither ? 1 : 0][y & 3][x & 3];
      // The integer part of each 20.12 channel, limited to 0-255, indexes the dither table.
      const auto colour = static_cast<std::uint16_t>(l[(r >> 12) & 0xFF] | (l[(g >> 12) & 0xFF] << 5) |
                                                     (l[(bl >> 12) & 0xFF] << 10));
      point(s, s.vram + (y & (kVramHeight - 1)) * kVramWidth + x, colour);
      ++visited;
    }
    px += w.stepX;
    py += w.stepY;
    r += cr.step;
    g += cg.step;
    bl += cb.step;
  }
  return visited;
}

}  // namespace chips::gpu

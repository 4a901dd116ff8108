// The chip's software rasteriser: triangles, sprites and line segments drawn into
// VRAM under the chip's drawing registers (area, texture page and window, blending,
// dithering, mask bit, interlace skip). Coverage follows chips/gpu/coverage.h.
#pragma once

#include <array>
#include <cstdint>

#include "chips/gpu/chip.h"
#include "chips/gpu/coverage.h"

namespace chips::gpu {

// How one primitive is shaded; taken from its command word.
struct PrimFlags {
  bool textured = false;
  bool gouraud = false;
  bool modulate = false;  // textured and not raw: texel times vertex colour
  bool semi = false;      // semi-transparent
};

// Each returns the pixels it visited (for draw-time accounting).
// Vertex positions already include the drawing offset. The CLUT cache must hold the
// primitive's palette when it samples a 4- or 8-bit page.
std::uint32_t drawTriangle(GpuChip& c, const std::array<TriVertex, 3>& v, PrimFlags f);
// x, y are the sprite's top-left after the offset, wrapped to signed 11 bits;
// width 0-1023, height 0-511. colour is 0xBBGGRR.
std::uint32_t drawSprite(GpuChip& c, std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                         std::uint32_t u, std::uint32_t v, std::uint32_t colour, PrimFlags f);
// Only r, g, b, x, y of the vertices are used; lines are never textured.
std::uint32_t drawLine(GpuChip& c, const TriVertex& a, const TriVertex& b, PrimFlags f);

}  // namespace chips::gpu

/*
 * Recreates a title's logo from its own drawing. The primitives of a sealed frame record that
 * sample the listed logo textures are collected, and their clipped bounds are joined into one
 * rectangle. They are then redrawn, as GP0 words, on a private GpuDevice loaded with a copy of the
 * machine's VRAM. The target rectangle is zeroed first and moved elsewhere when it overlaps the
 * textures being sampled. The redrawn rectangle is read back as RGBA, opaque only where a pixel
 * has its top bit set.
 */
#include "runtime/psx/present/drawn_logo.h"

#include <algorithm>

#include "runtime/psx/gpu/gpu_device.h"
#include "runtime/psx/record/record_geometry.h"

namespace psx::present {
namespace {

using psx::gpu::kVramHeight;
using psx::gpu::kVramWidth;
using psx::gpu::RecordRect;

// Lines and untextured primitives never match. The CLUT position comes from the word's low 6 bits
// times 16 and the next 9 bits. For example, 0x1234 gives x = 52 * 16 = 832 and y = 72. With
// matchClut off, the texture page alone decides.
bool selected(const DrawPrimitive& p, std::span<const LogoTexture> logos) {
  if (p.kind == PrimitiveKind::line || !p.textured) return false;
  const std::int32_t clutX = (p.clutWord & 0x3F) * 16;
  const std::int32_t clutY = (p.clutWord >> 6) & 0x1FF;
  return std::any_of(logos.begin(), logos.end(), [&](const LogoTexture& l) {
    return p.state.pageX == l.pageX && p.state.pageY == l.pageY &&
           (!l.matchClut || (clutX == l.clutX && clutY == l.clutY));
  });
}

// Right and bottom are exclusive. A sprite spans from vertex 0 by its size, and a polygon spans
// its first two to four vertices. The result is clipped to the inclusive draw area, hence the +1,
// and to VRAM. Fewer than two vertices give an empty rectangle.
RecordRect logoBounds(const DrawPrimitive& p) {
  RecordRect b;
  const auto& v = p.vertices;
  if (p.kind == PrimitiveKind::sprite) {
    b = {v[0].x, v[0].y, v[0].x + p.spriteWidth, v[0].y + p.spriteHeight};
  } else if (p.vertexCount < 2) {
    return {};
  } else {
    b = {v[0].x, v[0].y, v[0].x, v[0].y};
    for (std::uint32_t i = 1; i < std::min<std::uint32_t>(p.vertexCount, 4); ++i) {
      b.left = std::min(b.left, v[i].x);
      b.top = std::min(b.top, v[i].y);
      b.right = std::max(b.right, v[i].x);
      b.bottom = std::max(b.bottom, v[i].y);
    }
  }
  b.left = std::max({b.left, p.state.areaLeft, 0});
  b.top = std::max({b.top, p.state.areaTop, 0});
  b.right = std::min({b.right, p.state.areaRight + 1, kVramWidth});
  b.bottom = std::min({b.bottom, p.state.areaBottom + 1, kVramHeight});
  return b;
}

// The VRAM the selected primitives sample: texture pages and CLUT rows, wrapped at
// the right edge as the GPU wraps them.
std::vector<RecordRect> sampledRegions(const std::vector<const DrawPrimitive*>& prims) {
  std::vector<RecordRect> out;
  // A region running past the right edge is split in two. For example, x = 960 and w = 128 give
  // 960..1024 and 0..64.
  const auto add = [&](std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
    out.push_back({x, y, std::min(x + w, kVramWidth), y + h});
    if (x + w > kVramWidth) out.push_back({0, y, x + w - kVramWidth, y + h});
  };
  for (const DrawPrimitive* p : prims) {
    // The page width grows with the texture mode: 64, 128 or 256 halfwords for modes 0, 1 and 2.
    // Only modes 0 and 1 read a CLUT row, which is 16 or 256 entries wide.
    const std::int32_t mode = std::clamp(p->state.mode, 0, 2);
    add(p->state.pageX, p->state.pageY, 64 << mode, 256);
    if (mode < 2) add((p->clutWord & 0x3F) * 16, (p->clutWord >> 6) & 0x1FF, mode == 0 ? 16 : 256, 1);
  }
  return out;
}

bool meetsAny(const RecordRect& r, const std::vector<RecordRect>& regions) {
  return std::any_of(regions.begin(), regions.end(), [&](const RecordRect& s) { return psx::gpu::rectsOverlap(r, s); });
}

// Where the logo is drawn on the private device: in place, unless clearing it
// there would clear the textures it is drawn from; then the first free place.
std::pair<std::int32_t, std::int32_t> drawingCorner(const RecordRect& rect,
                                                   const std::vector<const DrawPrimitive*>& prims) {
  const std::vector<RecordRect> sampled = sampledRegions(prims);
  if (!meetsAny(rect, sampled)) return {rect.left, rect.top};
  const std::int32_t w = rect.right - rect.left, h = rect.bottom - rect.top;
  // Candidate corners step by 16 in both directions, scanning row by row. When no spot avoids
  // every sampled region, the logo is drawn in place anyway.
  for (std::int32_t y = 0; y + h <= kVramHeight; y += 16) {
    for (std::int32_t x = 0; x + w <= kVramWidth; x += 16) {
      if (!meetsAny({x, y, x + w, y + h}, sampled)) return {x, y};
    }
  }
  return {rect.left, rect.top};
}

// Coordinates are clamped into VRAM, then x takes the low 10 bits and y the bits above.
std::uint32_t areaWord(std::uint32_t command, std::int32_t x, std::int32_t y) {
  const auto cx = static_cast<std::uint32_t>(std::clamp(x, 0, kVramWidth - 1));
  const auto cy = static_cast<std::uint32_t>(std::clamp(y, 0, kVramHeight - 1));
  return command | cx | (cy << 10);
}

// Positions are sent relative to the logo rectangle's corner, 11 bits each, and the drawing offset
// sent per primitive adds the drawing corner back. For example, vertex (300,100) in a rectangle at
// (296,96), drawn at corner (0,0), lands at (4,4).
std::uint32_t position(const RecordVertex& v, std::int32_t left, std::int32_t top) {
  return (static_cast<std::uint32_t>(v.x - left) & 0x7FF) | ((static_cast<std::uint32_t>(v.y - top) & 0x7FF) << 16);
}

std::uint32_t colour(const RecordVertex& v) { return v.r | (std::uint32_t{v.g} << 8) | (std::uint32_t{v.b} << 16); }

// Widens a 5-bit channel to 8 bits by repeating its top bits, so 31 becomes 255 and 16 becomes
// 132.
std::uint8_t expand5(std::uint32_t c) { return static_cast<std::uint8_t>((c << 3) | (c >> 2)); }

}  // namespace

std::optional<psx::host::LogoImage> drawnLogo(const FrameRecord& record, std::span<const std::uint16_t> vram,
                                              std::span<const LogoTexture> logos) {
  std::vector<const DrawPrimitive*> prims;
  RecordRect rect;
  bool any = false;
  for (const Entry& e : record.entries) {
    const auto* p = std::get_if<DrawPrimitive>(&e);
    // Every selected primitive is redrawn, but only those with non-empty bounds widen the
    // rectangle.
    if (!p || !selected(*p, logos)) continue;
    prims.push_back(p);
    const RecordRect b = logoBounds(*p);
    if (b.empty()) continue;
    rect = any ? RecordRect{std::min(rect.left, b.left), std::min(rect.top, b.top), std::max(rect.right, b.right),
                            std::max(rect.bottom, b.bottom)}
               : b;
    any = true;
  }
  // The result is nothing when no selected primitive has area, or when the VRAM copy is shorter
  // than the full device.
  if (!any || vram.size() < psx::gpu::kVramHalfwords) return std::nullopt;

  const std::int32_t width = rect.right - rect.left, height = rect.bottom - rect.top;
  const auto [cornerX, cornerY] = drawingCorner(rect, prims);
  // Primitive positions are moved from the rectangle's corner to the drawing corner.
  const std::int32_t dx = cornerX - rect.left, dy = cornerY - rect.top;

  psx::gpu::GpuDevice device;
  device.loadImage({0, 0, kVramWidth, kVramHeight}, vram.first(psx::gpu::kVramHalfwords), 0);
  const std::vector<std::uint16_t> zeros(static_cast<std::size_t>(width) * height, 0);
  // Zeroing the target first means that after the redraw, only pixels the logo's primitives wrote
  // can have the top bit set.
  device.loadImage({cornerX, cornerY, width, height}, zeros, 0);

  const psx::gpu::Gp0Origin origin{0, 0, 0, {}};
  const auto send = [&](std::uint32_t word) { device.gp0(word, origin); };
  send(0xE6000001);
  for (const DrawPrimitive* p : prims) {
    const RecordDrawState& s = p->state;
    const std::uint32_t page = static_cast<std::uint32_t>(s.pageX / 64) | (s.pageY >= 256 ? 0x10u : 0u) |
                               (static_cast<std::uint32_t>(s.blend & 3) << 5) |
                               (static_cast<std::uint32_t>(s.mode & 3) << 7) | 0x400u;
    send(0xE1000000 | page | (p->flipX ? 0x1000u : 0u) | (p->flipY ? 0x2000u : 0u));
    send(0xE2000000 | static_cast<std::uint32_t>(s.windowMaskX & 31) |
         (static_cast<std::uint32_t>(s.windowMaskY & 31) << 5) | (static_cast<std::uint32_t>(s.windowOffsetX & 31) << 10) |
         (static_cast<std::uint32_t>(s.windowOffsetY & 31) << 15));
    // The draw area moves by the same offset as the primitives, so clipping matches the original
    // drawing at its new place.
    send(areaWord(0xE3000000, s.areaLeft + dx, s.areaTop + dy));
    send(areaWord(0xE4000000, s.areaRight + dx, s.areaBottom + dy));
    send(0xE5000000 | (static_cast<std::uint32_t>(cornerX) & 0x7FF) | ((static_cast<std::uint32_t>(cornerY) & 0x7FF) << 11));
    // Semi-transparency and the unmodulated texture bit are copied from the record, so colours
    // blend as they did originally.
    const std::uint32_t flags = (p->semiTransparent ? 0x02000000u : 0u) | (p->modulated ? 0u : 0x01000000u);
    const RecordVertex& v0 = p->vertices[0];
    // A sprite is sent as colour, position, UV with CLUT, and size. The textured sprite's state
    // comes from the page word sent above.
    if (p->kind == PrimitiveKind::sprite) {
      send(0x64000000 | flags | colour(v0));
      send(position(v0, rect.left, rect.top));
      send(v0.u | (std::uint32_t{v0.v} << 8) | (std::uint32_t{p->clutWord} << 16));
      send((static_cast<std::uint32_t>(p->spriteHeight) << 16) | (static_cast<std::uint32_t>(p->spriteWidth) & 0xFFFF));
      continue;
    }
    const bool four = p->vertexCount == 4;
    // A triangle or quad sends vertex 0's colour with the command. With Gouraud shading, each
    // later vertex's colour comes before its position. Vertex 0's UV word carries the CLUT and
    // vertex 1's carries the page.
    send((four ? 0x2C000000u : 0x24000000u) | flags | (p->gouraud ? 0x10000000u : 0u) | colour(v0));
    for (std::uint32_t i = 0; i < (four ? 4u : 3u); ++i) {
      const RecordVertex& v = p->vertices[i];
      if (i > 0 && p->gouraud) send(colour(v));
      send(position(v, rect.left, rect.top));
      const std::uint32_t uv = v.u | (std::uint32_t{v.v} << 8);
      send(uv | (i == 0 ? std::uint32_t{p->clutWord} << 16 : i == 1 ? page << 16 : 0u));
    }
  }

  const std::span<const std::uint16_t> drawn = device.vram();
  psx::host::LogoImage image;
  image.size = {width, height};
  image.rgba.assign(static_cast<std::size_t>(width) * height * 4, 0);
  bool opaque = false;
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t x = 0; x < width; ++x) {
      const std::uint16_t px = drawn[static_cast<std::size_t>(cornerY + y) * kVramWidth + cornerX + x];
      // Pixels without the top bit stay fully transparent in the zero-filled RGBA buffer.
      if ((px & 0x8000) == 0) continue;
      std::uint8_t* out = image.rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      out[0] = expand5(px & 31);
      out[1] = expand5((px >> 5) & 31);
      out[2] = expand5((px >> 10) & 31);
      out[3] = 255;
      opaque = true;
    }
  }
  // A redraw that produced no opaque pixel yields nothing rather than an empty image.
  if (!opaque) return std::nullopt;
  return image;
}

}  // namespace psx::present

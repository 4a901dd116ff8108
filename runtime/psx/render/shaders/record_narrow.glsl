// The record shaders narrowed to one class of op, each a shader of its own: a
// software rasteriser runs every branch of a shader for every pixel, so what an op
// class never does costs nothing here. RECORD_KIND: 0 triangles, 1 rectangles and
// line points, 3 fills; RECORD_TEXTURED: texels from the image (no read-back, no
// outline text); RECORD_TARGET: semi-transparency or the mask check, the only
// reads of the pixel under it. The op's words come set up per quad by the vertex
// shader as flat values. RECORD_ROW_SKIP 0 leaves out the interlace row skip: a
// fill without it then never discards, which the rasteriser draws faster.
#ifndef RECORD_ROW_SKIP
#define RECORD_ROW_SKIP 1
#endif
layout(location = 1) flat in ivec4 v_op;
layout(location = 2) flat in ivec4 v_tex;
layout(location = 3) flat in ivec4 v_edge;
layout(location = 4) flat in ivec4 v_step;
layout(location = 5) flat in ivec4 v_attr[4];

// The high word of the 64-bit (ehi, elo) + dy * (thi, tlo), in 32-bit parts. dy is
// a row of the quad counted from its first, 0 <= dy < the plane's height in pixels,
// below 2^14 (512 rows at most at scale 8, at most the device's largest texture in
// any case, 16384): with elo and tlo split in 16-bit halves the low sum stays below
// 2^16 + 2^14 * 2^16 < 2^31 and the middle one below 2^16 + 2^30 + 2^15 < 2^31, so
// no part overflows; the high word wraps as the 64-bit sum's does.
int edgeRow(int ehi, int elo, int thi, int tlo, uint dy) {
  uint el = uint(elo), tl = uint(tlo);
  uint low = (el & 0xFFFFu) + dy * (tl & 0xFFFFu);
  uint mid = (el >> 16) + dy * (tl >> 16) + (low >> 16);
  return int(uint(ehi) + dy * uint(thi) + (mid >> 16));
}

uint texelOf(int w0, int u, int v, int fu, int fv) {
  int tm = (w0 >> 18) & 3;
  int k = 2 - tm;
  int U = (u & v_tex.x) + v_tex.y;
  int V = (v & v_tex.z) + v_tex.w;
  int fx = (U >> k) & 1023;
  int fy = V & 511;
  int sx = ((((U & ((1 << k) - 1)) << 8) | fu) * Sv) >> (8 + k);
  int sy = (fv * Sv) >> 8;
  uint t = readPixel(u_vram, ivec2(fx * Sv + sx, fy * Sv + sy));
  // One CLUT read for either indexed depth.
  if (tm < 2) {
    uint index = tm == 0 ? (t >> uint((U & 3) * 4)) & 15u : (t >> uint((U & 1) * 8)) & 255u;
    t = clut(v_op.z + int(index));
  }
  return t;
}

bool shadeNarrow(out uint outColour) {
  int w0 = v_op.x;
  int layer = v_info.z;
  ivec2 frag = ivec2(gl_FragCoord.xy);
  int S;
  ivec2 p;
  pixelPlace(layer, S, p);
#if RECORD_ROW_SKIP
  if ((w0 & (1 << 20)) != 0 && layer == 0 && (fdiv(p.y, S) & 1) == ((w0 >> 21) & 1)) return false;
#endif
#if RECORD_KIND == 3
  outColour = uint(v_op.y) & 0xFFFFu;
  return true;
#else
#if RECORD_TARGET
  uint dst = readPixel(u_target, frag);
#endif
  uint colour = uint(v_op.y);
  uint r = colour & 255u, g = (colour >> 8) & 255u, b = (colour >> 16) & 255u;
#if RECORD_TEXTURED
  int u, v, fu, fv;
#endif
#if RECORD_KIND == 0
  uint dy = uint(p.y - v_attr[3].w);
  int left = edgeRow(v_edge.x, v_edge.y, v_step.x, v_step.y, dy);
  int right = edgeRow(v_edge.z, v_edge.w, v_step.z, v_step.w, dy);
  // The chip starts a span at its left edge wrapped into [-1024, 1024) columns.
  int x0 = (p.x >= 0 && p.x < 1024 * S) ? wrapm(left + 1024 * S, 2048 * S) - 1024 * S : left;
  if (p.x < x0 || p.x >= x0 + (right - left)) return false;
  uint xi = uint(p.x + (left - x0));
  uint yi = uint(p.y - v_op.w);
  if ((w0 & (1 << 10)) != 0) {
    r = (uint(v_attr[0].x) + uint(v_attr[1].y) * xi + uint(v_attr[2].z) * yi) >> 24;
    g = (uint(v_attr[0].y) + uint(v_attr[1].z) * xi + uint(v_attr[2].w) * yi) >> 24;
    b = (uint(v_attr[0].z) + uint(v_attr[1].w) * xi + uint(v_attr[3].x) * yi) >> 24;
  }
#if RECORD_TEXTURED
  uint tu = uint(v_attr[0].w) + uint(v_attr[2].x) * xi + uint(v_attr[3].y) * yi;
  uint tv = uint(v_attr[1].x) + uint(v_attr[2].y) * xi + uint(v_attr[3].z) * yi;
  u = int(tu >> 24);
  v = int(tv >> 24);
  fu = int((tu >> 16) & 255u);
  fv = int((tv >> 16) & 255u);
#endif
#elif RECORD_TEXTURED
  // Rectangles: v_edge = words 12, 13, 22, 23; v_step = words 24, 25.
  int du = (w0 & (1 << 22)) != 0 ? -1 : 1;
  int dv = (w0 & (1 << 23)) != 0 ? -1 : 1;
  ivec2 m = fdiv2(p - v_edge.xy, S);
  u = (v_step.x + (m.x - v_edge.z) * du) & 255;
  v = (v_step.y + (m.y - v_edge.w) * dv) & 255;
  ivec2 inside = p - v_edge.xy - m * S;
  if (du < 0) inside.x = S - 1 - inside.x;
  if (dv < 0) inside.y = S - 1 - inside.y;
  fu = fdiv(inside.x * 256 + 128, S);
  fv = fdiv(inside.y * 256 + 128, S);
#endif

#if RECORD_TEXTURED
  uint t = texelOf(w0, u, v, fu, fv);
  if (t == 0u) return false;
  uint fg = (w0 & (1 << 9)) != 0 ? modulate(t, r, g, b) : t;
#else
  uint fg = pack(r, g, b);
#endif
#if RECORD_TARGET
  if ((w0 & (1 << 12)) != 0 && (fg & 0x8000u) != 0u) fg = blend(fg, dst, (w0 >> 16) & 3);
  if ((w0 & (1 << 13)) != 0 && (dst & 0x8000u) != 0u) return false;
#endif
  uint maskSet = (w0 & (1 << 14)) != 0 ? 0x8000u : 0u;
#if RECORD_TEXTURED
  outColour = fg | maskSet;
#else
  outColour = (fg & 0x7FFFu) | maskSet;
#endif
  return true;
#endif
}

// The record shaders' per-pixel work: one op of a raster plan evaluated at one
// scaled pixel of a plane, with the console's integer colour, texel, blending and
// mask rules. Included by the record fragment shaders; RECORD_DEPTH selects depth
// output (1) and the pushed-back depth (2). RECORD_OPS 4 leaves out the general
// shader: the narrowed ones (record_narrow.glsl) take the common ops.
#ifndef RECORD_OPS
#define RECORD_OPS 0
#endif
layout(set = 2, binding = 0) uniform sampler2D u_target;
layout(set = 2, binding = 1) uniform sampler2D u_vram;
layout(set = 2, binding = 2) uniform sampler2D u_readBack;
layout(set = 2, binding = 3) uniform sampler2D u_outlineFields;
layout(set = 2, binding = 4) uniform sampler2D u_outlineIndices;
layout(std430, set = 2, binding = 5) readonly buffer Ops { int ops[]; };
layout(std430, set = 2, binding = 6) readonly buffer Cluts { uint cluts[]; };
layout(std430, set = 2, binding = 7) readonly buffer Pixels { uint pixels[]; };
layout(set = 3, binding = 0) uniform Params {
  ivec4 plane;  // scale, origin x, origin y, the record image's scale
  ivec4 ui;     // crop full layer: scale, origin x, origin y
  ivec4 outline;
  ivec4 faces;
  ivec4 fontPlaces[4];
  ivec4 fontSizes[4];
} params;

layout(location = 0) flat in ivec4 v_info;
layout(location = 0) out vec4 o_col;

int opBase;
int word(int k) { return ops[opBase + k]; }

// Floor division and modulo for a positive divisor n and |a| < 2^20 (GLSL leaves
// negative operands of / and % undefined; plane coordinates stay far inside that
// range). In float: (a + 0.5) is exact and lies 0.5 / n or more inside its
// quotient's interval, farther than the division's error (Vulkan allows 2.5 ulp:
// below 0.32 / n here), so the floor is exact. A software rasteriser runs float
// division on all lanes at once, integer division one lane at a time.
int fdiv(int a, int n) { return int(floor((float(a) + 0.5) / float(n))); }
int wrapm(int a, int n) { return a - n * fdiv(a, n); }
ivec2 fdiv2(ivec2 a, int n) { return ivec2(fdiv(a.x, n), fdiv(a.y, n)); }

uint readPixel(sampler2D s, ivec2 at) {
  vec2 rg = texelFetch(s, at, 0).rg;
  return uint(rg.r * 255.0 + 0.5) | (uint(rg.g * 255.0 + 0.5) << 8);
}

uint halfwordOf(uint word32, int i) { return (i & 1) == 0 ? (word32 & 0xFFFFu) : (word32 >> 16); }
uint clut(int i) { return halfwordOf(cluts[i >> 1], i); }
uint uploadPixel(int i) { return halfwordOf(pixels[i >> 1], i); }

// High word of the 64-bit (word e | word e+1 << 32) + y * (word t | word t+1 << 32).
int edgeX(int e, int t, int y) {
  uint elo = uint(word(e)), ehi = uint(word(e + 1));
  uint slo = uint(word(t)), shi = uint(word(t + 1));
  uint ylo = uint(y), yhi = y < 0 ? 0xFFFFFFFFu : 0u;
  uint mhi, mlo;
  umulExtended(slo, ylo, mhi, mlo);
  mhi += shi * ylo + slo * yhi;
  uint carry;
  uaddCarry(elo, mlo, carry);
  return int(ehi + mhi + carry);
}

uint pack(uint r, uint g, uint b) { return 0x8000u | (r >> 3) | ((g >> 3) << 5) | ((b >> 3) << 10); }

uint ch(uint x) { return min(x >> 3, 31u); }
uint modulate(uint t, uint r, uint g, uint b) {
  return (t & 0x8000u) | ch(((t & 31u) * r) >> 4) | (ch(((t & 0x3E0u) * g) >> 9) << 5) |
         (ch(((t & 0x7C00u) * b) >> 14) << 10);
}

uint blend(uint f, uint b, int mode) {
  uint result;
  if (mode == 0) {
    b |= 0x8000u;
    result = (f + b - ((f ^ b) & 0x0421u)) >> 1;
  } else if (mode == 2) {
    b |= 0x8000u;
    f &= 0x7FFFu;
    uint d = b - f + 0x108420u;
    uint borrow = (d - ((b ^ f) & 0x108420u)) & 0x108420u;
    result = (d - borrow) & (borrow - (borrow >> 5));
  } else {
    b &= 0x7FFFu;
    if (mode == 3) f = ((f >> 2) & 0x1CE7u) | 0x8000u;
    uint s = f + b;
    uint carry = (s - ((f ^ b) & 0x8421u)) & 0x8420u;
    result = (s - carry) | (carry - (carry >> 5));
  }
  return result & 0xFFFFu;
}

int Sv;

uint texel(int u, int v, int fu, int fv) {
  int w0 = word(0);
  int tm = (w0 >> 18) & 3;
  int k = 2 - tm;
  int U = (u & word(2)) + word(3);
  int V = (v & word(4)) + word(5);
  int fx = (U >> k) & 1023;
  int fy = V & 511;
  int sx = ((((U & ((1 << k) - 1)) << 8) | fu) * Sv) >> (8 + k);
  int sy = (fv * Sv) >> 8;
  uint t = readPixel(u_vram, ivec2(fx * Sv + sx, fy * Sv + sy));
  if (tm == 0) return clut(word(6) + int((t >> uint((U & 3) * 4)) & 15u));
  if (tm == 1) return clut(word(6) + int((t >> uint((U & 1) * 8)) & 255u));
  return t;
}

uint readBackTexel(ivec2 p, int S) {
  uint t = readPixel(u_readBack, p + ivec2(word(10), word(11)) * S);
  uint w = uint(word(15));
  uint index = ((t & 31u) * (w & 255u) + ((t >> 5) & 31u) * ((w >> 8) & 255u) + ((t >> 10) & 31u) * ((w >> 16) & 255u)) >>
               (w >> 24);
  return clut(word(6) + int(index & 255u));
}

uint outlineTexel(int u, int v, int fu, int fv) {
  int f = (word(0) >> 30) & 3;
  int U = (u & word(2)) + word(3);
  int V = (v & word(4)) + word(5);
  int ax = U - params.fontPlaces[f].x, ay = V - params.fontPlaces[f].y;
  if (ax < 0 || ay < 0 || ax >= params.fontSizes[f].x || ay >= params.fontSizes[f].y) return texel(u, v, fu, fv);
  int row = ay + params.fontPlaces[f].z;
  uvec4 e0 = uvec4(texelFetch(u_outlineIndices, ivec2(2 * ax, row), 0) * 255.0 + 0.5);
  uvec4 e1 = uvec4(texelFetch(u_outlineIndices, ivec2(2 * ax + 1, row), 0) * 255.0 + 0.5);
  if (e0.w < 128u) return texel(u, v, fu, fv);
  vec2 at = vec2(float(e1.x + 256u * e1.y), float(e1.z + 256u * e1.w)) + vec2(float(fu), float(fv)) / 256.0 * float(params.outline.x);
  vec4 field = texture(u_outlineFields, at / vec2(textureSize(u_outlineFields, 0)));
  float median = max(min(field.r, field.g), min(max(field.r, field.g), field.b));
  if (median >= 0.5) {
    int slot = int(e0.z);
    if (slot > 0 && params.faces[slot - 1] != 0) {
      return (clut(word(6) + int(e0.x)) & 0x8000u) | uint(params.faces[slot - 1]);
    }
    return clut(word(6) + int(e0.x));
  }
  if (field.a >= 0.5) return clut(word(6) + int(e0.y));
  return 0u;
}

// The scale and the pixel's place on the layer's plane (the overlay layer has its own);
// also sets Sv, the scale of the image the textures are read from.
void pixelPlace(int layer, out int S, out ivec2 p) {
  ivec2 frag = ivec2(gl_FragCoord.xy);
  if (layer == 2) {
    S = params.ui.x;
    p = frag + params.ui.yz;
  } else {
    S = params.plane.x;
    p = frag + params.plane.yz * S;
  }
  Sv = params.plane.w;
}

#if RECORD_OPS == 0
// The colour of the pixel, or false to leave it alone.
bool shade(out uint outColour) {
  opBase = v_info.x * 40;
  int layer = v_info.z;
  ivec2 frag = ivec2(gl_FragCoord.xy);
  int S;
  ivec2 p;
  pixelPlace(layer, S, p);
  ivec2 n = fdiv2(p, S);
  int w0 = word(0);
  int kind = w0 & 255;
  if ((w0 & (1 << 20)) != 0 && layer == 0 && (n.y & 1) == ((w0 >> 21) & 1)) return false;
  bool maskCheck = (w0 & (1 << 13)) != 0;
  // The pixel under it is read only by the mask check and by blending.
  uint dst = maskCheck || (w0 & (1 << 12)) != 0 ? readPixel(u_target, frag) : 0u;
  uint maskSet = (w0 & (1 << 14)) != 0 ? 0x8000u : 0u;

  if (kind == 3) {
    outColour = uint(word(1)) & 0xFFFFu;
    return true;
  }
  if (kind == 4) {
    int rx = wrapm(p.x - word(22) * S, 1024 * S);
    int ry = wrapm(p.y - word(23) * S, 512 * S);
    ivec2 shift = layer == 0 ? ivec2(word(12), word(13)) : ivec2(0);
    ivec2 source = ivec2(wrapm(word(24) * Sv + fdiv(rx * Sv, S) + shift.x, 1024 * Sv),
                         wrapm(word(25) * Sv + fdiv(ry * Sv, S) + shift.y, 512 * Sv));
    if (maskCheck && (dst & 0x8000u) != 0u) return false;
    outColour = readPixel(u_vram, source) | maskSet;
    return true;
  }
  if (kind == 5) {
    int rx = wrapm(n.x - word(22), 1024);
    int ry = wrapm(n.y - word(23), 512);
    if (maskCheck && (dst & 0x8000u) != 0u) return false;
    outColour = uploadPixel(word(26) + ry * word(24) + rx) | maskSet;
    return true;
  }

  uint flatColour = uint(word(1));
  uint r = flatColour & 255u, g = (flatColour >> 8) & 255u, b = (flatColour >> 16) & 255u;
  int u = 0, v = 0, fu = 0, fv = 0;
  uint fg;
  if (kind == 2) {
    uint c = uint(v_info.y);
    r = c & 255u, g = (c >> 8) & 255u, b = (c >> 16) & 255u;
  } else if (kind == 0) {
    int part = 22 + 9 * v_info.y;
    int yi = p.y - word(part);
    int left = edgeX(part + 1, part + 5, yi);
    int right = edgeX(part + 3, part + 7, yi);
    // The chip starts a span at its left edge wrapped into [-1024, 1024) columns.
    int x0 = (p.x >= 0 && p.x < 1024 * S) ? wrapm(left + 1024 * S, 2048 * S) - 1024 * S : left;
    if (p.x < x0 || p.x >= x0 + (right - left)) return false;
    int xi = p.x + (left - x0);
    uint value[5];
    for (int c = 0; c < 5; ++c) {
      value[c] = uint(word(7 + c)) + uint(word(12 + c)) * uint(xi) + uint(word(17 + c)) * uint(yi);
    }
    if ((w0 & (1 << 10)) != 0) {
      r = value[0] >> 24, g = value[1] >> 24, b = value[2] >> 24;
    }
    u = int(value[3] >> 24);
    v = int(value[4] >> 24);
    fu = int((value[3] >> 16) & 255u);
    fv = int((value[4] >> 16) & 255u);
  } else if (kind == 1) {
    int du = (w0 & (1 << 22)) != 0 ? -1 : 1;
    int dv = (w0 & (1 << 23)) != 0 ? -1 : 1;
    ivec2 shift = ivec2(word(12), word(13));
    ivec2 m = fdiv2(p - shift, S);
    u = (word(24) + (m.x - word(22)) * du) & 255;
    v = (word(25) + (m.y - word(23)) * dv) & 255;
    ivec2 inside = p - shift - m * S;
    if (du < 0) inside.x = S - 1 - inside.x;
    if (dv < 0) inside.y = S - 1 - inside.y;
    fu = fdiv(inside.x * 256 + 128, S);
    fv = fdiv(inside.y * 256 + 128, S);
  }

  bool textured = (w0 & (1 << 8)) != 0 && kind != 2;
  if (textured) {
    uint t;
    if ((w0 & (1 << 24)) != 0) {
      t = readBackTexel(p, S);
    } else if ((w0 & (1 << 29)) != 0 && params.outline.x > 0) {
      t = outlineTexel(u, v, fu, fv);
    } else {
      t = texel(u, v, fu, fv);
    }
    if (t == 0u) return false;
    fg = (w0 & (1 << 9)) != 0 ? modulate(t, r, g, b) : t;
  } else {
    fg = pack(r, g, b);
  }
  if ((w0 & (1 << 12)) != 0 && (fg & 0x8000u) != 0u) fg = blend(fg, dst, (w0 >> 16) & 3);
  if (maskCheck && (dst & 0x8000u) != 0u) return false;
  outColour = textured ? (fg | maskSet) : ((fg & 0x7FFFu) | maskSet);
  return true;
}
#endif

void writeColour(uint c) { o_col = vec4(float(c & 255u) / 255.0, float((c >> 8) & 255u) / 255.0, 0.0, 1.0); }

#if RECORD_DEPTH > 0
// The depth of the pixel from the depth-plane op after the primitive op.
float pixelDepth() {
  int d = (v_info.x + 1) * 40;
  ivec2 frag = ivec2(gl_FragCoord.xy);
  int S = v_info.z == 2 ? params.ui.x : params.plane.x;
  ivec2 p = v_info.z == 2 ? frag + params.ui.yz : frag + params.plane.yz * S;
  vec2 at = (vec2(p) + 0.5) / float(S);
  float inverse = intBitsToFloat(ops[d + 1]) + intBitsToFloat(ops[d + 2]) * (at.x - intBitsToFloat(ops[d + 4])) +
                  intBitsToFloat(ops[d + 3]) * (at.y - intBitsToFloat(ops[d + 5]));
  float z = 1.0 / max(inverse, 1e-6);
#if RECORD_DEPTH == 2
  z += intBitsToFloat(ops[d + 6]);
#endif
  return clamp(log2(max(z, 1.0)) / 16.0, 0.0, 1.0);
}
#endif

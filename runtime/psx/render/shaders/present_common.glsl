// Guest VRAM (R8G8: low byte in red, high byte in green) to colour, 15-bit or 24-bit.
// Included by the two present shaders: PRESENT_24BIT picks the display's depth
// (the render state binds the one fmt.x names). A software rasteriser runs every
// branch of a shader for every pixel, so the depths are not branches of one shader.
layout(set = 2, binding = 0) uniform sampler2D u_vram;
layout(set = 3, binding = 0) uniform PC {
  ivec4 disp;  // source x, y, w, h (x in bytes in 24-bit mode)
  ivec4 fade;  // mode, r, g, b
  ivec4 fmt;   // 24-bit flag, first visible row, end row
  ivec4 cols;  // first visible column, end column
} pc;
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 o_col;

// The source wraps at its edges, so a rectangle reaching past them never reads
// outside. The size is the texture's own (a record picture at scale k is k times
// the 1024x512 VRAM grid); a source rectangle is never larger than it, so one
// step back into range is enough (no integer division, slow on a CPU rasteriser).
int wrapInto(int a, int n) { return a < 0 ? a + n : (a >= n ? a - n : a); }
uint halfword(int x, int y) {
  ivec2 size = textureSize(u_vram, 0);
  vec2 rg = texelFetch(u_vram, ivec2(wrapInto(x, size.x), wrapInto(y, size.y)), 0).rg;
  return uint(rg.r * 255.0 + 0.5) | (uint(rg.g * 255.0 + 0.5) << 8);
}

uint byteAt(int b, int y) {
  uint h = halfword(b >> 1, y);
  return (b & 1) == 0 ? (h & 255u) : (h >> 8);
}

void main() {
  ivec2 t = pc.disp.xy + ivec2(v_uv * vec2(pc.disp.zw));
  if (t.y < pc.fmt.y || t.y >= pc.fmt.z || t.x < pc.cols.x || t.x >= pc.cols.y) {
    o_col = vec4(0.0, 0.0, 0.0, 1.0);
    return;
  }
  t = clamp(t, pc.disp.xy, pc.disp.xy + pc.disp.zw - 1);
  vec3 c;
#if PRESENT_24BIT
  {
    int lx = clamp(int(v_uv.x * float(pc.disp.z)), 0, pc.disp.z - 1);
    int bx = pc.disp.x + 3 * lx;
    c = vec3(float(byteAt(bx, t.y)), float(byteAt(bx + 1, t.y)), float(byteAt(bx + 2, t.y))) / 255.0;
  }
#else
  {
    uint p = halfword(t.x, t.y);
    c = vec3(float(p & 31u), float((p >> 5) & 31u), float((p >> 10) & 31u)) / 31.0;
  }
#endif
  // Selects, not branches: a driver may specialise a shader on a uniform that decides
  // a branch (lavapipe rebuilds it every time the uniforms change).
  vec3 f = vec3(pc.fade.yzw) / 255.0;
  c = mix(c, min(c + f, vec3(1.0)), bvec3(pc.fade.x == 1));
  c = mix(c, max(c - f, vec3(0.0)), bvec3(pc.fade.x == 2));
  o_col = vec4(c, 1.0);
}

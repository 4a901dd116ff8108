#version 450
// Record quads: six vertices per quad, two triangles over its rectangle of
// scaled plane pixels; the fragment shaders decide coverage per pixel. What a
// pixel of the quad needs from its op is set up here, once per vertex, and
// handed on as flat values: a software rasteriser then reads it per pixel as a
// constant instead of gathering op words from a buffer lane by lane.
struct Quad {
  ivec4 rect;  // x0, y0, x1, y1
  ivec4 info;  // op, param, layer, extra
};
layout(std430, set = 0, binding = 0) readonly buffer Quads { Quad quads[]; };
layout(std430, set = 0, binding = 1) readonly buffer Ops { int ops[]; };
layout(set = 1, binding = 0) uniform Target {
  vec4 size;
  ivec4 plane;  // scale, origin x, origin y
  ivec4 ui;     // crop full layer: scale, origin x, origin y
} target;
layout(location = 0) flat out ivec4 v_info;
layout(location = 1) flat out ivec4 v_op;    // word 0, colour, CLUT base, a triangle part's row shift
layout(location = 2) flat out ivec4 v_tex;   // words 2-5: texture window and page
layout(location = 3) flat out ivec4 v_edge;  // triangle: left and right edge (high, low) at the quad's first row;
                                             // rectangle: words 12, 13, 22, 23
layout(location = 4) flat out ivec4 v_step;  // triangle: left and right step (high, low); rectangle: words 24, 25
layout(location = 5) flat out ivec4 v_attr[4];  // triangle: words 7-21, then the quad's first row

// (high, low) of the 64-bit (ehi, elo) + y * (thi, tlo), y signed.
ivec2 edgeAt(int ehi, int elo, int thi, int tlo, int y) {
  uint ylo = uint(y), yhi = y < 0 ? 0xFFFFFFFFu : 0u;
  uint mhi, mlo;
  umulExtended(uint(tlo), ylo, mhi, mlo);
  mhi += uint(thi) * ylo + uint(tlo) * yhi;
  uint carry;
  uint lo = uaddCarry(uint(elo), mlo, carry);
  return ivec2(int(uint(ehi) + mhi + carry), int(lo));
}

void main() {
  Quad q = quads[gl_VertexIndex / 6];
  int corner = gl_VertexIndex % 6;
  bool right = corner == 1 || corner == 3 || corner == 4;
  bool bottom = corner == 2 || corner == 4 || corner == 5;
  vec2 p = vec2(float(right ? q.rect.z : q.rect.x), float(bottom ? q.rect.w : q.rect.y));
  gl_Position = vec4(p.x / target.size.x * 2.0 - 1.0, -(p.y / target.size.y * 2.0 - 1.0), 0.0, 1.0);
  v_info = q.info;

  int o = q.info.x * 40;
  int w0 = ops[o];
  int kind = w0 & 255;
  v_op = ivec4(w0, kind == 2 ? q.info.y : ops[o + 1], ops[o + 6], 0);
  v_tex = ivec4(ops[o + 2], ops[o + 3], ops[o + 4], ops[o + 5]);
  v_edge = ivec4(0);
  v_step = ivec4(0);
  v_attr[0] = v_attr[1] = v_attr[2] = v_attr[3] = ivec4(0);
  if (kind == 0) {
    int part = o + 22 + 9 * q.info.y;
    int S = q.info.z == 2 ? target.ui.x : target.plane.x;
    int top = q.rect.y + (q.info.z == 2 ? target.ui.z : target.plane.z * S);
    int y = top - ops[part];
    v_op.w = ops[part];
    v_edge = ivec4(edgeAt(ops[part + 2], ops[part + 1], ops[part + 6], ops[part + 5], y),
                   edgeAt(ops[part + 4], ops[part + 3], ops[part + 8], ops[part + 7], y));
    v_step = ivec4(ops[part + 6], ops[part + 5], ops[part + 8], ops[part + 7]);
    v_attr[0] = ivec4(ops[o + 7], ops[o + 8], ops[o + 9], ops[o + 10]);
    v_attr[1] = ivec4(ops[o + 11], ops[o + 12], ops[o + 13], ops[o + 14]);
    v_attr[2] = ivec4(ops[o + 15], ops[o + 16], ops[o + 17], ops[o + 18]);
    v_attr[3] = ivec4(ops[o + 19], ops[o + 20], ops[o + 21], top);
  } else if (kind == 1) {
    v_edge = ivec4(ops[o + 12], ops[o + 13], ops[o + 22], ops[o + 23]);
    v_step = ivec4(ops[o + 24], ops[o + 25], 0, 0);
  }
}

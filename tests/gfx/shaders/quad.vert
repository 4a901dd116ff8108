#version 450
// A quad (x0, y0, x1, y1 in clip space) at one depth, as two triangles.
layout(set = 1, binding = 0) uniform UBO { vec4 rect; vec4 depth; } u;
void main() {
  const int corners[6] = int[6](0, 1, 2, 0, 2, 3);
  int c = corners[gl_VertexIndex];
  float x = (c == 1 || c == 2) ? u.rect.z : u.rect.x;
  float y = (c == 2 || c == 3) ? u.rect.w : u.rect.y;
  gl_Position = vec4(x, y, u.depth.x, 1.0);
}

#version 450
// A host picture: a source rectangle of the image, dimmed by fade.x.
layout(set = 2, binding = 0) uniform sampler2D u_img;
layout(set = 3, binding = 0) uniform PC {
  vec4 fade;
  vec4 source;  // u, v offset and u, v extent
} pc;
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 o_col;
void main() {
  o_col = vec4(texture(u_img, pc.source.xy + v_uv * pc.source.zw).rgb * pc.fade.x, 1.0);
}

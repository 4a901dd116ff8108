#version 450
layout(set = 2, binding = 0) uniform sampler2D u_img;
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 o_col;
void main() { o_col = texelFetch(u_img, ivec2(v_uv * vec2(textureSize(u_img, 0))), 0); }

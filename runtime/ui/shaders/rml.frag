#version 450
// Premultiplied texel times premultiplied vertex colour.
layout(set = 2, binding = 0) uniform sampler2D uTex;
layout(location = 0) in vec4 vCol;
layout(location = 1) in vec2 vUv;
layout(location = 0) out vec4 outColour;
void main() { outColour = texture(uTex, vUv) * vCol; }

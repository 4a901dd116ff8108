#version 450
// The colour is word (fragment x) of the storage buffer, as packed RGBA bytes.
layout(set = 2, binding = 0) readonly buffer Words { uint words[]; };
layout(location = 0) out vec4 o_col;
void main() { o_col = unpackUnorm4x8(words[int(gl_FragCoord.x)]); }

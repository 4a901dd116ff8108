#version 450
layout(set = 3, binding = 0) uniform PC { vec4 colour; } pc;
layout(location = 0) out vec4 o_col;
void main() { o_col = pc.colour; }

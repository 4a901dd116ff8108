#version 450
#extension GL_GOOGLE_include_directive : require
#define RECORD_DEPTH 0
#define RECORD_OPS 3
#include "record_common.glsl"

void main() {
  uint c;
  if (!shade(c)) discard;
  writeColour(c);
}

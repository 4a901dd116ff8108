#version 450
#extension GL_GOOGLE_include_directive : require
#define RECORD_DEPTH 0
#define RECORD_OPS 4
#define RECORD_KIND 3
#define RECORD_TEXTURED 0
#define RECORD_TARGET 0
#include "record_common.glsl"
#include "record_narrow.glsl"

void main() {
  uint c;
  if (!shadeNarrow(c)) discard;
  writeColour(c);
}

#version 450
#extension GL_GOOGLE_include_directive : require
#define PRESENT_24BIT 0
#include "present_common.glsl"

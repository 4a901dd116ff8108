// Embedded SPIR-V programs (compiled from GLSL at build time) with the resource
// counts the GPU layer needs to make their descriptor layouts.
#pragma once

#include <cstdint>
#include <span>

#include "gfx/gfx.h"

namespace psx::render {

struct ShaderCode {
  const std::uint32_t* words = nullptr;
  std::uint32_t bytes = 0;
  std::uint32_t samplers = 0;
  std::uint32_t uniformBuffers = 0;
  std::uint32_t storageBuffers = 0;
};

extern const ShaderCode kFullscreenVertex;
extern const ShaderCode kPresentFragment;
// The same for a 24-bit display.
extern const ShaderCode kPresent24Fragment;
extern const ShaderCode kImageFragment;
extern const ShaderCode kPaneVertex;
extern const ShaderCode kPaneFragment;
extern const ShaderCode kRecordVertex;
extern const ShaderCode kRecordFragment;
// The record fragment shader narrowed to fills (without and with the interlace row
// skip), and to triangles or rectangles
// (with line points), untextured or textured from the image without read-back or
// outline text, with or without reading the target (semi-transparency, mask check).
extern const ShaderCode kRecordFillFragment;
extern const ShaderCode kRecordFillSkipFragment;
extern const ShaderCode kRecordTriangleFragment;
extern const ShaderCode kRecordTriangleTargetFragment;
extern const ShaderCode kRecordTriangleTexturedFragment;
extern const ShaderCode kRecordTriangleTexturedTargetFragment;
extern const ShaderCode kRecordRectangleFragment;
extern const ShaderCode kRecordRectangleTargetFragment;
extern const ShaderCode kRecordRectangleTexturedFragment;
extern const ShaderCode kRecordRectangleTexturedTargetFragment;
extern const ShaderCode kRecordDepthFragment;
extern const ShaderCode kRecordDepthBackFragment;

// Null with the device's error text on failure; entry point "main".
gfx::Shader* makeShader(gfx::Device& device, const ShaderCode& code, gfx::ShaderStage stage);

}  // namespace psx::render

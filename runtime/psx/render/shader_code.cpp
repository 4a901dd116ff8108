/*
 * Holds each embedded SPIR-V program as an array of 32-bit words filled in by an included
 * generated file. Each program is paired with the counts of samplers, uniform buffers and storage
 * buffers its stage uses. makeShader turns one of these descriptors into a device shader for the
 * requested stage, with entry point main. The arrays stay local to this file, and only the
 * ShaderCode descriptors that point at them are visible to other code.
 */
#include "runtime/psx/render/shader_code.h"

namespace psx::render {

namespace {

const std::uint32_t kFullscreenVertexWords[] = {
#include "fullscreen.vert.spv.inc"
};
const std::uint32_t kPresentFragmentWords[] = {
#include "present.frag.spv.inc"
};
const std::uint32_t kPresent24FragmentWords[] = {
#include "present24.frag.spv.inc"
};
const std::uint32_t kImageFragmentWords[] = {
#include "image.frag.spv.inc"
};
const std::uint32_t kPaneVertexWords[] = {
#include "pane.vert.spv.inc"
};
const std::uint32_t kPaneFragmentWords[] = {
#include "pane.frag.spv.inc"
};
const std::uint32_t kRecordVertexWords[] = {
#include "record.vert.spv.inc"
};
const std::uint32_t kRecordFragmentWords[] = {
#include "record.frag.spv.inc"
};
const std::uint32_t kRecordFillFragmentWords[] = {
#include "record_fill.frag.spv.inc"
};
const std::uint32_t kRecordFillSkipFragmentWords[] = {
#include "record_fill_skip.frag.spv.inc"
};
const std::uint32_t kRecordTriangleFragmentWords[] = {
#include "record_triangle.frag.spv.inc"
};
const std::uint32_t kRecordTriangleTargetFragmentWords[] = {
#include "record_triangle_target.frag.spv.inc"
};
const std::uint32_t kRecordTriangleTexturedFragmentWords[] = {
#include "record_triangle_textured.frag.spv.inc"
};
const std::uint32_t kRecordTriangleTexturedTargetFragmentWords[] = {
#include "record_triangle_textured_target.frag.spv.inc"
};
const std::uint32_t kRecordRectangleFragmentWords[] = {
#include "record_rectangle.frag.spv.inc"
};
const std::uint32_t kRecordRectangleTargetFragmentWords[] = {
#include "record_rectangle_target.frag.spv.inc"
};
const std::uint32_t kRecordRectangleTexturedFragmentWords[] = {
#include "record_rectangle_textured.frag.spv.inc"
};
const std::uint32_t kRecordRectangleTexturedTargetFragmentWords[] = {
#include "record_rectangle_textured_target.frag.spv.inc"
};
const std::uint32_t kRecordDepthFragmentWords[] = {
#include "record_depth.frag.spv.inc"
};
const std::uint32_t kRecordDepthBackFragmentWords[] = {
#include "record_depth_back.frag.spv.inc"
};

}  // namespace

// The fields are, in order: words, size in bytes, samplers, uniform buffers, storage buffers.
// sizeof on the array gives bytes, not words. The fullscreen vertex stage declares no resources.
const ShaderCode kFullscreenVertex{kFullscreenVertexWords, sizeof kFullscreenVertexWords, 0, 0, 0};
// The present and image fragment stages each sample one texture and read one uniform buffer.
const ShaderCode kPresentFragment{kPresentFragmentWords, sizeof kPresentFragmentWords, 1, 1, 0};
const ShaderCode kPresent24Fragment{kPresent24FragmentWords, sizeof kPresent24FragmentWords, 1, 1, 0};
const ShaderCode kImageFragment{kImageFragmentWords, sizeof kImageFragmentWords, 1, 1, 0};
// The pane vertex stage reads one uniform buffer and no textures.
const ShaderCode kPaneVertex{kPaneVertexWords, sizeof kPaneVertexWords, 0, 1, 0};
const ShaderCode kPaneFragment{kPaneFragmentWords, sizeof kPaneFragmentWords, 1, 1, 0};
// The record vertex stage reads two storage buffers besides its uniform buffer.
const ShaderCode kRecordVertex{kRecordVertexWords, sizeof kRecordVertexWords, 0, 1, 2};
// Every record fragment variant below shares one set of counts: five samplers, one uniform buffer
// and three storage buffers. Changing a shader's bindings means changing its counts here, since
// these are the numbers makeShader hands to the device.
const ShaderCode kRecordFragment{kRecordFragmentWords, sizeof kRecordFragmentWords, 5, 1, 3};
const ShaderCode kRecordFillFragment{kRecordFillFragmentWords, sizeof kRecordFillFragmentWords, 5, 1, 3};
const ShaderCode kRecordFillSkipFragment{kRecordFillSkipFragmentWords, sizeof kRecordFillSkipFragmentWords, 5, 1, 3};
const ShaderCode kRecordTriangleFragment{kRecordTriangleFragmentWords, sizeof kRecordTriangleFragmentWords, 5, 1, 3};
const ShaderCode kRecordTriangleTargetFragment{kRecordTriangleTargetFragmentWords, sizeof kRecordTriangleTargetFragmentWords, 5, 1, 3};
const ShaderCode kRecordTriangleTexturedFragment{kRecordTriangleTexturedFragmentWords, sizeof kRecordTriangleTexturedFragmentWords, 5, 1, 3};
const ShaderCode kRecordTriangleTexturedTargetFragment{kRecordTriangleTexturedTargetFragmentWords, sizeof kRecordTriangleTexturedTargetFragmentWords, 5, 1, 3};
const ShaderCode kRecordRectangleFragment{kRecordRectangleFragmentWords, sizeof kRecordRectangleFragmentWords, 5, 1, 3};
const ShaderCode kRecordRectangleTargetFragment{kRecordRectangleTargetFragmentWords, sizeof kRecordRectangleTargetFragmentWords, 5, 1, 3};
const ShaderCode kRecordRectangleTexturedFragment{kRecordRectangleTexturedFragmentWords, sizeof kRecordRectangleTexturedFragmentWords, 5, 1, 3};
const ShaderCode kRecordRectangleTexturedTargetFragment{kRecordRectangleTexturedTargetFragmentWords, sizeof kRecordRectangleTexturedTargetFragmentWords, 5, 1, 3};
const ShaderCode kRecordDepthFragment{kRecordDepthFragmentWords, sizeof kRecordDepthFragmentWords, 5, 1, 3};
const ShaderCode kRecordDepthBackFragment{kRecordDepthBackFragmentWords, sizeof kRecordDepthBackFragmentWords, 5, 1, 3};

gfx::Shader* makeShader(gfx::Device& device, const ShaderCode& code, gfx::ShaderStage stage) {
  gfx::ShaderInfo info;
  // The byte size is turned back into a word count by dividing by 4; for example, a 1200-byte
  // program becomes 300 words.
  info.code = std::span<const std::uint32_t>(code.words, code.bytes / 4);
  info.stage = stage;
  info.entry = "main";
  info.samplers = code.samplers;
  info.uniformBuffers = code.uniformBuffers;
  info.storageBuffers = code.storageBuffers;
  // The result of createShader is returned as is, including null on failure.
  return device.createShader(info);
}

}  // namespace psx::render

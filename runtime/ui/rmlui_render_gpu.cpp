/*
 * Implements the document library's render interface on the gfx layer. Geometry and textures are
 * uploaded when compiled or loaded and kept in maps under increasing integer handles; the library
 * hands those handles back to draw or release them, and 0 means failure. BeginFrame records the
 * command buffer, the pass and the target size. Each RenderGeometry then binds the
 * premultiplied-alpha pipeline, pushes the translation and target size, clamps the scissor and
 * issues one indexed draw. The destructor releases every buffer and texture still held.
 */
#include "runtime/ui/rmlui_render_gpu.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_image.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "ostrel/log.h"
#include "runtime/psx/render/render_device.h"
#include "runtime/psx/render/shader_code.h"
#include "runtime/ui/rmlui_library.h"

namespace {


const std::uint32_t kRmlVertexWords[] = {
#include "rml.vert.spv.inc"
};
const std::uint32_t kRmlFragmentWords[] = {
#include "rml.frag.spv.inc"
};

const psx::render::ShaderCode kRmlVertex{kRmlVertexWords, sizeof kRmlVertexWords, 0, 1, 0};
const psx::render::ShaderCode kRmlFragment{kRmlFragmentWords, sizeof kRmlFragmentWords, 1, 0, 0};

}  // namespace

// Scales each colour byte by alpha/255, truncating. For example, 200 at alpha 128 gives
// 200*128/255 = 100. A trailing partial pixel is left as it is.
void premultiplyRgba(std::span<std::uint8_t> rgba) {
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    const unsigned a = rgba[i + 3];
    for (std::size_t c = 0; c < 3; ++c) rgba[i + c] = static_cast<std::uint8_t>(rgba[i + c] * a / 255u);
  }
}

// A source factor of one with one-minus-source-alpha assumes premultiplied colour, which is why
// loaded images go through premultiplyRgba.
RmlRenderInterfaceGpu::RmlRenderInterfaceGpu(psx::render::RenderDevice& device) : device_(device) {
  gfx::BlendState blend;
  blend.enable = true;
  blend.srcColor = gfx::BlendFactor::one;
  blend.dstColor = gfx::BlendFactor::one_minus_src_alpha;
  blend.colorOp = gfx::BlendOp::add;
  blend.srcAlpha = gfx::BlendFactor::one;
  blend.dstAlpha = gfx::BlendFactor::one_minus_src_alpha;
  blend.alphaOp = gfx::BlendOp::add;
  gfx::VertexInput input;
  // One interleaved buffer with stride sizeof(Rml::Vertex). The position is two floats at byte 0,
  // the colour four normalised bytes at 8, and the texture coordinate two floats at 12.
  input.buffers.push_back({0, sizeof(Rml::Vertex), false});
  input.attributes.push_back({0, 0, gfx::VertexFormat::float2, 0});
  input.attributes.push_back({1, 0, gfx::VertexFormat::ubyte4_norm, 8});
  input.attributes.push_back({2, 0, gfx::VertexFormat::float2, 12});
  pipeline_ = device_.makePipeline(kRmlVertex, kRmlFragment, device_.sinkFormat(), &blend, &input);
  const std::uint8_t white[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  // Bound whenever a draw has no texture or an unknown handle, so every draw has a sampler.
  white_texture = device_.makeFilledTexture({1, 1}, white);
}

RmlRenderInterfaceGpu::~RmlRenderInterfaceGpu() {
  for (auto& [id, geometry] : geometries_) {
    device_.release(geometry.vertices);
    device_.release(geometry.indices);
  }
  for (auto& [handle, texture] : textures_) device_.release(texture);
  device_.release(white_texture);
  device_.release(pipeline_);
}

// Must precede RenderGeometry, which drops draws until in_frame is set. It also resets the scissor
// to the whole target, disabled.
void RmlRenderInterfaceGpu::BeginFrame(gfx::CommandBuffer* commands, gfx::RenderPass* pass, std::int32_t width,
                                       std::int32_t height) {
  commands_ = commands;
  pass_ = pass;
  width_ = width;
  height_ = height;
  scissor_ = {0, 0, width, height};
  scissor_enabled = false;
  in_frame = true;
}

// Each upload acquires and submits its own command buffer with a copy pass, apart from the
// frame's. Empty input yields null.
gfx::Buffer* RmlRenderInterfaceGpu::UploadBuffer(std::span<const std::uint8_t> bytes, std::uint32_t usage) {
  if (bytes.empty()) return nullptr;
  const auto size = static_cast<std::uint32_t>(bytes.size());
  gfx::Buffer* buffer = device_.gpu().createBuffer(usage, size);
  if (buffer == nullptr) return nullptr;
  gfx::TransferBuffer* transfer = device_.makeTransferBuffer(gfx::TransferUsage::upload, size);
  void* mapped = device_.gpu().map(transfer, false);
  if (mapped == nullptr) {
    // Nothing to upload from: the geometry is dropped rather than drawn from garbage.
    device_.release(transfer);
    device_.release(buffer);
    return nullptr;
  }
  std::memcpy(mapped, bytes.data(), bytes.size());
  device_.gpu().unmap(transfer);
  gfx::CommandBuffer* commands = device_.acquire();
  gfx::CopyPass* copy = gfx::beginCopyPass(commands);
  gfx::uploadToBuffer(copy, {transfer, 0}, {buffer, 0, size});
  gfx::endCopyPass(copy);
  device_.submit(commands, "rmlui buffer upload");
  device_.release(transfer);
  return buffer;
}

Rml::CompiledGeometryHandle RmlRenderInterfaceGpu::CompileGeometry(Rml::Span<const Rml::Vertex> vertices,
                                                                   Rml::Span<const int> indices) {
  // Empty geometry yields handle 0, with nothing uploaded.
  if (vertices.empty() || indices.empty()) return 0;
  gfx::Buffer* vb = UploadBuffer(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(vertices.data()), vertices.size_bytes()),
      gfx::buffer_usage::vertex);
  gfx::Buffer* ib = UploadBuffer(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(indices.data()), indices.size_bytes()),
      gfx::buffer_usage::index);
  // If either upload failed, both buffers are released, so no half-built geometry is stored.
  if (vb == nullptr || ib == nullptr) {
    device_.release(vb);
    device_.release(ib);
    return 0;
  }
  const std::uint64_t id = nextGeometry_++;
  // The index count sizes the draw. The indices are ints uploaded as 32-bit values, matching
  // IndexSize::u32 below.
  geometries_[id] = {vb, ib, static_cast<std::uint32_t>(indices.size())};
  return static_cast<Rml::CompiledGeometryHandle>(id);
}

// Builds the rectangle in 64-bit so x plus width cannot overflow. For example, an 800x600 target
// with scissor x -20, y 10, width 100, height 700 gives x0 0, y0 10, x1 80, y1 600, hence {0, 10,
// 80, 590}.
gfx::Rect RmlRenderInterfaceGpu::drawScissor() const {
  std::int64_t x0 = 0, y0 = 0, x1 = width_, y1 = height_;
  if (scissor_enabled) {
    x0 = scissor_.x;
    y0 = scissor_.y;
    // A negative size gives an empty rectangle rather than an inverted one.
    x1 = x0 + std::max(scissor_.width, 0);
    y1 = y0 + std::max(scissor_.height, 0);
  }
  // Vulkan refuses negative offsets: clamp the rectangle to the target.
  x0 = std::clamp<std::int64_t>(x0, 0, width_);
  y0 = std::clamp<std::int64_t>(y0, 0, height_);
  x1 = std::clamp<std::int64_t>(x1, x0, width_);
  y1 = std::clamp<std::int64_t>(y1, y0, height_);
  return {static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0), static_cast<std::int32_t>(x1 - x0),
          static_cast<std::int32_t>(y1 - y0)};
}

void RmlRenderInterfaceGpu::RenderGeometry(Rml::CompiledGeometryHandle handle, Rml::Vector2f translation,
                                           Rml::TextureHandle texture) {
  if (!in_frame || pass_ == nullptr) return;
  const auto it = geometries_.find(static_cast<std::uint64_t>(handle));
  if (it == geometries_.end() || it->second.indexCount == 0) return;
  // Four floats: the element's translation, then the target's width and height.
  const float uniforms[4] = {translation.x, translation.y, static_cast<float>(width_), static_cast<float>(height_)};
  gfx::pushVertexUniform(commands_, 0, uniforms, sizeof uniforms);
  // Pipeline, viewport and scissor are set on every draw, so each draw stands alone within the
  // pass.
  gfx::bindPipeline(pass_, pipeline_);
  gfx::setViewport(pass_, {0, 0, static_cast<float>(width_), static_cast<float>(height_), 0, 1});
  gfx::setScissor(pass_, drawScissor());
  const gfx::BufferBinding vertices{it->second.vertices, 0};
  gfx::bindVertexBuffers(pass_, 0, std::span(&vertices, 1));
  gfx::bindIndexBuffer(pass_, {it->second.indices, 0}, gfx::IndexSize::u32);
  // A texture handle of 0, or one not in the map, falls back to white.
  gfx::Texture* bound = white_texture;
  if (texture != 0) {
    const auto t = textures_.find(static_cast<std::uint64_t>(texture));
    if (t != textures_.end()) bound = t->second;
  }
  const gfx::TextureSamplerBinding sampler{bound, device_.linearSampler};
  gfx::bindFragmentSamplers(pass_, 0, std::span(&sampler, 1));
  gfx::drawIndexedPrimitives(pass_, it->second.indexCount, 1, 0, 0, 0);
}

// Unknown handles are ignored, so releasing twice does nothing.
void RmlRenderInterfaceGpu::ReleaseGeometry(Rml::CompiledGeometryHandle handle) {
  const auto it = geometries_.find(static_cast<std::uint64_t>(handle));
  if (it == geometries_.end()) return;
  device_.release(it->second.vertices);
  device_.release(it->second.indices);
  geometries_.erase(it);
}

gfx::Texture* RmlRenderInterfaceGpu::textureFrom(const std::uint8_t* rgba, std::int32_t width, std::int32_t height) {
  return device_.makeFilledTexture({width, height}, rgba);
}

Rml::TextureHandle RmlRenderInterfaceGpu::LoadTexture(Rml::Vector2i& dimensions, const Rml::String& source) {
  SDL_Surface* loaded = IMG_Load(source.c_str());
  if (loaded == nullptr) {
    ostrel::error(psx::ui::kRmlChannel, "cannot load image {}: {}", source, SDL_GetError());
    return 0;
  }
  // ABGR8888 is the packed format whose bytes, on little-endian machines, run R, G, B, A in
  // memory.
  SDL_Surface* rgba = SDL_ConvertSurfaceFormat(loaded, SDL_PIXELFORMAT_ABGR8888, 0);
  SDL_FreeSurface(loaded);
  if (rgba == nullptr) {
    ostrel::error(psx::ui::kRmlChannel, "cannot convert image {} to RGBA: {}", source, SDL_GetError());
    return 0;
  }
  const std::int32_t w = rgba->w, h = rgba->h;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  // Copied row by row because the surface pitch may be wider than w*4.
  for (std::int32_t y = 0; y < h; ++y) {
    std::memcpy(pixels.data() + static_cast<std::size_t>(y) * w * 4,
                static_cast<const std::uint8_t*>(rgba->pixels) + static_cast<std::size_t>(y) * rgba->pitch,
                static_cast<std::size_t>(w) * 4);
  }
  SDL_FreeSurface(rgba);
  premultiplyRgba(pixels);
  dimensions = {w, h};
  // An empty image yields handle 0.
  if (w <= 0 || h <= 0) return 0;
  const std::uint64_t handle = nextTexture_++;
  textures_[handle] = textureFrom(pixels.data(), w, h);
  return static_cast<Rml::TextureHandle>(handle);
}

Rml::TextureHandle RmlRenderInterfaceGpu::GenerateTexture(Rml::Span<const Rml::byte> source,
                                                          Rml::Vector2i dimensions) {
  // The bytes are uploaded as given, without premultiplying. A 16x16 texture needs 1024 bytes, and
  // any extra bytes are ignored.
  if (dimensions.x < 1 || dimensions.y < 1) return 0;
  const std::size_t need = static_cast<std::size_t>(dimensions.x) * static_cast<std::size_t>(dimensions.y) * 4;
  if (source.size() < need) {
    ostrel::error(psx::ui::kRmlChannel, "generated texture {}x{} has {} bytes, needs {}", dimensions.x, dimensions.y,
                  source.size(), need);
    return 0;
  }
  const std::uint64_t handle = nextTexture_++;
  textures_[handle] = textureFrom(source.data(), dimensions.x, dimensions.y);
  return static_cast<Rml::TextureHandle>(handle);
}

void RmlRenderInterfaceGpu::ReleaseTexture(Rml::TextureHandle handle) {
  const auto it = textures_.find(static_cast<std::uint64_t>(handle));
  if (it == textures_.end()) return;
  device_.release(it->second);
  textures_.erase(it);
}

// Turns edges into an origin and a size; inverted edges give zero size, e.g. left 10 and right 5
// give width 0.
void RmlRenderInterfaceGpu::SetScissorRegion(Rml::Rectanglei region) {
  scissor_.x = region.left;
  scissor_.y = region.top;
  scissor_.width = std::max(region.right - region.left, 0);
  scissor_.height = std::max(region.bottom - region.top, 0);
}

// The document layer's render interface for the in-game overlay: geometry and
// textures live in GPU memory (uploaded when compiled or loaded), and drawing
// records into the screen pass the overlay is given, with premultiplied blending
// and one rectangular scissor.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>

#include "gfx/gfx.h"
#include "rml/core.h"

namespace psx::render {
class RenderDevice;
}

class RmlRenderInterfaceGpu : public Rml::RenderInterface {
 public:
  struct Geometry {
    gfx::Buffer* vertices = nullptr;
    gfx::Buffer* indices = nullptr;
    std::uint32_t indexCount = 0;
  };
  struct Scissor {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
  };

  explicit RmlRenderInterfaceGpu(psx::render::RenderDevice& device);
  ~RmlRenderInterfaceGpu() override;
  RmlRenderInterfaceGpu(const RmlRenderInterfaceGpu&) = delete;
  RmlRenderInterfaceGpu& operator=(const RmlRenderInterfaceGpu&) = delete;

  // Opens a frame in the given pass; every RenderGeometry records into it until EndFrame.
  void BeginFrame(gfx::CommandBuffer* commands, gfx::RenderPass* pass, std::int32_t width, std::int32_t height);
  void EndFrame() { in_frame = false; }

  Rml::CompiledGeometryHandle CompileGeometry(Rml::Span<const Rml::Vertex> vertices,
                                              Rml::Span<const int> indices) override;
  void RenderGeometry(Rml::CompiledGeometryHandle geometry, Rml::Vector2f translation,
                      Rml::TextureHandle texture) override;
  void ReleaseGeometry(Rml::CompiledGeometryHandle geometry) override;
  Rml::TextureHandle LoadTexture(Rml::Vector2i& dimensions, const Rml::String& source) override;
  Rml::TextureHandle GenerateTexture(Rml::Span<const Rml::byte> source, Rml::Vector2i dimensions) override;
  void ReleaseTexture(Rml::TextureHandle texture) override;
  void EnableScissorRegion(bool enable) override { scissor_enabled = enable; }
  void SetScissorRegion(Rml::Rectanglei region) override;

  // The scissor a draw uses now: the stored one when on, else the whole target;
  // clamped to the target, so a negative offset never reaches the GPU.
  gfx::Rect drawScissor() const;

  const Scissor& scissor() const { return scissor_; }
  bool inFrame() const { return in_frame; }
  std::size_t geometryCount() const { return geometries_.size(); }
  std::size_t textureCount() const { return textures_.size(); }

 private:
  gfx::Buffer* UploadBuffer(std::span<const std::uint8_t> bytes, std::uint32_t usage);
  gfx::Texture* textureFrom(const std::uint8_t* rgba, std::int32_t width, std::int32_t height);

  psx::render::RenderDevice& device_;
  gfx::Pipeline* pipeline_ = nullptr;
  gfx::CommandBuffer* commands_ = nullptr;
  gfx::RenderPass* pass_ = nullptr;
  std::int32_t width_ = 0, height_ = 0;
  bool in_frame = false;
  bool scissor_enabled = false;
  Scissor scissor_;
  std::unordered_map<std::uint64_t, Geometry> geometries_;
  std::unordered_map<std::uint64_t, gfx::Texture*> textures_;
  std::uint64_t nextGeometry_ = 1;
  std::uint64_t nextTexture_ = 1;
  gfx::Texture* white_texture = nullptr;
};

// Premultiplies straight RGBA in place: each colour channel becomes c * a / 255.
void premultiplyRgba(std::span<std::uint8_t> rgba);

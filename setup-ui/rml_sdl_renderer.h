// The setup screen's render interface: the document layer's geometry, generated textures
// (font atlases) and one rectangular scissor drawn with SDL2's 2D renderer, so it works on
// any video driver and on a software renderer over a memory surface. Images from files
// are not drawn; the setup documents use none.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "rml/core.h"

namespace setup_ui {

class SdlRmlRenderer : public Rml::RenderInterface {
 public:
  // The renderer is not owned and may be null (then nothing is drawn or made).
  explicit SdlRmlRenderer(SDL_Renderer* renderer);
  ~SdlRmlRenderer() override;
  SdlRmlRenderer(const SdlRmlRenderer&) = delete;
  SdlRmlRenderer& operator=(const SdlRmlRenderer&) = delete;

  Rml::CompiledGeometryHandle CompileGeometry(Rml::Span<const Rml::Vertex> vertices, Rml::Span<const int> indices) override;
  void RenderGeometry(Rml::CompiledGeometryHandle geometry, Rml::Vector2f translation, Rml::TextureHandle texture) override;
  void ReleaseGeometry(Rml::CompiledGeometryHandle geometry) override;
  Rml::TextureHandle LoadTexture(Rml::Vector2i& dimensions, const Rml::String& source) override;
  Rml::TextureHandle GenerateTexture(Rml::Span<const Rml::byte> source, Rml::Vector2i dimensions) override;
  void ReleaseTexture(Rml::TextureHandle texture) override;
  void EnableScissorRegion(bool enable) override;
  void SetScissorRegion(Rml::Rectanglei region) override;

  // Whether colours stay premultiplied and blend as such; renderers without custom blend
  // modes (SDL2's software renderer) get straight alpha instead.
  bool premultiplied() const { return premultiplied_; }

  struct Geometry {
    std::vector<SDL_Vertex> vertices;
    std::vector<int> indices;
  };

 private:
  void applyClip();

  SDL_Renderer* renderer_;
  bool premultiplied_ = false;
  SDL_BlendMode blend_ = SDL_BLENDMODE_BLEND;
  std::unordered_map<Rml::CompiledGeometryHandle, Geometry> geometries_;
  Rml::CompiledGeometryHandle next_geometry_ = 1;
  std::vector<SDL_Texture*> textures_;
  std::vector<SDL_Vertex> scratch_;
  bool scissor_ = false;
  Rml::Rectanglei region_;
};

}  // namespace setup_ui

// A render interface over SDL2's software renderer drawing into a memory surface, for
// pictures of laid-out documents. Textures arrive premultiplied and are stored with
// straight alpha, since the software renderer blends straight alpha only.
#pragma once

#include <SDL.h>

#include <map>
#include <string>
#include <vector>

#include "rml/core.h"

namespace rml_test {

class SoftRender : public Rml::RenderInterface {
 public:
  SoftRender(int width, int height);
  ~SoftRender() override;
  void clear(Rml::Colourb colour);
  SDL_Surface* surface() { return surface_; }

  Rml::CompiledGeometryHandle CompileGeometry(Rml::Span<const Rml::Vertex> v, Rml::Span<const int> i) override;
  void RenderGeometry(Rml::CompiledGeometryHandle g, Rml::Vector2f translation, Rml::TextureHandle t) override;
  void ReleaseGeometry(Rml::CompiledGeometryHandle g) override;
  Rml::TextureHandle LoadTexture(Rml::Vector2i& dims, const Rml::String& source) override;
  Rml::TextureHandle GenerateTexture(Rml::Span<const Rml::byte> source, Rml::Vector2i dims) override;
  void ReleaseTexture(Rml::TextureHandle t) override;
  void EnableScissorRegion(bool enable) override;
  void SetScissorRegion(Rml::Rectanglei r) override;

 private:
  struct Geometry {
    std::vector<SDL_Vertex> vertices;
    std::vector<int> indices;
  };
  SDL_Surface* surface_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  std::map<Rml::CompiledGeometryHandle, Geometry> geometries_;
  std::map<Rml::TextureHandle, SDL_Texture*> textures_;
  Rml::CompiledGeometryHandle next_ = 1;
  Rml::TextureHandle next_texture_ = 1;
  bool scissor_ = false;
  Rml::Rectanglei region_;
};

// Compares a surface with a checked-in PNG. A missing reference is written from the
// surface (for a person to look at and check in) and counts as a failure. Pixels differ
// when a channel is more than `channel` apart; at most `share` of them may.
::testing::AssertionResult matchesPicture(SDL_Surface* s, const std::string& path, int channel = 48, double share = 0.01);

}  // namespace rml_test

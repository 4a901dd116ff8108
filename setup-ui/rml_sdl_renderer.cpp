/*
 * Draws the setup screen's documents through an SDL renderer. The document layer hands over
 * colours and texture pixels already multiplied by alpha. When the renderer accepts a custom
 * premultiplied blend mode, they are drawn unchanged with it; otherwise they are divided back to
 * straight alpha and drawn with ordinary blending. Compiled geometry sits in a map under
 * increasing handles, and textures in a vector whose handle is index plus one, with slots nulled
 * rather than removed on release. The scissor flag and rectangle become the renderer's clip
 * rectangle.
 */
#include "setup-ui/rml_sdl_renderer.h"

#include <algorithm>

namespace setup_ui {
namespace {

// Source colour as it stands (already multiplied by alpha) plus what the source leaves.
SDL_BlendMode premultipliedBlend() {
  return SDL_ComposeCustomBlendMode(SDL_BLENDFACTOR_ONE, SDL_BLENDFACTOR_ONE_MINUS_SRC_ALPHA, SDL_BLENDOPERATION_ADD,
                                    SDL_BLENDFACTOR_ONE, SDL_BLENDFACTOR_ONE_MINUS_SRC_ALPHA, SDL_BLENDOPERATION_ADD);
}

// Undoes premultiplication with rounding: c * 255 / a, capped at 255, and 0 for a fully
// transparent pixel. Channel 64 at alpha 128 gives (16320 + 64) / 128 = 128.
Uint8 straight(int channel, int alpha) { return Uint8(alpha ? std::min(255, (channel * 255 + alpha / 2) / alpha) : 0); }

}  // namespace

SdlRmlRenderer::SdlRmlRenderer(SDL_Renderer* renderer) : renderer_(renderer) {
  if (!renderer_) return;
  // The draw blend mode serves untextured geometry; a renderer that refuses the custom
  // mode there refuses it for textures too.
  premultiplied_ = SDL_SetRenderDrawBlendMode(renderer_, premultipliedBlend()) == 0;
  blend_ = premultiplied_ ? premultipliedBlend() : SDL_BLENDMODE_BLEND;
  // Untextured geometry then uses ordinary blending, matching the straight colours CompileGeometry
  // writes in this mode.
  if (!premultiplied_) SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_BLEND);
}

SdlRmlRenderer::~SdlRmlRenderer() {
  for (SDL_Texture* texture : textures_) {
    if (texture) SDL_DestroyTexture(texture);
  }
}

// Converts each vertex once at compile time, keeping colours premultiplied or dividing them back
// to straight alpha per the mode chosen at construction. Each compile takes the next handle, and
// handles are never reused.
Rml::CompiledGeometryHandle SdlRmlRenderer::CompileGeometry(Rml::Span<const Rml::Vertex> vertices,
                                                            Rml::Span<const int> indices) {
  Geometry geometry;
  geometry.vertices.reserve(vertices.size());
  for (const Rml::Vertex& v : vertices) {
    SDL_Vertex out{};
    out.position = {v.position.x, v.position.y};
    out.tex_coord = {v.tex_coord.x, v.tex_coord.y};
    const Rml::ColourbPremultiplied c = v.colour;
    if (premultiplied_) {
      out.color = {c.red, c.green, c.blue, c.alpha};
    } else {
      out.color = {straight(c.red, c.alpha), straight(c.green, c.alpha), straight(c.blue, c.alpha), c.alpha};
    }
    geometry.vertices.push_back(out);
  }
  geometry.indices.assign(indices.begin(), indices.end());
  geometries_.emplace(next_geometry_, std::move(geometry));
  return next_geometry_++;
}

void SdlRmlRenderer::RenderGeometry(Rml::CompiledGeometryHandle handle, Rml::Vector2f translation,
                                    Rml::TextureHandle texture) {
  const auto it = geometries_.find(handle);
  if (!renderer_ || it == geometries_.end() || it->second.indices.empty()) return;
  // The stored vertices are copied into a reusable buffer and the copy is offset, so the compiled
  // vertices stay untranslated for later draws.
  scratch_ = it->second.vertices;
  for (SDL_Vertex& v : scratch_) v.position.x += translation.x, v.position.y += translation.y;
  // Handle 0, a handle past the end or a released handle draws untextured.
  SDL_Texture* sdl_texture = texture >= 1 && texture <= textures_.size() ? textures_[texture - 1] : nullptr;
  SDL_RenderGeometry(renderer_, sdl_texture, scratch_.data(), int(scratch_.size()), it->second.indices.data(),
                     int(it->second.indices.size()));
}

void SdlRmlRenderer::ReleaseGeometry(Rml::CompiledGeometryHandle handle) { geometries_.erase(handle); }

// Image files are never loaded: the size is reported as 0 by 0 and the handle as 0.
Rml::TextureHandle SdlRmlRenderer::LoadTexture(Rml::Vector2i& dimensions, const Rml::String&) {
  dimensions = {0, 0};
  return 0;
}

Rml::TextureHandle SdlRmlRenderer::GenerateTexture(Rml::Span<const Rml::byte> source, Rml::Vector2i dimensions) {
  if (dimensions.x <= 0 || dimensions.y <= 0 || !renderer_) return 0;
  // Byte order red, green, blue, alpha whatever the host's endianness.
  SDL_Texture* texture =
      SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_STATIC, dimensions.x, dimensions.y);
  if (!texture) return 0;
  const std::size_t bytes = std::size_t(dimensions.x) * std::size_t(dimensions.y) * 4;
  if (premultiplied_) {
    SDL_UpdateTexture(texture, nullptr, source.data(), dimensions.x * 4);
  } else {
    // Copies at most width * height * 4 bytes, pads with zeros when the source is shorter, then
    // divides each pixel's colour channels by its alpha.
    std::vector<Rml::byte> pixels(source.begin(), source.begin() + std::ptrdiff_t(std::min(bytes, source.size())));
    pixels.resize(bytes);
    for (std::size_t p = 0; p < bytes; p += 4) {
      for (std::size_t c = 0; c < 3; ++c) pixels[p + c] = straight(pixels[p + c], pixels[p + 3]);
    }
    SDL_UpdateTexture(texture, nullptr, pixels.data(), dimensions.x * 4);
  }
  SDL_SetTextureBlendMode(texture, blend_);
  SDL_SetTextureScaleMode(texture, SDL_ScaleModeLinear);
  textures_.push_back(texture);
  return textures_.size();
}

void SdlRmlRenderer::ReleaseTexture(Rml::TextureHandle handle) {
  // Out-of-range and already released handles are ignored, so a second release has no effect.
  if (handle < 1 || handle > textures_.size() || !textures_[handle - 1]) return;
  SDL_DestroyTexture(textures_[handle - 1]);
  textures_[handle - 1] = nullptr;
}

void SdlRmlRenderer::applyClip() {
  if (!renderer_) return;
  if (!scissor_) {
    SDL_RenderSetClipRect(renderer_, nullptr);
    return;
  }
  // A region with negative width or height becomes a clip rectangle of zero size.
  const SDL_Rect rect{region_.left, region_.top, std::max(0, region_.Width()), std::max(0, region_.Height())};
  SDL_RenderSetClipRect(renderer_, &rect);
}

void SdlRmlRenderer::EnableScissorRegion(bool enable) {
  scissor_ = enable;
  applyClip();
}

void SdlRmlRenderer::SetScissorRegion(Rml::Rectanglei region) {
  region_ = region;
  // A new region takes effect at once only while scissoring is on; otherwise it waits for
  // EnableScissorRegion(true).
  if (scissor_) applyClip();
}

}  // namespace setup_ui

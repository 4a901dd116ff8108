/*
 * Draws laid-out documents into an in-memory ARGB surface through SDL's software renderer, and
 * compares such a surface with a reference PNG. Compiled geometry and textures live in two maps
 * keyed by handles counted up from 1, so 0 can report failure, and RenderGeometry looks both up
 * for each draw. Vertex colours and generated texture pixels arrive premultiplied and are divided
 * back to straight alpha before SDL sees them. Scissoring is kept as an enabled flag plus the last
 * rectangle, so a rectangle set while disabled takes effect once it is enabled again.
 */
#include <gtest/gtest.h>

#include "tests/rml/soft_render.h"

#include <SDL_image.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace rml_test {

// The renderer is made only when the surface exists; if either step fails the pointer stays null.
SoftRender::SoftRender(int width, int height) {
  surface_ = SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_ARGB8888);
  renderer_ = surface_ ? SDL_CreateSoftwareRenderer(surface_) : nullptr;
}

// Textures go first because the renderer made them, then the renderer, then the surface it draws
// into.
SoftRender::~SoftRender() {
  for (auto& [h, t] : textures_) SDL_DestroyTexture(t);
  if (renderer_) SDL_DestroyRenderer(renderer_);
  if (surface_) SDL_FreeSurface(surface_);
}

void SoftRender::clear(Rml::Colourb c) {
  SDL_SetRenderDrawColor(renderer_, c.red, c.green, c.blue, c.alpha);
  SDL_RenderClear(renderer_);
}

Rml::CompiledGeometryHandle SoftRender::CompileGeometry(Rml::Span<const Rml::Vertex> v, Rml::Span<const int> i) {
  Geometry g;
  for (const Rml::Vertex& x : v) {
    SDL_Vertex s{};
    s.position = {x.position.x, x.position.y};
    s.tex_coord = {x.tex_coord.x, x.tex_coord.y};
    const int a = x.colour.alpha;
    // Un-premultiplies one channel as c * 255 / a, capped at 255, with black for a fully
    // transparent vertex; premultiplied 64 at alpha 128 gives 64 * 255 / 128 = 127.
    auto straight = [&](int c) { return Uint8(a ? std::min(255, c * 255 / a) : 0); };
    s.color = {straight(x.colour.red), straight(x.colour.green), straight(x.colour.blue), Uint8(a)};
    g.vertices.push_back(s);
  }
  g.indices.assign(i.begin(), i.end());
  // Handles only increase, so a released handle is never given out again.
  geometries_[next_] = std::move(g);
  return next_++;
}

void SoftRender::RenderGeometry(Rml::CompiledGeometryHandle h, Rml::Vector2f t, Rml::TextureHandle tex) {
  auto it = geometries_.find(h);
  // An unknown handle, or geometry without indices, draws nothing.
  if (it == geometries_.end() || it->second.indices.empty()) return;
  // The vertices are copied so the translation applies to this draw only and the stored geometry
  // stays untranslated.
  std::vector<SDL_Vertex> v = it->second.vertices;
  for (auto& x : v) x.position.x += t.x, x.position.y += t.y;
  // A texture handle not in the map (0 included) draws the geometry untextured.
  auto texture = textures_.find(tex);
  SDL_RenderGeometry(renderer_, texture == textures_.end() ? nullptr : texture->second, v.data(), int(v.size()),
                     it->second.indices.data(), int(it->second.indices.size()));
}

void SoftRender::ReleaseGeometry(Rml::CompiledGeometryHandle h) { geometries_.erase(h); }

Rml::TextureHandle SoftRender::LoadTexture(Rml::Vector2i& dims, const Rml::String& source) {
  // The size is zeroed first so every failure path below reports 0x0 along with handle 0.
  dims = {0, 0};
  SDL_Surface* loaded = IMG_Load(source.c_str());
  if (!loaded) return 0;
  // Loaded files are only converted to one 32-bit format with alpha; unlike generated textures,
  // they are not un-premultiplied.
  SDL_Surface* rgba = SDL_ConvertSurfaceFormat(loaded, SDL_PIXELFORMAT_ABGR8888, 0);
  SDL_FreeSurface(loaded);
  if (!rgba) return 0;
  dims = {rgba->w, rgba->h};
  SDL_Texture* t = SDL_CreateTextureFromSurface(renderer_, rgba);
  SDL_FreeSurface(rgba);
  if (!t) return 0;
  SDL_SetTextureBlendMode(t, SDL_BLENDMODE_BLEND);
  textures_[next_texture_] = t;
  return next_texture_++;
}

Rml::TextureHandle SoftRender::GenerateTexture(Rml::Span<const Rml::byte> src, Rml::Vector2i dims) {
  if (dims.x < 1 || dims.y < 1) return 0;
  std::vector<Rml::byte> straight(src.begin(), src.end());
  // The p + 3 bound walks whole 4-byte pixels only, so a trailing partial pixel is left as it is.
  for (std::size_t p = 0; p + 3 < straight.size(); p += 4) {
    const int a = straight[p + 3];
    for (int c = 0; c < 3; ++c) straight[p + std::size_t(c)] = Rml::byte(a ? std::min(255, straight[p + std::size_t(c)] * 255 / a) : 0);
  }
  SDL_Texture* t = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STATIC, dims.x, dims.y);
  if (!t) return 0;
  SDL_UpdateTexture(t, nullptr, straight.data(), dims.x * 4);
  SDL_SetTextureBlendMode(t, SDL_BLENDMODE_BLEND);
  // Generated textures are sampled without filtering.
  SDL_SetTextureScaleMode(t, SDL_ScaleModeNearest);
  textures_[next_texture_] = t;
  return next_texture_++;
}

void SoftRender::ReleaseTexture(Rml::TextureHandle h) {
  auto it = textures_.find(h);
  if (it == textures_.end()) return;
  SDL_DestroyTexture(it->second);
  textures_.erase(it);
}

void SoftRender::EnableScissorRegion(bool enable) {
  scissor_ = enable;
  // Disabling drops the clip entirely; enabling reapplies the last stored region.
  if (!enable) SDL_RenderSetClipRect(renderer_, nullptr);
  else SetScissorRegion(region_);
}

void SoftRender::SetScissorRegion(Rml::Rectanglei r) {
  region_ = r;
  if (!scissor_) return;
  // A negative width or height is clamped to 0, which gives an empty clip.
  const SDL_Rect rect{r.left, r.top, std::max(0, r.Width()), std::max(0, r.Height())};
  SDL_RenderSetClipRect(renderer_, &rect);
}

::testing::AssertionResult matchesPicture(SDL_Surface* s, const std::string& path, int channel, double share) {
  // The surface is saved as the new reference, and the result is still a failure so that it gets
  // looked at.
  if (!std::filesystem::exists(path)) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    IMG_SavePNG(s, path.c_str());
    return ::testing::AssertionFailure() << "no reference picture; wrote " << path << " to be looked at and checked in";
  }
  SDL_Surface* loaded = IMG_Load(path.c_str());
  if (!loaded) return ::testing::AssertionFailure() << "cannot read " << path << ": " << IMG_GetError();
  SDL_Surface* ref = SDL_ConvertSurfaceFormat(loaded, SDL_PIXELFORMAT_ARGB8888, 0);
  SDL_FreeSurface(loaded);
  // Sizes must agree before any pixel is compared.
  if (ref->w != s->w || ref->h != s->h) {
    SDL_FreeSurface(ref);
    return ::testing::AssertionFailure() << path << " is " << ref->w << "x" << ref->h << ", the picture " << s->w << "x" << s->h;
  }
  long differing = 0;
  for (int y = 0; y < s->h; ++y) {
    const auto* a = reinterpret_cast<const Uint32*>(static_cast<const Uint8*>(s->pixels) + y * s->pitch);
    const auto* b = reinterpret_cast<const Uint32*>(static_cast<const Uint8*>(ref->pixels) + y * ref->pitch);
    for (int x = 0; x < s->w; ++x) {
      int worst = 0;
      // Shifts 0, 8 and 16 cover the three colour bytes of ARGB8888; the alpha byte is not
      // compared. 0x00FF8000 against 0x00F08010 gives worst = 16.
      for (int shift = 0; shift < 24; shift += 8) worst = std::max(worst, std::abs(int((a[x] >> shift) & 0xFF) - int((b[x] >> shift) & 0xFF)));
      if (worst > channel) ++differing;
    }
  }
  SDL_FreeSurface(ref);
  // The count is truncated; 800x600 at the default share of 0.01 allows 4800 differing pixels.
  const long allowed = long(double(s->w) * double(s->h) * share);
  if (differing > allowed) {
    // The failing picture goes to the temporary directory as the reference's stem plus
    // ".actual.png".
    const std::string failed =
        (std::filesystem::temp_directory_path() / (std::filesystem::path(path).stem().string() + ".actual.png")).string();
    IMG_SavePNG(s, failed.c_str());
    return ::testing::AssertionFailure() << differing << " pixels differ from " << path << " (at most " << allowed
                                         << " may); the picture is in " << failed;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace rml_test

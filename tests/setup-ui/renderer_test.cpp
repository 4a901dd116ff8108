// The setup renderer over SDL2's software renderer: channel order of uploaded textures,
// alpha that is neither lost nor applied twice, handles that are never reused, and the
// scissor. Expected pixels are worked out from straight-alpha blending,
// out = src * a + dst * (1 - a), each to within 2 of rounding.
#include <gtest/gtest.h>

#include <SDL.h>

#include <array>
#include <cstdlib>

#include "setup-ui/rml_sdl_renderer.h"

namespace setup_ui {
namespace {

// Plain ints so that `near` can subtract channels without wrapping.
struct Rgb {
  int r, g, b;
};

// An 8x8 ARGB surface with a software renderer drawing straight into it, so pixels can be read
// back from memory.
class Canvas {
 public:
  Canvas() {
    surface_ = SDL_CreateRGBSurfaceWithFormat(0, 8, 8, 32, SDL_PIXELFORMAT_ARGB8888);
    renderer_ = SDL_CreateSoftwareRenderer(surface_);
  }
  ~Canvas() {
    SDL_DestroyRenderer(renderer_);
    SDL_FreeSurface(surface_);
  }
  SDL_Renderer* renderer() { return renderer_; }
  // Blending is turned off and the clip removed so the clear overwrites every pixel, even if the
  // renderer under test left a scissor set.
  void clear(Rgb c) {
    SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_NONE);
    SDL_RenderSetClipRect(renderer_, nullptr);
    SDL_SetRenderDrawColor(renderer_, Uint8(c.r), Uint8(c.g), Uint8(c.b), 255);
    SDL_RenderClear(renderer_);
  }
  // Flushes first so queued draws reach the surface. `pitch / 4` turns the row stride in bytes
  // into 32-bit pixels; with ARGB8888, red sits in bits 16 to 23.
  Rgb at(int x, int y) {
    SDL_RenderFlush(renderer_);
    const Uint32 p = static_cast<const Uint32*>(surface_->pixels)[y * surface_->pitch / 4 + x];
    return {int(p >> 16 & 0xFF), int(p >> 8 & 0xFF), int(p & 0xFF)};
  }

 private:
  SDL_Surface* surface_;
  SDL_Renderer* renderer_;
};

::testing::AssertionResult near(Rgb got, Rgb want) {
  // Each channel may differ by up to 2 to allow for rounding in the blender.
  if (std::abs(got.r - want.r) <= 2 && std::abs(got.g - want.g) <= 2 && std::abs(got.b - want.b) <= 2) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "(" << got.r << ", " << got.g << ", " << got.b << ") where (" << want.r
                                       << ", " << want.g << ", " << want.b << ") was due";
}

// A 4x4 square at the top left, in one premultiplied colour, sampling the whole texture.
Rml::CompiledGeometryHandle square(SdlRmlRenderer& r, Rml::ColourbPremultiplied colour) {
  // The texture coordinates span 0 to 1, so a 1x1 texture covers the whole square. The two
  // triangles are 0-1-2 and 0-2-3.
  const std::array<Rml::Vertex, 4> v{{{{0, 0}, colour, {0, 0}},
                                      {{4, 0}, colour, {1, 0}},
                                      {{4, 4}, colour, {1, 1}},
                                      {{0, 4}, colour, {0, 1}}}};
  const std::array<int, 6> i{0, 1, 2, 0, 2, 3};
  return r.CompileGeometry(v, i);
}

// An opaque white vertex colour leaves the texture's colour unchanged in textured draws.
constexpr Rml::ColourbPremultiplied kWhite{255, 255, 255, 255};

TEST(SetupRenderer, VertexColoursArePremultipliedOnceOnEitherBackground) {
  Canvas canvas;
  SdlRmlRenderer r(canvas.renderer());
  // (128, 64, 0) at alpha 128 premultiplied is orange (255, 128, 0) at half cover.
  const auto g = square(r, {128, 64, 0, 128});
  struct Case {
    Rgb background, want;
  };
  for (const Case& c : {Case{{0, 0, 0}, {128, 64, 0}}, Case{{255, 255, 255}, {255, 191, 127}}}) {
    canvas.clear(c.background);
    r.RenderGeometry(g, {0, 0}, 0);
    EXPECT_TRUE(near(canvas.at(1, 1), c.want));
    EXPECT_TRUE(near(canvas.at(6, 6), c.background)) << "outside the square";
  }
  // Alpha 0 with zero colour leaves the background as it was.
  const auto clear = square(r, {0, 0, 0, 0});
  canvas.clear({40, 50, 60});
  r.RenderGeometry(clear, {0, 0}, 0);
  EXPECT_TRUE(near(canvas.at(1, 1), {40, 50, 60})) << "alpha 0 covers nothing";
}

TEST(SetupRenderer, TexturesAreReadAsRedGreenBlueAlphaBytes) {
  Canvas canvas;
  SdlRmlRenderer r(canvas.renderer());
  struct Case {
    std::array<Rml::byte, 4> texel;  // premultiplied, as the document layer gives it
    Rgb over_black;
  };
  const Case cases[] = {
      {{200, 100, 0, 200}, {200, 100, 0}},  // read as one packed word, green and blue would swap
      {{128, 128, 128, 128}, {128, 128, 128}},  // a half-covered glyph edge: no darker than this
      {{0, 0, 255, 255}, {0, 0, 255}},
      {{0, 0, 0, 0}, {0, 0, 0}},
  };
  // One white square is compiled and reused with each texture in turn.
  const auto g = square(r, kWhite);
  for (const Case& c : cases) {
    // A single texel, stretched over the whole square.
    const auto texture = r.GenerateTexture(c.texel, {1, 1});
    ASSERT_NE(texture, 0u);
    canvas.clear({0, 0, 0});
    r.RenderGeometry(g, {0, 0}, texture);
    EXPECT_TRUE(near(canvas.at(2, 2), c.over_black)) << int(c.texel[0]) << "," << int(c.texel[1]) << ","
                                                     << int(c.texel[2]) << "," << int(c.texel[3]);
  }
}

TEST(SetupRenderer, HandlesCountUpAndReleasedOnesDrawPlainOrNothing) {
  Canvas canvas;
  SdlRmlRenderer r(canvas.renderer());
  // Geometry handles count up from 1. Releasing 1 and the unknown 99 does not make the next square
  // reuse a handle.
  EXPECT_EQ(square(r, kWhite), 1u);
  const auto second = square(r, kWhite);
  EXPECT_EQ(second, 2u);
  r.ReleaseGeometry(1);
  r.ReleaseGeometry(99);
  EXPECT_EQ(square(r, {0, 0, 255, 255}), 3u);

  const std::array<Rml::byte, 4> red{255, 0, 0, 255};
  // A zero-width texture is refused with 0 and uses up no handle, since the next one is still 1.
  EXPECT_EQ(r.GenerateTexture(red, {0, 16}), 0u);
  EXPECT_EQ(r.GenerateTexture(red, {1, 1}), 1u);
  EXPECT_EQ(r.GenerateTexture(red, {1, 1}), 2u);
  r.ReleaseTexture(1);
  r.ReleaseTexture(7);
  EXPECT_EQ(r.GenerateTexture(red, {1, 1}), 3u);
  Rml::Vector2i dims{5, 5};
  // Loading images from a path is not supported: the result is 0 and the size is set to zero.
  EXPECT_EQ(r.LoadTexture(dims, "/usr/share/pixmaps/debian-logo.png"), 0u);
  EXPECT_EQ(dims, (Rml::Vector2i{0, 0}));

  struct Case {
    Rml::CompiledGeometryHandle geometry;
    Rml::TextureHandle texture;
    Rgb want;
  };
  // A released, absent or unknown texture all fall back to the plain vertex colour. A released
  // geometry handle draws nothing at all.
  const Case cases[] = {
      {second, 2, {255, 0, 0}},    // textured red
      {second, 1, {255, 255, 255}},  // released texture: the vertex colour alone
      {second, 0, {255, 255, 255}},
      {second, 9, {255, 255, 255}},
      {1, 0, {0, 0, 0}},  // released geometry: nothing
  };
  for (const Case& c : cases) {
    canvas.clear({0, 0, 0});
    r.RenderGeometry(c.geometry, {0, 0}, c.texture);
    EXPECT_TRUE(near(canvas.at(1, 1), c.want)) << c.geometry << " with " << c.texture;
  }
}

TEST(SetupRenderer, TheScissorClipsOnlyWhileEnabledAndTranslationMoves) {
  Canvas canvas;
  SdlRmlRenderer r(canvas.renderer());
  const auto g = square(r, kWhite);
  canvas.clear({0, 0, 0});
  // A region set while the scissor is off has no effect. The translation moves the square to cover
  // 2 through 5.
  r.SetScissorRegion({0, 0, 1, 1});
  r.RenderGeometry(g, {2, 2}, 0);
  EXPECT_TRUE(near(canvas.at(5, 5), {255, 255, 255})) << "set while off: no clip, square moved by (2, 2)";
  EXPECT_TRUE(near(canvas.at(1, 1), {0, 0, 0}));

  canvas.clear({0, 0, 0});
  // Enabling the scissor applies the region set earlier, so only pixel (0, 0) of the square is
  // drawn.
  r.EnableScissorRegion(true);
  r.RenderGeometry(g, {0, 0}, 0);
  EXPECT_TRUE(near(canvas.at(0, 0), {255, 255, 255}));
  EXPECT_TRUE(near(canvas.at(2, 2), {0, 0, 0}));

  canvas.clear({0, 0, 0});
  r.SetScissorRegion({3, 0, 1, 4});  // right left of left: empty
  r.RenderGeometry(g, {0, 0}, 0);
  EXPECT_TRUE(near(canvas.at(0, 0), {0, 0, 0}));
  EXPECT_TRUE(near(canvas.at(3, 1), {0, 0, 0}));

  // There is no clear before this draw. White at (3, 3) can only come from this unclipped draw,
  // because the previous one was clipped to nothing.
  r.EnableScissorRegion(false);
  r.RenderGeometry(g, {0, 0}, 0);
  EXPECT_TRUE(near(canvas.at(3, 3), {255, 255, 255}));
}

TEST(SetupRenderer, WithoutARendererNothingIsMade) {
  // With a null renderer, textures fail with 0 while geometry can still be compiled and "drawn"
  // without effect.
  SdlRmlRenderer r(nullptr);
  const std::array<Rml::byte, 4> texel{1, 2, 3, 4};
  EXPECT_EQ(r.GenerateTexture(texel, {1, 1}), 0u);
  const auto g = square(r, kWhite);
  r.RenderGeometry(g, {0, 0}, 0);  // must not crash
  r.EnableScissorRegion(true);
}

}  // namespace
}  // namespace setup_ui

// The overlay's render interface on the GPU: premultiplied blending over a known
// picture, textures (generated, from PNG, none), the scissor, and the ids it hands out.
#include <SDL2/SDL.h>
#include <SDL2/SDL_image.h>

#include <array>

#include "tests/runtime/ui/gpu_support.h"

namespace psx::ui {
namespace {

using namespace testing;
using Pixel = std::array<int, 4>;

// Fields go in Rml::Vertex's order: position, premultiplied colour, texture coordinate. u and v
// default to 0, which untextured geometry never samples.
Rml::Vertex vertex(float x, float y, Rml::ColourbPremultiplied c, float u = 0, float v = 0) {
  return {{x, y}, c, {u, v}};
}

// A rectangle as two triangles.
struct Quad {
  // The corners run top-left, top-right, bottom-right, bottom-left. Each carries its own corner's
  // texture coordinate, so a bound texture stretches over the whole rectangle.
  std::array<Rml::Vertex, 4> vertices;
  // The two triangles share the diagonal from corner 0 to corner 2.
  std::array<int, 6> indices{0, 1, 2, 0, 2, 3};
  Quad(float x0, float y0, float x1, float y1, Rml::ColourbPremultiplied c)
      : vertices{vertex(x0, y0, c, 0, 0), vertex(x1, y0, c, 1, 0), vertex(x1, y1, c, 1, 1), vertex(x0, y1, c, 0, 1)} {}
};

// Each test gets a fresh 64x64 target in the sink format. It is usable as a colour target and as a
// sampler, so the frame can be drawn into it and then read back.
class RenderGpuTest : public ::testing::Test {
 protected:
  // kSize is both the target's width and height and the row length `at` uses to index the
  // read-back bytes.
  static constexpr std::uint32_t kSize = 64;

  void SetUp() override {
    // An ASSERT in SetUp ends the test before the target is made, so the test body never runs
    // without a library.
    ASSERT_NE(env.library, nullptr);
    target = env.device.makeTexture({kSize, kSize}, env.device.sinkFormat(),
                                    gfx::texture_usage::color_target | gfx::texture_usage::sampler);
  }
  // TearDown runs after a failed test too, so the target is released either way.
  void TearDown() override { env.device.release(target); }

  // Clears the target to the colour, lets `draw` record with the interface, and reads it back.
  template <typename Draw>
  std::vector<std::uint8_t> frame(gfx::Color clear, Draw draw) {
    RmlRenderInterfaceGpu& ri = env.library->renderInterface();
    gfx::CommandBuffer* commands = env.device.acquire();
    const gfx::ColorTarget colour{target, 0, 0, clear, gfx::LoadOp::clear, gfx::StoreOp::store};
    gfx::RenderPass* pass = gfx::beginRenderPass(commands, {&colour, 1}, nullptr);
    // The interface is handed the open command buffer and pass, so BeginFrame must come after
    // beginRenderPass and EndFrame before endRenderPass.
    ri.BeginFrame(commands, pass, kSize, kSize);
    draw(ri);
    ri.EndFrame();
    gfx::endRenderPass(pass);
    // This is EXPECT, not ASSERT, because gtest's ASSERT macros cannot return from a function that
    // returns a value. The read-back still happens after a failed submit.
    EXPECT_TRUE(env.device.submit(commands, "overlay test"));
    return psx::render::testing::readBack(env.device, target);
  }
  static Pixel at(const std::vector<std::uint8_t>& rgba, int x, int y) {
    // Rows are kSize pixels of 4 bytes each. For example, (10, 10) starts at byte (10 * 64 + 10) *
    // 4 = 2600.
    const std::size_t i = (static_cast<std::size_t>(y) * kSize + static_cast<std::size_t>(x)) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
  }
  static void expectNear(const Pixel& got, const Pixel& want, const char* what) {
    // A tolerance of 1 per channel absorbs rounding in the GPU's blending and unorm conversion.
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(got[static_cast<std::size_t>(c)], want[static_cast<std::size_t>(c)], 1) << what << " channel " << c;
  }

  GpuEnv env;
  gfx::Texture* target = nullptr;
};

TEST_F(RenderGpuTest, PremultipliedGeometryBlendsOverTheKnownPicture) {
  // The expected pixels below are written as R, G, B, A bytes, which only holds for this format.
  ASSERT_EQ(env.device.sinkFormat(), gfx::Format::r8g8b8a8_unorm);
  // The clear colour is opaque blue, the known picture that every draw blends over.
  const std::vector<std::uint8_t> picture = frame({0, 0, 1, 1}, [](RmlRenderInterfaceGpu& ri) {
    // Half-covering red over the left half of the top.
    Quad red(0, 0, 32, 32, {128, 0, 0, 128});
    const auto g1 = ri.CompileGeometry(red.vertices, red.indices);
    // A translation of {0, 0} and texture handle 0 draw the quad untextured at x 0..32, y 0..32.
    ri.RenderGeometry(g1, {0, 0}, 0);
    // A generated green texel (already premultiplied) on the right half of the top.
    const std::uint8_t green[4] = {0, 100, 0, 100};
    // Generated texture bytes are used as given, so a premultiplied texel must be passed in.
    const auto tex = ri.GenerateTexture(green, {1, 1});
    Quad white(0, 0, 32, 32, {255, 255, 255, 255});
    const auto g2 = ri.CompileGeometry(white.vertices, white.indices);
    // The translation moves the 32-wide quad to x 32..64. The white vertex colour leaves the texel
    // unchanged when the two multiply.
    ri.RenderGeometry(g2, {32, 0}, tex);
    // Opaque white over the bottom half, through a scissor that reaches off the target's left edge.
    Quad bottom(0, 0, 64, 32, {255, 255, 255, 255});
    const auto g3 = ri.CompileGeometry(bottom.vertices, bottom.indices);
    ri.EnableScissorRegion(true);
    // The region is left, top, right, bottom, so this spans x -10..8 and y 48..80 before it is
    // clamped to the 64x64 target.
    ri.SetScissorRegion({-10, 48, 8, 80});
    // The quad is translated to y 32..64, so without the scissor it would cover the whole bottom
    // half, including the pixel at y 40 checked below.
    ri.RenderGeometry(g3, {0, 32}, 0);
    ri.EnableScissorRegion(false);
  });
  // 64 * 64 pixels * 4 bytes = 16384.
  ASSERT_EQ(picture.size(), std::size_t{kSize} * kSize * 4);
  // 128/255 red over opaque blue: red 128, blue 255 * 127/255, alpha 128 + 255 * 127/255.
  expectNear(at(picture, 10, 10), {128, 0, 127, 255}, "red over blue");
  // Green texel times a white vertex: green 100, blue 255 * 155/255.
  expectNear(at(picture, 40, 10), {0, 100, 155, 255}, "texture over blue");
  // The scissor is clamped to x 0..8, y 48..64.
  expectNear(at(picture, 4, 50), {255, 255, 255, 255}, "inside the scissor");
  expectNear(at(picture, 12, 50), {0, 0, 255, 255}, "right of the scissor");
  expectNear(at(picture, 4, 40), {0, 0, 255, 255}, "above the scissor");
}

// The PNG is written with straight alpha, so only a premultiplying loader yields the halved
// colours checked below.
TEST_F(RenderGpuTest, APngIsPremultipliedWhenLoaded) {
  TempDir dir("menu-png");
  const std::string path = dir.file("pixel.png").string();
  // On little-endian hosts, ABGR8888 stores each pixel's bytes in memory as R, G, B, A, the order
  // the loop writes.
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, 2, 2, 32, SDL_PIXELFORMAT_ABGR8888);
  ASSERT_NE(surface, nullptr);
  auto* px = static_cast<std::uint8_t*>(surface->pixels);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 2; ++x) {
      // Rows are addressed by pitch, which may be larger than width * 4.
      std::uint8_t* p = px + y * surface->pitch + x * 4;
      p[0] = 200, p[1] = 100, p[2] = 50, p[3] = 128;
    }
  }
  // IMG_SavePNG returns 0 on success.
  ASSERT_EQ(IMG_SavePNG(surface, path.c_str()), 0);
  SDL_FreeSurface(surface);

  Rml::Vector2i dims;
  Rml::TextureHandle handle = 0;
  // Clearing to transparent black makes the blended result equal the premultiplied texel itself.
  const std::vector<std::uint8_t> picture = frame({0, 0, 0, 0}, [&](RmlRenderInterfaceGpu& ri) {
    // LoadTexture reports the image's size through dims and returns 0 when it fails, as the absent
    // file below shows.
    handle = ri.LoadTexture(dims, path);
    Quad quad(0, 0, 64, 64, {255, 255, 255, 255});
    ri.RenderGeometry(ri.CompileGeometry(quad.vertices, quad.indices), {0, 0}, handle);
  });
  EXPECT_NE(handle, 0u);
  EXPECT_EQ(dims, (Rml::Vector2i{2, 2}));
  // 200 * 128 / 255 = 100, 100 * 128 / 255 = 50, 50 * 128 / 255 = 25, over transparent black.
  expectNear(at(picture, 30, 30), {100, 50, 25, 128}, "loaded texel");

  // The capture records log lines from here on, so only the failed load below is inspected.
  LogCapture log;
  Rml::Vector2i none{7, 7};
  // A missing file gives handle 0, the value that means no texture, and logs an error naming the
  // path.
  EXPECT_EQ(env.library->renderInterface().LoadTexture(none, dir.file("absent.png").string()), 0u);
  EXPECT_TRUE(log.contains(ostrel::Level::error, "cannot load image " + dir.file("absent.png").string()));
}

TEST_F(RenderGpuTest, IdsStartAtOneAndAreNeverReused) {
  RmlRenderInterfaceGpu& ri = env.library->renderInterface();
  // The library's own documents may already hold ids: count from what is handed out now.
  Quad quad(0, 0, 1, 1, {1, 2, 3, 4});
  const auto a = ri.CompileGeometry(quad.vertices, quad.indices);
  const auto b = ri.CompileGeometry(quad.vertices, quad.indices);
  // 0 is the "no geometry" value, as the empty inputs below show, so real ids start at 1.
  EXPECT_GE(a, 1u);
  EXPECT_EQ(b, a + 1);
  // Releasing the same id twice is tolerated. The next id is still b + 1, so released ids are not
  // handed out again.
  ri.ReleaseGeometry(a);
  ri.ReleaseGeometry(a);
  EXPECT_EQ(ri.CompileGeometry(quad.vertices, quad.indices), b + 1);
  // Geometry needs both vertices and indices; missing either gives 0.
  EXPECT_EQ(ri.CompileGeometry(quad.vertices, {}), 0u) << "vertices without indices make nothing";
  EXPECT_EQ(ri.CompileGeometry({}, quad.indices), 0u);

  const std::uint8_t texel[4] = {1, 1, 1, 1};
  const auto t1 = ri.GenerateTexture(texel, {1, 1});
  EXPECT_GE(t1, 1u);
  ri.ReleaseTexture(t1);
  // A released texture's id is not reused either: the next one is t1 + 1.
  EXPECT_EQ(ri.GenerateTexture(texel, {1, 1}), t1 + 1);
  EXPECT_EQ(ri.GenerateTexture(texel, {0, 1}), 0u);
  // A 2x2 texture needs 16 bytes, but the span carries only 4.
  EXPECT_EQ(ri.GenerateTexture(texel, {2, 2}), 0u) << "fewer bytes than the size needs";
}

TEST_F(RenderGpuTest, ScissorRectangles) {
  RmlRenderInterfaceGpu& ri = env.library->renderInterface();
  // Outside BeginFrame/EndFrame, inFrame() reports false.
  EXPECT_FALSE(ri.inFrame());
  struct Case {
    Rml::Rectanglei region;
    bool enabled;
    gfx::Rect want;
  };
  // region is left, top, right, bottom, and want is x, y, w, h after clamping to 0..64. For
  // example, {10, 20, 30, 50} gives x 10, y 20, w 20, h 30. A disabled scissor covers the whole
  // target whatever the region.
  const Case cases[] = {
      {{0, 0, 0, 0}, false, {0, 0, 64, 64}},
      {{10, 20, 30, 50}, true, {10, 20, 20, 30}},
      {{30, 10, 10, 40}, true, {30, 10, 0, 30}},      // right left of left: empty
      {{-5, -7, 20, 10}, true, {0, 0, 20, 10}},       // negative offsets clamp to the target
      {{50, 50, 100, 90}, true, {50, 50, 14, 14}},    // past the far edges
      {{70, 70, 80, 80}, true, {64, 64, 0, 0}},       // wholly outside
  };
  for (const Case& c : cases) {
    // Each case runs inside its own frame so that drawScissor reports the rectangle for that pass.
    frame({0, 0, 0, 0}, [&](RmlRenderInterfaceGpu& r) {
      r.EnableScissorRegion(c.enabled);
      r.SetScissorRegion(c.region);
      const gfx::Rect got = r.drawScissor();
      EXPECT_EQ(got.x, c.want.x) << c.region.left;
      EXPECT_EQ(got.y, c.want.y) << c.region.top;
      EXPECT_EQ(got.w, c.want.w) << c.region.left << ".." << c.region.right;
      EXPECT_EQ(got.h, c.want.h) << c.region.top << ".." << c.region.bottom;
    });
  }
  // Outside a frame the region is still recorded. A right or bottom before left or top gives width
  // and height 0, not a negative size.
  ri.SetScissorRegion({30, 10, 10, 5});
  EXPECT_EQ(ri.scissor().width, 0);
  EXPECT_EQ(ri.scissor().height, 0);
}

TEST(Premultiply, ChannelsTimesAlphaOver255) {
  std::vector<std::uint8_t> rgba{200, 100, 50, 128, 255, 255, 255, 0, 10, 20, 30, 255};
  premultiplyRgba(rgba);
  EXPECT_EQ(rgba, (std::vector<std::uint8_t>{100, 50, 25, 128, 0, 0, 0, 0, 10, 20, 30, 255}));
}

}  // namespace
}  // namespace psx::ui

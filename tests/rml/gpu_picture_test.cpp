// The setup screen drawn on the GPU: the document laid out at the four window sizes and
// drawn through the overlay's render interface on the render device (headless, on
// lavapipe here, validation on), compared with the same checked-in pictures as the
// software path.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstring>

#include "runtime/ui/rmlui_render_gpu.h"
#include "tests/rml/setup_picture.h"
#include "tests/rml/soft_render.h"
#include "tests/runtime/psx/render/render_support.h"

namespace {

class SetupPictureGpu : public ::testing::TestWithParam<Rml::Vector2i> {};

TEST_P(SetupPictureGpu, MatchesTheCheckedInPicture) {
  const Rml::Vector2i size = GetParam();
  psx::render::testing::RenderEnv env;
  psx::render::RenderDevice device;
  device.bringUp();
  ASSERT_EQ(device.sinkFormat(), gfx::Format::r8g8b8a8_unorm);
  gfx::Texture* target = device.makeTexture({size.x, size.y}, device.sinkFormat(),
                                            gfx::texture_usage::color_target | gfx::texture_usage::sampler);
  ASSERT_NE(target, nullptr);
  std::vector<std::uint8_t> rgba;
  {
    RmlRenderInterfaceGpu render(device);
    rml_test::paintSetup(render, size, [&](Rml::Context& context) {
      gfx::CommandBuffer* commands = device.acquire();
      const gfx::ColorTarget colour{target, 0, 0, {0, 0, 0, 1}, gfx::LoadOp::clear, gfx::StoreOp::store};
      gfx::RenderPass* pass = gfx::beginRenderPass(commands, {&colour, 1}, nullptr);
      render.BeginFrame(commands, pass, size.x, size.y);
      context.Render();
      render.EndFrame();
      gfx::endRenderPass(pass);
      ASSERT_TRUE(device.submit(commands, "setup picture"));
      rgba = psx::render::testing::readBack(device, target);
    });
    ASSERT_TRUE(device.gpu().waitIdle(10'000'000'000ull));
  }
  device.release(target);
  EXPECT_EQ(device.gpu().validationErrors(), 0u) << device.gpu().lastValidationError();
  ASSERT_EQ(rgba.size(), std::size_t(size.x) * std::size_t(size.y) * 4);

  // The target holds bytes R, G, B, A; the pictures are compared as ARGB words.
  SDL_Surface* picture = SDL_CreateRGBSurfaceWithFormat(0, size.x, size.y, 32, SDL_PIXELFORMAT_ABGR8888);
  for (int y = 0; y < size.y; ++y) {
    std::memcpy(static_cast<Uint8*>(picture->pixels) + y * picture->pitch, rgba.data() + std::size_t(y) * size.x * 4,
                std::size_t(size.x) * 4);
  }
  SDL_Surface* argb = SDL_ConvertSurfaceFormat(picture, SDL_PIXELFORMAT_ARGB8888, 0);
  SDL_FreeSurface(picture);
  EXPECT_TRUE(rml_test::matchesPicture(argb, rml_test::setupPicture(size)));
  SDL_FreeSurface(argb);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SetupPictureGpu, ::testing::ValuesIn(rml_test::kSetupSizes),
                         [](const auto& info) { return rml_test::sizeName(info.param); });

}  // namespace

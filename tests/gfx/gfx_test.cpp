// The GPU layer on the machine's Vulkan device (lavapipe here) with the
// validation layer on: every test ends with no validation error.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <numeric>
#include <vector>

#include "gfx/gfx.h"
#include "gfx/internal.h"

namespace {

// Each array below holds one shader as 32-bit SPIR-V words pulled in by an include. The tests hand
// them to createShader as spans, and pipeline() tells the quad vertex shader apart from the others
// by the address of its array.
const std::uint32_t kFullscreenVert[] = {
#include "fullscreen.vert.spv.inc"
};
const std::uint32_t kUvFrag[] = {
#include "uv.frag.spv.inc"
};
const std::uint32_t kColourFrag[] = {
#include "colour.frag.spv.inc"
};
const std::uint32_t kSampleFrag[] = {
#include "sample.frag.spv.inc"
};
// The only vertex shader that pipeline() creates with one uniform buffer. The stencil test pushes
// it eight floats: a rectangle's left, bottom, right and top in clip space, then its depth, then
// three zeros. It draws that rectangle from six vertices.
const std::uint32_t kQuadVert[] = {
#include "quad.vert.spv.inc"
};
// Paired with a ShaderInfo that declares one storage buffer; it colours each pixel from a word of
// that buffer.
const std::uint32_t kStorageFrag[] = {
#include "storage.frag.spv.inc"
};
// Used only by the vertex-buffer test, which builds its pipeline by hand because it needs a vertex
// input layout that pipeline() does not set.
const std::uint32_t kVertexColourVert[] = {
#include "vertex_colour.vert.spv.inc"
};
const std::uint32_t kVertexColourFrag[] = {
#include "vertex_colour.frag.spv.inc"
};

using Bytes = std::vector<std::uint8_t>;

// Each test gets a fresh device with the validation layer on, and TearDown fails the test if the
// layer counted any error during it. A test body may leave textures and pipelines unreleased; only
// the device reset at the end of TearDown ends them.
class Gfx : public ::testing::Test {
 protected:
  void SetUp() override {
    // createDevice writes its reason here on failure, so the assertion message says why no device
    // exists.
    std::string error;
    device = gfx::Device::create({.validation = true}, &error);
    // An ASSERT failure in SetUp skips the test body, so no test ever runs with a null device.
    ASSERT_TRUE(device) << error;
  }
  void TearDown() override {
    // SetUp may have failed without a device; then there is nothing to wait on or count.
    if (!device) return;
    // All submitted work must finish before the counter is read, so that errors reported while
    // that work runs are counted against this test and not lost when the device goes.
    EXPECT_TRUE(device->waitIdle(10'000'000'000ull));
    EXPECT_EQ(device->validationErrors(), 0u) << device->lastValidationError();
    device.reset();
  }

  // Makes a single 2D texture, or a 2D array when more than one layer is asked for, and passes 1
  // as the final field. It uses EXPECT, not ASSERT, so a refused texture comes back as null and
  // the test goes on, with the device's error text in the failure message.
  gfx::Texture* texture(gfx::Format format, std::uint32_t w, std::uint32_t h, std::uint32_t usage,
                        std::uint32_t layers = 1) {
    gfx::Texture* t = device->createTexture({layers > 1 ? gfx::TextureType::d2_array : gfx::TextureType::d2, format,
                                             usage, w, h, layers, 1});
    EXPECT_TRUE(t) << device->error();
    return t;
  }

  // Builds a pipeline with one colour target of the given format and blend, and with an optional
  // depth-stencil format and state. It releases its shader objects once the pipeline exists, so
  // each call leaves only the pipeline behind.
  gfx::Pipeline* pipeline(std::span<const std::uint32_t> vert, gfx::ShaderInfo frag, gfx::Format format,
                          gfx::Format depth = gfx::Format::invalid, gfx::DepthStencilState ds = {},
                          gfx::BlendState blend = {}) {
    // A span built from kQuadVert points at that array's first word, so this address comparison
    // picks out exactly that shader. Every other vertex shader is created with a zero in the last
    // field.
    gfx::Shader* vs = device->createShader({vert, gfx::ShaderStage::vertex, "main", 0, 0, 0,
                                            vert.data() == kQuadVert ? 1u : 0u});
    gfx::Shader* fs = device->createShader(frag);
    EXPECT_TRUE(vs && fs) << device->error();
    gfx::PipelineInfo info;
    info.vertex = vs;
    info.fragment = fs;
    info.colorTargets = {{format, blend}};
    info.depthStencilFormat = depth;
    info.depthStencil = ds;
    gfx::Pipeline* p = device->createPipeline(info);
    EXPECT_TRUE(p) << device->error();
    // The shaders are released before any draw, so the tests depend on a pipeline not needing its
    // shader objects after createPipeline returns.
    device->release(vs);
    device->release(fs);
    return p;
  }

  // Uploads a whole layer and waits.
  void upload(gfx::Texture* t, const Bytes& bytes, std::uint32_t w, std::uint32_t h, std::uint32_t layer = 0) {
    // The transfer buffer is sized to the bytes given, so the caller must pass exactly w × h ×
    // texel size bytes.
    gfx::TransferBuffer* tb = device->createTransferBuffer(gfx::TransferUsage::upload, bytes.size());
    std::memcpy(device->map(tb, true), bytes.data(), bytes.size());
    device->unmap(tb);
    gfx::CommandBuffer* cb = device->acquireCommandBuffer();
    gfx::CopyPass* copy = gfx::beginCopyPass(cb);
    // Row length and row count of zero in the source mean the rows are read packed, with no pitch.
    // Compare the sub-rectangle test, which gives 7 and 4. The destination is the whole w × h
    // region of one layer at mip 0.
    gfx::uploadToTexture(copy, {tb, 0, 0, 0}, {t, 0, layer, 0, 0, 0, w, h, 1});
    gfx::endCopyPass(copy);
    // finish waits on a fence, so the transfer buffer can be released on the next line without the
    // GPU still reading it.
    finish(cb);
    device->release(tb);
  }

  // Copies one layer into a download buffer, waits for the copy, then copies the mapped bytes out
  // before unmap and release. texel is the byte size of one texel, for example 2 for r8g8 and 4
  // for rgba8.
  Bytes download(gfx::Texture* t, std::uint32_t w, std::uint32_t h, std::uint32_t texel, std::uint32_t layer = 0) {
    const std::uint32_t bytes = w * h * texel;
    gfx::TransferBuffer* tb = device->createTransferBuffer(gfx::TransferUsage::download, bytes);
    gfx::CommandBuffer* cb = device->acquireCommandBuffer();
    gfx::CopyPass* copy = gfx::beginCopyPass(cb);
    gfx::downloadFromTexture(copy, {t, 0, layer, 0, 0, 0, w, h, 1}, {tb, 0, 0, 0});
    gfx::endCopyPass(copy);
    finish(cb);
    // The map must come after finish: before the fence signals, the buffer does not yet hold the
    // copied bytes.
    const auto* p = static_cast<const std::uint8_t*>(device->map(tb, false));
    Bytes out(p, p + bytes);
    device->unmap(tb);
    device->release(tb);
    return out;
  }

  // Submits and blocks until the GPU is done with cb. An ASSERT in this void helper only returns
  // from the helper, so after a failed submit the calling test still runs on and its later checks
  // fail too.
  void finish(gfx::CommandBuffer* cb) {
    gfx::Fence* f = device->submitAndAcquireFence(cb);
    ASSERT_TRUE(f) << device->error();
    gfx::Fence* const fences[] = {f};
    // With a single fence, waiting for all or for any is the same.
    ASSERT_TRUE(device->waitForFences(fences, true, 10'000'000'000ull));
    // The fence is released only after the wait, so this helper never relies on the deferred
    // recycling of an unsignalled fence.
    device->releaseFence(f);
  }

  // Set in SetUp and reset in TearDown. Each test reaches the GPU only through it and the free
  // gfx:: functions.
  std::unique_ptr<gfx::Device> device;
};

// Reads one RGBA8 texel from tightly packed rows of width w. For example, w = 16, x = 9 and y = 5
// give byte (5 × 16 + 9) × 4 = 356. Widening y to size_t makes the product size_t.
std::array<std::uint8_t, 4> pixel(const Bytes& b, std::uint32_t w, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = (std::size_t{y} * w + x) * 4;
  return {b[i], b[i + 1], b[i + 2], b[i + 3]};
}

TEST_F(Gfx, UploadAndDownloadRoundTripR8G8AndRgba8) {
  struct Case {
    gfx::Format format;
    std::uint32_t texel;
  };
  // The same round trip in a 2-byte and a 4-byte format, so a wrong texel size in either direction
  // shows up as a mismatch.
  for (Case c : {Case{gfx::Format::r8g8_unorm, 2}, Case{gfx::Format::r8g8b8a8_unorm, 4}}) {
    SCOPED_TRACE(gfx::formatName(c.format));
    const std::uint32_t w = 37, h = 11;  // odd sizes: no row padding may creep in
    Bytes bytes(w * h * c.texel);
    // The bytes follow i × 7 + 3 mod 256, for example i = 40 gives 283 mod 256 = 27. Since 7 is
    // odd, every run of 256 bytes holds 256 distinct values, so a shifted or reordered row cannot
    // match by chance.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    gfx::Texture* t = texture(c.format, w, h, gfx::texture_usage::sampler);
    upload(t, bytes, w, h);
    EXPECT_EQ(download(t, w, h, c.texel), bytes);
    device->release(t);
  }
}

TEST_F(Gfx, UploadOfASubRectangleReadsRowsOfTheGivenPitch) {
  // 4 rows of 5 texels taken from a buffer with rows of 7 texels, placed at (3, 2).
  const std::uint32_t w = 10, h = 8;
  gfx::Texture* t = texture(gfx::Format::r8g8b8a8_unorm, w, h, gfx::texture_usage::sampler);
  // Zeroing the texture first lets every texel outside the copied rectangle be checked against
  // zero.
  upload(t, Bytes(w * h * 4, 0), w, h);
  Bytes source(7 * 4 * 4);
  for (std::uint32_t row = 0; row < 4; ++row) {
    for (std::uint32_t col = 0; col < 7; ++col) {
      std::uint8_t* p = &source[(row * 7 + col) * 4];
      // Each source texel carries its own row and column, so the result shows which texel landed
      // where. The columns 5 and 6 of each row lie in the pitch and must never appear.
      p[0] = static_cast<std::uint8_t>(row);
      p[1] = static_cast<std::uint8_t>(col);
      p[2] = 200;
      p[3] = 255;
    }
  }
  gfx::TransferBuffer* tb = device->createTransferBuffer(gfx::TransferUsage::upload, source.size());
  std::memcpy(device->map(tb, true), source.data(), source.size());
  gfx::CommandBuffer* cb = device->acquireCommandBuffer();
  gfx::CopyPass* copy = gfx::beginCopyPass(cb);
  // The source is 7 texels per row and 4 rows; the destination is a 5 × 4 region at (3, 2). So
  // texel (5, 3) must get row 1, column 2.
  gfx::uploadToTexture(copy, {tb, 0, 7, 4}, {t, 0, 0, 3, 2, 0, 5, 4, 1});
  gfx::endCopyPass(copy);
  finish(cb);
  const Bytes out = download(t, w, h, 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // x 3..7 and y 2..5 are the 5 × 4 rectangle placed at (3, 2).
      const bool inside = x >= 3 && x < 8 && y >= 2 && y < 6;
      const std::array<std::uint8_t, 4> want =
          inside ? std::array<std::uint8_t, 4>{std::uint8_t(y - 2), std::uint8_t(x - 3), 200, 255}
                 : std::array<std::uint8_t, 4>{0, 0, 0, 0};
      EXPECT_EQ(pixel(out, w, x, y), want) << x << "," << y;
    }
  }
  device->release(tb);
}

TEST_F(Gfx, FullScreenTriangleWithAPushedUniformColour) {
  const std::uint32_t w = 16, h = 16;
  gfx::Texture* target = texture(gfx::Format::r8g8b8a8_unorm, w, h, gfx::texture_usage::color_target);
  // The final 1 gives the fragment shader one uniform slot, which pushFragmentUniform fills at
  // slot 0.
  gfx::Pipeline* p = pipeline(kFullscreenVert, {kColourFrag, gfx::ShaderStage::fragment, "main", 0, 0, 0, 1},
                              gfx::Format::r8g8b8a8_unorm);
  gfx::CommandBuffer* cb = device->acquireCommandBuffer();
  // The channels are exact multiples of 1/255, so the unorm target must read back 51, 153, 255,
  // 255 with no rounding slack.
  const float colour[4] = {51 / 255.0f, 153 / 255.0f, 1.0f, 1.0f};
  // The push is made on the command buffer before any pass begins, and the draw inside the pass
  // still sees it.
  gfx::pushFragmentUniform(cb, 0, colour, sizeof colour);
  gfx::ColorTarget ct{target, 0, 0, {0, 0, 0, 1}, gfx::LoadOp::clear, gfx::StoreOp::store};
  gfx::RenderPass* pass = gfx::beginRenderPass(cb, {&ct, 1}, nullptr);
  gfx::bindPipeline(pass, p);
  gfx::drawPrimitives(pass, 3, 1, 0, 0);
  gfx::endRenderPass(pass);
  finish(cb);
  const Bytes out = download(target, w, h, 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      ASSERT_EQ(pixel(out, w, x, y), (std::array<std::uint8_t, 4>{51, 153, 255, 255})) << x << "," << y;
    }
  }
}

TEST_F(Gfx, ClipSpaceIsYUpSoTheFirstRowIsTheTop) {
  // v_uv is the pixel centre over the size: (x + 0.5) / 16 in red, (y + 0.5) / 16 in
  // green with y counted from the top row.
  const std::uint32_t w = 16, h = 16;
  gfx::Texture* target = texture(gfx::Format::r8g8b8a8_unorm, w, h, gfx::texture_usage::color_target);
  gfx::Pipeline* p = pipeline(kFullscreenVert, {kUvFrag, gfx::ShaderStage::fragment}, gfx::Format::r8g8b8a8_unorm);
  gfx::CommandBuffer* cb = device->acquireCommandBuffer();
  gfx::ColorTarget ct{target, 0, 0, {}, gfx::LoadOp::clear, gfx::StoreOp::store};
  gfx::RenderPass* pass = gfx::beginRenderPass(cb, {&ct, 1}, nullptr);
  gfx::bindPipeline(pass, p);
  gfx::drawPrimitives(pass, 3, 1, 0, 0);
  gfx::endRenderPass(pass);
  finish(cb);
  const Bytes out = download(target, w, h, 4);
  for (std::uint32_t y : {0u, 5u, 15u}) {
    for (std::uint32_t x : {0u, 9u, 15u}) {
      const auto px = pixel(out, w, x, y);
      // For x = 9 the red channel is 9.5 × 255 / 16 ≈ 151.4. A tolerance of 1 covers rounding to 8
      // bits. In green, y = 0 gives about 8 and y = 15 about 247, so a flipped image would fail.
      EXPECT_NEAR(px[0], (x + 0.5) * 255 / 16, 1.0) << x << "," << y;
      EXPECT_NEAR(px[1], (y + 0.5) * 255 / 16, 1.0) << x << "," << y;
    }
  }
}

TEST_F(Gfx, PushedUniformsLastAcrossPassesAndScissorsAreClippedToTheTarget) {
  // One push, two passes into two targets; the second pass has a scissor that
  // starts left of and above the target, which must clip to the 4x4 corner.
  const std::uint32_t w = 8, h = 8;
  gfx::Texture* a = texture(gfx::Format::r8g8b8a8_unorm, w, h, gfx::texture_usage::color_target);
  gfx::Texture* b = texture(gfx::Format::r8g8b8a8_unorm, w, h, gfx::texture_usage::color_target);
  gfx::Pipeline* p = pipeline(kFullscreenVert, {kColourFrag, gfx::ShaderStage::fragment, "main", 0, 0, 0, 1},
                              gfx::Format::r8g8b8a8_unorm);
  gfx::CommandBuffer* cb = device->acquireCommandBuffer();
  const float colour[4] = {1.0f, 0.0f, 0.0f, 1.0f};
  gfx::pushFragmentUniform(cb, 0, colour, sizeof colour);
  for (gfx::Texture* t : {a, b}) {
    gfx::ColorTarget ct{t, 0, 0, {0, 0, 0, 1}, gfx::LoadOp::clear, gfx::StoreOp::store};
    gfx::RenderPass* pass = gfx::beginRenderPass(cb, {&ct, 1}, nullptr);
    gfx::bindPipeline(pass, p);
    // The rectangle spans -4..4 on both axes. Clipped to the 8 × 8 target it leaves 0..4, the
    // top-left 4 × 4 corner.
    if (t == b) gfx::setScissor(pass, {-4, -4, 8, 8});
    gfx::drawPrimitives(pass, 3, 1, 0, 0);
    gfx::endRenderPass(pass);
  }
  finish(cb);
  const Bytes outA = download(a, w, h, 4);
  const Bytes outB = download(b, w, h, 4);
  // Black has alpha 255 because both targets are cleared to (0, 0, 0, 1).
  const std::array<std::uint8_t, 4> red{255, 0, 0, 255}, black{0, 0, 0, 255};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      EXPECT_EQ(pixel(outA, w, x, y), red);
      EXPECT_EQ(pixel(outB, w, x, y), (x < 4 && y < 4) ? red : black) << x << "," << y;
    }
  }
}

TEST_F(Gfx, CyclingATransferBufferNeverOverwritesBytesTheGpuStillReads) {
  // Sixty-four uploads through one transfer buffer, none waited for: row k of the
  // texture must hold k in every byte.
  const std::uint32_t w = 256, rows = 64;
  gfx::Texture* t = texture(gfx::Format::r8g8b8a8_unorm, w, rows, gfx::texture_usage::sampler);
  // One row's worth of bytes: 256 texels × 4 = 1024. Every iteration refills the same buffer while
  // earlier copies from it may still be queued.
  gfx::TransferBuffer* tb = device->createTransferBuffer(gfx::TransferUsage::upload, w * 4);
  for (std::uint32_t k = 0; k < rows; ++k) {
    auto* p = static_cast<std::uint8_t*>(device->map(tb, true));
    ASSERT_TRUE(p) << device->error();
    // Row k is filled with the byte k, so any row that read a later refill shows a larger value.
    std::memset(p, static_cast<int>(k), w * 4);
    device->unmap(tb);
    gfx::CommandBuffer* cb = device->acquireCommandBuffer();
    gfx::CopyPass* copy = gfx::beginCopyPass(cb);
    // The destination is row k only: offset (0, k), size w × 1.
    gfx::uploadToTexture(copy, {tb, 0, 0, 0}, {t, 0, 0, 0, k, 0, w, 1, 1});
    gfx::endCopyPass(copy);
    ASSERT_TRUE(device->submit(cb)) << device->error();
    // Queueing stays bounded even though nothing here waits.
    ASSERT_LE(device->impl().inFlight.size(), 16u);
  }
  // Released right after the last unwaited submit; the download below waits, so the check sees all
  // 64 copies.
  device->release(tb);
  const Bytes out = download(t, w, rows, 4);
  for (std::uint32_t k = 0; k < rows; ++k) {
    for (std::uint32_t x = 0; x < w * 4; ++x) ASSERT_EQ(out[k * w * 4 + x], k) << "row " << k << " byte " << x;
  }
}

TEST_F(Gfx, ReleaseRightAfterSubmitKeepsTheObjectsUntilTheGpuIsDone) {
  const std::uint32_t w = 8, h = 4;
  Bytes bytes(w * h * 4);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  gfx::Texture* source = texture(gfx::Format::r8g8b8a8_unorm, w, h, gfx::texture_usage::sampler);
  gfx::Texture* target = texture(gfx::Format::r8g8b8a8_unorm, w, h, gfx::texture_usage::color_target);
  // Default sampler state. The full-screen triangle samples each 8 × 4 texel at its centre, where
  // nearest and linear filtering give the same value, so the target must equal the source bytes
  // exactly.
  gfx::Sampler* sampler = device->createSampler({});
  // The 1 in the ShaderInfo declares the single sampler bound at slot 0 below.
  gfx::Pipeline* p = pipeline(kFullscreenVert, {kSampleFrag, gfx::ShaderStage::fragment, "main", 1, 0, 0, 0},
                              gfx::Format::r8g8b8a8_unorm);
  gfx::TransferBuffer* tb = device->createTransferBuffer(gfx::TransferUsage::upload, bytes.size());
  std::memcpy(device->map(tb, true), bytes.data(), bytes.size());
  gfx::CommandBuffer* cb = device->acquireCommandBuffer();
  gfx::CopyPass* copy = gfx::beginCopyPass(cb);
  gfx::uploadToTexture(copy, {tb, 0, 0, 0}, {source, 0, 0, 0, 0, 0, w, h, 1});
  gfx::endCopyPass(copy);
  gfx::ColorTarget ct{target, 0, 0, {}, gfx::LoadOp::clear, gfx::StoreOp::store};
  gfx::RenderPass* pass = gfx::beginRenderPass(cb, {&ct, 1}, nullptr);
  gfx::bindPipeline(pass, p);
  const gfx::TextureSamplerBinding binding{source, sampler};
  gfx::bindFragmentSamplers(pass, 0, {&binding, 1});
  gfx::drawPrimitives(pass, 3, 1, 0, 0);
  gfx::endRenderPass(pass);
  // Upload and draw go in one command buffer, and every object they use is released right after
  // the submit, before the GPU has run it.
  ASSERT_TRUE(device->submit(cb));
  device->release(tb);
  device->release(source);
  device->release(sampler);
  device->release(p);
  // download waits for its own copy. The bytes only match if the released source, sampler and
  // pipeline lived until the draw had run.
  EXPECT_EQ(download(target, w, h, 4), bytes);
}

// The command buffer completes before anything notices: the release itself finds
// the completion, and the object must still be destroyed exactly once.
TEST_F(Gfx, ReleaseAfterTheGpuFinishedButBeforeAnythingCollected) {
  // 4 × 4 × 4 = 64 bytes, so each round's 64-byte transfer buffer fills the whole texture.
  gfx::Texture* t = texture(gfx::Format::r8g8b8a8_unorm, 4, 4, gfx::texture_usage::sampler);
  for (int round = 0; round < 3; ++round) {
    gfx::TransferBuffer* tb = device->createTransferBuffer(gfx::TransferUsage::upload, 64);
    // Rounds 0, 1 and 2 fill every byte with the round number, so the texture must end up holding
    // 2s.
    std::memset(device->map(tb, true), round, 64);
    gfx::CommandBuffer* cb = device->acquireCommandBuffer();
    gfx::CopyPass* copy = gfx::beginCopyPass(cb);
    gfx::uploadToTexture(copy, {tb, 0, 0, 0}, {t, 0, 0, 0, 0, 0, 4, 4, 1});
    gfx::endCopyPass(copy);
    gfx::Fence* fence = device->submitAndAcquireFence(cb);
    ASSERT_TRUE(fence);
    // Busy-waits until the fence reports completion, so the release below finds finished work that
    // nothing has collected yet.
    while (!device->queryFence(fence)) {
    }
    device->release(tb);
    device->releaseFence(fence);
  }
  // Only the last round's value survives, so each round's copy must have run in full and in order.
  EXPECT_EQ(download(t, 4, 4, 4), Bytes(64, 2));
}

TEST_F(Gfx, AFenceIsPolledUntilItSignals) {
  gfx::Texture* t = texture(gfx::Format::r8g8b8a8_unorm, 64, 64, gfx::texture_usage::color_target);
  gfx::CommandBuffer* cb = device->acquireCommandBuffer();
  gfx::ColorTarget ct{t, 0, 0, {0.5f, 0, 0, 1}, gfx::LoadOp::clear, gfx::StoreOp::store};
  // A pass begun and ended with no draw still runs its clear load op, so the command buffer does
  // GPU work for the fence to track.
  gfx::endRenderPass(gfx::beginRenderPass(cb, {&ct, 1}, nullptr));
  gfx::Fence* fence = device->submitAndAcquireFence(cb);
  ASSERT_TRUE(fence);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls without blocking. The ten-second deadline keeps a fence that never signals from hanging
  // the test; the check after the loop then fails.
  while (!device->queryFence(fence) && std::chrono::steady_clock::now() < deadline) {
  }
  EXPECT_TRUE(device->queryFence(fence));
  device->releaseFence(fence);
  // A fence released before its command buffer completes is recycled later.
  cb = device->acquireCommandBuffer();
  gfx::endRenderPass(gfx::beginRenderPass(cb, {&ct, 1}, nullptr));
  // The fence is released at once, before its work can finish; TearDown's waitIdle then covers
  // this last submission.
  device->releaseFence(device->submitAndAcquireFence(cb));
}

TEST_F(Gfx, BlitIntoLayer37OfAnArrayScalesByTwoAndLeavesOtherLayersAlone) {
  const std::uint32_t layers = 40;
  gfx::Texture* array = texture(gfx::Format::r8g8b8a8_unorm, 8, 8, gfx::texture_usage::sampler, layers);
  // Only layers 36 to 38 are zeroed. The checks below read just those three, so the other layers
  // may hold anything.
  for (std::uint32_t l = 36; l <= 38; ++l) upload(array, Bytes(8 * 8 * 4, 0), 8, 8, l);
  gfx::Texture* source = texture(gfx::Format::r8g8b8a8_unorm, 4, 4, gfx::texture_usage::sampler);
  Bytes src(4 * 4 * 4);
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 0; x < 4; ++x) {
      std::uint8_t* p = &src[(y * 4 + x) * 4];
      // Red is 10 + column and green is 20 + row, so every destination pixel tells which source
      // texel it came from.
      p[0] = static_cast<std::uint8_t>(10 + x);
      p[1] = static_cast<std::uint8_t>(20 + y);
      p[2] = 7;
      p[3] = 255;
    }
  }
  upload(source, src, 4, 4);
  gfx::CommandBuffer* cb = device->acquireCommandBuffer();
  gfx::BlitInfo blit;
  blit.source = {source, 0, 0, 0, 0, 4, 4};
  // A 4 × 4 source blitted to an 8 × 8 region of layer 37 scales by two on each axis.
  blit.destination = {array, 0, 37, 0, 0, 8, 8};
  // Nearest filtering maps destination x to source x / 2. So x = 5 reads column 2 and must hold
  // red 12; linear filtering would blend neighbours.
  blit.filter = gfx::Filter::nearest;
  // The blit is recorded straight on the command buffer, outside any copy or render pass.
  gfx::blitTexture(cb, blit);
  finish(cb);
  const Bytes l37 = download(array, 8, 8, 4, 37);
  for (std::uint32_t y = 0; y < 8; ++y) {
    for (std::uint32_t x = 0; x < 8; ++x) {
      EXPECT_EQ(pixel(l37, 8, x, y),
                (std::array<std::uint8_t, 4>{std::uint8_t(10 + x / 2), std::uint8_t(20 + y / 2), 7, 255}))
          << x << "," << y;
    }
  }
  // The neighbouring layers must still be all zero: a blit writing to the wrong layer would show
  // up here.
  EXPECT_EQ(download(array, 8, 8, 4, 36), Bytes(8 * 8 * 4, 0));
  EXPECT_EQ(download(array, 8, 8, 4, 38), Bytes(8 * 8 * 4, 0));
}

TEST_F(Gfx, StorageBufferReadByTheFragmentShader) {
  const std::uint32_t w = 4;
  // Each word read in the CPU's little-endian byte order gives the texel bytes, low byte first.
  // 0xFF0000FF gives 255, 0, 0, 255, which is opaque red, and 0x80402010 gives 0x10, 0x20, 0x40,
  // 0x80.
  const std::uint32_t words[w] = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u, 0x80402010u};
  gfx::Buffer* buffer = device->createBuffer(gfx::buffer_usage::graphics_storage_read, sizeof words);
  gfx::TransferBuffer* tb = device->createTransferBuffer(gfx::TransferUsage::upload, sizeof words);
  std::memcpy(device->map(tb, true), words, sizeof words);
  gfx::Texture* target = texture(gfx::Format::r8g8b8a8_unorm, w, 1, gfx::texture_usage::color_target);
  // This ShaderInfo's 1 is in the storage-buffer count: one storage buffer, bound at slot 0 below.
  gfx::Pipeline* p = pipeline(kFullscreenVert, {kStorageFrag, gfx::ShaderStage::fragment, "main", 0, 0, 1, 0},
                              gfx::Format::r8g8b8a8_unorm);
  gfx::CommandBuffer* cb = device->acquireCommandBuffer();
  gfx::CopyPass* copy = gfx::beginCopyPass(cb);
  // The upload into the storage buffer comes in the same command buffer, ahead of the pass that
  // reads it.
  gfx::uploadToBuffer(copy, {tb, 0}, {buffer, 0, sizeof words});
  gfx::endCopyPass(copy);
  gfx::ColorTarget ct{target, 0, 0, {}, gfx::LoadOp::clear, gfx::StoreOp::store};
  gfx::RenderPass* pass = gfx::beginRenderPass(cb, {&ct, 1}, nullptr);
  gfx::bindPipeline(pass, p);
  gfx::Buffer* const bound[] = {buffer};
  gfx::bindFragmentStorageBuffers(pass, 0, bound);
  gfx::drawPrimitives(pass, 3, 1, 0, 0);
  gfx::endRenderPass(pass);
  finish(cb);
  Bytes want(sizeof words);
  std::memcpy(want.data(), words, sizeof words);  // unpackUnorm4x8 takes the low byte as red
  EXPECT_EQ(download(target, w, 1, 4), want);
}

// The plain depth protocol of the record rasteriser on an 8x8 scene: pass 1 draws
// colour where the op is not behind and marks 128; pass 2 stores depth where
// marked and clears the mark.
TEST_F(Gfx, StencilProtocolStoresDepthOnlyWhereAnOpDrewAndClearsItsMark) {
  // Prefers 24-bit depth with 8-bit stencil and falls back to 32-bit float depth with stencil when
  // the device cannot use it as a depth-stencil target. The protocol needs a stencil part either
  // way.
  const gfx::Format depthFormat =
      device->supportsFormat(gfx::Format::d24_unorm_s8_uint, gfx::TextureType::d2,
                             gfx::texture_usage::depth_stencil_target)
          ? gfx::Format::d24_unorm_s8_uint
          : gfx::Format::d32_float_s8_uint;
  const std::uint32_t n = 8;
  gfx::Texture* colour = texture(gfx::Format::r8g8b8a8_unorm, n, n, gfx::texture_usage::color_target);
  gfx::Texture* depth = texture(depthFormat, n, n, gfx::texture_usage::depth_stencil_target);
  const gfx::ShaderInfo frag{kColourFrag, gfx::ShaderStage::fragment, "main", 0, 0, 0, 1};

  // Stencil states apply to both faces; fail and depth-fail keep.
  auto depthStencil = [](bool write, gfx::CompareOp depth, gfx::StencilOp pass, gfx::CompareOp stencil) {
    gfx::DepthStencilState s;
    s.depthTest = true;
    s.depthWrite = write;
    s.depthCompare = depth;
    s.stencilTest = true;
    s.front = s.back = {gfx::StencilOp::keep, pass, gfx::StencilOp::keep, stencil};
    return s;
  };
  // Pass 1 tests depth without writing it. Where the quad is not behind, it draws colour and
  // replaces the stencil with the reference, 128.
  const gfx::DepthStencilState pass1 =
      depthStencil(false, gfx::CompareOp::less_or_equal, gfx::StencilOp::replace, gfx::CompareOp::always);
  // Pass 2 ignores depth order and writes depth only where the stencil equals 128, then zeroes it.
  // Together with pass 1, only pixels that pass 1 drew get their depth stored.
  const gfx::DepthStencilState pass2 =
      depthStencil(true, gfx::CompareOp::always, gfx::StencilOp::zero, gfx::CompareOp::equal);
  // Draws where the stencil equals the reference, at any depth.
  const gfx::DepthStencilState probe =
      depthStencil(false, gfx::CompareOp::always, gfx::StencilOp::keep, gfx::CompareOp::equal);
  // Write mask 0 keeps pass 2 from touching colour, so the colour target only shows passes 1 and
  // the probes.
  gfx::BlendState noColour;
  noColour.enableWriteMask = true;
  noColour.writeMask = 0;
  // All three pipelines share the quad vertex shader and the colour fragment shader. They differ
  // only in depth-stencil state, and for p2 in blend.
  gfx::Pipeline* p1 = pipeline(kQuadVert, frag, gfx::Format::r8g8b8a8_unorm, depthFormat, pass1);
  gfx::Pipeline* p2 = pipeline(kQuadVert, frag, gfx::Format::r8g8b8a8_unorm, depthFormat, pass2, noColour);
  gfx::Pipeline* pp = pipeline(kQuadVert, frag, gfx::Format::r8g8b8a8_unorm, depthFormat, probe);

  gfx::CommandBuffer* cb = device->acquireCommandBuffer();
  gfx::ColorTarget ct{colour, 0, 0, {0, 0, 0, 1}, gfx::LoadOp::clear, gfx::StoreOp::store};
  // Depth clears to 1.0 and stencil to 0, so a first draw at any depth up to 1.0 passes pass 1's
  // less-or-equal test.
  gfx::DepthStencilTarget dt{depth, 1.0f, 0, gfx::LoadOp::clear, gfx::StoreOp::store, gfx::LoadOp::clear,
                             gfx::StoreOp::store};
  gfx::RenderPass* pass = gfx::beginRenderPass(cb, {&ct, 1}, &dt);
  struct Quad {
    float x0, x1, depth;
    float r, g, b;
  };
  // Columns are 0.25 clip units wide; rows 0..6 hold the scene (clip y from -0.75 up to 1).
  const Quad quads[] = {
      {-1.0f, 0.5f, 0.5f, 1, 0, 0},   // columns 0..5, near: red
      {-0.5f, 1.0f, 0.7f, 0, 1, 0},   // columns 2..7, farther: only 6..7 show green
      {-1.0f, 1.0f, 0.6f, 0, 0, 1},   // all columns: shows where 0.7 was stored (6..7)
  };
  // Each quad goes through pass 1 and then pass 2 with the same pushed rectangle and colour before
  // the next quad is drawn.
  for (const Quad& q : quads) {
    const float vu[8] = {q.x0, -0.75f, q.x1, 1.0f, q.depth, 0, 0, 0};
    const float fu[4] = {q.r, q.g, q.b, 1};
    gfx::pushVertexUniform(cb, 0, vu, sizeof vu);
    gfx::pushFragmentUniform(cb, 0, fu, sizeof fu);
    // Set before each quad because the probes below change the reference.
    gfx::setStencilReference(pass, 128);
    gfx::bindPipeline(pass, p1);
    // Trace: red, at depth 0.5, marks and stores columns 0..5. Green at 0.7 fails depth on 2..5,
    // whose stencil is kept at 0, and marks 6..7, where 0.7 is stored. Blue at 0.6 fails on 0..5
    // and passes on 6..7. The scene rows end red, red, red, red, red, red, blue, blue.
    gfx::drawPrimitives(pass, 6, 1, 0, 0);
    gfx::bindPipeline(pass, p2);
    gfx::drawPrimitives(pass, 6, 1, 0, 0);
  }
  // Bottom row: white where the stencil is 0 (everywhere, if every mark was cleared);
  // then nothing may draw with reference 128.
  const float bottom[8] = {-1.0f, -1.0f, 1.0f, -0.75f, 0.9f, 0, 0, 0};
  const float white[4] = {1, 1, 1, 1};
  const float yellow[4] = {1, 1, 0, 1};
  gfx::pushVertexUniform(cb, 0, bottom, sizeof bottom);
  gfx::pushFragmentUniform(cb, 0, white, sizeof white);
  gfx::bindPipeline(pass, pp);
  // The probe writes no depth and tests depth with always. The bottom row was never drawn by the
  // scene, so its stencil is 0 and all of it turns white.
  gfx::setStencilReference(pass, 0);
  gfx::drawPrimitives(pass, 6, 1, 0, 0);
  const float all[8] = {-1.0f, -1.0f, 1.0f, 1.0f, 0.9f, 0, 0, 0};
  gfx::pushVertexUniform(cb, 0, all, sizeof all);
  gfx::pushFragmentUniform(cb, 0, yellow, sizeof yellow);
  gfx::setStencilReference(pass, 128);
  // Full-screen yellow at reference 128 draws wherever any mark survived. The expected picture has
  // no yellow, so every pass 2 must have cleared its mark.
  gfx::drawPrimitives(pass, 6, 1, 0, 0);
  gfx::endRenderPass(pass);
  finish(cb);

  const Bytes out = download(colour, n, n, 4);
  const std::array<std::uint8_t, 4> red{255, 0, 0, 255}, blue{0, 0, 255, 255}, whitePx{255, 255, 255, 255};
  for (std::uint32_t y = 0; y < n; ++y) {
    for (std::uint32_t x = 0; x < n; ++x) {
      // Clip space is y-up, so the row drawn from clip y -1 to -0.75 is the last row, y = 7.
      const auto want = y == 7 ? whitePx : (x < 6 ? red : blue);
      EXPECT_EQ(pixel(out, n, x, y), want) << x << "," << y;
    }
  }
}


TEST_F(Gfx, VertexBuffersAndBothIndexSizes) {
  struct Vertex {
    float x, y;
    std::uint8_t rgba[4];
  };
  // Two floats then four bytes: 12 bytes with no padding, which the stride and the attribute
  // offsets 0 and 8 below rely on.
  static_assert(sizeof(Vertex) == 12);
  const Vertex vertices[8] = {
      {-1, -1, {10, 20, 30, 255}}, {0, -1, {10, 20, 30, 255}}, {0, 1, {10, 20, 30, 255}}, {-1, 1, {10, 20, 30, 255}},
      {0, -1, {200, 100, 0, 255}}, {1, -1, {200, 100, 0, 255}}, {1, 1, {200, 100, 0, 255}}, {0, 1, {200, 100, 0, 255}},
  };
  const std::uint32_t index32[6] = {0, 1, 2, 0, 2, 3};
  const std::uint16_t index16[6] = {0, 1, 2, 0, 2, 3};
  gfx::Buffer* vb = device->createBuffer(gfx::buffer_usage::vertex, sizeof vertices);
  gfx::Buffer* ib32 = device->createBuffer(gfx::buffer_usage::index, sizeof index32);
  gfx::Buffer* ib16 = device->createBuffer(gfx::buffer_usage::index, sizeof index16);
  // 8 × 12 + 6 × 4 + 6 × 2 = 96 + 24 + 12 = 132 bytes in one transfer buffer. The copies below
  // take the index data from offsets 96 and 120.
  const std::uint32_t total = sizeof vertices + sizeof index32 + sizeof index16;
  gfx::TransferBuffer* tb = device->createTransferBuffer(gfx::TransferUsage::upload, total);
  auto* p = static_cast<std::uint8_t*>(device->map(tb, true));
  std::memcpy(p, vertices, sizeof vertices);
  std::memcpy(p + sizeof vertices, index32, sizeof index32);
  std::memcpy(p + sizeof vertices + sizeof index32, index16, sizeof index16);

  gfx::Shader* vs = device->createShader({kVertexColourVert, gfx::ShaderStage::vertex});
  gfx::Shader* fs = device->createShader({kVertexColourFrag, gfx::ShaderStage::fragment});
  gfx::PipelineInfo info;
  info.vertex = vs;
  info.fragment = fs;
  info.vertexInput.buffers = {{0, sizeof(Vertex), false}};
  // Position is two floats at offset 0. Colour is four unsigned bytes at offset 8, read as
  // normalized, so byte 10 becomes 10/255 and round-trips to 10.
  info.vertexInput.attributes = {{0, 0, gfx::VertexFormat::float2, 0}, {1, 0, gfx::VertexFormat::ubyte4_norm, 8}};
  info.colorTargets = {{gfx::Format::r8g8b8a8_unorm, {}}};
  gfx::Pipeline* pipeline = device->createPipeline(info);
  ASSERT_TRUE(pipeline) << device->error();
  device->release(vs);
  device->release(fs);

  gfx::Texture* target = texture(gfx::Format::r8g8b8a8_unorm, 4, 4, gfx::texture_usage::color_target);
  gfx::CommandBuffer* cb = device->acquireCommandBuffer();
  gfx::CopyPass* copy = gfx::beginCopyPass(cb);
  gfx::uploadToBuffer(copy, {tb, 0}, {vb, 0, sizeof vertices});
  gfx::uploadToBuffer(copy, {tb, sizeof vertices}, {ib32, 0, sizeof index32});
  gfx::uploadToBuffer(copy, {tb, sizeof vertices + sizeof index32}, {ib16, 0, sizeof index16});
  gfx::endCopyPass(copy);
  gfx::ColorTarget ct{target, 0, 0, {0, 0, 0, 1}, gfx::LoadOp::clear, gfx::StoreOp::store};
  gfx::RenderPass* pass = gfx::beginRenderPass(cb, {&ct, 1}, nullptr);
  gfx::bindPipeline(pass, pipeline);
  const gfx::BufferBinding vertexBinding{vb, 0};
  gfx::bindVertexBuffers(pass, 0, {&vertexBinding, 1});
  gfx::bindIndexBuffer(pass, {ib32, 0}, gfx::IndexSize::u32);
  // The 32-bit indices draw vertices 0..3, the left quad at x -1..0, which covers pixel columns 0
  // and 1.
  gfx::drawIndexedPrimitives(pass, 6, 1, 0, 0, 0);
  gfx::bindIndexBuffer(pass, {ib16, 0}, gfx::IndexSize::u16);
  // Same indices, now 16-bit; the fourth argument adds 4 to each index, so vertices 4..7 draw the
  // right quad.
  gfx::drawIndexedPrimitives(pass, 6, 1, 0, 4, 0);  // the right quad through a vertex offset
  gfx::endRenderPass(pass);
  finish(cb);
  const Bytes out = download(target, 4, 4, 4);
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 0; x < 4; ++x) {
      EXPECT_EQ(pixel(out, 4, x, y),
                x < 2 ? (std::array<std::uint8_t, 4>{10, 20, 30, 255}) : (std::array<std::uint8_t, 4>{200, 100, 0, 255}))
          << x << "," << y;
    }
  }
  device->release(tb);
}

TEST_F(Gfx, CopiesBetweenTexturesAndBetweenBuffers) {
  const std::uint32_t n = 8;
  Bytes pattern(n * n * 4);
  for (std::uint32_t i = 0; i < n * n; ++i) {
    pattern[i * 4] = static_cast<std::uint8_t>(i);
    // Red holds the texel number i and green holds 100 + column, so each texel's source can be
    // read back from its colour.
    pattern[i * 4 + 1] = static_cast<std::uint8_t>(100 + i % n);
    pattern[i * 4 + 2] = 1;
    pattern[i * 4 + 3] = 2;
  }
  gfx::Texture* a = texture(gfx::Format::r8g8b8a8_unorm, n, n, gfx::texture_usage::sampler);
  gfx::Texture* b = texture(gfx::Format::r8g8b8a8_unorm, n, n, gfx::texture_usage::sampler);
  upload(a, pattern, n, n);
  upload(b, Bytes(n * n * 4, 0), n, n);
  const std::uint32_t words[4] = {0x11111111u, 0x22222222u, 0x33333333u, 0x44444444u};
  gfx::Buffer* x = device->createBuffer(gfx::buffer_usage::graphics_storage_read, sizeof words);
  gfx::Buffer* y = device->createBuffer(gfx::buffer_usage::graphics_storage_read, 8);
  gfx::TransferBuffer* up = device->createTransferBuffer(gfx::TransferUsage::upload, sizeof words);
  gfx::TransferBuffer* down = device->createTransferBuffer(gfx::TransferUsage::download, 8);
  std::memcpy(device->map(up, true), words, sizeof words);

  gfx::CommandBuffer* cb = device->acquireCommandBuffer();
  gfx::CopyPass* copy = gfx::beginCopyPass(cb);
  // Copies a 3 × 2 block from a at (2, 3) to b at (5, 1). For example, b(6, 2) gets a(3, 4), which
  // is texel 35: red 35, green 103.
  gfx::copyTextureToTexture(copy, {a, 0, 0, 2, 3, 0}, {b, 0, 0, 5, 1, 0}, 3, 2, 1);
  // The source 0..1 and destination 6..7 do not overlap, so the copy inside one texture is well
  // defined.
  gfx::copyTextureToTexture(copy, {a, 0, 0, 0, 0, 0}, {a, 0, 0, 6, 6, 0}, 2, 2, 1);  // within one texture
  gfx::uploadToBuffer(copy, {up, 0}, {x, 0, sizeof words});
  // Offset 4 with size 8 takes the second and third words, 0x22222222 and 0x33333333.
  gfx::copyBufferToBuffer(copy, {x, 4, 8}, {y, 0, 8});
  // Upload, buffer copy and download sit in one copy pass, and the expected values hold only if
  // they run in that order.
  gfx::downloadFromBuffer(copy, {y, 0, 8}, {down, 0});
  gfx::endCopyPass(copy);
  finish(cb);

  const Bytes outB = download(b, n, n, 4);
  for (std::uint32_t yy = 0; yy < n; ++yy) {
    for (std::uint32_t xx = 0; xx < n; ++xx) {
      const bool inside = xx >= 5 && xx < 8 && yy >= 1 && yy < 3;
      // Computed for every pixel, but used only when inside; for outside pixels the unsigned
      // result wraps and is never indexed.
      const std::uint32_t from = ((yy - 1 + 3) * n + (xx - 5 + 2)) * 4;
      const std::array<std::uint8_t, 4> want =
          inside ? std::array<std::uint8_t, 4>{pattern[from], pattern[from + 1], pattern[from + 2], pattern[from + 3]}
                 : std::array<std::uint8_t, 4>{0, 0, 0, 0};
      EXPECT_EQ(pixel(outB, n, xx, yy), want) << xx << "," << yy;
    }
  }
  const Bytes outA = download(a, n, n, 4);
  for (std::uint32_t yy = 6; yy < 8; ++yy) {
    for (std::uint32_t xx = 6; xx < 8; ++xx) {
      EXPECT_EQ(pixel(outA, n, xx, yy), pixel(pattern, n, xx - 6, yy - 6));
    }
  }
  std::uint32_t got[2];
  std::memcpy(got, device->map(down, false), 8);
  EXPECT_EQ(got[0], 0x22222222u);
  EXPECT_EQ(got[1], 0x33333333u);
  device->release(up);
  device->release(down);
}

TEST_F(Gfx, RenderPassesIntoArrayLayersAndAnR8G8Target) {
  gfx::Texture* array = texture(gfx::Format::r8g8b8a8_unorm, 4, 4,
                                gfx::texture_usage::sampler | gfx::texture_usage::color_target, 3);
  gfx::Texture* rg = texture(gfx::Format::r8g8_unorm, 4, 4, gfx::texture_usage::sampler | gfx::texture_usage::color_target);
  gfx::Pipeline* p = pipeline(kFullscreenVert, {kColourFrag, gfx::ShaderStage::fragment, "main", 0, 0, 0, 1},
                              gfx::Format::r8g8_unorm);
  gfx::CommandBuffer* cb = device->acquireCommandBuffer();
  for (std::uint32_t layer = 0; layer < 3; ++layer) {
    // Layers 0, 1 and 2 clear to grey 0, 40 and 80 with a pass that draws nothing. One command
    // buffer thus holds render passes into three layers of one array.
    const float v = static_cast<float>(layer * 40) / 255.0f;
    gfx::ColorTarget ct{array, 0, layer, {v, v, v, 1}, gfx::LoadOp::clear, gfx::StoreOp::store};
    gfx::endRenderPass(gfx::beginRenderPass(cb, {&ct, 1}, nullptr));
  }
  // The target has only red and green, so 51 and 102 are stored and blue and alpha are dropped, 2
  // bytes per texel.
  const float colour[4] = {51 / 255.0f, 102 / 255.0f, 0, 1};
  gfx::pushFragmentUniform(cb, 0, colour, sizeof colour);
  gfx::ColorTarget ct{rg, 0, 0, {}, gfx::LoadOp::clear, gfx::StoreOp::store};
  gfx::RenderPass* pass = gfx::beginRenderPass(cb, {&ct, 1}, nullptr);
  gfx::bindPipeline(pass, p);
  gfx::drawPrimitives(pass, 3, 1, 0, 0);
  gfx::endRenderPass(pass);
  finish(cb);
  for (std::uint32_t layer = 0; layer < 3; ++layer) {
    const Bytes out = download(array, 4, 4, 4, layer);
    const std::uint8_t v = static_cast<std::uint8_t>(layer * 40);
    EXPECT_EQ(pixel(out, 4, 3, 3), (std::array<std::uint8_t, 4>{v, v, v, 255})) << layer;
  }
  Bytes want(4 * 4 * 2);
  for (std::size_t i = 0; i < want.size(); i += 2) {
    want[i] = 51;
    want[i + 1] = 102;
  }
  EXPECT_EQ(download(rg, 4, 4, 2), want);
}

TEST_F(Gfx, RefusalsLeaveAnErrorText) {
  EXPECT_FALSE(device->createTexture({gfx::TextureType::d2, gfx::Format::r8g8_unorm, gfx::texture_usage::sampler,
                                      0, 4, 1, 1}));
  // A width of 0 is refused; the error text names the size, which contains 0x4.
  EXPECT_NE(device->error().find("0x4"), std::string::npos) << device->error();
  EXPECT_FALSE(device->createBuffer(gfx::buffer_usage::vertex, 0));
  EXPECT_FALSE(device->error().empty());
  const std::uint32_t notSpirv[] = {1, 2, 3};
  EXPECT_FALSE(device->createShader({notSpirv, gfx::ShaderStage::vertex}));
  EXPECT_NE(device->error().find("SPIR-V"), std::string::npos);

  // A submission with an open pass is refused and the command buffer is gone.
  gfx::Texture* t = texture(gfx::Format::r8g8b8a8_unorm, 4, 4, gfx::texture_usage::color_target);
  gfx::CommandBuffer* cb = device->acquireCommandBuffer();
  gfx::ColorTarget ct{t, 0, 0, {}, gfx::LoadOp::clear, gfx::StoreOp::store};
  // The pass is left open on purpose. The refused submit below must not leave cb usable, so cb is
  // acquired anew before the next use.
  ASSERT_TRUE(gfx::beginRenderPass(cb, {&ct, 1}, nullptr));
  EXPECT_FALSE(device->submit(cb));
  EXPECT_EQ(device->error(), "submit with an open render pass");

  // An upload outside the texture is refused with both sizes named.
  gfx::TransferBuffer* tb = device->createTransferBuffer(gfx::TransferUsage::upload, 64);
  cb = device->acquireCommandBuffer();
  gfx::CopyPass* copy = gfx::beginCopyPass(cb);
  // The 4 × 4 region at (2, 2) reaches (6, 6) in a 4 × 4 texture. The refusal is reported while
  // recording, and the command buffer still submits afterwards.
  gfx::uploadToTexture(copy, {tb, 0, 0, 0}, {t, 0, 0, 2, 2, 0, 4, 4, 1});
  gfx::endCopyPass(copy);
  EXPECT_NE(device->error().find("outside the 4x4 texture"), std::string::npos) << device->error();
  EXPECT_TRUE(device->submit(cb));
}

TEST_F(Gfx, SmallObjectsShareMemoryBlocks) {
  std::vector<gfx::Texture*> textures;
  // 50 textures of 16 × 16 × 4 = 1024 bytes and 50 buffers of 256 bytes. Each object getting its
  // own allocation would take about a hundred blocks.
  for (int i = 0; i < 50; ++i) textures.push_back(texture(gfx::Format::r8g8b8a8_unorm, 16, 16, gfx::texture_usage::sampler));
  std::vector<gfx::Buffer*> buffers;
  for (int i = 0; i < 50; ++i) buffers.push_back(device->createBuffer(gfx::buffer_usage::vertex, 256));
  // One block for the images, one for the buffers (and the setup layouts need none).
  EXPECT_LE(device->memoryBlocks(), 3u);
  for (auto* t : textures) device->release(t);
  for (auto* b : buffers) device->release(b);
}

}  // namespace

namespace gfx_internal_check {

// The counter that every test above checks must see a real validation error.
TEST_F(Gfx, TheValidationCounterSeesAnError) {
  // Reaches the Vulkan handles underneath, so the test can make a call that the gfx layer would
  // not make.
  gfx::Device::Impl& impl = device->impl();
  // Anisotropy is enabled while the device feature is off, which the validation layer reports as
  // an error.
  VkSamplerCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  ci.anisotropyEnable = VK_TRUE;  // the feature was not enabled
  ci.maxAnisotropy = 4.0f;
  VkSampler sampler = VK_NULL_HANDLE;
  // The driver may still create the sampler. It is destroyed only if it was created, so nothing
  // outlives the device.
  if (vkCreateSampler(impl.device, &ci, nullptr, &sampler) == VK_SUCCESS) vkDestroySampler(impl.device, sampler, nullptr);
  EXPECT_GE(device->validationErrors(), 1u);
  // Resets the counter so that TearDown's zero check does not fail this test for the error it
  // caused on purpose.
  impl.validationErrors = 0;
}

}  // namespace gfx_internal_check

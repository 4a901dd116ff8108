// Records re-rendered by the record shaders at scale 1 against the VRAM the GPU
// chip drew from the same GP0 words: every primitive kind, texture depth, blend
// mode, mask mode and transfer must come out bit for bit the same. Runs on
// lavapipe with the validation layer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/psx/gpu/gpu_device.h"
#include "runtime/psx/render/record_rasterizer.h"
#include "tests/runtime/psx/render/render_support.h"

namespace psx::render {
namespace {

using psx::gpu::GpuDevice;
using psx::gpu::RecordPlanner;
using psx::present::FrameRecord;
using testing::RenderEnv;

// Renders each case's GP0 words twice, once through the GpuDevice chip model and once through the
// planner and rasterizer from the record the chip sealed, then compares the two 1024x512 halfword
// VRAM images. Packing helpers build GP0 words, setUp seeds VRAM with pseudo-random pictures,
// texels and CLUTs, and pictureOf reads the rasterizer's image back. The fixture's draw uploads
// the chip's starting VRAM and then executes the record's plan in the same command buffer. Later
// tests check worked blend values, outline-atlas sampling at scale 2 and depth-tested ordering.
constexpr std::uint32_t xy(int x, int y) {
  return (static_cast<std::uint32_t>(y) << 16) | (static_cast<std::uint32_t>(x) & 0xFFFF);
}
// Packs u into bits 0 to 7, v into bits 8 to 15 and the CLUT or page word into the top half. For
// example, uvw(200, 0, page(0, 0)) gives (8 << 16) | 200.
constexpr std::uint32_t uvw(int u, int v, std::uint32_t high) {
  return (high << 16) | (static_cast<std::uint32_t>(v) << 8) | static_cast<std::uint32_t>(u);
}
// The CLUT x goes in 16-halfword units into bits 0 to 5 and y from bit 6 up, so clutWord(0, 500)
// is 32000.
constexpr std::uint32_t clutWord(int x, int y) { return static_cast<std::uint32_t>((y << 6) | (x >> 4)); }
// Texture page word: page (512, 0), blend mode, depth.
constexpr std::uint32_t page(int blend, int depth) { return 8u | (static_cast<std::uint32_t>(blend) << 5) | (static_cast<std::uint32_t>(depth) << 7); }
// A GP0 0xE1 draw-mode word: the page bits, dithering at bit 9 and the texture x and y flips at
// bits 12 and 13.
constexpr std::uint32_t drawMode(int blend, int depth, bool dither = false, bool flipX = false, bool flipY = false) {
  return 0xE1000000u | page(blend, depth) | (dither ? 1u << 9 : 0u) | (flipX ? 1u << 12 : 0u) | (flipY ? 1u << 13 : 0u);
}

// These match the CLUT rows setUp uploads: 16 entries on row 500 for 4-bit texels and 256 entries
// on row 501 for 8-bit texels.
constexpr std::uint32_t kClut4 = clutWord(0, 500);
constexpr std::uint32_t kClut8 = clutWord(0, 501);

struct Case {
  const char* name;
  std::vector<std::uint32_t> words;
};

// A linear congruential generator, so a given seed always yields the same picture. Bits 13 to 28
// form each halfword, so the mask bit 15 varies too. With holes, the roughly 1 in 16 words whose
// top four bits are zero become 0.
std::vector<std::uint16_t> noise(std::size_t count, std::uint32_t seed, bool holes) {
  std::vector<std::uint16_t> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    seed = seed * 1664525u + 1013904223u;
    auto w = static_cast<std::uint16_t>(seed >> 13);
    if (holes && (seed >> 28) == 0) w = 0;  // transparent texels
    out[i] = w;
  }
  return out;
}

// Sends GP0 0xA0 (CPU to VRAM) with the position and size, then two pixels per word with the low
// halfword first. For an odd count, the last word's high half is padded with 0.
void upload(GpuDevice& gpu, int x, int y, int w, int h, const std::vector<std::uint16_t>& pixels) {
  gpu.gp0(0xA0000000, {});
  gpu.gp0(xy(x, y), {});
  gpu.gp0(xy(w, h), {});
  // i + 1 < size + 1 is the same test as i < size, so a final lone pixel is still sent.
  for (std::size_t i = 0; i + 1 < pixels.size() + 1; i += 2) {
    const std::uint32_t lo = pixels[i], hi = i + 1 < pixels.size() ? pixels[i + 1] : 0;
    gpu.gp0(lo | (hi << 16), {});
  }
}

// A background with mask bits, a texture page with transparent texels and two CLUTs.
void setUp(GpuDevice& gpu) {
  // The 320x240 background and the 256x256 texture page at x 512 use different seeds, and only the
  // texture gets holes.
  upload(gpu, 0, 0, 320, 240, noise(320 * 240, 7, false));
  upload(gpu, 512, 0, 256, 256, noise(256 * 256, 11, true));
  upload(gpu, 0, 500, 16, 1, noise(16, 13, true));
  upload(gpu, 0, 501, 256, 1, noise(256, 17, true));
  // Resets the drawing area to (0, 0) through (319, 239), with y from bit 10 and x in bits 0 to 9.
  // It also clears the drawing offset, the mask settings and the texture window, so every case
  // starts from the same state.
  for (std::uint32_t w : {0xE3000000u, 0xE4000000u | (239u << 10) | 319u, 0xE5000000u, 0xE6000000u, 0xE2000000u}) {
    gpu.gp0(w, {});
  }
}

// Each case is the GP0 words that follow setUp. The table is built once, on first call.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"flat triangle", {drawMode(0, 0), 0x2040A0F0, xy(10, 12), xy(200, 40), xy(60, 190)}},
      {"flat quad", {0x28123456, xy(30, 30), xy(290, 20), xy(20, 220), xy(300, 230)}},
      {"gouraud triangle", {0x30FF0000, xy(5, 5), 0x0000FF00, xy(300, 50), 0x000000FF, xy(100, 235)}},
      {"gouraud quad", {0x38FF00FF, xy(40, 10), 0x0000FFFF, xy(280, 30), 0x00FFFF00, xy(10, 200), 0x00808080, xy(310, 210)}},
      {"4-bit textured quad, modulated",
       {0x2C808080, xy(20, 20), uvw(0, 0, kClut4), xy(220, 20), uvw(200, 0, page(0, 0)), xy(20, 200),
        uvw(0, 180, 0), xy(220, 200), uvw(200, 180, 0)}},
      {"8-bit textured triangle, raw",
       {0x25FFFFFF, xy(50, 10), uvw(3, 7, kClut8), xy(290, 90), uvw(250, 60, page(0, 1)), xy(80, 230),
        uvw(30, 240, 0)}},
      {"15-bit textured quad, rotated",
       {0x2D000000, xy(160, 5), uvw(10, 10, 0), xy(310, 120), uvw(240, 10, page(0, 2)), xy(10, 120),
        uvw(10, 240, 0), xy(160, 235), uvw(240, 240, 0)}},
      {"gouraud textured triangle",
       {0x34FF4020, xy(10, 10), uvw(0, 0, kClut8), 0x0020FF40, xy(310, 20), uvw(255, 0, page(0, 1)), 0x004020FF,
        xy(150, 230), uvw(128, 255, 0)}},
      {"blend 0 average", {drawMode(0, 0), 0x22F0F0F0, xy(0, 0), xy(319, 0), xy(0, 239)}},
      {"blend 1 add", {0x2A3060F0, xy(10, 10), xy(300, 10), xy(10, 230), xy(300, 230)}},
      {"blend 1 add, from the packet's page", {0x26FFFFFF, xy(10, 10), uvw(0, 0, kClut4), xy(300, 10),
        uvw(255, 0, page(1, 0)), xy(10, 230), uvw(0, 255, 0)}},
      {"blend 2 subtract", {drawMode(2, 0), 0x22406080, xy(0, 0), xy(319, 120), xy(40, 239)}},
      {"blend 3 quarter", {drawMode(3, 0), 0x32FFFFFF, xy(0, 0), 0x32000000, xy(319, 0), 0x32808080, xy(160, 239)}},
      {"semi-transparent 15-bit sprite", {drawMode(0, 2), 0x66808080, xy(30, 40), uvw(0, 0, 0), xy(200, 150)}},
      {"mask set", {0xE6000001, 0x28FFFFFF, xy(0, 0), xy(100, 0), xy(0, 100), xy(100, 100)}},
      {"mask check", {0xE6000002, 0x28FF00FF, xy(0, 0), xy(319, 0), xy(0, 239), xy(319, 239)}},
      {"mask set and check, textured",
       {0xE6000003, 0x2D808080, xy(0, 0), uvw(0, 0, kClut4), xy(319, 0), uvw(255, 0, page(0, 0)), xy(0, 239),
        uvw(0, 255, 0), xy(319, 239), uvw(255, 255, 0)}},
      {"dithering on, flat and raw", {drawMode(0, 2, true), 0x28335577, xy(0, 0), xy(160, 0), xy(0, 120), xy(160, 120),
        0x65000000, xy(170, 10), uvw(5, 5, 0), xy(120, 200)}},
      {"texture window",
       {0xE2000000u | 0x1Fu | (0x1Cu << 5) | (0x04u << 10) | (0x08u << 15), 0x2C808080, xy(10, 10),
        uvw(0, 0, kClut8), xy(300, 10), uvw(255, 0, page(0, 1)), xy(10, 230), uvw(0, 255, 0), xy(300, 230),
        uvw(255, 255, 0)}},
      {"monochrome rectangles", {0x60102030, xy(-10, 5), xy(100, 50), 0x68FFFFFF, xy(7, 9), 0x70800000, xy(150, 100),
        0x7800FF00, xy(310, 230)}},
      {"textured sprites", {drawMode(0, 0), 0x64808080, xy(3, 4), uvw(250, 10, kClut4), xy(120, 70), drawMode(0, 1),
        0x7D000000, xy(200, 200), uvw(17, 33, kClut8), drawMode(0, 2), 0x75000000, xy(250, 20), uvw(1, 1, 0)}},
      {"flipped sprites", {drawMode(0, 1, false, true, false), 0x64808080, xy(10, 10), uvw(20, 30, kClut8), xy(100, 80),
        drawMode(0, 1, false, false, true), 0x65000000, xy(150, 10), uvw(3, 250, kClut8), xy(100, 100),
        drawMode(0, 2, false, true, true), 0x65000000, xy(10, 120), uvw(0, 0, 0), xy(60, 60)}},
      {"lines", {0x40FFFFFF, xy(0, 0), xy(319, 239), 0x4000FF00, xy(300, 5), xy(5, 200), 0x50FF0000, xy(10, 230),
        0x000000FF, xy(310, 3), 0x42808080, xy(160, 0), xy(160, 239)}},
      {"poly-line", {0x48FFFF00, xy(10, 10), xy(100, 50), xy(50, 200), xy(300, 100), 0x55555555}},
      {"fill, copy and upload", {0x02112233, xy(16, 16), xy(64, 40), 0x80000000, xy(0, 0), xy(200, 100), xy(60, 50),
        0xE6000002, 0x80000000, xy(100, 100), xy(20, 150), xy(80, 60)}},
      {"overlapping copy", {0x80000000, xy(10, 10), xy(14, 12), xy(100, 80)}},
      {"drawing offset and area", {0xE3000000u | (20u << 10) | 30u, 0xE4000000u | (200u << 10) | 250u,
        0xE5000000u | (7u << 11) | 9u, 0x30FF0000, xy(0, 0), 0x0000FF00, xy(290, 20), 0x000000FF, xy(30, 230)}},
  };
  return all;
}

// Downloads the whole picture at scale 1 and joins each little-endian byte pair into a halfword.
// If the mapping fails, it returns an empty vector, which the callers' size checks then catch.
std::vector<std::uint16_t> pictureOf(RecordRasterizer& rasterizer) {
  RecordPicture whole{rasterizer.image().picture, {0, 0, 1024, 512}, {0, 0, 1024, 512}, 1};
  MappedTransfer mapped = rasterizer.download(whole);
  std::vector<std::uint16_t> out;
  if (!mapped) return out;
  out.resize(1024 * 512);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint16_t>(mapped.data()[2 * i] | (mapped.data()[2 * i + 1] << 8));
  return out;
}

// Counts the halfwords that differ and describes the first one, giving x as i % 1024 and y as i /
// 1024. got must be at least as long as want.
std::size_t mismatches(std::span<const std::uint16_t> got, std::span<const std::uint16_t> want, std::string* first) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (got[i] == want[i]) continue;
    // n++ == 0 holds only on the first mismatch, so later ones do not overwrite the message.
    if (n++ == 0) {
      *first = "first at (" + std::to_string(i % 1024) + ", " + std::to_string(i / 1024) + "): record " +
               std::to_string(got[i]) + ", chip " + std::to_string(want[i]);
    }
  }
  return n;
}

class RecordRaster : public ::testing::Test {
 protected:
  // The device must be brought up before the rasterizer is built on it, and the image starts at
  // scale 1.
  void SetUp() override {
    device.bringUp();
    rasterizer = std::make_unique<RecordRasterizer>(device);
    rasterizer->ensureImage(1);
  }

  // Seeds the record image with before and draws the record over it.
  std::vector<std::uint16_t> draw(std::span<const std::uint16_t> before, const FrameRecord& record) {
    // The upload of before and the record's plan go into one command buffer, so the record draws
    // over the seeded picture in order before a single submit.
    gfx::CommandBuffer* commands = device.acquire();
    rasterizer->execute(commands, planner.planVramUpload(before, 1, {}), false);
    rasterizer->execute(commands, planner.plan(record, 1, {}, std::nullopt, false, nullptr), false);
    EXPECT_TRUE(device.submit(commands, "record test"));
    return pictureOf(*rasterizer);
  }

  RenderEnv env;
  RenderDevice device;
  std::unique_ptr<RecordRasterizer> rasterizer;
  RecordPlanner planner;
};

// For each case, a fresh chip is set up, its record is sealed once to drop the setup, and VRAM is
// snapshotted. The case's words are then fed in and a second record is sealed. Validation errors
// are checked once, after all cases.
TEST_F(RecordRaster, EveryPrimitiveKindMatchesTheChipBitForBit) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    GpuDevice gpu;
    setUp(gpu);
    FrameRecord seed;
    // The setup reaches the rasterizer through before, not through this discarded record.
    gpu.sealRecord(seed);
    const std::vector<std::uint16_t> before(gpu.vram().begin(), gpu.vram().end());
    for (std::uint32_t w : c.words) gpu.gp0(w, {});
    FrameRecord record;
    gpu.sealRecord(record);
    ASSERT_TRUE(record.intact);
    ASSERT_FALSE(record.entries.empty());
    const std::vector<std::uint16_t> want(gpu.vram().begin(), gpu.vram().end());
    // A case that leaves VRAM unchanged would pass without testing anything.
    ASSERT_NE(before, want) << "the case draws nothing";
    const std::vector<std::uint16_t> got = draw(before, record);
    ASSERT_EQ(got.size(), want.size());
    std::string first;
    EXPECT_EQ(mismatches(got, want, &first), 0u) << first;
  }
  EXPECT_EQ(device.gpu().validationErrors(), 0u) << device.gpu().lastValidationError();
}

// Values worked out from the console's blending rules.
TEST_F(RecordRaster, BlendingAndMaskBitsFollowTheConsoleRules) {
  struct Blend {
    const char* name;
    std::uint16_t under;
    std::uint32_t mode;
    std::uint32_t colour;  // 0xBBGGRR of an untextured semi-transparent quad
    bool maskSet;
    std::uint16_t want;
  };
  // In the mask case, 0x000808 gives red and green of 8 >> 3 = 1, which adds over black to 0x0021.
  // Mask set then adds bit 15, giving 0x8021.
  const Blend table[] = {
      // A quarter of 31 per channel is 7: 0x1CE7.
      {"white quarter over black", 0x0000, 3, 0xFFFFFF, false, 0x1CE7},
      // (31 + 0) / 2 = 15 per channel.
      {"white average over black", 0x0000, 0, 0xFFFFFF, false, 0x3DEF},
      // 10 + 31 saturates at 31; 20 + 0 = 20; 0 + 0.
      {"add saturates", 0x028A, 1, 0x0000FF, false, 0x029F},
      // 20 - 31 floors at 0; the mask bit of the pixel under it is not kept.
      {"subtract floors", 0x8014, 2, 0x0000FF, false, 0x0000},
      {"mask set marks the pixel", 0x0000, 1, 0x000808, true, 0x8021},
  };
  for (const Blend& b : table) {
    SCOPED_TRACE(b.name);
    GpuDevice gpu;
    // A 16x16 patch of the under colour is laid at the origin, and the quad below covers it.
    upload(gpu, 0, 0, 16, 16, std::vector<std::uint16_t>(256, b.under));
    gpu.gp0(0xE3000000, {});
    gpu.gp0(0xE4000000u | (511u << 10) | 1023u, {});
    gpu.gp0(drawMode(static_cast<int>(b.mode), 0), {});
    gpu.gp0(0xE6000000u | (b.maskSet ? 1u : 0u), {});
    FrameRecord seed;
    gpu.sealRecord(seed);
    const std::vector<std::uint16_t> before(gpu.vram().begin(), gpu.vram().end());
    // 0x2A is a flat quad with the semi-transparent bit, spanning (0, 0) to (16, 16).
    for (std::uint32_t w : {0x2A000000u | b.colour, xy(0, 0), xy(16, 0), xy(0, 16), xy(16, 16)}) gpu.gp0(w, {});
    FrameRecord record;
    gpu.sealRecord(record);
    const std::vector<std::uint16_t> got = draw(before, record);
    ASSERT_FALSE(got.empty());
    // Both the record and the chip must equal the hand-worked value, so a mistake shared by both
    // cannot pass.
    EXPECT_EQ(got[5 * 1024 + 5], b.want);
    EXPECT_EQ(gpu.vram()[5 * 1024 + 5], b.want) << "the chip disagrees with the worked value";
  }
}

}  // namespace
}  // namespace psx::render

namespace psx::render {
namespace {

// A 4-bit sprite of font 0 whose texels the atlas covers draws the atlas's fill
// colour from the CLUT at scale 2; at scale 1 the same sprite samples VRAM.
TEST_F(RecordRaster, OutlineTextSamplesTheAtlasFromScaleTwo) {
  // The field is 8x8 with four bytes per texel, all 255. The index map is 16x16 with eight bytes
  // per texel, matching the layout given in the loop's comment.
  psx::present::OutlineAtlas atlas;
  atlas.fieldScale = 4;
  atlas.fieldWidth = atlas.fieldHeight = 8;
  atlas.fieldPixels.assign(8 * 8 * 4, 255);
  atlas.indexWidth = atlas.indexHeight = 16;
  for (int i = 0; i < 16 * 16; ++i) {
    // Fill index 3, outline index 5, no button, covered; field texel (1, 1).
    atlas.indexPixels.insert(atlas.indexPixels.end(), {3, 5, 0, 255, 1, 0, 1, 0});
  }
  // The region starts at texel x 512 * 4, because a 4-bit page packs four texels per halfword.
  atlas.regions[0] = {512 * 4, 0, 16, 16, 0};  // texel units of the 4-bit page at x 512
  atlas.revision = 1;
  rasterizer->useOutline(&atlas, {0, 0, 0, 0});

  FrameRecord record;
  record.reset(2, true);
  // The pool holds CLUT entries 0x1000 to 0x100F, so index 3 reads 0x1003 and index 0 reads
  // 0x1000.
  for (std::uint16_t i = 0; i < 16; ++i) record.clutPool.push_back(static_cast<std::uint16_t>(0x1000 + i));
  psx::present::DrawPrimitive p;
  p.kind = psx::present::PrimitiveKind::sprite;
  p.vertexCount = 1;
  p.textured = true;
  p.vertices[0].x = p.vertices[0].y = 10;
  p.spriteWidth = p.spriteHeight = 16;
  p.clutOffset = 0;
  p.font = 0;
  p.state.pageX = 512;
  p.state.areaRight = 1023;
  p.state.areaBottom = 511;
  record.append(p);
  // VRAM is zero, so at scale 1 every texel is index 0 and the sprite draws 0x1000. At scale 2 the
  // atlas's fill index 3 gives 0x1003.
  const std::vector<std::uint16_t> zeros(psx::gpu::kVramHalfwords, 0);
  // ensureImage resizes the image before each scale's pass.
  for (int scale : {2, 1}) {
    SCOPED_TRACE(scale);
    rasterizer->ensureImage(scale);
    gfx::CommandBuffer* commands = device.acquire();
    rasterizer->execute(commands, planner.planVramUpload(zeros, scale, {}), false);
    rasterizer->execute(commands, planner.plan(record, scale, {}, std::nullopt, false, nullptr), false);
    ASSERT_TRUE(device.submit(commands, "outline test"));
    // The rectangle is given in VRAM units, so it reads back 16 * scale pixels on each side.
    MappedTransfer m = rasterizer->download({rasterizer->image().picture, {10, 10, 26, 26}, {10, 10, 26, 26}, scale});
    ASSERT_TRUE(m);
    const std::uint16_t want = scale == 2 ? 0x1003 : 0x1000;
    const int n = 16 * scale;
    int wrong = 0;
    for (int i = 0; i < n * n; ++i) wrong += (m.data()[2 * i] | (m.data()[2 * i + 1] << 8)) != want ? 1 : 0;
    EXPECT_EQ(wrong, 0);
  }
  EXPECT_EQ(device.gpu().validationErrors(), 0u) << device.gpu().lastValidationError();
}

}  // namespace
}  // namespace psx::render

namespace psx::render {
namespace {

// Depth-tested triangles of one site: a farther one drawn later stays behind the
// nearer one where they overlap; a nearer one drawn later covers it.
TEST_F(RecordRaster, DepthTestedTrianglesKeepTheNearestInFront) {
  // All three triangles start at the origin, with legs of 100, 200 and 30 and site 5 under a plain
  // depth test. Red is at z 10, green at z 1000 and is drawn later, and blue at z 1 is drawn last.
  psx::present::DepthTest depth;
  depth.entries.push_back({5, psx::present::DepthTest::plain, 0.0f});
  auto triangle = [](int size, float z, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    psx::present::DrawPrimitive p;
    p.kind = psx::present::PrimitiveKind::polygon;
    p.vertexCount = 3;
    const int xs[3] = {0, size, 0}, ys[3] = {0, 0, size};
    for (int i = 0; i < 3; ++i) {
      p.vertices[i].x = xs[i];
      p.vertices[i].y = ys[i];
      p.vertices[i].depth = z;
      p.vertices[i].r = r, p.vertices[i].g = g, p.vertices[i].b = b;
    }
    p.site = 5;
    p.state.areaRight = 1023;
    p.state.areaBottom = 511;
    return p;
  };
  FrameRecord record;
  record.reset(3, true);
  record.append(triangle(100, 10.0f, 255, 0, 0));    // near, red
  record.append(triangle(200, 1000.0f, 0, 255, 0));  // far, green
  record.append(triangle(30, 1.0f, 0, 0, 255));      // nearest, blue
  const std::vector<std::uint16_t> zeros(psx::gpu::kVramHalfwords, 0);
  gfx::CommandBuffer* commands = device.acquire();
  rasterizer->execute(commands, planner.planVramUpload(zeros, 1, {}), false);
  const psx::gpu::RecordRasterPlan& plan = planner.plan(record, 1, {}, std::nullopt, false, &depth);
  // Three triangles, each followed by its depth plane.
  ASSERT_EQ(plan.ops.size(), 6u);
  rasterizer->execute(commands, plan, false);
  ASSERT_TRUE(device.submit(commands, "depth test"));
  const std::vector<std::uint16_t> got = pictureOf(*rasterizer);
  ASSERT_FALSE(got.empty());
  auto at = [&](int x, int y) { return got[static_cast<std::size_t>(y) * 1024 + static_cast<std::size_t>(x)]; };
  // (10, 10) lies in all three triangles, and blue is nearest.
  EXPECT_EQ(at(10, 10), 0x7C00);   // blue over red
  // (50, 20) lies in red, since 50 + 20 < 100, and in green. Red is nearer.
  EXPECT_EQ(at(50, 20), 0x001F);   // red: green is behind it
  EXPECT_EQ(at(150, 20), 0x03E0);  // green alone
  // (300, 20) lies outside all three triangles, so the zeroed VRAM shows through.
  EXPECT_EQ(at(300, 20), 0x0000);
  EXPECT_EQ(device.gpu().validationErrors(), 0u) << device.gpu().lastValidationError();
}

}  // namespace
}  // namespace psx::render

// Test helpers for the render layer: a fake owning machine, a headless
// environment with validation on and a private user-data directory, readback of a
// texture, and a CPU model of the present shader written from its rules.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "ostrel/platform.h"
#include "runtime/psx/render/render_state.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_settings.h"
#include "tests/support/temp_dir.h"

namespace psx::render::testing {

using psx::test::LogCapture;
using psx::test::ScopedEnv;
using psx::test::ScopedSetting;
using psx::test::TempDir;

// Stands in for the machine that owns the renderer. Each getter returns the public field of the
// same role, which a test sets beforehand. Each callback only counts its calls or stores its last
// argument, so a test can check what the render layer asked for and reported.
class FakeOwner : public RenderOwner {
 public:
  psx::gpu::GpuDevice& gpuDevice() override { return gpu; }
  bool guestPictureIsNativeWidth() override { return nativeWidthPicture; }
  std::int32_t widePresentationWidth() override { return wideWidth; }
  present::PixelSize nativeDisplaySize() override { return native; }
  std::int32_t internalResolution() override { return ires; }
  // Keeps only a call count and the last size; the library pointer is ignored.
  void overlayInit(OverlayLibrary*, present::PixelSize size) override {
    ++overlayInits;
    overlaySize = size;
  }
  void overlayRecord(gfx::CommandBuffer*, gfx::RenderPass*, std::uint32_t, std::uint32_t) override {
    ++overlayRecords;
  }
  void drainHostEvents() override { ++drains; }
  void presented(std::chrono::steady_clock::time_point, double) override { ++presents; }
  present::RenderPath renderPath() override { return path; }
  RecordFrames recordFrames() override { return frames; }
  RecordWidening recordWidening() override { return widening; }
  void latchRecordDisplay(present::PixelSize size) override { latched = size; }
  void presentWork(const GpuWork& work) override { lastWork = work; }
  OutlineUse outline() override { return outlineUse; }

  psx::gpu::GpuDevice gpu;
  bool nativeWidthPicture = false;
  std::int32_t wideWidth = 0;
  // The native display defaults to 320x240 and the render path to record. The other answers start
  // as zero, false or default-constructed values until a test sets them.
  present::PixelSize native{320, 240};
  std::int32_t ires = 0;
  int overlayInits = 0, overlayRecords = 0, drains = 0, presents = 0;
  present::RenderPath path = present::RenderPath::record;
  RecordFrames frames;
  RecordWidening widening;
  present::PixelSize latched;
  GpuWork lastWork;
  OutlineUse outlineUse;
  present::PixelSize overlaySize;
};

// No display (unless a test starts one), validation on, user data in a temporary directory.
class RenderEnv {
 public:
  // In headless mode DISPLAY is given no value; otherwise it keeps the value it already has.
  // WAYLAND_DISPLAY is always given none, and VARNELT_GPU_DEBUG is 1 while the object lives.
  explicit RenderEnv(bool headless = true)
      : display_("DISPLAY", headless ? nullptr : std::getenv("DISPLAY")),
        wayland_("WAYLAND_DISPLAY", nullptr),
        validation_("VARNELT_GPU_DEBUG", "1") {
    // userData is declared before the scoped settings, so its directory exists when the platform
    // is pointed at it here.
    ostrel::platform::set_user_data_directory(userData.path());
  }
  // The destructor body runs before the members are destroyed, so the platform stops using the
  // directory before TempDir removes it.
  ~RenderEnv() { ostrel::platform::set_user_data_directory({}); }
  // Only builds the path of a file named gpu_fault in the temporary user data directory; it does
  // not check that the file exists.
  std::filesystem::path marker() const { return userData.path() / "gpu_fault"; }

  TempDir userData;

 private:
  ScopedEnv display_;
  ScopedEnv wayland_;
  ScopedSetting validation_;
};

// Reads a whole RGBA8 texture back.
inline std::vector<std::uint8_t> readBack(RenderDevice& device, gfx::Texture* texture) {
  const std::uint32_t w = gfx::textureWidth(texture), h = gfx::textureHeight(texture);
  // Four bytes per pixel: a 320x240 texture needs a 307,200-byte buffer.
  gfx::TransferBuffer* buffer = device.makeTransferBuffer(gfx::TransferUsage::download, w * h * 4);
  std::vector<std::uint8_t> out;
  {
    // The inner scope ends the mapping before the buffer is released.
    MappedTransfer mapped = device.download(texture, {0, 0, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)},
                                            buffer, "test readback");
    // A failed download tests false and leaves the result empty. Otherwise the first w*h*4 mapped
    // bytes are copied as they are.
    if (mapped) out.assign(mapped.data(), mapped.data() + std::size_t{w} * h * 4);
  }
  device.release(buffer);
  return out;
}

using Rgb = std::array<std::uint8_t, 3>;

// The present shader for one fragment, from its rules: uv is the fragment's place
// in the viewport (0..1).
inline Rgb presentModel(std::span<const std::uint16_t> vram, const present::PresentBlock& pc, double u, double v) {
  // VRAM is addressed as 1024 halfwords per row and 512 rows, with both coordinates wrapped. The
  // span must therefore hold at least 524,288 words; x 1030 reads column 6.
  auto halfword = [&](std::int64_t x, std::int64_t y) -> std::uint32_t {
    return vram[static_cast<std::size_t>((y & 511) * 1024 + (x & 1023))];
  };
  auto byteAt = [&](std::int64_t b, std::int64_t y) -> std::uint32_t {
    // Byte b of a row is the low byte of halfword b/2 when b is even, and its high byte when b is
    // odd.
    const std::uint32_t h = halfword(b >> 1, y);
    return (b & 1) == 0 ? (h & 255) : (h >> 8);
  };
  // Maps the fragment into the display rectangle disp (x, y, width, height) by truncation: with
  // disp[0] 0, width 320 and u 0.5, the column is 160.
  std::int64_t tx = pc.disp[0] + static_cast<std::int64_t>(u * pc.disp[2]);
  std::int64_t ty = pc.disp[1] + static_cast<std::int64_t>(v * pc.disp[3]);
  // Rows outside [fmt[1], fmt[2]) and columns outside [cols[0], cols[1]) come out black before any
  // VRAM is read.
  if (ty < pc.fmt[1] || ty >= pc.fmt[2] || tx < pc.cols[0] || tx >= pc.cols[1]) return {0, 0, 0};
  // The clamp keeps a u or v of exactly 1 on the rectangle's last column or row.
  tx = std::clamp<std::int64_t>(tx, pc.disp[0], pc.disp[0] + pc.disp[2] - 1);
  ty = std::clamp<std::int64_t>(ty, pc.disp[1], pc.disp[1] + pc.disp[3] - 1);
  // When fmt[0] is 1, each pixel takes three consecutive bytes of row ty, starting at byte disp[0]
  // + 3*lx, where lx is its column inside the rectangle. With disp[0] 0 and lx 2 these are bytes
  // 6, 7 and 8: the low and high bytes of halfword 3, then the low byte of halfword 4.
  if (pc.fmt[0] == 1) {
    const std::int64_t lx = std::clamp<std::int64_t>(static_cast<std::int64_t>(u * pc.disp[2]), 0, pc.disp[2] - 1);
    const std::int64_t bx = pc.disp[0] + 3 * lx;
    return {static_cast<std::uint8_t>(byteAt(bx, ty)), static_cast<std::uint8_t>(byteAt(bx + 1, ty)),
            static_cast<std::uint8_t>(byteAt(bx + 2, ty))};
  }
  // Otherwise one halfword gives red in bits 0-4, green in 5-9 and blue in 10-14; bit 15 is not
  // used.
  const std::uint32_t p = halfword(tx, ty);
  // A 5-bit channel k is k/31 of full scale: round(255 k / 31), never a tie.
  auto expand = [](std::uint32_t k) { return static_cast<std::uint8_t>((k * 510 + 31) / 62); };
  return {expand(p & 31), expand((p >> 5) & 31), expand((p >> 10) & 31)};
}

// The whole present image the model expects: black outside the viewport.
inline std::vector<std::uint8_t> presentImageModel(std::span<const std::uint16_t> vram, const present::PresentPlan& plan) {
  // Four bytes per pixel, row after row; alpha is 255 everywhere.
  std::vector<std::uint8_t> out(std::size_t(plan.width) * plan.height * 4);
  const std::int32_t* vp = plan.viewport;
  for (std::int32_t y = 0; y < plan.height; ++y) {
    for (std::int32_t x = 0; x < plan.width; ++x) {
      Rgb c{0, 0, 0};
      if (x >= vp[0] && x < vp[0] + vp[2] && y >= vp[1] && y < vp[1] + vp[3]) {
        // Each pixel is sampled at its centre. With the viewport at x 0 and 320 wide, pixel 0 gets
        // u 0.5/320 and pixel 319 gets 319.5/320.
        c = presentModel(vram, plan.block, (x + 0.5 - vp[0]) / vp[2], (y + 0.5 - vp[1]) / vp[3]);
      }
      std::uint8_t* p = &out[(std::size_t(y) * plan.width + x) * 4];
      p[0] = c[0];
      p[1] = c[1];
      p[2] = c[2];
      p[3] = 255;
    }
  }
  return out;
}

// Deterministic pseudo-random VRAM words.
inline std::vector<std::uint16_t> noiseWords(std::size_t count, std::uint32_t seed) {
  // The seed is a copy, so the same count and seed always give the same words; a count of 0 gives
  // an empty vector.
  std::vector<std::uint16_t> out(count);
  for (auto& w : out) {
    // A 32-bit linear congruential step that wraps as unsigned arithmetic. Each word is the top 16
    // bits of the new state.
    seed = seed * 1664525u + 1013904223u;
    w = static_cast<std::uint16_t>(seed >> 16);
  }
  return out;
}

}  // namespace psx::render::testing

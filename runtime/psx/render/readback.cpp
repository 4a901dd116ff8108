#include "runtime/psx/render/readback.h"

#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "ostrel/log.h"
#include "runtime/psx/platform/fs.h"
#include "runtime/psx/platform/image_write.h"
#include "runtime/psx/render/render_state.h"

namespace psx::render {

bool vramRegion(psx::gpu::GpuDevice& gpu, const std::string& path, psx::gpu::VramRect rect) {
  const psx::gpu::RecordRect r = psx::gpu::clampedVramRect(rect);
  const psx::gpu::RgbPicture picture = gpu.picture({r.left, r.top, r.right - r.left, r.bottom - r.top}, false);
  if (picture.width > 0 && picture.height > 0 &&
      psx::debug::writeImageRgb24(path.c_str(), picture.rgb.data(), picture.width, picture.height)) {
    ostrel::info("gpu_vram", "wrote {} ({}x{} @ {},{})", path, picture.width, picture.height, r.left, r.top);
    return true;
  }
  ostrel::error("gpu_vram", "nothing captured for {}", path);
  return false;
}

void vramWords(psx::gpu::GpuDevice& gpu, VramPoint point, std::span<std::uint16_t> out) {
  const std::span<const std::uint16_t> vram = gpu.vram();
  const std::size_t row = static_cast<std::size_t>(point.y & (psx::gpu::kVramHeight - 1)) * psx::gpu::kVramWidth;
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = vram[row + static_cast<std::size_t>((point.x + static_cast<std::int64_t>(i)) & (psx::gpu::kVramWidth - 1))];
  }
}

bool vramRaw(psx::gpu::GpuDevice& gpu, const std::string& path) {
  const std::span<const std::uint16_t> vram = gpu.vram();
  std::string error;
  if (!psx::platform::Fs::writeFile(path, vram.data(), vram.size_bytes(), error)) {
    ostrel::error("gpu_vram", "could not write {}, nothing written: {}", path, error);
    return false;
  }
  ostrel::info("gpu_vram", "wrote raw {} ({}x{} u16)", path, psx::gpu::kVramWidth, psx::gpu::kVramHeight);
  return true;
}

bool writePresentShot(const char* tag, const std::string& path, const std::uint8_t* pixels, present::PixelSize size,
                      bool bgra) {
  const std::size_t count = std::size_t(size.width) * std::size_t(size.height);
  std::vector<std::uint8_t> rgb(count * 3);
  std::size_t nonBlack = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = pixels + 4 * i;
    rgb[3 * i] = bgra ? p[2] : p[0];
    rgb[3 * i + 1] = p[1];
    rgb[3 * i + 2] = bgra ? p[0] : p[2];
    if (rgb[3 * i] || rgb[3 * i + 1] || rgb[3 * i + 2]) ++nonBlack;
  }
  const double percent = count ? 100.0 * double(nonBlack) / double(count) : 0.0;
  if (psx::debug::writeImageRgb24(path.c_str(), rgb.data(), size.width, size.height)) {
    ostrel::info(tag, "wrote {} ({}x{}) non-black {}/{} ({:.2f}%)", path, size.width, size.height, nonBlack, count,
                 percent);
    return true;
  }
  ostrel::error(tag, "nothing captured for {}; the picture was {:.2f}% non-black", path, percent);
  return false;
}

// ---- the render state's screenshots ------------------------------------------------

bool RenderState::presentShot(const std::string& path) {
  if (!device.alive || !device.broughtUp() || !presentImage) {
    ostrel::warn("present_shot", "no present image yet, nothing captured for {}", path);
    return false;
  }
  const present::PixelSize size = device.sinkSize();
  if (!shotTexture || shotSize != size) {
    device.release(shotTexture);
    device.release(shotDownload);
    shotTexture = device.makeTexture(size, device.sinkFormat(), gfx::texture_usage::sampler | gfx::texture_usage::color_target);
    shotDownload = device.makeTransferBuffer(gfx::TransferUsage::download,
                                             static_cast<std::uint32_t>(size.width) * static_cast<std::uint32_t>(size.height) * 4);
    shotSize = size;
  }
  gfx::CommandBuffer* commands = device.acquire();
  recordScreen(commands, shotTexture, static_cast<std::uint32_t>(size.width), static_cast<std::uint32_t>(size.height));
  device.submit(commands, "present shot");
  MappedTransfer mapped = device.download(shotTexture, {0, 0, size.width, size.height}, shotDownload, "present shot");
  if (!mapped) {
    ostrel::error("present_shot", "the GPU refused the readback, nothing captured for {}", path);
    return false;
  }
  const bool bgra = device.sinkFormat() == gfx::Format::b8g8r8a8_unorm;
  return writePresentShot("present_shot", path, mapped.data(), size, bgra);
}

bool RenderState::shot(const std::string& path) {
  if (recordDrew) return recordShot(path);
  psx::gpu::GpuDevice& gpu = owner.gpuDevice();
  const psx::gpu::RgbPicture picture = gpu.picture(display, gpu.displayArea().colour24);
  if (picture.width > 0 && picture.height > 0 &&
      psx::debug::writeImageRgb24(path.c_str(), picture.rgb.data(), picture.width, picture.height)) {
    ostrel::info("gpu_shot", "wrote {} ({}x{} @ {},{})", path, picture.width, picture.height, display.x, display.y);
    return true;
  }
  ostrel::error("gpu_shot", "nothing captured for {}", path);
  return false;
}

// ---- the picture sequence ------------------------------------------------------------

bool RenderState::preseqArm(std::uint32_t count, const std::string& directory) {
  preseqLeft = 0;
  if (directory.size() > kPreseqDirMax) {
    ostrel::error("preseq", "the directory {} is longer than {} characters, capture not armed", directory,
                  kPreseqDirMax);
    return false;
  }
  const std::string first = fmt::format("{}/p0000.ppm", directory);
  if (!psx::platform::Fs::ensureParentDirs(first)) {
    ostrel::error("preseq", "cannot create the parent directory of {}, capture not armed", first);
    return false;
  }
  preseqDir = directory;
  preseqCount = 0;
  preseqLeft = count;
  return true;
}

void RenderState::preseqCapture() {
  if (preseqLeft == 0) return;
  shot(fmt::format("{}/p{:04}.ppm", preseqDir, preseqCount++));
  if (--preseqLeft == 0) ostrel::info("preseq", "done: {} frames -> {}", preseqCount, preseqDir);
}

}  // namespace psx::render

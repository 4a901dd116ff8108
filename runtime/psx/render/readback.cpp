/*
 * Writes debug pictures: a VRAM region as RGB, raw VRAM, the presented image, the display area,
 * and a numbered sequence of shots. preseqArm opens the target directory and holds it. Each
 * preseqCapture then writes the next p####.ppm through shot until the armed count runs out.
 * writePresentShot turns a downloaded RGBA or BGRA picture into RGB and logs how much of it is
 * non-black.
 */
#include "runtime/psx/render/readback.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "ostrel/log.h"
#include "runtime/psx/platform/fs.h"
#include "runtime/psx/platform/image_write.h"
#include "runtime/psx/render/render_state.h"

namespace psx::render {

bool vramRegion(psx::gpu::GpuDevice& gpu, const psx::platform::Destination& to, psx::gpu::VramRect rect) {
  const std::string& path = to.shown();
  // The request is clamped into VRAM. A rectangle with nothing inside gives an empty picture,
  // which is logged as nothing captured.
  const psx::gpu::RecordRect r = psx::gpu::clampedVramRect(rect);
  const psx::gpu::RgbPicture picture = gpu.picture({r.left, r.top, r.right - r.left, r.bottom - r.top}, false);
  if (picture.width > 0 && picture.height > 0 &&
      psx::debug::writeImageRgb24(to, picture.rgb.data(), picture.width, picture.height)) {
    ostrel::info("gpu_vram", "wrote {} ({}x{} @ {},{})", path, picture.width, picture.height, r.left, r.top);
    return true;
  }
  ostrel::error("gpu_vram", "nothing captured for {}", path);
  return false;
}

void vramWords(psx::gpu::GpuDevice& gpu, VramPoint point, std::span<std::uint16_t> out) {
  const std::span<const std::uint16_t> vram = gpu.vram();
  // Masking works because 512 and 1024 are powers of two. The row wraps, and so does each column.
  // For example, x = 1020 with 8 words reads columns 1020-1023, then 0-3 of the same row.
  const std::size_t row = static_cast<std::size_t>(point.y & (psx::gpu::kVramHeight - 1)) * psx::gpu::kVramWidth;
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = vram[row + static_cast<std::size_t>((point.x + static_cast<std::int64_t>(i)) & (psx::gpu::kVramWidth - 1))];
  }
}

bool vramRaw(psx::gpu::GpuDevice& gpu, const psx::platform::Destination& to) {
  const std::string& path = to.shown();
  const std::span<const std::uint16_t> vram = gpu.vram();
  std::string error;
  // The whole 1024 x 512 halfword array is written as is.
  if (!psx::platform::Fs::writeFile(to, vram.data(), vram.size_bytes(), error)) {
    ostrel::error("gpu_vram", "could not write {}, nothing written: {}", path, error);
    return false;
  }
  ostrel::info("gpu_vram", "wrote raw {} ({}x{} u16)", path, psx::gpu::kVramWidth, psx::gpu::kVramHeight);
  return true;
}

bool writePresentShot(const char* tag, const psx::platform::Destination& to, const std::uint8_t* pixels,
                      present::PixelSize size, bool bgra) {
  const std::string& path = to.shown();
  // The input is read as tightly packed 4-byte pixels, width * 4 bytes per row.
  const std::size_t count = std::size_t(size.width) * std::size_t(size.height);
  std::vector<std::uint8_t> rgb(count * 3);
  std::size_t nonBlack = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = pixels + 4 * i;
    rgb[3 * i] = bgra ? p[2] : p[0];
    rgb[3 * i + 1] = p[1];
    rgb[3 * i + 2] = bgra ? p[0] : p[2];
    // Alpha is ignored, so a pixel counts as non-black when any colour channel is non-zero.
    if (rgb[3 * i] || rgb[3 * i + 1] || rgb[3 * i + 2]) ++nonBlack;
  }
  // A zero-sized picture reports 0% instead of dividing by zero.
  const double percent = count ? 100.0 * double(nonBlack) / double(count) : 0.0;
  if (psx::debug::writeImageRgb24(to, rgb.data(), size.width, size.height)) {
    ostrel::info(tag, "wrote {} ({}x{}) non-black {}/{} ({:.2f}%)", path, size.width, size.height, nonBlack, count,
                 percent);
    return true;
  }
  ostrel::error(tag, "nothing captured for {}; the picture was {:.2f}% non-black", path, percent);
  return false;
}

// ---- the render state's screenshots ------------------------------------------------

bool RenderState::presentShot(const psx::platform::Destination& to) {
  const std::string& path = to.shown();
  // A shot needs a live, brought-up device and a present image.
  if (!device.alive || !device.broughtUp() || !presentImage) {
    ostrel::warn("present_shot", "no present image yet, nothing captured for {}", path);
    return false;
  }
  const present::PixelSize size = device.sinkSize();
  // The shot texture and its download buffer are recreated only when the sink size changes. The
  // buffer holds width * height * 4 bytes.
  if (!shotTexture || shotSize != size) {
    device.release(shotTexture);
    device.release(shotDownload);
    shotTexture = device.makeTexture(size, device.sinkFormat(), gfx::texture_usage::sampler | gfx::texture_usage::color_target);
    shotDownload = device.makeTransferBuffer(gfx::TransferUsage::download,
                                             static_cast<std::uint32_t>(size.width) * static_cast<std::uint32_t>(size.height) * 4);
    shotSize = size;
  }
  gfx::CommandBuffer* commands = device.acquire();
  // The screen is drawn again into the shot texture, which is then read back.
  recordScreen(commands, shotTexture, static_cast<std::uint32_t>(size.width), static_cast<std::uint32_t>(size.height));
  device.submit(commands, "present shot");
  MappedTransfer mapped = device.download(shotTexture, {0, 0, size.width, size.height}, shotDownload, "present shot");
  if (!mapped) {
    ostrel::error("present_shot", "the GPU refused the readback, nothing captured for {}", path);
    return false;
  }
  // The channel order follows the sink format, so a BGRA sink is swapped to RGB.
  const bool bgra = device.sinkFormat() == gfx::Format::b8g8r8a8_unorm;
  return writePresentShot("present_shot", to, mapped.data(), size, bgra);
}

bool RenderState::shot(const psx::platform::Destination& to) {
  // When the record drew the frame, recordShot takes over. Otherwise the display rectangle is read
  // from VRAM as 24-bit or 15-bit colour, as the display area says.
  if (recordDrew) return recordShot(to);
  const std::string& path = to.shown();
  psx::gpu::GpuDevice& gpu = owner.gpuDevice();
  const psx::gpu::RgbPicture picture = gpu.picture(display, gpu.displayArea().colour24);
  if (picture.width > 0 && picture.height > 0 &&
      psx::debug::writeImageRgb24(to, picture.rgb.data(), picture.width, picture.height)) {
    ostrel::info("gpu_shot", "wrote {} ({}x{} @ {},{})", path, picture.width, picture.height, display.x, display.y);
    return true;
  }
  ostrel::error("gpu_shot", "nothing captured for {}", path);
  return false;
}

// ---- the picture sequence ------------------------------------------------------------

bool RenderState::preseqArm(std::uint32_t count, std::shared_ptr<const psx::platform::HeldDirectory> directory,
                            const std::string& shown, psx::platform::HeldFiles held) {
  // The sequence is disarmed first, so every failure below leaves it disarmed.
  preseqLeft = 0;
  preseqHeld.reset();
  preseqHeldFiles = std::move(held);
  if (shown.size() > kPreseqDirMax) {
    ostrel::error("preseq", "the directory {} is longer than {} characters, capture not armed", shown, kPreseqDirMax);
    return false;
  }
  // A null directory fails without a message here. The other overload has already logged why.
  if (!directory) return false;
  preseqHeld = std::move(directory);
  preseqDir = shown;
  preseqCount = 0;
  preseqLeft = count;
  return true;
}

bool RenderState::preseqArm(std::uint32_t count, const std::string& directory, psx::platform::HeldFiles held) {
  preseqLeft = 0;
  preseqHeld.reset();
  // An over-long name is handed to the other overload with no directory, which logs the length
  // error and returns false.
  if (directory.size() > kPreseqDirMax) return preseqArm(count, nullptr, directory);
  const std::string first = fmt::format("{}/p0000.ppm", directory);
  // The parent of the first picture is the directory itself, so this creates it.
  if (!psx::platform::Fs::ensureParentDirs(first)) {
    ostrel::error("preseq", "cannot create the parent directory of {}, capture not armed", first);
    return false;
  }
  // O_DIRECTORY makes the open fail when the path is not a directory. The descriptor is then
  // handed to the HeldDirectory.
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    ostrel::error("preseq", "cannot open {}: {}, capture not armed", directory, std::strerror(errno));
    return false;
  }
  return preseqArm(count, std::make_shared<const psx::platform::HeldDirectory>(fd), directory, std::move(held));
}

psx::platform::Destination RenderState::preseqPicture(std::shared_ptr<const psx::platform::HeldDirectory> directory,
                                                      const std::string& shown, std::uint32_t n) {
  // The number is padded to four digits, and grows past 9999.
  const std::string name = fmt::format("p{:04}.ppm", n);
  return psx::platform::Destination(std::move(directory), name, fmt::format("{}/{}", shown, name));
}

void RenderState::preseqCapture() {
  if (preseqLeft == 0) return;
  // The counter advances even when the write is refused, so each picture keeps its own number.
  const psx::platform::Destination to = preseqPicture(preseqHeld, preseqDir, preseqCount++);
  // A held file may have taken a name since the sequence was armed.
  if (std::optional<std::string> refusal = psx::platform::Fs::refuseWrite("preseq", to, preseqHeldFiles))
    ostrel::error("preseq", "{}", *refusal);
  else
    shot(to);
  // After the last picture, the directory and the held files are let go.
  if (--preseqLeft == 0) {
    ostrel::info("preseq", "done: {} frames -> {}", preseqCount, preseqDir);
    preseqHeld.reset();
    preseqHeldFiles = {};
  }
}

}  // namespace psx::render

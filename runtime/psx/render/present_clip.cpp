/*
 * Keeps the last kFrames presented pictures as layers of one GPU array texture, each scaled and
 * centred in 640 x 360 as clipFit decides. record creates the texture on first use, blits into
 * layer next_, stamps the time, and advances the ring. write downloads the count_ filled layers
 * oldest first into one transfer buffer and waits on a fence. It then maps the buffer and writes
 * an animation, with delays taken from the stamped times. fits_ remembers each layer's last fit,
 * so that black bars are cleared only when the fit changes.
 */
#include "runtime/psx/render/present_clip.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "ostrel/log.h"
#include "runtime/psx/platform/image_write.h"

namespace psx::render {

namespace {

// RGBA8 bytes per layer: 640 * 360 * 4 = 921600.
constexpr std::uint32_t kLayerBytes = PresentClip::kWidth * PresentClip::kHeight * 4;

}  // namespace

ClipFit clipFit(std::int32_t w, std::int32_t h) {
  ClipFit f;
  // The aspect ratios are compared by cross-multiplying in 64 bits. For example, for 320 x 240,
  // 240 * 640 = 153600 is not less than 320 * 360 = 115200, so the height is 360 and the width
  // 480. This places the picture at x = 80, y = 0.
  if (std::int64_t{h} * PresentClip::kWidth < std::int64_t{w} * PresentClip::kHeight) {
    f.width = PresentClip::kWidth;
    f.height = static_cast<std::int32_t>(std::int64_t{h} * PresentClip::kWidth / w);
  } else {
    f.height = PresentClip::kHeight;
    f.width = static_cast<std::int32_t>(std::int64_t{w} * PresentClip::kHeight / h);
  }
  f.x = (PresentClip::kWidth - f.width) / 2;
  f.y = (PresentClip::kHeight - f.height) / 2;
  return f;
}

std::vector<std::uint16_t> clipDelays(std::span<const std::int64_t> times) {
  // The last picture keeps the default of 17.
  std::vector<std::uint16_t> delays(times.size(), 17);
  for (std::size_t i = 0; i + 1 < times.size(); ++i) {
    // The nanosecond gap is truncated to milliseconds. For example, 33400000 ns becomes 33, and a
    // gap of zero or less becomes 1.
    const std::int64_t gapMs = (times[i + 1] - times[i]) / 1000000;
    delays[i] = static_cast<std::uint16_t>(std::clamp<std::int64_t>(gapMs, 1, 1000));
  }
  return delays;
}

PresentClip::~PresentClip() {
  // The texture is released only while the device is still up.
  if (device_.broughtUp()) device_.release(texture_);
}

void PresentClip::record(gfx::CommandBuffer* commands, gfx::Texture* source, present::PixelSize size,
                         std::chrono::steady_clock::time_point now) {
  // Missing sources and empty sizes are skipped silently.
  if (!enabled_ || !source || size.width <= 0 || size.height <= 0) return;
  if (!texture_) {
    gfx::TextureInfo info;
    info.type = gfx::TextureType::d2_array;
    info.format = gfx::Format::r8g8b8a8_unorm;
    info.usage = gfx::texture_usage::sampler | gfx::texture_usage::color_target;
    info.width = kWidth;
    info.height = kHeight;
    info.layers = kFrames;
    texture_ = device_.gpu().createTexture(info);
    if (!texture_) {
      ostrel::error("present_clip", "no {}-frame clip texture: {}", kFrames, device_.gpu().error());
      // A failed creation disables the clip for good, because later calls return at the first
      // check.
      enabled_ = false;
      return;
    }
  }
  const ClipFit fit = clipFit(size.width, size.height);
  gfx::BlitInfo blit;
  blit.source = {source, 0, 0, 0, 0, static_cast<std::uint32_t>(size.width), static_cast<std::uint32_t>(size.height)};
  blit.destination = {texture_, 0, static_cast<std::uint32_t>(next_), static_cast<std::uint32_t>(fit.x),
                      static_cast<std::uint32_t>(fit.y), static_cast<std::uint32_t>(fit.width),
                      static_cast<std::uint32_t>(fit.height)};
  // Clearing a layer is a CPU fill on a software rasteriser; the blit overwrites the
  // fitted rectangle, so only bars that may not be black need it.
  ClipFit& held = fits_[static_cast<std::size_t>(next_)];
  const bool whole = fit.width == kWidth && fit.height == kHeight;
  // A full-size fit has no bars. The same fit as the layer's previous picture leaves its bars
  // black already.
  blit.load = whole || held == fit ? gfx::LoadOp::load : gfx::LoadOp::clear;
  blit.clearColor = {0, 0, 0, 1};
  held = fit;
  blit.filter = gfx::Filter::linear;
  gfx::blitTexture(commands, blit);
  // Only the differences between stamps are used, in clipDelays, so the steady clock's epoch does
  // not matter.
  times_[static_cast<std::size_t>(next_)] =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // The ring wraps at 60, and count_ stops growing once every layer holds a picture.
  next_ = (next_ + 1) % kFrames;
  count_ = std::min(count_ + 1, kFrames);
}

bool PresentClip::write(const std::string& path) {
  if (!texture_ || count_ == 0) return false;
  gfx::Device& gpu = device_.gpu();
  gfx::TransferBuffer* buffer = gpu.createTransferBuffer(gfx::TransferUsage::download, kLayerBytes * static_cast<std::uint32_t>(count_));
  if (!buffer) {
    ostrel::error("present_clip", "no download buffer for {} pictures: {}", count_, gpu.error());
    return false;
  }
  std::vector<std::int64_t> times;
  gfx::CommandBuffer* commands = device_.acquire();
  gfx::CopyPass* pass = gfx::beginCopyPass(commands);
  for (std::int32_t i = 0; i < count_; ++i) {
    // The oldest layer is next_ - count_, wrapped. For example, count_ = 60 and next_ = 7 read
    // layers 7-59, then 0-6. count_ = 5 and next_ = 5 read 0-4.
    const std::int32_t layer = (next_ - count_ + kFrames + i) % kFrames;
    times.push_back(times_[static_cast<std::size_t>(layer)]);
    gfx::downloadFromTexture(pass, {texture_, 0, static_cast<std::uint32_t>(layer), 0, 0, 0, kWidth, kHeight, 1},
                             {buffer, kLayerBytes * static_cast<std::uint32_t>(i), kWidth, kHeight});
  }
  gfx::endCopyPass(pass);
  // A wait that fails here costs the clip, not the renderer: no fault is latched. It
  // is the renderer's wait: a busy machine's software rasteriser gets a minute.
  gfx::Fence* fence = gpu.submitAndAcquireFence(commands);
  bool done = false;
  // This message stands when no fence was returned. Otherwise it is replaced below.
  std::string why = "the submission was refused: " + gpu.error();
  if (fence) {
    const RenderDevice::FenceEnd end = device_.waitFence(fence);
    gpu.releaseFence(fence);
    done = end == RenderDevice::FenceEnd::signalled;
    why = end == RenderDevice::FenceEnd::lost ? "the device was lost"
                                              : fmt::format("not within {} s", (RenderDevice::kFenceBudgetMs + 1) / 1000);
  }
  bool written = false;
  if (done) {
    const auto* bytes = static_cast<const std::uint8_t*>(gpu.map(buffer, false));
    if (bytes) {
      const std::vector<std::uint16_t> delays = clipDelays(times);
      // The layers sit back to back in the buffer, in the same order as times.
      written = psx::debug::writeAnimationRgba(path.c_str(), {bytes, std::size_t{kLayerBytes} * static_cast<std::size_t>(count_)},
                                               kWidth, kHeight, delays);
      gpu.unmap(buffer);
    }
  } else {
    ostrel::warn("present_clip", "the clip's pictures did not come back from the GPU ({}); {} not written", why, path);
  }
  // The buffer is released on every path once it was created.
  gpu.release(buffer);
  return written;
}

}  // namespace psx::render

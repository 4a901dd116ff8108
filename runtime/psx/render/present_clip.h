// The presentation clip: a ring of the last 60 presented pictures, each fitted
// into 640 x 360 on the GPU as it is presented, written out as an animated PNG
// when a bug report asks for it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "gfx/gfx.h"
#include "runtime/psx/present/present_plan.h"
#include "runtime/psx/render/render_device.h"

namespace psx::render {

// Where a picture of w x h goes inside the 640 x 360 layer: fitted, centred.
struct ClipFit {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ClipFit&) const = default;
};
ClipFit clipFit(std::int32_t width, std::int32_t height);

class PresentClip {
 public:
  static constexpr std::int32_t kFrames = 60;
  static constexpr std::int32_t kWidth = 640, kHeight = 360;

  PresentClip(RenderDevice& device, bool enabled) : device_(device), enabled_(enabled) {}
  ~PresentClip();
  PresentClip(const PresentClip&) = delete;
  PresentClip& operator=(const PresentClip&) = delete;

  // Copies the picture into the ring (one blit); now is the steady clock's time.
  void record(gfx::CommandBuffer* commands, gfx::Texture* source, present::PixelSize size,
              std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // The ring, oldest first, as an animation; false when nothing was recorded or
  // the pictures could not be read back. The ring keeps recording.
  bool write(const std::string& path);

  std::int32_t count() const { return count_; }
  bool enabled() const { return enabled_; }

 private:
  RenderDevice& device_;
  bool enabled_ = false;
  gfx::Texture* texture_ = nullptr;
  std::int32_t next_ = 0;
  std::array<std::int64_t, kFrames> times_{};
  std::int32_t count_ = 0;
  // Where each layer's picture went (empty: never written). The bars of a layer
  // that last took a picture of the same fit are still black.
  std::array<ClipFit, kFrames> fits_{};
};

// Display times in milliseconds of pictures recorded at the given times (ns): the
// gap to the next picture (at least 1, at most 1000), 17 for the last.
std::vector<std::uint16_t> clipDelays(std::span<const std::int64_t> times);

}  // namespace psx::render

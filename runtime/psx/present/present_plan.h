// How one field's picture is placed: the inputs of a present pass, and the plan
// (present image size, viewport and the present shader's uniform block) made from them.
#pragma once

#include <cstdint>

namespace psx::present {

struct PixelSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

// The lines of a scanout window: how many are shown and how many of them lie
// above the display area's first line (0 lines: no window).
struct ScanoutWindow {
  std::int32_t height = 0;
  std::int32_t topLine = 0;
};

struct PresentInputs {
  std::int32_t sinkWidth = 0, sinkHeight = 0;
  std::int32_t srcX = 0, srcY = 0, srcWidth = 0, srcHeight = 0;
  std::int32_t nativeWidth = 0;
  std::int32_t srcScale = 0;  // below 2: the VRAM texture
  std::int32_t fade[4] = {0, 0, 0, 0};
  bool rgb24 = false;
  std::int32_t narrowWidth = 0;
  bool pane = false;
  std::int32_t scanLines = 0, scanTop = 0;
  std::int32_t colsOffset = 0, colsWidth = 0;
  std::int32_t aspectWidth = 0, aspectHeight = 0;
};

// The present shader's uniform block, 64 bytes in std140 order.
struct PresentBlock {
  std::int32_t disp[4] = {0, 0, 0, 0};
  std::int32_t fade[4] = {0, 0, 0, 0};
  std::int32_t fmt[4] = {0, 0, 0, 0};
  std::int32_t cols[4] = {0, 0, 0, 0};
};
static_assert(sizeof(PresentBlock) == 64);

struct PresentPlan {
  bool valid = false;
  std::int32_t width = 0, height = 0;
  std::int32_t viewport[4] = {0, 0, 0, 0};  // x, y, width, height
  PresentBlock block;
  std::int32_t srcIres = 0;
};

// Integer arithmetic throughout; divisions truncate, products are 64-bit.
PresentPlan planPresent(const PresentInputs& in);

// The largest box of aspect a:b inside w x h, centred: x, y, width, height.
struct Box {
  std::int64_t x = 0, y = 0, width = 0, height = 0;
};
Box letterbox(std::int64_t a, std::int64_t b, std::int64_t w, std::int64_t h);

}  // namespace psx::present

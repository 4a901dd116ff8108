// Pure geometry of VRAM rectangles and record entries: which pixels an entry
// writes, which texels a primitive samples, and whether a primitive is exactly an
// axis-aligned rectangle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "runtime/psx/record/frame_record.h"

namespace psx::gpu {

inline constexpr int kVramWidth = 1024;
inline constexpr int kVramHeight = 512;
inline constexpr std::size_t kVramHalfwords = std::size_t{kVramWidth} * kVramHeight;

struct VramRect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};

// Half-open: columns left to right - 1, rows top to bottom - 1.
struct RecordRect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;

  bool empty() const { return left >= right || top >= bottom; }
  friend bool operator==(const RecordRect&, const RecordRect&) = default;
};

struct AxisRectangle {
  RecordRect rect;
  float left = 0, top = 0, right = 0, bottom = 0;  // sub-pixel offsets of the edges
};

RecordRect clampedVramRect(VramRect rect);
bool rectsOverlap(const RecordRect& a, const RecordRect& b);
// In texel units.
RecordRect texelBox(const psx::present::DrawPrimitive& p);
// Before clipping.
RecordRect primitiveBounds(const psx::present::DrawPrimitive& p);
// Clipped to the drawing area and VRAM; (0, 0, 0, 0) when nothing is left.
RecordRect drawBounds(const psx::present::DrawPrimitive& p);
std::optional<AxisRectangle> axisRectangle(const psx::present::DrawPrimitive& p);
std::optional<RecordRect> entryWrittenRect(const psx::present::Entry& e);
bool entryWritesRect(const psx::present::Entry& e, const RecordRect& rect);

}  // namespace psx::gpu

// Whether a primitive's drawing area is the whole of a displayed buffer: it spans
// exactly the rectangle's columns and overlaps its rows (bottom held to VRAM).
#pragma once

#include <algorithm>

#include "runtime/psx/record/record_draw_state.h"
#include "runtime/psx/record/record_geometry.h"

namespace psx::gpu {

inline bool drawAreaSpansBuffer(const psx::present::RecordDrawState& state, const RecordRect& rect) {
  if (rect.empty()) return false;
  if (state.areaLeft != rect.left || state.areaRight + 1 != rect.right) return false;
  const std::int32_t bottom = std::min(state.areaBottom, kVramHeight - 1) + 1;  // exclusive
  return state.areaTop < rect.bottom && bottom > rect.top;
}

}  // namespace psx::gpu

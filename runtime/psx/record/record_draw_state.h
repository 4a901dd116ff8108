// The GPU drawing state every frame-record entry is stamped with, so that a record
// can be redrawn later without the GPU.
#pragma once

#include <cstdint>

namespace psx::present {

struct RecordDrawState {
  std::int32_t areaLeft = 0, areaTop = 0;
  std::int32_t areaRight = 0, areaBottom = 0;  // inclusive
  std::int32_t offsetX = 0, offsetY = 0;       // signed 11-bit
  std::int32_t pageX = 0;                      // halfwords, a multiple of 64
  std::int32_t pageY = 0;                      // 0 or 256
  std::int32_t mode = 0;                       // texture depth: 0 4-bit, 1 8-bit, 2 15-bit
  std::int32_t blend = 0;                      // semi-transparency 0-3
  std::int32_t windowMaskX = 0, windowMaskY = 0, windowOffsetX = 0, windowOffsetY = 0;
  std::uint8_t maskSet = 0;
  std::uint8_t maskCheck = 0;
  std::int32_t skip = -1;  // row parity drawing leaves untouched, or -1

  friend bool operator==(const RecordDrawState&, const RecordDrawState&) = default;
};

}  // namespace psx::present

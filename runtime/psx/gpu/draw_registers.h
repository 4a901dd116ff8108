// The GPU drawing state as the GPU chip holds it after a port access: the part every
// record entry is stamped with, and the control bits around it that only the chip's
// settings and display decide.
#pragma once

#include <cstdint>

namespace psx::present {

// The drawing state a record entry was drawn under.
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

namespace psx::gpu {

// The record draw state and the control bits the record tap compares with the chip.
struct Gp0DrawRegisters {
  psx::present::RecordDrawState state;
  bool texDisable = false;
  bool texDisableAllowed = false;
  bool flipX = false;
  bool flipY = false;
  bool dfe = false;               // drawing to the displayed field is allowed
  std::int32_t displaySkip = -1;  // displayed-field parity in 480-line interlace, else -1

  friend bool operator==(const Gp0DrawRegisters&, const Gp0DrawRegisters&) = default;
};

}  // namespace psx::gpu

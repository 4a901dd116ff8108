// The GPU drawing state as the GPU chip holds it after a port access: the part every
// record entry is stamped with, and the control bits around it that only the chip's
// settings and display decide.
#pragma once

#include <cstdint>

#include "runtime/psx/record/record_draw_state.h"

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

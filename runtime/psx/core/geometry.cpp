/*
 * Sets the GTE's projection offset and screen distance registers and keeps the same values as
 * floats on the Core's projection record, flagging each as set.
 */
#include "runtime/psx/core/geometry.h"

#include "chips/gte/gte.h"
#include "runtime/psx/core/core.h"

namespace psx::gte {

void setGeomOffset(Core& core, int ofx, int ofy) {
  // ofx = 160 writes 0x00A00000, and -1 wraps to 0xFFFF0000.
  core.gte.writeControl(::gte::kOFX, static_cast<std::uint32_t>(ofx) << 16);
  core.gte.writeControl(::gte::kOFY, static_cast<std::uint32_t>(ofy) << 16);
  core.projection.offsetX = static_cast<float>(ofx);
  core.projection.offsetY = static_cast<float>(ofy);
  core.projection.offsetSet = true;
}

void setGeomScreen(Core& core, int h) {
  core.gte.writeControl(::gte::kH, static_cast<std::uint32_t>(h));
  core.projection.screenDistance = static_cast<float>(h);
  core.projection.screenSet = true;
}

}  // namespace psx::gte

// Draw primitives made by hand for the tests of what reads frame records.
#pragma once

#include "runtime/psx/record/frame_record.h"

namespace psx::test {

// A flat, untextured w x h sprite at (x, y), its drawing area the whole of VRAM.
inline psx::present::DrawPrimitive sprite(int x, int y, int w, int h) {
  psx::present::DrawPrimitive p;
  p.kind = psx::present::PrimitiveKind::sprite;
  p.vertexCount = 1;
  p.vertices[0].x = x;
  p.vertices[0].y = y;
  p.spriteWidth = w;
  p.spriteHeight = h;
  p.state.areaRight = 1023;
  p.state.areaBottom = 511;
  return p;
}

}  // namespace psx::test

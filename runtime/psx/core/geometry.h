// The native libgte geometry calls: they set the GTE's projection registers and
// keep the values on the Core for presentation.
#pragma once

class Core;

namespace psx::gte {

// OFX = ofx << 16, OFY = ofy << 16 (16.16 fixed point).
void setGeomOffset(Core& core, int ofx, int ofy);
// H = h, the projection plane distance.
void setGeomScreen(Core& core, int h);

}  // namespace psx::gte

// Ordering-table attribution: which guest function wrote what the GPU drew.
#pragma once

#include "runtime/psx/core/guest_types.h"

class Core;

class OtAttr {
 public:
  OtAttr();
  ~OtAttr();
  OtAttr(const OtAttr&) = delete;
  OtAttr& operator=(const OtAttr&) = delete;

  // Tested by every booked store.
  bool active = false;

  void trackStoreSlow(Core* core, GuestSpan span);
  void trackGte(Core* core);
};

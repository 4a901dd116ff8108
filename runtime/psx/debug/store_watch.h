// A watch on guest stores into one configured range.
#pragma once

#include "runtime/psx/core/guest_types.h"

class Core;

namespace psx::debug {

class StoreWatch {
 public:
  StoreWatch();
  ~StoreWatch();
  StoreWatch(const StoreWatch&) = delete;
  StoreWatch& operator=(const StoreWatch&) = delete;

  // Tested by every store.
  bool armed = false;

  // Arms the watch from its setting.
  void configure();
  void observe(Core& core, GuestStore store);
};

}  // namespace psx::debug

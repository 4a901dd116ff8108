// A watch on guest stores into one physical address range: logs each store with
// the guest pc, return address and stack pointer (optionally every register and
// a host backtrace), to answer which guest code writes a given word.
#pragma once

#include <cstdint>

#include "runtime/psx/core/guest_types.h"

class Core;

namespace psx::debug {

class StoreWatch {
 public:
  StoreWatch() = default;
  StoreWatch(const StoreWatch&) = delete;
  StoreWatch& operator=(const StoreWatch&) = delete;

  // Reads the VARNELT_CW settings and arms the watch when a range is given.
  void configure();
  // Watches [begin, end) by physical address and resets the hit count; 0 to 0 disarms.
  void arm(GuestAddressRange range);
  // The Core calls this only while armed, before the store lands.
  void observe(Core& core, GuestStore store);

  bool armed() const { return end_ != 0; }
  std::uint32_t hits() const { return hits_; }

  // How a guest address is shown: RAM mirrors in KSEG0 form, anything else physical.
  static std::uint32_t displayForm(std::uint32_t address);

 private:
  std::uint32_t first_ = 0;
  std::uint32_t end_ = 0;
  std::uint32_t hits_ = 0;
  std::uint32_t limit_ = 0;  // 0: no limit
  bool registers_ = false;
  bool backtrace_ = false;
};

}  // namespace psx::debug

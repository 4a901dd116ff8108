// The per-call log of device accesses and host services, in the modes original,
// native and discarded.
#pragma once

#include <cstdint>
#include <optional>

namespace psx::cpu {

enum class SideEffectMode : std::uint8_t { original = 0, native = 1, discarded = 2 };

class SideEffectJournal {
 public:
  SideEffectMode mode() const;
  // The value to use instead of reading the device, if the journal has one.
  std::optional<std::uint32_t> replayDeviceRead(std::uint32_t address, std::uint32_t width);
  void recordDeviceRead(std::uint32_t address, std::uint32_t width, std::uint32_t value);
  // Whether the device write is to be performed.
  bool admitDeviceWrite(std::uint32_t address, std::uint32_t width, std::uint32_t value);
};

}  // namespace psx::cpu

// Small value types that name pieces of the guest machine: spans and ranges of
// guest addresses, one guest store, and the interrupt lines this system raises.
#pragma once

#include <cstdint>

// KSEG0, the cached kernel segment: a RAM offset with this bit set is the address
// the guest's own pointers hold.
inline constexpr std::uint32_t kKseg0 = 0x80000000u;

// A guest address and a byte length.
struct GuestSpan {
  std::uint32_t address = 0;
  std::uint32_t length = 0;
};

// A half-open range [begin, end) of guest addresses.
struct GuestAddressRange {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;

  bool empty() const { return end <= begin; }
  friend bool operator==(const GuestAddressRange&, const GuestAddressRange&) = default;
};

// One guest store: address, value and width in bytes (1, 2 or 4).
struct GuestStore {
  std::uint32_t address = 0;
  std::uint32_t value = 0;
  std::uint32_t width = 4;
};

// An interrupt line: its bit number in I_STAT and I_MASK.
enum class IrqBit : std::uint8_t { VBlank = 0, Cd = 2, Timer0 = 4, Timer1 = 5, Timer2 = 6, Sio0 = 7, Spu = 9 };

constexpr std::uint32_t irqMask(IrqBit bit) { return 1u << static_cast<unsigned>(bit); }

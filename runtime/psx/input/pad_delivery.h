// What the pad hands the title each pad frame for the BIOS pad buffers: per port
// the digital pad's answer (0x00 success, 0x41 digital-pad id, buttons low byte,
// buttons high byte, active low), and whether a host gamepad drives port 2.
#pragma once

#include <array>
#include <cstdint>

namespace psx::input {

struct PadDelivery {
  std::array<std::array<std::uint8_t, 4>, 2> ports{};
  bool drivesPort2 = false;

  static PadDelivery of(std::uint16_t port1, std::uint16_t port2, bool drivesPort2) {
    auto answer = [](std::uint16_t mask) {
      return std::array<std::uint8_t, 4>{0x00, 0x41, static_cast<std::uint8_t>(mask),
                                         static_cast<std::uint8_t>(mask >> 8)};
    };
    return PadDelivery{{answer(port1), answer(port2)}, drivesPort2};
  }
};

}  // namespace psx::input

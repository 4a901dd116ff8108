// The CD-ROM controller's command protocol as both the controller model and the
// native libcd speak it: the command codes, which commands carry a seek position,
// and the BCD form of the numbers in parameters and responses.
#pragma once

#include <cstdint>

namespace psx::cd {

constexpr std::uint8_t kCmdGetstat = 0x01;
constexpr std::uint8_t kCmdSetloc = 0x02;
constexpr std::uint8_t kCmdPlay = 0x03;
constexpr std::uint8_t kCmdReadN = 0x06;
constexpr std::uint8_t kCmdMotorOn = 0x07;
constexpr std::uint8_t kCmdStop = 0x08;
constexpr std::uint8_t kCmdPause = 0x09;
constexpr std::uint8_t kCmdInit = 0x0A;
constexpr std::uint8_t kCmdMute = 0x0B;
constexpr std::uint8_t kCmdDemute = 0x0C;
constexpr std::uint8_t kCmdSetfilter = 0x0D;
constexpr std::uint8_t kCmdSetmode = 0x0E;
constexpr std::uint8_t kCmdGetlocL = 0x10;
constexpr std::uint8_t kCmdGetlocP = 0x11;
constexpr std::uint8_t kCmdSetSession = 0x12;
constexpr std::uint8_t kCmdGetTN = 0x13;
constexpr std::uint8_t kCmdGetTD = 0x14;
constexpr std::uint8_t kCmdSeekL = 0x15;
constexpr std::uint8_t kCmdSeekP = 0x16;
constexpr std::uint8_t kCmdTest = 0x19;
constexpr std::uint8_t kCmdGetID = 0x1A;
constexpr std::uint8_t kCmdReadS = 0x1B;
constexpr std::uint8_t kCmdReadTOC = 0x1E;

// Commands that start at the position the last Setloc gave.
constexpr bool commandCarriesPosition(std::uint8_t command) {
  return command == kCmdPlay || command == kCmdReadN || command == kCmdSeekL || command == kCmdSeekP ||
         command == kCmdReadS;
}

// Two decimal digits, one per nibble; values of 100 and more keep their last two digits.
constexpr std::uint8_t toBcd(std::uint32_t value) {
  return static_cast<std::uint8_t>((((value / 10) % 10) << 4) | (value % 10));
}
constexpr std::uint32_t fromBcd(std::uint8_t bcd) { return (bcd >> 4) * 10u + (bcd & 15u); }

}  // namespace psx::cd

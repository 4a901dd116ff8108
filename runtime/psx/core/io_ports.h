// The machine's I/O port map (physical addresses), and the pad-port, interrupt and
// root-counter ports, which the I/O dispatch asks first.
#pragma once

#include <cstdint>

#include "chips/gpu/gpu.h"
#include "chips/mdec/mdec.h"
#include "runtime/psx/core/guest_types.h"

class Core;

namespace psx::io {

constexpr std::uint32_t kSio0Base = 0x1F801040;  // 16 bytes: data, status, mode, control, baud
constexpr std::uint32_t kSio0End = 0x1F801050;
constexpr std::uint32_t kIStat = 0x1F801070;
constexpr std::uint32_t kIMask = 0x1F801074;
constexpr std::uint32_t kDmaBase = 0x1F801080;  // channel n's MADR, BCR, CHCR at + 16 * n
constexpr std::uint32_t kDmaOtcBase = 0x1F8010E0;  // channel 6 (ordering-table clear)
constexpr std::uint32_t kDpcr = 0x1F8010F0;
constexpr std::uint32_t kDicr = 0x1F8010F4;
constexpr std::uint32_t kRcBase = 0x1F801100;  // counter n's value, mode, target at + 16 * n
constexpr std::uint32_t kRcEnd = 0x1F801130;
constexpr std::uint32_t kRc1Value = 0x1F801110;
constexpr std::uint32_t kRc2Base = 0x1F801120;
constexpr std::uint32_t kCdBase = 0x1F801800;  // four registers, banked by the index register
constexpr std::uint32_t kCdEnd = 0x1F801810;
constexpr std::uint32_t kGp0 = kGpuPortGp0;
constexpr std::uint32_t kGp1 = kGpuPortGp1;
constexpr std::uint32_t kMdecData = mdec::kPortData;
constexpr std::uint32_t kMdecControl = mdec::kPortControl;
constexpr std::uint32_t kSpuBase = 0x1F801C00;  // the SPU's registers (psx::audio::spureg offsets)
constexpr std::uint32_t kSpuEnd = 0x1F802000;
constexpr std::uint32_t kSpuTransferAddress = 0x1F801DA6;
constexpr std::uint32_t kSpuStatus = 0x1F801DAE;

constexpr std::uint32_t physical(std::uint32_t address) { return address & 0x1FFFFFFF; }

}  // namespace psx::io

namespace psx::platform {

// Whether the address is one of the SIO0, interrupt or root-counter ports; if so, its value.
bool readIoPeripheral(Core& core, std::uint32_t address, std::uint32_t& value);
// Whether the store went to one of those ports.
bool writeIoPeripheral(Core& core, GuestStore store);
// The root counters' value registers: reads a discarded journal performs live.
constexpr bool readsGuestClock(std::uint32_t address) {
  const std::uint32_t phys = psx::io::physical(address);
  return phys == psx::io::kRcBase || phys == psx::io::kRc1Value || phys == psx::io::kRc2Base;
}

}  // namespace psx::platform

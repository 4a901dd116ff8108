// The SPU's register map as offsets from 0x1F801C00 (the device takes only the low
// ten bits of an address): voices, the global registers and the reverb block.
#pragma once

#include <cstdint>

namespace psx::audio::spureg {

// Voice n's registers start at 16 * n (24 voices); within a voice:
constexpr std::uint32_t kVoiceStride = 0x10;
constexpr std::uint32_t kVoiceVolumeLeft = 0x0;
constexpr std::uint32_t kVoiceVolumeRight = 0x2;
constexpr std::uint32_t kVoicePitch = 0x4;
constexpr std::uint32_t kVoiceStart = 0x6;
constexpr std::uint32_t kVoiceAdsrLow = 0x8;
constexpr std::uint32_t kVoiceAdsrHigh = 0xA;
constexpr std::uint32_t kVoicesEnd = 0x180;

constexpr std::uint32_t kMainVolumeLeft = 0x180;
constexpr std::uint32_t kMainVolumeRight = 0x182;
constexpr std::uint32_t kReverbVolumeLeft = 0x184;
constexpr std::uint32_t kReverbVolumeRight = 0x186;
constexpr std::uint32_t kKeyOnLow = 0x188;   // voices 0-15
constexpr std::uint32_t kKeyOnHigh = 0x18A;  // voices 16-23
constexpr std::uint32_t kKeyOffLow = 0x18C;
constexpr std::uint32_t kKeyOffHigh = 0x18E;
constexpr std::uint32_t kReverbOnLow = 0x198;
constexpr std::uint32_t kReverbOnHigh = 0x19A;
constexpr std::uint32_t kReverbBase = 0x1A2;
constexpr std::uint32_t kIrqAddress = 0x1A4;
constexpr std::uint32_t kTransferAddress = 0x1A6;  // in units of 8 bytes
constexpr std::uint32_t kDataPort = 0x1A8;
constexpr std::uint32_t kControl = 0x1AA;  // SPUCNT
constexpr std::uint32_t kStatus = 0x1AE;   // SPUSTAT
constexpr std::uint32_t kCdVolumeLeft = 0x1B0;
constexpr std::uint32_t kCdVolumeRight = 0x1B2;
constexpr std::uint32_t kReverbBlock = 0x1C0;  // reverb configuration, up to 0x1FF

// SPUCNT bits.
constexpr std::uint16_t kControlEnable = 0x8000;
constexpr std::uint16_t kControlUnmute = 0x4000;
constexpr std::uint16_t kControlIrqEnable = 0x0040;
constexpr std::uint16_t kControlCdAudio = 0x0001;

}  // namespace psx::audio::spureg

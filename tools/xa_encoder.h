// XA-ADPCM audio sectors as the demo disc's build writes them: 4-bit mono sound at
// 37,800 Hz, filter 0, each sound unit with the finest shift that holds its peak.
// A sector is written in mkdisc's payload form: the 8-byte subheader (file, channel,
// submode, coding, twice) and 2,324 bytes, of which the 18 sound groups fill 2,304.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace xa_encoder {

inline constexpr int kRate = 37'800;
inline constexpr int kGroupsPerSector = 18;
inline constexpr int kSamplesPerGroup = 224;  // 8 units of 28
inline constexpr int kSamplesPerSector = kGroupsPerSector * kSamplesPerGroup;
inline constexpr std::size_t kPayloadBytes = 8 + 2324;
inline constexpr std::uint8_t kSubmodeAudio = 0x04 | 0x20 | 0x40;  // audio, Form 2, real time

// One sound group of 128 bytes from 224 samples.
void encodeGroup(const int* samples, std::uint8_t* group);

// An audio sector's payload; `samples` holds kSamplesPerSector samples, or is empty
// for a sector of silence.
std::vector<std::uint8_t> audioSector(std::uint8_t file, std::uint8_t channel, std::span<const int> samples);

}  // namespace xa_encoder

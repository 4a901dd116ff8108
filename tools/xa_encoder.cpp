/*
 * Turns 4,032 samples into one XA audio sector payload: audioSector writes the subheader twice and
 * passes each run of 224 samples to encodeGroup, which fills the next 128-byte sound group after
 * the 8 subheader bytes.
 */
#include "tools/xa_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace xa_encoder {

void encodeGroup(const int* samples, std::uint8_t* group) {
  std::fill(group, group + 128, 0);
  for (int unit = 0; unit < 8; ++unit) {
    const int* s = samples + unit * 28;
    int peak = 0;
    for (int n = 0; n < 28; ++n) peak = std::max(peak, std::abs(s[n]));
    // Picks the largest shift whose step 2^(12 - shift) times 7 covers the peak; a peak of 7,000
    // stops at shift 2, which is step 1,024.
    int shift = 12;
    while (shift > 0 && peak > 7 * (1 << (12 - shift))) --shift;
    const int step = 1 << (12 - shift);
    group[4 + unit] = static_cast<std::uint8_t>(shift);  // filter 0
    for (int n = 0; n < 28; ++n) {
      const int q = std::clamp(static_cast<int>(std::lround(static_cast<double>(s[n]) / step)), -8, 7);
      // Sample n of unit u sits in byte 16 + 4n + u / 2, with even units in the low nibble.
      std::uint8_t& byte = group[16 + 4 * n + unit / 2];
      byte = static_cast<std::uint8_t>(byte | (q & 0xF) << (4 * (unit & 1)));
    }
  }
  // Bytes 4 to 11 hold each unit's parameter byte; bytes 0 to 3 repeat 4 to 7, and 12 to 15 repeat
  // 8 to 11.
  for (int i = 0; i < 4; ++i) {
    group[i] = group[4 + i];
    group[12 + i] = group[8 + i];
  }
}

std::vector<std::uint8_t> audioSector(std::uint8_t file, std::uint8_t channel, std::span<const int> samples) {
  std::vector<std::uint8_t> payload(kPayloadBytes, 0);
  const std::uint8_t subheader[4] = {file, channel, kSubmodeAudio, 0};
  std::copy(subheader, subheader + 4, payload.begin());
  std::copy(subheader, subheader + 4, payload.begin() + 4);
  // Any span shorter than a sector's samples leaves every group zero, a sector of silence.
  if (samples.size() >= static_cast<std::size_t>(kSamplesPerSector)) {
    for (int g = 0; g < kGroupsPerSector; ++g) encodeGroup(&samples[static_cast<std::size_t>(g * kSamplesPerGroup)], &payload[8 + static_cast<std::size_t>(g) * 128]);
  }
  return payload;
}

}  // namespace xa_encoder

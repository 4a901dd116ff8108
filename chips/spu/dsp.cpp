/*
 * Expands one 16-byte ADPCM block into 28 signed 16-bit samples: each is a shifted 4-bit delta
 * plus a prediction from the two preceding outputs, and that history carries across blocks through
 * the caller's references.
 */
#include "chips/spu/dsp.h"

namespace spu {

namespace {

constexpr std::int32_t kFilterPos[5] = {0, 60, 115, 98, 122};
constexpr std::int32_t kFilterNeg[5] = {0, 0, -52, -55, -60};

}  // namespace

void decodeAdpcmBlock(const std::uint8_t block[kBlockBytes], std::int16_t out[kBlockSamples],
                      std::int16_t& older, std::int16_t& old) noexcept {
  int shift = block[0] & 0x0F;
  if (shift > 12) shift = 9;
  const int filter = std::min((block[0] >> 4) & 7, 4);
  const std::int32_t f0 = kFilterPos[filter];
  const std::int32_t f1 = kFilterNeg[filter];
  std::int32_t s1 = old;
  std::int32_t s2 = older;
  for (int n = 0; n < kBlockSamples; ++n) {
    // Data starts after the 2-byte header, two samples per byte, low nibble first: sample 5 comes
    // from block[4] >> 4.
    const std::uint32_t byte = block[2 + n / 2];
    const std::uint32_t nibble = (n & 1) ? (byte >> 4) : (byte & 0x0F);
    // Nibble into the top of a 16-bit word, then an arithmetic shift right.
    const std::int32_t raw = static_cast<std::int16_t>(static_cast<std::uint16_t>(nibble << 12));
    // The prediction weights are scaled by 64, and adding 32 rounds before the >> 6.
    const std::int32_t s = clamp16((raw >> shift) + ((s1 * f0 + s2 * f1 + 32) >> 6));
    out[n] = static_cast<std::int16_t>(s);
    s2 = s1;
    s1 = s;
  }
  older = static_cast<std::int16_t>(s2);
  old = static_cast<std::int16_t>(s1);
}

}  // namespace spu

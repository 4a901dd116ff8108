// The sound processor's signal building blocks: ADPCM block decoding, the envelope
// step shared by ADSR and volume sweeps, the four-point interpolation kernel and
// the noise generator. Pure functions over plain data, used by the SPU core.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

namespace spu {

inline constexpr int kBlockBytes = 16;
inline constexpr int kBlockSamples = 28;

// Block header flag bits (second byte of a block).
inline constexpr std::uint8_t kFlagLoopEnd = 0x01;
inline constexpr std::uint8_t kFlagLoopRepeat = 0x02;
inline constexpr std::uint8_t kFlagLoopStart = 0x04;

constexpr std::int32_t clamp16(std::int32_t v) noexcept {
  return std::clamp<std::int32_t>(v, -32768, 32767);
}

// Decodes one 16-byte block into 28 samples. `older` and `old` are the two samples
// that precede the block (the predictor history); they are updated to the block's
// last two samples. Shifts above 12 act as 9 and filters above 4 as 4.
void decodeAdpcmBlock(const std::uint8_t block[kBlockBytes], std::int16_t out[kBlockSamples],
                      std::int16_t& older, std::int16_t& old) noexcept;

namespace detail {

// e^x for x <= 0 by squaring a short series: good to about 1e-12, enough for weights.
constexpr double expNegative(double x) {
  double y = x / 1024.0;
  double term = 1.0, sum = 1.0;
  for (int n = 1; n < 12; ++n) {
    term *= y / n;
    sum += term;
  }
  for (int i = 0; i < 10; ++i) sum *= sum;
  return sum;
}

constexpr std::int32_t roundToInt(double v) { return static_cast<std::int32_t>(v < 0 ? v - 0.5 : v + 0.5); }

// A Gaussian bell (sigma 0.57 samples) sampled at the half-phase points of the four
// taps and normalised so every phase passes DC at unity gain.
constexpr std::array<std::int16_t, 512> buildGauss() {
  constexpr double kTwoSigmaSquared = 2.0 * 0.57 * 0.57;
  std::array<std::int16_t, 512> g{};
  for (int i = 0; i < 128; ++i) {
    // Phase i uses indices i (new), 0xFF-i (oldest), 0x100+i (old), 0x1FF-i (older);
    // phase 0xFF-i uses the same four in mirrored roles.
    const double f = (i + 0.5) / 256.0;
    const int idx[4] = {i, 0xFF - i, 0x100 + i, 0x1FF - i};
    const double d[4] = {2.0 - f, 1.0 + f, 1.0 - f, f};
    double w[4] = {};
    double sum = 0;
    for (int k = 0; k < 4; ++k) {
      w[k] = expNegative(-(d[k] * d[k]) / kTwoSigmaSquared);
      sum += w[k];
    }
    int total = 0;
    for (int k = 0; k < 4; ++k) {
      g[idx[k]] = static_cast<std::int16_t>(roundToInt(w[k] * 32768.0 / sum));
      total += g[idx[k]];
    }
    g[idx[3]] = static_cast<std::int16_t>(g[idx[3]] + (32768 - total));
  }
  return g;
}

inline constexpr std::array<std::int16_t, 512> kGauss = buildGauss();

}  // namespace detail

// The interpolation kernel: 512 weights; phase i (0..255) weighs the four newest
// samples oldest..new with [0xFF - i], [0x1FF - i], [0x100 + i], [i]. Each phase's
// four weights add up to exactly 0x8000.
constexpr const std::array<std::int16_t, 512>& gaussTable() noexcept { return detail::kGauss; }

// Interpolates between s[1] and s[2] (s[0] oldest, s[3] newest) at phase 0..255.
inline std::int32_t interpolate(const std::int16_t* s, std::uint32_t phase) noexcept {
  const auto& g = detail::kGauss;
  std::int32_t out = (g[0x0FF - phase] * s[0]) >> 15;
  out += (g[0x1FF - phase] * s[1]) >> 15;
  out += (g[0x100 + phase] * s[2]) >> 15;
  out += (g[0x000 + phase] * s[3]) >> 15;
  return clamp16(out);
}

// One envelope rate: a shift of 0..31 and a signed step (+7..+4 rising, -8..-5
// falling), linear or exponential.
struct EnvRate {
  std::uint8_t shift = 0;
  std::int8_t step = 0;
  bool exponential = false;
  bool decreasing = false;
};

// Rate from a 7-bit rate field (shift in bits 6..2, step index in bits 1..0).
constexpr EnvRate envRate(std::uint32_t rate7, bool exponential, bool decreasing) noexcept {
  const int idx = static_cast<int>(rate7 & 3);
  return EnvRate{static_cast<std::uint8_t>((rate7 >> 2) & 0x1F),
                 static_cast<std::int8_t>(decreasing ? -8 + idx : 7 - idx), exponential, decreasing};
}

// Advances an envelope level (0..0x7FFF) by one 44.1 kHz tick. The level moves by
// step << max(0, 11 - shift) once every 1 << max(0, shift - 11) ticks; an
// exponential rise above 0x6000 waits four times as long, an exponential fall
// scales the step by level / 0x8000. `counter` counts the ticks waited so far.
inline void envTick(std::int32_t& level, std::uint32_t& counter, EnvRate r) noexcept {
  const int shift = r.shift;
  std::uint32_t cycles = 1u << std::max(0, shift - 11);
  std::int32_t step = static_cast<std::int32_t>(r.step) * (1 << std::max(0, 11 - shift));
  if (r.exponential) {
    if (!r.decreasing && level > 0x6000) cycles <<= 2;
    if (r.decreasing) step = (step * level) >> 15;
  }
  if (++counter < cycles) return;
  counter = 0;
  level = std::clamp<std::int32_t>(level + step, 0, 0x7FFF);
}

// The noise generator: a 16-bit shift register clocked by a timer whose reload is
// 0x20000 >> shift and which counts down by step + 4 every tick.
struct Noise {
  std::int32_t timer = 0;
  std::uint16_t level = 0;

  void tick(std::uint32_t shift, std::uint32_t step) noexcept {
    timer -= static_cast<std::int32_t>(step + 4);
    if (timer >= 0) return;
    const std::uint32_t l = level;
    const std::uint32_t parity = ((l >> 15) ^ (l >> 12) ^ (l >> 11) ^ (l >> 10) ^ 1u) & 1u;
    level = static_cast<std::uint16_t>((l << 1) | parity);
    const std::int32_t reload = 0x20000 >> shift;
    timer += reload;
    if (timer < 0) timer += reload;
  }
};

}  // namespace spu

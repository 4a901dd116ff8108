/*
 * Unit tests for the SPU's standalone DSP helpers: ADPCM block decoding with its predictor
 * history, envelope rate ticking and rate-field decoding, the Gaussian table and interpolate, and
 * the noise shift register. Each helper is called directly with hand-built inputs. envTick and
 * Noise keep their own counters between calls, so the tests repeat ticks in loops and check the
 * result after a set count.
 */
#include "chips/spu/dsp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// Only the first data byte is non-zero, so s0 and s1 depend on that byte, the header and the two
// history values.
struct AdpcmCase {
  const char* name;
  std::uint8_t header;      // shift | filter << 4
  std::uint8_t firstByte;   // samples 0 (low nibble) and 1 (high nibble); the rest are 0
  std::int16_t older, old;  // predictor history before the block
  std::int16_t s0, s1;      // expected first two samples
};

// Hand-derived: s = (nibble << 12 as int16) >> shift + (old*f0 + older*f1 + 32) >> 6.
const AdpcmCase kAdpcmCases[] = {
    {"raw shift 0", 0x00, 0xF1, 0, 0, 4096, -4096},
    {"raw extremes", 0x00, 0x87, 0, 0, 28672, -32768},
    {"shift 12", 0x0C, 0xF1, 0, 0, 1, -1},
    {"shift 13 acts as 9", 0x0D, 0x01, 0, 0, 8, 0},
    {"shift 15 acts as 9", 0x0F, 0xF0, 0, 0, 0, -8},
    {"filter 1", 0x10, 0x00, 0, 1000, 938, 879},
    {"filter 1 negative rounds down", 0x10, 0x00, 0, -1001, -938, -879},
    {"filter 2", 0x20, 0x00, 500, 1000, 1391, 1687},
    {"filter 3", 0x30, 0x00, 500, 1000, 1102, 828},
    {"filter 4", 0x40, 0x00, 500, 1000, 1438, 1804},
    {"filter 7 acts as 4", 0x70, 0x00, 500, 1000, 1438, 1804},
    {"filter 1 saturates", 0x10, 0x07, 0, 32767, 32767, 30719},
    {"filter 4 with shift", 0x44, 0x0F, 500, 1000, 1438 - 256, 1316},
};

TEST(SpuAdpcm, BlockDecodeTable) {
  for (const auto& c : kAdpcmCases) {
    SCOPED_TRACE(c.name);
    // block[1] is the flags byte and stays 0; bytes 3..15 are zero, so samples 2..27 come from
    // prediction alone.
    std::uint8_t block[16] = {c.header, 0x00, c.firstByte};
    std::int16_t out[28];
    std::int16_t older = c.older, old = c.old;
    spu::decodeAdpcmBlock(block, out, older, old);
    EXPECT_EQ(out[0], c.s0);
    EXPECT_EQ(out[1], c.s1);
    // After decoding, the history references must hold the block's last two samples, ready for the
    // next block.
    EXPECT_EQ(older, out[26]);
    EXPECT_EQ(old, out[27]);
  }
}

TEST(SpuAdpcm, NibblesRunLowThenHighThroughTheBlock) {
  std::uint8_t block[16] = {0x00, 0x00};
  // Both nibbles are at most 7, so with header 0 (shift 0, filter 0) they decode as positive
  // values; e.g. i = 2 gives byte 0x30, samples 0 and 12288.
  for (int i = 2; i < 16; ++i) block[i] = static_cast<std::uint8_t>(((i - 2) & 7) | (((i + 1) & 7) << 4));
  std::int16_t out[28];
  std::int16_t older = 0, old = 0;
  spu::decodeAdpcmBlock(block, out, older, old);
  for (int n = 0; n < 28; ++n) {
    const int byte = block[2 + n / 2];
    const int nibble = (n & 1) ? byte >> 4 : byte & 0xF;
    EXPECT_EQ(out[n], nibble * 4096) << "sample " << n;
  }
}

// Filter 2 after hand-derived first samples: the history carries on within the block.
TEST(SpuAdpcm, PredictionCarriesAcrossSamples) {
  // Header 0x20 is filter 2 with shift 0, and every nibble is zero, so each output is pure
  // prediction from the running history.
  std::uint8_t block[16] = {0x20, 0x00};
  std::int16_t out[28];
  std::int16_t older = 500, old = 1000;
  spu::decodeAdpcmBlock(block, out, older, old);
  std::int32_t s2 = 500, s1 = 1000;
  for (int n = 0; n < 28; ++n) {
    // First sample: (1000*115 + 500*-52 + 32) >> 6 = 89032 >> 6 = 1391, which matches the "filter
    // 2" table row.
    const std::int32_t s = (s1 * 115 + s2 * -52 + 32) >> 6;
    EXPECT_EQ(out[n], s) << "sample " << n;
    s2 = s1;
    s1 = s;
  }
}

// The rate braces give shift, step, exponential, then a flag that is set on every falling row. The
// case runs envTick `ticks` times from `start`.
struct EnvCase {
  const char* name;
  spu::EnvRate rate;
  std::int32_t start;
  int ticks;
  std::int32_t expected;
};

// Shift 0 with step 7 adds 7 << 11 = 14336 per tick, so the third tick saturates at 0x7FFF. Shift
// 11 adds 7 per tick, 70 after ten. Shift 13 steps only every 4th tick: 0 after 3 ticks, 4 after
// 4.
const EnvCase kEnvCases[] = {
    {"shift 0 rise steps 7<<11", {0, 7, false, false}, 0, 1, 14336},
    {"shift 0 rise saturates", {0, 7, false, false}, 0, 3, 0x7FFF},
    {"shift 11 rise +7 per tick", {11, 7, false, false}, 0, 10, 70},
    {"shift 13 waits 4 ticks (3)", {13, 4, false, false}, 0, 3, 0},
    {"shift 13 waits 4 ticks (4)", {13, 4, false, false}, 0, 4, 4},
    {"shift 13 waits 4 ticks (8)", {13, 4, false, false}, 0, 8, 8},
    {"shift 9 step 5", {9, 5, false, false}, 0, 2, 40},
    {"exp rise below 0x6000", {12, 7, true, false}, 0x5000, 2, 0x5007},
    {"exp rise above 0x6000 waits 4x (7)", {12, 7, true, false}, 0x6001, 7, 0x6001},
    {"exp rise above 0x6000 waits 4x (8)", {12, 7, true, false}, 0x6001, 8, 0x6008},
    {"linear fall", {11, -8, false, true}, 100, 1, 92},
    {"linear fall floors at 0", {0, -8, false, true}, 100, 1, 0},
    {"exp fall scales by level", {0, -8, true, true}, 0x4000, 1, 0x2000},
    {"exp fall from 0x7FFF", {0, -8, true, true}, 0x7FFF, 1, 16383},
    {"exp fall of a tiny level reaches 0", {11, -8, true, true}, 1, 1, 0},
    {"exp fall step -5", {11, -5, true, true}, 0x4000, 1, 0x4000 - 3},
};

TEST(SpuEnvelope, RateTable) {
  for (const auto& c : kEnvCases) {
    SCOPED_TRACE(c.name);
    std::int32_t level = c.start;
    // Each case starts its counter at 0, so the rows that wait between steps begin at the same
    // phase.
    std::uint32_t counter = 0;
    for (int i = 0; i < c.ticks; ++i) spu::envTick(level, counter, c.rate);
    EXPECT_EQ(level, c.expected);
  }
}

TEST(SpuEnvelope, SlowestShiftWaitsTwoToTheTwentyTicks) {
  std::int32_t level = 0;
  // The counter starts two ticks short of 1 << 20. The first tick leaves the level alone; the
  // second adds 7 and wraps the counter to 0.
  std::uint32_t counter = (1u << 20) - 2;
  spu::envTick(level, counter, {31, 7, false, false});
  EXPECT_EQ(level, 0);
  spu::envTick(level, counter, {31, 7, false, false});
  EXPECT_EQ(level, 7);
  EXPECT_EQ(counter, 0u);
}

TEST(SpuEnvelope, RateFieldDecodes) {
  const auto up = spu::envRate(0x2D, false, false);  // shift 11, step index 1
  EXPECT_EQ(up.shift, 11);
  EXPECT_EQ(up.step, 6);
  const auto down = spu::envRate(0x7F, true, true);  // shift 31, step index 3
  EXPECT_EQ(down.shift, 31);
  EXPECT_EQ(down.step, -5);
  EXPECT_TRUE(down.exponential);
}

TEST(SpuGauss, EveryPhasePassesDcAtUnityAndPeaksOnTheOlderSample) {
  const auto& g = spu::gaussTable();
  for (int i = 0; i < 256; ++i) {
    // The four weights for phase i come from mirrored positions in the 0x200-entry table. They
    // must sum to 0x8000 so that a constant input passes at unity.
    const int sum = g[0xFF - i] + g[0x1FF - i] + g[0x100 + i] + g[i];
    EXPECT_EQ(sum, 0x8000) << "phase " << i;
  }
  EXPECT_GT(g[0x1FF], g[0x100]);
  EXPECT_GT(g[0x100], g[0x000]);
  // A flat input may come out at most 4 below its value at the sampled phases.
  const std::int16_t flat[4] = {10000, 10000, 10000, 10000};
  for (std::uint32_t i = 0; i < 256; i += 17) {
    const std::int32_t v = spu::interpolate(flat, i);
    EXPECT_GE(v, 9996);
    EXPECT_LE(v, 10000);
  }
}

TEST(SpuGauss, StepInputRisesMonotonicallyAcrossPhases) {
  // The step lies between the second and third samples, so phase 0 sits below the midpoint 10000
  // and phase 255 above it.
  const std::int16_t step[4] = {0, 0, 20000, 20000};
  std::int32_t last = spu::interpolate(step, 0);
  EXPECT_LT(last, 10000);
  for (std::uint32_t i = 1; i < 256; ++i) {
    const std::int32_t v = spu::interpolate(step, i);
    EXPECT_GE(v, last) << "phase " << i;
    last = v;
  }
  EXPECT_GT(last, 10000);
  // Alternating full-scale inputs must still give results inside the int16 range at every phase.
  const std::int16_t extreme[4] = {-32768, 32767, 32767, -32768};
  for (std::uint32_t i = 0; i < 256; ++i) {
    const std::int32_t v = spu::interpolate(extreme, i);
    EXPECT_GE(v, -32768);
    EXPECT_LE(v, 32767);
  }
}

TEST(SpuNoise, ShiftRegisterSequence) {
  // Fastest clock: reload 0x20000 >> 15 = 4 against a step of 4 shifts every tick.
  spu::Noise n;
  // Each tick shifts the register left one bit and inserts a new low bit. That bit is 1 for the
  // first eleven ticks and 0 on the step to 0x0FFE.
  const std::uint16_t expected[] = {0x0001, 0x0003, 0x0007, 0x000F, 0x001F, 0x003F, 0x007F,
                                    0x00FF, 0x01FF, 0x03FF, 0x07FF, 0x0FFE, 0x1FFD};
  for (std::uint16_t want : expected) {
    n.tick(15, 0);
    EXPECT_EQ(n.level, want);
  }
}

TEST(SpuNoise, SlowestClockShiftsOncePer32768Ticks) {
  spu::Noise n;
  n.tick(0, 0);  // the timer starts empty: first tick shifts
  EXPECT_EQ(n.level, 1);
  // 32767 more ticks leave the level at 1; the next tick shifts it to 3.
  for (int i = 0; i < 32767; ++i) n.tick(0, 0);
  EXPECT_EQ(n.level, 1);
  n.tick(0, 0);
  EXPECT_EQ(n.level, 3);
}

}  // namespace

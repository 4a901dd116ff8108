#include "chips/spu/spu.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "chips/spu/dsp.h"
#include "tests/chips/spu/hooks.h"

namespace {

using spu_test::hooks;

constexpr std::uint16_t kCntOn = 0xC000;  // enabled, unmuted
constexpr std::uint16_t kCntIrq = 0x0040;

std::uint32_t voiceReg(int voice, std::uint32_t reg) { return static_cast<std::uint32_t>(voice) * 16 + reg; }

// One machine's SPU state, bound and powered, with the hooks reset.
class SpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hooks() = {};
    state_ = SPU_NewState();
    SPU_BindState(state_);
    SPU_Init();
    SPU_Power();
  }
  void TearDown() override {
    SPU_BindState(nullptr);
    SPU_FreeState(state_);
  }

  static void samples(int n) { SPU_UpdateFromCDC(spu::kClocksPerSample * n); }

  // DMA-writes an even number of halfwords at a byte address.
  static void poke(std::uint32_t addr, const std::vector<std::uint16_t>& h) {
    ASSERT_EQ(h.size() % 2, 0u);
    SPU_Write(0x1A6, static_cast<std::uint16_t>(addr / 8));
    for (std::size_t i = 0; i < h.size(); i += 2) SPU_WriteDMA(h[i] | (static_cast<std::uint32_t>(h[i + 1]) << 16));
  }
  static std::uint16_t peek(std::uint32_t addr) {
    std::vector<std::uint8_t> ram(spu::kRamBytes);
    SPU_PeekRAM(ram.data());
    return static_cast<std::uint16_t>(ram[addr] | (ram[addr + 1] << 8));
  }
  // A 16-byte ADPCM block: header, flags and 14 data bytes all set to `data`.
  static void block(std::uint32_t addr, std::uint8_t header, std::uint8_t flags, std::uint8_t data = 0) {
    std::vector<std::uint16_t> h(8, static_cast<std::uint16_t>(data | (data << 8)));
    h[0] = static_cast<std::uint16_t>(header | (flags << 8));
    poke(addr, h);
  }
  static void keyOn(int voice) { SPU_Write(voice < 16 ? 0x188 : 0x18A, static_cast<std::uint16_t>(1u << (voice & 15))); }
  static void keyOff(int voice) {
    SPU_Write(voice < 16 ? 0x18C : 0x18E, static_cast<std::uint16_t>(1u << (voice & 15)));
  }
  static std::uint16_t envx(int voice) { return SPU_Read(voiceReg(voice, 0xC)); }
  static std::uint32_t endx() { return SPU_Read(0x19C) | (static_cast<std::uint32_t>(SPU_Read(0x19E)) << 16); }
  // A voice at `addr` with pitch and ADSR words.
  static void setVoice(int voice, std::uint32_t addr, std::uint16_t pitch, std::uint16_t adsr1, std::uint16_t adsr2) {
    SPU_Write(voiceReg(voice, 0x4), pitch);
    SPU_Write(voiceReg(voice, 0x6), static_cast<std::uint16_t>(addr / 8));
    SPU_Write(voiceReg(voice, 0x8), adsr1);
    SPU_Write(voiceReg(voice, 0xA), adsr2);
  }

  SpuState* state_ = nullptr;
};

// --- clocking and output -----------------------------------------------------------

TEST_F(SpuTest, ClocksCountDownToEachSample) {
  EXPECT_EQ(SPU_UpdateFromCDC(0), 768);
  EXPECT_EQ(SPU_UpdateFromCDC(100), 668);
  std::int16_t buf[2 * 16];
  EXPECT_EQ(SPU_Render(buf, 16), 0);
  EXPECT_EQ(SPU_UpdateFromCDC(668), 768);  // exactly due: one sample
  EXPECT_EQ(SPU_UpdateFromCDC(768 * 3 + 5), 763);
  EXPECT_EQ(SPU_Render(buf, 2), 2);
  EXPECT_EQ(SPU_Render(buf, 16), 2);
  EXPECT_EQ(hooks().cdPulls, 4u);
}

TEST_F(SpuTest, OutputQueueKeepsTheNewestFrames) {
  SPU_Write(0x1AA, kCntOn | 0x0001);  // CD audio on
  SPU_Write(0x180, 0x3FFF);
  SPU_Write(0x182, 0x3FFF);
  SPU_Write(0x1B0, 0x7FFF);
  SPU_Write(0x1B2, 0x7FFF);
  hooks().cd[0] = 100;
  samples(10);
  hooks().cd[0] = 200;
  samples(static_cast<int>(spu::kOutputFrames));
  std::vector<std::int16_t> buf(2 * (spu::kOutputFrames + 16));
  ASSERT_EQ(SPU_Render(buf.data(), spu::kOutputFrames + 16), static_cast<std::int32_t>(spu::kOutputFrames));
  EXPECT_EQ(buf[0], (((200 * 32767) >> 15) * 32766) >> 15);
}

// --- transfers ----------------------------------------------------------------------

TEST_F(SpuTest, ManualTransferWritesTheFifoWhenTheModeIsSet) {
  SPU_Write(0x1A6, 0x1000 / 8);
  EXPECT_EQ(SPU_Read(0x1A6), 0x200);
  SPU_Write(0x1A8, 0x1111);
  SPU_Write(0x1A8, 0x2222);
  SPU_Write(0x1A8, 0x3333);
  EXPECT_EQ(peek(0x1000), 0);  // still queued
  SPU_Write(0x1AA, kCntOn | 0x0010);
  EXPECT_EQ(SPU_Read(0x1AE) & 0x3F, 0x10);
  EXPECT_EQ(peek(0x1000), 0x1111);
  EXPECT_EQ(peek(0x1002), 0x2222);
  EXPECT_EQ(peek(0x1004), 0x3333);
  // While in manual mode further writes land at once, continuing the address.
  SPU_Write(0x1A8, 0x4444);
  EXPECT_EQ(peek(0x1006), 0x4444);
}

TEST_F(SpuTest, ManualTransferFlushesAFullFifo) {
  SPU_Write(0x1A6, 0x2000 / 8);
  for (int i = 0; i < 33; ++i) SPU_Write(0x1A8, static_cast<std::uint16_t>(i + 1));
  EXPECT_EQ(peek(0x2000), 1);
  EXPECT_EQ(peek(0x2000 + 31 * 2), 32);
  EXPECT_EQ(peek(0x2000 + 32 * 2), 0);  // the 33rd waits in the FIFO
  SPU_Write(0x1AA, 0x0010);
  EXPECT_EQ(peek(0x2000 + 32 * 2), 33);
}

TEST_F(SpuTest, DmaWritesAndReadsWordsLowHalfFirst) {
  SPU_Write(0x1AA, kCntOn | 0x0020);
  EXPECT_EQ(SPU_Read(0x1AE) & 0x3A0, 0x1A0);  // mode 2, DMA request, DMA write request
  SPU_Write(0x1A6, 0x3000 / 8);
  SPU_WriteDMA(0xBBBBAAAA);
  SPU_WriteDMA(0xDDDDCCCC);
  EXPECT_EQ(peek(0x3000), 0xAAAA);
  EXPECT_EQ(peek(0x3002), 0xBBBB);
  EXPECT_EQ(peek(0x3006), 0xDDDD);
  SPU_Write(0x1AA, kCntOn | 0x0030);
  EXPECT_EQ(SPU_Read(0x1AE) & 0x3A0, 0x2A0);  // mode 3: DMA read request
  SPU_Write(0x1A6, 0x3000 / 8);
  EXPECT_EQ(SPU_ReadDMA(), 0xBBBBAAAAu);
  EXPECT_EQ(SPU_ReadDMA(), 0xDDDDCCCCu);
}

TEST_F(SpuTest, TransfersWrapAtTheEndOfSoundRam) {
  SPU_Write(0x1A6, 0xFFFF);  // byte 0x7FFF8
  for (std::uint32_t i = 0; i < 3; ++i) SPU_WriteDMA(0x00010001u * (i + 1));
  EXPECT_EQ(peek(0x7FFF8), 1);
  EXPECT_EQ(peek(0x7FFFC), 2);
  EXPECT_EQ(peek(0x00000), 3);
  EXPECT_EQ(peek(0x00002), 3);
}

// --- interrupt address ------------------------------------------------------------

TEST_F(SpuTest, IrqAddressHitsByEveryKindOfAccess) {
  struct Case {
    const char* name;
    void (*run)();
  };
  const Case cases[] = {
      {"DMA write",
       [] {
         SPU_Write(0x1A6, 0x4000 / 8);
         for (int i = 0; i < 4; ++i) SPU_WriteDMA(0);
       }},
      {"DMA read",
       [] {
         SPU_Write(0x1A6, 0x4000 / 8);
         for (int i = 0; i < 4; ++i) SPU_ReadDMA();
       }},
      {"manual write",
       [] {
         SPU_Write(0x1A6, 0x4008 / 8);
         SPU_Write(0x1A8, 1);
         SPU_Write(0x1AA, kCntOn | kCntIrq | 0x0010);
       }},
      {"voice block fetch",
       [] {
         setVoice(5, 0x4000, 0x1000, 0x0000, 0x0000);
         keyOn(5);
         samples(1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SPU_Power();
    hooks().irqCalls.clear();
    SPU_Write(0x1A4, 0x4008 / 8);
    SPU_Write(0x1AA, kCntOn | kCntIrq);
    c.run();
    ASSERT_EQ(hooks().irqCalls.size(), 1u);
    EXPECT_EQ(hooks().irqCalls[0], std::make_pair(9, 1));
    EXPECT_TRUE(SPU_Read(0x1AE) & 0x40);
    // A second hit while the flag is up raises nothing more.
    SPU_Write(0x1A6, 0x4008 / 8);
    SPU_WriteDMA(0);
    EXPECT_EQ(hooks().irqCalls.size(), 1u);
    // Clearing the enable bit acknowledges.
    SPU_Write(0x1AA, kCntOn);
    EXPECT_EQ(hooks().irqCalls.back(), std::make_pair(9, 0));
    EXPECT_FALSE(SPU_Read(0x1AE) & 0x40);
  }
}

TEST_F(SpuTest, IrqAddressMissesAndDisabledIrqStayQuiet) {
  SPU_Write(0x1A4, 0x4010 / 8);
  SPU_Write(0x1AA, kCntOn | kCntIrq);
  SPU_Write(0x1A6, 0x4000 / 8);
  for (int i = 0; i < 4; ++i) SPU_WriteDMA(0);  // 0x4000..0x400F: just short of it
  EXPECT_TRUE(hooks().irqCalls.empty());
  SPU_Write(0x1AA, kCntOn);
  SPU_WriteDMA(0);  // 0x4010 with the interrupt disabled
  EXPECT_TRUE(hooks().irqCalls.empty());
  EXPECT_FALSE(SPU_Read(0x1AE) & 0x40);
}

TEST_F(SpuTest, CaptureBufferWritesHitTheIrqAddress) {
  SPU_Write(0x1A4, (0x800 + 8) / 8);  // voice 1 capture, sample 4
  SPU_Write(0x1AA, kCntOn | kCntIrq);
  samples(4);
  EXPECT_TRUE(hooks().irqCalls.empty());
  samples(1);
  EXPECT_EQ(hooks().irqCalls.size(), 1u);
}

// --- voices: key on/off, envelopes, loop flags ------------------------------------

// adsr1 0x0007: linear attack shift 0 step +7 (14336 per sample), exponential decay
// shift 0, sustain level 0x4000. adsr2 0x4B00: linear sustain falling by 8 per sample,
// linear release shift 0.
TEST_F(SpuTest, KeyOnTakesEffectAtTheNextSampleAndRunsTheAdsrPhases) {
  SPU_Write(0x1AA, kCntOn);
  block(0x1000, 0x00, 0x07);  // silent block that loops on itself
  setVoice(0, 0x1000, 0x1000, 0x0007, 0x4B00);
  keyOn(0);
  EXPECT_EQ(envx(0), 0);
  SPU_UpdateFromCDC(767);
  EXPECT_EQ(envx(0), 0);
  const std::uint16_t expected[] = {14336, 28672, 32767, 16383, 16375, 16367};
  for (std::uint16_t want : expected) {
    SPU_UpdateFromCDC(spu::kClocksPerSample);
    EXPECT_EQ(envx(0), want);
  }
  keyOff(0);
  EXPECT_EQ(envx(0), 16367);  // release starts with the next sample
  samples(1);
  EXPECT_EQ(envx(0), 0);
  samples(5);
  EXPECT_EQ(envx(0), 0);
}

// The ADSR register fields, decoded by the voice: levels after each sample.
TEST_F(SpuTest, AdsrRegisterFieldsTable) {
  struct Case {
    const char* name;
    std::uint16_t adsr1, adsr2;
    int keyOffBefore;          // 1-based sample before which key off is written; 0 none
    std::uint16_t startLevel;  // written after the key-on sample when non-zero
    std::vector<std::uint16_t> levels;
  };
  const Case cases[] = {
      // Exponential attack, shift 11: +7 each sample, every 4th sample above 0x6000.
      {"exponential attack slows above 0x6000", 0xAC0F, 0x1F00, 0, 0x5FFC, {0x6003, 0x6003, 0x6003, 0x6003, 0x600A}},
      // Sustain level 15 (0x8000): decay ends at once; exponential sustain falling.
      {"exponential sustain fall", 0x000F, 0xC000, 0, 0, {14336, 28672, 32767, 32767, 16383, 8191}},
      {"exponential release", 0x000F, 0x1F20, 4, 0, {14336, 28672, 32767, 16383, 8191}},
      // Sustain level 7: one decay step reaches it; linear sustain rise shift 11, +6.
      {"linear sustain rise", 0x0007, 0x0B40, 0, 0, {14336, 28672, 32767, 16383, 16389, 16395}},
      // Decay shift 12 steps every second sample by -8 * level / 0x8000.
      {"slow decay", 0x00C0, 0x1F00, 0, 0, {14336, 28672, 32767, 32767, 32759}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SPU_Power();
    SPU_Write(0x1AA, kCntOn);
    block(0x1000, 0x00, 0x07);
    setVoice(0, 0x1000, 0x1000, c.adsr1, c.adsr2);
    keyOn(0);
    if (c.startLevel) {
      samples(1);
      SPU_Write(voiceReg(0, 0xC), c.startLevel);
    }
    for (std::size_t i = 0; i < c.levels.size(); ++i) {
      if (c.keyOffBefore == static_cast<int>(i) + 1) keyOff(0);
      samples(1);
      EXPECT_EQ(envx(0), c.levels[i]) << "sample " << i + 1;
    }
  }
}

TEST_F(SpuTest, KeyOffOfAnIdleVoiceAndKeyOnRestartsFromZero) {
  SPU_Write(0x1AA, kCntOn);
  block(0x1000, 0x00, 0x07);
  setVoice(2, 0x1000, 0x1000, 0x0007, 0x4B00);
  keyOff(2);
  samples(1);
  EXPECT_EQ(envx(2), 0);
  keyOn(2);
  samples(2);
  EXPECT_EQ(envx(2), 28672);
  keyOn(2);  // restart: the level begins at 0 again
  samples(1);
  EXPECT_EQ(envx(2), 14336);
}

TEST_F(SpuTest, HighVoicesUseTheUpperKeyRegisters) {
  SPU_Write(0x1AA, kCntOn);
  block(0x1000, 0x00, 0x07);
  setVoice(23, 0x1000, 0x1000, 0x0007, 0x4B00);
  keyOn(23);
  samples(1);
  EXPECT_EQ(envx(23), 14336);
  EXPECT_EQ(SPU_Read(0x18A), 0x80);
  keyOff(23);
  samples(1);
  EXPECT_EQ(envx(23), 0);
}

// Pitch 0x4000 plays 4 samples per output sample: a 28-sample block lasts 7.
TEST_F(SpuTest, LoopFlagsSetEndxAndJumpToTheRepeatAddress) {
  SPU_Write(0x1AA, kCntOn);
  block(0x1000, 0x00, 0x00);
  block(0x1010, 0x00, 0x04);  // loop start
  block(0x1020, 0x00, 0x03);  // loop end + repeat
  setVoice(0, 0x1000, 0x4000, 0x7F00, 0x0000);
  keyOn(0);
  samples(1);
  EXPECT_EQ(SPU_Read(voiceReg(0, 0xE)), 0x1000 / 8);  // key on copies the start address
  samples(6);
  EXPECT_EQ(SPU_Read(voiceReg(0, 0xE)), 0x1010 / 8);  // block 2's loop-start flag
  samples(13);
  EXPECT_EQ(endx() & 1, 0u);
  samples(1);
  EXPECT_EQ(endx() & 1, 1u);
  // It keeps playing from the repeat address: block 2, then block 3 sets ENDX again.
  SPU_Write(voiceReg(0, 0xE), 0x1010 / 8);
  keyOn(0);
  samples(1);
  EXPECT_EQ(endx() & 1, 0u);  // key on clears it
}

TEST_F(SpuTest, LoopEndWithoutRepeatSilencesTheVoice) {
  SPU_Write(0x1AA, kCntOn);
  block(0x1000, 0x00, 0x01);  // loop end, no repeat
  setVoice(1, 0x1000, 0x4000, 0x0000, 0x0000);  // fast attack, fast decay to 0x800
  keyOn(1);
  samples(6);
  EXPECT_GT(envx(1), 0);
  EXPECT_EQ(endx(), 0u);
  samples(1);
  EXPECT_EQ(endx(), 2u);
  EXPECT_EQ(envx(1), 0);
  samples(30);
  EXPECT_EQ(envx(1), 0);
}

TEST_F(SpuTest, PitchAboveTheLimitPlaysAtTheLimit) {
  SPU_Write(0x1AA, kCntOn);
  block(0x1000, 0x00, 0x03);
  setVoice(0, 0x1000, 0xFFF0, 0x7F00, 0x0000);  // 0xFFF0 clamps to 0x4000
  setVoice(1, 0x1000, 0x1000, 0x7F00, 0x0000);
  keyOn(0);
  keyOn(1);
  samples(6);
  EXPECT_EQ(endx(), 0u);
  samples(1);
  EXPECT_EQ(endx(), 1u);
  samples(21);
  EXPECT_EQ(endx(), 3u);  // pitch 0x1000: one block per 28 samples
}

// Voice 3's output (captured at 0xC00) modulates voice 4's pitch.
TEST_F(SpuTest, PitchModulationScalesTheStepByThePreviousVoice) {
  SPU_Write(0x1AA, kCntOn);
  block(0x1000, 0x00, 0x07, 0x77);  // constant 28672, loops
  block(0x1100, 0x00, 0x03);         // one silent block that ends and repeats
  setVoice(3, 0x1000, 0x1000, 0x7F00, 0x0000);  // the slowest attack: the level holds
  setVoice(4, 0x1100, 0x1000, 0x7F00, 0x0000);
  keyOn(3);
  samples(4);                            // past the zero history
  SPU_Write(voiceReg(3, 0xC), 0x7FFE);
  samples(1);
  const std::int16_t v3 = static_cast<std::int16_t>(peek(0xC00 + 4 * 2));
  EXPECT_GT(v3, 28000);
  SPU_Write(0x190, 0x0010);  // modulate voice 4 by voice 3
  keyOn(4);
  const std::uint32_t step = (0x1000u * static_cast<std::uint32_t>(v3 + 0x8000)) >> 15;
  const int n = static_cast<int>(((28u << 12) + step - 1) / step);
  EXPECT_LT(n, 28);
  samples(n - 1);
  EXPECT_EQ(static_cast<std::int16_t>(peek(0xC00 + (5 + n - 2) * 2)), v3);
  EXPECT_EQ(endx() & 0x10, 0u);
  samples(1);
  EXPECT_EQ(endx() & 0x10, 0x10u);
}

TEST_F(SpuTest, NoiseVoicesPlayTheNoiseGenerator) {
  // Fastest noise clock: the shift register runs 0, 1, 3, 7, 15 ...
  SPU_Write(0x1AA, kCntOn | 0x3C00);
  block(0x1000, 0x00, 0x07, 0x77);
  setVoice(1, 0x1000, 0x1000, 0x7F00, 0x0000);
  SPU_Write(0x194, 0x0002);
  keyOn(1);
  samples(1);
  SPU_Write(voiceReg(1, 0xC), 0x4000);  // voice 1 output = noise / 2
  samples(5);
  // Levels 1, 3, 7, 15, 31 at half volume; capture slot n holds sample n's output.
  const std::int16_t want[] = {0, 1, 3, 7, 15};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(static_cast<std::int16_t>(peek(0x800 + 2 + i * 2)), want[i]) << i;
}

// --- volumes and sweeps ------------------------------------------------------------

TEST_F(SpuTest, VolumeRegistersFixedAndSweeping) {
  struct Case {
    const char* name;
    std::uint16_t initial;  // written first (fixed)
    std::uint16_t sweep;    // then this
    int ticks;
    std::int16_t expected;
  };
  const Case cases[] = {
      {"fixed is twice the value", 0x3FFF, 0x3FFF, 0, 0x7FFE},
      {"fixed negative", 0x4000, 0x4000, 0, -0x8000},
      {"linear rise shift 11 +7", 0x0000, 0x802C, 10, 70},
      {"linear rise shift 11 +4", 0x0000, 0x802F, 10, 40},
      {"linear fall from fixed", 0x0100, 0xA02C, 3, 0x200 - 24},
      {"negative phase rises downwards", 0x0000, 0x902C, 2, -14},
      {"exponential fall", 0x3FFF, 0xE000, 1, 16383},
      {"exponential fall twice", 0x3FFF, 0xE000, 2, 8191},
      {"rise saturates", 0x3FF0, 0x8000, 1, 0x7FFF},
  };
  SPU_Write(0x1AA, kCntOn);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SPU_Write(voiceReg(0, 0x0), c.initial);
    SPU_Write(0x180, c.initial);
    SPU_Write(voiceReg(0, 0x0), c.sweep);
    SPU_Write(0x180, c.sweep);
    samples(c.ticks);
    EXPECT_EQ(static_cast<std::int16_t>(SPU_Read(0x200)), c.expected);
    EXPECT_EQ(static_cast<std::int16_t>(SPU_Read(0x1B8)), c.expected);
  }
}

// --- CD audio ---------------------------------------------------------------------

TEST_F(SpuTest, CdAudioVolumesMixAndCapture) {
  struct Case {
    const char* name;
    std::uint16_t cnt;
    std::int16_t outL, outR;
  };
  // CD (1000, -2000), CD volumes 0x4000 / 0x7FFF give (500, -2000) before the main
  // volume 0x7FFE: (499, -2000).
  const Case cases[] = {
      {"CD on", kCntOn | 0x0001, 499, -2000},
      {"CD off", kCntOn, 0, 0},
      {"mute leaves CD audio", 0x8001, 499, -2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SPU_Power();
    hooks().cd[0] = 1000;
    hooks().cd[1] = -2000;
    SPU_Write(0x1AA, c.cnt);
    SPU_Write(0x1B0, 0x4000);
    SPU_Write(0x1B2, 0x7FFF);
    SPU_Write(0x180, 0x3FFF);
    SPU_Write(0x182, 0x3FFF);
    samples(3);
    std::int16_t buf[6];
    ASSERT_EQ(SPU_Render(buf, 3), 3);
    EXPECT_EQ(buf[4], c.outL);
    EXPECT_EQ(buf[5], c.outR);
    EXPECT_EQ(static_cast<std::int16_t>(peek(0x004)), 500);
    EXPECT_EQ(static_cast<std::int16_t>(peek(0x404)), -2000);
    EXPECT_EQ(SPU_Read(0x1AE) & 0x800, 0);
  }
  samples(256 - 3);
  EXPECT_EQ(SPU_Read(0x1AE) & 0x800, 0x800);  // writing the second half of the buffers
}

TEST_F(SpuTest, CdAudioOutOfRangeIsClamped) {
  hooks().cd[0] = 100000;
  hooks().cd[1] = -100000;
  SPU_Write(0x1AA, kCntOn | 0x0001);
  SPU_Write(0x1B0, 0x7FFF);
  SPU_Write(0x1B2, 0x7FFF);
  samples(1);
  EXPECT_EQ(static_cast<std::int16_t>(peek(0x000)), (32767 * 32767) >> 15);
  EXPECT_EQ(static_cast<std::int16_t>(peek(0x400)), (-32768 * 32767) >> 15);
}

// --- reverb -----------------------------------------------------------------------

// Work area at 0x8000; only the same-side reflection is set up: vLIN 0x7FFF,
// vIIR 0x7FFF, vWALL 0, mLSAME 1 (4 halfwords into the area). CD audio feeds it.
TEST_F(SpuTest, ReverbWritesItsWorkAreaOnlyWhenEnabled) {
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    SPU_Power();
    hooks().cd[0] = 1000;
    SPU_Write(0x1B0, 0x7FFF);
    SPU_Write(0x1A2, 0x8000 / 8);
    SPU_Write(0x1C0 + 2 * 30, 0x7FFF);  // vLIN
    SPU_Write(0x1C0 + 2 * 2, 0x7FFF);   // vIIR
    SPU_Write(0x1C0 + 2 * 10, 1);       // mLSAME
    SPU_Write(0x1AA, static_cast<std::uint16_t>(kCntOn | 0x0004 | (enabled ? 0x0080 : 0)));
    samples(2);
    // Input 999 (CD after volume); Lin = 998; stored (998 - 0) * 0x7FFF >> 15 = 997.
    EXPECT_EQ(static_cast<std::int16_t>(peek(0x8008)), enabled ? 997 : 0);
    samples(2);
    EXPECT_EQ(static_cast<std::int16_t>(peek(0x800A)), enabled ? 997 + ((998 - 997) * 0x7FFF >> 15) : 0);
  }
}

TEST_F(SpuTest, ReverbAccessesHitTheIrqAddress) {
  SPU_Write(0x1A2, 0x8000 / 8);
  SPU_Write(0x1C0 + 2 * 10, 1);
  SPU_Write(0x1A4, 0x8008 / 8);
  SPU_Write(0x1AA, kCntOn | kCntIrq | 0x0080);
  samples(1);
  EXPECT_TRUE(hooks().irqCalls.empty());
  samples(1);
  EXPECT_EQ(hooks().irqCalls.size(), 1u);
}

// --- state --------------------------------------------------------------------------

class StateStream {
 public:
  ~StateStream() { std::free(sm.data); }
  ChipStateStream sm;
};

void setUpBusyMachine() {
  SPU_Write(0x1AA, kCntOn | 0x0085 | 0x1400);
  SPU_Write(0x180, 0x3FFF);
  SPU_Write(0x182, 0xC02C);
  SPU_Write(0x1A2, 0x40000 / 8);
  SPU_Write(0x1C0 + 2 * 30, 0x4000);
  SPU_Write(0x1C0 + 2 * 10, 3);
  SPU_Write(0x184, 0x2000);
  SPU_Write(0x1A6, 0x1000 / 8);
  const std::uint8_t blocks[3][2] = {{0x14, 0x04}, {0x2C, 0x00}, {0x3B, 0x03}};
  for (auto& b : blocks) {
    SPU_WriteDMA(b[0] | (b[1] << 8) | 0x53F10000u);
    for (int i = 0; i < 3; ++i) SPU_WriteDMA(0x7A19C3E2u * (i + 1));
  }
  for (int v = 0; v < 4; ++v) {
    SPU_Write(static_cast<std::uint32_t>(v) * 16 + 0, 0x3000);
    SPU_Write(static_cast<std::uint32_t>(v) * 16 + 2, 0x2000);
    SPU_Write(static_cast<std::uint32_t>(v) * 16 + 4, static_cast<std::uint16_t>(0x0800 + v * 0x333));
    SPU_Write(static_cast<std::uint32_t>(v) * 16 + 6, 0x1000 / 8);
    SPU_Write(static_cast<std::uint32_t>(v) * 16 + 8, 0x2F1A);
    SPU_Write(static_cast<std::uint32_t>(v) * 16 + 10, 0xC3A5);
  }
  SPU_Write(0x190, 0x0004);
  SPU_Write(0x194, 0x0008);
  SPU_Write(0x198, 0x0003);
  SPU_Write(0x188, 0x000F);
}

std::vector<std::int16_t> run(int n) {
  std::vector<std::int16_t> out(static_cast<std::size_t>(n) * 2);
  for (int i = 0; i < n; ++i) SPU_UpdateFromCDC(spu::kClocksPerSample);
  EXPECT_EQ(SPU_Render(out.data(), n), n);
  return out;
}

TEST_F(SpuTest, StateRoundTripReplaysIdentically) {
  hooks().cd[0] = 3000;
  hooks().cd[1] = -1500;
  setUpBusyMachine();
  run(300);
  SPU_UpdateFromCDC(100);
  StateStream st;
  ASSERT_EQ(SPU_StateAction(&st.sm, 0, 0), 1);
  ASSERT_GT(st.sm.len, spu::kRamBytes);
  const std::vector<std::int16_t> first = run(2000);
  EXPECT_NE(first, std::vector<std::int16_t>(first.size(), 0));

  // Load into a fresh machine and replay.
  SpuState* other = SPU_NewState();
  SPU_BindState(other);
  st.sm.loc = 0;
  ASSERT_EQ(SPU_StateAction(&st.sm, 1, 0), 1);
  EXPECT_EQ(st.sm.loc, st.sm.len);
  EXPECT_EQ(SPU_UpdateFromCDC(0), 668);
  EXPECT_EQ(run(2000), first);
  SPU_BindState(state_);
  SPU_FreeState(other);
}

TEST_F(SpuTest, StateLoadRefusesBadStreamsAndLeavesTheStateAlone) {
  setUpBusyMachine();
  run(50);
  StateStream good;
  ASSERT_EQ(SPU_StateAction(&good.sm, 0, 0), 1);
  const std::vector<std::uint8_t> bytes(good.sm.data, good.sm.data + good.sm.len);

  struct Case {
    const char* name;
    std::size_t length;
    std::size_t patchAt;
    std::uint8_t patch;
  };
  const std::size_t kVoice0Phase = 12 + 0x400 + 31 * 2 + 12 + 1;
  const Case cases[] = {
      {"truncated by one byte", bytes.size() - 1, 0, 0},
      {"header only", 12, 0, 0},
      {"bad magic", bytes.size(), 0, 'X'},
      {"unknown version", bytes.size(), 4, 2},
      {"voice phase out of range", bytes.size(), kVoice0Phase, 9},
      {"capture position out of range", bytes.size(), bytes.size() - spu::kRamBytes - 40, 0xFF},
  };
  SPU_Power();
  SPU_Write(0x1A6, 0x1234);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> b(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(c.length));
    if (c.patchAt || c.patch) b[c.patchAt] = c.patch;
    ChipStateStream sm;
    sm.data = b.data();
    sm.len = static_cast<std::uint32_t>(b.size());
    EXPECT_EQ(SPU_StateAction(&sm, 1, 0), 0);
    EXPECT_EQ(SPU_Read(0x1A6), 0x1234);
    EXPECT_EQ(sm.loc, 0u);
  }
  EXPECT_EQ(SPU_StateAction(nullptr, 1, 0), 0);
}

TEST_F(SpuTest, StateSaveAppendsAfterExistingBytes) {
  StateStream st;
  st.sm.initial_malloc = 64;
  ASSERT_EQ(SPU_StateAction(&st.sm, 0, 0), 1);
  const std::uint32_t one = st.sm.len;
  ASSERT_EQ(SPU_StateAction(&st.sm, 0, 0), 1);
  EXPECT_EQ(st.sm.len, 2 * one);
  EXPECT_EQ(std::memcmp(st.sm.data, st.sm.data + one, one), 0);
  EXPECT_EQ(std::memcmp(st.sm.data, "SPUS", 4), 0);
}

// --- per-machine states ------------------------------------------------------------

TEST_F(SpuTest, StatesAreIndependentAndNullBindsTheDefault) {
  SPU_Write(0x1A6, 0x0111);
  SpuState* other = SPU_NewState();
  SPU_BindState(other);
  EXPECT_EQ(SPU_Read(0x1A6), 0);
  SPU_Write(0x1A6, 0x0222);
  SPU_BindState(nullptr);
  SPU_Write(0x1A6, 0x0333);
  SPU_BindState(state_);
  EXPECT_EQ(SPU_Read(0x1A6), 0x0111);
  SPU_BindState(other);
  EXPECT_EQ(SPU_Read(0x1A6), 0x0222);
  SPU_FreeState(other);  // freeing the bound state falls back to the default
  EXPECT_EQ(SPU_Read(0x1A6), 0x0333);
  SPU_BindState(state_);
}

TEST_F(SpuTest, PeekAndPokeCopyTheWholeRam) {
  std::vector<std::uint8_t> ram(spu::kRamBytes);
  for (std::size_t i = 0; i < ram.size(); ++i) ram[i] = static_cast<std::uint8_t>(i * 7 + 3);
  SPU_PokeRAM(ram.data());
  SPU_Write(0x1A6, 0x10 / 8);
  EXPECT_EQ(SPU_ReadDMA(), static_cast<std::uint32_t>(ram[0x10] | ram[0x11] << 8 | ram[0x12] << 16 | ram[0x13] << 24));
  std::vector<std::uint8_t> back(spu::kRamBytes);
  SPU_PeekRAM(back.data());
  EXPECT_EQ(back, ram);
}

}  // namespace

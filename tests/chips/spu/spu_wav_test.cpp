// A voice keyed on by register writes, rendered into a WAV capture and read back.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "chips/spu/spu.h"
#include "runtime/psx/audio/wav_writer.h"
#include "tests/chips/spu/hooks.h"
#include "tests/runtime/psx/audio/wav_test_util.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRate = 44100;

// One looping block: 14 samples at +16384, 14 at -16384 (a square wave of 28 samples).
void loadSquareWave(std::uint32_t addr) {
  SPU_Write(0x1A6, static_cast<std::uint16_t>(addr / 8));
  SPU_WriteDMA(0x44440700u);  // header: shift 0, filter 0; flags start+end+repeat; 4 samples of +4
  SPU_WriteDMA(0x44444444u);
  SPU_WriteDMA(0xCCCC4444u);  // samples 12..13 +4, then -4
  SPU_WriteDMA(0xCCCCCCCCu);
}

TEST(SpuWavCapture, KeyedVoiceRendersPitchLengthAndLevel) {
  spu_test::hooks() = {};
  SpuState* state = SPU_NewState();
  SPU_BindState(state);
  SPU_Init();
  SPU_Power();

  loadSquareWave(0x1000);
  SPU_Write(0x1AA, 0xC000);  // enabled, unmuted
  SPU_Write(0x180, 0x3FFF);
  SPU_Write(0x182, 0x3FFF);
  SPU_Write(0x00, 0x3FFF);    // voice 0 volume left
  SPU_Write(0x02, 0x1FFF);    // right at half
  SPU_Write(0x04, 0x0800);    // half rate: 56 output samples per period, 787.5 Hz
  SPU_Write(0x06, 0x1000 / 8);
  SPU_Write(0x08, 0x000F);    // fastest attack, sustain level 0x8000
  SPU_Write(0x0A, 0x1F00);    // sustain holds, fastest release
  SPU_Write(0x188, 0x0001);   // key on

  const fs::path dir = fs::temp_directory_path() / ("spu_wav_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "voice.wav").string();
  {
    psx::audio::WavWriter wav(path, kRate);
    std::vector<std::int16_t> buf(2 * 1024);
    for (int produced = 0; produced < kRate;) {
      if (produced == kRate / 2) SPU_Write(0x18C, 0x0001);  // key off half way
      SPU_UpdateFromCDC(spu::kClocksPerSample * 50);  // 22,050 is a multiple of 50
      const int n = SPU_Render(buf.data(), 1024);
      wav.append(buf.data(), static_cast<std::size_t>(n));
      produced += n;
    }
    EXPECT_EQ(wav.total(), static_cast<std::uint32_t>(kRate) * 4);
  }
  const auto b = wav_test::readFile(path);
  fs::remove_all(dir);
  SPU_BindState(nullptr);
  SPU_FreeState(state);

  ASSERT_EQ(b.size(), 44u + kRate * 4u);
  EXPECT_EQ(wav_test::le32(b, 40), static_cast<std::uint32_t>(kRate) * 4);
  const auto sample = [&](int frame, int ch) {
    return static_cast<std::int16_t>(wav_test::le16(b, 44 + static_cast<std::size_t>(frame) * 4 + ch * 2));
  };

  // Pitch: rising zero crossings over 0.4 s of the held note: 787.5 Hz gives 315.
  int crossings = 0;
  for (int i = 1001; i < 1001 + kRate * 4 / 10; ++i) {
    if (sample(i - 1, 0) < 0 && sample(i, 0) >= 0) ++crossings;
  }
  EXPECT_NEAR(crossings, 315, 1);

  // Level: 16384 through envelope 0x7FFF, volume 0x7FFE and main volume 0x7FFE.
  int peakL = 0, peakR = 0;
  for (int i = 1000; i < kRate / 2 - 10; ++i) {
    peakL = std::max(peakL, std::abs(static_cast<int>(sample(i, 0))));
    peakR = std::max(peakR, std::abs(static_cast<int>(sample(i, 1))));
  }
  EXPECT_GE(peakL, 16375);
  EXPECT_LE(peakL, 16384);
  EXPECT_NEAR(peakR, peakL / 2, 3);

  // The fastest release silences the voice within a few samples of the key off.
  for (int i = kRate / 2 + 3; i < kRate; ++i) {
    ASSERT_EQ(sample(i, 0), 0) << "frame " << i;
  }
}

}  // namespace

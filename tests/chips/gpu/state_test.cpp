// The state blob (save, load, refusal, two machines taking turns) and display
// timing (field ends, interlace, scanout).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "tests/chips/gpu/fixture.h"
#include "tests/support/gpu_hooks_stub.h"

namespace gpu_test {
namespace {

std::vector<std::uint8_t> save() {
  GpuStateStream s;
  EXPECT_NE(GPU_StateAction(&s, false), 0);
  std::vector<std::uint8_t> out(s.data, s.data + s.length);
  std::free(s.data);
  return out;
}

bool load(std::vector<std::uint8_t> bytes) {
  GpuStateStream s;
  s.data = bytes.data();
  s.length = bytes.size();
  return GPU_StateAction(&s, true) != 0;
}

// Runs the chip forward like the machine does: in steps of at most 2048 CPU ticks.
void advance(std::int64_t ticks) {
  while (ticks > 0) {
    const auto step = static_cast<std::int32_t>(std::min<std::int64_t>(ticks, 2048));
    GPU_ResetTS();
    GPU_Update(step);
    ticks -= step;
  }
}

constexpr std::size_t kVramBytes = 1024 * 512 * 2;

class State : public GpuFixture {};

TEST_F(State, SaveThenLoadRestoresVramAndRegisters) {
  gp0({0xE1000234, 0xE2012345, 0xE5000123, 0xE6000001});
  gp1(0x05000000 | 64u | (32u << 10));
  gp1(0x08000001);
  upload(5, 5, 2, 1, {0x1234, 0x5678});
  gp0({0x64808080, xy(0, 0), 480u << 22, xy(1, 1)});  // loads the CLUT cache
  const std::uint32_t statusBefore = status();
  const std::uint32_t keyBefore = chip().clutKey;
  const std::vector<std::uint8_t> blob = save();

  GPU_Power();
  ASSERT_NE(status(), statusBefore);
  ASSERT_EQ(px(5, 5), 0);
  ASSERT_TRUE(load(blob));
  EXPECT_EQ(status(), statusBefore);
  EXPECT_EQ(px(5, 5), 0x1234 | 0x8000);
  EXPECT_EQ(px(6, 5), 0x5678 | 0x8000);
  EXPECT_EQ(chip().offsetX, 0x123);
  EXPECT_EQ(chip().windowMaskX, 0x12345u & 31);
  EXPECT_EQ(chip().displayStartX, 64u);
  EXPECT_EQ(chip().clutKey, keyBefore);
  EXPECT_EQ(save(), blob);  // the blob is a pure function of the state
}

TEST_F(State, TwoMachinesTakeTurnsOnTheOneChip) {
  // Machine A draws red, machine B (fresh power) draws green with another offset.
  gp0({0xE5000000 | 10u, 0x68001F00 | 0x1F, xy(0, 0)});
  const std::vector<std::uint8_t> a = save();
  GPU_Power();
  gp0({0xE3000000, 0xE4000000 | (511u << 10) | 1023u});
  gp0({0xE5000000 | 20u, 0x6800FF00, xy(0, 0)});
  std::vector<std::uint8_t> b = save();

  ASSERT_TRUE(load(a));
  EXPECT_NE(px(10, 0), 0);
  EXPECT_EQ(px(20, 0), 0);
  EXPECT_EQ(chip().offsetX, 10);
  gp0({0x68FFFFFF, xy(1, 0)});  // A keeps drawing with its own offset
  const std::vector<std::uint8_t> a2 = save();

  ASSERT_TRUE(load(b));
  EXPECT_EQ(px(10, 0), 0);
  EXPECT_EQ(px(11, 0), 0);
  EXPECT_EQ(px(20, 0), 31 << 5);
  EXPECT_EQ(chip().offsetX, 20);

  ASSERT_TRUE(load(a2));
  EXPECT_EQ(px(11, 0), 0x7FFF);
}

TEST_F(State, AHalfSentCommandSurvivesTheBlob) {
  // A shaded quad: first triangle drawn, the fourth vertex's colour word queued.
  gp0({0x38FFFFFF, xy(0, 0), 0xFFFFFF, xy(4, 0), 0xFFFFFF, xy(0, 4), 0xFFFFFF});
  ASSERT_EQ(varnelt_gpu_fifo_depth(), 1u);
  const std::vector<std::uint8_t> blob = save();
  GPU_Power();
  ASSERT_TRUE(load(blob));
  EXPECT_EQ(varnelt_gpu_fifo_depth(), 1u);
  EXPECT_EQ(chip().mode, chips::gpu::kModeQuad);
  EXPECT_EQ(px(3, 3), 0);
  gp0({xy(4, 4)});
  EXPECT_EQ(px(3, 3), 0x7FFF);
  EXPECT_EQ(chip().mode, chips::gpu::kModeNone);
}

TEST_F(State, RefusedBlobsLeaveTheChipAlone) {
  gp0({0xE5000000 | 7u});
  const std::vector<std::uint8_t> good = save();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"truncated", std::vector<std::uint8_t>(good.begin(), good.end() - 1)});
  auto magic = good;
  magic[0] = 'X';
  cases.push_back({"bad magic", magic});
  auto layout = good;
  layout[4] = 99;
  cases.push_back({"unknown layout", layout});
  auto area = good;
  area[8 + 1] = 0x40;  // area left 0x4000: beyond 1023
  cases.push_back({"area out of range", area});
  auto entries = good;
  entries[entries.size() - kVramBytes - 2] = 17;  // the CLUT entry count, last before VRAM
  cases.push_back({"CLUT entry count neither 0, 16 nor 256", entries});
  chip().videoRemainder = ~std::uint64_t{0};  // would stall the next update
  cases.push_back({"video remainder out of range", save()});
  chip().videoRemainder = 0;
  gp0({0xE5000000 | 9u});
  const std::vector<std::uint8_t> current = save();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(load(c.bytes));
    EXPECT_EQ(chip().offsetX, 9);
    EXPECT_EQ(save(), current);
  }
  GpuStateStream none;
  EXPECT_EQ(GPU_StateAction(&none, true), 0);
  EXPECT_EQ(GPU_StateAction(nullptr, false), 0);
}

TEST_F(State, AnOlderBlobWithoutTheClutEntryCountStillLoads) {
  // The older layout (1) ends its registers without the entry count; the count then
  // follows the key: none when empty, 16 for a 4-bit key, 256 for an 8-bit key.
  struct Case {
    const char* name;
    std::vector<std::uint32_t> words;
    std::uint32_t key;
    std::uint16_t entries;
  };
  const std::uint32_t clut = 480u << 6;
  const Case cases[] = {
      {"empty", {0x01000000}, 0xFFFFFFFF, 0},
      {"4-bit", {0xE1000000, 0x64808080, xy(0, 0), clut << 16, xy(1, 1)}, clut, 16},
      {"8-bit", {0xE1000080, 0x64808080, xy(0, 0), clut << 16, xy(1, 1)}, (1u << 16) | clut, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gp0(c.words);
    std::vector<std::uint8_t> blob = save();
    blob.erase(blob.end() - kVramBytes - 2, blob.end() - kVramBytes);
    blob[4] = 1;
    GPU_Power();
    ASSERT_TRUE(load(blob));
    EXPECT_EQ(chip().clutKey, c.key);
    EXPECT_EQ(chip().clutEntries, c.entries);
  }
}

TEST_F(State, LoadStartsAtTheStreamPosition) {
  gp0({0xE5000000 | 5u});
  std::vector<std::uint8_t> bytes = {1, 2, 3};
  const std::vector<std::uint8_t> blob = save();
  bytes.insert(bytes.end(), blob.begin(), blob.end());
  GPU_Power();
  GpuStateStream s;
  s.data = bytes.data();
  s.length = bytes.size();
  s.position = 3;
  ASSERT_NE(GPU_StateAction(&s, true), 0);
  EXPECT_EQ(chip().offsetX, 5);
  EXPECT_EQ(s.position, bytes.size());
}

TEST_F(State, AnyWordStreamLeavesALoadableState) {
  // Random GP0/GP1 traffic, biased towards real commands and large coordinates,
  // with time passing; the chip must keep the invariants its own loader checks.
  std::mt19937 rng(1234);
  auto word = [&]() -> std::uint32_t {
    const std::uint32_t r = rng();
    switch (r % 4) {
      case 0: return (r & 0xFF000000u) | (rng() & 0x00FFFFFFu);           // any command byte
      case 1: return 0x20000000u + static_cast<std::uint32_t>(rng() % 0xC0000000u);                // drawing and transfers
      case 2: return xy(static_cast<int>(rng() % 4096) - 2048, static_cast<int>(rng() % 4096) - 2048);
      default: return 0xE1000000u + ((rng() % 6) << 24) + (rng() & 0x00FFFFFFu);  // environment
    }
  };
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 500; ++i) {
      if (rng() % 64 == 0) gp1(rng() % 2 ? (rng() & 0x3FFFFFFFu) : (0x08000000u | (rng() & 0xFF)));
      if (rng() % 32 == 0) chip().drawTime = -static_cast<std::int32_t>(rng() % 100000);
      if (rng() % 16 == 0) gpuRead();
      GPU_Write(0, kGpuPortGp0, word());
    }
    GPU_ResetTS();
    GPU_Update(static_cast<std::int32_t>(rng() % 50000));
    const std::vector<std::uint8_t> blob = save();
    ASSERT_TRUE(load(blob)) << "round " << round;
  }
}

TEST(Init, RefusesWhatItCannotOffer) {
  struct Case {
    bool pal;
    int first, last, shift;
    bool ok;
  };
  const Case cases[] = {{false, 0, 239, 0, true},   {true, 0, 287, 0, true},   {false, 0, 239, 1, false},
                        {false, -1, 239, 0, false}, {false, 10, 9, 0, false},  {false, 0, 288, 0, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(GPU_Init(c.pal, c.first, c.last, c.shift), c.ok) << c.first << ".." << c.last << " shift " << c.shift;
    if (c.ok) {
      // A PAL console powers on in PAL mode.
      EXPECT_EQ((GPU_Read(0, kGpuPortGp1) >> 20) & 1, c.pal ? 1u : 0u);
      GPU_Destroy();
    }
  }
}

TEST_F(State, FieldEndsAtTheDisplayRate) {
  // NTSC: 3413 x 263 video clocks at 53,693,175 Hz = 566,203.8 CPU ticks per field.
  const std::uint64_t before = gHooks.fieldEnds;
  advance(566'203);
  EXPECT_EQ(gHooks.fieldEnds, before);
  advance(1);
  EXPECT_EQ(gHooks.fieldEnds, before + 1);
  advance(566'204 * 9);
  EXPECT_EQ(gHooks.fieldEnds, before + 10);
  // PAL: 3406 x 314 at 53,203,425 Hz = 680,823.5 ticks; 30 such fields end 30
  // fields (31 only when the run starts within a few ticks of a field end).
  gp1(0x08000008);
  const std::uint64_t pal = gHooks.fieldEnds;
  advance(680'824 * 30);
  EXPECT_GE(gHooks.fieldEnds, pal + 30);
  EXPECT_LE(gHooks.fieldEnds, pal + 31);
}

TEST_F(State, TimerHooksSeeEveryLineAndVBlank) {
  const HookCounts before = gHooks;
  advance(566'204);  // one NTSC field from power-on
  EXPECT_EQ(gHooks.lines - before.lines, 263u);
  EXPECT_EQ(gHooks.vblankEdges - before.vblankEdges, 1u);  // entered once, at line 256
  // 256-wide mode (power-on): dots are video clocks divided by 10.
  EXPECT_NEAR(static_cast<double>(gHooks.dots - before.dots), 263.0 * 3413 / 10, 2.0);
}

TEST_F(State, InterlaceAlternatesFieldsAndSkipParity) {
  gp1(0x08000024);
  const std::uint32_t field = chip().field;
  const int skip = chip().displaySkip();
  const std::uint32_t bit13 = status() & (1u << 13);
  advance(566'204);
  EXPECT_NE(chip().field, field);
  EXPECT_NE(chip().displaySkip(), skip);
  EXPECT_NE(status() & (1u << 13), bit13);
  // Without interlace bit 13 reads 1 and the field stays 0.
  gp1(0x08000000);
  advance(566'204 * 2);
  EXPECT_EQ(chip().field, 0);
  EXPECT_NE(status() & (1u << 13), 0u);
}

TEST_F(State, ScanoutWritesDisplayedLines) {
  auto pixels = std::make_unique<std::uint32_t[]>(1024 * 512);
  std::vector<std::int32_t> widths(512, 0);
  GpuFrameOutput frame;
  frame.pixels = pixels.get();
  frame.lineWidths = widths.data();
  gp1(0x03000000);                        // display on
  gp1(0x05000000 | 16u | (100u << 10));   // display from (16, 100)
  gp1(0x08000001);                        // 320 wide, 15-bit
  px(16, 100) = 0x001F;
  px(17, 100) = 0x7C00 | 0x8000;
  GPU_StartFrame(&frame);
  EXPECT_EQ(frame.displayWidth, 320);
  EXPECT_EQ(frame.displayHeight, 240);
  advance(566'204 * 2);
  EXPECT_EQ(pixels[0], 0xFF0000u);
  EXPECT_EQ(pixels[1], 0x0000FFu);
  EXPECT_EQ(widths[0], 320);
  // 24-bit: bytes of the row in order give red, green, blue.
  gp1(0x08000011);
  px(16, 100) = 0x2211;
  px(17, 100) = 0x4433;
  advance(566'204 * 2);
  EXPECT_EQ(pixels[0], 0x112233u);
  GPU_StartFrame(nullptr);
}

}  // namespace
}  // namespace gpu_test

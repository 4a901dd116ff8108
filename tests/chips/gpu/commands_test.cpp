// GP0 framing through the FIFO and its modes, VRAM transfers, fills and copies,
// GP1 display control, GPUSTAT and GPUREAD.
#include <gtest/gtest.h>

#include "chips/gpu/commands.h"
#include "tests/chips/gpu/fixture.h"

namespace gpu_test {
namespace {

using chips::gpu::kModeCpuToVram;
using chips::gpu::kModeNone;
using chips::gpu::kModePolyLine;
using chips::gpu::kModeQuad;
using chips::gpu::kModeVramToCpu;

// Fixture helpers for the GPU tests; commandsRun reads the census counter of executed commands,
// which the tests compare before and after GP0 writes.
class Commands : public GpuFixture {
 protected:
  static std::uint64_t commandsRun() { return varnelt_gpu_census[kGpuCensusCommands]; }
};

TEST(CommandFraming, LengthsByCommand) {
  struct Case {
    std::uint32_t word;
    std::uint32_t length;
  };
  const Case cases[] = {
      {0x20000000, 4},  {0x28000000, 4},  {0x24000000, 7},  {0x30000000, 6},  {0x34000000, 9},
      {0x3C000000, 9},  {0x40000000, 3},  {0x50000000, 4},  {0x48000000, 3},  {0x58000000, 4},
      {0x60000000, 3},  {0x64000000, 4},  {0x68000000, 2},  {0x6C000000, 3},  {0x7C000000, 3},
      {0x02000000, 3},  {0x80000000, 4},  {0xA0000000, 3},  {0xC0000000, 3},  {0x00000000, 1},
      {0x01000000, 1},  {0x1F000000, 1},  {0xE1000000, 1},  {0xFF000000, 1},
  };
  // A word's top byte selects the command; each entry gives the full word count, including the
  // command word itself.
  for (const Case& c : cases) EXPECT_EQ(chips::gpu::commandLength(c.word), c.length) << std::hex << c.word;
}

TEST_F(Commands, TexturedShadedQuadWaitsForItsFourthVertexInQuadMode) {
  // The first nine words (command, then three vertices of colour, position and texture word)
  // complete the first triangle of the textured shaded quad.
  const std::vector<std::uint32_t> first = {0x3C808080, xy(0, 0), 0, 0x808080, xy(4, 0), 0, 0x808080, xy(0, 4), 0};
  const std::uint64_t before = commandsRun();
  for (std::size_t i = 0; i < first.size(); ++i) {
    gp0({first[i]});
    if (i + 1 < first.size()) {
      // Until the ninth word arrives the words only sit in the FIFO, one more per write, and no
      // mode is entered.
      EXPECT_EQ(varnelt_gpu_fifo_depth(), i + 1);
      EXPECT_EQ(chip().mode, kModeNone);
    }
  }
  // After the ninth word the first triangle runs and the GPU waits in quad mode for the fourth
  // vertex.
  EXPECT_EQ(varnelt_gpu_fifo_depth(), 0u);
  EXPECT_EQ(chip().mode, kModeQuad);
  EXPECT_EQ(commandsRun(), before + 1);
  gp0({0x808080});
  gp0({xy(4, 4)});
  // The fourth vertex takes three words, so after two of them they wait in the FIFO; the third
  // draws the second triangle and counts as a second command.
  EXPECT_EQ(varnelt_gpu_fifo_depth(), 2u);
  gp0({0});
  EXPECT_EQ(varnelt_gpu_fifo_depth(), 0u);
  EXPECT_EQ(chip().mode, kModeNone);
  EXPECT_EQ(commandsRun(), before + 2);
}

TEST_F(Commands, PolyLineRunsUntilTheTerminator) {
  const std::uint64_t before = commandsRun();
  // A monochrome polyline draws its first segment as soon as two vertices have arrived; every
  // extra vertex then draws one more segment, so two more words give before + 3.
  gp0({0x48FFFFFF, xy(0, 0), xy(3, 0)});
  EXPECT_EQ(chip().mode, kModePolyLine);
  gp0({xy(3, 2)});
  gp0({xy(0, 2)});
  EXPECT_EQ(commandsRun(), before + 3);
  gp0({0x55555555});
  EXPECT_EQ(chip().mode, kModeNone);
  EXPECT_EQ(commandsRun(), before + 3);  // the terminator is not a command
  // Segments from (0,0) to (3,0), down to (3,2), then back to (0,2), drawn with the colour from
  // the command word.
  EXPECT_EQ(picture(0, 0, 5, 3), (std::vector<std::string>{"####.", "...#.", "####."}));
}

TEST_F(Commands, ShadedPolyLineTakesColourThenPositionAndEndsOnEither) {
  // A shaded polyline takes colour and position in pairs; the segment is drawn only once the
  // position of a pair has arrived.
  gp0({0x580000FF, xy(0, 0), 0x0000FF, xy(2, 0)});
  EXPECT_EQ(chip().mode, kModePolyLine);
  gp0({0x0000FF});
  EXPECT_EQ(varnelt_gpu_fifo_depth(), 1u);
  gp0({xy(2, 2)});
  EXPECT_EQ(varnelt_gpu_fifo_depth(), 0u);
  // 0x0000FF is full red, which becomes 31 in the low five bits of the pixel.
  EXPECT_EQ(px(2, 1), 31);
  gp0({0x50005000});  // terminator where a colour word would come
  EXPECT_EQ(chip().mode, kModeNone);
}

TEST_F(Commands, CpuToVramTransferBypassesTheFifo) {
  const std::uint64_t before = commandsRun();
  // A 6 × 1 upload holds 6 pixels, two per word, so it ends after three data words.
  gp0({0xA0000000, xy(1020, 300), xy(6, 1)});
  EXPECT_EQ(chip().mode, kModeCpuToVram);
  EXPECT_EQ(commandsRun(), before + 1);
  // Data words go straight to VRAM, so the FIFO stays empty and the command count does not grow.
  gp0({0x00020001});
  EXPECT_EQ(varnelt_gpu_fifo_depth(), 0u);
  gp0({0x00040003, 0x00060005});
  EXPECT_EQ(chip().mode, kModeNone);
  EXPECT_EQ(commandsRun(), before + 1);
  // Columns wrap at 1024.
  EXPECT_EQ(px(1020, 300), 1);
  EXPECT_EQ(px(1023, 300), 4);
  EXPECT_EQ(px(0, 300), 5);
  EXPECT_EQ(px(1, 300), 6);
}

TEST_F(Commands, TransfersInBothDirectionsWithOddSizes) {
  // 3 pixels need 2 words; the high half of the second word falls outside the 3-pixel rectangle.
  upload(10, 200, 3, 1, {0x1111, 0x2222, 0x3333});
  EXPECT_EQ(px(12, 200), 0x3333);
  EXPECT_EQ(px(13, 200), 0);  // the last word's high half is dropped
  // Bit 27 of GPUSTAT is set only while a VRAM-to-CPU read is waiting.
  EXPECT_EQ(status() & (1u << 27), 0u);
  gp0({0xC0000000, xy(10, 200), xy(3, 1)});
  EXPECT_EQ(chip().mode, kModeVramToCpu);
  EXPECT_NE(status() & (1u << 27), 0u);
  // The two pixels of each word are packed with the first one in the low half.
  EXPECT_EQ(gpuRead(), 0x22221111u);
  EXPECT_EQ(gpuRead(), 0x00003333u);
  EXPECT_EQ(chip().mode, kModeNone);
  EXPECT_EQ(status() & (1u << 27), 0u);
  // Size 0 means the whole width: 1024 x 1 reads 512 words.
  gp0({0xC0000000, xy(0, 201), xy(0, 1)});
  for (int i = 0; i < 511; ++i) gpuRead();
  EXPECT_EQ(chip().mode, kModeVramToCpu);
  gpuRead();
  EXPECT_EQ(chip().mode, kModeNone);
}

TEST_F(Commands, TransfersHonourTheMaskBits) {
  px(20, 210) = 0x8001;
  // 3 sets the mask-set and mask-check bits together, as the GPUSTAT case for 0x1800 also shows.
  gp0({0xE6000003});
  upload(20, 210, 2, 1, {0x0005, 0x0006});
  EXPECT_EQ(px(20, 210), 0x8001);  // masked pixel kept
  EXPECT_EQ(px(21, 210), 0x8006);  // written with the mask bit
}

TEST_F(Commands, FillRoundsToSixteenAndIgnoresMaskAndArea) {
  // The drawing area is set to a single point at (100,100) and mask check is on, but the fill has
  // to ignore both.
  gp0({0xE3000000 | 100u, 0xE4000000 | 100u | (100u << 10), 0xE6000002});
  px(18, 220) = 0x8001;
  gp0({0x02FF0008, xy(17, 220), xy(17, 2)});  // blue 0xFF, red 8
  // Red 8 >> 3 = 1 in the low field and blue 0xFF >> 3 = 31 in the high field.
  const std::uint16_t colour = 1 | (31 << 10);
  EXPECT_EQ(px(15, 220), 0);
  EXPECT_EQ(px(16, 220), colour);  // x rounds down to 16
  EXPECT_EQ(px(18, 220), colour);  // mask check does not apply
  // A fill starting at x 16 with width 32 covers columns 16 to 47, and height 2 covers rows 220
  // and 221.
  EXPECT_EQ(px(47, 221), colour);  // width 17 rounds up to 32
  EXPECT_EQ(px(48, 221), 0);
  EXPECT_EQ(px(16, 222), 0);
  // A fill at the right edge wraps to column 0.
  gp0({0x02FFFFFF, xy(1008, 230), xy(32, 1)});
  EXPECT_EQ(px(1023, 230), 0x7FFF);
  EXPECT_EQ(px(15, 230), 0x7FFF);
  EXPECT_EQ(px(16, 230), 0);
}

TEST_F(Commands, VramToVramCopies) {
  upload(0, 240, 3, 2, {1, 2, 3, 4, 5, 6});
  gp0({0x80000000, xy(0, 240), xy(10, 250), xy(3, 2)});
  EXPECT_EQ(px(10, 250), 1);
  EXPECT_EQ(px(12, 251), 6);
  // Overlapping one column to the right: each row is read before it is written.
  gp0({0x80000000, xy(0, 240), xy(1, 240), xy(3, 1)});
  EXPECT_EQ(px(0, 240), 1);
  EXPECT_EQ(px(1, 240), 1);
  EXPECT_EQ(px(2, 240), 2);
  EXPECT_EQ(px(3, 240), 3);
  // Mask set marks copied pixels; mask check keeps masked destinations.
  px(21, 250) = 0x8000;
  // The mask bits are set again here, in the same GP0 batch as the copy.
  gp0({0xE6000003, 0x80000000, xy(10, 250), xy(20, 250), xy(2, 1)});
  EXPECT_EQ(px(20, 250), 0x8001);
  EXPECT_EQ(px(21, 250), 0x8000);
}

TEST_F(Commands, FullFifoDropsWordsUntilDrawTimeReturns) {
  const std::uint64_t dropped = varnelt_gpu_census[kGpuCensusDropped];
  // With no draw time left, the next large fill pushes drawTime below zero and commands stop being
  // taken from the FIFO.
  chip().drawTime = 0;
  GPU_Write(0, kGpuPortGp0, 0x02000000);
  GPU_Write(0, kGpuPortGp0, 0);
  GPU_Write(0, kGpuPortGp0, xy(1023, 511));  // a large fill uses up the draw time
  ASSERT_LT(chip().drawTime, 0);
  EXPECT_EQ(status() & (1u << 26), 0u);  // not ready for commands
  // The FIFO holds 16 words, so the last 4 of these 20 are dropped and counted.
  for (int i = 0; i < 20; ++i) GPU_Write(0, kGpuPortGp0, 0xE1000000 | static_cast<std::uint32_t>(i));
  EXPECT_EQ(varnelt_gpu_fifo_depth(), 16u);
  EXPECT_EQ(varnelt_gpu_census[kGpuCensusDropped], dropped + 4);
  GPU_ResetTS();
  GPU_Update(100000);
  EXPECT_EQ(varnelt_gpu_fifo_depth(), 0u);
  // The E1h low bits pick a 64-pixel texture page column, and i = 15 was the last word queued.
  EXPECT_EQ(chip().texPageX, 15u * 64);  // the last queued E1h (15) ran
  EXPECT_NE(status() & (1u << 26), 0u);
}

TEST_F(Commands, SoftResetAndCommandReset) {
  gp0({0xE1000FFF, 0xE2012345, 0xE3000401, 0xE5000123, 0xE6000003});
  gp0({0x20FFFFFF, xy(0, 0)});  // half a command
  // GP1 01h empties the FIFO, dropping the half-received rectangle, and ends a CPU-to-VRAM
  // transfer, but keeps the E1h to E6h state.
  gp1(0x01000000);
  EXPECT_EQ(varnelt_gpu_fifo_depth(), 0u);
  EXPECT_EQ(chip().texPageX, 15u * 64);  // command reset keeps the drawing state
  gp0({0xA0000000, xy(0, 0), xy(2, 2)});
  gp1(0x01000000);
  EXPECT_EQ(chip().mode, kModeNone);
  gp1(0x08000024);
  // GP1 00h resets everything, including the display mode set just before it.
  gp1(0x00000000);
  const auto& c = chip();
  EXPECT_EQ(c.texPageX, 0u);
  EXPECT_EQ(c.blendMode, 0u);
  EXPECT_FALSE(c.dither);
  EXPECT_EQ(c.windowMaskX, 0u);
  EXPECT_EQ(c.areaLeft, 0);
  EXPECT_EQ(c.areaRight, 0);
  EXPECT_EQ(c.offsetX, 0);
  EXPECT_EQ(c.maskSet, 0);
  EXPECT_EQ(c.displayMode, 0u);
  EXPECT_EQ(c.displaySkip(), -1);
  EXPECT_EQ(status(), 0x14802000u);
}

TEST_F(Commands, StatusReflectsDrawingAndDisplayRegisters) {
  gp1(0x00000000);
  // GPUSTAT after GP1 00h; every case below ORs its own bits into this value.
  EXPECT_EQ(status(), 0x14802000u);  // the console's reset value
  struct Case {
    const char* name;
    std::vector<std::uint32_t> gp0Words;
    std::uint32_t gp1Word;
    std::uint32_t bits;
  };
  const Case cases[] = {
      {"page x 3, y 256", {0xE1000013}, 0, 0x13},
      {"blend 2, depth 1", {0xE1000000 | (2u << 5) | (1u << 7)}, 0, (2u << 5) | (1u << 7)},
      {"dither, draw to display", {0xE1000600}, 0, 0x600},
      {"mask set and check", {0xE6000003}, 0, 0x1800},
      {"display on", {}, 0x03000000, 0},
      {"IRQ", {0x1F000000}, 0, 1u << 24},
      {"display mode 368 PAL 24-bit", {}, 0x08000000 | 0x40 | 0x08 | 0x10, (1u << 16) | (1u << 20) | (1u << 21)},
      {"DMA direction 2", {}, 0x04000002, (2u << 29) | (1u << 25)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gp1(0x00000000);
    gp0(c.gp0Words);
    if (c.gp1Word) gp1(c.gp1Word);
    std::uint32_t expect = 0x14802000u | c.bits;
    // Turning the display on clears bit 23, which is set in the reset value.
    if (c.gp1Word == 0x03000000) expect &= ~(1u << 23);
    EXPECT_EQ(status(), expect);
  }
  gp0({0x1F000000});
  gp1(0x02000000);
  EXPECT_EQ(status() & (1u << 24), 0u);  // acknowledged
}

TEST_F(Commands, TextureDisableBitIsWrittenAsZeroWithoutTheAllowSwitch) {
  // Each case starts from GPUSTAT bit 15 set, sets the allow switch (GP1 09h bit 0),
  // then writes bit 11 through E1h or a textured polygon's page attribute.
  struct Case {
    const char* name;
    bool allowed, polygon, bit11;
    std::uint32_t expect;
  };
  const Case cases[] = {
      {"E1h bit 11 set, not allowed", false, false, true, 0},
      {"E1h bit 11 clear, not allowed", false, false, false, 0},
      {"polygon bit 11 set, not allowed", false, true, true, 0},
      {"polygon bit 11 clear, not allowed", false, true, false, 0},
      {"E1h bit 11 set, allowed", true, false, true, 1},
      {"E1h bit 11 clear, allowed", true, false, false, 0},
      {"polygon bit 11 set, allowed", true, true, true, 1},
      {"polygon bit 11 clear, allowed", true, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Allows the disable bit and sets it, so each case starts from GPUSTAT bit 15 = 1 whatever its
    // allow setting.
    gp1(0x09000001);
    gp0({0xE1000800});
    ASSERT_EQ((status() >> 15) & 1, 1u);
    gp1(0x09000000 | (c.allowed ? 1u : 0u));
    // Texture depth 2 in bits 7 and 8; the polygon form carries the attribute in the upper half of
    // its second texture-coordinate word.
    const std::uint32_t attr = (2u << 7) | (c.bit11 ? 0x800u : 0u);  // 15-bit page at x 0
    if (c.polygon) {
      gp0({0x24808080, xy(0, 0), 0, xy(4, 0), attr << 16, xy(0, 4), 0});
    } else {
      gp0({0xE1000000 | attr});
    }
    // Without the allow switch bit 11 becomes 0 even when it is written as 1.
    EXPECT_EQ((status() >> 15) & 1, c.expect);
    EXPECT_EQ(chip().texDepth, 2u);  // the rest of the page attribute took effect
  }
}

TEST_F(Commands, GpuInfoThroughGpuRead) {
  gp0({0xE2000000 | 0xABCDE, 0xE3000000 | 0x12345, 0xE4000000 | 0x6789A, 0xE5000000 | 0x3FFFFF});
  struct Case {
    std::uint32_t which;
    std::uint32_t expect;
  };
  const Case cases[] = {{2, 0xABCDE}, {3, 0x12345}, {4, 0x6789A}, {5, 0x3FFFFF}, {7, 2}};
  for (const Case& c : cases) {
    // GP1 10h latches the chosen value, and GPUREAD then returns it; indexes 2 to 5 give back the
    // E2h to E5h values written above.
    gp1(0x10000000 | c.which);
    EXPECT_EQ(gpuRead(), c.expect) << c.which;
  }
  // An unknown index leaves the latch alone.
  gp1(0x10000000 | 7);
  gp1(0x10000000 | 0);
  // Index 0 does not replace the value latched for index 7, so 2 reads again.
  EXPECT_EQ(gpuRead(), 2u);
}

TEST_F(Commands, DisplayRegisters) {
  // X takes the low 10 bits and Y starts at bit 10.
  gp1(0x05000000 | 100u | (200u << 10));
  gp1(0x06000000 | 0x260u | (0xC60u << 12));
  gp1(0x07000000 | 0x10u | (0x100u << 10));
  gp1(0x08000000 | 0x7F);
  // GP1 03h with a zero parameter turns the display on.
  gp1(0x03000000);
  const auto& c = chip();
  EXPECT_EQ(c.displayStartX, 100u);
  EXPECT_EQ(c.displayStartY, 200u);
  EXPECT_EQ(c.horizStart, 0x260u);
  EXPECT_EQ(c.horizEnd, 0xC60u);
  EXPECT_EQ(c.vertStart, 0x10u);
  EXPECT_EQ(c.vertEnd, 0x100u);
  EXPECT_EQ(c.displayMode, 0x7Fu);
  EXPECT_FALSE(c.displayOff);
}

TEST_F(Commands, NewCommandEndsAPendingVramRead) {
  gp0({0xC0000000, xy(0, 0), xy(4, 4)});
  ASSERT_EQ(chip().mode, kModeVramToCpu);
  // A GP0 command while VRAM data is waiting to be read cancels the read and then runs as usual.
  gp0({0xE1000001});
  EXPECT_EQ(chip().mode, kModeNone);
  EXPECT_EQ(chip().texPageX, 64u);
}

}  // namespace
}  // namespace gpu_test

// A guest program run by the executor sets up the display and drawing environment
// through the GPU ports, uploads a texture and CLUT by block DMA, clears an ordering
// table by DMA channel 6 and draws it by a channel 2 linked list. The VRAM it leaves
// is checked against expectations worked out by hand from the program's primitives.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "runtime/cpu/guest_call.h"
#include "runtime/psx/gpu/gpu_device.h"
#include "tests/runtime/cpu/machine.h"

namespace psx::cpu::test {
namespace {

// Colours as the program draws them, in VRAM's 5-5-5 form.
constexpr std::uint16_t kBackground = 0x0842;  // fill 0x10 in every channel
constexpr std::uint16_t kRed = 0x001F;
constexpr std::uint16_t kGreen = 0x03E0;
constexpr std::uint16_t kYellow = 0x03FF;

// The program's drawing offset.
constexpr int kOx = 8, kOy = 4;

constexpr std::uint16_t clutColour(int i) { return i == 14 ? 0x8000 : i == 15 ? 0x801F : i * 0x0421; }

// The quad's shade at screen (x, y): red 1 + 4 a column, green 1 + 4 a row from its
// top-left corner (28, 24), blue 0x80. The odd start keeps every pixel clear of a
// 5-bit step whichever point of the pixel the chip samples.
constexpr std::uint16_t quadColour(int x, int y) {
  const int r = (1 + 4 * (x - 28)) >> 3;
  const int g = (1 + 4 * (y - 24)) >> 3;
  return static_cast<std::uint16_t>(r | g << 5 | (0x80 >> 3) << 10);
}

// The scene by the painter's rule, the list's order: slot 3 (rectangle, then quad),
// slot 2 (triangle), slot 1 (sprite), slot 0 (line), each clipped to the drawing area
// (0, 0)-(255, 239) and shifted by the offset.
std::uint16_t expectedPixel(int x, int y) {
  std::uint16_t p = kBackground;
  if (x > 255 || y > 239) return p;
  // Rectangle (14, 44) 16x16.
  if (x >= 14 + kOx && x < 30 + kOx && y >= 44 + kOy && y < 60 + kOy) p = kRed;
  // Quad (20, 20)-(52, 52): right and bottom edges excluded.
  if (x >= 20 + kOx && x < 52 + kOx && y >= 20 + kOy && y < 52 + kOy) p = quadColour(x, y);
  // Triangle (10, 10), (42, 10), (10, 42): on row y it owns [18, 64 - y).
  if (y >= 10 + kOy && y < 42 + kOy && x >= 10 + kOx && x < 64 - y) p = kGreen;
  // Sprite (100, 20) 12x14 from texel (4, 2); texel (u, v) holds index (u + v) & 15,
  // and index 0 is transparent.
  if (x >= 100 + kOx && x < 112 + kOx && y >= 20 + kOy && y < 34 + kOy) {
    const int index = (4 + (x - 108) + 2 + (y - 24)) & 15;
    if (index != 0) p = clutColour(index);
  }
  // Line (220, 200) to (270, 250): one pixel a row on the diagonal.
  if (x - (220 + kOx) == y - (200 + kOy) && x >= 220 + kOx && x <= 270 + kOx) p = kYellow;
  return p;
}

class GpuGuestTest : public MachineFixture {
 protected:
  std::uint16_t px(int x, int y) {
    return core->gpuDevice().vram()[static_cast<std::size_t>(y) * psx::gpu::kVramWidth + x];
  }
  std::uint32_t word(const GuestProgram& p, const std::string& symbol, std::uint32_t index = 0) {
    return core->mem_r32(p.at(symbol) + 4 * index);
  }
  // Runs the program from its entry to the return sentinel.
  GuestProgram run() {
    const GuestProgram p = load("gpu_ordering_table");
    const ExecutionResult r = call(p.entry);
    EXPECT_EQ(r.reason, ExecutionExitReason::guest_return) << r.message;
    EXPECT_EQ(guestReturnValue(*core), 0x600Du);
    return p;
  }
};

TEST_F(GpuGuestTest, DrawsTheOrderingTableIntoVram) {
  run();
  int wrong = 0;
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 336; ++x) {
      // Outside the fill VRAM is untouched.
      const std::uint16_t want = x < 320 && y < 240 ? expectedPixel(x, y) : 0;
      if (px(x, y) != want && ++wrong <= 10) {
        ADD_FAILURE() << fmt::format("pixel ({}, {}) is 0x{:04X}, expected 0x{:04X}", x, y, px(x, y), want);
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

// The edges that decide ownership, written out pixel by pixel.
TEST_F(GpuGuestTest, EdgesAndOverlaps) {
  run();
  struct Case {
    int x, y;
    std::uint16_t want;
    const char* what;
  };
  const std::array<Case, 29> cases{{
      {18, 14, kGreen, "triangle top-left vertex"},
      {49, 14, kGreen, "triangle top row, last column"},
      {50, 14, kBackground, "triangle top-right vertex excluded"},
      {18, 13, kBackground, "row above the triangle"},
      {17, 20, kBackground, "column left of the triangle"},
      {18, 45, kGreen, "triangle bottom row"},
      {19, 45, kBackground, "right of the triangle bottom row"},
      {18, 46, kBackground, "triangle bottom vertex excluded"},
      {39, 24, kGreen, "triangle over the quad (slot 2 after slot 3)"},
      {40, 24, 0x4006, "quad right of the triangle's diagonal"},
      {33, 30, kGreen, "triangle diagonal"},
      {34, 30, 0x4063, "quad just past the diagonal"},
      {59, 55, 0x41EF, "quad bottom-right pixel"},
      {60, 55, kBackground, "quad right edge excluded"},
      {59, 56, kBackground, "quad bottom edge excluded"},
      {27, 50, kRed, "rectangle left of the quad"},
      {28, 50, 0x41A0, "quad over the rectangle (added later, drawn later)"},
      {28, 56, kRed, "rectangle below the quad"},
      {37, 63, kRed, "rectangle bottom-right pixel"},
      {38, 56, kBackground, "rectangle right edge"},
      {108, 24, 0x18C6, "sprite first texel, index 6"},
      {116, 24, 0x8000, "sprite index 14: black with the mask bit is drawn"},
      {117, 24, 0x801F, "sprite index 15 keeps bit 15"},
      {118, 24, kBackground, "sprite index 0 is transparent"},
      {119, 37, 0x8000, "sprite last pixel"},
      {120, 24, kBackground, "sprite right edge"},
      {108, 38, kBackground, "sprite bottom edge"},
      {255, 231, kYellow, "line's last pixel inside the drawing area"},
      {256, 232, kBackground, "line clipped at the drawing area's right edge"},
  }};
  for (const Case& c : cases) EXPECT_EQ(px(c.x, c.y), c.want) << c.what << fmt::format(" at ({}, {})", c.x, c.y);
  EXPECT_EQ(px(228, 204), kYellow);
  EXPECT_EQ(px(229, 204), kBackground);
  EXPECT_EQ(px(228, 205), kBackground);
}

TEST_F(GpuGuestTest, UploadsAndEnvironmentLandWhereThePortsSaid) {
  const GuestProgram p = run();
  // The texture page at (640, 0): 4 halfwords a row, texel (u, v) = (u + v) & 15.
  for (int v = 0; v < 16; ++v) {
    for (int h = 0; h < 4; ++h) {
      std::uint16_t want = 0;
      for (int k = 0; k < 4; ++k) want |= ((4 * h + k + v) & 15) << (4 * k);
      ASSERT_EQ(px(640 + h, v), want) << fmt::format("texture halfword {} of row {}", h, v);
    }
  }
  for (int i = 0; i < 16; ++i) EXPECT_EQ(px(i, 480), clutColour(i)) << "CLUT entry " << i;
  EXPECT_EQ(px(644, 0), 0u);
  EXPECT_EQ(px(16, 480), 0u);

  const psx::gpu::DisplayArea area = core->gpuDevice().displayArea();
  EXPECT_EQ(area.width, 320);
  EXPECT_EQ(area.height, 240);
  EXPECT_EQ(area.originX, 0);
  EXPECT_EQ(area.originY, 0);
  EXPECT_TRUE(area.enabled);
  EXPECT_FALSE(area.pal);
  EXPECT_FALSE(area.colour24);

  const std::uint32_t stat = word(p, "gpustat_end");
  EXPECT_EQ(stat & 0x1F, 10u);            // texture page x 640, y 0
  EXPECT_EQ((stat >> 7) & 3, 0u);         // 4-bit
  EXPECT_NE(stat & (1u << 10), 0u);       // drawing to the display allowed
  EXPECT_EQ(stat & (1u << 23), 0u);       // display on
  EXPECT_NE(stat & (1u << 26), 0u);       // ready for a command
  EXPECT_NE(stat & (1u << 28), 0u);       // ready for a DMA block
  EXPECT_EQ((stat >> 29) & 3, 2u);        // DMA direction CPU to GP0

  const psx::present::RecordDrawState s = core->gpuDevice().drawState();
  EXPECT_EQ(s.areaLeft, 0);
  EXPECT_EQ(s.areaTop, 0);
  EXPECT_EQ(s.areaRight, 255);
  EXPECT_EQ(s.areaBottom, 239);
  EXPECT_EQ(s.offsetX, kOx);
  EXPECT_EQ(s.offsetY, kOy);
}

TEST_F(GpuGuestTest, OrderingTableClearAndDmaCompletionFlags) {
  const GuestProgram p = run();
  // Channel 6 cleared the table backwards: each slot links to the one below, slot 0 ends it.
  const std::uint32_t ot = p.at("ot");
  EXPECT_EQ(word(p, "ot_after_clear", 0), 0x00FFFFFFu);
  for (std::uint32_t i = 1; i < 4; ++i) {
    EXPECT_EQ(word(p, "ot_after_clear", i), (ot + 4 * (i - 1)) & 0x00FFFFFF) << "slot " << i;
  }
  EXPECT_EQ(core->lastDisplayListHead, (ot + 12) & 0x1FFFFC);

  // Channel 2 is armed, channel 6 is not: the clear leaves no flag, each transfer on
  // channel 2 sets bit 26 (and with it bit 31) until the guest writes it back.
  EXPECT_EQ(word(p, "dicr_log", 0), 0x00840000u) << "after the clear";
  EXPECT_EQ(word(p, "dicr_log", 1), 0x84840000u) << "after the texture upload";
  EXPECT_EQ(word(p, "dicr_log", 2), 0x00840000u) << "after the acknowledgement";
  EXPECT_EQ(word(p, "dicr_log", 3), 0x84840000u) << "after the linked list";
  EXPECT_EQ(word(p, "chcr_log", 0) & (1u << 24), 0u);
  EXPECT_EQ(word(p, "chcr_log", 1), 0x00000401u);
  // The completion is owed to the guest's callback, never raised as I_STAT bit 3.
  EXPECT_EQ(core->dma.owedCallbacks, 1u << 2);
  EXPECT_EQ(owner->istat & (1u << 3), 0u);
}

}  // namespace
}  // namespace psx::cpu::test

// The MDEC on the Game's machine, fed and drained by a program's DMA: blocks whose
// 64th coefficient lands at index 63 end there, with no end code, and decode to the
// samples worked out by hand from the console's fixed-point IDCT.
#include <cmath>
#include <set>
#include <tuple>
#include <span>

#include "tests/runtime/psx/host/game_guest.h"

namespace psx::host::test {
namespace {

using MdecGuest = GameGuest;

// The IDCT table: cos((2j + 1) i pi / 16) x 32768 (row 0 x 1/sqrt 2), rounded.
std::vector<std::uint32_t> idctCommand() {
  std::vector<std::uint32_t> words{0x60000000};
  std::int16_t t[64];
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) {
      const double s = i == 0 ? std::sqrt(0.5) : 1.0;
      t[i * 8 + j] = static_cast<std::int16_t>(std::lround(std::cos((2 * j + 1) * i * std::acos(-1.0) / 16) * s * 32768));
    }
  }
  for (int i = 0; i < 64; i += 2) {
    words.push_back(static_cast<std::uint16_t>(t[i]) | std::uint32_t{static_cast<std::uint16_t>(t[i + 1])} << 16);
  }
  return words;
}

// Two mono blocks at scale 0 (each coefficient level x 2, raster order), DC levels 32
// and 10, then 63 codes (run 0, level 0) each, no end code. DC coefficient 64: first
// pass (64 x 2896 + 0xFFF) >> 13 = 23, second (23 x 2896 + 0xFFF) >> 13 = 8, unsigned
// 136 = 0x88. DC 20: 7, then 2, unsigned 0x82. (2896 = 0x5A82 >> 3.)
TEST_F(MdecGuest, BlocksFillingAllSixtyFourCoefficientsDecodeByHand) {
  std::vector<std::uint32_t> quant(33, 0x02020202);
  quant[0] = 0x40000001;
  writeWords(at("quant_command"), quant);
  writeWords(at("idct_command"), idctCommand());
  std::vector<std::uint32_t> codes(64, 0);  // 128 halfwords: 2 x (DC + 63 codes)
  codes[0] = 32;                            // block 1 DC, then level-0 codes
  codes[32] = 10;                           // block 2 DC at halfword 64
  writeWords(at("codes"), codes);
  writeWords(at("pixels"), std::vector<std::uint32_t>(64, 0xDEADBEEF));

  // Decode, 8-bit, unsigned, 64 words in; two blocks of 16 words out.
  const std::uint32_t chcr = call("mdec_decode", {0x28000000 | 64, 64, 32});
  EXPECT_EQ(chcr & (1u << 24), 0u) << "the output transfer completed";
  for (std::uint32_t i = 0; i < 32; ++i) {
    EXPECT_EQ(game.core.mem_r32(at("pixels") + 4 * i), i < 16 ? 0x88888888u : 0x82828282u) << "word " << i;
  }
  EXPECT_EQ(game.core.mem_r32(at("pixels") + 4 * 32), 0xDEADBEEFu) << "nothing past the output";
  EXPECT_EQ(game.mdec.read(mdec::kPortControl) & 0x80000000u, 0x80000000u) << "output drained";
}

// A movie player's frame fed whole by DMA channel 0 and read stripe by stripe by the
// processor from the data port, polling the status for output, finishes and leaves
// the same picture in VRAM as the frame taken by DMA channel 1.
TEST_F(MdecGuest, APictureReadByTheProcessorMatchesTheOneTakenByDma) {
  std::vector<std::uint32_t> quant(33, 0x10101010);
  quant[0] = 0x40000001;
  quant[1] = 0x10101002;  // the DC step 2
  quant[17] = 0x10101002;
  writeWords(at("quant_command"), quant);
  writeWords(at("idct_command"), idctCommand());

  struct Case {
    std::uint32_t rows;  // macroblocks per stripe
    bool depth24;
    std::uint32_t done;
  };
  // Done: output FIFO empty (31), DMA-in request (28: enabled, room), the depth
  // (26-25: 3 for 15 bits, 2 for 24), the next block Cr (18-16 = 4), no parameter
  // words left (0xFFFF).
  const Case cases[] = {{2, false, 0x9604FFFF}, {15, false, 0x9604FFFF}, {15, true, 0x9404FFFF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << " rows, " << (c.depth24 ? 24 : 15) << " bits");
    EXPECT_EQ(call("mdec_picture", {0, 0, c.rows, c.depth24}), c.done) << "by DMA channel 1";
    const std::span<const std::uint16_t> vram = game.core.gpuDevice().vram();
    const std::size_t width = c.depth24 ? 8 * 24 : 8 * 16;
    std::set<std::uint16_t> values;
    for (std::size_t y = 0; y < 16 * c.rows; ++y) {
      for (std::size_t x = 0; x < width; ++x) values.insert(vram[y * 1024 + x]);
    }
    EXPECT_GT(values.size(), 100u) << "a picture, not a fill";
    // Read by the processor with the MDEC's DMA-out request off, then on; each
    // picture goes to a place of its own, at y 256 and at x 512.
    for (const auto& [mode, x0, y0] : {std::tuple{1u, 0u, 256u}, std::tuple{2u, 512u, 0u}}) {
      EXPECT_EQ(call("mdec_picture", {y0 << 16 | x0, mode, c.rows, c.depth24}), c.done)
          << "by the processor, mode " << mode;
      for (std::size_t y = 0; y < 16 * c.rows; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
          ASSERT_EQ(vram[(y0 + y) * 1024 + x0 + x], vram[y * 1024 + x])
              << "mode " << mode << ", halfword " << x << ", " << y;
        }
      }
    }
  }
}

// The same frame taken the ways a player may take it: the processor polling the
// out-empty bit or the data-out request, a tight read of each macroblock after one
// poll, a decode command and a channel 0 transfer per stripe (in sync mode 1 or 0,
// waited for or not, the next one started before this stripe is read). Each run
// finishes and leaves the picture channel 1 leaves.
TEST_F(MdecGuest, EveryWayOfTakingAPictureFinishesWithTheSamePicture) {
  std::vector<std::uint32_t> quant(33, 0x10101010);
  quant[0] = 0x40000001;
  quant[1] = 0x10101002;
  quant[17] = 0x10101002;
  writeWords(at("quant_command"), quant);
  writeWords(at("idct_command"), idctCommand());

  enum : std::uint32_t { kDma = 0, kCpu = 1, kCpuOutOn = 2, kCpuRequest = 3, kPerStripe = 4, kSync0 = 8,
                         kWaitIn = 16, kTight = 32, kAhead = 64 };
  struct Case {
    std::uint32_t how;
    std::uint32_t rows;
    bool depth24;
  };
  // A transfer waited for before its stripe is read holds no more than the input
  // FIFO and one macroblock take (two rows: 30 words).
  const Case cases[] = {
      {kCpuRequest, 15, false},           {kCpuRequest, 15, true},
      {kCpu | kTight, 15, true},          {kCpuOutOn | kTight, 15, false},
      {kCpu | kPerStripe, 15, false},     {kCpu | kPerStripe, 15, true},
      {kCpuRequest | kPerStripe, 15, true}, {kDma | kPerStripe, 15, true},
      {kCpu | kPerStripe | kSync0, 2, false}, {kCpu | kPerStripe | kWaitIn, 2, true},
      {kCpu | kPerStripe | kAhead, 2, false}, {kCpuOutOn | kPerStripe | kAhead | kTight, 2, true},
      {kDma | kPerStripe | kAhead, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "how " << c.how << ", " << c.rows << " rows, " << (c.depth24 ? 24 : 15)
                                      << " bits");
    // Done: output empty (31), DMA-in request (28), the depth (26-25), the next
    // block Cr (18-16 = 4), no parameter words left.
    const std::uint32_t done = c.depth24 ? 0x9404FFFF : 0x9604FFFF;
    ASSERT_EQ(call("mdec_picture", {0, 0, c.rows, c.depth24}), done) << "the picture by DMA channel 1";
    ASSERT_EQ(call("mdec_picture_by", {256u << 16, c.how, c.rows, c.depth24}), done);
    const std::span<const std::uint16_t> vram = game.core.gpuDevice().vram();
    const std::size_t width = c.depth24 ? 8 * 24 : 8 * 16;
    for (std::size_t y = 0; y < 16 * c.rows; ++y) {
      for (std::size_t x = 0; x < width; ++x) {
        ASSERT_EQ(vram[(256 + y) * 1024 + x], vram[y * 1024 + x]) << "halfword " << x << ", " << y;
      }
    }
  }
}

// Macroblocks of 66 words (20 AC codes a block), twice what the input FIFO holds,
// as a movie's detailed frames have: the processor's reads keep the input flowing
// mid-macroblock and the frame finishes with the picture channel 1 leaves.
TEST_F(MdecGuest, MacroblocksLargerThanTheInputFifoReadByTheProcessorFinish) {
  std::vector<std::uint32_t> quant(33, 0x10101010);
  quant[0] = 0x40000001;
  quant[1] = 0x10101002;
  quant[17] = 0x10101002;
  writeWords(at("quant_command"), quant);
  writeWords(at("idct_command"), idctCommand());
  writeWords(at("ac_per_block"), {20});
  for (const bool depth24 : {false, true}) {
    for (const std::uint32_t how : {1u, 2u, 3u, 33u}) {
      SCOPED_TRACE(::testing::Message() << "how " << how << ", " << (depth24 ? 24 : 15) << " bits");
      const std::uint32_t done = depth24 ? 0x9404FFFF : 0x9604FFFF;
      ASSERT_EQ(call("mdec_picture", {0, 0, 15, depth24}), done) << "the picture by DMA channel 1";
      ASSERT_EQ(call("mdec_picture_by", {256u << 16, how, 15, depth24}), done);
      const std::span<const std::uint16_t> vram = game.core.gpuDevice().vram();
      const std::size_t width = depth24 ? 8 * 24 : 8 * 16;
      std::set<std::uint16_t> values(vram.begin(), vram.begin() + static_cast<std::ptrdiff_t>(16 * 15 * 1024));
      EXPECT_GT(values.size(), 100u) << "a picture, not a fill";
      for (std::size_t y = 0; y < 16 * 15; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
          ASSERT_EQ(vram[(256 + y) * 1024 + x], vram[y * 1024 + x]) << "halfword " << x << ", " << y;
        }
      }
    }
  }
}

}  // namespace
}  // namespace psx::host::test

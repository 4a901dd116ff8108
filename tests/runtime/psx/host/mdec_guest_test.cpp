// The MDEC on the Game's machine, fed and drained by a program's DMA: blocks whose
// 64th coefficient lands at index 63 end there, with no end code, and decode to the
// samples worked out by hand from the console's fixed-point IDCT.
#include <cmath>
#include <set>
#include <tuple>
#include <span>
#include <string>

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

// The picture programs' format: bits 0-1 15-bit, 24-bit, 8-bit or 4-bit (mono) output;
// bit 2 signed; bit 3 bit 15 set.
enum Format : std::uint32_t { k15 = 0, k24 = 1, kMono8 = 2, kMono4 = 3, kSigned = 4, kBit15 = 8 };

// The status once a picture is done: output FIFO empty (31), DMA-in request (28:
// enabled, room), the depth (26-25: 3 for 15 bits, 2 for 24, 1 for 8, 0 for 4), signed
// (24), bit 15 (23), the next block Cr in colour and 4 in mono (18-16), no parameter
// words left (0xFFFF).
std::uint32_t doneStatus(std::uint32_t format) {
  return 0x9004FFFF | (3 - (format & 3)) << 25 | ((format & kSigned) ? 1u << 24 : 0) |
         ((format & kBit15) ? 1u << 23 : 0);
}

// A picture's size in VRAM: eight stripes of `rows` units, each unit 16 x 16 pixels in
// colour (16 halfwords wide at 15 bits, 24 at 24) and 8 x 8 in mono (4 halfwords at 8
// bits, 2 at 4).
struct PictureSize {
  std::size_t width;  // halfwords
  std::size_t height;
};
PictureSize pictureSize(std::uint32_t rows, std::uint32_t format) {
  constexpr std::size_t kUnitWidth[4] = {16, 24, 4, 2};
  return {8 * kUnitWidth[format & 3], rows * ((format & 2) ? 8u : 16u)};
}

std::string formatName(std::uint32_t format) {
  constexpr const char* kDepth[4] = {"15 bits", "24 bits", "8 bits mono", "4 bits mono"};
  return std::string(kDepth[format & 3]) + ((format & kSigned) ? ", signed" : "") +
         ((format & kBit15) ? ", bit 15" : "");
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

// One colour macroblock, all quantisation steps 2, Cr and Cb 0 (so R = G = B = Y + 128),
// its luma blocks told apart. Y1 at scale 0 (levels x 2, raster order): DC 64 and
// vertical frequency 1 at 40 (code run 7, level 20) give rows of samples 15, 14, 12,
// 10, 7, 4, 2, 1 through the console's two rounded passes; Y2, Y3, Y4 at scale 1, DC
// levels 64, -64, 128: samples 16, -16, 32. Unsigned 8-bit levels, row by row:
constexpr std::uint32_t kY1Rows[8] = {143, 142, 140, 138, 135, 132, 130, 129};
constexpr std::uint32_t kFlat[4] = {0, 144, 112, 160};  // Y2..Y4 (index 1..3)

std::uint32_t lumaLevel(std::uint32_t block, std::uint32_t row) { return block == 0 ? kY1Rows[row] : kFlat[block]; }

// A level's word at 24 bits (four equal bytes) and at 15 bits (two equal pixels, each
// channel (v + 4) >> 3).
std::uint32_t levelWord(std::uint32_t v, bool fifteen) {
  if (!fifteen) return v * 0x01010101u;
  const std::uint32_t c = (v + 4) >> 3, half = c | c << 5 | c << 10;
  return half | half << 16;
}

// A program reading the macroblock from the data port gets it as the console gives
// it: Y1, Y2, Y3, Y4 one after another, each 8 rows of 8 pixels (6 words a row at 24
// bits, 4 at 15), the status's bits 18-16 naming the block being read. DMA channel 1
// takes the same input and writes it in 16 x 16 rows: Y1 | Y2 in rows 0-7, Y3 | Y4 in
// rows 8-15.
TEST_F(MdecGuest, AColourMacroblockComesByBlocksFromThePortAndInRowsByDma) {
  writeWords(at("quant_command"), [] {
    std::vector<std::uint32_t> quant(33, 0x02020202);
    quant[0] = 0x40000001;
    return quant;
  }());
  writeWords(at("idct_command"), idctCommand());
  // Cr, Cb (scale 1, level 0), Y1, Y2, Y3, Y4, each ended by 0xFE00; padded with end
  // codes to 32 words.
  const std::uint16_t halves[] = {0x0400, 0xFE00, 0x0400, 0xFE00, 0x0020, 0x1C14, 0xFE00,
                                  0x0440, 0xFE00, 0x07C0, 0xFE00, 0x0480, 0xFE00};
  std::vector<std::uint32_t> codes(32, 0xFE00FE00);
  for (std::size_t i = 0; i < std::size(halves); ++i) {
    codes[i / 2] = (codes[i / 2] & ~(0xFFFFu << (16 * (i % 2)))) | std::uint32_t{halves[i]} << (16 * (i % 2));
  }
  writeWords(at("codes"), codes);

  for (const std::uint32_t format : {k24, k15}) {
    SCOPED_TRACE(formatName(format));
    const bool fifteen = format == k15;
    const std::uint32_t rowWords = fifteen ? 4 : 6, total = 32 * rowWords;
    const std::uint32_t command = 0x20000000 | (3 - format) << 27 | 32;

    writeWords(at("pixels"), std::vector<std::uint32_t>(256, 0xDEADBEEF));
    EXPECT_EQ(call("mdec_decode_by_cpu", {command, 32, total}), doneStatus(format));
    for (std::uint32_t i = 0; i < total; ++i) {
      const std::uint32_t block = i / (8 * rowWords), row = (i / rowWords) % 8;
      ASSERT_EQ(game.core.mem_r8(at("read_blocks") + i), block) << "status before word " << i;
      ASSERT_EQ(game.core.mem_r32(at("pixels") + 4 * i), levelWord(lumaLevel(block, row), fifteen))
          << "word " << i << " read from the port";
    }

    writeWords(at("pixels"), std::vector<std::uint32_t>(256, 0xDEADBEEF));
    EXPECT_EQ(call("mdec_decode", {command, 32, total}) & (1u << 24), 0u) << "the output transfer completed";
    for (std::uint32_t i = 0; i < total; ++i) {
      const std::uint32_t y = i / (2 * rowWords), right = (i % (2 * rowWords)) / rowWords;
      ASSERT_EQ(game.core.mem_r32(at("pixels") + 4 * i), levelWord(lumaLevel((y / 8) * 2 + right, y % 8), fifteen))
          << "row " << y << ", word " << i << " by DMA channel 1";
    }
    EXPECT_EQ(game.core.mem_r32(at("pixels") + 4 * total), 0xDEADBEEFu) << "nothing past the macroblock";
  }
}

// A movie player's frame fed whole by DMA channel 0 and read stripe by stripe by the
// processor from the data port, polling the status for output, laying each colour
// macroblock out in rows as the console requires, finishes and leaves
// the same picture in VRAM as the frame taken by DMA channel 1, at every output depth,
// signed or not, with bit 15 set or not.
TEST_F(MdecGuest, APictureReadByTheProcessorMatchesTheOneTakenByDma) {
  std::vector<std::uint32_t> quant(33, 0x10101010);
  quant[0] = 0x40000001;
  quant[1] = 0x10101002;  // the DC step 2
  quant[17] = 0x10101002;
  writeWords(at("quant_command"), quant);
  writeWords(at("idct_command"), idctCommand());

  struct Case {
    std::uint32_t rows;  // units per stripe
    std::uint32_t format;
  };
  const Case cases[] = {{2, k15},          {15, k15},           {15, k24},          {4, kMono8},
                        {15, kMono4},      {15, kMono8 | kSigned}, {2, k15 | kSigned}, {15, k15 | kBit15},
                        {15, kMono4 | kSigned}, {3, k24 | kSigned | kBit15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << " rows, " << formatName(c.format));
    const std::uint32_t done = doneStatus(c.format);
    EXPECT_EQ(call("mdec_picture", {0, 0, c.rows, c.format}), done) << "by DMA channel 1";
    const std::span<const std::uint16_t> vram = game.core.gpuDevice().vram();
    const auto [width, height] = pictureSize(c.rows, c.format);
    std::set<std::uint16_t> values;
    for (std::size_t y = 0; y < height; ++y) {
      for (std::size_t x = 0; x < width; ++x) values.insert(vram[y * 1024 + x]);
    }
    EXPECT_GT(values.size(), 100u) << "a picture, not a fill";
    if ((c.format & 3) == k15) {
      // 15-bit pixels carry the command's bit 25 in their bit 15.
      const std::uint16_t mask = (c.format & kBit15) ? 0x8000 : 0;
      for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) ASSERT_EQ(vram[y * 1024 + x] & 0x8000, mask) << x << ", " << y;
      }
    }
    // Read by the processor with the MDEC's DMA-out request off, then on; each
    // picture goes to a place of its own, at y 256 and at x 512.
    for (const auto& [mode, x0, y0] : {std::tuple{1u, 0u, 256u}, std::tuple{2u, 512u, 0u}}) {
      EXPECT_EQ(call("mdec_picture", {y0 << 16 | x0, mode, c.rows, c.format}), done)
          << "by the processor, mode " << mode;
      for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
          ASSERT_EQ(vram[(y0 + y) * 1024 + x0 + x], vram[y * 1024 + x])
              << "mode " << mode << ", halfword " << x << ", " << y;
        }
      }
    }
  }
}

// The same frame taken the ways a player may take it: the processor polling the
// out-empty bit or the data-out request, a tight read of each unit or of each stripe
// after one poll, a decode command and a channel 0 transfer per stripe (in sync mode 1
// or 0, waited for or not, the next one started before this stripe is read, the MDEC
// reset between stripes), the frame's transfers chained from channel 0's completion
// interrupt, the stripes taken to VRAM by GPU DMA, the status polled by a byte or
// halfword load of its top bits; at every output format. The processor lays each
// colour macroblock it reads out in rows itself. Each run finishes and leaves the
// picture channel 1 leaves.
TEST_F(MdecGuest, EveryWayOfTakingAPictureFinishesWithTheSamePicture) {
  std::vector<std::uint32_t> quant(33, 0x10101010);
  quant[0] = 0x40000001;
  quant[1] = 0x10101002;
  quant[17] = 0x10101002;
  writeWords(at("quant_command"), quant);
  writeWords(at("idct_command"), idctCommand());
  // Channel 0's completion callback, for the chained transfers.
  game.dmaRegistry.exchange(psx::dma::DmaChannel::MdecIn, at("dma0_done"));

  enum : std::uint32_t { kDma = 0, kCpu = 1, kCpuOutOn = 2, kCpuRequest = 3, kPerStripe = 4, kSync0 = 8,
                         kWaitIn = 16, kTight = 32, kAhead = 64, kChained = 128, kGpuDma = 256, kReset = 512,
                         kStripeTight = 1024, kTopByte = 2048, kTopHalf = 4096 };
  struct Case {
    std::uint32_t how;
    std::uint32_t rows;
    std::uint32_t format;
  };
  // A transfer waited for before its stripe is read holds no more than the input
  // FIFO and one unit take (two rows: 30 words in colour).
  const Case cases[] = {
      {kCpuRequest, 15, k15},
      {kCpuRequest, 15, k24},
      {kCpu | kTight, 15, k24},
      {kCpuOutOn | kTight, 15, k15},
      {kCpu | kPerStripe, 15, k15},
      {kCpu | kPerStripe, 15, k24},
      {kCpuRequest | kPerStripe, 15, k24},
      {kDma | kPerStripe, 15, k24},
      {kCpu | kPerStripe | kSync0, 2, k15},
      {kCpu | kPerStripe | kWaitIn, 2, k24},
      {kCpu | kPerStripe | kAhead, 2, k15},
      {kCpuOutOn | kPerStripe | kAhead | kTight, 2, k24},
      {kDma | kPerStripe | kAhead, 2, k24},
      // Mono, signed and bit 15 output.
      {kCpu, 15, kMono8},
      {kCpuRequest, 15, kMono4},
      {kCpuOutOn | kTight, 15, kMono4 | kSigned},
      {kCpu | kPerStripe, 15, kMono8 | kSigned},
      {kCpu | kPerStripe | kAhead, 2, kMono4},
      {kCpu | kPerStripe | kWaitIn, 2, kMono8},
      {kCpu, 15, k15 | kBit15},
      {kCpuRequest | kTight, 15, k15 | kSigned | kBit15},
      {kCpuOutOn, 15, k24 | kSigned},
      // Transfers chained from the completion interrupt.
      {kCpu | kChained, 15, k15},
      {kCpuRequest | kChained, 2, k24},
      {kCpuOutOn | kChained | kTight, 15, kMono8},
      {kDma | kChained, 15, k24},
      // Stripes to VRAM by GPU DMA, from two buffers in turn.
      {kCpu | kGpuDma, 15, k15},
      {kCpuOutOn | kGpuDma | kTight, 15, k24},
      {kCpu | kGpuDma | kPerStripe | kAhead, 2, kMono4},
      // The MDEC reset between stripes.
      {kCpu | kPerStripe | kReset, 15, k15},
      {kCpuRequest | kPerStripe | kReset, 2, kMono8 | kBit15},
      {kCpu | kPerStripe | kReset | kWaitIn, 2, k24},
      {kDma | kPerStripe | kReset, 15, k24},
      // One poll, then a stripe of units read straight through.
      {kCpu | kStripeTight, 15, k15},
      {kCpuOutOn | kStripeTight, 15, k24},
      {kCpu | kStripeTight | kPerStripe, 15, kMono8},
      {kCpu | kStripeTight | kChained, 15, k24},
      // The status polled by its top byte or top halfword, as a byte or halfword load.
      {kCpu | kTopByte, 15, k15},
      {kCpuRequest | kTopByte, 15, k24},
      {kCpu | kTopHalf, 15, k24},
      {kCpuRequest | kTopHalf | kPerStripe, 15, kMono8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "how " << c.how << ", " << c.rows << " rows, " << formatName(c.format));
    const std::uint32_t done = doneStatus(c.format);
    ASSERT_EQ(call("mdec_picture", {0, 0, c.rows, c.format}), done) << "the picture by DMA channel 1";
    EXPECT_EQ(call("mdec_picture_by", {256u << 16, c.how, c.rows, c.format}), done) << std::hex;
    if (c.how & kChained) {
      EXPECT_EQ(call("dma0_callbacks", {}), 8u) << "one completion a stripe";
    }
    const std::span<const std::uint16_t> vram = game.core.gpuDevice().vram();
    const auto [width, height] = pictureSize(c.rows, c.format);
    for (std::size_t y = 0; y < height; ++y) {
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

#include "chips/mdec/mdec.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <utility>
#include <vector>

#include "tests/support/mdec_reference.h"

namespace {

using namespace mdec;

constexpr double kPi = 3.14159265358979323846;

std::array<std::int16_t, 64> idctTable() {
  std::array<std::int16_t, 64> t{};
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) {
      const double s = i == 0 ? std::sqrt(0.5) : 1.0;
      const double v = std::round(std::cos((2 * j + 1) * i * kPi / 16) * s * 32768);
      t[i * 8 + j] = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
  }
  return t;
}

// Quantisation steps in zig-zag order: 2 for the DC, then a ramp.
std::array<std::uint8_t, 64> quantTable(int base) {
  std::array<std::uint8_t, 64> q{};
  q[0] = 2;
  for (int k = 1; k < 64; ++k) q[k] = static_cast<std::uint8_t>(base + k / 3);
  return q;
}

const auto kLuma = quantTable(10);
const auto kChroma = quantTable(14);

// A block as the bitstream gives it: q scale, DC level and (run, level) codes.
struct Block {
  std::uint32_t qscale;
  std::int32_t dc;
  std::vector<std::pair<int, int>> ac;
};

void appendBlock(std::vector<std::uint16_t>& h, const Block& b) {
  h.push_back(static_cast<std::uint16_t>(b.qscale << 10 | (static_cast<std::uint32_t>(b.dc) & 0x3FF)));
  for (const auto& [run, level] : b.ac) {
    h.push_back(static_cast<std::uint16_t>(run << 10 | (static_cast<std::uint32_t>(level) & 0x3FF)));
  }
  h.push_back(0xFE00);
}

std::vector<std::uint32_t> pack(std::vector<std::uint16_t> h) {
  if (h.size() % 2) h.push_back(0xFE00);
  std::vector<std::uint32_t> w;
  for (std::size_t i = 0; i < h.size(); i += 2) w.push_back(h[i] | std::uint32_t{h[i + 1]} << 16);
  return w;
}

class MdecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = MDEC_NewState();
    ASSERT_NE(state_, nullptr);
    MDEC_BindState(state_);
    MDEC_Power();
  }
  void TearDown() override { MDEC_FreeState(state_); }

  static void uploadTables() {
    MDEC_Write(kPortControl, 0x80000000);
    MDEC_Write(kPortControl, 0x60000000);
    MDEC_Write(kPortData, kCmdQuant | 1);
    std::uint8_t bytes[128];
    for (int i = 0; i < 64; ++i) {
      bytes[i] = kLuma[i];
      bytes[64 + i] = kChroma[i];
    }
    for (int i = 0; i < 128; i += 4) {
      MDEC_Write(kPortData, bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 | std::uint32_t{bytes[i + 3]} << 24);
    }
    const auto t = idctTable();
    MDEC_Write(kPortData, kCmdIdct);
    for (int i = 0; i < 64; i += 2) {
      MDEC_Write(kPortData, static_cast<std::uint16_t>(t[i]) | std::uint32_t{static_cast<std::uint16_t>(t[i + 1])} << 16);
    }
  }

  // Takes the waiting output as DMA channel 1 does: each word at its position plus
  // the core's placement offset, which keeps it inside its own macroblock or block.
  static void drain(std::vector<std::uint32_t>& out) {
    while (std::uint32_t n = MDEC_DMACanRead()) {
      const std::size_t base = out.size();
      out.resize(base + n);
      for (std::uint32_t i = 0; i < n; ++i) {
        std::uint32_t offs = 99;
        const std::uint32_t word = MDEC_DMARead(&offs);
        const std::int64_t at = static_cast<std::int64_t>(base + i) + static_cast<std::int32_t>(offs);
        ASSERT_GE(at, static_cast<std::int64_t>(base)) << "word " << i;
        ASSERT_LT(at, static_cast<std::int64_t>(base + n)) << "word " << i;
        out[static_cast<std::size_t>(at)] = word;
      }
    }
  }

  // Runs one decode command over the halfwords through the DMA entries.
  static std::vector<std::uint32_t> decode(Depth depth, const std::vector<std::uint16_t>& halves,
                                           bool isSigned = false, bool bit15 = false) {
    const auto words = pack(halves);
    MDEC_Write(kPortData, decodeCommand(depth, isSigned, bit15, static_cast<std::uint32_t>(words.size())));
    std::vector<std::uint32_t> out;
    for (std::uint32_t w : words) {
      if (!MDEC_DMACanWrite()) drain(out);
      EXPECT_TRUE(MDEC_DMACanWrite());
      MDEC_DMAWrite(w);
    }
    drain(out);
    return out;
  }

  MdecState* state_ = nullptr;
};

std::vector<std::uint16_t> blocks(const std::vector<Block>& list) {
  std::vector<std::uint16_t> h;
  for (const Block& b : list) appendBlock(h, b);
  return h;
}

// The 8-bit channel c of pixel (x, y) in 24-bit output.
std::uint32_t channel(const std::vector<std::uint32_t>& out, int x, int y, int c) {
  const std::size_t byte = static_cast<std::size_t>((y * 16 + x) * 3 + c);
  return (out.at(byte / 4) >> (8 * (byte % 4))) & 0xFF;
}

TEST_F(MdecTest, PowerAndControlStatus) {
  EXPECT_EQ(MDEC_Read(kPortControl), kStatusReset);
  EXPECT_FALSE(MDEC_DMACanWrite());
  MDEC_Write(kPortControl, 0x60000000);
  EXPECT_EQ(MDEC_Read(kPortControl), kStatusReset | kStatusInRequest);
  EXPECT_TRUE(MDEC_DMACanWrite());
  EXPECT_EQ(MDEC_DMACanRead(), 0u);
  MDEC_Write(kPortData, kCmdQuant | 1);
  EXPECT_EQ(MDEC_Read(kPortControl), 0x80040000u | kStatusBusy | kStatusInRequest | 31u);
  for (int i = 0; i < 32; ++i) MDEC_Write(kPortData, 0);
  EXPECT_EQ(MDEC_Read(kPortControl), kStatusReset | kStatusInRequest | 0xFFFFu);
}

// A command with no function (0 and 4 to 7) shows its own bits 0-15 as the status
// count, without the "minus one" of a decode and without waiting for words; its bits
// 25-28 show in status bits 23-26 as any command's do. The next word is a command again.
TEST_F(MdecTest, ACommandWithNoFunctionShowsItsLowBitsAsTheCount) {
  MDEC_Write(kPortControl, 0x60000000);
  const struct {
    std::uint32_t command;
    std::uint32_t status;
  } cases[] = {
      {0x00001234u, kStatusReset | kStatusInRequest | 0x1234u},
      {0x9E00ABCDu, kStatusReset | kStatusInRequest | (0xFu << 23) | 0xABCDu},
      {0xE0000000u, kStatusReset | kStatusInRequest},
      {0x20000000u, kStatusReset | kStatusInRequest | 0xFFFFu},  // a decode of no words retires at once
  };
  for (const auto& c : cases) {
    MDEC_Write(kPortData, c.command);
    EXPECT_EQ(MDEC_Read(kPortControl), c.status) << std::hex << c.command;
  }
  MDEC_Write(kPortData, kCmdQuant | 1);
  EXPECT_EQ(MDEC_Read(kPortControl), 0x80040000u | kStatusBusy | kStatusInRequest | 31u);
}

TEST_F(MdecTest, MonoBlocksAtFourAndEightBits) {
  uploadTables();
  // DC 64 x step 2 = 128, an even level of 16 over the block.
  const auto h = blocks({{1, 64, {}}});
  struct Case {
    Depth depth;
    bool isSigned;
    std::uint32_t word;
    std::size_t words;
  } const table[] = {
      {kDepth8, false, 0x90909090, 16},
      {kDepth8, true, 0x10101010, 16},
      {kDepth4, false, 0x99999999, 8},
      {kDepth4, true, 0x11111111, 8},
  };
  for (const Case& c : table) {
    const auto out = decode(c.depth, h, c.isSigned);
    ASSERT_EQ(out.size(), c.words);
    for (std::uint32_t w : out) EXPECT_EQ(w, c.word);
  }
  EXPECT_EQ(MDEC_Read(kPortControl) & 0x00070000u, 4u << 16);
}

// Cr +16, Cb 0, and the four luma blocks 0, +16, -16, 0 (DC levels x 2 / 8).
const std::vector<Block> kQuadrants = {{1, 64, {}}, {1, 0, {}}, {1, 0, {}}, {1, 64, {}}, {1, -64, {}}, {1, 0, {}}};

TEST_F(MdecTest, ColourMacroblockAt24Bits) {
  uploadTables();
  const auto out = decode(kDepth24, blocks(kQuadrants));
  ASSERT_EQ(out.size(), 192u);
  // R = Y + 1.402 Cr, G = Y - 0.714 Cr, B = Y, each plus 128.
  struct Px {
    int x, y;
    std::uint32_t r, g, b;
  } const table[] = {{0, 0, 150, 117, 128}, {7, 7, 150, 117, 128}, {8, 0, 166, 133, 144},
                     {15, 7, 166, 133, 144}, {0, 8, 134, 101, 112}, {8, 8, 150, 117, 128}, {15, 15, 150, 117, 128}};
  for (const Px& p : table) {
    EXPECT_EQ(channel(out, p.x, p.y, 0), p.r) << p.x << "," << p.y;
    EXPECT_EQ(channel(out, p.x, p.y, 1), p.g) << p.x << "," << p.y;
    EXPECT_EQ(channel(out, p.x, p.y, 2), p.b) << p.x << "," << p.y;
  }
}

TEST_F(MdecTest, ColourMacroblockAt15Bits) {
  uploadTables();
  for (bool bit15 : {false, true}) {
    const auto out = decode(kDepth15, blocks(kQuadrants), false, bit15);
    ASSERT_EQ(out.size(), 128u);
    const std::uint32_t top = bit15 ? 0x8000u : 0u;
    // Each channel to the nearest 5-bit step: (150, 117, 128) -> (19, 15, 16) as
    // 150 / 8 = 18.75, 117 / 8 = 14.6, 128 / 8 = 16; (166, 133, 144) -> (21, 17, 18).
    const std::uint32_t a = 19 | 15 << 5 | 16 << 10 | top, b = 21 | 17 << 5 | 18 << 10 | top;
    EXPECT_EQ(out[0], a | a << 16);
    EXPECT_EQ(out[4], b | b << 16);  // pixels 8 and 9 of row 0
  }
  // Luma at its ceiling (255 per channel, 255 / 8 rounds to 32) saturates at 31.
  const Block white{1, 511, {}}, grey{1, 0, {}};
  const auto out = decode(kDepth15, blocks({grey, grey, white, white, white, white}), false, false);
  ASSERT_EQ(out.size(), 128u);
  for (std::uint32_t w : out) ASSERT_EQ(w, 0x7FFF7FFFu);
}

// One colour macroblock whose blocks tell apart: Cr and Cb 0, so R = G = B = Y + 128.
// Y1 at scale 0 (levels x 2, raster order), DC 64 and vertical frequency 1 at 40 (code
// run 7): the first pass gives, row by row, (64 x 2896 + 40 x m[y] + 0xFFF) >> 13 =
// 42, 39, 34, 27, 19, 12, 6, 3 (m = 4017, 3405, 2275, 799, -800, -2276, -3406, -4018),
// the second (t x 2896 + 0xFFF) >> 13 = 15, 14, 12, 10, 7, 4, 2, 1, the same along each
// row. Y2, Y3, Y4 at scale 1 (DC step 2): levels 64, -64 and 128 make 128, -128 and
// 256, samples 16, -16 and 32 (45, -45 and 90 after the first pass).
const std::vector<Block> kFourLumas = {{1, 0, {}}, {1, 0, {}}, {0, 32, {{7, 20}}}, {1, 64, {}}, {1, -64, {}}, {1, 128, {}}};
constexpr std::uint32_t kY1Rows[8] = {143, 142, 140, 138, 135, 132, 130, 129};
constexpr std::uint32_t kFlat[4] = {0, 144, 112, 160};  // Y2..Y4 (index 1..3)

// The 8-bit level of row `row` of luma block `block` (0..3 for Y1..Y4).
std::uint32_t lumaLevel(std::uint32_t block, std::uint32_t row) { return block == 0 ? kY1Rows[row] : kFlat[block]; }

// A level's word at 24 bits (four equal bytes) and at 15 bits (two equal pixels, each
// channel (v + 4) >> 3: 143, 142, 140 -> 18; 138, 135, 132 -> 17; 130, 129 -> 16;
// 144 -> 18; 112 -> 14; 160 -> 20).
std::uint32_t levelWord(std::uint32_t v, bool fifteen) {
  if (!fifteen) return v * 0x01010101u;
  const std::uint32_t c = (v + 4) >> 3, half = c | c << 5 | c << 10;
  return half | half << 16;
}

// The data port gives the macroblock as the console's MDEC does: Y1, Y2, Y3, Y4 one
// after another, each 8 rows of 8 pixels (6 words a row at 24 bits, 4 at 15), while
// status bits 18-16 name the block being read. DMA reads of the same input come in
// that order too, with placement offsets that lay it out in 16 x 16 rows: Y1 | Y2 in
// rows 0-7, Y3 | Y4 in rows 8-15.
TEST_F(MdecTest, AColourMacroblockComesByBlocksFromThePortAndInRowsByDma) {
  uploadTables();
  const auto words = pack(blocks(kFourLumas));
  for (const bool fifteen : {false, true}) {
    SCOPED_TRACE(fifteen ? "15 bits" : "24 bits");
    const Depth depth = fifteen ? kDepth15 : kDepth24;
    const std::uint32_t rowWords = fifteen ? 4 : 6, total = 32 * rowWords;

    MDEC_Write(kPortData, decodeCommand(depth, false, false, static_cast<std::uint32_t>(words.size())));
    for (std::uint32_t w : words) MDEC_Write(kPortData, w);
    for (std::uint32_t i = 0; i < total; ++i) {
      const std::uint32_t block = i / (8 * rowWords), row = (i / rowWords) % 8;
      const std::uint32_t st = MDEC_Read(kPortControl);
      ASSERT_EQ(st & kStatusOutEmpty, 0u) << "word " << i;
      ASSERT_EQ((st >> 16) & 7, block) << "word " << i;
      ASSERT_EQ(MDEC_Read(kPortData), levelWord(lumaLevel(block, row), fifteen)) << "word " << i;
    }
    EXPECT_EQ(MDEC_Read(kPortControl) & (kStatusOutEmpty | 0x70000u), kStatusOutEmpty | 4u << 16)
        << "all read; the decoder waits for the next macroblock's Cr";

    const auto out = decode(depth, blocks(kFourLumas));
    ASSERT_EQ(out.size(), total);
    for (std::uint32_t i = 0; i < total; ++i) {
      const std::uint32_t y = i / (2 * rowWords), right = (i % (2 * rowWords)) / rowWords;
      ASSERT_EQ(out[i], levelWord(lumaLevel((y / 8) * 2 + right, y % 8), fifteen)) << "row " << y << " word " << i;
    }
  }
}

// Mono blocks worked through the console's IDCT by hand. The table's DC row is
// 23170 (0x5A82), 2896 after dropping three bits; a DC-only block of coefficient c
// gives t = (c * 2896 + 0xFFF) >> 13 in the first pass and every sample
// (t * 2896 + 0xFFF) >> 13 in the second. Scale 0 makes each coefficient level x 2.
TEST_F(MdecTest, DcOnlyBlocksRoundEachPassAsTheConsole) {
  uploadTables();
  struct Case {
    std::int32_t level;
    std::uint32_t sample;  // signed 8-bit
  } const table[] = {
      {2, 0},     // c 4: t = 15679 >> 13 = 1; 6991 >> 13 = 0 (exactly 0.5)
      {6, 1},     // c 12: t = 38847 >> 13 = 4; 15679 >> 13 = 1 (exactly 1.5)
      {10, 2},    // c 20: t = 62015 >> 13 = 7; 24367 >> 13 = 2 (exactly 2.5)
      {-14, 0xFC},  // c -28: t = -76993 >> 13 = -10; -24865 >> 13 = -4 (exactly -3.5)
      {32, 8},    // c 64: t = 189439 >> 13 = 23; 70703 >> 13 = 8
  };
  for (const Case& c : table) {
    const auto out = decode(kDepth8, blocks({{0, c.level, {}}}), true);
    ASSERT_EQ(out.size(), 16u);
    for (std::uint32_t w : out) ASSERT_EQ(w, c.sample * 0x01010101u) << c.level;
  }
}

// DC 64 and horizontal frequency 1 at 40 (scale 0, raster order). First pass: row 0
// of t is 23 (as above), row 1 is (40 * 2896 + 0xFFF) >> 13 = 14. Second pass, column
// x: (23 * 2896 + 14 * m[x] + 0xFFF) >> 13 with m = table row 1 >> 3 = 4017, 3405,
// 2275, 799, -800, -2276, -3406, -4018 (cos((2x + 1) pi / 16) x 32768 rounded).
TEST_F(MdecTest, OneAcCoefficientFollowsTheFixedPointPasses) {
  uploadTables();
  const auto out = decode(kDepth8, blocks({{0, 32, {{0, 20}}}}), true);
  ASSERT_EQ(out.size(), 16u);
  const std::uint8_t row[8] = {15, 14, 12, 9, 7, 4, 2, 1};  // 126941 >> 13 = 15, ..., 81889 >> 13 = 9, ...
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      const std::uint32_t got = (out[static_cast<std::size_t>(y * 2 + x / 4)] >> (8 * (x % 4))) & 0xFF;
      EXPECT_EQ(got, row[x]) << x << "," << y;
    }
  }
}

// A block whose 64th coefficient lands at index 63 is complete: the next halfword is
// the next block's DC, whether or not an end code comes between.
TEST_F(MdecTest, ABlockEndsAtItsSixtyFourthCoefficient) {
  uploadTables();
  for (bool endCode : {false, true}) {
    std::vector<std::uint16_t> h;
    for (const std::int32_t dc : {32, 10}) {  // samples 8 and 2, as above
      h.push_back(static_cast<std::uint16_t>(dc));  // scale 0
      for (int k = 1; k < 64; ++k) h.push_back(0x0000);  // run 0, level 0
      if (endCode) h.push_back(0xFE00);
    }
    const auto out = decode(kDepth8, h, false);
    ASSERT_EQ(out.size(), 32u) << endCode;
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(out[i], 0x88888888u) << i;
    for (std::size_t i = 16; i < 32; ++i) EXPECT_EQ(out[i], 0x82828282u) << i;
  }
}

// Integer dequantisation as the bitstream defines it, then the floating-point decode.
struct Reference {
  static std::array<double, 64> block(const Block& b, const std::uint8_t* qt) {
    std::array<double, 64> coef{};
    coef[0] = std::clamp(b.dc * (b.qscale ? qt[0] : 2), -0x400, 0x3FF);
    int k = 0;
    for (const auto& [run, level] : b.ac) {
      k += run + 1;
      if (k > 63) break;
      const int v = b.qscale ? (level * qt[k] * static_cast<int>(b.qscale) + 4) >> 3 : level * 2;
      coef[b.qscale ? kZigZag[static_cast<std::size_t>(k)] : static_cast<std::size_t>(k)] = std::clamp(v, -0x400, 0x3FF);
    }
    return psx::test::mdec_reference::inverseDct(coef);
  }
  static psx::test::mdec_reference::Macroblock macroblock(const std::vector<Block>& b) {
    std::array<std::array<double, 64>, 4> y;
    for (int i = 0; i < 4; ++i) y[static_cast<std::size_t>(i)] = block(b[static_cast<std::size_t>(2 + i)], kLuma.data());
    return psx::test::mdec_reference::macroblock(block(b[0], kChroma.data()), block(b[1], kChroma.data()), y);
  }
};

// The console rounds each IDCT pass to whole samples with a table short of its low
// bits, so a block strays from the exact decode by up to about 1.5 steps, and a
// chroma error grows by up to 1.772 in the colours: three steps at most.
TEST_F(MdecTest, MacroblocksMatchAFloatingPointDecodeWithinThreeSteps) {
  uploadTables();
  std::mt19937 rng(1234);
  for (int round = 0; round < 24; ++round) {
    std::vector<Block> mb;
    for (int b = 0; b < 6; ++b) {
      Block blk{static_cast<std::uint32_t>(round % 5 == 4 ? 0 : 1 + rng() % 8),
                static_cast<std::int32_t>(rng() % 400) - 200, {}};
      const int codes = static_cast<int>(rng() % 12);
      for (int i = 0; i < codes; ++i) {
        blk.ac.emplace_back(static_cast<int>(rng() % 6), static_cast<int>(rng() % 61) - 30);
      }
      mb.push_back(blk);
    }
    const auto out = decode(kDepth24, blocks(mb));
    ASSERT_EQ(out.size(), 192u);
    const auto want = Reference::macroblock(mb);
    for (int p = 0; p < 256; ++p) {
      for (int c = 0; c < 3; ++c) {
        const int got = static_cast<int>(channel(out, p % 16, p / 16, c));
        ASSERT_LE(std::abs(got - want[p][c]), 3) << "round " << round << " pixel " << p << " channel " << c;
      }
    }
  }
}

// With q scale 0 the codes land in raster order, otherwise in zig-zag order: the third
// code is horizontal frequency 2 (rows equal) or vertical frequency 1 (columns equal).
TEST_F(MdecTest, ScaleZeroPlacesCodesInRasterOrder) {
  uploadTables();
  for (std::uint32_t qscale : {0u, 1u}) {
    const auto out = decode(kDepth8, blocks({{qscale, 0, {{1, 100}}}}));
    ASSERT_EQ(out.size(), 16u);
    const bool rowsEqual = out[0] == out[2] && out[0] == out[14] && out[1] == out[15];
    const bool rowVaries = (out[0] & 0xFF) != ((out[0] >> 16) & 0xFF);
    EXPECT_EQ(rowsEqual, qscale == 0) << qscale;
    EXPECT_EQ(rowVaries, qscale == 0) << qscale;
  }
}

TEST_F(MdecTest, OutputBackPressureHoldsInputInTheFifo) {
  uploadTables();
  std::vector<std::uint16_t> h = blocks(kQuadrants);
  const auto second = blocks({{1, -200, {}}, {1, 0, {}}, {1, 0, {}}, {1, 0, {}}, {1, 0, {}}, {1, 0, {}}});
  h.insert(h.end(), second.begin(), second.end());
  h.insert(h.end(), 80, 0xFE00);  // padding the decoder skips before a block
  h.insert(h.end(), second.begin(), second.end());
  const auto words = pack(h);
  MDEC_Write(kPortData, decodeCommand(kDepth24, false, false, static_cast<std::uint32_t>(words.size())));
  std::size_t taken = 0;
  while (taken < words.size() && MDEC_DMACanWrite()) MDEC_DMAWrite(words[taken++]);
  // The first macroblock waits in the output, the second behind it, the rest in the FIFO.
  EXPECT_LT(taken, words.size());
  EXPECT_EQ(MDEC_DMACanRead(), 192u);
  const std::uint32_t st = MDEC_Read(kPortControl);
  EXPECT_EQ(st & (kStatusOutEmpty | kStatusInFull | kStatusBusy | kStatusInRequest | kStatusOutRequest),
            kStatusInFull | kStatusBusy | kStatusOutRequest);
  MDEC_DMAWrite(0x12345678);  // dropped: the FIFO is full

  std::vector<std::uint32_t> out;
  for (int i = 0; i < 192; ++i) out.push_back(MDEC_DMARead(nullptr));
  EXPECT_EQ(channel(out, 0, 0, 0), 150u);
  EXPECT_EQ(MDEC_DMACanRead(), 192u);  // the second one moved up at once
  out.clear();
  for (int i = 0; i < 192; ++i) out.push_back(MDEC_DMARead(nullptr));
  EXPECT_EQ(channel(out, 0, 0, 0), 58u);  // Y 0, Cr -50: R = 1.402 x -50 = -70
  while (taken < words.size()) {
    if (!MDEC_DMACanWrite()) drain(out);
    MDEC_DMAWrite(words[taken++]);
  }
  out.clear();
  drain(out);
  EXPECT_EQ(out.size(), 192u);
  EXPECT_EQ(MDEC_Read(kPortControl) & 0xFFFFu, 0xFFFFu);
}

TEST_F(MdecTest, ReadsBeyondTheOutputAnswerZero) {
  uploadTables();
  auto out = decode(kDepth8, blocks({{1, 64, {}}}));
  ASSERT_EQ(out.size(), 16u);
  std::uint32_t offs = 7;
  EXPECT_EQ(MDEC_DMARead(&offs), 0u);
  EXPECT_EQ(offs, 0u);
  EXPECT_EQ(MDEC_Read(kPortData), 0u);
  EXPECT_EQ(MDEC_Read(kPortControl) & kStatusOutEmpty, kStatusOutEmpty);
  // Output is not offered while the DMA-out request is off, but the port still reads it.
  MDEC_Write(kPortControl, 0x40000000);
  MDEC_Write(kPortData, decodeCommand(kDepth8, false, false, 1));
  MDEC_Write(kPortData, 0xFE000440);
  EXPECT_EQ(MDEC_DMACanRead(), 0u);
  EXPECT_EQ(MDEC_Read(kPortData), 0x90909090u);
}

TEST_F(MdecTest, StatusFollowsTheBlocksAndTheCommand) {
  uploadTables();
  MDEC_Write(kPortData, decodeCommand(kDepth15, true, true, 6));
  const auto words = pack(blocks(kQuadrants));
  ASSERT_EQ(words.size(), 6u);
  // After Cr, Cb, Y1..Y3 the block being decoded; after Y4 the macroblock waits in
  // the output and its first block, Y1, is the one being read.
  const std::uint32_t expectBlock[] = {5, 0, 1, 2, 3, 0};
  for (std::size_t i = 0; i < 6; ++i) {
    MDEC_Write(kPortData, words[i]);
    const std::uint32_t st = MDEC_Read(kPortControl);
    EXPECT_EQ((st >> 16) & 7, expectBlock[i]) << i;
    EXPECT_EQ(st & 0x07800000u, 0x07800000u);
    EXPECT_EQ(st & 0xFFFF, i == 5 ? 0xFFFFu : 4 - i) << i;
  }
  // Reset drops the command, both FIFOs and the DMA enables.
  MDEC_Write(kPortData, decodeCommand(kDepth24, false, false, 100));
  MDEC_Write(kPortData, 0x00000400);
  MDEC_Write(kPortControl, 0x80000000);
  EXPECT_EQ(MDEC_Read(kPortControl), kStatusReset);
}

// The status as the processor reads a decode's output word by word from the data
// port: three 8-bit signed mono blocks (16 words each) written at once. The first
// moves to the output FIFO, the second finishes and waits behind it, the third
// waits in the input FIFO. Fixed bits: depth 1 (26-25), signed (24), block 4 (mono).
TEST_F(MdecTest, StatusFollowsEachWordTheProcessorReads) {
  constexpr std::uint32_t kFixed = 0x03040000;
  for (const std::uint32_t control : {0x60000000u, 0x40000000u}) {
    uploadTables();
    MDEC_Write(kPortControl, control);
    // Data-out request (27) only while channel 1's request is enabled and output waits.
    const std::uint32_t out = control == 0x60000000u ? static_cast<std::uint32_t>(kStatusOutRequest) : 0u;
    MDEC_Write(kPortData, decodeCommand(kDepth8, true, false, 3));
    // Busy, room (in request), nothing out, 3 parameter words: 2.
    EXPECT_EQ(MDEC_Read(kPortControl), 0xB0000000u | kFixed | 2u);
    for (std::uint32_t dc : {0x40u, 0x20u, 0x10u}) MDEC_Write(kPortData, 0xFE000400u | dc);
    struct Step {
      std::uint32_t reads;   // words read before this status
      std::uint32_t status;  // without bit 27
    };
    const Step steps[] = {
        {0, 0x30000000 | kFixed | 0},        // output waits, busy, one word left
        {15, 0x30000000 | kFixed | 0},       // still one word of block 1 to read
        {16, 0x30000000 | kFixed | 0xFFFF},  // block 2 moved up; block 3 done, waiting: busy, no words left
        {31, 0x30000000 | kFixed | 0xFFFF},
        {32, 0x10000000 | kFixed | 0xFFFF},  // block 3 out: not busy
        {47, 0x10000000 | kFixed | 0xFFFF},
        {48, 0x90000000 | kFixed | 0xFFFF},  // all read: the output FIFO is empty
    };
    std::uint32_t read = 0;
    std::vector<std::uint32_t> words;
    for (const Step& step : steps) {
      while (read < step.reads) {
        words.push_back(MDEC_Read(kPortData));
        ++read;
      }
      const std::uint32_t expected = step.status | ((step.status & kStatusOutEmpty) ? 0 : out);
      EXPECT_EQ(MDEC_Read(kPortControl), expected) << std::hex << "control " << control << ", after " << std::dec
                                                   << step.reads << " reads";
    }
    // Signed samples: DC 0x40 x 2 = 128 -> 16 after both passes (0x10 per byte); 64 -> 8; 32 -> 4.
    ASSERT_EQ(words.size(), 48u);
    for (std::size_t i = 0; i < 48; ++i) {
      EXPECT_EQ(words[i], i < 16 ? 0x10101010u : i < 32 ? 0x08080808u : 0x04040404u) << "word " << i;
    }
    EXPECT_EQ(MDEC_Read(kPortData), 0u) << "nothing more to read";
  }
}

// Reading the output is what makes room for input: 15-bit macroblocks of six DC-only
// blocks (6 words each) under one command of 60 words. Macroblock 1 sits in the
// output, 2 waits decoded behind it, and 32 words fill the input FIFO (44 taken).
TEST_F(MdecTest, ReadingTheLastWordOfAMacroblockLetsInputIn) {
  uploadTables();
  MDEC_Write(kPortData, decodeCommand(kDepth15, false, false, 60));
  const auto macroblock = pack(blocks({{1, 10, {}}, {1, 0, {}}, {1, 20, {}}, {1, 0, {}}, {1, -20, {}}, {1, 0, {}}}));
  ASSERT_EQ(macroblock.size(), 6u);
  std::uint32_t taken = 0;
  while (MDEC_DMACanWrite()) MDEC_DMAWrite(macroblock[taken++ % 6]);
  ASSERT_EQ(taken, 44u);
  // Fixed: out request (27, enabled and output waits), 15 bits (26-25 = 3). Bits
  // 18-16 show the block being read: Y1 (0) first, Y4 (3) for the last 32 words.
  constexpr std::uint32_t kFixed = 0x08000000 | 0x06000000;
  // In full (30), busy (29), no in request (28), 48 words not yet taken: 47.
  EXPECT_EQ(MDEC_Read(kPortControl), 0x60000000u | kFixed | 47u);
  for (int i = 0; i < 127; ++i) MDEC_Read(kPortData);
  EXPECT_EQ(MDEC_Read(kPortControl), 0x60000000u | kFixed | 3u << 16 | 47u) << "one word of the macroblock left";
  MDEC_Read(kPortData);
  // Macroblock 2 moved up, 3 was decoded from the FIFO (6 words): room, in request, 41 left.
  EXPECT_EQ(MDEC_Read(kPortControl), 0x30000000u | kFixed | 41u);
  EXPECT_EQ(MDEC_DMACanRead(), 128u);
}

class MdecStateTest : public MdecTest {
 protected:
  static std::vector<std::uint8_t> save() {
    ChipStateStream sm;
    EXPECT_EQ(MDEC_StateAction(&sm, 0, 0), 1);
    std::vector<std::uint8_t> bytes(sm.data, sm.data + sm.len);
    std::free(sm.data);
    return bytes;
  }
  static int load(std::vector<std::uint8_t> bytes, std::uint32_t loc = 0) {
    ChipStateStream sm;
    sm.data = bytes.data();
    sm.len = static_cast<std::uint32_t>(bytes.size());
    sm.loc = loc;
    return MDEC_StateAction(&sm, 1, 0);
  }
};

TEST_F(MdecStateTest, RoundTripResumesMidMacroblock) {
  uploadTables();
  const auto words = pack(blocks(kQuadrants));
  MDEC_Write(kPortData, decodeCommand(kDepth24, false, false, static_cast<std::uint32_t>(words.size())));
  for (std::size_t i = 0; i < 3; ++i) MDEC_DMAWrite(words[i]);
  const auto saved = save();
  ASSERT_GT(saved.size(), 12u);
  EXPECT_EQ(saved[0], 'M');
  EXPECT_EQ(saved[3], 'C');

  MdecState* other = MDEC_NewState();
  MDEC_BindState(other);
  ASSERT_EQ(load(saved), 1);
  for (std::size_t i = 3; i < words.size(); ++i) MDEC_DMAWrite(words[i]);
  std::vector<std::uint32_t> out;
  drain(out);
  ASSERT_EQ(out.size(), 192u);
  EXPECT_EQ(channel(out, 8, 0, 0), 166u);
  MDEC_FreeState(other);  // was bound: the default takes over
  MDEC_BindState(state_);
}

TEST_F(MdecStateTest, RefusesDamagedStreamsAndKeepsTheState) {
  uploadTables();
  MDEC_Write(kPortData, decodeCommand(kDepth8, false, false, 40));
  MDEC_DMAWrite(0x00000440);
  const auto good = save();
  const std::uint32_t before = MDEC_Read(kPortControl);

  constexpr std::size_t kBlockField = 12 + 408;  // header, then fields up to `block`
  constexpr std::size_t kInCountField = 12 + 403;
  std::vector<std::pair<const char*, std::vector<std::uint8_t>>> bad;
  bad.emplace_back("empty", std::vector<std::uint8_t>{});
  bad.emplace_back("truncated", std::vector<std::uint8_t>(good.begin(), good.end() - 1));
  auto magic = good;
  magic[0] = 'X';
  bad.emplace_back("magic", magic);
  auto version = good;
  version[4] = 2;
  bad.emplace_back("version", version);
  auto block = good;
  block[kBlockField] = 1;  // mono decoding has one block
  bad.emplace_back("block index", block);
  auto count = good;
  count[kInCountField] = 33;
  bad.emplace_back("input count", count);
  auto flag = good;
  flag[12] = 2;
  bad.emplace_back("flag byte", flag);
  auto coefficient = good;  // first coefficient, after the fields up to `qscale`
  coefficient[12 + 420] = 0x00;
  coefficient[12 + 421] = 0x40;
  bad.emplace_back("coefficient range", coefficient);
  for (const auto& [name, bytes] : bad) {
    EXPECT_EQ(load(bytes), 0) << name;
    EXPECT_EQ(MDEC_Read(kPortControl), before) << name;
  }
  EXPECT_EQ(load(good, static_cast<std::uint32_t>(good.size()) + 4), 0) << "position past the end";
  EXPECT_EQ(load(good), 1);

  // Random damage either loads a consistent state or is refused; decoding goes on.
  std::mt19937 rng(99);
  for (int i = 0; i < 300; ++i) {
    auto bytes = good;
    for (int n = 0; n < 4; ++n) bytes[12 + rng() % (bytes.size() - 12)] = static_cast<std::uint8_t>(rng());
    load(bytes);
    for (int w = 0; w < 40; ++w) MDEC_DMAWrite(rng());
    // A damaged state may hold a macroblock already part read: take the words as
    // they come, without placing them.
    std::vector<std::uint32_t> out;
    MDEC_Write(kPortControl, 0x60000000);
    while (std::uint32_t n = MDEC_DMACanRead()) {
      for (std::uint32_t k = 0; k < n; ++k) out.push_back(MDEC_DMARead(nullptr));
      ASSERT_LE(out.size(), 192u * 40u);
    }
    ASSERT_LE(out.size(), 192u * 40u);
    ASSERT_EQ(load(good), 1);
  }
}

}  // namespace

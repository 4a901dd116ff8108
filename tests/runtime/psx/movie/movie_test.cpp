/*
 * Exercises the movie decode path piece by piece: the AC code table and its lookup tables, video
 * sector headers and the assembly of a frame from its chunks, the bitstream decoder that turns a
 * frame into run-level halfwords, and the frame decoder driving the MDEC core to pixels. Inputs
 * are built by hand: sector() lays out a header with chosen fields, BitWriter encodes blocks with
 * table codes or escapes, and referenceBlock gives a floating-point decode for pixel comparison.
 * The MovieDecode fixture creates, binds and powers an MDEC state and starts the frame decoder on
 * the bound port before each test, then frees the state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "chips/mdec/mdec.h"
#include "ostrel/cvar/cvar.h"
#include "runtime/psx/movie/bitstream.h"
#include "runtime/psx/movie/frame_decoder.h"
#include "tests/support/mdec_reference.h"

namespace {

using namespace psx::movie;

// ---- The code table ----

std::string bitsOf(const AcCode& c) {
  std::string s;
  // Emits the low `length` bits most significant first, so bits 0b110 with length 3 give "110".
  for (int i = c.length - 1; i >= 0; --i) s += ((c.bits >> i) & 1) ? '1' : '0';
  return s;
}

TEST(MovieCodes, TableIsAPrefixCodeFillingAllButTheTwelveZeroRegion) {
  // These two carry no sign bit, so they get no 's' suffix; every table code is followed by one.
  std::vector<std::string> codes = {"10", "000001"};  // end of block, escape
  for (const AcCode& c : kAcCodes) codes.push_back(bitsOf(c) + "s");
  double kraft = 0;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const std::string& a = codes[i];
    // A code ending in 's' stands for two codewords one bit longer, and the 's' is already counted
    // in the size: "110s" has size 4 and adds 2 × 2^-4 = 2^-3, the same as a plain three-bit code.
    kraft += std::ldexp(a.back() == 's' ? 2.0 : 1.0, -static_cast<int>(a.size()));
    for (std::size_t j = 0; j < codes.size(); ++j) {
      const std::string& b = codes[j];
      if (i == j) continue;
      const std::string pa = a.back() == 's' ? a.substr(0, a.size() - 1) : a;
      const std::string pb = b.back() == 's' ? b.substr(0, b.size() - 1) : b;
      // rfind(pa, 0) == 0 means pb starts with pa, so any code that begins another code, or a
      // duplicate, fails.
      ASSERT_NE(pb.rfind(pa, 0), 0u) << pa << " prefixes " << pb;
    }
  }
  // A full prefix code would sum to exactly 1; the missing 2^-12 is the share of bit patterns that
  // begin with twelve zeros.
  EXPECT_DOUBLE_EQ(kraft, 1.0 - std::ldexp(1.0, -12));
}

// Indexes below 256 are eight-bit patterns; from 256 on the entries are offset by 256 and take ten
// bits, holding codes of up to sixteen bits. Each entry is {length, run, level}; the length leaves
// out the sign bit, and a length of zero marks a pattern with no table code, such as the end of
// block 10 or the escape 000001.
TEST(MovieCodes, LookupTablesAnswerHandPickedCodes) {
  struct L {
    std::size_t index;
    AcEntry e;
  } const table[] = {
      {0b11000000, {2, 0, 1}},          {0b01101010, {3, 1, 1}},       {0b01000000, {4, 0, 2}},
      {0b00100110, {8, 0, 5}},          {0b00000100, {0, 0, 0}},       {0b10000000, {0, 0, 0}},
      {256 + 0b1010000000, {10, 0, 7}}, {256 + 0b0000011111, {16, 27, 1}},
      {256 + 0b0000010011, {16, 1, 15}}, {256 + 0b0000000001, {0, 0, 0}},
  };
  for (const L& t : table) {
    const AcEntry& e = kAcTables[t.index];
    EXPECT_EQ(e.length, t.e.length) << t.index;
    EXPECT_EQ(e.run, t.e.run) << t.index;
    EXPECT_EQ(e.level, t.e.level) << t.index;
  }
}

// ---- Sectors and frames ----

std::vector<std::uint8_t> sector(std::uint32_t index, std::uint32_t count, std::uint32_t frame,
                                 std::uint32_t width = 320, std::uint32_t height = 240, std::uint8_t fill = 0) {
  // Header fields are little-endian halfwords from byte 24 on; the payload area is zero unless a
  // fill is given.
  std::vector<std::uint8_t> s(kSectorBytes, 0);
  s[18] = 0x08;  // submode: data
  auto put16 = [&](std::size_t at, std::uint32_t v) {
    s[at] = static_cast<std::uint8_t>(v);
    s[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  // videoChunk checks these two halfwords; the test below alters byte 25, the high byte of the
  // first, and expects a refusal.
  put16(24, 0x0160);
  put16(26, 0x8001);
  put16(28, index);
  put16(30, count);
  // The frame number spans two halfwords, which the header test checks with 0x12345, a value wider
  // than 16 bits.
  put16(32, frame);
  put16(34, frame >> 16);
  put16(40, width);
  put16(42, height);
  // Filling each chunk's payload with its own byte lets the assembly tests see where every chunk
  // landed.
  for (std::size_t i = 0; i < kChunkPayloadBytes; ++i) s[kChunkPayloadOffset + i] = fill;
  return s;
}

TEST(MovieChunks, HeaderFieldsAndRefusals) {
  // A zero height passes through videoChunk unchanged; only the assembler replaces zero sizes.
  auto good = sector(3, 10, 0x12345, 256, 0);
  const VideoChunk c = videoChunk(good);
  EXPECT_TRUE(c.valid);
  EXPECT_EQ(c.index, 3u);
  EXPECT_EQ(c.count, 10u);
  EXPECT_EQ(c.frame, 0x12345u);
  EXPECT_EQ(c.width, 256u);
  EXPECT_EQ(c.height, 0u);

  auto audio = good;
  // Setting this submode bit marks the sector as audio, which videoChunk refuses.
  audio[18] |= 0x04;
  auto magic = good;
  magic[25] = 0x02;
  EXPECT_FALSE(videoChunk(audio).valid);
  EXPECT_FALSE(videoChunk(magic).valid);
  // A buffer one byte short of a sector is refused.
  EXPECT_FALSE(videoChunk(std::span(good).first(kSectorBytes - 1)).valid);
}

struct Feed {
  FrameAssembler assembler;
  std::optional<AssembledFrame> last;
  int completions = 0;
  // last is overwritten on every add, so it holds a frame only when that very chunk completed one.
  void add(const std::vector<std::uint8_t>& s) {
    last = assembler.add(videoChunk(s), s);
    if (last) ++completions;
  }
};

TEST(MovieChunks, FrameCompletesOnItsLastChunkIgnoringOtherFrames) {
  Feed f;
  for (std::uint32_t i = 0; i < 10; ++i) {
    f.add(sector(i, 10, 7, 320, 240, static_cast<std::uint8_t>(i + 1)));
    // A chunk of frame 8 arriving mid-sequence neither completes frame 7 nor disturbs its bytes.
    if (i == 4) f.add(sector(5, 10, 8));  // another frame's chunk in between
    if (i < 9) {
      EXPECT_EQ(f.completions, 0) << i;
    }
  }
  ASSERT_EQ(f.completions, 1);
  EXPECT_EQ(f.last->frame, 7u);
  EXPECT_EQ(f.last->chunks, 10u);
  ASSERT_EQ(f.last->bytes.size(), 10 * kChunkPayloadBytes);
  // Chunk i was filled with i + 1, so each payload slot's first byte shows that chunk i landed at
  // offset i × kChunkPayloadBytes.
  for (std::uint32_t i = 0; i < 10; ++i) EXPECT_EQ(f.last->bytes[i * kChunkPayloadBytes], i + 1);
}

TEST(MovieChunks, RepeatedAndReorderedChunksPlaceByIndexAndCountOnce) {
  Feed f;
  // Indices 0, 2 and 3 come first, with repeats; only the arrival of 1 makes four distinct chunks.
  const std::uint32_t order[] = {0, 2, 2, 0, 3, 1};
  for (std::uint32_t i : order) {
    f.add(sector(i, 4, 9, 320, 240, static_cast<std::uint8_t>(0x10 + i)));
    if (f.completions) break;
  }
  ASSERT_EQ(f.completions, 1);
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(f.last->bytes[i * kChunkPayloadBytes], 0x10 + i);

  // A frame whose chunk repeats never completes early, and chunks beyond the count
  // or before the frame started do not land.
  Feed g;
  g.add(sector(1, 3, 4));
  g.add(sector(0, 3, 4));
  g.add(sector(0, 3, 4));
  // Index 3 is outside a count of 3 and does not land, and the repeated 1 after it adds nothing,
  // so only chunk 2 completes the frame.
  g.add(sector(3, 3, 4));
  g.add(sector(1, 3, 4));
  EXPECT_EQ(g.completions, 0);
  g.add(sector(2, 3, 4));
  EXPECT_EQ(g.completions, 1);
}

TEST(MovieChunks, ZeroSizesMeanTheDefaultScreen) {
  struct S {
    std::uint32_t w, h, wantW, wantH;
  } const table[] = {{0, 0, 320, 240}, {256, 0, 256, 240}, {0, 224, 320, 224}};
  for (const S& t : table) {
    Feed f;
    f.add(sector(0, 1, 1, t.w, t.h));
    ASSERT_EQ(f.completions, 1);
    EXPECT_EQ(f.last->width, t.wantW);
    EXPECT_EQ(f.last->height, t.wantH);
  }
}

// ---- Bitstreams ----

// Writes bits most significant first into little-endian 16-bit words, after the
// four header halfwords.
class BitWriter {
 public:
  BitWriter(std::uint32_t qscale) {
    // The first halfword is a placeholder that bytes() replaces with the payload word count; the
    // third carries the quantisation scale.
    header_ = {0, 0x3800, static_cast<std::uint16_t>(qscale), 2};
  }
  void put(std::uint32_t bits, int n) {
    for (int i = n - 1; i >= 0; --i) {
      // fill_ is the next bit position in the current word; at 0 a fresh word starts, so put(0b10,
      // 2) into an empty writer gives 0x8000 with fill_ 2.
      if (fill_ == 0) words_.push_back(0);
      words_.back() = static_cast<std::uint16_t>(words_.back() | ((bits >> i) & 1) << (15 - fill_));
      fill_ = (fill_ + 1) % 16;
    }
  }
  // One block: DC, then the codes, from the table where possible, else escaped.
  void block(std::uint32_t dc, const std::vector<std::pair<int, int>>& ac) {
    // The DC is written as ten bits, so a negative value such as -150 goes in as its ten-bit two's
    // complement.
    put(dc & 0x3FF, 10);
    for (const auto& [run, level] : ac) {
      const AcCode* code = nullptr;
      // The loop does not stop at a match, so if several codes fit the last one is used.
      for (const AcCode& c : kAcCodes) {
        if (c.run == run && c.level == std::abs(level)) code = &c;
      }
      if (code) {
        put(code->bits, code->length);
        // The sign bit follows the code: 1 for a negative level.
        put(level < 0 ? 1 : 0, 1);
      } else {
        // Escape: the six-bit marker, a six-bit run and a ten-bit two's complement level, so level
        // -16 is written as 0x3F0.
        put(0b000001, 6);
        put(static_cast<std::uint32_t>(run), 6);
        put(static_cast<std::uint32_t>(level) & 0x3FF, 10);
      }
    }
    // Each block ends with the end-of-block code 10.
    put(0b10, 2);
  }
  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> b;
    std::vector<std::uint16_t> all(header_.begin(), header_.end());
    // The first header halfword is set to the number of payload words written.
    all[0] = static_cast<std::uint16_t>(words_.size());
    all.insert(all.end(), words_.begin(), words_.end());
    all.push_back(0);  // trailing zeros, as sectors carry
    for (std::uint16_t w : all) {
      b.push_back(static_cast<std::uint8_t>(w));
      // Each halfword is stored low byte first.
      b.push_back(static_cast<std::uint8_t>(w >> 8));
    }
    return b;
  }

 private:
  std::vector<std::uint16_t> header_;
  std::vector<std::uint16_t> words_;
  int fill_ = 0;
};

TEST(MovieBitstream, HandEncodedBlocksBecomeRunLevelHalfwords) {
  // Scale 5 appears in the top six bits of each block's first output halfword, beside the ten-bit
  // DC.
  BitWriter w(5);
  w.block(0x123, {{1, 1}, {0, -2}, {3, -16}, {27, 1}});
  // A 16x16 frame is one macroblock of six blocks: the first gives DC, four codes and end of
  // block, six halfwords, and the five DC-only blocks two each, sixteen in all.
  for (int i = 0; i < 5; ++i) w.block(static_cast<std::uint32_t>(i), {});
  const auto frame = w.bytes();
  std::vector<std::uint16_t> out(64, 0xAAAA);
  const int n = decodeBsFrame(frame, 16, 16, out);
  const std::vector<std::uint16_t> want = {5 << 10 | 0x123, 1 << 10 | 1, 0x3FE, 3 << 10 | 0x3F0, 27 << 10 | 1,
                                           0xFE00, 5 << 10 | 0, 0xFE00, 5 << 10 | 1, 0xFE00, 5 << 10 | 2,
                                           0xFE00, 5 << 10 | 3, 0xFE00, 5 << 10 | 4, 0xFE00};
  ASSERT_EQ(n, static_cast<int>(want.size()));
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(out[i], want[i]) << i;
}

TEST(MovieBitstream, StopsAtShortFramesFullOutputAndInvalidCodes) {
  const std::uint8_t tiny[7] = {};
  std::vector<std::uint16_t> out(64);
  // Seven bytes are fewer than the four header halfwords, so the decoder returns -1.
  EXPECT_EQ(decodeBsFrame(tiny, 16, 16, out), -1);

  BitWriter w(0);  // scale 0 counts as 1
  w.block(7, {{0, 1}});
  w.block(8, {});
  const auto frame = w.bytes();
  // With room for only two halfwords the decode stops there and reports 2.
  EXPECT_EQ(decodeBsFrame(frame, 16, 16, std::span(out).first(2)), 2);
  EXPECT_EQ(out[0], 1 << 10 | 7);
  // After the two blocks only zero bits remain: the third block's DC reads zeros,
  // then twelve zeros are no code.
  EXPECT_EQ(decodeBsFrame(frame, 16, 16, out), 6);
  // The zero-bit DC still carries the scale, written as 1 for 0.
  EXPECT_EQ(out[5], 1 << 10);
}

TEST(MovieBitstream, DcOnlyReadsTheCodesAndWritesNone) {
  ostrel::cvar::VarBase* dcOnly = ostrel::cvar::find("VARNELT_FMV_DCONLY");
  ASSERT_NE(dcOnly, nullptr);
  // The variable is set on the runtime layer and cleared right after the decode, before any
  // assertion can end the test and leave it set.
  ASSERT_TRUE(dcOnly->apply("1", ostrel::cvar::Layer::runtime));
  BitWriter w(2);
  w.block(9, {{1, 1}, {0, -2}, {3, -16}});
  w.block(10, {{2, 1}});
  std::vector<std::uint16_t> out(64);
  const int n = decodeBsFrame(w.bytes(), 16, 16, out);
  dcOnly->clear(ostrel::cvar::Layer::runtime);
  // Every block gives only its DC and an end of block; the AC codes must still be read so the
  // second block's DC comes from the right bit position.
  ASSERT_GE(n, 4);
  EXPECT_EQ(out[0], 2 << 10 | 9);
  EXPECT_EQ(out[1], 0xFE00);
  EXPECT_EQ(out[2], 2 << 10 | 10);
  EXPECT_EQ(out[3], 0xFE00);
}

// ---- Whole frames through the MDEC core ----

struct BlockCodes {
  std::uint32_t dc;
  std::vector<std::pair<int, int>> ac;
};

// Integer dequantisation as the MDEC does it, then a floating-point inverse DCT and
// colour conversion rounded once.
std::array<double, 64> referenceBlock(const BlockCodes& b, std::uint32_t scale) {
  std::array<double, 64> coef{};
  // Sign-extends the ten-bit DC: 0x3FF becomes -1 and 0x200 becomes -512.
  const int dc = static_cast<int>((b.dc & 0x3FF) ^ 0x200) - 0x200;
  // The DC is scaled by the first quantisation step alone, without the block scale, and clamped to
  // the signed eleven-bit range.
  coef[0] = std::clamp(dc * kQuantRaster[0], -0x400, 0x3FF);
  int k = 0;
  for (const auto& [run, level] : b.ac) {
    // k counts zig-zag positions: a run skips that many zero coefficients, and the level lands on
    // the next.
    k += run + 1;
    const int step = kQuantRaster[mdec::kZigZag[static_cast<std::size_t>(k)]];
    // Level times step times scale, plus 4 and shifted by 3: level 1, step 16, scale 2 gives (32 +
    // 4) >> 3 = 4, then clamped and placed at its raster position.
    coef[mdec::kZigZag[static_cast<std::size_t>(k)]] = std::clamp((level * step * static_cast<int>(scale) + 4) >> 3, -0x400, 0x3FF);
  }
  return psx::test::mdec_reference::inverseDct(coef);
}

class MovieDecode : public ::testing::Test {
 protected:
  // The decoder is started only after the state exists, is bound and is powered, since it works
  // through the bound port.
  void SetUp() override {
    state_ = MDEC_NewState();
    MDEC_BindState(state_);
    MDEC_Power();
    decoder_.start(port_);
  }
  void TearDown() override { MDEC_FreeState(state_); }

  MdecState* state_ = nullptr;
  BoundMdecPort port_;
  FrameDecoder decoder_;
};

// The MDEC rounds each IDCT pass as the console does, so a channel strays from the
// exact decode by up to three steps (a chroma error grows by up to 1.772).
TEST_F(MovieDecode, SyntheticFramesMatchAFloatingPointDecodeWithinThreeSteps) {
  struct Size {
    std::uint32_t w, h;
  } const sizes[] = {{32, 16}, {16, 32}, {20, 20}, {48, 32}};
  std::mt19937 rng(7);
  for (const Size& size : sizes) {
    SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h));
    const std::uint32_t scale = 1 + rng() % 6;
    // Rounding up: a width of 20 needs two macroblock columns.
    const std::uint32_t columns = (size.w + 15) / 16, rows = (size.h + 15) / 16;
    std::vector<std::vector<BlockCodes>> mbs(columns * rows);
    BitWriter w(scale);
    for (auto& mb : mbs) {
      for (int b = 0; b < 6; ++b) {
        // DC levels run from -150 to 149; BitWriter keeps only their low ten bits.
        BlockCodes blk{static_cast<std::uint32_t>(static_cast<int>(rng() % 300) - 150), {}};
        int k = 0;
        const int codes = static_cast<int>(rng() % 10);
        for (int i = 0; i < codes; ++i) {
          const int run = static_cast<int>(rng() % 5);
          // Stops before the coefficient index passes 63, the last one in a block.
          if (k + run + 1 > 63) break;
          k += run + 1;
          int level = static_cast<int>(rng() % 9) - 4;
          // Levels run from -4 to 4, with 0 replaced by 1.
          if (level == 0) level = 1;
          blk.ac.emplace_back(run, level);
        }
        w.block(blk.dc, blk.ac);
        mb.push_back(blk);
      }
    }
    const auto frame = w.bytes();
    std::vector<std::uint16_t> halves(4096);
    const int n = decodeBsFrame(frame, size.w, size.h, halves);
    ASSERT_GT(n, 0);
    std::vector<std::uint8_t> rgba(size.w * size.h * 4);
    // decode returns the number of pixels written, width times height.
    ASSERT_EQ(decoder_.decode(port_, std::span(halves).first(static_cast<std::size_t>(n)), size.w, size.h,
                              PixelLayout::rgba, rgba),
              static_cast<int>(size.w * size.h));

    for (std::uint32_t m = 0; m < mbs.size(); ++m) {
      // Macroblocks run down each column first: for 48x32 there are two rows, so m = 3 is column
      // 1, row 1, at (16, 16).
      const std::uint32_t left = (m / rows) * 16, top = (m % rows) * 16;  // columns of macroblocks
      std::array<std::array<double, 64>, 6> px;
      for (int b = 0; b < 6; ++b) px[b] = referenceBlock(mbs[m][b], scale);
      for (std::uint32_t y = 0; y < 16 && top + y < size.h; ++y) {
        for (std::uint32_t x = 0; x < 16 && left + x < size.w; ++x) {
          // Blocks 2 to 5 are luma in the order top-left, top-right, bottom-left, bottom-right of
          // the 16x16 macroblock.
          const double l = px[2 + (y / 8) * 2 + x / 8][(y % 8) * 8 + x % 8];
          // Blocks 0 and 1 are the two chroma blocks at half resolution, one sample for each 2x2
          // group of pixels.
          const double cr = px[0][(y / 2) * 8 + x / 2], cb = px[1][(y / 2) * 8 + x / 2];
          const double want[3] = {l + 1.402 * cr, l - 0.344136 * cb - 0.714136 * cr, l + 1.772 * cb};
          const std::uint8_t* got = &rgba[((top + y) * size.w + left + x) * 4];
          for (int c = 0; c < 3; ++c) {
            // Rounds the signed value, clamps it to -128..127 and adds 128 to match the unsigned
            // bytes the decoder writes.
            const int w8 = static_cast<int>(std::clamp(std::floor(want[c] + 0.5), -128.0, 127.0)) + 128;
            ASSERT_LE(std::abs(got[c] - w8), 3) << "macroblock " << m << " pixel " << x << "," << y << " channel " << c;
          }
          EXPECT_EQ(got[3], 255);
        }
      }
    }
  }
}

TEST_F(MovieDecode, Refusals) {
  std::vector<std::uint16_t> halves(16, 0xFE00);
  std::vector<std::uint8_t> rgb(16 * 16 * 3);
  // 1024x1024 is refused before any size check of the destination.
  EXPECT_EQ(decoder_.decode(port_, halves, 1024, 1024, PixelLayout::rgb, rgb), FrameDecoder::kImageTooLarge);
  EXPECT_EQ(decoder_.decodeMacroblocks(port_, halves, 1024, 1024), FrameDecoder::kImageTooLarge);
  std::vector<std::uint16_t> many(FrameDecoder::kMaxHalfwords + 1, 0xFE00);
  EXPECT_EQ(decoder_.decodeMacroblocks(port_, many, 16, 16), FrameDecoder::kTooManyHalfwords);
  // 16x17 in RGB needs 816 bytes, more than the 768 given.
  EXPECT_EQ(decoder_.decode(port_, halves, 16, 17, PixelLayout::rgb, rgb), FrameDecoder::kDestinationTooSmall);
}

TEST_F(MovieDecode, AMacroblockNotDeliveredWholeIsBlack) {
  BitWriter w(1);
  // Five blocks make a macroblock one block short.
  for (int b = 0; b < 5; ++b) w.block(100, {});  // one block short
  const auto frame = w.bytes();
  std::vector<std::uint16_t> halves(64);
  const int n = decodeBsFrame(frame, 16, 16, halves);
  ASSERT_EQ(n, 11);  // five blocks and the sixth one's DC, read from the zero tail
  // The 0x55 fill would show any pixel the decoder left unwritten; all must come out black and
  // opaque.
  std::vector<std::uint8_t> rgba(16 * 16 * 4, 0x55);
  // Without that DC: an odd count would be padded with an end of block after it.
  EXPECT_EQ(decoder_.decode(port_, std::span(halves).first(10), 16, 16, PixelLayout::rgba, rgba), 256);
  // Less output than the 192 words the assertion bounds shows the partial macroblock produced no
  // full result.
  EXPECT_LT(decoder_.output().size(), 192u);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    ASSERT_EQ(rgba[i], 0);
    ASSERT_EQ(rgba[i + 1], 0);
    ASSERT_EQ(rgba[i + 2], 0);
    ASSERT_EQ(rgba[i + 3], 255);
  }
}

// The port stores nothing outside the destination, whatever offset the core gives.
TEST_F(MovieDecode, PortTransfersStopWhenTheCoreCannotGoOn) {
  // Asks the core for one 8-bit block.
  MDEC_Write(mdec::kPortData, mdec::decodeCommand(mdec::kDepth8, false, false, 1));
  // The low halfword 0x0440 is the block's DC and the high halfword 0xFE00 its end of block.
  const std::uint32_t word = 0xFE000440;
  EXPECT_EQ(port_.dmaIn(&word, 1), 1u);
  std::uint32_t out[20] = {};
  // One 8-bit block yields 64 bytes, 16 words, so only 16 of the 20 requested arrive.
  EXPECT_EQ(port_.dmaOut(out, 20), 16u);
  EXPECT_EQ(out[0], 0x90909090u);
  // The word after the block stays zero: nothing is stored past what the core produced.
  EXPECT_EQ(out[16], 0u);
  EXPECT_EQ(port_.dmaOutRest(out, 20), 0u);
  // A full input FIFO behind waiting output takes no more words.
  MDEC_Write(mdec::kPortData, mdec::decodeCommand(mdec::kDepth8, false, false, 100));
  std::vector<std::uint32_t> words(100, 0xFE000440);
  const std::size_t taken = port_.dmaIn(words.data(), words.size());
  EXPECT_LT(taken, words.size());
  // Once full, not even one more word is accepted.
  EXPECT_EQ(port_.dmaIn(words.data(), 1), 0u);
}

}  // namespace

/*
 * Builds the demo movie from the sprite: moviePayload takes each frame through picture, quantise
 * and bitstream, then lays the frame's bitstream in 2,016-byte chunks into that frame's ten-sector
 * slot. Sectors whose index is a multiple of 16 become XA audio sectors of a continuous tone
 * instead, so the slots of frames 0, 1, 3 and 4 each lose one sector to audio. levels turns each 8
 * x 8 block into zig-zag levels through dct and the quantiser tables, and kScale is both the
 * divisor used there and the value written in each frame header.
 */
#include "tools/movie_encoder.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "runtime/psx/movie/bitstream.h"
#include "tools/xa_encoder.h"

namespace movie_encoder {

// Read only by levels, at the raster position that kZigZag gives for each AC level 1 to 63.
const std::array<std::uint8_t, 64> kQuantRaster = {
    2,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34,
    34, 38, 22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32,
    35, 40, 48, 58, 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};

// levels reads the raster-ordered DCT output through this table, so each Levels array comes out in
// zig-zag order.
const std::array<std::uint8_t, 64> kZigZag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

namespace {

const double kPi = std::acos(-1.0);

// Widens a 5-bit channel to 8 bits by repeating its top three bits below it: 31 gives 248 | 7 =
// 255, 16 gives 128 | 4 = 132, and 0 stays 0.
std::uint8_t expand5(std::uint32_t v) { return static_cast<std::uint8_t>(v << 3 | v >> 2); }

// The orthonormal 8 x 8 DCT, whose inverse the console's decoder computes.
std::array<double, 64> dct(const std::array<double, 64>& f) {
  std::array<double, 64> out{};
  for (int v = 0; v < 8; ++v) {
    for (int u = 0; u < 8; ++u) {
      double sum = 0;
      for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
          sum += f[y * 8 + x] * std::cos((2 * x + 1) * u * kPi / 16) * std::cos((2 * y + 1) * v * kPi / 16);
        }
      }
      // These factors and the 1/4 make the transform orthonormal; a flat block of value a sums to
      // 64a, so its DC coefficient is 0.5 x 64a / 4 = 8a.
      const double cu = u == 0 ? std::sqrt(0.5) : 1.0, cv = v == 0 ? std::sqrt(0.5) : 1.0;
      out[v * 8 + u] = cu * cv / 4 * sum;
    }
  }
  return out;
}

Levels levels(const std::array<double, 64>& samples) {
  const std::array<double, 64> f = dct(samples);
  Levels out{};
  // The DC level is the coefficient halved, so a flat luma block of -128 (black after the shift in
  // quantise) gives -1024 / 2 = -512, the bottom of the 10-bit range.
  out[0] = std::clamp(static_cast<std::int32_t>(std::lround(f[0] / 2)), -512, 511);
  for (int k = 1; k < 64; ++k) {
    // AC level k reads the coefficient and the step at raster position kZigZag[k]; a coefficient
    // of 20 under a step of 16 at scale 1 gives 20 x 8 / 16 = 10.
    const double step = kQuantRaster[kZigZag[k]] * kScale;
    // AC levels stop at -511, while the DC may reach -512.
    out[k] = std::clamp(static_cast<std::int32_t>(std::lround(f[kZigZag[k]] * 8 / step)), -511, 511);
  }
  return out;
}

// Collects bits most significant first into 16-bit words and stores each full word low byte first.
class BitWriter {
 public:
  void put(std::uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      word_ = static_cast<std::uint16_t>(word_ << 1 | ((value >> i) & 1));
      // A full word is flushed at once, so word_ never holds more than 15 pending bits between
      // calls.
      if (++filled_ == 16) flush();
    }
  }
  // Pads the last word with zeros and then to a whole 32-bit word.
  std::vector<std::uint8_t> finish() {
    // Zeros complete a partial word; bytes_ grows two bytes at a time, so its size is 0 or 2
    // modulo 4 and one more zero word is enough to reach a whole 32-bit word.
    if (filled_ != 0) put(0, 16 - filled_);
    if (bytes_.size() % 4) put(0, 16);
    return bytes_;
  }

 private:
  void flush() {
    bytes_.push_back(static_cast<std::uint8_t>(word_));
    bytes_.push_back(static_cast<std::uint8_t>(word_ >> 8));
    word_ = 0;
    filled_ = 0;
  }
  std::vector<std::uint8_t> bytes_;
  std::uint16_t word_ = 0;
  int filled_ = 0;
};

// Stores the low 16 bits of v little-endian at out[at] and out[at + 1]; out must already be large
// enough to hold both.
void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}


}  // namespace

Picture picture(std::span<const std::uint8_t> sprite, int frame) {
  Picture p(static_cast<std::size_t>(kWidth * kHeight));
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      // The gradient stays within a byte over the 64 x 48 picture: red runs 40 to 166 across,
      // green 60 to 154 down, and blue 170 down to 107 across.
      p[static_cast<std::size_t>(y * kWidth + x)] = {static_cast<std::uint8_t>(40 + 2 * x),
                                                     static_cast<std::uint8_t>(60 + 2 * y),
                                                     static_cast<std::uint8_t>(170 - x)};
    }
  }
  // Frame 5 puts the sprite at (48, 22), so its 16 columns end exactly at column 63; texels past
  // an edge are skipped by the test below.
  const int left = 8 + 8 * frame, top = 12 + 2 * frame;
  // A sprite under 512 bytes leaves the bare gradient rather than reading past its end.
  for (int y = 0; y < 16 && sprite.size() >= 512; ++y) {
    for (int x = 0; x < 16; ++x) {
      // Texels are 16-bit little-endian; bits 0 to 4 become red, 5 to 9 green and 10 to 14 blue,
      // and bit 15 is not read.
      const std::uint32_t t = sprite[static_cast<std::size_t>(2 * (y * 16 + x))] |
                              std::uint32_t{sprite[static_cast<std::size_t>(2 * (y * 16 + x) + 1)]} << 8;
      // A texel of 0 is transparent and keeps the gradient beneath it.
      if (t == 0 || left + x >= kWidth || top + y >= kHeight) continue;
      p[static_cast<std::size_t>((top + y) * kWidth + left + x)] = {expand5(t & 31), expand5((t >> 5) & 31),
                                                                    expand5((t >> 10) & 31)};
    }
  }
  return p;
}

std::vector<Levels> quantise(const Picture& picture) {
  std::vector<Levels> blocks;
  // With mx outer, the macroblocks go column by column; 64 x 48 gives 4 columns of 3, which is 12
  // macroblocks and 72 blocks.
  for (int mx = 0; mx < kWidth / 16; ++mx) {
    for (int my = 0; my < kHeight / 16; ++my) {
      std::array<double, 64> cr{}, cb{};
      std::array<std::array<double, 64>, 4> luma{};
      for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
          const auto& px = picture[static_cast<std::size_t>((my * 16 + y) * kWidth + mx * 16 + x)];
          const double r = px[0], g = px[1], b = px[2];
          const double l = 0.299 * r + 0.587 * g + 0.114 * b;
          // The index (y / 8) * 2 + x / 8 orders the luma blocks top left, top right, bottom left,
          // bottom right; subtracting 128 centres 8-bit luma on zero.
          luma[static_cast<std::size_t>((y / 8) * 2 + x / 8)][static_cast<std::size_t>((y % 8) * 8 + x % 8)] = l - 128;
          // Each chroma sample averages a 2 x 2 pixel square, each pixel adding a quarter; the
          // 1.402 and 1.772 divisors undo R = Y + 1.402 Cr and B = Y + 1.772 Cb.
          const std::size_t c = static_cast<std::size_t>((y / 2) * 8 + x / 2);
          cr[c] += (r - l) / 1.402 / 4;
          cb[c] += (b - l) / 1.772 / 4;
        }
      }
      blocks.push_back(levels(cr));
      blocks.push_back(levels(cb));
      for (const auto& l : luma) blocks.push_back(levels(l));
    }
  }
  return blocks;
}

std::vector<std::uint8_t> bitstream(const std::vector<Levels>& blocks) {
  BitWriter bits;
  // Counts codes, not bits: one for the DC, one for each non-zero AC level and one for the end
  // code.
  std::size_t halfwords = 0;
  for (const Levels& b : blocks) {
    // The DC goes out as 10-bit two's complement, so -5 is written as 0x3FB.
    bits.put(static_cast<std::uint32_t>(b[0]) & 0x3FF, 10);
    ++halfwords;
    int run = 0;
    // Zeros after the last non-zero level emit nothing; the end code covers them.
    for (int k = 1; k < 64; ++k) {
      if (b[k] == 0) {
        ++run;
        continue;
      }
      const std::uint32_t magnitude = static_cast<std::uint32_t>(std::abs(b[k]));
      // A linear search for the exact run and magnitude pair in the shared code table.
      const auto code = std::find_if(psx::movie::kAcCodes.begin(), psx::movie::kAcCodes.end(), [&](const auto& c) {
        return c.run == run && c.level == magnitude;
      });
      if (code != psx::movie::kAcCodes.end()) {
        bits.put(code->bits, code->length);
        bits.put(b[k] < 0 ? 1 : 0, 1);
      } else {
        // Pairs missing from the table use the escape: the six bits 000001, then the run in 6 bits
        // and the signed level in 10 bits.
        bits.put(0b000001, 6);
        bits.put(static_cast<std::uint32_t>(run), 6);
        bits.put(static_cast<std::uint32_t>(b[k]) & 0x3FF, 10);
      }
      ++halfwords;
      run = 0;
    }
    bits.put(0b10, 2);
    ++halfwords;
  }
  const std::vector<std::uint8_t> data = bits.finish();
  std::vector<std::uint8_t> out(8, 0);
  // For example, 301 codes round up to 151 words.
  put16(out, 0, static_cast<std::uint32_t>((halfwords + 1) / 2));  // the decoder's input words
  put16(out, 2, 0x3800);
  // The same kScale that multiplied every AC step in levels.
  put16(out, 4, kScale);
  put16(out, 6, 2);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::vector<int> tone(int first, int count) {
  std::vector<int> out(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // The phase comes from the absolute sample index first + i, so consecutive audio sectors
    // continue the sine without a jump.
    const double phase = 2 * kPi * kToneHz * static_cast<double>(first + i) / xa_encoder::kRate;
    out[static_cast<std::size_t>(i)] = static_cast<int>(std::lround(kToneLevel * std::sin(phase)));
  }
  return out;
}

std::vector<std::uint8_t> moviePayload(std::span<const std::uint8_t> sprite) {
  // 2,016 bytes of bitstream fit in a video sector after its 32-byte chunk header.
  constexpr std::size_t kPayload = kSectorBytes - kChunkHeaderBytes;
  constexpr std::uint8_t kVideoChannel = 1;
  constexpr std::uint8_t kSubmodeData = 0x08, kSubmodeRealTime = 0x40;
  constexpr std::uint8_t kSubmodeEndOfRecord = 0x01, kSubmodeEndOfFile = 0x80;
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(kSectors) * xa_encoder::kPayloadBytes);
  for (int f = 0; f < kFrames; ++f) {
    const std::vector<std::uint8_t> frame = bitstream(quantise(picture(sprite, f)));
    // Chunks round up: a 5,000-byte frame needs 3, and the last of them holds 968 bytes.
    const std::size_t chunks = (frame.size() + kPayload - 1) / kPayload;
    std::size_t c = 0;
    for (int at = f * kSectorsPerFrame; at < (f + 1) * kSectorsPerFrame; ++at) {
      if (at % kAudioInterleave == 0) {
        // k counts audio sectors, so audio sector k carries the tone from sample 4,032k onward.
        const int k = at / kAudioInterleave;
        const std::vector<int> samples = tone(k * xa_encoder::kSamplesPerSector, xa_encoder::kSamplesPerSector);
        const std::vector<std::uint8_t> audio = xa_encoder::audioSector(kAudioFile, kAudioChannel, samples);
        out.insert(out.end(), audio.begin(), audio.end());
        continue;
      }
      // Video and empty sectors have the same kPayloadBytes as audio ones, so out ends at exactly
      // kSectors x kPayloadBytes bytes, which mkmovie divides back into a sector count.
      std::vector<std::uint8_t> sector(xa_encoder::kPayloadBytes, 0);
      std::uint8_t submode = kSubmodeData;
      // Sectors of the slot after the last chunk stay zero-filled data sectors without the
      // real-time bit.
      if (c < chunks) {
        submode |= kSubmodeRealTime;
        std::uint8_t* user = sector.data() + 8;
        const auto put = [&](std::size_t offset, std::uint32_t v) {
          user[offset] = static_cast<std::uint8_t>(v);
          user[offset + 1] = static_cast<std::uint8_t>(v >> 8);
        };
        // Chunk header: two fixed fields, the chunk index from 0, the chunk count, the frame
        // number, the 32-bit bitstream size as two halves, then width and height; bytes 10-11 and
        // 20-31 stay zero.
        put(0, 0x0160);
        put(2, 0x8001);
        put(4, static_cast<std::uint32_t>(c));
        put(6, static_cast<std::uint32_t>(chunks));
        put(8, static_cast<std::uint32_t>(f + 1));  // frames count from 1
        put(12, static_cast<std::uint32_t>(frame.size()));
        put(14, static_cast<std::uint32_t>(frame.size() >> 16));
        put(16, kWidth);
        put(18, kHeight);
        // On the last chunk n is the remainder, and the rest of its 2,016 bytes stays zero.
        const std::size_t from = c * kPayload, n = std::min(kPayload, frame.size() - from);
        std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(from), n, user + kChunkHeaderBytes);
        ++c;
      }
      // Only sector 59, the last of 60, carries end-of-record and end-of-file.
      if (at + 1 == kSectors) submode |= kSubmodeEndOfRecord | kSubmodeEndOfFile;
      // Video uses channel 1 of the audio's file, while the tone is on channel 2; like the audio
      // subheader, it is written twice, at 0 and at 4.
      const std::uint8_t subheader[4] = {kAudioFile, kVideoChannel, submode, 0};
      std::copy(subheader, subheader + 4, sector.begin());
      std::copy(subheader, subheader + 4, sector.begin() + 4);
      out.insert(out.end(), sector.begin(), sector.end());
    }
    // Checked after the whole slot: frame 0's slot has 9 sectors free of audio, and frame 2's has
    // all 10.
    if (c < chunks) {
      throw std::length_error("movie frame " + std::to_string(f + 1) + " needs " + std::to_string(chunks) +
                              " video sectors; its slot holds fewer");
    }
  }
  return out;
}

}  // namespace movie_encoder

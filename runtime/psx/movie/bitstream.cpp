/*
 * Parses movie sector headers, gathers one frame's chunk payloads into a single buffer in index
 * order, and turns the frame bitstream into run-level halfwords. The VideoChunk that videoChunk
 * reads is what FrameAssembler::add keys on. When add returns a complete frame, its bytes can go
 * to decodeBsFrame. That function reads little-endian 16-bit words from their top bit through
 * BitReader and looks codes up in kAcTables, which is built once at start-up from kAcCodes.
 */
#include "runtime/psx/movie/bitstream.h"

#include <algorithm>

#include "ostrel/log.h"
#include "runtime/psx/config/diagnostics.h"

namespace psx::movie {

namespace {

std::uint32_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | std::uint32_t{b[at + 1]} << 8;
}
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return le16(b, at) | le16(b, at + 2) << 16;
}

}  // namespace

VideoChunk videoChunk(std::span<const std::uint8_t> sector) {
  VideoChunk c;
  if (sector.size() < kSectorBytes) return c;
  if (sector[18] & 0x04) return c;  // submode: audio
  if (le16(sector, 24) != 0x0160) return c;
  // Every header field sits at a fixed offset and is little-endian; the frame number is 32 bits,
  // the others 16.
  c.index = le16(sector, 28);
  c.count = le16(sector, 30);
  c.frame = le32(sector, 32);
  c.width = le16(sector, 40);
  c.height = le16(sector, 42);
  c.valid = true;
  return c;
}

std::optional<AssembledFrame> FrameAssembler::add(const VideoChunk& chunk, std::span<const std::uint8_t> sector) {
  if (!chunk.valid || sector.size() < kSectorBytes) return std::nullopt;
  // Only a chunk 0 of a different frame restarts gathering, and it discards any partly gathered
  // frame. A repeated chunk 0 of the current frame falls through and is then refused as a
  // duplicate.
  if (chunk.index == 0 && chunk.frame != frame_) {
    frame_ = chunk.frame;
    count_ = chunk.count;
    received_ = 0;
    have_.fill(false);
    // A zero width or height falls back to 320 by 240.
    width_ = chunk.width ? chunk.width : 320;
    height_ = chunk.height ? chunk.height : 240;
  }
  // After a frame completes, frame_ is kNone, so every chunk is dropped until a chunk 0 starts a
  // frame.
  if (frame_ == kNone || chunk.frame != frame_) return std::nullopt;
  // A chunk beyond the count, or one the frame buffer cannot hold, never lands.
  if (chunk.index >= count_ || chunk.index >= kMaxChunks || have_[chunk.index]) return std::nullopt;
  if (buffer_.empty()) buffer_.assign(kFrameBufferBytes, 0);
  // Each payload lands at its index times 2,016 bytes. With kMaxChunks = 260, the furthest chunk
  // ends at 524,160 bytes, inside the 524,288-byte buffer.
  std::copy_n(sector.begin() + kChunkPayloadOffset, kChunkPayloadBytes,
              buffer_.begin() + static_cast<std::ptrdiff_t>(chunk.index * kChunkPayloadBytes));
  have_[chunk.index] = true;
  // Only distinct indices count, so the frame completes once every index below count_ has arrived,
  // in any order.
  if (++received_ < count_) return std::nullopt;

  AssembledFrame done;
  // The span points into the shared buffer, so the next frame's chunks overwrite it. Resetting
  // frame_ makes late chunks of this frame land nowhere.
  done.bytes = std::span<const std::uint8_t>(buffer_.data(), count_ * kChunkPayloadBytes);
  done.frame = frame_;
  done.width = width_;
  done.height = height_;
  done.chunks = count_;
  frame_ = kNone;
  return done;
}

const std::array<AcCode, 111> kAcCodes = {{
    {0b11, 2, 0, 1},
    {0b011, 3, 1, 1},
    {0b0100, 4, 0, 2}, {0b0101, 4, 2, 1},
    {0b00101, 5, 0, 3}, {0b00111, 5, 3, 1}, {0b00110, 5, 4, 1},
    {0b000110, 6, 1, 2}, {0b000111, 6, 5, 1}, {0b000101, 6, 6, 1}, {0b000100, 6, 7, 1},
    {0b0000110, 7, 0, 4}, {0b0000100, 7, 2, 2}, {0b0000111, 7, 8, 1}, {0b0000101, 7, 9, 1},
    {0b00100110, 8, 0, 5}, {0b00100001, 8, 0, 6}, {0b00100101, 8, 1, 3}, {0b00100100, 8, 3, 2},
    {0b00100111, 8, 10, 1}, {0b00100011, 8, 11, 1}, {0b00100010, 8, 12, 1}, {0b00100000, 8, 13, 1},
    {0b0000001010, 10, 0, 7}, {0b0000001100, 10, 1, 4}, {0b0000001011, 10, 2, 3},
    {0b0000001111, 10, 4, 2}, {0b0000001001, 10, 5, 2}, {0b0000001110, 10, 14, 1},
    {0b0000001101, 10, 15, 1}, {0b0000001000, 10, 16, 1},
    {0b000000011101, 12, 0, 8}, {0b000000011000, 12, 0, 9}, {0b000000010011, 12, 0, 10},
    {0b000000010000, 12, 0, 11}, {0b000000011011, 12, 1, 5}, {0b000000010100, 12, 2, 4},
    {0b000000011100, 12, 3, 3}, {0b000000010010, 12, 4, 3}, {0b000000011110, 12, 6, 2},
    {0b000000010101, 12, 7, 2}, {0b000000010001, 12, 8, 2}, {0b000000011111, 12, 17, 1},
    {0b000000011010, 12, 18, 1}, {0b000000011001, 12, 19, 1}, {0b000000010111, 12, 20, 1},
    {0b000000010110, 12, 21, 1},
    {0b0000000011010, 13, 0, 12}, {0b0000000011001, 13, 0, 13}, {0b0000000011000, 13, 0, 14},
    {0b0000000010111, 13, 0, 15}, {0b0000000010110, 13, 1, 6}, {0b0000000010101, 13, 1, 7},
    {0b0000000010100, 13, 2, 5}, {0b0000000010011, 13, 3, 4}, {0b0000000010010, 13, 5, 3},
    {0b0000000010001, 13, 9, 2}, {0b0000000010000, 13, 10, 2}, {0b0000000011111, 13, 22, 1},
    {0b0000000011110, 13, 23, 1}, {0b0000000011101, 13, 24, 1}, {0b0000000011100, 13, 25, 1},
    {0b0000000011011, 13, 26, 1},
    {0b00000000011111, 14, 0, 16}, {0b00000000011110, 14, 0, 17}, {0b00000000011101, 14, 0, 18},
    {0b00000000011100, 14, 0, 19}, {0b00000000011011, 14, 0, 20}, {0b00000000011010, 14, 0, 21},
    {0b00000000011001, 14, 0, 22}, {0b00000000011000, 14, 0, 23}, {0b00000000010111, 14, 0, 24},
    {0b00000000010110, 14, 0, 25}, {0b00000000010101, 14, 0, 26}, {0b00000000010100, 14, 0, 27},
    {0b00000000010011, 14, 0, 28}, {0b00000000010010, 14, 0, 29}, {0b00000000010001, 14, 0, 30},
    {0b00000000010000, 14, 0, 31},
    {0b000000000011000, 15, 0, 32}, {0b000000000010111, 15, 0, 33}, {0b000000000010110, 15, 0, 34},
    {0b000000000010101, 15, 0, 35}, {0b000000000010100, 15, 0, 36}, {0b000000000010011, 15, 0, 37},
    {0b000000000010010, 15, 0, 38}, {0b000000000010001, 15, 0, 39}, {0b000000000010000, 15, 0, 40},
    {0b000000000011111, 15, 1, 8}, {0b000000000011110, 15, 1, 9}, {0b000000000011101, 15, 1, 10},
    {0b000000000011100, 15, 1, 11}, {0b000000000011011, 15, 1, 12}, {0b000000000011010, 15, 1, 13},
    {0b000000000011001, 15, 1, 14},
    {0b0000000000010011, 16, 1, 15}, {0b0000000000010010, 16, 1, 16}, {0b0000000000010001, 16, 1, 17},
    {0b0000000000010000, 16, 1, 18}, {0b0000000000010100, 16, 6, 3}, {0b0000000000011010, 16, 11, 2},
    {0b0000000000011001, 16, 12, 2}, {0b0000000000011000, 16, 13, 2}, {0b0000000000010111, 16, 14, 2},
    {0b0000000000010110, 16, 15, 2}, {0b0000000000010101, 16, 16, 2}, {0b0000000000011111, 16, 27, 1},
    {0b0000000000011110, 16, 28, 1}, {0b0000000000011101, 16, 29, 1}, {0b0000000000011100, 16, 30, 1},
    {0b0000000000011011, 16, 31, 1},
}};

// A code of up to eight bits fills every first-table slot whose top bits match it; e.g. a 2-bit
// code fills 2^6 = 64 slots. A code starting with six zeros keeps only the bits after them, placed
// at the top of 10 bits, and fills the matching slots from 256 on; e.g. a 10-bit code keeps 4 bits
// and fills 64 slots. Slots that no code reaches keep length 0.
const std::array<AcEntry, 1280> kAcTables = [] {
  std::array<AcEntry, 1280> t{};
  for (const AcCode& c : kAcCodes) {
    const AcEntry e{c.length, c.run, c.level};
    if (c.length > 6 && (c.bits >> (c.length - 6)) == 0) {
      const int rest = c.length - 6;  // bits after the six zeros, placed at the top of 10
      const std::uint32_t base = (std::uint32_t{c.bits} & ((1u << rest) - 1)) << (10 - rest);
      for (std::uint32_t fill = 0; fill < (1u << (10 - rest)); ++fill) t[256 + (base | fill)] = e;
    } else {
      const std::uint32_t base = std::uint32_t{c.bits} << (8 - c.length);
      for (std::uint32_t fill = 0; fill < (1u << (8 - c.length)); ++fill) t[base | fill] = e;
    }
  }
  return t;
}();

namespace {

// Little-endian 16-bit words, each read from its top bit.
class BitReader {
 public:
  // Only whole 16-bit words count, so an odd trailing byte is never read.
  explicit BitReader(std::span<const std::uint8_t> data) : data_(data), bits_(data.size() / 2 * 16) {}

  std::size_t left() const { return bits_ - pos_; }
  // The next 16 bits, zero past the end.
  std::uint32_t peek16() const {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 16; ++i) v = v << 1 | bit(pos_ + i);
    return v;
  }
  // Consumes n bits (n <= 16); false when the data ends first.
  bool take(std::size_t n, std::uint32_t& v) {
    if (n > left()) return false;
    v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v << 1 | bit(pos_ + i);
    pos_ += n;
    return true;
  }

 private:
  std::uint32_t bit(std::size_t at) const {
    if (at >= bits_) return 0;
    const std::size_t word = at / 16;
    // The word is assembled little-endian and read from bit 15 down, so bit 0 of the stream is the
    // top bit of the word's second byte.
    const std::uint32_t w = data_[word * 2] | std::uint32_t{data_[word * 2 + 1]} << 8;
    return (w >> (15 - at % 16)) & 1;
  }

  std::span<const std::uint8_t> data_;
  std::size_t bits_;
  std::size_t pos_ = 0;
};

}  // namespace

int decodeBsFrame(std::span<const std::uint8_t> frame, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint16_t> out) {
  // Of the 8-byte header, only the scale in the low six bits of the third halfword is used, and a
  // zero scale becomes 1. The word count, magic and version are only logged.
  if (frame.size() < 8) return -1;
  const std::uint32_t words = le16(frame, 0), magic = le16(frame, 2), version = le16(frame, 6);
  std::uint32_t scale = le16(frame, 4) & 0x3F;
  if (scale == 0) scale = 1;
  ostrel::debug("fmv", "BS hdr: nwords={} magic={:04x} qscale={} version={}", words, magic, scale, version);

  const bool dcOnly = psx::config::movie_dc_only();
  // Each 16 by 16 macroblock holds six blocks; e.g. 320 by 240 gives 20 by 15 macroblocks, which
  // is 1,800 blocks.
  const std::uint64_t blocks = std::uint64_t{(width + 15) / 16} * ((height + 15) / 16) * 6;
  BitReader bits(frame.subspan(8));
  std::size_t n = 0;
  auto put = [&](std::uint32_t h) {
    if (n >= out.size()) return false;
    out[n++] = static_cast<std::uint16_t>(h);
    return true;
  };
  for (std::uint64_t b = 0; b < blocks; ++b) {
    std::uint32_t dc;
    // Each block opens with a 10-bit DC value, written under the scale as scale << 10 | dc.
    if (!bits.take(10, dc) || !put(scale << 10 | dc)) return static_cast<int>(n);
    for (;;) {
      const std::uint32_t peek = bits.peek16();
      std::uint32_t run, level, skip;
      // A leading 10 ends the block: its two bits are consumed, 0xFE00 is written, and the next
      // block starts.
      if ((peek >> 14) == 0b10) {
        if (!bits.take(2, skip) || !put(0xFE00)) return static_cast<int>(n);
        break;
      }
      // A leading 000001 is the escape: a 6-bit run and a 10-bit level follow and are taken as
      // they stand.
      if ((peek >> 10) == 0b000001) {
        if (!bits.take(6, skip) || !bits.take(6, run) || !bits.take(10, level)) return static_cast<int>(n);
      } else {
        // When the first six bits are all zero, the next ten bits index the second table; every
        // other code uses the top eight bits. Length 0 means no code, which ends decoding.
        const AcEntry e = (peek >> 10) == 0 ? kAcTables[256 + (peek & 0x3FF)] : kAcTables[peek >> 8];
        std::uint32_t sign;
        if (e.length == 0 || !bits.take(e.length, skip) || !bits.take(1, sign)) return static_cast<int>(n);
        run = e.run;
        // A set sign bit turns the level into its 10-bit two's complement; e.g. level 3 becomes
        // 0x3FD.
        level = sign ? (0x400 - e.level) & 0x3FF : e.level;
      }
      // In DC-only mode, coefficients are still decoded so that the bit position keeps up, but
      // they are not written. Each block then holds only its DC value and end marker.
      if (!dcOnly && !put(run << 10 | level)) return static_cast<int>(n);
    }
  }
  return static_cast<int>(n);
}

}  // namespace psx::movie

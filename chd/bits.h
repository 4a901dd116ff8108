// Bit-level helpers of the hunk map: an MSB-first bit reader, the small canonical Huffman
// decoder the map is coded with, and the CRC-16 that guards hunks and the map.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace chd::detail {

// Reads MSB-first; past the end it yields zero bits and remembers the overrun.
class BitReader {
public:
  BitReader(const std::uint8_t* data, std::size_t length) : data_(data), length_(length) {}

  // Up to 32 bits.
  std::uint32_t peek(int bits) {
    if (bits == 0) return 0;
    while (count_ < bits) {
      std::uint64_t byte = offset_ < length_ ? data_[offset_] : 0;
      ++offset_;
      acc_ |= byte << (56 - count_);
      count_ += 8;
    }
    return std::uint32_t(acc_ >> (64 - bits));
  }
  void remove(int bits) {
    acc_ <<= bits;
    count_ -= bits;
  }
  std::uint32_t read(int bits) {
    std::uint32_t v = peek(bits);
    remove(bits);
    return v;
  }
  // True once more bits were consumed than the data holds.
  bool overflow() const { return offset_ * 8 - std::size_t(count_) > length_ * 8; }

private:
  const std::uint8_t* data_;
  std::size_t length_;
  std::size_t offset_ = 0;
  std::uint64_t acc_ = 0;
  int count_ = 0;
};

// Canonical Huffman decoder whose code lengths are sent run-length coded.
class HuffmanDecoder {
public:
  static constexpr int kMaxCodes = 256;
  static constexpr int kMaxBits = 8;

  // numcodes at most kMaxCodes, maxbits at most kMaxBits.
  HuffmanDecoder(int numcodes, int maxbits) : numcodes_(numcodes), maxbits_(maxbits) {}

  // Reads the code lengths and builds the lookup table; false on a malformed tree.
  bool importTreeRle(BitReader& bits);
  std::uint32_t decodeOne(BitReader& bits) {
    std::uint16_t entry = lookup_[bits.peek(maxbits_)];
    bits.remove(entry & 0x1f);
    return entry >> 5;
  }

private:
  bool assignCanonicalCodes();

  int numcodes_;
  int maxbits_;
  std::array<std::uint8_t, kMaxCodes> lengths_{};
  std::array<std::uint32_t, kMaxCodes> codes_{};
  std::array<std::uint16_t, 1 << kMaxBits> lookup_{};
};

// CRC-16/CCITT (polynomial 0x1021, initial 0xFFFF), as CHD stores for hunks and maps.
std::uint16_t crc16(const void* data, std::size_t length);

}  // namespace chd::detail

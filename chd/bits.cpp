/*
 * Reads the run-length coded code lengths of a canonical Huffman tree, assigns the canonical
 * codes, and fills a lookup table indexed by a maxbits-bit peek, so decodeOne resolves a symbol
 * with one table access. importTreeRle must succeed before decodeOne is used, since it is what
 * fills the table. A table-driven CRC-16 shares the file.
 */
#include "chd/bits.h"

namespace chd::detail {

bool HuffmanDecoder::importTreeRle(BitReader& bits) {
  // Checked before any write, since lengths_ and lookup_ are fixed-size arrays.
  if (numcodes_ > kMaxCodes || maxbits_ > kMaxBits || maxbits_ < 1) return false;
  // The field width follows maxbits: with maxbits 8 the fields are 4 bits, so a length up to 15
  // can be read and is then refused by assignCanonicalCodes.
  const int fieldBits = maxbits_ >= 16 ? 5 : maxbits_ >= 8 ? 4 : 3;
  int node = 0;
  while (node < numcodes_) {
    int len = int(bits.read(fieldBits));
    if (len != 1) {
      lengths_[node++] = std::uint8_t(len);
      continue;
    }
    // 1 escapes: "1 1" is a literal 1, "1 n r" repeats n for r + 3 codes.
    len = int(bits.read(fieldBits));
    if (len == 1) {
      lengths_[node++] = 1;
      continue;
    }
    int repeat = int(bits.read(fieldBits)) + 3;
    // A run may not extend past the last code; single lengths cannot, because the loop stops at
    // numcodes_.
    if (node + repeat > numcodes_) return false;
    while (repeat-- > 0) lengths_[node++] = std::uint8_t(len);
  }
  if (!assignCanonicalCodes()) return false;

  lookup_.fill(0);
  for (int code = 0; code < numcodes_; ++code) {
    const int len = lengths_[code];
    if (len == 0) continue;
    // Symbol in the upper bits, code length in the low 5 bits, as decodeOne unpacks them.
    const std::uint16_t value = std::uint16_t((code << 5) | len);
    const int shift = maxbits_ - len;
    // Every maxbits-bit pattern that begins with the code maps to it: code 10 of length 2 with
    // maxbits 4 fills entries 8 through 11.
    const std::uint32_t first = codes_[code] << shift;
    const std::uint32_t last = ((codes_[code] + 1) << shift) - 1;
    for (std::uint32_t i = first; i <= last; ++i) lookup_[i] = value;
  }
  // Checked only at the end, because the reader supplies zero bits past the data instead of
  // failing.
  return !bits.overflow();
}

bool HuffmanDecoder::assignCanonicalCodes() {
  std::array<std::uint32_t, 33> histogram{};
  for (int code = 0; code < numcodes_; ++code) {
    if (lengths_[code] > maxbits_) return false;
    ++histogram[lengths_[code]];
  }
  // Longest codes take the lowest values; each length must pair up exactly, and the
  // one-bit codes may use at most both values (one alone is a valid degenerate tree).
  std::uint32_t start = 0;
  // Walks from the longest length down; start carries the codes of longer lengths paired into one
  // code of this length. Lengths {1,2,2}: length 2 has total 2, first code 0, carry 1; length 1
  // has total 2, first code 1.
  for (int len = 32; len > 0; --len) {
    const std::uint32_t total = start + histogram[len];
    if (len != 1 && (total & 1) != 0) return false;
    if (len == 1 && total > 2) return false;
    histogram[len] = start;
    start = total >> 1;
  }
  for (int code = 0; code < numcodes_; ++code) {
    const int len = lengths_[code];
    if (len == 0) continue;
    codes_[code] = histogram[len]++;
    // A code value that does not fit in its own length means the lengths over-subscribe the tree.
    if (codes_[code] >= (1u << len)) return false;
  }
  return true;
}

namespace {

constexpr std::array<std::uint16_t, 256> makeCrc16Table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t crc = std::uint16_t(i << 8);
    for (int b = 0; b < 8; ++b) crc = std::uint16_t((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    table[i] = crc;
  }
  return table;
}

constexpr auto kCrc16Table = makeCrc16Table();

}  // namespace

std::uint16_t crc16(const void* data, std::size_t length) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint16_t crc = 0xffff;
  // One table step per byte, high byte first, matching the MSB-first table built above.
  for (std::size_t i = 0; i < length; ++i) crc = std::uint16_t((crc << 8) ^ kCrc16Table[(crc >> 8) ^ p[i]]);
  return crc;
}

}  // namespace chd::detail

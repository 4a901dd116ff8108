// The memory-control registers: the expansion, BIOS, SPU and CD base and
// delay/size registers (0x1F801000-0x1F801023), RAM_SIZE (0x1F801060) and the
// cache control word (0xFFFE0130). Each keeps what the guest writes, less the
// bits the console holds fixed, and starts as the console's BIOS leaves it (our
// BIOS is native and writes none). The bus does not follow them: the regions
// and the 8 MiB RAM window stay where that BIOS setting puts them.
#pragma once

#include <array>
#include <cstdint>

namespace psx::io {

constexpr std::uint32_t kMemControlBase = 0x1F801000;  // nine words
constexpr std::uint32_t kMemControlEnd = 0x1F801024;
constexpr std::uint32_t kRamSizePort = 0x1F801060;
constexpr std::uint32_t kCacheControl = 0xFFFE0130;  // KSEG2, no physical alias

class MemoryControl {
 public:
  static constexpr std::size_t kWords = 11;

  // Whether the address is one of the registers; if so, what a read of
  // `width` bytes there gives.
  bool read(std::uint32_t address, std::uint32_t width, std::uint32_t& value) const {
    const int i = index(address);
    if (i < 0) return false;
    const std::uint32_t word = words_[static_cast<std::size_t>(i)] >> (8 * (address & 3));
    value = width >= 4 ? word : word & ((1u << (8 * width)) - 1);
    return true;
  }
  // Whether the store went to one of the registers. A byte or halfword store
  // changes the bytes it covers.
  bool write(std::uint32_t address, std::uint32_t value, std::uint32_t width) {
    const int i = index(address);
    if (i < 0) return false;
    const auto n = static_cast<std::size_t>(i);
    const std::uint32_t lanes = (width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1) << (8 * (address & 3));
    const std::uint32_t merged = (words_[n] & ~lanes) | ((value << (8 * (address & 3))) & lanes);
    words_[n] = (merged & kKept[n]) | kFixed[n];
    return true;
  }
  std::uint32_t word(std::size_t n) const { return words_[n]; }
  const std::array<std::uint32_t, kWords>& words() const { return words_; }
  // Whether register `n` could hold `value`: its fixed bits as they read, nothing
  // outside its kept bits.
  static bool holds(std::size_t n, std::uint32_t value) { return (value & ~kKept[n]) == kFixed[n]; }
  // A saved set of words, each one the register could hold.
  void restore(const std::array<std::uint32_t, kWords>& words) { words_ = words; }

 private:
  // 0-8 the bus registers, 9 RAM_SIZE, 10 cache control; -1 none. The recompiler
  // hands KSEG2 addresses over folded by 0x60000000.
  static int index(std::uint32_t address) {
    const std::uint32_t phys = address & 0x1FFFFFFF;
    if (address == kCacheControl || address == kCacheControl + 0x60000000u) return 10;
    if (address >= 0xC0000000u) return -1;
    if (phys >= kMemControlBase && phys < kMemControlEnd) return static_cast<int>((phys - kMemControlBase) >> 2);
    if ((phys & ~3u) == kRamSizePort) return 9;
    return -1;
  }

  // Base registers: bits 24-31 read 0x1F. Delay/size registers: bits 21-23
  // read 0, and bit 28 (an address error flag, cleared by writing 1) is never
  // raised here. COM_DELAY: bits 16-17 read 1, 18-31 read 0. Cache control:
  // bits 6 and 10 read 0.
  static constexpr std::uint32_t kDelayKept = 0xEF1FFFFF;
  static constexpr std::array<std::uint32_t, kWords> kKept = {
      0x00FFFFFF, 0x00FFFFFF, kDelayKept, kDelayKept, kDelayKept, kDelayKept,
      kDelayKept, kDelayKept, 0x0000FFFF, 0xFFFFFFFF, 0xFFFFFBBF};
  static constexpr std::array<std::uint32_t, kWords> kFixed = {0x1F000000, 0x1F000000, 0, 0, 0, 0, 0, 0,
                                                               0x00030000, 0, 0};

 public:
  // Expansion 1 and 2 bases; expansion 1, expansion 3, BIOS, SPU, CD and
  // expansion 2 delay/size; COM_DELAY; RAM_SIZE (2 MiB mirrored through an
  // 8 MiB window); cache control (scratchpad and code cache on).
  static constexpr std::array<std::uint32_t, kWords> kStart = {0x1F000000, 0x1F802000, 0x0013243F, 0x00003022,
                                                               0x0013243F, 0x200931E1, 0x00020843, 0x00070777,
                                                               0x00031125, 0x00000B88, 0x0001E988};

 private:
  std::array<std::uint32_t, kWords> words_ = kStart;
};

}  // namespace psx::io

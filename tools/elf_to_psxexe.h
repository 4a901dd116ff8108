// ELF to PS-X EXE conversion, shared by the elf2psxexe tool and its fuzz target: the
// loadable segments of a statically linked little-endian MIPS ELF become one text image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace elf2psxexe {

// Where a program may load: user RAM above the kernel's area, to the end of 2 MiB.
inline constexpr std::uint32_t kUserRamStart = 0x80010000;
inline constexpr std::uint32_t kRamEnd = 0x80200000;
// A program for 2 MiB of RAM comes from an ELF far smaller than this, debug sections and all.
inline constexpr std::size_t kMaxElfBytes = 64u << 20;

struct Failure {
  std::string message;
};

// The PS-X EXE image (2,048-byte header and padded text); throws Failure naming the
// offending value and its limit.
std::vector<std::uint8_t> convert(const std::vector<std::uint8_t>& elf, std::uint32_t stack);

}  // namespace elf2psxexe

// elf2psxexe: turns a statically linked little-endian MIPS ELF into a PS-X EXE.
//
//   elf2psxexe <in.elf> <out.exe> [--stack ADDR]
//
// The loadable segments become one contiguous text image at the lowest segment
// address, padded to 2048 bytes; trailing zero-fill (bss) is described by the
// header's b_addr/b_size. The entry is the ELF entry, gp the symbol "_gp" if any.
// Every segment must lie in user RAM (0x80010000 to 0x80200000).
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tools/elf_to_psxexe.h"

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 5 && std::strcmp(argv[3], "--stack") == 0)) {
    std::fprintf(stderr, "usage: %s <in.elf> <out.exe> [--stack ADDR]\n", argv[0]);
    return 2;
  }
  std::uint32_t stack = 0;
  if (argc == 5) {
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(argv[4], &end, 0);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFul) {
      std::fprintf(stderr, "elf2psxexe: stack address '%s' is not a 32-bit number\n", argv[4]);
      return 2;
    }
    stack = static_cast<std::uint32_t>(v);
  }
  std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
  if (!in) {
    std::fprintf(stderr, "elf2psxexe: cannot open %s\n", argv[1]);
    return 1;
  }
  // Sized before reading: a huge file is refused, not allocated.
  const std::streamoff size = in.tellg();
  if (size < 0 || static_cast<std::uint64_t>(size) > elf2psxexe::kMaxElfBytes) {
    std::fprintf(stderr, "elf2psxexe: %s: ELF of %lld bytes exceeds the limit %zu\n", argv[1],
                 static_cast<long long>(size), elf2psxexe::kMaxElfBytes);
    return 1;
  }
  std::vector<std::uint8_t> elf(static_cast<std::size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(elf.data()), size)) {
    std::fprintf(stderr, "elf2psxexe: cannot read %s\n", argv[1]);
    return 1;
  }
  try {
    const std::vector<std::uint8_t> exe = elf2psxexe::convert(elf, stack);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(exe.data()), static_cast<std::streamsize>(exe.size()));
    if (!out) {
      std::fprintf(stderr, "elf2psxexe: cannot write %s\n", argv[2]);
      return 1;
    }
  } catch (const elf2psxexe::Failure& f) {
    std::fprintf(stderr, "elf2psxexe: %s: %s\n", argv[1], f.message.c_str());
    return 1;
  }
  return 0;
}

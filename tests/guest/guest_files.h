// Reading the guest test programs the build makes: whole files, little-endian fields
// and the symbol table of the ELF each PS-X EXE was made from.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace guest_test {

inline std::vector<std::uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <class T>
T le(std::span<const std::uint8_t> bytes, std::size_t at) {
  if (at + sizeof(T) > bytes.size()) throw std::runtime_error("truncated file");
  T v;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

// The named symbols of an ELF32 little-endian file's symbol tables.
inline std::map<std::string, std::uint32_t> elfSymbols(std::span<const std::uint8_t> elf) {
  std::map<std::string, std::uint32_t> out;
  const auto shoff = le<std::uint32_t>(elf, 0x20);
  const auto shentsize = le<std::uint16_t>(elf, 0x2E);
  const auto shnum = le<std::uint16_t>(elf, 0x30);
  for (std::uint32_t i = 0; i < shnum; ++i) {
    const std::size_t sh = shoff + std::size_t{i} * shentsize;
    if (le<std::uint32_t>(elf, sh + 4) != 2) continue;  // SHT_SYMTAB
    const auto offset = le<std::uint32_t>(elf, sh + 0x10);
    const auto size = le<std::uint32_t>(elf, sh + 0x14);
    const auto link = le<std::uint32_t>(elf, sh + 0x18);
    const auto strOffset = le<std::uint32_t>(elf, shoff + std::size_t{link} * shentsize + 0x10);
    for (std::uint32_t s = 0; s + 16 <= size; s += 16) {
      const auto name = le<std::uint32_t>(elf, offset + s);
      if (name == 0 || std::size_t{strOffset} + name >= elf.size()) continue;
      const auto* text = reinterpret_cast<const char*>(elf.data() + strOffset + name);
      out[std::string(text, strnlen(text, elf.size() - strOffset - name))] = le<std::uint32_t>(elf, offset + s + 4);
    }
  }
  return out;
}

}  // namespace guest_test

/*
 * Converts an ELF held in memory into a PS-X EXE image. It checks the ELF header, then checks each
 * PT_LOAD segment against user RAM and the file. It copies their file bytes into a zeroed buffer
 * behind a 2,048-byte header and fills in the header words. Every ELF read goes through rd16/rd32,
 * which decode little-endian and throw Failure rather than read past the buffer.
 */
#include "tools/elf_to_psxexe.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

namespace elf2psxexe {
namespace {

// "0x" plus eight hex digits is 11 bytes with the terminator, so it fits the 16-byte buffer.
std::string hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

constexpr std::size_t kHeaderSize = 2048;

std::uint16_t rd16(const std::vector<std::uint8_t>& b, std::size_t at) {
  if (at + 2 > b.size()) throw Failure{"ELF truncated at offset " + std::to_string(at)};
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t rd32(const std::vector<std::uint8_t>& b, std::size_t at) {
  if (at + 4 > b.size()) throw Failure{"ELF truncated at offset " + std::to_string(at)};
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Does no bounds check; it is used only for header words below 0x50 in the 2,048-byte output.
void wr32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

struct Segment {
  std::uint32_t vaddr, offset, filesz, memsz;
};

// Searches each SHT_SYMTAB section, using the string table named by its sh_link, for a 16-byte
// symbol entry with a matching name, and returns the first match's value. Returns none when there
// are no section headers or the entries are shorter than 40 bytes.
std::optional<std::uint32_t> findSymbol(const std::vector<std::uint8_t>& elf, const char* name) {
  const std::uint32_t shoff = rd32(elf, 0x20);
  const std::uint16_t shentsize = rd16(elf, 0x2E);
  const std::uint16_t shnum = rd16(elf, 0x30);
  if (shoff == 0 || shentsize < 40) return std::nullopt;
  for (std::uint32_t i = 0; i < shnum; ++i) {
    const std::size_t sh = shoff + static_cast<std::size_t>(i) * shentsize;
    if (rd32(elf, sh + 4) != 2) continue;  // SHT_SYMTAB
    const std::uint32_t symoff = rd32(elf, sh + 16), symsize = rd32(elf, sh + 20);
    const std::uint32_t link = rd32(elf, sh + 24);
    const std::size_t strsh = shoff + static_cast<std::size_t>(link) * shentsize;
    const std::uint32_t stroff = rd32(elf, strsh + 16), strsize = rd32(elf, strsh + 20);
    if (static_cast<std::size_t>(stroff) + strsize > elf.size()) throw Failure{"ELF string table outside the file"};
    for (std::uint64_t s = 0; s + 16 <= symsize; s += 16) {
      const std::uint32_t nameAt = rd32(elf, static_cast<std::size_t>(symoff + s));
      // The name offset and its terminating NUL must both lie inside the string table before
      // strcmp reads it.
      if (nameAt >= strsize) continue;
      const char* symName = reinterpret_cast<const char*>(elf.data() + stroff + nameAt);
      const std::size_t room = strsize - nameAt;
      if (strnlen(symName, room) < room && std::strcmp(symName, name) == 0)
        return rd32(elf, static_cast<std::size_t>(symoff + s + 4));
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::uint8_t> convert(const std::vector<std::uint8_t>& elf, std::uint32_t stack) {
  // Checked here as well, because the fuzz target passes convert inputs of any size.
  if (elf.size() > kMaxElfBytes)
    throw Failure{"ELF of " + std::to_string(elf.size()) + " bytes exceeds the limit " + std::to_string(kMaxElfBytes)};
  // 52 bytes is the 32-bit ELF header, so the header reads below stay in range. The literal is
  // split because in "\x7fELF" the escape would take E and F as more hex digits.
  if (elf.size() < 52 || std::memcmp(elf.data(), "\x7f" "ELF", 4) != 0) throw Failure{"not an ELF file"};
  if (elf[4] != 1 || elf[5] != 1) throw Failure{"not a 32-bit little-endian ELF"};
  if (rd16(elf, 0x12) != 8) throw Failure{"ELF machine " + std::to_string(rd16(elf, 0x12)) + " is not MIPS (8)"};
  const std::uint32_t entry = rd32(elf, 0x18);
  const std::uint32_t phoff = rd32(elf, 0x1C);
  const std::uint16_t phentsize = rd16(elf, 0x2A), phnum = rd16(elf, 0x2C);

  // Every segment is checked against user RAM before anything is sized from it, so no
  // sum below can wrap and nothing larger than RAM is ever allocated.
  std::vector<Segment> loads;
  for (std::uint32_t i = 0; i < phnum; ++i) {
    const std::size_t ph = phoff + static_cast<std::size_t>(i) * phentsize;
    if (rd32(elf, ph) != 1) continue;  // PT_LOAD
    Segment s{rd32(elf, ph + 8), rd32(elf, ph + 4), rd32(elf, ph + 16), rd32(elf, ph + 20)};
    if (s.memsz == 0) continue;
    // i counts every program header, so messages give the header's index, not the load's.
    const std::string which = "ELF segment " + std::to_string(i);
    if (s.filesz > s.memsz)
      throw Failure{which + " holds " + std::to_string(s.filesz) + " file bytes, more than its " +
                    std::to_string(s.memsz) + " bytes in memory"};
    // Summed in 64 bits: memsz 0xFFFFFFF0 at 0x80010000 would wrap to 0x8000FFF0 in 32 bits and
    // pass.
    if (s.vaddr < kUserRamStart || static_cast<std::uint64_t>(s.vaddr) + s.memsz > kRamEnd)
      throw Failure{which + " at " + hex(s.vaddr) + " of " + std::to_string(s.memsz) +
                    " bytes lies outside user RAM " + hex(kUserRamStart) + " to " + hex(kRamEnd)};
    if (static_cast<std::uint64_t>(s.offset) + s.filesz > elf.size()) throw Failure{which + " lies outside the file"};
    loads.push_back(s);
  }
  if (loads.empty()) throw Failure{"ELF has no loadable segment"};

  std::uint32_t lo = UINT32_MAX, fileEnd = 0, memEnd = 0;
  for (const Segment& s : loads) {
    lo = std::min(lo, s.vaddr);
    // A segment with no file bytes still raises fileEnd to its own address, so the gap below it is
    // stored as zeros in the text.
    fileEnd = std::max(fileEnd, s.vaddr + s.filesz);
    memEnd = std::max(memEnd, s.vaddr + s.memsz);
  }

  // Rounds up to whole 2,048-byte pages: 0x10 bytes give 2,048, and 0x801 bytes give 4,096.
  const std::uint32_t textSize = ((fileEnd - lo) + 2047u) & ~2047u;
  std::vector<std::uint8_t> out(kHeaderSize + textSize, 0);
  for (const Segment& s : loads)
    if (s.filesz > 0) std::memcpy(out.data() + kHeaderSize + (s.vaddr - lo), elf.data() + s.offset, s.filesz);

  std::memcpy(out.data(), "PS-X EXE", 8);
  wr32(out, 0x10, entry);
  // gp stays 0 when there is no _gp symbol.
  wr32(out, 0x14, findSymbol(elf, "_gp").value_or(0));
  wr32(out, 0x18, lo);
  wr32(out, 0x1C, textSize);
  const std::uint32_t textEnd = lo + textSize;
  // Only memory past the padded text is described as bss; otherwise b_addr and b_size stay zero,
  // because the padding already holds zeros. Example: 16 file bytes and 0x1000 memory bytes at
  // 0x801FF000 give textEnd 0x801FF800 and b_size 0x800.
  if (memEnd > textEnd) {
    wr32(out, 0x28, textEnd);
    wr32(out, 0x2C, memEnd - textEnd);
  }
  wr32(out, 0x30, stack);
  const char marker[] = "Sony Computer Entertainment Inc. for North America area";
  std::memcpy(out.data() + 0x4C, marker, sizeof marker - 1);
  return out;
}

}  // namespace elf2psxexe

/*
 * Reads the PS-X EXE header fields at fixed offsets and checks each against main RAM before
 * returning them, turning the first broken rule into a message. Addresses are accepted in KUSEG,
 * KSEG0 or KSEG1 and reduced to physical offsets by mainRamOffset. Text and BSS must start in user
 * RAM, and sums are widened to 64 bits so that a huge size cannot wrap past a check.
 */
#include "runtime/psx/boot/psx_exe.h"

#include <cstring>

#include <fmt/format.h>

namespace psx::cpu {
namespace {

// Copying through memcpy lets a field be read at any offset without an aligned load.
std::uint32_t word(std::span<const std::uint8_t> bytes, std::size_t offset) {
  std::uint32_t v;
  std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}

// Addresses below 0x20000000 are KUSEG, and 0x80000000 to 0xBFFFFFFF covers KSEG0 and KSEG1, which
// mirror the same physical memory.
bool inMainRamSegments(std::uint32_t address) {
  return address < 0x20000000u || (address >= 0x80000000u && address < 0xC0000000u);
}

}  // namespace

bool mainRamOffset(std::uint32_t address, bool endInclusive, std::uint32_t& offset) {
  if (!inMainRamSegments(address)) return false;
  // The mask maps both 0x80010000 and 0xA0010000 to 0x10000; endInclusive lets an end or a stack
  // top sit exactly at 2 MiB.
  const std::uint32_t physical = address & 0x1FFFFFFFu;
  if (physical > kMainRamBytes || (physical == kMainRamBytes && !endInclusive)) return false;
  offset = physical;
  return true;
}

PsxExeParse parsePsxExeImage(std::span<const std::uint8_t> bytes) {
  // Unsigned subtraction wraps when the input is shorter than the header, so a 0x100-byte file
  // also fails this check.
  if (bytes.size() - kPsxExeHeaderBytes > kMainRamBytes) {
    return std::string("PS-X EXE size must contain the 0x800-byte header and fit main RAM");
  }
  if (std::memcmp(bytes.data(), "PS-X EXE", 8) != 0) return std::string("invalid PS-X EXE magic");

  PsxExeImage image;
  image.entry = word(bytes, 0x10);
  image.gp = word(bytes, 0x14);
  image.textAddress = word(bytes, 0x18);
  image.textSize = word(bytes, 0x1C);
  const std::uint32_t bssAddress = word(bytes, 0x28);
  const std::uint32_t bssSize = word(bytes, 0x2C);
  image.stackBase = word(bytes, 0x30);
  image.stackOffset = word(bytes, 0x34);

  std::uint32_t start = 0;
  if (!mainRamOffset(image.textAddress, false, start) || image.textAddress % 4 != 0 || image.textSize < 4 ||
      std::uint64_t{start} + image.textSize > kMainRamBytes) {
    return std::string("PS-X EXE text must be aligned and fit contiguous main RAM");
  }
  if (start < kUserRamStart) {
    return fmt::format("PS-X EXE text at 0x{:08X} lies below user RAM, which starts at 0x{:08X}", image.textAddress,
                       0x80000000u | kUserRamStart);
  }
  if (bytes.size() - kPsxExeHeaderBytes < image.textSize) return std::string("truncated PS-X EXE text payload");
  image.textStart = start;
  image.textEnd = start + image.textSize;

  std::uint32_t entry = 0;
  if (!mainRamOffset(image.entry, false, entry) || image.entry % 4 != 0 || entry < image.textStart ||
      entry > image.textEnd - 4) {
    return std::string("PS-X EXE entry instruction must lie inside its loaded text");
  }
  std::uint32_t unused = 0;
  if (image.gp != 0 && !mainRamOffset(image.gp, false, unused)) {
    return std::string("PS-X EXE global pointer is not null or mapped main RAM");
  }
  if (image.stackBase != 0) {
    std::uint32_t base = 0;
    const std::uint64_t top = std::uint64_t{image.stackBase} + image.stackOffset;
    std::uint32_t topOffset = 0;
    // Base and top are checked separately, either may sit exactly at 2 MiB, and the top must be
    // word aligned.
    if (!mainRamOffset(image.stackBase, true, base) || std::uint64_t{base} + image.stackOffset > kMainRamBytes ||
        top > 0xFFFFFFFFu || !mainRamOffset(static_cast<std::uint32_t>(top), true, topOffset) || top % 4 != 0) {
      return std::string("PS-X EXE stack base plus offset must be aligned and inside main RAM");
    }
    image.initialSp = static_cast<std::uint32_t>(top);
  } else if (image.stackOffset != 0) {
    return std::string("PS-X EXE stack offset has no stack base");
  }

  if (bssSize != 0) {
    std::uint32_t bss = 0;
    // The BSS may end exactly at 2 MiB; 0x80100000 with size 0x100000 passes, but one more byte
    // fails.
    if (!mainRamOffset(bssAddress, false, bss) || bss < kUserRamStart || std::uint64_t{bss} + bssSize > kMainRamBytes) {
      return fmt::format("PS-X EXE BSS at 0x{:08X} of 0x{:X} bytes must lie in user RAM 0x{:08X} to 0x{:08X}",
                         bssAddress, bssSize, 0x80000000u | kUserRamStart, 0x80000000u | kMainRamBytes);
    }
    image.bssStart = bss;
    image.bssEnd = bss + bssSize;
  }
  return image;
}

}  // namespace psx::cpu

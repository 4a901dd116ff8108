// The skeleton disc's overlay images: their entry names and their bytes. Each image
// starts with a routine that answers its archive entry index, so the program can
// tell which image sits at a load address; the rest is a pattern of the row.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace skeleton {

inline constexpr std::array<std::string_view, 6> kOverlayNames = {"SKOV02", "SKOV03", "SKOV06",
                                                                  "SKOV07", "SKOV08", "SKOV10"};

// Byte i of the image of archive entry `entry`: `jr ra; addiu v0, zero, entry`, then the pattern.
constexpr std::uint8_t overlayByte(std::uint32_t entry, std::uint32_t i) {
  const std::uint32_t words[2] = {0x03E00008u, 0x24020000u | (entry & 0xFFFFu)};
  if (i < 8) return static_cast<std::uint8_t>(words[i / 4] >> (8 * (i % 4)));
  return static_cast<std::uint8_t>((i * 31u + entry * 17u) ^ (i >> 8));
}

// 64-bit FNV-1a of an image from a starting value.
constexpr std::uint64_t overlayIdentity(std::uint32_t entry, std::uint32_t bytes, std::uint64_t start) {
  std::uint64_t h = start;
  for (std::uint32_t i = 0; i < bytes; ++i) {
    h ^= overlayByte(entry, i);
    h *= 0x100000001B3ull;
  }
  return h;
}

}  // namespace skeleton

// PS-X EXE files made by tests: a header with the given values and a payload whose
// byte i is a function of i and a seed, so copies can be checked byte for byte.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace psx::boot::test {

struct ExeSpec {
  std::uint32_t entry = 0x80010000;
  std::uint32_t gp = 0;
  std::uint32_t textAddress = 0x80010000;
  std::uint32_t textSize = 0x800;
  std::uint32_t bssAddress = 0;
  std::uint32_t bssSize = 0;
  std::uint32_t stackBase = 0;
  std::uint32_t stackOffset = 0;
  std::uint32_t payloadBytes = 0xFFFFFFFF;  // default: textSize
  std::uint8_t seed = 1;
  const char* magic = "PS-X EXE";
};

inline std::uint8_t payloadByte(std::uint32_t i, std::uint8_t seed) {
  return static_cast<std::uint8_t>(i * 13 + (i >> 8) + seed);
}

inline std::vector<std::uint8_t> buildExe(const ExeSpec& s) {
  const std::uint32_t payload = s.payloadBytes == 0xFFFFFFFF ? s.textSize : s.payloadBytes;
  std::vector<std::uint8_t> out(0x800 + std::size_t{payload}, 0);
  std::memcpy(out.data(), s.magic, 8);
  auto put = [&](std::size_t at, std::uint32_t v) { std::memcpy(out.data() + at, &v, 4); };
  put(0x10, s.entry);
  put(0x14, s.gp);
  put(0x18, s.textAddress);
  put(0x1C, s.textSize);
  put(0x28, s.bssAddress);
  put(0x2C, s.bssSize);
  put(0x30, s.stackBase);
  put(0x34, s.stackOffset);
  for (std::uint32_t i = 0; i < payload; ++i) out[0x800 + i] = payloadByte(i, s.seed);
  return out;
}

}  // namespace psx::boot::test

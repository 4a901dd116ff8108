#include "chd/cdrom.h"

#include <array>

namespace chd::cd {
namespace {

struct Tables {
  std::array<std::uint8_t, 256> f{};  // multiply by alpha in GF(2^8), polynomial 0x11D
  std::array<std::uint8_t, 256> b{};  // inverse of (x ^ alpha·x)
  std::array<std::uint32_t, 256> edc{};
};

constexpr Tables makeTables() {
  Tables t;
  for (unsigned i = 0; i < 256; ++i) {
    const unsigned j = (i << 1) ^ ((i & 0x80) ? 0x11d : 0);
    t.f[i] = std::uint8_t(j);
    t.b[(i ^ j) & 0xff] = std::uint8_t(i);
    std::uint32_t e = i;
    for (int k = 0; k < 8; ++k) e = (e >> 1) ^ ((e & 1) ? 0xd8018001u : 0);
    t.edc[i] = e;
  }
  return t;
}

constexpr Tables kTables = makeTables();

constexpr std::size_t kPOffset = 0x81c;
constexpr std::size_t kQOffset = 0x8c8;

// The parity covers sector bytes 12 onward; for mode 2 the header reads as zeros.
inline std::uint8_t source(const std::uint8_t* sector, std::size_t index) {
  if (index < 4 && sector[15] == 2) return 0;
  return sector[12 + index];
}

// One RSPC pass: `majors` vectors of `minors` bytes each; vector m starts at
// (m / 2) * majorStep + (m & 1) and advances by minorStep, wrapping over the block.
void computeBlock(const std::uint8_t* sector, std::size_t majors, std::size_t minors,
                  std::size_t majorStep, std::size_t minorStep, std::uint8_t* p0,
                  std::uint8_t* p1) {
  const std::size_t size = majors * minors;
  for (std::size_t major = 0; major < majors; ++major) {
    std::size_t index = (major >> 1) * majorStep + (major & 1);
    std::uint8_t a = 0, b = 0;
    for (std::size_t minor = 0; minor < minors; ++minor) {
      const std::uint8_t v = source(sector, index);
      index += minorStep;
      if (index >= size) index -= size;
      a ^= v;
      b ^= v;
      a = kTables.f[a];
    }
    a = kTables.b[kTables.f[a] ^ b];
    p0[major] = a;
    p1[major] = std::uint8_t(a ^ b);
  }
}

}  // namespace

void eccGenerate(std::uint8_t* sector) {
  computeBlock(sector, 86, 24, 2, 86, sector + kPOffset, sector + kPOffset + 86);
  computeBlock(sector, 52, 43, 86, 88, sector + kQOffset, sector + kQOffset + 52);
}

bool eccVerify(const std::uint8_t* sector) {
  std::uint8_t p[172], q[104];
  computeBlock(sector, 86, 24, 2, 86, p, p + 86);
  computeBlock(sector, 52, 43, 86, 88, q, q + 52);
  for (std::size_t i = 0; i < sizeof p; ++i)
    if (p[i] != sector[kPOffset + i]) return false;
  for (std::size_t i = 0; i < sizeof q; ++i)
    if (q[i] != sector[kQOffset + i]) return false;
  return true;
}

std::uint32_t edcCompute(const std::uint8_t* data, std::size_t length) {
  std::uint32_t edc = 0;
  for (std::size_t i = 0; i < length; ++i) edc = (edc >> 8) ^ kTables.edc[(edc ^ data[i]) & 0xff];
  return edc;
}

}  // namespace chd::cd

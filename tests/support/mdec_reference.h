// The decode a console movie frame should give, worked in floating point: the exact
// inverse DCT of a block's dequantised coefficients and the colour conversion of a
// macroblock, rounded once at the end. Tests compare the MDEC's fixed-point output
// with it.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>

namespace psx::test::mdec_reference {

// 64 coefficients in raster order to 64 samples, each limited to -128 .. 127.
inline std::array<double, 64> inverseDct(const std::array<double, 64>& coef) {
  const double pi = std::acos(-1.0);
  std::array<double, 64> px{};
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      double sum = 0;
      for (int v = 0; v < 8; ++v) {
        for (int u = 0; u < 8; ++u) {
          const double cv = v == 0 ? std::sqrt(0.5) : 1.0, cu = u == 0 ? std::sqrt(0.5) : 1.0;
          sum += cv * cu / 4 * coef[v * 8 + u] * std::cos((2 * y + 1) * v * pi / 16) *
                 std::cos((2 * x + 1) * u * pi / 16);
        }
      }
      px[y * 8 + x] = std::clamp(sum, -128.0, 127.0);
    }
  }
  return px;
}

// A macroblock's 16 x 16 pixels from its Cr, Cb and four luma sample blocks (left to
// right, top to bottom), in 8-bit channels: R = Y + 1.402 Cr, G = Y - 0.344136 Cb -
// 0.714136 Cr, B = Y + 1.772 Cb, each rounded, limited to -128 .. 127 and plus 128.
using Macroblock = std::array<std::array<int, 3>, 256>;
inline Macroblock macroblock(const std::array<double, 64>& cr, const std::array<double, 64>& cb,
                             const std::array<std::array<double, 64>, 4>& luma) {
  Macroblock rgb{};
  for (int py = 0; py < 16; ++py) {
    for (int px = 0; px < 16; ++px) {
      const double l = luma[static_cast<std::size_t>((py / 8) * 2 + px / 8)][static_cast<std::size_t>((py % 8) * 8 + px % 8)];
      const std::size_t c = static_cast<std::size_t>((py / 2) * 8 + px / 2);
      const double r = cr[c], b = cb[c];
      const double channel[3] = {l + 1.402 * r, l - 0.344136 * b - 0.714136 * r, l + 1.772 * b};
      for (std::size_t i = 0; i < 3; ++i) {
        rgb[static_cast<std::size_t>(py * 16 + px)][i] =
            static_cast<int>(std::clamp(std::floor(channel[i] + 0.5), -128.0, 127.0)) + 128;
      }
    }
  }
  return rgb;
}

}  // namespace psx::test::mdec_reference

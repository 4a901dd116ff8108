// The MDEC on the Game's machine, fed and drained by a program's DMA: blocks whose
// 64th coefficient lands at index 63 end there, with no end code, and decode to the
// samples worked out by hand from the console's fixed-point IDCT.
#include <cmath>

#include "tests/runtime/psx/host/game_guest.h"

namespace psx::host::test {
namespace {

using MdecGuest = GameGuest;

// The IDCT table: cos((2j + 1) i pi / 16) x 32768 (row 0 x 1/sqrt 2), rounded.
std::vector<std::uint32_t> idctCommand() {
  std::vector<std::uint32_t> words{0x60000000};
  std::int16_t t[64];
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) {
      const double s = i == 0 ? std::sqrt(0.5) : 1.0;
      t[i * 8 + j] = static_cast<std::int16_t>(std::lround(std::cos((2 * j + 1) * i * std::acos(-1.0) / 16) * s * 32768));
    }
  }
  for (int i = 0; i < 64; i += 2) {
    words.push_back(static_cast<std::uint16_t>(t[i]) | std::uint32_t{static_cast<std::uint16_t>(t[i + 1])} << 16);
  }
  return words;
}

// Two mono blocks at scale 0 (each coefficient level x 2, raster order), DC levels 32
// and 10, then 63 codes (run 0, level 0) each, no end code. DC coefficient 64: first
// pass (64 x 2896 + 0xFFF) >> 13 = 23, second (23 x 2896 + 0xFFF) >> 13 = 8, unsigned
// 136 = 0x88. DC 20: 7, then 2, unsigned 0x82. (2896 = 0x5A82 >> 3.)
TEST_F(MdecGuest, BlocksFillingAllSixtyFourCoefficientsDecodeByHand) {
  std::vector<std::uint32_t> quant(33, 0x02020202);
  quant[0] = 0x40000001;
  writeWords(at("quant_command"), quant);
  writeWords(at("idct_command"), idctCommand());
  std::vector<std::uint32_t> codes(64, 0);  // 128 halfwords: 2 x (DC + 63 codes)
  codes[0] = 32;                            // block 1 DC, then level-0 codes
  codes[32] = 10;                           // block 2 DC at halfword 64
  writeWords(at("codes"), codes);
  writeWords(at("pixels"), std::vector<std::uint32_t>(64, 0xDEADBEEF));

  // Decode, 8-bit, unsigned, 64 words in; two blocks of 16 words out.
  const std::uint32_t chcr = call("mdec_decode", {0x28000000 | 64, 64, 32});
  EXPECT_EQ(chcr & (1u << 24), 0u) << "the output transfer completed";
  for (std::uint32_t i = 0; i < 32; ++i) {
    EXPECT_EQ(game.core.mem_r32(at("pixels") + 4 * i), i < 16 ? 0x88888888u : 0x82828282u) << "word " << i;
  }
  EXPECT_EQ(game.core.mem_r32(at("pixels") + 4 * 32), 0xDEADBEEFu) << "nothing past the output";
  EXPECT_EQ(game.mdec.read(mdec::kPortControl) & 0x80000000u, 0x80000000u) << "output drained";
}

}  // namespace
}  // namespace psx::host::test

/*
 * Checks the digest that the machine logs once per field. hashWords starts from a fixed value and
 * folds in each whole 8-byte little-endian word of a buffer, and it ignores any trailing bytes.
 * The whole RAM is read the same way, so a flip in any single byte changes the result. recordField
 * counts every call. It writes a "field=" line only while the fielddigest channel is enabled, and
 * that line holds the ticks, the boundary, the RAM digest, I_STAT, I_MASK and the pad word.
 */
#include "runtime/psx/debug/field_digest.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/runtime/psx/core/fixture.h"

namespace psx::test {
namespace {

using psx::diag::FieldDigest;

// Bytes 1..n, so counting(8) reads as the single word 0x0807060504030201 and every byte position
// holds a different value.
std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i + 1);
  return v;
}

TEST(FieldDigestHash, WholeLittleEndianWordsOnly) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::uint64_t digest;
  };
  // start 0x14650fb0739d0383; per word: xor, then times 0x100000001b3 modulo 2^64.
  const Case cases[] = {
      {{}, 0x14650fb0739d0383ull},
      {counting(7), 0x14650fb0739d0383ull},   // no whole word
      {std::vector<std::uint8_t>(8, 0), 0x44bd2bd473ccf799ull},
      {counting(8), 0xd898015a417c8fe6ull},   // word 0x0807060504030201
      {counting(9), 0xd898015a417c8fe6ull},   // the trailing byte is ignored
      {counting(16), 0x50350058a218951dull},
  };
  for (const Case& c : cases) EXPECT_EQ(FieldDigest::hashWords(c.bytes), c.digest) << c.bytes.size();
}

TEST(FieldDigestHash, AnySingleByteChangeChangesTheDigest) {
  std::vector<std::uint8_t> ram(Core::kRamSize, 0x5A);
  const std::uint64_t base = FieldDigest::hashWords(ram);
  // A separate buffer with the same contents gives the same digest, so the result depends only on
  // the bytes.
  EXPECT_EQ(FieldDigest::hashWords(std::vector<std::uint8_t>(Core::kRamSize, 0x5A)), base);
  // The positions are the first byte, the last byte of word 0, a middle byte and the last byte of
  // RAM. Each flip is undone after its check, so every case differs from base in exactly one byte.
  for (std::size_t at : {std::size_t{0}, std::size_t{7}, std::size_t{0x12345}, std::size_t{Core::kRamSize - 1}}) {
    for (std::uint8_t flip : {0x01, 0x80, 0xFF}) {
      ram[at] ^= flip;
      EXPECT_NE(FieldDigest::hashWords(ram), base) << at << " " << int(flip);
      ram[at] ^= flip;
    }
  }
}

using FieldDigestTest = CoreFixture;

TEST_F(FieldDigestTest, CountsEveryCallButLogsOnlyWithItsChannel) {
  FieldDigest digest;
  // With no channel enabled, both calls below still count toward calls() but log nothing.
  ostrel::enable_channels("");
  digest.recordField(*core, 0xFFFF);
  digest.recordField(*core, 0xFFFF);
  EXPECT_EQ(countLogged("field="), 0u);
  ostrel::enable_channels("fielddigest");
  owner->istat = 0x81;
  owner->imask = 0x4;
  // This is the third call, so the line reads field=2, and it shows 0xBFFF as pad=bfff.
  digest.recordField(*core, 0xBFFF);
  EXPECT_EQ(digest.calls(), 3u);
  // Zeroed RAM: 262,144 zero words from the start value.
  std::uint64_t h = 0x14650fb0739d0383ull;
  // XOR with a zero word leaves h unchanged, so each zero word is only a multiply; the expected
  // line treats 262,144 such words as all of RAM.
  for (int i = 0; i < 262144; ++i) h *= 0x100000001b3ull;
  EXPECT_TRUE(logged(fmt::format("[fielddigest] field=2 ticks=0 boundary=0 ram={:016x} i_stat=81 i_mask=4 pad=bfff", h)));
}

}  // namespace
}  // namespace psx::test

/*
 * Tests the text-to-number helpers used by the settings readers. parseUnsigned, parseSigned and
 * parseInt reject surrounding spaces, a plus sign and values that do not fit the target type,
 * returning nullopt rather than a clamped value. With base 0, a 0x prefix means hex and a leading
 * zero means octal, while parseInt reads decimal only. The list helpers skip empty items, but one
 * bad item fails a whole list.
 */
#include "runtime/psx/config/number_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace psx::config {
namespace {

TEST(NumberText, ParseUnsigned) {
  struct Case {
    const char* text;
    int base;
    std::optional<std::uint32_t> want;
  };
  // 09 fails because the leading zero makes it octal. 0x has no digits, and 4294967296 is one past
  // the 32-bit limit. Base 1 and base 37 are refused, while base 36 reads z as 35.
  const Case cases[] = {
      {"0x1F", 0, 31},
      {"017", 0, 15},
      {"0", 0, 0},
      {"09", 0, std::nullopt},
      {"0x", 0, std::nullopt},
      {"4294967296", 0, std::nullopt},
      {"4294967295", 0, 4294967295u},
      {"", 0, std::nullopt},
      {" 1", 0, std::nullopt},
      {"1 ", 0, std::nullopt},
      {"-1", 0, std::nullopt},
      {"+1", 0, std::nullopt},
      {"1f", 16, 31},
      {"0X1F", 16, 31},
      {"0x1F", 10, std::nullopt},
      {"017", 10, 17},
      {"777", 8, 511},
      {"0x10", 8, std::nullopt},
      {"z", 36, 35},
      {"1", 1, std::nullopt},
      {"1", 37, std::nullopt},
  };
  for (const auto& c : cases) {
    // A given base 16 also takes a 0X prefix, but base 10 or 8 does not, so 0x1F and 0x10 fail
    // there; 017 in base 10 is plain 17.
    EXPECT_EQ(parseUnsigned(c.text, c.base), c.want) << '"' << c.text << "\" base " << c.base;
  }
}

TEST(NumberText, ParseUnsigned64) {
  // The 64-bit form reaches its maximum, and one past it fails.
  EXPECT_EQ(parseUnsigned64("0xFFFFFFFFFFFFFFFF", 0), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parseUnsigned64("18446744073709551616", 0), std::nullopt);
  EXPECT_EQ(parseUnsigned64("4294967296", 10), 4294967296ull);
}

TEST(NumberText, ParseSigned) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  // The sign comes before the prefix, so -0x10 is -16 and -010 is octal -8. Both int64 ends are
  // reached, and one past either end fails.
  const Case cases[] = {
      {"-0x10", -16},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"+5", std::nullopt},
      {"-", std::nullopt},
      {"--1", std::nullopt},
      {"-010", -8},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSigned(c.text, 0), c.want) << '"' << c.text << '"';
}

TEST(NumberText, ParseInt) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> want;
  };
  // parseInt reads decimal only: -007 is -7, 010 is 10 and 0x10 fails.
  const Case cases[] = {
      {"-007", -7},
      {"2147483647", 2147483647},
      {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"2147483648", std::nullopt},
      {"-", std::nullopt},
      {"0x10", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"010", 10},
  };
  for (const auto& c : cases) EXPECT_EQ(parseInt(c.text), c.want) << '"' << c.text << '"';
}

TEST(NumberText, ParseFloat) {
  EXPECT_EQ(parseFloat("1.5"), 1.5f);
  EXPECT_EQ(parseFloat("1e3"), 1000.0f);
  EXPECT_EQ(parseFloat("-0.25"), -0.25f);
  // Leading or trailing spaces, infinities, NaN and 1e39, which is beyond float range, all fail.
  for (const char* bad : {"1.5 ", " 1.5", "inf", "nan", "1e39", "", "abc", "1.5x"}) {
    EXPECT_EQ(parseFloat(bad), std::nullopt) << '"' << bad << '"';
  }
}

TEST(NumberText, ParsePair) {
  using Pair = std::pair<std::uint32_t, std::uint32_t>;
  // The separator must appear exactly once, with a number on each side.
  EXPECT_EQ(parsePair("640x480", PairFormat{'x', 10}), Pair(640, 480));
  EXPECT_EQ(parsePair("640x", PairFormat{'x', 10}), std::nullopt);
  EXPECT_EQ(parsePair("640x480x2", PairFormat{'x', 10}), std::nullopt);
  EXPECT_EQ(parsePair("640", PairFormat{'x', 10}), std::nullopt);
  // A given base 16 still accepts a 0x prefix on either half.
  EXPECT_EQ(parsePair("80010000,0x80020000", PairFormat{',', 16}), Pair(0x80010000, 0x80020000));
}

TEST(NumberText, SplitList) {
  // Empty pieces are dropped, and pieces are not trimmed.
  const auto pieces = splitList(",a,,b,", ",");
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], "a");
  EXPECT_EQ(pieces[1], "b");
  EXPECT_TRUE(splitList("", ",").empty());
  const auto untrimmed = splitList(" a ;b", ";");
  ASSERT_EQ(untrimmed.size(), 2u);
  EXPECT_EQ(untrimmed[0], " a ");
}

TEST(NumberText, ParseUnsignedList) {
  using List = std::vector<std::uint32_t>;
  // Commas, spaces and tabs all separate, empty items vanish, and text made only of separators is
  // an empty list. Each item follows parseUnsigned's base rules.
  EXPECT_EQ(parseUnsignedList("1 0x10 010", 0), List({1, 16, 8}));
  EXPECT_EQ(parseUnsignedList("1,,2", 0), List({1, 2}));
  EXPECT_EQ(parseUnsignedList("1,\t2", 0), List({1, 2}));
  EXPECT_EQ(parseUnsignedList("", 0), List{});
  EXPECT_EQ(parseUnsignedList(" , \t", 0), List{});
  EXPECT_EQ(parseUnsignedList("1,x", 0), std::nullopt);
  EXPECT_EQ(parseUnsignedList("ff 10", 16), List({255, 16}));
}

}  // namespace
}  // namespace psx::config

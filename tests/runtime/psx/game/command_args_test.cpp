// Splitting debug command lines into words, the typed getters and pad button words.
#include "runtime/psx/game/command_args.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace psx::debug {
namespace {

// Collects the words by index from 0 up to count(), so each case can compare the whole split
// against one vector.
std::vector<std::string> wordsOf(const CommandArgs& args) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.count(); ++i) words.emplace_back(args.word(i));
  return words;
}

TEST(CommandArgs, SplitsAtBlanksTabsCrAndLfOnly) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\r\n  ", {}},
      {"r  80010000\t20\r\n", {"r", "80010000", "20"}},
      // Vertical tab, form feed, quotes and high bytes belong to words.
      {"a\vb c\fd \"e f\" \xC3\xA9", {"a\vb", "c\fd", "\"e", "f\"", "\xC3\xA9"}},
      {"\nregs", {"regs"}},
  };
  for (const Case& c : cases) {
    const CommandArgs args(c.line);
    EXPECT_EQ(wordsOf(args), c.words) << c.line;
    // Asking for the word just past the last one gives an empty view instead of failing; for the
    // blank lines that is word(0).
    EXPECT_EQ(args.word(c.words.size()), "") << c.line;
    // line() gives back the input exactly as typed, separators included.
    EXPECT_EQ(args.line(), c.line);
  }
}

TEST(CommandArgs, WordsAreViewsIntoTheLine) {
  const std::string line = "w32 80010000 1";
  const CommandArgs args(line);
  // "w32 " is four characters, so word 1 starts at offset 4; comparing pointers shows the word is
  // a view into the caller's string, which must therefore outlive args.
  EXPECT_EQ(args.word(1).data(), line.data() + 4);
}

TEST(CommandArgs, RestRunsFromAWordToTheEndWithTrailingSeparatorsCut) {
  struct Case {
    std::string line;
    std::size_t from;
    std::string rest;
  };
  // rest(from) starts at the first character of word `from`, keeps inner separators as typed and
  // cuts only trailing ones; quotes do not group, and a `from` past the last word gives "".
  const Case cases[] = {
      {"verb  a  b", 1, "a  b"},
      {"cvar name a b  ", 2, "a b"},
      {"cvar name a b \t\r\n", 2, "a b"},
      {"warp track 0x05", 0, "warp track 0x05"},
      {"warp", 1, ""},
      {"", 0, ""},
      {"shot  'x y'\t", 1, "'x y'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CommandArgs(c.line).rest(c.from), c.rest) << c.line << " from " << c.from;
  }
}

TEST(CommandArgs, TypedGettersGiveNoValueForJunkOrMissingWords) {
  // Word indexes: 0 "v", 1 "0x", 2 "0x10", 3 "x10", 4 "ffffffff", 5 "100000000", 6 "-1", 7 "12", 8
  // "4294967295", 9 "2.5", 10 "nan", 11 "0X1f"; index 12 is past the end.
  const CommandArgs args("v 0x 0x10 x10 ffffffff 100000000 -1 12 4294967295 2.5 nan 0X1f");
  EXPECT_EQ(args.hex(1), std::nullopt);  // two characters: no prefix, not hex digits
  // hex takes an optional 0x or 0X prefix, so "0x10" is 16 and bare "ffffffff" is the largest
  // 32-bit value.
  EXPECT_EQ(args.hex(2), 16u);
  // A lone x without the leading 0 is not a prefix, so "x10" fails.
  EXPECT_EQ(args.hex(3), std::nullopt);
  EXPECT_EQ(args.hex(4), 0xFFFFFFFFu);
  EXPECT_EQ(args.hex(5), std::nullopt);  // above 32 bits
  EXPECT_EQ(args.hex(11), 0x1Fu);
  // number is unsigned, so "-1" gives nothing, while integer takes the sign.
  EXPECT_EQ(args.number(6), std::nullopt);
  EXPECT_EQ(args.integer(6), -1);
  EXPECT_EQ(args.number(7), 12u);
  EXPECT_EQ(args.number(8), 4294967295u);
  EXPECT_EQ(args.integer(8), std::nullopt);  // above signed 32 bits
  // number reads decimal only, so the hex form "0x10" fails.
  EXPECT_EQ(args.number(2), std::nullopt);
  EXPECT_EQ(args.decimal(9), 2.5f);
  // The word "nan" gives no value rather than a NaN float.
  EXPECT_EQ(args.decimal(10), std::nullopt);
  // Past the last word everything is absent.
  EXPECT_EQ(args.hex(12), std::nullopt);
  EXPECT_EQ(args.number(12), std::nullopt);
  EXPECT_EQ(args.integer(12), std::nullopt);
  EXPECT_EQ(args.decimal(12), std::nullopt);
  const CommandArgs empty("");
  EXPECT_EQ(empty.word(0), "");
  EXPECT_EQ(empty.hex(0), std::nullopt);
  EXPECT_EQ(empty.decimal(0), std::nullopt);
}

TEST(PadButtonBit, NamesThenHexMasks) {
  struct Case {
    const char* word;
    std::uint16_t bits;
  };
  // Names are matched exactly and in lower case first; any other word is read as a hex mask of at
  // most 16 bits, and anything else gives 0, e.g. "c" is 0x000C but "Cross" is neither a name nor
  // hex.
  const Case cases[] = {
      {"select", 0x0001}, {"l3", 0x0002},     {"r3", 0x0004},      {"start", 0x0008},  {"up", 0x0010},
      {"right", 0x0020},  {"down", 0x0040},   {"left", 0x0080},    {"l2", 0x0100},     {"r2", 0x0200},
      {"l1", 0x0400},     {"r1", 0x0800},     {"t", 0x1000},       {"triangle", 0x1000}, {"o", 0x2000},
      {"circle", 0x2000}, {"x", 0x4000},      {"cross", 0x4000},   {"sq", 0x8000},     {"square", 0x8000},
      {"4000", 0x4000},   {"0x4010", 0x4010},  // Up and Cross at once
      {"c", 0x000C},      // not a name, but hexadecimal
      {"Cross", 0},       {"jump", 0},         {"", 0},
      {"10000", 0},       {"14000", 0},  // wider than the pad's 16 buttons
  };
  for (const Case& c : cases) EXPECT_EQ(padButtonBit(c.word), c.bits) << c.word;
}

}  // namespace
}  // namespace psx::debug

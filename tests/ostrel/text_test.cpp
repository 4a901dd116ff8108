/*
 * Table-driven checks of the ostrel::text helpers: whitespace trimming, strict real-number
 * parsing, JSON string quoting, hex encoding and decoding, URL percent-encoding and
 * count-with-plural phrases. Each case gives the exact output the helper must produce. The parse
 * tests also check that a refused input leaves both the output variable and the returned position
 * untouched.
 */
#include "ostrel/text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>

namespace {

using ostrel::text::from_chars_real;

// Space, tab, CR, LF, vertical tab and form feed all count as whitespace at either end, while
// inner whitespace stays, so "  a b  " keeps its middle space. Empty and all-whitespace inputs
// both give "".
TEST(Trim, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""}, {" \t ", ""}, {"  a b  ", "a b"}, {"\r\nx\n", "x"}, {"\vq\f", "q"}, {"abc", "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(ostrel::text::trim(c.in), c.out) << '"' << c.in << '"';
}

TEST(FromCharsReal, Table) {
  struct Case {
    const char* in;
    bool ok;
    double value;
    // How many characters a successful parse must take. "12x" takes 2 and "7.25 rest" takes 4, so
    // trailing text is allowed and the returned ptr stops at the first unread character.
    std::size_t consumed;
  } cases[] = {
      {"1.5", true, 1.5, 3},
      {"-2.5e-3", true, -2.5e-3, 7},
      {"12x", true, 12.0, 2},
      {"7.25 rest", true, 7.25, 4},
      {"+1", false, 0, 0},
      {" 1", false, 0, 0},
      {"", false, 0, 0},
      {"abc", false, 0, 0},
      {"1e999", false, 0, 0},
  };
  for (const auto& c : cases) {
    // A sentinel that no case parses to, so any write on a refused input shows up in the failure
    // branch.
    double value = 42.0;
    const char* first = c.in;
    // The range ends before the terminating null, so the parser sees exactly the characters of the
    // case.
    const char* last = c.in + std::strlen(c.in);
    const auto r = from_chars_real(first, last, value);
    if (c.ok) {
      EXPECT_EQ(r.ec, std::errc{}) << c.in;
      EXPECT_DOUBLE_EQ(value, c.value) << c.in;
      EXPECT_EQ(r.ptr, first + c.consumed) << c.in;
    } else {
      // A leading '+', a leading space, empty input, letters and an out-of-range "1e999" are all
      // expected as invalid_argument, not as a separate range error.
      EXPECT_EQ(r.ec, std::errc::invalid_argument) << c.in;
      EXPECT_EQ(r.ptr, first) << c.in;
      EXPECT_EQ(value, 42.0) << c.in;
    }
  }
}

TEST(FromCharsReal, FloatRangeAndLocale) {
  float f = 1.0f;
  const char big[] = "1e50";
  // 1e50 fits a double but not a float, so the float overload must refuse it and keep f at 1.0f.
  EXPECT_EQ(from_chars_real(big, big + 4, f).ec, std::errc::invalid_argument);
  EXPECT_EQ(f, 1.0f);
  const char small[] = "0.25";
  EXPECT_EQ(from_chars_real(small, small + 4, f).ec, std::errc{});
  EXPECT_EQ(f, 0.25f);
  // A comma-decimal user locale must not change the reading.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr) {
    double d = 0;
    const char text[] = "3.5";
    // The parse ending at text + 3 shows that '.' was read as the decimal point under the comma
    // locale.
    EXPECT_EQ(from_chars_real(text, text + 3, d).ptr, text + 3);
    EXPECT_EQ(d, 3.5);
    // Puts the process back on the "C" locale so later tests do not run under the German one.
    std::setlocale(LC_ALL, "C");
  }
}

TEST(JsonQuote, Table) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x01", 1), "\"\\u0001\""},
      {"\x1f", "\"\\u001f\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"\x7f\xc3\xa9", "\"\x7f\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(ostrel::text::json_quote(c.in), c.out);
}

TEST(Hex, RoundTripAndRefusals) {
  const std::uint8_t bytes[] = {0x00, 0xab, 0xcd, 0xef, 0x10};
  EXPECT_EQ(ostrel::text::hex(bytes), "00abcdef10");
  EXPECT_EQ(ostrel::text::from_hex("ABcd"), (std::vector<std::uint8_t>{0xAB, 0xCD}));
  EXPECT_EQ(ostrel::text::from_hex(""), std::vector<std::uint8_t>{});
  EXPECT_FALSE(ostrel::text::from_hex("abc"));
  EXPECT_FALSE(ostrel::text::from_hex("0g"));
  EXPECT_FALSE(ostrel::text::from_hex(" 0"));
}

TEST(UrlEncode, KeepsUnreservedOnly) {
  EXPECT_EQ(ostrel::text::url_encode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(ostrel::text::url_encode("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(ostrel::text::url_encode("\xff%"), "%FF%25");
}

TEST(Counted, Plurals) {
  EXPECT_EQ(ostrel::text::counted(1, "file"), "1 file");
  EXPECT_EQ(ostrel::text::counted(0, "file"), "0 files");
  EXPECT_EQ(ostrel::text::counted(2, "file"), "2 files");
  EXPECT_EQ(ostrel::text::counted(3, "entry", "entries"), "3 entries");
  EXPECT_EQ(ostrel::text::counted(1, "entry", "entries"), "1 entry");
}

}  // namespace

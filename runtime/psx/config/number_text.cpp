/*
 * Parses a whole text as a number and returns an empty optional unless every character belongs to
 * a number of the required kind and range. The unsigned readers first pass the text through
 * digits_and_base, which strips a hex prefix and picks the base, and then through std::from_chars,
 * which must consume the entire remainder. parseSigned removes a leading minus, reuses the 64-bit
 * unsigned reader for the magnitude and then checks the signed range. parseInt and parseFloat use
 * their own digit loop and a classic-locale stream. parsePair and parseUnsignedList split the text
 * and feed each piece to parseUnsigned.
 */
#include "runtime/psx/config/number_text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <system_error>

namespace psx::config {
namespace {

// Applies the prefix rule and returns the digits to read with their base.
std::pair<std::string_view, int> digits_and_base(std::string_view text, int base) {
  // The size must exceed 2, so "0x" alone keeps its prefix and then fails because from_chars stops
  // at the 'x'. For example, "0x1F" with base 0 becomes "1F" in base 16, which reads as 31.
  if ((base == 0 || base == 16) && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    return {text.substr(2), 16};
  }
  // A leading zero means octal only when another character follows: "017" reads as 15, while "0"
  // and "7" are read as decimal.
  if (base == 0) return {text, text.size() >= 2 && text[0] == '0' ? 8 : 10};
  return {text, base};
}

template <typename U>
std::optional<U> read_unsigned(std::string_view text, int base) {
  auto [digits, b] = digits_and_base(text, base);
  // std::from_chars accepts only bases 2 to 36, so any other base, including a negative base or 1,
  // gives an absent result here.
  if (digits.empty() || b < 2 || b > 36) return std::nullopt;
  U value{};
  const char* end = digits.data() + digits.size();
  // For an unsigned type, from_chars accepts no sign and no leading blanks, so "-1" and " 1" fail.
  // A value too large for U sets ec to result_out_of_range.
  auto [ptr, ec] = std::from_chars(digits.data(), end, value, b);
  // Trailing characters leave ptr short of end, so a text like "12abc" is rejected rather than
  // read as 12.
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint32_t> parseUnsigned(std::string_view text, int base) {
  return read_unsigned<std::uint32_t>(text, base);
}

std::optional<std::uint64_t> parseUnsigned64(std::string_view text, int base) {
  return read_unsigned<std::uint64_t>(text, base);
}

std::optional<std::int64_t> parseSigned(std::string_view text, int base) {
  // Only one minus is removed. For "--5", the remaining "-5" fails the unsigned reader, and a lone
  // "-" leaves an empty text that also fails.
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  auto magnitude = read_unsigned<std::uint64_t>(text, base);
  if (!magnitude) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (*magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(*magnitude);
  }
  // The negative range holds one more value than the positive range: a magnitude of kMax + 1
  // (9223372036854775808) is allowed only with a minus.
  if (*magnitude > kMax + 1) return std::nullopt;
  // That magnitude cannot be converted to int64 and then negated, so the minimum value is returned
  // directly.
  if (*magnitude == kMax + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(*magnitude);
}

std::optional<std::int32_t> parseInt(std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  // An empty text and a lone "-" are both rejected.
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Clamping at 2^32 keeps a long run of digits from overflowing int64. Any clamped value is
    // outside the int32 range in either sign, so the range check below rejects it. "-2147483648"
    // reaches only 2147483648 before negation and is accepted.
    if (value > std::int64_t{1} << 32) value = std::int64_t{1} << 32;  // far out of range; stop growing
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

std::optional<float> parseFloat(std::string_view text) {
  // The classic locale makes '.' the decimal point whatever the global locale is. Because of
  // noskipws, a leading blank fails the extraction instead of being skipped.
  std::istringstream in{std::string(text)};
  in.imbue(std::locale::classic());
  in >> std::noskipws;
  float value = 0;
  in >> value;
  // An empty text, a non-number, or a value out of float range sets failbit.
  if (in.fail()) return std::nullopt;
  // Any character left after the number, such as in "1.5x", means the text was not wholly a float.
  if (in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  // Any infinite or NaN result that the stream produced is rejected, so callers only ever get
  // finite values.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parsePair(std::string_view text, PairFormat format) {
  // The split is at the first separator, and the second piece takes everything after it, so a text
  // with a second separator fails to parse in its second half.
  const auto at = text.find(format.separator);
  if (at == std::string_view::npos) return std::nullopt;
  auto first = parseUnsigned(text.substr(0, at), format.base);
  auto second = parseUnsigned(text.substr(at + 1), format.base);
  if (!first || !second) return std::nullopt;
  return std::pair{*first, *second};
}

std::vector<std::string_view> splitList(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of(separators, start);
    if (end == std::string_view::npos) end = text.size();
    // Adjacent separators give end == start, so the empty piece is skipped. For example, "1,, 2"
    // with ", \t" yields only "1" and "2".
    if (end > start) pieces.push_back(text.substr(start, end - start));
    // When end reaches text.size(), start moves past the end and the loop stops. This also means a
    // trailing separator adds nothing.
    start = end + 1;
  }
  return pieces;
}

// Text that is empty or holds only separators gives an empty vector, not an absent result. Only a
// piece that fails parseUnsigned makes the whole list absent.
std::optional<std::vector<std::uint32_t>> parseUnsignedList(std::string_view text, int base) {
  std::vector<std::uint32_t> values;
  for (std::string_view piece : splitList(text, ", \t")) {
    auto value = parseUnsigned(piece, base);
    if (!value) return std::nullopt;
    values.push_back(*value);
  }
  return values;
}

}  // namespace psx::config

// Strict whole-text number parsers for settings, commands and metadata: a text
// is a number of the required kind and range, or the result is absent. They never log.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace psx::config {

// Separator and number base of a pair such as "640x480".
struct PairFormat {
  char separator = ',';
  int base = 0;
};

// Base 0 or 16 take a "0x"/"0X" prefix; base 0 reads a leading "0" as octal.
std::optional<std::uint32_t> parseUnsigned(std::string_view text, int base);
std::optional<std::uint64_t> parseUnsigned64(std::string_view text, int base);
// An optional leading "-" (never "+"), then the unsigned rule.
std::optional<std::int64_t> parseSigned(std::string_view text, int base);
// Decimal only, optional leading "-".
std::optional<std::int32_t> parseInt(std::string_view text);
// Classic-locale float; must use the whole text and be finite.
std::optional<float> parseFloat(std::string_view text);
std::optional<std::pair<std::uint32_t, std::uint32_t>> parsePair(std::string_view text, PairFormat format);

// Pieces between separator characters, empty pieces dropped, not trimmed.
// The views point into the caller's text.
std::vector<std::string_view> splitList(std::string_view text, std::string_view separators);
// Items separated by commas, blanks or tabs; any bad item makes the result absent.
std::optional<std::vector<std::uint32_t>> parseUnsignedList(std::string_view text, int base);

}  // namespace psx::config

// Shared text conversions: trimming, locale-independent real parsing, JSON
// quoting, hexadecimal, URL encoding and counted nouns.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::text {

// The text without leading and trailing whitespace (a view into the argument).
std::string_view trim(std::string_view text);

// Reads a real number in the "C" locale. A leading "+" or whitespace is refused;
// on failure returns {first, invalid_argument} and leaves value unchanged.
std::from_chars_result from_chars_real(const char* first, const char* last, double& value);
std::from_chars_result from_chars_real(const char* first, const char* last, float& value);

// A JSON string literal, quotes included.
std::string json_quote(std::string_view text);

// Lower-case hexadecimal, two characters per byte.
std::string hex(std::span<const std::uint8_t> bytes);
// Pairs of hexadecimal digits (either case) to bytes; nothing for odd length or a non-digit.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

// Keeps letters, digits and "-._~"; every other byte becomes "%XX".
std::string url_encode(std::string_view text);

// "1 file", "0 files"; the plural defaults to the singular plus "s".
std::string counted(std::uint64_t n, std::string_view singular, std::string_view plural);
std::string counted(std::uint64_t n, std::string_view singular);

}  // namespace ostrel::text

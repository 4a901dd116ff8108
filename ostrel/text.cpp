/*
 * Implements the shared text helpers as stand-alone functions with no state between calls.
 * Character tests use explicit ASCII ranges, so the global locale never affects them. Reals are
 * read through a string stream fixed to the classic locale. The position where that stream stops
 * is turned back into a pointer into the caller's range, giving the same result shape as
 * std::from_chars. Each encoder builds and returns a fresh string, reserving its expected size
 * first.
 */
#include "ostrel/text.h"

#include <locale>
#include <sstream>
#include <system_error>

namespace ostrel::text {
namespace {

// POSIX-locale whitespace, independent of the user's locale.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <typename Real>
std::from_chars_result parse_real(const char* first, const char* last, Real& value) {
  const std::from_chars_result refused{first, std::errc::invalid_argument};
  // std::from_chars accepts neither a leading '+' nor whitespace, while operator>> would skip or
  // accept them, so they are refused up front. A null or empty range fails before any stream is
  // built.
  if (first == nullptr || first >= last || *first == '+' || is_space(*first)) return refused;
  // The stream needs its own copy of the characters, so offsets it reports count from first.
  std::istringstream in(std::string(first, last));
  in.imbue(std::locale::classic());
  Real parsed{};
  in >> parsed;
  if (in.fail()) return refused;
  const auto pos = in.tellg();
  // tellg gives -1 once eof is set, so a read that used every character ends at last. Otherwise
  // the offset counts consumed characters: "1.5x" reads 1.5 and stops at offset 3, on the 'x'.
  const char* end = (in.eof() || pos < 0) ? last : first + static_cast<std::ptrdiff_t>(pos);
  // value is written only here, after a successful read, so a failed call leaves it untouched.
  value = parsed;
  return {end, std::errc{}};
}

}  // namespace

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size() && is_space(text[begin])) ++begin;
  if (begin == text.size()) return {};
  std::size_t end = text.size();
  while (end > begin && is_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::from_chars_result from_chars_real(const char* first, const char* last, double& value) {
  return parse_real(first, last, value);
}

std::from_chars_result from_chars_real(const char* first, const char* last, float& value) {
  return parse_real(first, last, value);
}

std::string json_quote(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20) {
          out.append("\\u00");
          out.push_back(kDigits[byte >> 4]);
          out.push_back(kDigits[byte & 15]);
        } else {
          out.push_back(c);
        }
      }
    }
  }
  out.push_back('"');
  return out;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  // Checking for an even length first keeps text[i + 1] in range on every pass.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Shift binds tighter than |, so "a7" gives (10 << 4) | 7 = 0xa7.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string url_encode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      // Converting to unsigned char keeps bytes above 0x7f from indexing kDigits with a negative
      // value: a space gives %20 and byte 0xe9 gives %E9.
      const auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kDigits[byte >> 4]);
      out.push_back(kDigits[byte & 15]);
    }
  }
  return out;
}

std::string counted(std::uint64_t n, std::string_view singular, std::string_view plural) {
  std::string out = std::to_string(n);
  out.push_back(' ');
  // Only exactly 1 takes the singular, so 0 gives "0 files".
  out.append(n == 1 ? singular : plural);
  return out;
}

std::string counted(std::uint64_t n, std::string_view singular) {
  std::string plural(singular);
  // Only an "s" is added; irregular plurals need the three-argument overload.
  plural.push_back('s');
  return counted(n, singular, plural);
}

}  // namespace ostrel::text

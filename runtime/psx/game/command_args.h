// One debug command line split into words, with typed getters. Every debug front
// end (console, debug server, overlay rows) and every verb reads its words here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace psx::debug {

class CommandArgs {
 public:
  // The words are views into line: the caller keeps the text alive.
  explicit CommandArgs(std::string_view line);

  std::string_view line() const { return line_; }
  std::size_t count() const { return words_.size(); }
  // Word i (word 0 is the verb), or empty when there is none.
  std::string_view word(std::size_t i) const;
  // The line from word i to its end, trailing separators cut; empty when word i is missing.
  std::string_view rest(std::size_t i) const;

  std::optional<std::uint32_t> hex(std::size_t i) const;
  std::optional<std::uint32_t> number(std::size_t i) const;
  std::optional<std::int32_t> integer(std::size_t i) const;
  std::optional<float> decimal(std::size_t i) const;

  // Blank, tab, line feed and carriage return; nothing else separates words.
  static bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

 private:
  std::string_view line_;
  std::vector<std::string_view> words_;
};

// The pad button bits a word names: a button name, else a hexadecimal mask; 0 for neither.
std::uint16_t padButtonBit(std::string_view word);

}  // namespace psx::debug

/*
 * Splits a command line into words at blanks, tabs and line ends, keeping each word as a view into
 * the stored line, and parses a word only when a getter asks for it.
 */
#include "runtime/psx/game/command_args.h"

#include "runtime/psx/config/number_text.h"
#include "runtime/psx/input/pad_buttons.h"

namespace psx::debug {

CommandArgs::CommandArgs(std::string_view line) : line_(line) {
  std::size_t i = 0;
  while (i < line.size()) {
    if (isSeparator(line[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < line.size() && !isSeparator(line[i])) ++i;
    words_.push_back(line.substr(start, i - start));
  }
}

std::string_view CommandArgs::word(std::size_t i) const {
  return i < words_.size() ? words_[i] : std::string_view{};
}

std::string_view CommandArgs::rest(std::size_t i) const {
  if (i >= words_.size()) return {};
  // Each word points into line_, so its offset recovers the tail: in "poke 80 1F  " rest(1) is "80
  // 1F", with inner spacing kept.
  std::string_view tail = line_.substr(static_cast<std::size_t>(words_[i].data() - line_.data()));
  while (!tail.empty() && isSeparator(tail.back())) tail.remove_suffix(1);
  return tail;
}

std::optional<std::uint32_t> CommandArgs::hex(std::size_t i) const {
  return psx::config::parseUnsigned(word(i), 16);
}

std::optional<std::uint32_t> CommandArgs::number(std::size_t i) const {
  return psx::config::parseUnsigned(word(i), 10);
}

std::optional<std::int32_t> CommandArgs::integer(std::size_t i) const { return psx::config::parseInt(word(i)); }

std::optional<float> CommandArgs::decimal(std::size_t i) const { return psx::config::parseFloat(word(i)); }

std::uint16_t padButtonBit(std::string_view word) {
  // Button names are tried first; only a word that names no button is read as a hexadecimal mask.
  if (const std::uint16_t named = psx::input::buttonNamed(word); named != 0) return named;
  const std::optional<std::uint32_t> mask = psx::config::parseUnsigned(word, 16);
  // A mask wider than the pad's sixteen buttons names no buttons.
  return mask && *mask <= 0xFFFF ? static_cast<std::uint16_t>(*mask) : 0;
}

}  // namespace psx::debug

/*
 * Maps a button name to its bit, and a single-button mask to its keyboard or gamepad binding row,
 * each by linear search of a constant table.
 */
#include "runtime/psx/input/pad_buttons.h"

#include <utility>

namespace psx::input {

std::uint16_t buttonNamed(std::string_view name) {
  // Several buttons have a short and a long name: "t" and "triangle" both give 0x1000.
  static constexpr std::pair<std::string_view, std::uint16_t> kNames[] = {
      {"select", button::select}, {"l3", button::l3},         {"r3", button::r3},
      {"start", button::start},   {"up", button::up},         {"right", button::right},
      {"down", button::down},     {"left", button::left},     {"l2", button::l2},
      {"r2", button::r2},         {"l1", button::l1},         {"r1", button::r1},
      {"t", button::triangle},    {"triangle", button::triangle}, {"o", button::circle},
      {"circle", button::circle}, {"x", button::cross},       {"cross", button::cross},
      {"sq", button::square},     {"square", button::square},
  };
  for (const auto& [known, mask] : kNames) {
    if (known == name) return mask;
  }
  // 0 carries no button bit, so callers can tell an unknown name apart.
  return 0;
}

const KeyBinding* keyBindingFor(std::uint16_t mask) {
  for (const KeyBinding& row : kKeyboardBindings) {
    // Exact equality: a two-button mask such as up|left (0x0090) matches no row and yields null.
    if (row.mask == mask) return &row;
  }
  return nullptr;
}

const GamepadBinding* gamepadBindingFor(std::uint16_t mask) {
  // The pointer refers into the namespace-scope table, so it stays valid for the whole run.
  for (const GamepadBinding& row : kGamepadBindings) {
    if (row.mask == mask) return &row;
  }
  return nullptr;
}

}  // namespace psx::input

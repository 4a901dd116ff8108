// The console pad's button masks (16 bits, active low: a cleared bit is a pressed
// button, 0xFFFF neutral), their names, and the host's key and gamepad bindings.
// The gamepad columns are SDL's game-controller button and axis numbers.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace psx::input {

namespace button {
inline constexpr std::uint16_t select = 0x0001, l3 = 0x0002, r3 = 0x0004, start = 0x0008;
inline constexpr std::uint16_t up = 0x0010, right = 0x0020, down = 0x0040, left = 0x0080;
inline constexpr std::uint16_t l2 = 0x0100, r2 = 0x0200, l1 = 0x0400, r1 = 0x0800;
inline constexpr std::uint16_t triangle = 0x1000, circle = 0x2000, cross = 0x4000, square = 0x8000;
inline constexpr std::uint16_t directions = up | right | down | left;
}  // namespace button

struct KeyBinding {
  std::uint16_t mask;
  int scancode;
  int second;  // 0: none
};

// SDL scancodes: Up 82, Right 79, Down 81, Left 80, W 26, D 7, S 22, A 4, Return 40,
// right Shift 229, Tab 43, K 14, L 15, I 12, J 13, Q 20, E 8, 1 30, 3 32.
inline constexpr std::array<KeyBinding, 14> kKeyboardBindings{{
    {button::up, 82, 26},
    {button::right, 79, 7},
    {button::down, 81, 22},
    {button::left, 80, 4},
    {button::start, 40, 0},
    {button::select, 229, 43},
    {button::cross, 14, 0},
    {button::circle, 15, 0},
    {button::triangle, 12, 0},
    {button::square, 13, 0},
    {button::l1, 20, 0},
    {button::r1, 8, 0},
    {button::l2, 30, 0},
    {button::r2, 32, 0},
}};

struct GamepadBinding {
  std::uint16_t mask;
  int button;  // SDL game-controller button, -1 for none
  int axis;    // SDL game-controller axis, -1 for none
};

inline constexpr std::array<GamepadBinding, 16> kGamepadBindings{{
    {button::up, 11, -1},
    {button::right, 14, -1},
    {button::down, 12, -1},
    {button::left, 13, -1},
    {button::start, 6, -1},
    {button::select, 4, -1},
    {button::cross, 0, -1},
    {button::circle, 1, -1},
    {button::square, 2, -1},
    {button::triangle, 3, -1},
    {button::l1, 9, -1},
    {button::r1, 10, -1},
    {button::l3, 7, -1},
    {button::r3, 8, -1},
    {button::l2, -1, 4},
    {button::r2, -1, 5},
}};

// Sticks and triggers count as pressed beyond this magnitude.
inline constexpr int kAxisPressThreshold = 22000;

// Hot keys and fullscreen keys (SDL scancodes).
inline constexpr int kPauseKey = 19;     // P
inline constexpr int kStepKey = 55;      // period
inline constexpr int kBugReportKey = 5;  // B
inline constexpr int kFullscreenKey = 68;  // F11
inline constexpr int kReturnKey = 40;
inline constexpr int kKeypadEnterKey = 88;

// Exact, case-sensitive; 0 for an unknown name.
std::uint16_t buttonNamed(std::string_view name);

// The binding row of exactly one button, or null.
const KeyBinding* keyBindingFor(std::uint16_t mask);
const GamepadBinding* gamepadBindingFor(std::uint16_t mask);

}  // namespace psx::input

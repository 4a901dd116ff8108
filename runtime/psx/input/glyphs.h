// psx::input::GlyphSet: which kind of device the player used last (the keyboard or
// a gamepad family), and for any pad button the codepoint of its glyph in the
// prompt font and, for Xbox-family pads, the colour of the face button.
#pragma once

#include <cstdint>
#include <string_view>

namespace psx::input {

enum class PadFamily : std::uint8_t { keyboard = 0, xbox = 1, playstation = 2, nintendo = 3 };

std::string_view padFamilyName(PadFamily family);

// The label a pad type prints on a positional face button (SDL2 has no call for it).
enum class FaceLabel : std::uint8_t { none, a, b, x, y, cross, circle, square, triangle };
FaceLabel faceLabel(int gamepadType, int gamepadButton);

class GlyphSet {
 public:
  void noteKeyboard();
  // gamepadType: an SDL game-controller type.
  void noteGamepad(int gamepadType);
  void setFamily(PadFamily family, int gamepadType);

  // 0 when the button (one bit of the pad mask) has no glyph.
  std::uint32_t glyph(std::uint16_t button) const;
  // Red in bits 0-7, green 8-15, blue 16-23, bit 24 set when there is a colour.
  std::uint32_t faceColour(std::uint16_t button) const;

  PadFamily family() const { return family_; }
  int gamepadType() const { return gamepadType_; }
  std::uint32_t revision() const { return revision_; }

 private:
  PadFamily family_ = PadFamily::keyboard;
  int gamepadType_ = 0;
  std::uint32_t revision_ = 0;
};

}  // namespace psx::input

/*
 * Maps the device the player used last to prompt glyphs. A pad type picks one of five constant
 * glyph tables, and a console button bit is resolved through its keyboard or gamepad binding to a
 * font codepoint, with 0 meaning no glyph. GlyphSet holds the current family and SDL controller
 * type. noteKeyboard and noteGamepad both feed setFamily, which bumps a revision counter only when
 * either value changes, so readers can poll revision() to know when prompts must be redrawn.
 * faceLabel turns SDL's positional face buttons into the label each family prints, and both glyph
 * and faceColour go through it.
 */
#include "runtime/psx/input/glyphs.h"

#include <SDL2/SDL_gamecontroller.h>
#include <SDL2/SDL_scancode.h>

#include "ostrel/log.h"
#include "runtime/psx/input/pad_buttons.h"

namespace psx::input {
namespace {

// The family, then left and right shoulder, left and right trigger, start, select.
struct FamilyGlyphs {
  // The family field lets faceLabel pick a label set from a controller type; all three PlayStation
  // tables share one family.
  PadFamily family;
  std::uint32_t leftShoulder, rightShoulder, leftTrigger, rightTrigger, start, select;
};

constexpr FamilyGlyphs kXbox{PadFamily::xbox, 0x2198, 0x2199, 0x2196, 0x2197, 0x21FB, 0x21FA};
constexpr FamilyGlyphs kPs3{PadFamily::playstation, 0x21B0, 0x21B1, 0x21B2, 0x21B3, 0x21F8, 0x21F7};
constexpr FamilyGlyphs kPs4{PadFamily::playstation, 0x21B0, 0x21B1, 0x21B2, 0x21B3, 0x21E8, 0x21E6};
constexpr FamilyGlyphs kPs5{PadFamily::playstation, 0x21B0, 0x21B1, 0x21B2, 0x21B3, 0x2208, 0x2206};
constexpr FamilyGlyphs kNintendo{PadFamily::nintendo, 0x219C, 0x219D, 0x219A, 0x219B, 0x21FE, 0x21FD};

// Every controller type not listed here, unknown ones included, falls back to the Xbox table, so
// glyph always has a table to read.
const FamilyGlyphs& tableFor(int type) {
  switch (type) {
    case SDL_CONTROLLER_TYPE_PS3: return kPs3;
    case SDL_CONTROLLER_TYPE_PS4: return kPs4;
    case SDL_CONTROLLER_TYPE_PS5: return kPs5;
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO:
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_LEFT:
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_RIGHT:
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_PAIR: return kNintendo;
    default: return kXbox;
  }
}

// none, and any label not listed, gets 0, which glyph passes on as "no glyph".
std::uint32_t faceGlyph(FaceLabel label) {
  switch (label) {
    case FaceLabel::a: return 0x21D3;
    case FaceLabel::b: return 0x21D2;
    case FaceLabel::x: return 0x21D0;
    case FaceLabel::y: return 0x21D1;
    case FaceLabel::cross: return 0x21E3;
    case FaceLabel::circle: return 0x21E2;
    case FaceLabel::square: return 0x21E0;
    case FaceLabel::triangle: return 0x21E1;
    default: return 0;
  }
}

// Letters and the digits 1 to 9 map onto consecutive codepoints: SDL_SCANCODE_C is two past A, so
// it returns 0xFF23. Digit 0 is outside both ranges and, like every unlisted key, returns 0.
std::uint32_t keyGlyph(int scancode) {
  if (scancode >= SDL_SCANCODE_A && scancode <= SDL_SCANCODE_Z) {
    return 0xFF21 + static_cast<std::uint32_t>(scancode - SDL_SCANCODE_A);
  }
  if (scancode >= SDL_SCANCODE_1 && scancode <= SDL_SCANCODE_9) {
    return 0xFF11 + static_cast<std::uint32_t>(scancode - SDL_SCANCODE_1);
  }
  switch (scancode) {
    case SDL_SCANCODE_RETURN: return 0x242E;
    case SDL_SCANCODE_RIGHT: return 0x23F5;
    case SDL_SCANCODE_LEFT: return 0x23F4;
    case SDL_SCANCODE_DOWN: return 0x23F7;
    case SDL_SCANCODE_UP: return 0x23F6;
    case SDL_SCANCODE_RSHIFT: return 0x2450;
    default: return 0;
  }
}

}  // namespace

std::string_view padFamilyName(PadFamily family) {
  switch (family) {
    case PadFamily::xbox: return "xbox";
    case PadFamily::playstation: return "playstation";
    case PadFamily::nintendo: return "nintendo";
    default: return "keyboard";
  }
}

// Indexing the arrays by gamepadButton relies on SDL numbering A, B, X, Y as 0 to 3, which the
// range check enforces. The Nintendo row swaps the labels, so the south button reads B and the
// east button reads A.
FaceLabel faceLabel(int type, int gamepadButton) {
  // Positional buttons: south, east, west, north.
  static constexpr FaceLabel kXboxLabels[4] = {FaceLabel::a, FaceLabel::b, FaceLabel::x, FaceLabel::y};
  static constexpr FaceLabel kSonyLabels[4] = {FaceLabel::cross, FaceLabel::circle, FaceLabel::square,
                                               FaceLabel::triangle};
  static constexpr FaceLabel kNintendoLabels[4] = {FaceLabel::b, FaceLabel::a, FaceLabel::y, FaceLabel::x};
  if (gamepadButton < SDL_CONTROLLER_BUTTON_A || gamepadButton > SDL_CONTROLLER_BUTTON_Y) return FaceLabel::none;
  switch (tableFor(type).family) {
    case PadFamily::playstation: return kSonyLabels[gamepadButton];
    case PadFamily::nintendo: return kNintendoLabels[gamepadButton];
    default: return kXboxLabels[gamepadButton];
  }
}

// The gamepad type is kept, so a later noteGamepad of the same pad still counts as a change back
// from the keyboard.
void GlyphSet::noteKeyboard() { setFamily(PadFamily::keyboard, gamepadType_); }

void GlyphSet::noteGamepad(int gamepadType) { setFamily(tableFor(gamepadType).family, gamepadType); }

void GlyphSet::setFamily(PadFamily family, int gamepadType) {
  if (family == family_ && gamepadType == gamepadType_) return;
  family_ = family;
  gamepadType_ = gamepadType;
  // revision_ moves only on a real change, so repeated notes of the same device neither bump it
  // nor log.
  ++revision_;
  ostrel::info("input", "button prompts show the {} glyphs", padFamilyName(family));
}

// For gamepads, triggers are axis bindings, so they are checked by axis before the button switch.
// Any button left over, such as a face button, goes through faceLabel, and a button that is not a
// face button ends as 0.
std::uint32_t GlyphSet::glyph(std::uint16_t button) const {
  if (family_ == PadFamily::keyboard) {
    const KeyBinding* key = keyBindingFor(button);
    return key ? keyGlyph(key->scancode) : 0;
  }
  const GamepadBinding* pad = gamepadBindingFor(button);
  if (!pad) return 0;
  const FamilyGlyphs& table = tableFor(gamepadType_);
  if (pad->axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT) return table.leftTrigger;
  if (pad->axis == SDL_CONTROLLER_AXIS_TRIGGERRIGHT) return table.rightTrigger;
  switch (pad->button) {
    case SDL_CONTROLLER_BUTTON_BACK: return table.select;
    case SDL_CONTROLLER_BUTTON_START: return table.start;
    case SDL_CONTROLLER_BUTTON_LEFTSHOULDER: return table.leftShoulder;
    case SDL_CONTROLLER_BUTTON_RIGHTSHOULDER: return table.rightShoulder;
    case SDL_CONTROLLER_BUTTON_LEFTSTICK: return 0x21BA;
    case SDL_CONTROLLER_BUTTON_RIGHTSTICK: return 0x21BB;
    case SDL_CONTROLLER_BUTTON_DPAD_UP: return 0x219F;
    case SDL_CONTROLLER_BUTTON_DPAD_DOWN: return 0x21A1;
    case SDL_CONTROLLER_BUTTON_DPAD_LEFT: return 0x219E;
    case SDL_CONTROLLER_BUTTON_DPAD_RIGHT: return 0x21A0;
    default: return faceGlyph(faceLabel(gamepadType_, pad->button));
  }
}

std::uint32_t GlyphSet::faceColour(std::uint16_t button) const {
  // Only Xbox-family prompts are coloured: every other family, the keyboard, and axis-bound rows
  // (button < 0) return 0.
  if (family_ != PadFamily::xbox) return 0;
  const GamepadBinding* pad = gamepadBindingFor(button);
  if (!pad || pad->button < 0) return 0;
  // For example, colour(92, 184, 60) packs to 0x013CB85C: blue 0x3C, green 0xB8, red 0x5C, and bit
  // 24 marks a colour as present.
  auto colour = [](std::uint32_t r, std::uint32_t g, std::uint32_t b) { return r | g << 8 | b << 16 | 1u << 24; };
  switch (faceLabel(gamepadType_, pad->button)) {
    case FaceLabel::a: return colour(92, 184, 60);
    case FaceLabel::b: return colour(224, 60, 50);
    case FaceLabel::x: return colour(46, 110, 224);
    case FaceLabel::y: return colour(240, 192, 30);
    default: return 0;
  }
}

}  // namespace psx::input

// Button glyphs by device family, face colours and button names.
#include <gtest/gtest.h>

#include <SDL2/SDL_gamecontroller.h>

#include "runtime/psx/input/glyphs.h"
#include "runtime/psx/input/pad_buttons.h"
#include "tests/runtime/psx/input/input_support.h"

namespace psx::input::test {
namespace {

// Each case builds a fresh GlyphSet, so no family carries over from one case to the next. A set
// that has never been told of a gamepad answers with the keyboard glyphs. A result of 0 covers
// both a button with no binding (L3 on the keyboard) and a mask holding more than one button.
TEST(Glyphs, EachFamilyAnswersItsCodepoints) {
  struct Case {
    const char* name;
    int type;  // -1: keyboard
    std::uint16_t button;
    std::uint32_t glyph;
  };
  const Case cases[] = {
      {"keyboard cross is K", -1, button::cross, 0xFF2B},
      {"keyboard start is Return", -1, button::start, 0x242E},
      {"keyboard select is right Shift", -1, button::select, 0x2450},
      {"keyboard up arrow", -1, button::up, 0x23F6},
      {"keyboard left arrow", -1, button::left, 0x23F4},
      {"keyboard L2 is 1", -1, button::l2, 0xFF11},
      {"keyboard R2 is 3", -1, button::r2, 0xFF13},
      {"keyboard L1 is Q", -1, button::l1, 0xFF31},
      {"keyboard has no L3", -1, button::l3, 0},
      {"PS4 cross", SDL_CONTROLLER_TYPE_PS4, button::cross, 0x21E3},
      {"PS4 start", SDL_CONTROLLER_TYPE_PS4, button::start, 0x21E8},
      {"PS4 select", SDL_CONTROLLER_TYPE_PS4, button::select, 0x21E6},
      {"PS3 start", SDL_CONTROLLER_TYPE_PS3, button::start, 0x21F8},
      {"PS5 select", SDL_CONTROLLER_TYPE_PS5, button::select, 0x2206},
      {"PS5 square", SDL_CONTROLLER_TYPE_PS5, button::square, 0x21E0},
      {"PS triangle", SDL_CONTROLLER_TYPE_PS4, button::triangle, 0x21E1},
      {"PS L2 trigger", SDL_CONTROLLER_TYPE_PS4, button::l2, 0x21B2},
      {"xbox cross is A", SDL_CONTROLLER_TYPE_XBOXONE, button::cross, 0x21D3},
      {"xbox circle is B", SDL_CONTROLLER_TYPE_XBOX360, button::circle, 0x21D2},
      {"xbox R2 trigger", SDL_CONTROLLER_TYPE_XBOXONE, button::r2, 0x2197},
      {"unknown type reads as xbox", SDL_CONTROLLER_TYPE_UNKNOWN, button::triangle, 0x21D1},
      {"xbox L1", SDL_CONTROLLER_TYPE_XBOXONE, button::l1, 0x2198},
      {"switch cross is B", SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO, button::cross, 0x21D2},
      {"switch circle is A", SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO, button::circle, 0x21D3},
      {"joy-con pair start", SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_PAIR, button::start, 0x21FE},
      {"d-pad up", SDL_CONTROLLER_TYPE_PS4, button::up, 0x219F},
      {"d-pad right", SDL_CONTROLLER_TYPE_XBOXONE, button::right, 0x21A0},
      {"L3", SDL_CONTROLLER_TYPE_XBOXONE, button::l3, 0x21BA},
      {"R3", SDL_CONTROLLER_TYPE_PS4, button::r3, 0x21BB},
      {"two buttons at once", SDL_CONTROLLER_TYPE_PS4, button::cross | button::circle, 0},
  };
  for (const Case& c : cases) {
    GlyphSet set;
    // Only non-negative types reach noteGamepad; a -1 case leaves the set as constructed, and the
    // keyboard cases expect that default to be the keyboard family.
    if (c.type >= 0) set.noteGamepad(c.type);
    EXPECT_EQ(set.glyph(c.button), c.glyph) << c.name;
  }
}

// revision goes up when the family or the exact controller type changes. A second PS4 note leaves
// it at 1, PS5 (same family) takes it to 2, the first keyboard note to 3, and the repeated
// keyboard note changes nothing. One log line is written per change, so the playstation message
// appears twice even though its family did not change.
TEST(Glyphs, TheSameFamilyAndTypeAgainChangesNothing) {
  CapturedLog log;
  GlyphSet set;
  set.noteGamepad(SDL_CONTROLLER_TYPE_PS4);
  EXPECT_EQ(set.family(), PadFamily::playstation);
  EXPECT_EQ(set.revision(), 1u);
  set.noteGamepad(SDL_CONTROLLER_TYPE_PS4);
  EXPECT_EQ(set.revision(), 1u);
  set.noteGamepad(SDL_CONTROLLER_TYPE_PS5);  // same family, another type
  EXPECT_EQ(set.revision(), 2u);
  set.noteKeyboard();
  set.noteKeyboard();
  EXPECT_EQ(set.revision(), 3u);
  EXPECT_EQ(set.family(), PadFamily::keyboard);
  EXPECT_EQ(log.count("button prompts show the playstation glyphs"), 2u);
  EXPECT_EQ(log.count("button prompts show the keyboard glyphs"), 1u);
}

// faceColour packs three bytes, the first in the low byte, the second shifted by 8 and the third
// by 16, with 1 in the top byte; 0 means no colour. Only the four face buttons of an xbox-type pad
// get a value. The default keyboard set, the PlayStation and Nintendo types, and non-face buttons
// such as Start and L2 all answer 0.
TEST(Glyphs, FaceColoursOnlyForXboxPads) {
  GlyphSet set;
  EXPECT_EQ(set.faceColour(button::cross), 0u);
  set.noteGamepad(SDL_CONTROLLER_TYPE_XBOXONE);
  EXPECT_EQ(set.faceColour(button::cross), 92u | 184u << 8 | 60u << 16 | 1u << 24);    // A
  EXPECT_EQ(set.faceColour(button::circle), 224u | 60u << 8 | 50u << 16 | 1u << 24);   // B
  EXPECT_EQ(set.faceColour(button::square), 46u | 110u << 8 | 224u << 16 | 1u << 24);  // X
  EXPECT_EQ(set.faceColour(button::triangle), 240u | 192u << 8 | 30u << 16 | 1u << 24);
  EXPECT_EQ(set.faceColour(button::start), 0u);
  EXPECT_EQ(set.faceColour(button::l2), 0u);
  set.noteGamepad(SDL_CONTROLLER_TYPE_PS4);
  EXPECT_EQ(set.faceColour(button::cross), 0u);
  set.noteGamepad(SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO);
  EXPECT_EQ(set.faceColour(button::cross), 0u);
}

// A value outside the enum, such as the cast of 7, falls back to the keyboard name.
TEST(Glyphs, FamilyNames) {
  EXPECT_EQ(padFamilyName(PadFamily::keyboard), "keyboard");
  EXPECT_EQ(padFamilyName(PadFamily::xbox), "xbox");
  EXPECT_EQ(padFamilyName(PadFamily::playstation), "playstation");
  EXPECT_EQ(padFamilyName(PadFamily::nintendo), "nintendo");
  EXPECT_EQ(padFamilyName(static_cast<PadFamily>(7)), "keyboard");
}

// buttonNamed matches whole, case-sensitive names only. Each face button has a short and a long
// name for the same bit. Wrong case, an empty string or a trailing space all give 0. Each name
// maps to one bit, and the other tests clear these bits in their active-low masks.
TEST(PadButtons, NamesAreExactAndCaseSensitive) {
  const std::pair<const char*, std::uint16_t> cases[] = {
      {"select", 0x0001}, {"l3", 0x0002},  {"r3", 0x0004},     {"start", 0x0008},    {"up", 0x0010},
      {"right", 0x0020},  {"down", 0x0040}, {"left", 0x0080},  {"l2", 0x0100},       {"r2", 0x0200},
      {"l1", 0x0400},     {"r1", 0x0800},   {"t", 0x1000},     {"triangle", 0x1000}, {"o", 0x2000},
      {"circle", 0x2000}, {"x", 0x4000},    {"cross", 0x4000}, {"sq", 0x8000},       {"square", 0x8000},
      {"X", 0},           {"Start", 0},     {"", 0},           {"cross ", 0},
  };
  for (const auto& [name, mask] : cases) EXPECT_EQ(buttonNamed(name), mask) << '"' << name << '"';
}

}  // namespace
}  // namespace psx::input::test

// The built prompt font draws every glyph the glyph table can answer.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <SDL2/SDL_gamecontroller.h>

#include <set>

#include "runtime/psx/input/glyphs.h"
#include "runtime/psx/input/pad_buttons.h"

namespace psx::input::test {
namespace {

class PromptFont : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(FT_Init_FreeType(&library), 0);
    ASSERT_EQ(FT_New_Face(library, PROMPT_FONT, 0, &face), 0) << PROMPT_FONT;
  }
  void TearDown() override {
    if (face) FT_Done_Face(face);
    FT_Done_FreeType(library);
  }
  // Points of the glyph's outline (composites loaded whole); 0 when it has none.
  int points(std::uint32_t codepoint) {
    const FT_UInt index = FT_Get_Char_Index(face, codepoint);
    if (index == 0 || FT_Load_Glyph(face, index, FT_LOAD_NO_SCALE) != 0) return 0;
    return face->glyph->format == FT_GLYPH_FORMAT_OUTLINE ? face->glyph->outline.n_points : 0;
  }

  FT_Library library = nullptr;
  FT_Face face = nullptr;
};

TEST_F(PromptFont, EveryPromptOfEveryFamilyHasAnOutline) {
  const int types[] = {-1,
                       SDL_CONTROLLER_TYPE_XBOXONE,
                       SDL_CONTROLLER_TYPE_PS3,
                       SDL_CONTROLLER_TYPE_PS4,
                       SDL_CONTROLLER_TYPE_PS5,
                       SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO};
  std::set<std::uint32_t> seen;
  for (int type : types) {
    GlyphSet set;
    if (type >= 0) set.noteGamepad(type);
    for (int bit = 0; bit < 16; ++bit) {
      const std::uint32_t codepoint = set.glyph(static_cast<std::uint16_t>(1u << bit));
      if (codepoint == 0) continue;
      seen.insert(codepoint);
      EXPECT_GT(points(codepoint), 0) << "family type " << type << " bit " << bit << " U+" << std::hex << codepoint;
    }
  }
  // Keyboard 14 (no L3, R3); Xbox 16; PS3 10 more (shoulders, triggers, start,
  // select, four faces); PS4 and PS5 2 more each; Nintendo 6 more (its faces are
  // the Xbox letters).
  EXPECT_EQ(seen.size(), 50u);
}

// A keyboard prompt is a key cap: DejaVu Sans's rounded square (U+25A2, two contours,
// placed unscaled at the origin) with the key's label scaled down inside it. So the
// glyph has the square's bounds and advance and two contours more than the bare label,
// and never reads as the plain letter of the text beside it.
TEST_F(PromptFont, KeyboardPromptsAreKeyCapsNotBareLetters) {
  FT_Face sans = nullptr;
  ASSERT_EQ(FT_New_Face(library, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0, &sans), 0);
  auto outline = [](FT_Face f, std::uint32_t codepoint, FT_BBox& box, FT_Pos& advance) {
    const FT_UInt index = FT_Get_Char_Index(f, codepoint);
    if (index == 0 || FT_Load_Glyph(f, index, FT_LOAD_NO_SCALE) != 0) return -1;
    FT_Outline_Get_CBox(&f->glyph->outline, &box);
    advance = f->glyph->advance.x;
    return int(f->glyph->outline.n_contours);
  };
  FT_BBox cap{}, label{}, prompt{};
  FT_Pos capAdvance = 0, advance = 0;
  ASSERT_EQ(outline(sans, 0x25A2, cap, capAdvance), 2);
  GlyphSet keyboard;  // starts on the keyboard family
  struct Key {
    std::uint16_t button;
    std::uint32_t codepoint;  // the prompt, from the keyboard binding
    char32_t label;           // what the key cap shows
  };
  const Key keys[] = {
      {button::cross, 0xFF2B, U'K'},      {button::circle, 0xFF2C, U'L'}, {button::start, 0x242E, U'\u21B5'},
      {button::up, 0x23F6, U'\u2191'},    {button::select, 0x2450, U'\u21E7'}, {button::l2, 0xFF11, U'1'},
  };
  for (const Key& k : keys) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << k.codepoint);
    EXPECT_EQ(keyboard.glyph(k.button), k.codepoint);
    EXPECT_GE(k.codepoint, 0x80u) << "a prompt codepoint is never ASCII";
    const int bare = outline(sans, std::uint32_t(k.label), label, advance);
    ASSERT_GT(bare, 0);
    ASSERT_EQ(outline(face, k.codepoint, prompt, advance), bare + 2);
    EXPECT_EQ(advance, capAdvance);
    EXPECT_NEAR(prompt.xMin, cap.xMin, 1);
    EXPECT_NEAR(prompt.xMax, cap.xMax, 1);
    EXPECT_NEAR(prompt.yMin, cap.yMin, 1);
    EXPECT_NEAR(prompt.yMax, cap.yMax, 1);
  }
  FT_Done_Face(sans);
}

TEST_F(PromptFont, KeyboardLettersAndDigitsAreAllThere) {
  for (std::uint32_t c = 0xFF21; c <= 0xFF3A; ++c) EXPECT_GT(points(c), 0) << std::hex << c;
  for (std::uint32_t c = 0xFF11; c <= 0xFF19; ++c) EXPECT_GT(points(c), 0) << std::hex << c;
}

}  // namespace
}  // namespace psx::input::test

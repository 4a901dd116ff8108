// The built prompt font draws every glyph the glyph table can answer.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <SDL2/SDL_gamecontroller.h>

#include <set>

#include "runtime/psx/input/glyphs.h"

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

TEST_F(PromptFont, KeyboardLettersAndDigitsAreAllThere) {
  for (std::uint32_t c = 0xFF21; c <= 0xFF3A; ++c) EXPECT_GT(points(c), 0) << std::hex << c;
  for (std::uint32_t c = 0xFF11; c <= 0xFF19; ++c) EXPECT_GT(points(c), 0) << std::hex << c;
}

}  // namespace
}  // namespace psx::input::test

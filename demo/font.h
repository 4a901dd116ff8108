/* The demo's font texture: 16 glyphs a row of 8x8 cells, 4 bits a texel. */
#ifndef DEMO_FONT_H
#define DEMO_FONT_H

#include "hw.h"

enum {
  FONT_COLUMNS = 16,
  FONT_TEXTURE_WIDTH = 128, /* texels */
  FONT_TEXTURE_HEIGHT = 24,
  FONT_TEXTURE_WORDS = FONT_TEXTURE_WIDTH * FONT_TEXTURE_HEIGHT / 8,
};

/* The glyph index of a character; unknown characters show as a space. */
u32 font_glyph(char c);
/* Fills FONT_TEXTURE_WORDS words of texels. */
void font_build(u32* texels);

#endif

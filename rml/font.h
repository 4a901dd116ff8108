// Text through FreeType (inside the layer): registered faces by family, weight and style,
// fallback faces for codepoints a face lacks, and glyph atlases drawn as textures. The
// first texels of every atlas page are opaque white, so untextured shapes and text share
// one texture and one draw.
#pragma once

#include <string_view>

#include "rml/core.h"

namespace Rml::font {

bool initialise();
void shutdown();

bool addFace(const String& path, bool fallback, FontWeight weight, int face_index);
bool addFace(Span<const byte> data, const String& family, Style style, FontWeight weight, bool fallback);

struct Metrics {
  float ascent = 0, descent = 0, line_height = 0;
};
struct Glyph {
  float advance = 0;
  int page = 0;
  int x = 0, y = 0, w = 0, h = 0;  // atlas texels
  int left = 0, top = 0;            // bitmap offset from the pen, y up
};

// A face at a pixel size, chosen by family (case-insensitive), nearest weight and style;
// 0 when no face is registered at all.
int handle(const String& family, int weight, Style style, int size_px);
Metrics metrics(int handle);
// The glyph for a codepoint from the handle's face, else from the first fallback face
// that has it, else the face's missing-glyph box.
const Glyph& glyph(int handle, char32_t codepoint);
float measure(int handle, std::string_view utf8);

constexpr int kPageSize = 1024;
// The page's texture through the render interface, made again when glyphs were added.
TextureHandle pageTexture(int page);
// Texture coordinate of a white texel of any page.
Vector2f whiteUv();
// Forgets every texture (the render interface is going away or changing).
void releaseTextures();

// Next codepoint of UTF-8 text at `pos`, advancing it; bad bytes read as U+FFFD.
char32_t nextCodepoint(std::string_view s, std::size_t& pos);
void appendUtf8(String& out, char32_t cp);

}  // namespace Rml::font

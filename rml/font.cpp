/*
 * Loads font faces into FreeType, resolves a family, weight, style and pixel size to a numbered
 * handle, and renders glyphs on demand into RGBA atlas pages that are turned into render textures.
 * A single process-wide engine holds all state, so initialise must run before any face is added
 * and shutdown frees textures, faces and the library together. Handles index the sized list, whose
 * glyph caches fill lazily; each rendered bitmap is packed onto the last page by a shelf packer
 * and marks that page dirty until pageTexture uploads it again.
 */
#include "rml/font.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

namespace Rml::font {
namespace {

struct Face {
  FT_Face face = nullptr;
  std::vector<byte> data;  // FreeType reads the face from these bytes
  String family;           // lower case
  int weight = 400;
  Style style = Style::Normal;
  bool fallback = false;
  // Size last passed to FreeType, so sizes shared on one FT_Face are only set again when they
  // change.
  int current_size = 0;
};

struct Sized {
  int face;  // index into faces
  int size;
  Metrics metrics;
  // Node-based map, so references handed out by glyph stay valid when later insertions rehash it.
  std::unordered_map<char32_t, Glyph> glyphs;
};

struct Page {
  std::vector<byte> rgba;
  // Shelf packer cursor: next free x on the current row, that row's top, and its tallest glyph so
  // far.
  int shelf_x = 0, shelf_y = 0, shelf_h = 0;
  bool dirty = true;
  TextureHandle texture = 0;
};

// Process-wide like the library itself: faces live from Initialise to Shutdown.
struct Engine {
  FT_Library library = nullptr;
  std::vector<std::unique_ptr<Face>> faces;
  std::vector<Sized> sized;  // handle = index + 1
  // Key is lower-cased family, weight, style as int and clamped size; the value is the handle.
  std::map<std::tuple<String, int, int, int>, int> handles;
  std::vector<Page> pages;
};
Engine* engine = nullptr;

String lower(String s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void newPage() {
  Page p;
  p.rgba.assign(std::size_t(kPageSize) * kPageSize * 4, 0);
  // Opaque white block for untextured shapes.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) std::fill_n(&p.rgba[(std::size_t(y) * kPageSize + std::size_t(x)) * 4], 4, byte(255));
  // Glyphs on the first row start right of the 4x4 white block, leaving a gap column.
  p.shelf_x = 6;
  p.shelf_h = 4;
  engine->pages.push_back(std::move(p));
}

bool place(int w, int h, int& page, int& x, int& y) {
  // Glyphs wider or taller than a page minus padding can never fit, so they get no bitmap.
  if (w > kPageSize - 2 || h > kPageSize - 2) return false;
  if (engine->pages.empty()) newPage();
  Page* p = &engine->pages.back();
  // Row full: open a new shelf below the tallest glyph of this one, with a one-pixel gap.
  if (p->shelf_x + w + 1 > kPageSize) {
    p->shelf_y += p->shelf_h + 1;
    p->shelf_x = 0;
    p->shelf_h = 0;
  }
  if (p->shelf_y + h + 1 > kPageSize) {
    newPage();
    p = &engine->pages.back();
    // A fresh page starts below its white block: y = 0 + 4 + 2 = 6, x = 0.
    p->shelf_y += p->shelf_h + 2;
    p->shelf_x = 0;
    p->shelf_h = 0;
  }
  page = int(engine->pages.size()) - 1;
  x = p->shelf_x;
  y = p->shelf_y;
  p->shelf_x += w + 1;
  p->shelf_h = std::max(p->shelf_h, h);
  return true;
}

bool registerFace(std::unique_ptr<Face> f, FT_Long index, FontWeight weight, const String& family, const String& what) {
  if (!engine) {
    Log::Message(Log::LT_ERROR, "font face " + what + " loaded before Initialise");
    return false;
  }
  // FreeType reads from f->data without copying, which is why the bytes are kept in the face.
  const FT_Error err = FT_New_Memory_Face(engine->library, f->data.data(), FT_Long(f->data.size()), index, &f->face);
  if (err) {
    Log::Message(Log::LT_ERROR, "font face " + what + " is not a face FreeType can read (error " + std::to_string(err) + ")");
    return false;
  }
  FT_Select_Charmap(f->face, FT_ENCODING_UNICODE);
  // Faces added from a file pass an empty family, so the family and style come from the face
  // itself; memory faces keep the given name and style.
  f->family = lower(family.empty() ? String(f->face->family_name ? f->face->family_name : "") : family);
  if (weight == FontWeight::Auto) f->weight = (f->face->style_flags & FT_STYLE_FLAG_BOLD) ? 700 : 400;
  else f->weight = int(weight);
  if (family.empty()) f->style = (f->face->style_flags & FT_STYLE_FLAG_ITALIC) ? Style::Italic : Style::Normal;
  engine->faces.push_back(std::move(f));
  return true;
}

void setSize(Face& f, int size) {
  if (f.current_size == size) return;
  FT_Set_Pixel_Sizes(f.face, 0, FT_UInt(size));
  f.current_size = size;
}

Glyph render(Face& f, int size, FT_UInt index) {
  setSize(f, size);
  Glyph g;
  // A failed load yields an empty glyph with zero advance.
  if (FT_Load_Glyph(f.face, index, FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL)) return g;
  const FT_GlyphSlot slot = f.face->glyph;
  g.advance = float(slot->advance.x) / 64.0f;
  const FT_Bitmap& bm = slot->bitmap;
  g.w = int(bm.width);
  g.h = int(bm.rows);
  g.left = slot->bitmap_left;
  g.top = slot->bitmap_top;
  // Only 8-bit grey bitmaps are copied; others, and empty ones such as a space, keep their advance
  // but draw nothing.
  if (g.w <= 0 || g.h <= 0 || bm.pixel_mode != FT_PIXEL_MODE_GRAY) {
    g.w = g.h = 0;
    return g;
  }
  if (!place(g.w, g.h, g.page, g.x, g.y)) {
    g.w = g.h = 0;
    return g;
  }
  Page& p = engine->pages[std::size_t(g.page)];
  for (int y = 0; y < g.h; ++y)
    for (int x = 0; x < g.w; ++x) {
      const byte a = bm.buffer[y * bm.pitch + x];
      // The coverage byte goes into all four channels, so colour and alpha both carry it.
      std::fill_n(&p.rgba[(std::size_t(g.y + y) * kPageSize + std::size_t(g.x + x)) * 4], 4, a);
    }
  p.dirty = true;
  return g;
}

}  // namespace

bool initialise() {
  if (engine) return true;
  auto e = std::make_unique<Engine>();
  if (FT_Init_FreeType(&e->library)) return false;
  // The engine is published only after FreeType starts, so a failed init leaves it null and a
  // later call can retry.
  engine = e.release();
  return true;
}

void shutdown() {
  if (!engine) return;
  // Textures go first while the render interface is still usable, then faces, then the library
  // that owns them.
  releaseTextures();
  for (auto& f : engine->faces) FT_Done_Face(f->face);
  FT_Done_FreeType(engine->library);
  delete engine;
  engine = nullptr;
}

bool addFace(const String& path, bool fallback, FontWeight weight, int face_index) {
  String bytes;
  if (!GetFileInterface() || !GetFileInterface()->LoadFile(path, bytes) || bytes.empty()) {
    Log::Message(Log::LT_ERROR, "cannot read font face " + path);
    return false;
  }
  auto f = std::make_unique<Face>();
  f->data.assign(bytes.begin(), bytes.end());
  f->fallback = fallback;
  return registerFace(std::move(f), face_index, weight, "", path);
}

bool addFace(Span<const byte> data, const String& family, Style style, FontWeight weight, bool fallback) {
  auto f = std::make_unique<Face>();
  f->data.assign(data.begin(), data.end());
  f->fallback = fallback;
  f->style = style;
  return registerFace(std::move(f), 0, weight, family.empty() ? String("unnamed") : family, "'" + family + "'");
}

int handle(const String& family, int weight, Style style, int size_px) {
  if (!engine || engine->faces.empty()) return 0;
  // Clamping happens before the cache lookup, so 0 and 1 share one handle.
  size_px = std::clamp(size_px, 1, 512);
  const String fam = lower(family);
  const auto key = std::make_tuple(fam, weight, int(style), size_px);
  if (auto it = engine->handles.find(key); it != engine->handles.end()) return it->second;
  int best = -1, best_score = 1 << 30;
  // Pass one only runs when no face has the requested family; since faces is non-empty it always
  // picks one.
  for (int pass = 0; pass < 2 && best < 0; ++pass) {
    for (std::size_t i = 0; i < engine->faces.size(); ++i) {
      const Face& f = *engine->faces[i];
      // First pass: the family asked for; second: any face (the first family loaded).
      if (pass == 0 && f.family != fam) continue;
      // Example: asking 700 Normal against faces 400 Normal and 700 Italic scores 300 and 1000, so
      // the 400 Normal face wins; in pass two earlier faces and non-fallback faces are strongly
      // preferred.
      const int score = std::abs(f.weight - weight) + (f.style == style ? 0 : 1000) + (pass == 1 ? int(i) * 2000 : 0) +
                        (f.fallback && pass == 1 ? 100000 : 0);
      if (score < best_score) best = int(i), best_score = score;
    }
  }
  Sized s;
  s.face = best;
  s.size = size_px;
  Face& f = *engine->faces[std::size_t(best)];
  setSize(f, size_px);
  const FT_Size_Metrics& m = f.face->size->metrics;
  // FreeType metrics are 26.6 fixed point, hence the division by 64; descent is made positive.
  s.metrics.ascent = float(m.ascender) / 64.0f;
  s.metrics.descent = -float(m.descender) / 64.0f;
  s.metrics.line_height = float(m.height) / 64.0f;
  engine->sized.push_back(std::move(s));
  // Handle is index + 1 so that 0 can mean no font.
  const int h = int(engine->sized.size());
  engine->handles[key] = h;
  return h;
}

Metrics metrics(int h) {
  if (!engine || h <= 0 || h > int(engine->sized.size())) return {};
  return engine->sized[std::size_t(h - 1)].metrics;
}

const Glyph& glyph(int h, char32_t cp) {
  static const Glyph none;
  if (!engine || h <= 0 || h > int(engine->sized.size())) return none;
  Sized& s = engine->sized[std::size_t(h - 1)];
  if (auto it = s.glyphs.find(cp); it != s.glyphs.end()) return it->second;
  Face* face = engine->faces[std::size_t(s.face)].get();
  FT_UInt index = FT_Get_Char_Index(face->face, FT_ULong(cp));
  // A codepoint missing from the chosen face is looked up in fallback faces in load order; if none
  // has it, glyph index 0 of the original face is rendered.
  if (!index) {
    for (auto& f : engine->faces) {
      if (!f->fallback || f.get() == face) continue;
      if (FT_UInt i = FT_Get_Char_Index(f->face, FT_ULong(cp))) {
        face = f.get();
        index = i;
        break;
      }
    }
  }
  // The result, even an empty one, is cached so the lookup runs once per codepoint and handle.
  return s.glyphs[cp] = render(*face, s.size, index);
}

float measure(int h, std::string_view text) {
  float w = 0;
  std::size_t pos = 0;
  while (pos < text.size()) w += glyph(h, nextCodepoint(text, pos)).advance;
  return w;
}

TextureHandle pageTexture(int page) {
  if (!engine) return 0;
  // Makes sure page 0 and its white block exist before any textured drawing.
  if (engine->pages.empty()) newPage();
  if (page < 0 || page >= int(engine->pages.size())) return 0;
  Page& p = engine->pages[std::size_t(page)];
  RenderInterface* ri = GetRenderInterface();
  if (!ri) return 0;
  if (p.dirty || !p.texture) {
    if (p.texture) ri->ReleaseTexture(p.texture);
    // The whole page is uploaded again whenever any glyph was added to it.
    p.texture = ri->GenerateTexture(Span<const byte>(p.rgba.data(), p.rgba.size()), Vector2i{kPageSize, kPageSize});
    p.dirty = false;
  }
  return p.texture;
}

// Centre of the 4x4 white block at the top-left of each page.
Vector2f whiteUv() { return {2.0f / kPageSize, 2.0f / kPageSize}; }

void releaseTextures() {
  if (!engine) return;
  RenderInterface* ri = GetRenderInterface();
  for (Page& p : engine->pages) {
    if (p.texture && ri) ri->ReleaseTexture(p.texture);
    p.texture = 0;
    // Marked dirty so the next pageTexture call creates the texture again.
    p.dirty = true;
  }
}

char32_t nextCodepoint(std::string_view s, std::size_t& pos) {
  const auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) {
    ++pos;
    return b;
  }
  // Lead byte decides the continuation count: 110xxxxx gives 1, 1110xxxx gives 2, 11110xxx gives
  // 3; anything else is invalid.
  const std::size_t n = (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : 0;
  // Invalid or truncated sequences yield U+FFFD and advance one byte, so decoding always
  // progresses.
  if (n == 0 || pos + n >= s.size()) {
    ++pos;
    return 0xFFFD;
  }
  // Example: lead 0xE2 with n = 2 keeps 0xE2 & 0x0F = 2 as the top bits.
  char32_t cp = b & (0x3F >> n);
  for (std::size_t i = 1; i <= n; ++i) {
    const auto c = static_cast<unsigned char>(s[pos + i]);
    if ((c & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  pos += n + 1;
  return cp;
}

void appendUtf8(String& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    // Example: U+00E9 becomes 0xC3 0xA9.
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

}  // namespace Rml::font

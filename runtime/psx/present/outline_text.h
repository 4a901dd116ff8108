// Outline text: a title's bitmap-font glyphs, once drawn, are re-drawn from
// signed-distance glyph fields built off the emulation thread from outline fonts.
// OutlineText lays out a field atlas and an index map for the title's fonts, sends
// one field job per drawn glyph to its worker thread and lands finished fields;
// the record renderer samples the atlas through the index map. Layout limits that
// a title's fonts break are fatal stops on channel "outline"; font and glyph
// problems are logged and leave the glyph to its bitmap.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/psx/present/outline_field.h"
#include "runtime/psx/record/frame_record.h"

namespace psx::input {
class GlyphSet;
}

namespace psx::present {

inline constexpr int kMaxOutlineFonts = 4;
inline constexpr int kMaxOutlineButtons = 4;
inline constexpr int kMaxFieldSide = 8192;
inline constexpr int kFieldAtlasWidth = 2048;
inline constexpr int kOutlineFieldScale = 4;
inline constexpr std::string_view kPromptFontAsset = "promptfont.ttf";

// One glyph cell of a font texture, in texels.
struct OutlineGlyph {
  std::uint16_t x = 0, y = 0, w = 0, h = 0;
  std::int32_t codepoint = 0;
  std::uint16_t face = 0;                 // 0 regular, 1 alternate
  std::uint16_t button = 0;               // pad button bit whose prompt this cell shows, or 0
  std::uint16_t nativeOnPlayStation = 0;  // 1: a PlayStation pad keeps the title's bitmap
};

// A title's bitmap font and the outline fonts that stand for it (read only).
struct OutlineFont {
  std::int32_t x = 0, y = 0;  // VRAM position, x in 16-bit words
  std::int32_t depth = 0;     // 0 4-bit, 1 8-bit, 2 15-bit texels
  std::span<const OutlineGlyph> glyphs{};
  std::string_view regularFont{};
  double weight = 0.0;  // "wght" axis value for the regular font; 0 keeps its default
  std::string_view alternateFont{};
  bool fitToMetrics = false;
  std::span<const std::int32_t> outlineIndices{};
  std::int32_t outlineGrow[2] = {0, 0};
};

// The title's classifier: which packets draw text of which font.
class OutlineGlyphs {
 public:
  virtual ~OutlineGlyphs() = default;
  // Bit 8 set when the packet draws text of a font, bits 0-7 that font's index.
  virtual std::optional<std::uint16_t> classify(std::uint32_t packetAddress) const = 0;
};

struct OutlineRegion {
  std::int32_t x = 0, y = 0, width = 0, height = 0, indexRow = 0;
  friend bool operator==(const OutlineRegion&, const OutlineRegion&) = default;
};

// What the record renderer samples. Index-map entry, 8 bytes per font texel at its
// place in the font's region: fill index, outline index, button slot (1-4, 0 none),
// 255 (covered), then the field x and y of the texel (u16 each, little-endian).
struct OutlineAtlas {
  std::int32_t fieldScale = kOutlineFieldScale;
  std::int32_t indexWidth = 0;  // texels; the map holds 2 RGBA8 texels per font texel
  std::int32_t indexHeight = 0;
  std::int32_t fieldWidth = kFieldAtlasWidth;
  std::int32_t fieldHeight = 0;
  std::array<OutlineRegion, kMaxOutlineFonts> regions{};
  std::array<std::uint16_t, kMaxOutlineButtons> buttons{};
  std::vector<std::uint8_t> fieldPixels;  // RGBA8, fieldWidth x fieldHeight
  std::vector<std::uint8_t> indexPixels;  // indexWidth x indexHeight x 8
  std::uint64_t revision = 0;
};

// One textured primitive drawn with a font, as far as marking needs it.
struct GlyphSample {
  bool windowInUse = false;  // either texture-window mask is non-zero
  bool sprite = false;
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;  // texel box, half-open
  std::int32_t pageX = 0, pageY = 0;                      // texture page, x in 16-bit words
};

// Marks every glyph of the font the sample may have drawn.
void markFontGlyphs(const OutlineFont& font, const GlyphSample& sample, std::vector<bool>& marks);

// The atlas's four button colours as 15-bit console colours, 0 where none.
std::array<std::uint32_t, kMaxOutlineButtons> buttonFaceColours(const OutlineAtlas& atlas,
                                                                const psx::input::GlyphSet& glyphs);

// Turns an asset name into a font file path on the emulation thread; empty when the
// asset is missing.
using FontLocator = std::function<std::string(std::string_view asset)>;

class OutlineText;

// Per committed frame: gives each textured primitive of the record the font the
// classifier names for its packet, marks the glyphs they sample, and runs the
// builder's step when any glyph was marked. Nothing happens without fonts or
// without a classifier.
void markGlyphs(std::span<const OutlineFont> fonts, const OutlineGlyphs* classifier, std::span<Entry> entries,
                OutlineText& text, std::span<const std::uint16_t> vram, const psx::input::GlyphSet& glyphs);

class OutlineText {
 public:
  // Starts the worker with the given field maker (FreeType's by default). A thread
  // that cannot start throws "thread constructor failed".
  explicit OutlineText(FontLocator locator, std::unique_ptr<FieldMaker> maker = nullptr);
  ~OutlineText();
  OutlineText(const OutlineText&) = delete;
  OutlineText& operator=(const OutlineText&) = delete;

  // The per-frame step: marks holds one bit set per font sized to its glyph count;
  // vram is the 1024 x 512 guest VRAM.
  void drew(std::span<const OutlineFont> fonts, std::span<const std::vector<bool>> marks,
            std::span<const std::uint16_t> vram, const psx::input::GlyphSet& glyphs);

  // Where the worker finds the fonts' files.
  const FontLocator& locator() const { return locator_; }

  // Null until the atlas's first revision.
  const OutlineAtlas* atlas() const { return atlas_.revision >= 1 ? &atlas_ : nullptr; }

 private:
  struct Tile {
    std::int32_t x = 0, y = 0;
  };
  struct BitmapGlyph {
    std::vector<std::uint16_t> texels;  // palette indices, w x h
    InkBox ink;
    bool outlined = false;
    friend bool operator==(const BitmapGlyph&, const BitmapGlyph&) = default;
  };
  struct LandedField {
    FieldKey key;
    std::vector<std::uint8_t> pixels;
  };
  struct FontState {
    std::vector<Tile> tiles;
    std::vector<bool> wanted;
    std::vector<BitmapGlyph> bitmaps;
    std::vector<std::int32_t> codepoints;
    std::vector<std::optional<FieldKey>> asked;
    std::vector<std::optional<LandedField>> landed;
  };
  struct FontShape {
    std::int32_t x = 0, y = 0, depth = 0;
    std::vector<std::array<std::uint16_t, 4>> cells;
    friend bool operator==(const FontShape&, const FontShape&) = default;
  };

  bool laidOut(std::span<const OutlineFont> fonts) const;
  void layout(std::span<const OutlineFont> fonts);
  bool land(std::span<const OutlineFont> fonts);
  void draw(const OutlineFont& font, std::size_t index);
  void place(const OutlineFont& font, std::size_t index, std::size_t glyph, const LandedField& field);
  std::optional<FieldKey> currentKey(const OutlineFont& font, std::size_t index, std::size_t glyph) const;
  static void readBitmap(const OutlineFont& font, const OutlineGlyph& glyph, std::span<const std::uint16_t> vram,
                         BitmapGlyph& out);
  void work();

  FontLocator locator_;
  std::vector<FontShape> shapes_;
  std::vector<FontState> fonts_;
  OutlineAtlas atlas_;
  BitmapGlyph scratch_;
  std::uint64_t generation_ = 0;
  std::uint64_t landedSinceLine_ = 0;
  std::uint64_t askedSinceLine_ = 0;

  // Shared with the worker under mutex_.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<FieldJob> queue_;
  std::vector<FieldResult> results_;
  std::exception_ptr failure_;
  bool stop_ = false;

  std::unique_ptr<FieldMaker> maker_;  // the worker's alone once it runs
  std::thread worker_;
};

}  // namespace psx::present

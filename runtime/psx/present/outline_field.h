// Glyph fields for outline text: the jobs the emulation thread sends to the
// worker, and the worker's field maker. A field is 4 field pixels per cell texel;
// the signed distance to the glyph's outline goes into R, G and B (0.5 on the
// edge, inside above it, 4 field pixels across the whole range) and, for glyphs
// whose bitmap has an outline, the same field shifted right and down by the
// outline grow into A.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace psx::present {

// Ink bounds in cell texels, half-open.
struct InkBox {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool empty() const { return left >= right || top >= bottom; }
  friend bool operator==(const InkBox&, const InkBox&) = default;
};

enum class FieldSource : std::uint8_t { regular = 0, alternate = 1, prompt = 2 };

// A field is valid for a glyph only while its key equals the glyph's current key.
struct FieldKey {
  std::int32_t codepoint = 0;
  FieldSource source = FieldSource::regular;
  InkBox ink;
  bool outlined = false;
  friend bool operator==(const FieldKey&, const FieldKey&) = default;
};

struct FieldJob {
  std::uint64_t generation = 0;
  std::uint64_t font = 0;
  std::uint64_t glyph = 0;
  FieldKey key;
  std::string fontAsset;
  std::string fontPath;  // resolved on the emulation thread; empty when missing
  double weight = 0.0;   // 0 unless the regular font
  bool fitToMetrics = false;
  std::int32_t outlineGrow[2] = {0, 0};
  std::int32_t cellX = 0, cellY = 0, cellW = 0, cellH = 0;
};

struct FieldResult {
  std::uint64_t generation = 0;
  std::uint64_t font = 0;
  std::uint64_t glyph = 0;
  FieldKey key;
  std::vector<std::uint8_t> pixels;  // 4w x 4h RGBA8, empty when the glyph has no outline
};

// Runs on the worker thread only.
class FieldMaker {
 public:
  virtual ~FieldMaker() = default;
  // The field pixels, or empty when the glyph keeps its bitmap.
  virtual std::vector<std::uint8_t> make(const FieldJob& job) = 0;
};

// A glyph outline in em units, y up, its curves flattened into closed polygons.
struct GlyphShape {
  struct Point {
    double x = 0, y = 0;
  };
  std::vector<std::vector<Point>> contours;
};

// The font's ascender and descender in em units, when it states them.
struct FontMetrics {
  double ascender = 0, descender = 0;
};

// Where the shape goes inside the field tile (field pixels, y up from the tile
// bottom) and which pixels are generated.
struct FieldPlacement {
  double scaleX = 0, scaleY = 0;
  double x = 0, bottom = 0;  // the shape bounds' left-bottom corner
  double range = 0;          // distance range in shape units
  std::int32_t regionLeft = 0, regionBottom = 0, regionRight = 0, regionTop = 0;  // half-open
  std::int32_t growX = 0, growY = 0;
};

struct ShapeBounds {
  double left = 0, bottom = 0, right = 0, top = 0;
};
std::optional<ShapeBounds> shapeBounds(const GlyphShape& shape);

// Null when the outline is degenerate (zero width or height).
std::optional<FieldPlacement> placeField(const ShapeBounds& bounds, const FieldJob& job,
                                         std::optional<FontMetrics> metrics);

// The 4w x 4h RGBA8 tile, rows top-down.
std::vector<std::uint8_t> renderField(const GlyphShape& shape, const ShapeBounds& bounds,
                                      const FieldPlacement& place, const FieldJob& job);

// The field maker over FreeType: fonts are loaded once per (path, weight) and
// kept, failures included, for the maker's life.
class FreeTypeFieldMaker : public FieldMaker {
 public:
  FreeTypeFieldMaker();
  ~FreeTypeFieldMaker() override;
  FreeTypeFieldMaker(const FreeTypeFieldMaker&) = delete;
  FreeTypeFieldMaker& operator=(const FreeTypeFieldMaker&) = delete;

  std::vector<std::uint8_t> make(const FieldJob& job) override;

 private:
  struct Face;
  Face* face(const FieldJob& job);

  void* library_ = nullptr;  // FT_Library
  std::map<std::pair<std::string, double>, std::unique_ptr<Face>> faces_;
};

}  // namespace psx::present

// Glyph fields: where a shape is placed in its tile, the distance values written
// for hand-measured shapes, and the FreeType maker on a Debian font.
#include "runtime/psx/present/outline_field.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace psx::present {
namespace {

constexpr const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

FieldJob cellJob(int w, int h, InkBox ink, bool outlined = false, int growX = 0, int growY = 0, bool fit = false) {
  FieldJob job;
  job.cellW = w;
  job.cellH = h;
  job.key.ink = ink;
  job.key.outlined = outlined;
  job.outlineGrow[0] = growX;
  job.outlineGrow[1] = growY;
  job.fitToMetrics = fit;
  return job;
}

GlyphShape square(double l, double b, double r, double t) {
  return GlyphShape{{{{l, b}, {r, b}, {r, t}, {l, t}}}};
}

// The byte at field pixel (px, py), y up from the tile bottom.
int at(const std::vector<std::uint8_t>& tile, int wf, int hf, int px, int py, int channel = 0) {
  return tile[(std::size_t(hf - 1 - py) * wf + px) * 4 + channel];
}

TEST(OutlineField, PlacementTable) {
  struct Case {
    const char* name;
    FieldJob job;
    ShapeBounds bounds;
    std::optional<FontMetrics> metrics;
    double scaleX, scaleY, x, bottom, range;
    int left, bottom_, right, top, growX, growY;
  };
  const Case cases[] = {
      // ink 4..28 x 4..28 field pixels; 0.5 x 1 em shape.
      {"plain", cellJob(8, 8, {1, 1, 7, 7}), {0, 0, 0.5, 1}, {}, 48, 24, 4, 4, 4.0 / 24, 0, 0, 32, 32, 0, 0},
      // A one-texel ink box still has a scale: 4 field pixels.
      {"one texel", cellJob(8, 8, {3, 2, 4, 3}), {0, 0, 1, 1}, {}, 4, 4, 12, 20, 1, 7, 15, 21, 29, 0, 0},
      // An outlined bitmap grows the region right by 4 and down by 4 pixels.
      {"outlined", cellJob(16, 16, {2, 2, 10, 10}, true, 1, 1), {0, 0, 1, 1}, {}, 32, 32, 8, 24, 4.0 / 32, 3, 15,
       49, 61, 4, -4},
      // Fitting by the metrics: m = 64 / (0.8 + 0.2) = 64 caps at the right limit 32 / 0.5.
      {"fit by metrics", cellJob(8, 16, {2, 4, 6, 12}, false, 0, 0, true), {0, 0, 0.5, 0.5}, FontMetrics{0.8, -0.2},
       64, 64, 0, 16, 4.0 / 64, 0, 11, 32, 53, 0, 0},
      // No metrics: m is scale x (32), so the shape keeps 32 and is centred: (8 + 24 - 16) / 2.
      {"fit, no metrics", cellJob(8, 16, {2, 4, 6, 12}, false, 0, 0, true), {0, 0, 0.5, 0.5}, {}, 32, 64, 8, 16,
       4.0 / 32, 3, 11, 29, 53, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<FieldPlacement> p = placeField(c.bounds, c.job, c.metrics);
    ASSERT_TRUE(p);
    EXPECT_DOUBLE_EQ(p->scaleX, c.scaleX);
    EXPECT_DOUBLE_EQ(p->scaleY, c.scaleY);
    EXPECT_DOUBLE_EQ(p->x, c.x);
    EXPECT_DOUBLE_EQ(p->bottom, c.bottom);
    EXPECT_DOUBLE_EQ(p->range, c.range);
    EXPECT_EQ(p->regionLeft, c.left);
    EXPECT_EQ(p->regionBottom, c.bottom_);
    EXPECT_EQ(p->regionRight, c.right);
    EXPECT_EQ(p->regionTop, c.top);
    EXPECT_EQ(p->growX, c.growX);
    EXPECT_EQ(p->growY, c.growY);
  }
}

TEST(OutlineField, DegenerateOutlineIsRefused) {
  const FieldJob job = cellJob(8, 8, {1, 1, 7, 7});
  EXPECT_FALSE(placeField({0.2, 0, 0.2, 1}, job, {}));  // zero width
  EXPECT_FALSE(placeField({0, 0.5, 1, 0.5}, job, {}));  // zero height
}

TEST(OutlineField, SquareDistancesByHand) {
  // A unit square on a 4x4 cell with ink 1..3: 8 field pixels per em both ways, the
  // square covers pixels 4..12, and the range is 4 pixels: value = 0.5 + d / 4.
  const GlyphShape shape = square(0, 0, 1, 1);
  const FieldJob job = cellJob(4, 4, {1, 1, 3, 3});
  const ShapeBounds bounds{0, 0, 1, 1};
  const FieldPlacement place = *placeField(bounds, job, {});
  const std::vector<std::uint8_t> tile = renderField(shape, bounds, place, job);
  ASSERT_EQ(tile.size(), 16u * 16 * 4);
  struct Case {
    int px, py, value;
  };
  const Case cases[] = {
      {4, 4, 160},    // half a pixel inside: 0.625 * 256
      {3, 4, 96},     // half a pixel outside: 0.375 * 256
      {8, 8, 255},    // 3.5 pixels inside: 1.375, clamped
      {2, 6, 32},     // 1.5 pixels outside: 0.125
      {0, 0, 0},      // far outside
      {11, 11, 160},  // the opposite corner, half a pixel inside
      {12, 11, 96},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.px << "," << c.py);
    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(at(tile, 16, 16, c.px, c.py, ch), c.value);
    EXPECT_EQ(at(tile, 16, 16, c.px, c.py, 3), 0);  // no outline band
  }
}

TEST(OutlineField, OutlineBandIsTheFieldShiftedRightAndDown) {
  // Grow (1, 1): alpha at (px, py) is the value 4 pixels left and 4 pixels up.
  const GlyphShape shape = square(0, 0, 1, 1);
  const FieldJob job = cellJob(4, 4, {1, 1, 3, 3}, true, 1, 1);
  const ShapeBounds bounds{0, 0, 1, 1};
  const FieldPlacement place = *placeField(bounds, job, {});
  const std::vector<std::uint8_t> tile = renderField(shape, bounds, place, job);
  EXPECT_EQ(at(tile, 16, 16, 8, 0, 3), 160);   // from (4, 4)
  EXPECT_EQ(at(tile, 16, 16, 7, 0, 3), 96);    // from (3, 4)
  EXPECT_EQ(at(tile, 16, 16, 15, 7, 3), 160);  // from (11, 11)
  EXPECT_EQ(at(tile, 16, 16, 3, 4, 3), 0);     // from (-1, 8): outside the region
  EXPECT_EQ(at(tile, 16, 16, 4, 4, 0), 160);   // the field itself is unshifted
}

TEST(OutlineField, OverlappingContoursFillByNonZeroRule) {
  // Two squares of the same winding overlapping on x 0.5..1: an even-odd fill would
  // leave a hole there. 16 pixels per em both ways.
  GlyphShape shape = square(0, 0, 1, 1);
  shape.contours.push_back(square(0.5, 0, 1.5, 1).contours[0]);
  const FieldJob job = cellJob(6, 4, {0, 0, 6, 4});
  const ShapeBounds bounds = *shapeBounds(shape);
  const FieldPlacement place = *placeField(bounds, job, {});
  const std::vector<std::uint8_t> tile = renderField(shape, bounds, place, job);
  EXPECT_GE(at(tile, 24, 16, 12, 8), 128);  // x 0.78 em: in both squares
  EXPECT_GE(at(tile, 24, 16, 20, 8), 128);  // x 1.28 em: in the second only
  EXPECT_GE(at(tile, 24, 16, 4, 8), 128);   // x 0.28 em: in the first only
}

bool dejaVuPresent() { return std::filesystem::exists(kDejaVu); }

TEST(OutlineField, DejaVuCapitalIHasItsTopEdgeWhereTheInkBoxSays) {
  ASSERT_TRUE(dejaVuPresent()) << "scripts/setup installs fonts-dejavu-core";
  // 'I' is a plain rectangle; its ink box is 2 x 8 texels at (3, 0) in an 8x8 cell:
  // 8 x 32 field pixels from x 12, y 0 to 32. It is taller than wide, so the range
  // follows the vertical scale: half a pixel below the top edge reads 0.625.
  FreeTypeFieldMaker maker;
  FieldJob job = cellJob(8, 8, {3, 0, 5, 8});
  job.key.codepoint = 'I';
  job.fontPath = kDejaVu;
  job.fontAsset = "DejaVuSans.ttf";
  const std::vector<std::uint8_t> tile = maker.make(job);
  ASSERT_EQ(tile.size(), 32u * 32 * 4);
  EXPECT_EQ(at(tile, 32, 32, 16, 31), 160);  // top row, middle of the stem
  EXPECT_GE(at(tile, 32, 32, 16, 0), 128);   // bottom row, still inside
  EXPECT_GE(at(tile, 32, 32, 12, 16), 128);  // first column of the ink box
  EXPECT_LT(at(tile, 32, 32, 11, 16), 128);  // just left of it
  EXPECT_GE(at(tile, 32, 32, 19, 16), 128);  // last column
  EXPECT_LT(at(tile, 32, 32, 20, 16), 128);  // just right of it
  EXPECT_EQ(at(tile, 32, 32, 0, 16), 0);     // far left
}

TEST(OutlineField, DejaVuCapitalOHasAHole) {
  ASSERT_TRUE(dejaVuPresent());
  FreeTypeFieldMaker maker;
  FieldJob job = cellJob(8, 8, {0, 0, 8, 8});
  job.key.codepoint = 'O';
  job.fontPath = kDejaVu;
  const std::vector<std::uint8_t> tile = maker.make(job);
  ASSERT_EQ(tile.size(), 32u * 32 * 4);
  EXPECT_LT(at(tile, 32, 32, 16, 16), 128);  // the counter
  EXPECT_GE(at(tile, 32, 32, 1, 16), 128);   // the left bowl, on the ink box's left edge
  EXPECT_GE(at(tile, 32, 32, 16, 30), 128);  // the top of the ring
}

TEST(OutlineField, FontProblemsLeaveTheBitmap) {
  ASSERT_TRUE(dejaVuPresent());
  test::TempDir dir("outline-field");
  const std::filesystem::path junk = dir.file("junk.ttf");
  std::ofstream(junk) << "not a font at all";

  struct Case {
    const char* name;
    std::string path;
    std::int32_t codepoint;
    double weight;
    bool pixels;
    const char* message;
  };
  const Case cases[] = {
      {"missing", "", 'A', 0, false, "no outline for the glyph at (16, 8) (U+0041); it draws its bitmap"},
      {"rejected", junk.string(), 'A', 0, false, "font face.ttf present but FreeType rejected it"},
      {"not in the font", kDejaVu, 0x10FFFD, 0, false, "no outline for the glyph at (16, 8) (U+10FFFD)"},
      {"no contours", kDejaVu, ' ', 0, false, "no outline for the glyph at (16, 8) (U+0020)"},
      {"no weight axis", kDejaVu, 'A', 700, true, "font face.ttf has no weight axis to set to 700"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    FreeTypeFieldMaker maker;
    FieldJob job = cellJob(8, 8, {0, 0, 8, 8});
    job.cellX = 16;
    job.cellY = 8;
    job.key.codepoint = c.codepoint;
    job.fontAsset = "face.ttf";
    job.fontPath = c.path;
    job.weight = c.weight;
    EXPECT_EQ(maker.make(job).empty(), !c.pixels);
    EXPECT_TRUE(log.contains(ostrel::Level::error, c.message)) << log.all();
  }
}

TEST(OutlineField, AFailedFontStaysCachedAsMissing) {
  test::TempDir dir("outline-field");
  const std::filesystem::path junk = dir.file("junk.ttf");
  std::ofstream(junk) << "junk";
  test::LogCapture log;
  FreeTypeFieldMaker maker;
  FieldJob job = cellJob(8, 8, {0, 0, 8, 8});
  job.key.codepoint = 'A';
  job.fontAsset = "junk.ttf";
  job.fontPath = junk.string();
  maker.make(job);
  job.key.codepoint = 'B';
  maker.make(job);
  EXPECT_EQ(log.count("present but FreeType rejected it"), 1);
  EXPECT_EQ(log.count("no outline for the glyph"), 2);
}

TEST(OutlineField, TheWeightAxisIsFoundByItsTag) {
  // The test font's 'A' is two bars, 0-0.3 and 0.7-1 em, whose inner edges move 0.15
  // em inwards at weight 900; its "wght" axis is named "Heaviness". On an 8x8 cell
  // the em is 32 field pixels and the range 0.125 em. Pixel 12's centre lies at
  // 0.390625 em: 0.090625 em right of the regular bar (0.5 - 0.725: clamped to 0)
  // and 0.059375 em inside the bold one (0.5 + 0.475 = 0.975: 249).
  struct Case {
    double weight;
    int value;
  };
  for (const Case& c : {Case{0, 0}, Case{400, 0}, Case{900, 249}}) {
    SCOPED_TRACE(c.weight);
    test::LogCapture log;
    FreeTypeFieldMaker maker;
    FieldJob job = cellJob(8, 8, {0, 0, 8, 8});
    job.key.codepoint = 'A';
    job.fontAsset = "weight.ttf";
    job.fontPath = OUTLINE_WEIGHT_FONT;
    job.weight = c.weight;
    const std::vector<std::uint8_t> tile = maker.make(job);
    ASSERT_EQ(tile.size(), 32u * 32 * 4);
    EXPECT_EQ(at(tile, 32, 32, 12, 16), c.value);
    EXPECT_FALSE(log.contains(ostrel::Level::error, "weight")) << log.all();
  }
}

}  // namespace
}  // namespace psx::present

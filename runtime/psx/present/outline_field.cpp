/*
 * Turns a font glyph's outline into a signed distance field tile for one text cell. make() gets
 * the face from a cache keyed by font path and weight, loads the glyph unscaled and flattens its
 * curves into polygons in em units through the Flattener callbacks. shapeBounds, placeField and
 * renderField then fit the shape into the cell's ink box at four times the cell size and store,
 * per pixel of a margin region, the distance to the polygon as a byte. Each failure logs and
 * returns an empty vector, leaving the glyph to its bitmap.
 */
#include "runtime/psx/present/outline_field.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_MULTIPLE_MASTERS_H

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "ostrel/log.h"

namespace psx::present {
namespace {

constexpr std::string_view kChannel = "outline";

// Signed distance from q to the shape, positive inside (non-zero winding).
double signedDistance(const GlyphShape& shape, double qx, double qy) {
  // Takes the nearest distance over every edge, each contour closed from last point to first, and
  // a winding number from edges crossing the horizontal line to q's right; the half-open y tests
  // count a shared vertex once. Example: q at a unit square's centre gives +0.5.
  double best = std::numeric_limits<double>::infinity();
  int winding = 0;
  for (const auto& contour : shape.contours) {
    const std::size_t n = contour.size();
    for (std::size_t i = 0; i < n; ++i) {
      const GlyphShape::Point a = contour[i];
      const GlyphShape::Point b = contour[(i + 1) % n];
      const double ex = b.x - a.x, ey = b.y - a.y;
      const double wx = qx - a.x, wy = qy - a.y;
      const double len2 = ex * ex + ey * ey;
      // A zero-length edge measures to its start.
      const double t = len2 > 0 ? std::clamp((wx * ex + wy * ey) / len2, 0.0, 1.0) : 0.0;
      const double dx = wx - t * ex, dy = wy - t * ey;
      best = std::min(best, dx * dx + dy * dy);
      const double cross = ex * wy - ey * wx;
      if (a.y <= qy && b.y > qy && cross > 0) ++winding;
      if (b.y <= qy && a.y > qy && cross < 0) --winding;
    }
  }
  const double d = std::sqrt(best);
  return winding != 0 ? d : -d;
}

// Truncates v × 256 and clamps, so 0.5, the outline itself, becomes 128.
std::uint8_t toByte(double v) { return static_cast<std::uint8_t>(std::clamp(v * 256.0, 0.0, 255.0)); }

// Curves are flattened into this many segments each.
constexpr int kConicSteps = 8;
constexpr int kCubicSteps = 12;

struct Flattener {
  GlyphShape shape;
  double unit = 1;  // font units per em
  GlyphShape::Point last;

  // Glyphs load unscaled, so font units are divided by units per em.
  GlyphShape::Point at(const FT_Vector* v) const { return {v->x / unit, v->y / unit}; }
  void add(GlyphShape::Point p) {
    shape.contours.back().push_back(p);
    last = p;
  }
};

// Contours are left open here; signedDistance wraps from the last point to the first. Returning 0
// lets decomposition go on.
int moveTo(const FT_Vector* to, void* user) {
  auto* f = static_cast<Flattener*>(user);
  f->shape.contours.emplace_back();
  f->add(f->at(to));
  return 0;
}
int lineTo(const FT_Vector* to, void* user) {
  auto* f = static_cast<Flattener*>(user);
  f->add(f->at(to));
  return 0;
}
int conicTo(const FT_Vector* control, const FT_Vector* to, void* user) {
  auto* f = static_cast<Flattener*>(user);
  const GlyphShape::Point p0 = f->last, p1 = f->at(control), p2 = f->at(to);
  // Starts at i = 1 because the curve's start is already the last point; the final step lands on
  // the end point.
  for (int i = 1; i <= kConicSteps; ++i) {
    const double t = double(i) / kConicSteps, s = 1 - t;
    f->add({s * s * p0.x + 2 * s * t * p1.x + t * t * p2.x, s * s * p0.y + 2 * s * t * p1.y + t * t * p2.y});
  }
  return 0;
}
int cubicTo(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
  auto* f = static_cast<Flattener*>(user);
  const GlyphShape::Point p0 = f->last, p1 = f->at(c1), p2 = f->at(c2), p3 = f->at(to);
  for (int i = 1; i <= kCubicSteps; ++i) {
    const double t = double(i) / kCubicSteps, s = 1 - t;
    const double a = s * s * s, b = 3 * s * s * t, c = 3 * s * t * t, d = t * t * t;
    f->add({a * p0.x + b * p1.x + c * p2.x + d * p3.x, a * p0.y + b * p1.y + c * p2.y + d * p3.y});
  }
  return 0;
}

void noOutline(const FieldJob& job) {
  ostrel::error(kChannel, "no outline for the glyph at ({}, {}) (U+{:04X}); it draws its bitmap", job.cellX,
                job.cellY, job.key.codepoint);
}

}  // namespace

// None when there are no points; y grows upward, so bottom is the smallest y.
std::optional<ShapeBounds> shapeBounds(const GlyphShape& shape) {
  std::optional<ShapeBounds> b;
  for (const auto& contour : shape.contours) {
    for (const auto& p : contour) {
      if (!b) b = ShapeBounds{p.x, p.y, p.x, p.y};
      b->left = std::min(b->left, p.x);
      b->right = std::max(b->right, p.x);
      b->bottom = std::min(b->bottom, p.y);
      b->top = std::max(b->top, p.y);
    }
  }
  return b;
}

std::optional<FieldPlacement> placeField(const ShapeBounds& bounds, const FieldJob& job,
                                         std::optional<FontMetrics> metrics) {
  const double bw = bounds.right - bounds.left, bh = bounds.top - bounds.bottom;
  // A zero, negative or NaN size cannot be fitted.
  if (!(bw > 0) || !(bh > 0)) return std::nullopt;
  const InkBox& ink = job.key.ink;
  const std::int32_t wf = 4 * job.cellW, hf = 4 * job.cellH;
  const double inkL = 4.0 * ink.left, inkR = 4.0 * ink.right;
  // Ink top and bottom count down from the cell's top, so they are flipped into the field's upward
  // y.
  const double inkB = 4.0 * (job.cellH - ink.bottom), inkT = 4.0 * (job.cellH - ink.top);
  FieldPlacement p;
  p.growX = job.key.outlined ? 4 * job.outlineGrow[0] : 0;
  // y is negated for the upward axis; unoutlined glyphs get no offset.
  p.growY = job.key.outlined ? -4 * job.outlineGrow[1] : 0;
  p.scaleX = (inkR - inkL) / bw;
  p.scaleY = (inkT - inkB) / bh;
  // The shape may reach past the ink to the field's right edge, less a rightward grow so the
  // shifted copy still fits.
  const double rightLimit = std::max(inkR, double(std::min(wf - p.growX, wf)));
  if (job.fitToMetrics) {
    // m fits ascender to descender into the field height; the horizontal scale is the larger of m
    // and the ink fit, capped by the vertical scale and by rightLimit, and the shape is centred on
    // the ink.
    const double m = metrics && metrics->ascender > metrics->descender
                         ? hf / (metrics->ascender - metrics->descender)
                         : p.scaleX;
    p.scaleX = std::min({rightLimit / bw, p.scaleY, std::max(m, p.scaleX)});
    p.x = (inkL + inkR - bw * p.scaleX) / 2;
    p.x = std::max(0.0, std::min(p.x, rightLimit - bw * p.scaleX));
  } else {
    p.x = inkL;
  }
  p.bottom = inkB;
  // Four field pixels in shape units, on the axis with fewer pixels per unit.
  p.range = 4.0 / std::min(p.scaleX, p.scaleY);
  // Placed shape and ink plus grow, with a 5-pixel margin; max(..., 5) - 5 keeps left and bottom
  // at 0 or more.
  p.regionLeft = static_cast<std::int32_t>(std::floor(std::max(std::min(p.x, inkL) + std::min(p.growX, 0), 5.0) - 5));
  p.regionBottom = static_cast<std::int32_t>(std::max(inkB + std::min(p.growY, 0), 5.0) - 5);
  p.regionRight = std::min<std::int32_t>(
      wf, static_cast<std::int32_t>(std::floor(std::max(p.x + bw * p.scaleX, inkR))) + std::max(p.growX, 0) + 5);
  p.regionTop = std::min<std::int32_t>(hf, static_cast<std::int32_t>(inkT) + std::max(p.growY, 0) + 5);
  return p;
}

std::vector<std::uint8_t> renderField(const GlyphShape& shape, const ShapeBounds& bounds,
                                      const FieldPlacement& place, const FieldJob& job) {
  const std::int32_t wf = 4 * job.cellW, hf = 4 * job.cellH;
  std::vector<std::uint8_t> tile(std::size_t(wf) * hf * 4, 0);
  const std::int32_t l = std::max(place.regionLeft, 0), b = std::max(place.regionBottom, 0);
  const std::int32_t r = std::min(place.regionRight, wf), t = std::min(place.regionTop, hf);
  // An empty region leaves the tile all zero.
  if (l >= r || b >= t) return tile;
  const std::int32_t rw = r - l;
  std::vector<double> value(std::size_t(rw) * (t - b));
  for (std::int32_t py = b; py < t; ++py) {
    for (std::int32_t px = l; px < r; ++px) {
      const double sx = (px + 0.5 - place.x) / place.scaleX + bounds.left;
      const double sy = (py + 0.5 - place.bottom) / place.scaleY + bounds.bottom;
      // Centres the outline at 0.5, so bytes cover 2 field pixels each way. Example: at 40 pixels
      // per em the range is 0.1 em; 1 pixel inside is 0.025 em, stored as 0.75, byte 192.
      value[std::size_t(py - b) * rw + (px - l)] = signedDistance(shape, sx, sy) / place.range + 0.5;
    }
  }
  for (std::int32_t py = b; py < t; ++py) {
    // Tile rows run from the top, so field row py lands in row hf - 1 - py.
    std::uint8_t* row = tile.data() + std::size_t(hf - 1 - py) * wf * 4;
    for (std::int32_t px = l; px < r; ++px) {
      std::uint8_t* out = row + std::size_t(px) * 4;
      out[0] = out[1] = out[2] = toByte(value[std::size_t(py - b) * rw + (px - l)]);
      if (!job.key.outlined) continue;
      // Alpha is the same field read grow pixels back, a shifted copy for the outline; it stays 0
      // where the source leaves the region.
      const std::int32_t sx = px - place.growX, sy = py - place.growY;
      if (sx >= l && sx < r && sy >= b && sy < t) out[3] = toByte(value[std::size_t(sy - b) * rw + (sx - l)]);
    }
  }
  return tile;
}

struct FreeTypeFieldMaker::Face {
  FT_Face face = nullptr;
  ~Face() {
    if (face) FT_Done_Face(face);
  }
};

FreeTypeFieldMaker::FreeTypeFieldMaker() {
  FT_Library library = nullptr;
  // library_ holds the handle untyped and is cast back at each use.
  if (FT_Init_FreeType(&library) != 0) throw std::runtime_error("FreeType did not initialise");
  library_ = library;
}

FreeTypeFieldMaker::~FreeTypeFieldMaker() {
  // Faces are released before the library that created them.
  faces_.clear();
  FT_Done_FreeType(static_cast<FT_Library>(library_));
}

FreeTypeFieldMaker::Face* FreeTypeFieldMaker::face(const FieldJob& job) {
  // A failed load keeps its entry with a null face, so later jobs with that key return null
  // without loading or logging again.
  auto [it, fresh] = faces_.try_emplace({job.fontPath, job.weight});
  if (fresh) {
    it->second = std::make_unique<Face>();
    // An empty path gives no face and logs nothing here.
    if (job.fontPath.empty()) return nullptr;
    FT_Face face = nullptr;
    if (FT_New_Face(static_cast<FT_Library>(library_), job.fontPath.c_str(), 0, &face) != 0 || !FT_IS_SCALABLE(face)) {
      if (face) FT_Done_Face(face);
      ostrel::error(kChannel, "font {} present but FreeType rejected it", job.fontAsset);
      return nullptr;
    }
    it->second->face = face;
    if (job.weight != 0) {
      FT_MM_Var* mm = nullptr;
      bool set = false;
      if (FT_HAS_MULTIPLE_MASTERS(face) && FT_Get_MM_Var(face, &mm) == 0) {
        // Other axes keep their defaults; the weight goes in as 16.16 fixed point, so 700 becomes
        // 700 × 65536.
        std::vector<FT_Fixed> coords(mm->num_axis);
        for (FT_UInt i = 0; i < mm->num_axis; ++i) coords[i] = mm->axis[i].def;
        for (FT_UInt i = 0; i < mm->num_axis; ++i) {
          if (mm->axis[i].tag == FT_MAKE_TAG('w', 'g', 'h', 't')) {
            coords[i] = static_cast<FT_Fixed>(std::lround(job.weight * 65536.0));
            set = FT_Set_Var_Design_Coordinates(face, mm->num_axis, coords.data()) == 0;
          }
        }
        FT_Done_MM_Var(static_cast<FT_Library>(library_), mm);
      }
      // The face is still used, at its default design.
      if (!set) ostrel::error(kChannel, "font {} has no weight axis to set to {}", job.fontAsset, job.weight);
    }
  }
  return it->second->face ? it->second.get() : nullptr;
}

std::vector<std::uint8_t> FreeTypeFieldMaker::make(const FieldJob& job) {
  Face* f = face(job);
  // Index 0 is the missing glyph; without a face it stays 0.
  const FT_UInt index = f ? FT_Get_Char_Index(f->face, static_cast<FT_ULong>(job.key.codepoint)) : 0;
  if (index == 0 || FT_Load_Glyph(f->face, index, FT_LOAD_NO_SCALE | FT_LOAD_NO_BITMAP) != 0 ||
      f->face->glyph->format != FT_GLYPH_FORMAT_OUTLINE || f->face->glyph->outline.n_contours == 0) {
    noOutline(job);
    return {};
  }
  Flattener flat;
  flat.unit = f->face->units_per_EM ? f->face->units_per_EM : 1;
  const FT_Outline_Funcs funcs{moveTo, lineTo, conicTo, cubicTo, 0, 0};
  if (FT_Outline_Decompose(&f->face->glyph->outline, &funcs, &flat) != 0) {
    noOutline(job);
    return {};
  }
  const std::optional<ShapeBounds> bounds = shapeBounds(flat.shape);
  if (!bounds) {
    noOutline(job);
    return {};
  }
  std::optional<FontMetrics> metrics;
  // Ascender and descender pass as em units, like the shape.
  if (f->face->ascender != 0 || f->face->descender != 0) {
    metrics = FontMetrics{f->face->ascender / flat.unit, f->face->descender / flat.unit};
  }
  const std::optional<FieldPlacement> place = placeField(*bounds, job, metrics);
  if (!place) {
    ostrel::error(kChannel, "the glyph at ({}, {}) (U+{:04X}) has a degenerate outline; it draws its bitmap",
                  job.cellX, job.cellY, job.key.codepoint);
    return {};
  }
  return renderField(flat.shape, *bounds, *place, job);
}

}  // namespace psx::present

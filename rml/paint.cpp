/*
 * Turns a laid-out document into meshes of vertices and indices for the renderer. Painter walks
 * the tree depth-first, drawing each element's background and borders, then its image or
 * form-control text, then its children, so later meshes lie over earlier ones. Every shape and
 * glyph asks mesh() for a batch, which extends the last mesh when scissor, clip and texture or
 * font page match, and otherwise starts a new one; this keeps paint order while merging runs of
 * like draws. Flat shapes use the font atlas's white texel so they can share a batch with glyphs.
 */
#include "rml/paint.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "rml/context.h"
#include "rml/font.h"
#include "rml/layout.h"

namespace Rml::paint {
namespace {

// Scale from atlas pixels to texture coordinates.
constexpr float kTexel = 1.0f / float(font::kPageSize);

// Appends a rectangle from corner a to corner b as four vertices (a, top-right, b, bottom-left)
// and two triangles 0-1-2 and 0-2-3; uva and uvb map to a and b.
void quad(Mesh& m, Vector2f a, Vector2f b, Vector2f uva, Vector2f uvb, ColourbPremultiplied c) {
  const int base = int(m.vertices.size());
  m.vertices.push_back({a, c, uva});
  m.vertices.push_back({{b.x, a.y}, c, {uvb.x, uva.y}});
  m.vertices.push_back({b, c, uvb});
  m.vertices.push_back({{a.x, b.y}, c, {uva.x, uvb.y}});
  for (int i : {0, 1, 2, 0, 2, 3}) m.indices.push_back(base + i);
}

// Points around a rectangle with rounded corners, clockwise from the top-left arc.
std::vector<Vector2f> outline(float x, float y, float w, float h, std::array<float, 4> r) {
  // Radii are clamped to half the shorter side, so a 40×20 box with radius 15 uses 10, and
  // negative radii become 0.
  const float limit = std::min(w, h) / 2;
  for (float& v : r) v = std::clamp(v, 0.0f, limit);
  std::vector<Vector2f> pts;
  const Vector2f centres[4] = {{x + r[0], y + r[0]}, {x + w - r[1], y + r[1]}, {x + w - r[2], y + h - r[2]}, {x + r[3], y + h - r[3]}};
  for (int corner = 0; corner < 4; ++corner) {
    const float radius = r[std::size_t(corner)];
    // Corners go top-left, top-right, bottom-right, bottom-left; with y pointing down, the
    // top-left arc sweeps from angle pi (its left end) to 1.5 pi (its top end), and each next
    // corner starts a quarter turn later.
    const float start = std::numbers::pi_v<float> * (1.0f + 0.5f * float(corner));
    // Radius 10 gives 5 steps and six points, with 3 to 12 steps in all; a zero radius adds just
    // the square corner, so the point count depends on the radii.
    const int steps = radius > 0 ? std::clamp(int(radius / 2), 3, 12) : 0;
    for (int s = 0; s <= steps; ++s) {
      const float a = start + (std::numbers::pi_v<float> / 2) * (steps ? float(s) / float(steps) : 0);
      pts.push_back({centres[corner].x + radius * std::cos(a), centres[corner].y + radius * std::sin(a)});
    }
  }
  return pts;
}

// Fans triangles from the first point, which fills the outline because it is convex.
void fan(Mesh& m, const std::vector<Vector2f>& pts, ColourbPremultiplied c) {
  const Vector2f uv = font::whiteUv();
  const int base = int(m.vertices.size());
  for (const Vector2f& p : pts) m.vertices.push_back({p, c, uv});
  for (int i = 1; i + 1 < int(pts.size()); ++i) {
    m.indices.push_back(base);
    m.indices.push_back(base + i);
    m.indices.push_back(base + i + 1);
  }
}

// Joins matching points of outer and inner with two triangles per edge, wrapping from the last
// back to the first; inner needs as many points as outer.
void ring(Mesh& m, const std::vector<Vector2f>& outer, const std::vector<Vector2f>& inner, ColourbPremultiplied c) {
  const Vector2f uv = font::whiteUv();
  const int base = int(m.vertices.size());
  const int n = int(outer.size());
  for (const Vector2f& p : outer) m.vertices.push_back({p, c, uv});
  for (const Vector2f& p : inner) m.vertices.push_back({p, c, uv});
  for (int i = 0; i < n; ++i) {
    const int j = (i + 1) % n;
    for (int k : {base + i, base + j, base + n + j, base + i, base + n + j, base + n + i}) m.indices.push_back(k);
  }
}

struct Painter {
  std::vector<Mesh>& out;

  // Texture 0 means the font atlas: page names its page, and shapes that use only the white texel
  // pass -1 to accept whatever page the last atlas mesh has; a new mesh made for -1 gets page 0.
  // An image texture only matches a mesh with the same handle.
  Mesh& mesh(bool scissor, const Rectanglei& clip, int page = -1, TextureHandle texture = 0) {
    if (!out.empty()) {
      Mesh& last = out.back();
      // With scissor off the clip rectangle is not compared.
      const bool same_clip = last.scissor == scissor && (!scissor || last.clip == clip);
      const bool same_tex = texture ? last.texture == texture : (last.texture == 0 && (page < 0 || last.page == page));
      if (same_clip && same_tex) return last;
    }
    Mesh m;
    m.scissor = scissor;
    m.clip = clip;
    m.texture = texture;
    m.page = texture ? 0 : std::max(page, 0);
    out.push_back(std::move(m));
    return out.back();
  }

  void boxShapes(Element& e, bool scissor, const Rectanglei& clip) {
    const style::Computed& c = e.computed();
    const Box& b = e.box();
    const float x = b.position.x, y = b.position.y, w = b.size.x, h = b.size.y;
    // Empty boxes draw neither background nor border.
    if (w <= 0 || h <= 0) return;
    const bool rounded = std::any_of(c.radius.begin(), c.radius.end(), [](float r) { return r > 0; });
    const bool bordered = std::any_of(b.border.begin(), b.border.end(), [](float v) { return v > 0; });
    if (c.background.alpha > 0) {
      Mesh& m = mesh(scissor, clip);
      if (rounded) fan(m, outline(x, y, w, h, c.radius), premultiply(c.background, c.opacity));
      else quad(m, {x, y}, {x + w, y + h}, font::whiteUv(), font::whiteUv(), premultiply(c.background, c.opacity));
    }
    if (!bordered) return;
    Mesh& m = mesh(scissor, clip);
    if (rounded) {
      std::array<float, 4> inner_r;
      // Each inner radius is the outer one less the wider of the two borders meeting at that
      // corner; borders index top, right, bottom, left, so corner 0 uses top and left. Radius 8
      // with borders 2 and 3 leaves 5.
      for (std::size_t i = 0; i < 4; ++i) inner_r[i] = std::max(0.0f, c.radius[i] - std::max(b.border[i], b.border[(i + 3) % 4]));
      auto outer = outline(x, y, w, h, c.radius);
      auto inner = outline(x + b.border[3], y + b.border[0], w - b.border[1] - b.border[3], h - b.border[0] - b.border[2], inner_r);
      // When the inner radii give other step counts than the outer ones, the ring cannot pair
      // points and the straight quads below are drawn instead; a ring uses only the top border
      // colour.
      if (outer.size() == inner.size()) {
        ring(m, outer, inner, premultiply(c.border_colour[0], c.opacity));
        return;
      }
    }
    const Vector2f uv = font::whiteUv();
    const auto& bc = c.border_colour;
    // Top and bottom span the full width and the sides fit between them, so corners take the top
    // or bottom colour.
    if (b.border[0] > 0) quad(m, {x, y}, {x + w, y + b.border[0]}, uv, uv, premultiply(bc[0], c.opacity));
    if (b.border[2] > 0) quad(m, {x, y + h - b.border[2]}, {x + w, y + h}, uv, uv, premultiply(bc[2], c.opacity));
    if (b.border[3] > 0) quad(m, {x, y + b.border[0]}, {x + b.border[3], y + h - b.border[2]}, uv, uv, premultiply(bc[3], c.opacity));
    if (b.border[1] > 0) quad(m, {x + w - b.border[1], y + b.border[0]}, {x + w, y + h - b.border[2]}, uv, uv, premultiply(bc[1], c.opacity));
  }

  float glyphs(int f, Vector2f origin, std::string_view s, ColourbPremultiplied colour, bool scissor, const Rectanglei& clip, bool stars = false) {
    float pen = origin.x;
    // The baseline is rounded once and each glyph's x is rounded from the pen, which keeps its
    // fractional advances, so glyphs land on whole pixels without drift.
    const float base = std::round(origin.y);
    std::size_t pos = 0;
    while (pos < s.size()) {
      char32_t cp = font::nextCodepoint(s, pos);
      // One star is drawn per codepoint.
      if (stars) cp = '*';
      const font::Glyph& g = font::glyph(f, cp);
      // Glyphs with no width, such as spaces, only advance the pen.
      if (g.w > 0) {
        const float gx = std::round(pen) + float(g.left), gy = base - float(g.top);
        // Each glyph asks for its own atlas page, so text that crosses pages splits into several
        // meshes.
        Mesh& m = mesh(scissor, clip, g.page);
        quad(m, {gx, gy}, {gx + float(g.w), gy + float(g.h)}, {float(g.x) * kTexel, float(g.y) * kTexel},
             {float(g.x + g.w) * kTexel, float(g.y + g.h) * kTexel}, colour);
      }
      pen += g.advance;
    }
    // The pen x after the last advance, where the run ends.
    return pen;
  }

  void control(ElementFormControl& e, bool scissor, const Rectanglei& outer_clip) {
    const Box& b = e.box();
    const style::Computed& c = e.computed();
    const float cx = b.position.x + b.border[3] + b.padding[3], cy = b.position.y + b.border[0] + b.padding[0];
    // Text stays inside the padding box.
    Rectanglei clip{int(std::floor(b.position.x + b.border[3])), int(std::floor(b.position.y + b.border[0])),
                    int(std::ceil(b.position.x + b.size.x - b.border[1])), int(std::ceil(b.position.y + b.size.y - b.border[2]))};
    // The max calls keep right and bottom no less than left and top, so a clip disjoint from the
    // outer one becomes empty rather than inverted.
    if (scissor) {
      clip.left = std::max(clip.left, outer_clip.left), clip.top = std::max(clip.top, outer_clip.top);
      clip.right = std::max(clip.left, std::min(clip.right, outer_clip.right));
      clip.bottom = std::max(clip.top, std::min(clip.bottom, outer_clip.bottom));
    }
    const String value = e.GetValue();
    const int f = b.font;
    const float lh = e.lineHeight();
    const font::Metrics m = font::metrics(f);
    const Vector2f scroll = e.textScroll();
    const ColourbPremultiplied text_colour = premultiply(c.color, c.opacity);
    const int s0 = e.selectionBegin(), s1 = e.selectionEnd();
    for (const auto& line : e.lines()) {
      const float top = cy + line.y - scroll.y;
      // Centres ascent plus descent in the line: line height 20, ascent 12 and descent 4 put the
      // baseline 14 below the line top.
      const float baseline = top + std::round((lh - (m.ascent + m.descent)) / 2 + m.ascent);
      // Highlights the part of [s0, s1) on this line; when the selection runs past the line's end,
      // a space's width is added to show the line break is selected.
      if (s1 > s0 && s1 > line.begin && s0 <= line.end) {
        const Vector2f a = e.caretPoint(std::max(s0, line.begin)), z = e.caretPoint(std::min(s1, line.end));
        const float extra = s1 > line.end ? font::measure(f, " ") : 0;
        // Selection, text and caret are always scissored to the padding box, even with no outer
        // clip.
        Mesh& mm = mesh(true, clip);
        quad(mm, {cx + a.x - scroll.x, top}, {cx + z.x - scroll.x + extra, top + lh}, font::whiteUv(), font::whiteUv(),
             premultiply(Colourb{90, 140, 220, 170}, c.opacity));
      }
      glyphs(f, {cx - scroll.x, baseline}, std::string_view(value).substr(std::size_t(line.begin), std::size_t(line.end - line.begin)),
             text_colour, true, clip, e.password());
    }
    // The caret's width is font size over 16, rounded, at least 1, so 24px text gets a 2px caret.
    if (e.IsPseudoClassSet("focus") && e.editable()) {
      const Vector2f p = e.caretPoint(e.caret());
      const float w = std::max(1.0f, std::round(c.font_size / 16));
      Mesh& mm = mesh(true, clip);
      const float x = std::round(cx + p.x - scroll.x);
      quad(mm, {x, cy + p.y - scroll.y}, {x + w, cy + p.y - scroll.y + lh}, font::whiteUv(), font::whiteUv(), text_colour);
    }
  }

  void element(Element& e) {
    const style::Computed& c = e.computed();
    // display none hides the element and its whole subtree.
    if (c.display == style::Display::None) return;
    const Box& b = e.box();
    // An element that was not laid out draws nothing itself, but its children are still visited.
    if (!b.laid_out && !e.isText()) {
      for (auto& ch : e.children()) element(*ch);
      return;
    }
    // Text with no runs or no layout parent has nowhere to be drawn.
    if (e.isText() && (e.runs().empty() || !b.layout_parent)) return;
    Rectanglei clip;
    const bool scissor = layout::clipOf(e, clip);
    // A clip with no area hides the element and, since this returns before the children, its
    // subtree too.
    if (scissor && (clip.Width() <= 0 || clip.Height() <= 0)) return;
    if (e.isText()) {
      if (!c.visible) return;
      const Box& lp = b.layout_parent->box();
      // Run origins are relative to the layout parent's box, shifted back by that parent's scroll
      // offset.
      const Vector2f base = lp.position - lp.scroll;
      for (const TextRun& r : e.runs()) glyphs(b.font, base + r.origin, r.text, premultiply(c.color, c.opacity), scissor, clip);
      return;
    }
    // Visibility only affects this element's own drawing; its children are still visited and check
    // their own flag.
    if (c.visible) {
      boxShapes(e, scissor, clip);
      if (e.GetTagName() == "img") {
        Vector2i dims;
        Context* ctx = e.GetContext();
        // With no context, or no texture from it, the image draws only its box shapes.
        const TextureHandle t = ctx ? ctx->imageTexture(e, dims) : 0;
        if (t) {
          const float x = b.position.x + b.border[3] + b.padding[3], y = b.position.y + b.border[0] + b.padding[0];
          const float w = b.size.x - b.border[1] - b.border[3] - b.padding[1] - b.padding[3];
          const float h = b.size.y - b.border[0] - b.border[2] - b.padding[0] - b.padding[2];
          // The whole texture fills the content box, tinted white so only opacity changes it.
          quad(mesh(scissor, clip, -1, t), {x, y}, {x + w, y + h}, {0, 0}, {1, 1}, premultiply(Colourb{255, 255, 255, 255}, c.opacity));
        }
      }
      if (e.isFormControl()) control(static_cast<ElementFormControl&>(e), scissor, clip);
    }
    for (auto& ch : e.children()) element(*ch);
  }
};

}  // namespace

// Appends to out without clearing it.
void document(ElementDocument& d, std::vector<Mesh>& out) {
  Painter p{out};
  p.element(d);
}

// Appends a rectangle drawn with the white texel to m.
void rect(Mesh& m, float x, float y, float w, float h, ColourbPremultiplied colour) {
  quad(m, {x, y}, {x + w, y + h}, font::whiteUv(), font::whiteUv(), colour);
}

// Draws unclipped text, joining the last mesh when it matches, and returns the x where the text
// ends.
float text(std::vector<Mesh>& meshes, int f, Vector2f origin, std::string_view s, ColourbPremultiplied colour) {
  Painter p{meshes};
  return p.glyphs(f, origin, s, colour, false, Rectanglei{});
}

}  // namespace Rml::paint

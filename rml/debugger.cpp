/*
 * Implements the element-tree inspector on top of one static State that records whether it is set
 * up, whether it is visible and which context it watches. lines walks every shown document
 * depth-first, skipping text nodes, and pairs each element with an indented description. treeLines
 * returns just the strings, and paint draws them. paint adds one mesh with the hovered element's
 * outline, a panel at the right edge and the slice of lines that fits. contextGoing clears the
 * watched context and hides the panel when that context goes.
 */
#include "rml/debugger.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "rml/context.h"
#include "rml/font.h"
#include "rml/paint.h"

namespace Rml::Debugger {
namespace {

// One inspector per process, like the debugger it stands in for.
struct State {
  bool initialised = false;
  bool visible = false;
  Context* context = nullptr;
};
State& state() {
  static State s;
  return s;
}

// Tag, then #id, .classes and :pseudo-classes, then either "(display none)" or the rounded box
// size and position, e.g. "div#menu.open  120x40 at 10,20".
String describe(const Element& e) {
  String s = e.GetTagName();
  if (!e.GetId().empty()) s += "#" + e.GetId();
  for (const String& c : e.classes()) s += "." + c;
  for (const String& p : e.pseudoClasses()) s += ":" + p;
  const Box& b = e.box();
  if (e.computed().display == style::Display::None) s += "  (display none)";
  else s += fmt::format("  {}x{} at {},{}", int(std::lround(b.size.x)), int(std::lround(b.size.y)), int(std::lround(b.position.x)),
                        int(std::lround(b.position.y)));
  return s;
}

// Two spaces of indent per level; a text node and anything below it are left out.
void walk(const Element& e, int depth, std::vector<std::pair<const Element*, String>>& out) {
  if (e.isText()) return;
  out.emplace_back(&e, String(std::size_t(depth) * 2, ' ') + describe(e));
  for (const auto& c : e.children()) walk(*c, depth + 1, out);
}

std::vector<std::pair<const Element*, String>> lines(Context* c) {
  std::vector<std::pair<const Element*, String>> out;
  for (const auto& d : c->documents())
    if (d->IsShown()) walk(*d, 0, out);
  return out;
}

}  // namespace

// Visibility is left unchanged; SetVisible shows the panel.
bool Initialise(Context* context) {
  if (!context || !GetRenderInterface()) return false;
  State& s = state();
  s.initialised = true;
  s.context = context;
  return true;
}

void Shutdown() { state() = State{}; }

bool SetContext(Context* context) {
  if (!state().initialised || !context) return false;
  state().context = context;
  return true;
}

// Can only become true after Initialise.
void SetVisible(bool visible) { state().visible = visible && state().initialised; }

bool IsVisible() { return state().visible; }

void contextGoing(Context* context) {
  if (state().context == context) {
    state().context = nullptr;
    state().visible = false;
  }
}

std::vector<String> treeLines(Context* context) {
  std::vector<String> out;
  if (!context) return out;
  for (auto& [e, line] : lines(context)) out.push_back(line);
  return out;
}

void paint(Context* context, std::vector<paint::Mesh>& out) {
  State& s = state();
  // Draws only for the watched context and only while visible.
  if (!s.visible || s.context != context) return;
  const Vector2i dims = context->GetDimensions();
  const float dp = context->GetDensityIndependentPixelRatio();
  // Size 12 scaled by the context's density-independent pixel ratio, then rounded.
  const int f = font::handle("", 400, Style::Normal, int(std::lround(12 * dp)));
  const font::Metrics m = font::metrics(f);
  const float lh = std::ceil(m.line_height);
  // The panel takes 45% of the width, capped at 440 scaled units: 1280 wide at ratio 1 gives 440,
  // 800 wide gives 360.
  const float panel_w = std::min(float(dims.x) * 0.45f, 440 * dp);
  const float x0 = float(dims.x) - panel_w;
  // Text nodes are neither outlined nor listed, so the hover climbs to the nearest non-text
  // ancestor.
  const Element* hover = context->GetHoverElement();
  while (hover && hover->isText()) hover = hover->GetParentNode();
  // The outline and panel rectangles all go into this newly added mesh.
  out.emplace_back();
  // Outline of the element under the pointer.
  if (hover) {
    const Box& b = hover->box();
    paint::rect(out.back(), b.position.x, b.position.y, b.size.x, b.size.y, premultiply(Colourb{80, 160, 255, 60}));
    const float t = std::max(1.0f, dp);
    const ColourbPremultiplied edge = premultiply(Colourb{80, 160, 255, 255});
    paint::rect(out.back(), b.position.x, b.position.y, b.size.x, t, edge);
    paint::rect(out.back(), b.position.x, b.position.y + b.size.y - t, b.size.x, t, edge);
    paint::rect(out.back(), b.position.x, b.position.y, t, b.size.y, edge);
    paint::rect(out.back(), b.position.x + b.size.x - t, b.position.y, t, b.size.y, edge);
  }
  paint::rect(out.back(), x0, 0, panel_w, float(dims.y), premultiply(Colourb{16, 18, 24, 230}));
  float y = 4 * dp;
  const auto all = lines(context);
  // Keep the hovered line on screen when the tree is taller than the panel.
  std::size_t first = 0;
  // fit is how many lines fit inside a margin of 4 scaled units at top and bottom; when the
  // hovered line's index i is at or past fit, listing starts at i+1-fit so it becomes the last
  // line shown. With fit 30 and hover at 40, first is 11.
  const std::size_t fit = std::size_t(std::max(1.0f, (float(dims.y) - 8 * dp) / lh));
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i].first == hover && i >= fit) first = i + 1 - fit;
  // Stops before a line that would cross the bottom edge.
  for (std::size_t i = first; i < all.size() && y + lh <= float(dims.y); ++i) {
    const bool marked = all[i].first == hover;
    if (marked) paint::rect(out.back(), x0, y, panel_w, lh, premultiply(Colourb{50, 80, 140, 255}));
    paint::text(out, f, {x0 + 6 * dp, y + std::round(m.ascent)}, all[i].second,
                premultiply(marked ? Colourb{255, 255, 255, 255} : Colourb{190, 196, 210, 255}));
    y += lh;
  }
}

}  // namespace Rml::Debugger

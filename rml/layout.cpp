/*
 * Styles and lays out a document tree in two passes. restyle walks the tree once. For each element
 * it applies the built-in declarations, the matching sheet rules, the inline style and then the
 * code style, resolves them against the parent's computed values and picks a font handle. Text
 * nodes copy their parent's values. layout then clears every placement and sizes the document box
 * against the viewport; box, flow, flex and control call one another down the tree. Absolutely
 * positioned boxes wait in a list until the rest is sized. Finally place turns each box's offset
 * within its layout parent into a document position. restyle must run before layout, because
 * layout reads computed values and font handles.
 */
#include "rml/layout.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "rml/context.h"
#include "rml/font.h"

namespace Rml::layout {
namespace {

using style::Computed;
using style::Display;
using style::Length;
using style::Unit;

// What every document gets before its own sheets: form controls are inline blocks in
// the Tab order, images inline blocks, the body a block.
const style::Declarations& builtin(const String& tag) {
  // Each set is parsed once, on the first call. Any tag not listed gets the empty set, so only its
  // sheets and inline style apply.
  static const style::Declarations none;
  static const style::Declarations body = style::parseDeclarations("display: block", "");
  static const style::Declarations control = style::parseDeclarations("display: inline-block; tab-index: auto", "");
  static const style::Declarations image = style::parseDeclarations("display: inline-block", "");
  static const style::Declarations hidden = style::parseDeclarations("display: none", "");
  if (tag == "body") return body;
  if (tag == "input" || tag == "textarea" || tag == "button" || tag == "select") return control;
  if (tag == "img") return image;
  if (tag == "head" || tag == "title" || tag == "style" || tag == "link" || tag == "script") return hidden;
  return none;
}

// The cascade walker for one restyle: `media` is the sheet's media state for this viewport and dp,
// and `rules` is one buffer passed to sheet.matching for every element in turn.
struct Styler {
  const style::StyleSheet& sheet;
  std::vector<bool> media;
  float dp;
  std::vector<const style::Rule*> rules;

  // Runs parent before children, so each element resolves against a parent whose computed values
  // are already final.
  void run(Element& e, const Computed* parent) {
    if (e.isText()) {
      Computed& c = e.mutableComputed();
      // A text node takes its parent's values so that font, colour, line height, white space and
      // alignment carry over. The box properties are then zeroed, so text never draws its own
      // background, border or edges.
      c = parent ? *parent : Computed{};
      c.display = Display::Inline;
      c.position = style::Position::Static;
      c.background = Colourb{0, 0, 0, 0};
      c.border = {0, 0, 0, 0};
      c.margin = {Length{Unit::Px, 0}, Length{Unit::Px, 0}, Length{Unit::Px, 0}, Length{Unit::Px, 0}};
      c.padding = c.margin;
      c.width = c.height = Length{};
      // The handle comes from the parent's box; it is 0 only for a text node with no parent.
      e.box().font = e.GetParentNode() ? e.GetParentNode()->box().font : 0;
      return;
    }
    // The sources are applied in a fixed order: built-in, then sheet rules in the order matching
    // returned them, then inline style, then code style.
    style::Cascade cascade;
    cascade.apply(builtin(e.GetTagName()));
    sheet.matching(e, media, rules);
    for (const style::Rule* r : rules) cascade.apply(*r->declarations);
    cascade.apply(e.inlineStyle());
    cascade.apply(e.codeStyle());
    cascade.resolve(e.mutableComputed(), parent, dp);
    const Computed& c = e.computed();
    // The size is rounded to whole pixels (13.6px asks for a 14px face); handle returns 0 when no
    // face is registered.
    e.box().font = font::handle(c.font_family, c.font_weight, c.font_style, int(std::lround(c.font_size)));
    for (auto& child : e.children()) run(*child, &c);
  }
};

// Edge arrays are ordered top, right, bottom, left (origin reads index 3 as left and index 0 as
// top), so hsum is right plus left and vsum is top plus bottom.
float hsum(const std::array<float, 4>& a) { return a[1] + a[3]; }
float vsum(const std::array<float, 4>& a) { return a[0] + a[2]; }


struct Engine;

// One unit of inline content. A Word is text from one element. A Block is an inline block whose
// `above` is its whole outer height, so it sits on the baseline. A Break ends a line. `space` is
// the width of a space owed before the item; it counts only when the item is not first on its
// line.
struct Item {
  enum Kind { Word, Block, Break } kind = Word;
  Element* owner = nullptr;
  String text;
  float width = 0, space = 0, above = 0, below = 0;
};

// Text straight inside a flex container is one item: its words with single spaces.
String collapsed(const Element& t) {
  // Leading white space is dropped because `space` is only set once `out` holds a character.
  // Trailing white space is dropped because a space is only written before a following character.
  // For example "  a \n b  " becomes "a b".
  const String& raw = static_cast<const ElementText&>(t).GetText();
  String out;
  bool space = false;
  for (char c : raw) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ', space = false;
    out += c;
  }
  return out;
}

// The width is the collapsed text on a single line. The height is one line: the computed line
// height when positive, else the font's.
Vector2f textSize(const Element& t) {
  const font::Metrics m = font::metrics(t.box().font);
  const float lh = t.computed().line_height > 0 ? t.computed().line_height : m.line_height;
  return {font::measure(t.box().font, collapsed(t)), lh};
}

// The item's words in lines no wider than `width` (a word wider than that has a line of
// its own); one line when its white space does not wrap or there is no width.
std::vector<String> wrappedLines(const Element& t, float width) {
  // Example with width 50, words "ab", "cd" and "ef" of 20 each and a 5-wide space: "ab cd"
  // reaches 45, and "ef" would reach 70, so it starts a second line. The 0.01 slack keeps a line
  // that fits exactly from breaking on float rounding. Empty text gives one empty line.
  String text = collapsed(t);
  const style::WhiteSpace ws = t.computed().white_space;
  const bool wrap = ws == style::WhiteSpace::Normal || ws == style::WhiteSpace::PreWrap || ws == style::WhiteSpace::PreLine;
  const int f = t.box().font;
  if (!wrap || width < 0 || font::measure(f, text) <= width + 0.01f) return {std::move(text)};
  const float space = font::measure(f, " ");
  std::vector<String> out(1);
  float x = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = std::min(text.find(' ', pos), text.size());
    const String word = text.substr(pos, end - pos);
    const float w = font::measure(f, word);
    if (!out.back().empty() && x + space + w > width + 0.01f) out.emplace_back(), x = 0;
    if (!out.back().empty()) out.back() += ' ', x += space;
    out.back() += word;
    x += w;
    // Stepping past `end` skips exactly one character, which collapsed guarantees is the single
    // space between words.
    pos = end + 1;
  }
  return out;
}

// The lines sit together in the middle of the item's box, one line height apart.
void placeText(Element& t) {
  const font::Metrics m = font::metrics(t.box().font);
  const float lh = textSize(t).y;
  std::vector<String> lines = wrappedLines(t, t.box().size.x);
  const float top = (t.box().size.y - lh * float(lines.size())) / 2;
  t.runs().clear();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const float baseline = std::round(top + lh * float(i) + (lh - (m.ascent + m.descent)) / 2 + m.ascent);
    t.runs().push_back(TextRun{Vector2f{t.box().offset.x, t.box().offset.y + baseline}, std::move(lines[i]), &t});
  }
}

// Lays out a tree recursively; it holds only the absolutes found on the way, each stored with the
// element whose flow it was met in.
struct Engine {
  std::vector<std::pair<Element*, Element*>> absolutes;  // element, its flow parent

  // Margins and padding are resolved against the containing width `cw`; callers pass -1 when there
  // is none. Padding is floored at 0, margins are not. Border widths are copied as computed.
  void edges(Element& e, float cw) {
    const Computed& c = e.computed();
    Box& b = e.box();
    for (std::size_t i = 0; i < 4; ++i) {
      b.margin[i] = c.margin[i].resolve(cw, 0);
      b.padding[i] = std::max(0.0f, c.padding[i].resolve(cw, 0));
      b.border[i] = c.border[i];
    }
  }

  // Percentage limits are skipped when `base` is negative, and the minimum is applied after the
  // maximum, so it wins a conflict. Example: border box, max-width 100px, extra 20 gives a content
  // width of at most 80. The result is never negative.
  static float clampLength(float v, const Length& lo, const Length& hi, float base, float extra, bool border_box) {
    // min/max in content-box terms; extra is padding plus border.
    const float adj = border_box ? extra : 0;
    if (!hi.isAuto() && (hi.unit == Unit::Px || base >= 0)) v = std::min(v, hi.resolve(base) - adj);
    if (!lo.isAuto() && (lo.unit == Unit::Px || base >= 0)) v = std::max(v, lo.resolve(base) - adj);
    return std::max(0.0f, v);
  }

  // Widest the element's border box gets with no wrapping.
  float maxContent(Element& e) {
    const Computed& c = e.computed();
    if (c.display == Display::None) return 0;
    Box& b = e.box();
    if (e.isText()) return textSize(e).x;
    edges(e, -1);
    const float extra = hsum(b.padding) + hsum(b.border);
    // A px width is final. Example with width 100 and extra 30: a border box gives 100 and a
    // content box gives 130. A border box is never smaller than its own padding plus border.
    if (c.width.unit == Unit::Px) return c.border_box ? std::max(c.width.value, extra) : c.width.value + extra;
    float inner = 0;
    if (e.isFormControl()) {
      // A form control has no content to measure, so it is 10 font sizes wide, or 20 when
      // multiline: 160 or 320 at a 16px font.
      inner = c.font_size * (static_cast<ElementFormControl&>(e).multiline() ? 20.0f : 10.0f);
    } else if (e.GetTagName() == "img") {
      Vector2i dims;
      if (Context* ctx = e.GetContext()) ctx->imageTexture(e, dims);
      // A natural image width of 0 is used when the element has no context.
      inner = float(dims.x);
    } else if (c.display == Display::Flex && !c.flex_column) {
      // A row flex container puts every child on one line, so its width is the sum of the
      // children's outer widths.
      for (auto& ch : e.children()) {
        if (ch->computed().display == Display::None || ch->computed().position == style::Position::Absolute) continue;
        if (ch->isText()) {
          inner += textSize(*ch).x;
          continue;
        }
        edges(*ch, -1);
        inner += maxContent(*ch) + hsum(ch->box().margin);
      }
    } else {
      // Other containers are measured as unwrapped lines: inline content runs until a Break, and
      // each block child takes a width of its own. The widest of these wins.
      std::vector<Item> items;
      // Sums one line of items between Breaks. The first item on a line gets no space, matching
      // how lines() places them.
      auto flushLine = [&] {
        float x = 0;
        for (const Item& it : items) {
          if (it.kind == Item::Break) {
            inner = std::max(inner, x);
            x = 0;
            continue;
          }
          x += (x > 0 ? it.space : 0) + it.width;
        }
        inner = std::max(inner, x);
        items.clear();
      };
      bool pending = false;
      for (auto& ch : e.children()) {
        const Computed& cc = ch->computed();
        if (cc.display == Display::None || cc.position == style::Position::Absolute) continue;
        if (ch->isText() || cc.display == Display::Inline || cc.display == Display::InlineBlock) {
          // measure_only keeps collect from recording absolutes or laying out inline blocks during
          // measuring.
          collect(*ch, items, pending, -1, true);
        } else {
          // A block child ends the pending line and drops any owed space, so the next inline
          // content starts fresh.
          flushLine();
          pending = false;
          edges(*ch, -1);
          inner = std::max(inner, maxContent(*ch) + hsum(ch->box().margin));
        }
      }
      flushLine();
    }
    float w = inner;
    w = clampLength(w, c.min_width, c.max_width, -1, extra, c.border_box);
    edges(e, -1);
    return w + extra;
  }

  // Inline content of one element into items.
  void collect(Element& e, std::vector<Item>& items, bool& pending_space, float cw, bool measure_only) {
    const Computed& c = e.computed();
    if (c.display == Display::None) {
      e.box().laid_out = false;
      return;
    }
    if (e.isText()) {
      const String& t = static_cast<ElementText&>(e).GetText();
      const int f = e.box().font;
      const font::Metrics m = font::metrics(f);
      const float lh = c.line_height > 0 ? c.line_height : m.line_height;
      const float half = (lh - (m.ascent + m.descent)) / 2;
      const float space = font::measure(f, " ");
      const bool pre = c.white_space == style::WhiteSpace::Pre || c.white_space == style::WhiteSpace::PreWrap ||
                       c.white_space == style::WhiteSpace::PreLine;
      auto word = [&](String w) {
        Item it;
        it.kind = Item::Word;
        it.owner = &e;
        it.width = font::measure(f, w);
        it.text = std::move(w);
        it.space = pending_space ? space : 0;
        it.above = m.ascent + half;
        it.below = m.descent + half;
        items.push_back(std::move(it));
        pending_space = false;
      };
      if (pre) {
        std::size_t pos = 0;
        // In the pre modes each newline-separated segment is one Word, with its spaces kept, and
        // each newline adds a Break. "ab\n" gives "ab" then a Break, and "a\n\nb" gives a, Break,
        // Break, b. Empty segments add no Word.
        while (pos <= t.size()) {
          const std::size_t nl = t.find('\n', pos);
          const String seg = t.substr(pos, nl == String::npos ? String::npos : nl - pos);
          if (!seg.empty()) word(seg);
          if (nl == String::npos) break;
          Item br;
          br.kind = Item::Break;
          br.owner = &e;
          br.above = m.ascent + half;
          br.below = m.descent + half;
          items.push_back(br);
          pos = nl + 1;
        }
        return;
      }
      std::size_t pos = 0;
      while (pos < t.size()) {
        if (std::isspace(static_cast<unsigned char>(t[pos]))) {
          pending_space = true;
          ++pos;
          continue;
        }
        std::size_t end = pos;
        while (end < t.size() && !std::isspace(static_cast<unsigned char>(t[end]))) ++end;
        word(t.substr(pos, end - pos));
        pos = end;
      }
      return;
    }
    // A br is a Break sized by its own font's ascent and descent, without the half-leading that
    // text breaks get.
    if (e.GetTagName() == "br") {
      Item br;
      br.kind = Item::Break;
      br.owner = &e;
      const font::Metrics m = font::metrics(e.box().font);
      br.above = m.ascent;
      br.below = m.descent;
      items.push_back(br);
      pending_space = false;
      return;
    }
    // An inline element adds no box of its own here; its children join the same item list. Its
    // absolute children are recorded with the inline element as their flow parent, but only in the
    // real pass.
    if (c.display == Display::Inline) {
      for (auto& ch : e.children()) {
        if (ch->computed().position == style::Position::Absolute) {
          if (!measure_only) absolutes.emplace_back(ch.get(), &e);
          continue;
        }
        collect(*ch, items, pending_space, cw, measure_only);
      }
      return;
    }
    // An inline block (or a block met inside inline content).
    Item it;
    it.kind = Item::Block;
    it.owner = &e;
    // The owed space is measured in the parent's font, falling back to the element's own font at
    // the root.
    it.space = pending_space ? font::measure(e.GetParentNode() ? e.GetParentNode()->box().font : e.box().font, " ") : 0;
    pending_space = false;
    if (measure_only) {
      edges(e, -1);
      it.width = maxContent(e) + hsum(e.box().margin);
    } else {
      // A real pass lays the block out shrink-to-fit in the containing width with no height. Its
      // outer height goes into `above`, so its bottom margin edge lands on the baseline.
      box(e, cw, -1, true, -1, -1);
      it.width = e.box().size.x + hsum(e.box().margin);
      it.above = e.box().size.y + vsum(e.box().margin);
    }
    items.push_back(std::move(it));
  }

  // Places items into lines starting at y (content coordinates of the container, whose
  // content box starts at `origin` in its border box). Returns the y below the last line.
  float lines(Element& container, std::vector<Item>& items, float cw, float y, Vector2f origin) {
    if (items.empty()) return y;
    const Computed& c = container.computed();
    const bool wrap = c.white_space == style::WhiteSpace::Normal || c.white_space == style::WhiteSpace::PreWrap ||
                      c.white_space == style::WhiteSpace::PreLine;
    // Content that is only white space makes no line.
    if (std::all_of(items.begin(), items.end(), [](const Item& i) { return i.kind == Item::Word && i.text.empty(); })) {
      items.clear();
      return y;
    }
    std::size_t i = 0;
    while (i < items.size()) {
      std::size_t end = i;
      float x = 0;
      bool forced = false;
      while (end < items.size()) {
        const Item& it = items[end];
        if (it.kind == Item::Break) {
          forced = true;
          break;
        }
        const float w = (x > 0 ? it.space : 0) + it.width;
        // `end > i` is the rule that the first item on a line always fits.
        if (wrap && cw >= 0 && end > i && x + w > cw + 0.01f) break;
        x += w;
        ++end;
      }
      float above = 0, below = 0;
      for (std::size_t k = i; k < end; ++k) above = std::max(above, items[k].above), below = std::max(below, items[k].below);
      // A line that holds only a Break has no items to measure, so it takes the Break's extents
      // and an empty line keeps its height.
      if (forced && end == i) above = items[end].above, below = items[end].below;
      float shift = 0;
      if (cw >= 0) {
        // Centring is floored to whole pixels; right alignment moves the line by all the room
        // left.
        if (c.text_align == style::TextAlign::Center) shift = std::floor((cw - x) / 2);
        else if (c.text_align == style::TextAlign::Right) shift = cw - x;
      }
      // The baseline sits one tallest ascent below the line top, rounded to whole pixels. The next
      // line starts at baseline plus the deepest descent.
      const float baseline = std::round(y + above);
      float px = 0;
      TextRun* last = nullptr;
      Element* last_owner = nullptr;
      for (std::size_t k = i; k < end; ++k) {
        Item& it = items[k];
        const float sp = px > 0 ? it.space : 0;
        if (it.kind == Item::Word) {
          // Neighbouring words from the same owner merge into one run, joined by a space when one
          // was owed. A new owner, or a block in between, starts a new run. Runs are appended, so
          // the owner's old runs must already be cleared (see resetInline).
          if (last && last_owner == it.owner && sp > 0) {
            last->text += ' ';
            last->text += it.text;
          } else if (last && last_owner == it.owner && sp == 0) {
            last->text += it.text;
          } else {
            auto& runs = it.owner->runs();
            runs.push_back(TextRun{Vector2f{origin.x + shift + px + sp, origin.y + baseline}, it.text, it.owner});
            last = &runs.back();
            last_owner = it.owner;
            it.owner->box().layout_parent = &container;
            it.owner->box().laid_out = true;
          }
        } else {
          Box& b = it.owner->box();
          // Because `above` includes both vertical margins, the top margin edge sits `above` over
          // the baseline and the bottom margin edge lands on it.
          b.offset = Vector2f{origin.x + shift + px + sp + b.margin[3], origin.y + baseline - it.above + b.margin[0]};
          b.layout_parent = &container;
          last = nullptr;
          last_owner = nullptr;
        }
        px += sp + it.width;
      }
      y = baseline + below;
      // A Break is consumed along with its line, so the next line starts after it.
      i = forced ? end + 1 : end;
      if (forced && i == items.size()) {
        // A break at the very end still opens an empty line only in pre-formatted text.
      }
    }
    items.clear();
    return y;
  }

  // Text nodes and inline elements get the union of what they placed as their box.
  void unionInline(Element& e, Element& container) {
    bool any = false;
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    auto add = [&](float ax, float ay, float bx, float by) {
      if (!any) x0 = ax, y0 = ay, x1 = bx, y1 = by, any = true;
      else x0 = std::min(x0, ax), y0 = std::min(y0, ay), x1 = std::max(x1, bx), y1 = std::max(y1, by);
    };
    if (e.isText()) {
      const font::Metrics m = font::metrics(e.box().font);
      for (const TextRun& r : e.runs()) add(r.origin.x, r.origin.y - m.ascent, r.origin.x + font::measure(e.box().font, r.text), r.origin.y + m.descent);
    } else {
      for (auto& ch : e.children()) {
        const Computed& cc = ch->computed();
        if (cc.display == Display::None) continue;
        if (ch->isText() || cc.display == Display::Inline) unionInline(*ch, container);
        if (!ch->box().laid_out || ch->box().layout_parent != &container) continue;
        add(ch->box().offset.x, ch->box().offset.y, ch->box().offset.x + ch->box().size.x, ch->box().offset.y + ch->box().size.y);
      }
    }
    Box& b = e.box();
    b.layout_parent = &container;
    b.laid_out = any;
    b.offset = {x0, y0};
    b.size = {x1 - x0, y1 - y0};
  }

  // lines() only appends to runs, so every inline descendant must be emptied before a new layout.
  // The walk goes only through inline elements; a block clears its own content when it is laid
  // out.
  void resetInline(Element& e) {
    e.runs().clear();
    e.box().laid_out = false;
    if (e.computed().display == Display::Inline)
      for (auto& ch : e.children()) resetInline(*ch);
  }

  // Normal flow: blocks stacked, inline content in lines. Returns the content height.
  float flow(Element& e, float cw, float ch) {
    Box& b = e.box();
    const Vector2f origin{b.border[3] + b.padding[3], b.border[0] + b.padding[0]};
    std::vector<Item> items;
    bool pending = false;
    float y = 0;
    float widest = 0;
    for (auto& child : e.children()) {
      Element& c = *child;
      const Computed& cc = c.computed();
      resetInline(c);
      c.box().laid_out = false;
      if (cc.display == Display::None) continue;
      if (cc.position == style::Position::Absolute) {
        absolutes.emplace_back(&c, &e);
        continue;
      }
      if (c.isText() || cc.display == Display::Inline || cc.display == Display::InlineBlock) {
        collect(c, items, pending, cw, false);
        continue;
      }
      y = lines(e, items, cw, y, origin);
      pending = false;
      box(c, cw, ch, false, -1, -1);
      Box& cb = c.box();
      float x = cb.margin[3];
      // Auto side margins centre a block of fixed width.
      if (cc.margin[1].isAuto() && cc.margin[3].isAuto() && cw >= 0) x = std::max(0.0f, (cw - cb.size.x) / 2);
      cb.offset = Vector2f{origin.x + x, origin.y + y + cb.margin[0]};
      cb.layout_parent = &e;
      y += cb.margin[0] + cb.size.y + cb.margin[2];
      widest = std::max(widest, x + cb.size.x + cb.margin[1]);
    }
    y = lines(e, items, cw, y, origin);
    // Inline boxes can only be united once every line is placed. Their right edges count towards
    // the content width that limits horizontal scrolling.
    for (auto& child : e.children()) {
      const Computed& cc = child->computed();
      if (cc.display == Display::None || cc.position == style::Position::Absolute) continue;
      if (child->isText() || cc.display == Display::Inline) unionInline(*child, e);
      if (child->box().laid_out) widest = std::max(widest, child->box().offset.x - origin.x + child->box().size.x);
    }
    b.content_extent.x = widest;
    return y;
  }

  // Kids leave out hidden children, text that collapses to nothing and absolutes; reverse
  // directions just flip their order.
  float flex(Element& e, float cw, float ch) {
    const Computed& c = e.computed();
    Box& b = e.box();
    const Vector2f origin{b.border[3] + b.padding[3], b.border[0] + b.padding[0]};
    std::vector<Element*> kids;
    for (auto& child : e.children()) {
      resetInline(*child);
      child->box().laid_out = false;
      const Computed& cc = child->computed();
      if (cc.display == Display::None || (child->isText() && collapsed(*child).empty())) continue;
      if (cc.position == style::Position::Absolute) {
        absolutes.emplace_back(child.get(), &e);
        continue;
      }
      kids.push_back(child.get());
    }
    if (c.flex_reverse) std::reverse(kids.begin(), kids.end());
    // Spreads the free main-axis space. Example with free 60 and 3 items: space-between gives gaps
    // of 30; space-around gives gaps of 20 with a lead of 10; space-evenly gives gaps and lead of
    // 15. Negative free is cut to 0 except for flex-end and center, which let items overflow on
    // the start side.
    auto justify = [&](float free, std::size_t n, float& lead, float& gap) {
      lead = 0, gap = 0;
      if (free < 0 && c.justify != style::Align::FlexEnd && c.justify != style::Align::Center) free = 0;
      switch (c.justify) {
        case style::Align::FlexEnd: lead = free; break;
        case style::Align::Center: lead = free / 2; break;
        case style::Align::SpaceBetween: gap = n > 1 ? free / float(n - 1) : 0; break;
        case style::Align::SpaceAround: gap = free / float(n), lead = gap / 2; break;
        case style::Align::SpaceEvenly: gap = free / float(n + 1), lead = gap; break;
        default: break;
      }
    };
    // Offset of an item within its line's cross size; every other alignment, stretch included,
    // starts at 0.
    auto cross = [&](float line_cross, float outer) {
      switch (c.align_items) {
        case style::Align::FlexEnd: return line_cross - outer;
        case style::Align::Center: return (line_cross - outer) / 2;
        default: return 0.0f;
      }
    };
    if (!c.flex_column) {
      struct Line {
        std::vector<Element*> items;
        float used = 0;
      };
      std::vector<Line> rows(1);
      std::vector<float> main(kids.size());
      for (std::size_t i = 0; i < kids.size(); ++i) {
        Element& k = *kids[i];
        const Computed& kc = k.computed();
        edges(k, cw);
        const Box& kb = k.box();
        const float extra = hsum(kb.padding) + hsum(kb.border);
        float basis;
        // The basis comes from flex-basis, else width, else max content, as a border-box width.
        // Percentages count only when cw is known, and a content-box value has padding and border
        // added to it.
        if (!kc.flex_basis.isAuto() && (kc.flex_basis.unit == Unit::Px || cw >= 0)) basis = kc.flex_basis.resolve(cw) + (kc.border_box ? 0 : extra);
        else if (!kc.width.isAuto() && (kc.width.unit == Unit::Px || cw >= 0)) basis = kc.width.resolve(cw) + (kc.border_box ? 0 : extra);
        else basis = maxContent(k);
        // maxContent resolved this kid's edges with no containing width; resolving them again
        // against cw puts back the margins and padding used below.
        edges(k, cw);
        // Min and max are applied to the content part of the basis, then padding and border are
        // added back.
        basis = clampLength(basis - extra, kc.min_width, kc.max_width, cw, extra, kc.border_box) + extra;
        main[i] = basis;
        const float outer = basis + hsum(kb.margin);
        // With wrapping, an item starts a new row when it would pass cw and the row already has an
        // item.
        if (c.flex_wrap && cw >= 0 && !rows.back().items.empty() && rows.back().used + outer > cw + 0.01f) rows.emplace_back();
        rows.back().items.push_back(&k);
        rows.back().used += outer;
      }
      std::map<Element*, float> size;
      for (std::size_t i = 0; i < kids.size(); ++i) size[kids[i]] = main[i];
      float y = 0, widest = 0;
      for (Line& row : rows) {
        float free = cw >= 0 ? cw - row.used : 0;
        float grow = 0, shrink = 0;
        // Growth shares free space by grow factor: with free 90 and factors 1 and 2, items gain 30
        // and 60. Shrinking is weighted by factor times size: with sizes 100 and 200, factor 1
        // each and free -60, they become 80 and 160. No size drops below 0.
        for (Element* k : row.items) grow += k->computed().flex_grow, shrink += k->computed().flex_shrink * size[k];
        if (free > 0 && grow > 0) {
          for (Element* k : row.items) size[k] += free * k->computed().flex_grow / grow;
          free = 0;
        } else if (free < 0 && shrink > 0) {
          for (Element* k : row.items) size[k] = std::max(0.0f, size[k] + free * k->computed().flex_shrink * size[k] / shrink);
          free = 0;
        }
        float line_cross = 0;
        for (Element* k : row.items) {
          // Each item is laid out at its flexed border-box width with its own height. The row's
          // cross size is the tallest outer height.
          box(*k, cw, ch, false, size[k], -1);
          line_cross = std::max(line_cross, k->box().size.y + vsum(k->box().margin));
        }
        // A single row in a container of known height takes the whole height as its cross size.
        if (rows.size() == 1 && ch >= 0) line_cross = ch;
        if (c.align_items == style::Align::Stretch)
          for (Element* k : row.items)
            if (k->computed().height.isAuto()) box(*k, cw, ch, false, size[k], std::max(0.0f, line_cross - vsum(k->box().margin)));
        float lead, gap;
        justify(free, row.items.size(), lead, gap);
        float x = lead;
        for (Element* k : row.items) {
          Box& kb = k->box();
          const float outer_h = kb.size.y + vsum(kb.margin);
          kb.offset = Vector2f{origin.x + x + kb.margin[3], origin.y + y + cross(line_cross, outer_h) + kb.margin[0]};
          kb.layout_parent = &e;
          // Text items get their runs only here, once their final offset and size are known.
          if (k->isText()) placeText(*k);
          x += kb.size.x + hsum(kb.margin) + gap;
        }
        // The last item's trailing gap is taken off before the width is recorded.
        widest = std::max(widest, x - gap);
        y += line_cross;
      }
      b.content_extent.x = widest;
      return y;
    }
    // Column.
    float used = 0;
    // In a column, items are laid out at full width when stretched and shrink-to-fit otherwise.
    // `used` totals their outer heights.
    for (Element* k : kids) {
      const Computed& kc = k->computed();
      edges(*k, cw);
      const bool stretch = c.align_items == style::Align::Stretch && kc.width.isAuto();
      box(*k, cw, ch, !stretch, -1, -1);
      used += k->box().size.y + vsum(k->box().margin);
    }
    float free = ch >= 0 ? ch - used : 0;
    float grow = 0;
    for (Element* k : kids) grow += k->computed().flex_grow;
    // Only growing is done in a column. Each growing item is laid out again with its width kept,
    // or forced to the full width when stretched, and its height raised by its share of the free
    // space.
    if (free > 0 && grow > 0) {
      for (Element* k : kids) {
        const float g = k->computed().flex_grow;
        if (g <= 0) continue;
        const bool stretch = c.align_items == style::Align::Stretch && k->computed().width.isAuto();
        box(*k, cw, ch, !stretch, stretch ? std::max(0.0f, cw - hsum(k->box().margin)) : k->box().size.x,
            k->box().size.y + free * g / grow);
      }
      free = 0;
    }
    float lead, gap;
    justify(free, kids.size(), lead, gap);
    float y = lead, widest = 0;
    for (Element* k : kids) {
      Box& kb = k->box();
      const float outer_w = kb.size.x + hsum(kb.margin);
      // A column item's cross offset uses the content width as the line's size; with no width it
      // stays at the start.
      const float x = cw >= 0 ? cross(cw, outer_w) : 0;
      kb.offset = Vector2f{origin.x + x + kb.margin[3], origin.y + y + kb.margin[0]};
      kb.layout_parent = &e;
      if (k->isText()) placeText(*k);
      y += kb.size.y + vsum(kb.margin) + gap;
      widest = std::max(widest, x + outer_w);
    }
    b.content_extent.x = widest;
    // With a known height, the content height is at least the items' total.
    return ch >= 0 ? std::max(used, y - gap - lead) : y - gap;
  }

  // Text lines of an input or textarea; returns the content height.
  float control(ElementFormControl& e, float cw) {
    const Computed& c = e.computed();
    const int f = e.box().font;
    const font::Metrics m = font::metrics(f);
    const float lh = std::round(c.line_height > 0 ? c.line_height : m.line_height);
    e.setLineHeight(lh);
    auto& out = e.lines();
    out.clear();
    const String text = e.GetValue();
    const float star = font::measure(f, "*");
    auto width = [&](std::size_t b, std::size_t en) {
      if (!e.password()) return font::measure(f, std::string_view(text).substr(b, en - b));
      float w = 0;
      std::size_t p = b;
      while (p < en) font::nextCodepoint(text, p), w += star;
      return w;
    };
    if (!e.multiline()) {
      // A single-line control has one line over the whole value, however wide.
      out.push_back({0, int(text.size()), 0});
    } else {
      std::size_t begin = 0;
      float y = 0;
      for (;;) {
        std::size_t pos = begin, last_break = String::npos;
        float x = 0;
        std::size_t end = String::npos, next = String::npos;
        while (pos < text.size()) {
          if (text[pos] == '\n') {
            end = pos, next = pos + 1;
            break;
          }
          std::size_t after = pos;
          font::nextCodepoint(text, after);
          const float w = width(pos, after);
          // Blanks may hang past the edge; a line breaks before the word that does not fit.
          if (cw > 0 && x + w > cw && pos > begin && text[pos] != ' ') {
            if (last_break != String::npos) end = next = last_break;
            else end = next = pos;
            break;
          }
          x += w;
          if (text[pos] == ' ') last_break = after;
          pos = after;
        }
        // Reaching the end of the text closes the last line. A value ending in '\n' therefore ends
        // with an empty line after the newline.
        if (end == String::npos) {
          out.push_back({int(begin), int(text.size()), y});
          break;
        }
        out.push_back({int(begin), int(end), y});
        y += lh;
        begin = next;
      }
    }
    // A multiline control is always at least two lines high.
    return e.multiline() ? lh * float(std::max<std::size_t>(out.size(), 2)) : lh;
  }

  // Lays out one box. `shrink` sizes an auto width to its content; forced sizes are
  // border-box sizes given by a flex container.
  void box(Element& e, float cw, float ch, bool shrink, float forced_w, float forced_h) {
    const Computed& c = e.computed();
    Box& b = e.box();
    edges(e, cw);
    b.laid_out = true;
    if (e.isText()) {
      // Its own width, no wider than the room there is, in as many lines as that takes.
      const Vector2f t = textSize(e);
      // Example with natural width 120 and cw 100: w is 100. If that wraps into 2 lines at line
      // height 20, the height is 40.
      const float w = forced_w >= 0 ? forced_w : cw >= 0 ? std::min(t.x, std::max(0.0f, cw - hsum(b.margin))) : t.x;
      b.size = {w, forced_h >= 0 ? forced_h : t.y * float(wrappedLines(e, w).size())};
      return;
    }
    const float extra_w = hsum(b.padding) + hsum(b.border);
    const float extra_h = vsum(b.padding) + vsum(b.border);
    float w;
    if (forced_w >= 0) {
      w = std::max(0.0f, forced_w - extra_w);
    } else if (!c.width.isAuto() && (c.width.unit == Unit::Px || cw >= 0)) {
      w = c.width.resolve(cw) - (c.border_box ? extra_w : 0);
      w = clampLength(w, c.min_width, c.max_width, cw, extra_w, c.border_box);
    } else {
      const float avail = cw >= 0 ? cw - hsum(b.margin) - extra_w : -1;
      if (shrink || avail < 0) {
        // maxContent leaves the edges as read without a containing width; take those off.
        const float mc = maxContent(e) - hsum(b.padding) - hsum(b.border);
        // Resolves the edges again against cw, because maxContent left them resolved with no
        // containing width.
        edges(e, cw);
        w = avail >= 0 ? std::min(mc, avail) : mc;
      } else {
        w = avail;
      }
      w = clampLength(w, c.min_width, c.max_width, cw, extra_w, c.border_box);
    }
    w = std::max(0.0f, w);
    float fixed_h = -1;
    // A forced height minus padding and border wins. Otherwise a px height, or a percentage when
    // ch is known, is clamped by min/max; -1 means the content decides.
    if (forced_h >= 0) fixed_h = std::max(0.0f, forced_h - extra_h);
    else if (!c.height.isAuto() && (c.height.unit == Unit::Px || ch >= 0))
      fixed_h = clampLength(c.height.resolve(ch) - (c.border_box ? extra_h : 0), c.min_height, c.max_height, ch, extra_h, c.border_box);
    float content_h;
    // Cleared first because flow and flex record their content width in it while laying out
    // children.
    b.content_extent = {0, 0};
    if (e.isFormControl()) {
      content_h = control(static_cast<ElementFormControl&>(e), w);
    } else if (e.GetTagName() == "img") {
      Vector2i dims;
      if (Context* ctx = e.GetContext()) ctx->imageTexture(e, dims);
      // An image keeps its aspect ratio: width 200 with a 400×300 texture gives a height of 150.
      // With no texture width the height is 0.
      content_h = dims.x > 0 ? w * float(dims.y) / float(dims.x) : 0;
    } else if (c.display == Display::Flex) {
      content_h = flex(e, w, fixed_h);
    } else {
      content_h = flow(e, w, fixed_h);
    }
    // The scrollable extent is the content width, at least the box's own, and the content height,
    // each with padding.
    b.content_extent = {std::max(b.content_extent.x, w) + hsum(b.padding), content_h + vsum(b.padding)};
    float h = fixed_h >= 0 ? fixed_h : clampLength(content_h, c.min_height, c.max_height, ch, extra_h, c.border_box);
    b.size = {w + extra_w, h + extra_h};
    // Keep the scroll offset inside the new range.
    const float max_y = std::max(0.0f, b.content_extent.y - (b.size.y - vsum(b.border)));
    const float max_x = std::max(0.0f, b.content_extent.x - (b.size.x - hsum(b.border)));
    b.scroll.y = std::clamp(b.scroll.y, 0.0f, max_y);
    b.scroll.x = std::clamp(b.scroll.x, 0.0f, max_x);
  }

  // Positioned boxes: placed against the padding box of their nearest positioned
  // ancestor (or the document).
  void absolute(Element& e, Element& flow_parent, ElementDocument& doc) {
    // The containing block is the first non-static element from the flow parent upward, stopping
    // at the document. Its border box less its borders gives pw and ph.
    Element* cb = &flow_parent;
    while (cb != &doc && cb->computed().position == style::Position::Static) cb = cb->GetParentNode();
    const Box& pb = cb->box();
    const float pw = pb.size.x - hsum(pb.border), ph = pb.size.y - vsum(pb.border);
    const Computed& c = e.computed();
    edges(e, pw);
    Box& b = e.box();
    const float l = c.left.resolve(pw, 0), r = c.right.resolve(pw, 0), t = c.top.resolve(ph, 0), bo = c.bottom.resolve(ph, 0);
    float forced_w = -1, forced_h = -1;
    // Setting both left and right with an auto width forces the width to fill the space between
    // them; top and bottom act the same way for the height.
    if (c.width.isAuto() && !c.left.isAuto() && !c.right.isAuto()) forced_w = std::max(0.0f, pw - l - r - hsum(b.margin));
    if (c.height.isAuto() && !c.top.isAuto() && !c.bottom.isAuto()) forced_h = std::max(0.0f, ph - t - bo - vsum(b.margin));
    box(e, pw, ph, true, forced_w, forced_h);
    float x = l + b.margin[3], y = t + b.margin[0];
    // When only right is set, the box is aligned from the right edge. Example: pw 400, right 10,
    // width 100 and right margin 5 give x = 285. The same applies to bottom.
    if (c.left.isAuto() && !c.right.isAuto()) x = pw - r - b.size.x - b.margin[1];
    if (c.top.isAuto() && !c.bottom.isAuto()) y = ph - bo - b.size.y - b.margin[2];
    // The offset is taken from the containing block's border box, so its left and top borders are
    // added. Making it the layout parent also makes placeTree and clipOf follow it.
    b.offset = Vector2f{pb.border[3] + x, pb.border[0] + y};
    b.layout_parent = cb;
  }
};

// Every box starts unplaced, so no box keeps a link to one that has gone or moved.
void unplace(Element& e) {
  // Clears the placement of every element in the tree, down to the leaves.
  e.box().laid_out = false;
  e.box().layout_parent = nullptr;
  for (auto& c : e.children()) unplace(*c);
}

// Visits parents before children. Every layout parent is an ancestor (flow container, flex parent
// or containing block), so its position is already final when the child reads it. A parent's
// scroll moves everything placed in it.
void placeTree(Element& e) {
  for (auto& child : e.children()) {
    Box& b = child->box();
    if (b.laid_out && b.layout_parent) {
      const Box& p = b.layout_parent->box();
      Vector2f pos = p.position + b.offset - p.scroll;
      const Computed& c = child->computed();
      if (c.position == style::Position::Relative) {
        // Relative offsets move only the drawn position, never the flow: left wins over right, and
        // top wins over bottom.
        pos.x += c.left.isAuto() ? -c.right.resolve(-1, 0) : c.left.resolve(-1, 0);
        pos.y += c.top.isAuto() ? -c.bottom.resolve(-1, 0) : c.top.resolve(-1, 0);
      }
      b.position = pos;
    }
    placeTree(*child);
  }
}

}  // namespace

void restyle(ElementDocument& doc, Vector2i viewport, float dp) {
  // Media queries are evaluated once per restyle, from the viewport size and dp.
  Styler s{doc.styleSheet(), doc.styleSheet().mediaState(viewport, dp), dp, {}};
  s.run(doc, nullptr);
}

void layout(ElementDocument& doc, Vector2i viewport) {
  unplace(doc);
  Engine engine;
  const float vw = float(viewport.x), vh = float(viewport.y);
  // The document fills the viewport width and height and is not shrunk to its content.
  engine.box(doc, vw, vh, false, -1, -1);
  doc.box().offset = {doc.box().margin[3], doc.box().margin[0]};
  doc.box().position = doc.box().offset;
  doc.box().layout_parent = nullptr;
  // An index loop is used because absolute() lays its box out through box(), which can append more
  // absolutes nested in it while the loop runs. They run after the whole tree is sized, so each
  // containing block's size is final.
  for (std::size_t i = 0; i < engine.absolutes.size(); ++i) {
    auto [e, parent] = engine.absolutes[i];
    engine.absolute(*e, *parent, doc);
  }
  place(doc);
}

// Recomputes positions from stored offsets and scroll values alone, without sizing anything again.
void place(ElementDocument& doc) {
  doc.box().position = doc.box().offset;
  placeTree(doc);
}

// Intersects the inner border boxes of every layout ancestor that clips in either direction.
// Example: clips (0,0)-(100,100) and (50,-20)-(200,80) give (50,0)-(100,80). Returns false when no
// ancestor clips.
bool clipOf(const Element& e, Rectanglei& clip) {
  bool any = false;
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  // Follow the layout parents: a box is clipped by the boxes it was placed in.
  for (const Element* p = e.box().layout_parent; p; p = p->box().layout_parent) {
    const Computed& c = p->computed();
    if (c.overflow_x == style::Overflow::Visible && c.overflow_y == style::Overflow::Visible) continue;
    const Box& b = p->box();
    const float ax = b.position.x + b.border[3], ay = b.position.y + b.border[0];
    const float bx = b.position.x + b.size.x - b.border[1], by = b.position.y + b.size.y - b.border[2];
    if (!any) x0 = ax, y0 = ay, x1 = bx, y1 = by, any = true;
    else x0 = std::max(x0, ax), y0 = std::max(y0, ay), x1 = std::min(x1, bx), y1 = std::min(y1, by);
  }
  if (!any) return false;
  // The top-left corner is floored and the bottom-right ceiled. Taking the max keeps a disjoint
  // intersection, like x from 20 to 10, at zero size instead of inverted.
  clip = Rectanglei{int(std::floor(x0)), int(std::floor(y0)), int(std::ceil(std::max(x0, x1))), int(std::ceil(std::max(y0, y1)))};
  return true;
}

}  // namespace Rml::layout

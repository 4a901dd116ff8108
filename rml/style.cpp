/*
 * Turns style-sheet text into typed declarations and selector rules, finds the rules that match an
 * element and resolves the chosen values into computed style. parseDeclarations splits a block on
 * semicolons, parseProperty expands shorthands into longhands, and parseOne checks each value
 * against its kProps kind and keyword list; bad input is logged as a warning and dropped.
 * StyleSheet::parse removes comments, reads rules and one level of @media blocks, and files each
 * rule into a bucket by the rightmost compound of its selector. matching reads those buckets,
 * filters by the media state from mediaState and sorts by specificity, then order.
 * Cascade::resolve builds Computed from the chosen values and the parent's inherited fields,
 * turning dp and em into pixels.
 */
#include "rml/style.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "rml/element.h"

namespace Rml::style {
namespace {

Value val(Unit u, float n = 0) {
  Value v;
  v.unit = u;
  v.number = n;
  return v;
}

// The kind chooses which parsing branch parseOne takes for a property's value.
enum class Kind : std::uint8_t { Length, BorderWidth, Colour, Radius, Keyword, Family, Weight, Number, Text, LineHeight };

// For Keyword and Weight kinds, keywords lists the accepted keyword values. For a Length kind,
// K_none in the list lets "none" be accepted and stored as Auto, as max-width and max-height do.
struct PropInfo {
  const char* name;
  Prop prop;
  Kind kind;
  std::initializer_list<int> keywords;
};

// findProp searches this table one entry at a time by exact lower-case name. Each entry ties a
// name to its Prop, its parse kind and its allowed keywords.
const PropInfo kProps[] = {
    {"display", Prop::Display, Kind::Keyword, {K_none, K_block, K_inline, K_inline_block, K_flex}},
    {"position", Prop::Position, Kind::Keyword, {K_static, K_relative, K_absolute}},
    {"left", Prop::Left, Kind::Length, {}},
    {"right", Prop::Right, Kind::Length, {}},
    {"top", Prop::Top, Kind::Length, {}},
    {"bottom", Prop::Bottom, Kind::Length, {}},
    {"width", Prop::Width, Kind::Length, {}},
    {"height", Prop::Height, Kind::Length, {}},
    {"min-width", Prop::MinWidth, Kind::Length, {}},
    {"max-width", Prop::MaxWidth, Kind::Length, {K_none}},
    {"min-height", Prop::MinHeight, Kind::Length, {}},
    {"max-height", Prop::MaxHeight, Kind::Length, {K_none}},
    {"margin-top", Prop::MarginTop, Kind::Length, {}},
    {"margin-right", Prop::MarginRight, Kind::Length, {}},
    {"margin-bottom", Prop::MarginBottom, Kind::Length, {}},
    {"margin-left", Prop::MarginLeft, Kind::Length, {}},
    {"padding-top", Prop::PaddingTop, Kind::Length, {}},
    {"padding-right", Prop::PaddingRight, Kind::Length, {}},
    {"padding-bottom", Prop::PaddingBottom, Kind::Length, {}},
    {"padding-left", Prop::PaddingLeft, Kind::Length, {}},
    {"border-top-width", Prop::BorderTopWidth, Kind::BorderWidth, {}},
    {"border-right-width", Prop::BorderRightWidth, Kind::BorderWidth, {}},
    {"border-bottom-width", Prop::BorderBottomWidth, Kind::BorderWidth, {}},
    {"border-left-width", Prop::BorderLeftWidth, Kind::BorderWidth, {}},
    {"border-top-color", Prop::BorderTopColor, Kind::Colour, {}},
    {"border-right-color", Prop::BorderRightColor, Kind::Colour, {}},
    {"border-bottom-color", Prop::BorderBottomColor, Kind::Colour, {}},
    {"border-left-color", Prop::BorderLeftColor, Kind::Colour, {}},
    {"border-top-left-radius", Prop::BorderTopLeftRadius, Kind::Radius, {}},
    {"border-top-right-radius", Prop::BorderTopRightRadius, Kind::Radius, {}},
    {"border-bottom-right-radius", Prop::BorderBottomRightRadius, Kind::Radius, {}},
    {"border-bottom-left-radius", Prop::BorderBottomLeftRadius, Kind::Radius, {}},
    {"background-color", Prop::BackgroundColor, Kind::Colour, {}},
    {"color", Prop::Color, Kind::Colour, {}},
    {"opacity", Prop::Opacity, Kind::Number, {}},
    {"font-family", Prop::FontFamily, Kind::Family, {}},
    {"font-size", Prop::FontSize, Kind::Length, {}},
    {"font-weight", Prop::FontWeight, Kind::Weight, {K_normal, K_bold}},
    {"font-style", Prop::FontStyle, Kind::Keyword, {K_normal, K_italic}},
    {"text-align", Prop::TextAlign, Kind::Keyword, {K_left, K_center, K_right, K_justify}},
    {"line-height", Prop::LineHeight, Kind::LineHeight, {K_normal}},
    {"white-space", Prop::WhiteSpace, Kind::Keyword, {K_normal, K_nowrap, K_pre, K_pre_wrap, K_pre_line}},
    {"visibility", Prop::Visibility, Kind::Keyword, {K_visible, K_hidden}},
    {"overflow-x", Prop::OverflowX, Kind::Keyword, {K_visible, K_hidden, K_auto, K_scroll}},
    {"overflow-y", Prop::OverflowY, Kind::Keyword, {K_visible, K_hidden, K_auto, K_scroll}},
    {"flex-direction", Prop::FlexDirection, Kind::Keyword, {K_row, K_row_reverse, K_column, K_column_reverse}},
    {"flex-wrap", Prop::FlexWrap, Kind::Keyword, {K_nowrap, K_wrap}},
    {"justify-content", Prop::JustifyContent, Kind::Keyword,
     {K_flex_start, K_flex_end, K_center, K_space_between, K_space_around, K_space_evenly}},
    {"align-items", Prop::AlignItems, Kind::Keyword, {K_flex_start, K_flex_end, K_center, K_stretch, K_baseline}},
    {"flex-grow", Prop::FlexGrow, Kind::Number, {}},
    {"flex-shrink", Prop::FlexShrink, Kind::Number, {}},
    {"flex-basis", Prop::FlexBasis, Kind::Length, {}},
    {"box-sizing", Prop::BoxSizing, Kind::Keyword, {K_content_box, K_border_box}},
    {"tab-index", Prop::TabIndex, Kind::Keyword, {K_none, K_auto}},
    {"focus", Prop::Focus, Kind::Keyword, {K_none, K_auto}},
    {"cursor", Prop::Cursor, Kind::Text, {}},
};

// "start" and "end" are other names for flex-start and flex-end. A word not in this list makes
// keywordOf return 0, and parseOne treats 0 as no keyword.
const std::pair<const char*, int> kKeywordNames[] = {
    {"none", K_none}, {"block", K_block}, {"inline", K_inline}, {"inline-block", K_inline_block},
    {"flex", K_flex}, {"static", K_static}, {"relative", K_relative}, {"absolute", K_absolute},
    {"visible", K_visible}, {"hidden", K_hidden}, {"auto", K_auto}, {"scroll", K_scroll},
    {"row", K_row}, {"row-reverse", K_row_reverse}, {"column", K_column}, {"column-reverse", K_column_reverse},
    {"nowrap", K_nowrap}, {"wrap", K_wrap}, {"flex-start", K_flex_start}, {"flex-end", K_flex_end},
    {"start", K_flex_start}, {"end", K_flex_end},
    {"center", K_center}, {"space-between", K_space_between}, {"space-around", K_space_around},
    {"space-evenly", K_space_evenly}, {"stretch", K_stretch}, {"baseline", K_baseline},
    {"normal", K_normal}, {"bold", K_bold}, {"italic", K_italic}, {"left", K_left}, {"right", K_right},
    {"justify", K_justify}, {"pre", K_pre}, {"pre-wrap", K_pre_wrap}, {"pre-line", K_pre_line},
    {"content-box", K_content_box}, {"border-box", K_border_box},
};

// Names must already be lower-case, because the match is exact.
const PropInfo* findProp(const String& name) {
  for (const auto& p : kProps)
    if (name == p.name) return &p;
  return nullptr;
}

int keywordOf(const String& word) {
  for (const auto& [n, k] : kKeywordNames)
    if (word == n) return k;
  return 0;
}

String trim(const String& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

String lower(String s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Splits on blanks outside parentheses and quotes.
StringList words(const String& s) {
  StringList out;
  String cur;
  int depth = 0;
  char quote = 0;
  for (char c : s) {
    if (quote) {
      cur += c;
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
      cur += c;
    } else if (c == '(') {
      ++depth, cur += c;
    } else if (c == ')') {
      --depth, cur += c;
    } else if (std::isspace(static_cast<unsigned char>(c)) && depth == 0) {
      if (!cur.empty()) out.push_back(cur), cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

void log(const String& text) { Log::Message(Log::LT_WARNING, text); }

// strtof reads the leading number, and the rest is lower-cased as the unit. For example, "12.5PX"
// gives 12.5 with unit "px". It fails when there are no digits or when the number is infinite or
// NaN, such as "inf".
bool parseNumber(const String& s, float& out, String& unit) {
  const char* b = s.c_str();
  char* e = nullptr;
  out = std::strtof(b, &e);
  if (e == b) return false;
  unit = lower(String(e));
  return std::isfinite(out);
}

// Accepts px, dp and em units, and % only when allow_percent is set. A bare number is accepted
// only if it is zero, as "0", which becomes 0px; "5" with no unit is rejected.
bool parseLength(const String& w, Value& v, bool allow_percent) {
  float n;
  String unit;
  if (!parseNumber(w, n, unit)) return false;
  v.number = n;
  if (unit == "px") v.unit = Unit::Px;
  else if (unit == "dp") v.unit = Unit::Dp;
  else if (unit == "em") v.unit = Unit::Em;
  else if (unit == "%" && allow_percent) v.unit = Unit::Percent;
  else if (unit.empty() && n == 0) v.unit = Unit::Px;
  else return false;
  return true;
}

// The text is trimmed and lower-cased for every kind except Family and Text, which keep the
// original case.
bool parseOne(const PropInfo& info, const String& text, Value& v) {
  const String w = trim(text);
  const String lw = lower(w);
  switch (info.kind) {
    case Kind::Keyword:
    case Kind::Weight: {
      // A Weight value accepts the keywords normal and bold. Otherwise the next branch accepts a
      // unitless number from 1 to 1000, such as "600".
      const int k = keywordOf(lw);
      if (k && std::find(info.keywords.begin(), info.keywords.end(), k) != info.keywords.end()) {
        v.unit = Unit::Keyword, v.keyword = k;
        return true;
      }
      if (info.kind == Kind::Weight) {
        float n;
        String u;
        if (parseNumber(lw, n, u) && u.empty() && n >= 1 && n <= 1000) {
          v.unit = Unit::Number, v.number = n;
          return true;
        }
      }
      return false;
    }
    case Kind::Length:
      // Any Length property takes "auto".
      if (lw == "auto") {
        v.unit = Unit::Auto;
        return true;
      }
      // "none" is accepted only where the table lists K_none, and it is stored as Auto, the same
      // as auto.
      if (lw == "none" && std::find(info.keywords.begin(), info.keywords.end(), K_none) != info.keywords.end()) {
        v.unit = Unit::Auto;
        return true;
      }
      return parseLength(lw, v, true);
    case Kind::BorderWidth:
    case Kind::Radius:
      // Border widths and radii take neither percent nor auto.
      return parseLength(lw, v, false);
    case Kind::LineHeight: {
      if (lw == "normal") {
        v.unit = Unit::Auto;
        return true;
      }
      float n;
      String u;
      // A unitless line-height is kept as a Number, and resolve later multiplies it by the font
      // size. "normal" is stored as Auto.
      if (parseNumber(lw, n, u) && u.empty()) {
        v.unit = Unit::Number, v.number = n;
        return true;
      }
      return parseLength(lw, v, true);
    }
    case Kind::Colour:
      // The unit is set before parsing. If parsing fails, the call returns false and parseProperty
      // discards v.
      v.unit = Unit::Colour;
      return parseColour(lw, v.colour);
    case Kind::Number: {
      float n;
      String u;
      if (!parseNumber(lw, n, u) || !u.empty()) return false;
      v.unit = Unit::Number, v.number = n;
      return true;
    }
    case Kind::Family:
    case Kind::Text: {
      String t = w;
      // Only the first family of a list is kept; quotes go.
      if (info.kind == Kind::Family) {
        const auto comma = t.find(',');
        if (comma != String::npos) t = trim(t.substr(0, comma));
      }
      // Surrounding matching quotes are removed. For example, "\"My Font\", serif" becomes My
      // Font, because only the first family is kept. A value that ends up empty is rejected.
      if (t.size() >= 2 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front()) t = t.substr(1, t.size() - 2);
      if (t.empty()) return false;
      v.unit = Unit::Text, v.text = t;
      return true;
    }
  }
  return false;
}

// Takes one to four words in CSS order: top, right, bottom, left. Each row of idx maps a word
// count to a word per side. For example, the two words "1dp 2dp" give top 1, right 2, bottom 1 and
// left 2. All four sides are parsed into local first, so one bad word leaves out unchanged.
bool expandBoxShorthand(const char* const names[4], const String& value, Declarations& out) {
  const StringList w = words(value);
  if (w.empty() || w.size() > 4) return false;
  const std::size_t idx[4][4] = {{0, 0, 0, 0}, {0, 1, 0, 1}, {0, 1, 2, 1}, {0, 1, 2, 3}};
  Declarations local;
  for (int side = 0; side < 4; ++side) {
    // The names come from the fixed tables in parseProperty, each of which is in kProps, so info
    // is found.
    const PropInfo* info = findProp(names[side]);
    Value v;
    if (!parseOne(*info, w[idx[w.size() - 1][side]], v)) return false;
    local.emplace_back(info->prop, v);
  }
  out.insert(out.end(), local.begin(), local.end());
  return true;
}

// "border: 1dp solid #fff" style shorthands: a width, an optional style word, a colour.
bool expandBorder(const StringList& sides, const String& value, Declarations& out) {
  // Defaults are a width of 0px and opaque black. These apply to whichever part the value leaves
  // out.
  Value width = val(Unit::Px), colour = val(Unit::Colour);
  colour.colour = Colourb{0, 0, 0, 255};
  bool got_width = false, got_colour = false;
  for (const String& w : words(value)) {
    const String lw = lower(w);
    // "solid" is skipped and "none" forces the width to 0. Any other style word, such as dashed,
    // fails the whole declaration.
    if (lw == "solid" || lw == "none") {
      if (lw == "none") width = val(Unit::Px, 0), got_width = true;
      continue;
    }
    Value v;
    // The first length becomes the width and the first colour becomes the colour. A second length
    // or colour fails. For example, "2dp red" gives a width of 2dp and a red colour.
    if (!got_width && parseLength(lw, v, false)) {
      width = v, got_width = true;
    } else if (!got_colour && parseColour(lw, v.colour)) {
      colour.colour = v.colour, got_colour = true;
    } else {
      return false;
    }
  }
  // At least one of width or colour is required, so "solid" on its own fails.
  if (!got_width && !got_colour) return false;
  // Each side gets both a width and a colour declaration, so "border" produces eight and
  // "border-left" produces two.
  for (const String& s : sides) {
    out.emplace_back(findProp("border-" + s + "-width")->prop, width);
    out.emplace_back(findProp("border-" + s + "-color")->prop, colour);
  }
  return true;
}

}  // namespace

// Matching ignores case and surrounding blanks. Named colours are checked first, then hex, then
// rgb() and rgba().
bool parseColour(const String& text, Colourb& out) {
  const String t = lower(trim(text));
  static const std::pair<const char*, Colourb> named[] = {
      {"transparent", {0, 0, 0, 0}}, {"black", {0, 0, 0, 255}},     {"white", {255, 255, 255, 255}},
      {"red", {255, 0, 0, 255}},     {"green", {0, 128, 0, 255}},   {"blue", {0, 0, 255, 255}},
      {"yellow", {255, 255, 0, 255}}, {"grey", {128, 128, 128, 255}}, {"gray", {128, 128, 128, 255}},
  };
  for (const auto& [n, c] : named)
    if (t == n) return out = c, true;
  // With 3 or 4 hex digits, each digit is multiplied by 17. For example, "#f80" gives 255, 136, 0,
  // 255. With 6 or 8 digits, each pair of digits is one channel. Any other length, including a
  // bare '#', fails.
  if (!t.empty() && t[0] == '#') {
    const String h = t.substr(1);
    if (h.find_first_not_of("0123456789abcdef") != String::npos) return false;
    auto nib = [&](std::size_t i) { return byte(std::strtoul(h.substr(i, 1).c_str(), nullptr, 16)); };
    auto pair = [&](std::size_t i) { return byte(std::strtoul(h.substr(i, 2).c_str(), nullptr, 16)); };
    if (h.size() == 3 || h.size() == 4) {
      out = {byte(nib(0) * 17), byte(nib(1) * 17), byte(nib(2) * 17), byte(h.size() == 4 ? nib(3) * 17 : 255)};
      return true;
    }
    if (h.size() == 6 || h.size() == 8) {
      out = {pair(0), pair(2), pair(4), h.size() == 8 ? pair(6) : byte(255)};
      return true;
    }
    return false;
  }
  // Values are separated by commas. rgb() needs exactly 3 and rgba() exactly 4. Each value is
  // clamped to 0..255, so alpha also runs 0–255: rgba(255,0,0,128) is a half-transparent red.
  // Trailing text such as "50%" fails because *e is not the end of the string.
  const bool rgba = t.rfind("rgba(", 0) == 0;
  if ((rgba || t.rfind("rgb(", 0) == 0) && t.back() == ')') {
    String inner = t.substr(rgba ? 5 : 4);
    inner.pop_back();
    float v[4] = {0, 0, 0, 255};
    int n = 0;
    std::size_t pos = 0;
    while (n < 4) {
      const std::size_t comma = inner.find(',', pos);
      const String part = trim(inner.substr(pos, comma == String::npos ? String::npos : comma - pos));
      char* e = nullptr;
      v[n] = std::strtof(part.c_str(), &e);
      if (e == part.c_str() || *e) return false;
      ++n;
      if (comma == String::npos) break;
      pos = comma + 1;
    }
    if (n != (rgba ? 4 : 3)) return false;
    auto clampb = [](float f) { return byte(std::clamp(f, 0.0f, 255.0f)); };
    out = {clampb(v[0]), clampb(v[1]), clampb(v[2]), clampb(v[3])};
    return true;
  }
  return false;
}

// Shorthands are expanded here and anything else goes to parseOne. where prefixes every warning.
// Each failure is logged once, and nothing is appended to out on failure.
bool parseProperty(const String& raw_name, const String& value, Declarations& out, const String& where) {
  const String name = lower(trim(raw_name));
  auto bad = [&] {
    log(where + ": cannot read property '" + name + ": " + value + "'");
    return false;
  };
  static const char* const margin[4] = {"margin-top", "margin-right", "margin-bottom", "margin-left"};
  static const char* const padding[4] = {"padding-top", "padding-right", "padding-bottom", "padding-left"};
  static const char* const bwidth[4] = {"border-top-width", "border-right-width", "border-bottom-width", "border-left-width"};
  static const char* const bcolour[4] = {"border-top-color", "border-right-color", "border-bottom-color", "border-left-color"};
  static const char* const radius[4] = {"border-top-left-radius", "border-top-right-radius", "border-bottom-right-radius",
                                        "border-bottom-left-radius"};
  // "|| bad()" logs the failure and still returns false.
  if (name == "margin") return expandBoxShorthand(margin, value, out) || bad();
  if (name == "padding") return expandBoxShorthand(padding, value, out) || bad();
  if (name == "border-width") return expandBoxShorthand(bwidth, value, out) || bad();
  if (name == "border-color") return expandBoxShorthand(bcolour, value, out) || bad();
  if (name == "border-radius") return expandBoxShorthand(radius, value, out) || bad();
  if (name == "border") return expandBorder({"top", "right", "bottom", "left"}, value, out) || bad();
  for (const char* side : {"top", "right", "bottom", "left"})
    if (name == String("border-") + side) return expandBorder({side}, value, out) || bad();
  // Only a colour is read from background.
  if (name == "background") return parseProperty("background-color", value, out, where);
  if (name == "overflow") {
    const StringList w = words(value);
    // One word sets both axes, and two words set x then y. For example, "hidden auto" gives x
    // hidden and y auto. Both are parsed into local, so a failure appends neither; the nested
    // calls have already logged it.
    if (w.empty() || w.size() > 2) return bad();
    Declarations local;
    if (!parseProperty("overflow-x", w[0], local, where) || !parseProperty("overflow-y", w.back(), local, where))
      return false;
    out.insert(out.end(), local.begin(), local.end());
    return true;
  }
  // "none" gives 0 0 auto and "auto" gives 1 1 auto. A leading number sets grow, with shrink 1 and
  // basis 0%. For example, "2" gives 2 1 0%, and "1 0 10px" gives 1 0 10px. The second word counts
  // as shrink only if it is a unitless number, so "1 30%" gives 1 1 30%.
  if (name == "flex") {
    // flex: <grow> [<shrink>] [<basis>] | none | auto
    const StringList w = words(lower(value));
    Value grow = val(Unit::Number, 0), shrink = val(Unit::Number, 1), basis = val(Unit::Auto);
    if (w.size() == 1 && w[0] == "none") {
      shrink.number = 0;
    } else if (w.size() == 1 && w[0] == "auto") {
      grow.number = 1;
    } else {
      float n;
      String u;
      if (w.empty() || w.size() > 3 || !parseNumber(w[0], n, u) || !u.empty()) return bad();
      grow.number = n;
      basis = val(Unit::Percent, 0);
      std::size_t i = 1;
      if (i < w.size() && parseNumber(w[i], n, u) && u.empty()) shrink.number = n, ++i;
      if (i < w.size()) {
        if (w[i] == "auto") basis = val(Unit::Auto);
        else if (!parseLength(w[i], basis, true)) return bad();
        ++i;
      }
      if (i != w.size()) return bad();
    }
    out.emplace_back(Prop::FlexGrow, grow);
    out.emplace_back(Prop::FlexShrink, shrink);
    out.emplace_back(Prop::FlexBasis, basis);
    return true;
  }
  // An unknown name gets its own message, separate from the message for a bad value.
  const PropInfo* info = findProp(name);
  if (!info) {
    log(where + ": unknown property '" + name + "'");
    return false;
  }
  Value v;
  if (!parseOne(*info, value, v)) return bad();
  out.emplace_back(info->prop, v);
  return true;
}

// Lists the Props that a property name sets, shorthand or longhand, matching what parseProperty
// emits. An unknown name gives an empty list. range counts up from the first Prop, so each
// four-side group must be contiguous in the enum: top, right, bottom, left, and for radii
// top-left, top-right, bottom-right, bottom-left.
std::vector<Prop> longhands(const String& raw) {
  const String name = lower(trim(raw));
  auto range = [](Prop first, int n) {
    std::vector<Prop> out;
    for (int i = 0; i < n; ++i) out.push_back(Prop(int(first) + i));
    return out;
  };
  if (name == "margin") return range(Prop::MarginTop, 4);
  if (name == "padding") return range(Prop::PaddingTop, 4);
  if (name == "border-width") return range(Prop::BorderTopWidth, 4);
  if (name == "border-color") return range(Prop::BorderTopColor, 4);
  if (name == "border-radius") return range(Prop::BorderTopLeftRadius, 4);
  if (name == "border") {
    auto w = range(Prop::BorderTopWidth, 4), c = range(Prop::BorderTopColor, 4);
    w.insert(w.end(), c.begin(), c.end());
    return w;
  }
  const char* sides[] = {"top", "right", "bottom", "left"};
  for (int i = 0; i < 4; ++i)
    if (name == String("border-") + sides[i]) return {Prop(int(Prop::BorderTopWidth) + i), Prop(int(Prop::BorderTopColor) + i)};
  if (name == "background") return {Prop::BackgroundColor};
  if (name == "overflow") return {Prop::OverflowX, Prop::OverflowY};
  if (name == "flex") return {Prop::FlexGrow, Prop::FlexShrink, Prop::FlexBasis};
  if (const PropInfo* p = findProp(name)) return {p->prop};
  return {};
}

// The text is split on ';' outside quotes. For example, a:"x;y"; b:1 yields two declarations.
// Empty pieces are skipped, and a piece without a colon is logged and skipped. "!important" and
// everything after it is removed and has no effect. A failed declaration does not stop the ones
// after it.
Declarations parseDeclarations(const String& text, const String& where) {
  Declarations out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = pos;
    char quote = 0;
    while (end < text.size() && (quote || text[end] != ';')) {
      if (quote && text[end] == quote) quote = 0;
      else if (!quote && (text[end] == '"' || text[end] == '\'')) quote = text[end];
      ++end;
    }
    const String decl = trim(text.substr(pos, end - pos));
    // This steps past the ';', or beyond the end when there was none, which ends the loop.
    pos = end + 1;
    if (decl.empty()) continue;
    const std::size_t colon = decl.find(':');
    if (colon == String::npos) {
      log(where + ": declaration without a colon: '" + decl + "'");
      continue;
    }
    String value = trim(decl.substr(colon + 1));
    const std::size_t bang = value.find("!important");
    if (bang != String::npos) value = trim(value.substr(0, bang));
    parseProperty(decl.substr(0, colon), value, out, where);
  }
  return out;
}

// ---- selectors ----

namespace {

// A compound is an optional tag or '*', followed by any number of #id, .class and :pseudo parts.
// For example, "div.a.b:hover" gives tag div, classes a and b, and pseudo hover. The tag and
// pseudo names are lower-cased, while the id and classes keep their case. An empty name or any
// other leading character fails.
bool parseCompound(const String& s, Compound& c) {
  std::size_t i = 0;
  auto ident = [&] {
    const std::size_t b = i;
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '-' || s[i] == '_')) ++i;
    return s.substr(b, i - b);
  };
  if (i < s.size() && s[i] == '*') ++i;
  else c.tag = lower(ident());
  while (i < s.size()) {
    const char k = s[i++];
    const String name = ident();
    if (name.empty()) return false;
    if (k == '#') c.id = name;
    else if (k == '.') c.classes.push_back(name);
    else if (k == ':') c.pseudo.push_back(lower(name));
    else return false;
  }
  return !s.empty();
}

// Spacing out '>' turns "ul>li" into "ul > li". combinators[i] joins parts[i] to parts[i+1], with
// ' ' for descendant and '>' for child. A '>' at the start or end, or two in a row, fails.
// Specificity is ids×10000 + (classes+pseudos)×100 + tags, so "#a .b li" gives 10101.
bool parseSelector(const String& text, Selector& sel) {
  String t = trim(text);
  // Put blanks around '>' so that splitting on blanks finds it.
  String spaced;
  for (char c : t) {
    if (c == '>') spaced += " > ";
    else spaced += c;
  }
  char pending = 0;
  for (const String& w : words(spaced)) {
    if (w == ">") {
      if (sel.parts.empty() || pending) return false;
      pending = '>';
      continue;
    }
    Compound c;
    if (!parseCompound(w, c)) return false;
    if (!sel.parts.empty()) sel.combinators.push_back(pending ? pending : ' ');
    pending = 0;
    sel.parts.push_back(std::move(c));
  }
  if (sel.parts.empty() || pending) return false;
  int ids = 0, cls = 0, tags = 0;
  for (const Compound& c : sel.parts) {
    ids += !c.id.empty();
    cls += int(c.classes.size() + c.pseudo.size());
    tags += !c.tag.empty();
  }
  sel.specificity = ids * 10000 + cls * 100 + tags;
  return true;
}

// Text nodes never match. The tag was lower-cased by parseCompound, so the element's tag must also
// be lower-case for it to match.
bool matchCompound(const Compound& c, const Element& e) {
  if (e.isText()) return false;
  if (!c.tag.empty() && c.tag != e.GetTagName()) return false;
  if (!c.id.empty() && c.id != e.GetId()) return false;
  for (const String& k : c.classes)
    if (!e.IsClassSet(k)) return false;
  for (const String& p : c.pseudo)
    if (!e.IsPseudoClassSet(p)) return false;
  return true;
}

// Matching runs right to left. part must match e, and then part-1 must match some ancestor. With a
// '>' combinator only the parent is tried. With ' ', every ancestor is tried, and the recursion
// backtracks, so "div span" succeeds if any div ancestor matches.
bool matchFrom(const Selector& s, int part, const Element* e) {
  if (!matchCompound(s.parts[std::size_t(part)], *e)) return false;
  if (part == 0) return true;
  const char comb = s.combinators[std::size_t(part - 1)];
  for (const Element* p = e->GetParentNode(); p; p = p->GetParentNode()) {
    if (matchFrom(s, part - 1, p)) return true;
    if (comb == '>') return false;
  }
  return false;
}

// Reads one or more "(feature: length)" groups joined by "and". The first group may be preceded by
// "screen", "screen and" or "all and". Only min/max width and height with px or dp lengths are
// accepted. For example, "screen and (max-width: 640dp)" gives a single MaxWidth feature of 640 in
// dp.
bool parseMedia(const String& text, MediaQuery& q) {
  // [screen and] (max-width: 640dp) [and (...)]
  String t = lower(trim(text));
  std::size_t pos = 0;
  while (pos < t.size()) {
    const std::size_t open = t.find('(', pos);
    if (open == String::npos) {
      const String rest = trim(t.substr(pos));
      // After the last ')', only blanks or a dangling "and" are allowed.
      return rest.empty() || rest == "and";
    }
    const String between = trim(t.substr(pos, open - pos));
    if (!between.empty() && between != "and" && between != "screen" && between != "screen and" && between != "all and")
      return false;
    const std::size_t close = t.find(')', open);
    if (close == String::npos) return false;
    const String inner = t.substr(open + 1, close - open - 1);
    const std::size_t colon = inner.find(':');
    if (colon == String::npos) return false;
    const String feature = trim(inner.substr(0, colon));
    Value v;
    if (!parseLength(trim(inner.substr(colon + 1)), v, false) || (v.unit != Unit::Px && v.unit != Unit::Dp)) return false;
    MediaFeature f{};
    if (feature == "min-width") f.kind = MediaFeature::MinWidth;
    else if (feature == "max-width") f.kind = MediaFeature::MaxWidth;
    else if (feature == "min-height") f.kind = MediaFeature::MinHeight;
    else if (feature == "max-height") f.kind = MediaFeature::MaxHeight;
    else return false;
    f.value = v.number;
    f.in_px = v.unit == Unit::Px;
    q.features.push_back(f);
    pos = close + 1;
  }
  return !q.features.empty();
}

}  // namespace

// The element must match the rightmost compound, so matching starts from the last part.
bool Selector::matches(const Element& e) const { return matchFrom(*this, int(parts.size()) - 1, &e); }

// Every feature must hold. dp limits are scaled by dp_ratio, so max-width 640dp at a ratio of 2
// holds up to 1280 pixels wide. px limits are compared as given.
bool MediaQuery::holds(Vector2i dims, float dp_ratio) const {
  for (const MediaFeature& f : features) {
    const float scale = f.in_px ? 1.0f : dp_ratio;
    const float limit = f.value * scale;
    const float w = float(dims.x), h = float(dims.y);
    bool ok = true;
    switch (f.kind) {
      case MediaFeature::MinWidth: ok = w >= limit; break;
      case MediaFeature::MaxWidth: ok = w <= limit; break;
      case MediaFeature::MinHeight: ok = h >= limit; break;
      case MediaFeature::MaxHeight: ok = h <= limit; break;
    }
    if (!ok) return false;
  }
  return true;
}

// Each rule goes into exactly one bucket, chosen by the most selective part of its rightmost
// compound: the id, else the first class, else the tag, else any_. For example, "div.a#x" goes
// into by_id_["x"]. matching reads only the buckets an element could hit, so this order must agree
// with matching.
void StyleSheet::index(std::size_t r) {
  const Compound& last = rules_[r].selector.parts.back();
  if (!last.id.empty()) by_id_[last.id].push_back(r);
  else if (!last.classes.empty()) by_class_[last.classes.front()].push_back(r);
  else if (!last.tag.empty()) by_tag_[last.tag].push_back(r);
  else any_.push_back(r);
}

bool StyleSheet::parse(const String& input, const String& where) {
  // Comments go first.
  String text;
  // An unclosed comment drops everything after it.
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input.compare(i, 2, "/*") == 0) {
      const std::size_t end = input.find("*/", i + 2);
      if (end == String::npos) break;
      i = end + 1;
      continue;
    }
    text += input[i];
  }
  bool ok = true;
  std::size_t pos = 0;
  // media is the index into media_ of the open @media block, or -1 outside one. media_depth allows
  // only one level.
  int media = -1;
  int media_depth = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find_first_of("{}", pos);
    if (open == String::npos) {
      if (!trim(text.substr(pos)).empty()) {
        log(where + ": text after the last rule: '" + trim(text.substr(pos)) + "'");
        ok = false;
      }
      break;
    }
    if (text[open] == '}') {
      // Rule bodies are consumed whole at the '{' branch, so a '}' found here either closes the
      // open @media block or has no rule and is logged.
      if (media_depth > 0) --media_depth, media = -1;
      else ok = false, log(where + ": '}' without a rule");
      pos = open + 1;
      continue;
    }
    const String head = trim(text.substr(pos, open - pos));
    if (head.rfind("@media", 0) == 0) {
      MediaQuery q;
      // A nested @media or an unreadable query causes the whole block to be skipped by counting
      // braces. Its rules are lost and parse returns false.
      if (media_depth > 0 || !parseMedia(head.substr(6), q)) {
        log(where + ": cannot read '" + head + "'");
        ok = false;
        // Skip the whole block.
        int depth = 1;
        std::size_t i = open + 1;
        for (; i < text.size() && depth; ++i) depth += text[i] == '{' ? 1 : text[i] == '}' ? -1 : 0;
        pos = i;
        continue;
      }
      media_.push_back(q);
      media = int(media_.size()) - 1;
      media_depth = 1;
      pos = open + 1;
      continue;
    }
    // The body runs to the next '}'. A rule with no closing '}' stops parsing with false, but the
    // rules read before it are kept.
    const std::size_t close = text.find('}', open);
    if (close == String::npos) {
      log(where + ": rule '" + head + "' is not closed");
      return false;
    }
    // Selectors separated by commas, as in "h1, h2 {…}", share one Declarations. Each selector
    // becomes its own rule with its own order number.
    auto decls = std::make_shared<const Declarations>(parseDeclarations(text.substr(open + 1, close - open - 1), where));
    pos = close + 1;
    std::size_t start = 0;
    // "<=" means an empty piece after a trailing comma is still tried; it fails and is logged.
    while (start <= head.size()) {
      const std::size_t comma = head.find(',', start);
      const String one = head.substr(start, comma == String::npos ? String::npos : comma - start);
      Selector sel;
      if (parseSelector(one, sel)) {
        rules_.push_back(Rule{std::move(sel), next_order_++, media, decls});
        index(rules_.size() - 1);
      } else {
        log(where + ": cannot read selector '" + trim(one) + "'");
        ok = false;
      }
      if (comma == String::npos) break;
      start = comma + 1;
    }
  }
  return ok;
}

// Rules copied from other get order numbers after this sheet's, so on equal specificity they come
// later in matching's sort. Their media indices are shifted by media_base because other's queries
// are appended after ours. For example, with two existing queries, other's media 0 becomes 2.
void StyleSheet::append(const StyleSheet& other) {
  const int media_base = int(media_.size());
  media_.insert(media_.end(), other.media_.begin(), other.media_.end());
  for (const Rule& r : other.rules_) {
    Rule copy = r;
    copy.order = next_order_++;
    if (copy.media >= 0) copy.media += media_base;
    rules_.push_back(std::move(copy));
    index(rules_.size() - 1);
  }
}

// The flags are indexed like Rule::media. They are computed once for a viewport and then passed to
// matching.
std::vector<bool> StyleSheet::mediaState(Vector2i dims, float dp_ratio) const {
  std::vector<bool> out(media_.size());
  for (std::size_t i = 0; i < media_.size(); ++i) out[i] = media_[i].holds(dims, dp_ratio);
  return out;
}

// media_on must have one entry for each of this sheet's queries. Candidates come from the id
// bucket, each class bucket, the tag bucket and any_, and each is then checked fully with
// Selector::matches. The result is sorted by specificity, then order, so the strongest rule is
// last.
void StyleSheet::matching(const Element& e, const std::vector<bool>& media_on, std::vector<const Rule*>& out) const {
  out.clear();
  auto consider = [&](const std::vector<std::size_t>& list) {
    for (std::size_t r : list) {
      const Rule& rule = rules_[r];
      if (rule.media >= 0 && !media_on[std::size_t(rule.media)]) continue;
      if (rule.selector.matches(e)) out.push_back(&rule);
    }
  };
  if (!e.GetId().empty()) {
    auto it = by_id_.find(e.GetId());
    if (it != by_id_.end()) consider(it->second);
  }
  for (const String& c : e.classes()) {
    auto it = by_class_.find(c);
    if (it != by_class_.end()) consider(it->second);
  }
  auto it = by_tag_.find(e.GetTagName());
  if (it != by_tag_.end()) consider(it->second);
  consider(any_);
  std::sort(out.begin(), out.end(), [](const Rule* a, const Rule* b) {
    return a->selector.specificity != b->selector.specificity ? a->selector.specificity < b->selector.specificity
                                                              : a->order < b->order;
  });
}

// ---- resolution ----

void Cascade::resolve(Computed& c, const Computed* parent, float dp) const {
  // Everything starts at the defaults. Only the text-related fields copied below are inherited
  // from the parent; box, flex and overflow fields never are. chosen holds the selected Value for
  // each Prop, or null if there is none.
  const Computed defaults;
  c = defaults;
  if (parent) {
    c.color = parent->color;
    c.font_family = parent->font_family;
    c.font_size = parent->font_size;
    c.font_weight = parent->font_weight;
    c.font_style = parent->font_style;
    c.text_align = parent->text_align;
    c.line_height = parent->line_height;
    c.white_space = parent->white_space;
    c.visible = parent->visible;
    c.cursor = parent->cursor;
  }
  auto get = [&](Prop p) { return chosen[std::size_t(p)]; };
  // Font size first: em lengths of every other property use it.
  if (const Value* v = get(Prop::FontSize)) {
    // em and % font sizes are based on the parent's size, not the element's own. For example,
    // 1.5em under a 16px parent gives 24px.
    const float base = parent ? parent->font_size : defaults.font_size;
    switch (v->unit) {
      case Unit::Px: c.font_size = v->number; break;
      case Unit::Dp: c.font_size = v->number * dp; break;
      case Unit::Em: c.font_size = v->number * base; break;
      case Unit::Percent: c.font_size = v->number * base / 100; break;
      default: break;
    }
  }
  // dp is multiplied by dp to give px, and em by this element's resolved font size. Percent is
  // kept for layout. Auto gives Auto, and any other unit gives fallback.
  auto length = [&](const Value* v, Length fallback) -> Length {
    if (!v) return fallback;
    switch (v->unit) {
      case Unit::Auto: return Length{Unit::Auto, 0};
      case Unit::Px: return Length{Unit::Px, v->number};
      case Unit::Dp: return Length{Unit::Px, v->number * dp};
      case Unit::Em: return Length{Unit::Px, v->number * c.font_size};
      case Unit::Percent: return Length{Unit::Percent, v->number};
      default: return fallback;
    }
  };
  // Any result that is not px, such as a percent or auto, becomes fallback. This serves border
  // widths, radii and length line-heights.
  auto px = [&](const Value* v, float fallback) {
    const Length l = length(v, Length{Unit::Px, fallback});
    return l.unit == Unit::Px ? l.value : fallback;
  };
  // Returns 0 when the property is unset or is not a keyword. The switches below then leave the
  // inherited or default value unchanged.
  auto keyword = [&](Prop p) { return get(p) && get(p)->unit == Unit::Keyword ? get(p)->keyword : 0; };

  switch (keyword(Prop::Display)) {
    case K_none: c.display = Display::None; break;
    case K_block: c.display = Display::Block; break;
    case K_inline: c.display = Display::Inline; break;
    case K_inline_block: c.display = Display::InlineBlock; break;
    case K_flex: c.display = Display::Flex; break;
    default: break;
  }
  switch (keyword(Prop::Position)) {
    case K_relative: c.position = Position::Relative; break;
    case K_absolute: c.position = Position::Absolute; break;
    default: break;
  }
  c.left = length(get(Prop::Left), c.left);
  c.right = length(get(Prop::Right), c.right);
  c.top = length(get(Prop::Top), c.top);
  c.bottom = length(get(Prop::Bottom), c.bottom);
  c.width = length(get(Prop::Width), c.width);
  c.height = length(get(Prop::Height), c.height);
  c.min_width = length(get(Prop::MinWidth), c.min_width);
  c.max_width = length(get(Prop::MaxWidth), c.max_width);
  c.min_height = length(get(Prop::MinHeight), c.min_height);
  c.max_height = length(get(Prop::MaxHeight), c.max_height);
  for (int i = 0; i < 4; ++i) {
    c.margin[std::size_t(i)] = length(get(Prop(int(Prop::MarginTop) + i)), c.margin[std::size_t(i)]);
    c.padding[std::size_t(i)] = length(get(Prop(int(Prop::PaddingTop) + i)), c.padding[std::size_t(i)]);
    // Negative widths and radii are clamped to 0. An unset border colour is opaque black and is
    // never inherited.
    c.border[std::size_t(i)] = std::max(0.0f, px(get(Prop(int(Prop::BorderTopWidth) + i)), 0));
    if (const Value* v = get(Prop(int(Prop::BorderTopColor) + i))) c.border_colour[std::size_t(i)] = v->colour;
    else c.border_colour[std::size_t(i)] = Colourb{0, 0, 0, 255};
    c.radius[std::size_t(i)] = std::max(0.0f, px(get(Prop(int(Prop::BorderTopLeftRadius) + i)), 0));
  }
  if (const Value* v = get(Prop::BackgroundColor)) c.background = v->colour;
  if (const Value* v = get(Prop::Color)) c.color = v->colour;
  // Opacity is clamped to 0..1 and then multiplied by the parent's resolved opacity. For example,
  // 0.5 under a 0.5 parent gives 0.25.
  if (const Value* v = get(Prop::Opacity)) c.opacity = std::clamp(v->number, 0.0f, 1.0f);
  if (parent) c.opacity *= parent->opacity;
  if (const Value* v = get(Prop::FontFamily)) c.font_family = v->text;
  if (const Value* v = get(Prop::FontWeight)) {
    // A numeric weight is truncated to an int. bold gives 700 and normal gives 400.
    if (v->unit == Unit::Number) c.font_weight = int(v->number);
    else c.font_weight = v->keyword == K_bold ? 700 : 400;
  }
  if (int k = keyword(Prop::FontStyle)) c.font_style = k == K_italic ? Style::Italic : Style::Normal;
  switch (keyword(Prop::TextAlign)) {
    case K_left: c.text_align = TextAlign::Left; break;
    case K_center: c.text_align = TextAlign::Center; break;
    case K_right: c.text_align = TextAlign::Right; break;
    case K_justify: c.text_align = TextAlign::Justify; break;
    default: break;
  }
  if (const Value* v = get(Prop::LineHeight)) {
    // At a 16px font, a unitless 1.5 and 150% both give 24. "normal" gives 0. Lengths are
    // converted through px.
    if (v->unit == Unit::Number) c.line_height = v->number * c.font_size;
    else if (v->unit == Unit::Auto) c.line_height = 0;
    else if (v->unit == Unit::Percent) c.line_height = v->number * c.font_size / 100;
    else c.line_height = px(v, 0);
  }
  switch (keyword(Prop::WhiteSpace)) {
    case K_normal: c.white_space = WhiteSpace::Normal; break;
    case K_nowrap: c.white_space = WhiteSpace::NoWrap; break;
    case K_pre: c.white_space = WhiteSpace::Pre; break;
    case K_pre_wrap: c.white_space = WhiteSpace::PreWrap; break;
    case K_pre_line: c.white_space = WhiteSpace::PreLine; break;
    default: break;
  }
  // Without a visibility keyword, the inherited value is kept.
  if (int k = keyword(Prop::Visibility)) c.visible = k == K_visible;
  auto overflow = [](int k, Overflow d) {
    switch (k) {
      case K_visible: return Overflow::Visible;
      case K_hidden: return Overflow::Hidden;
      case K_auto: return Overflow::Auto;
      case K_scroll: return Overflow::Scroll;
      default: return d;
    }
  };
  c.overflow_x = overflow(keyword(Prop::OverflowX), c.overflow_x);
  c.overflow_y = overflow(keyword(Prop::OverflowY), c.overflow_y);
  // Only the reversing or column keywords set these flags, so "row" keeps the default flags.
  switch (keyword(Prop::FlexDirection)) {
    case K_row_reverse: c.flex_reverse = true; break;
    case K_column: c.flex_column = true; break;
    case K_column_reverse: c.flex_column = c.flex_reverse = true; break;
    default: break;
  }
  // flex_wrap, border_box and tab_index_auto are set true only by their keyword and are false
  // otherwise. focusable is true unless the value is "focus: none".
  c.flex_wrap = keyword(Prop::FlexWrap) == K_wrap;
  auto align = [](int k, Align d) {
    switch (k) {
      case K_flex_start: return Align::FlexStart;
      case K_flex_end: return Align::FlexEnd;
      case K_center: return Align::Center;
      case K_space_between: return Align::SpaceBetween;
      case K_space_around: return Align::SpaceAround;
      case K_space_evenly: return Align::SpaceEvenly;
      case K_stretch: return Align::Stretch;
      case K_baseline: return Align::Baseline;
      default: return d;
    }
  };
  c.justify = align(keyword(Prop::JustifyContent), c.justify);
  c.align_items = align(keyword(Prop::AlignItems), c.align_items);
  // Negative grow and shrink values are clamped to 0.
  if (const Value* v = get(Prop::FlexGrow)) c.flex_grow = std::max(0.0f, v->number);
  if (const Value* v = get(Prop::FlexShrink)) c.flex_shrink = std::max(0.0f, v->number);
  c.flex_basis = length(get(Prop::FlexBasis), c.flex_basis);
  c.border_box = keyword(Prop::BoxSizing) == K_border_box;
  c.tab_index_auto = keyword(Prop::TabIndex) == K_auto;
  c.focusable = keyword(Prop::Focus) != K_none;
  if (const Value* v = get(Prop::Cursor)) c.cursor = v->text;
}

}  // namespace Rml::style

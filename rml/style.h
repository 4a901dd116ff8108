// Style sheets (inside the layer): the property set the documents use, declaration and
// selector parsing, @media on width and height, and the cascade into computed values.
// Not a general CSS engine: unknown properties and selectors are refused with a log line.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "rml/core.h"

namespace Rml {
class Element;
}

namespace Rml::style {

enum class Prop : std::uint8_t {
  Display, Position, Left, Right, Top, Bottom,
  Width, Height, MinWidth, MaxWidth, MinHeight, MaxHeight,
  MarginTop, MarginRight, MarginBottom, MarginLeft,
  PaddingTop, PaddingRight, PaddingBottom, PaddingLeft,
  BorderTopWidth, BorderRightWidth, BorderBottomWidth, BorderLeftWidth,
  BorderTopColor, BorderRightColor, BorderBottomColor, BorderLeftColor,
  BorderTopLeftRadius, BorderTopRightRadius, BorderBottomRightRadius, BorderBottomLeftRadius,
  BackgroundColor, Color, Opacity,
  FontFamily, FontSize, FontWeight, FontStyle, TextAlign, LineHeight, WhiteSpace,
  Visibility, OverflowX, OverflowY,
  FlexDirection, FlexWrap, JustifyContent, AlignItems, FlexGrow, FlexShrink, FlexBasis,
  BoxSizing, TabIndex, Focus, Cursor,
  Count
};
constexpr std::size_t kPropCount = std::size_t(Prop::Count);

enum class Unit : std::uint8_t { None, Auto, Px, Dp, Em, Percent, Number, Colour, Keyword, Text };

// One declared value before it is resolved against dp ratio, font size and containing block.
struct Value {
  Unit unit = Unit::None;
  float number = 0;
  int keyword = 0;
  Colourb colour;
  String text;
  bool operator==(const Value&) const = default;
};

using Declarations = std::vector<std::pair<Prop, Value>>;

// Keywords, one enumeration for all properties (each property accepts its own subset).
enum Keyword : int {
  K_none = 1, K_block, K_inline, K_inline_block, K_flex,
  K_static, K_relative, K_absolute,
  K_visible, K_hidden, K_auto, K_scroll,
  K_row, K_row_reverse, K_column, K_column_reverse, K_nowrap, K_wrap,
  K_flex_start, K_flex_end, K_center, K_space_between, K_space_around, K_space_evenly, K_stretch, K_baseline,
  K_normal, K_bold, K_italic, K_left, K_right, K_justify, K_pre, K_pre_wrap, K_pre_line,
  K_content_box, K_border_box,
};

// Parses "name: value; ..." (a style attribute or a rule body). Bad declarations are
// logged with the text and skipped; good ones are kept.
Declarations parseDeclarations(const String& text, const String& where);
// Parses one property value (as Element::SetProperty gets it); false with a log line when bad.
bool parseProperty(const String& name, const String& value, Declarations& out, const String& where);
// The properties a name stands for (several for a shorthand); empty for an unknown name.
std::vector<Prop> longhands(const String& name);

struct Compound {
  String tag;  // empty: any
  String id;
  StringList classes;
  StringList pseudo;
};
struct Selector {
  // Rightmost compound last; combinator[i] joins parts[i] and parts[i+1]: ' ' or '>'.
  std::vector<Compound> parts;
  std::vector<char> combinators;
  int specificity = 0;
  bool matches(const Element& e) const;
};

struct MediaFeature {
  enum Kind : std::uint8_t { MinWidth, MaxWidth, MinHeight, MaxHeight } kind;
  float value;   // in dp (px values are taken at the dp ratio 1)
  bool in_px;
};
struct MediaQuery {
  std::vector<MediaFeature> features;  // all must hold
  bool holds(Vector2i dims_px, float dp_ratio) const;
};

struct Rule {
  Selector selector;
  int order = 0;
  int media = -1;  // index into StyleSheet::media, -1 for none
  std::shared_ptr<const Declarations> declarations;
};

class StyleSheet {
 public:
  // Appends the rules of one sheet text; returns false (with log lines) when a part of it
  // could not be read, keeping the rules that could.
  bool parse(const String& text, const String& where);
  void append(const StyleSheet& other);
  // The rules that apply to an element under the given media, in cascade order.
  void matching(const Element& e, const std::vector<bool>& media_on, std::vector<const Rule*>& out) const;
  std::vector<bool> mediaState(Vector2i dims_px, float dp_ratio) const;
  std::size_t size() const { return rules_.size(); }

 private:
  void index(std::size_t rule);
  std::vector<Rule> rules_;
  std::vector<MediaQuery> media_;
  // Rules keyed by their rightmost compound: by id, by first class, by tag, or any.
  std::map<String, std::vector<std::size_t>> by_id_, by_class_, by_tag_;
  std::vector<std::size_t> any_;
  int next_order_ = 0;
};

struct Length {
  Unit unit = Unit::Auto;  // Auto, Px (resolved) or Percent
  float value = 0;
  bool isAuto() const { return unit == Unit::Auto; }
  // Resolved against a base; auto and an unknown base give the fallback.
  float resolve(float base, float fallback = 0) const {
    if (unit == Unit::Px) return value;
    if (unit == Unit::Percent && base >= 0) return value * base / 100.0f;
    return fallback;
  }
};

enum class Display : std::uint8_t { None, Block, Inline, InlineBlock, Flex };
enum class Position : std::uint8_t { Static, Relative, Absolute };
enum class Overflow : std::uint8_t { Visible, Hidden, Auto, Scroll };
enum class Align : std::uint8_t { FlexStart, FlexEnd, Center, SpaceBetween, SpaceAround, SpaceEvenly, Stretch, Baseline };
enum class TextAlign : std::uint8_t { Left, Center, Right, Justify };
enum class WhiteSpace : std::uint8_t { Normal, NoWrap, Pre, PreWrap, PreLine };

// Everything layout and drawing read, lengths in pixels except percentages.
struct Computed {
  Display display = Display::Inline;
  Position position = Position::Static;
  Length left, right, top, bottom;
  Length width, height, min_width, max_width, min_height, max_height;
  std::array<Length, 4> margin{Length{Unit::Px, 0}, Length{Unit::Px, 0}, Length{Unit::Px, 0}, Length{Unit::Px, 0}};
  std::array<Length, 4> padding{Length{Unit::Px, 0}, Length{Unit::Px, 0}, Length{Unit::Px, 0}, Length{Unit::Px, 0}};
  std::array<float, 4> border{0, 0, 0, 0};  // top, right, bottom, left
  std::array<Colourb, 4> border_colour{};
  std::array<float, 4> radius{0, 0, 0, 0};  // top-left, top-right, bottom-right, bottom-left
  Colourb background{0, 0, 0, 0};
  Colourb color{255, 255, 255, 255};
  float opacity = 1;
  String font_family;
  float font_size = 12;
  int font_weight = 400;
  Style font_style = Style::Normal;
  TextAlign text_align = TextAlign::Left;
  float line_height = 0;  // 0: the font's own
  WhiteSpace white_space = WhiteSpace::Normal;
  bool visible = true;
  Overflow overflow_x = Overflow::Visible, overflow_y = Overflow::Visible;
  bool flex_column = false, flex_reverse = false, flex_wrap = false;
  Align justify = Align::FlexStart, align_items = Align::Stretch;
  float flex_grow = 0, flex_shrink = 1;
  Length flex_basis;
  bool border_box = false;
  bool tab_index_auto = false;
  bool focusable = true;
  String cursor;
};

// Applies the declarations in order to the computed values of an element whose parent
// has `parent` (inherited properties start from it).
struct Cascade {
  std::array<const Value*, kPropCount> chosen{};
  void apply(const Declarations& d) {
    for (const auto& [p, v] : d) chosen[std::size_t(p)] = &v;
  }
  void resolve(Computed& out, const Computed* parent, float dp_ratio) const;
};

bool parseColour(const String& text, Colourb& out);

}  // namespace Rml::style

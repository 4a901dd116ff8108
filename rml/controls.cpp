/*
 * Implements the editing behaviour of text form controls over a UTF-8 value, where the caret and
 * the anchor are byte offsets into it. Laid-out lines map between offsets and points. Edits go
 * through insert or eraseSelection and end in changed(), which mirrors the value into an input's
 * "value" attribute, marks the document dirty and dispatches Change. Caret moves go through
 * moveCaret, which clamps the caret and either collapses the selection or keeps the anchor. lines_
 * and line_height_ are only read here, so caretPoint, positionAt and vertical moves fall back to
 * the start when there are no lines. wanted_x_ remembers the horizontal goal across Up/Down
 * presses and is reset to -1 by horizontal moves and by edits.
 */
#include <algorithm>
#include <cmath>

#include "rml/context.h"
#include "rml/element.h"
#include "rml/font.h"

namespace Rml {
namespace {

using namespace Input;

// Counts how many times font::nextCodepoint advances through s; masking and maxlength use this
// count instead of the byte size.
std::size_t codepoints(const String& s) {
  std::size_t n = 0, pos = 0;
  while (pos < s.size()) font::nextCodepoint(s, pos), ++n;
  return n;
}

// Steps back one byte, then past any UTF-8 continuation bytes (10xxxxxx), landing on a lead byte:
// for "aé" (bytes 61 C3 A9) and pos 3 it returns 1. Offsets at or below zero give 0.
int prevBoundary(const String& s, int pos) {
  if (pos <= 0) return 0;
  --pos;
  while (pos > 0 && (static_cast<unsigned char>(s[std::size_t(pos)]) & 0xC0) == 0x80) --pos;
  return pos;
}

// Advances one codepoint; at or past the end it returns the size, so callers can loop until pos
// reaches the end.
int nextBoundary(const String& s, int pos) {
  if (pos >= int(s.size())) return int(s.size());
  std::size_t p = std::size_t(pos);
  font::nextCodepoint(s, p);
  return int(p);
}

// The only separators word movement knows; any other byte, '\r' included, counts as part of a
// word.
bool blank(char c) { return c == ' ' || c == '\n' || c == '\t'; }

}  // namespace

ElementFormControl::ElementFormControl(const String& tag) : Element(tag) {}

String ElementFormControl::GetValue() const { return value_; }

// The equality check skips the dirty mark and attribute write for equal values, and ends the round
// trip with Element::SetAttribute("value"), which calls back into SetValue for inputs. Caret and
// anchor are clamped because a shorter value would leave them past the end. No Change event is
// sent here.
void ElementFormControl::SetValue(const String& value) {
  if (value == value_) return;
  value_ = value;
  caret_ = std::min(caret_, int(value_.size()));
  anchor_ = std::min(anchor_, int(value_.size()));
  // Only <input> mirrors its value into the attribute; a textarea keeps it in value_, which
  // writeRml emits as content.
  if (GetTagName() == "input") Element::SetAttribute("value", Variant(value_));
  dirty();
}

// Disabled or readonly controls take no edits; otherwise multiline controls always do, and
// one-line inputs only when type is missing, "text" or "password".
bool ElementFormControl::editable() const {
  if (IsDisabled() || HasAttribute("readonly")) return false;
  if (multiline()) return true;
  const String type = GetAttribute<String>("type", "text");
  return type == "text" || type == "password";
}

bool ElementFormControl::password() const { return GetTagName() == "input" && GetAttribute<String>("type", "text") == "password"; }

// -1 when the attribute is missing; insert treats any negative value as no limit.
int ElementFormControl::maxLength() const { return GetAttribute<int>("maxlength", -1); }

// Substring between selectionBegin() and selectionEnd() in bytes; empty when they are equal.
String ElementFormControl::GetSelectedText() const {
  return value_.substr(std::size_t(selectionBegin()), std::size_t(selectionEnd() - selectionBegin()));
}

// begin becomes the anchor and end the caret, each clamped to 0..size in bytes; end may be less
// than begin, leaving the caret at the front of the range.
void ElementFormControl::SetSelectionRange(int begin, int end) {
  const int n = int(value_.size());
  anchor_ = std::clamp(begin, 0, n);
  caret_ = std::clamp(end, 0, n);
  dirty();
}

// One '*' per codepoint, so a two-byte character still shows as a single star.
String ElementFormControl::displayText() const {
  if (!password()) return value_;
  return String(codepoints(value_), '*');
}

// A multiline control is written as <textarea> with its current value escaped as content, in place
// of its children.
void ElementFormControl::writeRml(String& out) const {
  if (!multiline()) {
    Element::writeRml(out);
    return;
  }
  out += "<textarea";
  for (const auto& [k, v] : GetAttributes()) out += " " + k + "=\"" + StringUtilities::EncodeRml(v.Get<String>()) + "\"";
  out += ">" + StringUtilities::EncodeRml(value_) + "</textarea>";
}

// Width of the bytes [begin, end) in the box's font; a password field measures codepoint count ×
// width of "*", matching what displayText shows.
float ElementFormControl::measure(int begin, int end) const {
  if (end <= begin) return 0;
  const int f = box().font;
  if (password()) return float(codepoints(value_.substr(std::size_t(begin), std::size_t(end - begin)))) * font::measure(f, "*");
  return font::measure(f, std::string_view(value_).substr(std::size_t(begin), std::size_t(end - begin)));
}

int ElementFormControl::lineOf(int position) const {
  int found = 0;
  for (int i = 0; i < int(lines_.size()); ++i)
    if (lines_[std::size_t(i)].begin <= position) found = i;
  return found;
}

// x is the width from the line start to the position, capped at the line end; y is the line's
// stored top. With no lines the point is the origin.
Vector2f ElementFormControl::caretPoint(int position) const {
  if (lines_.empty()) return {0, 0};
  const Line& l = lines_[std::size_t(lineOf(position))];
  return {measure(l.begin, std::min(position, l.end)), l.y};
}

// Picks the last line whose y is at or above p.y, then tries each codepoint boundary of that line
// and keeps the one whose measured x is nearest p.x. The line start competes with distance |p.x|.
int ElementFormControl::positionAt(Vector2f p) const {
  if (lines_.empty()) return 0;
  int li = 0;
  for (int i = 0; i < int(lines_.size()); ++i)
    if (p.y >= lines_[std::size_t(i)].y) li = i;
  const Line& l = lines_[std::size_t(li)];
  int best = l.begin;
  float best_d = std::abs(p.x);
  for (int pos = l.begin; pos < l.end;) {
    pos = nextBoundary(value_, pos);
    const float d = std::abs(measure(l.begin, pos) - p.x);
    // Strict < keeps the earlier boundary on a tie.
    if (d < best_d) best = pos, best_d = d;
  }
  return best;
}

// Moves text_scroll_ by the least amount that brings the caret point into a viewport of the given
// size, keeping one unit at the right edge, then clamps to zero. With size.x 100, caret x 150 and
// scroll 0, scroll.x becomes 51.
void ElementFormControl::keepCaretVisible(Vector2f size) {
  const Vector2f p = caretPoint(caret_);
  Vector2f& s = text_scroll_;
  if (p.x - s.x > size.x - 1) s.x = p.x - size.x + 1;
  if (p.x < s.x) s.x = p.x;
  if (p.y + line_height_ - s.y > size.y) s.y = p.y + line_height_ - size.y;
  if (p.y < s.y) s.y = p.y;
  s.x = std::max(0.0f, s.x);
  s.y = std::max(0.0f, s.y);
}

// content_point is relative to the visible area, so the text scroll is added back before
// hit-testing.
void ElementFormControl::dragTo(Vector2f content_point, bool extend) {
  moveCaret(positionAt(content_point + text_scroll_), extend);
}

// With extend false the anchor follows the caret and the selection collapses; with true the anchor
// stays and the selection grows or shrinks.
void ElementFormControl::moveCaret(int to, bool extend) {
  caret_ = std::clamp(to, 0, int(value_.size()));
  if (!extend) anchor_ = caret_;
  dirty();
}

// Shared tail of the edits in insert and defaultAction: keeps an input's attribute in step,
// redraws and sends Change with the new value.
void ElementFormControl::changed() {
  if (GetTagName() == "input") Element::SetAttribute("value", Variant(value_));
  dirty();
  DispatchEvent(EventId::Change, Dictionary{{"value", value_}});
}

// Deletes the selected bytes and collapses caret and anchor at the old start; it neither marks
// dirty nor dispatches, so callers follow with changed().
void ElementFormControl::eraseSelection() {
  const int b = selectionBegin(), e = selectionEnd();
  if (b == e) return;
  value_.erase(std::size_t(b), std::size_t(e - b));
  caret_ = anchor_ = b;
}

void ElementFormControl::insert(const String& raw) {
  // Tabs become blanks, and so do new lines in a one-line input; other control bytes go.
  String text;
  for (char c : raw) {
    if (c == '\t' || (c == '\n' && !multiline())) text += ' ';
    else if (c == '\n' || static_cast<unsigned char>(c) >= 0x20) text += c;
  }
  // An empty filtered string still goes on when text is selected, so inserting nothing over a
  // selection deletes it.
  const bool had_selection = selectionBegin() != selectionEnd();
  if (text.empty() && !had_selection) return;
  eraseSelection();
  const int max = maxLength();
  if (max >= 0) {
    // Only as many codepoints as still fit are taken.
    const std::size_t have = codepoints(value_);
    // room counts codepoints that still fit: maxlength 5 with a 3-codepoint value leaves 2, so
    // pasting "abcd" inserts "ab". A value at or over the limit gives 0, and the erase above still
    // stands.
    std::size_t room = have >= std::size_t(max) ? 0 : std::size_t(max) - have;
    std::size_t pos = 0;
    while (pos < text.size() && room > 0) font::nextCodepoint(text, pos), --room;
    text.resize(pos);
  }
  // The caret advances by the bytes inserted, keeping it a byte offset.
  value_.insert(std::size_t(caret_), text);
  caret_ += int(text.size());
  anchor_ = caret_;
  // Typing ends the remembered column of vertical moves.
  wanted_x_ = -1;
  changed();
}

// Textinput inserts its text; Keydown runs navigation and editing by key identifier, with ctrl and
// shift read from the event parameters. Other events, or a control that is not editable, are
// ignored.
void ElementFormControl::defaultAction(Event& e) {
  if (!editable()) return;
  if (e.GetId() == EventId::Textinput) {
    insert(e.GetParameter<String>("text", ""));
    return;
  }
  if (e.GetId() != EventId::Keydown) return;
  // The context is updated before any key is handled and before the moves below read lines_.
  if (Context* c = GetContext()) c->Update();
  const auto key = KeyIdentifier(e.GetParameter<int>("key_identifier", 0));
  const bool ctrl = e.GetParameter<int>("ctrl_key", 0) != 0;
  const bool shift = e.GetParameter<int>("shift_key", 0) != 0;
  const int n = int(value_.size());
  const bool has_selection = selectionBegin() != selectionEnd();
  // Skips blanks to the left, then the word before them: from the end of "ab cd" (5) it returns 3.
  auto wordLeft = [&](int p) {
    while (p > 0 && blank(value_[std::size_t(p - 1)])) --p;
    while (p > 0 && !blank(value_[std::size_t(p - 1)])) p = prevBoundary(value_, p);
    return p;
  };
  // Skips the rest of the current word, then the blanks after it: from 0 in "ab cd" it returns 3,
  // the start of the next word.
  auto wordRight = [&](int p) {
    while (p < n && !blank(value_[std::size_t(p)])) p = nextBoundary(value_, p);
    while (p < n && blank(value_[std::size_t(p)])) ++p;
    return p;
  };
  // Target position one line up or down at wanted_x_, which is taken from the caret only when no
  // column is remembered; moving above the first line gives 0, below the last gives the end of the
  // value.
  auto vertical = [&](int dir) {
    if (lines_.empty()) return caret_;
    const int li = lineOf(caret_);
    const int target = li + dir;
    if (wanted_x_ < 0) wanted_x_ = caretPoint(caret_).x;
    if (target < 0) return 0;
    if (target >= int(lines_.size())) return n;
    return positionAt({wanted_x_, lines_[std::size_t(target)].y});
  };
  switch (key) {
    case KI_LEFT:
      wanted_x_ = -1;
      if (has_selection && !shift) moveCaret(selectionBegin(), false);
      else moveCaret(ctrl ? wordLeft(caret_) : prevBoundary(value_, caret_), shift);
      return;
    case KI_RIGHT:
      wanted_x_ = -1;
      if (has_selection && !shift) moveCaret(selectionEnd(), false);
      else moveCaret(ctrl ? wordRight(caret_) : nextBoundary(value_, caret_), shift);
      return;
    case KI_UP:
    case KI_DOWN: {
      if (!multiline()) return;
      // The column from before the move, or the one vertical just set, is written back after
      // moveCaret, so repeated Up/Down aims at the same x even through shorter lines.
      const float keep = wanted_x_;
      const int to = vertical(key == KI_UP ? -1 : 1);
      const float wanted = wanted_x_ >= 0 ? wanted_x_ : keep;
      moveCaret(to, shift);
      wanted_x_ = wanted;
      return;
    }
    case KI_HOME:
      wanted_x_ = -1;
      // Ctrl+Home, or no layout, goes to the start of the value; otherwise to the caret line's
      // begin.
      moveCaret(ctrl || lines_.empty() ? 0 : lines_[std::size_t(lineOf(caret_))].begin, shift);
      return;
    case KI_END:
      wanted_x_ = -1;
      moveCaret(ctrl || lines_.empty() ? n : lines_[std::size_t(lineOf(caret_))].end, shift);
      return;
    case KI_BACK:
      // With no selection, the anchor moves one codepoint (or a word with ctrl) back to form a
      // range for eraseSelection; at offset 0 the range stays empty and the key does nothing.
      if (!has_selection) anchor_ = ctrl ? wordLeft(caret_) : prevBoundary(value_, caret_);
      if (selectionBegin() == selectionEnd()) return;
      eraseSelection();
      wanted_x_ = -1;
      changed();
      return;
    case KI_DELETE:
      // At the end of the value nextBoundary returns the size, so the range stays empty and
      // nothing is deleted.
      if (!has_selection) anchor_ = ctrl ? wordRight(caret_) : nextBoundary(value_, caret_);
      if (selectionBegin() == selectionEnd()) return;
      eraseSelection();
      wanted_x_ = -1;
      changed();
      return;
    case KI_RETURN:
    case KI_NUMPADENTER:
      if (multiline()) insert("\n");
      return;
    case KI_A:
      // Selects everything with the caret at the end; the value is unchanged, so no Change is
      // sent.
      if (ctrl) anchor_ = 0, caret_ = n, dirty();
      return;
    case KI_C:
    case KI_X:
      if (!ctrl || !has_selection) return;
      // A password field's text never goes to the clipboard, yet Ctrl+X still deletes its
      // selection.
      if (!password()) GetSystemInterface()->SetClipboardText(GetSelectedText());
      if (key == KI_X) {
        eraseSelection();
        changed();
      }
      return;
    case KI_V:
      if (ctrl) {
        String clip;
        GetSystemInterface()->GetClipboardText(clip);
        // Pasted text goes through insert, so control bytes are filtered and maxlength applies.
        insert(clip);
      }
      return;
    default:
      return;
  }
}

}  // namespace Rml

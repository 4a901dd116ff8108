/*
 * Implements the menu's rows and panes, the three bindings the document creates, the toggle model
 * over Mods, the grid arithmetic for title integer settings and the footer prompt line. A MenuPane
 * asks its RowBuilder to bind each select-button it contains. It keeps a row when the binding is
 * null or available and hides the element otherwise. A MenuRow forwards clicks to the builder, and
 * after each step or update it writes its binding's text into its value element. Toggles index a
 * fixed label table by a Mods field. Title settings snap values onto a min/step grid, using
 * 128-bit intermediates so that differences of 64-bit bounds cannot overflow.
 */
#include "runtime/ui/menu_rows.h"

#include <algorithm>
#include <array>

#include "ostrel/cvar/cvar.h"
#include "runtime/psx/config/settings.h"
#include "runtime/psx/input/glyphs.h"
#include "runtime/psx/input/pad_buttons.h"
#include "runtime/psx/pacing/user_settings.h"
#include "runtime/psx/platform/watchdog.h"
#include "runtime/ui/rml_text.h"
#include "runtime/ui/rmlui_library.h"

namespace psx::ui {

namespace {

using Layer = ostrel::cvar::Layer;
using Wide = __int128;

constexpr std::array<std::string_view, 4> kAspect{"Vanilla", "16:9", "21:9", "Auto"};
constexpr std::array<std::string_view, 2> kWidescreen{"Extend", "Crop"};
constexpr std::array<std::string_view, 5> kIres{"Auto", "Vanilla", "X2", "X3", "X4"};
constexpr std::array<std::string_view, 2> kOnOff{"Off", "On"};

// One cycled user setting: the Mods member it cycles, its label table and length, and the fallback
// index that is shown and stepped from when the stored value is out of range.
struct ToggleRow {
  std::string_view key;
  std::uint32_t Mods::*field;
  const std::string_view* labels;
  std::uint32_t count;
  std::uint32_t fallback;
};

// fullscreen is absent from this table and goes through the config functions instead. This is why
// knows() tests it separately and why toggle_count is one more than the table's length.
const std::array<ToggleRow, 5> kToggleRows{{
    {"aspect", &Mods::aspect, kAspect.data(), 4, 0},
    {"widescreen", &Mods::widescreen, kWidescreen.data(), 2, 0},
    {"ires", &Mods::ires, kIres.data(), 5, 1},
    {"fps60", &Mods::fps60, kOnOff.data(), 2, 0},
    {"depth", &Mods::depth, kOnOff.data(), 2, 1},
}};

const ToggleRow* findToggle(std::string_view key) {
  for (const ToggleRow& row : kToggleRows) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

class ActionBinding : public RowBinding {
 public:
  ActionBinding(std::function<void()> run, std::function<bool()> available)
      : run_(std::move(run)), available_(std::move(available)) {}
  // An empty availability function means the row is always available.
  bool available() const override { return available_ ? available_() : true; }
  void step(int) override {
    if (run_) run_();
  }

 private:
  std::function<void()> run_;
  std::function<bool()> available_;
};

class ModToggleBinding : public RowBinding {
 public:
  ModToggleBinding(Mods* mods, std::string key) : mods_(mods), key_(std::move(key)) {}
  // Null mods makes the row unavailable, so its pane hides it.
  bool available() const override { return mods_ != nullptr && ModRowModel::available(*mods_, key_); }
  bool text(std::string& out) const override { return mods_ != nullptr && ModRowModel::value_text(*mods_, key_, out); }
  void step(int) override {
    if (mods_ != nullptr) ModRowModel::toggle(*mods_, key_);
  }

 private:
  Mods* mods_;
  std::string key_;
};

class TitleSettingBinding : public RowBinding {
 public:
  TitleSettingBinding(const psx::game::TitleIntSetting* setting, Mods* mods) : setting_(setting), mods_(mods) {}
  bool text(std::string& out) const override {
    // setting_ is dereferenced directly; bind_row makes this binding only for a setting it has
    // found.
    out = title_setting_text(*setting_);
    return true;
  }
  void step(int direction) override { title_setting_step(*setting_, direction, mods_); }
  // Left and Right change the value instead of switching tabs.
  bool steps_with_arrows() const override { return true; }

 private:
  const psx::game::TitleIntSetting* setting_;
  Mods* mods_;
};

std::string decodedInner(const Rml::Element* element) {
  // A null element gives an empty string; otherwise the element's inner RML is decoded back to
  // text.
  return element == nullptr ? std::string() : Rml::StringUtilities::DecodeRml(element->GetInnerRML());
}

Rml::Element* firstByTag(Rml::Element* element, const char* tag) {
  if (element == nullptr) return nullptr;
  Rml::ElementList found;
  element->GetElementsByTagName(found, tag);
  return found.empty() ? nullptr : found.front();
}

// A setting with no backing value reads as its minimum.
std::int64_t effectiveValue(const psx::game::TitleIntSetting& s) { return s.setting ? s.setting->value() : s.min; }

}  // namespace

// --- rows and panes ---

MenuRow::MenuRow(Rml::Element* element, std::unique_ptr<RowBinding> binding, std::function<void(MenuRow&)> on_click)
    : Component(element), binding_(std::move(binding)), on_click_(std::move(on_click)) {
  // value_ stays null when the row has no value child.
  value_ = firstByTag(element, "value");
  listen(nullptr, Rml::EventId::Click, [this](Rml::Event&) {
    // on_click_ is set by MenuPane to the builder's on_row_clicked.
    if (on_click_) on_click_(*this);
  });
}

void MenuRow::update() {
  std::string text;
  // When there is no binding, or the binding supplies no text, the value element keeps its current
  // contents.
  if (binding_ && binding_->text(text)) set_text(value_, text);
  Component::update();
}

void MenuRow::step(int direction) {
  if (binding_) binding_->step(direction);
  // Refreshed straight after stepping, so the new value shows without waiting for the next update.
  update();
}

std::string MenuRow::describe() const {
  if (element_ == nullptr) return "<no element>";
  std::string kind = "INERT";
  std::string attribute;
  // The first non-empty attribute among action, toggle and adjust names the row's kind in the
  // description.
  for (const char* name : {"action", "toggle", "adjust"}) {
    const std::string text = rmlAttributeText(element_, name, "");
    if (!text.empty()) {
      kind = name;
      attribute = text;
      break;
    }
  }
  // The value as it is now: a hidden pane's text is refreshed only when it shows.
  std::string value;
  if (!binding_ || !binding_->text(value)) value = decodedInner(value_);
  std::string line = kind + "=\"" + attribute + "\" \"" + decodedInner(firstByTag(element_, "key")) + "\" = \"" +
                     value + "\"";
  if (!binding_) line += "   <-- NO BINDING (inert)";
  return line;
}

MenuPane::MenuPane(Rml::Element* element, RowBuilder& builder) : Component(element) {
  if (element == nullptr) return;
  Rml::ElementList found;
  element->GetElementsByTagName(found, "select-button");
  for (Rml::Element* e : found) {
    std::unique_ptr<RowBinding> binding = builder.bind_row(e);
    // A null binding still becomes a row, so an inert row stays focusable and is listed by dump.
    // Only an unavailable binding hides its element and gets no row.
    if (binding == nullptr || binding->available()) {
      // The callback holds builder by reference, so the builder must outlive the row.
      rows_.push_back(&adopt<MenuRow>(e, std::move(binding), [&builder](MenuRow& row) { builder.on_row_clicked(row); }));
    } else {
      e->SetProperty("display", "none");
    }
  }
}

// The shown state lives in the element's "shown" pseudo-class, not in a field.
bool MenuPane::shown() const { return element_ != nullptr && element_->IsPseudoClassSet("shown"); }

void MenuPane::update() {
  // Hidden panes skip updates, so their rows' text is refreshed only once the pane shows.
  if (shown()) Component::update();
}

void MenuPane::set_shown(bool on) {
  if (element_ != nullptr && shown() != on) element_->SetPseudoClass("shown", on);
}

// Tries the rows in order and stops at the first that takes focus; an empty pane returns false.
bool MenuPane::focus_first_row() {
  for (MenuRow* row : rows_) {
    if (row->focus()) return true;
  }
  return false;
}

MenuRow* MenuPane::row_containing(const Rml::Element* element) const {
  if (element == nullptr) return nullptr;
  for (MenuRow* row : rows_) {
    if (row->contains(element)) return row;
  }
  return nullptr;
}

std::unique_ptr<RowBinding> make_action_binding(std::function<void()> run, std::function<bool()> available) {
  return std::make_unique<ActionBinding>(std::move(run), std::move(available));
}

std::unique_ptr<RowBinding> make_mod_toggle_binding(Mods* mods, std::string key) {
  return std::make_unique<ModToggleBinding>(mods, std::move(key));
}

std::unique_ptr<RowBinding> make_title_setting_binding(const psx::game::TitleIntSetting* setting, Mods* mods) {
  return std::make_unique<TitleSettingBinding>(setting, mods);
}

// --- the toggle model ---

bool ModRowModel::knows(std::string_view key) { return key == "fullscreen" || findToggle(key) != nullptr; }

bool ModRowModel::available(const Mods& mods, std::string_view key) {
  // Toggles without a capability flag, fullscreen included, are always available.
  if (key == "widescreen") return mods.widescreenAvailable;
  if (key == "fps60") return mods.interpolates;
  if (key == "depth") return mods.depthAvailable;
  return true;
}

bool ModRowModel::value_text(const Mods& mods, std::string_view key, std::string& out) {
  if (key == "fullscreen") {
    // fullscreen is read from the config, not from Mods.
    out = psx::config::fullscreen() ? "On" : "Off";
    return true;
  }
  const ToggleRow* row = findToggle(key);
  if (row == nullptr) return false;
  std::uint32_t index = mods.*(row->field);
  // An out-of-range value shows the fallback label: ires stored as 9 reads "Vanilla".
  if (index >= row->count) index = row->fallback;
  // widescreen shows "Crop" only when it is stored as 1 and also available; otherwise it shows
  // "Extend".
  if (key == "widescreen") index = mods.widescreen == 1 && mods.widescreenAvailable ? 1 : 0;
  out = row->labels[index];
  return true;
}

void ModRowModel::toggle(Mods& mods, std::string_view key) {
  // Stepping an unavailable toggle changes nothing.
  if (key == "fps60" && !mods.interpolates) return;
  if (key == "depth" && !mods.depthAvailable) return;
  if (key == "widescreen" && !mods.widescreenAvailable) return;
  if (key == "fullscreen") {
    // A HostWork scope labelled "saving settings" is held while the fullscreen setting is flipped.
    const psx::platform::Watchdog::HostWork work("saving settings");
    psx::config::setFullscreen(!psx::config::fullscreen());
    return;
  }
  const ToggleRow* row = findToggle(key);
  if (row == nullptr) return;
  // A stored value outside the table steps on from the label it shows.
  std::uint32_t value = mods.*(row->field);
  if (value >= row->count) value = row->fallback;
  // The value wraps: aspect 3 ("Auto") steps to 0 ("Vanilla"). depth stored as 7 is taken as its
  // fallback 1 and becomes 0.
  mods.*(row->field) = (value + 1) % row->count;
  mods.save();
}

// --- title integer settings ---

std::int64_t title_setting_top(const psx::game::TitleIntSetting& s) {
  // A non-positive step or an empty range collapses the grid to min.
  if (s.step <= 0 || s.max <= s.min) return s.min;
  const Wide span = Wide{s.max} - s.min;
  // Gives the highest grid point not above max: with min 0, max 10 and step 3, span 10 leaves 10 %
  // 3 = 1, so the top is 9.
  return static_cast<std::int64_t>(Wide{s.min} + span - span % s.step);
}

std::int64_t title_setting_snap(const psx::game::TitleIntSetting& s, std::int64_t value) {
  return Mods::snapToGrid(value, s.min, s.max, s.step);
}

std::string title_setting_text(const psx::game::TitleIntSetting& s) {
  const std::int64_t snapped = title_setting_snap(s, effectiveValue(s));
  // The snapped value's grid index, with a step below 1 dividing by 1. With min 0, step 5 and
  // value 10 the index is 2, and names[2] is shown when it exists and is non-null; otherwise the
  // text is the number followed by the unit.
  const Wide index = (Wide{snapped} - s.min) / std::max<std::int64_t>(s.step, 1);
  if (index < static_cast<Wide>(s.nameCount) && s.names != nullptr && s.names[static_cast<std::size_t>(index)]) {
    return s.names[static_cast<std::size_t>(index)];
  }
  return std::to_string(snapped) + (s.unit ? s.unit : "");
}

void title_setting_step(const psx::game::TitleIntSetting& s, int direction, Mods* mods) {
  std::int64_t next = s.min;
  // A degenerate range always stores min.
  if (s.max > s.min && s.step > 0) {
    const std::int64_t current = title_setting_snap(s, effectiveValue(s));
    // With min 0, max 10 and step 3, +1 from 9 gives 12, which is at least max, so the top 9 is
    // kept; -1 from 0 gives -3, which clamps to 0.
    const Wide n = Wide{current} + Wide{direction} * s.step;
    if (n <= s.min) {
      next = s.min;
    } else if (n >= s.max) {
      next = title_setting_top(s);
    } else {
      next = title_setting_snap(s, static_cast<std::int64_t>(n));
    }
  }
  // The value is stored in the settings layer, and Mods saves it when mods is given.
  if (s.setting != nullptr) s.setting->set(Layer::settings, static_cast<long>(next));
  if (mods != nullptr) mods->save();
}

MenuPromptLine::MenuPromptLine(Rml::Element* element, const psx::input::GlyphSet* glyphs,
                               std::function<MenuRow*()> focused)
    : Component(element), glyphs_(glyphs), focused_(std::move(focused)) {}

// Arrow rows are checked first. After that, a binding that supplies text is a change row and one
// without text is a select row.
MenuPromptLine::Kind MenuPromptLine::kind_of(const MenuRow* row) {
  if (row == nullptr || row->binding() == nullptr) return Kind::none;
  if (row->binding()->steps_with_arrows()) return Kind::arrows;
  std::string value;
  return row->binding()->text(value) ? Kind::change : Kind::select;
}

std::string MenuPromptLine::markup(Kind kind, const psx::input::GlyphSet* glyphs) {
  namespace button = psx::input::button;
  // Any glyph family other than keyboard counts as a pad.
  const bool pad = glyphs != nullptr && glyphs->family() != psx::input::PadFamily::keyboard;
  auto glyph = [&](std::uint16_t mask) {
    return "<glyph>" + rmlTextMarkup(utf8(glyphs != nullptr ? glyphs->glyph(mask) : 0)) + "</glyph>";
  };
  // A keyboard player reads the key's name; a pad player the button's glyph.
  auto key = [&](std::uint16_t mask, std::string_view name) {
    return pad ? glyph(mask) : "<span class=\"prompt-key\">" + std::string(name) + "</span>";
  };
  // Blanks between the pieces: the line reads apart even where margins are not drawn.
  auto label = [](std::string_view text) {
    return " <span class=\"prompt-label\">" + std::string(text) + "</span> ";
  };
  // The arrow keys have keycap glyphs of their own in the prompt font.
  const std::string upDown = glyphs != nullptr ? glyph(button::up) + glyph(button::down) : key(0, "\u2191\u2193");
  const std::string leftRight =
      glyphs != nullptr ? glyph(button::left) + glyph(button::right) : key(0, "\u2190\u2192");
  std::string line = upDown + label("Move");
  switch (kind) {
    case Kind::arrows: line += leftRight + label("Change"); break;
    case Kind::change: line += key(button::cross, "Enter") + label("Change") + leftRight + label("Tab"); break;
    case Kind::select: line += key(button::cross, "Enter") + label("Select") + leftRight + label("Tab"); break;
    case Kind::none: line += leftRight + label("Tab"); break;
  }
  line += key(button::circle, "Esc") + label("Close");
  return line;
}

void MenuPromptLine::update() {
  if (element_ == nullptr) return;
  const std::string line = markup(kind_of(focused_ ? focused_() : nullptr), glyphs_);
  // The markup is rebuilt at each update, but the element is written only when the focused row's
  // kind or the glyphs change the result.
  if (line == shown_) return;
  shown_ = line;
  element_->SetInnerRML(line);
}

}  // namespace psx::ui

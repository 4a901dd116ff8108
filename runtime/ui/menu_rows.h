// Menu rows: every "select-button" inside a "pane" becomes a MenuRow whose
// behaviour is a RowBinding from the document's row builder. Also the three
// bindings the document makes itself (an action, a user-setting toggle, a title
// integer setting), the toggle model over Mods and the title settings' grid.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/psx/game/game_runtime.h"
#include "runtime/ui/menu_components.h"
#include "runtime/ui/row_binding.h"

class Mods;

namespace psx::input {
class GlyphSet;
}

namespace psx::ui {

class MenuRow;

class RowBuilder {
 public:
  virtual ~RowBuilder() = default;
  virtual std::unique_ptr<RowBinding> bind_row(Rml::Element* element) = 0;
  virtual void on_row_clicked(MenuRow& row) = 0;
};

class MenuRow : public Component {
 public:
  MenuRow(Rml::Element* element, std::unique_ptr<RowBinding> binding, std::function<void(MenuRow&)> on_click);
  void update() override;
  void step(int direction);
  std::string describe() const;
  RowBinding* binding() const { return binding_.get(); }
  Rml::Element* value_element() const { return value_; }

 private:
  std::unique_ptr<RowBinding> binding_;
  std::function<void(MenuRow&)> on_click_;
  Rml::Element* value_ = nullptr;
};

class MenuPane : public Component {
 public:
  MenuPane(Rml::Element* element, RowBuilder& builder);
  void update() override;
  void set_shown(bool shown);
  bool shown() const;
  bool focus_first_row();
  MenuRow* row_containing(const Rml::Element* element) const;
  const std::vector<MenuRow*>& rows() const { return rows_; }

 private:
  std::vector<MenuRow*> rows_;
};

// The footer's prompt line: what each key does on the focused row, with the keys a
// keyboard player presses (arrows, Enter, Esc) after keyboard input and the pad's
// glyphs after pad input. Left and Right change an arrow-stepped row and otherwise
// move between tabs; Enter (a pad's cross) changes a toggle or runs an action.
class MenuPromptLine : public Component {
 public:
  enum class Kind : std::uint8_t { none, change, select, arrows };
  MenuPromptLine(Rml::Element* element, const psx::input::GlyphSet* glyphs, std::function<MenuRow*()> focused);
  void update() override;
  static Kind kind_of(const MenuRow* row);
  // The line's markup for a row kind; the glyphs of the last device used.
  static std::string markup(Kind kind, const psx::input::GlyphSet* glyphs);

 private:
  const psx::input::GlyphSet* glyphs_;
  std::function<MenuRow*()> focused_;
  std::string shown_;
};

std::unique_ptr<RowBinding> make_action_binding(std::function<void()> run, std::function<bool()> available);
std::unique_ptr<RowBinding> make_mod_toggle_binding(Mods* mods, std::string key);
std::unique_ptr<RowBinding> make_title_setting_binding(const psx::game::TitleIntSetting* setting, Mods* mods);

// The user-setting toggles: aspect, widescreen, ires, fps60, depth and fullscreen.
struct ModRowModel {
  static constexpr int toggle_count = 6;
  static bool knows(std::string_view key);
  static bool available(const Mods& mods, std::string_view key);
  static bool value_text(const Mods& mods, std::string_view key, std::string& out);
  static void toggle(Mods& mods, std::string_view key);
};

// A title integer setting's grid: the highest grid point not above max, the grid
// point nearest a value, the text shown for the effective value, and one step.
std::int64_t title_setting_top(const psx::game::TitleIntSetting& setting);
std::int64_t title_setting_snap(const psx::game::TitleIntSetting& setting, std::int64_t value);
std::string title_setting_text(const psx::game::TitleIntSetting& setting);
// Stores the next grid value in the settings-file layer; saves through Mods when given.
void title_setting_step(const psx::game::TitleIntSetting& setting, int direction, Mods* mods);

}  // namespace psx::ui

// The working overlay menu over the document loaded from "menu.rml": generated
// sections, readouts, prompts, the tab bar and panes, the row bindings read from
// row attributes, the menu's own actions and its keyboard and pad navigation.
#pragma once

#include <SDL2/SDL.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/ui/menu_components.h"
#include "runtime/ui/menu_rows.h"
#include "runtime/ui/title_debug_rows.h"

namespace psx::ui {

class MenuHost;

class MenuDocument : public Component, public RowBuilder {
 public:
  MenuDocument(Rml::Context* context, Rml::ElementDocument* document, MenuHost* host);
  ~MenuDocument() override;

  void show();
  void hide();
  bool shown() const { return shown_; }
  void update() override;
  // Fills the panel's notice line with the markup, shown while it is not empty.
  void set_notice(const std::string& rml);
  bool handle_key(SDL_Keycode key);
  bool handle_button(std::uint16_t mask);

  std::unique_ptr<RowBinding> bind_row(Rml::Element* element) override;
  void on_row_clicked(MenuRow& row) override;

  int row_count() const;
  int tab_count() const { return tabs_ != nullptr ? tabs_->tab_count() : 0; }
  int pane_count() const { return static_cast<int>(panes_.size()); }
  std::uint32_t readout_count() const { return readouts_ != nullptr ? readouts_->count() : 0; }
  std::uint32_t unrecognised() const { return unrecognised_; }
  const std::vector<MenuPane*>& panes() const { return panes_; }
  MenuTabBar* tab_bar() const { return tabs_; }
  TitleDebugRows& title_rows() { return titleRows_; }
  MenuReadouts* readouts() const { return readouts_; }
  // The row that holds the focused element, or null.
  MenuRow* focused_row() const;
  void dump() const;
  const psx::game::TitleIntSetting* find_title_setting(const std::string& key) const;

  // The generated "Enhancements" section for the title's integer settings.
  static std::string title_settings_markup(std::span<const psx::game::TitleIntSetting> settings);

 private:
  void add_title_setting_rows();
  void run_action(const std::string& action);
  void on_tab_selected(int index);
  void focus_step(bool forward);
  void step_sideways(int direction);
  void step_focused();

  Rml::Context* context_;
  Rml::ElementDocument* document_;
  MenuHost* host_;
  TitleDebugRows titleRows_;
  MenuTabBar* tabs_ = nullptr;
  MenuReadouts* readouts_ = nullptr;
  std::vector<MenuPane*> panes_;
  bool shown_ = false;
  std::uint32_t unrecognised_ = 0;
};

}  // namespace psx::ui

/*
 * Builds and drives the overlay menu over a loaded RmlUi document. The constructor first writes
 * the generated title-setting section and the debug and about markup. It then adopts readouts, the
 * prompt line, the first tab bar and one MenuPane per pane element, and each pane calls back into
 * this object, as its row builder, to bind its select-button rows. bind_row maps a row's action,
 * adjust or toggle attribute to a binding and counts every row it cannot bind in unrecognised_.
 * While hidden, update does nothing and every key or button is passed on. Once shown, input moves
 * focus with synthetic Tab presses, steps the focused row or switches tabs.
 */
#include "runtime/ui/menu_document.h"

#include <cstdlib>

#include "ostrel/log.h"
#include "runtime/ui/menu_host.h"
#include "runtime/ui/rmlui_library.h"

namespace psx::ui {

namespace {


// True only when text begins with prefix, because rfind anchored at position 0 can match nowhere
// else: "debug:x" matches "debug:", but "x debug:" does not.
bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

MenuDocument::MenuDocument(Rml::Context* context, Rml::ElementDocument* document, MenuHost* host)
    : Component(document),
      context_(context),
      document_(document),
      host_(host),
      titleRows_(host != nullptr ? host->core() : nullptr, host != nullptr ? host->titleFacts() : TitleFacts{},
                 [this](const std::string& text) {
                   // readouts_ stays null until it is adopted further down, so any status text the
                   // title rows report before then is dropped.
                   if (readouts_ != nullptr) readouts_->set_status(text);
                 }) {
  // With no document nothing is built and every count stays zero; show, hide and set_notice each
  // check document_ again.
  if (document_ == nullptr) return;
  // The generated rows must be in the document before the panes below collect their select-button
  // elements, or those rows would never be bound.
  add_title_setting_rows();
  if (Rml::Element* debug = document_->GetElementById("title_debug")) set_markup(debug, titleRows_.debugMarkup());
  if (Rml::Element* about = document_->GetElementById("about")) set_markup(about, titleRows_.aboutMarkup());
  readouts_ = &adopt<MenuReadouts>(document_, host_, &titleRows_);
  // The prompt line rewrites its element at each update: the glyphs a document put
  // there are its to replace, not the glyph prompts'.
  Rml::Element* line = document_->GetElementById("prompts");
  adopt<MenuPrompts>(document_, host_ != nullptr ? host_->glyphs() : nullptr, line);
  if (line != nullptr)
    adopt<MenuPromptLine>(line, host_ != nullptr ? host_->glyphs() : nullptr, [this] { return focused_row(); });
  Rml::ElementList bars;
  document_->GetElementsByTagName(bars, "tab-bar");
  // Only the first tab-bar element is driven; selecting one of its tabs calls on_tab_selected with
  // that tab's index.
  if (!bars.empty()) tabs_ = &adopt<MenuTabBar>(bars.front(), [this](int index) { on_tab_selected(index); });
  Rml::ElementList panes;
  document_->GetElementsByTagName(panes, "pane");
  // Each MenuPane constructor calls bind_row on this object for every select-button it holds,
  // which is where unrecognised_ gets counted.
  for (Rml::Element* pane : panes) panes_.push_back(&adopt<MenuPane>(pane, *this));
  // Tabs and panes pair by index. With 3 tabs and 2 panes the log reports 1 unpaired, and
  // selecting the third tab hides every pane.
  if (tabs_ != nullptr && tabs_->tab_count() != pane_count()) {
    ostrel::error(kRmlChannel, "menu document mismatch: {} <tab> vs {} <pane>; {} of them pair with nothing",
                  tabs_->tab_count(), pane_count(), std::abs(tabs_->tab_count() - pane_count()));
  }
  ostrel::info(kRmlChannel, "menu built: {} tabs, {} panes, {} rows, {} readouts{}", tab_count(), pane_count(),
               row_count(), readout_count(), unrecognised_ > 0 ? ", with the unrecognised rows reported above" : "");
  // Selecting tab 0 while the document is still hidden gives the panes a consistent shown state
  // before the first show.
  if (tabs_ != nullptr) tabs_->select(0);
  document_->Hide();
}

MenuDocument::~MenuDocument() {
  // Rows may hold bindings of the title's rows: they go first.
  while (!listeners_.empty()) listeners_.pop_back();
  while (!children_.empty()) children_.pop_back();
}

// Writes one select-button per setting with adjust="title:<key>", which bind_row resolves through
// find_title_setting. A null key or label is written as an empty string.
std::string MenuDocument::title_settings_markup(std::span<const psx::game::TitleIntSetting> settings) {
  std::string rml = "<div class=\"section-heading spaced\">Enhancements</div>";
  for (const psx::game::TitleIntSetting& s : settings) {
    rml += "<select-button adjust=\"title:";
    rml += s.key ? s.key : "";
    rml += "\"><key>" + rmlTextMarkup(s.label ? s.label : "") + "</key><value></value></select-button>";
  }
  return rml;
}

// The section keeps whatever the document put there unless the host offers at least one setting.
void MenuDocument::add_title_setting_rows() {
  Rml::Element* section = document_->GetElementById("title_settings");
  if (section == nullptr || host_ == nullptr) return;
  const auto settings = host_->titleIntSettings();
  if (settings.empty()) return;
  section->SetInnerRML(title_settings_markup(settings));
}

int MenuDocument::row_count() const {
  int rows = 0;
  for (const MenuPane* pane : panes_) rows += static_cast<int>(pane->rows().size());
  return rows;
}

// Linear search by key, in which entries with a null key never match. The result points into the
// host's span.
const psx::game::TitleIntSetting* MenuDocument::find_title_setting(const std::string& key) const {
  if (host_ == nullptr) return nullptr;
  for (const psx::game::TitleIntSetting& s : host_->titleIntSettings()) {
    if (s.key != nullptr && key == s.key) return &s;
  }
  return nullptr;
}

std::unique_ptr<RowBinding> MenuDocument::bind_row(Rml::Element* element) {
  if (element == nullptr) return nullptr;
  const std::string action = rmlAttributeText(element, "action", "");
  const std::string adjust = rmlAttributeText(element, "adjust", "");
  const std::string toggle = rmlAttributeText(element, "toggle", "");
  // action takes precedence over adjust for the debug: check, so a row with action="close" and
  // adjust="debug:x" is bound as an action.
  const std::string& lead = action.empty() ? adjust : action;
  // debug: rows are bound by the title's debug rows. A null result is counted as unrecognised and
  // leaves the row inert.
  if (startsWith(lead, "debug:")) {
    std::unique_ptr<RowBinding> binding = titleRows_.bind(lead);
    if (binding == nullptr) {
      ++unrecognised_;
      ostrel::error(kRmlChannel, "menu row \"{}\" names no verb or parameter of the title's debug menu", lead);
    }
    return binding;
  }
  if (!action.empty()) {
    std::function<bool()> available;
    // Only return_to_selector gets an availability test. MenuPane hides rows whose binding is
    // unavailable, so this row vanishes when the title did not start from the selector.
    if (action == "return_to_selector") {
      available = [this] { return host_ != nullptr && host_->underSelector(); };
    }
    // Other actions get an empty availability function, which ActionBinding treats as available.
    // An unknown action string therefore still makes a visible row, and it only logs an error when
    // pressed.
    return make_action_binding([this, action] { run_action(action); }, std::move(available));
  }
  if (!toggle.empty()) {
    // A known key binds even when host_ or its mods are null; the binding then reports itself
    // unavailable and the pane hides the row.
    if (ModRowModel::knows(toggle)) return make_mod_toggle_binding(host_ != nullptr ? host_->mods() : nullptr, toggle);
    ++unrecognised_;
    ostrel::error(kRmlChannel, "menu row toggle=\"{}\" is unrecognised and inert ({} toggles exist)", toggle,
                  ModRowModel::toggle_count);
    return nullptr;
  }
  if (!adjust.empty()) {
    const psx::game::TitleIntSetting* setting =
        startsWith(adjust, "title:") ? find_title_setting(adjust.substr(6)) : nullptr;
    if (setting != nullptr) return make_title_setting_binding(setting, host_ != nullptr ? host_->mods() : nullptr);
    ++unrecognised_;
    ostrel::error(kRmlChannel, "menu row adjust=\"{}\" is unrecognised and inert", adjust);
    return nullptr;
  }
  // Reached only when all three attributes are empty.
  ++unrecognised_;
  ostrel::error(kRmlChannel, "menu row has no action/toggle/adjust attribute; it is focusable but inert");
  return nullptr;
}

void MenuDocument::run_action(const std::string& action) {
  // Every known action hides the menu first. return_to_selector checks underSelector again before
  // it raises the request.
  if (action == "return_to_selector") {
    hide();
    if (host_ != nullptr && host_->underSelector()) host_->requestReturnToSelector();
  } else if (action == "close") {
    hide();
  } else if (action == "quit") {
    // The session ends through its own end path, so captures, reports and workers close cleanly.
    ostrel::info(kRmlChannel, "quit from menu");
    hide();
    if (host_ != nullptr) host_->requestQuit();
  } else {
    ostrel::error(kRmlChannel, "menu row action=\"{}\" is unrecognised; the button does nothing", action);
  }
}

void MenuDocument::on_row_clicked(MenuRow& row) {
  // A click focuses the row and steps it forward once, the same as pressing Enter on the focused
  // row.
  row.focus();
  row.step(+1);
}

void MenuDocument::show() {
  if (document_ == nullptr) return;
  shown_ = true;
  document_->Show(Rml::ModalFlag::None, Rml::FocusFlag::Auto, Rml::ScrollFlag::Auto);
  // The context is updated after Show and before the current tab is reselected, so the pane
  // visibility and first-row focus are applied to a visible document.
  context_->Update();
  if (tabs_ != nullptr) tabs_->select(tabs_->current());
}

void MenuDocument::hide() {
  if (document_ == nullptr) return;
  shown_ = false;
  if (Rml::Element* focused = context_->GetFocusElement()) focused->Blur();
  document_->Hide();
}

void MenuDocument::set_notice(const std::string& rml) {
  Rml::Element* line = document_ != nullptr ? document_->GetElementById("menu_notice") : nullptr;
  if (line == nullptr) return;
  line->SetInnerRML(rml);
  // An empty notice also sets display to none, so no blank line is left behind.
  line->SetProperty("display", rml.empty() ? "none" : "block");
}

void MenuDocument::update() {
  if (shown_) Component::update();
}

void MenuDocument::on_tab_selected(int index) {
  if (document_ == nullptr) return;
  // Exactly the pane at index is shown. An out-of-range index hides them all, and the bounds check
  // below then skips focusing.
  for (int i = 0; i < pane_count(); ++i) panes_[static_cast<std::size_t>(i)]->set_shown(i == index);
  Component::update();
  // Components are refreshed and the context updated before focusing, so the newly shown pane's
  // rows have current text when focus reaches them.
  context_->Update();
  if (index >= 0 && index < pane_count()) panes_[static_cast<std::size_t>(index)]->focus_first_row();
}

MenuRow* MenuDocument::focused_row() const {
  const Rml::Element* focused = context_ != nullptr ? context_->GetFocusElement() : nullptr;
  if (focused == nullptr) return nullptr;
  for (const MenuPane* pane : panes_) {
    // A page without rows leaves the focus on the page before it: that row is out of
    // sight, so no key acts on it. Without a tab bar no pane is marked shown.
    if (tabs_ != nullptr && !pane->shown()) continue;
    if (MenuRow* row = pane->row_containing(focused)) return row;
  }
  return nullptr;
}

void MenuDocument::focus_step(bool forward) {
  // Down sends Tab and Up sends Shift+Tab, so navigation follows the context's own tab order
  // instead of walking rows here.
  const int modifiers = forward ? 0 : Rml::Input::KM_SHIFT;
  context_->ProcessKeyDown(Rml::Input::KI_TAB, modifiers);
  context_->ProcessKeyUp(Rml::Input::KI_TAB, modifiers);
  scroll_into_view(context_->GetFocusElement());
}

void MenuDocument::step_sideways(int direction) {
  MenuRow* row = focused_row();
  // Left and Right change the row only when its binding steps with arrows, as the title integer
  // settings do. Otherwise they move tabs: from current 2, direction -1 selects tab 1.
  if (row != nullptr && row->binding() != nullptr && row->binding()->steps_with_arrows()) {
    row->step(direction);
  } else if (tabs_ != nullptr) {
    tabs_->select(tabs_->current() + direction);
  }
}

void MenuDocument::step_focused() {
  if (MenuRow* row = focused_row()) row->step(+1);
}

bool MenuDocument::handle_key(SDL_Keycode key) {
  // Returns true when the key was consumed; while the menu is hidden every key passes through.
  if (!shown_) return false;
  switch (key) {
    case SDLK_RIGHT: step_sideways(+1); return true;
    case SDLK_LEFT: step_sideways(-1); return true;
    case SDLK_DOWN: focus_step(true); return true;
    case SDLK_UP: focus_step(false); return true;
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
    case SDLK_SPACE: step_focused(); return true;
    default: return false;
  }
}

bool MenuDocument::handle_button(std::uint16_t mask) {
  if (!shown_) return false;
  // The mask is compared for equality, so a report with two bits set matches no case and is passed
  // on; one of the masks closes the menu.
  switch (mask) {
    case 16: focus_step(false); return true;
    case 64: focus_step(true); return true;
    case 128: step_sideways(-1); return true;
    case 32: step_sideways(+1); return true;
    case 16384: step_focused(); return true;
    case 8192: hide(); return true;
    default: return false;
  }
}

void MenuDocument::dump() const {
  // Logs the counts, then every pane and its rows with the selected tab, shown panes and focused
  // row marked, then the about paragraphs.
  ostrel::info(kRmlChannel, "MENU: {} tabs, {} panes, {} rows, {} readouts, {} unrecognised row(s)", tab_count(),
               pane_count(), row_count(), readout_count(), unrecognised_);
  for (int i = 0; i < pane_count(); ++i) {
    const MenuPane* pane = panes_[static_cast<std::size_t>(i)];
    ostrel::info(kRmlChannel, "  pane {}{}{}: {} row(s)", i, tabs_ != nullptr && tabs_->current() == i ? " [SELECTED]" : "",
                 pane->shown() ? " [shown]" : "", pane->rows().size());
    const MenuRow* focused = focused_row();
    for (const MenuRow* row : pane->rows())
      ostrel::info(kRmlChannel, "    {}{}", row->describe(), row == focused ? "   [focused]" : "");
  }
  for (const TitleDebugRows::AboutParagraph& p : titleRows_.aboutParagraphs()) {
    ostrel::info(kRmlChannel, "  about: {}", p.text);
  }
}

}  // namespace psx::ui

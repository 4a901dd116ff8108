/*
 * Builds the menu's component tree over RmlUi elements. Each Component wraps one element and owns
 * its child components and its event listeners, and update and focus recurse through the children
 * in the order they were adopted. ScopedEventListener and ElementWatch clear their element pointer
 * when RmlUi detaches them, so an element freed by a markup rewrite is not touched again. The tab
 * bar, readouts and prompts find their elements once in their constructors and afterwards only
 * rewrite text or the selected state: the tab bar on select, the readouts and prompts on update.
 */
#include "runtime/ui/menu_components.h"

#include <cstdio>

#include "ostrel/log.h"
#include "runtime/psx/input/glyphs.h"
#include "runtime/psx/input/pad_buttons.h"
#include "runtime/ui/menu_host.h"
#include "runtime/ui/rmlui_library.h"
#include "runtime/ui/title_debug_rows.h"

namespace psx::ui {

namespace {
}

// Registers itself at once; with a null element it stays inert and its callback never runs.
ScopedEventListener::ScopedEventListener(Rml::Element* element, Rml::EventId id, Callback callback, bool capture)
    : element_(element), id_(id), capture_(capture), callback_(std::move(callback)) {
  if (element_ != nullptr) element_->AddEventListener(id_, this, capture_);
}

// Removes itself only while it still knows its element; after OnDetach the pointer is null, and
// the element may already be freed.
ScopedEventListener::~ScopedEventListener() {
  if (element_ != nullptr) element_->RemoveEventListener(id_, this, capture_);
}

void ScopedEventListener::ProcessEvent(Rml::Event& event) {
  if (callback_) callback_(event);
}

// RmlUi calls this when the listener leaves the element, which includes the element's destruction.
// Forgetting the element keeps the destructor from calling into freed memory.
void ScopedEventListener::OnDetach(Rml::Element* element) {
  if (element == element_) element_ = nullptr;
}

ElementWatch::ElementWatch(Rml::Element* element) : element_(element) {
  // Registers for no real event (Invalid), so it exists only to receive OnDetach.
  if (element_ != nullptr) element_->AddEventListener(Rml::EventId::Invalid, this);
}

ElementWatch::~ElementWatch() {
  if (element_ != nullptr) element_->RemoveEventListener(Rml::EventId::Invalid, this);
}

void ElementWatch::OnDetach(Rml::Element* element) {
  if (element == element_) element_ = nullptr;
}

// Destroys the listeners before the children, and within each list the newest first, so every
// listener is removed before any child component is destroyed.
Component::~Component() {
  while (!listeners_.empty()) listeners_.pop_back();
  while (!children_.empty()) children_.pop_back();
}

void Component::update() {
  for (auto& child : children_) child->update();
}

void scroll_into_view(Rml::Element* element) {
  if (element == nullptr) return;
  element->ScrollIntoView({Rml::ScrollAlignment::Nearest, Rml::ScrollAlignment::Nearest, Rml::ScrollBehavior::Instant});
}

// A disabled component takes no focus, and neither do its children. Otherwise its own element is
// tried first, then each child in adoption order, and the first one that accepts wins.
bool Component::focus() {
  if (disabled()) return false;
  if (element_ != nullptr && element_->Focus(true)) {
    scroll_into_view(element_);
    return true;
  }
  for (auto& child : children_) {
    if (child->focus()) return true;
  }
  return false;
}

bool Component::selected() const { return element_ != nullptr && element_->IsPseudoClassSet("selected"); }

void Component::set_selected(bool on) {
  // The pseudo-class is written only when it changes.
  if (element_ != nullptr && selected() != on) element_->SetPseudoClass("selected", on);
}

bool Component::disabled() const { return element_ != nullptr && element_->IsPseudoClassSet("disabled"); }

void Component::set_disabled(bool on) {
  if (element_ == nullptr || disabled() == on) return;
  // Disabling sets both the attribute and the pseudo-class that disabled() reads, and blurs the
  // element so it does not keep focus.
  if (on) {
    element_->SetAttribute("disabled", Rml::String());
    element_->SetPseudoClass("disabled", true);
    element_->Blur();
  } else {
    element_->RemoveAttribute("disabled");
    element_->SetPseudoClass("disabled", false);
  }
}

void Component::listen(Rml::Element* element, Rml::EventId id, ScopedEventListener::Callback callback, bool capture) {
  // A null element means the component's own element; if both are null, nothing is registered and
  // the callback is dropped.
  Rml::Element* target = element != nullptr ? element : element_;
  if (target == nullptr) return;
  listeners_.push_back(std::make_unique<ScopedEventListener>(target, id, std::move(callback), capture));
}

bool Component::contains(const Rml::Element* element) const {
  // Walks from the element up through its parents, so it is true for element_ itself or any of its
  // descendants, and false when element_ is null.
  for (const Rml::Element* e = element; e != nullptr; e = e->GetParentNode()) {
    if (e == element_) return element_ != nullptr;
  }
  return false;
}

void set_markup(Rml::Element* element, const std::string& rml) {
  if (element == nullptr) return;
  // Skipping identical markup avoids rebuilding the element's children, which would free the
  // elements that ElementWatch objects and listeners elsewhere point to.
  if (element->GetInnerRML() == rml) return;
  element->SetInnerRML(rml);
  // The log line names the element by its id, or by its tag when it has none, and shows the text
  // with RML entities decoded.
  if (ostrel::channel_on(kRmlChannel)) {
    const std::string name = element->GetId().empty() ? element->GetTagName() : "#" + element->GetId();
    ostrel::debug(kRmlChannel, "text {} = \"{}\"", name, Rml::StringUtilities::DecodeRml(element->GetInnerRML()));
  }
}

void set_text(Rml::Element* element, const std::string& text) { set_markup(element, rmlTextMarkup(text)); }

MenuTab::MenuTab(Rml::Element* element, std::function<void()> on_click) : Component(element) {
  listen(nullptr, Rml::EventId::Click, [cb = std::move(on_click)](Rml::Event&) {
    if (cb) cb();
  });
}

MenuTabBar::MenuTabBar(Rml::Element* element, std::function<void(int)> on_select)
    : Component(element), on_select_(std::move(on_select)) {
  if (element == nullptr) return;
  Rml::ElementList found;
  element->GetElementsByTagName(found, "tab");
  int index = 0;
  for (Rml::Element* tab : found) {
    const int i = index++;
    // Each tab's callback captures this bar and the tab's index. tabs_ holds raw pointers into
    // children_, which the bar owns for its whole lifetime.
    tabs_.push_back(&adopt<MenuTab>(tab, [this, i] { select(i); }));
  }
}

void MenuTabBar::select(int index) {
  const auto n = static_cast<std::int64_t>(tabs_.size());
  if (n == 0) return;
  // Wraps any index into 0..n-1 in 64-bit arithmetic. With three tabs, -1 gives ((-1 % 3) + 3) % 3
  // = 2, the last tab, and 4 gives 1.
  current_ = static_cast<std::int32_t>(((static_cast<std::int64_t>(index) % n) + n) % n);
  for (std::int64_t i = 0; i < n; ++i) tabs_[static_cast<std::size_t>(i)]->set_selected(i == current_);
  // The callback fires on every select, even when the index is unchanged.
  if (on_select_) on_select_(current_);
}

MenuReadouts::MenuReadouts(Rml::Element* element, MenuHost* host, const TitleDebugRows* rows)
    : Component(element), host_(host), rows_(rows) {
  // The readout elements are looked up by id across the whole document. When the element has no
  // owner document but is itself a document, that document is used.
  Rml::ElementDocument* document = element != nullptr ? element->GetOwnerDocument() : nullptr;
  if (document == nullptr && element != nullptr) document = dynamic_cast<Rml::ElementDocument*>(element);
  if (document == nullptr) return;
  video_ = document->GetElementById("video_readout");
  status_ = document->GetElementById("debug_status");
  // count_ counts only the elements actually found, not those asked for.
  count_ = (video_ != nullptr ? 1u : 0u) + (status_ != nullptr ? 1u : 0u);
  const psx::game::TitleDebugMenu* menu = rows_ != nullptr ? rows_->menu() : nullptr;
  // Title readouts need both a host and a title menu; without them only the video and status
  // readouts exist.
  if (host_ == nullptr || menu == nullptr) return;
  const std::size_t declared = menu->readouts().size();
  for (std::size_t i = 0; i < declared; ++i) {
    // An index whose element is missing from the document is skipped, so title_ can be shorter
    // than the declared list.
    if (Rml::Element* e = document->GetElementById(TitleDebugRows::readoutId(i))) title_.emplace_back(e, i);
  }
  count_ += static_cast<std::uint32_t>(title_.size());
  ostrel::debug(kRmlChannel, "readouts: video={} status={} title {} of {}", video_ != nullptr ? "y" : "n",
                status_ != nullptr ? "y" : "n", title_.size(), declared);
}

void MenuReadouts::update() {
  psx::render::VideoStatus status;
  // Without a host the line shows a fixed 320x240 at scale 1, and the window size keeps whatever
  // values VideoStatus is constructed with.
  if (host_ != nullptr) {
    status = host_->videoStatus();
  } else {
    status.internalWidth = 320;
    status.internalHeight = 240;
    status.scale = 1;
  }
  char text[192];
  // snprintf cuts the line to at most 191 bytes plus its terminator; the separator is a multi-byte
  // UTF-8 character.
  std::snprintf(text, sizeof text, "render %dx%d · window %dx%d · internal %dx", status.internalWidth,
                status.internalHeight, status.presentWidth, status.presentHeight, status.scale);
  set_text(video_, text);
  const psx::game::TitleDebugMenu* menu = rows_ != nullptr ? rows_->menu() : nullptr;
  Core* core = host_ != nullptr ? host_->core() : nullptr;
  if (menu != nullptr && core != nullptr) {
    for (const auto& [element, index] : title_) {
      const psx::game::DebugReadout& readout = menu->readouts()[index];
      // A readout with no value function shows its label followed by an empty value.
      set_text(element, std::string(readout.label) + ": " + (readout.value ? readout.value(*core) : std::string()));
    }
  }
  // Children update after this component has written its own readout text.
  Component::update();
}

void MenuReadouts::set_status(const std::string& text) { set_text(status_, text); }

std::string utf8(std::uint32_t cp) {
  std::string out;
  // Zero gives an empty string rather than a NUL byte.
  if (cp == 0) return out;
  // Encodes by range: one byte below 0x80, two below 0x800, three below 0x10000, otherwise four.
  // For example, 0xE9 gives 0xC0|(0xE9>>6) = 0xC3 and then 0x80|(0xE9&0x3F) = 0xA9.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

MenuPrompts::MenuPrompts(Rml::Element* element, const psx::input::GlyphSet* glyphs, const Rml::Element* leave)
    : Component(element), glyphs_(glyphs) {
  if (element == nullptr) return;
  Rml::ElementList found;
  element->GetElementsByTagName(found, "glyph");
  for (Rml::Element* glyph : found) {
    // Glyphs inside leave belong to the writer of that element and are not taken here.
    if (leave != nullptr && leave->IsAncestorOf(glyph)) continue;
    const std::string name = rmlAttributeText(glyph, "button", "");
    const std::uint16_t mask = psx::input::buttonNamed(name);
    // A button name that maps to no mask is logged and skipped, so that glyph keeps whatever the
    // document gave it.
    if (mask == 0) {
      ostrel::error(kRmlChannel, "menu prompt button=\"{}\" names no PSX button; it shows nothing", name);
      continue;
    }
    // Each glyph is held through an ElementWatch, because a rewrite of its parent's markup can
    // free it.
    prompts_.push_back({std::make_unique<ElementWatch>(glyph), mask});
  }
}

void MenuPrompts::update() {
  if (glyphs_ == nullptr) return;
  // Runs only on the first update or when the glyph set's revision has changed. anyApplied_ is
  // needed because applied_ starts at 0, which could equal the first revision.
  if (anyApplied_ && glyphs_->revision() == applied_) return;
  anyApplied_ = true;
  applied_ = glyphs_->revision();
  // Prompts whose glyph element was freed are dropped before any text is written.
  std::erase_if(prompts_, [](const Prompt& p) { return p.element->get() == nullptr; });
  for (const Prompt& p : prompts_) set_text(p.element->get(), utf8(glyphs_->glyph(p.mask)));
}

}  // namespace psx::ui

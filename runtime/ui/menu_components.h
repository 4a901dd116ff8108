// The menu's building blocks: Component (one element, owned children and
// listeners), the scoped event listener, the text writers, and the components
// that are not rows: the tab bar with its tabs, the readouts and button prompts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rml/rml.h"

namespace psx::input {
class GlyphSet;
}

namespace psx::ui {

class MenuHost;
class TitleDebugRows;

// A listener tied to one element for its own lifetime.
class ScopedEventListener : public Rml::EventListener {
 public:
  using Callback = std::function<void(Rml::Event&)>;
  ScopedEventListener(Rml::Element* element, Rml::EventId id, Callback callback, bool capture);
  ~ScopedEventListener() override;
  ScopedEventListener(const ScopedEventListener&) = delete;
  ScopedEventListener& operator=(const ScopedEventListener&) = delete;

  void ProcessEvent(Rml::Event& event) override;
  void OnDetach(Rml::Element* element) override;
  Rml::Element* element() const { return element_; }

 private:
  Rml::Element* element_;
  Rml::EventId id_;
  bool capture_;
  Callback callback_;
};

// A reference to an element that another writer may free (a parent's inner markup
// rewritten): it reads null from the moment the element is detached or destroyed.
class ElementWatch : public Rml::EventListener {
 public:
  explicit ElementWatch(Rml::Element* element);
  ~ElementWatch() override;
  ElementWatch(const ElementWatch&) = delete;
  ElementWatch& operator=(const ElementWatch&) = delete;

  void ProcessEvent(Rml::Event&) override {}
  void OnDetach(Rml::Element* element) override;
  Rml::Element* get() const { return element_; }

 private:
  Rml::Element* element_;
};

class Component {
 public:
  explicit Component(Rml::Element* element) : element_(element) {}
  virtual ~Component();
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;

  virtual void update();
  virtual bool focus();
  virtual bool selected() const;
  virtual void set_selected(bool on);
  virtual bool disabled() const;
  virtual void set_disabled(bool on);

  template <typename T, typename... Args>
  T& adopt(Rml::Element* element, Args&&... args) {
    auto child = std::make_unique<T>(element, std::forward<Args>(args)...);
    T& ref = *child;
    children_.push_back(std::move(child));
    return ref;
  }
  void listen(Rml::Element* element, Rml::EventId id, ScopedEventListener::Callback callback, bool capture = false);
  bool contains(const Rml::Element* element) const;
  Rml::Element* element() const { return element_; }

 protected:
  Rml::Element* element_;
  std::vector<std::unique_ptr<Component>> children_;
  std::vector<std::unique_ptr<ScopedEventListener>> listeners_;
};

// Replaces the element's inner markup only when it differs.
void set_markup(Rml::Element* element, const std::string& rml);
void set_text(Rml::Element* element, const std::string& text);
// Scrolls the element into view at the nearest edges, at once.
void scroll_into_view(Rml::Element* element);

class MenuTab : public Component {
 public:
  MenuTab(Rml::Element* element, std::function<void()> on_click);
};

class MenuTabBar : public Component {
 public:
  MenuTabBar(Rml::Element* element, std::function<void(int)> on_select);
  void select(int index);
  int current() const { return current_; }
  int tab_count() const { return static_cast<int>(tabs_.size()); }
  MenuTab* tab(int index) const { return tabs_[static_cast<std::size_t>(index)]; }

 private:
  std::vector<MenuTab*> tabs_;
  std::function<void(int)> on_select_;
  std::int32_t current_ = 0;
};

class MenuReadouts : public Component {
 public:
  // Title readouts are those of the rows' title menu, with the rows' element ids.
  MenuReadouts(Rml::Element* element, MenuHost* host, const TitleDebugRows* rows = nullptr);
  void update() override;
  void set_status(const std::string& text);
  std::uint32_t count() const { return count_; }

 private:
  MenuHost* host_;
  const TitleDebugRows* rows_;
  Rml::Element* video_ = nullptr;
  Rml::Element* status_ = nullptr;
  std::vector<std::pair<Rml::Element*, std::size_t>> title_;
  std::uint32_t count_ = 0;
};

// The glyphs a document places; those inside `leave` belong to the writer of that
// element (the prompt line) and are not taken. A glyph that its parent's rewrite
// freed is dropped.
class MenuPrompts : public Component {
 public:
  struct Prompt {
    std::unique_ptr<ElementWatch> element;
    std::uint16_t mask = 0;
  };
  MenuPrompts(Rml::Element* element, const psx::input::GlyphSet* glyphs, const Rml::Element* leave = nullptr);
  void update() override;
  const std::vector<Prompt>& prompts() const { return prompts_; }

 private:
  const psx::input::GlyphSet* glyphs_;
  std::vector<Prompt> prompts_;
  std::uint32_t applied_ = 0;
  bool anyApplied_ = false;
};

// The codepoint as UTF-8; empty for 0.
std::string utf8(std::uint32_t codepoint);

}  // namespace psx::ui

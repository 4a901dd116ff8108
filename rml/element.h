// The element tree: elements with ids, classes, attributes and pseudo-classes, text
// nodes, documents, form controls, and the events that travel through the tree
// (capture from the root, the target, then bubbling back up).
#pragma once

#include <memory>
#include <vector>

#include "rml/core.h"
#include "rml/input.h"
#include "rml/style.h"

namespace Rml {

class Element;
class ElementDocument;
class Context;
class EventListener;
using ElementPtr = std::unique_ptr<Element>;
using ElementList = std::vector<Element*>;

enum class EventId : std::uint16_t {
  Invalid = 0,
  Mousedown, Mouseup, Click, Dblclick, Mouseover, Mouseout, Mousemove, Mousescroll,
  Keydown, Keyup, Textinput, Focus, Blur, Change, Submit, Scroll, Show, Hide, Load, Unload,
  Resize,
  Custom,
};
EventId eventIdFromName(const String& name);
const char* eventName(EventId id);

enum class EventPhase { None = 0, Capture = 1, Target = 2, Bubble = 4 };

class Event {
 public:
  Event(Element* target, EventId id, Dictionary parameters, bool interruptible = true)
      : target_(target), id_(id), parameters_(std::move(parameters)), interruptible_(interruptible) {}
  EventId GetId() const { return id_; }
  String GetType() const { return eventName(id_); }
  Element* GetTargetElement() const { return target_; }
  Element* GetCurrentElement() const { return current_; }
  EventPhase GetPhase() const { return phase_; }
  void StopPropagation() {
    if (interruptible_) stopped_ = true;
  }
  void StopImmediatePropagation() {
    if (interruptible_) stopped_ = stopped_now_ = true;
  }
  bool IsPropagating() const { return !stopped_; }
  const Dictionary& GetParameters() const { return parameters_; }
  template <typename T>
  T GetParameter(const String& key, const T& fallback) const {
    auto it = parameters_.find(key);
    return it == parameters_.end() ? fallback : it->second.Get<T>(fallback);
  }

  // Dispatch bookkeeping.
  void setCurrent(Element* e, EventPhase p) { current_ = e, phase_ = p; }
  bool stoppedNow() const { return stopped_now_; }
  void clearImmediate() { stopped_now_ = false; }

 private:
  Element* target_;
  Element* current_ = nullptr;
  EventId id_;
  EventPhase phase_ = EventPhase::None;
  Dictionary parameters_;
  bool interruptible_;
  bool stopped_ = false, stopped_now_ = false;
};

// Receives events from the elements it is added to. OnDetach runs when it is removed
// from an element or the element goes.
class EventListener {
 public:
  virtual ~EventListener() = default;
  virtual void ProcessEvent(Event& event) = 0;
  virtual void OnAttach(Element*) {}
  virtual void OnDetach(Element*) {}
};

// Layout results of one element; positions are absolute, in context pixels, with the
// scroll offsets of every ancestor applied.
struct Box {
  Vector2f position;  // top-left of the border box
  Vector2f size;      // border box
  std::array<float, 4> border{0, 0, 0, 0};
  std::array<float, 4> padding{0, 0, 0, 0};
  std::array<float, 4> margin{0, 0, 0, 0};
  Vector2f scroll;          // this element's own scroll offset
  Vector2f content_extent;  // size of the content (scroll range source)
  Vector2f offset;          // border-box position relative to the layout parent's border box
  Element* layout_parent = nullptr;  // the box this one was placed in (scrolls and clips it)
  int font = 0;             // font handle of the element's text
  bool laid_out = false;
};

// A run of text placed by layout: one line fragment of a text node or control.
struct TextRun {
  Vector2f origin;  // baseline start, absolute
  String text;
  Element* style_from = nullptr;
};

class Element {
 public:
  explicit Element(const String& tag);
  virtual ~Element();
  Element(const Element&) = delete;
  Element& operator=(const Element&) = delete;

  const String& GetTagName() const { return tag_; }
  const String& GetId() const { return id_; }
  void SetId(const String& id);

  // Attributes keep the order they were first set in; "id", "class" and "style" also set
  // the element's id, classes and inline style.
  void SetAttribute(const String& name, const Variant& value);
  template <typename T>
  void SetAttribute(const String& name, const T& value) {
    SetAttribute(name, Variant(value));
  }
  const Variant* GetAttribute(const String& name) const;
  template <typename T>
  T GetAttribute(const String& name, const T& fallback) const {
    const Variant* v = GetAttribute(name);
    return v ? v->Get<T>(fallback) : fallback;
  }
  bool HasAttribute(const String& name) const { return GetAttribute(name) != nullptr; }
  void RemoveAttribute(const String& name);
  const std::vector<std::pair<String, Variant>>& GetAttributes() const { return attributes_; }

  void SetClass(const String& name, bool activate);
  bool IsClassSet(const String& name) const;
  void SetClassNames(const String& names);
  String GetClassNames() const;
  const StringList& classes() const { return classes_; }

  void SetPseudoClass(const String& name, bool activate);
  bool IsPseudoClassSet(const String& name) const;
  const StringList& pseudoClasses() const { return pseudo_; }

  // Properties set from code win over every style sheet rule.
  bool SetProperty(const String& name, const String& value);
  void RemoveProperty(const String& name);
  const style::Computed& computed() const { return computed_; }

  Element* GetParentNode() const { return parent_; }
  ElementDocument* GetOwnerDocument() const;
  Context* GetContext() const;
  int GetNumChildren() const { return int(children_.size()); }
  Element* GetChild(int index) const;
  Element* GetFirstChild() const { return GetChild(0); }
  Element* GetLastChild() const { return GetChild(GetNumChildren() - 1); }
  Element* GetNextSibling() const;
  Element* GetPreviousSibling() const;
  Element* AppendChild(ElementPtr element);
  Element* InsertBefore(ElementPtr element, Element* adjacent);
  ElementPtr RemoveChild(Element* element);
  bool HasChildNodes() const { return !children_.empty(); }
  bool IsAncestorOf(const Element* e) const;

  Element* GetElementById(const String& id);
  void GetElementsByTagName(ElementList& out, const String& tag);
  void GetElementsByClassName(ElementList& out, const String& class_name);

  // Markup of the children; text is written with entities so that it reads back the same.
  String GetInnerRML() const;
  void GetInnerRML(String& out) const { out = GetInnerRML(); }
  // Replaces the children with the parsed markup; bad markup is logged and its readable
  // part kept.
  void SetInnerRML(const String& rml);

  bool Focus(bool focus_visible = false);
  void Blur();
  void Click();
  void ScrollIntoView(ScrollIntoViewOptions options);
  void ScrollIntoView(bool align_with_top = true);
  float GetScrollTop() const { return box_.scroll.y; }
  float GetScrollLeft() const { return box_.scroll.x; }
  void SetScrollTop(float y);
  void SetScrollLeft(float x);
  float GetScrollHeight() const { return box_.content_extent.y; }
  float GetClientHeight() const;

  void AddEventListener(EventId id, EventListener* listener, bool in_capture_phase = false);
  void AddEventListener(const String& event, EventListener* listener, bool in_capture_phase = false) {
    AddEventListener(eventIdFromName(event), listener, in_capture_phase);
  }
  void RemoveEventListener(EventId id, EventListener* listener, bool in_capture_phase = false);
  void RemoveEventListener(const String& event, EventListener* listener, bool in_capture_phase = false) {
    RemoveEventListener(eventIdFromName(event), listener, in_capture_phase);
  }
  // Sends an event through capture, target and bubble; returns true when nothing stopped it.
  bool DispatchEvent(EventId id, const Dictionary& parameters);
  // Sends a prepared event from this element as its target.
  bool dispatch(Event& event);

  Vector2f GetAbsoluteOffset() const { return box_.position; }
  Vector2f GetBoxSize() const { return box_.size; }
  float GetOffsetWidth() const { return box_.size.x; }
  float GetOffsetHeight() const { return box_.size.y; }
  // Displayed: in a document that is shown, with no display none on the way up.
  bool IsVisible() const;

  // ---- inside the layer ----
  const Box& box() const { return box_; }
  Box& box() { return box_; }
  std::vector<ElementPtr>& children() { return children_; }
  const std::vector<ElementPtr>& children() const { return children_; }
  const style::Declarations& inlineStyle() const { return inline_style_; }
  const style::Declarations& codeStyle() const { return code_style_; }
  style::Computed& mutableComputed() { return computed_; }
  virtual bool isText() const { return false; }
  virtual bool isFormControl() const { return false; }
  // Default behaviour after an event has travelled (a control's editing keys, Tab).
  virtual void defaultAction(Event&) {}
  // Markup writer for one element and its subtree.
  virtual void writeRml(String& out) const;
  std::vector<TextRun>& runs() { return runs_; }
  void setClasses(const String& names);
  // Marks style (and so layout and drawing) as needing a refresh.
  void dirty();
  void setParent(Element* p) { parent_ = p; }
  void setOwnerDocument(ElementDocument* d);
  // Removes every listener (each gets OnDetach) and does the same for the subtree.
  void detachListenersDeep();
  struct ListenerEntry {
    EventId id;
    EventListener* listener;
    bool capture;
  };
  const std::vector<ListenerEntry>& listeners() const { return listeners_; }
  bool hasListener(EventId id, EventListener* l, bool capture) const;

 protected:
  ElementDocument* owner_ = nullptr;

 private:
  String tag_;
  String id_;
  std::vector<std::pair<String, Variant>> attributes_;
  StringList classes_;
  StringList pseudo_;
  style::Declarations inline_style_;
  style::Declarations code_style_;
  style::Computed computed_;
  Element* parent_ = nullptr;
  std::vector<ElementPtr> children_;
  std::vector<ListenerEntry> listeners_;
  std::vector<TextRun> runs_;
  Box box_;
};

// A text node; its text is plain (entities already decoded).
class ElementText : public Element {
 public:
  explicit ElementText(const String& text) : Element("#text"), text_(text) {}
  const String& GetText() const { return text_; }
  void SetText(const String& text);
  bool isText() const override { return true; }
  void writeRml(String& out) const override;

 private:
  String text_;
};

class StyleSheetSet;

// A loaded document: the body element of an RML file with its style sheets.
class ElementDocument : public Element {
 public:
  ElementDocument(Context* context, const String& source_url);
  ~ElementDocument() override;
  void Show(ModalFlag modal = ModalFlag::None, FocusFlag focus = FocusFlag::Auto, ScrollFlag scroll = ScrollFlag::Auto);
  void Hide();
  // Hides the document and unloads it at the context's next update.
  void Close();
  bool IsModal() const { return modal_; }
  bool IsShown() const { return shown_; }
  const String& GetTitle() const { return title_; }
  void SetTitle(const String& t) { title_ = t; }
  const String& GetSourceURL() const { return source_url_; }
  Context* GetContext() const { return context_; }
  ElementPtr CreateElement(const String& tag);
  ElementPtr CreateTextNode(const String& text);

  // ---- inside the layer ----
  style::StyleSheet& styleSheet() { return sheet_; }
  const style::StyleSheet& styleSheet() const { return sheet_; }
  bool closing() const { return closing_; }
  // Everything below this document needs restyle, layout and new geometry.
  void invalidate() { dirty_ = true; }
  bool isDirty() const { return dirty_; }
  void clean() { dirty_ = false; }
  void invalidateGeometry() { geometry_dirty_ = true; }
  bool geometryDirty() const { return geometry_dirty_; }
  void geometryClean() { geometry_dirty_ = false; }
  struct Batch {
    CompiledGeometryHandle geometry = 0;
    int page = -1;  // font atlas page, or -1 with `texture`
    TextureHandle texture = 0;
    bool scissor = false;
    Rectanglei clip;
  };
  std::vector<Batch>& batches() { return batches_; }
  Element* lastFocus() const { return last_focus_; }
  void setLastFocus(Element* e) { last_focus_ = e; }
  int z() const { return z_; }
  void setZ(int z) { z_ = z; }

 private:
  Context* context_;
  String source_url_;
  String title_;
  style::StyleSheet sheet_;
  bool shown_ = false, modal_ = false, closing_ = false;
  bool dirty_ = true, geometry_dirty_ = true;
  std::vector<Batch> batches_;
  Element* last_focus_ = nullptr;
  int z_ = 0;
};

// An input or textarea: a value, a caret and a selection, edited by keys, text input,
// the mouse and the clipboard.
class ElementFormControl : public Element {
 public:
  explicit ElementFormControl(const String& tag);
  String GetValue() const;
  void SetValue(const String& value);
  bool IsDisabled() const { return HasAttribute("disabled"); }
  bool isFormControl() const override { return true; }

  // Text editing; positions are byte offsets into the value at codepoint boundaries.
  bool editable() const;
  bool multiline() const { return GetTagName() == "textarea"; }
  bool password() const;
  int caret() const { return caret_; }
  int selectionBegin() const { return std::min(anchor_, caret_); }
  int selectionEnd() const { return std::max(anchor_, caret_); }
  String GetSelectedText() const;
  void SetSelectionRange(int begin, int end);
  // Maximum length in codepoints; 0 or less for none.
  int maxLength() const;
  void defaultAction(Event& e) override;
  void writeRml(String& out) const override;
  // Text shown (the value, or dots for a password) and where each line of it starts.
  String displayText() const;
  struct Line {
    int begin, end;  // byte range in the value
    float y;         // top, relative to the content box
  };
  std::vector<Line>& lines() { return lines_; }
  // Caret placement from a point in content coordinates, and back.
  int positionAt(Vector2f content_point) const;
  Vector2f caretPoint(int position) const;
  Vector2f& textScroll() { return text_scroll_; }
  float lineHeight() const { return line_height_; }
  void setLineHeight(float h) { line_height_ = h; }
  void keepCaretVisible(Vector2f content_size);
  void dragTo(Vector2f content_point, bool extend);

 private:
  void insert(const String& text);
  void eraseSelection();
  void moveCaret(int to, bool extend);
  void changed();
  int lineOf(int position) const;
  float measure(int begin, int end) const;

  String value_;
  int caret_ = 0, anchor_ = 0;
  std::vector<Line> lines_;
  Vector2f text_scroll_;
  float line_height_ = 0;
  float wanted_x_ = -1;
};

}  // namespace Rml

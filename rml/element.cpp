/*
 * Implements the element tree. Each Element owns its children, keeps its attributes in insertion
 * order beside the id, classes and inline style derived from them, and marks its owner document
 * dirty when it changes. A document is an Element that owns itself; inserting a subtree passes the
 * owner down, and removing one clears it and tells the context to forget the element. Dispatch
 * follows DOM order: capture from the root down, the target's capture then non-capture listeners,
 * then bubbling up for event types that bubble, with stops checked between listeners.
 * ElementDocument adds showing, hiding and choice of focus through its Context.
 */
#include "rml/element.h"

#include <algorithm>
#include <cctype>

#include "rml/context.h"
#include "rml/markup.h"

namespace Rml {
namespace {

// One table serves both lookups: an unknown name maps to EventId::Invalid and an unknown id to an
// empty name.
const std::pair<EventId, const char*> kEventNames[] = {
    {EventId::Mousedown, "mousedown"}, {EventId::Mouseup, "mouseup"},     {EventId::Click, "click"},
    {EventId::Dblclick, "dblclick"},   {EventId::Mouseover, "mouseover"}, {EventId::Mouseout, "mouseout"},
    {EventId::Mousemove, "mousemove"}, {EventId::Mousescroll, "mousescroll"}, {EventId::Keydown, "keydown"},
    {EventId::Keyup, "keyup"},         {EventId::Textinput, "textinput"}, {EventId::Focus, "focus"},
    {EventId::Blur, "blur"},           {EventId::Change, "change"},       {EventId::Submit, "submit"},
    {EventId::Scroll, "scroll"},       {EventId::Show, "show"},           {EventId::Hide, "hide"},
    {EventId::Load, "load"},           {EventId::Unload, "unload"},       {EventId::Resize, "resize"},
};

// These events run capture and target listeners only; bubbling listeners on ancestors never see
// them.
bool bubbles(EventId id) {
  switch (id) {
    case EventId::Focus:
    case EventId::Blur:
    case EventId::Show:
    case EventId::Hide:
    case EventId::Load:
    case EventId::Unload:
    case EventId::Resize:
      return false;
    default:
      return true;
  }
}

// Runs one element's listeners for one phase in registration order, returning early once the event
// is stopped immediately.
void invoke(Element* e, Event& ev, bool capture) {
  ev.clearImmediate();
  // A snapshot: listeners added or removed while one runs do not disturb the walk, and a
  // removed listener is not called.
  std::vector<Element::ListenerEntry> snapshot;
  for (const auto& l : e->listeners())
    if (l.id == ev.GetId() && l.capture == capture) snapshot.push_back(l);
  for (const auto& l : snapshot) {
    // Checking membership again skips a listener that an earlier one in this run removed.
    if (!e->hasListener(l.id, l.listener, l.capture)) continue;
    l.listener->ProcessEvent(ev);
    if (ev.stoppedNow()) return;
  }
}

}  // namespace

EventId eventIdFromName(const String& name) {
  for (const auto& [id, n] : kEventNames)
    if (name == n) return id;
  return EventId::Invalid;
}

const char* eventName(EventId id) {
  for (const auto& [i, n] : kEventNames)
    if (i == id) return n;
  return "";
}

Element::Element(const String& tag) : tag_(tag) {}

// Iterates a copy so listeners_ can change during the OnDetach calls without disturbing the loop.
Element::~Element() {
  for (const ListenerEntry& l : std::vector<ListenerEntry>(listeners_)) l.listener->OnDetach(this);
  listeners_.clear();
}

// An element outside any document has no owner, so its changes mark nothing.
void Element::dirty() {
  if (owner_) owner_->invalidate();
}

void Element::SetId(const String& id) { SetAttribute("id", id); }

// An existing entry is replaced in place, keeping attribute order for writeRml; otherwise the
// attribute is appended.
void Element::SetAttribute(const String& name, const Variant& value) {
  auto it = std::find_if(attributes_.begin(), attributes_.end(), [&](const auto& a) { return a.first == name; });
  if (it != attributes_.end()) it->second = value;
  else attributes_.emplace_back(name, value);
  // Setting "value" on an input reaches SetValue, which writes the attribute back; its equality
  // check ends that round trip.
  if (name == "id") id_ = value.Get<String>();
  else if (name == "class") setClasses(value.Get<String>());
  else if (name == "style") inline_style_ = style::parseDeclarations(value.Get<String>(), "style of <" + tag_ + ">");
  else if (name == "value" && isFormControl() && GetTagName() == "input")
    static_cast<ElementFormControl*>(this)->SetValue(value.Get<String>());
  dirty();
}

const Variant* Element::GetAttribute(const String& name) const {
  for (const auto& [k, v] : attributes_)
    if (k == name) return &v;
  return nullptr;
}

// Only id, class and style clear derived state; removing "value" leaves a control's value as it
// was.
void Element::RemoveAttribute(const String& name) {
  auto it = std::find_if(attributes_.begin(), attributes_.end(), [&](const auto& a) { return a.first == name; });
  if (it == attributes_.end()) return;
  attributes_.erase(it);
  if (name == "id") id_.clear();
  else if (name == "class") classes_.clear();
  else if (name == "style") inline_style_.clear();
  dirty();
}

// Does nothing when the class is already in the wanted state; otherwise the class attribute is
// rebuilt from the list so both agree: "a b" plus SetClass("c", true) gives "a b c".
void Element::SetClass(const String& name, bool activate) {
  auto it = std::find(classes_.begin(), classes_.end(), name);
  if (activate == (it != classes_.end())) return;
  if (activate) classes_.push_back(name);
  else classes_.erase(it);
  String joined = GetClassNames();
  auto a = std::find_if(attributes_.begin(), attributes_.end(), [](const auto& x) { return x.first == "class"; });
  if (a != attributes_.end()) a->second = joined;
  else attributes_.emplace_back("class", joined);
  dirty();
}

bool Element::IsClassSet(const String& name) const { return std::find(classes_.begin(), classes_.end(), name) != classes_.end(); }

// The attribute is rewritten from the parsed list, so "  a  b a" is stored as "a b".
void Element::SetClassNames(const String& names) {
  setClasses(names);
  auto a = std::find_if(attributes_.begin(), attributes_.end(), [](const auto& x) { return x.first == "class"; });
  if (a != attributes_.end()) a->second = GetClassNames();
  else attributes_.emplace_back("class", GetClassNames());
}

// Splits on any whitespace and keeps the first occurrence of each class, in order.
void Element::setClasses(const String& names) {
  classes_.clear();
  std::size_t pos = 0;
  while (pos < names.size()) {
    while (pos < names.size() && std::isspace(static_cast<unsigned char>(names[pos]))) ++pos;
    std::size_t end = pos;
    while (end < names.size() && !std::isspace(static_cast<unsigned char>(names[end]))) ++end;
    if (end > pos) {
      const String c = names.substr(pos, end - pos);
      if (!IsClassSet(c)) classes_.push_back(c);
    }
    pos = end;
  }
  dirty();
}

String Element::GetClassNames() const {
  String out;
  for (const String& c : classes_) out += (out.empty() ? "" : " ") + c;
  return out;
}

void Element::SetPseudoClass(const String& name, bool activate) {
  auto it = std::find(pseudo_.begin(), pseudo_.end(), name);
  if (activate == (it != pseudo_.end())) return;
  if (activate) pseudo_.push_back(name);
  else pseudo_.erase(it);
  dirty();
}

bool Element::IsPseudoClassSet(const String& name) const { return std::find(pseudo_.begin(), pseudo_.end(), name) != pseudo_.end(); }

// One property may parse into several declarations; each replaces the same property in the code
// style or is appended. A parse failure changes nothing and returns false.
bool Element::SetProperty(const String& name, const String& value) {
  style::Declarations d;
  if (!style::parseProperty(name, value, d, "property of <" + tag_ + ">")) return false;
  for (const auto& [p, v] : d) {
    auto it = std::find_if(code_style_.begin(), code_style_.end(), [&](const auto& x) { return x.first == p; });
    if (it != code_style_.end()) it->second = v;
    else code_style_.emplace_back(p, v);
  }
  dirty();
  return true;
}

// Removes every property style::longhands lists for the name, so naming a shorthand removes its
// parts.
void Element::RemoveProperty(const String& name) {
  for (style::Prop p : style::longhands(name))
    code_style_.erase(std::remove_if(code_style_.begin(), code_style_.end(), [&](const auto& x) { return x.first == p; }),
                      code_style_.end());
  dirty();
}

ElementDocument* Element::GetOwnerDocument() const { return owner_; }

Context* Element::GetContext() const { return owner_ ? owner_->GetContext() : nullptr; }

// A negative or out-of-range index gives null.
Element* Element::GetChild(int index) const {
  return index >= 0 && index < int(children_.size()) ? children_[std::size_t(index)].get() : nullptr;
}

// Linear search of the parent's children; the last child has no next sibling.
Element* Element::GetNextSibling() const {
  if (!parent_) return nullptr;
  const auto& s = parent_->children_;
  for (std::size_t i = 0; i + 1 < s.size(); ++i)
    if (s[i].get() == this) return s[i + 1].get();
  return nullptr;
}

Element* Element::GetPreviousSibling() const {
  if (!parent_) return nullptr;
  const auto& s = parent_->children_;
  for (std::size_t i = 1; i < s.size(); ++i)
    if (s[i].get() == this) return s[i - 1].get();
  return nullptr;
}

// Recursive, so every descendant points at the same document, or at none when d is null.
void Element::setOwnerDocument(ElementDocument* d) {
  owner_ = d;
  for (auto& c : children_) c->setOwnerDocument(d);
}

Element* Element::AppendChild(ElementPtr element) { return InsertBefore(std::move(element), nullptr); }

// An adjacent that is null or not among the children appends at the end, because find_if then
// returns end(). The child takes this element's owner, or this element itself when it is a
// document with no owner.
Element* Element::InsertBefore(ElementPtr element, Element* adjacent) {
  if (!element) return nullptr;
  Element* e = element.get();
  e->parent_ = this;
  e->setOwnerDocument(owner_ ? owner_ : (dynamic_cast<ElementDocument*>(this)));
  auto it = std::find_if(children_.begin(), children_.end(), [&](const ElementPtr& c) { return c.get() == adjacent; });
  children_.insert(it, std::move(element));
  dirty();
  return e;
}

// Null when element is not a direct child. The context forgets it while it is still attached and
// reachable; the returned subtree has no parent and no owner.
ElementPtr Element::RemoveChild(Element* element) {
  auto it = std::find_if(children_.begin(), children_.end(), [&](const ElementPtr& c) { return c.get() == element; });
  if (it == children_.end()) return nullptr;
  if (Context* c = GetContext()) c->forget(element);
  ElementPtr out = std::move(*it);
  children_.erase(it);
  dirty();
  out->parent_ = nullptr;
  out->setOwnerDocument(nullptr);
  return out;
}

// Walks up from e; an element counts as its own ancestor, and null gives false.
bool Element::IsAncestorOf(const Element* e) const {
  for (; e; e = e->parent_)
    if (e == this) return true;
  return false;
}

// Pre-order depth-first over the children, each checked before its subtree; this element's own id
// is not checked, and an empty id never matches.
Element* Element::GetElementById(const String& id) {
  if (id.empty()) return nullptr;
  for (auto& c : children_) {
    if (c->id_ == id) return c.get();
    if (Element* f = c->GetElementById(id)) return f;
  }
  return nullptr;
}

// Appends matches in document order without clearing out; this element itself is never included.
void Element::GetElementsByTagName(ElementList& out, const String& tag) {
  for (auto& c : children_) {
    if (c->tag_ == tag) out.push_back(c.get());
    c->GetElementsByTagName(out, tag);
  }
}

void Element::GetElementsByClassName(ElementList& out, const String& name) {
  for (auto& c : children_) {
    if (c->IsClassSet(name)) out.push_back(c.get());
    c->GetElementsByClassName(out, name);
  }
}

// Void tags with no children are written self-closed; every other element gets an explicit end
// tag, even when empty.
void Element::writeRml(String& out) const {
  out += '<';
  out += tag_;
  for (const auto& [k, v] : attributes_) {
    out += ' ';
    out += k;
    out += "=\"";
    out += StringUtilities::EncodeRml(v.Get<String>());
    out += '"';
  }
  if (children_.empty() && (tag_ == "img" || tag_ == "br" || tag_ == "input" || tag_ == "hr")) {
    out += "/>";
    return;
  }
  out += '>';
  for (const auto& c : children_) c->writeRml(out);
  out += "</";
  out += tag_;
  out += '>';
}

String Element::GetInnerRML() const {
  String out;
  for (const auto& c : children_) c->writeRml(out);
  return out;
}

// Checks each copied entry again, since listeners_ can change while the loop runs, then recurses
// into the children.
void Element::detachListenersDeep() {
  for (const ListenerEntry& l : std::vector<ListenerEntry>(listeners_)) {
    if (!hasListener(l.id, l.listener, l.capture)) continue;
    RemoveEventListener(l.id, l.listener, l.capture);
  }
  for (auto& c : children_) c->detachListenersDeep();
}

// Old children are taken off from the back, stripped of listeners and handed to the context to
// bury; with no context, each is destroyed when the loop iteration ends. Parse errors are logged
// with the tag and id.
void Element::SetInnerRML(const String& rml) {
  Context* context = GetContext();
  while (!children_.empty()) {
    ElementPtr old = RemoveChild(children_.back().get());
    old->detachListenersDeep();
    if (context) context->bury(std::move(old));
  }
  String error;
  if (!markup::parseFragment(rml, *this, error))
    Log::Message(Log::LT_ERROR, "inner RML of <" + tag_ + (id_.empty() ? "" : " id=" + id_) + ">: " + error);
  dirty();
}

bool Element::Focus(bool focus_visible) {
  Context* c = GetContext();
  return c && c->focusElement(this, focus_visible);
}

void Element::Blur() {
  if (Context* c = GetContext()) c->blurElement(this);
}

void Element::Click() {
  Dictionary p;
  DispatchEvent(EventId::Click, p);
}

// Needs a shown owner document and no display none on this element or any ancestor, judged by the
// stored computed values.
bool Element::IsVisible() const {
  if (!owner_ || !owner_->IsShown()) return false;
  for (const Element* e = this; e; e = e->parent_)
    if (e->computed_.display == style::Display::None) return false;
  return true;
}

// Border indices go 0 top, 1 right, 2 bottom, 3 left, as the scroll limits below use them.
float Element::GetClientHeight() const {
  return box_.size.y - box_.border[0] - box_.border[2];
}

// Clamps to 0..(content height − client height): content 500 in a 200-high box with no borders
// allows 0..300. An unchanged value does not invalidate.
void Element::SetScrollTop(float y) {
  const float max = std::max(0.0f, box_.content_extent.y - (box_.size.y - box_.border[0] - box_.border[2]));
  const float v = std::clamp(y, 0.0f, max);
  if (v == box_.scroll.y) return;
  box_.scroll.y = v;
  if (owner_) owner_->invalidate();
}

// The horizontal counterpart, using the left and right borders.
void Element::SetScrollLeft(float x) {
  const float max = std::max(0.0f, box_.content_extent.x - (box_.size.x - box_.border[1] - box_.border[3]));
  const float v = std::clamp(x, 0.0f, max);
  if (v == box_.scroll.x) return;
  box_.scroll.x = v;
  if (owner_) owner_->invalidate();
}

void Element::ScrollIntoView(bool align_with_top) {
  ScrollIntoViewOptions o;
  o.vertical = align_with_top ? ScrollAlignment::Start : ScrollAlignment::End;
  ScrollIntoView(o);
}

// Each scrolling ancestor, from the nearest outward, shifts by the chosen alignment. The target's
// rectangle then moves by how far that ancestor really scrolled after clamping, so outer ancestors
// see where it now is.
void Element::ScrollIntoView(ScrollIntoViewOptions options) {
  // Each scrolling ancestor moves just enough (or to the asked edge) to show this box.
  Context* c = GetContext();
  // Updates the context first so box positions are current.
  if (c) c->Update();
  float top = box_.position.y, bottom = top + box_.size.y;
  float left = box_.position.x, right = left + box_.size.x;
  for (Element* p = parent_; p; p = p->parent_) {
    const auto& pc = p->computed_;
    const bool sy = pc.overflow_y == style::Overflow::Auto || pc.overflow_y == style::Overflow::Scroll;
    const bool sx = pc.overflow_x == style::Overflow::Auto || pc.overflow_x == style::Overflow::Scroll;
    if (!sy && !sx) continue;
    const Box& b = p->box_;
    const float vt = b.position.y + b.border[0], vb = b.position.y + b.size.y - b.border[2];
    const float vl = b.position.x + b.border[3], vr = b.position.x + b.size.x - b.border[1];
    // Nearest does nothing when the box already fits. If the box sticks out above, its top is
    // aligned; if it sticks out below, the view scrolls by the smaller of the two overshoots, so a
    // box taller than the view keeps its top in sight. A box at 150..250 in a view of 0..200 gives
    // 50.
    auto delta = [](ScrollAlignment a, float lo, float hi, float vlo, float vhi) {
      switch (a) {
        case ScrollAlignment::Start: return lo - vlo;
        case ScrollAlignment::End: return hi - vhi;
        case ScrollAlignment::Center: return (lo + hi) / 2 - (vlo + vhi) / 2;
        case ScrollAlignment::Nearest:
          if (lo < vlo) return lo - vlo;
          if (hi > vhi) return std::min(hi - vhi, lo - vlo);
          return 0.0f;
      }
      return 0.0f;
    };
    if (sy) {
      const float d = delta(options.vertical, top, bottom, vt, vb);
      const float before = b.scroll.y;
      p->SetScrollTop(before + d);
      // b refers to p->box_, so the change is read after SetScrollTop has clamped it.
      const float moved = p->box_.scroll.y - before;
      top -= moved, bottom -= moved;
    }
    if (sx) {
      const float d = delta(options.horizontal, left, right, vl, vr);
      const float before = b.scroll.x;
      p->SetScrollLeft(before + d);
      const float moved = p->box_.scroll.x - before;
      left -= moved, right -= moved;
    }
  }
}

// Null or duplicate registrations (same id, listener and phase) are ignored; OnAttach fires only
// for a new entry.
void Element::AddEventListener(EventId id, EventListener* listener, bool capture) {
  if (!listener || hasListener(id, listener, capture)) return;
  listeners_.push_back({id, listener, capture});
  listener->OnAttach(this);
}

void Element::RemoveEventListener(EventId id, EventListener* listener, bool capture) {
  auto it = std::find_if(listeners_.begin(), listeners_.end(),
                         [&](const ListenerEntry& l) { return l.id == id && l.listener == listener && l.capture == capture; });
  if (it == listeners_.end()) return;
  listeners_.erase(it);
  listener->OnDetach(this);
}

bool Element::hasListener(EventId id, EventListener* l, bool capture) const {
  return std::any_of(listeners_.begin(), listeners_.end(),
                     [&](const ListenerEntry& x) { return x.id == id && x.listener == l && x.capture == capture; });
}

bool Element::DispatchEvent(EventId id, const Dictionary& parameters) {
  Event ev(this, id, parameters);
  return dispatch(ev);
}

// The Leave guard calls leaveDispatch on every return path, matching the enterDispatch above.
// path[0] is the target and the last entry the root.
bool Element::dispatch(Event& ev) {
  Context* context = GetContext();
  if (context) context->enterDispatch();
  struct Leave {
    Context* c;
    ~Leave() {
      if (c) c->leaveDispatch();
    }
  } leave{context};
  std::vector<Element*> path;
  for (Element* e = this; e; e = e->parent_) path.push_back(e);
  // i-- > 1 visits indices size−1 down to 1, from the root to the parent, skipping the target.
  for (std::size_t i = path.size(); i-- > 1 && ev.IsPropagating();) {
    ev.setCurrent(path[i], EventPhase::Capture);
    invoke(path[i], ev, true);
  }
  if (ev.IsPropagating()) {
    ev.setCurrent(this, EventPhase::Target);
    invoke(this, ev, true);
    if (ev.IsPropagating() && !ev.stoppedNow()) invoke(this, ev, false);
  }
  // Non-bubbling events skip the ancestors' bubble listeners.
  if (bubbles(ev.GetId()))
    for (std::size_t i = 1; i < path.size() && ev.IsPropagating(); ++i) {
      ev.setCurrent(path[i], EventPhase::Bubble);
      invoke(path[i], ev, false);
    }
  // True only when nothing stopped propagation.
  return ev.IsPropagating();
}

// An unchanged text does not mark the document dirty.
void ElementText::SetText(const String& text) {
  if (text == text_) return;
  text_ = text;
  dirty();
}

void ElementText::writeRml(String& out) const { out += StringUtilities::EncodeRml(text_); }

// A document owns itself, so children appended to it take it as their owner.
ElementDocument::ElementDocument(Context* context, const String& source_url)
    : Element("body"), context_(context), source_url_(source_url) {
  owner_ = this;
}

// Tells the context to release what it built for this document.
ElementDocument::~ElementDocument() {
  if (context_) context_->releaseBatches(*this);
}

// ModalFlag::Keep leaves modal_ as it was. The document is raised and the context updated before
// the Show event and the focus choice, and Show fires only when a hidden document becomes shown.
void ElementDocument::Show(ModalFlag modal, FocusFlag focus, ScrollFlag) {
  if (modal == ModalFlag::Modal) modal_ = true;
  else if (modal == ModalFlag::None) modal_ = false;
  const bool was_shown = shown_;
  shown_ = true;
  closing_ = false;
  invalidate();
  if (context_) {
    context_->raise(this);
    context_->Update();
  }
  if (!was_shown) {
    Dictionary p;
    DispatchEvent(EventId::Show, p);
  }
  if (!context_) return;
  switch (focus) {
    case FocusFlag::None:
      break;
    case FocusFlag::Document:
      context_->focusElement(this, false);
      break;
    case FocusFlag::Keep:
      if (last_focus_ && IsAncestorOf(last_focus_)) context_->focusElement(last_focus_, false);
      else context_->focusElement(this, false);
      break;
    case FocusFlag::Auto: {
      ElementList list;
      Element* target = nullptr;
      // Auto searches depth-first in pre-order, starting with the document itself and pushing
      // children in reverse so they pop in order, for the first element with autofocus. Failing
      // that it uses the last focused descendant, and the document itself when there is none or
      // focusing fails.
      std::vector<Element*> stack{this};
      while (!stack.empty() && !target) {
        Element* e = stack.back();
        stack.pop_back();
        if (e->HasAttribute("autofocus")) target = e;
        for (auto it = e->children().rbegin(); it != e->children().rend(); ++it) stack.push_back(it->get());
      }
      if (!target && last_focus_ && IsAncestorOf(last_focus_)) target = last_focus_;
      if (!target || !context_->focusElement(target, false)) context_->focusElement(this, false);
      break;
    }
  }
}

// Already hidden: nothing happens. Focus inside the document is blurred and the context forgets
// the document before the Hide event is sent.
void ElementDocument::Hide() {
  if (!shown_) return;
  shown_ = false;
  modal_ = false;
  invalidate();
  if (context_) {
    Element* f = context_->GetFocusElement();
    if (f && IsAncestorOf(f)) context_->blurElement(f);
    context_->forget(this);
  }
  Dictionary p;
  DispatchEvent(EventId::Hide, p);
}

// Hides, then marks the document as closing; Show clears the mark again.
void ElementDocument::Close() {
  Hide();
  closing_ = true;
}

ElementPtr ElementDocument::CreateElement(const String& tag) { return markup::makeElement(tag); }

ElementPtr ElementDocument::CreateTextNode(const String& text) { return std::make_unique<ElementText>(text); }

}  // namespace Rml

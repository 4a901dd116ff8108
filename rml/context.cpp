/*
 * Implements Context, which owns its documents and keeps raw pointers to the focused, hovered and
 * active elements. Most input handlers store the modifiers, run Update so layout is current, then
 * hit-test the mouse. The hit test runs over shown documents from highest z down, or over the
 * modal document alone when one is shown. Handlers then adjust hover, active and focus
 * pseudo-classes and dispatch events. Render draws shown documents in ascending z from cached
 * batches, rebuilding a document's batches when its geometry is dirty. Removed elements pass
 * through forget, which drops any focus, hover or active pointer into them, and through bury,
 * which parks them in graveyard_ while dispatching_ is non-zero.
 */
#include "rml/context.h"

#include <algorithm>
#include <cmath>

#include "rml/debugger.h"
#include "rml/font.h"
#include "rml/layout.h"
#include "rml/markup.h"
#include "rml/paint.h"

namespace Rml {
namespace {

// The box is half-open, so a point exactly on the right or bottom edge is outside.
bool contains(const Element& e, Vector2f p) {
  const Box& b = e.box();
  return p.x >= b.position.x && p.y >= b.position.y && p.x < b.position.x + b.size.x && p.y < b.position.y + b.size.y;
}

// Children are tried last to first, so a later sibling, drawn on top, wins. A display:none subtree
// is skipped whole.
Element* hit(Element& e, Vector2f p) {
  const style::Computed& c = e.computed();
  if (c.display == style::Display::None) return nullptr;
  for (auto it = e.children().rbegin(); it != e.children().rend(); ++it)
    if (Element* h = hit(**it, p)) return h;
  // Visibility is checked only after the children, so visible children of a hidden parent can
  // still be hit. Text nodes never match, so the hit falls to their parent.
  if (e.isText() || !c.visible || !e.box().laid_out) return nullptr;
  if (!contains(e, p)) return nullptr;
  Rectanglei clip;
  // Even inside its box, a point outside the element's clip rectangle is not a hit.
  if (layout::clipOf(e, clip) && !(p.x >= float(clip.left) && p.y >= float(clip.top) && p.x < float(clip.right) && p.y < float(clip.bottom)))
    return nullptr;
  return &e;
}

Dictionary keyParameters(Input::KeyIdentifier key, int mods) {
  return Dictionary{{"key_identifier", int(key)},
                    {"ctrl_key", (mods & Input::KM_CTRL) ? 1 : 0},
                    {"shift_key", (mods & Input::KM_SHIFT) ? 1 : 0},
                    {"alt_key", (mods & Input::KM_ALT) ? 1 : 0},
                    {"meta_key", (mods & Input::KM_META) ? 1 : 0}};
}

bool takesTab(const Element& e) {
  const style::Computed& c = e.computed();
  return c.tab_index_auto && c.focusable && c.visible && !e.HasAttribute("disabled") && e.IsVisible();
}

}  // namespace

namespace {
// Negative sides are logged and clamped, so (-5, 300) becomes (0, 300).
Vector2i checkedSize(const String& name, Vector2i d) {
  if (d.x >= 0 && d.y >= 0) return d;
  Log::Message(Log::LT_ERROR, "context '" + name + "' size " + std::to_string(d.x) + "x" + std::to_string(d.y) +
                                  " is below 0x0; negative sides are taken as 0");
  return {std::max(0, d.x), std::max(0, d.y)};
}
}  // namespace

Context::Context(const String& name, Vector2i dimensions) : name_(name), dimensions_(checkedSize(name, dimensions)) {}

// The focus, hover and active pointers are nulled before the documents are destroyed, so nothing
// is left pointing into freed elements.
Context::~Context() {
  Debugger::contextGoing(this);
  focus_ = hover_ = active_ = nullptr;
  documents_.clear();
  graveyard_.clear();
  // Cached image textures are released only when a render interface exists.
  if (RenderInterface* ri = GetRenderInterface())
    for (auto& [k, img] : images_)
      if (img.texture) ri->ReleaseTexture(img.texture);
}

void Context::SetDimensions(Vector2i d) {
  d = checkedSize(name_, d);
  // An unchanged size does nothing; any other size invalidates every document.
  if (d == dimensions_) return;
  dimensions_ = d;
  markAllDirty();
}

void Context::SetDensityIndependentPixelRatio(float ratio) {
  // The negated comparison also rejects NaN, which fails every comparison.
  if (ratio == dp_ratio_ || !(ratio > 0)) return;
  dp_ratio_ = ratio;
  markAllDirty();
}

void Context::markAllDirty() {
  for (auto& d : documents_) d->invalidate();
}

ElementDocument* Context::LoadDocument(const String& path) {
  String text;
  if (!GetFileInterface()->LoadFile(path, text)) {
    Log::Message(Log::LT_ERROR, "cannot read document " + path);
    return nullptr;
  }
  return LoadDocumentFromMemory(text, path);
}

ElementDocument* Context::LoadDocumentFromMemory(const String& rml, const String& source_url) {
  auto doc = std::make_unique<ElementDocument>(this, source_url);
  String error;
  // On a parse failure the unique_ptr destroys the half-built document.
  if (!markup::parseDocument(rml, *doc, error)) {
    Log::Message(Log::LT_ERROR, "document " + source_url + " refused: " + error);
    return nullptr;
  }
  ElementDocument* d = doc.get();
  documents_.push_back(std::move(doc));
  // raise gives the newest document the highest z, so it draws on top.
  raise(d);
  Dictionary p;
  d->DispatchEvent(EventId::Load, p);
  return d;
}

void Context::UnloadDocument(ElementDocument* d) {
  auto it = std::find_if(documents_.begin(), documents_.end(), [&](const auto& x) { return x.get() == d; });
  if (it == documents_.end()) return;
  // The order matters: forget runs before Unload so listeners never see stale focus. Listeners are
  // detached only after Unload has reached them. bury keeps the document alive if a dispatch is
  // still running on it.
  d->Hide();
  forget(d);
  Dictionary p;
  d->DispatchEvent(EventId::Unload, p);
  d->detachListenersDeep();
  ElementPtr gone = std::move(*it);
  documents_.erase(it);
  bury(std::move(gone));
}

void Context::UnloadAllDocuments() {
  while (!documents_.empty()) UnloadDocument(documents_.back().get());
  if (!dispatching_) graveyard_.clear();
}

ElementDocument* Context::GetDocument(int index) const {
  return index >= 0 && index < int(documents_.size()) ? documents_[std::size_t(index)].get() : nullptr;
}

ElementDocument* Context::GetDocument(const String& id) const {
  for (auto& d : documents_)
    if (d->GetId() == id || d->GetTitle() == id) return d.get();
  return nullptr;
}

void Context::bury(ElementPtr e) {
  // graveyard_ is emptied later, by Update or UnloadAllDocuments, once dispatching_ is zero.
  if (dispatching_) graveyard_.push_back(std::move(e));
  // Nothing runs on it: it can go now.
}

void Context::forget(Element* e) {
  if (!e) return;
  if (focus_ && e->IsAncestorOf(focus_)) {
    focus_->SetPseudoClass("focus", false);
    focus_->SetPseudoClass("focus-visible", false);
    focus_ = nullptr;
  }
  if (hover_ && e->IsAncestorOf(hover_)) {
    // Hover and active are cleared along the whole parent chain, mirroring how they were set;
    // focus is cleared only on the element itself.
    for (Element* h = hover_; h; h = h->GetParentNode()) h->SetPseudoClass("hover", false);
    hover_ = nullptr;
  }
  if (active_ && e->IsAncestorOf(active_)) {
    for (Element* a = active_; a; a = a->GetParentNode()) a->SetPseudoClass("active", false);
    active_ = nullptr;
  }
  for (auto& d : documents_)
    if (d->lastFocus() && e->IsAncestorOf(d->lastFocus())) d->setLastFocus(nullptr);
}

// next_z_ only grows, so each raised document sits above all earlier ones.
void Context::raise(ElementDocument* d) { d->setZ(next_z_++); }

ElementDocument* Context::topDocument() const {
  ElementDocument* top = nullptr;
  for (auto& d : documents_)
    if (d->IsShown() && (!top || d->z() > top->z())) top = d.get();
  return top;
}

ElementDocument* Context::modalDocument() const {
  ElementDocument* best = nullptr;
  for (auto& d : documents_)
    if (d->IsShown() && d->IsModal() && (!best || d->z() > best->z())) best = d.get();
  return best;
}

bool Context::Update() {
  if (!dispatching_) graveyard_.clear();
  // i is not advanced after an unload, because erasing shifts the next document into slot i.
  for (std::size_t i = 0; i < documents_.size();) {
    if (documents_[i]->closing()) UnloadDocument(documents_[i].get());
    else ++i;
  }
  bool changed = false;
  for (auto& d : documents_) {
    if (!d->isDirty()) continue;
    layoutDocument(*d);
    changed = true;
  }
  // mouse_.x is -1 after the mouse leaves, so hover is recomputed only while the pointer is over
  // the context.
  if (changed && mouse_.x >= 0) setHover(hitTest(mouse_));
  return true;
}

void Context::layoutDocument(ElementDocument& d) {
  // Hover and focus changes made while styling settle within two passes.
  for (int pass = 0; pass < 2 && d.isDirty(); ++pass) {
    d.clean();
    layout::restyle(d, dimensions_, dp_ratio_);
    layout::layout(d, dimensions_);
  }
  // The caret is fitted to the content box: border[1]/[3] are horizontal and [0]/[2] vertical. A
  // width of 100 with border 1 and padding 4 on each side gives 90.
  if (auto* control = dynamic_cast<ElementFormControl*>(focus_); control && control->GetOwnerDocument() == &d) {
    const Box& b = control->box();
    control->keepCaretVisible({b.size.x - b.border[1] - b.border[3] - b.padding[1] - b.padding[3],
                               b.size.y - b.border[0] - b.border[2] - b.padding[0] - b.padding[2]});
  }
  // The document is marked clean here even if two passes did not settle it. Geometry is
  // invalidated so Render rebuilds the batches.
  d.clean();
  d.invalidateGeometry();
}

void Context::releaseBatches(ElementDocument& d) {
  RenderInterface* ri = GetRenderInterface();
  // Handles are released only when a render interface exists; the list is emptied either way.
  for (auto& b : d.batches())
    if (ri && b.geometry) ri->ReleaseGeometry(b.geometry);
  d.batches().clear();
}

void Context::buildGeometry(ElementDocument& d) {
  releaseBatches(d);
  RenderInterface* ri = GetRenderInterface();
  if (!ri) return;
  std::vector<paint::Mesh> meshes;
  paint::document(d, meshes);
  for (auto& m : meshes) {
    if (m.indices.empty()) continue;
    ElementDocument::Batch b;
    b.geometry = ri->CompileGeometry(Span<const Vertex>(m.vertices), Span<const int>(m.indices));
    // A page of -1 marks a mesh with its own texture; Render otherwise draws with the font page
    // texture.
    b.page = m.texture ? -1 : m.page;
    b.texture = m.texture;
    b.scissor = m.scissor;
    b.clip = m.clip;
    d.batches().push_back(b);
  }
  // Reached only with a render interface, so without one the geometry stays dirty and the batch
  // list stays empty.
  d.geometryClean();
}

bool Context::Render() {
  RenderInterface* ri = GetRenderInterface();
  if (!ri) return false;
  for (auto& d : documents_)
    if (d->isDirty()) layoutDocument(*d);
  std::vector<ElementDocument*> order;
  for (auto& d : documents_)
    if (d->IsShown()) order.push_back(d.get());
  // stable_sort keeps load order among documents with equal z.
  std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->z() < b->z(); });
  bool scissor = false;
  auto draw = [&](CompiledGeometryHandle g, TextureHandle t, bool clip_on, const Rectanglei& clip) {
    if (!g) return;
    // Scissor state is switched only when it changes, and is tracked in scissor.
    if (clip_on != scissor) ri->EnableScissorRegion(clip_on), scissor = clip_on;
    if (clip_on) ri->SetScissorRegion(clip);
    ri->RenderGeometry(g, Vector2f{0, 0}, t);
  };
  for (ElementDocument* d : order) {
    if (d->geometryDirty()) buildGeometry(*d);
    for (const auto& b : d->batches()) draw(b.geometry, b.texture ? b.texture : font::pageTexture(b.page), b.scissor, b.clip);
  }
  // The inspector's shapes are made anew each picture, drawn once and released.
  std::vector<paint::Mesh> over;
  Debugger::paint(this, over);
  for (auto& m : over) {
    if (m.indices.empty()) continue;
    const CompiledGeometryHandle g = ri->CompileGeometry(Span<const Vertex>(m.vertices), Span<const int>(m.indices));
    draw(g, m.texture ? m.texture : font::pageTexture(m.page), false, {});
    if (g) ri->ReleaseGeometry(g);
  }
  // The scissor is left disabled for whoever renders next.
  if (scissor) ri->EnableScissorRegion(false);
  return true;
}

TextureHandle Context::imageTexture(const Element& image, Vector2i& dims) {
  dims = {0, 0};
  const String src = image.GetAttribute<String>("src", "");
  if (src.empty()) return 0;
  const ElementDocument* d = image.GetOwnerDocument();
  const String path = markup::joinPath(d ? d->GetSourceURL() : String(), src);
  auto it = images_.find(path);
  // Each joined path is loaded once. A failed load, or a missing render interface, caches texture
  // 0 for that path.
  if (it == images_.end()) {
    Image img{0, {0, 0}};
    if (RenderInterface* ri = GetRenderInterface()) img.texture = ri->LoadTexture(img.dims, path);
    if (!img.texture) Log::Message(Log::LT_WARNING, "image " + path + " could not be loaded");
    it = images_.emplace(path, img).first;
  }
  dims = it->second.dims;
  return it->second.texture;
}

Element* Context::hitTest(Vector2f p) const {
  std::vector<ElementDocument*> order;
  ElementDocument* modal = modalDocument();
  for (auto& d : documents_)
    if (d->IsShown() && (!modal || d.get() == modal)) order.push_back(d.get());
  std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->z() > b->z(); });
  for (ElementDocument* d : order)
    if (Element* h = hit(*d, p)) return h;
  return nullptr;
}

void Context::setHover(Element* e) {
  if (e == hover_) return;
  std::vector<Element*> old_chain, new_chain;
  // The chains run from each element up to the root, so shared ancestors keep hover.
  for (Element* h = hover_; h; h = h->GetParentNode()) old_chain.push_back(h);
  for (Element* h = e; h; h = h->GetParentNode()) new_chain.push_back(h);
  Element* old = hover_;
  // hover_ changes before any event fires, so Mouseout and Mouseover listeners already see the new
  // element.
  hover_ = e;
  for (Element* h : old_chain)
    if (std::find(new_chain.begin(), new_chain.end(), h) == new_chain.end()) h->SetPseudoClass("hover", false);
  for (Element* h : new_chain) h->SetPseudoClass("hover", true);
  Dictionary p{{"mouse_x", int(mouse_.x)}, {"mouse_y", int(mouse_.y)}};
  if (old) old->DispatchEvent(EventId::Mouseout, p);
  if (e) e->DispatchEvent(EventId::Mouseover, p);
  // Hovering nothing sets an empty cursor name.
  if (SystemInterface* s = GetSystemInterface()) s->SetMouseCursor(e ? e->computed().cursor : String());
}

bool Context::focusElement(Element* e, bool visible) {
  if (!e) return false;
  ElementDocument* d = e->GetOwnerDocument();
  if (!d || d->GetContext() != this || !d->IsShown()) return false;
  // Layout runs first so IsVisible and the computed style below are current.
  if (d->isDirty()) layoutDocument(*d);
  // The document itself is exempt from the visibility, focusable and disabled checks.
  if (e != d && (!e->IsVisible() || !e->computed().focusable || e->HasAttribute("disabled"))) return false;
  if (ElementDocument* modal = modalDocument(); modal && modal != d) return false;
  // Focusing the current element again only updates focus-visible, and fires no events.
  if (e == focus_) {
    e->SetPseudoClass("focus-visible", visible);
    return true;
  }
  Element* old = focus_;
  focus_ = e;
  if (old) {
    old->SetPseudoClass("focus", false);
    old->SetPseudoClass("focus-visible", false);
    Dictionary p;
    old->DispatchEvent(EventId::Blur, p);
  }
  if (focus_ != e) return focus_ == e;  // a blur listener moved the focus itself
  e->SetPseudoClass("focus", true);
  e->SetPseudoClass("focus-visible", visible);
  d->setLastFocus(e);
  Dictionary p;
  e->DispatchEvent(EventId::Focus, p);
  // A Focus listener may move the focus elsewhere, in which case the call reports false.
  return focus_ == e;
}

void Context::blurElement(Element* e) {
  if (!e || !focus_ || !e->IsAncestorOf(focus_)) return;
  Element* old = focus_;
  ElementDocument* d = old->GetOwnerDocument();
  focus_ = nullptr;
  old->SetPseudoClass("focus", false);
  old->SetPseudoClass("focus-visible", false);
  Dictionary p;
  old->DispatchEvent(EventId::Blur, p);
  // The focus falls back to the document while it stays shown.
  if (!focus_ && d && d != old && d->IsShown()) {
    focus_ = d;
    d->SetPseudoClass("focus", true);
  }
}

Element* Context::tabTarget(Element* from, bool forward) const {
  ElementDocument* scope = modalDocument();
  if (!scope && from) scope = from->GetOwnerDocument();
  if (!scope) scope = topDocument();
  if (!scope) return nullptr;
  std::vector<Element*> all;
  std::size_t from_pos = SIZE_MAX;  // candidates before `from` in document order
  // This is a pre-order walk with an explicit stack. Children are pushed in reverse so they pop in
  // document order, and text and display:none subtrees are skipped.
  std::vector<Element*> stack{scope};
  while (!stack.empty()) {
    Element* e = stack.back();
    stack.pop_back();
    // from_pos is recorded before the display check, so it is found even if from is hidden.
    if (e == from) from_pos = all.size();
    if (e->isText() || e->computed().display == style::Display::None) continue;
    if (e != from && takesTab(*e)) all.push_back(e);
    for (auto it = e->children().rbegin(); it != e->children().rend(); ++it) stack.push_back(it->get());
  }
  if (all.empty()) return nullptr;
  if (from_pos == SIZE_MAX) return forward ? all.front() : all.back();
  // `from` itself is left out, so all[from_pos] is the first candidate after it.
  if (forward) return all[from_pos % all.size()];
  // With candidates [A, B, C] and from between A and B, from_pos is 1: forward gives B, backward
  // gives all[(1 + 3 - 1) % 3] = A. With from after C, from_pos is 3, so forward wraps to A.
  return all[(from_pos + all.size() - 1) % all.size()];
}

bool Context::ProcessKeyDown(Input::KeyIdentifier key, int mods) {
  modifiers_ = mods;
  Update();
  // With nothing focused, key events go to the top document.
  Element* target = focus_ ? focus_ : topDocument();
  if (!target) return true;
  Event ev(target, EventId::Keydown, keyParameters(key, mods));
  target->dispatch(ev);
  if (!ev.IsPropagating()) return false;
  target->defaultAction(ev);
  if (!ev.IsPropagating()) return false;
  // Tab is consumed even when no target exists; Shift reverses the direction.
  if (key == Input::KI_TAB) {
    if (Element* next = tabTarget(focus_, !(mods & Input::KM_SHIFT))) {
      focusElement(next, true);
      ScrollIntoViewOptions o;
      o.vertical = ScrollAlignment::Nearest;
      next->ScrollIntoView(o);
    }
    return false;
  }
  return true;
}

bool Context::ProcessKeyUp(Input::KeyIdentifier key, int mods) {
  modifiers_ = mods;
  // No Update and no default action run for key release.
  Element* target = focus_;
  if (!target) return true;
  Event ev(target, EventId::Keyup, keyParameters(key, mods));
  return target->dispatch(ev);
}

bool Context::ProcessTextInput(const String& text) {
  Element* target = focus_;
  if (!target || text.empty()) return true;
  Event ev(target, EventId::Textinput, Dictionary{{"text", text}});
  target->dispatch(ev);
  if (!ev.IsPropagating()) return false;
  target->defaultAction(ev);
  return ev.IsPropagating();
}

bool Context::ProcessMouseMove(int x, int y, int mods) {
  modifiers_ = mods;
  mouse_ = {float(x), float(y)};
  Update();
  Element* h = hitTest(mouse_);
  setHover(h);
  if (auto* control = dynamic_cast<ElementFormControl*>(active_)) {
    const Box& b = control->box();
    // The drag point is relative to the content box: a box at (10, 20) with border 1 and padding 2
    // turns mouse (50, 40) into (37, 17).
    control->dragTo(mouse_ - b.position - Vector2f{b.border[3] + b.padding[3], b.border[0] + b.padding[0]}, true);
  }
  if (!h) return true;
  return h->DispatchEvent(EventId::Mousemove, Dictionary{{"mouse_x", x}, {"mouse_y", y}});
}

bool Context::ProcessMouseButtonDown(int button, int mods) {
  modifiers_ = mods;
  Update();
  Element* target = hitTest(mouse_);
  setHover(target);
  if (!target) {
    // Pressing the left button on empty space blurs the current focus.
    if (button == 0 && focus_) blurElement(focus_);
    return true;
  }
  if (button == 0) {
    for (Element* a = active_; a; a = a->GetParentNode()) a->SetPseudoClass("active", false);
    active_ = target;
    for (Element* a = active_; a; a = a->GetParentNode()) a->SetPseudoClass("active", true);
    Element* f = target;
    // The focus goes to the nearest ancestor-or-self that is focusable, either tab-reachable or a
    // form control, and not disabled.
    while (f && !(f->computed().focusable && (f->computed().tab_index_auto || f->isFormControl()) && !f->HasAttribute("disabled")))
      f = f->GetParentNode();
    // A label hands the focus to the control it names.
    for (Element* l = target; l && !f; l = l->GetParentNode())
      if (l->GetTagName() == "label" && l->HasAttribute("for"))
        f = target->GetOwnerDocument()->GetElementById(l->GetAttribute<String>("for", ""));
    // If no candidate is found, or focusing it fails, the focus falls back to the document.
    if (!f || !focusElement(f, false)) focusElement(target->GetOwnerDocument(), false);
    if (auto* control = dynamic_cast<ElementFormControl*>(target); control && focus_ == control) {
      const Box& b = control->box();
      // The last argument is true while Shift is held.
      control->dragTo(mouse_ - b.position - Vector2f{b.border[3] + b.padding[3], b.border[0] + b.padding[0]},
                      (mods & Input::KM_SHIFT) != 0);
    }
  }
  // Mousedown is dispatched for every button; only button 0 changes active and focus.
  return target->DispatchEvent(EventId::Mousedown, Dictionary{{"mouse_x", int(mouse_.x)}, {"mouse_y", int(mouse_.y)}, {"button", button}});
}

bool Context::ProcessMouseButtonUp(int button, int mods) {
  modifiers_ = mods;
  Element* target = hitTest(mouse_);
  bool propagated = true;
  Dictionary p{{"mouse_x", int(mouse_.x)}, {"mouse_y", int(mouse_.y)}, {"button", button}};
  if (target) propagated = target->DispatchEvent(EventId::Mouseup, p);
  if (button == 0) {
    Element* pressed = active_;
    for (Element* a = active_; a; a = a->GetParentNode()) a->SetPseudoClass("active", false);
    active_ = nullptr;
    // A click needs the press and the release on the same element (or inside it).
    if (pressed && target && pressed->IsAncestorOf(target)) propagated = target->DispatchEvent(EventId::Click, p) && propagated;
  }
  return propagated;
}

bool Context::ProcessMouseWheel(Vector2f delta, int mods) {
  modifiers_ = mods;
  Element* target = hitTest(mouse_);
  if (!target) return true;
  if (!target->DispatchEvent(EventId::Mousescroll, Dictionary{{"wheel_delta_x", delta.x}, {"wheel_delta_y", delta.y}})) return false;
  for (Element* e = target; e; e = e->GetParentNode()) {
    const style::Computed& c = e->computed();
    const bool sy = c.overflow_y == style::Overflow::Auto || c.overflow_y == style::Overflow::Scroll;
    if (!sy || e->GetScrollHeight() <= e->GetClientHeight()) continue;
    const float before = e->GetScrollTop();
    // The scroll step is three lines of the element's font size: delta 1 with 16 px text scrolls
    // 48 px.
    e->SetScrollTop(before + delta.y * c.font_size * 3);
    // A scroller already at its limit does not move, so the walk carries on to outer scrollers;
    // the first one that moves ends it.
    if (e->GetScrollTop() != before) {
      Dictionary p;
      e->DispatchEvent(EventId::Scroll, p);
      return false;
    }
  }
  return true;
}

bool Context::ProcessMouseLeave() {
  // -1 marks the pointer as outside, and Update's hover refresh checks for it.
  mouse_ = {-1, -1};
  setHover(nullptr);
  return true;
}

}  // namespace Rml

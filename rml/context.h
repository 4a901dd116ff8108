// A context: a surface of a given size in pixels holding documents, with its own focus,
// hover and input state. Layout, drawing and hit-testing all use the context's one size
// (GetDimensions), so they cannot disagree.
#pragma once

#include <memory>
#include <vector>

#include "rml/element.h"

namespace Rml {

class Context {
 public:
  Context(const String& name, Vector2i dimensions);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const String& GetName() const { return name_; }
  void SetDimensions(Vector2i dimensions);
  Vector2i GetDimensions() const { return dimensions_; }
  // Pixels per dp; dp lengths and @media conditions use it.
  void SetDensityIndependentPixelRatio(float ratio);
  float GetDensityIndependentPixelRatio() const { return dp_ratio_; }

  // Reads the file through the file interface; null (with a log line naming the fault)
  // when it cannot be read or does not parse.
  ElementDocument* LoadDocument(const String& path);
  ElementDocument* LoadDocumentFromMemory(const String& rml, const String& source_url = "[document from memory]");
  void UnloadDocument(ElementDocument* document);
  void UnloadAllDocuments();
  int GetNumDocuments() const { return int(documents_.size()); }
  ElementDocument* GetDocument(int index) const;
  ElementDocument* GetDocument(const String& id) const;

  // Restyles and lays out what changed, unloads closed documents, frees removed elements.
  bool Update();
  // Draws every shown document through the render interface, back to front.
  bool Render();

  Element* GetFocusElement() const { return focus_; }
  Element* GetHoverElement() const { return hover_; }

  // Input. Each returns true when the event was not stopped by an element.
  bool ProcessKeyDown(Input::KeyIdentifier key, int modifiers);
  bool ProcessKeyUp(Input::KeyIdentifier key, int modifiers);
  bool ProcessTextInput(const String& text);
  bool ProcessMouseMove(int x, int y, int modifiers);
  bool ProcessMouseButtonDown(int button, int modifiers);
  bool ProcessMouseButtonUp(int button, int modifiers);
  bool ProcessMouseWheel(Vector2f delta, int modifiers);
  bool ProcessMouseLeave();
  bool IsMouseInteracting() const { return hover_ != nullptr; }

  // The topmost displayed element under a point, or null.
  Element* hitTest(Vector2f point) const;

  // ---- inside the layer ----
  bool focusElement(Element* e, bool visible);
  void blurElement(Element* e);
  // The next (or previous) element in Tab order after `from`, or null.
  Element* tabTarget(Element* from, bool forward) const;
  // An element leaves the tree: it stops being focus, hover or active, and its subtree is
  // kept alive until the next update so that running dispatches never see freed memory.
  void forget(Element* e);
  void bury(ElementPtr e);
  void raise(ElementDocument* d);
  ElementDocument* modalDocument() const;
  // The shown document drawn last (on top), or null.
  ElementDocument* topDocument() const;
  // Releases a geometry batch list through the render interface.
  void releaseBatches(ElementDocument& d);
  // The texture of an img element's source (read once per source through the render
  // interface; a source that cannot be read gives 0 and is not tried again).
  TextureHandle imageTexture(const Element& image, Vector2i& dims);
  // Dispatches running on this context's elements; removed elements wait until none runs.
  void enterDispatch() { ++dispatching_; }
  void leaveDispatch() { --dispatching_; }
  void markAllDirty();
  Vector2f mouse() const { return mouse_; }
  int keyModifiers() const { return modifiers_; }
  const std::vector<std::unique_ptr<ElementDocument>>& documents() const { return documents_; }

 private:
  void layoutDocument(ElementDocument& d);
  void buildGeometry(ElementDocument& d);
  void setHover(Element* e);

  String name_;
  Vector2i dimensions_;
  float dp_ratio_ = 1;
  std::vector<std::unique_ptr<ElementDocument>> documents_;
  std::vector<ElementPtr> graveyard_;
  Element* focus_ = nullptr;
  Element* hover_ = nullptr;
  Element* active_ = nullptr;
  Vector2f mouse_{-1, -1};
  int modifiers_ = 0;
  int next_z_ = 1;
  struct Image {
    TextureHandle texture;
    Vector2i dims;
  };
  std::map<String, Image> images_;
  int dispatching_ = 0;
};

}  // namespace Rml

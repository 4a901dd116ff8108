// Style and layout of a document (inside the layer): the cascade into computed values,
// then block, inline, inline-block, flex and absolute boxes in the context's viewport.
#pragma once

#include "rml/element.h"

namespace Rml::layout {

// Recomputes every element's computed values for the viewport and dp ratio.
void restyle(ElementDocument& document, Vector2i viewport, float dp_ratio);

// Places every box; positions end up absolute, with scroll offsets applied.
void layout(ElementDocument& document, Vector2i viewport);

// Recomputes absolute positions only (after a scroll).
void place(ElementDocument& document);

// The clip rectangle that ancestors with hidden or scrolling overflow put on an element,
// or false when nothing clips it.
bool clipOf(const Element& e, Rectanglei& clip);

}  // namespace Rml::layout

// The element-tree inspector that stands in for the library's debugger: a panel over
// one context listing its shown documents' elements (tag, id, classes, box size), with
// the element under the pointer outlined and its line marked.
#pragma once

#include <vector>

#include "rml/core.h"

namespace Rml {
namespace paint {
struct Mesh;
}

namespace Debugger {

// Sets the inspector up on a context; false without a context or before Initialise.
bool Initialise(Context* context);
void Shutdown();
bool SetContext(Context* context);
void SetVisible(bool visible);
bool IsVisible();

// ---- inside the layer ----
void paint(Context* context, std::vector<paint::Mesh>& out);
void contextGoing(Context* context);
// The lines the panel shows (for tests and the dump), in document order.
std::vector<String> treeLines(Context* context);

}  // namespace Debugger
}  // namespace Rml

// RML reading (inside the layer): an XML-like markup with entities, void tags for input,
// img and br, raw text in style and textarea, and the document frame rml > head > body.
#pragma once

#include "rml/element.h"

namespace Rml::markup {

// The element type for a tag: form controls for input and textarea, else plain.
ElementPtr makeElement(const String& tag);

// Appends the nodes of a fragment to `parent`. On malformed markup returns false with a
// message naming the line and the fault; the nodes read before the fault stay.
bool parseFragment(const String& text, Element& parent, String& error);

// Fills a document from a whole RML text: the body's attributes and children, the title,
// and the style sheets of its head (linked ones read through the file interface,
// relative to the document's source URL).
bool parseDocument(const String& text, ElementDocument& document, String& error);

// The directory part of a source URL joined with a relative path.
String joinPath(const String& source_url, const String& relative);

}  // namespace Rml::markup

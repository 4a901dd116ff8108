// The document layer in one include: contexts, documents, elements, events, input
// identifiers and the inspector.
#pragma once

#include "rml/context.h"
#include "rml/core.h"
#include "rml/debugger.h"
#include "rml/element.h"
#include "rml/input.h"

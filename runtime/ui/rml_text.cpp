/*
 * Escapes plain text for RML through the library's EncodeRml.
 */
#include "runtime/ui/rml_text.h"

#include "rml/core.h"

namespace psx::ui {

std::string rmlTextMarkup(std::string_view text) { return Rml::StringUtilities::EncodeRml(std::string(text)); }

}  // namespace psx::ui

// The setup screen's documents, built into the program from setup-ui/assets so that the
// screen needs no files on disk.
#pragma once

#include <string_view>

namespace setup_ui::assets {

extern const std::string_view kDocumentRml;   // "setup.rml"
extern const std::string_view kDocumentRcss;  // "setup.rcss"

}  // namespace setup_ui::assets

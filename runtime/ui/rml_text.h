// Plain text made safe to place inside RML markup.
#pragma once

#include <string>
#include <string_view>

namespace psx::ui {

// "<", ">", "&" and the double quote as RML entities.
std::string rmlTextMarkup(std::string_view text);

}  // namespace psx::ui

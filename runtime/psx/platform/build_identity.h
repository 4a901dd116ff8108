// The build's identity as the program shows it (About page, bug reports): the source
// commit it was built from, marked "-dirty" when the checkout had changes, or a note
// that it was built from a source tarball. Fixed at build time.
#pragma once

#include <string_view>

namespace psx::platform {

std::string_view buildIdentity();

}  // namespace psx::platform

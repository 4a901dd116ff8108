// The skeleton disc's boot executable, known by its SHA-256, which the build takes
// from the very executable it writes to the disc (demo/executable_identity.cmake).
#pragma once

#include <string_view>

namespace skeleton {

// 64 lower-case hex digits.
extern const std::string_view kExecutableSha256;

}  // namespace skeleton

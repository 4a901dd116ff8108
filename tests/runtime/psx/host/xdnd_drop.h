// A file dropped on another program's X window the way a file manager drops it: an
// XDND source window offers "text/uri-list", and the target's request for the
// selection is answered with the file's URI.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace psx::host::test {

// The top-level window with the given title on the display, once one appears.
std::optional<unsigned long> waitForWindow(const std::string& display, const std::string& title,
                                           std::chrono::milliseconds patience);

// What dropFile says when the window is no longer there.
inline constexpr const char* kWindowGone = "the window went away before the drop";

// Drops the file at path (absolute) on the window; empty when the target took it and
// said it is finished, otherwise what went wrong.
std::string dropFile(const std::string& display, unsigned long window, const std::string& path,
                     std::chrono::milliseconds patience);

}  // namespace psx::host::test

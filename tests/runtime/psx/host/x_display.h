// Pictures of an X display (tests/support/x_display.h) as ARGB SDL surfaces, for the
// setup tests that count colours on the screen and keep what they saw as PNGs.
#pragma once

#include <SDL.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/x_display.h"

namespace psx::host::test {

using psx::test::canShowWindows;
using psx::test::spawn;
using psx::test::waitFor;
using psx::test::XDisplay;

// xwd's file as an ARGB surface; null when unreadable. The caller frees it.
SDL_Surface* readXwdSurface(const std::filesystem::path& path);

// The whole screen of the display through xwd, as an ARGB surface; null when xwd is
// missing or fails. The xwd file goes to path.
SDL_Surface* screenShot(const std::string& display, const std::filesystem::path& path);

// Pixels of the ARGB surface whose colour passes the test.
long countPixels(const SDL_Surface* surface, const std::function<bool(Uint32)>& test);

}  // namespace psx::host::test

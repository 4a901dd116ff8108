// Picture writers: one packed RGB picture as a binary PPM or a PNG, and a
// sequence of RGBA frames with per-frame delays as an animated PNG. Both write to a
// destination (a plain path, whose missing parent directories are made, or a name in
// a held directory), log every failure on channel "image_write" and answer whether
// the file was written completely. A file is written whole or not at all (a fresh
// temporary beside it is renamed over it), never through what was at the name.
#pragma once

#include <cstdint>
#include <span>

#include "runtime/psx/platform/fs.h"

namespace psx::debug {

// rgb holds width x height pixels of R, G, B, rows top to bottom, no padding.
// A name longer than four characters ending in ".ppm" is written as PPM, any
// other name as PNG.
bool writeImageRgb24(const psx::platform::Destination& to, const std::uint8_t* rgb, int width, int height);

// rgba holds the frames one after another, each width x height pixels of R, G,
// B, A; delays holds one display time in milliseconds per frame. Alpha is dropped.
bool writeAnimationRgba(const psx::platform::Destination& to, std::span<const std::uint8_t> rgba, int width, int height,
                        std::span<const std::uint16_t> delays);

}  // namespace psx::debug

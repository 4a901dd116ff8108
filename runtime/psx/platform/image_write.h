// Picture writers: one packed RGB picture as a binary PPM or a PNG, and a
// sequence of RGBA frames with per-frame delays as an animated PNG. Both create
// missing parent directories, log every failure on channel "image_write" and
// answer whether the file was written completely. A file is written whole or not at
// all (a temporary beside it is renamed over it).
#pragma once

#include <cstdint>
#include <span>

namespace psx::debug {

// rgb holds width x height pixels of R, G, B, rows top to bottom, no padding.
// A path longer than four characters ending in ".ppm" is written as PPM, any
// other path as PNG.
bool writeImageRgb24(const char* path, const std::uint8_t* rgb, int width, int height);

// rgba holds the frames one after another, each width x height pixels of R, G,
// B, A; delays holds one display time in milliseconds per frame. Alpha is dropped.
bool writeAnimationRgba(const char* path, std::span<const std::uint8_t> rgba, int width, int height,
                        std::span<const std::uint16_t> delays);

}  // namespace psx::debug

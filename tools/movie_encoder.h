// The demo disc's movie: its pictures, made from the project's sprite over a
// gradient, their quantised DCT levels, and the movie file the console's players
// read: frame bitstreams (version 2) cut into 2,048-byte video sectors.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace movie_encoder {

inline constexpr int kWidth = 64;
inline constexpr int kHeight = 48;
inline constexpr int kFrames = 6;
inline constexpr int kScale = 1;  // quantiser scale of every block
inline constexpr std::size_t kSectorBytes = 2048;
inline constexpr std::size_t kChunkHeaderBytes = 32;

// 8-bit RGB, row by row.
using Picture = std::vector<std::array<std::uint8_t, 3>>;

// The 64 quantisation steps in raster order (the movie decoder's table).
extern const std::array<std::uint8_t, 64> kQuantRaster;
// Raster position of the k-th coefficient in zig-zag order.
extern const std::array<std::uint8_t, 64> kZigZag;

// Frame `f`: the 16 x 16 sprite (15-bit texels, 0 transparent) at (8 + 8f, 12 + 2f)
// over a gradient.
Picture picture(std::span<const std::uint8_t> sprite, int frame);

// One block's levels in zig-zag order: [0] the DC level (coefficient / 2), [1..63]
// the AC levels (coefficient x 8 / (step x scale)), rounded, within -512..511.
using Levels = std::array<std::int32_t, 64>;
// The picture's blocks: macroblocks in column order (each column top to bottom),
// six blocks each: Cr, Cb, then the four luma blocks left to right, top to bottom.
std::vector<Levels> quantise(const Picture& picture);

// The frame's bitstream: the 8-byte header, then per block a 10-bit DC and the AC
// codes (the table's codes with a sign bit, or escapes), each block ending in "10".
std::vector<std::uint8_t> bitstream(const std::vector<Levels>& blocks);

// Every frame's bitstream in video sectors, each with its 32-byte chunk header.
std::vector<std::uint8_t> movieFile(std::span<const std::uint8_t> sprite);

}  // namespace movie_encoder

// The demo disc's movie: its pictures, made from the project's sprite over a
// gradient, their quantised DCT levels, and the movie file the console's players
// read: frame bitstreams (version 2) cut into 2,048-byte video sectors, interleaved
// with XA audio sectors of a tone.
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

// The movie's sound: a sine of kToneHz at peak kToneLevel, 4-bit mono XA-ADPCM at
// 37,800 Hz (27 samples a period) on its own file and channel.
inline constexpr int kToneHz = 1400;
inline constexpr int kToneLevel = 7000;
inline constexpr std::uint8_t kAudioFile = 1;
inline constexpr std::uint8_t kAudioChannel = 2;
// Read at double speed (150 sectors a second), 15 frames a second give each frame a
// slot of 10 sectors; one sector in 16 carries 4,032 samples, 37,800 a second.
inline constexpr int kSectorsPerFrame = 10;
inline constexpr int kAudioInterleave = 16;
inline constexpr int kSectors = kFrames * kSectorsPerFrame;

// The tone's samples from sample `first` on.
std::vector<int> tone(int first, int count);

// The movie file in mkdisc's payload form (an 8-byte subheader and 2,324 bytes a
// sector). Every 16th sector from the first is an audio sector of the tone; in frame
// f's slot the other sectors are its video chunks (Form 1, each a 32-byte chunk header
// and the next part of the frame's bitstream), then empty data sectors. The last
// sector ends the file. Throws std::length_error when a frame outgrows its slot.
std::vector<std::uint8_t> moviePayload(std::span<const std::uint8_t> sprite);

}  // namespace movie_encoder

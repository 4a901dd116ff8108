// Movie frames on the disc: the video chunks of raw CD sectors, their gathering into
// whole frames, and the frame bitstream turned into the MDEC's run-level halfwords.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace psx::movie {

inline constexpr std::size_t kSectorBytes = 2352;
inline constexpr std::size_t kChunkPayloadOffset = 56;
inline constexpr std::size_t kChunkPayloadBytes = 2016;
inline constexpr std::size_t kFrameBufferBytes = 524288;

// The header of one movie sector.
struct VideoChunk {
  std::uint32_t index = 0;
  std::uint32_t count = 0;
  std::uint32_t frame = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool valid = false;
};

// Invalid for a sector shorter than 2,352 bytes, an audio sector (submode bit 0x04)
// or user data that does not begin with 0x0160.
VideoChunk videoChunk(std::span<const std::uint8_t> sector);

// A frame whose chunks have all arrived. `bytes` stays valid until the next add.
struct AssembledFrame {
  std::span<const std::uint8_t> bytes;
  std::uint32_t frame = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t chunks = 0;
};

// Gathers the chunks of one frame at a time. Chunk index 0 starts a frame (unless it
// repeats the frame being gathered); every chunk of that frame lands at its own
// index, each index counts once, and the frame is complete when every index below
// the chunk count has arrived. Chunks of other frames are ignored.
class FrameAssembler {
 public:
  std::optional<AssembledFrame> add(const VideoChunk& chunk, std::span<const std::uint8_t> sector);

  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  std::uint32_t gathering() const { return frame_; }
  std::uint32_t received() const { return received_; }

 private:
  static constexpr std::uint32_t kMaxChunks = kFrameBufferBytes / kChunkPayloadBytes;

  std::vector<std::uint8_t> buffer_;  // kFrameBufferBytes, allocated on first use
  std::array<bool, kMaxChunks> have_{};
  std::uint32_t frame_ = kNone;
  std::uint32_t count_ = 0;
  std::uint32_t received_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

// One entry of the DCT-coefficient code table: code length without the sign bit, run
// and level; length 0 marks the end-of-block and escape codes, which are decoded
// apart, and bit patterns that are no code.
struct AcEntry {
  std::uint8_t length = 0;
  std::uint8_t run = 0;
  std::uint8_t level = 0;
};

// 256 entries indexed by the next 8 bits, then 1,024 indexed by the 10 bits after
// six leading zeros.
extern const std::array<AcEntry, 1280> kAcTables;

// The codes the table is built from, most significant bit first, without sign bit.
struct AcCode {
  std::uint16_t bits;
  std::uint8_t length;
  std::uint8_t run;
  std::uint8_t level;
};
extern const std::array<AcCode, 111> kAcCodes;

// The 64 quantisation steps in raster order.
inline constexpr std::array<std::uint8_t, 64> kQuantRaster = {
    2,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34,
    34, 38, 22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32,
    35, 40, 48, 58, 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};

// The frame's macroblocks (width and height rounded up to 16, six blocks each) as
// run-level halfwords. Answers the halfwords written, or -1 for a frame shorter than
// its 8-byte header. Decoding ends after the last block, when `out` is full, or at
// a code that is not in the table.
int decodeBsFrame(std::span<const std::uint8_t> frame, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint16_t> out);

}  // namespace psx::movie

/*
 * Drives an MDEC core that turns run-level halfwords into pixels. BoundMdecPort forwards each
 * MdecPort call to the core's functions. FrameDecoder builds its quantisation and IDCT tables once
 * and sends them to the device in start. decodeMacroblocks then resets the device, feeds it one
 * frame's packed words and collects 24-bit output words. decode copies those words macroblock by
 * macroblock into the caller's RGB or RGBA image.
 */
#include "runtime/psx/movie/frame_decoder.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "chips/mdec/mdec.h"
#include "ostrel/log.h"
#include "runtime/psx/movie/bitstream.h"

namespace psx::movie {

namespace {

constexpr std::int32_t kRunClocks = 0x40000000;

bool outputWaiting() { return (MDEC_Read(mdec::kPortControl) & mdec::kStatusOutEmpty) == 0; }

// Stores a word at its position plus the core's placement offset, when that lies
// inside the destination.
void place(std::uint32_t* words, std::size_t count, std::size_t position, std::uint32_t offs, std::uint32_t word) {
  // The offset is read as signed, so it can move a word back. A word placed outside the
  // destination is dropped.
  const std::int64_t at = static_cast<std::int64_t>(position) + static_cast<std::int32_t>(offs);
  if (at >= 0 && static_cast<std::uint64_t>(at) < count) words[at] = word;
}

std::uint64_t roundUp16(std::uint32_t v) { return (std::uint64_t{v} + 15) & ~std::uint64_t{15}; }

int refusal(std::size_t halfwords, std::uint32_t width, std::uint32_t height) {
  if (halfwords > FrameDecoder::kMaxHalfwords) return FrameDecoder::kTooManyHalfwords;
  if (roundUp16(width) * roundUp16(height) > FrameDecoder::kMaxPixels) return FrameDecoder::kImageTooLarge;
  return 0;
}

}  // namespace

void BoundMdecPort::write(std::uint32_t address, std::uint32_t value) { MDEC_Write(address, value); }
std::uint32_t BoundMdecPort::read(std::uint32_t address) { return MDEC_Read(address); }
void BoundMdecPort::run() { MDEC_Run(kRunClocks); }
bool BoundMdecPort::canWrite() { return MDEC_DMACanWrite(); }
std::uint32_t BoundMdecPort::readyWords() { return MDEC_DMACanRead(); }
std::uint32_t BoundMdecPort::readWord(std::uint32_t* offset) { return MDEC_DMARead(offset); }

std::size_t BoundMdecPort::dmaIn(const std::uint32_t* words, std::size_t count) {
  std::size_t i = 0;
  for (; i < count; ++i) {
    // When input is full and no output waits, the core runs once to make room. If it still cannot
    // take a word, the loop stops and answers how many went in.
    if (!MDEC_DMACanWrite() && !outputWaiting()) MDEC_Run(kRunClocks);
    if (!MDEC_DMACanWrite()) break;
    MDEC_DMAWrite(words[i]);
  }
  return i;
}

std::size_t BoundMdecPort::dmaOut(std::uint32_t* words, std::size_t count) {
  std::size_t i = 0;
  for (; i < count; ++i) {
    // The answer counts words read, one per slot position, even when offsets place them elsewhere.
    if (!outputWaiting()) MDEC_Run(kRunClocks);
    if (!outputWaiting()) break;
    std::uint32_t offs = 0;
    const std::uint32_t w = MDEC_DMARead(&offs);
    place(words, count, i, offs, w);
  }
  return i;
}

std::size_t BoundMdecPort::dmaOutRest(std::uint32_t* words, std::size_t count) {
  std::size_t i = 0;
  // Takes only words already waiting; the core is not run.
  for (; i < count && outputWaiting(); ++i) {
    std::uint32_t offs = 0;
    const std::uint32_t w = MDEC_DMARead(&offs);
    place(words, count, i, offs, w);
  }
  return i;
}

FrameDecoder::FrameDecoder() {
  // The raster quantisation steps are reordered through the zig-zag order, and chroma uses the
  // same table.
  for (std::size_t k = 0; k < 64; ++k) quantLuma_[k] = kQuantRaster[mdec::kZigZag[k]];
  quantChroma_ = quantLuma_;
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) {
      const double s = i == 0 ? std::sqrt(0.5) : 1.0;
      // The DCT basis is fixed point, scaled by 32768, with row 0 also scaled by sqrt(0.5). E.g. i
      // = 0 gives round(0.7071 * 32768) = 23170 for every j, and i = 1, j = 0 gives
      // round(cos(pi/16) * 32768) = 32138.
      const double v = std::round(std::cos((2 * j + 1) * i * std::numbers::pi / 16) * s * 32768);
      idct_[static_cast<std::size_t>(i * 8 + j)] = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
  }
}

void FrameDecoder::start(MdecPort& device) {
  device.write(mdec::kPortControl, 0x80000000);
  device.write(mdec::kPortControl, 0x60000000);
  device.write(mdec::kPortData, mdec::kCmdQuant | 1);
  // The 128 table bytes follow, luma then chroma, packed four per word with the lowest byte first.
  std::array<std::uint8_t, 128> bytes{};
  std::copy(quantLuma_.begin(), quantLuma_.end(), bytes.begin());
  std::copy(quantChroma_.begin(), quantChroma_.end(), bytes.begin() + 64);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    device.write(mdec::kPortData, bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 |
                                      std::uint32_t{bytes[i + 3]} << 24);
  }
  device.run();
  device.write(mdec::kPortData, mdec::kCmdIdct);
  // Entries go two per word as raw 16-bit patterns, the even-indexed one in the low half.
  for (std::size_t i = 0; i < 64; i += 2) {
    device.write(mdec::kPortData, static_cast<std::uint16_t>(idct_[i]) |
                                      std::uint32_t{static_cast<std::uint16_t>(idct_[i + 1])} << 16);
  }
  device.run();
}

int FrameDecoder::decodeMacroblocks(MdecPort& device, std::span<const std::uint16_t> halfwords,
                                    std::uint32_t width, std::uint32_t height) {
  device.write(mdec::kPortControl, 0x80000000);
  device.write(mdec::kPortControl, 0x60000000);
  // The check comes after the reset writes, so a refused frame still leaves the device reset.
  if (const int refused = refusal(halfwords.size(), width, height)) return refused;
  const std::uint64_t pixels = std::uint64_t{roundUp16(width)} * roundUp16(height);

  // Halfwords pack two per word, low first. An odd count pads the last word's high half with
  // 0xFE00.
  input_.assign((halfwords.size() + 1) / 2, 0);
  for (std::size_t i = 0; i < halfwords.size(); i += 2) {
    const std::uint32_t high = i + 1 < halfwords.size() ? halfwords[i + 1] : 0xFE00u;
    input_[i / 2] = halfwords[i] | high << 16;
  }
  device.write(mdec::kPortData, mdec::decodeCommand(mdec::kDepth24, false, false,
                                                    static_cast<std::uint32_t>(input_.size())));
  // 24-bit output takes three bytes per pixel at four bytes per word; e.g. 320 by 240 needs 57,600
  // words.
  const std::size_t total = static_cast<std::size_t>(pixels * 3 / 4);
  output_.assign(total, 0);

  std::size_t given = 0, received = 0;
  int stale = 0;
  for (;;) {
    bool progress = false;
    if (given < input_.size() && device.canWrite()) {
      // Input goes in at most 16 words per turn, so output is drained between batches.
      const std::size_t n = std::min<std::size_t>(16, input_.size() - given);
      const std::size_t taken = device.dmaIn(input_.data() + given, n);
      given += taken;
      progress = progress || taken != 0;
    }
    device.run();
    if (received < total) {
      const std::size_t got = device.dmaOut(output_.data() + received, total - received);
      received += got;
      progress = progress || got != 0;
    }
    if (given == input_.size() && received == total) break;
    // The loop ends when everything has been given and received, or after four turns in a row that
    // move no word either way.
    stale = progress ? 0 : stale + 1;
    if (stale >= 4) break;
  }
  // Words still waiting are read without running the core, and output_ shrinks to the words
  // actually received.
  const std::size_t tail = device.dmaOutRest(output_.data() + received, total - received);
  ostrel::debug("fmv", "  drain: {} scattered + {} tail = {}/{} words", received, tail, received + tail, total);
  received += tail;
  output_.resize(received);
  return static_cast<int>(received);
}

int FrameDecoder::decode(MdecPort& device, std::span<const std::uint16_t> halfwords, std::uint32_t width,
                         std::uint32_t height, PixelLayout layout, std::span<std::uint8_t> destination) {
  const std::size_t bpp = layout == PixelLayout::rgba ? 4 : 3;
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (const int refused = refusal(halfwords.size(), width, height)) return refused;
  if (destination.size() < pixels * bpp) return kDestinationTooSmall;
  const int words = decodeMacroblocks(device, halfwords, width, height);
  if (words < 0) return words;

  const auto rows = static_cast<std::uint32_t>(roundUp16(height) / 16);
  const auto columns = static_cast<std::uint32_t>(roundUp16(width) / 16);
  for (std::uint32_t m = 0; m < rows * columns; ++m) {
    // Macroblocks run down a column before moving right; e.g. with 15 rows, m = 16 sits at left
    // 16, top 16.
    const std::uint32_t left = (m / rows) * 16, top = (m % rows) * 16;
    // A macroblock whose words did not all arrive is written black instead of partly filled.
    const bool whole = (std::uint64_t{m} + 1) * mdec::kMacroblockWords24 <= static_cast<std::uint64_t>(words);
    for (std::uint32_t y = 0; y < 16 && top + y < height; ++y) {
      for (std::uint32_t x = 0; x < 16 && left + x < width; ++x) {
        std::uint8_t* px = destination.data() + ((std::size_t{top} + y) * width + left + x) * bpp;
        // Each macroblock occupies 768 output bytes, 16 by 16 pixels of three bytes. Pixels beyond
        // the width or height are cropped.
        const std::size_t at = std::size_t{m} * 768 + (y * 16 + x) * 3;
        for (int c = 0; c < 3; ++c) {
          // Output words hold the bytes in memory order, lowest byte first.
          px[c] = whole ? static_cast<std::uint8_t>(output_[(at + c) / 4] >> (8 * ((at + c) % 4))) : 0;
        }
        if (bpp == 4) px[3] = 255;
      }
    }
  }
  // Answers the pixel count of the visible image, not the number of words decoded.
  return static_cast<int>(pixels);
}

}  // namespace psx::movie

// Movie frame decoding on the host: loads the MDEC's tables, feeds a frame's
// run-level halfwords through an MDEC port and lays the decoded macroblocks out as
// RGB or RGBA pixels.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "runtime/psx/movie/mdec_port.h"

namespace psx::movie {

// The port over the MDEC core state bound now. dmaIn: for each word, a core that can
// take no input and has no output waiting is run; when it still cannot take the word
// the transfer stops. dmaOut: for each word, a core without output is run; when it
// still has none the transfer stops. dmaOutRest: reads while the status says output
// is waiting. A word whose placement offset falls outside `words[0..count)` is
// read and not stored.
class BoundMdecPort final : public MdecPort {
 public:
  void write(std::uint32_t address, std::uint32_t value) override;
  std::uint32_t read(std::uint32_t address) override;
  void run() override;
  bool canWrite() override;
  std::uint32_t readyWords() override;
  std::uint32_t readWord(std::uint32_t* offset) override;
  std::size_t dmaIn(const std::uint32_t* words, std::size_t count) override;
  std::size_t dmaOut(std::uint32_t* words, std::size_t count) override;
  std::size_t dmaOutRest(std::uint32_t* words, std::size_t count) override;
};

enum class PixelLayout { rgb, rgba };

class FrameDecoder {
 public:
  static constexpr int kTooManyHalfwords = -1;  // more than kMaxHalfwords
  static constexpr int kImageTooLarge = -2;     // more than kMaxPixels after rounding up to 16
  static constexpr int kDestinationTooSmall = -3;
  static constexpr std::size_t kMaxHalfwords = 262144;
  static constexpr std::uint64_t kMaxPixels = 699051;

  FrameDecoder();

  // Resets the port's core, enables both transfer directions and loads the tables.
  void start(MdecPort& device);
  // Decodes the halfwords at 24 bits; answers the output words received, which the
  // image needs width16 x height16 x 3 / 4 of, or a refusal above.
  int decodeMacroblocks(MdecPort& device, std::span<const std::uint16_t> halfwords, std::uint32_t width,
                        std::uint32_t height);
  // Decodes and lays the macroblocks out (columns of macroblocks top to bottom, left
  // to right) into `destination`, width x height pixels of 3 or 4 bytes, clipped at
  // the right and bottom edges; macroblocks the core did not deliver whole are black.
  // Answers width x height, or a refusal above.
  int decode(MdecPort& device, std::span<const std::uint16_t> halfwords, std::uint32_t width,
             std::uint32_t height, PixelLayout layout, std::span<std::uint8_t> destination);

  // The output words of the last decodeMacroblocks.
  std::span<const std::uint32_t> output() const { return output_; }

 private:
  std::array<std::uint8_t, 64> quantLuma_{};
  std::array<std::uint8_t, 64> quantChroma_{};
  std::array<std::int16_t, 64> idct_{};
  std::vector<std::uint32_t> input_;
  std::vector<std::uint32_t> output_;
};

}  // namespace psx::movie

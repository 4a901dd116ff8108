// Fmv: a Game's movie support. The title's movie player reads the video sectors
// itself and hands each to the movie routine served here, which gathers a frame's
// chunks, turns the frame's bitstream into the MDEC's run-level codes in guest
// memory and leaves the decoding to the player's own MDEC transfers. It also loads
// the decoder's tables into the machine's MDEC when a movie starts.
//
// Settings read when a movie starts: VARNELT_FMV_FPS (frames a second, giving the
// display fields per frame), VARNELT_FMV_MAXFRAMES (frames shown before the movie
// routine stops the movie; 0 for no limit) and VARNELT_FMV_DUMPCODES (each frame's
// codes on the "fmv" channel). VARNELT_FMV_DCONLY acts in the bitstream decoder.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "runtime/psx/audio/host_audio_output.h"
#include "runtime/psx/movie/bitstream.h"
#include "runtime/psx/movie/frame_decoder.h"
#include "runtime/psx/state/machine_state.h"

class Game;

namespace psx::host {

// A save state carries the frame count, the stop and the settings the movie started
// with; a frame whose later chunks had not arrived is not carried.
class Fmv final : public psx::state::MovieState {
 public:
  static constexpr std::uint8_t kStateLayout = 1;
  static constexpr std::uint32_t kWholeSectorBytes = 2340;  // a sector read from its header on
  static constexpr std::uint32_t kDefaultFps = 15;
  static constexpr std::int32_t kStop = -1;

  explicit Fmv(Game& game) : game_(game) {}
  Fmv(const Fmv&) = delete;
  Fmv& operator=(const Fmv&) = delete;

  // A movie starts: the frame count and the gathering start over, the tables go
  // into the machine's MDEC. Answers the display fields each movie frame is shown.
  std::uint32_t start();
  // `count` whole sectors at guest `sectors`; when one completes a frame, its codes
  // go to guest `codes` as halfwords, padded with end codes to whole 32-word blocks,
  // and the answer is their number. 0 when no frame completed; kStop when the frame
  // limit is reached or the codes do not fit `capacity` halfwords.
  std::int32_t takeSectors(std::uint32_t sectors, std::uint32_t count, std::uint32_t codes, std::uint32_t capacity);

  std::uint32_t framesDecoded() const { return frames_; }
  std::uint32_t fieldsPerFrame() const { return fieldsPerFrame_; }
  // The rate of the movie's XA audio, from the last audio sector handed in (37,800
  // Hz until one is). The sound itself plays through the drive's XA path; nothing
  // feeds the stream of its own, which stays closed.
  std::uint32_t xaRate() const { return xaRate_; }
  psx::audio::HostAudioOutput::Stream& audioStream() { return audio_; }

  void save(psx::platform::BlobWriter& writer) const override;
  bool stage(psx::platform::BlobReader* reader, std::string& error) override;
  void applyStaged() override;
  void dropStaged() override { staged_.reset(); }

 private:
  struct Saved {
    std::uint32_t frames = 0;
    bool stopped = false;
    std::uint32_t fieldsPerFrame = 4;
    std::uint64_t maxFrames = 0;
    std::uint32_t xaRate = 37'800;
  };

  std::int32_t frameDone(const psx::movie::AssembledFrame& frame, std::uint32_t codes, std::uint32_t capacity);

  Game& game_;
  psx::movie::FrameDecoder decoder_;
  psx::movie::FrameAssembler assembler_;
  std::array<std::uint8_t, psx::movie::kSectorBytes> sector_{};
  std::vector<std::uint16_t> halfwords_;
  psx::audio::HostAudioOutput::Stream audio_;
  std::uint32_t xaRate_ = 37'800;
  std::uint32_t frames_ = 0;
  std::uint32_t fieldsPerFrame_ = 4;
  long maxFrames_ = 0;
  bool stopped_ = false;
  std::optional<Saved> staged_;
};

}  // namespace psx::host

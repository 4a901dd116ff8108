// psx::audio::XaStream carries the disc's XA-ADPCM audio to the SPU: sectors pushed by
// the CD controller (or read by the stream itself for a clip) are decoded into a ring of
// stereo frames, which the SPU core pulls at 44.1 kHz through CDC_GetCDAudioSample.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "runtime/psx/cd/cd_controller.h"

namespace psx::audio {

struct XaFormat {
  std::uint32_t sampleRate = 0;  // 37,800 or 18,900
  std::uint32_t frames = 0;      // stereo frames one sector decodes to
};

// ADPCM predictor state: the two previous samples of each channel (0 left, 1 right).
struct XaHistory {
  std::array<std::array<std::int16_t, 2>, 2> channel{};  // [channel][0 previous, 1 the one before]
};

inline constexpr std::uint32_t kXaMaxFramesPerSector = 4032;

// Rate and frame count from the coding byte (byte 19) of a raw 2,352-byte sector.
XaFormat xaSectorFormat(const std::uint8_t* raw);
// Decodes one raw XA audio sector into interleaved left/right frames (room for
// kXaMaxFramesPerSector frames), advancing `history`.
XaFormat decodeXaSector(const std::uint8_t* raw, std::int16_t* outFrames, XaHistory& history);

class XaStream final : public cd::XaAudioSink {
 public:
  static constexpr std::uint32_t kRingFrames = 65'536;
  static constexpr std::int64_t kOverflowFill = 61'503;
  static constexpr std::int64_t kKeptOnOverflow = 61'504;
  static constexpr std::int64_t kPrimeFrames = 4'096;
  static constexpr std::uint32_t kPrimePulls = 4'778;
  static constexpr std::uint32_t kOutputRate = 44'100;
  static constexpr int kScanSectors = 64;

  XaStream();
  ~XaStream();
  XaStream(const XaStream&) = delete;
  XaStream& operator=(const XaStream&) = delete;

  // The Game's disc and controller; the stream reads sectors through the controller's reader.
  void wire(cd::Disc* disc, cd::CdController* controller) {
    disc_ = disc;
    controller_ = controller;
  }
  // A reader of its own, for a stand-alone clip player that leaves the controller alone
  // (e.g. over Disc::readRaw); it takes precedence over the controller's.
  void setSectorReader(cd::CdController::RawSectorReader reader) { reader_ = std::move(reader); }

  void reset();
  void bindSamplePull() { bound_ = this; }
  void releaseSamplePull() {
    if (bound_ == this) bound_ = nullptr;
  }
  static XaStream* boundStream() { return bound_; }

  void setLoc(std::uint32_t lba);
  void start();
  void stop();
  void stopForMode(std::uint8_t mode) override;
  void play(std::uint8_t channel, std::uint32_t first, std::uint32_t last, bool loop);
  bool isActive() const { return active_; }
  bool isLooping() const { return loop_ && active_; }

  std::uint32_t pushAudioSector(const std::uint8_t* raw, std::uint32_t lba) override;
  std::uint32_t decodeNextSector();
  std::uint32_t decodeAndStoreSector(const std::uint8_t* raw, std::uint32_t lba);
  void pullSample(std::int32_t out[2]);
  void resetHistory() { history_ = {}; }
  void resetBuffers();

  // Frames written and the read position never wrap: they count from the last reset.
  std::uint64_t writeIndex() const { return writeIndex_; }
  double readPosition() const { return readPosition_; }
  // Frames written and not yet passed by the read position.
  std::int64_t fill() const;
  // For save states: puts both positions back (the ring contents are the caller's).
  void restorePositions(std::uint64_t writeIndex, double readPosition) {
    writeIndex_ = writeIndex;
    readPosition_ = readPosition;
  }

  // Everything of the stream a save state carries: the clip, the ring with both
  // positions, the decoder's history and the priming; the wiring stays.
  struct Saved {
    bool active = false, fedByDrive = false, loop = false, primed = false;
    std::uint32_t lba = 0, clipEnd = 0, clipStart = 0;
    std::uint8_t clipChannel = 0;
    std::vector<std::int16_t> ring;
    std::uint64_t writeIndex = 0;
    double readPosition = 0;
    XaHistory history;
    std::uint32_t sectorRate = 37'800, pulls = 0, decodedSectors = 0, overflows = 0, primePulls = 0;
  };
  Saved saved() const {
    return {active_, fedByDrive_, loop_, primed_, lba_, clipEnd_, clipStart_, clipChannel_, ring_, writeIndex_,
            readPosition_, history_, sectorRate_, pulls_, decodedSectors_, overflows_, primePulls_};
  }
  // The ring must hold kRingFrames frames.
  void restore(Saved s) {
    active_ = s.active;
    fedByDrive_ = s.fedByDrive;
    loop_ = s.loop;
    primed_ = s.primed;
    lba_ = s.lba;
    clipEnd_ = s.clipEnd;
    clipStart_ = s.clipStart;
    clipChannel_ = s.clipChannel;
    ring_ = std::move(s.ring);
    writeIndex_ = s.writeIndex;
    readPosition_ = s.readPosition;
    history_ = s.history;
    sectorRate_ = s.sectorRate;
    pulls_ = s.pulls;
    decodedSectors_ = s.decodedSectors;
    overflows_ = s.overflows;
    primePulls_ = s.primePulls;
  }

  std::uint32_t lba() const { return lba_; }
  std::uint32_t sectorRate() const { return sectorRate_; }
  std::uint32_t pulls() const { return pulls_; }
  std::uint32_t decodedSectors() const { return decodedSectors_; }
  std::uint32_t overflows() const { return overflows_; }
  bool fedByDrive() const { return fedByDrive_; }
  bool primed() const { return primed_; }
  const XaHistory& history() const { return history_; }

 private:
  std::int16_t* frameAt(std::uint64_t index) { return &ring_[(index & (kRingFrames - 1)) * 2]; }

  bool active_ = false;
  bool fedByDrive_ = false;
  std::uint32_t lba_ = 0;
  std::uint32_t clipEnd_ = 0;
  std::uint32_t clipStart_ = 0;
  std::uint8_t clipChannel_ = 0;
  bool loop_ = false;
  std::vector<std::int16_t> ring_;  // kRingFrames interleaved stereo frames
  std::uint64_t writeIndex_ = 0;
  double readPosition_ = 0;
  XaHistory history_;
  std::uint32_t sectorRate_ = 37'800;
  std::uint32_t pulls_ = 0;
  std::uint32_t decodedSectors_ = 0;
  std::uint32_t overflows_ = 0;
  bool primed_ = false;
  std::uint32_t primePulls_ = 0;
  cd::Disc* disc_ = nullptr;
  cd::CdController* controller_ = nullptr;
  cd::CdController::RawSectorReader reader_;

  static inline XaStream* bound_ = nullptr;
};

}  // namespace psx::audio

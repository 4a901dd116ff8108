/*
 * Decodes CD-XA ADPCM sound units into stereo frames and buffers them in a ring that the SPU pulls
 * from. Sectors reach the ring in two ways: the drive pushes them through pushAudioSector, or
 * decodeNextSector reads them when pullSample finds the ring nearly empty. Both paths go through
 * decodeAndStoreSector, which writes at writeIndex_ and then advances it. pullSample reads at the
 * fractional readPosition_, interpolating between neighbouring frames and stepping by the sector
 * rate over 44.1 kHz. A pull returns sound only after start, play or a pushed sector has made the
 * stream active.
 */
#include "runtime/psx/audio/xa_stream.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "ostrel/log.h"
#include "runtime/psx/cd/cd_controller.h"

namespace psx::audio {

namespace {

ostrel::Channel kXa("xa");
ostrel::Channel kXaSec("xasec");

constexpr std::uint32_t kCdSectorBytes = 2352;
// A sound group is 128 bytes and the 18 groups start at byte 24, so they end at 24 + 18 * 128 =
// 2328, inside the 2352-byte sector.
constexpr int kGroups = 18;
constexpr int kGroupBytes = 128;
constexpr int kFirstGroup = 24;
constexpr int kSamplesPerUnit = 28;

constexpr std::array<std::array<int, 2>, 16> kFilterWeights = {{
    {0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}, {0, 0}, {0, 0}, {0, 0},
    {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0},
}};

std::int16_t clamp16(std::int32_t v) { return std::int16_t(std::clamp(v, -32768, 32767)); }

// Decodes every sound unit of a sector in output order; `emit` (frame, left, right)
// receives each stereo frame once.
template <typename Emit>
XaFormat decodeUnits(const std::uint8_t* raw, XaHistory& history, Emit&& emit) {
  const XaFormat format = xaSectorFormat(raw);
  const std::uint8_t coding = raw[19];
  // Coding bit 0x01 selects stereo and bit 0x10 selects eight-bit samples; eight-bit groups hold 4
  // units of 28 samples, four-bit groups hold 8.
  const bool stereo = (coding & 0x01) != 0;
  const bool eightBit = (coding & 0x10) != 0;
  const int units = eightBit ? 4 : 8;
  std::int16_t unitOut[kSamplesPerUnit];

  std::uint32_t frameBase = 0;
  for (int g = 0; g < kGroups; ++g) {
    const std::uint8_t* group = raw + kFirstGroup + g * kGroupBytes;
    for (int u = 0; u < units; ++u) {
      // Units 0-3 take their parameter from bytes 0-3 and units 4-7 from bytes 8-11; the copy sits
      // 4 bytes further on.
      const std::uint8_t param = group[(u & 3) + 2 * (u & 4)];
      const std::uint8_t copy = group[(u & 3) + 2 * (u & 4) + 4];
      const int shift = param & 0x0F;
      const auto& w = kFilterWeights[param >> 4];
      // In stereo, even units are left and odd units are right, and each side keeps its own
      // predictor history.
      const int ch = (stereo && (u & 1)) ? 1 : 0;
      auto& hist = history.channel[std::size_t(ch)];
      for (int j = 0; j < kSamplesPerUnit; ++j) {
        // Sample j of every unit sits in the 4-byte row at 16 + 4j; two four-bit units share a
        // byte, with the odd unit taking the high nibble.
        const std::uint8_t data = group[16 + j * 4 + (eightBit ? u : (u >> 1))];
        std::int8_t s8;
        if (eightBit) {
          s8 = std::int8_t(data);
        } else {
          const std::uint8_t nibble = (u & 1) ? (data >> 4) : (data & 0x0F);
          // Moving the nibble into the top of a signed byte sign-extends it: nibble 0xF becomes
          // -16, and -16 * 256 >> shift 4 gives -256.
          s8 = std::int8_t(std::uint8_t(nibble << 4));
        }
        // The filter index is the parameter's high nibble, and the weighted sum of the two
        // previous samples is divided by 64 through the shift by 6.
        const std::int32_t predicted = (w[0] * hist[0] + w[1] * hist[1]) >> 6;
        const std::int16_t sample = clamp16(((std::int32_t(s8) * 256) >> shift) + predicted);
        hist[1] = hist[0];
        hist[0] = sample;
        // A unit whose parameter byte and copy disagree emits silence, but its decoded samples
        // still advance the history.
        unitOut[j] = (param == copy) ? sample : std::int16_t(0);
      }
      // Mono frames carry the sample on both sides, and each unit advances 28 frames. Stereo pairs
      // fill the left then the right of the same 28 frames, so only the right unit advances the
      // base. Four-bit stereo thus gives 18 groups * 4 pairs * 28 = 2016 frames.
      if (!stereo) {
        for (int j = 0; j < kSamplesPerUnit; ++j) emit(frameBase + std::uint32_t(j), unitOut[j], unitOut[j]);
        frameBase += kSamplesPerUnit;
      } else {
        for (int j = 0; j < kSamplesPerUnit; ++j) emit(frameBase + std::uint32_t(j), ch, unitOut[j]);
        if (ch == 1) frameBase += kSamplesPerUnit;
      }
    }
  }
  return format;
}

}  // namespace

XaFormat xaSectorFormat(const std::uint8_t* raw) {
  const std::uint8_t coding = raw[19];
  XaFormat f;
  // Bit 0x04 halves the rate, while bit 0x10 (eight-bit) and bit 0x01 (stereo) each halve the
  // frame count. Eight-bit stereo gives 4032 / 2 / 2 = 1008 frames, matching what decodeUnits
  // emits.
  f.sampleRate = (coding & 0x04) ? 18'900 : 37'800;
  f.frames = (coding & 0x10) ? 2'016 : 4'032;
  if (coding & 0x01) f.frames /= 2;
  return f;
}

namespace {

// Stereo units deliver one channel at a time; mono units both at once.
struct FrameWriter {
  // Maps a sector-relative frame number to its two interleaved slots. The capture-free lambdas
  // below convert to this pointer, with context being either the output buffer or the stream.
  std::int16_t* (*at)(void* context, std::uint32_t frame);
  void* context;
  // Mono calls pass two int16 samples and pick this overload; stereo calls pass an int channel and
  // pick the single-slot overload.
  void operator()(std::uint32_t frame, std::int16_t left, std::int16_t right) const {
    std::int16_t* f = at(context, frame);
    f[0] = left;
    f[1] = right;
  }
  void operator()(std::uint32_t frame, int channel, std::int16_t value) const { at(context, frame)[channel] = value; }
};

}  // namespace

XaFormat decodeXaSector(const std::uint8_t* raw, std::int16_t* outFrames, XaHistory& history) {
  FrameWriter writer{[](void* c, std::uint32_t frame) { return static_cast<std::int16_t*>(c) + frame * 2; },
                     outFrames};
  return decodeUnits(raw, history, writer);
}

// The ring holds kRingFrames interleaved stereo frames, two int16 values per frame.
XaStream::XaStream() : ring_(std::size_t(kRingFrames) * 2, 0) { reset(); }

// Clears the static binding only when it points at this stream, so destroying another stream
// leaves the bound one in place.
XaStream::~XaStream() { releaseSamplePull(); }

// Unlike resetBuffers, this also forgets the clip, the drive-feed flag, the overflow count and the
// last sector rate, and it zeroes the ring.
void XaStream::reset() {
  active_ = false;
  fedByDrive_ = false;
  lba_ = 0;
  clipEnd_ = 0;
  clipStart_ = 0;
  clipChannel_ = 0;
  loop_ = false;
  std::fill(ring_.begin(), ring_.end(), std::int16_t(0));
  writeIndex_ = 0;
  readPosition_ = 0;
  history_ = {};
  sectorRate_ = 37'800;
  pulls_ = 0;
  decodedSectors_ = 0;
  overflows_ = 0;
  primed_ = false;
  primePulls_ = 0;
}

// Keeps the clip settings, active_, fedByDrive_, sectorRate_ and overflows_.
void XaStream::resetBuffers() {
  pulls_ = 0;
  decodedSectors_ = 0;
  primed_ = false;
  primePulls_ = 0;
  writeIndex_ = 0;
  readPosition_ = 0;
  history_ = {};
}

std::int64_t XaStream::fill() const {
  // Both positions count up from the reset and never wrap, so this is a plain difference.
  return std::int64_t(writeIndex_) - std::int64_t(std::floor(readPosition_));
}

void XaStream::setLoc(std::uint32_t lba) {
  lba_ = lba;
  ostrel::debug(kXa, "setloc LBA {}", lba);
}

void XaStream::start() {
  const std::uint8_t mode = controller_ != nullptr ? controller_->mode() : 0;
  // Without the controller's XA-ADPCM mode bit the read counts as plain data, and the stream's
  // state is left as it was.
  if ((mode & cd::CdController::kModeXaAdpcm) == 0) {
    ostrel::debug(kXa, "ReadS without STRSND (mode={:02X}) is a data read", mode);
    return;
  }
  resetBuffers();
  // A clipEnd_ of 0 marks no clip, so decodeNextSector routes sectors through the controller
  // instead of matching a channel.
  clipEnd_ = 0;
  loop_ = false;
  active_ = true;
  ostrel::debug(kXa, "start @ LBA {} (mode={:02X})", lba_, mode);
}

void XaStream::stop() {
  if (active_) {
    ostrel::debug(kXa, "stop @ LBA {}: {} pull(s) from the SPU, {} audio sector(s) decoded", lba_, pulls_,
                  decodedSectors_);
  }
  active_ = false;
}

void XaStream::stopForMode(std::uint8_t mode) {
  if (!active_) return;
  active_ = false;
  ostrel::debug(kXa, "stop (STRSND cleared, mode={:02X})", mode);
}

// The clip runs from first through last inclusive: decodeNextSector stops or loops only once lba_
// has passed last.
void XaStream::play(std::uint8_t channel, std::uint32_t first, std::uint32_t last, bool loop) {
  lba_ = first;
  clipStart_ = first;
  clipEnd_ = last;
  clipChannel_ = channel;
  loop_ = loop;
  resetBuffers();
  active_ = true;
  ostrel::debug(kXa, "play clip chan={} [{}..{}] loop={}", channel, first, last, loop);
}

std::uint32_t XaStream::decodeAndStoreSector(const std::uint8_t* raw, std::uint32_t lba) {
  FrameWriter writer{[](void* c, std::uint32_t frame) {
                       auto* self = static_cast<XaStream*>(c);
                       return self->frameAt(self->writeIndex_ + frame);
                     },
                     this};
  // Frames land at writeIndex_ + n in the ring, and writeIndex_ moves only after the whole sector.
  // The stream becomes active even if it was stopped.
  const XaFormat format = decodeUnits(raw, history_, writer);
  sectorRate_ = format.sampleRate;
  writeIndex_ += format.frames;
  decodedSectors_ += 1;
  active_ = true;
  ostrel::debug(kXaSec, "LBA {} file={} chan={} submode={:02X} n={} freq={} (wr={} rd={})", lba, raw[16], raw[17],
                raw[18], format.frames, format.sampleRate, writeIndex_, readPosition_);
  return format.frames;
}

std::uint32_t XaStream::pushAudioSector(const std::uint8_t* raw, std::uint32_t lba) {
  fedByDrive_ = true;
  const std::int64_t before = fill();
  // Example: with 61,600 unread frames, the read position jumps to writeIndex_ - 61,504. A sector
  // of up to 4,032 frames then fills the ring to exactly 65,536 without overwriting unread frames.
  if (before > kOverflowFill) {
    // Keep the newest frames so that the new sector still fits behind them.
    readPosition_ = double(std::int64_t(writeIndex_) - kKeptOnOverflow);
    overflows_ += 1;
    // Warns at the 1st, 2nd, 4th, 8th and each later power-of-two overflow; overflows_ is cleared
    // only by reset.
    if (std::has_single_bit(overflows_)) {
      ostrel::warn("xa",
                   "ring overflow (wr={} rd={}): dropped {} oldest frames for audio sector LBA {} ({} consecutive); "
                   "the SPU is not draining CD audio",
                   writeIndex_, readPosition_, before - kKeptOnOverflow, lba, overflows_);
    }
  }
  return decodeAndStoreSector(raw, lba);
}

std::uint32_t XaStream::decodeNextSector() {
  // A nonzero clipEnd_ means a clip started by play; otherwise the controller's routing decides
  // which sectors play.
  const bool clip = clipEnd_ != 0;
  if (clip && lba_ > clipEnd_) {
    if (!loop_) {
      ostrel::debug(kXa, "clip done @ LBA {} (end {})", lba_, clipEnd_);
      active_ = false;
      return 0;
    }
    ostrel::debug(kXa, "loop chan={} back to {} (passed end {})", clipChannel_, clipStart_, clipEnd_);
    lba_ = clipStart_;
    // History restarts because the loop jumps back to a sector that does not follow the last one
    // decoded.
    resetHistory();
  }
  std::uint8_t raw[kCdSectorBytes];
  for (int examined = 0; examined < kScanSectors; ++examined) {
    const std::uint32_t lba = lba_;
    // A reader set by setSectorReader takes precedence. With neither a reader nor a controller the
    // read fails and the stream stops.
    const bool read = reader_ ? reader_(lba, raw, kCdSectorBytes)
                              : controller_ != nullptr && controller_->readRawSector(lba, raw, kCdSectorBytes);
    // Byte 15 is the sector's mode, and anything but mode 2 ends playback.
    if (!read || raw[15] != 2) {
      active_ = false;
      return 0;
    }
    // lba_ moves past every examined sector, accepted or not, so a later call resumes after the
    // rejected ones.
    lba_ += 1;
    bool accept;
    if (clip) {
      // Submode bit 0x04 marks audio, and a clip plays only file 1 on its own channel.
      accept = (raw[18] & 0x04) != 0 && raw[16] == 1 && raw[17] == clipChannel_;
    } else {
      accept = controller_ != nullptr && controller_->sectorRoute(raw) == cd::XaRoute::pass;
    }
    // Submode bit 0x80 ends a non-clip stream once that sector is decoded; a clip ignores it and
    // runs to clipEnd_.
    const bool endOfFile = (raw[18] & 0x80) != 0;
    if (!accept) {
      if (endOfFile) ostrel::debug(kXa, "skipping non-matching EOF @ LBA {} (file={} chan={})", lba, raw[16], raw[17]);
      continue;
    }
    const std::uint32_t frames = decodeAndStoreSector(raw, lba);
    if (!clip && endOfFile) {
      ostrel::debug(kXa, "EOF @ LBA {}", lba);
      active_ = false;
    }
    return frames;
  }
  // After 64 non-matching sectors this returns 0, with the stream still active and lba_ 64 sectors
  // further on.
  return 0;
}

void XaStream::pullSample(std::int32_t out[2]) {
  out[0] = 0;
  out[1] = 0;
  if (!active_) return;
  pulls_ += 1;
  if (!fedByDrive_) {
    // A step that decodes nothing (64 sectors without a match) ends the attempt for this
    // pull; a looping clip with no matching sector would otherwise never return.
    while (fill() <= 1 && active_) {
      if (decodeNextSector() == 0) break;
    }
  }
  const std::int64_t f = fill();
  // An empty ring outputs silence and restarts priming.
  if (f <= 0) {
    primed_ = false;
    primePulls_ = 0;
    return;
  }
  // Frames advanced per output sample: 37,800 / 44,100 ≈ 0.857, or ≈ 0.429 at 18,900.
  double step = double(sectorRate_) / kOutputRate;
  if (fedByDrive_) {
    if (!primed_) {
      // Drive-fed audio stays silent until 4,096 frames are buffered or kPrimePulls pulls have
      // passed, whichever comes first.
      if (f < kPrimeFrames && primePulls_ < kPrimePulls) {
        primePulls_ += 1;
        return;
      }
      primed_ = true;
    }
    // Signed: a ring below the priming level drains slower, not at a wrapped huge step.
    step *= 1.0 + double(f - kPrimeFrames) / 65'536.0 * 0.06;
  }
  const double base = std::floor(readPosition_);
  const std::uint64_t i = std::uint64_t(base);
  const double frac = readPosition_ - base;
  const std::int16_t* a = frameAt(i);
  // With only one frame left there is no neighbour, so both ends of the interpolation are the same
  // frame.
  const std::int16_t* b = f == 1 ? a : frameAt(i + 1);
  for (int c = 0; c < 2; ++c) {
    // Linear interpolation: with a = 100, b = 200 and frac 0.25, the output is 125.
    const double v = a[c] + (double(b[c]) - a[c]) * frac;
    out[c] = std::clamp(std::int32_t(std::round(v)), -32768, 32767);
  }
  readPosition_ += step;
}

}  // namespace psx::audio

/*
 * Turns movie sectors held in guest memory into decoded frame codes for the game's player. start
 * resets the counters and sets the pace from configuration. Each takeSectors call feeds one batch
 * of sectors to the frame assembler, and frameDone decodes a finished frame and writes its padded
 * halfwords to the guest. They return kStop, 0 for no finished frame, or the padded halfword
 * count. save writes the counters, and stage checks a saved section fully before applyStaged
 * copies it in, so a bad section changes nothing.
 */
#include "runtime/psx/host/fmv.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "ostrel/log.h"
#include "runtime/psx/config/diagnostics.h"
#include "runtime/psx/host/game.h"
#include "runtime/psx/platform/blob_codec.h"

namespace psx::host {

namespace {

// Copied into the first 12 bytes of sector_ before each read; the bytes from guest memory go after
// it.
constexpr std::uint8_t kSync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
// The code count is padded up to a multiple of this.
constexpr std::uint32_t kBlockHalfwords = 64;  // one 32-word DMA block

// The frame rate text: a number of frames a second from 1 to 60.
std::optional<double> parseFps(const std::string& text) {
  double fps = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fps);
  if (ec != std::errc{} || end != text.data() + text.size() || !(fps >= 1.0 && fps <= 60.0)) return std::nullopt;
  return fps;
}

}  // namespace

std::uint32_t Fmv::start() {
  frames_ = 0;
  stopped_ = false;
  // A fresh assembler drops any partly built frame left from before.
  assembler_ = psx::movie::FrameAssembler{};
  decoder_.start(game_.mdec);

  double fps = kDefaultFps;
  const std::string text = psx::config::movie_fps();
  if (!text.empty()) {
    if (const auto parsed = parseFps(text)) {
      fps = *parsed;
    } else {
      ostrel::warn("fmv", "VARNELT_FMV_FPS={} is not a frame rate from 1 to 60; the movie plays at {} frames a second",
                   text, kDefaultFps);
    }
  }
  const double fields = game_.timing.displayFieldRate().millihertz() / 1000.0;
  // The field rate divided by fps, rounded, and at least 1. For example, 59.94 fields a second at
  // 15 fps gives 3.996, so 4 fields a frame; an fps above the field rate still gives 1.
  fieldsPerFrame_ = static_cast<std::uint32_t>(std::max(1L, std::lround(fields / fps)));
  maxFrames_ = psx::config::movie_max_frames();
  // A value of 0 means no limit; a negative value is warned about and becomes 0.
  if (maxFrames_ < 0) {
    ostrel::warn("fmv", "VARNELT_FMV_MAXFRAMES={} is below 0; the movie plays all its frames", maxFrames_);
    maxFrames_ = 0;
  }
  ostrel::info("fmv", "movie started: {} field(s) a frame{}", fieldsPerFrame_,
               maxFrames_ > 0 ? fmt::format(", at most {} frame(s)", maxFrames_) : std::string{});
  return fieldsPerFrame_;
}

std::int32_t Fmv::takeSectors(std::uint32_t sectors, std::uint32_t count, std::uint32_t codes,
                              std::uint32_t capacity) {
  // Once stopped, every later call returns kStop without reading any sectors.
  if (stopped_) return kStop;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::copy(std::begin(kSync), std::end(kSync), sector_.begin());
    game_.core.readBytes(sectors + i * kWholeSectorBytes, std::span(sector_).subspan(sizeof kSync));
    if ((sector_[18] & 0x04) != 0) {  // an audio sector: the movie's sound
      // Only the rate is kept: bit 0x04 of byte 19 selects 18,900 Hz, otherwise 37,800 Hz.
      xaRate_ = (sector_[19] & 0x04) != 0 ? 18'900 : 37'800;
      ostrel::debug("fmv", "audio sector at {:08X} ({} Hz) left to the XA path", sectors + i * kWholeSectorBytes, xaRate_);
      continue;
    }
    const psx::movie::VideoChunk chunk = psx::movie::videoChunk(sector_);
    // Invalid chunks are skipped without a message.
    if (!chunk.valid) continue;
    // Returns on the first frame completed; sectors after it in this batch are not read on this
    // call.
    if (const auto frame = assembler_.add(chunk, sector_)) return frameDone(*frame, codes, capacity);
  }
  return 0;
}

std::int32_t Fmv::frameDone(const psx::movie::AssembledFrame& frame, std::uint32_t codes, std::uint32_t capacity) {
  // Checked before decoding: with a limit of 3, the fourth completed frame stops the movie
  // undecoded.
  if (maxFrames_ > 0 && frames_ >= static_cast<std::uint64_t>(maxFrames_)) {
    stopped_ = true;
    ostrel::info("fmv", "movie stopped after {} frame(s) (VARNELT_FMV_MAXFRAMES={})", frames_, maxFrames_);
    return kStop;
  }
  // Six blocks per 16x16 area, rounded up. For a 320x240 frame, 20*15*6 gives 1800 blocks, and 65
  // halfwords each gives 117,000, capped at kMaxHalfwords.
  const std::uint64_t blocks = std::uint64_t{(frame.width + 15) / 16} * ((frame.height + 15) / 16) * 6;
  halfwords_.assign(static_cast<std::size_t>(std::min<std::uint64_t>(blocks * 65, psx::movie::FrameDecoder::kMaxHalfwords)), 0);
  const int n = psx::movie::decodeBsFrame(frame.bytes, frame.width, frame.height, halfwords_);
  if (n <= 0) {
    ostrel::error("fmv", "movie frame {} ({} x {}, {} chunk(s)) holds no codes; the movie stops", frame.frame,
                  frame.width, frame.height, frame.chunks);
    stopped_ = true;
    return kStop;
  }
  // Rounded up to whole 64-halfword blocks: 100 codes become 128.
  const std::uint32_t padded = (static_cast<std::uint32_t>(n) + kBlockHalfwords - 1) / kBlockHalfwords * kBlockHalfwords;
  if (padded > capacity) {
    ostrel::error("fmv", "movie frame {} needs {} halfwords of codes; the player's buffer holds {}; the movie stops",
                  frame.frame, padded, capacity);
    stopped_ = true;
    return kStop;
  }
  halfwords_.resize(padded, 0xFE00);
  // resize alone only fills a grown tail. When the buffer shrank, this overwrites the decoder's
  // leftovers between n and padded with 0xFE00.
  std::fill(halfwords_.begin() + n, halfwords_.end(), 0xFE00);
  std::vector<std::uint8_t> bytes(padded * 2);
  // Low byte first, one halfword at a time.
  for (std::uint32_t i = 0; i < padded; ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(halfwords_[i]);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(halfwords_[i] >> 8);
  }
  game_.core.mem_write(codes, bytes, psx::cpu::ExecutableWriteSource::native);
  ++frames_;
  ostrel::debug("fmv", "frame {} ({} x {}): {} codes from {} chunk(s)", frame.frame, frame.width, frame.height, n,
                frame.chunks);
  if (psx::config::movie_dump_codes()) {
    for (int at = 0; at < n; at += 16) {
      std::string line;
      for (int i = at; i < std::min(n, at + 16); ++i) line += fmt::format(" {:04X}", halfwords_[static_cast<std::size_t>(i)]);
      ostrel::info("fmv", "frame {} codes {:5}:{}", frame.frame, at, line);
    }
  }
  // A positive return is the number of halfwords written at codes.
  return static_cast<std::int32_t>(padded);
}

// The field order here must match the order stage reads them.
void Fmv::save(psx::platform::BlobWriter& out) const {
  out.u8(kStateLayout);
  out.u32(frames_);
  out.u8(stopped_ ? 1 : 0);
  out.u32(fieldsPerFrame_);
  out.u64(static_cast<std::uint64_t>(maxFrames_));
  out.u32(xaRate_);
}

// A null reader stages the default Saved values. Nothing already in use changes until applyStaged
// runs.
bool Fmv::stage(psx::platform::BlobReader* in, std::string& error) {
  Saved s;
  if (in != nullptr) {
    if (!in->expectLayout("fmv", kStateLayout, error)) return false;
    s.frames = in->u32();
    const std::uint8_t stopped = in->u8();
    s.fieldsPerFrame = in->u32();
    s.maxFrames = in->u64();
    s.xaRate = in->u32();
    if (!in->decoded("fmv", error)) return false;
    if (in->remaining() != 0) {
      error = fmt::format("the fmv section carries {} bytes past its fields", in->remaining());
      return false;
    }
    // One field a frame at the most, one frame a second at the least (60 fields).
    if (stopped > 1 || s.fieldsPerFrame < 1 || s.fieldsPerFrame > 60 || (s.xaRate != 37'800 && s.xaRate != 18'900) ||
        s.maxFrames > 0xFFFFFFFFu || (s.maxFrames > 0 && s.frames > s.maxFrames)) {
      error = fmt::format("the fmv section's movie ({} frame(s) of at most {}, {} field(s) a frame, stop flag {}, XA at "
                          "{} Hz) is not one the movie routine keeps",
                          s.frames, s.maxFrames, s.fieldsPerFrame, stopped, s.xaRate);
      return false;
    }
    // Kept only after every check has passed, so a refused section leaves staged_ untouched.
    s.stopped = stopped == 1;
  }
  staged_ = s;
  return true;
}

void Fmv::applyStaged() {
  // With nothing staged, this does nothing.
  if (!staged_) return;
  frames_ = staged_->frames;
  stopped_ = staged_->stopped;
  fieldsPerFrame_ = staged_->fieldsPerFrame;
  maxFrames_ = static_cast<long>(staged_->maxFrames);
  xaRate_ = staged_->xaRate;
  // The partly built frame is not saved, so assembly restarts from the next chunk.
  assembler_ = psx::movie::FrameAssembler{};
  staged_.reset();
}

}  // namespace psx::host

// psx::audio::WavWriter streams 16-bit stereo PCM into a RIFF/WAVE file, keeping the
// header's sizes valid at every size sync so a capture cut short still plays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "runtime/psx/platform/fs.h"

namespace psx::audio {

class WavWriter {
 public:
  static constexpr std::size_t kHeaderBytes = 44;
  // The largest PCM byte count whose RIFF size (total + 36) still fits in 32 bits.
  static constexpr std::uint32_t kMaxPcmBytes = 0xFFFFFFFFu - 36u;

  // Creates the file afresh (a link at the path is replaced, not written through) and
  // writes a header with both sizes 0; on failure logs "cannot open {path}: {reason}"
  // on channel "wav" and the writer does nothing.
  WavWriter(const psx::platform::Destination& to, std::uint32_t sampleRate);
  // Syncs the sizes, closes the file and logs the byte count and duration.
  ~WavWriter();

  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  bool isOpen() const noexcept { return file_ != nullptr; }
  // A write, size update, flush or close failed: logged once on channel "wav", and
  // nothing more is appended.
  bool failed() const noexcept { return failed_; }
  const std::string& path() const noexcept { return path_; }
  std::uint32_t sampleRate() const noexcept { return rate_; }
  // PCM bytes appended so far (whole frames the file took).
  std::uint32_t total() const noexcept { return total_; }

  // Appends `count` interleaved left/right frames (count * 4 bytes), then brings the
  // header's sizes up to date. Frames that would take the data past kMaxPcmBytes are
  // dropped, with one warning.
  void append(const std::int16_t* frames, std::size_t count);
  // Writes total + 36 at offset 4 and total at offset 40, then flushes.
  void syncSizes();

 private:
  void fail(const char* what);

  struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
  };

  std::unique_ptr<std::FILE, FileCloser> file_;
  std::string path_;
  std::uint32_t rate_ = 0;
  std::uint32_t total_ = 0;
  bool warnedFull_ = false;
  bool failed_ = false;
};

}  // namespace psx::audio

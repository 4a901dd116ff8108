#include "runtime/psx/audio/wav_writer.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "ostrel/log.h"
#include "ostrel/platform.h"

namespace psx::audio {

namespace {

constexpr std::string_view kChannel = "wav";

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v));
  put16(p + 2, static_cast<std::uint16_t>(v >> 16));
}

std::array<std::uint8_t, WavWriter::kHeaderBytes> header(std::uint32_t rate) {
  std::array<std::uint8_t, WavWriter::kHeaderBytes> h{};
  const auto tag = [&](std::size_t at, const char* text) {
    for (std::size_t i = 0; i < 4; ++i) h[at + i] = static_cast<std::uint8_t>(text[i]);
  };
  tag(0, "RIFF");
  tag(8, "WAVE");
  tag(12, "fmt ");
  put32(&h[16], 16);
  put16(&h[20], 1);  // PCM
  put16(&h[22], 2);  // channels
  put32(&h[24], rate);
  put32(&h[28], rate * 4);
  put16(&h[32], 4);
  put16(&h[34], 16);
  tag(36, "data");
  return h;  // both sizes stay 0 until the first sync
}

}  // namespace

WavWriter::WavWriter(const psx::platform::Destination& to, std::uint32_t sampleRate)
    : path_(to.shown()), rate_(sampleRate) {
  // A new file takes the name: a link planted there is replaced, never written through.
  std::string why;
  const int fd = psx::platform::Fs::createFresh(to, why);
  if (fd >= 0) {
    file_.reset(::fdopen(fd, "wb"));
    if (!file_) {
      why = std::strerror(errno);
      ::close(fd);
    }
  }
  if (!file_) {
    ostrel::error(kChannel, "cannot open {}: {}", path_, why);
    return;
  }
  // Unbuffered: samples go out in 4 KiB pieces anyway, and a failed write is then
  // seen by the append that made it, so the sizes always describe what the file holds.
  std::setvbuf(file_.get(), nullptr, _IONBF, 0);
  const auto h = header(rate_);
  errno = 0;
  if (std::fwrite(h.data(), 1, h.size(), file_.get()) != h.size()) fail("writing the header");
}

void WavWriter::fail(const char* what) {
  const int code = errno;
  if (failed_) return;
  failed_ = true;
  ostrel::error(kChannel, "{}: {} failed ({}); the capture stops at {} PCM bytes", path_, what,
                code ? std::strerror(code) : "short write", total_);
}

WavWriter::~WavWriter() {
  if (!file_) return;
  syncSizes();
  errno = 0;
  if (std::fclose(file_.release()) != 0) fail("closing the file");
  const double seconds = rate_ ? static_cast<double>(total_) / (static_cast<double>(rate_) * 4.0) : 0.0;
  ostrel::info(kChannel, "{}: {} PCM bytes ({:.2f} s @ {} Hz)", path_, total_, seconds, rate_);
}

void WavWriter::append(const std::int16_t* frames, std::size_t count) {
  if (!file_ || failed_ || count == 0) return;
  const std::size_t room = (kMaxPcmBytes - total_) / 4;
  if (count > room) {
    if (!warnedFull_) {
      warnedFull_ = true;
      ostrel::warn(kChannel, "{}: capture full at {} PCM bytes; further frames dropped", path_, total_);
    }
    count = room;
    if (count == 0) return;
  }
  // Samples go out little-endian whatever the host order.
  std::array<std::uint8_t, 4096> buf;
  std::size_t done = 0;
  while (done < count) {
    const std::size_t n = std::min(count - done, buf.size() / 4);
    for (std::size_t i = 0; i < n * 2; ++i) {
      put16(&buf[i * 2], static_cast<std::uint16_t>(frames[done * 2 + i]));
    }
    errno = 0;
    const std::size_t wrote = std::fwrite(buf.data(), 1, n * 4, file_.get());
    // Whole frames written so far count; the sizes then describe what the file holds.
    total_ += static_cast<std::uint32_t>(wrote / 4 * 4);
    if (wrote != n * 4) {
      fail("writing samples");
      return;
    }
    done += n;
  }
  // The header follows the data at every append, so a run that ends without closing
  // (a kill, a watchdog exit) still leaves a file whose sizes cover what it holds.
  syncSizes();
}

void WavWriter::syncSizes() {
  if (!file_) return;
  // Written in place: the stream is unbuffered, so its position needs no moving.
  const int fd = ::fileno(file_.get());
  std::uint8_t riff[4], data[4];
  put32(riff, total_ + 36);
  put32(data, total_);
  errno = 0;
  const bool ok = ::pwrite(fd, riff, 4, 4) == 4 && ::pwrite(fd, data, 4, 40) == 4;
  if (!ok) fail("updating the sizes");
}

}  // namespace psx::audio

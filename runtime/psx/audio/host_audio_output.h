// psx::audio::HostAudioOutput: whether this title session may use the host's audio
// device, and the SDL2 playback stream the per-field samples are queued into, with
// the stream's own playback-rate trim (SDL2 cannot trim a device's rate).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace psx::audio {

// Where queued host audio goes; the queue control works against this.
class AudioSink {
 public:
  virtual ~AudioSink() = default;
  // Bytes waiting to play; -1 without a device.
  virtual int queuedBytes() const = 0;
  // Queues `frames` interleaved stereo 16-bit frames.
  virtual void put(const std::int16_t* samples, std::uint32_t frames) = 0;
  virtual void pause() = 0;
  virtual void resume() = 0;
  // How fast queued audio is consumed relative to its nominal rate (above 1 drains faster).
  virtual void setConsumptionRatio(double ratio) = 0;
  virtual double consumptionRatio() const = 0;
};

// Resamples a stereo stream by a consumption ratio with linear interpolation,
// carrying its phase and last frame across calls so consecutive blocks join
// without clicks. At ratio 1 every frame passes through unchanged.
class RateTrim {
 public:
  // Appends the trimmed frames of `frames` input frames to `out`.
  void convert(const std::int16_t* samples, std::uint32_t frames, double ratio, std::vector<std::int16_t>& out);
  void reset() {
    previous_ = {0, 0};
    phase_ = 1.0;
  }

 private:
  std::array<std::int16_t, 2> previous_{0, 0};
  double phase_ = 1.0;  // position of the next output frame; 0 is the previous block's last
};

class HostAudioOutput {
 public:
  // An SDL2 playback device fed by queueing, 16-bit stereo at the opened rate.
  // It starts paused.
  class Stream final : public AudioSink {
   public:
    Stream() = default;
    ~Stream() override { close(); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Keeps an open stream at the same rate; reopens at another. Failures are
    // logged on "audio" and answer false.
    bool open(int rate);
    void close();
    bool isOpen() const noexcept { return device_ != 0; }
    int rate() const noexcept { return rate_; }

    void put(const std::int16_t* samples, std::uint32_t frames) override;
    void clear();
    void pause() override;
    void resume() override;
    int queuedBytes() const override;
    void setConsumptionRatio(double ratio) override;
    double consumptionRatio() const override { return isOpen() ? ratio_ : 1.0; }

   private:
    std::uint32_t device_ = 0;
    int rate_ = 0;
    double ratio_ = 1.0;
    RateTrim trim_;
    std::vector<std::int16_t> scratch_;
  };

  // Logs on "audio" when the claim changes.
  void setClaimed(bool claimed);
  bool claimed() const noexcept { return claimed_; }
  // Claimed, VARNELT_NOAUDIO not set, and the window shown.
  bool mayOpen(bool windowShown) const;

 private:
  bool claimed_ = false;
};

}  // namespace psx::audio

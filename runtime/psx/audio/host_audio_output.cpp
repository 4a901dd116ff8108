/*
 * Implements the rate trim and the SDL2 queued playback stream. put runs each block through
 * RateTrim at the current consumption ratio and queues the result. open and clear reset the trim,
 * so a new or flushed stream starts from a silent previous frame at phase 1.
 */
#include "runtime/psx/audio/host_audio_output.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>

#include "ostrel/log.h"
#include "runtime/psx/config/settings.h"

namespace psx::audio {

void RateTrim::convert(const std::int16_t* samples, std::uint32_t frames, double ratio,
                       std::vector<std::int16_t>& out) {
  if (frames == 0) return;
  // Position 0 is the last frame of the previous block, 1..n this block's frames.
  const auto at = [&](std::uint32_t i, std::uint32_t channel) -> double {
    return i == 0 ? previous_[channel] : samples[(i - 1) * 2 + channel];
  };
  // From a reset, at ratio 1 with 3 frames, t runs 1, 2, 3: each frame passes through and phase
  // returns to 1. At ratio 1.5 with 4 frames, t runs 1, 2.5, 4, giving 3 frames and phase 1.5, so
  // the next block starts halfway between its first and second frames.
  double t = phase_;
  const double end = frames;
  while (t <= end) {
    const auto i = static_cast<std::uint32_t>(t);
    const double f = t - i;
    for (std::uint32_t c = 0; c < 2; ++c) {
      const double a = at(i, c);
      // When t lands on a frame nothing is interpolated. When f is nonzero, i is below frames, so
      // i + 1 never passes the block.
      const double v = f == 0.0 ? a : a + (at(i + 1, c) - a) * f;
      out.push_back(static_cast<std::int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0))));
    }
    t += ratio;
  }
  phase_ = t - end;
  // Kept so that a next phase below 1 interpolates from this block's last frame.
  previous_ = {samples[(frames - 1) * 2], samples[(frames - 1) * 2 + 1]};
}

bool HostAudioOutput::Stream::open(int rate) {
  if (isOpen()) {
    if (rate_ == rate) return true;
    close();
  }
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    ostrel::error("audio", "SDL_InitSubSystem(AUDIO) failed: {}; audio disabled", SDL_GetError());
    return false;
  }
  SDL_AudioSpec want{};
  want.freq = rate;
  want.format = AUDIO_S16LSB;
  want.channels = 2;
  want.samples = 1024;
  // With no callback, SDL2 uses queueing, fed by SDL_QueueAudio. Each successful SDL_InitSubSystem
  // here is paired with one SDL_QuitSubSystem in close or on a failed open.
  want.callback = nullptr;
  SDL_AudioSpec have{};
  const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (device == 0) {
    ostrel::error("audio", "SDL_OpenAudioDeviceStream({} Hz) failed: {}; audio disabled", rate, SDL_GetError());
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return false;
  }
  device_ = device;
  rate_ = rate;
  ratio_ = 1.0;
  trim_.reset();
  ostrel::info("audio", "{} Hz stream on a {} Hz device, {} frames per period", rate, have.freq, have.samples);
  return true;
}

void HostAudioOutput::Stream::close() {
  if (!isOpen()) return;
  SDL_CloseAudioDevice(device_);
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  device_ = 0;
  rate_ = 0;
  ratio_ = 1.0;
}

void HostAudioOutput::Stream::put(const std::int16_t* samples, std::uint32_t frames) {
  if (!isOpen() || frames == 0) return;
  scratch_.clear();
  trim_.convert(samples, frames, ratio_, scratch_);
  if (scratch_.empty()) return;
  SDL_QueueAudio(device_, scratch_.data(), static_cast<Uint32>(scratch_.size() * sizeof(std::int16_t)));
}

void HostAudioOutput::Stream::clear() {
  if (!isOpen()) return;
  SDL_ClearQueuedAudio(device_);
  // The trim's carried frame and phase belong to the audio just dropped, so they are reset too.
  trim_.reset();
}

void HostAudioOutput::Stream::pause() {
  if (isOpen()) SDL_PauseAudioDevice(device_, 1);
}

void HostAudioOutput::Stream::resume() {
  if (isOpen()) SDL_PauseAudioDevice(device_, 0);
}

int HostAudioOutput::Stream::queuedBytes() const {
  return isOpen() ? static_cast<int>(SDL_GetQueuedAudioSize(device_)) : -1;
}

void HostAudioOutput::Stream::setConsumptionRatio(double ratio) {
  // The queue control keeps it near 1; anything else would be a fault upstream.
  if (!std::isfinite(ratio) || ratio < 0.5 || ratio > 2.0) return;
  ratio_ = ratio;
}

void HostAudioOutput::setClaimed(bool claimed) {
  if (claimed == claimed_) return;
  claimed_ = claimed;
  ostrel::info("audio", "host output {} by this session", claimed ? "claimed" : "released");
}

bool HostAudioOutput::mayOpen(bool windowShown) const {
  return claimed_ && !psx::config::no_audio() && windowShown;
}

}  // namespace psx::audio

// SpuAudio turns the SPU's output into host sound one display field at a time:
// it closes the field's SPU clock run with that field's exact CPU clocks, fetches
// the samples, hands them to the title's hook, the WAV capture and the host queue,
// and opens the next field's run.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "runtime/psx/audio/host_audio_output.h"
#include "runtime/psx/audio/wav_writer.h"

namespace psx::audio {

class XaStream;

// The CPU clocks and output samples of each display field, carried exactly with
// their remainders so no drift builds up over any run.
class SpuFieldCadence {
 public:
  struct Rate {
    std::uint32_t numerator = 0;  // hertz x denominator
    std::uint32_t denominator = 1;
    friend constexpr bool operator==(const Rate&, const Rate&) = default;
  };
  struct Field {
    std::uint32_t clocks = 0;
    std::uint32_t samples = 0;
  };
  static constexpr Rate kNtsc{53'693'175, 897'619};
  static constexpr Rate kPal{53'203'425, 1'069'484};
  static constexpr std::uint64_t kCpuHz = 33'868'800;
  static constexpr std::uint64_t kSampleHz = 44'100;

  // The next field at `rate`; both remainders restart when the rate changed.
  Field next(Rate rate);

  // What a save state carries: the rate and both remainders.
  struct Saved {
    Rate rate{};
    bool started = false;
    std::uint64_t clockRemainder = 0;
    std::uint64_t sampleRemainder = 0;
  };
  Saved saved() const { return {rate_, started_, clockRemainder_, sampleRemainder_}; }
  void restore(const Saved& s) {
    rate_ = s.rate;
    started_ = s.started;
    clockRemainder_ = s.clockRemainder;
    sampleRemainder_ = s.sampleRemainder;
  }

 private:
  Rate rate_{};
  bool started_ = false;
  std::uint64_t clockRemainder_ = 0;
  std::uint64_t sampleRemainder_ = 0;
};

// Keeps the host queue between its start and drop thresholds: pauses and
// re-primes when it runs dry, drops whole fields when it is too full, and trims
// the consumption rate towards the start threshold while playing.
class HostQueue {
 public:
  static constexpr int kStartBytes = 15'876;
  static constexpr int kDropBytes = 31'751;
  static constexpr double kMinRatio = 0.995;
  static constexpr double kMaxRatio = 1.005;

  // `skip`: the frames are not queued (a pad replay is fast-forwarding).
  void feed(AudioSink& sink, const std::int16_t* samples, std::uint32_t frames, bool skip);

  bool playing() const noexcept { return playing_; }
  double level() const noexcept { return level_; }
  std::uint64_t reprimes() const noexcept { return reprimes_; }
  std::uint64_t drops() const noexcept { return drops_; }

 private:
  void rateWindow(const AudioSink& sink, std::uint32_t frames, int queued);

  bool playing_ = false;
  double level_ = 0;
  std::uint64_t reprimes_ = 0;
  std::uint64_t drops_ = 0;
  // The "audiorate" window.
  std::chrono::steady_clock::time_point windowStart_{};
  bool windowOpen_ = false;
  std::uint64_t windowFrames_ = 0;
  std::uint64_t windowCalls_ = 0;
  std::uint64_t windowDrops_ = 0;
};

// Statistics of the last rendered field.
struct FieldAudioStats {
  std::uint32_t frames = 0;
  std::uint32_t hash = 0;  // FNV-1a over the sample bytes
  std::uint32_t nonZero = 0;
  std::uint32_t peak = 0;
};

// What SpuAudio needs of the machine that owns it.
struct SpuAudioMachine {
  std::function<std::uint64_t()> now;          // emulated CPU ticks
  std::function<bool()> videoIsPal;            // the GPU's display mode
  std::function<bool()> windowShown;           // whether the render window is shown
  std::function<bool()> replayFastForwarding;  // a pad replay runs unpaced
  // The title runtime's audio hook: each field's stereo frames and their count.
  std::function<void(const std::int16_t*, std::uint32_t)> titleAudio;
  const XaStream* xa = nullptr;  // for the "audiofield" trace
  // The files the run holds, which the VARNELT_WAV capture never replaces.
  psx::platform::HeldFiles heldFiles;
};

class SpuAudio {
 public:
  static constexpr std::uint32_t kSampleRateHz = 44'100;
  static constexpr std::uint32_t kBufferFrames = 951;
  static constexpr std::uint32_t kWavLimitBytes = 105'839'999;
  static constexpr std::uint32_t kWavSyncBytes = 176'400;

  explicit SpuAudio(SpuAudioMachine machine);
  SpuAudio(const SpuAudio&) = delete;
  SpuAudio& operator=(const SpuAudio&) = delete;

  // Once: opens the VARNELT_WAV capture and, when claimed, the host output.
  void init();
  // The opening step: answers whether a stream is open afterwards.
  bool openHostDevice();
  // One display field.
  void frame();
  void wavOpen(const psx::platform::Destination& to);
  void wavReopen(const psx::platform::Destination& to) { wavOpen(to); }
  void feedHost(const std::int16_t* samples, std::uint32_t frames);
  // Logs "audio: reprimes={} drops={}" on "playcheck".
  void reportQueue() const;

  HostAudioOutput& output() noexcept { return output_; }
  const HostAudioOutput::Stream& stream() const noexcept { return stream_; }
  const HostQueue& queue() const noexcept { return queue_; }
  int hostState() const noexcept { return hostState_; }
  bool wavIsOpen() const noexcept { return wav_ != nullptr; }
  // The capture being written, as it was named; empty when none is.
  std::string wavPath() const { return wav_ ? wav_->path() : std::string(); }
  const FieldAudioStats& lastField() const noexcept { return last_; }
  std::uint64_t fieldCount() const noexcept { return fieldCount_; }

  // The field cadence the SPU is clocked by, which a save state carries: the
  // cadence's remainders and the field already planned.
  struct CadenceState {
    SpuFieldCadence::Saved cadence;
    SpuFieldCadence::Field ending{};
    bool endingSet = false;
  };
  CadenceState cadenceState() const { return {cadence_.saved(), ending_, endingSet_}; }
  void restoreCadence(const CadenceState& s) {
    cadence_.restore(s.cadence);
    ending_ = s.ending;
    endingSet_ = s.endingSet;
  }

 private:
  void profile(std::chrono::steady_clock::duration spent);
  void traceField(bool pal, const SpuFieldCadence::Field& ending);

  SpuAudioMachine machine_;
  HostAudioOutput output_;
  HostAudioOutput::Stream stream_;
  HostQueue queue_;
  int hostState_ = 0;  // 0 not initialised, 1 ready, -1 host output refused or failed
  bool initDone_ = false;
  std::unique_ptr<WavWriter> wav_;
  std::uint32_t wavSyncedAt_ = 0;
  SpuFieldCadence cadence_;
  SpuFieldCadence::Field ending_{};
  bool endingSet_ = false;
  FieldAudioStats last_;
  std::array<std::int16_t, kBufferFrames * 2> buffer_{};
  // "spuprof" totals.
  std::chrono::steady_clock::time_point lastCall_{};
  bool calledBefore_ = false;
  std::chrono::steady_clock::duration spuTime_{};
  std::chrono::steady_clock::duration frameTime_{};
  std::uint32_t profiledFields_ = 0;
  // The XA stream's figures at the last "audiofield" trace.
  std::uint64_t xaWrite_ = 0;
  double xaRead_ = 0;
  std::uint32_t xaPulls_ = 0;
  std::uint32_t xaSectors_ = 0;
  std::uint64_t fieldCount_ = 0;
};

}  // namespace psx::audio

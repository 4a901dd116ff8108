/*
 * Turns each emulated video field into audio. frame() finishes the SPU's field at a clock count
 * from SpuFieldCadence, begins the next and renders samples. The samples go to a title hook,
 * optional traces, a WAV capture and the host stream. HostQueue decides per field whether to
 * queue, drop or re-prime, and steers the stream's consumption ratio from a smoothed queue level.
 * frame() only tries the host device once init() has set hostState_ to 1.
 */
#include "runtime/psx/audio/spu_audio.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "ostrel/log.h"
#include "runtime/psx/audio/spu_device.h"
#include "runtime/psx/audio/xa_stream.h"
#include "runtime/psx/config/diagnostics.h"
#include "runtime/psx/platform/fs.h"

namespace psx::audio {

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

SpuFieldCadence::Field SpuFieldCadence::next(Rate rate) {
  if (!started_ || !(rate == rate_)) {
    clockRemainder_ = 0;
    sampleRemainder_ = 0;
    rate_ = rate;
    started_ = true;
  }
  // Remainders carry across fields so the totals add up exactly over time. If kSampleHz times the
  // denominator were 100 and the numerator 3, fields would get 33, 33 and 34 samples. A rate
  // change restarts both remainders.
  const std::uint64_t clocks = clockRemainder_ + kCpuHz * rate.denominator;
  const std::uint64_t samples = sampleRemainder_ + kSampleHz * rate.denominator;
  clockRemainder_ = clocks % rate.numerator;
  sampleRemainder_ = samples % rate.numerator;
  return {static_cast<std::uint32_t>(clocks / rate.numerator), static_cast<std::uint32_t>(samples / rate.numerator)};
}

void HostQueue::rateWindow(const AudioSink& sink, std::uint32_t frames, int queued) {
  const Clock::time_point now = Clock::now();
  if (!windowOpen_) {
    windowOpen_ = true;
    windowStart_ = now;
  }
  windowFrames_ += frames;
  ++windowCalls_;
  // The window accumulates for at least two seconds, then logs and resets its own counters.
  // reprimes_ and drops_ are run totals left alone. The backlog divides bytes by 4, one stereo
  // 16-bit frame.
  if (queued > kDropBytes) ++windowDrops_;
  const double seconds = std::chrono::duration<double>(now - windowStart_).count();
  if (seconds < 2.0) return;
  ostrel::info("audio_rate",
               "{:.0f} samples/s (want {}), {} calls/{:.1f}s, drops={}, backlog={}, level={:.0f}, ratio={:.5f}, run "
               "reprimes={} drops={}",
               static_cast<double>(windowFrames_) / seconds, 44'100, windowCalls_, seconds, windowDrops_,
               std::max(queued, 0) / 4, level_, sink.consumptionRatio(), reprimes_, drops_);
  windowStart_ = now;
  windowFrames_ = 0;
  windowCalls_ = 0;
  windowDrops_ = 0;
}

void HostQueue::feed(AudioSink& sink, const std::int16_t* samples, std::uint32_t frames, bool skip) {
  // The queue is measured before this field is added. An empty queue while playing pauses the sink
  // until kStartBytes are queued again. A queue above kDropBytes drops this whole field instead.
  const int queued = sink.queuedBytes();
  if (ostrel::channel_on("audiorate")) rateWindow(sink, frames, queued);
  if (queued == 0 && playing_) {
    sink.pause();
    playing_ = false;
    ++reprimes_;
    ostrel::debug("audio", "[spu_audio] queue ran empty: re-priming");
  } else if (queued > kDropBytes) {
    ++drops_;
    return;
  }
  if (skip) return;
  sink.put(samples, frames);
  const int now = sink.queuedBytes();
  if (playing_) {
    // level_ moves 1/60 of the way to each reading. x is its distance from kStartBytes in units of
    // kStartBytes, capped at 1. A level of 1.5 times kStartBytes gives x = 0.5 and a ratio halfway
    // from 1 to kMaxRatio. Below x = -1, kMinRatio applies.
    level_ += (now - level_) / 60.0;
    const double x = (level_ - kStartBytes) / kStartBytes;
    sink.setConsumptionRatio(x < -1 ? kMinRatio : 1 + (kMaxRatio - 1) * std::min(x, 1.0));
  } else if (now >= kStartBytes) {
    level_ = now;
    sink.setConsumptionRatio(1.0);
    sink.resume();
    playing_ = true;
  }
  ostrel::debug("audio", "[spu_audio] rendered {} frames, queued={} bytes", frames, now);
}

SpuAudio::SpuAudio(SpuAudioMachine machine) : machine_(std::move(machine)) {}

void SpuAudio::init() {
  // Runs once. A WAV path that Fs::refuseHeld refuses is logged and not opened.
  if (initDone_) return;
  initDone_ = true;
  const std::string wavPath = psx::config::wav_capture_path();
  if (!wavPath.empty() && !wav_) {
    if (std::optional<std::string> refusal = psx::platform::Fs::refuseHeld("VARNELT_WAV", wavPath, machine_.heldFiles))
      ostrel::error("spu_wav", "{}", *refusal);
    else
      wavOpen(wavPath);
  }
  hostState_ = 1;
  // A hidden window only defers the host output: frame() tries again once it shows.
  if (output_.claimed()) openHostDevice();
}

bool SpuAudio::openHostDevice() {
  if (stream_.isOpen()) return true;
  const bool shown = machine_.windowShown && machine_.windowShown();
  if (!output_.mayOpen(shown)) {
    // Refused for good only when the settings forbid audio; a hidden window is retried.
    if (output_.claimed() && shown) hostState_ = -1;
    return false;
  }
  if (!stream_.open(static_cast<int>(kSampleRateHz))) {
    hostState_ = -1;
    return false;
  }
  return true;
}

void SpuAudio::wavOpen(const psx::platform::Destination& to) {
  wav_.reset();
  wavSyncedAt_ = 0;
  auto writer = std::make_unique<WavWriter>(to, kSampleRateHz);
  if (!writer->isOpen()) return;
  wav_ = std::move(writer);
  ostrel::info("spu_wav", "capturing SPU output -> {}", to.shown());
}

void SpuAudio::profile(Clock::duration spent) {
  const Clock::time_point now = Clock::now();
  spuTime_ += spent;
  // frameTime_ sums the wall time between consecutive calls, so the share compares SPU time with
  // all other work per field. Both are averaged over 60 fields and then reset.
  if (calledBefore_) frameTime_ += now - lastCall_;
  lastCall_ = now;
  calledBefore_ = true;
  if (++profiledFields_ < 60) return;
  const double spu = ms(spuTime_) / profiledFields_;
  const double frame = ms(frameTime_) / profiledFields_;
  ostrel::info("spu_prof", "spu::finishField {:.4f} ms | full frame iter {:.4f} ms | spu share {:.1f}%", spu, frame,
               frame > 0 ? spu / frame * 100.0 : 0.0);
  spuTime_ = {};
  frameTime_ = {};
  profiledFields_ = 0;
}

void SpuAudio::traceField(bool pal, const SpuFieldCadence::Field& ending) {
  std::uint64_t wr = 0;
  double rd = 0;
  std::uint32_t pulls = 0, sectors = 0;
  if (machine_.xa != nullptr) {
    wr = machine_.xa->writeIndex();
    rd = machine_.xa->readPosition();
    pulls = machine_.xa->pulls();
    sectors = machine_.xa->decodedSectors();
  }
  ostrel::debug("audiofield",
                "field={} pal={} expected_samples={} expected_clocks={} rendered_samples={} queued_samples={} "
                "pcm_hash={:08X} pcm_nonzero={} pcm_peak={} xa_wr={} xa_rd={:.3f} xa_pulls={} xa_sectors={} "
                "delta_wr={} delta_rd={:.3f} delta_pulls={} delta_sectors={}",
                fieldCount_, pal ? 1 : 0, ending.samples, ending.clocks, last_.frames,
                std::max(stream_.queuedBytes(), 0) / 4, last_.hash, last_.nonZero, last_.peak, wr, rd, pulls, sectors,
                static_cast<std::int64_t>(wr - xaWrite_), rd - xaRead_, pulls - xaPulls_, sectors - xaSectors_);
  xaWrite_ = wr;
  xaRead_ = rd;
  xaPulls_ = pulls;
  xaSectors_ = sectors;
}

void SpuAudio::frame() {
  ++fieldCount_;
  if (hostState_ == 1 && output_.claimed() && !stream_.isOpen()) openHostDevice();

  const bool pal = machine_.videoIsPal && machine_.videoIsPal();
  const SpuFieldCadence::Rate rate = pal ? SpuFieldCadence::kPal : SpuFieldCadence::kNtsc;
  // ending_ holds the cadence chosen when the previous call began this field, so the field is
  // finished with the clock count it was begun with. Only the first call computes it here.
  if (!endingSet_) {
    ending_ = cadence_.next(rate);
    endingSet_ = true;
  }
  const SpuFieldCadence::Field ending = ending_;

  if (ostrel::channel_on("spuprof")) {
    const Clock::time_point start = Clock::now();
    spu::finishField(static_cast<std::int32_t>(ending.clocks));
    profile(Clock::now() - start);
  } else {
    spu::finishField(static_cast<std::int32_t>(ending.clocks));
  }

  ending_ = cadence_.next(rate);
  spu::beginField(machine_.now ? machine_.now() : 0, static_cast<std::int32_t>(ending_.clocks));

  // Render asks for 64 frames past the expected count, capped by the buffer. If the SPU yields
  // nothing, a field of silence of the expected length is used.
  const std::uint32_t want = std::min<std::uint32_t>(ending.samples + 64, kBufferFrames);
  std::uint32_t frames = spu::render(buffer_.data(), want);
  if (frames == 0) {
    frames = std::min(ending.samples, kBufferFrames);
    std::fill_n(buffer_.begin(), frames * 2, std::int16_t{0});
  }
  const std::int16_t* samples = buffer_.data();

  if (machine_.titleAudio) machine_.titleAudio(samples, frames);

  FieldAudioStats stats;
  stats.frames = frames;
  // The hash folds each sample's low byte and then its high byte in by xor and multiply. The loop
  // also counts nonzero samples and tracks the largest magnitude.
  stats.hash = 0x811C9DC5u;
  for (std::uint32_t i = 0; i < frames * 2; ++i) {
    const auto v = static_cast<std::uint16_t>(samples[i]);
    stats.hash = (stats.hash ^ (v & 0xFF)) * 16'777'619u;
    stats.hash = (stats.hash ^ (v >> 8)) * 16'777'619u;
    if (samples[i] != 0) ++stats.nonZero;
    stats.peak = std::max<std::uint32_t>(stats.peak, static_cast<std::uint32_t>(std::abs(int{samples[i]})));
  }
  last_ = stats;
  if (ostrel::channel_on("audiofield")) traceField(pal, ending);

  // Capture stops once the file passes kWavLimitBytes, and syncSizes runs after each kWavSyncBytes
  // appended.
  if (wav_ && wav_->total() <= kWavLimitBytes) {
    wav_->append(samples, frames);
    if (wav_->total() - wavSyncedAt_ >= kWavSyncBytes) {
      wav_->syncSizes();
      wavSyncedAt_ = wav_->total();
    }
  }

  if (output_.claimed() && hostState_ == 1 && stream_.isOpen()) feedHost(samples, frames);
}

void SpuAudio::feedHost(const std::int16_t* samples, std::uint32_t frames) {
  // During replay fast-forward the field reaches the queue with skip set, so the queue bookkeeping
  // continues while no audio is queued.
  const bool skip = machine_.replayFastForwarding && machine_.replayFastForwarding();
  queue_.feed(stream_, samples, frames, skip);
}

void SpuAudio::reportQueue() const {
  ostrel::info("playcheck", "audio: reprimes={} drops={}", queue_.reprimes(), queue_.drops());
}

}  // namespace psx::audio

/*
 * Tests the per-field audio path. SpuFieldCadence splits the emulated clock into fields and sample
 * counts. SpuAudio renders one field of SPU output per frame() call over the fixture's core and
 * passes it to a WAV capture, a title hook and the host output. HostQueue primes, drops and trims
 * the host sink's queue, and RateTrim resamples by that trim. The SpuAudio tests move
 * machine->ticks on by one cadence field before each frame(), so each call sees one field of
 * elapsed clock. The host-output tests run SDL on its dummy driver.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "ostrel/cvar/cvar.h"
#include "runtime/psx/audio/spu_audio.h"
#include "runtime/psx/audio/xa_stream.h"
#include "tests/runtime/psx/audio/spu_fixture.h"
#include "tests/runtime/psx/audio/wav_test_util.h"
#include "tests/support/log_capture.h"

namespace psx::audio::test {
namespace {

using Rate = SpuFieldCadence::Rate;

// ---- The field cadence ----

TEST(SpuFieldCadence, AFullCycleOfFieldsSumsExactly) {
  struct Case {
    Rate rate;
    std::uint32_t fewer;  // the usual sample count; the others have one more
    // The expected fraction of fields that get fewer + 1 samples. All samples add to 44,100 ×
    // denominator, so this is the fractional part of 44,100 × denominator / numerator, e.g. the
    // .2445 of NTSC's 737.2445 samples per field.
    double moreShare;
  } const cases[] = {{SpuFieldCadence::kNtsc, 737, 0.2445}, {SpuFieldCadence::kPal, 886, 0.4889}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate.numerator);
    SpuFieldCadence cadence;
    std::uint64_t clocks = 0, samples = 0, more = 0;
    // Numerator fields make one cycle, over which clocks and samples must add to exactly
    // denominator times a second's worth, with nothing lost to rounding.
    for (std::uint32_t i = 0; i < c.rate.numerator; ++i) {
      const SpuFieldCadence::Field f = cadence.next(c.rate);
      clocks += f.clocks;
      samples += f.samples;
      if (f.samples != c.fewer) {
        ASSERT_EQ(f.samples, c.fewer + 1) << i;
        ++more;
      }
    }
    EXPECT_EQ(clocks, 33'868'800ull * c.rate.denominator);
    EXPECT_EQ(samples, 44'100ull * c.rate.denominator);
    EXPECT_NEAR(static_cast<double>(more) / c.rate.numerator, c.moreShare, 0.001);
  }
}

TEST(SpuFieldCadence, ChangingTheStandardRestartsTheRemainders) {
  SpuFieldCadence cadence;
  for (int i = 0; i < 3; ++i) cadence.next(SpuFieldCadence::kNtsc);
  // Three NTSC fields leave a remainder. Switching to PAL must still give the plain 886-sample
  // field, not one pushed longer by a carried NTSC remainder, and the same holds on switching
  // back.
  const SpuFieldCadence::Field pal = cadence.next(SpuFieldCadence::kPal);
  EXPECT_EQ(pal.samples, 886u);
  EXPECT_EQ(pal.clocks, 680'823u);
  const SpuFieldCadence::Field ntsc = cadence.next(SpuFieldCadence::kNtsc);
  EXPECT_EQ(ntsc.samples, 737u);
  EXPECT_EQ(ntsc.clocks, 566'203u);
}

// ---- Per-field audio over the real core ----

class SpuAudioRun : public SpuFixture {
 protected:
  // Builds the hooks SpuAudio reads each field from this fixture. The clock is machine->ticks, PAL
  // and window state come from pal and shown, replays never fast-forward, and every frame given to
  // the title hook is counted in hooked.
  SpuAudioMachine audioMachine() {
    SpuAudioMachine m;
    m.now = [this] { return machine->ticks; };
    m.videoIsPal = [this] { return pal; };
    m.windowShown = [this] { return shown; };
    m.replayFastForwarding = [] { return false; };
    m.titleAudio = [this](const std::int16_t*, std::uint32_t frames) { hooked += frames; };
    return m;
  }

  bool pal = false;
  bool shown = true;
  // Frames seen by the title hook, compared with the rendered total.
  std::uint64_t hooked = 0;
};

// A square wave on voice 0, looping, at the core's native pitch.
void keyOnSquareWave() {
  spu::write(0x1A6, 0x1000 / 8);
  // DMA writes this block at the address set through 0x1A6, the same 0x1000 / 8 later given to
  // voice 0 at 0x006.
  const std::uint32_t block[4] = {0x44440700u, 0x44444444u, 0xCCCC4444u, 0xCCCCCCCCu};
  spu::dmaWrite(block, 4);
  spu::write(0x1AA, 0xC000);  // enabled, unmuted
  spu::write(0x180, 0x3FFF);
  spu::write(0x182, 0x3FFF);
  spu::write(0x000, 0x3FFF);
  spu::write(0x002, 0x3FFF);
  spu::write(0x004, 0x1000);
  spu::write(0x006, 0x1000 / 8);
  spu::write(0x008, 0x000F);  // fastest attack, full sustain
  spu::write(0x00A, 0x1F00);
  // Written after every voice register is set, so the key-on starts the voice with its final
  // settings.
  spu::write(0x188, 0x0001);
}

TEST_F(SpuAudioRun, EveryFieldRendersItsShareOfSamplesWithNoDrift) {
  for (const bool standard : {false, true}) {
    SCOPED_TRACE(standard ? "PAL" : "NTSC");
    // Rebuilds the fixture so each standard starts from a fresh core and device.
    TearDown();
    SetUp();
    pal = standard;
    hooked = 0;
    SpuAudio audio(audioMachine());
    audio.init();
    keyOnSquareWave();
    SpuFieldCadence clock;  // the emulated clock, one field per step
    std::uint64_t expected = 0, rendered = 0;
    for (int field = 0; field < 3'000; ++field) {
      const SpuFieldCadence::Field f = clock.next(standard ? SpuFieldCadence::kPal : SpuFieldCadence::kNtsc);
      // Moving the clock on by one field's clocks before frame() is what gives it that field's
      // worth to render.
      machine->ticks += f.clocks;
      audio.frame();
      const std::uint32_t got = audio.lastField().frames;
      // A single field may differ from the cadence by one sample, but the running totals must
      // agree exactly by the end.
      ASSERT_LE(got, f.samples + 1) << field;
      ASSERT_GE(got + 1, f.samples) << field;
      expected += f.samples;
      rendered += got;
    }
    EXPECT_EQ(rendered, expected);
    // The title hook must see every rendered frame.
    EXPECT_EQ(hooked, rendered);
    EXPECT_EQ(audio.fieldCount(), 3'000u);
    EXPECT_GT(audio.lastField().nonZero, 0u);
    EXPECT_GT(audio.lastField().peak, 1'000u);
  }
}

TEST_F(SpuAudioRun, AFieldWithNoSamplesIsSilenceOfItsLength) {
  device->release();  // nothing advances the core: it produces nothing
  SpuAudio audio(audioMachine());
  audio.init();
  audio.frame();
  // With nothing rendered, the field still has the NTSC base length of 737 frames, all zero.
  EXPECT_EQ(audio.lastField().frames, 737u);
  EXPECT_EQ(audio.lastField().nonZero, 0u);
  EXPECT_EQ(audio.lastField().peak, 0u);
  // Expected hash: the same xor-then-multiply step over 737 frames × 4 bytes (two 16-bit channels)
  // of zeros. The xor with 0 leaves the value unchanged before each multiply.
  std::uint32_t hash = 0x811C9DC5u;
  for (int i = 0; i < 737 * 4; ++i) hash = (hash ^ 0u) * 16'777'619u;
  EXPECT_EQ(audio.lastField().hash, hash);
}

TEST_F(SpuAudioRun, CdAudioComesFromTheBoundXaStream) {
  // A mono 4-bit sector at 37,800 Hz whose every sample decodes to 28,672.
  std::vector<std::uint8_t> sector(2'352, 0);
  for (int g = 0; g < 18; ++g) {
    for (int b = 16; b < 128; ++b) sector[static_cast<std::size_t>(24 + g * 128 + b)] = 0x77;
  }
  XaStream xa;
  xa.reset();
  xa.pushAudioSector(sector.data(), 100);
  xa.pushAudioSector(sector.data(), 101);  // past the priming fill
  spu::write(0x1AA, 0xC001);  // enabled, unmuted, CD audio on
  spu::write(0x180, 0x3FFF);
  spu::write(0x182, 0x3FFF);
  spu::write(0x1B0, 0x7FFF);
  spu::write(0x1B2, 0x7FFF);
  SpuAudioMachine m = audioMachine();
  // Without this pointer SpuAudio has no stream to take CD audio from.
  m.xa = &xa;
  SpuAudio audio(std::move(m));
  SpuFieldCadence clock;
  const auto field = [&] {
    machine->ticks += clock.next(SpuFieldCadence::kNtsc).clocks;
    audio.frame();
  };
  field();
  field();
  EXPECT_EQ(audio.lastField().peak, 0u);  // no stream bound: silence
  EXPECT_EQ(xa.pulls(), 0u);
  // Only while bound does the stream give out samples. Two fields later the output carries the
  // decoded level, and at least one field's 737 samples have been pulled.
  xa.bindSamplePull();
  field();
  field();
  xa.releaseSamplePull();
  EXPECT_GT(audio.lastField().peak, 10'000u);
  EXPECT_GT(audio.lastField().nonZero, 1'000u);
  EXPECT_GE(xa.pulls(), 737u);
}

TEST_F(SpuAudioRun, CaptureFollowsTheRenderedFrames) {
  // The process id in the name keeps concurrent test runs from sharing a capture file.
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("spu_audio_capture_" + std::to_string(::getpid()) + ".wav");
  std::uint64_t frames = 0;
  {
    SpuAudio audio(audioMachine());
    // Made before wavOpen so the announcement of the capture is recorded.
    psx::test::LogCapture log;
    audio.wavOpen(path.string());
    ASSERT_TRUE(audio.wavIsOpen());
    keyOnSquareWave();
    SpuFieldCadence clock;
    for (int field = 0; field < 300; ++field) {
      machine->ticks += clock.next(SpuFieldCadence::kNtsc).clocks;
      audio.frame();
      frames += audio.lastField().frames;
    }
    bool announced = false;
    for (const auto& e : log.entries()) announced |= e.text.find("capturing SPU output -> " + path.string()) != std::string::npos;
    EXPECT_TRUE(announced);
    // Sizes are synced every 176,400 bytes while the capture runs.
    const auto live = wav_test::readFile(path.string());
    // Offset 40 is the data chunk size in the 44-byte WAV header. 300 NTSC fields are about
    // 221,000 frames, or about 885,000 bytes, so at least one sync at 176,400 bytes (one second of
    // 16-bit stereo at 44,100 Hz) has happened.
    EXPECT_GE(wav_test::le32(live, 40), 176'400u);
  }
  // Read after the scope closes, once destroying SpuAudio has finished the file.
  const auto bytes = wav_test::readFile(path.string());
  std::filesystem::remove(path);
  // Four bytes per 16-bit stereo frame follow the 44-byte header; offset 24 holds the sample rate.
  ASSERT_EQ(bytes.size(), 44 + frames * 4);
  EXPECT_EQ(wav_test::le32(bytes, 40), frames * 4);
  EXPECT_EQ(wav_test::le32(bytes, 24), 44'100u);
}

TEST_F(SpuAudioRun, InitOpensTheConfiguredCaptureOnce) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("spu_audio_init_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The capture path comes from this setting. The test applies a runtime-layer value and clears it
  // afterwards.
  ostrel::cvar::VarBase* wav = ostrel::cvar::find("VARNELT_WAV");
  ASSERT_NE(wav, nullptr);
  {
    ASSERT_TRUE(wav->apply((dir / "a.wav").string(), ostrel::cvar::Layer::runtime));
    SpuAudio audio(audioMachine());
    audio.init();
    EXPECT_TRUE(audio.wavIsOpen());
    EXPECT_EQ(audio.hostState(), 1);
    // Moves the open capture to b.wav, which leaves a.wav with only its header.
    audio.wavReopen((dir / "b.wav").string());
    audio.init();  // once only: the reopened capture stays
    // One NTSC field of 737 frames goes to b.wav: 44 + 737 × 4 = 2,992 bytes.
    audio.frame();
    // This path lies in a directory that does not exist, so init fails to open it and creates no
    // file.
    ASSERT_TRUE(wav->apply((dir / "missing" / "c.wav").string(), ostrel::cvar::Layer::runtime));
    SpuAudio broken(audioMachine());
    broken.init();
    EXPECT_FALSE(broken.wavIsOpen());
  }
  // Cleared so the path does not carry into other tests. The sizes are checked after the scope,
  // once both captures are closed.
  wav->clear(ostrel::cvar::Layer::runtime);
  EXPECT_EQ(std::filesystem::file_size(dir / "a.wav"), 44u);
  EXPECT_EQ(std::filesystem::file_size(dir / "b.wav"), 44u + 737 * 4);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing" / "c.wav"));
  std::filesystem::remove_all(dir);
}

TEST_F(SpuAudioRun, DebugChannelsTraceFieldsRegistersAndTheBacktraceRegister) {
  ostrel::cvar::VarBase* spubt = ostrel::cvar::find("VARNELT_SPUBT");
  ASSERT_NE(spubt, nullptr);
  // Applied before the fixture is rebuilt, because the device reads it only when made. The 18c
  // value makes writes to offset 0x18C log a host backtrace.
  ASSERT_TRUE(spubt->apply("18c", ostrel::cvar::Layer::runtime));
  TearDown();
  SetUp();  // the device reads the setting when it is made
  // Cleared at once, because the device just made already holds the value.
  spubt->clear(ostrel::cvar::Layer::runtime);
  ostrel::enable_channels("spu,audiofield,spuprof");
  {
    psx::test::LogCapture log;
    SpuAudio audio(audioMachine());
    keyOnSquareWave();
    // A write to the watched offset, expected to log its value and a backtrace.
    spu::write(0x18C, 0x0001);
    SpuFieldCadence clock;
    for (int i = 0; i < 60; ++i) {
      machine->ticks += clock.next(SpuFieldCadence::kNtsc).clocks;
      audio.frame();
    }
    const auto has = [&](const std::string& text) {
      for (const auto& e : log.entries()) {
        if (e.text.find(text) != std::string::npos) return true;
      }
      return false;
    };
    EXPECT_TRUE(has("[spudbg] KON off=188 val=0001"));
    EXPECT_TRUE(has("[spudbg] V00 pitch=1000"));
    EXPECT_TRUE(has("[spudbg] SPUCNT=C000 enable=1 cdaudio=0 reverb=0 xfermode=0"));
    EXPECT_TRUE(has("[spudbg] SPU-RAM DMA write: 4 words (call 1, total 4 words)"));
    EXPECT_TRUE(has("off=18C val=0001"));
    EXPECT_TRUE(has("host backtrace:"));
    EXPECT_TRUE(has("field=60 pal=0 expected_samples="));
    EXPECT_TRUE(has("spu::finishField "));
    // Only the single 0x18C write above counts as a key-off write.
    EXPECT_EQ(device->counters().keyOffWrites, 1u);
  }
  // Turns the channels off again so later tests log as before.
  ostrel::enable_channels("");
}

// ---- Host queue control ----

class FakeSink : public AudioSink {
 public:
  // Reports the queue as the test sets it, so each test chooses the level HostQueue sees.
  int queuedBytes() const override { return queued; }
  void put(const std::int16_t*, std::uint32_t frames) override {
    // A put normally adds 4 bytes per stereo frame, as a real queue would. A non-negative afterPut
    // instead pins what the sink reports after the put.
    queued = afterPut >= 0 ? afterPut : queued + static_cast<int>(frames) * 4;
    ++puts;
  }
  void pause() override {
    paused = true;
    ++pauses;
  }
  void resume() override {
    paused = false;
    ++resumes;
  }
  void setConsumptionRatio(double r) override { ratio = r; }
  double consumptionRatio() const override { return ratio; }

  int queued = 0;
  int afterPut = -1;  // what a put leaves queued, when not negative
  // Starts paused, like a newly opened stream, so resumes counts the start of playback.
  bool paused = true;
  double ratio = 1.0;
  int puts = 0, pauses = 0, resumes = 0;
};

// One NTSC field of constant stereo frames: 737 × 4 = 2,948 bytes per feed.
const std::vector<std::int16_t> kField(737 * 2, 100);

TEST(HostQueue, PrimesThenPlays) {
  HostQueue q;
  FakeSink sink;
  // Five fields queue 14,740 bytes, still below the 15,876 the queue waits for, so the sink stays
  // paused.
  for (int i = 0; i < 5; ++i) q.feed(sink, kField.data(), 737, false);
  EXPECT_FALSE(q.playing());
  EXPECT_EQ(sink.resumes, 0);
  EXPECT_EQ(sink.queued, 5 * 2'948);
  q.feed(sink, kField.data(), 737, false);  // 17,688 bytes: at least 15,876
  EXPECT_TRUE(q.playing());
  EXPECT_EQ(sink.resumes, 1);
  EXPECT_EQ(q.level(), 17'688);
  // Right after priming, the trim stays at 1.0.
  EXPECT_EQ(sink.ratio, 1.0);
}

TEST(HostQueue, DropsAboveTheLimitAndReprimesWhenDry) {
  HostQueue q;
  FakeSink sink;
  // At 31,752 queued bytes, twice the 15,876 priming level, the field is dropped rather than put.
  sink.queued = 31'752;
  q.feed(sink, kField.data(), 737, false);
  EXPECT_EQ(q.drops(), 1u);
  EXPECT_EQ(sink.puts, 0);
  sink.queued = 31'751;  // at the limit it still queues
  // At 31,751 the put goes through. The 34,699 bytes now queued are past priming, so playback
  // starts.
  q.feed(sink, kField.data(), 737, false);
  EXPECT_EQ(q.drops(), 1u);
  EXPECT_EQ(sink.puts, 1);
  EXPECT_TRUE(q.playing());

  sink.queued = 0;  // ran dry while playing
  // An empty queue while playing counts a reprime and pauses the sink. This feed's 2,948 bytes
  // begin the new priming.
  q.feed(sink, kField.data(), 737, false);
  EXPECT_EQ(q.reprimes(), 1u);
  EXPECT_TRUE(sink.paused);
  EXPECT_FALSE(q.playing());
  // Four more feeds make five fields, 14,740 bytes, still short of 15,876. The sixth reaches
  // 17,688 and resumes.
  for (int i = 0; i < 4; ++i) q.feed(sink, kField.data(), 737, false);
  EXPECT_FALSE(q.playing());
  q.feed(sink, kField.data(), 737, false);
  EXPECT_TRUE(q.playing());
  EXPECT_FALSE(sink.paused);
  EXPECT_EQ(q.reprimes(), 1u);
}

TEST(HostQueue, RateTrimFollowsTheSmoothedLevel) {
  HostQueue q;
  FakeSink sink;
  sink.queued = 31'000;
  q.feed(sink, kField.data(), 737, false);  // primes at 33,948
  ASSERT_TRUE(q.playing());
  sink.queued = 31'751;
  // 31,751 + 2,948 = 34,699 queued bytes lift the level past 31,752, and the trim reads 1.005.
  q.feed(sink, kField.data(), 737, false);
  EXPECT_GE(q.level(), 31'752);
  EXPECT_DOUBLE_EQ(sink.ratio, 1.005);

  sink.afterPut = 0;  // the queue reads empty after every put: the level sinks to 0
  for (int i = 0; i < 3'000; ++i) {
    // Set to 100 before each feed, so the queue never reads dry and no reprime happens, while
    // every put leaves it at 0.
    sink.queued = 100;
    q.feed(sink, kField.data(), 737, false);
  }
  // After 3,000 fields of near-empty readings, the smoothed level has fallen far enough that the
  // trim reads 0.995.
  EXPECT_NEAR(sink.ratio, 0.995, 1e-9);
  EXPECT_TRUE(q.playing());
}

TEST(HostQueue, AFastForwardingReplayQueuesNothing) {
  HostQueue q;
  FakeSink sink;
  // The last argument is the fast-forward flag. With it set the field is not put at all, and
  // priming never starts.
  q.feed(sink, kField.data(), 737, true);
  EXPECT_EQ(sink.puts, 0);
  EXPECT_FALSE(q.playing());
}

// ---- The rate trim of the host stream ----

TEST(RateTrim, RatioOnePassesEveryFrameThrough) {
  RateTrim trim;
  std::vector<std::int16_t> in, out;
  for (int block = 0; block < 5; ++block) {
    std::vector<std::int16_t> frames;
    for (int i = 0; i < 737; ++i) {
      frames.push_back(static_cast<std::int16_t>(block * 1000 + i));
      frames.push_back(static_cast<std::int16_t>(-(block * 1000 + i)));
    }
    in.insert(in.end(), frames.begin(), frames.end());
    // At ratio 1.0 the converter must hand back each frame unchanged across block boundaries.
    trim.convert(frames.data(), 737, 1.0, out);
  }
  EXPECT_EQ(out, in);
}

TEST(RateTrim, TrimmedRatesChangeTheFrameCountAndStayOnTheWaveform) {
  for (const double ratio : {0.995, 1.005}) {
    SCOPED_TRACE(ratio);
    RateTrim trim;
    std::vector<std::int16_t> out;
    std::uint64_t inFrames = 0;
    for (int block = 0; block < 600; ++block) {
      std::vector<std::int16_t> frames;
      for (int i = 0; i < 737; ++i, ++inFrames) {
        const auto v = static_cast<std::int16_t>(inFrames % 20'000);  // a slow ramp
        frames.push_back(v);
        frames.push_back(static_cast<std::int16_t>(-v));
      }
      trim.convert(frames.data(), 737, ratio, out);
    }
    // 600 blocks × 737 = 442,200 input frames give 442,200 / 0.995 ≈ 444,422 output frames, or
    // 442,200 / 1.005 = 440,000.
    const double want = static_cast<double>(inFrames) / ratio;
    EXPECT_NEAR(static_cast<double>(out.size() / 2), want, 1.0);
    // Output frame k lies at input position k x ratio on the ramp.
    for (std::size_t k = 0; k < 15'000; k += 7) {
      const double pos = static_cast<double>(k) * ratio;
      if (std::fmod(pos, 20'000.0) > 19'990) continue;  // the ramp's wrap
      ASSERT_NEAR(out[2 * k], std::fmod(pos, 20'000.0), 1.0) << k;
      // The right channel was the negated left, so it must stay exactly negated.
      ASSERT_EQ(out[2 * k + 1], -out[2 * k]) << k;
    }
  }
}

// ---- SDL's dummy audio driver ----

class HostOutput : public SpuAudioRun {
 protected:
  // SDL reads the audio driver from this variable, so the dummy driver is chosen before the
  // fixture starts.
  void SetUp() override {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    SpuAudioRun::SetUp();
  }
  void TearDown() override {
    // Set back to dummy after teardown, so a test that names another driver does not leave it for
    // the next test.
    SpuAudioRun::TearDown();
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  }
  // Sets or clears the runtime value of VARNELT_NOAUDIO.
  void noAudio(bool on) {
    ostrel::cvar::VarBase* v = ostrel::cvar::find("VARNELT_NOAUDIO");
    ASSERT_NE(v, nullptr);
    if (on) {
      ASSERT_TRUE(v->apply("1", ostrel::cvar::Layer::runtime));
    } else {
      v->clear(ostrel::cvar::Layer::runtime);
    }
  }
  // Moves the clock on by one NTSC field per frame(), continuing this fixture's cadence across
  // calls.
  void run(SpuAudio& audio, int fields) {
    for (int i = 0; i < fields; ++i) {
      machine->ticks += clock.next(SpuFieldCadence::kNtsc).clocks;
      audio.frame();
    }
  }
  SpuFieldCadence clock;
};

TEST_F(HostOutput, StreamOpensPausedQueuesAndClears) {
  HostAudioOutput::Stream stream;
  // Before open, the stream reports -1 queued bytes and a ratio of 1.0.
  EXPECT_EQ(stream.queuedBytes(), -1);
  EXPECT_EQ(stream.consumptionRatio(), 1.0);
  ASSERT_TRUE(stream.open(44'100));
  // Opening again at the same rate succeeds. A different rate reopens the stream at that rate.
  EXPECT_TRUE(stream.open(44'100));
  EXPECT_EQ(stream.rate(), 44'100);
  ASSERT_TRUE(stream.open(48'000));
  EXPECT_EQ(stream.rate(), 48'000);
  stream.put(kField.data(), 737);  // paused: nothing drains
  EXPECT_EQ(stream.queuedBytes(), 737 * 4);
  stream.clear();
  EXPECT_EQ(stream.queuedBytes(), 0);
  stream.close();
  EXPECT_FALSE(stream.isOpen());
}

TEST_F(HostOutput, AClaimedSessionPrimesThenPlays) {
  SpuAudio audio(audioMachine());
  psx::test::LogCapture log;
  // Claiming the host output is what lets init open the stream.
  audio.output().setClaimed(true);
  audio.init();
  EXPECT_EQ(audio.hostState(), 1);
  ASSERT_TRUE(audio.stream().isOpen());
  keyOnSquareWave();
  run(audio, 5);
  EXPECT_FALSE(audio.queue().playing());
  // Still priming after five fields, with more than 11,784 bytes already queued.
  EXPECT_GT(audio.stream().queuedBytes(), 4 * 2'948 - 8);
  run(audio, 1);
  EXPECT_TRUE(audio.queue().playing());
  run(audio, 120);
  EXPECT_EQ(audio.hostState(), 1);
  // Logs the queue statistics line checked below.
  audio.reportQueue();
  bool claimed = false, report = false;
  for (const auto& e : log.entries()) {
    claimed |= e.text.find("host output claimed by this session") != std::string::npos;
    report |= e.text.find("audio: reprimes=") != std::string::npos;
  }
  EXPECT_TRUE(claimed);
  EXPECT_TRUE(report);
}

TEST_F(HostOutput, AHiddenWindowDefersTheOutputUntilItShows) {
  shown = false;
  SpuAudio audio(audioMachine());
  audio.output().setClaimed(true);
  audio.init();
  EXPECT_EQ(audio.hostState(), 1);
  // With the window hidden, init leaves the stream closed even though the output is claimed. The
  // first frame() after shown turns true opens it.
  EXPECT_FALSE(audio.stream().isOpen());
  run(audio, 3);
  EXPECT_FALSE(audio.stream().isOpen());
  shown = true;
  run(audio, 1);
  EXPECT_TRUE(audio.stream().isOpen());
  EXPECT_EQ(audio.hostState(), 1);
}

TEST_F(HostOutput, RefusedOrFailedOutputLeavesOnlyTheCapture) {
  {
    SCOPED_TRACE("VARNELT_NOAUDIO");
    // The setting is cleared before the checks, so later blocks and tests are not refused.
    noAudio(true);
    SpuAudio audio(audioMachine());
    audio.output().setClaimed(true);
    audio.init();
    run(audio, 2);
    noAudio(false);
    // -1 marks host output given up. The unclaimed session below keeps 1 without opening a stream.
    EXPECT_EQ(audio.hostState(), -1);
    EXPECT_FALSE(audio.stream().isOpen());
  }
  {
    SCOPED_TRACE("not claimed");
    SpuAudio audio(audioMachine());
    audio.init();
    run(audio, 2);
    EXPECT_EQ(audio.hostState(), 1);
    EXPECT_FALSE(audio.stream().isOpen());
  }
  {
    SCOPED_TRACE("no such driver");
    ::setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    psx::test::LogCapture log;
    SpuAudio audio(audioMachine());
    audio.output().setClaimed(true);
    audio.init();
    run(audio, 2);
    EXPECT_EQ(audio.hostState(), -1);
    EXPECT_FALSE(audio.stream().isOpen());
    bool disabled = false;
    for (const auto& e : log.entries()) disabled |= e.text.find("; audio disabled") != std::string::npos;
    EXPECT_TRUE(disabled);
    EXPECT_EQ(audio.lastField().frames, 737u);  // the emulation goes on
  }
}

}  // namespace
}  // namespace psx::audio::test

// The demo's movie is heard in the program: its file interleaves XA audio sectors
// of a tone with the video, the drive streams them through the XA path into the
// sound chip's CD input, and the program's WAV capture holds what the host plays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/game/program_launch.h"
#include "tools/movie_encoder.h"

namespace {

using tvl::test::Outcome;
using tvl::test::Program;

constexpr double kRate = 44'100;
constexpr std::size_t kWindow = 1024;

// The left channel of a 16-bit stereo capture at 44,100 Hz.
std::vector<double> leftChannel(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  std::vector<double> out;
  for (std::size_t at = 44; at + 4 <= bytes.size(); at += 4) {
    const auto lo = static_cast<std::uint8_t>(bytes[at]), hi = static_cast<std::uint8_t>(bytes[at + 1]);
    out.push_back(static_cast<std::int16_t>(lo | hi << 8));
  }
  return out;
}

// The amplitude of frequency `hz` in samples [from, to) under a Hann window.
double amplitude(const std::vector<double>& s, std::size_t from, std::size_t to, double hz) {
  const double pi = std::acos(-1.0), w = 2 * pi * hz / kRate;
  double re = 0, im = 0, sum = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double hann = 0.5 - 0.5 * std::cos(2 * pi * static_cast<double>(i - from) / static_cast<double>(to - from));
    re += hann * s[i] * std::cos(w * static_cast<double>(i));
    im += hann * s[i] * std::sin(w * static_cast<double>(i));
    sum += hann;
  }
  return 2 * std::hypot(re, im) / sum;
}

double rms(const std::vector<double>& s, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += s[i] * s[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

// The tunes the movie must silence: the XA music's arpeggio and bass, the sound
// chip's melody.
constexpr double kTuneHz[] = {523.25, 659.26, 783.99, 1046.5, 130.81, 174.61, 196.0, 587.3, 698.5, 880.0};

// Start held from the first field plays the movie at field 24. Expected figures, by
// the hardware's rules:
// - Pitch: the tone is 27 samples a period at 37,800 Hz, 1,400 Hz. The XA stream
//   resamples to 44,100 Hz with a step trimmed by (fill - 4,096) / 65,536 x 0.06; a
//   sector every 16 keeps the fill between one and two sectors (4,032 to 8,064
//   frames) once primed, so the pitch lies within -0.01 % and +0.37 %:
//   1,393 to 1,407 Hz holds it with room for counting.
// - Level: peak 7,000, coded 4-bit with step 1,024 (a round-off of at most 512 a
//   sample, about 300 RMS); CD volume 0x7FFF and main volume 0x3FFF (x 2) scale by
//   0.99994; linear interpolation between 37,800 Hz samples loses at most 0.7 % at
//   1,400 Hz. RMS x sqrt 2 is within 6,900 to 7,030; 3 % either way bounds it.
// - The filter names the movie's channel and the drive reads only the movie: no
//   note of the XA music (nor of the sound chip's melody, keyed off meanwhile) is in
//   the tone, where any of them would stand at thousands.
// - The tone starts once the second audio sector primes the stream (about 0.11 s
//   after the read began) and stops when the movie ends (0.42 s): some 0.3 s.
TEST_F(Program, TheMoviesToneIsHeardAndTheMusicResumesAfterIt) {
  const std::string wav = (dir.path() / "movie.wav").string();
  const Outcome r = launch({}, {{"VARNELT_DISC", TVL_DEMO_DISC},
                                {"VARNELT_NATIVE_FRAMES", "80"},
                                {"VARNELT_FORCE_HOLD", "FFF7"},
                                {"VARNELT_WAV", wav}});
  ASSERT_TRUE(r.result.exited) << r.log;
  ASSERT_EQ(r.result.status, 0) << r.log;
  ASSERT_TRUE(r.says("[fmv] movie started: 4 field(s) a frame")) << r.log;
  const std::vector<double> s = leftChannel(wav);
  ASSERT_GT(s.size(), static_cast<std::size_t>(kRate)) << r.log;

  // Windows where the tone carries nearly all the sound.
  const double level = movie_encoder::kToneLevel;
  std::vector<bool> tone;
  for (std::size_t at = 0; at + kWindow <= s.size(); at += kWindow) {
    const double a = amplitude(s, at, at + kWindow, movie_encoder::kToneHz);
    tone.push_back(a > 0.5 * level && rms(s, at, at + kWindow) * std::sqrt(2.0) < 1.2 * a);
  }
  const auto first = std::find(tone.begin(), tone.end(), true);
  ASSERT_NE(first, tone.end()) << "no window holds the movie's tone";
  const auto end = std::find(first, tone.end(), false);
  EXPECT_EQ(std::count(end, tone.end(), true), 0) << "the tone plays once";
  const double seconds = static_cast<double>(end - first) * kWindow / kRate;
  EXPECT_GE(seconds, 0.2);
  EXPECT_LE(seconds, 0.45);

  // The tone's inside: one window in from either edge.
  const std::size_t from = static_cast<std::size_t>(first - tone.begin() + 1) * kWindow;
  const std::size_t to = static_cast<std::size_t>(end - tone.begin() - 1) * kWindow;
  ASSERT_GT(to, from + 4 * kWindow);
  double rise0 = -1, rise1 = -1;
  int rises = 0;
  for (std::size_t i = from; i + 1 < to; ++i) {
    if (s[i] < 0 && s[i + 1] >= 0) {
      const double t = static_cast<double>(i) + s[i] / (s[i] - s[i + 1]);
      if (rise0 < 0) rise0 = t;
      rise1 = t;
      ++rises;
    }
  }
  const double hz = (rises - 1) / (rise1 - rise0) * kRate;
  EXPECT_GE(hz, 1393.0);
  EXPECT_LE(hz, 1407.0);
  const double peak = rms(s, from, to) * std::sqrt(2.0);
  EXPECT_GE(peak, 0.97 * level);
  EXPECT_LE(peak, 1.03 * level);
  for (const double hz2 : kTuneHz) EXPECT_LT(amplitude(s, from, to, hz2), 0.01 * level) << hz2 << " Hz";

  // After the movie the XA music plays again from its start (bass 130.81 Hz at
  // 6,000, arpeggio 523.25 Hz at up to 9,000).
  const std::size_t after = static_cast<std::size_t>(end - tone.begin()) * kWindow + 8 * kWindow;
  ASSERT_LE(after + 4 * kWindow, s.size()) << "the capture ends too soon after the movie";
  EXPECT_GT(amplitude(s, after, after + 4 * kWindow, 130.81), 3000.0);
  EXPECT_LT(amplitude(s, after, after + 4 * kWindow, movie_encoder::kToneHz), 0.05 * level);
}

}  // namespace

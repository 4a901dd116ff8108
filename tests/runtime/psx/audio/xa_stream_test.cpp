/*
 * Tests XA ADPCM sector decoding and the XaStream that buffers decoded frames for the SPU.
 * decodeXaSector is compared against a direct floating-point evaluation of the filter formula on
 * random sectors in five codings, with history carried across sectors. The stream tests cover
 * several behaviours through the ring's write index and fractional read position. These are the
 * static sample-pull binding, priming, a resampling step trimmed by fill level, overflow that
 * drops the oldest frames, and 64-bit positions. Clip tests drive play and decodeNextSector
 * through a controller or a sector reader. Routing tests run real controller commands over
 * interleaved data and audio sectors and check what reaches the guest and what reaches the ring.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "runtime/psx/audio/xa_stream.h"
#include "tests/runtime/psx/cd/cdrom_test_support.h"

namespace {

using cdtest::Bytes;
using psx::audio::XaHistory;
using psx::audio::XaStream;

constexpr std::uint8_t kAudioSubmode = 0x64;  // real-time, form 2, audio

// An XA audio sector with random sound groups. Parameters use every filter and shift;
// `mismatch` makes some parameter copies differ from their parameter.
Bytes randomAudioSector(std::uint32_t lba, std::uint8_t coding, std::uint32_t seed, bool mismatch,
                        std::uint8_t file = 1, std::uint8_t channel = 0) {
  // The coding byte sits at offset 19, where referenceDecode reads it. The 18 sound groups of 128
  // bytes each start at byte 24.
  Bytes s = cdtest::rawSector(lba, file, channel, kAudioSubmode, coding);
  std::mt19937 rng(seed);
  for (int g = 0; g < 18; ++g) {
    std::uint8_t* group = s.data() + 24 + g * 128;
    // Every group byte is randomised first; the loop below then overwrites the 16 parameter bytes
    // at the group's head.
    for (int i = 0; i < 128; ++i) group[i] = std::uint8_t(rng());
    for (int k = 0; k < 4; ++k) {
      // Units 0–3 keep their parameters in bytes 0–3 with copies in 4–7; units 4–7 use bytes 8–11
      // with copies in 12–15.
      for (int half : {0, 8}) {
        // Filter 0–5 goes in the high nibble and shift 0–12 in the low nibble.
        const std::uint8_t param = std::uint8_t((rng() % 6) << 4 | (rng() % 13));
        group[half + k] = param;
        // With mismatch set, about one copy in five has its lowest shift bit flipped.
        group[half + k + 4] = (mismatch && rng() % 5 == 0) ? std::uint8_t(param ^ 0x01) : param;
      }
    }
  }
  return s;
}

// The decoding formula evaluated directly, one channel's units at a time, with floor
// division in place of shifts.
std::vector<std::int16_t> referenceDecode(const Bytes& s, XaHistory& history) {
  const std::uint8_t coding = s[19];
  const bool stereo = coding & 1, eight = coding & 0x10;
  // Each unit holds 28 samples. 8-bit coding packs 4 units per group, so 18 × 4 × 28 = 2,016
  // samples; 4-bit coding packs 8 units, giving 4,032.
  const int units = eight ? 4 : 8;
  // Rows past the fifth are zero-initialised, so filter 5 from randomAudioSector predicts nothing
  // here.
  const double weights[16][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};
  std::vector<std::vector<std::int16_t>> channels(2);
  for (int g = 0; g < 18; ++g) {
    const std::uint8_t* group = s.data() + 24 + g * 128;
    for (int u = 0; u < units; ++u) {
      const int paramAt = u < 4 ? u : u + 4;
      const int f = group[paramAt] >> 4, shift = group[paramAt] & 15;
      // A unit whose parameter and copy disagree outputs zeros but still runs through the filter
      // below.
      const bool silent = group[paramAt] != group[paramAt + 4];
      // In stereo, even units feed the left channel and odd units the right.
      const int ch = stereo ? (u & 1) : 0;
      auto& h = history.channel[std::size_t(ch)];
      for (int j = 0; j < 28; ++j) {
        int value;  // the sample as a signed byte
        if (eight) {
          value = std::int8_t(group[16 + 4 * j + u]);
        } else {
          // Two 4-bit units share a byte: the even unit takes the low nibble and the odd unit the
          // high nibble.
          const int nibble = (group[16 + 4 * j + u / 2] >> (u % 2 ? 4 : 0)) & 15;
          // Scaling the sign-extended nibble by 16 puts both widths on a signed-byte scale: nibble
          // 9 becomes (9 − 16) × 16 = −112.
          value = nibble >= 8 ? (nibble - 16) * 16 : nibble * 16;
        }
        // floor(value × 256 / 2^shift) matches an arithmetic (value << 8) >> shift. For example,
        // nibble 7 gives 112 × 256 = 28,672 at shift 0. The prediction is likewise floored after
        // dividing by 64.
        const double raw = std::floor(value * 256.0 / std::pow(2.0, shift)) +
                           std::floor((weights[f][0] * h[0] + weights[f][1] * h[1]) / 64.0);
        const auto out = std::int16_t(std::clamp(raw, -32768.0, 32767.0));
        // History takes the clamped value even when the unit is silent, so the next unit predicts
        // from what was decoded rather than from the zeros output.
        h[1] = h[0];
        h[0] = out;
        channels[std::size_t(ch)].push_back(silent ? std::int16_t(0) : out);
      }
    }
  }
  std::vector<std::int16_t> frames;
  for (std::size_t i = 0; i < channels[0].size(); ++i) {
    frames.push_back(channels[0][i]);
    // A mono channel is duplicated into both slots of each frame.
    frames.push_back(stereo ? channels[1][i] : channels[0][i]);
  }
  return frames;
}

struct Format {
  std::uint8_t coding;
  std::uint32_t rate;
  std::uint32_t frames;
};
// 4-bit mono gives 4,032 frames. Stereo halves that to 2,016, and 8-bit halves it again; the 0x04
// bit selects 18,900 Hz.
constexpr Format kFormats[] = {
    {0x00, 37'800, 4'032},  // 4-bit mono
    {0x01, 37'800, 2'016},  // 4-bit stereo
    {0x14, 18'900, 2'016},  // 8-bit mono, half rate
    {0x11, 37'800, 1'008},  // 8-bit stereo
    {0x05, 18'900, 2'016},  // 4-bit stereo, half rate
};

TEST(XaDecode, MatchesADirectEvaluationOfTheFormula) {
  for (const Format& f : kFormats) {
    SCOPED_TRACE(testing::Message() << "coding " << int(f.coding));
    XaHistory ours, theirs;
    for (std::uint32_t n = 0; n < 3; ++n) {  // history carries across sectors
      const Bytes s = randomAudioSector(1000 + n, f.coding, 77 * n + f.coding, true);
      // The 0x5555 fill marks slots the decoder did not write; only the first frames × 2 are
      // compared.
      std::vector<std::int16_t> out(psx::audio::kXaMaxFramesPerSector * 2, 0x5555);
      const auto got = psx::audio::decodeXaSector(s.data(), out.data(), ours);
      EXPECT_EQ(got.sampleRate, f.rate);
      ASSERT_EQ(got.frames, f.frames);
      const auto expected = referenceDecode(s, theirs);
      ASSERT_EQ(expected.size(), f.frames * 2);
      EXPECT_EQ(std::vector<std::int16_t>(out.begin(), out.begin() + f.frames * 2), expected);
      // Both histories must agree after each sector, because the next sector's prediction starts
      // from them.
      EXPECT_EQ(ours.channel, theirs.channel);
      // xaSectorFormat must report the same rate and frame count from the header alone, without
      // decoding.
      const auto format = psx::audio::xaSectorFormat(s.data());
      EXPECT_EQ(format.frames, f.frames);
      EXPECT_EQ(format.sampleRate, f.rate);
    }
  }
}

TEST(XaDecode, AUnitWithDifferingParameterCopiesIsSilentButAdvancesHistory) {
  Bytes s = cdtest::rawSector(0, 1, 0, kAudioSubmode, 0x00);
  std::uint8_t* group = s.data() + 24;
  std::fill(group, group + 128, 0);
  group[0] = 0x00;  // unit 0: filter 0, shift 0
  group[4] = 0x01;  // its copy differs
  group[1] = 0x10;  // unit 1: filter 1, copy matches, zero data: only the prediction
  group[5] = 0x10;
  // Byte 16 + 4j holds unit 0 in its low nibble (7 → 112 × 256 = 28,672) and unit 1 in its high
  // nibble (0).
  for (int j = 0; j < 28; ++j) group[16 + 4 * j] = 0x07;  // unit 0 samples: 7 << 12
  std::vector<std::int16_t> out(psx::audio::kXaMaxFramesPerSector * 2);
  XaHistory h;
  psx::audio::decodeXaSector(s.data(), out.data(), h);
  // In 4-bit mono, unit 0 fills frames 0–27 and unit 1 fills frames 28–55, so out[56] is frame
  // 28's left sample.
  for (int j = 0; j < 28; ++j) ASSERT_EQ(out[std::size_t(2 * j)], 0) << j;
  // Unit 1 predicts from unit 0's hidden last sample 28,672: (60 × 28,672) >> 6 = 26,880.
  EXPECT_EQ(out[56], 26'880);
  EXPECT_EQ(out[57], 26'880) << "mono goes to both channels";
}

// ---- The stream ----

// Mode and head position as a Setmode and Setloc would leave them.
void CdcStateFor(psx::cd::CdController& cdc, std::uint8_t mode, std::uint32_t lba) {
  psx::cd::CdcState st = cdc.state();
  st.mode = mode;
  st.position = lba;
  st.target = lba;
  cdc.restoreState(st);
}

// Binds the stream into the controller and the controller into the stream, so sectors the drive
// reads can reach the ring.
struct StreamRig {
  cdtest::Rig rig;
  XaStream xa;
  StreamRig() {
    rig.cdc.bindXaStream(&xa);
    xa.wire(nullptr, &rig.cdc);
  }
};

// Decodes a sector with a fresh history and trims the output to the frames it reports.
std::vector<std::int16_t> decoded(const Bytes& s) {
  std::vector<std::int16_t> out(psx::audio::kXaMaxFramesPerSector * 2);
  XaHistory h;
  const auto f = psx::audio::decodeXaSector(s.data(), out.data(), h);
  out.resize(f.frames * 2);
  return out;
}

TEST(XaStreamPull, WithoutABoundStreamTheSpuHearsSilence) {
  XaStream xa;
  xa.bindSamplePull();
  EXPECT_EQ(XaStream::boundStream(), &xa);
  xa.releaseSamplePull();
  EXPECT_EQ(XaStream::boundStream(), nullptr);
  {
    XaStream other;
    other.bindSamplePull();
  }
  // Destroying a stream that is still bound must clear the static binding.
  EXPECT_EQ(XaStream::boundStream(), nullptr) << "a destroyed stream is never left bound";
}

TEST(XaStreamPull, AFedStreamPrimesThenTrimsItsStepBySignedFill) {
  const Bytes s0 = randomAudioSector(0, 0x00, 5, false);
  const Bytes s1 = randomAudioSector(1, 0x00, 6, false);
  XaHistory h;
  std::vector<std::int16_t> frames(2 * 2 * psx::audio::kXaMaxFramesPerSector);
  psx::audio::decodeXaSector(s0.data(), frames.data(), h);
  psx::audio::decodeXaSector(s1.data(), frames.data() + 2 * psx::audio::kXaMaxFramesPerSector, h);
  struct Case {
    std::int64_t fill;
    std::uint32_t silentPulls;
  };
  // The number of silent pulls for a fill of 3,000 is pinned exactly; a fill of 4,096 plays from
  // the first pull.
  for (const Case& c : {Case{3'000, 4'778}, Case{4'096, 0}}) {
    SCOPED_TRACE(c.fill);
    XaStream xa;
    xa.pushAudioSector(s0.data(), 0);
    xa.pushAudioSector(s1.data(), 1);
    // With both sectors pushed, the write index is 8,064, so a read position of 8,064 − fill
    // leaves that many frames waiting: a fill of 3,000 reads from 5,064.
    const double start = 8'064.0 - double(c.fill);
    xa.restorePositions(8'064, start);
    std::int32_t out[2];
    for (std::uint32_t i = 0; i < c.silentPulls; ++i) {
      xa.pullSample(out);
      ASSERT_EQ(out[0], 0);
      ASSERT_FALSE(xa.primed());
    }
    // While unprimed, pulls output 0 and leave the read position where it was.
    EXPECT_EQ(xa.readPosition(), start);
    xa.pullSample(out);
    EXPECT_TRUE(xa.primed());
    EXPECT_EQ(out[0], frames[std::size_t(start) * 2]);
    // Below 4,096 frames the ring drains slower than nominal, never at a wrapped step.
    const double step = (1.0 + double(c.fill - 4'096) / 65'536.0 * 0.06) * 37'800.0 / 44'100.0;
    EXPECT_NEAR(xa.readPosition() - start, step, 1e-9);
    if (c.fill < 4'096) {
      EXPECT_LT(step, 37'800.0 / 44'100.0);
    }
    // The next pull interpolates between the two frames around the read position.
    const double pos = xa.readPosition();
    const auto i = std::size_t(pos);
    const double frac = pos - std::floor(pos);
    xa.pullSample(out);
    // The output is linear interpolation between frames i and i + 1 at the fractional position,
    // rounded to nearest.
    EXPECT_EQ(out[0], std::lround(frames[2 * i] + (frames[2 * i + 2] - frames[2 * i]) * frac));
  }
}

TEST(XaStreamPull, OverflowKeepsTheNewestFramesIntact) {
  XaStream xa;
  std::vector<Bytes> sectors;
  for (std::uint32_t n = 0; n < 17; ++n) {
    sectors.push_back(randomAudioSector(n, 0x00, 900 + n, false));
    xa.pushAudioSector(sectors.back().data(), n);
  }
  // 17 sectors of 4,032 frames overflow the ring once.
  EXPECT_EQ(xa.overflows(), 1u);
  // Before the 17th push 64,512 frames waited; 61,504 of them are kept.
  EXPECT_EQ(xa.readPosition(), 64'512.0 - 61'504.0);
  // After the push the fill is 65,536. Keeping that many means dropping the oldest 3,008 frames,
  // so reading resumes at frame 3,008.
  EXPECT_EQ(xa.fill(), 61'504 + 4'032);
  // Frame 3,008 (sector 0, frame 3,008) must still be there, unharmed by the 17th sector.
  // Decode the run with one history to know the frames.
  XaHistory h;
  std::vector<std::int16_t> all;
  for (const Bytes& s : sectors) {
    std::vector<std::int16_t> out(psx::audio::kXaMaxFramesPerSector * 2);
    const auto f = psx::audio::decodeXaSector(s.data(), out.data(), h);
    all.insert(all.end(), out.begin(), out.begin() + f.frames * 2);
  }
  std::int32_t out[2];
  xa.pullSample(out);  // fill is above the priming level: plays at once
  EXPECT_EQ(out[0], all[3'008 * 2]);
  EXPECT_EQ(out[1], all[3'008 * 2 + 1]);
}

TEST(XaStreamPull, PositionsDoNotWrapInALongSession) {
  const Bytes s = randomAudioSector(0, 0x00, 3, false);
  XaStream xa;
  xa.pushAudioSector(s.data(), 0);  // fed, frames at ring slots 0..4,031
  const std::uint64_t far = (std::uint64_t(1) << 32) * 3;  // ring slot 0 again
  xa.restorePositions(far + 4'032, double(far));
  EXPECT_EQ(xa.fill(), 4'032);
  // Pushing another 4,032 frames moves the 64-bit write index past 2^32 × 3 without wrapping.
  xa.pushAudioSector(s.data(), 1);
  EXPECT_EQ(xa.writeIndex(), far + 8'064);
  EXPECT_EQ(xa.fill(), 8'064);
  std::int32_t out[2];
  xa.pullSample(out);
  // A single pull advances the read position by less than one frame.
  EXPECT_GT(xa.readPosition(), double(far));
  EXPECT_LT(xa.readPosition(), double(far) + 1.0);
}

TEST(XaStreamClip, ALoopingClipReturnsToItsStartWithAFreshHistory) {
  for (bool loop : {true, false}) {
    SCOPED_TRACE(loop ? "loop" : "once");
    StreamRig r;
    // Sectors 200–202 are channel 2 and form the clip; sector 203 is channel 3 and must never be
    // decoded.
    for (std::uint32_t l = 200; l < 203; ++l) r.rig.disc.sectors[l] = randomAudioSector(l, 0x00, l, false, 1, 2);
    r.rig.disc.sectors[203] = randomAudioSector(203, 0x00, 9, false, 1, 3);
    r.xa.play(2, 200, 202, loop);
    // Up to four decodes: a one-shot clip stops after three, and a loop decodes sector 200 again
    // as its fourth.
    for (int n = 0; n < 4; ++n) {
      if (r.xa.decodeNextSector() == 0) break;
    }
    if (!loop) {
      EXPECT_EQ(r.xa.decodedSectors(), 3u);
      EXPECT_FALSE(r.xa.isActive());
      continue;
    }
    EXPECT_EQ(r.xa.decodedSectors(), 4u);
    EXPECT_EQ(r.xa.lba(), 201u) << "back at the start, then one sector on";
    EXPECT_TRUE(r.xa.isLooping());
    // With the history cleared, the fourth decode repeats the first exactly.
    const auto fresh = decoded(r.rig.disc.sectors[200]);
    // Moving the read position to 3 × 4,032 = 12,096 makes the pulls read the fourth decode's
    // frames, which must equal sector 200 decoded with a fresh history.
    r.xa.restorePositions(r.xa.writeIndex(), double(3 * 4'032));
    std::int32_t out[2];
    for (std::size_t i = 0; i < 8; ++i) {
      const double pos = r.xa.readPosition();
      const auto at = std::size_t(pos) - 3 * 4'032;
      const double frac = pos - std::floor(pos);
      r.xa.pullSample(out);
      ASSERT_EQ(out[0], std::lround(fresh[2 * at] + (fresh[2 * at + 2] - fresh[2 * at]) * frac)) << i;
    }
  }
}

TEST(XaStreamClip, AStandAloneStreamPlaysAClipThroughItsOwnReader) {
  cdtest::FakeDisc disc;
  // Coding 0x04 is 4-bit mono at 18,900 Hz. Sector 12 is on channel 5, so only channel-4 sectors
  // qualify.
  for (std::uint32_t l = 10; l < 14; ++l) disc.sectors[l] = randomAudioSector(l, 0x04, l, false, 1, l == 12 ? 5 : 4);
  // Byte 18 holds the submode, and 0x08 marks a data sector.
  disc.sectors[11][18] = 0x08;  // a data sector inside the clip is skipped
  XaStream xa;
  xa.setSectorReader([&](std::uint32_t lba, std::uint8_t* out, std::size_t n) { return disc.read(lba, out, n); });
  xa.play(4, 10, 20, false);
  std::int32_t out[2];
  std::uint32_t pulls = 0;
  // Pulling drives the reader; the cap keeps the loop from running forever if the clip never ends.
  while (xa.isActive() && pulls < 100'000) {
    xa.pullSample(out);
    ++pulls;
  }
  EXPECT_FALSE(xa.isActive()) << "the read past the image ends the clip";
  EXPECT_EQ(xa.decodedSectors(), 2u) << "sectors 10 and 13 are channel 4 audio";
  EXPECT_EQ(xa.sectorRate(), 18'900u);
  // Two half-rate sectors of 4,032 frames at 18,900 Hz: about 2 × 4,032 × 44,100 / 18,900 pulls.
  EXPECT_NEAR(double(pulls), 2 * 4'032 * 44'100.0 / 18'900.0, 4.0);
}

TEST(XaStreamClip, StartFollowsTheControllerMode) {
  StreamRig r;
  r.xa.start();
  EXPECT_FALSE(r.xa.isActive()) << "XA-ADPCM off: a data read";
  // Mode bit 0x40 enables XA-ADPCM, so start now begins streaming.
  r.rig.cdc.setMode(0x40);
  r.xa.start();
  EXPECT_TRUE(r.xa.isActive());
  r.rig.cdc.setMode(0x00);
  EXPECT_FALSE(r.xa.isActive()) << "clearing XA-ADPCM stops the stream";
}

// ---- Routing of an interleaved stream ----

TEST(XaRouting, InterleavedAudioGoesToTheRingAndDataToTheGuest) {
  using psx::cd::CdController;
  StreamRig r;
  auto& rig = r.rig;
  // Data, audio of channel 0 (kept), audio of channel 1 (filtered out), twice, then data.
  const std::uint32_t first = 300;
  // D is a data sector, a is channel-0 audio that passes the filter, and b is channel-1 audio that
  // the filter drops.
  const std::string kinds = "DabDabD";
  for (std::uint32_t i = 0; i < kinds.size(); ++i) {
    const std::uint32_t lba = first + i;
    if (kinds[i] == 'D') rig.disc.sectors[lba] = cdtest::rawSector(lba, 1, 0, 0x08, 0);
    if (kinds[i] != 'D') rig.disc.sectors[lba] = randomAudioSector(lba, 0x00, lba, false, 1, kinds[i] == 'a' ? 0 : 1);
  }
  std::uint64_t t = 0;
  auto runCommand = [&](std::uint8_t cmd, std::initializer_list<std::uint8_t> params) {
    rig.clock.now = t;
    rig.command(cmd, params);
    // Each command's time is the command delay plus a delay per parameter plus the execute delay.
    // Every command must end in INT3 and be acknowledged before the next.
    t += CdController::kCommandDelay + params.size() * CdController::kParameterDelay + CdController::kExecuteDelay;
    rig.at(t);
    EXPECT_EQ(rig.irqType(), 3) << "cmd " << int(cmd);
    rig.ack();
  };
  runCommand(0x0D, {1, 0});     // Setfilter file 1, channel 0
  runCommand(0x0E, {0xC8});     // Setmode: double speed, XA-ADPCM, filter
  runCommand(0x02, {0x00, 0x06, 0x00});  // Setloc 00:06:00 = LBA 300
  runCommand(0x1B, {});         // ReadS
  const std::uint64_t exec = t;

  std::vector<std::uint32_t> dataSeen;
  for (std::uint32_t k = 1; k <= kinds.size(); ++k) {
    // Sector k is due k double-speed sector periods after ReadS; nothing may be announced a tick
    // earlier.
    const std::uint64_t due = exec + k * CdController::kSectorTicksDouble;
    EXPECT_FALSE(rig.at(due - 1));
    const bool announced = rig.at(due);
    const char kind = kinds[k - 1];
    // Only data sectors raise INT1; audio sectors are routed away from the guest without an
    // interrupt.
    ASSERT_EQ(announced, kind == 'D') << "sector " << first + k - 1;
    if (!announced) {
      EXPECT_EQ(rig.cdc.position(), first + k - 1) << "audio sectors move the head on";
      continue;
    }
    EXPECT_EQ(rig.irqType(), 1);
    // Status 0x22 carries the reading bit 0x20 and the 0x02 bit.
    EXPECT_EQ(rig.response(), cdtest::Bytes{0x22});
    rig.ack();
    const auto words = rig.take(512);
    const auto& raw = rig.disc.sectors[first + k - 1];
    // 512 words are 2,048 bytes read from offset 24 of the raw sector.
    EXPECT_EQ(words, cdtest::wordsOf(raw, 24, 512));
    EXPECT_EQ(rig.cdc.position(), first + k - 1);
    dataSeen.push_back(first + k - 1);
  }
  EXPECT_EQ(dataSeen, (std::vector<std::uint32_t>{300, 303, 306}));

  // Past the last sector the read ends with an INT1 without the reading bit.
  rig.at(exec + (kinds.size() + 1) * CdController::kSectorTicksDouble);
  EXPECT_EQ(rig.response(), cdtest::Bytes{0x02});

  // The channel-0 sectors, decoded in order with one history, and nothing else.
  EXPECT_EQ(r.xa.decodedSectors(), 2u);
  EXPECT_TRUE(r.xa.fedByDrive());
  XaHistory h;
  std::vector<std::int16_t> expect;
  for (std::uint32_t lba : {301u, 304u}) {
    std::vector<std::int16_t> out(psx::audio::kXaMaxFramesPerSector * 2);
    const auto f = psx::audio::decodeXaSector(rig.disc.sectors[lba].data(), out.data(), h);
    expect.insert(expect.end(), out.begin(), out.begin() + f.frames * 2);
  }
  // Two 4-bit mono sectors give 8,064 frames, so the write index must equal the expected frame
  // count.
  ASSERT_EQ(r.xa.writeIndex(), expect.size() / 2);
  std::int32_t out[2];
  r.xa.pullSample(out);  // 8,064 frames: no priming wait
  EXPECT_EQ(out[0], expect[0]);
  EXPECT_EQ(out[1], expect[1]);
}

TEST(XaRouting, AReadThatStartsOnAudioAnnouncesTheFirstDataSectorAfterIt) {
  using psx::cd::CdController;
  StreamRig r;
  auto& rig = r.rig;
  rig.disc.sectors[400] = randomAudioSector(400, 0x00, 1, false, 1, 0);
  rig.disc.sectors[401] = cdtest::rawSector(401, 1, 0, 0x08, 0);
  // Mode 0x40 enables XA-ADPCM without the double-speed bit, so sectors arrive at single-speed
  // spacing.
  CdcStateFor(rig.cdc, 0x40, 400);
  rig.cdc.startContinuousRead();
  // The audio sector at 400 is decoded silently while the status keeps the reading bit 0x20.
  EXPECT_FALSE(rig.at(CdController::kSectorTicksSingle));
  EXPECT_EQ(r.xa.decodedSectors(), 1u);
  EXPECT_EQ(rig.cdc.status() & 0x20, 0x20);
  // The data sector at 401 is the first one announced, with its 2,048 bytes from offset 24.
  EXPECT_TRUE(rig.at(2 * CdController::kSectorTicksSingle));
  EXPECT_EQ(rig.irqType(), 1);
  rig.ack();
  EXPECT_EQ(rig.take(512), cdtest::wordsOf(rig.disc.sectors[401], 24, 512));
  EXPECT_EQ(rig.cdc.position(), 401u);
}

}  // namespace

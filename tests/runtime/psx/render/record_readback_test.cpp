// Pictures out of the renderer: the presentation clip (fit, delays, the ring
// written as an animation that decodes back to its pictures), VRAM words, raw
// VRAM, VRAM rectangles and the window screenshot.
#include <SDL2/SDL_image.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/psx/render/present_clip.h"
#include "runtime/psx/render/readback.h"
#include "runtime/psx/render/render_state.h"
#include "tests/runtime/psx/render/render_support.h"

namespace psx::render {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::FakeOwner;
using testing::LogCapture;
using testing::RenderEnv;
using testing::ScopedSetting;

TEST(PresentClipFit, PicturesAreFittedAndCentred) {
  struct Case {
    std::int32_t w, h;
    ClipFit want;
  };
  const Case cases[] = {
      {1920, 1080, {0, 0, 640, 360}},
      {1440, 1080, {80, 0, 480, 360}},
      {640, 480, {80, 0, 480, 360}},
      {2560, 1080, {0, 45, 640, 270}},
      {360, 640, {219, 0, 202, 360}},
  };
  for (const Case& c : cases) {
    const ClipFit f = clipFit(c.w, c.h);
    EXPECT_EQ(f.x, c.want.x) << c.w << "x" << c.h;
    EXPECT_EQ(f.y, c.want.y) << c.w << "x" << c.h;
    EXPECT_EQ(f.width, c.want.width) << c.w << "x" << c.h;
    EXPECT_EQ(f.height, c.want.height) << c.w << "x" << c.h;
  }
}

TEST(PresentClipDelays, GapsInWholeMillisecondsBetweenOneAndAThousand) {
  const std::int64_t ms = 1'000'000;
  const std::vector<std::int64_t> times = {0, 2'500 * ms, 2'500 * ms + 400'000, 2'534 * ms + 900'000, 2'600 * ms};
  EXPECT_EQ(clipDelays(times), (std::vector<std::uint16_t>{1000, 1, 34, 65, 17}));
  EXPECT_EQ(clipDelays(std::vector<std::int64_t>{5}), (std::vector<std::uint16_t>{17}));
}

Bytes readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
std::uint32_t be32(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
void putBe32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void addChunk(Bytes& out, const std::string& type, const Bytes& data) {
  putBe32(out, static_cast<std::uint32_t>(data.size()));
  Bytes body(type.begin(), type.end());
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  putBe32(out, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

struct Frame {
  Bytes rgb;
  std::uint16_t delayNum = 0, delayDen = 0;
};

// Every frame of an animated PNG, each decoded as a still picture of its own.
std::vector<Frame> decodeFrames(const Bytes& file, int& w, int& h) {
  std::vector<Frame> frames;
  Bytes ihdr;
  std::size_t at = 8;
  while (at + 12 <= file.size()) {
    const std::uint32_t len = be32(&file[at]);
    const std::string type(file.begin() + static_cast<long>(at) + 4, file.begin() + static_cast<long>(at) + 8);
    const Bytes data(file.begin() + static_cast<long>(at) + 8, file.begin() + static_cast<long>(at + 8 + len));
    at += 12 + len;
    if (type == "IHDR") ihdr = data;
    if (type == "fcTL") frames.push_back({{}, be16(&data[20]), be16(&data[22])});
    if (type != "IDAT" && type != "fdAT") continue;
    Bytes still = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    addChunk(still, "IHDR", ihdr);
    addChunk(still, "IDAT", type == "IDAT" ? data : Bytes(data.begin() + 4, data.end()));
    addChunk(still, "IEND", {});
    SDL_Surface* raw = IMG_Load_RW(SDL_RWFromConstMem(still.data(), static_cast<int>(still.size())), 1);
    if (!raw) return {};
    SDL_Surface* s = SDL_ConvertSurfaceFormat(raw, SDL_PIXELFORMAT_RGB24, 0);
    SDL_FreeSurface(raw);
    w = s->w, h = s->h;
    Bytes& rgb = frames.back().rgb;
    for (int y = 0; y < s->h; ++y) {
      const auto* row = static_cast<const std::uint8_t*>(s->pixels) + y * s->pitch;
      rgb.insert(rgb.end(), row, row + s->w * 3);
    }
    SDL_FreeSurface(s);
  }
  return frames;
}

TEST(PresentClip, TheRingDecodesBackOldestFirst) {
  RenderEnv env;
  RenderDevice device;
  device.bringUp();
  const std::array<std::uint8_t, 3> colours[3] = {{200, 40, 10}, {10, 220, 30}, {30, 60, 250}};
  gfx::Texture* sources[3];
  const present::PixelSize sizes[3] = {{192, 108}, {144, 108}, {192, 108}};
  for (int i = 0; i < 3; ++i) {
    Bytes rgba;
    for (int p = 0; p < sizes[i].width * sizes[i].height; ++p) rgba.insert(rgba.end(), {colours[i][0], colours[i][1], colours[i][2], 255});
    sources[i] = device.makeFilledTexture(sizes[i], rgba.data());
  }
  const std::string path = (env.userData.path() / "clip.png").string();
  {
    PresentClip clip(device, true);
    EXPECT_FALSE(clip.write(path));  // nothing recorded yet
    EXPECT_FALSE(std::filesystem::exists(path));
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::vector<std::chrono::nanoseconds> at;
    for (int i = 0; i < 62; ++i) at.push_back(std::chrono::milliseconds(20) * i);
    at[61] = at[60] + std::chrono::milliseconds(2500);  // a pause before the last picture
    at[3] = at[2] + std::chrono::microseconds(400);     // two pictures in one millisecond
    gfx::CommandBuffer* commands = device.acquire();
    for (int i = 0; i < 62; ++i) clip.record(commands, sources[i % 3], sizes[i % 3], t0 + at[i]);
    ASSERT_TRUE(device.submit(commands, "clip test"));
    EXPECT_EQ(clip.count(), 60);
    ASSERT_TRUE(clip.write(path));
  }
  int w = 0, h = 0;
  const std::vector<Frame> frames = decodeFrames(readAll(path), w, h);
  ASSERT_EQ(frames.size(), 60u);
  ASSERT_EQ(w, 640);
  ASSERT_EQ(h, 360);
  auto pixel = [&](const Frame& f, int x, int y) {
    const std::uint8_t* p = &f.rgb[(std::size_t(y) * 640 + x) * 3];
    return std::array<std::uint8_t, 3>{p[0], p[1], p[2]};
  };
  const std::array<std::uint8_t, 3> black{0, 0, 0};
  for (int k = 0; k < 60; ++k) {
    const int recorded = k + 2;  // the two oldest pictures were overwritten
    const Frame& f = frames[static_cast<std::size_t>(k)];
    ASSERT_EQ(f.rgb.size(), std::size_t{640} * 360 * 3);
    EXPECT_EQ(pixel(f, 320, 180), colours[recorded % 3]) << "frame " << k;
    if (recorded % 3 == 1) {  // 4:3: 480 wide at x 80 between black bars
      EXPECT_EQ(pixel(f, 79, 180), black) << "frame " << k;
      EXPECT_EQ(pixel(f, 80, 180), colours[1]) << "frame " << k;
      EXPECT_EQ(pixel(f, 559, 10), colours[1]) << "frame " << k;
      EXPECT_EQ(pixel(f, 560, 10), black) << "frame " << k;
    } else {
      EXPECT_EQ(pixel(f, 0, 0), colours[recorded % 3]) << "frame " << k;
      EXPECT_EQ(pixel(f, 639, 359), colours[recorded % 3]) << "frame " << k;
    }
    // Recordings 2 and 3 came 0.4 ms apart, 3 and 4 39.6 ms, 60 and 61 2.5 s.
    const std::uint16_t want = k == 0 ? 1 : k == 1 ? 39 : k == 58 ? 1000 : k == 59 ? 17 : 20;
    EXPECT_EQ(f.delayNum, want) << "frame " << k;
    EXPECT_EQ(f.delayDen, 1000) << "frame " << k;
  }
  for (gfx::Texture*& t : sources) device.release(t);
  EXPECT_EQ(device.gpu().validationErrors(), 0u) << device.gpu().lastValidationError();
}

// A layer that held a full 16:9 picture and then takes a 4:3 one shows black bars
// beside it, not the earlier picture; a layer that keeps its fit keeps its bars.
TEST(PresentClip, BarsAreBlackWhenALayerChangesItsFit) {
  RenderEnv env;
  RenderDevice device;
  device.bringUp();
  const std::array<std::uint8_t, 4> wideColour{250, 200, 0, 255}, narrowColour{0, 90, 160, 255};
  const present::PixelSize wideSize{192, 108}, narrowSize{144, 108};
  Bytes wideRgba, narrowRgba;
  for (int p = 0; p < wideSize.width * wideSize.height; ++p) wideRgba.insert(wideRgba.end(), wideColour.begin(), wideColour.end());
  for (int p = 0; p < narrowSize.width * narrowSize.height; ++p) narrowRgba.insert(narrowRgba.end(), narrowColour.begin(), narrowColour.end());
  gfx::Texture* wide = device.makeFilledTexture(wideSize, wideRgba.data());
  gfx::Texture* narrow = device.makeFilledTexture(narrowSize, narrowRgba.data());
  const std::string path = (env.userData.path() / "clip.png").string();
  {
    PresentClip clip(device, true);
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    gfx::CommandBuffer* commands = device.acquire();
    // Every layer first takes the wide picture, then the narrow one twice over.
    for (int i = 0; i < 180; ++i) {
      clip.record(commands, i < 60 ? wide : narrow, i < 60 ? wideSize : narrowSize, t0 + std::chrono::milliseconds(20) * i);
    }
    ASSERT_TRUE(device.submit(commands, "clip test"));
    ASSERT_TRUE(clip.write(path));
  }
  int w = 0, h = 0;
  const std::vector<Frame> frames = decodeFrames(readAll(path), w, h);
  ASSERT_EQ(frames.size(), 60u);
  const std::array<std::uint8_t, 3> black{0, 0, 0}, narrowRgb{narrowColour[0], narrowColour[1], narrowColour[2]};
  for (std::size_t k = 0; k < frames.size(); ++k) {
    auto pixel = [&](int x, int y) {
      const std::uint8_t* p = &frames[k].rgb[(std::size_t(y) * 640 + x) * 3];
      return std::array<std::uint8_t, 3>{p[0], p[1], p[2]};
    };
    // 144 x 108 fits as 480 x 360 at x 80.
    EXPECT_EQ(pixel(0, 0), black) << "frame " << k;
    EXPECT_EQ(pixel(79, 180), black) << "frame " << k;
    EXPECT_EQ(pixel(80, 180), narrowRgb) << "frame " << k;
    EXPECT_EQ(pixel(559, 359), narrowRgb) << "frame " << k;
    EXPECT_EQ(pixel(560, 0), black) << "frame " << k;
    EXPECT_EQ(pixel(639, 359), black) << "frame " << k;
  }
  device.release(wide);
  device.release(narrow);
  EXPECT_EQ(device.gpu().validationErrors(), 0u) << device.gpu().lastValidationError();
}

// A busy machine's GPU (a software rasteriser) may take long over the read-back; the
// clip waits as the renderer's own read-backs do, a minute on the wall clock. Under a
// clock that moves 10 s at every look: a fence that signals at the fifth query (40 s
// in) still gives the clip; one that never signals gives it up at the look past a
// minute, with a warning, and leaves the renderer running.
TEST(PresentClip, ASlowReadBackKeepsTheClipAndOnlyAMinuteGivesItUp) {
  struct Case {
    int signalsAtQuery;  // 0: never
    bool written;
  };
  for (const Case c : {Case{5, true}, Case{0, false}}) {
    SCOPED_TRACE(c.signalsAtQuery);
    RenderEnv env;
    RenderDevice device;
    device.bringUp();
    const present::PixelSize size{64, 36};
    const Bytes rgba(std::size_t{64} * 36 * 4, 200);
    gfx::Texture* source = device.makeFilledTexture(size, rgba.data());
    const std::string path = (env.userData.path() / "clip.png").string();
    LogCapture log;
    {
      PresentClip clip(device, true);
      gfx::CommandBuffer* commands = device.acquire();
      clip.record(commands, source, size);
      ASSERT_TRUE(device.submit(commands, "clip test"));
      std::uint64_t now = 0;
      int queries = 0;
      device.fenceWait.nowMs = [&] {
        const std::uint64_t t = now;
        now += 10'000;
        return t;
      };
      device.fenceWait.sleepMs = [](std::uint32_t) {};
      device.fenceWait.signalled = [&](gfx::Device& gpu, gfx::Fence* fence) {
        ++queries;
        if (c.signalsAtQuery == 0 || queries < c.signalsAtQuery) return false;
        return gpu.waitForFences({&fence, 1}, true, UINT64_MAX);
      };
      EXPECT_EQ(clip.write(path), c.written);
      // Looks at 0, 10, ... 60 s: the seventh is past 59,999 ms, after six queries.
      EXPECT_EQ(queries, c.written ? 5 : 6);
    }
    EXPECT_EQ(std::filesystem::exists(path), c.written);
    EXPECT_EQ(log.contains("the clip's pictures did not come back from the GPU (not within 60 s); " + path +
                           " not written"),
              !c.written)
        << log.all();
    EXPECT_FALSE(device.faultLatched);
    device.release(source);
    device.gpu().waitIdle();
    EXPECT_EQ(device.gpu().validationErrors(), 0u) << device.gpu().lastValidationError();
  }
}

TEST(VramReadback, WordsWrapAtTheEdgesAndRawIsLittleEndian) {
  RenderEnv env;
  psx::gpu::GpuDevice gpu;
  for (std::uint32_t w : {0xA0000000u, (1u << 16) | 1022u, (1u << 16) | 4u, 0x22221111u, 0x44443333u}) gpu.gp0(w, {});
  std::vector<std::uint16_t> out(4);
  // Row 513 is row 1; columns past 1023 continue at column 0.
  vramWords(gpu, {1022, 513}, out);
  EXPECT_EQ(out, (std::vector<std::uint16_t>{0x1111, 0x2222, 0x3333, 0x4444}));
  vramWords(gpu, {2046, 1}, std::span(out).first(2));
  EXPECT_EQ(out[0], 0x1111);
  EXPECT_EQ(out[1], 0x2222);

  LogCapture log;
  const std::string raw = (env.userData.path() / "vram.bin").string();
  ASSERT_TRUE(vramRaw(gpu, raw));
  const Bytes bytes = readAll(raw);
  ASSERT_EQ(bytes.size(), 1024u * 512u * 2u);
  const std::size_t at = (1024 + 1022) * 2;
  EXPECT_EQ(bytes[at], 0x11);
  EXPECT_EQ(bytes[at + 1], 0x11);
  EXPECT_EQ(bytes[(1024 + 0) * 2], 0x33);
  EXPECT_TRUE(log.contains("wrote raw " + raw + " (1024x512 u16)"));
  // A path below a regular file cannot be written; nothing is left behind.
  EXPECT_FALSE(vramRaw(gpu, raw + "/vram.bin"));
  EXPECT_TRUE(log.contains(ostrel::Level::error, "could not write " + raw + "/vram.bin, nothing written"));
  EXPECT_EQ(readAll(raw).size(), 1024u * 512u * 2u);

  // A rectangle reaching past VRAM is clipped to it.
  const std::string region = (env.userData.path() / "region.ppm").string();
  ASSERT_TRUE(vramRegion(gpu, region, {1000, 500, 100, 100}));
  EXPECT_TRUE(log.contains("wrote " + region + " (24x12 @ 1000,500)")) << log.all();
}

// A 320 x 240 draw area at the origin filled with pure red.
void fillDrawAreaRed(psx::gpu::GpuDevice& gpu) {
  for (std::uint32_t w : {0xE3000000u, 0xE4000000u | (239u << 10) | 319u, 0x020000FFu, 0u, (240u << 16) | 320u}) {
    gpu.gp0(w, {});
  }
}

TEST(PresentShot, WritesWhatTheWindowShows) {
  RenderEnv env;
  ScopedSetting sink("VARNELT_PRESENT_SINK", "320x240");
  FakeOwner owner;
  owner.path = present::RenderPath::device;
  RenderDevice device;
  RenderState state(owner, device);
  const std::string path = (env.userData.path() / "present.ppm").string();
  LogCapture log;
  state.presentShot(path);
  EXPECT_TRUE(log.contains(ostrel::Level::warn, "no present image yet, nothing captured for " + path));
  owner.gpu.gp1(0x08000001, 0);
  fillDrawAreaRed(owner.gpu);
  state.buildDisplay({0, 0, 320, 240}, {});
  state.presentShot(path);
  // A 320x240 picture fills the 4:3 sink: every pixel is the fill's red.
  EXPECT_TRUE(log.contains("wrote " + path + " (320x240) non-black 76800/76800 (100.00%)")) << log.all();
  EXPECT_EQ(owner.overlayRecords, 1);
  // The guest display from the device path.
  const std::string shot = (env.userData.path() / "shot.ppm").string();
  state.shot(shot);
  EXPECT_TRUE(log.contains("wrote " + shot + " (320x240 @ 0,0)")) << log.all();
}

// A picture sequence on the device path at a 320x240 sink.
class PictureSequence : public ::testing::Test {
 protected:
  PictureSequence() { owner.path = present::RenderPath::device; }
  // The draw area filled red, then three pictures built and each captured.
  void presentThreeRed() {
    fillDrawAreaRed(owner.gpu);
    for (int i = 0; i < 3; ++i) {
      state.buildDisplay({0, 0, 320, 240}, {});
      state.preseqCapture();
    }
  }
  RenderEnv env;
  ScopedSetting sink{"VARNELT_PRESENT_SINK", "320x240"};
  FakeOwner owner;
  RenderDevice device;
  RenderState state{owner, device};
  LogCapture log;
};

TEST_F(PictureSequence, NumberedPicturesOfTheNextBuildsThenDone) {
  const std::string dir = (env.userData.path() / "seq" / "deep").string();
  // A directory past 127 characters is refused, not cut short.
  EXPECT_FALSE(state.preseqArm(3, dir + "/" + std::string(128, 'x')));
  EXPECT_TRUE(log.contains(ostrel::Level::error, "is longer than 127 characters, capture not armed")) << log.all();
  // A directory below a regular file cannot be made.
  std::ofstream(env.userData.path() / "file") << "x";
  EXPECT_FALSE(state.preseqArm(3, (env.userData.path() / "file" / "seq").string()));
  EXPECT_TRUE(log.contains(ostrel::Level::error, "cannot create the parent directory of")) << log.all();

  ASSERT_TRUE(state.preseqArm(2, dir));
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  presentThreeRed();
  const Bytes first = readAll(dir + "/p0000.ppm");
  ASSERT_EQ(first.size(), 15u + 320u * 240u * 3u);  // "P6\n320 240\n255\n"
  EXPECT_EQ(std::string(first.begin(), first.begin() + 15), "P6\n320 240\n255\n");
  EXPECT_EQ(first[15], 0xFF);  // the fill's red, 31 in five bits, expanded to eight
  EXPECT_TRUE(std::filesystem::exists(dir + "/p0001.ppm"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/p0002.ppm"));
  EXPECT_TRUE(log.contains("done: 2 frames -> " + dir)) << log.all();
}

// A held file that takes one of the numbered names after the sequence is armed (a sound
// capture started there) is not replaced: that picture is refused by name, the others
// are written.
TEST_F(PictureSequence, APictureWhoseNameIsHeldWhenItIsTakenIsNotWritten) {
  const std::string dir = (env.userData.path() / "seq").string();
  std::vector<psx::platform::HeldFile> held;
  ASSERT_TRUE(state.preseqArm(3, dir, [&held] { return held; }));
  std::ofstream(dir + "/p0001.ppm") << "RIFF, a capture being written";
  held.push_back({dir + "/p0001.ppm", "the WAV capture this run writes", ""});
  presentThreeRed();
  EXPECT_EQ(readAll(dir + "/p0000.ppm").size(), 15u + 320u * 240u * 3u);
  EXPECT_EQ(readAll(dir + "/p0002.ppm").size(), 15u + 320u * 240u * 3u);
  const Bytes kept = readAll(dir + "/p0001.ppm");
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "RIFF, a capture being written");
  EXPECT_TRUE(log.contains(ostrel::Level::error, "preseq FAILED: '" + dir + "/p0001.ppm' is the WAV capture this run "
                                                 "writes " + dir + "/p0001.ppm, which this run holds; nothing written"))
      << log.all();
  EXPECT_TRUE(log.contains("done: 3 frames -> " + dir)) << log.all();
}

}  // namespace
}  // namespace psx::render

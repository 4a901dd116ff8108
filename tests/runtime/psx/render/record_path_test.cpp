// The render state's record path: fields built from frame records through the
// record rasteriser, checked against the GPU chip's VRAM at scale 1 and at scale 4
// (block corners), the device path left alone, and the record screenshot.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <list>
#include <string>
#include <vector>

#include "runtime/psx/render/render_state.h"
#include "tests/runtime/psx/render/render_support.h"

namespace psx::render {
namespace {

using psx::present::FrameRecord;
using testing::FakeOwner;
using testing::LogCapture;
using testing::RenderEnv;
using testing::ScopedSetting;

constexpr std::uint32_t vertexXy(int x, int y) {
  return (static_cast<std::uint32_t>(y) << 16) | (static_cast<std::uint32_t>(x) & 0xFFFF);
}

void send(psx::gpu::GpuDevice& gpu, std::initializer_list<std::uint32_t> words) {
  for (std::uint32_t w : words) gpu.gp0(w, {});
}

void background(psx::gpu::GpuDevice& gpu) {
  gpu.gp1(0x08000001, 0);  // 320 wide, 15-bit
  send(gpu, {0xE3000000, 0xE4000000u | (239u << 10) | 319u, 0xE5000000, 0x02203040, vertexXy(0, 0), vertexXy(320, 240)});
}

// Flat shapes only: their pixels at scale 4 agree with the chip at every block corner.
void shapes(psx::gpu::GpuDevice& gpu) {
  send(gpu, {0x20F0A040, vertexXy(13, 7), vertexXy(301, 61), vertexXy(57, 229)});
  send(gpu, {0x2800FF00, vertexXy(200, 120), vertexXy(310, 130), vertexXy(190, 230), vertexXy(300, 236)});
  send(gpu, {0x60FF00FF, vertexXy(20, 180), vertexXy(64, 32)});
}

struct Channels {
  explicit Channels(const char* list) { ostrel::enable_channels(list); }
  ~Channels() { ostrel::enable_channels(""); }
};

std::string lineWith(const LogCapture& log, const std::string& piece) {
  for (const auto& e : log.entries()) {
    if (e.text.find(piece) != std::string::npos) return e.text;
  }
  return {};
}

class RecordPath : public ::testing::Test {
 protected:
  // Seals what the chip drew so far as the current record and builds a field.
  void buildNext() {
    records.emplace_back();
    owner.gpu.sealRecord(records.back());
    owner.frames.current = &records.back();
    state.buildDisplay({0, 0, 320, 240}, {});
  }

  RenderEnv env;
  ScopedSetting sink{"VARNELT_PRESENT_SINK", "640x480"};
  FakeOwner owner;
  RenderDevice device;
  RenderState state{owner, device};
  std::list<FrameRecord> records;
};

TEST_F(RecordPath, ScaleOneShowsTheChipsPictureAndChecksClean) {
  owner.ires = 1;
  background(owner.gpu);
  buildNext();
  ASSERT_TRUE(state.recordDrew);
  ASSERT_TRUE(state.rasterizer);
  EXPECT_EQ(state.rasterizer->reseeds(), 1u);
  EXPECT_EQ(owner.latched, (present::PixelSize{320, 240}));

  shapes(owner.gpu);
  send(owner.gpu, {0x30FF0000, vertexXy(0, 0), 0x0000FF00, vertexXy(319, 40), 0x000000FF, vertexXy(80, 239)});
  LogCapture log;
  {
    Channels on("recordcheck");
    buildNext();
  }
  EXPECT_TRUE(state.recordDrew);
  EXPECT_EQ(state.rasterizer->advances(), 1u);
  const std::string check = lineWith(log, "seq=2 composed=false");
  EXPECT_NE(check.find("replayed=1 resynced=1 scale=1"), std::string::npos) << check;
  EXPECT_NE(check.find("display 320x240@0,0 mismatched=0 first=(-1,-1)"), std::string::npos) << check;
  EXPECT_TRUE(log.contains("composed seq=0 over current seq=2 final=false drawn=false")) << log.all();

  // At scale 1 the record picture is the chip's VRAM, so the present image is the device path's.
  present::PresentInputs in;
  in.sinkWidth = 640;
  in.sinkHeight = 480;
  in.srcWidth = in.nativeWidth = 320;
  in.srcHeight = 240;
  in.colsWidth = 320;
  const present::PresentPlan plan = present::planPresent(in);
  const std::vector<std::uint16_t> vram(owner.gpu.vram().begin(), owner.gpu.vram().end());
  const std::vector<std::uint8_t> want = testing::presentImageModel(vram, plan);
  const std::vector<std::uint8_t> got = testing::readBack(device, state.presentTexture());
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  EXPECT_EQ(device.gpu().validationErrors(), 0u) << device.gpu().lastValidationError();
}

TEST_F(RecordPath, ScaleFourIsSharperAndAgreesAtBlockCorners) {
  owner.ires = 4;
  background(owner.gpu);
  buildNext();
  shapes(owner.gpu);
  LogCapture log;
  {
    Channels on("recordcheck");
    buildNext();
  }
  const std::string check = lineWith(log, "seq=2 composed=false");
  EXPECT_NE(check.find("scale=4"), std::string::npos) << check;
  EXPECT_NE(check.find("mismatched=0 "), std::string::npos) << check;

  const RecordPicture& pick = state.rasterizer->presentChoice();
  EXPECT_EQ(pick.scale, 4);
  MappedTransfer mapped = state.rasterizer->download(pick);
  ASSERT_TRUE(mapped);
  // Along the triangle's slanted edges a 4x4 block is split between the shape and
  // the background: the edge is drawn at four times the console's resolution.
  int split = 0;
  const int W = 320 * 4;
  auto at = [&](int x, int y) { return mapped.data()[2 * (y * W + x)] | (mapped.data()[2 * (y * W + x) + 1] << 8); };
  for (int by = 0; by < 240; ++by) {
    for (int bx = 0; bx < 320; ++bx) {
      const int first = at(4 * bx, 4 * by);
      bool uniform = true;
      for (int i = 0; i < 16 && uniform; ++i) uniform = at(4 * bx + i % 4, 4 * by + i / 4) == first;
      split += uniform ? 0 : 1;
    }
  }
  EXPECT_GT(split, 300);
  // The present pass reads the picture at its scale.
  EXPECT_GT(owner.lastWork.passes, 0u);
  EXPECT_EQ(device.gpu().validationErrors(), 0u) << device.gpu().lastValidationError();
}

TEST_F(RecordPath, DevicePathLeavesTheRasteriserAlone) {
  owner.ires = 2;
  background(owner.gpu);
  buildNext();
  ASSERT_TRUE(state.recordDrew);
  const std::uint64_t reseeds = state.rasterizer->reseeds();
  owner.path = present::RenderPath::device;
  shapes(owner.gpu);
  buildNext();
  EXPECT_FALSE(state.recordDrew);
  EXPECT_EQ(state.rasterizer->reseeds(), reseeds);
  EXPECT_EQ(state.rasterizer->lastDrawn(), 1u);
  // A 24-bit display never takes the record path.
  owner.path = present::RenderPath::record;
  owner.gpu.gp1(0x08000011, 0);
  buildNext();
  EXPECT_FALSE(state.recordDrew);
}

TEST_F(RecordPath, WithoutARecordTheDevicePathBuildsTheField) {
  background(owner.gpu);
  state.buildDisplay({0, 0, 320, 240}, {});
  EXPECT_FALSE(state.recordDrew);
  EXPECT_FALSE(state.rasterizer);
  EXPECT_TRUE(state.readyToShow);
}

// A crop view (16:9 from a 4:3 display: the middle 3/4 of the rows) at scale 4:
// the crop canvas holds the kept band at bandScale 4 x ceil(4 / 3) = 8, and the
// title's interface layer drawn whole at fullScale 3 x 2 = 6, centred on the band's
// width. The present image shows the canvas at 16:9 whatever the display's aspect.
TEST_F(RecordPath, ACropViewShowsTheBandAtItsScaleAndTheInterfaceWhole) {
  owner.ires = 4;
  owner.widening = {0, 3, 4};
  background(owner.gpu);
  buildNext();
  // Band rows 30 to 210 (240 - 180 = 60 rows cut, half above).
  send(owner.gpu, {0x60FF0000, vertexXy(100, 100), vertexXy(40, 20)});  // blue, in the band
  send(owner.gpu, {0x6000FF00, vertexXy(10, 5), vertexXy(40, 10)});     // green, above the band
  records.emplace_back();
  owner.gpu.sealRecord(records.back());
  ASSERT_EQ(records.back().entries.size(), 2u);
  std::get<psx::present::DrawPrimitive>(records.back().entries[1]).uiLayer = true;
  owner.frames.current = &records.back();
  state.buildDisplay({0, 0, 320, 240}, {});
  ASSERT_TRUE(state.recordDrew);

  ASSERT_EQ(state.rasterizer->canvases().size(), 1u);
  const psx::gpu::RecordCanvas& crop = state.rasterizer->canvases()[0].shape;
  ASSERT_TRUE(crop.crop());
  EXPECT_EQ(crop.top, 30);
  EXPECT_EQ(crop.bottom, 210);
  EXPECT_EQ(crop.bandScale, 8);
  EXPECT_EQ(crop.fullScale, 6);
  const RecordPicture pick = state.rasterizer->presentChoice();
  EXPECT_EQ(pick.scale, 8);
  EXPECT_EQ(pick.source, (psx::gpu::RecordRect{0, 0, 320, 180}));
  MappedTransfer m = state.rasterizer->download(pick);
  ASSERT_TRUE(m);
  constexpr int W = 320 * 8;
  auto at = [&](int x, int y) { return m.data()[2 * (y * W + x)] | (m.data()[2 * (y * W + x) + 1] << 8); };
  const int paper = (0x20 >> 3) << 10 | (0x30 >> 3) << 5 | (0x40 >> 3);
  // Band layer: VRAM (x, y) at (8x, 8(y - 30)). The blue rectangle's whole block
  // (VRAM 120, 110) and a background block (VRAM 200, 150).
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(at(8 * 120 + i % 8, 8 * 80 + i / 8) & 0x7FFF, 0x7C00) << i;
    EXPECT_EQ(at(8 * 200 + i % 8, 8 * 120 + i / 8) & 0x7FFF, paper) << i;
  }
  // Interface layer: VRAM (x, y) at (6x + 320, 6y), 320 = (320 x 8 - 320 x 6) / 2.
  // The green rectangle (VRAM 10..50 x 5..15) is there although its rows are cut
  // from the band; the band layer's pixel there would be the background.
  EXPECT_EQ(at(6 * 30 + 320, 6 * 10) & 0x7FFF, 0x03E0);
  EXPECT_EQ(at(6 * 10 + 320, 6 * 5) & 0x7FFF, 0x03E0);
  EXPECT_EQ(at(6 * 50 + 320 - 1, 6 * 15 - 1) & 0x7FFF, 0x03E0);
  EXPECT_EQ(at(6 * 50 + 320, 6 * 10) & 0x7FFF, paper);

  // The present image (640 x 480): the canvas letterboxed at 16:9, 640 x 360 from
  // row 60; a present pixel (x, y) shows canvas pixel (4x, 4(y - 60)).
  const std::vector<std::uint8_t> shown = testing::readBack(device, state.presentTexture());
  ASSERT_EQ(shown.size(), 640u * 480u * 4u);
  auto rgb = [&](int x, int y) {
    const std::uint8_t* p = &shown[(std::size_t(y) * 640 + std::size_t(x)) * 4];
    return testing::Rgb{p[0], p[1], p[2]};
  };
  EXPECT_EQ(rgb(320, 59), (testing::Rgb{0, 0, 0}));
  EXPECT_EQ(rgb(320, 420), (testing::Rgb{0, 0, 0}));
  EXPECT_EQ(rgb(241, 60 + 161), (testing::Rgb{0, 0, 255}));  // canvas (964, 644): blue
  EXPECT_EQ(rgb(125, 60 + 15), (testing::Rgb{0, 255, 0}));   // canvas (500, 60): green
  EXPECT_EQ(device.gpu().validationErrors(), 0u) << device.gpu().lastValidationError();
}

// Reads a binary PPM: width, height and the RGB bytes.
bool readPpm(const std::string& path, int& w, int& h, std::vector<std::uint8_t>& rgb) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int max = 0;
  in >> magic >> w >> h >> max;
  in.get();
  if (magic != "P6" || max != 255) return false;
  rgb.assign(static_cast<std::size_t>(w) * h * 3, 0);
  in.read(reinterpret_cast<char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
  return static_cast<bool>(in);
}

TEST_F(RecordPath, ScreenshotConvertsAndFades) {
  owner.ires = 2;
  const std::string path = (env.userData.path() / "shot.ppm").string();
  LogCapture log;
  EXPECT_FALSE(state.recordShot(path));
  EXPECT_TRUE(log.contains(ostrel::Level::error, "no record picture has been presented, nothing written to " + path));

  owner.gpu.gp1(0x08000001, 0);
  // Colour (20, 10, 31) in 5 bits: 0x7D54 = 31 << 10 | 10 << 5 | 20.
  send(owner.gpu, {0xE3000000, 0xE4000000u | (239u << 10) | 319u});
  send(owner.gpu, {0xA0000000, vertexXy(0, 0), vertexXy(2, 1), 0x7D547D54});
  buildNext();
  ASSERT_TRUE(state.recordDrew);
  state.recordFade[0] = 2;
  state.recordFade[1] = state.recordFade[2] = state.recordFade[3] = 40;
  ASSERT_TRUE(state.recordShot(path));
  EXPECT_TRUE(log.contains("record picture -> " + path + " (640x480 at 2x, from 0,0)")) << log.all();
  int w = 0, h = 0;
  std::vector<std::uint8_t> rgb;
  ASSERT_TRUE(readPpm(path, w, h, rgb));
  ASSERT_EQ(w, 640);
  ASSERT_EQ(h, 480);
  // 5-bit 20 -> 165, 10 -> 82, 31 -> 255, each less 40 (floor 0).
  EXPECT_EQ(rgb[0], 125);
  EXPECT_EQ(rgb[1], 42);
  EXPECT_EQ(rgb[2], 215);
  EXPECT_EQ(rgb[3 * 3], 125);  // pixel 3 of row 0: the second uploaded pixel at scale 2
}

}  // namespace
}  // namespace psx::render

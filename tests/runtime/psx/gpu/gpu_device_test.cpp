/*
 * Tests GpuDevice, which feeds GP0 and GP1 words to one shared GPU chip and reports VRAM, draw
 * registers and display settings. The chip is bound to whichever device was used last. Each device
 * keeps its own VRAM and registers across those switches. The tests also check that saved state
 * reloads exactly and that a refused blob changes nothing. Further tests cover how the device
 * clock follows CPU ticks, and what probe, displayArea, loadImage and picture report for
 * hand-built command words.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "chips/gpu/chip.h"
#include "chips/gpu/gpu.h"
#include "runtime/psx/gpu/gpu_device.h"

namespace psx::gpu {
namespace {

// E3h sets the area's top-left to (0, 0); E4h packs x 1023 in bits 0-9 and y 511 from bit 10, so
// together they open the whole 1024x512 VRAM.
constexpr std::uint32_t kFullArea[] = {0xE3000000, 0xE4000000 | (511u << 10) | 1023u};

// Words go to gp0 one at a time in order, so a multi-word command can be split across calls and
// still complete.
void send(GpuDevice& d, std::initializer_list<std::uint32_t> words) {
  for (std::uint32_t w : words) d.gp0(w, Gp0Origin{});
}

// GP0 02h: fills w x h (w a multiple of 16) at (x, y) with a 24-bit colour.
void fill(GpuDevice& d, std::uint32_t rgb, int x, int y, int w, int h) {
  // For example, fill(a, 0x0000FF, 0, 0, 16, 1) sends 0x020000FF, 0x00000000 and 0x00010010.
  send(d, {0x02000000 | rgb, static_cast<std::uint32_t>(x | (y << 16)), static_cast<std::uint32_t>(w | (h << 16))});
}

// VRAM is row-major at 1024 halfwords a row. Reading through vram() counts as a use of the device,
// so it rebinds the chip, as the first test relies on.
std::uint16_t px(GpuDevice& d, int x, int y) { return d.vram()[static_cast<std::size_t>(y) * 1024 + x]; }

TEST(GpuDevice, TwoDevicesKeepVramAndRegistersApart) {
  GpuDevice a;
  GpuDevice b;
  EXPECT_EQ(GpuDevice::live(), 2);
  fill(a, 0x0000FF, 0, 0, 16, 1);  // red
  send(a, {0xE1000123, 0xE5000000 | (5u << 11) | 7u});
  a.gp1(0x08000001, 100);
  EXPECT_EQ(GpuDevice::bound(), &a);

  // The second device's first bind powers the chip fresh, not from the first's state.
  EXPECT_EQ(px(b, 0, 0), 0u);
  EXPECT_EQ(GpuDevice::bound(), &b);
  EXPECT_EQ(b.drawState(), psx::present::RecordDrawState{});
  EXPECT_EQ(b.displayArea().width, 256);
  fill(b, 0xFF0000, 0, 0, 16, 1);  // blue

  // Two rounds prove that each switch between a and b parks and restores both devices every time,
  // not only on the first swap.
  for (int round = 0; round < 2; ++round) {
    // 24-bit red 0x0000FF keeps its top five bits, 0xFF >> 3 = 31, as 15-bit 0x001F; blue 0xFF0000
    // below becomes 0x7C00.
    EXPECT_EQ(px(a, 0, 0), 0x001Fu);
    const psx::present::RecordDrawState s = a.drawState();
    EXPECT_EQ(s.pageX, 3 * 64);
    EXPECT_EQ(s.blend, 1);
    EXPECT_EQ(s.mode, 2);
    EXPECT_EQ(s.offsetX, 7);
    EXPECT_EQ(s.offsetY, 5);
    EXPECT_EQ(a.displayArea().width, 320);
    EXPECT_EQ(px(b, 0, 0), 0x7C00u);
    EXPECT_EQ(b.drawState().offsetX, 0);
    EXPECT_EQ(b.displayArea().width, 256);
  }
}

// Destroying b, the bound device, must leave no device bound. It must also not save b's chip state
// into a.
TEST(GpuDevice, DestroyingTheBoundDeviceLeavesNoneBound) {
  GpuDevice a;
  // Green 0x00FF00 is stored as 0x03E0, which the last check expects to survive b's fill at the
  // same spot.
  fill(a, 0x00FF00, 32, 0, 16, 1);
  {
    GpuDevice b;
    fill(b, 0x0000FF, 32, 0, 16, 1);
    EXPECT_EQ(GpuDevice::bound(), &b);
  }
  EXPECT_EQ(GpuDevice::bound(), nullptr);
  EXPECT_EQ(GpuDevice::live(), 1);
  EXPECT_EQ(px(a, 32, 0), 0x03E0u);  // a's own parked state, nothing saved over it
}

TEST(GpuDevice, SaveThenLoadGivesTheSameVramAndRegisters) {
  GpuDevice a;
  send(a, {kFullArea[0], kFullArea[1], 0xE2012345, 0xE6000003});
  fill(a, 0x102030, 64, 10, 32, 4);
  // GP1 05h packs display start x 8 in the low bits and y 40 from bit 10; the load below must
  // bring back y 40.
  a.gp1(0x05000000 | (40u << 10) | 8u, 50);
  const std::vector<std::uint16_t> vram(a.vram().begin(), a.vram().end());
  const psx::present::RecordDrawState state = a.drawState();
  const DisplayArea area = a.displayArea();
  const std::vector<std::uint8_t> blob = a.saveState();

  // Overwrites nearly all VRAM and resets the area, window, mask and display start, so only
  // loadState can bring back the expected values.
  fill(a, 0xFFFFFF, 0, 0, 1008, 511);
  send(a, {0xE3000000, 0xE2000000, 0xE6000000});
  a.gp1(0x05000000, 60);
  ASSERT_TRUE(a.loadState(blob, psx::frame::CpuTicks{777}));
  EXPECT_TRUE(std::equal(vram.begin(), vram.end(), a.vram().begin()));
  EXPECT_EQ(a.drawState(), state);
  EXPECT_EQ(a.displayArea().originX, area.originX);
  EXPECT_EQ(a.displayArea().originY, 40);
  EXPECT_EQ(a.clockTicks(), psx::frame::CpuTicks{777});

  // Another machine takes the same state.
  GpuDevice b;
  // With no tick count the loaded device has no clock position yet.
  ASSERT_TRUE(b.loadState(blob, std::nullopt));
  EXPECT_TRUE(std::equal(vram.begin(), vram.end(), b.vram().begin()));
  EXPECT_EQ(b.drawState(), state);
  EXPECT_EQ(b.clockTicks(), std::nullopt) << "no clock position: the clock starts at its first use";

  // A refused blob changes nothing.
  std::vector<std::uint8_t> bad = blob;
  // Flipping the first byte is enough for loadState to refuse the blob.
  bad[0] ^= 0xFF;
  // This fill gives the refused loads something visible to overwrite. The pixel and the unset
  // clock must both be unchanged afterwards, even though ticks 5 were passed.
  fill(b, 0x0000FF, 0, 0, 16, 1);
  EXPECT_FALSE(b.loadState(bad, psx::frame::CpuTicks{5}));
  EXPECT_FALSE(b.loadState({}, psx::frame::CpuTicks{5}));
  EXPECT_EQ(px(b, 0, 0), 0x001Fu);
  EXPECT_EQ(b.clockTicks(), std::nullopt);
}

TEST(GpuDevice, ClockStartsAtFirstUseAndRestartsWhenTimeGoesBack) {
  GpuDevice d;
  EXPECT_EQ(d.clockTicks(), std::nullopt);
  d.status(5000);
  EXPECT_EQ(d.clockTicks(), psx::frame::CpuTicks{5000});
  d.status(10000);
  EXPECT_EQ(d.clockTicks(), psx::frame::CpuTicks{10000});
  EXPECT_EQ(chips::gpu::chip().lastTimestamp, 904);  // 5000 ticks ran as 2048, 2048 and 904
  d.read();  // GPUREAD does not advance the clock
  EXPECT_EQ(d.clockTicks(), psx::frame::CpuTicks{10000});
  // An earlier tick count is accepted, and the clock position simply moves back to it.
  d.advanceTo(3000);
  EXPECT_EQ(d.clockTicks(), psx::frame::CpuTicks{3000});
  // Two NTSC fields of time end two fields on the chip.
  const std::uint64_t fields = varnelt_gpu_census[kGpuCensusFields];
  // This ends 1,140,000 ticks after 3000: two spans of 565,000 plus 10,000 more, which the census
  // counts as exactly two fields.
  d.status(3000 + 2 * 565'000 + 10'000);
  EXPECT_EQ(varnelt_gpu_census[kGpuCensusFields] - fields, 2u);
}

TEST(GpuDevice, ProbeFollowsTheChipsCommandModes) {
  GpuDevice d;
  struct Case {
    const char* name;
    std::vector<std::uint32_t> words;
    ProbeMode mode;
    std::uint32_t fifo;
    std::uint32_t commands;
  };
  // Cases run in order on one device, so each case's words continue the previous one. The flat
  // triangle needs four words: after two the FIFO holds 2, and the next two complete it. The
  // quad's fourth vertex arrives as its own case. The 0x00010002 size word means 2x1 pixels, one
  // data word.
  const std::vector<Case> cases = {
      {"flat triangle half sent", {0x20FFFFFF, 0}, ProbeMode::none, 2, 0},
      {"flat triangle completed", {0x00000010, 0x00100000}, ProbeMode::none, 0, 1},
      {"flat quad first half", {0x28FFFFFF, 0, 0x00000010, 0x00100000}, ProbeMode::quad, 0, 1},
      {"fourth vertex", {0x00100010}, ProbeMode::none, 0, 1},
      {"poly-line", {0x48FFFFFF, 0, 0x00100010}, ProbeMode::polyLine, 0, 1},
      {"poly-line end", {0x55555555}, ProbeMode::none, 0, 0},
      {"upload", {0xA0000000, 0, 0x00010002}, ProbeMode::cpuToVram, 0, 1},
      {"upload pixels", {0x7FFF7FFF}, ProbeMode::none, 0, 0},
      {"download", {0xC0000000, 0, 0x00010002}, ProbeMode::vramToCpu, 0, 1},
  };
  for (const Case& c : cases) {
    // The mark is taken before the case's words, so commandsRun counts only commands finished by
    // this case.
    const GpuDevice::CensusMark mark = d.censusMark();
    for (std::uint32_t w : c.words) d.gp0(w, Gp0Origin{});
    const DeviceProbe p = d.probe(mark);
    EXPECT_EQ(p.mode, c.mode) << c.name;
    EXPECT_EQ(p.fifoDepth, c.fifo) << c.name;
    EXPECT_EQ(p.commandsRun, c.commands) << c.name;
    EXPECT_FALSE(p.dropped) << c.name;
    EXPECT_EQ(p.vram.size(), kVramHalfwords);
    EXPECT_EQ(p.clutCache.size(), 256u);
  }
  // The download reads back the two pixels the upload wrote at (0, 0). That single word ends the
  // read mode.
  EXPECT_EQ(d.read(), 0x7FFF7FFFu);
  EXPECT_EQ(d.probe(d.censusMark()).mode, ProbeMode::none);
}

TEST(GpuDevice, ProbeRegistersAsTheRecordSeesThem) {
  GpuDevice d;
  d.gp1(0x09000001, 0);  // allow texture disable
  // E1003BA5 sets page x 5, blend 1, depth 3, dither, texture disable and both flips, with bit 10
  // clear. E2012345 gives window mask 0x05/0x1A and offset 0x08/0x02. E5's 11-bit fields read x
  // 0x3FF as 1023 and y 0x7FF as -1.
  send(d, {0xE1003BA5, 0xE2012345, 0xE3000000 | (20u << 10) | 10u, 0xE4000000 | (200u << 10) | 300u,
           0xE5000000 | (0x7FFu << 11) | 0x3FFu, 0xE6000001});
  Gp0DrawRegisters r = d.probe(d.censusMark()).registers;
  EXPECT_EQ(r.state.pageX, 5 * 64);
  EXPECT_EQ(r.state.pageY, 0);
  EXPECT_EQ(r.state.blend, 1);
  EXPECT_EQ(r.state.mode, 2);  // depth 3 reads as 15-bit
  EXPECT_EQ(r.state.windowMaskX, 0x05);
  EXPECT_EQ(r.state.windowMaskY, 0x1A);
  EXPECT_EQ(r.state.windowOffsetX, 0x08);
  EXPECT_EQ(r.state.windowOffsetY, 0x02);
  EXPECT_EQ(r.state.areaLeft, 10);
  EXPECT_EQ(r.state.areaTop, 20);
  EXPECT_EQ(r.state.areaRight, 300);
  EXPECT_EQ(r.state.areaBottom, 200);
  EXPECT_EQ(r.state.offsetX, 1023);
  EXPECT_EQ(r.state.offsetY, -1);
  EXPECT_EQ(r.state.maskSet, 1);
  EXPECT_EQ(r.state.maskCheck, 0);
  EXPECT_TRUE(r.texDisable);
  EXPECT_TRUE(r.texDisableAllowed);
  EXPECT_TRUE(r.flipX);
  EXPECT_TRUE(r.flipY);
  EXPECT_FALSE(r.dfe);
  // Skip is -1 here because display mode 0 is not interlaced.
  EXPECT_EQ(r.displaySkip, -1);
  EXPECT_EQ(r.state.skip, -1);
  EXPECT_EQ(d.drawState(), r.state);

  // 480-line interlace: drawing skips the displayed field's rows unless dfe is set.
  d.gp1(0x05000000 | (1u << 10), 0);  // display start y 1
  // Mode 0x24 sets bit 2, 480 lines, and bit 5, interlace.
  d.gp1(0x08000024, 0);
  r = d.probe(d.censusMark()).registers;
  EXPECT_EQ(r.displaySkip, 1);  // (start y 1 + field 0) & 1
  EXPECT_EQ(r.state.skip, 1);
  // Sets E1 bit 10. Drawing then stops skipping rows (-1), while the displayed field's skip stays
  // 1.
  send(d, {0xE1000400});
  r = d.probe(d.censusMark()).registers;
  EXPECT_TRUE(r.dfe);
  EXPECT_EQ(r.displaySkip, 1);
  EXPECT_EQ(r.state.skip, -1);
}

// In these cases bits 0-1 pick a width of 256, 320, 512 or 640, and bit 6 gives 368. Bit 2 doubles
// to 480 lines only with bit 5, bit 3 selects PAL and bit 4 selects 24-bit colour.
TEST(GpuDevice, DisplayAreaByMode) {
  struct Case {
    std::uint32_t mode;
    std::int32_t width, height, nominal, firstLine;
    bool colour24, pal;
  };
  // Vertical range 0x10-0x100: 240 lines from NTSC's first visible line.
  const Case cases[] = {
      {0x00, 256, 240, 240, 0, false, false},  {0x01, 320, 240, 240, 0, false, false},
      {0x02, 512, 240, 240, 0, false, false},  {0x03, 640, 240, 240, 0, false, false},
      {0x41, 368, 240, 240, 0, false, false},  {0x08, 256, 240, 288, -4, false, true},
      {0x24, 256, 480, 480, 0, false, false},  {0x2C, 256, 480, 576, -8, false, true},
      {0x11, 320, 240, 240, 0, true, false},   {0x20, 256, 240, 240, 0, false, false},
  };
  GpuDevice d;
  for (const Case& c : cases) {
    d.gp1(0x08000000 | c.mode, 0);
    const DisplayArea a = d.displayArea();
    EXPECT_EQ(a.width, c.width) << c.mode;
    EXPECT_EQ(a.height, c.height) << c.mode;
    EXPECT_EQ(a.nominalHeight, c.nominal) << c.mode;
    EXPECT_EQ(a.firstLine, c.firstLine) << c.mode;
    EXPECT_EQ(a.colour24, c.colour24) << c.mode;
    EXPECT_EQ(a.pal, c.pal) << c.mode;
  }
  // Mode writes alone leave the display off; GP1 03h with 0 turns it on.
  EXPECT_FALSE(d.displayArea().enabled);
  d.gp1(0x03000000, 0);
  d.gp1(0x05000000 | (100u << 10) | 64u, 0);
  d.gp1(0x07000000 | (0x50u << 10) | 0x60u, 0);  // end before start: no lines
  const DisplayArea a = d.displayArea();
  EXPECT_TRUE(a.enabled);
  EXPECT_EQ(a.originX, 64);
  EXPECT_EQ(a.originY, 100);
  EXPECT_EQ(a.height, 0);
  EXPECT_EQ(a.firstLine, 0x60 - 16);
}

TEST(GpuDevice, LoadImageSendsAnUploadThroughGp0) {
  GpuDevice d;
  const std::uint16_t pixels[] = {0x1111, 0x2222, 0x3333};
  const std::uint64_t uploads = varnelt_gpu_census[kGpuCensusUploads];
  // Three pixels go out as two GP0 words, the second padded. The upload starts at column 1022, so
  // the third pixel lands past column 1023.
  d.loadImage({1022, 511, 3, 1}, pixels, 9);
  EXPECT_EQ(varnelt_gpu_census[kGpuCensusUploads] - uploads, 1u);
  EXPECT_EQ(px(d, 1022, 511), 0x1111u);
  EXPECT_EQ(px(d, 1023, 511), 0x2222u);
  EXPECT_EQ(px(d, 0, 511), 0x3333u);  // wraps at the VRAM edge
  EXPECT_EQ(px(d, 1, 511), 0u);       // the odd count's padding halfword is no pixel
  EXPECT_EQ(d.probe(d.censusMark()).mode, ProbeMode::none);

  // A zero-width rectangle sends no upload, so the census count stays at one.
  d.loadImage({0, 0, 0, 5}, {}, 0);  // nothing to send
  EXPECT_EQ(varnelt_gpu_census[kGpuCensusUploads] - uploads, 1u);

  std::vector<std::uint16_t> whole(kVramHalfwords, 0x4321);
  // A full 1024x512 upload covers every halfword.
  d.loadImage({0, 0, 1024, 512}, whole, 0);
  EXPECT_TRUE(std::all_of(d.vram().begin(), d.vram().end(), [](std::uint16_t p) { return p == 0x4321; }));
}

TEST(GpuDeviceDeathTest, LoadImageRefusesShortOrOversizedPixels) {
  GpuDevice d;
  const std::uint16_t pixels[5] = {};
  // 3x2 needs six pixels, and only five are given.
  EXPECT_DEATH(d.loadImage({0, 0, 3, 2}, pixels, 0), "loadImage 3x2 given 5 pixels");
  EXPECT_DEATH(d.loadImage({0, 0, 1025, 1}, pixels, 0), "loadImage 1025x1 exceeds the 1024x512 VRAM");
}

TEST(GpuDevice, PictureConvertsAndWraps) {
  GpuDevice d;
  std::vector<std::uint16_t> row(1024);
  for (int x = 0; x < 1024; ++x) row[x] = static_cast<std::uint16_t>(x);
  d.loadImage({0, 511, 1024, 1}, row, 0);
  const std::uint16_t top[] = {0x7C1F, 0x03E0};
  d.loadImage({0, 0, 2, 1}, top, 0);

  // 15-bit: columns past 1023 wrap to 0, rows past 511 to 0.
  RgbPicture p = d.picture({1020, 511, 8, 2}, false);
  ASSERT_EQ(p.rgb.size(), 8u * 2 * 3);
  auto rgb = [&](int x, int y) {
    const std::size_t i = (static_cast<std::size_t>(y) * p.width + x) * 3;
    return std::array<int, 3>{p.rgb[i], p.rgb[i + 1], p.rgb[i + 2]};
  };
  EXPECT_EQ(rgb(0, 0), (std::array<int, 3>{(28 << 3) | 7, 255, 0}));  // 1020 = 0x3FC
  EXPECT_EQ(rgb(4, 0), (std::array<int, 3>{0, 0, 0}));                          // column 0 holds 0
  EXPECT_EQ(rgb(5, 0), (std::array<int, 3>{8, 0, 0}));                          // column 1 holds red 1
  EXPECT_EQ(rgb(4, 1), (std::array<int, 3>{255, 0, 255}));
  EXPECT_EQ(rgb(5, 1), (std::array<int, 3>{0, 255, 0}));

  // 24-bit: the row is a byte stream, three bytes a pixel.
  const std::uint16_t bytes[] = {0x2211, 0x4433, 0x6655};
  d.loadImage({100, 7, 3, 1}, bytes, 0);
  p = d.picture({100, 7, 2, 1}, true);
  EXPECT_EQ(p.rgb, (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
  // A zero-width rectangle yields no RGB bytes.
  EXPECT_TRUE(d.picture({0, 0, 0, 4}, false).rgb.empty());
}

}  // namespace
}  // namespace psx::gpu

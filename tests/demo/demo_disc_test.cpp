// The demo disc as the runtime meets it: the image opens with the project's disc
// reader, its files are found by ISO 9660 path, its boot executable passes the
// title's identity checks, and its program runs field after field on the test
// machine (real BIOS, executor, GPU and CD controller with the native libcd),
// drawing its scene and loading its sprite texture from the disc.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "chd/cdrom.h"
#include "demo/demo_abi.h"
#include "game/title.h"
#include "game/title_runtime.h"
#include "runtime/cpu/guest_call.h"
#include "runtime/psx/audio/xa_stream.h"
#include "runtime/psx/boot/psx_exe.h"
#include "runtime/psx/hle/stock_libcd.h"
#include "runtime/psx/gpu/gpu_device.h"
#include "runtime/psx/hle/platform_hle.h"
#include "runtime/psx/host/executable_selection.h"
#include "tests/chd/chd_fixtures.h"
#include "tests/guest/guest_files.h"
#include "tests/runtime/psx/cd/libcd_machine.h"

namespace demo::test {
namespace {

using namespace psx::cpu;

TEST(DemoDisc, FilesAreFoundByTheirIsoPaths) {
  psx::cd::Disc disc;
  ASSERT_TRUE(disc.openImage(TVL_DEMO_DISC));
  struct Case {
    const char* path;
    std::uint32_t size;
  };
  const Case cases[] = {
      {"SYSTEM.CNF", 68},
      {"\\QVXD_517.08;1", 516'096},
      {"DATA/SPRITE.BIN", 16 * 16 * 2},
      {"\\DATA\\MUSIC.XA;1", 384 * 2048},  // 24 audio sectors, each leading 16
      {"DATA/MOVIE.STR", 60 * 2048},         // six frames of 10 sectors
  };
  for (const Case& c : cases) {
    const auto found = disc.findFile(c.path);
    ASSERT_TRUE(found) << c.path;
    EXPECT_EQ(found->size, c.size) << c.path;
  }
  EXPECT_FALSE(disc.findFile("DATA/NOPE.BIN"));

  std::vector<std::uint8_t> cnf;
  ASSERT_TRUE(psx::cd::readDiscFile(disc, "SYSTEM.CNF", cnf));
  EXPECT_EQ(std::string(cnf.begin(), cnf.end()),
            "BOOT = cdrom:\\QVXD_517.08;1\r\nTCB = 4\r\nEVENT = 16\r\nSTACK = 801FFFF0\r\n");
}

TEST(DemoDisc, SectorsAreRawMode2WithTheStreamInterleaved) {
  psx::cd::Disc disc;
  ASSERT_TRUE(disc.openImage(TVL_DEMO_DISC));
  const auto xa = disc.findFile("DATA/MUSIC.XA");
  const auto exe = disc.findFile("QVXD_517.08");
  ASSERT_TRUE(xa && exe);
  std::array<std::uint8_t, 2352> raw{};
  // A data sector: Form 1 with its parity, at its own address (LBA + 150 frames).
  ASSERT_TRUE(disc.readRaw(exe->lba, raw.data(), raw.size()));
  EXPECT_TRUE(std::equal(raw.begin(), raw.begin() + 12, chd::cd::kSyncHeader));
  const std::uint32_t address = exe->lba + 150;
  EXPECT_EQ(raw[12], (address / 4500 / 10) << 4 | (address / 4500 % 10));
  EXPECT_EQ(raw[15], 2) << "mode 2";
  EXPECT_EQ(raw[18] & 0x20, 0) << "Form 1";
  EXPECT_TRUE(chd::cd::eccVerify(raw.data()));
  // The stream: file 1, channel 0 audio every 16th sector, channel 1 between.
  for (std::uint32_t i : {0u, 1u, 15u, 16u, 17u, 383u}) {
    ASSERT_TRUE(disc.readRaw(xa->lba + i, raw.data(), raw.size()));
    EXPECT_EQ(raw[16], 1) << "file of sector " << i;
    EXPECT_EQ(raw[17], i % 16 == 0 ? 0 : 1) << "channel of sector " << i;
    EXPECT_EQ(raw[18], 0x64) << "audio, Form 2, real time: sector " << i;
    EXPECT_EQ(raw[19], 0) << "mono 37,800 Hz 4-bit: sector " << i;
  }
}

// The stream's first sector decodes to the tune it was made from: 9,000 x a 523.25 Hz
// sine fading by e^(-32 t) plus 6,000 x a 130.81 Hz sine, at 37,800 Hz. Four-bit
// samples with no prediction are steps of the unit's scale, so each sample may be off
// by half the coarsest step (4,096 for this loudness) and no more.
TEST(DemoDisc, TheStreamDecodesToItsTune) {
  psx::cd::Disc disc;
  ASSERT_TRUE(disc.openImage(TVL_DEMO_DISC));
  const auto xa = disc.findFile("DATA/MUSIC.XA");
  ASSERT_TRUE(xa);
  std::array<std::uint8_t, 2352> raw{};
  ASSERT_TRUE(disc.readRaw(xa->lba, raw.data(), raw.size()));
  std::vector<std::int16_t> frames(2 * psx::audio::kXaMaxFramesPerSector);
  psx::audio::XaHistory history;
  const psx::audio::XaFormat format = psx::audio::decodeXaSector(raw.data(), frames.data(), history);
  EXPECT_EQ(format.sampleRate, 37'800u);
  ASSERT_EQ(format.frames, 4032u);
  const double pi = std::acos(-1.0);
  int loud = 0;
  for (int i = 0; i < 4032; ++i) {
    const double t = i / 37'800.0;
    const double want = 9000 * std::sin(2 * pi * 523.25 * t) * std::exp(-32 * t) + 6000 * std::sin(2 * pi * 130.81 * t);
    ASSERT_NEAR(frames[2 * i], want, 2049) << "sample " << i;
    EXPECT_EQ(frames[2 * i], frames[2 * i + 1]) << "mono: both sides alike";
    loud += std::abs(frames[2 * i]) > 4000;
  }
  EXPECT_GT(loud, 1000) << "not silence";
}

// The movie interleaves its sound as console movies do: every 16th sector from the
// first is an audio sector (file 1, channel 2, Form 2, mono 37,800 Hz 4-bit) of a
// 1,400 Hz sine at peak 7,000, which codes with the step 1,024, so each decoded
// sample is within 512 of the sine; in each frame's slot of 10 sectors the others are
// Form 1 data with their parity, the first of them (after an audio one) the frame's
// video chunk, the rest empty; the last sector ends the file.
TEST(DemoDisc, TheMovieInterleavesItsToneWithItsFrames) {
  psx::cd::Disc disc;
  ASSERT_TRUE(disc.openImage(TVL_DEMO_DISC));
  const auto movie = disc.findFile("DATA/MOVIE.STR");
  ASSERT_TRUE(movie);
  std::array<std::uint8_t, 2352> raw{};
  psx::audio::XaHistory history;
  std::vector<std::int16_t> frames(2 * psx::audio::kXaMaxFramesPerSector);
  const double pi = std::acos(-1.0);
  for (std::uint32_t i = 0; i < 60; ++i) {
    ASSERT_TRUE(disc.readRaw(movie->lba + i, raw.data(), raw.size())) << i;
    EXPECT_EQ(raw[16], 1) << "file of sector " << i;
    if (i % 16 == 0) {
      EXPECT_EQ(raw[17], 2) << "channel of sector " << i;
      EXPECT_EQ(raw[18], 0x64) << "audio, Form 2, real time: sector " << i;
      EXPECT_EQ(raw[19], 0) << "mono 37,800 Hz 4-bit: sector " << i;
      const psx::audio::XaFormat format = psx::audio::decodeXaSector(raw.data(), frames.data(), history);
      ASSERT_EQ(format.frames, 4032u);
      for (std::uint32_t n = 0; n < 4032; ++n) {
        const double want = 7000 * std::sin(2 * pi * 1400 * (i / 16 * 4032 + n) / 37'800.0);
        ASSERT_NEAR(frames[2 * n], want, 512.5) << "sector " << i << " sample " << n;
      }
      continue;
    }
    const bool chunk = i % 10 == 0 || (i % 10 == 1 && (i - 1) % 16 == 0);
    EXPECT_EQ(raw[17], 1) << "channel of sector " << i;
    EXPECT_EQ(raw[18] & 0x20, 0) << "Form 1: sector " << i;
    EXPECT_TRUE(chd::cd::eccVerify(raw.data())) << i;
    EXPECT_EQ(raw[18] & 0x7E, chunk ? 0x48 : 0x08) << "video (real time) or empty data: sector " << i;
    EXPECT_EQ(raw[24] | raw[25] << 8, chunk ? 0x0160 : 0) << "chunk header: sector " << i;
    EXPECT_EQ(raw[18] & 0x81, i == 59 ? 0x81 : 0) << "end of file: sector " << i;
  }
}

TEST(DemoDisc, TheBootExecutableIsTheTitles) {
  psx::cd::Disc disc;
  ASSERT_TRUE(disc.openImage(TVL_DEMO_DISC));
  const psx::host::SelectionResult r = psx::host::selectDiscExecutable(disc, tvl::kTitle);
  EXPECT_EQ(r.kind, psx::host::SelectionResult::selected) << r.text;
  EXPECT_EQ(r.bytes.size(), 516'096u);
}

// The skeleton's routines sit where the title's boot executable has them.
TEST(DemoDisc, TheSkeletonsRoutinesAreAtTheTitlesPlaces) {
  const auto symbols = guest_test::elfSymbols(guest_test::readFile(DEMO_ELF));
  const std::pair<const char*, std::uint32_t> places[] = {
      {"VSync", 0x80075350},           {"SetGeomOffset", 0x8007782C},   {"SetGeomScreen", 0x8007781C},
      {"CdReadSync", 0x800770AC},      {"CdControl", 0x8007BC38},       {"CdRead", 0x80076F10},
      {"CdSync", 0x8007B6F0},          {"GpuTimeoutArm", 0x800750A8},   {"GpuTimeoutCheck", 0x800750DC},
      {"DMACallback", 0x8008044C},     {"FrameTiming", 0x8004B3A4},     {"Projection", 0x80042910},
      {"skeleton_main_loop", 0x8003CEB4}, {"skeleton_draw_point", 0x80035E70}, {"LevelLoadRequest", 0x8003CFC0},
      {"race_frame", 0x80037830},      {"GpuSetup", 0x8003D7D8},        {"DisplaySetup", 0x800251AC},      {"ResourceLoad", 0x80031FDC},    {"ResourcePump", 0x8002DD24},    {"StartupAudio", 0x8001D06C},
      {"overlay_loaded", 0x80032110},  {"demo_status", DEMO_STATUS},    {"_start", DEMO_ENTRY},
      // Call sites: the return addresses the owners insist on lie 8 bytes past these.
      {"set_projection", 0x8003BD34 - 0x14}, {"frame_timing_query", 0x8004B438 - 0x10},
  };
  for (const auto& [name, address] : places) {
    ASSERT_TRUE(symbols.count(name)) << name;
    EXPECT_EQ(symbols.at(name), address) << name;
  }
}

// A digital pad on port 1 holding the given buttons (active low): it answers the
// poll 0x01 0x42 0x00 0x00 0x00 with 0xFF 0x41 0x5A and the two button bytes.
class DigitalPad final : public psx::PadPort {
 public:
  void service() override {}
  std::uint8_t dataRead() override { return reply_; }
  void dataWrite(std::uint8_t /*byte*/) override {
    static constexpr std::uint8_t kHead[3] = {0xFF, 0x41, 0x5A};
    const std::uint8_t answers[5] = {kHead[0], kHead[1], kHead[2], static_cast<std::uint8_t>(buttons),
                                     static_cast<std::uint8_t>(buttons >> 8)};
    reply_ = exchanged_ < 5 ? answers[exchanged_] : 0xFF;
    ++exchanged_;
  }
  // Transmit ready, a byte received, transmit done: every exchange completes at once.
  std::uint32_t status() override { return 0x0007; }
  void ctrlWrite(std::uint16_t value) override {
    ctrl_ = value;
    if ((value & 2) == 0) exchanged_ = 0;
  }
  std::uint16_t& mode() override { return mode_; }
  std::uint16_t& ctrl() override { return ctrl_; }
  std::uint16_t& baud() override { return baud_; }

  std::uint16_t buttons = 0xFFFF;

 private:
  int exchanged_ = 0;
  std::uint8_t reply_ = 0xFF;
  std::uint16_t mode_ = 0, ctrl_ = 0, baud_ = 0;
};

// The test machine with the digital pad on port 1 and an XA stream behind the CD
// controller; it keeps the sound chip's writes with the field they came in.
class DemoMachine : public cdtest::LibcdOwner {
 public:
  explicit DemoMachine(Core& core) : LibcdOwner(core) {
    psx::MachineDevices devices = core.devices();
    devices.pad = &pad;
    core.bindDevices(devices);
    libcd.xa = &xa;
    onSpuWrite = [this](std::uint32_t address, std::uint16_t value) {
      const std::uint64_t field = timing.displayField().field;
      soundWrites.push_back({address, value, field >= booted ? field - booted : 0});
    };
  }
  // Sound chip writes by their low 16 address bits, with the field they came in.
  struct SpuWrite {
    std::uint32_t address;
    std::uint16_t value;
    std::uint64_t field;
  };
  DigitalPad pad;
  psx::audio::XaStream xa;
  std::vector<SpuWrite> soundWrites;
  std::uint64_t booted = 0;  // the field the skeleton's frames began in
};

class DemoRun : public cdtest::LibcdFixture {
 protected:
  void SetUp() override {
    LibcdFixture::SetUp();
    cdc().bindDisc(nullptr);
    owner.reset();
    owner = std::make_unique<DemoMachine>(*core);
    ASSERT_TRUE(disc.openImage(TVL_DEMO_DISC));
    cdc().bindDisc(&disc);
    demo().xa.wire(&disc, &cdc());
    cdc().bindXaStream(&demo().xa);
    ASSERT_TRUE(disc.readRaw(0, probe_.data(), probe_.size()));
    std::vector<std::uint8_t> exe;
    ASSERT_TRUE(psx::cd::readDiscFile(disc, "QVXD_517.08", exe));
    const PsxExeLoad load = loadTopLevelPsxExe(*core, exe, "boot executable");
    ASSERT_TRUE(load.loaded) << load.message;
    // The skeleton on a bare machine: its VSync and libcd served natively, every
    // other routine of the title as the skeleton wrote it.
    vsync_.vsync = tvl::native::kVSync;
    owner->platform.bindVSync(vsync_);
    libcd_.read = tvl::native::kReadWithCallback;
    libcd_.readSync = tvl::native::kCdReadSync;
    libcd_.control = tvl::native::kCdCommand;
    libcd_.readySlot = tvl::native::kCdReadyCallbackWord;
    libcd_.bind(*core);
    // The boot's four stages (the GPU and display setup, then three waits of state
    // zero), each ended by its VSync; the frames the cases count begin after them.
    for (int i = 0; i < 4; ++i) {
      field();
      if (HasFatalFailure()) return;
    }
    ASSERT_EQ(core->mem_r32(DEMO_BOOT + BOOT_STAGE), 4u);
    ASSERT_EQ(status(DEMO_STATUS_FIELDS), 0u);
    demo().booted = owner->timing.displayField().field;
  }

  // Runs the program to its next VSync, then lets one display field go by.
  void field() {
    const ExecutionResult r = dispatchGuestUntilExit(*core, core->regs[kPc], ExecutionBudget{200'000'000, 100'000});
    ASSERT_EQ(r.reason, ExecutionExitReason::frame_boundary) << r.message;
    psx::frame::Timing& clock = owner->timing;
    ASSERT_TRUE(clock.advanceDisplayFields({1, 1}, clock.displayFieldRate().millihertz()));
    if ((hle().interruptStatus() & hle().interruptMask()) != 0) owner->irqPoll();
  }

  std::uint32_t status(std::uint32_t offset) { return core->mem_r32(DEMO_STATUS + offset); }
  DemoMachine& demo() { return static_cast<DemoMachine&>(*owner); }
  std::uint16_t px(int x, int y) {
    return core->gpuDevice().vram()[static_cast<std::size_t>(y) * psx::gpu::kVramWidth + x];
  }

  std::array<std::uint8_t, 2352> probe_{};
  psx::hle::StockVSync vsync_;
  psx::cd::StockLibcd libcd_;
};

TEST_F(DemoRun, DrawsItsSceneFieldAfterField) {
  constexpr int kFields = 12;
  for (int i = 0; i < kFields; ++i) {
    field();
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(status(DEMO_STATUS_FIELDS), static_cast<std::uint32_t>(kFields));

  // The display shows the buffer drawn last; it holds more than a cleared screen.
  const psx::gpu::DisplayArea area = core->gpuDevice().displayArea();
  EXPECT_TRUE(area.enabled);
  EXPECT_EQ(area.width, 320);
  EXPECT_EQ(area.height, 240);
  std::set<std::uint16_t> colours;
  int white = 0;
  for (int y = 0; y < 240; ++y) {
    for (int x = 0; x < 320; ++x) {
      const std::uint16_t p = px(area.originX + x, area.originY + y);
      colours.insert(p);
      white += p == 0x7FFF;
    }
  }
  EXPECT_GT(colours.size(), 8u) << "background, cube faces, shades and text";
  EXPECT_GT(white, 100) << "text drawn from the font texture";
  // The cube sits in the middle of the screen, over the background.
  const std::uint16_t background = px(area.originX + 2, area.originY + 40);
  EXPECT_NE(px(area.originX + 160, area.originY + 120), background);
  // The font texture and its palette are where the program put them.
  EXPECT_EQ(px(0, 480), 0u) << "texel 0 is transparent";
  EXPECT_EQ(px(1, 480), 0x7FFFu);
}

TEST_F(DemoRun, LoadsItsSpriteTextureFromTheDiscWithLibcd) {
  std::vector<std::uint8_t> sprite;
  ASSERT_TRUE(psx::cd::readDiscFile(disc, "DATA/SPRITE.BIN", sprite));
  ASSERT_EQ(sprite.size(), 512u);
  field();
  ASSERT_NE(status(DEMO_STATUS_DISC), DEMO_DISC_SEARCHING) << "the read starts before the first VSync";
  ASSERT_NE(status(DEMO_STATUS_DISC), DEMO_DISC_FAILED) << "both files were found";
  for (int i = 0; i < 60 && status(DEMO_STATUS_DISC) == DEMO_DISC_READING; ++i) {
    field();
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(status(DEMO_STATUS_DISC), DEMO_DISC_STREAMING);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      const std::uint16_t want = static_cast<std::uint16_t>(sprite[2 * (16 * y + x)] | sprite[2 * (16 * y + x) + 1] << 8);
      ASSERT_EQ(px(704 + x, y), want) << "texel (" << x << ", " << y << ")";
    }
  }
}

// Half a second of fields reads about 75 sectors at double speed; the filter passes
// only channel 0, one sector in 16, each decoding to 4,032 frames.
TEST_F(DemoRun, StreamsItsTuneThroughTheChannelFilter) {
  for (int i = 0; i < 30; ++i) {
    field();
    if (HasFatalFailure()) return;
  }
  ASSERT_EQ(status(DEMO_STATUS_DISC), DEMO_DISC_STREAMING);
  const std::uint64_t frames = demo().xa.writeIndex();
  EXPECT_EQ(frames % 4032, 0u);
  EXPECT_GE(frames, 2 * 4032u);
  EXPECT_LE(frames, 6 * 4032u);
}

// The melody's pitches are frequency x 56 samples a loop x 4,096 / 44,100 Hz: C5
// (523.25 Hz) 2,722, E5 (659.26 Hz) 3,429, G5 (783.99 Hz) 4,078; a note every 15 fields,
// keyed off in its last field.
TEST_F(DemoRun, PlaysItsTuneOnTheSoundChip) {
  for (int i = 0; i < 31; ++i) {
    field();
    if (HasFatalFailure()) return;
  }
  std::vector<std::uint16_t> fifo, pitches;
  std::vector<std::uint64_t> keyOn, keyOff;
  for (const auto& w : demo().soundWrites) {
    if (w.address == 0x1DA8) fifo.push_back(w.value);
    if (w.address == 0x1C04) pitches.push_back(w.value);
    if (w.address == 0x1D88 && w.value == 1) keyOn.push_back(w.field);
    if (w.address == 0x1D8C && w.value == 1) keyOff.push_back(w.field);
  }
  // Two ADPCM blocks: shift 4 with loop start, then shift 4 with loop end and repeat.
  ASSERT_EQ(fifo.size(), 16u);
  EXPECT_EQ(fifo[0], 0x0404);
  EXPECT_EQ(fifo[1], 0x7777);
  EXPECT_EQ(fifo[8], 0x0304);
  EXPECT_EQ(fifo[9], 0x9999);
  EXPECT_EQ(pitches, (std::vector<std::uint16_t>{2722, 3429, 4078}));
  EXPECT_EQ(keyOn, (std::vector<std::uint64_t>{0, 15, 30}));
  EXPECT_EQ(keyOff, (std::vector<std::uint64_t>{14, 29}));
}

TEST_F(DemoRun, PadOneMovesThePlayerOnScreen) {
  std::vector<std::uint8_t> sprite;
  ASSERT_TRUE(psx::cd::readDiscFile(disc, "DATA/SPRITE.BIN", sprite));
  const std::uint16_t centre = static_cast<std::uint16_t>(sprite[2 * (16 * 8 + 8)] | sprite[2 * (16 * 8 + 8) + 1] << 8);
  ASSERT_NE(centre, 0u);

  // Left held for ten fields: the player starts at (152, 192) and steps 2 a field.
  demo().pad.buttons = static_cast<std::uint16_t>(~(1u << 7));
  for (int i = 0; i < 10; ++i) {
    field();
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(status(DEMO_STATUS_BUTTONS), 0xFF7Fu);
  EXPECT_EQ(status(DEMO_STATUS_PLAYER), (192u << 16) | 132u);
  // Field 10 drew into buffer 1 (rows 240 on) with the player at x 132; the display
  // switches after each VSync, so it still shows field 9's buffer, drawn at x 134.
  EXPECT_EQ(px(132 + 8, 240 + 192 + 8), centre) << "the sprite drawn where the player is";
  const psx::gpu::DisplayArea area = core->gpuDevice().displayArea();
  EXPECT_EQ(area.originY, 0);
  EXPECT_EQ(px(134 + 8, 192 + 8), centre) << "the picture on show";

  // Down and right together for five more.
  demo().pad.buttons = static_cast<std::uint16_t>(~((1u << 6) | (1u << 5)));
  for (int i = 0; i < 5; ++i) field();
  EXPECT_EQ(status(DEMO_STATUS_PLAYER), (202u << 16) | 142u);
}

}  // namespace
}  // namespace demo::test

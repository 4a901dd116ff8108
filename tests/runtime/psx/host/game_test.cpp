// The Game as a machine: what its wiring leaves in place, and two machines taking
// turns on the one set of emulation cores through the process's frame loop shell.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "runtime/psx/audio/spu_device.h"
#include "runtime/psx/audio/xa_stream.h"
#include "runtime/psx/gpu/gpu_device.h"
#include "runtime/psx/present/drawn_logo.h"
#include "runtime/psx/host/frame_loop.h"
#include "runtime/psx/host/game.h"
#include "runtime/psx/movie/mdec_device.h"
#include "tests/runtime/psx/game/scripted_runtime.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_settings.h"

namespace psx::game::test {
namespace {

using R = ScriptedRuntime;

psx::config::Config headless() {
  psx::config::Config c;
  c.nopace = true;
  return c;
}

// A machine booted far enough to step: overrides registered, prepared.
void prepare(Game& game, psx::frame::FrameLoopShell& shell) {
  game.runtime.registerOverrides(game);
  shell.prepareProduct(game);
}

TEST(Game, WiringLeavesTheMachineReadyForItsTitle) {
  R runtime;
  Game game(runtime, headless());
  EXPECT_EQ(game.core.mem_r32(0x80009010), 1u) << "the BIOS rand seed";
  EXPECT_EQ(game.core.owner(), &game);
  EXPECT_EQ(game.core.clock(), &game.timing);
  EXPECT_EQ(game.core.platform(), &game.platformHle);
  EXPECT_EQ(game.core.libcd(), &game.libcdHost);
  EXPECT_NE(dynamic_cast<R::State*>(game.sessionState.get()), nullptr);
  EXPECT_EQ(&game.requireFrameDriver(), game.frameDriver.get());
  EXPECT_NE(dynamic_cast<R::Driver*>(game.frameDriver.get()), nullptr);
  EXPECT_FALSE(game.prepared);
  EXPECT_EQ(game.presentationFence(), 0u);
  EXPECT_EQ(game.hostIdentity(), "");
}

TEST(Game, EachMachineHasItsOwnGeneration) {
  R runtime;
  std::optional<Game> slot;
  slot.emplace(runtime, headless());
  const std::uint64_t first = slot->generation();
  slot.reset();
  slot.emplace(runtime, headless());
  EXPECT_NE(slot->generation(), first);
  Game other(runtime, headless());
  EXPECT_NE(other.generation(), slot->generation());
}

// Two machines stepped in turn: each step binds the stepping machine's states, each
// state is powered once (the SPU keeps what its machine wrote there), and guest
// memory never mixes.
TEST(Game, TwoMachinesSteppedInTurnKeepTheirMachinesApart) {
  R runtime;
  psx::frame::FrameLoopShell shell;
  Game a(runtime, headless());
  Game b(runtime, headless());
  prepare(a, shell);
  prepare(b, shell);
  const std::string_view turns = "aabab bba";
  std::uint32_t stepsA = 0, stepsB = 0;
  for (const char t : turns) {
    if (t == ' ') continue;
    Game& g = t == 'a' ? a : b;
    std::uint32_t& n = t == 'a' ? stepsA : stepsB;
    shell.step(g, ++n);
    EXPECT_EQ(shell.boundGeneration(), g.generation());
    EXPECT_EQ(psx::audio::SpuDevice::bound(), &g.spu);
    EXPECT_EQ(psx::movie::MdecDevice::bound(), &g.mdec);
    EXPECT_EQ(psx::audio::XaStream::boundStream(), &g.xaStream);
    EXPECT_TRUE(g.spu.powered());
    EXPECT_TRUE(g.mdec.powered());
  }
  EXPECT_EQ(a.core.mem_r32(R::kStepWord), 4u);
  EXPECT_EQ(b.core.mem_r32(R::kStepWord), 4u);
  EXPECT_EQ(a.core.mem_r32(R::kSpuKeptWord), 3u) << "every later step of a found its SPU as it left it";
  EXPECT_EQ(b.core.mem_r32(R::kSpuKeptWord), 3u);
  EXPECT_EQ(a.presentationFence(), 4u);
  EXPECT_EQ(b.presentationFence(), 4u);
  // Each clock moved by its own machine's fields only.
  EXPECT_EQ(a.timing.displayField().field, 4u);
  EXPECT_EQ(b.timing.displayField().field, 4u);
}

// A new machine built where a freed one lay is still a new machine: it is bound and
// its chips powered on its first step.
TEST(Game, ANewMachineAtAFreedAddressIsBoundAndPowered) {
  R runtime;
  psx::frame::FrameLoopShell shell;
  std::optional<Game> slot;
  slot.emplace(runtime, headless());
  prepare(*slot, shell);
  shell.step(*slot, 1);
  const Game* where = &*slot;
  slot.reset();
  EXPECT_EQ(psx::audio::SpuDevice::bound(), nullptr) << "the machine released its bindings";
  slot.emplace(runtime, headless());
  ASSERT_EQ(&*slot, where);
  prepare(*slot, shell);
  EXPECT_FALSE(slot->spu.powered());
  shell.step(*slot, 1);
  EXPECT_EQ(psx::audio::SpuDevice::bound(), &slot->spu);
  EXPECT_TRUE(slot->spu.powered());
  EXPECT_TRUE(slot->mdec.powered());
}

// Destroying the machine that is not bound leaves the other's bindings in place.
TEST(Game, DestroyingAnUnboundMachineLeavesTheBoundOne) {
  R runtime;
  psx::frame::FrameLoopShell shell;
  Game a(runtime, headless());
  prepare(a, shell);
  {
    Game b(runtime, headless());
    shell.step(a, 1);
  }
  EXPECT_EQ(psx::audio::SpuDevice::bound(), &a.spu);
  EXPECT_EQ(psx::movie::MdecDevice::bound(), &a.mdec);
  EXPECT_EQ(psx::audio::XaStream::boundStream(), &a.xaStream);
}

// A show's due time is the title runtime's; by default the pacer's, which advances
// the emulated clock by the cadence's fields even when pacing is off: two NTSC fields
// are 2 x 33,868,800 / 59.817 = 1,132,413.86 CPU ticks, whole ticks 1,132,413.
TEST(Game, TheDefaultShowDeadlineAdvancesTheClockByTheCadence) {
  R runtime;
  Game game(runtime, headless());
  ASSERT_EQ(game.timing.emulatedCpuTicks(), 0u);
  EXPECT_FALSE(game.presentDeadline(game.core, {2, 1})) << "no pacing, no deadline";
  EXPECT_EQ(game.timing.emulatedCpuTicks(), 1'132'413u);
}

// The title's audio hook gets every field's samples as the SPU produced them.
class CountingAudio final : public AudioControl {
 public:
  std::string_view currentTrack() const override { return {}; }
  int trackCount() const override { return 0; }
  std::string_view trackName(int /*index*/) const override { return {}; }
  void play(int /*index*/) override {}
  void fieldFrames(const std::int16_t* samples, std::uint32_t frames) override {
    ++fields;
    this->frames += frames;
    if (samples != nullptr) last = samples;
  }
  int fields = 0;
  std::uint64_t frames = 0;
  const std::int16_t* last = nullptr;
};

class AudioRuntime final : public ScriptedRuntime {
 public:
  AudioControl* audio(Core& /*core*/) const override { return &control; }
  mutable CountingAudio control;
};

TEST(Game, TheTitlesAudioHookHearsEveryField) {
  AudioRuntime runtime;
  psx::frame::FrameLoopShell shell;
  Game game(runtime, headless());
  prepare(game, shell);
  shell.bindRunningCore(game);
  std::uint64_t rendered = 0;
  for (int i = 0; i < 3; ++i) {
    game.spuAudio.frame();
    rendered += game.spuAudio.lastField().frames;
  }
  EXPECT_EQ(runtime.control.fields, 3);
  // An NTSC field is 44,100 x 897,619 / 53,693,175 = 737.2 samples.
  EXPECT_GE(rendered, 3u * 737u);
  EXPECT_EQ(runtime.control.frames, rendered);
  EXPECT_NE(runtime.control.last, nullptr);
}

// The default panel logo: what the sealed record draws from the title's logo
// textures, read from a private redraw over the machine's VRAM; none before the first
// commit, none while the title does not show its own logo.
class LogoRuntime final : public ScriptedRuntime {
 public:
  bool showsOwnLogo(Core& /*core*/) const override { return shows; }
  std::span<const psx::present::LogoTexture> logoTextures() const override { return textures; }
  std::vector<psx::present::LogoTexture> textures{{512, 0, 0, 0, false}};
  bool shows = true;
};

TEST(Game, TheDefaultPanelLogoIsTheSealedRecordsDrawingOfTheLogoTextures) {
  LogoRuntime runtime;
  Game game(runtime, headless());
  EXPECT_FALSE(runtime.panelLogo(game.core)) << "nothing sealed yet";
  psx::gpu::GpuDevice& gpu = game.core.gpuDevice();
  const psx::gpu::Gp0Origin port{};
  // A 4x2 texture at (512, 0): red texels, the second row blue.
  for (const std::uint32_t w : {0xA0000000u, 0x00000200u, 0x00020004u, 0x001F001Fu, 0x001F001Fu, 0x7C007C00u,
                                0x7C007C00u}) {
    gpu.gp0(w, port);
  }
  // Page (512, 0) in 15-bit mode, drawing to the display allowed; the whole of VRAM
  // as the drawing area; offset 0. Then a raw textured 4x2 sprite at (100, 50) and,
  // on another page, one the logo does not use.
  for (const std::uint32_t w : {0xE1000000u | 8u | (2u << 7) | 0x400u, 0xE3000000u, 0xE4000000u | (511u << 10) | 1023u,
                                0xE5000000u, 0x65000000u, (50u << 16) | 100u, 0x00000000u, (2u << 16) | 4u,
                                0xE1000000u | 4u | (2u << 7) | 0x400u, 0x65000000u, (60u << 16) | 100u, 0x00000000u,
                                (2u << 16) | 4u}) {
    gpu.gp0(w, port);
  }
  game.framePresenter.commit(&game.core, 1);
  const std::optional<psx::host::LogoImage> logo = runtime.panelLogo(game.core);
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->size.width, 4);
  EXPECT_EQ(logo->size.height, 2);
  ASSERT_EQ(logo->rgba.size(), 4u * 2u * 4u);
  for (int x = 0; x < 4; ++x) {
    EXPECT_EQ(std::vector<int>(logo->rgba.begin() + x * 4, logo->rgba.begin() + x * 4 + 4),
              (std::vector<int>{255, 0, 0, 255}))
        << x;
    EXPECT_EQ(std::vector<int>(logo->rgba.begin() + 16 + x * 4, logo->rgba.begin() + 16 + x * 4 + 4),
              (std::vector<int>{0, 0, 255, 255}))
        << x;
  }
  runtime.shows = false;
  EXPECT_FALSE(runtime.panelLogo(game.core));
}

// Outline text finds its fonts where the overlay's are installed: "assets/rml" under
// the asset directory; a font that is not there gives no path.
TEST(Game, OutlineFontsAreFoundInTheOverlaysAssetSet) {
  psx::test::ScopedSetting assets("VARNELT_ASSET_DIR", TVL_ASSET_DIR);
  ASSERT_TRUE(assets.ok());
  R runtime;
  Game game(runtime, headless());
  const psx::present::FontLocator& find = game.outlineText.locator();
  const std::filesystem::path root = std::filesystem::path(TVL_ASSET_DIR) / "assets" / "rml";
  for (const char* font : {"FiraSans-Regular.ttf", "promptfont.ttf"}) {
    EXPECT_EQ(std::filesystem::path(find(font)), (root / font).lexically_normal()) << font;
  }
  EXPECT_EQ(find("NoSuchFont.ttf"), "");
}

using GameDeathTest = ::testing::Test;

TEST_F(GameDeathTest, ARuntimeWithoutAFrameDriverStopsAtPreparation) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  R runtime;
  runtime.script.driver = false;
  EXPECT_DEATH(
      {
        psx::frame::FrameLoopShell shell;
        Game game(runtime, headless());
        prepare(game, shell);
      },
      "the title runtime installed no FrameDriver");
}

}  // namespace
}  // namespace psx::game::test

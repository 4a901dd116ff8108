// A title plug-in whose frame driver does what each test asks of one step: advance
// the clock a field, count its steps in a RAM word, touch the sound chip, and commit
// as many frames as scripted (frames with no picture, so no GPU device is needed). Its overrides bind the native VSync at a fixed place.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/psx/audio/spu_device.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/game/game_runtime.h"
#include "runtime/psx/hle/platform_hle.h"
#include "runtime/psx/host/frame_loop.h"
#include "runtime/psx/host/game.h"

namespace psx::game::test {

class ScriptedRuntime : public GameRuntime {
 public:
  static constexpr std::uint32_t kVSync = 0x80010000;
  static constexpr std::uint32_t kStepWord = 0x80100000;  // steps this machine took
  static constexpr std::uint32_t kSpuKeptWord = 0x80100004;  // steps that found the SPU as left
  static constexpr std::uint32_t kSpuVolume = 0x180;  // main volume left, an SPU register offset

  struct Script {
    bool driver = true;
    bool bindVSync = true;
    int commitsPerStep = 1;
  };

  class Driver final : public FrameDriver {
   public:
    Driver(Game& game, const Script& script) : game_(game), script_(script) {}
    void stepFrame(Core& core, std::uint32_t step) override {
      game_.subframeDeadline({1, 1});
      const std::uint32_t steps = core.mem_r32(kStepWord) + 1;
      core.mem_w32(kStepWord, steps, psx::cpu::ExecutableWriteSource::mapped_store);
      // Each machine leaves its own mark in its SPU state and looks for it next time.
      const auto mark = static_cast<std::uint16_t>(0x1000 + (game_.generation() & 0xFFF));
      if (steps > 1 && psx::audio::spu::read(kSpuVolume) == mark) {
        core.mem_w32(kSpuKeptWord, core.mem_r32(kSpuKeptWord) + 1, psx::cpu::ExecutableWriteSource::mapped_store);
      }
      psx::audio::spu::write(kSpuVolume, mark);
      lastStep = step;
      for (int i = 0; i < script_.commitsPerStep; ++i) game_.framePresenter.commitUnpresented();
    }
    std::uint32_t lastStep = 0;

   private:
    Game& game_;
    const Script& script_;
  };

  class State final : public TitleSessionState {
   public:
    psx::hle::StockVSync vsync{kVSync, 0};
  };

  void registerOverrides(Game& game) override {
    ++registered;
    game.depthSites.entries = depthSites;
    if (script.bindVSync) static_cast<State&>(*game.sessionState).vsync.bind(game.platformHle);
  }
  std::unique_ptr<TitleSessionState> createSession(Game& /*game*/) override { return std::make_unique<State>(); }
  std::unique_ptr<FrameDriver> createFrameDriver(Game& game) override {
    if (!script.driver) return nullptr;
    return std::make_unique<Driver>(game, script);
  }
  // Admits any executable that is not empty; nothing is loaded.
  Admission admitExecutable(Core& core, std::span<const std::uint8_t> bytes) override {
    Admission a;
    if (bytes.empty()) {
      a.message = "no bytes";
      return a;
    }
    a.loaded = true;
    a.image.entry = 0x80010000;
    a.image.textAddress = 0x80010000;
    a.image.textSize = static_cast<std::uint32_t>(bytes.size());
    core.regs[psx::cpu::kSp] = 0x801FFFF0;
    return a;
  }
  const psx::present::CropUiLayers* cropUiLayers(Core& /*core*/) const override { return crop; }
  void reportRun(Core& /*core*/) const override { ostrel::info("test-title", "title report"); }
  const TitleDebugMenu& debugMenu() const override { return menu_; }
  GuestAddressRange stockCdReadLanded(Core& /*core*/, const psx::cd::StockReadLanding& landing) override {
    landings.push_back(landing);
    return landingWindow;
  }

  Script script;
  int registered = 0;
  const psx::present::CropUiLayers* crop = nullptr;
  // The depth table it gives its Game when it registers its overrides.
  std::vector<psx::present::DepthTest::Entry> depthSites;
  // The native CD reads it heard of, and the code window it answers each with.
  std::vector<psx::cd::StockReadLanding> landings;
  GuestAddressRange landingWindow{};

 private:
  TitleDebugMenu menu_;
};

}  // namespace psx::game::test

// The title plug-in of the selector's test catalogue: the guest titles link a stub
// table (guest/stubs.S) whose first routine is VSync, which this runtime serves
// natively; its frame driver runs the guest to its VSync, delivers the fields it
// waited for and commits the frame. A runtime made with a step count ends the title's
// run after that many steps.
#pragma once

#include <cstdint>
#include <memory>

#include <fmt/format.h>

#include "runtime/cpu/guest_call.h"
#include "runtime/psx/core/registers.h"
#include "runtime/psx/game/debug_menu.h"
#include "runtime/psx/game/game_runtime.h"
#include "runtime/psx/hle/platform_hle.h"
#include "runtime/psx/host/game.h"
#include "runtime/psx/platform/fatal.h"
#include "runtime/psx/platform/watchdog.h"

namespace psx::host::test {

class GuestTitleRuntime final : public psx::game::GameRuntime {
 public:
  static constexpr std::uint32_t kVSync = 0x80010000;  // guest/picker.ld puts the stubs first

  struct Session final : psx::game::TitleSessionState {
    psx::hle::StockVSync vsync;
  };

  GuestTitleRuntime() = default;
  explicit GuestTitleRuntime(std::uint32_t endAfterSteps) : endAfterSteps_(endAfterSteps) {}

  class Driver final : public psx::game::FrameDriver {
   public:
    Driver(Game& game, std::uint32_t endAfterSteps) : game_(game), endAfterSteps_(endAfterSteps) {}
    void stepFrame(Core& core, std::uint32_t step) override {
      const psx::cpu::ExecutionResult r =
          psx::cpu::dispatchGuestUntilExit(core, core.regs[psx::cpu::kPc], {200'000'000, 100'000});
      if (r.reason != psx::cpu::ExecutionExitReason::frame_boundary) {
        psx::fatalStop("tvl-frame", fmt::format("step {} ended at pc 0x{:08X} without reaching its VSync", step, r.pc));
      }
      const std::uint32_t fields = game_.timing.takeStepFields();
      psx::frame::Timing& clock = game_.timing;
      for (std::uint32_t i = 0; i < fields; ++i) {
        clock.advanceDisplayFields({1, 1}, clock.displayFieldRate().millihertz());
        if (core.irqPendingEnabled() != 0) game_.irqPoll();
        game_.pad.serviceFrame();
        game_.spuAudio.frame();
      }
      game_.framePresenter.commit(&core, static_cast<int>(fields));
      psx::platform::Watchdog::progress();
      if (endAfterSteps_ != 0 && step >= endAfterSteps_) game_.titleEnded = true;  // steps count from 1
    }

   private:
    Game& game_;
    std::uint32_t endAfterSteps_;
  };

  void registerOverrides(Game& game) override {
    auto& state = static_cast<Session&>(*game.sessionState);
    state.vsync.vsync = kVSync;
    state.vsync.bind(game.platformHle);
  }
  std::unique_ptr<psx::game::TitleSessionState> createSession(Game&) override { return std::make_unique<Session>(); }
  std::unique_ptr<psx::game::FrameDriver> createFrameDriver(Game& game) override {
    return std::make_unique<Driver>(game, endAfterSteps_);
  }
  const psx::game::TitleDebugMenu& debugMenu() const override { return menu_; }
  // The driver advances the clock itself.
  std::optional<double> presentDeadline(Core& core, psx::frame::FieldCadence cadence) override {
    return static_cast<Game&>(*core.owner()).presentedFieldsDeadline(cadence);
  }

 private:
  std::uint32_t endAfterSteps_ = 0;
  psx::game::TitleDebugMenu menu_;
};

}  // namespace psx::host::test

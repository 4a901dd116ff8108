/*
 * Provides a minimal title runtime. registerOverrides fills the session's stock VSync and libcd
 * records with the native routine addresses and binds them. Each frame step runs the guest until
 * it reaches a frame boundary or returns. It then delivers every display field the frame waited
 * for, each with a clock advance, an interrupt poll, pad service and one field of sound, and
 * commits the frame to the presenter.
 */
#include "game/runtime.h"

#include <fmt/format.h>

#include "game/title.h"
#include "ostrel/log.h"
#include "runtime/cpu/guest_call.h"
#include "runtime/psx/core/registers.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/platform/fatal.h"
#include "runtime/psx/platform/watchdog.h"

namespace tvl {

using psx::cpu::ExecutionExitReason;

void Runtime::registerOverrides(Game& game) {
  // This relies on the session state being the SessionState that createSession makes.
  auto& state = static_cast<SessionState&>(*game.sessionState);
  state.vsync.vsync = kNativeRoutines.vsync;
  state.vsync.bind(game.platformHle);
  psx::cd::StockLibcd& libcd = state.libcd;
  libcd.read = kNativeRoutines.cdRead;
  libcd.readSync = kNativeRoutines.cdReadSync;
  libcd.control = kNativeRoutines.cdControl;
  libcd.controlFire = kNativeRoutines.cdControlF;
  libcd.searchFile = kNativeRoutines.cdSearchFile;
  libcd.getSector = kNativeRoutines.cdGetSector;
  libcd.readySlot = kNativeRoutines.cdReadySlot;
  // The binding happens only after every libcd address has been set.
  libcd.bind(game.core);
}

std::unique_ptr<psx::game::TitleSessionState> Runtime::createSession(Game& /*game*/) {
  return std::make_unique<SessionState>();
}

std::unique_ptr<psx::game::FrameDriver> Runtime::createFrameDriver(Game& game) {
  return std::make_unique<FrameDriver>(game);
}

void FrameDriver::stepFrame(Core& core, std::uint32_t step) {
  const psx::cpu::ExecutionResult r =
      psx::cpu::dispatchGuestUntilExit(core, core.regs[psx::cpu::kPc], {kStepTicks, 100'000});
  // A guest return keeps this default of one field, so the last frame is still advanced and
  // committed.
  std::uint32_t fields = 1;
  if (r.reason == ExecutionExitReason::frame_boundary) {
    fields = game_.timing.takeStepFields();
  } else if (r.reason == ExecutionExitReason::guest_return) {
    ostrel::info("tvl-frame", "the program returned at step {} (pc 0x{:08X})", step, r.pc);
    game_.titleEnded = true;
  } else {
    psx::fatalStop("tvl-frame", fmt::format("step {} ended at pc 0x{:08X} without reaching its VSync: {} {}", step,
                                            r.pc, psx::cpu::executionExitName(r.reason), r.message));
  }
  // Every field the frame waited for: the clock with its interrupts, the pad and
  // one field of sound. The commit then shows the frame, due when its fields have
  // passed on the wall clock.
  psx::frame::Timing& clock = game_.timing;
  for (std::uint32_t i = 0; i < fields; ++i) {
    clock.advanceDisplayFields({1, 1}, clock.displayFieldRate().millihertz());
    // The host interrupt poll runs only while an enabled interrupt is pending.
    if (core.irqPendingEnabled() != 0) game_.irqPoll();
    game_.pad.serviceFrame();
    game_.spuAudio.frame();
  }
  game_.framePresenter.commit(&core, static_cast<int>(fields));
  psx::platform::Watchdog::progress();
}

}  // namespace tvl

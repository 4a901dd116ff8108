/*
 * Implements the frame-loop shell and the field turn. FrameLoopShell::step refuses to run unless
 * the Game owns its Core and prepareProduct has marked it prepared. It rebinds the emulation-core
 * states whenever the stepping machine's generation differs from the bound one, then runs the
 * frame driver, and stops fatally unless the presentation fence moved by exactly one.
 * FieldTurn::beginField and endField bracket each step with the host services.
 */
#include "runtime/psx/host/frame_loop.h"

#include <fmt/format.h>

#include "ostrel/log.h"
#include "runtime/psx/host/game.h"
#include "runtime/psx/platform/fatal.h"
#include "runtime/psx/platform/watchdog.h"

namespace psx::frame {
void FrameLoopShell::bindRunningCore(Game& game) {
  game.core.gte.bind();
  game.spu.bind(game.spuMachine);
  game.mdec.bind();
  game.xaStream.bindSamplePull();
  // Generations start at 1, so the 0 that forgetCore writes never matches a live machine and
  // forces the next step to rebind.
  boundGeneration_ = game.generation();
}

void FrameLoopShell::forgetCore(const Game& game) {
  if (boundGeneration_ == game.generation()) boundGeneration_ = 0;
}

void FrameLoopShell::prepareProduct(Game& game) const {
  game.requireFrameDriver();
  game.platformHle.requireNativeFrameLoopContract();
  game.prepared = true;
}

void FrameLoopShell::step(Game& game, std::uint32_t step) {
  if (game.core.owner() != &game) psx::fatalStop("frame-loop", "frame step has no bound Game");
  if (!game.prepared) {
    psx::fatalStop("frame-loop",
                   "product frame step ran before FrameLoopShell::prepareProduct; title overrides may have displaced "
                   "the mandatory VSync trap");
  }
  // Read before the rebind and the driver's step, so that the difference counts only this step's
  // commits.
  const std::uint64_t fence = game.presentationFence();
  if (boundGeneration_ != game.generation()) bindRunningCore(game);
  game.requireFrameDriver().stepFrame(game.core, step);
  game.displayPresenter.captureFrame();
  // Unsigned difference: a fence of 7 before and 8 after gives 1 and passes; 7 to 9 gives 2 and is
  // fatal.
  const std::uint64_t advance = game.presentationFence() - fence;
  if (advance != 1) {
    psx::fatalStop("frame-loop",
                   fmt::format("FrameDriver violated the native frame contract at frame {}: presentation fence "
                               "advanced {} time(s), expected exactly 1",
                               step, advance));
  }
}

void FieldTurn::beginField(Game& game) const {
  if (game.core.owner() != &game) {
    psx::fatalStop("field-turn", "the field turn has no bound Game; refusing to pump host services");
  }
  game.dbgServer.honourPause(game.core);
  if (!game.dbgServer.paused) game.overlay.setStatus("");
  game.bugReport.atFieldBoundary(game);
  psx::platform::Watchdog::resume();
}

void FieldTurn::endField(Game& game, std::uint32_t step) const {
  // A run without a window shows nothing, yet its fields still prove progress.
  psx::platform::Watchdog::fieldFinished();
  game.snapshotter.tick(game.core, step);
  game.dbgServer.service(game.core);
}

}  // namespace psx::frame

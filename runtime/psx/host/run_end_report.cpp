/*
 * Logs the run-end report for the game in game_: the step count and presentation fence first, then
 * each subsystem's counters and queues, a journal flush, an optional RAM dump and the runtime's
 * own report last.
 */
#include "runtime/psx/host/run_end_report.h"

#include "ostrel/log.h"
#include "runtime/cpu/dynarec_executor.h"
#include "runtime/cpu/executor_counters.h"
#include "runtime/psx/config/settings.h"
#include "runtime/psx/debug/snapshotter.h"
#include "runtime/psx/host/game.h"
#include "runtime/psx/present/replay_frame.h"

namespace psx {

void RunEndReport::emit(std::uint64_t steps) const {
  Game& game = game_;
  ostrel::info("runtime", "run complete: product_steps={} presentation_fences={}", steps, game.presentationFence());
  psx::cpu::logLedger(game.core.dynarecExecutor().counters(), "run-end", ostrel::Level::info);
  game.core.guestCallCensus.log("product loop ended");
  game.gpuPerf.report();
  game.framePresenter.reportStability();
  // A replay frame is reported only when the runtime returns one for this core.
  if (psx::present::ReplayFrame* replay = game.runtime.replayFrame(game.core)) replay->report();
  game.ownerJournal.flush(game.core);
  game.spuAudio.reportQueue();
  // An empty dump path skips the RAM snapshot.
  if (const std::string path = psx::config::ramdump_path(); !path.empty())
    psx::debug::Snapshotter::writeRam(game.core, path, "VARNELT_RAMDUMP", game.heldFiles());
  game.runtime.reportRun(game.core);
}

}  // namespace psx

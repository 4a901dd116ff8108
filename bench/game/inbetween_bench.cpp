// The cost of one in-between replay of the title skeleton's draw section (motion
// sample, sandboxed draw with the records blended, chain capture, rollback) against
// the cost of one drawn race frame (a whole step: logic, the replay before the draw,
// the draw, two fields and the picture), on the skeleton at a two-field cadence.
#include <benchmark/benchmark.h>

#include <optional>

#include "bench/support/demo_session.h"
#include "demo/demo_abi.h"
#include "game/title.h"
#include "ostrel/log.h"
#include "runtime/psx/present/replay_frame.h"

namespace {

// The skeleton booted into its race, two fields a frame, in-betweens on.
struct Race {
  std::optional<tvl::bench::DemoSession> demo;

  bool start(benchmark::State& state) {
    ostrel::set_sink([](ostrel::Level, std::string_view) {});
    demo.emplace();
    if (!demo->booted()) {
      state.SkipWithError(demo->error().c_str());
      return false;
    }
    Game& game = demo->game();
    game.mods.fps60 = 1;
    game.core.mem_w32(DEMO_CONTROL + DEMO_CONTROL_CADENCE, 2, psx::cpu::ExecutableWriteSource::debugger);
    for (int i = 0; i < 40; ++i) demo->session().step();
    return true;
  }
  ~Race() { ostrel::set_sink({}); }
};

void drawnRaceFrame(benchmark::State& state) {
  Race race;
  if (!race.start(state)) return;
  for (auto _ : state) race.demo->session().step();
}
BENCHMARK(drawnRaceFrame)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

void inBetweenReplay(benchmark::State& state) {
  Race race;
  if (!race.start(state)) return;
  Game& game = race.demo->game();
  Core& core = game.core;
  psx::present::ReplayFrame& replay = *game.runtime.replayFrame(core);
  const std::uint32_t ot = core.mem_r32(core.mem_r32(tvl::draw::kContextWord) + tvl::draw::kContextOrderingTable);
  for (auto _ : state) {
    state.PauseTiming();
    // Two fields after the last draw, the ordering table cleared as the frame's logic clears it.
    game.timing.advanceDisplayFields({1, 1}, 59940);
    game.timing.advanceDisplayFields({1, 1}, 59940);
    core.mem_w32_unnotified(ot, 0x00FFFFFF);
    for (std::uint32_t i = 1; i < 1024; ++i) core.mem_w32_unnotified(ot + 4 * i, (ot + 4 * (i - 1)) & 0x00FFFFFF);
    state.ResumeTiming();
    replay.beforeDraw(core, game);
  }
  state.counters["refused"] =
      static_cast<double>(replay.counters()[psx::present::ReplayFrame::intervalsRefused]);
}
BENCHMARK(inBetweenReplay)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

}  // namespace

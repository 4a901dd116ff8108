// Emulated display fields per second of the demo disc run headless with pacing off:
// the program's own title session stepping its Game, the boot left out. The goal is ten
// times the console's 59.94 fields per second on one core: `one_core` is the fields a
// second the thread that steps the Game would run at on a core of its own (its CPU time
// per field), `fields/s` the wall-clock rate with the host GPU's work. On a machine whose
// GPU is a software rasteriser that GPU is the other cores, and it bounds the wall clock.
// A hidden run still builds every picture. demoDiscFields runs the shipped settings (the
// record path, internal scale 1, the 960 x 720 present image); demoDiscFieldsSmallSink
// keeps the present image at 320 x 240, so its figure is the machine's more than the
// software rasteriser's. demoDiscFieldsAtScale runs the shipped present image at internal
// scales 1, 2 and 4: CPU-ms per field (all threads) at each, the record path's cost.
#include <benchmark/benchmark.h>

#include <ctime>

#include "bench/support/demo_session.h"
#include "ostrel/log.h"

namespace {

double cpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void runDemoDisc(benchmark::State& state, const char* sink, const char* scale = nullptr) {
  ostrel::set_sink([](ostrel::Level, std::string_view) {});
  if (scale) psx::config::set_runtime("ires", scale);
  tvl::bench::DemoSession demo(sink);
  if (!demo.booted()) {
    ostrel::set_sink({});
    state.SkipWithError(demo.error().c_str());
    return;
  }
  psx::host::TitleSession& session = demo.session();
  // Past the first pictures: the driver compiles its pipelines on first use.
  if (scale) {
    for (int i = 0; i < 20; ++i) session.step();
  }
  const std::uint64_t first = demo.game().timing.displayField().field;
  const double cpuStart = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  const double ownStart = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  for (auto _ : state) session.step();
  const double own = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - ownStart;
  const double cpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpuStart;
  const double fields = static_cast<double>(demo.game().timing.displayField().field - first);
  state.counters["fields/s"] = benchmark::Counter(fields, benchmark::Counter::kIsRate);
  state.counters["x_console"] = benchmark::Counter(fields / 59.94, benchmark::Counter::kIsRate);
  // Every thread's CPU time per field (the driver's rasteriser threads too): on a
  // shared machine a steadier figure than the wall clock.
  if (fields > 0) state.counters["cpu_ms"] = 1000.0 * cpu / fields;
  // The stepping thread alone: the machine, the title runtime, the presenters and the
  // recording and submission of GPU work, without the driver's own threads.
  if (fields > 0) state.counters["main_ms"] = 1000.0 * own / fields;
  if (own > 0) state.counters["one_core"] = fields / own;
  if (own > 0) state.counters["one_core_x"] = fields / own / 59.94;
  if (scale && demo.game().renderState->rasterizer) {
    state.counters["reseeds"] = static_cast<double>(demo.game().renderState->rasterizer->reseeds());
    state.counters["advances"] = static_cast<double>(demo.game().renderState->rasterizer->advances());
  }
  if (scale) psx::config::clear_runtime("ires");
  ostrel::set_sink({});
}

void demoDiscFields(benchmark::State& state) { runDemoDisc(state, nullptr); }
void demoDiscFieldsSmallSink(benchmark::State& state) { runDemoDisc(state, "320x240"); }
BENCHMARK(demoDiscFields)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(demoDiscFieldsSmallSink)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
void demoDiscFieldsAtScale(benchmark::State& state) {
  const char* scales[] = {"1", "2", "4"};
  runDemoDisc(state, nullptr, scales[state.range(0)]);
}
// Argument: 0, 1, 2 for internal scale 1, 2, 4.
BENCHMARK(demoDiscFieldsAtScale)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->MinTime(4.0)->UseRealTime();

}  // namespace

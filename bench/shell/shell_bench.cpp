// Emulated display fields per second of the demo disc run headless with pacing off:
// the program's own title session stepping its Game, the boot left out, in wall-clock
// time. The goal is ten times the console's 59.94 fields per second on one core. A
// hidden run still builds every picture; the present image is kept at 320 x 240 so
// the figure is the machine's more than the software rasteriser's.
#include <benchmark/benchmark.h>

#include "bench/support/demo_session.h"
#include "ostrel/log.h"

namespace {

void demoDiscFields(benchmark::State& state) {
  ostrel::set_sink([](ostrel::Level, std::string_view) {});
  tvl::bench::DemoSession demo;
  if (!demo.booted()) {
    ostrel::set_sink({});
    state.SkipWithError(demo.error().c_str());
    return;
  }
  psx::host::TitleSession& session = demo.session();
  const std::uint64_t first = demo.game().timing.displayField().field;
  for (auto _ : state) session.step();
  const double fields = static_cast<double>(demo.game().timing.displayField().field - first);
  state.counters["fields/s"] = benchmark::Counter(fields, benchmark::Counter::kIsRate);
  state.counters["x_console"] = benchmark::Counter(fields / 59.94, benchmark::Counter::kIsRate);
  ostrel::set_sink({});
}
BENCHMARK(demoDiscFields)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

}  // namespace

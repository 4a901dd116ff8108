// Emulated display fields per second of the demo disc run headless with pacing off:
// the program's own title session stepping its Game, the boot left out, in wall-clock
// time. The goal is ten times the console's 59.94 fields per second on one core. A
// hidden run still builds every picture; the present image is kept at 320 x 240 so
// the figure is the machine's more than the software rasteriser's.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "game/catalog.h"
#include "ostrel/log.h"
#include "runtime/psx/config/settings.h"
#include "runtime/psx/host/game.h"
#include "runtime/psx/host/title_session.h"
#include "tests/game/demo_availability.h"

namespace {

void demoDiscFields(benchmark::State& state) {
  setenv("VARNELT_DISC", TVL_DEMO_DISC, 1);
  psx::config::set_runtime("VARNELT_PRESENT_SINK", "320x240");
  ostrel::set_sink([](ostrel::Level, std::string_view) {});
  const auto catalog = tvl::createCatalog();
  const psx::host::TitleIdentity& title = catalog->titles()[0];
  const psx::host::TitleAvailability availability = tvl::test::demoAvailability(title);
  if (availability.state != psx::host::TitleAvailability::available) {
    state.SkipWithError(availability.refusal.c_str());
    return;
  }
  psx::config::Config config;
  config.nopace = true;
  std::atomic<bool> quit{false};
  psx::render::RenderDevice device;
  psx::input::HostInput host;
  psx::host::RunBudget budget;
  psx::host::SessionServices services{config, device, host, quit, budget, {}, true};
  psx::host::TitleSession session(*catalog, availability, psx::host::TitleSession::Role::panel, false, services);
  if (!session.boot()) {
    state.SkipWithError("the demo disc did not boot");
    return;
  }
  const std::uint64_t first = session.game()->timing.displayField().field;
  for (auto _ : state) session.step();
  const double fields = static_cast<double>(session.game()->timing.displayField().field - first);
  state.counters["fields/s"] = benchmark::Counter(fields, benchmark::Counter::kIsRate);
  state.counters["x_console"] = benchmark::Counter(fields / 59.94, benchmark::Counter::kIsRate);
  ostrel::set_sink({});
}
BENCHMARK(demoDiscFields)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

}  // namespace

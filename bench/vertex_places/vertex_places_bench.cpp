// What the GTE layer adds to guest execution: a store into RAM while the place
// table exists, noting and finding places, and one COP2 command with the
// register switching the executor does around it.
#include <benchmark/benchmark.h>

#include <array>

#include "runtime/psx/core/core.h"
#include "tests/support/machine.h"

namespace {

using psx::cpu::ExecutableWriteSource;

// Argument 1: with the place table and a place every 16 words; 0: tracking off.
void StoreWithPlaceTable(benchmark::State& state) {
  psx::test::NullRuntime runtime;
  Core core(runtime);
  core.vertexPlaces.track(state.range(0) != 0);
  for (std::uint32_t i = 0; i < 256; ++i) core.vertexPlaces.note(0x80100000 + 64 * i, 0, {});
  std::uint32_t a = 0;
  for (auto _ : state) {
    core.mem_w32(0x80100000 + (a & 0xFFFC), a, ExecutableWriteSource::cpu);
    a += 4;
  }
}
BENCHMARK(StoreWithPlaceTable)->Arg(0)->Arg(1);

void NoteAndFind(benchmark::State& state) {
  psx::test::NullRuntime runtime;
  Core core(runtime);
  core.vertexPlaces.track(true);
  psx::cpu::NotedPlace place;
  place.place = GtePlace{1.5f, 2.5f, 300.0f, 0.0f, 1};
  std::uint32_t a = 0;
  for (auto _ : state) {
    const std::uint32_t address = 0x80100000 + (a & 0xFFFC);
    core.vertexPlaces.note(address, a, place);
    benchmark::DoNotOptimize(core.vertexPlaces.at(address, a));
    a += 4;
  }
}
BENCHMARK(NoteAndFind);

void Cop2CommandWithRegisterSwitch(benchmark::State& state) {
  psx::test::NullRuntime runtime;
  Core core(runtime);
  std::array<std::uint32_t, 64> block{};
  block[32 + 0] = 0x1000;
  block[32 + 2] = 0x1000;
  block[32 + 4] = 0x1000;
  block[32 + 24] = 160u << 16;
  block[32 + 25] = 120u << 16;
  block[32 + 26] = 200;
  block[0] = (52u << 16) | 101u;
  block[1] = 1000;
  for (auto _ : state) {
    core.gte.loadRegisters(block);
    core.gte.execute(0x00080001);  // RTPS, sf
    core.gte.storeRegisters(block);
    benchmark::DoNotOptimize(block);
  }
}
BENCHMARK(Cop2CommandWithRegisterSwitch);

}  // namespace

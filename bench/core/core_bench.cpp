// Mapped guest reads: the path every load the recompiler cannot prove plain takes.
#include <benchmark/benchmark.h>

#include <memory>

#include "tests/support/machine.h"

namespace {

void mappedRead32(benchmark::State& state) {
  psx::test::NullRuntime runtime;
  auto core = std::make_unique<Core>(runtime);
  std::uint32_t address = 0x80000000;
  std::uint32_t sum = 0;
  for (auto _ : state) {
    sum += core->mem_r32(address);
    // Steps 0x44 bytes per read and masks to a word-aligned offset inside 2 MiB from 0x80000000;
    // for example, 0x801FFFF0 + 0x44 masks back to 0x80000034.
    address = 0x80000000 | ((address + 0x44) & 0x1FFFFC);
  }
  // Keeps the summed reads live so the loads cannot be dropped.
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(mappedRead32);

void scratchpadRead16(benchmark::State& state) {
  psx::test::NullRuntime runtime;
  auto core = std::make_unique<Core>(runtime);
  std::uint32_t address = 0x1F800000;
  std::uint32_t sum = 0;
  for (auto _ : state) {
    sum += core->mem_r16(address);
    // Steps 6 bytes, kept halfword-aligned, wrapping within the 1 KiB from 0x1F800000.
    address = 0x1F800000 | ((address + 6) & 0x3FE);
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(scratchpadRead16);

}  // namespace

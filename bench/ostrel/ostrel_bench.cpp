// Costs of the paths other code takes on every call: a disabled debug line, a
// digest, a work-counter read and a histogram insertion.
#include <benchmark/benchmark.h>

#include <string>

#include "ostrel/content.h"
#include "ostrel/log.h"
#include "ostrel/perf.h"

namespace {

void DisabledDebugByName(benchmark::State& state) {
  // No channel is enabled, so each call takes only the disabled path.
  ostrel::enable_channels("");
  int value = 42;
  for (auto _ : state) {
    ostrel::debug("bench", "value {} {}", value, 3.5);
    // Keeps the argument live so the call's argument handling stays in the loop.
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(DisabledDebugByName);

void DisabledDebugByChannel(benchmark::State& state) {
  // Static so the channel is built once, outside every timed run; enabling only "other" keeps it
  // disabled.
  static ostrel::Channel channel("bench");
  ostrel::enable_channels("other");
  int value = 42;
  for (auto _ : state) {
    ostrel::debug(channel, "value {} {}", value, 3.5);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(DisabledDebugByChannel);

void Sha256(benchmark::State& state) {
  const std::string data(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(ostrel::content::sha256(data));
  // Each iteration digests 1 << 20 = 1,048,576 bytes, so the rate is in bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(Sha256)->Arg(1 << 20);

void Sha512(benchmark::State& state) {
  const std::string data(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(ostrel::content::sha512(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(Sha512)->Arg(1 << 20);

void WorkCounterRead(benchmark::State& state) {
  ostrel::perf::ThreadWorkCounter counter;
  for (auto _ : state) benchmark::DoNotOptimize(counter.read());
}
BENCHMARK(WorkCounterRead);

void HistogramAdd(benchmark::State& state) {
  ostrel::perf::CountHistogram histogram;
  std::uint64_t v = 1;
  for (auto _ : state) {
    histogram.add(v);
    // Multiplying by a large odd constant spreads inserted values over the full 64-bit range,
    // starting from 1.
    v = v * 6364136223846793005ull + 1;
  }
  // Reading the count afterwards keeps the insertions from being discarded as unused.
  benchmark::DoNotOptimize(histogram.count());
}
BENCHMARK(HistogramAdd);

}  // namespace

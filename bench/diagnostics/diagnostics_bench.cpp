// What the diagnostics cost on the guest store path (the owner ledger always,
// the attribution while its channel is on), and writing the bug report's clip.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "runtime/psx/core/core.h"
#include "runtime/psx/game/game_runtime.h"
#include "runtime/psx/platform/image_write.h"
#include "tests/runtime/psx/game/null_runtime.h"

namespace {

using psx::cpu::ExecutableWriteSource;

using psx::game::test::NullRuntime;

class PoolRuntime : public psx::game::test::NullRuntime {
 public:
  std::optional<psx::gpu::GuestPacketPoolWindows> packetPool(Core&) const override {
    return psx::gpu::GuestPacketPoolWindows{psx::gpu::GuestPacketPoolWindows::fixedRange, 0x80100000, 0, 0x80180000,
                                            0, 0, 0, 0};
  }
};

// A word store by one function: the ledger's port cache hits every time.
void storeBooked(benchmark::State& state) {
  ostrel::enable_channels("");
  NullRuntime runtime;
  auto core = std::make_unique<Core>(runtime);
  core->dispatchStack.push(0x80040000);
  std::uint32_t address = 0x80100000;
  for (auto _ : state) {
    core->mem_w32(address, address, ExecutableWriteSource::cpu);
    address = 0x80100000 | ((address + 4) & 0x7FFFC);
  }
}
BENCHMARK(storeBooked);

// The same stores with the "otattr" channel on: packet spans, per-function statistics.
void storeAttributed(benchmark::State& state) {
  ostrel::enable_channels("otattr");
  PoolRuntime runtime;
  auto core = std::make_unique<Core>(runtime);
  core->dispatchStack.push(0x80040000);
  core->otAttr.resetIfNewFrame(1);
  std::uint32_t address = 0x80100000;
  for (auto _ : state) {
    core->mem_w32(address, address, ExecutableWriteSource::cpu);
    address = 0x80100000 | ((address + 4) & 0x7FFFC);
  }
  ostrel::enable_channels("");
}
BENCHMARK(storeAttributed);

// Stores whose writer changes every time: each one interns or finds a writer.
void storeChangingWriters(benchmark::State& state) {
  ostrel::enable_channels("");
  NullRuntime runtime;
  auto core = std::make_unique<Core>(runtime);
  std::uint32_t fn = 0;
  for (auto _ : state) {
    core->dispatchStack.push(0x80040000 + 4 * (fn++ & 1023));
    core->mem_w32(0x80100000, fn, ExecutableWriteSource::cpu);
    core->dispatchStack.pop();
  }
}
BENCHMARK(storeChangingWriters);

// The bug report's clip: 60 frames of 640 x 360.
void clipWrite(benchmark::State& state) {
  ostrel::enable_channels("");
  const int w = 640, h = 360, frames = 60;
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4 * frames);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 11));
  const std::vector<std::uint16_t> delays(frames, 17);
  const std::filesystem::path path = std::filesystem::temp_directory_path() / "tvl_bench_clip.png";
  for (auto _ : state) benchmark::DoNotOptimize(psx::debug::writeAnimationRgba(path.c_str(), rgba, w, h, delays));
  std::filesystem::remove(path);
}
BENCHMARK(clipWrite)->Unit(benchmark::kMillisecond);

}  // namespace

// GP0 words through the GPU device, block DMA from guest RAM, and the cost of
// switching the chip between two machines.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "runtime/psx/core/gpu_ports.h"
#include "runtime/psx/gpu/gpu_device.h"
#include "tests/support/machine.h"

namespace {

// An upload of 64 x 63 pixels: 3 command words and 2016 pixel words.
void BM_DeviceUploadWords(benchmark::State& state) {
  psx::gpu::GpuDevice device;
  for (auto _ : state) {
    device.gp0(0xA0000000, {});
    device.gp0(0, {});
    device.gp0((63u << 16) | 64u, {});
    for (int i = 0; i < 2016; ++i) device.gp0(0x7FFF001F, {});
  }
  state.SetItemsProcessed(state.iterations() * 2019);
}
BENCHMARK(BM_DeviceUploadWords);

void BM_BlockDmaUpload(benchmark::State& state) {
  psx::test::NullRuntime runtime;
  auto core = std::make_unique<Core>(runtime);
  psx::test::FakeOwner owner(*core);
  const std::uint32_t head[] = {0xA0000000, 0, (63u << 16) | 64u};
  std::memcpy(core->ram() + 0x10000, head, sizeof head);
  for (int i = 0; i < 2016; ++i) std::memcpy(core->ram() + 0x1000C + 4 * i, "\x1F\x00\xFF\x7F", 4);
  for (auto _ : state) psx::gpu::dma2Block(*core, GuestSpan{0x80010000, 2019 * 4}, 16, true);
  state.SetItemsProcessed(state.iterations() * 2019);
}
BENCHMARK(BM_BlockDmaUpload);

// One GPUSTAT read on each of two machines: two parks and two restores.
void BM_SwitchMachines(benchmark::State& state) {
  psx::gpu::GpuDevice a;
  psx::gpu::GpuDevice b;
  for (auto _ : state) {
    benchmark::DoNotOptimize(a.read());
    benchmark::DoNotOptimize(b.read());
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_SwitchMachines);

}  // namespace

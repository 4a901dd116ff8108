// What the record tap adds to every GP0 word: a mixed drawing script through the
// device with its tap, next to the same words through the chip with the device's
// census mark and probe but no tap. The tap may cost at most as much again.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "chips/gpu/gpu.h"
#include "runtime/psx/core/ordering_table.h"
#include "runtime/psx/gpu/gpu_device.h"
#include "tests/support/machine.h"

namespace {

constexpr std::uint32_t xy(int x, int y) { return (static_cast<std::uint32_t>(y) << 16) | static_cast<std::uint32_t>(x); }

// One frame's worth of typical drawing: environment, textured sprites with two
// palettes, gouraud quads, textured triangles, lines, a fill and a small upload.
std::vector<std::uint32_t> script() {
  std::vector<std::uint32_t> w = {0xE3000000, 0xE4000000 | (239u << 10) | 319u, 0xE5000000, 0xE1000008};
  w.insert(w.end(), {0x02101010, xy(0, 0), xy(320, 240)});
  w.insert(w.end(), {0xA0000000, xy(0, 480), xy(16, 1)});
  for (int i = 0; i < 8; ++i) w.push_back(0x7FFF001Fu + i);
  for (int i = 0; i < 40; ++i) {
    const std::uint32_t clut = (480u << 6) | static_cast<std::uint32_t>(i & 1);
    w.insert(w.end(), {0x7C808080, xy(8 * i, 16), (clut << 16) | 0x0404});
    w.insert(w.end(), {0x38102030, xy(i, 40), 0x00405060, xy(i + 16, 40), 0x00708090, xy(i, 56), 0x00A0B0C0,
                       xy(i + 16, 56)});
    w.insert(w.end(), {0x24808080, xy(i, 80), (clut << 16), xy(i + 12, 80), 0x00080C00, xy(i, 92), 0x0C00});
    w.insert(w.end(), {0x40FFFFFF, xy(i, 120), xy(i + 30, 150)});
  }
  return w;
}

void BM_DeviceWithTap(benchmark::State& state) {
  psx::gpu::GpuDevice device;
  const std::vector<std::uint32_t> words = script();
  psx::present::FrameRecord sealed;
  for (auto _ : state) {
    for (std::uint32_t w : words) device.gp0(w, {});
    device.sealRecord(sealed);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(words.size()));
}
BENCHMARK(BM_DeviceWithTap);

void BM_DeviceAlone(benchmark::State& state) {
  psx::gpu::GpuDevice device;
  const std::vector<std::uint32_t> words = script();
  device.vram();  // binds the chip to this device
  for (auto _ : state) {
    for (std::uint32_t w : words) {
      varnelt_gpu_grant_drawtime();
      const psx::gpu::GpuDevice::CensusMark mark = device.censusMark();
      GPU_Write(0, kGpuPortGp0, w);
      benchmark::DoNotOptimize(device.probe(mark));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(words.size()));
}
BENCHMARK(BM_DeviceAlone);

// A list of 10,000 empty nodes and 1,000 one-word nodes, walked and sealed.
void BM_OrderingTableWalk(benchmark::State& state) {
  psx::test::NullRuntime runtime;
  auto core = std::make_unique<Core>(runtime);
  psx::test::FakeOwner owner(*core);
  constexpr std::uint32_t kNodes = 11000;
  for (std::uint32_t i = 0; i < kNodes; ++i) {
    const std::uint32_t address = 0x10000 + 8 * i;
    const std::uint32_t link = i + 1 < kNodes ? address + 8 : 0xFFFFFF;
    const std::uint32_t header = (i % 11 == 0 ? 1u << 24 : 0u) | link;
    const std::uint32_t nop = 0xE6000000;
    std::memcpy(core->ram() + address, &header, 4);
    std::memcpy(core->ram() + address + 4, &nop, 4);
  }
  psx::present::FrameRecord sealed;
  for (auto _ : state) {
    psx::gpu::submitOrderingTable(*core, core->gpuDevice(), 0x80010000);
    core->gpuDevice().sealRecord(sealed);
  }
  state.SetItemsProcessed(state.iterations() * kNodes);
}
BENCHMARK(BM_OrderingTableWalk);

}  // namespace

// Records re-rendered per second by the record rasteriser at scales 1, 2 and 4
// on the machine's Vulkan device (lavapipe without a GPU), headless. The record
// is a scene shaped like the demo disc's frames: a background fill, a textured
// gouraud cube of six quads, a line of 8x8 font sprites and flat panels, drawn
// by the GPU chip and captured by its record tap. Each iteration applies the
// next record in sequence and waits for the GPU.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "runtime/psx/gpu/gpu_device.h"
#include "runtime/psx/render/record_rasterizer.h"

namespace {

constexpr std::uint32_t xy(int x, int y) {
  return (static_cast<std::uint32_t>(y) << 16) | (static_cast<std::uint32_t>(x) & 0xFFFF);
}

psx::present::FrameRecord demoLikeRecord(std::vector<std::uint16_t>& vramAfterSetup) {
  psx::gpu::GpuDevice gpu;
  std::vector<std::uint16_t> texels(256 * 256);
  for (std::size_t i = 0; i < texels.size(); ++i) texels[i] = static_cast<std::uint16_t>((i * 2654435761u) >> 9);
  gpu.loadImage({512, 0, 64, 256}, texels, 0);
  gpu.loadImage({0, 480, 16, 1}, std::vector<std::uint16_t>(texels.begin(), texels.begin() + 16), 0);
  auto send = [&](std::initializer_list<std::uint32_t> words) {
    for (std::uint32_t w : words) gpu.gp0(w, {});
  };
  send({0xE3000000, 0xE4000000u | (239u << 10) | 319u, 0xE5000000});
  psx::present::FrameRecord setup;
  gpu.sealRecord(setup);
  vramAfterSetup.assign(gpu.vram().begin(), gpu.vram().end());

  const std::uint32_t clut = (480u << 6);
  send({0x02201010, xy(0, 0), xy(320, 240)});
  // The cube: six quads around a centre, turned so that each face is slanted.
  for (int face = 0; face < 6; ++face) {
    const double a = face * 0.9 + 0.3;
    auto corner = [&](double dx, double dy) {
      const int x = 160 + static_cast<int>(std::lround(dx * std::cos(a) - dy * std::sin(a)));
      const int y = 120 + static_cast<int>(std::lround(dx * std::sin(a) + dy * std::cos(a)));
      return xy(x, y);
    };
    send({0x3C808080, corner(-40, -40), (clut << 16) | 0x0000, 0x00A0A0A0, corner(40, -40), (8u << 16) | 0x00FF,
          0x00606060, corner(-40, 40), 0xFF00, 0x00FFFFFF, corner(40, 40), 0xFFFF});
  }
  // A line of text: 8x8 sprites from the font page.
  for (int i = 0; i < 40; ++i) send({0x74808080, xy(8 + 7 * i, 200), (clut << 16) | static_cast<std::uint32_t>((i % 32) * 8)});
  send({0x62000040, xy(10, 10), xy(120, 24), 0x62400000, xy(190, 10), xy(120, 24)});
  psx::present::FrameRecord record;
  gpu.sealRecord(record);
  return record;
}

void BM_RecordApply(benchmark::State& state) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  const auto scale = static_cast<std::int32_t>(state.range(0));
  std::vector<std::uint16_t> vram;
  psx::present::FrameRecord record = demoLikeRecord(vram);
  psx::render::RenderDevice device;
  device.bringUp();
  psx::render::RecordRasterizer rasterizer(device);
  const psx::render::RecordView view{{0, 0, 320, 240}, 0, 0, 0};
  std::uint64_t number = 1;
  auto showNext = [&] {
    record.number = number++;
    gfx::CommandBuffer* commands = device.acquire();
    rasterizer.show(commands, record, nullptr, false, false, vram, scale, view, nullptr);
    device.submit(commands, "record bench");
    device.gpu().waitIdle();
  };
  showNext();  // the seed
  for (auto _ : state) showNext();
  state.SetItemsProcessed(state.iterations());
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["passes"] = static_cast<double>(rasterizer.work().passes);
}
BENCHMARK(BM_RecordApply)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The record path on the demo disc's own frames. The records are captured from a
// headless title session of the demo disc (thirty frames of the scene, after its
// boot) together with the guest VRAM they were drawn over; the rasteriser seeds
// from that VRAM once and then applies the records in sequence, one show per
// iteration, waiting for the GPU: records per second at scales 1, 2 and 4 on the
// machine's Vulkan device (lavapipe without a GPU). The goal is scale 4 within one
// field (16.7 ms).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <vector>

#include "bench/support/demo_session.h"
#include "ostrel/log.h"

namespace {

constexpr int kBootSteps = 10;
constexpr int kFrames = 30;

struct DemoFrames {
  std::vector<std::uint16_t> vram;  // before the first record
  std::vector<psx::present::FrameRecord> records;
  psx::gpu::RecordRect display;
};

std::optional<DemoFrames> captureDemoFrames(std::string& error) {
  tvl::bench::DemoSession demo;
  if (!demo.booted()) {
    error = demo.error();
    return std::nullopt;
  }
  psx::host::TitleSession& session = demo.session();
  Game& game = demo.game();
  for (int i = 0; i < kBootSteps; ++i) session.step();
  DemoFrames frames;
  const std::span<const std::uint16_t> vram = game.core.gpuDevice().vram();
  frames.vram.assign(vram.begin(), vram.end());
  for (int i = 0; i < kFrames; ++i) {
    session.step();
    frames.records.push_back(*game.framePresenter.current());
  }
  const psx::gpu::DisplayArea area = game.core.gpuDevice().displayArea();
  frames.display = psx::gpu::clampedVramRect({area.originX, area.originY, area.width, area.height});
  return frames;
}

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void BM_DemoRecords(benchmark::State& state) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  ostrel::set_sink([](ostrel::Level, std::string_view) {});
  std::string error;
  static std::optional<DemoFrames> frames = captureDemoFrames(error);
  if (!frames) {
    ostrel::set_sink({});
    state.SkipWithError(error.c_str());
    return;
  }
  const auto scale = static_cast<std::int32_t>(state.range(0));
  psx::render::RenderDevice device;
  device.bringUp();
  psx::render::RecordRasterizer rasterizer(device);
  const psx::render::RecordView view{frames->display, 0, 0, 0};
  std::uint64_t number = 1;
  std::size_t next = 0;
  std::uint64_t entries = 0, draws = 0, copyPixels = 0, pixels = 0;
  rasterizer.setPixelCounting(true);
  auto showNext = [&] {
    psx::present::FrameRecord& record = frames->records[next];
    next = (next + 1) % frames->records.size();
    record.number = number++;
    gfx::CommandBuffer* commands = device.acquire();
    rasterizer.show(commands, record, nullptr, false, false, frames->vram, scale, view, nullptr);
    device.submit(commands, "demo record bench");
    device.gpu().waitIdle();
    entries += record.entries.size();
    draws += rasterizer.work().draws;
    copyPixels += rasterizer.work().copyPixels;
    pixels += rasterizer.work().pixels;
  };
  showNext();  // the seed
  entries = draws = copyPixels = pixels = 0;
  const double cpuStart = processCpuSeconds();
  for (auto _ : state) showNext();
  const double cpu = processCpuSeconds() - cpuStart;
  const auto n = static_cast<double>(state.iterations());
  state.counters["records/s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  // Every thread's CPU time (the driver's rasteriser threads too) per record: on a
  // shared machine a steadier figure than the wall clock.
  state.counters["cpu_ms"] = 1000.0 * cpu / n;
  state.counters["entries"] = static_cast<double>(entries) / n;
  state.counters["draws"] = static_cast<double>(draws) / n;
  state.counters["copy_px"] = static_cast<double>(copyPixels) / n;
  state.counters["shaded_px"] = static_cast<double>(pixels) / n;
  state.counters["advances"] = static_cast<double>(rasterizer.advances());
  ostrel::set_sink({});
}
BENCHMARK(BM_DemoRecords)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

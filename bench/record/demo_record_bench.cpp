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

// The demo's frames, captured once for every benchmark of this file, with the log
// silenced and no display; null (the benchmark skipped with the reason) when the demo
// could not run.
DemoFrames* demoFrames(benchmark::State& state) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  ostrel::set_sink([](ostrel::Level, std::string_view) {});
  static std::string error;
  static std::optional<DemoFrames> frames = captureDemoFrames(error);
  if (!frames) {
    ostrel::set_sink({});
    state.SkipWithError(error.c_str());
    return nullptr;
  }
  return &*frames;
}

void BM_DemoRecords(benchmark::State& state) {
  DemoFrames* frames = demoFrames(state);
  if (frames == nullptr) return;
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

// Where the shader time goes: the same records planned at the scale and drawn with
// only the quads of one class of op (the batches and their copies kept), less the
// same plans drawn without quads. Classes: fills, flat and shaded (Gouraud)
// untextured shapes, textured shapes, depth-tested ops, and the rest (copies and
// uploads, read-back and outline text).
enum class OpClass { none, fill, flat, shaded, textured, depth, other };

OpClass classOf(const psx::gpu::RecordRasterPlan& plan, const psx::gpu::RecordQuad& q) {
  namespace bits = psx::gpu::op_bits;
  if (q.op >= plan.ops.size()) return OpClass::other;
  const std::uint32_t w0 = plan.ops[q.op][0];
  const std::uint32_t kind = w0 & 255u;
  if ((w0 & bits::depthBits) != 0) return OpClass::depth;
  if (kind == 3) return OpClass::fill;
  if (kind > 2 || (w0 & (bits::readBack | bits::outline)) != 0) return OpClass::other;
  if ((w0 & bits::textured) != 0 && kind != 2) return OpClass::textured;
  return (w0 & bits::gouraud) != 0 && kind == 0 ? OpClass::shaded : OpClass::flat;
}

psx::gpu::RecordRasterPlan onlyClass(const psx::gpu::RecordRasterPlan& plan, OpClass wanted, std::uint64_t& pixels) {
  psx::gpu::RecordRasterPlan out = plan;
  for (std::size_t p = 0; p < psx::gpu::kPlanes; ++p) {
    std::vector<std::uint32_t> kept(plan.quads[p].size() + 1, 0);
    out.quads[p].clear();
    for (std::size_t i = 0; i < plan.quads[p].size(); ++i) {
      const psx::gpu::RecordQuad& q = plan.quads[p][i];
      const bool keep = wanted != OpClass::none && classOf(plan, q) == wanted;
      if (keep) {
        out.quads[p].push_back(q);
        pixels += std::uint64_t(std::max(q.x1 - q.x0, 0)) * std::uint64_t(std::max(q.y1 - q.y0, 0));
      }
      kept[i + 1] = kept[i] + (keep ? 1 : 0);
    }
    for (std::size_t b = 0; b < plan.batches.size(); ++b) {
      auto& range = out.batches[b].planes[p];
      range.first = kept[std::min<std::size_t>(range.first, plan.quads[p].size())];
      range.end = kept[std::min<std::size_t>(range.end, plan.quads[p].size())];
    }
  }
  return out;
}

void BM_DemoOpClasses(benchmark::State& state) {
  DemoFrames* frames = demoFrames(state);
  if (frames == nullptr) return;
  const auto scale = static_cast<std::int32_t>(state.range(0));
  const auto wanted = static_cast<OpClass>(state.range(1));
  psx::render::RenderDevice device;
  device.bringUp();
  psx::render::RecordRasterizer rasterizer(device);
  const psx::render::RecordView view{frames->display, 0, 0, 0};
  {
    gfx::CommandBuffer* commands = device.acquire();
    rasterizer.show(commands, frames->records[0], nullptr, false, false, frames->vram, scale, view, nullptr);
    device.submit(commands, "demo class bench seed");
    device.gpu().waitIdle();
  }
  psx::gpu::RecordPlanner planner;
  std::size_t next = 0;
  std::uint64_t pixels = 0;
  const double cpuStart = processCpuSeconds();
  for (auto _ : state) {
    const psx::gpu::RecordRasterPlan& plan = planner.plan(frames->records[next], scale, {}, std::nullopt, true, nullptr);
    next = (next + 1) % frames->records.size();
    const psx::gpu::RecordRasterPlan only = onlyClass(plan, wanted, pixels);
    gfx::CommandBuffer* commands = device.acquire();
    rasterizer.execute(commands, only, false);
    device.submit(commands, "demo class bench");
    device.gpu().waitIdle();
  }
  const double cpu = processCpuSeconds() - cpuStart;
  const auto n = static_cast<double>(state.iterations());
  state.counters["cpu_ms"] = 1000.0 * cpu / n;
  state.counters["shaded_px"] = static_cast<double>(pixels) / n;
  ostrel::set_sink({});
}
// Arguments: scale, class (0 none, 1 fill, 2 flat, 3 shaded, 4 textured, 5 depth, 6 other).
BENCHMARK(BM_DemoOpClasses)
    ->ArgsProduct({{1, 4}, {0, 1, 2, 3, 4, 6}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

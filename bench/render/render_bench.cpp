// Building and showing one 640x480 field through the render state's device path on
// the machine's Vulkan device (lavapipe without a GPU), headless: a VRAM upload,
// the present pass and the show submission, waited for every field.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/psx/config/settings.h"
#include "runtime/psx/render/render_state.h"

namespace {

class BenchOwner : public psx::render::RenderOwner {
 public:
  psx::gpu::GpuDevice& gpuDevice() override { return gpu; }
  bool guestPictureIsNativeWidth() override { return false; }
  std::int32_t widePresentationWidth() override { return 0; }
  psx::present::PixelSize nativeDisplaySize() override { return {640, 480}; }
  std::int32_t internalResolution() override { return 0; }
  void overlayInit(psx::render::OverlayLibrary*, psx::present::PixelSize) override {}
  void overlayRecord(gfx::CommandBuffer*, gfx::RenderPass*, std::uint32_t, std::uint32_t) override {}
  void drainHostEvents() override {}
  void presented(std::chrono::steady_clock::time_point, double) override {}
  psx::gpu::GpuDevice gpu;
};

void BM_BuildAndShowField(benchmark::State& state) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  const std::string sink = std::to_string(state.range(0)) + "x" + std::to_string(state.range(0) * 3 / 4);
  psx::config::set_runtime("VARNELT_PRESENT_SINK", sink);
  BenchOwner owner;
  std::vector<std::uint16_t> words(640 * 480);
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<std::uint16_t>(i * 2654435761u >> 7);
  owner.gpu.loadImage({0, 0, 640, 480}, words, 0);
  owner.gpu.gp1(0x08000027u, 0);  // 640 wide, 480-line interlace
  psx::render::RenderDevice device;
  psx::render::RenderState render(owner, device);
  for (auto _ : state) {
    render.buildDisplay({0, 0, 640, 480}, {});
    render.show();
    device.gpu().waitIdle();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  psx::config::clear_runtime("VARNELT_PRESENT_SINK");
}
BENCHMARK(BM_BuildAndShowField)->Arg(640)->Arg(1280)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

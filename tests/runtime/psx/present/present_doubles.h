// Doubles for the presenters' seams: a clock that moves only when slept on and a
// render stage that records what it was asked to do.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/psx/core/gpu_ports.h"
#include "runtime/psx/present/display_presenter.h"
#include "runtime/psx/render/render_state.h"

namespace psx::present::test {

// A 320 x 240 NTSC display at the VRAM origin, from the standard's first visible line.
inline void display320x240(Core& core) {
  psx::gpu::gp1Write(core, 0x00000000);
  psx::gpu::gp1Write(core, 0x03000000);
  psx::gpu::gp1Write(core, 0x08000001);
  psx::gpu::gp1Write(core, 0x06C60260);
  psx::gpu::gp1Write(core, 0x07040010);
}

// Time is a plain field that moves only in sleepFor, so a test controls every tick.
class FakeClock : public PresentClock {
 public:
  double nowMs() override { return now; }
  // Records each wait and advances now in milliseconds. For example, a sleep of 16,666,667 ns adds
  // about 16.667 ms.
  void sleepFor(std::chrono::nanoseconds wait) override {
    sleeps.push_back(wait);
    now += static_cast<double>(wait.count()) / 1e6;
  }
  // Starts at 1000 ms, not at zero.
  double now = 1000.0;
  std::vector<std::chrono::nanoseconds> sleeps;
};

// Appends one text line per call to calls, so a test can compare the exact sequence that the
// presenter asked for.
class FakeStage : public DisplayStage {
 public:
  void buildDisplay(psx::gpu::VramRect rect, ScanoutWindow window) override {
    calls.push_back(fmt::format("build {}x{} at {},{} scanout {}/{}", rect.width, rect.height, rect.x, rect.y,
                                window.height, window.topLine));
    // Runs after the build line is recorded, so a hook that acts on the presenter sees its own
    // build already logged.
    if (onBuild) onBuild();
  }
  void buildImage(std::span<const std::uint8_t>, PixelSize size, float fade) override {
    calls.push_back(fmt::format("image {}x{} fade {}", size.width, size.height, fade));
  }
  void buildPanes(std::span<const psx::render::Pane> panes) override {
    calls.push_back(fmt::format("panes {}", panes.size()));
  }
  void preseqCapture() override {}
  // Stamps the clock's time to three decimals, or 0.000 when no clock is set.
  void show() override { calls.push_back(fmt::format("show @{:.3f}", clock ? clock->now : 0.0)); }
  void repaint() override { calls.push_back("repaint"); }
  // Always reports success after recording the destination.
  bool shot(const psx::platform::Destination& to) override {
    calls.push_back("shot " + to.shown());
    return true;
  }
  void presentShot(const psx::platform::Destination& to) override { calls.push_back("present-shot " + to.shown()); }
  void overlayNewFrame() override { ++overlayFrames; }
  void completed(PresentCompletion completion) override {
    calls.push_back(completion == PresentCompletion::frame ? "complete frame" : "complete progress");
  }
  void presented(const PresentNote& note) override { notes.push_back(note); }
  // Forwards to the real pictureFacts with this stage's plan and aspect. core must be set before
  // this is called.
  psx::picture::PictureFacts pictureFacts(std::int32_t renderWidth) override {
    return psx::present::pictureFacts(*core, plan, {.aspect = aspect}, renderWidth);
  }

  Core* core = nullptr;
  GuestProjectionPlan plan;
  FakeClock* clock = nullptr;
  // An optional hook that buildDisplay calls. An empty function is skipped.
  std::function<void()> onBuild;
  std::uint32_t aspect = 0;
  int overlayFrames = 0;
  std::vector<std::string> calls;
  std::vector<PresentNote> notes;
};

}  // namespace psx::present::test

// One machine's picture building and showing: each field's picture is built from
// guest VRAM into an offscreen present image (letterboxed to the display's aspect
// by the present shader) and then shown, scaled into the window's swapchain image
// with the overlay on top. Also pictures from host images, selector panes, and
// presentation into a selector pane instead of the window.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

#include "gfx/gfx.h"
#include "runtime/psx/gpu/gpu_device.h"
#include "runtime/psx/render/present_plan.h"
#include "runtime/psx/render/render_device.h"

namespace psx::render {

// What the render state needs of the machine that owns it. The Game implements it.
class RenderOwner {
 public:
  virtual ~RenderOwner() = default;
  virtual psx::gpu::GpuDevice& gpuDevice() = 0;
  // The title says its guest picture is drawn at the display's native width.
  virtual bool guestPictureIsNativeWidth() = 0;
  // The widescreen plan's width when it widens the picture, else 0.
  virtual std::int32_t widePresentationWidth() = 0;
  // The guest display's width and visible height (320 x 240 when the GPU reports none).
  virtual present::PixelSize nativeDisplaySize() = 0;
  // The user's internal-resolution setting; 0 is "Auto".
  virtual std::int32_t internalResolution() = 0;
  // The overlay: prepared once at the sink size, then drawn into every show pass.
  virtual void overlayInit(OverlayLibrary* library, present::PixelSize size) = 0;
  virtual void overlayRecord(gfx::CommandBuffer* commands, gfx::RenderPass* pass, std::uint32_t width,
                             std::uint32_t height) = 0;
  // Host events are pumped after every show.
  virtual void drainHostEvents() = 0;
  // A picture reached the swapchain (for the frame-cost meters).
  virtual void presented(std::chrono::steady_clock::time_point when, double refreshPeriodMs) = 0;
};

struct SinkIdleState {
  std::uint64_t skipped = 0;
  std::uint64_t presented = 0;
  bool idle = false;
};

// The swapchain image of the window for this command buffer, or null (no window,
// minimised, hidden): null counts one skipped field, an image one presented field.
gfx::Texture* acquireSink(SinkIdleState& state, RenderDevice& device, gfx::CommandBuffer* commands,
                          std::uint32_t* width, std::uint32_t* height);

struct PaneHost {
  std::function<void()> build;
  std::function<void()> show;
};

// One quad of the selector.
struct Pane {
  gfx::Texture* texture = nullptr;
  bool white = false;  // use the device's white texture instead
  float originX = 0, originY = 0;
  float width = 0, height = 0;
  float seam[4] = {0, 0, 0, 0};  // left at top, left at bottom, right at top, right at bottom
  float tint[4] = {1, 1, 1, 0};  // r, g, b, grey amount
};

struct VideoStatus {
  std::int32_t displayWidth = 0;
  std::int32_t scale = 1;
  std::int32_t internalWidth = 0, internalHeight = 0;
  std::int32_t presentWidth = 0, presentHeight = 0;
  std::int32_t maxScale = 8;
};

class RenderState {
 public:
  RenderState(RenderOwner& owner, RenderDevice& device);
  ~RenderState();
  RenderState(const RenderState&) = delete;
  RenderState& operator=(const RenderState&) = delete;

  void bringUp();
  void buildDisplay(psx::gpu::VramRect rect, present::ScanoutWindow scan);
  void buildImage(std::span<const std::uint8_t> rgba, present::PixelSize size, float fade);
  void buildPanes(std::span<const Pane> panes);
  void show();
  void repaint();
  void presentToPane(present::PixelSize size);
  void presentToWindow();
  present::PixelSize presentImageSize();
  void setPaneHost(PaneHost host) { paneHost = std::move(host); }
  VideoStatus videoStatus();

  // The last built picture (for readback); null before the first build.
  gfx::Texture* presentTexture() const { return presentImage; }

  RenderOwner& owner;
  RenderDevice& device;
  bool overlayReady = false;
  gfx::Texture* vramTexture = nullptr;
  gfx::TransferBuffer* vramUpload = nullptr;
  gfx::Texture* hostTexture = nullptr;
  gfx::TransferBuffer* hostUpload = nullptr;
  present::PixelSize hostSize;
  gfx::Texture* presentImage = nullptr;
  present::PixelSize presentSize;
  std::int32_t viewport[4] = {0, 0, 0, 0};
  SinkIdleState sinkIdle;
  bool paneRoute = false;
  present::PixelSize paneSize;
  PaneHost paneHost;
  bool readyToShow = false;
  std::uint64_t builds = 0;
  bool recordDrew = false;
  psx::gpu::VramRect display{0, 0, 320, 240};

 private:
  void ensureVramTexture();
  void ensurePresentImage(present::PixelSize size);
  void buildPresentImage(gfx::CommandBuffer* commands, const present::PresentPlan& plan);
  void buildHostImage(gfx::CommandBuffer* commands, float fade);
  void recordScreen(gfx::CommandBuffer* commands, gfx::Texture* target, std::uint32_t width, std::uint32_t height);
  void showOnWindow(gfx::CommandBuffer* commands);
  // After a build: ready by route, when the build's submission did not latch the device.
  void afterBuild(bool submitted, bool valid);
};

}  // namespace psx::render

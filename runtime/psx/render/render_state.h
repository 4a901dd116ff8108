// One machine's picture building and showing: each field's picture is built from
// guest VRAM into an offscreen present image (letterboxed to the display's aspect
// by the present shader) and then shown, scaled into the window's swapchain image
// with the overlay on top. Also pictures from host images, selector panes, and
// presentation into a selector pane instead of the window.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gfx/gfx.h"
#include "runtime/psx/config/settings.h"
#include "runtime/psx/gpu/gpu_device.h"
#include "runtime/psx/gpu/record_depth_test.h"
#include "runtime/psx/platform/fs.h"
#include "runtime/psx/present/gpu_work.h"
#include "runtime/psx/present/present_plan.h"
#include "runtime/psx/render/present_clip.h"
#include "runtime/psx/render/record_rasterizer.h"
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

  // The record path. Its records for the field being built: the frame presenter's
  // current record and the in-between being shown, if any. Without a current
  // record the field is built from guest VRAM.
  struct RecordFrames {
    const psx::present::FrameRecord* current = nullptr;
    const psx::present::FrameRecord* inBetween = nullptr;
    bool inBetweenIsFinal = false;
  };
  // What the latched widescreen plan asks of the record path: the margin
  // columns on each side (2 x its extension when it widens), its crop band.
  struct RecordWidening {
    std::int32_t margin = 0;
    std::int32_t cropNumerator = 0, cropDenominator = 0;
  };
  virtual present::RenderPath renderPath() { return present::RenderPath::record; }
  virtual RecordFrames recordFrames() { return {}; }
  virtual RecordWidening recordWidening() { return {}; }
  // The display size the widescreen plan is latched to.
  virtual void latchRecordDisplay(present::PixelSize) {}
  // The machine's depth table when the depth setting is on, else null.
  virtual const psx::present::DepthTest* depthTable() { return nullptr; }
  // Precise vertex places are wanted (scale 2 or more, or depth testing).
  virtual void trackVertexPlaces(bool) {}
  // Outline text: the atlas (null when there is none) and its button face colours.
  struct OutlineUse {
    const psx::present::OutlineAtlas* atlas = nullptr;
    std::array<std::uint32_t, 4> faces{};
  };
  virtual OutlineUse outline() { return {}; }
  // The frame-cost meter: whether it is active, and the GPU work of a record show.
  virtual bool costMeterActive() { return false; }
  virtual void presentWork(const GpuWork&) {}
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

  // Record path.
  void presentRecord(present::PresentInputs& inputs);
  void latchDisplay(psx::gpu::VramRect rect);
  std::vector<CanvasWindows> canvasWindows() const;
  void restoreRecords(std::vector<CanvasWindows> windows, std::vector<psx::present::FrameRecord> records);
  bool recordShot(const psx::platform::Destination& to);
  void checkRecord(const psx::present::FrameRecord& record, bool composed, bool ahead, std::int32_t scale);
  bool recordPresents();

  // Screenshots: what the window shows, and the guest display (the record
  // picture when the record path drew the last field). True when the file was written.
  bool presentShot(const psx::platform::Destination& to);
  bool shot(const psx::platform::Destination& to);
  // The picture sequence: the next count built pictures, in-betweens included, as
  // p0000.ppm onward in the directory, which stays held open until the last is written
  // or the sequence is armed again: a link swapped in for its name later gets nothing.
  // False (nothing armed) when the directory cannot be made or opened. A picture whose
  // name is then one of the held files is not written (the refusal is logged).
  static constexpr std::size_t kPreseqDirMax = 127;
  bool preseqArm(std::uint32_t count, std::shared_ptr<const psx::platform::HeldDirectory> directory,
                 const std::string& shown, psx::platform::HeldFiles held = {});
  // The destination of the sequence's picture n in the directory.
  static psx::platform::Destination preseqPicture(std::shared_ptr<const psx::platform::HeldDirectory> directory,
                                                  const std::string& shown, std::uint32_t n);
  // A plain path, made when missing and held from now on.
  bool preseqArm(std::uint32_t count, const std::string& directory, psx::platform::HeldFiles held = {});
  void preseqCapture();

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
  std::unique_ptr<RecordRasterizer> rasterizer;
  struct RestoredPicture {
    std::vector<CanvasWindows> windows;
    std::vector<psx::present::FrameRecord> records;
  };
  std::optional<RestoredPicture> restoredPicture;
  std::int32_t recordFade[4] = {0, 0, 0, 0};
  PresentClip clip;
  gfx::Texture* shotTexture = nullptr;
  gfx::TransferBuffer* shotDownload = nullptr;
  present::PixelSize shotSize;
  std::uint32_t preseqLeft = 0;
  std::uint32_t preseqCount = 0;
  std::string preseqDir;
  std::shared_ptr<const psx::platform::HeldDirectory> preseqHeld;
  psx::platform::HeldFiles preseqHeldFiles;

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

/*
 * Turns each guest field, host picture or pane set into one offscreen present image, then puts
 * that image on the window or hands it to a pane host. buildDisplay, buildImage and buildPanes
 * each record into one command buffer and submit it; afterBuild then decides whether a picture is
 * ready. show uses that readiness once, and repaint redraws the current image without a new build.
 * Every entry point does nothing once the device has latched a fault. Textures and upload buffers
 * are made on first use and remade only when their size changes.
 */
#include "runtime/psx/render/render_state.h"

#include <algorithm>
#include <cmath>

#include "ostrel/log.h"

namespace psx::render {

namespace {

// Two bytes per VRAM pixel, matching the two-byte r8g8 format of vramTexture, so one upload copies
// all of VRAM.
constexpr std::uint32_t kVramBytes = psx::gpu::kVramWidth * psx::gpu::kVramHeight * 2;
constexpr gfx::Color kOpaqueBlack{0, 0, 0, 1};

// Pushed raw as fragment uniform data: fade in the first lane, then the source rectangle as x, y,
// width, height fractions of the texture.
struct ImageBlock {
  float fade[4];
  float source[4];
};
// Per-pane vertex data: pixel origin, the two edge vectors and the present image size in pixels.
struct PaneVertexBlock {
  float origin[2], axisU[2], axisV[2], viewport[2];
};
struct PaneFragmentBlock {
  float tint[4];
  float seam[4];
};

// Every pass starts by clearing its target to opaque black, so areas outside the drawn viewport
// are black.
gfx::RenderPass* clearPass(gfx::CommandBuffer* commands, gfx::Texture* target) {
  const gfx::ColorTarget colour{target, 0, 0, kOpaqueBlack, gfx::LoadOp::clear, gfx::StoreOp::store};
  return gfx::beginRenderPass(commands, {&colour, 1}, nullptr);
}

// Converts x, y, width, height in pixels to a viewport with depth range 0..1.
gfx::Viewport viewportOf(const std::int32_t v[4]) {
  return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2]), static_cast<float>(v[3]), 0,
          1};
}

}  // namespace

// Counts presented and skipped fields and logs only when the state flips between idle and resumed,
// so a long stretch without a swapchain image logs once. Without a window every call is a skip.
gfx::Texture* acquireSink(SinkIdleState& state, RenderDevice& device, gfx::CommandBuffer* commands,
                          std::uint32_t* width, std::uint32_t* height) {
  gfx::Texture* texture = nullptr;
  std::string why = "no window";
  if (device.window.sdlWindow) {
    texture = device.gpu().acquireSwapchainTexture(commands, device.window.sdlWindow, width, height);
    why = device.gpu().error().empty() ? "no image available" : device.gpu().error();
  }
  if (!texture) {
    ++state.skipped;
    if (!state.idle) {
      state.idle = true;
      ostrel::info("sinkidle",
                   "sink idle, no swapchain image (skipped {}, presented {}); the guest keeps running; SDL: {}",
                   state.skipped, state.presented, why);
    }
    return nullptr;
  }
  ++state.presented;
  if (state.idle) {
    state.idle = false;
    ostrel::info("sinkidle", "sink resumed (skipped {} field(s), presented {})", state.skipped, state.presented);
  }
  return texture;
}

RenderState::RenderState(RenderOwner& o, RenderDevice& d)
    : owner(o), device(d), clip(d, psx::config::bug_report_clip()) {}

// Without a brought-up device nothing here was ever created; the rasterizer is destroyed before
// the textures it may refer to.
RenderState::~RenderState() {
  if (!device.broughtUp()) return;
  rasterizer.reset();
  device.release(shotTexture);
  device.release(shotDownload);
  device.release(vramTexture);
  device.release(hostTexture);
  device.release(presentImage);
  device.release(vramUpload);
  device.release(hostUpload);
}

void RenderState::bringUp() {
  device.bringUp();
  // The overlay is initialised once, with the sink size at the first bring-up.
  if (!overlayReady) {
    overlayReady = true;
    owner.overlayInit(device.overlayLibrary.get(), device.sinkSize());
  }
}

present::PixelSize RenderState::presentImageSize() {
  // A pane route with no positive size yet falls back to the window's sink size.
  if (paneRoute && paneSize.width > 0 && paneSize.height > 0) return paneSize;
  return device.sinkSize();
}

void RenderState::presentToPane(present::PixelSize size) {
  paneSize = size;
  paneRoute = true;
}

void RenderState::presentToWindow() {
  paneSize = {};
  paneRoute = false;
}

void RenderState::ensureVramTexture() {
  if (!vramTexture) {
    vramTexture = device.makeTexture({psx::gpu::kVramWidth, psx::gpu::kVramHeight}, gfx::Format::r8g8_unorm,
                                     gfx::texture_usage::sampler);
  }
  if (!vramUpload) vramUpload = device.makeTransferBuffer(gfx::TransferUsage::upload, kVramBytes);
}

void RenderState::ensurePresentImage(present::PixelSize size) {
  if (size.width <= 0 || size.height <= 0) return;
  // A zero or negative size leaves any existing image as it is; a new image is made only when the
  // size actually changes.
  if (presentImage && presentSize == size) return;
  device.release(presentImage);
  presentImage = device.makeTexture(size, gfx::Format::r8g8b8a8_unorm,
                                    gfx::texture_usage::sampler | gfx::texture_usage::color_target);
  presentSize = size;
  ostrel::info("render", "present image {}x{}", size.width, size.height);
}

void RenderState::afterBuild(bool submitted, bool valid) {
  ++builds;
  // A refused submission never shows, even if an earlier build was still pending.
  if (!submitted) {
    readyToShow = false;
    return;
  }
  if (paneRoute) {
    // On the pane route both host callbacks must be set; the host's build runs at once, and its
    // show waits for show().
    readyToShow = paneHost.build && paneHost.show;
    if (readyToShow) paneHost.build();
  } else {
    readyToShow = valid;
  }
}

// latchDisplay comes first; display may then be widened. For example rect.width 320 with a wide
// presentation width of 400 gives display.width 400, while nativeWidth keeps 320.
void RenderState::buildDisplay(psx::gpu::VramRect rect, present::ScanoutWindow scan) {
  if (!device.alive) return;
  bringUp();
  latchDisplay(rect);
  const std::int32_t wide = owner.widePresentationWidth();
  display = rect;
  if (wide > 0 && rect.width < wide) display.width = wide;
  gfx::CommandBuffer* commands = device.acquire();

  psx::gpu::GpuDevice& gpu = owner.gpuDevice();
  const present::PixelSize sink = presentImageSize();
  present::PresentInputs in;
  in.sinkWidth = sink.width;
  in.sinkHeight = sink.height;
  in.srcX = display.x;
  in.srcY = display.y;
  in.srcWidth = display.width;
  in.srcHeight = display.height;
  in.nativeWidth = rect.width;
  // Zero tells the planner the guest picture is not at native width.
  in.narrowWidth = owner.guestPictureIsNativeWidth() ? rect.width : 0;
  in.rgb24 = gpu.displayArea().colour24;
  in.pane = paneRoute;
  in.scanLines = scan.height;
  in.scanTop = scan.topLine;

  presentRecord(in);
  // Raw VRAM is uploaded only when presentRecord did not draw the picture itself.
  if (!recordDrew) {
    ensureVramTexture();
    const std::span<const std::uint16_t> vram = gpu.vram();
    device.upload(commands, vramUpload, vram.data(), kVramBytes, vramTexture,
                  {psx::gpu::kVramWidth, psx::gpu::kVramHeight});
  }

  const present::PresentPlan plan = present::planPresent(in);
  std::copy(plan.viewport, plan.viewport + 4, viewport);
  static const ostrel::Channel presentChannel("present");
  const std::int32_t* d = plan.block.disp;
  ostrel::debug(presentChannel, "sink {}x{} pane={} src_ires={} rgb24={} disp={},{},{},{} viewport={},{},{},{}", plan.width,
                plan.height, in.pane ? "yes" : "no", plan.srcIres, in.rgb24 ? 1 : 0, d[0], d[1], d[2], d[3],
                viewport[0], viewport[1], viewport[2], viewport[3]);
  // An invalid plan draws nothing but is still submitted, so the upload runs; afterBuild then
  // marks the field not ready.
  if (plan.valid) buildPresentImage(commands, plan);
  const bool submitted = device.submit(commands, "present build");
  afterBuild(submitted, plan.valid);
}

void RenderState::buildPresentImage(gfx::CommandBuffer* commands, const present::PresentPlan& plan) {
  ensureVramTexture();
  ensurePresentImage({plan.width, plan.height});
  gfx::Texture* source = vramTexture;
  // The rasterizer's texture replaces raw VRAM only when it drew this field and offers one.
  if (recordDrew && rasterizer && rasterizer->presentChoice().texture) source = rasterizer->presentChoice().texture;
  gfx::pushFragmentUniform(commands, 0, &plan.block, sizeof plan.block);
  gfx::RenderPass* pass = clearPass(commands, presentImage);
  // fmt[0] equal to 1 picks the 24-bit present pipeline; any other value uses the 16-bit one.
  gfx::bindPipeline(pass, plan.block.fmt[0] == 1 ? device.present24Pipeline : device.presentPipeline);
  gfx::setViewport(pass, viewportOf(plan.viewport));
  gfx::setScissor(pass, {0, 0, plan.width, plan.height});
  const gfx::TextureSamplerBinding binding{source, device.nearestSampler};
  gfx::bindFragmentSamplers(pass, 0, {&binding, 1});
  // Three vertices draw the fullscreen triangle.
  gfx::drawPrimitives(pass, 3, 1, 0, 0);
  gfx::endRenderPass(pass);
  // Only window-route pictures go into the clip.
  if (!paneRoute) clip.record(commands, presentImage, presentSize);
}

void RenderState::buildImage(std::span<const std::uint8_t> rgba, present::PixelSize size, float fade) {
  if (!device.alive || size.width <= 0 || size.height <= 0) return;
  // Computed in 64 bits so a large size cannot overflow before the length check; 640x480 needs
  // 1'228'800 bytes.
  const std::uint64_t bytes = std::uint64_t(size.width) * std::uint64_t(size.height) * 4;
  if (rgba.size() < bytes) {
    ostrel::error("render", "host picture of {}x{} needs {} bytes, {} given; not built", size.width, size.height,
                  bytes, rgba.size());
    return;
  }
  bringUp();
  // Texture and upload buffer are remade together, so the buffer always matches the texture's byte
  // count.
  if (!hostTexture || hostSize != size) {
    device.release(hostTexture);
    device.release(hostUpload);
    hostTexture = device.makeTexture(size, gfx::Format::r8g8b8a8_unorm, gfx::texture_usage::sampler);
    hostUpload = device.makeTransferBuffer(gfx::TransferUsage::upload, static_cast<std::uint32_t>(bytes));
    hostSize = size;
  }
  gfx::CommandBuffer* commands = device.acquire();
  device.upload(commands, hostUpload, rgba.data(), static_cast<std::uint32_t>(bytes), hostTexture, size);
  // Fade is clamped into 0..1 before it reaches the shader.
  buildHostImage(commands, std::clamp(fade, 0.0f, 1.0f));
  afterBuild(device.submit(commands, "host image build"), true);
}

void RenderState::buildHostImage(gfx::CommandBuffer* commands, float fade) {
  const present::PixelSize size = presentImageSize();
  ensurePresentImage(size);
  if (!presentImage) return;
  const std::int64_t PW = presentSize.width, PH = presentSize.height;
  const std::int64_t HW = hostSize.width, HH = hostSize.height;
  std::int64_t sx = 0, sy = 0, sw = HW, sh = HH;
  std::int32_t vp[4] = {0, 0, presentSize.width, presentSize.height};
  if (paneRoute) {
    // On a pane the host picture is cropped to the pane's shape, centred. A 1000x1000 pane is
    // taller than 4:3, so a 640-wide picture keeps 640*3000/4000 = 480 columns from x 80. A
    // 1600x900 pane is wider, so 480 rows become 480*3600/4800 = 360 from y 60.
    if (4 * PH > 3 * PW) {
      sw = HW * 3 * PW / (4 * PH);
      sx = (HW - sw) / 2;
    } else {
      sh = HH * 4 * PH / (3 * PW);
      sy = (HH - sh) / 2;
    }
  } else {
    // On the window route the whole picture is letterboxed at 4:3 inside the present image
    // instead.
    const present::Box box = present::letterbox(4, 3, PW, PH);
    vp[0] = static_cast<std::int32_t>(box.x);
    vp[1] = static_cast<std::int32_t>(box.y);
    vp[2] = static_cast<std::int32_t>(box.width);
    vp[3] = static_cast<std::int32_t>(box.height);
  }
  const ImageBlock block{{fade, 0, 0, 0},
                         {float(sx) / float(HW), float(sy) / float(HH), float(sw) / float(HW), float(sh) / float(HH)}};
  gfx::pushFragmentUniform(commands, 0, &block, sizeof block);
  gfx::RenderPass* pass = clearPass(commands, presentImage);
  gfx::bindPipeline(pass, device.imagePipeline);
  gfx::setViewport(pass, viewportOf(vp));
  const gfx::TextureSamplerBinding binding{hostTexture, device.linearSampler};
  gfx::bindFragmentSamplers(pass, 0, {&binding, 1});
  gfx::drawPrimitives(pass, 3, 1, 0, 0);
  gfx::endRenderPass(pass);
  // The viewport actually used is kept as the visible picture rectangle.
  std::copy(vp, vp + 4, viewport);
  if (!paneRoute) clip.record(commands, presentImage, presentSize);
}

void RenderState::buildPanes(std::span<const Pane> panes) {
  if (!device.alive) return;
  bringUp();
  ensurePresentImage(presentImageSize());
  if (!presentImage) return;
  gfx::CommandBuffer* commands = device.acquire();
  gfx::RenderPass* pass = clearPass(commands, presentImage);
  gfx::bindPipeline(pass, device.panePipeline);
  std::size_t drawn = 0;
  for (const Pane& pane : panes) {
    // White panes use the shared 1x1 texture; a pane with no texture is skipped but does not stop
    // the others.
    gfx::Texture* texture = pane.white ? device.whiteTexture : pane.texture;
    if (!texture) continue;
    const PaneVertexBlock vertex{{pane.originX, pane.originY},
                                 {pane.width, 0},
                                 {0, pane.height},
                                 {float(presentSize.width), float(presentSize.height)}};
    PaneFragmentBlock fragment;
    std::copy(pane.tint, pane.tint + 4, fragment.tint);
    std::copy(pane.seam, pane.seam + 4, fragment.seam);
    gfx::pushVertexUniform(commands, 0, &vertex, sizeof vertex);
    gfx::pushFragmentUniform(commands, 0, &fragment, sizeof fragment);
    const gfx::TextureSamplerBinding binding{texture, device.nearestSampler};
    gfx::bindFragmentSamplers(pass, 0, {&binding, 1});
    // Six vertices make the pane's two triangles; uniforms are pushed per pane inside the one
    // pass.
    gfx::drawPrimitives(pass, 6, 1, 0, 0);
    ++drawn;
  }
  gfx::endRenderPass(pass);
  // The selector's pictures go into the clip too, so a report from it has one.
  if (!paneRoute) clip.record(commands, presentImage, presentSize);
  const bool submitted = device.submit(commands, "panes build");
  // Panes fill the whole present image, so the stored viewport covers all of it.
  viewport[0] = viewport[1] = 0;
  viewport[2] = presentSize.width;
  viewport[3] = presentSize.height;
  afterBuild(submitted, true);
  ostrel::debug("pane", "{} of {} pane(s) drawn into {}x{}", drawn, panes.size(), presentSize.width,
                presentSize.height);
}

void RenderState::recordScreen(gfx::CommandBuffer* commands, gfx::Texture* target, std::uint32_t width,
                               std::uint32_t height) {
  // The target is cleared even without a present image, so the overlay is still drawn on black.
  gfx::RenderPass* pass = clearPass(commands, target);
  if (presentImage) {
    // The present image is letterboxed into the swapchain size with full fade and the whole
    // source.
    const present::Box fit = present::letterbox(presentSize.width, presentSize.height, width, height);
    const std::int32_t box[4] = {static_cast<std::int32_t>(fit.x), static_cast<std::int32_t>(fit.y),
                                 static_cast<std::int32_t>(fit.width), static_cast<std::int32_t>(fit.height)};
    const ImageBlock block{{1, 0, 0, 0}, {0, 0, 1, 1}};
    gfx::pushFragmentUniform(commands, 0, &block, sizeof block);
    gfx::bindPipeline(pass, device.screenPipeline);
    gfx::setViewport(pass, viewportOf(box));
    gfx::setScissor(pass, {0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)});
    const gfx::TextureSamplerBinding binding{presentImage, device.linearSampler};
    gfx::bindFragmentSamplers(pass, 0, {&binding, 1});
    gfx::drawPrimitives(pass, 3, 1, 0, 0);
  }
  // The overlay is recorded in the same pass after the picture, so it draws on top.
  owner.overlayRecord(commands, pass, width, height);
  gfx::endRenderPass(pass);
}

void RenderState::showOnWindow(gfx::CommandBuffer* commands) {
  std::uint32_t width = 0, height = 0;
  // Width and height come back as the swapchain image size and are 0 when no image was given.
  gfx::Texture* sink = acquireSink(sinkIdle, device, commands, &width, &height);
  if (sink) {
    recordScreen(commands, sink, width, height);
    if (device.submit(commands, "show")) {
      owner.presented(std::chrono::steady_clock::now(), device.window.refreshPeriodMs);
    }
  } else {
    // Submitted even without a swapchain image, so the acquired command buffer is not left open.
    device.submit(commands, "show");
  }
  // Host events are drained and fullscreen followed on every call, presented or skipped.
  owner.drainHostEvents();
  device.window.followFullscreen();
}

void RenderState::show() {
  // A latched device shows nothing, not even a picture built before the fault.
  if (!device.alive || !readyToShow) return;
  // Readiness is spent here, so a second show without a new build does nothing.
  readyToShow = false;
  if (paneRoute) {
    if (paneHost.build && paneHost.show) paneHost.show();
    return;
  }
  showOnWindow(device.acquire());
}

// Redraws whatever present image exists without needing a new build, but not before bring-up.
void RenderState::repaint() {
  if (!device.alive || !device.broughtUp()) return;
  showOnWindow(device.acquire());
}

VideoStatus RenderState::videoStatus() {
  VideoStatus status;
  const std::int32_t wide = owner.widePresentationWidth();
  status.displayWidth = wide > 0 ? wide : owner.nativeDisplaySize().width;
  const present::PixelSize present = presentImageSize();
  std::int32_t scale = owner.internalResolution();
  // With no configured internal resolution the scale follows the present height: 720 / 240 gives
  // 3, and 1080 / 240 = 4.5 rounds to 5.
  if (scale == 0) scale = static_cast<std::int32_t>(std::lround(present.height / 240.0));
  scale = std::min(scale, status.maxScale);
  // Anything below 2, including zero or a negative value, becomes 1.
  if (scale < 2) scale = 1;
  status.scale = scale;
  status.internalWidth = status.displayWidth * scale;
  status.internalHeight = 240 * scale;
  status.presentWidth = present.width;
  status.presentHeight = present.height;
  return status;
}

}  // namespace psx::render

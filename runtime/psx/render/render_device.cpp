/*
 * Owns the process's single GPU device and the window it presents into, and funnels all GPU object
 * creation and command submission through one place. bringUp makes the device, two samplers, five
 * pipelines, a one-pixel white texture and the overlay library in that order, and the destructor
 * releases them in reverse before the window. Creation failures end the process through
 * creationFailed. A failed submission, a lost device or an unanswered fence goes through
 * failDevice instead: it turns `alive` off for good and writes a marker file, which
 * reportRecordedFault reads back on the next bring-up.
 */
#include "runtime/psx/render/render_device.h"

#include <SDL2/SDL.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "ostrel/log.h"
#include "ostrel/platform.h"
#include "ostrel/text.h"
#include "runtime/psx/config/diagnostics.h"
#include "runtime/psx/config/number_text.h"
#include "runtime/psx/config/settings.h"
#include "runtime/psx/platform/fs.h"
#include "runtime/psx/platform/watchdog.h"

namespace psx::render {

namespace {

// Log channel for every message in this file, including the fatal line written by creationFailed.
constexpr std::string_view kRenderChannel = "render";
// Offscreen sink size used when there is no window and VARNELT_PRESENT_SINK is unset or unusable.
constexpr present::PixelSize kDefaultSink{960, 720};
// Teardown wait in nanoseconds, one millisecond past the fence budget: (59'999 + 1) * 1'000'000 =
// 60'000'000'000 ns, so 60 seconds.
constexpr std::uint64_t kTeardownWaitNs = (RenderDevice::kFenceBudgetMs + 1) * 1'000'000ull;

// Both samplers use clamp-to-edge on all three axes and nearest mip selection; only the min/mag
// filter differs. Returns only on success.
gfx::Sampler* samplerOrExit(gfx::Device& device, gfx::Filter filter) {
  gfx::SamplerInfo info;
  info.minFilter = info.magFilter = filter;
  info.mipmapMode = gfx::MipmapMode::nearest;
  info.addressU = info.addressV = info.addressW = gfx::AddressMode::clamp_to_edge;
  gfx::Sampler* sampler = device.createSampler(info);
  if (!sampler) creationFailed("SDL_CreateGPUSampler", device.error());
  return sampler;
}

}  // namespace

// The process exits here, so the log is flushed first; otherwise the error line could be lost.
void creationFailed(std::string_view what, std::string_view error) {
  ostrel::error(kRenderChannel, "{} failed: {}", what, error);
  std::fflush(nullptr);
  std::exit(2);
}

// ---- MappedTransfer ------------------------------------------------------------

MappedTransfer::~MappedTransfer() {
  // An empty or moved-from holder has a null data_ and skips the unmap; the transfer buffer itself
  // is never released here.
  if (data_ && device_) device_->unmap(buffer_);
}

// The source keeps its device_ pointer, but its null data_ means its destructor no longer unmaps.
MappedTransfer::MappedTransfer(MappedTransfer&& other) noexcept
    : device_(other.device_), buffer_(other.buffer_), data_(other.data_) {
  other.data_ = nullptr;
  other.buffer_ = nullptr;
}

// The held mapping is unmapped before the new one is taken over, so a reassigned holder never
// leaves a buffer mapped.
MappedTransfer& MappedTransfer::operator=(MappedTransfer&& other) noexcept {
  if (this != &other) {
    if (data_ && device_) device_->unmap(buffer_);
    device_ = other.device_;
    buffer_ = other.buffer_;
    data_ = other.data_;
    other.data_ = nullptr;
    other.buffer_ = nullptr;
  }
  return *this;
}

// ---- lifetime ----------------------------------------------------------------------

RenderDevice::RenderDevice() {
  // Default fence-wait hooks use the SDL millisecond clock and the device's own queries; waitFence
  // calls only these, so tests can replace the clock and the answers.
  fenceWait.nowMs = [] { return static_cast<std::uint64_t>(SDL_GetTicks64()); };
  fenceWait.sleepMs = [](std::uint32_t ms) { SDL_Delay(ms); };
  fenceWait.signalled = [](gfx::Device& d, gfx::Fence* f) { return d.queryFence(f); };
  fenceWait.lost = [](gfx::Device& d) { return d.lost(); };
}

// Nothing to release when bringUp never ran, but the window and the SDL video subsystem may still
// need tearing down below.
RenderDevice::~RenderDevice() {
  if (device) {
    // Bounded: a device that stopped answering must not keep the process from ending.
    device->waitIdle(fenceTimedOut_ ? 0 : kTeardownWaitNs);
    // The overlay library goes first, while the device it was built from still exists.
    overlayLibrary.reset();
    release(presentPipeline);
    release(present24Pipeline);
    release(imagePipeline);
    release(screenPipeline);
    release(panePipeline);
    release(whiteTexture);
    // Samplers are released directly because release() has no sampler overload; the pointers are
    // cleared by hand right after.
    device->release(nearestSampler);
    device->release(linearSampler);
    nearestSampler = linearSampler = nullptr;
    // The window gives up its claim on the device before the device object is destroyed.
    window.releaseDevice(*device);
    device.reset();
    window.destroy();
    ostrel::info(kRenderChannel, "device and window released");
  }
  window.destroy();
  // Only quits the video subsystem when bringUp started it, so a run without a display never calls
  // SDL_QuitSubSystem.
  if (videoStarted_) SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

// False once a fault is latched or when configuration hides the window.
bool RenderDevice::shown() const { return alive && psx::config::show_window(); }

// A device already made means everything below exists, so repeated calls do nothing.
void RenderDevice::bringUp() {
  if (device) return;
  // Without a display no video subsystem or window is made; the device then renders only into
  // offscreen textures.
  const bool display = RenderWindow::displayAvailable();
  if (display) {
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
      ostrel::error(kRenderChannel, "SDL_Init(VIDEO) failed: {}", SDL_GetError());
      std::fflush(nullptr);
      std::exit(2);
    }
    videoStarted_ = true;
    window.create(shown(), title ? title : "varnelt (untitled game)", sinkSize(), sinkExplicit);
  }
  // Any marker left by an earlier run is logged before a new device is tried, so its message comes
  // before any new failure.
  reportRecordedFault();
  std::string error;
  gfx::DeviceOptions options;
  options.validation = psx::config::gpu_validation();
  if (options.validation && !gfx::validationAvailable()) {
    // Validation is a diagnostic aid: without the layer the run goes on unvalidated.
    ostrel::warn(kRenderChannel, "VARNELT_GPU_DEBUG asks for validation but the Vulkan validation layer is not installed "
                           "(Debian package vulkan-validationlayers); running without it");
    // Validation is turned off for this run, so device creation below does not ask for a layer
    // that is not installed.
    options.validation = false;
  }
  // A null window pointer here means the device is created with no window attached.
  options.window = window.sdlWindow;
  device = gfx::Device::create(options, &error);
  if (!device) creationFailed("SDL_CreateGPUDevice", error);
  ostrel::info(kRenderChannel, "SDL_GPU device up (driver: {})", device->driverName());
  // Only a real window is claimed for presentation; screenPipeline then targets its swapchain
  // format through sinkFormat().
  if (window.sdlWindow) window.claim(*device);
  nearestSampler = samplerOrExit(*device, gfx::Filter::nearest);
  linearSampler = samplerOrExit(*device, gfx::Filter::linear);
  // Every pipeline here is a three-vertex fullscreen draw except the pane one. All except
  // screenPipeline render into R8G8B8A8 offscreen pictures.
  presentPipeline = makePipeline(kFullscreenVertex, kPresentFragment, gfx::Format::r8g8b8a8_unorm);
  present24Pipeline = makePipeline(kFullscreenVertex, kPresent24Fragment, gfx::Format::r8g8b8a8_unorm);
  imagePipeline = makePipeline(kFullscreenVertex, kImageFragment, gfx::Format::r8g8b8a8_unorm);
  screenPipeline = makePipeline(kFullscreenVertex, kImageFragment, sinkFormat());
  // Colour is blended by source alpha; alpha adds the source at full weight over the remaining
  // destination alpha. Panes are composited with these factors.
  gfx::BlendState paneBlend;
  paneBlend.enable = true;
  paneBlend.srcColor = gfx::BlendFactor::src_alpha;
  paneBlend.dstColor = gfx::BlendFactor::one_minus_src_alpha;
  paneBlend.colorOp = gfx::BlendOp::add;
  paneBlend.srcAlpha = gfx::BlendFactor::one;
  paneBlend.dstAlpha = gfx::BlendFactor::one_minus_src_alpha;
  paneBlend.alphaOp = gfx::BlendOp::add;
  panePipeline = makePipeline(kPaneVertex, kPaneFragment, gfx::Format::r8g8b8a8_unorm, &paneBlend);
  const std::uint8_t white[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  // A 1x1 opaque white texture. Panes marked white sample it, so a tint alone gives their colour.
  whiteTexture = makeFilledTexture({1, 1}, white);
  // Any earlier library is dropped before the factory runs. With no factory installed,
  // overlayLibrary stays empty.
  overlayLibrary.reset();
  if (overlayFactory_) overlayLibrary = overlayFactory_(*this);
  ostrel::info(kRenderChannel, "renderer up");
}

// With a window the live pixel size is returned each call. Without one the size is resolved once
// and cached in sinkCache.
present::PixelSize RenderDevice::sinkSize() {
  if (window.sdlWindow) return window.pixelSize();
  if (!sinkResolved_) {
    sinkResolved_ = true;
    sinkCache = kDefaultSink;
    const std::string text = psx::config::present_sink();
    const auto pair = psx::config::parsePair(text, {'x', 10});
    // Each side must be within 1..16384. For example "1280x720" gives {1280, 720} and sets
    // sinkExplicit; "0x720" or unparsable text keeps 960x720.
    if (pair && pair->first >= 1 && pair->first <= 16384 && pair->second >= 1 && pair->second <= 16384) {
      sinkCache = {static_cast<std::int32_t>(pair->first), static_cast<std::int32_t>(pair->second)};
      sinkExplicit = true;
    } else if (!text.empty()) {
      ostrel::warn(kRenderChannel, "VARNELT_PRESENT_SINK=\"{}\" is not WxH, using {}x{}", text, kDefaultSink.width,
                   kDefaultSink.height);
    }
  }
  return sinkCache;
}

gfx::Format RenderDevice::sinkFormat() const {
  // Without a window the screen pass only ever draws into offscreen pictures.
  return window.swapchainFormat != gfx::Format::invalid ? window.swapchainFormat : gfx::Format::r8g8b8a8_unorm;
}

// ---- creation ------------------------------------------------------------------------

gfx::Pipeline* RenderDevice::makePipeline(const ShaderCode& vertex, const ShaderCode& fragment, gfx::Format colour,
                                          const gfx::BlendState* blend, const gfx::VertexInput* vertexInput,
                                          const DepthTarget* depth) {
  // Compiling shaders on a software rasteriser takes seconds on a busy machine.
  const psx::platform::Watchdog::HostWork work("building a GPU pipeline");
  // Each failure ends the process. The shaders are released once the pipeline exists, so a
  // successful call leaves only the pipeline.
  gfx::Shader* vs = makeShader(*device, vertex, gfx::ShaderStage::vertex);
  if (!vs) creationFailed("SDL_CreateGPUShader", device->error());
  gfx::Shader* fs = makeShader(*device, fragment, gfx::ShaderStage::fragment);
  if (!fs) creationFailed("SDL_CreateGPUShader", device->error());
  gfx::PipelineInfo info;
  info.vertex = vs;
  info.fragment = fs;
  info.primitive = gfx::Primitive::triangle_list;
  gfx::ColorTargetDesc target;
  target.format = colour;
  if (blend) target.blend = *blend;
  // Exactly one colour target; blend, vertex input and depth stay at their defaults when their
  // pointers are null.
  info.colorTargets.push_back(target);
  if (vertexInput) info.vertexInput = *vertexInput;
  if (depth) {
    info.depthStencilFormat = depth->format;
    info.depthStencil = depth->state;
  }
  gfx::Pipeline* pipeline = device->createPipeline(info);
  if (!pipeline) creationFailed("SDL_CreateGPUGraphicsPipeline", device->error());
  device->release(vs);
  device->release(fs);
  return pipeline;
}

// Same settings as bringUp's two samplers, for callers that need another one; ends the process on
// failure.
gfx::Sampler* RenderDevice::makeSampler(gfx::Filter filter) { return samplerOrExit(*device, filter); }

gfx::Texture* RenderDevice::makeTexture(present::PixelSize size, gfx::Format format, std::uint32_t usage) {
  gfx::TextureInfo info;
  info.type = gfx::TextureType::d2;
  info.format = format;
  info.usage = usage;
  // The fields are filled before the size check, but a zero or negative side never reaches
  // createTexture because creationFailed ends the process first.
  info.width = static_cast<std::uint32_t>(size.width);
  info.height = static_cast<std::uint32_t>(size.height);
  if (size.width <= 0 || size.height <= 0) {
    creationFailed("SDL_CreateGPUTexture", fmt::format("a texture of {}x{} pixels", size.width, size.height));
  }
  gfx::Texture* texture = device->createTexture(info);
  if (!texture) creationFailed("SDL_CreateGPUTexture", device->error());
  return texture;
}

gfx::Texture* RenderDevice::makeFilledTexture(present::PixelSize size, const std::uint8_t* bytes) {
  gfx::Texture* texture = makeTexture(size, gfx::Format::r8g8b8a8_unorm, gfx::texture_usage::sampler);
  // Four bytes per pixel; a 1x1 texture needs 4 bytes and the caller must supply at least w*h*4.
  // The 32-bit product caps the size.
  const std::uint32_t count = static_cast<std::uint32_t>(size.width) * static_cast<std::uint32_t>(size.height) * 4;
  gfx::TransferBuffer* transfer = makeTransferBuffer(gfx::TransferUsage::upload, count);
  gfx::CommandBuffer* commands = acquire();
  upload(commands, transfer, bytes, count, texture, size);
  // The upload is submitted but not waited for. The transfer buffer is handed to release straight
  // after, while the copy may still be pending on the GPU.
  submit(commands, "texture upload");
  release(transfer);
  return texture;
}

gfx::TransferBuffer* RenderDevice::makeTransferBuffer(gfx::TransferUsage usage, std::uint32_t bytes) {
  gfx::TransferBuffer* buffer = device->createTransferBuffer(usage, bytes);
  if (!buffer) creationFailed("SDL_CreateGPUTransferBuffer", device->error());
  return buffer;
}

// Never returns null; a device that cannot give a command buffer ends the process.
gfx::CommandBuffer* RenderDevice::acquire() {
  gfx::CommandBuffer* commands = device->acquireCommandBuffer();
  if (!commands) creationFailed("SDL_AcquireGPUCommandBuffer", device->error());
  return commands;
}

void RenderDevice::upload(gfx::CommandBuffer* commands, gfx::TransferBuffer* transfer, const void* bytes,
                          std::uint32_t byteCount, gfx::Texture* texture, present::PixelSize size) {
  // Mapping with cycling on (second argument true) lets the buffer be rewritten while an earlier
  // upload from it may still be pending. The buffer must hold byteCount bytes and the source must
  // supply them.
  void* mapped = device->map(transfer, true);
  if (!mapped) creationFailed("SDL_MapGPUTransferBuffer", device->error());
  std::memcpy(mapped, bytes, byteCount);
  device->unmap(transfer);
  gfx::CopyPass* copy = gfx::beginCopyPass(commands);
  // Rows in the transfer buffer are tightly packed at size.width pixels, and the copy always
  // covers the whole texture from its origin.
  gfx::uploadToTexture(copy, {transfer, 0, static_cast<std::uint32_t>(size.width), static_cast<std::uint32_t>(size.height)},
                       {texture, 0, 0, 0, 0, 0, static_cast<std::uint32_t>(size.width),
                        static_cast<std::uint32_t>(size.height), 1});
  gfx::endCopyPass(copy);
}

// Records a copy of the rectangle into the transfer buffer, submits it and blocks on the fence.
// The mapping is made only after the GPU finished, so the bytes are complete.
MappedTransfer RenderDevice::download(gfx::Texture* texture, gfx::Rect rect, gfx::TransferBuffer* transfer,
                                      std::string_view passName) {
  gfx::CommandBuffer* commands = acquire();
  gfx::CopyPass* copy = gfx::beginCopyPass(commands);
  gfx::downloadFromTexture(copy,
                           {texture, 0, 0, static_cast<std::uint32_t>(rect.x), static_cast<std::uint32_t>(rect.y), 0,
                            static_cast<std::uint32_t>(rect.w), static_cast<std::uint32_t>(rect.h), 1},
                           {transfer, 0, static_cast<std::uint32_t>(rect.w), 0});
  gfx::endCopyPass(copy);
  // A failed or timed-out submission has already latched the fault, and the caller gets an empty
  // holder that tests false.
  if (!submitAndWait(commands, passName)) return {};
  // Mapped without cycling, so the bytes just downloaded are the ones read. The holder unmaps on
  // destruction; the caller keeps the buffer.
  return MappedTransfer(device.get(), transfer, static_cast<const std::uint8_t*>(device->map(transfer, false)));
}

// Each release overload nulls the caller's pointer, so a second release or release after teardown
// is a no-op. If the device is already gone the object is only forgotten.
void RenderDevice::release(gfx::Pipeline*& pipeline) {
  if (pipeline && device) device->release(pipeline);
  pipeline = nullptr;
}
void RenderDevice::release(gfx::Texture*& texture) {
  if (texture && device) device->release(texture);
  texture = nullptr;
}
void RenderDevice::release(gfx::TransferBuffer*& buffer) {
  if (buffer && device) device->release(buffer);
  buffer = nullptr;
}
void RenderDevice::release(gfx::Buffer*& buffer) {
  if (buffer && device) device->release(buffer);
  buffer = nullptr;
}

// ---- fault latch ------------------------------------------------------------------------

std::string_view RenderDevice::causeText(FaultCause cause) {
  switch (cause) {
    case FaultCause::gpu_fault: return "GPU fault";
    case FaultCause::draw_list_cycle: return "draw-list cycle";
  }
  // Reached only for a value outside the two enumerators; playerText falls back the same way.
  return "?";
}

std::string_view RenderDevice::playerText(FaultCause cause) {
  switch (cause) {
    case FaultCause::gpu_fault:
      return "The graphics device failed and the game cannot draw any more, so it will close.";
    case FaultCause::draw_list_cycle:
      return "The game asked to draw a list that never ends, which hangs a PlayStation, so it will close.";
  }
  return "?";
}

bool RenderDevice::latchFault(FaultCause cause, std::string_view where, std::string_view detail) {
  // Later faults are dropped without touching cause or detail, so faultDetail always describes the
  // first one.
  if (faultLatched) return false;
  faultLatched = true;
  faultCause = cause;
  faultDetail = fmt::format("{} at {}: {}", causeText(cause), where, detail);
  // Clearing alive is what stops later builds and shows; the render state checks it before doing
  // any GPU work.
  alive = false;
  ostrel::error(kRenderChannel,
                "{}; the renderer is latched off for the rest of this process and no later capture is a picture "
                "of the game",
                faultDetail);
  return true;
}

// Only the first fault is latched, but every failed submission rewrites the marker:
// the file names the last failure the process saw.
void RenderDevice::failDevice(std::string_view where, std::string_view detail) {
  // Latching comes before the marker write, so the renderer is off even when the marker cannot be
  // written.
  latchFault(FaultCause::gpu_fault, where, detail);
  persistFault(where, detail);
}

bool RenderDevice::submit(gfx::CommandBuffer* commands, std::string_view passName) {
  // A null command buffer counts as not submitted but latches nothing.
  if (!commands) return false;
  if (device->submit(commands)) return true;
  failDevice(passName, device->error());
  return false;
}

bool RenderDevice::submitAndWait(gfx::CommandBuffer* commands, std::string_view passName) {
  if (!commands) return false;
  gfx::Fence* fence = device->submitAndAcquireFence(commands);
  if (!fence) {
    failDevice(passName, device->error());
    return false;
  }
  const FenceEnd end = waitFence(fence);
  // The fence is released whichever way the wait ended, before the outcome is acted on.
  device->releaseFence(fence);
  if (end == FenceEnd::signalled) return true;
  if (end == FenceEnd::lost) {
    failDevice(passName, device->error().empty() ? std::string("the device was lost")
                                                  : "the device was lost: " + device->error());
    return false;
  }
  // Recorded so the destructor does not spend another full minute waiting for the same silent
  // device.
  fenceTimedOut_ = true;
  failDevice(passName, "fence did not signal within the wall-clock budget");
  return false;
}

RenderDevice::FenceEnd RenderDevice::waitFence(gfx::Fence* fence) {
  // A software rasteriser on a busy machine can take seconds; the budget below judges it.
  const psx::platform::Watchdog::HostWork work("waiting for the GPU");
  // Checks signalled first, then lost, then the clock, sleeping 1 ms between rounds. With start
  // 1000, a still-silent fence at now 61000 gives elapsed 60000 > 59999 and ends as timed_out. A
  // fence that signals in that same round still counts as signalled.
  const std::uint64_t start = fenceWait.nowMs();
  for (;;) {
    if (fenceWait.signalled(*device, fence)) return FenceEnd::signalled;
    if (fenceWait.lost(*device)) return FenceEnd::lost;
    if (fenceWait.nowMs() - start > kFenceBudgetMs) return FenceEnd::timed_out;
    fenceWait.sleepMs(1);
  }
}

std::string RenderDevice::markerPath() {
  const auto dir = ostrel::platform::user_data_directory("varnelt");
  // No user-data directory, or one that cannot be created, gives an empty path; both callers treat
  // that as no marker.
  if (!dir) return {};
  std::string error;
  if (!ostrel::platform::ensure_user_data_directory(*dir, error)) {
    ostrel::warn(kRenderChannel, "cannot create {}: {}", dir->string(), error);
    return {};
  }
  return (*dir / "gpu_fault").string();
}

void RenderDevice::persistFault(std::string_view where, std::string_view detail) {
  const std::string path = markerPath();
  if (path.empty()) {
    ostrel::warn(kRenderChannel, "cannot record the GPU fault: no user data directory");
    return;
  }
  // Multi-line text; reportRecordedFault reads it back with newlines folded into spaces.
  const std::string text = fmt::format("varnelt GPU fault\nwhere: {}\ndetail: {}\n", where, detail);
  std::string error;
  if (!psx::platform::Fs::writeFile(path, text.data(), text.size(), error)) {
    ostrel::warn(kRenderChannel, "could not write the GPU-fault marker {}: {}", path, error);
    return;
  }
  ostrel::error(kRenderChannel, "GPU fault recorded in {}", path);
}

void RenderDevice::reportRecordedFault() {
  const std::string path = markerPath();
  if (path.empty()) return;
  // Only a file the writer made is a marker: anything else there is named for what it
  // is, without waiting on it (a FIFO), and an empty file recorded nothing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // A missing file is the normal case of no earlier fault and is not logged; any other open error
  // is.
  if (fd < 0) {
    if (errno != ENOENT) ostrel::warn(kRenderChannel, "cannot read the GPU-fault marker {}: {}", path, std::strerror(errno));
    return;
  }
  struct stat st {};
  // st starts zeroed, so when fstat itself fails the directory test sees mode 0 and the message
  // says "not a regular file".
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const bool directory = S_ISDIR(st.st_mode);
    ::close(fd);
    ostrel::warn(kRenderChannel, "{} is {}, not a GPU-fault marker; no earlier fault is known", path,
                 directory ? "a directory" : "not a regular file");
    return;
  }
  // At most 511 bytes are read; anything longer is cut off in the log line. A read error (n < 0)
  // yields an empty line, which is then ignored.
  char text[511];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  std::string line(text, n > 0 ? static_cast<std::size_t>(n) : 0);
  for (char& c : line) {
    if (c == '\n') c = ' ';
  }
  // A file holding only whitespace recorded nothing, so nothing is reported.
  if (ostrel::text::trim(line).empty()) return;
  ostrel::warn(kRenderChannel, "an earlier run recorded a GPU fault in {}: {}; the kernel log names the process it hit",
               path, line);
}

void RenderDevice::reportFaultToPlayer() const {
  // The first line is the player-facing sentence for the latched cause, the second the technical
  // detail, for example "GPU fault at present build: ...".
  const std::string text = fmt::format("{}\n{}", playerText(faultCause), faultDetail);
  window.showError(title ? title : "varnelt", text.c_str());
}

// Uses the same titled error box as reportFaultToPlayer, with caller-supplied text.
void RenderDevice::tellPlayer(const std::string& text) const { window.showError(title ? title : "varnelt", text.c_str()); }

}  // namespace psx::render

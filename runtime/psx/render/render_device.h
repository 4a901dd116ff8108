// The process's one GPU device: the GPU layer's device, the window it presents
// into, two samplers, the four base pipelines, a white texture, the overlay
// library and the fault latch. Every GPU object of the renderer is made through
// it, so a creation failure is handled in one way (an error line on channel
// "render" and exit status 2), and every command buffer is submitted through it,
// so a refused submission latches the renderer off instead of ending the process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "gfx/gfx.h"
#include "runtime/psx/present/present_plan.h"
#include "runtime/psx/render/render_window.h"
#include "runtime/psx/render/shader_code.h"

namespace psx::render {

enum class FaultCause : std::uint8_t { gpu_fault = 0, draw_list_cycle = 1 };

// What the device keeps of the overlay library: it is made at bring-up through
// the factory the process services install, and destroyed before the pipelines.
class OverlayLibrary {
 public:
  virtual ~OverlayLibrary() = default;
};

// A download's mapped bytes; unmaps on destruction (the buffer stays the caller's).
class MappedTransfer {
 public:
  MappedTransfer() = default;
  MappedTransfer(gfx::Device* device, gfx::TransferBuffer* buffer, const std::uint8_t* data)
      : device_(device), buffer_(buffer), data_(data) {}
  ~MappedTransfer();
  MappedTransfer(MappedTransfer&& other) noexcept;
  MappedTransfer& operator=(MappedTransfer&& other) noexcept;
  MappedTransfer(const MappedTransfer&) = delete;
  MappedTransfer& operator=(const MappedTransfer&) = delete;

  const std::uint8_t* data() const { return data_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  gfx::Device* device_ = nullptr;
  gfx::TransferBuffer* buffer_ = nullptr;
  const std::uint8_t* data_ = nullptr;
};

class RenderDevice {
 public:
  // The depth-stencil target format and state a pipeline is made with.
  struct DepthTarget {
    gfx::Format format = gfx::Format::invalid;
    gfx::DepthStencilState state;
  };

  // The wall clock, fence query and loss check of a fence wait; tests replace them.
  struct FenceWait {
    std::function<std::uint64_t()> nowMs;
    std::function<void(std::uint32_t)> sleepMs;
    std::function<bool(gfx::Device&, gfx::Fence*)> signalled;
    std::function<bool(gfx::Device&)> lost;
  };
  enum class FenceEnd : std::uint8_t { signalled, lost, timed_out };
  // A wall-clock budget for GPU work to come back. A busy machine runs a software
  // rasteriser slowly, so it is a minute: only a device that stopped answering
  // without reporting its loss reaches it.
  static constexpr std::uint64_t kFenceBudgetMs = 59'999;  // the first elapsed value above it gives up

  using OverlayFactory = std::function<std::unique_ptr<OverlayLibrary>(RenderDevice&)>;

  RenderDevice();
  ~RenderDevice();
  RenderDevice(const RenderDevice&) = delete;
  RenderDevice& operator=(const RenderDevice&) = delete;

  // Idempotent; ends the process with status 2 when a part cannot be made.
  void bringUp();
  bool shown() const;
  present::PixelSize sinkSize();
  gfx::Format sinkFormat() const;

  gfx::Pipeline* makePipeline(const ShaderCode& vertex, const ShaderCode& fragment, gfx::Format colour,
                              const gfx::BlendState* blend = nullptr, const gfx::VertexInput* vertexInput = nullptr,
                              const DepthTarget* depth = nullptr);
  gfx::Sampler* makeSampler(gfx::Filter filter);
  gfx::Texture* makeTexture(present::PixelSize size, gfx::Format format, std::uint32_t usage);
  // An R8G8B8A8 sampler texture filled with the bytes (uploaded, not waited for).
  gfx::Texture* makeFilledTexture(present::PixelSize size, const std::uint8_t* bytes);
  gfx::TransferBuffer* makeTransferBuffer(gfx::TransferUsage usage, std::uint32_t bytes);
  gfx::CommandBuffer* acquire();
  // Copies the bytes into the buffer (cycling) and records their upload to the whole texture.
  void upload(gfx::CommandBuffer* commands, gfx::TransferBuffer* transfer, const void* bytes, std::uint32_t byteCount,
              gfx::Texture* texture, present::PixelSize size);
  // Downloads the rectangle and waits; an empty result when the submission failed.
  MappedTransfer download(gfx::Texture* texture, gfx::Rect rect, gfx::TransferBuffer* transfer,
                          std::string_view passName);
  void release(gfx::Pipeline*& pipeline);
  void release(gfx::Texture*& texture);
  void release(gfx::TransferBuffer*& buffer);
  void release(gfx::Buffer*& buffer);

  // Fault latch.
  // Latches the first fault; true when this call latched it.
  bool latchFault(FaultCause cause, std::string_view where, std::string_view detail);
  bool submit(gfx::CommandBuffer* commands, std::string_view passName);
  bool submitAndWait(gfx::CommandBuffer* commands, std::string_view passName);
  // Polls the fence until it signals, the device is lost or the budget has passed;
  // latches nothing. The caller releases the fence.
  FenceEnd waitFence(gfx::Fence* fence);
  // Latches a GPU fault (the first one only) and rewrites the marker with this one.
  void failDevice(std::string_view where, std::string_view detail);
  void persistFault(std::string_view where, std::string_view detail);
  void reportRecordedFault();
  void reportFaultToPlayer() const;
  // Any other reason the run cannot go on, told the same way.
  void tellPlayer(const std::string& text) const;
  // "varnelt"'s user-data directory joined with "gpu_fault", empty when there is none.
  static std::string markerPath();
  static std::string_view causeText(FaultCause cause);
  static std::string_view playerText(FaultCause cause);

  void setOverlayFactory(OverlayFactory factory) { overlayFactory_ = std::move(factory); }
  gfx::Device& gpu() { return *device; }
  bool broughtUp() const { return device != nullptr; }

  bool alive = true;
  bool faultLatched = false;
  FaultCause faultCause = FaultCause::gpu_fault;
  std::string faultDetail;
  const char* title = nullptr;
  present::PixelSize sinkCache;
  bool sinkExplicit = false;
  RenderWindow window;
  std::unique_ptr<gfx::Device> device;
  gfx::Sampler* nearestSampler = nullptr;
  gfx::Sampler* linearSampler = nullptr;
  gfx::Pipeline* presentPipeline = nullptr;
  gfx::Pipeline* present24Pipeline = nullptr;  // a 24-bit display
  gfx::Pipeline* imagePipeline = nullptr;
  gfx::Pipeline* screenPipeline = nullptr;
  gfx::Pipeline* panePipeline = nullptr;
  gfx::Texture* whiteTexture = nullptr;
  std::unique_ptr<OverlayLibrary> overlayLibrary;
  FenceWait fenceWait;

 private:
  bool videoStarted_ = false;
  bool sinkResolved_ = false;
  bool fenceTimedOut_ = false;
  OverlayFactory overlayFactory_;
};

// Logs "{} failed: {}" on channel "render" and ends the process with status 2.
[[noreturn]] void creationFailed(std::string_view what, std::string_view error);

}  // namespace psx::render

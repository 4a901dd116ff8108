// The GPU layer over Vulkan 1.3: one device with its swapchains, GPU objects,
// command buffers, render and copy passes and fences, shaped like SDL3's GPU
// interface so that the render code can call it as written for that interface.
//
// Conventions kept from that interface:
// - SPIR-V resources: set 0 vertex samplers then storage buffers, set 1 vertex
//   uniforms, set 2 fragment samplers then storage buffers, set 3 fragment
//   uniforms; binding = slot (storage buffers follow the samplers).
// - Clip space is y up: the viewport is flipped, so clip (-1, +1) is the top-left
//   corner of the target. Fragment coordinates stay y down from the top-left.
// - Uniform data pushed to a slot stays for every later draw of the command buffer
//   until that slot is pushed again.
// - Mapping a transfer buffer with cycling never stalls and never overwrites data a
//   submitted command buffer still reads: a busy buffer is swapped for a free one.
// - Release is deferred until every command buffer that used the object is done.
// - Barriers and image layouts are managed: every pass leaves each image in its
//   resting layout (sampled images read-only, targets in their attachment layout).
// - Viewport and scissor default to the whole target at the start of a render pass.
// - At most 16 submitted command buffers wait for the GPU: acquiring one more waits
//   (up to 5 s) for the oldest, so a run with nothing presenting stays bounded.
//
// Errors: creation and submission calls return null or false and leave a text in
// error(); nothing throws. Handles belong to the device; objects not released
// by the caller are destroyed with it. All calls come from one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct SDL_Window;

namespace gfx {

class Texture;
class Buffer;
class TransferBuffer;
class Sampler;
class Shader;
class Pipeline;
class CommandBuffer;
class RenderPass;
class CopyPass;
class Fence;

enum class Format : std::uint8_t {
  invalid,
  r8_unorm,
  r8g8_unorm,
  r8g8b8a8_unorm,
  b8g8r8a8_unorm,
  r16_uint,
  d24_unorm_s8_uint,
  d32_float_s8_uint,
  d32_float,
};
// Bytes of one texel in a transfer buffer; 0 for depth formats.
std::uint32_t texelBytes(Format format);
const char* formatName(Format format);

enum class TextureType : std::uint8_t { d2, d2_array };
namespace texture_usage {
inline constexpr std::uint32_t sampler = 1;
inline constexpr std::uint32_t color_target = 2;
inline constexpr std::uint32_t depth_stencil_target = 4;
}  // namespace texture_usage

struct TextureInfo {
  TextureType type = TextureType::d2;
  Format format = Format::r8g8b8a8_unorm;
  std::uint32_t usage = texture_usage::sampler;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::uint32_t layers = 1;  // array layers (1 for a plain 2D texture)
  std::uint32_t levels = 1;
};

namespace buffer_usage {
inline constexpr std::uint32_t vertex = 1;
inline constexpr std::uint32_t index = 2;
inline constexpr std::uint32_t graphics_storage_read = 8;
}  // namespace buffer_usage

enum class TransferUsage : std::uint8_t { upload, download };

enum class Filter : std::uint8_t { nearest, linear };
enum class MipmapMode : std::uint8_t { nearest, linear };
enum class AddressMode : std::uint8_t { repeat, mirrored_repeat, clamp_to_edge };
struct SamplerInfo {
  Filter minFilter = Filter::nearest;
  Filter magFilter = Filter::nearest;
  MipmapMode mipmapMode = MipmapMode::nearest;
  AddressMode addressU = AddressMode::clamp_to_edge;
  AddressMode addressV = AddressMode::clamp_to_edge;
  AddressMode addressW = AddressMode::clamp_to_edge;
};

enum class ShaderStage : std::uint8_t { vertex, fragment };
struct ShaderInfo {
  std::span<const std::uint32_t> code;  // SPIR-V words
  ShaderStage stage = ShaderStage::vertex;
  const char* entry = "main";
  std::uint32_t samplers = 0;
  std::uint32_t storageTextures = 0;  // not supported: must be 0
  std::uint32_t storageBuffers = 0;
  std::uint32_t uniformBuffers = 0;
};

enum class BlendFactor : std::uint8_t {
  zero,
  one,
  src_color,
  one_minus_src_color,
  dst_color,
  one_minus_dst_color,
  src_alpha,
  one_minus_src_alpha,
  dst_alpha,
  one_minus_dst_alpha,
};
enum class BlendOp : std::uint8_t { add, subtract, reverse_subtract, min, max };
namespace color_component {
inline constexpr std::uint8_t r = 1, g = 2, b = 4, a = 8, all = 15;
}
struct BlendState {
  bool enable = false;
  BlendFactor srcColor = BlendFactor::one;
  BlendFactor dstColor = BlendFactor::zero;
  BlendOp colorOp = BlendOp::add;
  BlendFactor srcAlpha = BlendFactor::one;
  BlendFactor dstAlpha = BlendFactor::zero;
  BlendOp alphaOp = BlendOp::add;
  bool enableWriteMask = false;  // false: all components are written
  std::uint8_t writeMask = color_component::all;
};

enum class CompareOp : std::uint8_t { never, less, equal, less_or_equal, greater, not_equal, greater_or_equal, always };
enum class StencilOp : std::uint8_t {
  keep,
  zero,
  replace,
  increment_clamp,
  decrement_clamp,
  invert,
  increment_wrap,
  decrement_wrap,
};
struct StencilFace {
  StencilOp fail = StencilOp::keep;
  StencilOp pass = StencilOp::keep;
  StencilOp depthFail = StencilOp::keep;
  CompareOp compare = CompareOp::always;
};
struct DepthStencilState {
  bool depthTest = false;
  bool depthWrite = false;
  CompareOp depthCompare = CompareOp::always;
  bool stencilTest = false;
  StencilFace front;
  StencilFace back;
  std::uint8_t compareMask = 0xFF;
  std::uint8_t writeMask = 0xFF;
};

enum class VertexFormat : std::uint8_t { float1, float2, float3, float4, ubyte4_norm, int4, uint1 };
struct VertexBufferLayout {
  std::uint32_t slot = 0;
  std::uint32_t pitch = 0;
  bool perInstance = false;
};
struct VertexAttribute {
  std::uint32_t location = 0;
  std::uint32_t bufferSlot = 0;
  VertexFormat format = VertexFormat::float2;
  std::uint32_t offset = 0;
};
struct VertexInput {
  std::vector<VertexBufferLayout> buffers;
  std::vector<VertexAttribute> attributes;
};

enum class Primitive : std::uint8_t { triangle_list, triangle_strip, line_list, line_strip, point_list };

struct ColorTargetDesc {
  Format format = Format::r8g8b8a8_unorm;
  BlendState blend;
};

struct PipelineInfo {
  Shader* vertex = nullptr;
  Shader* fragment = nullptr;
  VertexInput vertexInput;
  Primitive primitive = Primitive::triangle_list;
  std::vector<ColorTargetDesc> colorTargets;
  Format depthStencilFormat = Format::invalid;  // invalid: no depth-stencil target
  DepthStencilState depthStencil;
};

enum class LoadOp : std::uint8_t { load, clear, dont_care };
enum class StoreOp : std::uint8_t { store, dont_care };
struct Color {
  float r = 0, g = 0, b = 0, a = 0;
};
struct ColorTarget {
  Texture* texture = nullptr;
  std::uint32_t level = 0;
  std::uint32_t layer = 0;
  Color clearColor;
  LoadOp load = LoadOp::load;
  StoreOp store = StoreOp::store;
};
struct DepthStencilTarget {
  Texture* texture = nullptr;
  float clearDepth = 1.0f;
  std::uint8_t clearStencil = 0;
  LoadOp load = LoadOp::load;
  StoreOp store = StoreOp::store;
  LoadOp stencilLoad = LoadOp::load;
  StoreOp stencilStore = StoreOp::store;
};

struct Viewport {
  float x = 0, y = 0, w = 0, h = 0;
  float minDepth = 0, maxDepth = 1;
};
struct Rect {
  std::int32_t x = 0, y = 0, w = 0, h = 0;
};

struct BufferBinding {
  Buffer* buffer = nullptr;
  std::uint32_t offset = 0;
};
enum class IndexSize : std::uint8_t { u16, u32 };
struct TextureSamplerBinding {
  Texture* texture = nullptr;
  Sampler* sampler = nullptr;
};

// Where texels sit in a transfer buffer: rows of pixelsPerRow texels (0: the
// region's width), rowsPerLayer rows per layer (0: the region's height).
struct TextureTransferInfo {
  TransferBuffer* buffer = nullptr;
  std::uint32_t offset = 0;
  std::uint32_t pixelsPerRow = 0;
  std::uint32_t rowsPerLayer = 0;
};
struct TextureRegion {
  Texture* texture = nullptr;
  std::uint32_t level = 0;
  std::uint32_t layer = 0;
  std::uint32_t x = 0, y = 0, z = 0;
  std::uint32_t w = 0, h = 0, d = 1;
};
struct TextureLocation {
  Texture* texture = nullptr;
  std::uint32_t level = 0;
  std::uint32_t layer = 0;
  std::uint32_t x = 0, y = 0, z = 0;
};
struct TransferBufferLocation {
  TransferBuffer* buffer = nullptr;
  std::uint32_t offset = 0;
};
struct BufferRegion {
  Buffer* buffer = nullptr;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};
struct BlitRegion {
  Texture* texture = nullptr;
  std::uint32_t level = 0;
  std::uint32_t layer = 0;
  std::uint32_t x = 0, y = 0, w = 0, h = 0;
};
struct BlitInfo {
  BlitRegion source;
  BlitRegion destination;
  LoadOp load = LoadOp::load;  // clear: the destination layer is cleared first
  Color clearColor;
  Filter filter = Filter::nearest;
};

enum class PresentMode : std::uint8_t { vsync = 0, immediate = 1, mailbox = 2 };
const char* presentModeName(PresentMode mode);

struct DeviceOptions {
  bool validation = false;  // Khronos validation layer and its message counter
  // A window the device will present into: its instance extensions are enabled.
  SDL_Window* window = nullptr;
  // Sub-allocation block size per memory type.
  std::uint64_t blockBytes = 64ull << 20;
};

// Whether the Khronos validation layer is installed.
bool validationAvailable();

class Device {
 public:
  // Null when no Vulkan 1.3 device with a graphics queue (and presentation to the
  // window, when one is given) exists; the reason is written to *error.
  static std::unique_ptr<Device> create(const DeviceOptions& options, std::string* error);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::string& error() const;
  std::string driverName() const;
  // Errors reported by the validation layer so far (0 without validation).
  std::uint64_t validationErrors() const;
  // The last validation error text, empty when none.
  std::string lastValidationError() const;
  // Bytes of device memory held in blocks and the number of blocks.
  std::uint64_t memoryBlockBytes() const;
  std::uint32_t memoryBlocks() const;

  bool supportsFormat(Format format, TextureType type, std::uint32_t usage) const;

  Texture* createTexture(const TextureInfo& info);
  Buffer* createBuffer(std::uint32_t usage, std::uint32_t size);
  TransferBuffer* createTransferBuffer(TransferUsage usage, std::uint32_t size);
  Sampler* createSampler(const SamplerInfo& info);
  Shader* createShader(const ShaderInfo& info);
  Pipeline* createPipeline(const PipelineInfo& info);

  void release(Texture* texture);
  void release(Buffer* buffer);
  void release(TransferBuffer* buffer);
  void release(Sampler* sampler);
  void release(Shader* shader);
  void release(Pipeline* pipeline);

  // Null with error() set when the buffer cannot be mapped.
  void* map(TransferBuffer* buffer, bool cycle);
  void unmap(TransferBuffer* buffer);

  CommandBuffer* acquireCommandBuffer();
  // False when refused (an open pass, a device loss); the command buffer is gone either way.
  bool submit(CommandBuffer* commands);
  Fence* submitAndAcquireFence(CommandBuffer* commands);
  // Drops a command buffer that was not submitted.
  void cancel(CommandBuffer* commands);
  bool queryFence(Fence* fence);
  // False on timeout or device loss.
  bool waitForFences(std::span<Fence* const> fences, bool all, std::uint64_t timeoutNs);
  void releaseFence(Fence* fence);
  // True once the device reported its loss (or a wait for all its work timed out):
  // no fence of it will signal any more.
  bool lost() const;
  // Waits for all submitted work, at most timeoutNs; false when it did not finish.
  bool waitIdle(std::uint64_t timeoutNs = UINT64_MAX);

  // Windows.
  bool claimWindow(SDL_Window* window);
  void releaseWindow(SDL_Window* window);
  bool windowSupportsPresentMode(SDL_Window* window, PresentMode mode);
  bool setSwapchainParameters(SDL_Window* window, PresentMode mode);
  Format swapchainFormat(SDL_Window* window) const;
  // How many times the window's swapchain has been built; 0 for an unclaimed window.
  std::uint64_t swapchainBuilds(SDL_Window* window) const;
  // The swapchain image for this command buffer, presented when it is submitted.
  // Null with an empty error() when none is available now (minimised, hidden,
  // out of date); null with error() set on a real failure.
  Texture* acquireSwapchainTexture(CommandBuffer* commands, SDL_Window* window, std::uint32_t* width,
                                   std::uint32_t* height);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit Device(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Size of a texture (level 0).
std::uint32_t textureWidth(const Texture* texture);
std::uint32_t textureHeight(const Texture* texture);

// Commands. Uniform pushes are outside or inside passes; each lasts until pushed again.
void pushVertexUniform(CommandBuffer* commands, std::uint32_t slot, const void* data, std::uint32_t bytes);
void pushFragmentUniform(CommandBuffer* commands, std::uint32_t slot, const void* data, std::uint32_t bytes);

RenderPass* beginRenderPass(CommandBuffer* commands, std::span<const ColorTarget> colors,
                            const DepthStencilTarget* depthStencil);
void bindPipeline(RenderPass* pass, Pipeline* pipeline);
void setViewport(RenderPass* pass, const Viewport& viewport);
// A rectangle reaching outside the target is clipped to it (Vulkan refuses negative offsets).
void setScissor(RenderPass* pass, const Rect& rect);
void setStencilReference(RenderPass* pass, std::uint8_t reference);
void bindVertexBuffers(RenderPass* pass, std::uint32_t firstSlot, std::span<const BufferBinding> buffers);
void bindIndexBuffer(RenderPass* pass, const BufferBinding& binding, IndexSize size);
void bindVertexSamplers(RenderPass* pass, std::uint32_t firstSlot, std::span<const TextureSamplerBinding> bindings);
void bindFragmentSamplers(RenderPass* pass, std::uint32_t firstSlot, std::span<const TextureSamplerBinding> bindings);
void bindVertexStorageBuffers(RenderPass* pass, std::uint32_t firstSlot, std::span<Buffer* const> buffers);
void bindFragmentStorageBuffers(RenderPass* pass, std::uint32_t firstSlot, std::span<Buffer* const> buffers);
void drawPrimitives(RenderPass* pass, std::uint32_t vertices, std::uint32_t instances, std::uint32_t firstVertex,
                    std::uint32_t firstInstance);
void drawIndexedPrimitives(RenderPass* pass, std::uint32_t indices, std::uint32_t instances, std::uint32_t firstIndex,
                           std::int32_t vertexOffset, std::uint32_t firstInstance);
void endRenderPass(RenderPass* pass);

CopyPass* beginCopyPass(CommandBuffer* commands);
void uploadToTexture(CopyPass* pass, const TextureTransferInfo& source, const TextureRegion& destination);
void uploadToBuffer(CopyPass* pass, const TransferBufferLocation& source, const BufferRegion& destination);
void downloadFromTexture(CopyPass* pass, const TextureRegion& source, const TextureTransferInfo& destination);
void downloadFromBuffer(CopyPass* pass, const BufferRegion& source, const TransferBufferLocation& destination);
void copyTextureToTexture(CopyPass* pass, const TextureLocation& source, const TextureLocation& destination,
                          std::uint32_t w, std::uint32_t h, std::uint32_t d);
void copyBufferToBuffer(CopyPass* pass, const BufferRegion& source, const BufferRegion& destination);
void endCopyPass(CopyPass* pass);

// Outside passes.
void blitTexture(CommandBuffer* commands, const BlitInfo& info);

}  // namespace gfx

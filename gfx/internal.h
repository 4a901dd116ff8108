// The Vulkan objects behind the GPU layer's handles; private to gfx/.
#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "gfx/gfx.h"

namespace gfx {

// An object that command buffers may still use: each command buffer that used it
// holds one reference until it completes; release destroys it at the last one.
struct Resource {
  virtual ~Resource() = default;
  std::uint32_t refs = 0;
  std::uint64_t lastCommands = 0;  // id of the last command buffer that took a reference
  bool released = false;
};

struct MemoryBlock {
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceSize size = 0;
  std::uint32_t type = 0;
  bool linear = true;      // buffers and linear images; optimal images get their own blocks
  bool dedicated = false;  // one allocation larger than half a block
  void* mapped = nullptr;
  VkDeviceSize used = 0;
  std::map<VkDeviceSize, VkDeviceSize> free;  // offset -> size, neighbours merged
};

struct Allocation {
  MemoryBlock* block = nullptr;
  VkDeviceSize offset = 0;
  VkDeviceSize size = 0;
  VkDeviceMemory memory() const { return block ? block->memory : VK_NULL_HANDLE; }
  std::uint8_t* mapped() const {
    return block && block->mapped ? static_cast<std::uint8_t*>(block->mapped) + offset : nullptr;
  }
};

// Sub-allocates from a few large blocks per memory type.
class MemoryAllocator {
 public:
  void init(VkDevice device, const VkPhysicalDeviceMemoryProperties& properties, VkDeviceSize blockBytes);
  // Required properties must all be present; preferred ones are taken when a type has them.
  bool allocate(const VkMemoryRequirements& requirements, VkMemoryPropertyFlags required,
                VkMemoryPropertyFlags preferred, bool linear, Allocation& out, std::string& error);
  void free(Allocation& allocation);
  void destroyAll();
  std::uint64_t blockBytes() const;
  std::uint32_t blockCount() const { return static_cast<std::uint32_t>(blocks_.size()); }

 private:
  bool carve(MemoryBlock& block, VkDeviceSize size, VkDeviceSize alignment, VkDeviceSize& offset);
  VkDevice device_ = VK_NULL_HANDLE;
  VkPhysicalDeviceMemoryProperties properties_{};
  VkDeviceSize blockBytes_ = 0;
  std::vector<std::unique_ptr<MemoryBlock>> blocks_;
};

}  // namespace gfx

// The handle types are defined in namespace gfx so that the public forward
// declarations name them.
namespace gfx {

class Texture : public Resource {
 public:
  TextureInfo info;
  VkFormat vkFormat = VK_FORMAT_UNDEFINED;
  VkImageAspectFlags aspect = 0;
  VkImage image = VK_NULL_HANDLE;
  VkImageView sampleView = VK_NULL_HANDLE;
  std::map<std::uint32_t, VkImageView> targetViews;  // (level << 16 | layer) -> one-layer view
  Allocation memory;
  VkImageLayout resting = VK_IMAGE_LAYOUT_GENERAL;
  bool swapchain = false;
};

class Buffer : public Resource {
 public:
  VkBuffer buffer = VK_NULL_HANDLE;
  Allocation memory;
  std::uint32_t size = 0;
  std::uint32_t usage = 0;
};

// One host-visible buffer behind a transfer buffer handle.
struct TransferSlot : Resource {
  VkBuffer buffer = VK_NULL_HANDLE;
  Allocation memory;
};

class TransferBuffer {
 public:
  TransferUsage usage = TransferUsage::upload;
  std::uint32_t size = 0;
  std::vector<TransferSlot*> slots;
  std::size_t active = 0;
  TransferSlot& current() { return *slots[active]; }
};

class Sampler : public Resource {
 public:
  VkSampler sampler = VK_NULL_HANDLE;
};

class Shader {
 public:
  VkShaderModule module = VK_NULL_HANDLE;
  ShaderStage stage = ShaderStage::vertex;
  std::string entry;
  std::uint32_t samplers = 0, storageBuffers = 0, uniformBuffers = 0;
};

struct StageCounts {
  std::uint32_t samplers = 0, storageBuffers = 0, uniformBuffers = 0;
};

class Pipeline : public Resource {
 public:
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;  // cached by the device
  std::array<VkDescriptorSetLayout, 4> setLayouts{};
  StageCounts vertex, fragment;
};

class Fence {
 public:
  VkFence fence = VK_NULL_HANDLE;
  bool commandsDone = false;  // the command buffer no longer needs it
  bool userHeld = true;
};

struct WindowData;

struct UniformChunk {
  VkBuffer buffer = VK_NULL_HANDLE;
  Allocation memory;
  VkDeviceSize used = 0;
};

struct UniformSlot {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceSize offset = 0;
  VkDeviceSize size = 0;
};

inline constexpr std::uint32_t kMaxSamplers = 16;
inline constexpr std::uint32_t kMaxStorageBuffers = 8;
inline constexpr std::uint32_t kMaxUniforms = 4;

class RenderPass {
 public:
  CommandBuffer* commands = nullptr;
  bool open = false;
  std::uint32_t width = 0, height = 0;
  std::vector<Texture*> targets;  // colour targets then the depth-stencil target
  Pipeline* pipeline = nullptr;
  std::array<std::array<TextureSamplerBinding, kMaxSamplers>, 2> samplers{};
  std::array<std::array<Buffer*, kMaxStorageBuffers>, 2> storage{};
  std::array<bool, 4> dirty{};
};

class CopyPass {
 public:
  CommandBuffer* commands = nullptr;
  bool open = false;
};

class CommandBuffer {
 public:
  Device::Impl* device = nullptr;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  std::uint64_t id = 0;
  bool recording = false;
  std::vector<Resource*> refs;
  std::vector<VkDescriptorPool> pools;
  std::size_t poolInUse = 0;
  std::vector<UniformChunk*> chunks;
  std::array<std::array<UniformSlot, kMaxUniforms>, 2> uniforms{};
  RenderPass render;
  CopyPass copy;
  // Presentation.
  WindowData* window = nullptr;
  std::uint32_t imageIndex = 0;
  VkSemaphore acquired = VK_NULL_HANDLE;
  // Submission.
  VkFence fence = VK_NULL_HANDLE;
  Fence* userFence = nullptr;
  VkCommandBuffer setup = VK_NULL_HANDLE;  // creation-time layout changes submitted before it
};

struct WindowData {
  SDL_Window* window = nullptr;
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  VkSurfaceFormatKHR format{};
  Format gfxFormat = Format::invalid;
  VkPresentModeKHR presentMode = VK_PRESENT_MODE_FIFO_KHR;
  VkExtent2D extent{};
  // SDL's drawable size when the swapchain was built; the surface's extent may differ.
  VkExtent2D drawable{};
  std::uint64_t builds = 0;
  std::vector<Texture*> images;
  std::vector<VkSemaphore> presentReady;  // one per image
  bool outOfDate = false;
  std::uint32_t presentsInFlight = 0;
};

struct SetLayoutKey {
  std::uint32_t stage;  // 0 vertex, 1 fragment
  std::uint32_t uniforms;
  std::uint32_t samplers, storageBuffers;
  bool operator==(const SetLayoutKey&) const = default;
};

struct Device::Impl {
  ~Impl();

  // Setup.
  bool init(const DeviceOptions& options, std::string& error);
  VkInstance instance = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkPhysicalDeviceProperties properties{};
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  std::uint32_t queueFamily = 0;
  bool swapchainExtension = false;
  VkCommandPool commandPool = VK_NULL_HANDLE;
  MemoryAllocator memory;
  bool hung = false;  // a wait for the GPU timed out: teardown leaves the device alone

  std::string error;
  std::uint64_t validationErrors = 0;
  std::string lastValidationError;
  void fail(std::string text) { error = std::move(text); }
  bool check(VkResult result, const char* what);

  // Objects.
  std::vector<Resource*> live;  // every resource not yet destroyed
  void destroy(Resource* resource);
  void dropReference(Resource* resource);
  void track(CommandBuffer& commands, Resource* resource);
  std::vector<TransferBuffer*> transferBuffers;
  std::vector<Shader*> shaders;

  // Creation-time layout changes, submitted ahead of the next command buffer.
  VkCommandBuffer pendingSetup = VK_NULL_HANDLE;
  std::vector<Resource*> setupRefs;  // textures the pending setup touches
  void initialLayout(Texture& texture);

  // Descriptor layouts.
  std::vector<std::pair<SetLayoutKey, VkDescriptorSetLayout>> setLayouts;
  VkDescriptorSetLayout setLayout(const SetLayoutKey& key);
  std::map<std::array<VkDescriptorSetLayout, 4>, VkPipelineLayout> pipelineLayouts;

  // Command buffers.
  std::uint64_t nextCommandsId = 1;
  std::vector<CommandBuffer*> idleCommands;
  std::vector<CommandBuffer*> recording;
  std::deque<CommandBuffer*> inFlight;  // submission order
  std::vector<VkFence> idleFences;
  std::vector<VkDescriptorPool> idlePools;
  std::vector<UniformChunk*> idleChunks;
  std::vector<VkSemaphore> idleSemaphores;
  std::vector<VkSemaphore> heldSemaphores;  // waited on by in-flight command buffers
  std::vector<Fence*> fences;
  VkFence takeFence();
  VkSemaphore takeSemaphore();
  VkDescriptorPool takePool();
  UniformChunk* takeChunk();
  // Recycles every completed command buffer (its references, pools, chunks, fence).
  void collect();
  void retire(CommandBuffer* commands);
  bool submitCommands(CommandBuffer* commands, bool wantFence);
  // Waits for every submitted command buffer, at most ns; false on timeout.
  bool waitIdleFor(std::uint64_t ns);
  VkCommandBuffer allocateCommandBuffer();

  // Windows.
  std::vector<std::unique_ptr<WindowData>> windows;
  WindowData* findWindow(SDL_Window* window) const;
  bool buildSwapchain(WindowData& window);
  void destroySwapchainImages(WindowData& window);

  // Passes.
  void flushDescriptors(RenderPass& pass);
  VkDescriptorSet allocateSet(CommandBuffer& commands, VkDescriptorSetLayout layout);
};

// Barrier helpers: every pass boundary is a full memory dependency.
void imageBarrier(VkCommandBuffer cmd, const Texture& texture, VkImageLayout from, VkImageLayout to);
void memoryBarrier(VkCommandBuffer cmd);
VkFormat toVk(Format format);
VkImageAspectFlags aspectOf(Format format);

}  // namespace gfx

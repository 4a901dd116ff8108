// Instance and device bring-up, formats, and the creation and release of GPU objects.
#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "gfx/internal.h"

namespace gfx {

namespace {

// Debug-utils callback whose user pointer is the Impl that init passes in. Only error-severity
// messages are counted and printed; warnings reach this function but are dropped. Returning
// VK_FALSE tells the layer not to abort the Vulkan call that triggered the message.
VKAPI_ATTR VkBool32 VKAPI_CALL onValidation(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                            VkDebugUtilsMessageTypeFlagsEXT,
                                            const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
  auto* impl = static_cast<Device::Impl*>(user);
  if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
    ++impl->validationErrors;
    // A null callback data or message becomes "?", so the string assignment never reads through a
    // null pointer.
    impl->lastValidationError = data && data->pMessage ? data->pMessage : "?";
    std::fprintf(stderr, "gfx validation: %s\n", impl->lastValidationError.c_str());
  }
  return VK_FALSE;
}

// Ranks device types for init's selection, where a higher rank wins. Other or unknown types rank
// 0, which still beats init's starting value of -1, so such a device can still be chosen when it
// is the only one that qualifies.
int deviceRank(VkPhysicalDeviceType type) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 4;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 3;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 2;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return 1;
    default: return 0;
  }
}

// Picks the layout a texture is kept in between uses, and initialLayout moves new images from
// UNDEFINED into it. Sampler usage is checked first, so a texture that is both sampled and a color
// target rests in SHADER_READ_ONLY_OPTIMAL. A texture with none of the three usages rests in
// GENERAL.
VkImageLayout restingLayout(const TextureInfo& info) {
  if (info.usage & texture_usage::sampler) return VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  if (info.usage & texture_usage::color_target) return VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  if (info.usage & texture_usage::depth_stencil_target) return VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
  return VK_IMAGE_LAYOUT_GENERAL;
}

// Every filter other than linear maps to nearest.
VkFilter toVk(Filter f) { return f == Filter::linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST; }
// Every mode that is not repeat or mirrored_repeat, clamp included, maps to clamp-to-edge.
VkSamplerAddressMode toVk(AddressMode m) {
  switch (m) {
    case AddressMode::repeat: return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    case AddressMode::mirrored_repeat: return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    default: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  }
}
// Looks the factor up by its enumerator value. This relies on BlendFactor listing the same ten
// factors in this order starting at 0; for example, value 7 gives ONE_MINUS_SRC_ALPHA.
VkBlendFactor toVk(BlendFactor f) {
  static constexpr VkBlendFactor table[] = {
      VK_BLEND_FACTOR_ZERO,      VK_BLEND_FACTOR_ONE,           VK_BLEND_FACTOR_SRC_COLOR,
      VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR, VK_BLEND_FACTOR_DST_COLOR, VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR,
      VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_BLEND_FACTOR_DST_ALPHA,
      VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA};
  return table[static_cast<int>(f)];
}
// Uses the same lookup by position for the five blend ops, so BlendOp must keep this order
// starting at 0.
VkBlendOp toVk(BlendOp op) {
  static constexpr VkBlendOp table[] = {VK_BLEND_OP_ADD, VK_BLEND_OP_SUBTRACT, VK_BLEND_OP_REVERSE_SUBTRACT,
                                        VK_BLEND_OP_MIN, VK_BLEND_OP_MAX};
  return table[static_cast<int>(op)];
}
// A plain cast, which relies on the CompareOp values matching VkCompareOp numerically. The
// StencilOp cast below relies on the same for VkStencilOp.
VkCompareOp toVk(CompareOp op) { return static_cast<VkCompareOp>(static_cast<int>(op)); }
VkStencilOp toVk(StencilOp op) { return static_cast<VkStencilOp>(static_cast<int>(op)); }
// Builds one stencil face. The compare and write masks come from the shared DepthStencilState, so
// front and back always get equal masks. The reference is left at 0 because the pipeline declares
// it as dynamic state.
VkStencilOpState toVk(const StencilFace& face, const DepthStencilState& s) {
  VkStencilOpState out{};
  out.failOp = toVk(face.fail);
  out.passOp = toVk(face.pass);
  out.depthFailOp = toVk(face.depthFail);
  out.compareOp = toVk(face.compare);
  out.compareMask = s.compareMask;
  out.writeMask = s.writeMask;
  return out;
}
// Unlisted or out-of-range values fall through the switch and return VK_FORMAT_UNDEFINED.
VkFormat toVk(VertexFormat f) {
  switch (f) {
    case VertexFormat::float1: return VK_FORMAT_R32_SFLOAT;
    case VertexFormat::float2: return VK_FORMAT_R32G32_SFLOAT;
    case VertexFormat::float3: return VK_FORMAT_R32G32B32_SFLOAT;
    case VertexFormat::float4: return VK_FORMAT_R32G32B32A32_SFLOAT;
    case VertexFormat::ubyte4_norm: return VK_FORMAT_R8G8B8A8_UNORM;
    case VertexFormat::int4: return VK_FORMAT_R32G32B32A32_SINT;
    case VertexFormat::uint1: return VK_FORMAT_R32_UINT;
  }
  return VK_FORMAT_UNDEFINED;
}
// triangle_list and any unlisted value map to a triangle list.
VkPrimitiveTopology toVk(Primitive p) {
  switch (p) {
    case Primitive::triangle_strip: return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    case Primitive::line_list: return VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
    case Primitive::line_strip: return VK_PRIMITIVE_TOPOLOGY_LINE_STRIP;
    case Primitive::point_list: return VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
    default: return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  }
}

}  // namespace

// Has external linkage, unlike the helpers above. VK_FORMAT_UNDEFINED for an unknown Format is
// what createTexture treats as an invalid format.
VkFormat toVk(Format format) {
  switch (format) {
    case Format::r8_unorm: return VK_FORMAT_R8_UNORM;
    case Format::r8g8_unorm: return VK_FORMAT_R8G8_UNORM;
    case Format::r8g8b8a8_unorm: return VK_FORMAT_R8G8B8A8_UNORM;
    case Format::b8g8r8a8_unorm: return VK_FORMAT_B8G8R8A8_UNORM;
    case Format::r16_uint: return VK_FORMAT_R16_UINT;
    case Format::d24_unorm_s8_uint: return VK_FORMAT_D24_UNORM_S8_UINT;
    case Format::d32_float_s8_uint: return VK_FORMAT_D32_SFLOAT_S8_UINT;
    case Format::d32_float: return VK_FORMAT_D32_SFLOAT;
    default: return VK_FORMAT_UNDEFINED;
  }
}

// Combined depth-stencil formats get both aspect bits. Every non-depth value, including invalid
// ones, reports COLOR.
VkImageAspectFlags aspectOf(Format format) {
  switch (format) {
    case Format::d24_unorm_s8_uint:
    case Format::d32_float_s8_uint: return VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    case Format::d32_float: return VK_IMAGE_ASPECT_DEPTH_BIT;
    default: return VK_IMAGE_ASPECT_COLOR_BIT;
  }
}

// Depth formats and unknown values return 0 bytes per texel.
std::uint32_t texelBytes(Format format) {
  switch (format) {
    case Format::r8_unorm: return 1;
    case Format::r8g8_unorm:
    case Format::r16_uint: return 2;
    case Format::r8g8b8a8_unorm:
    case Format::b8g8r8a8_unorm: return 4;
    default: return 0;
  }
}

// Gives readable names for error text, such as createTexture's invalid-texture message. Unknown
// values read "INVALID".
const char* formatName(Format format) {
  switch (format) {
    case Format::r8_unorm: return "R8_UNORM";
    case Format::r8g8_unorm: return "R8G8_UNORM";
    case Format::r8g8b8a8_unorm: return "R8G8B8A8_UNORM";
    case Format::b8g8r8a8_unorm: return "B8G8R8A8_UNORM";
    case Format::r16_uint: return "R16_UINT";
    case Format::d24_unorm_s8_uint: return "D24_UNORM_S8_UINT";
    case Format::d32_float_s8_uint: return "D32_FLOAT_S8_UINT";
    case Format::d32_float: return "D32_FLOAT";
    default: return "INVALID";
  }
}

// The switch has no default, so values outside the three modes fall out of it and return "?".
const char* presentModeName(PresentMode mode) {
  switch (mode) {
    case PresentMode::vsync: return "VSYNC";
    case PresentMode::immediate: return "IMMEDIATE";
    case PresentMode::mailbox: return "MAILBOX";
  }
  return "?";
}

// Uses the usual two-call enumeration, first for the count and then to fill the vector. The result
// is true only if a layer name matches the Khronos validation layer exactly.
bool validationAvailable() {
  std::uint32_t n = 0;
  vkEnumerateInstanceLayerProperties(&n, nullptr);
  std::vector<VkLayerProperties> available(n);
  vkEnumerateInstanceLayerProperties(&n, available.data());
  return std::any_of(available.begin(), available.end(), [](const VkLayerProperties& l) {
    return std::strcmp(l.layerName, "VK_LAYER_KHRONOS_validation") == 0;
  });
}

// Records every non-success result through fail(). VK_ERROR_DEVICE_LOST also sets hung, which
// makes the destructor skip teardown. For example, check(VK_ERROR_DEVICE_LOST, "vkCreateImage")
// reports "vkCreateImage failed: VkResult -4" and returns false.
bool Device::Impl::check(VkResult result, const char* what) {
  if (result == VK_SUCCESS) return true;
  if (result == VK_ERROR_DEVICE_LOST) hung = true;
  fail(fmt::format("{} failed: VkResult {}", what, static_cast<int>(result)));
  return false;
}

// Brings the device up in a fixed order: instance, optional messenger, probe surface,
// physical-device choice, logical device, queue, command pool, memory allocator. On failure it
// fills err and returns false. Objects made so far stay in the members, and ~Impl frees them when
// Device::create drops the Impl.
bool Device::Impl::init(const DeviceOptions& options, std::string& err) {
  std::vector<const char*> extensions;
  // Only with a window are SDL's surface extensions requested; headless use enables no windowing
  // extensions.
  if (options.window) {
    unsigned count = 0;
    // Uses the two-call pattern: the first call yields the count and the second fills the names.
    if (!SDL_Vulkan_GetInstanceExtensions(options.window, &count, nullptr)) {
      err = fmt::format("SDL_Vulkan_GetInstanceExtensions: {}", SDL_GetError());
      return false;
    }
    extensions.resize(count);
    SDL_Vulkan_GetInstanceExtensions(options.window, &count, extensions.data());
  }
  std::vector<const char*> layers;
  // Validation needs both the layer and the debug-utils extension. Checking for the layer first
  // turns a missing install into a clear message instead of a vkCreateInstance error code.
  if (options.validation) {
    if (!validationAvailable()) {
      err = "validation requested but VK_LAYER_KHRONOS_validation is not installed";
      return false;
    }
    layers.push_back("VK_LAYER_KHRONOS_validation");
    extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
  }

  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "varnelt";
  // Requests API 1.3, which init requires of devices by skipping any that report a lower
  // apiVersion.
  app.apiVersion = VK_API_VERSION_1_3;
  VkInstanceCreateInfo instanceInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  instanceInfo.pApplicationInfo = &app;
  instanceInfo.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
  instanceInfo.ppEnabledExtensionNames = extensions.data();
  instanceInfo.enabledLayerCount = static_cast<std::uint32_t>(layers.size());
  instanceInfo.ppEnabledLayerNames = layers.data();
  // Built unconditionally but used only with validation. Chained into the instance info, it
  // reports messages from vkCreateInstance itself. It is then reused to create the messenger that
  // lives as long as the instance.
  VkDebugUtilsMessengerCreateInfoEXT messengerInfo{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
  messengerInfo.messageSeverity =
      VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT;
  messengerInfo.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                              VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                              VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
  messengerInfo.pfnUserCallback = onValidation;
  // The callback gets this Impl's address, so the Impl must not move while the messenger exists.
  // Device::create heap-allocates it, which keeps the address fixed.
  messengerInfo.pUserData = this;
  if (options.validation) instanceInfo.pNext = &messengerInfo;
  VkResult result = vkCreateInstance(&instanceInfo, nullptr, &instance);
  if (result != VK_SUCCESS) {
    err = fmt::format("vkCreateInstance (Vulkan 1.3) failed: VkResult {}", static_cast<int>(result));
    return false;
  }
  if (options.validation) {
    // The debug-utils entry points are fetched at run time. If the lookup yields null, no
    // messenger exists and the validation counters stay at zero.
    auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
    if (create) create(instance, &messengerInfo, nullptr, &messenger);
  }

  // Exists only to test present support while choosing a device, and is destroyed as soon as the
  // choice is made.
  VkSurfaceKHR probeSurface = VK_NULL_HANDLE;
  if (options.window && !SDL_Vulkan_CreateSurface(options.window, instance, &probeSurface)) {
    err = fmt::format("SDL_Vulkan_CreateSurface: {}", SDL_GetError());
    return false;
  }

  std::uint32_t count = 0;
  vkEnumeratePhysicalDevices(instance, &count, nullptr);
  std::vector<VkPhysicalDevice> devices(count);
  vkEnumeratePhysicalDevices(instance, &count, devices.data());
  // Starts at -1 so that the first qualifying device, even one of rank 0, is taken.
  int bestRank = -1;
  for (VkPhysicalDevice candidate : devices) {
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(candidate, &props);
    // Packed Vulkan versions compare numerically in version order, so any device below 1.3 is
    // skipped.
    if (props.apiVersion < VK_API_VERSION_1_3) continue;
    // The 1.3 feature struct is chained through Features2 to read dynamicRendering and
    // synchronization2. Both are required, because pipelines here are built for dynamic rendering
    // rather than render passes.
    VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    f2.pNext = &f13;
    vkGetPhysicalDeviceFeatures2(candidate, &f2);
    if (!f13.dynamicRendering || !f13.synchronization2) continue;
    std::uint32_t qn = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(candidate, &qn, nullptr);
    std::vector<VkQueueFamilyProperties> families(qn);
    vkGetPhysicalDeviceQueueFamilyProperties(candidate, &qn, families.data());
    // Takes the first graphics family per device that, when a window exists, can present to it;
    // the break below ensures later families are not ranked. The comparison is strict, so ties
    // keep the earlier device: an integrated GPU (3) followed by a discrete one (4) picks the
    // discrete, while two discrete GPUs keep the first.
    for (std::uint32_t q = 0; q < qn; ++q) {
      if (!(families[q].queueFlags & VK_QUEUE_GRAPHICS_BIT)) continue;
      // Without a window, no surface exists and presentation is not checked.
      if (probeSurface) {
        VkBool32 present = VK_FALSE;
        vkGetPhysicalDeviceSurfaceSupportKHR(candidate, q, probeSurface, &present);
        if (!present) continue;
      }
      const int rank = deviceRank(props.deviceType);
      if (rank > bestRank) {
        bestRank = rank;
        physical = candidate;
        queueFamily = q;
        properties = props;
      }
      break;
    }
  }
  if (probeSurface) vkDestroySurfaceKHR(instance, probeSurface, nullptr);
  // physical stays null when no device passed every check.
  if (!physical) {
    err = options.window ? "no Vulkan 1.3 device with dynamic rendering that can present to the window"
                         : "no Vulkan 1.3 device with dynamic rendering and a graphics queue";
    return false;
  }

  // The swapchain extension is enabled only when a window exists and the device lists it, and
  // swapchainExtension records that. Headless devices get no device extensions.
  std::vector<const char*> deviceExtensions;
  {
    std::uint32_t n = 0;
    vkEnumerateDeviceExtensionProperties(physical, nullptr, &n, nullptr);
    std::vector<VkExtensionProperties> available(n);
    vkEnumerateDeviceExtensionProperties(physical, nullptr, &n, available.data());
    for (auto& e : available) {
      if (std::strcmp(e.extensionName, VK_KHR_SWAPCHAIN_EXTENSION_NAME) == 0 && options.window) {
        swapchainExtension = true;
        deviceExtensions.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
      }
    }
  }
  // The queue info stores a pointer to priority, so it must stay alive until vkCreateDevice
  // returns.
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queueInfo{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  queueInfo.queueFamilyIndex = queueFamily;
  queueInfo.queueCount = 1;
  queueInfo.pQueuePriorities = &priority;
  // Supported features must also be enabled at creation. Without this, dynamic rendering and
  // synchronization2 commands would be invalid on this device.
  VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  f13.dynamicRendering = VK_TRUE;
  f13.synchronization2 = VK_TRUE;
  VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  deviceInfo.pNext = &f13;
  deviceInfo.queueCreateInfoCount = 1;
  deviceInfo.pQueueCreateInfos = &queueInfo;
  deviceInfo.enabledExtensionCount = static_cast<std::uint32_t>(deviceExtensions.size());
  deviceInfo.ppEnabledExtensionNames = deviceExtensions.data();
  result = vkCreateDevice(physical, &deviceInfo, nullptr, &device);
  if (result != VK_SUCCESS) {
    err = fmt::format("vkCreateDevice failed: VkResult {}", static_cast<int>(result));
    return false;
  }
  // Only one queue was requested, so index 0 of the chosen family is the device's only queue.
  vkGetDeviceQueue(device, queueFamily, 0, &queue);

  VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // RESET_COMMAND_BUFFER allows each command buffer from this pool to be reset on its own instead
  // of only the whole pool.
  poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  poolInfo.queueFamilyIndex = queueFamily;
  result = vkCreateCommandPool(device, &poolInfo, nullptr, &commandPool);
  if (result != VK_SUCCESS) {
    err = fmt::format("vkCreateCommandPool failed: VkResult {}", static_cast<int>(result));
    return false;
  }
  VkPhysicalDeviceMemoryProperties memoryProperties;
  vkGetPhysicalDeviceMemoryProperties(physical, &memoryProperties);
  // Hands the allocator the device, its memory-type table and the block size from the options,
  // which memoryBlockBytes later reports.
  memory.init(device, memoryProperties, options.blockBytes);
  return true;
}

// Tears down in dependency order: wait for the GPU, run completions, discard the unsubmitted setup
// buffer, then windows, live resources, pooled objects, cached layouts, memory blocks, command
// pool and device, and the messenger and instance last. Resources must be destroyed before
// memory.destroyAll because each holds a suballocation of a block.
Device::Impl::~Impl() {
  if (device) {
    // A device already marked hung is not waited on. Otherwise the wait is bounded, and a wait
    // that does not finish marks the device hung too.
    if (!hung && !waitIdleFor(2'000'000'000ull)) hung = true;
    if (hung) {
      // A device that does not finish its work cannot be torn down safely; the
      // process is about to end, so its objects are left to the driver.
      std::fprintf(stderr, "gfx: the GPU did not become idle; its objects are left in place\n");
      return;
    }
    vkQueueWaitIdle(queue);  // presents too, which no fence covers
    // Runs completion handling for finished submissions, which, as releaseResource notes, can
    // destroy released resources.
    collect();
    // The setup buffer was begun but never submitted. It is ended only so it can be freed, and the
    // references initialLayout took are dropped without destroying anything, because the loop over
    // live destroys every resource anyway.
    if (pendingSetup) {
      vkEndCommandBuffer(pendingSetup);
      vkFreeCommandBuffers(device, commandPool, 1, &pendingSetup);
      for (Resource* r : setupRefs) --r->refs;
      setupRefs.clear();
    }
    for (auto& w : windows) {
      destroySwapchainImages(*w);
      if (w->swapchain) vkDestroySwapchainKHR(device, w->swapchain, nullptr);
      if (w->surface) vkDestroySurfaceKHR(instance, w->surface, nullptr);
    }
    windows.clear();
    // Iterates over a copy because destroy erases each resource from live, which would invalidate
    // iterators into live itself.
    for (Resource* r : std::vector<Resource*>(live)) destroy(r);
    // Slots are resources in live and were destroyed just above, so only the TransferBuffer
    // wrappers remain to delete.
    for (TransferBuffer* t : transferBuffers) delete t;
    for (Shader* s : shaders) {
      vkDestroyShaderModule(device, s->module, nullptr);
      delete s;
    }
    // A Fence object may hold no VkFence, hence the null check.
    for (Fence* f : fences) {
      if (f->fence) vkDestroyFence(device, f->fence, nullptr);
      delete f;
    }
    // Only the wrapper objects are deleted here. Vulkan command buffers allocated from commandPool
    // are freed along with the pool.
    for (CommandBuffer* c : idleCommands) delete c;
    for (CommandBuffer* c : recording) delete c;
    for (VkFence f : idleFences) vkDestroyFence(device, f, nullptr);
    for (VkSemaphore s : idleSemaphores) vkDestroySemaphore(device, s, nullptr);
    for (VkDescriptorPool p : idlePools) vkDestroyDescriptorPool(device, p, nullptr);
    for (UniformChunk* c : idleChunks) {
      vkDestroyBuffer(device, c->buffer, nullptr);
      delete c;
    }
    // Layouts are cached and shared across pipelines, so each is destroyed once here rather than
    // by destroy.
    for (auto& [key, layout] : pipelineLayouts) vkDestroyPipelineLayout(device, layout, nullptr);
    for (auto& [key, layout] : setLayouts) vkDestroyDescriptorSetLayout(device, layout, nullptr);
    // Runs after every image and buffer is gone, since they were bound to these blocks.
    memory.destroyAll();
    if (commandPool) vkDestroyCommandPool(device, commandPool, nullptr);
    vkDestroyDevice(device, nullptr);
  }
  // Instance-level objects go last. The messenger must be destroyed before the instance that owns
  // it.
  if (instance) {
    if (messenger) {
      auto destroyMessenger = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
          vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
      if (destroyMessenger) destroyMessenger(instance, messenger, nullptr);
    }
    vkDestroyInstance(instance, nullptr);
  }
}

// On failure it returns null and copies the message only if error is non-null. Dropping impl here
// runs ~Impl, which frees whatever part of init succeeded.
std::unique_ptr<Device> Device::create(const DeviceOptions& options, std::string* error) {
  auto impl = std::make_unique<Impl>();
  std::string err;
  if (!impl->init(options, err)) {
    if (error) *error = err;
    return nullptr;
  }
  return std::unique_ptr<Device>(new Device(std::move(impl)));
}

Device::Device(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined in this file, where Impl is a complete type, as unique_ptr<Impl> needs for its
// destructor.
Device::~Device() = default;

const std::string& Device::error() const { return impl_->error; }
// deviceName is a fixed char array, copied here into a std::string.
std::string Device::driverName() const { return impl_->properties.deviceName; }
std::uint64_t Device::validationErrors() const { return impl_->validationErrors; }
std::string Device::lastValidationError() const { return impl_->lastValidationError; }
std::uint64_t Device::memoryBlockBytes() const { return impl_->memory.blockBytes(); }
std::uint32_t Device::memoryBlocks() const { return impl_->memory.blockCount(); }

// Builds the same usage flags createTexture uses, transfer source and destination included, and
// queries a 2D optimal-tiling image with no create flags whatever type is. Only VK_SUCCESS counts
// as supported; for instance VK_ERROR_FORMAT_NOT_SUPPORTED returns false.
bool Device::supportsFormat(Format format, TextureType type, std::uint32_t usage) const {
  VkImageUsageFlags flags = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  if (usage & texture_usage::sampler) flags |= VK_IMAGE_USAGE_SAMPLED_BIT;
  if (usage & texture_usage::color_target) flags |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  if (usage & texture_usage::depth_stencil_target) flags |= VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
  VkImageFormatProperties props;
  (void)type;
  return vkGetPhysicalDeviceImageFormatProperties(impl_->physical, toVk(format), VK_IMAGE_TYPE_2D,
                                                  VK_IMAGE_TILING_OPTIMAL, flags, 0, &props) == VK_SUCCESS;
}

// ---- resources -----------------------------------------------------------

void Device::Impl::track(CommandBuffer& commands, Resource* resource) {
  // Takes one reference per resource per command buffer. lastCommands remembers the last buffer
  // id, so repeated uses inside one buffer are skipped. For example, three draws sampling texture
  // T in buffer 7: the first sets lastCommands to 7 and raises refs from 0 to 1, and the next two
  // return early. Null resources are ignored.
  if (!resource || resource->lastCommands == commands.id) return;
  resource->lastCommands = commands.id;
  ++resource->refs;
  commands.refs.push_back(resource);
}

void Device::Impl::dropReference(Resource* resource) {
  // Destroys only when the last reference goes and the owner has already released it. An
  // unreleased resource simply sits at zero references.
  if (--resource->refs == 0 && resource->released) destroy(resource);
}

// Dispatches on the dynamic type to free each kind's Vulkan objects, then removes the resource
// from live and deletes it. Swapchain textures do not own their image or memory, so only their
// views are destroyed. Pipeline layouts are left alone because they are shared through the cache.
void Device::Impl::destroy(Resource* resource) {
  if (auto* t = dynamic_cast<Texture*>(resource)) {
    for (auto& [key, view] : t->targetViews) vkDestroyImageView(device, view, nullptr);
    if (t->sampleView) vkDestroyImageView(device, t->sampleView, nullptr);
    if (!t->swapchain) {
      vkDestroyImage(device, t->image, nullptr);
      memory.free(t->memory);
    }
  } else if (auto* b = dynamic_cast<Buffer*>(resource)) {
    vkDestroyBuffer(device, b->buffer, nullptr);
    memory.free(b->memory);
  } else if (auto* s = dynamic_cast<TransferSlot*>(resource)) {
    vkDestroyBuffer(device, s->buffer, nullptr);
    memory.free(s->memory);
  } else if (auto* sm = dynamic_cast<Sampler*>(resource)) {
    vkDestroySampler(device, sm->sampler, nullptr);
  } else if (auto* p = dynamic_cast<Pipeline*>(resource)) {
    vkDestroyPipeline(device, p->pipeline, nullptr);
  }
  live.erase(std::find(live.begin(), live.end(), resource));
  delete resource;
}

void Device::Impl::initialLayout(Texture& texture) {
  // One setup command buffer is begun on first need and collects the transitions of every texture
  // created until it is consumed. If allocation fails, the texture gets no barrier and no
  // reference.
  if (!pendingSetup) {
    pendingSetup = allocateCommandBuffer();
    if (!pendingSetup) return;
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(pendingSetup, &begin);
  }
  // Moves the new image from UNDEFINED to its resting layout. The reference taken below keeps a
  // texture released before setup runs from being destroyed while its barrier is pending.
  imageBarrier(pendingSetup, texture, VK_IMAGE_LAYOUT_UNDEFINED, texture.resting);
  ++texture.refs;
  setupRefs.push_back(&texture);
}

// Validates, creates the image, binds memory, optionally creates a sample view, records the
// initial layout transition, and adds the texture to live. Every failure reports through fail()
// and returns null.
Texture* Device::createTexture(const TextureInfo& info) {
  Impl& d = *impl_;
  const VkFormat format = toVk(info.format);
  // Zero sizes, layers, levels and unknown formats are rejected before any Vulkan call.
  if (format == VK_FORMAT_UNDEFINED || info.width == 0 || info.height == 0 || info.layers == 0 || info.levels == 0) {
    d.fail(fmt::format("invalid texture {}x{} layers {} levels {} format {}", info.width, info.height, info.layers,
                       info.levels, formatName(info.format)));
    return nullptr;
  }
  // A plain 2D texture must have exactly one layer. A d2_array may have any nonzero count.
  if (info.type == TextureType::d2 && info.layers != 1) {
    d.fail("a 2D texture has one layer");
    return nullptr;
  }
  VkImageCreateInfo imageInfo{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  // Every texture is a 2D image; array textures differ only in layer count and view type.
  imageInfo.imageType = VK_IMAGE_TYPE_2D;
  imageInfo.format = format;
  imageInfo.extent = {info.width, info.height, 1};
  imageInfo.mipLevels = info.levels;
  imageInfo.arrayLayers = info.layers;
  imageInfo.samples = VK_SAMPLE_COUNT_1_BIT;
  imageInfo.tiling = VK_IMAGE_TILING_OPTIMAL;
  // Transfer source and destination are always included, so any texture can be uploaded to or
  // copied from.
  imageInfo.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  if (info.usage & texture_usage::sampler) imageInfo.usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
  if (info.usage & texture_usage::color_target) imageInfo.usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  if (info.usage & texture_usage::depth_stencil_target) {
    imageInfo.usage |= VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
  }
  imageInfo.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  auto texture = std::make_unique<Texture>();
  texture->info = info;
  texture->vkFormat = format;
  texture->aspect = aspectOf(info.format);
  texture->resting = restingLayout(info);
  // On early return the unique_ptr frees the Texture object; the image itself was not created.
  if (!d.check(vkCreateImage(d.device, &imageInfo, nullptr, &texture->image), "vkCreateImage")) return nullptr;
  VkMemoryRequirements req;
  vkGetImageMemoryRequirements(d.device, texture->image, &req);
  std::string err;
  // Tries device-local memory first, then any type. On double failure err holds the second
  // attempt's message, and the image is destroyed by hand.
  if (!d.memory.allocate(req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0, false, texture->memory, err) &&
      !d.memory.allocate(req, 0, 0, false, texture->memory, err)) {
    vkDestroyImage(d.device, texture->image, nullptr);
    d.fail(err);
    return nullptr;
  }
  // Binds at the suballocation's offset inside a shared block.
  vkBindImageMemory(d.device, texture->image, texture->memory.memory(), texture->memory.offset);
  if (info.usage & texture_usage::sampler) {
    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = texture->image;
    view.viewType = info.type == TextureType::d2_array ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
    view.format = format;
    // Sampling views read depth only, so the stencil bit is removed. For d24_unorm_s8_uint,
    // DEPTH|STENCIL becomes DEPTH; color aspects are unchanged. The view spans every level and
    // layer.
    view.subresourceRange = {texture->aspect & ~VkImageAspectFlags(VK_IMAGE_ASPECT_STENCIL_BIT), 0, info.levels, 0,
                             info.layers};
    // The texture is not yet in live, so on failure the image and memory are freed here rather
    // than through destroy.
    if (!d.check(vkCreateImageView(d.device, &view, nullptr, &texture->sampleView), "vkCreateImageView")) {
      vkDestroyImage(d.device, texture->image, nullptr);
      d.memory.free(texture->memory);
      return nullptr;
    }
  }
  d.initialLayout(*texture);
  // Ownership passes to live; from here the object is freed only through destroy.
  Texture* out = texture.release();
  d.live.push_back(out);
  return out;
}

// Null-tolerant size getters that return 0 for a null texture.
std::uint32_t textureWidth(const Texture* texture) { return texture ? texture->info.width : 0; }
std::uint32_t textureHeight(const Texture* texture) { return texture ? texture->info.height : 0; }

Buffer* Device::createBuffer(std::uint32_t usage, std::uint32_t size) {
  Impl& d = *impl_;
  // A zero-byte buffer is rejected before any Vulkan call.
  if (size == 0) {
    d.fail("a buffer of 0 bytes");
    return nullptr;
  }
  VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  info.size = size;
  // Transfer bits are always set so data can be uploaded and copied. graphics_storage_read maps to
  // storage-buffer usage.
  info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  if (usage & buffer_usage::vertex) info.usage |= VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
  if (usage & buffer_usage::index) info.usage |= VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
  if (usage & buffer_usage::graphics_storage_read) info.usage |= VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  auto buffer = std::make_unique<Buffer>();
  buffer->size = size;
  buffer->usage = usage;
  if (!d.check(vkCreateBuffer(d.device, &info, nullptr, &buffer->buffer), "vkCreateBuffer")) return nullptr;
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(d.device, buffer->buffer, &req);
  std::string err;
  // Uses the same device-local-then-any fallback as textures, destroying the buffer if both
  // attempts fail.
  if (!d.memory.allocate(req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0, true, buffer->memory, err) &&
      !d.memory.allocate(req, 0, 0, true, buffer->memory, err)) {
    vkDestroyBuffer(d.device, buffer->buffer, nullptr);
    d.fail(err);
    return nullptr;
  }
  vkBindBufferMemory(d.device, buffer->buffer, buffer->memory.memory(), buffer->memory.offset);
  Buffer* out = buffer.release();
  d.live.push_back(out);
  return out;
}

namespace {

// Makes one staging slot. Host-visible coherent memory is required, so mapped writes need no
// flush, which lets unmap do nothing. Downloads also prefer host-cached memory for faster CPU
// reads. A slot is a tracked resource in live, so it is reference-counted and destroyed late like
// a buffer.
TransferSlot* makeSlot(Device::Impl& d, TransferUsage usage, std::uint32_t size) {
  VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  info.size = size;
  info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  auto slot = std::make_unique<TransferSlot>();
  if (!d.check(vkCreateBuffer(d.device, &info, nullptr, &slot->buffer), "vkCreateBuffer")) return nullptr;
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(d.device, slot->buffer, &req);
  const VkMemoryPropertyFlags required = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  const VkMemoryPropertyFlags preferred = usage == TransferUsage::download ? VK_MEMORY_PROPERTY_HOST_CACHED_BIT : 0;
  std::string err;
  if (!d.memory.allocate(req, required, preferred, true, slot->memory, err)) {
    vkDestroyBuffer(d.device, slot->buffer, nullptr);
    d.fail(err);
    return nullptr;
  }
  vkBindBufferMemory(d.device, slot->buffer, slot->memory.memory(), slot->memory.offset);
  TransferSlot* out = slot.release();
  d.live.push_back(out);
  return out;
}

}  // namespace

// Starts with a single slot; map adds more when cycling. The wrapper itself is not in live and is
// kept in transferBuffers instead.
TransferBuffer* Device::createTransferBuffer(TransferUsage usage, std::uint32_t size) {
  Impl& d = *impl_;
  if (size == 0) {
    d.fail("a transfer buffer of 0 bytes");
    return nullptr;
  }
  TransferSlot* slot = makeSlot(d, usage, size);
  if (!slot) return nullptr;
  auto* buffer = new TransferBuffer;
  buffer->usage = usage;
  buffer->size = size;
  buffer->slots.push_back(slot);
  d.transferBuffers.push_back(buffer);
  return buffer;
}

void* Device::map(TransferBuffer* buffer, bool cycle) {
  Impl& d = *impl_;
  if (!buffer) {
    d.fail("map of a null transfer buffer");
    return nullptr;
  }
  // Runs completions first so that slots whose GPU work has finished can be seen as idle and
  // reused.
  d.collect();
  // Without cycle, or when the current slot is idle, the current slot is returned as is. Example:
  // slots A (refs 1) and B (refs 0) with A active gives active 1. If both are busy, pick equals 2,
  // a new slot C is appended at index 2 and becomes active. Slots are never removed until release.
  if (cycle && buffer->current().refs > 0) {
    // Busy: take a free sibling or make one, so the GPU keeps reading the old bytes.
    std::size_t pick = buffer->slots.size();
    for (std::size_t i = 0; i < buffer->slots.size(); ++i) {
      if (buffer->slots[i]->refs == 0) {
        pick = i;
        break;
      }
    }
    if (pick == buffer->slots.size()) {
      TransferSlot* slot = makeSlot(d, buffer->usage, buffer->size);
      if (!slot) return nullptr;
      buffer->slots.push_back(slot);
    }
    buffer->active = pick;
  }
  // Returns the slot's persistent mapping; blocks stay mapped for their whole life.
  return buffer->current().memory.mapped();
}

void Device::unmap(TransferBuffer*) {}  // blocks stay mapped; memory is coherent

Sampler* Device::createSampler(const SamplerInfo& info) {
  Impl& d = *impl_;
  VkSamplerCreateInfo ci{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  ci.minFilter = toVk(info.minFilter);
  ci.magFilter = toVk(info.magFilter);
  ci.mipmapMode = info.mipmapMode == MipmapMode::linear ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
  ci.addressModeU = toVk(info.addressU);
  ci.addressModeV = toVk(info.addressV);
  ci.addressModeW = toVk(info.addressW);
  // A large maxLod means no mip level is clamped away. minLod stays 0, and anisotropy and compare
  // stay off.
  ci.maxLod = 1000.0f;
  auto sampler = std::make_unique<Sampler>();
  if (!d.check(vkCreateSampler(d.device, &ci, nullptr, &sampler->sampler), "vkCreateSampler")) return nullptr;
  Sampler* out = sampler.release();
  d.live.push_back(out);
  return out;
}

Shader* Device::createShader(const ShaderInfo& info) {
  Impl& d = *impl_;
  // The first 32-bit word must be the SPIR-V magic number; empty code is rejected before the
  // index.
  if (info.code.empty() || info.code[0] != 0x07230203u) {
    d.fail("shader code is not SPIR-V");
    return nullptr;
  }
  if (info.storageTextures != 0) {
    d.fail("storage textures are not supported");
    return nullptr;
  }
  // Counts are checked against the per-stage limits so each shader's descriptors fit the layouts
  // createPipeline builds.
  if (info.samplers > kMaxSamplers || info.storageBuffers > kMaxStorageBuffers || info.uniformBuffers > kMaxUniforms) {
    d.fail(fmt::format("shader resource counts {} samplers, {} storage buffers, {} uniform buffers exceed {}, {}, {}",
                       info.samplers, info.storageBuffers, info.uniformBuffers, kMaxSamplers, kMaxStorageBuffers,
                       kMaxUniforms));
    return nullptr;
  }
  VkShaderModuleCreateInfo ci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  // code is a span of 32-bit words, so its byte size is what Vulkan expects.
  ci.codeSize = info.code.size_bytes();
  ci.pCode = info.code.data();
  auto shader = std::make_unique<Shader>();
  // Shaders are not resources: they are not reference-counted or in live, only listed in shaders.
  if (!d.check(vkCreateShaderModule(d.device, &ci, nullptr, &shader->module), "vkCreateShaderModule")) return nullptr;
  shader->stage = info.stage;
  // A null entry defaults to "main". The name is copied, so the caller's string need not outlive
  // this call.
  shader->entry = info.entry ? info.entry : "main";
  shader->samplers = info.samplers;
  shader->storageBuffers = info.storageBuffers;
  shader->uniformBuffers = info.uniformBuffers;
  d.shaders.push_back(shader.get());
  return shader.release();
}

VkDescriptorSetLayout Device::Impl::setLayout(const SetLayoutKey& key) {
  // A linear search of the cache by key equality; on a miss a new layout is built and cached until
  // destruction.
  for (auto& [k, layout] : setLayouts) {
    if (k == key) return layout;
  }
  // Stage 0 means vertex; any other value means fragment.
  const VkShaderStageFlags stage = key.stage == 0 ? VK_SHADER_STAGE_VERTEX_BIT : VK_SHADER_STAGE_FRAGMENT_BIT;
  std::vector<VkDescriptorSetLayoutBinding> bindings;
  // Numbers bindings in order from 0: samplers, then storage buffers, then uniforms. A fragment
  // key with 2 samplers and 1 storage buffer gives bindings 0 and 1 as combined image samplers and
  // binding 2 as a storage buffer. An all-zero key yields an empty layout.
  auto add = [&](VkDescriptorType type, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
      VkDescriptorSetLayoutBinding b{};
      b.binding = static_cast<std::uint32_t>(bindings.size());
      b.descriptorType = type;
      b.descriptorCount = 1;
      b.stageFlags = stage;
      bindings.push_back(b);
    }
  };
  add(VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, key.samplers);
  add(VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, key.storageBuffers);
  add(VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, key.uniforms);
  VkDescriptorSetLayoutCreateInfo ci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  ci.bindingCount = static_cast<std::uint32_t>(bindings.size());
  ci.pBindings = bindings.data();
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;
  if (!check(vkCreateDescriptorSetLayout(device, &ci, nullptr, &layout), "vkCreateDescriptorSetLayout")) {
    return VK_NULL_HANDLE;
  }
  setLayouts.emplace_back(key, layout);
  return layout;
}

// Requires a vertex and a fragment shader in the right stages. It fixes single-sample fill with no
// culling and dynamic viewport, scissor and stencil reference, and targets dynamic rendering with
// the listed formats.
Pipeline* Device::createPipeline(const PipelineInfo& info) {
  Impl& d = *impl_;
  if (!info.vertex || !info.fragment || info.vertex->stage != ShaderStage::vertex ||
      info.fragment->stage != ShaderStage::fragment) {
    d.fail("a pipeline needs a vertex and a fragment shader");
    return nullptr;
  }
  auto pipeline = std::make_unique<Pipeline>();
  // Copies the resource counts out of the shaders, so the pipeline holds no pointer to them and
  // the shaders may be released once this returns.
  pipeline->vertex = {info.vertex->samplers, info.vertex->storageBuffers, info.vertex->uniformBuffers};
  pipeline->fragment = {info.fragment->samplers, info.fragment->storageBuffers, info.fragment->uniformBuffers};
  // Sets 0 and 1 hold vertex samplers plus storage buffers, then vertex uniforms. Sets 2 and 3
  // hold the same pair for the fragment stage. An unused set still gets an empty layout, keeping
  // set numbers fixed.
  const SetLayoutKey keys[4] = {
      {0, 0, pipeline->vertex.samplers, pipeline->vertex.storageBuffers},
      {0, pipeline->vertex.uniformBuffers, 0, 0},
      {1, 0, pipeline->fragment.samplers, pipeline->fragment.storageBuffers},
      {1, pipeline->fragment.uniformBuffers, 0, 0},
  };
  for (int s = 0; s < 4; ++s) {
    pipeline->setLayouts[s] = d.setLayout(keys[s]);
    // A failed layout aborts creation; layouts already made stay in the cache.
    if (!pipeline->setLayouts[s]) return nullptr;
  }
  // setLayout returns one handle per distinct key, so the array of four handles identifies a
  // pipeline layout and serves as its cache key.
  auto found = d.pipelineLayouts.find(pipeline->setLayouts);
  if (found != d.pipelineLayouts.end()) {
    pipeline->layout = found->second;
  } else {
    VkPipelineLayoutCreateInfo ci{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    ci.setLayoutCount = 4;
    ci.pSetLayouts = pipeline->setLayouts.data();
    if (!d.check(vkCreatePipelineLayout(d.device, &ci, nullptr, &pipeline->layout), "vkCreatePipelineLayout")) {
      return nullptr;
    }
    d.pipelineLayouts.emplace(pipeline->setLayouts, pipeline->layout);
  }

  VkPipelineShaderStageCreateInfo stages[2]{};
  stages[0].sType = stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = info.vertex->module;
  stages[0].pName = info.vertex->entry.c_str();
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = info.fragment->module;
  stages[1].pName = info.fragment->entry.c_str();

  std::vector<VkVertexInputBindingDescription> vbindings;
  for (auto& b : info.vertexInput.buffers) {
    // A buffer's slot becomes the Vulkan binding number and its pitch the stride.
    vbindings.push_back(
        {b.slot, b.pitch, b.perInstance ? VK_VERTEX_INPUT_RATE_INSTANCE : VK_VERTEX_INPUT_RATE_VERTEX});
  }
  std::vector<VkVertexInputAttributeDescription> vattributes;
  for (auto& a : info.vertexInput.attributes) vattributes.push_back({a.location, a.bufferSlot, toVk(a.format), a.offset});
  VkPipelineVertexInputStateCreateInfo vertexInput{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  vertexInput.vertexBindingDescriptionCount = static_cast<std::uint32_t>(vbindings.size());
  vertexInput.pVertexBindingDescriptions = vbindings.data();
  vertexInput.vertexAttributeDescriptionCount = static_cast<std::uint32_t>(vattributes.size());
  vertexInput.pVertexAttributeDescriptions = vattributes.data();

  VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  assembly.topology = toVk(info.primitive);
  VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  // Counts are given without values because viewport and scissor are dynamic and must be set
  // before drawing.
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  // With culling off, frontFace still decides whether a triangle uses the front or back stencil
  // face.
  raster.cullMode = VK_CULL_MODE_NONE;
  // The viewport is flipped, which flips the winding as well: counter-clockwise
  // in y-up clip space is clockwise on the target.
  raster.frontFace = VK_FRONT_FACE_CLOCKWISE;
  raster.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  const DepthStencilState& ds = info.depthStencil;
  VkPipelineDepthStencilStateCreateInfo depth{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  depth.depthTestEnable = ds.depthTest;
  depth.depthWriteEnable = ds.depthWrite;
  depth.depthCompareOp = toVk(ds.depthCompare);
  depth.stencilTestEnable = ds.stencilTest;
  depth.front = toVk(ds.front, ds);
  depth.back = toVk(ds.back, ds);
  depth.maxDepthBounds = 1.0f;
  std::vector<VkPipelineColorBlendAttachmentState> blends;
  std::vector<VkFormat> colorFormats;
  for (auto& target : info.colorTargets) {
    const BlendState& b = target.blend;
    VkPipelineColorBlendAttachmentState a{};
    a.blendEnable = b.enable;
    a.srcColorBlendFactor = toVk(b.srcColor);
    a.dstColorBlendFactor = toVk(b.dstColor);
    a.colorBlendOp = toVk(b.colorOp);
    a.srcAlphaBlendFactor = toVk(b.srcAlpha);
    a.dstAlphaBlendFactor = toVk(b.dstAlpha);
    a.alphaBlendOp = toVk(b.alphaOp);
    // Without enableWriteMask all four RGBA channels are written, which is the mask 0xF.
    a.colorWriteMask = b.enableWriteMask ? b.writeMask : 0xF;
    blends.push_back(a);
    // Format order follows colorTargets, so attachment index i matches target i at render time.
    colorFormats.push_back(toVk(target.format));
  }
  VkPipelineColorBlendStateCreateInfo blend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  blend.attachmentCount = static_cast<std::uint32_t>(blends.size());
  blend.pAttachments = blends.data();
  const VkDynamicState dynamics[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR,
                                     VK_DYNAMIC_STATE_STENCIL_REFERENCE};
  VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  // Must equal the length of dynamics above.
  dynamic.dynamicStateCount = 3;
  dynamic.pDynamicStates = dynamics;
  // With dynamic rendering, attachment formats are declared here instead of in a render pass, and
  // they must match the attachments used when drawing.
  VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  rendering.colorAttachmentCount = static_cast<std::uint32_t>(colorFormats.size());
  rendering.pColorAttachmentFormats = colorFormats.data();
  // A format this file's toVk does not know becomes VK_FORMAT_UNDEFINED, meaning no depth
  // attachment. The stencil format is set only for the combined formats: d24_unorm_s8_uint fills
  // both fields, while d32_float fills depth alone.
  const VkFormat depthFormat = toVk(info.depthStencilFormat);
  rendering.depthAttachmentFormat = depthFormat;
  if (aspectOf(info.depthStencilFormat) & VK_IMAGE_ASPECT_STENCIL_BIT) rendering.stencilAttachmentFormat = depthFormat;

  VkGraphicsPipelineCreateInfo ci{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  ci.pNext = &rendering;
  ci.stageCount = 2;
  ci.pStages = stages;
  ci.pVertexInputState = &vertexInput;
  ci.pInputAssemblyState = &assembly;
  ci.pViewportState = &viewport;
  ci.pRasterizationState = &raster;
  ci.pMultisampleState = &multisample;
  ci.pDepthStencilState = &depth;
  ci.pColorBlendState = &blend;
  ci.pDynamicState = &dynamic;
  ci.layout = pipeline->layout;
  // On failure the Pipeline object is freed by its unique_ptr, and the shared layout stays cached.
  if (!d.check(vkCreateGraphicsPipelines(d.device, VK_NULL_HANDLE, 1, &ci, nullptr, &pipeline->pipeline),
               "vkCreateGraphicsPipelines")) {
    return nullptr;
  }
  Pipeline* out = pipeline.release();
  d.live.push_back(out);
  return out;
}

namespace {

template <typename T>
void releaseResource(Device::Impl& d, T* resource) {
  // A second release, or a release of null, does nothing. Otherwise the resource is marked
  // released and destroyed now only if no command buffer still holds it; if one does,
  // dropReference destroys it when the last reference goes.
  if (!resource || resource->released) return;
  d.collect();  // before marking: a completion in here must not destroy it a second time
  resource->released = true;
  if (resource->refs == 0) d.destroy(resource);
}

}  // namespace

void Device::release(Texture* texture) {
  // Swapchain textures belong to their window's swapchain, so releasing one does nothing.
  if (texture && texture->swapchain) return;
  releaseResource(*impl_, texture);
}
void Device::release(Buffer* buffer) { releaseResource(*impl_, buffer); }
void Device::release(Sampler* sampler) { releaseResource(*impl_, sampler); }
void Device::release(Pipeline* pipeline) { releaseResource(*impl_, pipeline); }
void Device::release(TransferBuffer* buffer) {
  if (!buffer) return;
  Impl& d = *impl_;
  // Removes the wrapper, releases each slot, and deletes the wrapper at once. Busy slots live on
  // in live until their work completes.
  d.transferBuffers.erase(std::find(d.transferBuffers.begin(), d.transferBuffers.end(), buffer));
  for (TransferSlot* slot : buffer->slots) releaseResource(d, slot);
  delete buffer;
}
void Device::release(Shader* shader) {
  if (!shader) return;
  Impl& d = *impl_;
  // A pipeline keeps what it needs of its shaders, so modules go at once.
  vkDestroyShaderModule(d.device, shader->module, nullptr);
  // Shaders are not reference-counted, so the module and object are freed immediately.
  d.shaders.erase(std::find(d.shaders.begin(), d.shaders.end(), shader));
  delete shader;
}

}  // namespace gfx

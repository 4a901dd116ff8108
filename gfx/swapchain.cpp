// Windows: surface, swapchain, present modes and swapchain images.
#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>
#include <fmt/format.h>

#include <algorithm>

#include "gfx/internal.h"

namespace gfx {

namespace {

constexpr std::uint32_t kPresentsInFlight = 2;
// No wait in here is unbounded: a device that stopped answering skips the picture.
constexpr std::uint64_t kWaitNs = 5'000'000'000ull;

VkPresentModeKHR toVk(PresentMode mode) {
  switch (mode) {
    case PresentMode::immediate: return VK_PRESENT_MODE_IMMEDIATE_KHR;
    case PresentMode::mailbox: return VK_PRESENT_MODE_MAILBOX_KHR;
    default: return VK_PRESENT_MODE_FIFO_KHR;
  }
}

}  // namespace

WindowData* Device::Impl::findWindow(SDL_Window* window) const {
  for (auto& w : windows) {
    if (w->window == window) return w.get();
  }
  return nullptr;
}

void Device::Impl::destroySwapchainImages(WindowData& w) {
  for (Texture* t : w.images) {
    for (auto& [key, view] : t->targetViews) vkDestroyImageView(device, view, nullptr);
    live.erase(std::find(live.begin(), live.end(), t));
    delete t;
  }
  w.images.clear();
  for (VkSemaphore s : w.presentReady) vkDestroySemaphore(device, s, nullptr);
  w.presentReady.clear();
}

bool Device::Impl::buildSwapchain(WindowData& w) {
  VkSurfaceCapabilitiesKHR caps;
  if (!check(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical, w.surface, &caps),
             "vkGetPhysicalDeviceSurfaceCapabilitiesKHR")) {
    return false;
  }
  int pw = 0, ph = 0;
  SDL_Vulkan_GetDrawableSize(w.window, &pw, &ph);
  VkExtent2D extent = caps.currentExtent;
  if (extent.width == UINT32_MAX) extent = {static_cast<std::uint32_t>(pw), static_cast<std::uint32_t>(ph)};
  extent.width = std::clamp(extent.width, caps.minImageExtent.width, caps.maxImageExtent.width);
  extent.height = std::clamp(extent.height, caps.minImageExtent.height, caps.maxImageExtent.height);
  if (extent.width == 0 || extent.height == 0) return false;  // minimised: nothing to build now
  if (!waitIdleFor(kWaitNs)) return false;
  // Presents wait on their semaphores outside any fence: only an idle queue frees them.
  vkQueueWaitIdle(queue);
  destroySwapchainImages(w);
  std::uint32_t images = std::max(caps.minImageCount, 3u);
  if (caps.maxImageCount) images = std::min(images, caps.maxImageCount);
  VkSwapchainCreateInfoKHR ci{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
  ci.surface = w.surface;
  ci.minImageCount = images;
  ci.imageFormat = w.format.format;
  ci.imageColorSpace = w.format.colorSpace;
  ci.imageExtent = extent;
  ci.imageArrayLayers = 1;
  ci.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                  (caps.supportedUsageFlags & (VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT));
  ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  ci.preTransform = caps.currentTransform;
  ci.compositeAlpha = (caps.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR)
                          ? VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR
                          : static_cast<VkCompositeAlphaFlagBitsKHR>(caps.supportedCompositeAlpha &
                                                                     -caps.supportedCompositeAlpha);
  ci.presentMode = w.presentMode;
  ci.clipped = VK_TRUE;
  ci.oldSwapchain = w.swapchain;
  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  const VkResult result = vkCreateSwapchainKHR(device, &ci, nullptr, &swapchain);
  if (w.swapchain) vkDestroySwapchainKHR(device, w.swapchain, nullptr);
  w.swapchain = VK_NULL_HANDLE;
  if (!check(result, "vkCreateSwapchainKHR")) return false;
  w.swapchain = swapchain;
  w.extent = extent;
  w.drawable = {static_cast<std::uint32_t>(pw), static_cast<std::uint32_t>(ph)};
  ++w.builds;
  w.outOfDate = false;
  std::uint32_t count = 0;
  vkGetSwapchainImagesKHR(device, swapchain, &count, nullptr);
  std::vector<VkImage> handles(count);
  vkGetSwapchainImagesKHR(device, swapchain, &count, handles.data());
  for (VkImage image : handles) {
    auto* t = new Texture;
    t->info = {TextureType::d2, w.gfxFormat, texture_usage::color_target, extent.width, extent.height, 1, 1};
    t->vkFormat = w.format.format;
    t->aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    t->image = image;
    t->resting = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    t->swapchain = true;
    live.push_back(t);
    w.images.push_back(t);
    VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    VkSemaphore s = VK_NULL_HANDLE;
    vkCreateSemaphore(device, &si, nullptr, &s);
    w.presentReady.push_back(s);
  }
  return true;
}

bool Device::claimWindow(SDL_Window* window) {
  Impl& d = *impl_;
  if (!window) {
    d.fail("claim of a null window");
    return false;
  }
  if (d.findWindow(window)) {
    d.fail("the window is already claimed");
    return false;
  }
  if (!d.swapchainExtension) {
    d.fail("the device was made without a window and has no swapchain support");
    return false;
  }
  auto w = std::make_unique<WindowData>();
  w->window = window;
  if (!SDL_Vulkan_CreateSurface(window, d.instance, &w->surface)) {
    d.fail(fmt::format("SDL_Vulkan_CreateSurface: {}", SDL_GetError()));
    return false;
  }
  VkBool32 supported = VK_FALSE;
  vkGetPhysicalDeviceSurfaceSupportKHR(d.physical, d.queueFamily, w->surface, &supported);
  std::uint32_t n = 0;
  vkGetPhysicalDeviceSurfaceFormatsKHR(d.physical, w->surface, &n, nullptr);
  std::vector<VkSurfaceFormatKHR> formats(n);
  vkGetPhysicalDeviceSurfaceFormatsKHR(d.physical, w->surface, &n, formats.data());
  // Plain 8-bit UNORM in the standard colour space: the pictures are written as they are.
  for (VkFormat wanted : {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM}) {
    for (auto& f : formats) {
      if (w->gfxFormat == Format::invalid && f.format == wanted &&
          f.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) {
        w->format = f;
        w->gfxFormat = wanted == VK_FORMAT_B8G8R8A8_UNORM ? Format::b8g8r8a8_unorm : Format::r8g8b8a8_unorm;
      }
    }
  }
  if (!supported || w->gfxFormat == Format::invalid) {
    vkDestroySurfaceKHR(d.instance, w->surface, nullptr);
    d.fail(supported ? "the window offers no 8-bit UNORM swapchain format" : "the queue cannot present to the window");
    return false;
  }
  w->presentMode = VK_PRESENT_MODE_FIFO_KHR;
  d.windows.push_back(std::move(w));
  d.buildSwapchain(*d.windows.back());  // a minimised window builds it on first acquisition
  return true;
}

void Device::releaseWindow(SDL_Window* window) {
  Impl& d = *impl_;
  WindowData* w = d.findWindow(window);
  if (!w) return;
  if (!d.hung && !d.waitIdleFor(kWaitNs)) d.hung = true;
  if (d.hung) return;  // the swapchain may still be in use: left to the driver
  vkQueueWaitIdle(d.queue);
  d.destroySwapchainImages(*w);
  if (w->swapchain) vkDestroySwapchainKHR(d.device, w->swapchain, nullptr);
  vkDestroySurfaceKHR(d.instance, w->surface, nullptr);
  d.windows.erase(std::find_if(d.windows.begin(), d.windows.end(), [&](auto& p) { return p.get() == w; }));
}

bool Device::windowSupportsPresentMode(SDL_Window* window, PresentMode mode) {
  Impl& d = *impl_;
  WindowData* w = d.findWindow(window);
  if (!w) return false;
  std::uint32_t n = 0;
  vkGetPhysicalDeviceSurfacePresentModesKHR(d.physical, w->surface, &n, nullptr);
  std::vector<VkPresentModeKHR> modes(n);
  vkGetPhysicalDeviceSurfacePresentModesKHR(d.physical, w->surface, &n, modes.data());
  return std::find(modes.begin(), modes.end(), toVk(mode)) != modes.end();
}

bool Device::setSwapchainParameters(SDL_Window* window, PresentMode mode) {
  Impl& d = *impl_;
  WindowData* w = d.findWindow(window);
  if (!w) {
    d.fail("the window is not claimed");
    return false;
  }
  if (!windowSupportsPresentMode(window, mode)) {
    d.fail(fmt::format("present mode {} is not supported", presentModeName(mode)));
    return false;
  }
  w->presentMode = toVk(mode);
  w->outOfDate = true;  // rebuilt at the next acquisition
  return true;
}

Format Device::swapchainFormat(SDL_Window* window) const {
  WindowData* w = impl_->findWindow(window);
  return w ? w->gfxFormat : Format::invalid;
}

std::uint64_t Device::swapchainBuilds(SDL_Window* window) const {
  WindowData* w = impl_->findWindow(window);
  return w ? w->builds : 0;
}

Texture* Device::acquireSwapchainTexture(CommandBuffer* c, SDL_Window* window, std::uint32_t* width,
                                         std::uint32_t* height) {
  Impl& d = *impl_;
  if (width) *width = 0;
  if (height) *height = 0;
  if (!c || !c->recording || c->render.open || c->copy.open) {
    d.fail("swapchain acquisition needs a recording command buffer outside passes");
    return nullptr;
  }
  if (c->window) {
    d.fail("this command buffer already holds a swapchain image");
    return nullptr;
  }
  WindowData* w = d.findWindow(window);
  if (!w) {
    d.fail("the window is not claimed");
    return nullptr;
  }
  if (SDL_GetWindowFlags(window) & (SDL_WINDOW_MINIMIZED | SDL_WINDOW_HIDDEN)) {
    d.error.clear();
    return nullptr;
  }
  // At most two presented pictures queued: the oldest is waited for.
  while (w->presentsInFlight >= kPresentsInFlight) {
    auto it = std::find_if(d.inFlight.begin(), d.inFlight.end(), [&](CommandBuffer* x) { return x->window == w; });
    if (it == d.inFlight.end()) break;
    VkFence f = (*it)->fence;
    if (vkWaitForFences(d.device, 1, &f, VK_TRUE, kWaitNs) != VK_SUCCESS) {
      d.fail("the previous pictures did not reach the window within 5 s");
      return nullptr;
    }
    d.collect();
  }
  int pw = 0, ph = 0;
  SDL_Vulkan_GetDrawableSize(window, &pw, &ph);
  if (pw <= 0 || ph <= 0) {
    d.error.clear();
    return nullptr;
  }
  // Rebuilt when SDL's size changes, not whenever it differs from the surface's
  // extent: where SDL's size is stale (fullscreen without a window manager) that
  // would rebuild at every present.
  if (!w->swapchain || w->outOfDate || w->drawable.width != static_cast<std::uint32_t>(pw) ||
      w->drawable.height != static_cast<std::uint32_t>(ph)) {
    d.error.clear();
    if (!d.buildSwapchain(*w)) return nullptr;
  }
  VkSemaphore acquired = d.takeSemaphore();
  std::uint32_t index = 0;
  VkResult result = vkAcquireNextImageKHR(d.device, w->swapchain, kWaitNs, acquired, VK_NULL_HANDLE, &index);
  if (result == VK_TIMEOUT || result == VK_NOT_READY) {
    d.idleSemaphores.push_back(acquired);  // not signalled: reusable
    d.fail("no swapchain image within 5 s");
    return nullptr;
  }
  if (result == VK_ERROR_OUT_OF_DATE_KHR) {
    // The semaphore was not signalled and can be used again.
    d.idleSemaphores.push_back(acquired);
    w->outOfDate = true;
    d.error.clear();
    return nullptr;
  }
  if (result == VK_SUBOPTIMAL_KHR) w->outOfDate = true;  // use it now, rebuild next time
  else if (result != VK_SUCCESS) {
    d.idleSemaphores.push_back(acquired);
    d.check(result, "vkAcquireNextImageKHR");
    return nullptr;
  }
  c->window = w;
  c->imageIndex = index;
  c->acquired = acquired;
  Texture* image = w->images[index];
  imageBarrier(c->cmd, *image, VK_IMAGE_LAYOUT_UNDEFINED, image->resting);
  if (width) *width = w->extent.width;
  if (height) *height = w->extent.height;
  return image;
}

}  // namespace gfx

/*
 * Creates and manages the SDL window that the GPU device presents into. create sets the window
 * flags from the shown flag and the fullscreen setting, remembers the requested size as the
 * windowed size, reads the display's refresh period and registers an event watch that rereads it
 * whenever the window changes display or a display event arrives. claim comes after create: it
 * hands the window to the device, picks the least blocking present mode the window supports and
 * stores the swapchain format. followFullscreen keeps a shown window in step with the fullscreen
 * setting, and destroy removes the event watch before destroying the window.
 */
#include "runtime/psx/render/render_window.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ostrel/log.h"
#include "runtime/psx/config/settings.h"
#include "runtime/psx/render/render_device.h"

namespace psx::render {

namespace {
constexpr std::string_view kChannel = "render";
}

RenderWindow::~RenderWindow() { destroy(); }

// Only a non-empty value counts, so DISPLAY="" with no WAYLAND_DISPLAY gives false.
bool RenderWindow::displayAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

void RenderWindow::create(bool shown, const char* title, present::PixelSize size, bool explicitSize) {
  // An explicit output size gets exactly that many pixels.
  Uint32 flags = SDL_WINDOW_VULKAN | (explicitSize ? 0u : Uint32{SDL_WINDOW_ALLOW_HIGHDPI});
  // Only a shown window can be resized or start fullscreen. fullscreenNow is taken here, so
  // followFullscreen acts only on later changes of the setting.
  if (shown) {
    fullscreenNow = psx::config::fullscreen();
    flags |= SDL_WINDOW_RESIZABLE;
    if (fullscreenNow) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
  } else {
    // Gamepads keep reporting while the window has no focus.
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    flags |= SDL_WINDOW_HIDDEN;
  }
  shownWindow = shown;
  // This is the size followFullscreen returns to if the window starts fullscreen and the setting
  // is turned off later.
  windowedWidth_ = size.width;
  windowedHeight_ = size.height;
  sdlWindow = SDL_CreateWindow(title, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, size.width, size.height, flags);
  if (!sdlWindow) creationFailed("SDL_CreateWindow", SDL_GetError());
  // The period depends on the display the window opened on, so it is read only after the window
  // exists. It stays 0 when SDL reports no refresh rate.
  readRefreshPeriod();
  // The watch holds this pointer, so the object must stay at this address until destroy removes
  // the watch.
  SDL_AddEventWatch(&RenderWindow::watchDisplay, this);
  // This is the drawable size, which can exceed the requested size on a high-DPI display when
  // ALLOW_HIGHDPI was set.
  const present::PixelSize pixels = pixelSize();
  const char* driver = SDL_GetCurrentVideoDriver();
  ostrel::info(kChannel, "window {}x{} pixels {} (video driver {})", pixels.width, pixels.height,
               shown ? "shown" : "hidden", driver ? driver : "(none)");
}

gfx::Format RenderWindow::claim(gfx::Device& device) {
  if (!device.claimWindow(sdlWindow)) creationFailed("SDL_ClaimWindowForGPUDevice", device.error());
  // The order of preference is mailbox, then immediate. vsync is kept only when the window
  // supports neither.
  gfx::PresentMode mode = gfx::PresentMode::vsync;
  if (device.windowSupportsPresentMode(sdlWindow, gfx::PresentMode::mailbox)) {
    mode = gfx::PresentMode::mailbox;
  } else if (device.windowSupportsPresentMode(sdlWindow, gfx::PresentMode::immediate)) {
    mode = gfx::PresentMode::immediate;
  }
  constexpr const char* kBlocking = " (blocking: every present stalls the guest thread until vblank)";
  // If the device refuses the chosen mode, presentMode records vsync and the log marks it as
  // blocking.
  if (device.setSwapchainParameters(sdlWindow, mode)) {
    presentMode = mode;
    ostrel::info(kChannel, "swapchain present mode: {}{}", gfx::presentModeName(mode),
                 mode == gfx::PresentMode::vsync ? kBlocking : "");
  } else {
    ostrel::warn(kChannel, "SDL_SetGPUSwapchainParameters({}) failed: {}", gfx::presentModeName(mode), device.error());
    presentMode = gfx::PresentMode::vsync;
    ostrel::info(kChannel, "swapchain present mode: {}{}", "VSYNC", kBlocking);
  }
  // The format is read after the swapchain parameters are set, and it is returned for the caller's
  // pipelines.
  swapchainFormat = device.swapchainFormat(sdlWindow);
  return swapchainFormat;
}

present::PixelSize RenderWindow::pixelSize() const {
  int w = 0, h = 0;
  if (sdlWindow) SDL_Vulkan_GetDrawableSize(sdlWindow, &w, &h);
  return {w, h};
}

void RenderWindow::readRefreshPeriod() {
  // The period is reset first, so a failed lookup leaves 0 rather than the period of a previous
  // display. A 60 Hz mode gives 1000 / 60 ≈ 16.67 ms.
  refreshPeriodMs = 0;
  if (!sdlWindow) return;
  const int display = SDL_GetWindowDisplayIndex(sdlWindow);
  SDL_DisplayMode mode{};
  if (display >= 0 && SDL_GetCurrentDisplayMode(display, &mode) == 0 && mode.refresh_rate > 0) {
    refreshPeriodMs = 1000.0 / mode.refresh_rate;
  }
}

int RenderWindow::watchDisplay(void* self, SDL_Event* event) {
  auto* window = static_cast<RenderWindow*>(self);
  if (!window->sdlWindow) return 1;
  // Among window events, only a display change of this window counts, matched by window ID. Any
  // display event, such as a monitor being added or its mode changing, also triggers a reread.
  const bool moved = event->type == SDL_WINDOWEVENT && event->window.event == SDL_WINDOWEVENT_DISPLAY_CHANGED &&
                     event->window.windowID == SDL_GetWindowID(window->sdlWindow);
  if (moved || event->type == SDL_DISPLAYEVENT) window->readRefreshPeriod();
  return 1;
}

void RenderWindow::followFullscreen() {
  if (!sdlWindow || !shownWindow) return;
  const bool wanted = psx::config::fullscreen();
  if (wanted == fullscreenNow) return;
  fullscreenNow = wanted;  // a refused change is not retried until the setting changes again
  // The current size is saved before going fullscreen. When the setting is turned off, the size
  // saved on the way in is used.
  if (wanted) SDL_GetWindowSize(sdlWindow, &windowedWidth_, &windowedHeight_);
  if (SDL_SetWindowFullscreen(sdlWindow, wanted ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0) == 0) {
    int w = 0, h = 0;
    SDL_GetWindowSize(sdlWindow, &w, &h);
    // SDL takes the desktop's size for a fullscreen window, and without a window
    // manager nothing corrects it afterwards: the X window never changed, but SDL
    // (and so the swapchain, the overlay and the readout) would keep the desktop's
    // size. Asking for the windowed size again puts SDL's size right; a window
    // manager restores that same size.
    if (!wanted && windowedWidth_ > 0 && windowedHeight_ > 0 && (w != windowedWidth_ || h != windowedHeight_)) {
      // This runs only when the size after leaving fullscreen differs from the saved one, for
      // example a saved 1280x720 while SDL reports 1920x1080. The size is then requested again and
      // reread for the log.
      SDL_SetWindowSize(sdlWindow, windowedWidth_, windowedHeight_);
      SDL_GetWindowSize(sdlWindow, &w, &h);
    }
    const present::PixelSize pixels = pixelSize();
    ostrel::info(kChannel, "fullscreen {}: window {}x{}, {}x{} pixels", wanted ? "on" : "off", w, h, pixels.width,
                 pixels.height);
  } else {
    ostrel::warn(kChannel, "fullscreen {} refused: {}", wanted ? "on" : "off", SDL_GetError());
  }
}

void RenderWindow::showError(const char* title, const char* message) const {
  // The newlines are flattened for the log line only; the error box receives the original message
  // with its line breaks.
  std::string line = message ? message : "";
  for (char& c : line) {
    if (c == '\n') c = ' ';
  }
  ostrel::error(kChannel, "{}: {}", title ? title : "", line);
  // A box opens only for a shown window that still exists. A nonzero SDL result means the box
  // failed to open, and that is only logged.
  if (sdlWindow && shownWindow &&
      SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, title, message, sdlWindow) != 0) {
    ostrel::warn(kChannel, "the error box could not open: {}", SDL_GetError());
  }
}

void RenderWindow::releaseDevice(gfx::Device& device) {
  // After destroy, sdlWindow is null, so this does nothing.
  if (sdlWindow) device.releaseWindow(sdlWindow);
}

void RenderWindow::destroy() {
  if (sdlWindow) {
    // The watch is removed before the window goes, so watchDisplay is not left registered with a
    // dangling self.
    SDL_DelEventWatch(&RenderWindow::watchDisplay, this);
    SDL_DestroyWindow(sdlWindow);
  }
  // The destructor calls destroy as well; after a first call, the SDL part is skipped and only
  // these fields are reset again.
  sdlWindow = nullptr;
  refreshPeriodMs = 0;
  swapchainFormat = gfx::Format::invalid;
}

}  // namespace psx::render

// The SDL window the render device presents into: created shown or hidden by
// configuration, claimed for the GPU device with the least blocking present mode,
// kept in step with the fullscreen setting, and the home of the error box.
#pragma once

#include <cstdint>

#include "gfx/gfx.h"
#include "runtime/psx/present/present_plan.h"

struct SDL_Window;
union SDL_Event;

namespace psx::render {

class RenderWindow {
 public:
  RenderWindow() = default;
  ~RenderWindow();
  RenderWindow(const RenderWindow&) = delete;
  RenderWindow& operator=(const RenderWindow&) = delete;

  // True when the environment names a display (DISPLAY or WAYLAND_DISPLAY); without
  // one there is no window and the device runs headless.
  static bool displayAvailable();

  // Creates the window or ends the process with status 2.
  void create(bool shown, const char* title, present::PixelSize size, bool explicitSize);
  // Claims the window for the device, chooses the present mode, notes the swapchain
  // format; ends the process with status 2 when the claim is refused.
  gfx::Format claim(gfx::Device& device);
  present::PixelSize pixelSize() const;
  void readRefreshPeriod();
  // Applies a changed fullscreen setting (shown windows only).
  void followFullscreen();
  // Logs the message on one line and, for a shown window, opens an error box.
  void showError(const char* title, const char* message) const;
  void releaseDevice(gfx::Device& device);
  void destroy();

  SDL_Window* sdlWindow = nullptr;
  bool shownWindow = false;
  bool fullscreenNow = false;
  double refreshPeriodMs = 0;
  gfx::Format swapchainFormat = gfx::Format::invalid;
  gfx::PresentMode presentMode = gfx::PresentMode::vsync;

 private:
  // The window's size (in SDL's units) to come back to when fullscreen goes off.
  int windowedWidth_ = 0;
  int windowedHeight_ = 0;

  static int watchDisplay(void* self, SDL_Event* event);
};

}  // namespace psx::render

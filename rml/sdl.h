// SDL2 glue: SDL events into a context (keys, text input, mouse, wheel, touch) and a
// system interface over SDL's clock, cursors and clipboard.
#pragma once

#include <SDL.h>

#include "rml/context.h"

namespace RmlSDL {

Rml::Input::KeyIdentifier ConvertKey(SDL_Keycode key);
int ConvertModifiers(Uint16 sdl_modifiers);
// Window points to context pixels: the window's pixel density (1 without a window).
float PixelDensity(SDL_Window* window);

// Routes one event; returns true when no element stopped it.
bool InputEventHandler(Rml::Context* context, SDL_Window* window, const SDL_Event& event);

}  // namespace RmlSDL

class SystemInterface_SDL : public Rml::SystemInterface {
 public:
  SystemInterface_SDL();
  ~SystemInterface_SDL() override;
  void SetWindow(SDL_Window* window) { window_ = window; }
  double GetElapsedTime() override;
  void SetMouseCursor(const Rml::String& cursor_name) override;
  void SetClipboardText(const Rml::String& text) override;
  void GetClipboardText(Rml::String& text) override;

 private:
  SDL_Window* window_ = nullptr;
  SDL_Cursor* text_ = nullptr;
  SDL_Cursor* cross_ = nullptr;
  SDL_Cursor* pointer_ = nullptr;
  SDL_Cursor* arrow_ = nullptr;
};

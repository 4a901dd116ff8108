/*
 * Feeds SDL2 events into a context and implements the layer's system interface on top of SDL.
 * InputEventHandler turns each event into context calls: it converts keys and modifiers with
 * ConvertKey and ConvertModifiers, scales mouse positions from window points to pixels with
 * PixelDensity, and treats touch fingers as the left mouse button. SystemInterface_SDL creates its
 * four system cursors only if SDL video is already initialised, chooses one by name in
 * SetMouseCursor and frees them in its destructor. The clock and clipboard calls pass straight
 * through to SDL.
 */
#include "rml/sdl.h"

namespace RmlSDL {

using namespace Rml::Input;

// Letters, digits and F1–F12 are mapped by offset from the first key of each run, so the
// identifiers must run in the same order as SDL's keycodes. For example, SDLK_c is two past SDLK_a
// and gives KI_A + 2. Any key not listed here gives KI_UNKNOWN.
KeyIdentifier ConvertKey(SDL_Keycode k) {
  if (k >= SDLK_a && k <= SDLK_z) return KeyIdentifier(KI_A + (k - SDLK_a));
  if (k >= SDLK_0 && k <= SDLK_9) return KeyIdentifier(KI_0 + (k - SDLK_0));
  if (k >= SDLK_F1 && k <= SDLK_F12) return KeyIdentifier(KI_F1 + (k - SDLK_F1));
  switch (k) {
    case SDLK_SPACE: return KI_SPACE;
    case SDLK_BACKSPACE: return KI_BACK;
    case SDLK_TAB: return KI_TAB;
    case SDLK_RETURN: return KI_RETURN;
    case SDLK_ESCAPE: return KI_ESCAPE;
    case SDLK_DELETE: return KI_DELETE;
    case SDLK_INSERT: return KI_INSERT;
    case SDLK_HOME: return KI_HOME;
    case SDLK_END: return KI_END;
    case SDLK_PAGEUP: return KI_PRIOR;
    case SDLK_PAGEDOWN: return KI_NEXT;
    case SDLK_LEFT: return KI_LEFT;
    case SDLK_UP: return KI_UP;
    case SDLK_RIGHT: return KI_RIGHT;
    case SDLK_DOWN: return KI_DOWN;
    case SDLK_KP_ENTER: return KI_NUMPADENTER;
    case SDLK_LSHIFT: return KI_LSHIFT;
    case SDLK_RSHIFT: return KI_RSHIFT;
    case SDLK_LCTRL: return KI_LCONTROL;
    case SDLK_RCTRL: return KI_RCONTROL;
    case SDLK_LALT: return KI_LMENU;
    case SDLK_RALT: return KI_RMENU;
    default: return KI_UNKNOWN;
  }
}

// KMOD_CTRL, KMOD_SHIFT, KMOD_ALT and KMOD_GUI each cover the left and right keys, so the two
// sides merge into one flag. The GUI key becomes KM_META.
int ConvertModifiers(Uint16 m) {
  int out = 0;
  if (m & KMOD_CTRL) out |= KM_CTRL;
  if (m & KMOD_SHIFT) out |= KM_SHIFT;
  if (m & KMOD_ALT) out |= KM_ALT;
  if (m & KMOD_GUI) out |= KM_META;
  return out;
}

// The result is drawable pixels divided by window points. For example, 2560 pixels over 1280
// points gives 2. If either width reads zero, the result is 1.
float PixelDensity(SDL_Window* window) {
  if (!window) return 1.0f;
  int w = 0, h = 0, pw = 0, ph = 0;
  SDL_GetWindowSize(window, &w, &h);
  SDL_GetWindowSizeInPixels(window, &pw, &ph);
  return w > 0 && pw > 0 ? float(pw) / float(w) : 1.0f;
}

bool InputEventHandler(Rml::Context* context, SDL_Window* window, const SDL_Event& ev) {
  if (!context) return true;
  // Mouse events carry no modifier state, so the current keyboard state is read once here. Key
  // events use the modifiers stored in the event itself.
  const int mods = ConvertModifiers(Uint16(SDL_GetModState()));
  const float density = PixelDensity(window);
  switch (ev.type) {
    case SDL_KEYDOWN:
      return context->ProcessKeyDown(ConvertKey(ev.key.keysym.sym), ConvertModifiers(ev.key.keysym.mod));
    case SDL_KEYUP:
      return context->ProcessKeyUp(ConvertKey(ev.key.keysym.sym), ConvertModifiers(ev.key.keysym.mod));
    case SDL_TEXTINPUT:
      return context->ProcessTextInput(ev.text.text);
    case SDL_MOUSEMOTION:
      // SDL also sends mouse events that it makes from touches. These are dropped because the
      // finger cases below already handle touch, and keeping both would double every press.
      if (ev.motion.which == SDL_TOUCH_MOUSEID) return true;
      return context->ProcessMouseMove(int(float(ev.motion.x) * density), int(float(ev.motion.y) * density), mods);
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      if (ev.button.which == SDL_TOUCH_MOUSEID) return true;
      // Left maps to 0 and right to 1. Middle and any extra button all map to 2.
      const int button = ev.button.button == SDL_BUTTON_LEFT ? 0 : ev.button.button == SDL_BUTTON_RIGHT ? 1 : 2;
      // The pointer is moved to the click position before the press, so the context hit-tests the
      // element under the click rather than the last hover position.
      context->ProcessMouseMove(int(float(ev.button.x) * density), int(float(ev.button.y) * density), mods);
      return ev.type == SDL_MOUSEBUTTONDOWN ? context->ProcessMouseButtonDown(button, mods) : context->ProcessMouseButtonUp(button, mods);
    }
    case SDL_MOUSEWHEEL:
      // The layer's wheel runs downwards for positive values; SDL's upwards.
      return context->ProcessMouseWheel(Rml::Vector2f{-ev.wheel.preciseX, -ev.wheel.preciseY}, mods);
    // Finger positions are normalised to 0..1, so they are scaled by the context's size. For
    // example, x = 0.5 in an 800-wide context gives 400. A down or up event is sent after the move
    // as button 0, and its result replaces the move's result.
    case SDL_FINGERDOWN:
    case SDL_FINGERUP:
    case SDL_FINGERMOTION: {
      const Rml::Vector2i dims = context->GetDimensions();
      const int x = int(ev.tfinger.x * float(dims.x)), y = int(ev.tfinger.y * float(dims.y));
      bool r = context->ProcessMouseMove(x, y, mods);
      if (ev.type == SDL_FINGERDOWN) r = context->ProcessMouseButtonDown(0, mods);
      if (ev.type == SDL_FINGERUP) r = context->ProcessMouseButtonUp(0, mods);
      return r;
    }
    case SDL_WINDOWEVENT:
      // Leaving the window is passed on so the context can drop its hover state. Every other
      // window event is ignored.
      if (ev.window.event == SDL_WINDOWEVENT_LEAVE) return context->ProcessMouseLeave();
      return true;
    default:
      return true;
  }
}

}  // namespace RmlSDL

// If video is not initialised, the cursors stay null and SetMouseCursor does nothing.
SystemInterface_SDL::SystemInterface_SDL() {
  if (SDL_WasInit(SDL_INIT_VIDEO)) {
    text_ = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_IBEAM);
    cross_ = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_CROSSHAIR);
    pointer_ = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_HAND);
    arrow_ = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_ARROW);
  }
}

SystemInterface_SDL::~SystemInterface_SDL() {
  for (SDL_Cursor* c : {text_, cross_, pointer_, arrow_})
    if (c) SDL_FreeCursor(c);
}

// SDL_GetTicks64 counts milliseconds, so the value is divided to give seconds. For example, 1500
// becomes 1.5.
double SystemInterface_SDL::GetElapsedTime() { return double(SDL_GetTicks64()) / 1000.0; }

void SystemInterface_SDL::SetMouseCursor(const Rml::String& name) {
  // "text", "cross" and "pointer" get their own cursors. Any other name, including an empty one,
  // falls back to the arrow.
  SDL_Cursor* c = name == "text" ? text_ : name == "cross" ? cross_ : name == "pointer" ? pointer_ : arrow_;
  if (c) SDL_SetCursor(c);
}

void SystemInterface_SDL::SetClipboardText(const Rml::String& text) { SDL_SetClipboardText(text.c_str()); }

void SystemInterface_SDL::GetClipboardText(Rml::String& text) {
  // SDL returns a newly allocated string, which is copied into text and then released with
  // SDL_free. A null result gives an empty string.
  char* t = SDL_GetClipboardText();
  text = t ? t : "";
  SDL_free(t);
}

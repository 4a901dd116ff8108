// SDL2 events into a context: keys with modifiers, text input, mouse, wheel and touch.
#include <gtest/gtest.h>

#include <cstring>

#include "rml/sdl.h"
#include "tests/rml/rml_fixture.h"

namespace {

using rml_test::Library;
using namespace Rml::Input;

// Tests run against a context from the Library fixture, with SDL events passed in by hand.
class SdlInput : public Library {};

// Zero-initialised, so the fields not set here are 0.
SDL_Event key(Uint32 type, SDL_Keycode sym, Uint16 mod = 0) {
  SDL_Event e{};
  e.type = type;
  e.key.keysym.sym = sym;
  e.key.keysym.mod = mod;
  return e;
}

TEST_F(SdlInput, KeysConvert) {
  const struct {
    SDL_Keycode sdl;
    KeyIdentifier key;
  } cases[] = {
      {SDLK_a, KI_A}, {SDLK_z, KI_Z}, {SDLK_0, KI_0}, {SDLK_9, KI_9}, {SDLK_F1, KI_F1}, {SDLK_F12, KI_F12},
      {SDLK_TAB, KI_TAB}, {SDLK_RETURN, KI_RETURN}, {SDLK_KP_ENTER, KI_NUMPADENTER}, {SDLK_ESCAPE, KI_ESCAPE},
      {SDLK_BACKSPACE, KI_BACK}, {SDLK_DELETE, KI_DELETE}, {SDLK_HOME, KI_HOME}, {SDLK_END, KI_END},
      {SDLK_LEFT, KI_LEFT}, {SDLK_UP, KI_UP}, {SDLK_RIGHT, KI_RIGHT}, {SDLK_DOWN, KI_DOWN}, {SDLK_SPACE, KI_SPACE},
      {SDLK_CAPSLOCK, KI_UNKNOWN},
  };
  // A key with no counterpart, such as Caps Lock, converts to KI_UNKNOWN.
  for (const auto& c : cases) EXPECT_EQ(RmlSDL::ConvertKey(c.sdl), c.key) << c.sdl;
  // Left and right variants of a modifier both map to the same flag.
  EXPECT_EQ(RmlSDL::ConvertModifiers(KMOD_LCTRL | KMOD_RSHIFT), KM_CTRL | KM_SHIFT);
  EXPECT_EQ(RmlSDL::ConvertModifiers(KMOD_LALT | KMOD_RGUI), KM_ALT | KM_META);
  // With no window, the pixel density falls back to 1.
  EXPECT_FLOAT_EQ(RmlSDL::PixelDensity(nullptr), 1.0f);
}

TEST_F(SdlInput, EventsReachTheContext) {
  // The field covers y 0 to 100 and the list y 100 to 200; its two 80px items make 160 of content
  // in 100, so it can scroll by up to 60.
  Rml::ElementDocument* d = show(R"(<rml><head><style>
    div, input { display: block; height: 100px; }
    #list { overflow-y: scroll; font-size: 10px; } .item { height: 80px; }
  </style></head><body>
    <input id="field" type="text"/>
    <div id="list"><div class="item"/><div class="item"/></div>
  </body></rml>)", {200, 300});
  auto* field = dynamic_cast<Rml::ElementFormControl*>(d->GetElementById("field"));

  // A click focuses the field (y 0 to 100); typed text and keys edit it.
  SDL_Event e{};
  e.type = SDL_MOUSEMOTION;
  e.motion.x = 20;
  e.motion.y = 30;
  // No window is passed; the motion only moves the hover.
  RmlSDL::InputEventHandler(context, nullptr, e);
  EXPECT_EQ(context->GetHoverElement(), field);
  e = {};
  e.type = SDL_MOUSEBUTTONDOWN;
  e.button.button = SDL_BUTTON_LEFT;
  e.button.x = 20;
  e.button.y = 30;
  RmlSDL::InputEventHandler(context, nullptr, e);
  // The up event reuses the down event's button and position, so this is a click on the same spot.
  e.type = SDL_MOUSEBUTTONUP;
  RmlSDL::InputEventHandler(context, nullptr, e);
  EXPECT_EQ(context->GetFocusElement(), field);
  e = {};
  e.type = SDL_TEXTINPUT;
  std::strcpy(e.text.text, "abc");
  RmlSDL::InputEventHandler(context, nullptr, e);
  // Shift+Left selects the last character, and Backspace then deletes that selection, leaving
  // "ab".
  RmlSDL::InputEventHandler(context, nullptr, key(SDL_KEYDOWN, SDLK_LEFT, KMOD_LSHIFT));
  RmlSDL::InputEventHandler(context, nullptr, key(SDL_KEYDOWN, SDLK_BACKSPACE));
  EXPECT_EQ(field->GetValue(), "ab");

  // The wheel: SDL's upward-positive y becomes a downward scroll for -1.
  e = {};
  e.type = SDL_MOUSEMOTION;
  e.motion.x = 20;
  e.motion.y = 150;
  RmlSDL::InputEventHandler(context, nullptr, e);
  e = {};
  e.type = SDL_MOUSEWHEEL;
  e.wheel.y = -1;
  e.wheel.preciseY = -1.0f;
  RmlSDL::InputEventHandler(context, nullptr, e);
  // One notch scrolls the list by 30, which stays within its 60 of scroll room.
  EXPECT_FLOAT_EQ(d->GetElementById("list")->GetScrollTop(), 30);

  // A finger at the normalised point (0.5, 0.1) presses at pixel (100, 30).
  e = {};
  e.type = SDL_FINGERDOWN;
  e.tfinger.x = 0.5f;
  e.tfinger.y = 0.1f;
  // The list is focused first, so the check below shows the finger press moving focus back.
  d->GetElementById("list")->Focus();
  RmlSDL::InputEventHandler(context, nullptr, e);
  EXPECT_EQ(context->GetFocusElement(), field);
  // Normalised touch points are scaled by the 200x300 context: 0.5 x 200 = 100 and 0.1 x 300 = 30.
  EXPECT_FLOAT_EQ(context->mouse().x, 100);
  EXPECT_FLOAT_EQ(context->mouse().y, 30);
}

}  // namespace

namespace {

// Uses the SDL-backed system interface with the offscreen video driver, so the clipboard works
// without a display.
TEST(SdlSystem, ClockAndClipboardGoThroughSdl) {
  // The hint must be set before the video subsystem starts.
  SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  {
    SystemInterface_SDL system;
    system.SetClipboardText("from the layer");
    // SDL returns a copy that the caller frees with SDL_free.
    char* raw = SDL_GetClipboardText();
    EXPECT_STREQ(raw, "from the layer");
    SDL_free(raw);
    SDL_SetClipboardText("from SDL");
    Rml::String text;
    system.GetClipboardText(text);
    EXPECT_EQ(text, "from SDL");
    const double before = system.GetElapsedTime();
    SDL_Delay(20);
    // 0.019 leaves a millisecond of tolerance on the 20ms delay.
    EXPECT_GE(system.GetElapsedTime() - before, 0.019);
    // Without system cursors (no display), a cursor name changes nothing and does not fail.
    system.SetMouseCursor("pointer");
  }
  // The inner scope ends first, so the system interface is gone before video shuts down.
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

}  // namespace

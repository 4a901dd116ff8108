/*
 * Produces synthetic host input. Keyboard, text, mouse and touch input become SDL events pushed
 * onto the queue, and gamepad input goes through up to two SDL virtual joysticks, one per console
 * port. Every command returns a one-line reply, or an error text on bad input. A tap presses at
 * once and queues a PendingRelease, which afterInputTurn and afterPadFrame count down on its clock
 * and carry out when due. Each virtual pad's buttons and axes are stored here and reach SDL only
 * once HostInput has opened the pad as a game controller, when afterGamepadOpened replays them.
 */
#include "runtime/psx/input/input_injection.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "ostrel/log.h"

namespace psx::input {
namespace {

constexpr const char* kInjectionChannel = "input";
// SDL2 reads a virtual joystick's trigger axis over its full range: -32768 is a
// released trigger (0 as a gamepad axis), 32767 a fully pressed one.
constexpr std::int16_t kTriggerPressed = 32767;
constexpr std::int16_t kTriggerReleased = -32768;

bool isTrigger(int axis) { return axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT || axis == SDL_CONTROLLER_AXIS_TRIGGERRIGHT; }

// The joystick value that a gamepad axis value reads as.
std::int16_t joystickValue(int axis, long value) {
  // Non-trigger axes pass through unchanged; the caller has already range-checked the value.
  if (!isTrigger(axis)) return static_cast<std::int16_t>(value);
  // Zero and below give a released trigger. Otherwise the result is the ceiling of
  // value*65535/32767, minus 32768. Value 1 gives 98301/32767 = 3, so -32765; value 32767 gives
  // 65535, so 32767.
  if (value <= 0) return kTriggerReleased;
  // The smallest joystick value that reads back as at least `value`.
  return static_cast<std::int16_t>((value * 65535 + 32766) / 32767 - 32768);
}
// One byte of SDL's text field is kept for the terminating NUL.
constexpr int kSdlTextBytes = sizeof(SDL_TextInputEvent::text) - 1;

// A count of 0 still taps for one turn or frame.
std::uint32_t tapCount(std::uint32_t count) { return std::max<std::uint32_t>(count, 1); }

std::string replyWord(InjectedPress press, std::uint32_t count, TapClock clock) {
  switch (press) {
    case InjectedPress::down: return "down";
    case InjectedPress::up: return "up";
    default:
      return fmt::format("tap for {} {}", tapCount(count), clock == TapClock::inputTurns ? "input turn(s)" : "pad frame(s)");
  }
}

// The whole text must be a decimal int. Trailing characters, an empty view or overflow give
// nullopt, so "12a" is treated as a key name.
std::optional<int> decimal(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// pushKey uses this to keep SDL's modifier state in step with injected modifier keys; every other
// key returns KMOD_NONE.
SDL_Keymod modifierOf(int scancode) {
  switch (scancode) {
    case SDL_SCANCODE_LCTRL: return KMOD_LCTRL;
    case SDL_SCANCODE_LSHIFT: return KMOD_LSHIFT;
    case SDL_SCANCODE_LALT: return KMOD_LALT;
    case SDL_SCANCODE_LGUI: return KMOD_LGUI;
    case SDL_SCANCODE_RCTRL: return KMOD_RCTRL;
    case SDL_SCANCODE_RSHIFT: return KMOD_RSHIFT;
    case SDL_SCANCODE_RALT: return KMOD_RALT;
    case SDL_SCANCODE_RGUI: return KMOD_RGUI;
    default: return KMOD_NONE;
  }
}

struct Make {
  std::string_view name;
  std::uint16_t vendor, product;
};
// These are the vendor and product IDs that a new virtual pad reports once gamepadMake has picked
// a make by name.
constexpr Make kMakes[] = {
    {"xbox", 0x045e, 0x02ea},
    {"playstation", 0x054c, 0x09cc},
    {"nintendo", 0x057e, 0x2009},
    {"generic", 0x0000, 0x0000},
};

// Returns SDL's button numbers 1 to 5 in the listed order, or 0 for an unknown name.
int mouseButtonNamed(std::string_view name) {
  static constexpr std::string_view kNames[] = {"left", "middle", "right", "x1", "x2"};
  for (int i = 0; i < 5; ++i) {
    if (kNames[i] == name) return i + 1;
  }
  return 0;
}

// The list uses SDL's own button names, the same strings that gamepadButton(name) parses.
std::string buttonNames() {
  std::string names;
  for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX; ++b) {
    if (!names.empty()) names += ", ";
    names += SDL_GameControllerGetStringForButton(static_cast<SDL_GameControllerButton>(b));
  }
  return names;
}

std::string axisNames() {
  std::string names;
  for (int a = 0; a < SDL_CONTROLLER_AXIS_MAX; ++a) {
    if (!names.empty()) names += ", ";
    names += SDL_GameControllerGetStringForAxis(static_cast<SDL_GameControllerAxis>(a));
  }
  return names;
}

}  // namespace

InputInjection::~InputInjection() {
  // Each virtual pad that is still attached is detached, which also gives back its subsystem init.
  for (VirtualPad& pad : virtualPads_) detachVirtualPad(pad);
}

void InputInjection::push(SDL_Event& event) {
  // A refused event is only logged; the command's reply is returned as usual.
  if (SDL_PushEvent(&event) < 0) {
    ostrel::warn(kInjectionChannel, "injected event 0x{:x} refused: {}", event.type, SDL_GetError());
  }
}

void InputInjection::schedule(const PendingRelease& release) { pending_.push_back(release); }

// --- Keyboard and text ---

std::string InputInjection::key(WindowId window, std::string_view name, InjectedPress press, std::uint32_t count,
                                TapCounter counter) {
  int scancode = 0;
  // A name that parses as a decimal is taken as a raw scancode, so "4" means scancode 4, not the
  // digit key.
  if (const auto number = decimal(name)) {
    scancode = *number;
  } else {
    scancode = SDL_GetScancodeFromName(std::string(name).c_str());
  }
  // Valid scancodes are 1 to 511, the range HostInput records. For anything else, the reply lists
  // every scancode from 4 up that SDL names.
  if (scancode < 1 || scancode > 511) {
    std::string names;
    for (int sc = 4; sc < 512; ++sc) {
      const char* known = SDL_GetScancodeName(static_cast<SDL_Scancode>(sc));
      if (known == nullptr || *known == 0) continue;
      if (!names.empty()) names += ", ";
      names += known;
    }
    return fmt::format("key: \"{}\" is not a key; names: {}", name, names);
  }
  // Both down and tap press the key; only up releases it, and an up schedules nothing.
  pushKey(window, scancode, press != InjectedPress::up);
  if (press == InjectedPress::tap) {
    // Keyboard taps always count input turns.
    schedule({Device::key, scancode, window, TapClock::inputTurns, tapCount(count), 0, counter});
  }
  return fmt::format("key {} {}", SDL_GetScancodeName(static_cast<SDL_Scancode>(scancode)),
                     replyWord(press, count, TapClock::inputTurns));
}

namespace {
// The key a scancode types. Without a display SDL's video subsystem is not started and
// its keymap is empty, so a hidden run falls back to the US layout that SDL starts with:
// letters, digits and the control keys type their characters, every other key is named
// by its scancode.
SDL_Keycode keyOf(int scancode) {
  const auto code = static_cast<SDL_Scancode>(scancode);
  // SDL's keymap wins whenever it knows the key.
  if (const SDL_Keycode mapped = SDL_GetKeyFromScancode(code); mapped != SDLK_UNKNOWN) return mapped;
  if (code >= SDL_SCANCODE_A && code <= SDL_SCANCODE_Z) return SDLK_a + (code - SDL_SCANCODE_A);
  if (code >= SDL_SCANCODE_1 && code <= SDL_SCANCODE_9) return SDLK_1 + (code - SDL_SCANCODE_1);
  switch (code) {
    case SDL_SCANCODE_0: return SDLK_0;
    case SDL_SCANCODE_RETURN: return SDLK_RETURN;
    case SDL_SCANCODE_ESCAPE: return SDLK_ESCAPE;
    case SDL_SCANCODE_BACKSPACE: return SDLK_BACKSPACE;
    case SDL_SCANCODE_TAB: return SDLK_TAB;
    case SDL_SCANCODE_SPACE: return SDLK_SPACE;
    // SDL_SCANCODE_TO_KEYCODE builds a keycode that is marked as derived from the scancode.
    default: return SDL_SCANCODE_TO_KEYCODE(code);
  }
}
}  // namespace

void InputInjection::pushKey(WindowId window, int scancode, bool down) {
  // The modifier state is updated before the event is built, so the event's mod field already
  // includes a pressed modifier and no longer includes a released one. Pressing LSHIFT reports
  // KMOD_LSHIFT on its own key-down.
  if (const SDL_Keymod bit = modifierOf(scancode); bit != KMOD_NONE) {
    const SDL_Keymod mods = SDL_GetModState();
    SDL_SetModState(static_cast<SDL_Keymod>(down ? (mods | bit) : (mods & ~bit)));
  }
  SDL_Event event{};
  event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  event.key.timestamp = SDL_GetTicks();
  event.key.windowID = window;
  event.key.state = down ? SDL_PRESSED : SDL_RELEASED;
  event.key.repeat = 0;
  event.key.keysym.scancode = static_cast<SDL_Scancode>(scancode);
  event.key.keysym.sym = keyOf(scancode);
  event.key.keysym.mod = static_cast<Uint16>(SDL_GetModState());
  push(event);
}

std::string InputInjection::text(WindowId window, std::string_view text) {
  if (text.empty()) return "text: nothing to type";
  // SDL2 carries at most 31 bytes per event: cut between characters, never inside one.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = std::min(text.size(), at + kSdlTextBytes);
    while (end < text.size() && end > at + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    SDL_Event event{};
    event.type = SDL_TEXTINPUT;
    event.text.timestamp = SDL_GetTicks();
    event.text.windowID = window;
    // The event is zeroed and at most 31 bytes are copied into it, so the text stays
    // NUL-terminated.
    std::copy(text.begin() + static_cast<std::ptrdiff_t>(at), text.begin() + static_cast<std::ptrdiff_t>(end),
              event.text.text);
    push(event);
    at = end;
  }
  return fmt::format("text \"{}\"", text);
}

// --- Mouse ---

std::string InputInjection::mouseMove(WindowId window, WindowXY position) {
  SDL_Event event{};
  event.type = SDL_MOUSEMOTION;
  event.motion.timestamp = SDL_GetTicks();
  event.motion.windowID = window;
  // Motion carries the held injected buttons, plus the offset from the last injected position.
  event.motion.state = mouseButtons_;
  event.motion.x = static_cast<Sint32>(position.x);
  event.motion.y = static_cast<Sint32>(position.y);
  event.motion.xrel = static_cast<Sint32>(position.x - mouseAt_.x);
  event.motion.yrel = static_cast<Sint32>(position.y - mouseAt_.y);
  push(event);
  mouseAt_ = position;
  return fmt::format("mouse at {},{}", position.x, position.y);
}

void InputInjection::pushMouseButton(WindowId window, int button, bool down) {
  SDL_Event event{};
  event.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
  event.button.timestamp = SDL_GetTicks();
  event.button.windowID = window;
  event.button.button = static_cast<Uint8>(button);
  event.button.state = down ? SDL_PRESSED : SDL_RELEASED;
  event.button.clicks = 1;
  event.button.x = static_cast<Sint32>(mouseAt_.x);
  event.button.y = static_cast<Sint32>(mouseAt_.y);
  push(event);
}

std::string InputInjection::mouseButton(WindowId window, std::string_view name, InjectedPress press,
                                        std::uint32_t count, TapCounter counter) {
  const int button = mouseButtonNamed(name);
  if (button == 0) return fmt::format("mouse: \"{}\" is not a button; buttons: left, middle, right, x1, x2", name);
  // The bit for SDL button n is 1 << (n - 1), matching SDL's button state mask.
  const std::uint32_t bit = 1u << (button - 1);
  const bool down = press != InjectedPress::up;
  mouseButtons_ = down ? (mouseButtons_ | bit) : (mouseButtons_ & ~bit);
  pushMouseButton(window, button, down);
  if (press == InjectedPress::tap) {
    schedule({Device::mouseButton, button, window, TapClock::inputTurns, tapCount(count), 0, counter});
  }
  return fmt::format("mouse {} {} at {},{}", name, replyWord(press, count, TapClock::inputTurns), mouseAt_.x,
                     mouseAt_.y);
}

std::string InputInjection::mouseWheel(WindowId window, float x, float y) {
  SDL_Event event{};
  event.type = SDL_MOUSEWHEEL;
  event.wheel.timestamp = SDL_GetTicks();
  event.wheel.windowID = window;
  // The integer fields truncate toward zero while the precise fields keep the float, so 0.5
  // arrives as 0 and 0.5.
  event.wheel.x = static_cast<Sint32>(x);
  event.wheel.y = static_cast<Sint32>(y);
  event.wheel.preciseX = x;
  event.wheel.preciseY = y;
  event.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
  event.wheel.mouseX = static_cast<Sint32>(mouseAt_.x);
  event.wheel.mouseY = static_cast<Sint32>(mouseAt_.y);
  push(event);
  return fmt::format("mouse wheel {},{} at {},{}", x, y, mouseAt_.x, mouseAt_.y);
}

// --- Virtual gamepads ---

std::optional<int> InputInjection::virtualPadPort(SDL_JoystickID id) const {
  for (int port = 0; port < 2; ++port) {
    const VirtualPad& pad = virtualPads_[static_cast<std::size_t>(port)];
    // Only attached pads match, so an id from a pad that has been detached gives nullopt.
    if (pad.joystick != nullptr && pad.id == id) return port;
  }
  return std::nullopt;
}

bool InputInjection::ensureVirtualPad(int port) {
  if (port < 0 || port >= 2) return false;
  VirtualPad& pad = virtualPads_[static_cast<std::size_t>(port)];
  // An attached pad is reused with its current state.
  if (pad.joystick != nullptr) return true;
  // Each pad takes its own reference on the subsystem, and every failure path below gives it back.
  if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) < 0) return false;
  SDL_VirtualJoystickDesc desc{};
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  desc.naxes = SDL_CONTROLLER_AXIS_MAX;
  desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
  desc.vendor_id = vendor_;
  desc.product_id = product_;
  // Every button and axis exists on the virtual device.
  desc.button_mask = (1u << SDL_CONTROLLER_BUTTON_MAX) - 1;
  desc.axis_mask = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;
  desc.name = port == 0 ? "varnelt injected gamepad" : "varnelt injected gamepad 2";
  const int index = SDL_JoystickAttachVirtualEx(&desc);
  if (index < 0) {
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    return false;
  }
  SDL_Joystick* joystick = SDL_JoystickOpen(index);
  if (joystick == nullptr) {
    SDL_JoystickDetachVirtual(index);
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    return false;
  }
  pad.joystick = joystick;
  pad.id = SDL_JoystickInstanceID(joystick);
  // opened stays false until HostInput opens the device; until then, setGamepadButton and
  // setGamepadTrigger only store state.
  pad.opened = false;
  // Triggers start at the bottom of the joystick range, which reads as released.
  pad.axes[SDL_CONTROLLER_AXIS_TRIGGERLEFT] = pad.axes[SDL_CONTROLLER_AXIS_TRIGGERRIGHT] = kTriggerReleased;
  ostrel::info(kInjectionChannel, "virtual gamepad {} attached for injected port {} input", pad.id, port + 1);
  return true;
}

void InputInjection::detachVirtualPad(VirtualPad& pad) {
  if (pad.joystick == nullptr) return;
  // SDL detaches a virtual joystick by device index, so the index is looked up from the instance
  // ID.
  for (int i = 0, n = SDL_NumJoysticks(); i < n; ++i) {
    if (SDL_JoystickGetDeviceInstanceID(i) == pad.id) {
      SDL_JoystickDetachVirtual(i);
      break;
    }
  }
  SDL_JoystickClose(pad.joystick);
  SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
  // The reset clears stored buttons and axes, so a pad attached again starts fresh.
  pad = VirtualPad{};
}

void InputInjection::setGamepadButton(int port, int button, bool down) {
  VirtualPad& pad = virtualPads_[static_cast<std::size_t>(port)];
  pad.buttons[static_cast<std::size_t>(button)] = down;
  // The state is stored even before the pad is opened, so afterGamepadOpened can replay it.
  if (pad.opened) SDL_JoystickSetVirtualButton(pad.joystick, button, down ? SDL_PRESSED : SDL_RELEASED);
}

void InputInjection::setGamepadTrigger(int port, int axis, std::int16_t value) {
  VirtualPad& pad = virtualPads_[static_cast<std::size_t>(port)];
  pad.axes[static_cast<std::size_t>(axis)] = value;
  if (pad.opened) SDL_JoystickSetVirtualAxis(pad.joystick, axis, value);
}

std::string InputInjection::gamepadButton(std::string_view name, InjectedPress press, std::uint32_t count,
                                          TapCounter counter) {
  // Named buttons always go to port 0 and count input turns.
  const SDL_GameControllerButton button = SDL_GameControllerGetButtonFromString(std::string(name).c_str());
  if (button == SDL_CONTROLLER_BUTTON_INVALID) {
    return fmt::format("gamepad: \"{}\" is not a button; buttons: {}; or `gamepad axis <name> <value>`", name,
                       buttonNames());
  }
  return gamepadButton(button, press, count, TapClock::inputTurns, 0, counter);
}

std::string InputInjection::gamepadButton(int button, InjectedPress press, std::uint32_t count, TapClock clock,
                                          int port, TapCounter counter) {
  if (!ensureVirtualPad(port)) return fmt::format("gamepad: no virtual pad: {}", SDL_GetError());
  setGamepadButton(port, button, press != InjectedPress::up);
  // Pad taps record their port, so the release reaches the same virtual pad.
  if (press == InjectedPress::tap) schedule({Device::gamepadButton, button, 0, clock, tapCount(count), port, counter});
  return fmt::format("gamepad {}{} {}", port == 1 ? "port 2 " : "",
                     SDL_GameControllerGetStringForButton(static_cast<SDL_GameControllerButton>(button)),
                     replyWord(press, count, clock));
}

std::string InputInjection::gamepadTrigger(int axis, InjectedPress press, std::uint32_t count, TapClock clock,
                                           int port, TapCounter counter) {
  if (!ensureVirtualPad(port)) return fmt::format("gamepad: no virtual pad: {}", SDL_GetError());
  // A trigger is only fully pressed or fully released here; partial values come through
  // gamepadAxis.
  setGamepadTrigger(port, axis, press != InjectedPress::up ? kTriggerPressed : kTriggerReleased);
  if (press == InjectedPress::tap) schedule({Device::gamepadTrigger, axis, 0, clock, tapCount(count), port, counter});
  return fmt::format("gamepad {}{} {}", port == 1 ? "port 2 " : "",
                     SDL_GameControllerGetStringForAxis(static_cast<SDL_GameControllerAxis>(axis)),
                     replyWord(press, count, clock));
}

std::string InputInjection::gamepadAxis(std::string_view name, long value) {
  const SDL_GameControllerAxis axis = SDL_GameControllerGetAxisFromString(std::string(name).c_str());
  if (axis == SDL_CONTROLLER_AXIS_INVALID) {
    return fmt::format("gamepad axis: \"{}\" is not an axis; axes: {}", name, axisNames());
  }
  // The range check runs before the trigger conversion, which expects at most 32767.
  if (value < -32768 || value > 32767) return fmt::format("gamepad axis: {} is outside {}..{}", value, -32768, 32767);
  if (!ensureVirtualPad(0)) return fmt::format("gamepad: no virtual pad: {}", SDL_GetError());
  // Free axes reach port 0 only; setGamepadTrigger stores any axis, not just triggers.
  setGamepadTrigger(0, axis, joystickValue(axis, value));
  return fmt::format("gamepad axis {} = {}", name, value);
}

std::string InputInjection::gamepadMake(std::string_view name) {
  const Make* make = nullptr;
  for (const Make& m : kMakes) {
    if (m.name == name) make = &m;
  }
  if (make == nullptr) {
    return fmt::format("gamepad make: \"{}\" is not one of xbox, playstation, nintendo, generic", name);
  }
  vendor_ = make->vendor;
  product_ = make->product;
  // Attached pads are recreated so that they report the new IDs, and recreating them drops their
  // held buttons and axes. If port 0 fails to come back, the reply reports the error and port 1 is
  // left as it was.
  for (int port = 0; port < 2; ++port) {
    VirtualPad& pad = virtualPads_[static_cast<std::size_t>(port)];
    if (pad.joystick == nullptr) continue;
    detachVirtualPad(pad);
    if (!ensureVirtualPad(port)) return fmt::format("gamepad make: no virtual pad: {}", SDL_GetError());
  }
  return fmt::format("gamepad make {} ({:04x}:{:04x})", name, vendor_, product_);
}

void InputInjection::afterGamepadOpened(SDL_JoystickID id) {
  const auto port = virtualPadPort(id);
  // Only virtual pads are replayed; physical ones return at once.
  if (!port) return;
  VirtualPad& pad = virtualPads_[static_cast<std::size_t>(*port)];
  pad.opened = true;
  // Every axis is written, so triggers land on their stored values, while only pressed buttons are
  // written.
  for (int a = 0; a < SDL_CONTROLLER_AXIS_MAX; ++a) {
    SDL_JoystickSetVirtualAxis(pad.joystick, a, pad.axes[static_cast<std::size_t>(a)]);
  }
  for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX; ++b) {
    if (pad.buttons[static_cast<std::size_t>(b)]) SDL_JoystickSetVirtualButton(pad.joystick, b, SDL_PRESSED);
  }
}

// --- Touch ---

std::optional<WindowXY> InputInjection::normalise(WindowId window, WindowXY position, std::string& error) const {
  int width = 0, height = 0;
  // A missing window leaves the size at 0, which is reported with SDL's error text.
  if (SDL_Window* w = SDL_GetWindowFromID(window)) SDL_GetWindowSize(w, &width, &height);
  if (width <= 0 || height <= 0) {
    error = SDL_GetError();
    return std::nullopt;
  }
  // Positions become fractions of the window size: 320,240 in a 640x480 window gives 0.5,0.5.
  return WindowXY{position.x / static_cast<float>(width), position.y / static_cast<float>(height)};
}

void InputInjection::pushFinger(WindowId window, int finger, Uint32 type, WindowXY at, WindowXY delta,
                                float pressure) {
  SDL_Event event{};
  event.type = type;
  event.tfinger.timestamp = SDL_GetTicks();
  // All injected fingers share touch device 1, and finger IDs start at 1, so finger 0 sends ID 1.
  event.tfinger.touchId = 1;
  event.tfinger.fingerId = finger + 1;
  event.tfinger.x = at.x;
  event.tfinger.y = at.y;
  event.tfinger.dx = delta.x;
  event.tfinger.dy = delta.y;
  event.tfinger.pressure = pressure;
  event.tfinger.windowID = window;
  push(event);
}

std::string InputInjection::touch(WindowId window, int finger, InjectedPress press, WindowXY position,
                                  std::uint32_t count, TapCounter counter) {
  if (finger < 0 || finger >= kFingers) return fmt::format("touch: finger {} is outside 0..{}", finger, kFingers - 1);
  const auto f = static_cast<std::size_t>(finger);
  const bool down = press != InjectedPress::up;
  // A down on a finger that is already down, or an up on one that is already up, is refused and
  // sends nothing; touchMove drags a finger that is down.
  if (down == fingerDown_[f]) {
    return fmt::format("touch: finger {} is already {}", finger, down ? "down; `move` it" : "up");
  }
  std::string error;
  const auto at = normalise(window, position, error);
  if (!at) return fmt::format("touch: the window has no size: {}", error);
  pushFinger(window, finger, down ? SDL_FINGERDOWN : SDL_FINGERUP, *at, {}, down ? 1.0f : 0.0f);
  fingerDown_[f] = down;
  // The normalised position is kept for the delta of the next move and for a tap's release.
  fingerAt_[f] = *at;
  if (press == InjectedPress::tap) {
    schedule({Device::finger, finger, window, TapClock::inputTurns, tapCount(count), 0, counter});
  }
  return fmt::format("touch {} {} at {},{}", finger, replyWord(press, count, TapClock::inputTurns), position.x,
                     position.y);
}

std::string InputInjection::touchMove(WindowId window, int finger, WindowXY position) {
  if (finger < 0 || finger >= kFingers) return fmt::format("touch: finger {} is outside 0..{}", finger, kFingers - 1);
  const auto f = static_cast<std::size_t>(finger);
  if (!fingerDown_[f]) return fmt::format("touch: finger {} is not down; `down` or `tap` it first", finger);
  std::string error;
  const auto at = normalise(window, position, error);
  if (!at) return fmt::format("touch: the window has no size: {}", error);
  // The delta is in normalised units, measured from the last stored position.
  pushFinger(window, finger, SDL_FINGERMOTION, *at, {at->x - fingerAt_[f].x, at->y - fingerAt_[f].y}, 1.0f);
  fingerAt_[f] = *at;
  return fmt::format("touch {} moved to {},{}", finger, position.x, position.y);
}

// --- Tap release ---

void InputInjection::afterInputTurn(TapCounter poller) { releaseExpired(TapClock::inputTurns, poller); }
void InputInjection::afterPadFrame(TapCounter poller) { releaseExpired(TapClock::padFrames, poller); }

// Releases claimed by this counter become unclaimed, so the next poller of their clock claims them
// and finishes them.
void InputInjection::forgetCounter(TapCounter poller) {
  for (PendingRelease& release : pending_) {
    if (release.counter == poller) release.counter = nullptr;
  }
}

// A release with a null counter is claimed by the first poller that ticks its clock, and from then
// on only that poller counts it down. A remaining of 1 or less releases on this tick: a tap of 2
// turns drops to 1 on the first tick and releases on the second.
void InputInjection::releaseExpired(TapClock clock, TapCounter poller) {
  std::vector<PendingRelease> due;
  auto keep = pending_.begin();
  for (PendingRelease& release : pending_) {
    bool stays = true;
    if (release.clock == clock) {
      if (release.counter == nullptr) release.counter = poller;
      if (release.counter == poller) {
        if (release.remaining <= 1) {
          due.push_back(release);
          stays = false;
        } else {
          --release.remaining;
        }
      }
    }
    // Kept releases are compacted in place, in their original order.
    if (stays) *keep++ = release;
  }
  pending_.erase(keep, pending_.end());
  // Due releases run after pending_ is trimmed, in the order they were scheduled.
  for (const PendingRelease& release : due) carryOut(release);
}

void InputInjection::carryOut(const PendingRelease& release) {
  switch (release.device) {
    case Device::key: pushKey(release.window, release.code, false); break;
    case Device::mouseButton:
      // The held-button bit is cleared so later motion events stop reporting it.
      mouseButtons_ &= ~(1u << (release.code - 1));
      pushMouseButton(release.window, release.code, false);
      break;
    case Device::gamepadButton: setGamepadButton(release.port, release.code, false); break;
    case Device::gamepadTrigger: setGamepadTrigger(release.port, release.code, kTriggerReleased); break;
    case Device::finger: {
      const auto f = static_cast<std::size_t>(release.code);
      fingerDown_[f] = false;
      // The finger lifts where it was last placed or moved.
      pushFinger(release.window, release.code, SDL_FINGERUP, fingerAt_[f], {}, 0.0f);
      break;
    }
  }
}

}  // namespace psx::input

/*
 * Turns host SDL events and device state into active-low console pad masks for up to two ports.
 * poll is the per-frame entry. It drains events through handle, which tracks keys, swallows
 * presses taken by the live overlay, and updates glyphs and quit state. It then latches hot-key
 * edges, builds the keyboard mask, rescans controllers, and ANDs each open gamepad into the mask
 * of its port. Gamepad slots pair gamepads_ with gamepadIds_, where -1 marks a free slot, and
 * swallowedButtons_ is indexed by the same slot. Injected input arrives as ordinary SDL events and
 * as virtual gamepads that rescanControllers opens like any other controller.
 */
#include "runtime/psx/input/host_input.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

#include <fmt/format.h>

#include "ostrel/log.h"
#include "runtime/psx/config/diagnostics.h"
#include "runtime/psx/config/settings.h"
#include "runtime/psx/input/pad_buttons.h"
#include "runtime/psx/platform/watchdog.h"

namespace psx::input {
namespace {

constexpr const char* kChannel = "pad";
// The order matches the HotKey values, which index hotEdge_ and hotHeld_.
constexpr int kHotKeys[3] = {kPauseKey, kStepKey, kBugReportKey};

// The test is strictly greater: a value equal to kAxisPressThreshold does not count, and negative
// values never do, so callers negate an axis to test its other direction.
bool pastThreshold(int value) { return value > kAxisPressThreshold; }

}  // namespace

HostInput::HostInput() {
  // Face buttons stay positional: south is Cross whatever the pad prints on it.
  SDL_SetHint(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS, "0");
  // SDL2 drops gamepad input while no window of ours has focus; a hidden run is
  // driven by injected virtual gamepads only, so their input must pass.
  SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
  // On failure gamepadSubsystem_ stays false. That makes rescanControllers a no-op and keeps the
  // destructor from quitting a subsystem it never started.
  if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) < 0) {
    ostrel::error(kChannel, "SDL_InitSubSystem(GAMEPAD) failed: {}; controllers disabled", SDL_GetError());
    return;
  }
  gamepadSubsystem_ = true;
}

HostInput::~HostInput() {
  for (SDL_GameController*& pad : gamepads_) {
    if (pad != nullptr) SDL_GameControllerClose(pad);
    pad = nullptr;
  }
  // This quit pairs with the one successful init in the constructor.
  if (gamepadSubsystem_) SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
}

// --- Overlays ---

void HostInput::attachOverlay(InputOverlay* overlay) { overlays_.push_back({overlay, true}); }

void HostInput::detachOverlay(InputOverlay* overlay) {
  // Every entry for the overlay is removed, so attaching it twice and detaching it once leaves
  // none.
  std::erase_if(overlays_, [&](const AttachedOverlay& a) { return a.overlay == overlay; });
}

void HostInput::setOverlayLive(InputOverlay* overlay, bool live) {
  for (AttachedOverlay& a : overlays_) {
    if (a.overlay == overlay) a.live = live;
  }
}

// The first live overlay in attach order wins; the other overlays get no events.
InputOverlay* HostInput::liveOverlay() const {
  for (const AttachedOverlay& a : overlays_) {
    if (a.live) return a.overlay;
  }
  return nullptr;
}

// --- Events ---

void HostInput::drainEvents() {
  SDL_PumpEvents();
  SDL_Event event;
  while (SDL_PollEvent(&event) == 1) handle(event);
  // This runs only once the queue is empty, so it comes after every event of this drain.
  injection_.afterDrain();
}

void HostInput::handle(const SDL_Event& event) {
  const bool keyDownEvent = event.type == SDL_KEYDOWN;
  const int scancode = event.type == SDL_KEYDOWN || event.type == SDL_KEYUP ? event.key.keysym.scancode : 0;
  // The fullscreen shortcut returns before anything else, so it never lands in keys_, presses_ or
  // an overlay. Repeats are ignored so a held key does not toggle again and again.
  if (keyDownEvent && event.key.repeat == 0 &&
      (scancode == kFullscreenKey ||
       ((scancode == kReturnKey || scancode == kKeypadEnterKey) && (event.key.keysym.mod & KMOD_ALT) != 0))) {
    const psx::platform::Watchdog::HostWork work("saving settings");
    psx::config::setFullscreen(!psx::config::fullscreen());
    return;
  }
  // Scancode 0 is both SDL's unknown key and the value used here for non-key events, so only 1 to
  // 511 are recorded. A key-up writes false because keyDownEvent is false.
  if (scancode >= 1 && scancode < kKeys) keys_[static_cast<std::size_t>(scancode)] = keyDownEvent;
  if (keyDownEvent && event.key.repeat == 0) glyphs_.noteKeyboard();
  if ((keyDownEvent && event.key.repeat == 0) || event.type == SDL_CONTROLLERBUTTONDOWN ||
      event.type == SDL_MOUSEBUTTONDOWN)
    ++presses_;
  // Axis motion counts only beyond the threshold in either direction, so small stick motion does
  // not switch prompts to the gamepad.
  if (event.type == SDL_CONTROLLERBUTTONDOWN ||
      (event.type == SDL_CONTROLLERAXISMOTION && std::abs(static_cast<int>(event.caxis.value)) > kAxisPressThreshold)) {
    const SDL_JoystickID id = event.type == SDL_CONTROLLERBUTTONDOWN ? event.cbutton.which : event.caxis.which;
    if (SDL_GameController* pad = SDL_GameControllerFromInstanceID(id)) {
      glyphs_.noteGamepad(SDL_GameControllerGetType(pad));
    }
  }
  if (event.type == SDL_CONTROLLERDEVICEADDED || event.type == SDL_CONTROLLERDEVICEREMOVED) rescanPending_ = true;
  InputOverlay* overlay = liveOverlay();
  // Reading holdsInput before and after the event catches both a press that opens the overlay and
  // a press that closes it.
  const bool heldBefore = overlay != nullptr && overlay->holdsInput();
  if (overlay != nullptr) overlay->event(event);
  // A press that reached the menu or the form (or opened or closed it) stays the
  // overlay's until it is let go: Enter on Resume is not also Start.
  const bool overlays = heldBefore || (overlay != nullptr && overlay->holdsInput());
  if (scancode >= 1 && scancode < kKeys) {
    if (keyDownEvent && overlays) swallowed_[static_cast<std::size_t>(scancode)] = true;
    // A release clears the mark whether or not an overlay holds input, so a swallowed key comes
    // back to the pad only once it is let go.
    if (event.type == SDL_KEYUP) swallowed_[static_cast<std::size_t>(scancode)] = false;
  }
  // Each slot has a 32-bit mask, so only button numbers under 32 are tracked; events from a pad
  // not in gamepadIds_ leave no mark.
  if ((event.type == SDL_CONTROLLERBUTTONDOWN || event.type == SDL_CONTROLLERBUTTONUP) && event.cbutton.button < 32) {
    const auto slot = std::find(gamepadIds_.begin(), gamepadIds_.end(), event.cbutton.which);
    if (slot != gamepadIds_.end()) {
      std::uint32_t& held = swallowedButtons_[static_cast<std::size_t>(slot - gamepadIds_.begin())];
      const std::uint32_t bit = 1u << event.cbutton.button;
      if (event.type == SDL_CONTROLLERBUTTONDOWN && overlays) held |= bit;
      if (event.type == SDL_CONTROLLERBUTTONUP) held &= ~bit;
    }
  }
  if (event.type == SDL_QUIT) {
    if (quitFlag_ != nullptr) {
      quitFlag_->store(true);
    } else if (!quitRequested_) {
      quitRequested_ = true;
      ostrel::info(kChannel, "quit requested; this Game has no process quit flag, so its session ends");
    }
  }
}

// --- Keys ---

void HostInput::noteHostKey(int scancode, bool down) {
  if (scancode >= 1 && scancode < kKeys) keys_[static_cast<std::size_t>(scancode)] = down;
}

// Either source counts: keys_, which events and noteHostKey write, or SDL's live keyboard state,
// checked against the length SDL reports.
bool HostInput::keyDown(int scancode) const {
  if (scancode >= 1 && scancode < kKeys && keys_[static_cast<std::size_t>(scancode)]) return true;
  int count = 0;
  const Uint8* state = SDL_GetKeyboardState(&count);
  return state != nullptr && scancode >= 0 && scancode < count && state[scancode] != 0;
}

// Reading clears the edge, so each latched press is taken at most once.
bool HostInput::takeHotEdge(HotKey key) {
  bool& edge = hotEdge_[static_cast<std::size_t>(key)];
  const bool was = edge;
  edge = false;
  return was;
}

bool HostInput::noPadRequested() {
  // The config is read on the first call only; -1 means it has not been read yet.
  if (noPadCache_ < 0) noPadCache_ = psx::config::no_host_pads() ? 1 : 0;
  return noPadCache_ == 1;
}

// --- Poll ---

HostPadPoll HostInput::poll(bool usePads, unsigned ports) {
  // Events drain first so that keys_, swallowed_ and the overlay's hold state are current for this
  // frame.
  drainEvents();
  InputOverlay* overlay = liveOverlay();
  const bool typing = overlay != nullptr && overlay->typingText();
  for (std::size_t k = 0; k < 3; ++k) {
    const bool now = keyDown(kHotKeys[k]);
    // An edge latches until takeHotEdge clears it, and fires only on a fresh press while no text
    // field is being typed into. hotHeld_ still follows the key during typing, so a key held
    // through typing does not fire when typing ends.
    hotEdge_[k] = hotEdge_[k] || (!typing && now && !hotHeld_[k]);
    hotHeld_[k] = now;
  }
  const bool holds = overlay != nullptr && overlay->holdsInput();
  // Masks are active-low: 0xFFFF means nothing is pressed, and each pressed binding clears its
  // bits. While the overlay holds input, the keyboard mask stays at 0xFFFF.
  std::uint16_t keyboard = 0xFFFF;
  if (!holds) {
    int count = 0;
    const Uint8* state = SDL_GetKeyboardState(&count);
    auto sdl = [&](int sc) { return state != nullptr && sc < count ? state[sc] : 0; };
    const auto down = [&](int sc) {
      const auto k = static_cast<std::size_t>(sc);
      return !swallowed_[k] && (keys_[k] || sdl(sc) != 0);
    };
    for (const KeyBinding& row : kKeyboardBindings) {
      const bool first = down(row.scancode);
      // A row whose second is 0 is bound to a single key.
      const bool second = row.second != 0 && down(row.second);
      if (first || second) keyboard &= static_cast<std::uint16_t>(~row.mask);
    }
  }
  rescanControllers(usePads);
  SDL_GameControllerUpdate();

  HostPadPoll result;
  result.masks[0] = keyboard;
  // With fewer than two ports, every pad drives port 0.
  const unsigned usable = std::min(ports, 2u);
  int others = 0;
  for (int slot = 0; slot < kSlots; ++slot) {
    SDL_GameController* pad = gamepads_[static_cast<std::size_t>(slot)];
    if (pad == nullptr) continue;
    std::size_t port = 0;
    if (usable >= 2) {
      if (const auto injected = injection_.virtualPadPort(gamepadIds_[static_cast<std::size_t>(slot)])) {
        port = static_cast<std::size_t>(*injected);
      } else {
        // Physical pads fill ports in slot order and clamp at the last port. With two ports, the
        // first goes to port 0, and the second and any later ones go to port 1, where their masks
        // AND together. Virtual pads keep their injected port and do not advance the count.
        port = static_cast<std::size_t>(std::min(others++, static_cast<int>(usable) - 1));
      }
    }
    // drivesPort2 is set before the hold check, so it reports a pad on port 2 even while the
    // overlay holds input.
    if (port == 1) result.drivesPort2 = true;
    if (holds) continue;
    std::uint16_t& mask = result.masks[port];
    for (const GamepadBinding& row : kGamepadBindings) {
      // Buttons numbered 32 or above have no swallow bit and always count. Axis rows press only in
      // the positive direction, as triggers do.
      const bool pressed =
          row.button >= 0
              ? SDL_GameControllerGetButton(pad, static_cast<SDL_GameControllerButton>(row.button)) != 0 &&
                    (row.button >= 32 || (swallowedButtons_[static_cast<std::size_t>(slot)] & (1u << row.button)) == 0)
              : pastThreshold(SDL_GameControllerGetAxis(pad, static_cast<SDL_GameControllerAxis>(row.axis)));
      if (pressed) mask &= static_cast<std::uint16_t>(~row.mask);
    }
    const int x = SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_LEFTX);
    const int y = SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_LEFTY);
    // The left stick doubles as the d-pad. SDL's Y axis grows downward, so a negative Y presses
    // up.
    if (pastThreshold(-y)) mask &= static_cast<std::uint16_t>(~button::up);
    if (pastThreshold(x)) mask &= static_cast<std::uint16_t>(~button::right);
    if (pastThreshold(y)) mask &= static_cast<std::uint16_t>(~button::down);
    if (pastThreshold(-x)) mask &= static_cast<std::uint16_t>(~button::left);
    HostPadPoll::Stick& stick = result.rightSticks[port];
    const std::int16_t rx = SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_RIGHTX);
    const std::int16_t ry = SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_RIGHTY);
    // When several pads share a port, each right-stick axis keeps the value with the largest
    // magnitude.
    if (std::abs(static_cast<int>(rx)) > std::abs(static_cast<int>(stick.x))) stick.x = rx;
    if (std::abs(static_cast<int>(ry)) > std::abs(static_cast<int>(stick.y))) stick.y = ry;
  }
  // The keyboard pressed no direction, yet port 0 shows one, so a gamepad drove it; the hint is
  // logged once per HostInput.
  if (!directionWarned_ && (keyboard & button::directions) == button::directions &&
      (result.masks[0] & button::directions) != button::directions) {
    directionWarned_ = true;
    ostrel::info(kChannel,
                 "a game controller is driving DIRECTIONS (host pad mask=0x{:04x}). If WASD seems dead, an analog "
                 "stick / phantom pad is the input. Set VARNELT_PAD_NOPAD=1 to use the keyboard only.",
                 result.masks[0]);
  }
  return result;
}

void HostInput::rescanControllers(bool usePads) {
  if (!gamepadSubsystem_) return;
  const bool wanted = usePads && !noPadRequested();
  // Work happens only after a device add or remove event, on the first call (rescanPending_ starts
  // true), or when the wish for physical pads flips.
  if (!rescanPending_ && wanted == physicalWanted_) return;
  rescanPending_ = false;
  physicalWanted_ = wanted;
  // Physical here means not one of the injection's own virtual gamepads.
  for (int slot = 0; slot < kSlots; ++slot) {
    SDL_GameController*& pad = gamepads_[static_cast<std::size_t>(slot)];
    if (pad == nullptr) continue;
    const bool physical = !injection_.virtualPadPort(gamepadIds_[static_cast<std::size_t>(slot)]).has_value();
    // Virtual pads stay open even when physical pads are not wanted.
    if (!SDL_GameControllerGetAttached(pad) || (physical && !wanted)) {
      SDL_GameControllerClose(pad);
      pad = nullptr;
      gamepadIds_[static_cast<std::size_t>(slot)] = -1;
    }
  }
  for (int index = 0, n = SDL_NumJoysticks(); index < n; ++index) {
    if (!SDL_IsGameController(index)) continue;
    const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(index);
    // Pads that are already open are skipped by instance ID. Once all four slots are used, further
    // controllers stay closed until a slot frees.
    if (std::find(gamepadIds_.begin(), gamepadIds_.end(), id) != gamepadIds_.end()) continue;
    if (!wanted && !injection_.virtualPadPort(id).has_value()) continue;
    const auto free = std::find(gamepadIds_.begin(), gamepadIds_.end(), -1);
    if (free == gamepadIds_.end()) continue;
    SDL_GameController* pad = SDL_GameControllerOpen(index);
    if (pad == nullptr) continue;
    const auto slot = static_cast<std::size_t>(free - gamepadIds_.begin());
    gamepads_[slot] = pad;
    gamepadIds_[slot] = id;
    const char* name = SDL_GameControllerName(pad);
    ostrel::info(kChannel, "controller {} opened in slot {}: {}", id, slot, name != nullptr ? name : "");
    // The injection replays a virtual pad's stored state now that it is opened, and opening any
    // pad switches prompts to that pad's type.
    injection_.afterGamepadOpened(id);
    glyphs_.noteGamepad(SDL_GameControllerGetType(pad));
  }
}

// --- Injected console buttons ---

std::string HostInput::padButton(std::uint16_t mask, InjectedPress press, std::uint32_t count, int port,
                                 TapCounter counter) {
  // Only a mask with exactly one set bit can name a binding, so a mask such as 0x0003 is refused
  // here and belongs to padButtons.
  const GamepadBinding* row = std::popcount(mask) == 1 ? gamepadBindingFor(mask) : nullptr;
  if (row == nullptr) return fmt::format("pad: 0x{:04X} is not one PSX button", mask);
  // Rows with a button get a button press; the other rows are trigger axes. Taps count pad frames.
  if (row->button >= 0) return injection_.gamepadButton(row->button, press, count, TapClock::padFrames, port, counter);
  return injection_.gamepadTrigger(row->axis, press, count, TapClock::padFrames, port, counter);
}

std::string HostInput::padButtons(std::uint16_t mask, InjectedPress press, std::uint32_t count, int port,
                                  TapCounter counter) {
  if (mask == 0) return "pad: no button named";
  std::string replies;
  // Bits go from low to high, each pressed on its own with its reply joined by "; ". For mask
  // 0x0003, the bit-0 reply comes first, then the bit-1 reply.
  for (int bit = 0; bit < 16; ++bit) {
    const auto one = static_cast<std::uint16_t>(1u << bit);
    if ((mask & one) == 0) continue;
    if (!replies.empty()) replies += "; ";
    replies += padButton(one, press, count, port, counter);
  }
  return replies;
}

}  // namespace psx::input

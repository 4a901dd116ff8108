// psx::input::InputInjection: drives the program as a user would, without a
// keyboard, mouse, touch screen or controller. Keyboard, text, mouse and touch
// input is pushed into SDL's event queue, so it travels the same road as real
// input; console buttons are pressed on up to two virtual SDL gamepads (ports 1
// and 2). A press is held, released, or tapped: a tap is released after a count of
// input turns (host polls) or pad frames, counted by one pad only (the one it was
// made for, else the first that polls after it), so pads sharing the host input
// do not shorten it. Every operation answers with a short reply text.
#pragma once

#include <SDL2/SDL.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace psx::input {

using WindowId = std::uint32_t;
struct WindowXY {
  float x = 0;
  float y = 0;
};

enum class InjectedPress : std::uint8_t { down = 0, up = 1, tap = 2 };
enum class TapClock : std::uint8_t { inputTurns = 0, padFrames = 1 };
// Who counts a tap's turns: a pad, or null for the first pad that polls.
using TapCounter = const void*;

class InputInjection {
 public:
  enum class Device : std::uint8_t { key = 0, mouseButton = 1, gamepadButton = 2, gamepadTrigger = 3, finger = 4 };

  struct PendingRelease {
    Device device = Device::key;
    int code = 0;
    WindowId window = 0;
    TapClock clock = TapClock::inputTurns;
    std::uint32_t remaining = 1;
    int port = 0;
    TapCounter counter = nullptr;
  };

  struct VirtualPad {
    SDL_Joystick* joystick = nullptr;
    SDL_JoystickID id = -1;
    bool opened = false;
    std::array<std::int16_t, SDL_CONTROLLER_AXIS_MAX> axes{};
    std::array<bool, SDL_CONTROLLER_BUTTON_MAX> buttons{};
  };

  static constexpr int kFingers = 10;

  InputInjection() = default;
  ~InputInjection();
  InputInjection(const InputInjection&) = delete;
  InputInjection& operator=(const InputInjection&) = delete;

  std::string key(WindowId window, std::string_view name, InjectedPress press, std::uint32_t count,
                  TapCounter counter = nullptr);
  void pushKey(WindowId window, int scancode, bool down);
  std::string text(WindowId window, std::string_view text);
  std::string mouseMove(WindowId window, WindowXY position);
  std::string mouseButton(WindowId window, std::string_view name, InjectedPress press, std::uint32_t count,
                          TapCounter counter = nullptr);
  std::string mouseWheel(WindowId window, float x, float y);
  std::string gamepadButton(std::string_view name, InjectedPress press, std::uint32_t count,
                            TapCounter counter = nullptr);
  std::string gamepadButton(int button, InjectedPress press, std::uint32_t count, TapClock clock, int port,
                            TapCounter counter = nullptr);
  std::string gamepadTrigger(int axis, InjectedPress press, std::uint32_t count, TapClock clock, int port,
                             TapCounter counter = nullptr);
  std::string gamepadAxis(std::string_view name, long value);
  std::string gamepadMake(std::string_view name);
  std::string touch(WindowId window, int finger, InjectedPress press, WindowXY position, std::uint32_t count,
                    TapCounter counter = nullptr);
  std::string touchMove(WindowId window, int finger, WindowXY position);

  // 0 or 1 when the joystick id is one of the virtual gamepads.
  std::optional<int> virtualPadPort(SDL_JoystickID id) const;
  bool ensureVirtualPad(int port);
  void detachVirtualPad(VirtualPad& pad);

  void afterInputTurn(TapCounter poller);
  void afterPadFrame(TapCounter poller);
  // A pad that goes away hands its pending releases to the next pad that polls.
  void forgetCounter(TapCounter poller);
  void afterDrain() {}
  void afterGamepadOpened(SDL_JoystickID id);

  const std::vector<PendingRelease>& pending() const { return pending_; }
  const VirtualPad& virtualPad(int port) const { return virtualPads_[static_cast<std::size_t>(port)]; }

 private:
  void schedule(const PendingRelease& release);
  void releaseExpired(TapClock clock, TapCounter poller);
  void carryOut(const PendingRelease& release);
  void setGamepadButton(int port, int button, bool down);
  void setGamepadTrigger(int port, int axis, std::int16_t value);
  void pushMouseButton(WindowId window, int button, bool down);
  void pushFinger(WindowId window, int finger, Uint32 type, WindowXY normalised, WindowXY delta, float pressure);
  std::optional<WindowXY> normalise(WindowId window, WindowXY position, std::string& error) const;
  void push(SDL_Event& event);

  std::vector<PendingRelease> pending_;
  std::uint16_t vendor_ = 0, product_ = 0;
  WindowXY mouseAt_;
  std::uint32_t mouseButtons_ = 0;
  std::array<bool, kFingers> fingerDown_{};
  std::array<WindowXY, kFingers> fingerAt_{};
  std::array<VirtualPad, 2> virtualPads_;
};

}  // namespace psx::input

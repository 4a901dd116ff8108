// psx::input::HostInput: the host keyboard and up to four SDL gamepads as console
// pad masks. It keeps the key state that injected input also writes, detects the
// three hot keys (pause, single step, bug report) as edges, pumps SDL events and
// hands them to the live overlay menu, and flips fullscreen on its own keys. It
// belongs to the process services and is lent to every Game; a Game built without
// them owns one. It owns the input injection and the button-glyph state.
#pragma once

#include <SDL2/SDL.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/psx/input/glyphs.h"
#include "runtime/psx/input/input_injection.h"

namespace psx::input {

// What the host input needs of an overlay menu.
class InputOverlay {
 public:
  virtual ~InputOverlay() = default;
  virtual void event(const SDL_Event& event) = 0;
  // A text field has focus: hot keys wait.
  virtual bool typingText() const = 0;
  // The menu takes the keyboard and gamepads: the pad sees neutral input.
  virtual bool holdsInput() const = 0;
};

enum class HotKey : std::uint8_t { pause = 0, step = 1, bugReport = 2 };

struct HostPadPoll {
  std::array<std::uint16_t, 2> masks{0xFFFF, 0xFFFF};
  struct Stick {
    std::int16_t x = 0;
    std::int16_t y = 0;
  };
  std::array<Stick, 2> rightSticks{};
  bool drivesPort2 = false;
};

class HostInput {
 public:
  struct AttachedOverlay {
    InputOverlay* overlay = nullptr;
    bool live = true;
  };
  static constexpr int kSlots = 4;
  static constexpr int kKeys = 512;

  HostInput();
  ~HostInput();
  HostInput(const HostInput&) = delete;
  HostInput& operator=(const HostInput&) = delete;

  void attachOverlay(InputOverlay* overlay);
  void detachOverlay(InputOverlay* overlay);
  void setOverlayLive(InputOverlay* overlay, bool live);
  InputOverlay* liveOverlay() const;

  void drainEvents();
  HostPadPoll poll(bool usePads, unsigned ports);
  void rescanControllers(bool usePads);
  void noteHostKey(int scancode, bool down);
  bool keyDown(int scancode) const;
  bool noPadRequested();

  // Presses one console button (or each set bit, joined replies) on a virtual
  // gamepad; the tap counts pad frames of `counter`.
  std::string padButton(std::uint16_t mask, InjectedPress press, std::uint32_t count, int port,
                        TapCounter counter = nullptr);
  std::string padButtons(std::uint16_t mask, InjectedPress press, std::uint32_t count, int port,
                         TapCounter counter = nullptr);

  // Takes a pending press edge of a hot key.
  bool takeHotEdge(HotKey key);

  // The process's quit flag. Without one a quit event is kept here for the Game
  // to end its session with its quit end code.
  void setQuitFlag(std::atomic<bool>* flag) { quitFlag_ = flag; }
  bool quitRequested() const { return quitRequested_; }
  // Key, gamepad button and mouse button presses seen so far (key repeats not counted).
  std::uint64_t presses() const { return presses_; }

  InputInjection& injection() { return injection_; }
  GlyphSet& glyphs() { return glyphs_; }
  const GlyphSet& glyphs() const { return glyphs_; }
  bool gamepadSubsystem() const { return gamepadSubsystem_; }
  SDL_GameController* gamepad(int slot) const { return gamepads_[static_cast<std::size_t>(slot)]; }

 private:
  void handle(const SDL_Event& event);

  std::vector<AttachedOverlay> overlays_;
  InputInjection injection_;
  GlyphSet glyphs_;
  std::array<bool, kKeys> keys_{};
  // Keys and gamepad buttons pressed into the overlay, kept from the pad until let go.
  std::array<bool, kKeys> swallowed_{};
  std::array<std::uint32_t, kSlots> swallowedButtons_{};
  std::array<SDL_GameController*, kSlots> gamepads_{};
  std::array<SDL_JoystickID, kSlots> gamepadIds_{-1, -1, -1, -1};
  bool gamepadSubsystem_ = false;
  bool rescanPending_ = true;
  bool physicalWanted_ = false;
  bool directionWarned_ = false;
  int noPadCache_ = -1;
  std::array<bool, 3> hotHeld_{};
  std::array<bool, 3> hotEdge_{};
  std::atomic<bool>* quitFlag_ = nullptr;
  bool quitRequested_ = false;
  std::uint64_t presses_ = 0;
};

}  // namespace psx::input

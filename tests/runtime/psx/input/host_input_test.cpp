// Host input and injection under SDL's dummy video driver: pushed events, and
// virtual joysticks standing in for physical gamepads.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <atomic>
#include <memory>
#include <vector>

#include "runtime/psx/config/settings.h"
#include "runtime/psx/input/host_input.h"
#include "tests/runtime/psx/input/input_support.h"
#include "tests/support/scoped_settings.h"

namespace psx::input::test {
namespace {

// An overlay that keeps every event it is handed.
class RecordingOverlay : public InputOverlay {
 public:
  // Each event is copied, so tests can inspect its fields after the host has finished with it.
  void event(const SDL_Event& e) override { events.push_back(e); }
  bool typingText() const override { return typing; }
  bool holdsInput() const override { return holds; }
  // Keeps arrival order, so index 1 is the second event of that type the overlay received.
  std::vector<SDL_Event> of(Uint32 type) const {
    std::vector<SDL_Event> out;
    for (const SDL_Event& e : events) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }

  std::vector<SDL_Event> events;
  // typing and holds are what the host reads through the overrides above; tests flip them to stand
  // for a focused text field or a menu that keeps the input.
  bool typing = false;
  bool holds = false;
};

// A virtual joystick attached by the test: to the host input it is a physical gamepad.
class TestPad {
 public:
  // The description lists every standard controller button and axis of a game-controller-type
  // joystick. The index returned by the attach call is opened at once, and its instance id is kept
  // so the destructor can find the device again.
  TestPad() {
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    // Sets one bit for each index below the count; with 3 buttons it would be 0b111.
    desc.button_mask = (1u << SDL_CONTROLLER_BUTTON_MAX) - 1;
    desc.axis_mask = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;
    desc.name = "test pad";
    const int index = SDL_JoystickAttachVirtualEx(&desc);
    joystick = SDL_JoystickOpen(index);
    id = SDL_JoystickInstanceID(joystick);
    // Released triggers read 0.
    SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);
    SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
  }
  ~TestPad() {
    // Device indices can shift as joysticks come and go, so the virtual device is found by
    // instance id before it is detached. The handle is closed afterwards.
    for (int i = 0, n = SDL_NumJoysticks(); i < n; ++i) {
      if (SDL_JoystickGetDeviceInstanceID(i) == id) {
        SDL_JoystickDetachVirtual(i);
        break;
      }
    }
    SDL_JoystickClose(joystick);
  }
  void button(int b, bool down) { SDL_JoystickSetVirtualButton(joystick, b, down ? 1 : 0); }
  void axis(int a, int value) { SDL_JoystickSetVirtualAxis(joystick, a, static_cast<Sint16>(value)); }
  // Sets the joystick axis so that the gamepad axis reads exactly `value`.
  void gamepadAxis(SDL_GameController* pad, int a, int value) {
    // This test relies on the two trigger axes following the stick axes in SDL's axis enum.
    const bool trigger = a >= SDL_CONTROLLER_AXIS_TRIGGERLEFT;
    // The start of the scan assumes a trigger reads about (raw + 32768) / 2 and a stick reads
    // about raw. Scanning from 200 below that estimate (clamped at -32768) one step at a time
    // finds the first raw value that reads exactly. For example, trigger 22001 gives 2*22001 -
    // 32768 = 11234, so the scan starts at 11034.
    for (int j = std::max(-32768, (trigger ? 2 * value - 32768 : value) - 200); j <= 32767; ++j) {
      axis(a, j);
      // The controller state is refreshed after each step; without this the reading below would
      // still show the previous raw value.
      SDL_GameControllerUpdate();
      if (SDL_GameControllerGetAxis(pad, static_cast<SDL_GameControllerAxis>(a)) == value) return;
    }
    // Reached only when no raw value up to 32767 produces the wanted reading.
    ADD_FAILURE() << "axis " << a << " cannot read " << value;
  }

  SDL_Joystick* joystick = nullptr;
  SDL_JoystickID id = -1;
};

class HostInputTest : public ::testing::Test {
 protected:
  // SDL is started once for the whole suite; the video subsystem has to be running before SetUp
  // can create windows.
  static void SetUpTestSuite() { startSdlDummyVideo(); }
  static void TearDownTestSuite() { stopSdl(); }

  void SetUp() override {
    // The hidden window gives a real window id for injected events to target; its 640x480 size is
    // what the touch test later divides by.
    window = SDL_CreateWindow("input test", 0, 0, 640, 480, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    windowId = SDL_GetWindowID(window);
    host = std::make_unique<HostInput>();
    // The overlay is attached before every test, so each event the host passes on is recorded.
    host->attachOverlay(&overlay);
    // Clears anything left by window creation or an earlier test, so stale events cannot reach
    // this test's polls.
    flushSdlEvents();
  }
  void TearDown() override {
    // The host is released before its window. The modifier state is reset so a held Alt from one
    // test cannot change how Return is read in the next.
    host.reset();
    SDL_DestroyWindow(window);
    SDL_SetModState(KMOD_NONE);
    flushSdlEvents();
  }

  void key(int scancode, bool down) { host->injection().pushKey(windowId, scancode, down); }
  // Masks are active low: 0xFFFF means nothing is pressed, and each pressed button clears its own
  // bit. By default one port is polled, with physical pads allowed.
  std::uint16_t port1(bool usePads = true, unsigned ports = 1) { return host->poll(usePads, ports).masks[0]; }
  // One poll of a pad, with its input turn.
  std::uint16_t turn(TapCounter pad) {
    // Polls without physical pads, then reports the end of an input turn for the given pad
    // identity; injected taps count these turns.
    const std::uint16_t mask = port1(false);
    host->injection().afterInputTurn(pad);
    return mask;
  }

  CapturedLog log;
  SDL_Window* window = nullptr;
  WindowId windowId = 0;
  RecordingOverlay overlay;
  std::unique_ptr<HostInput> host;
};

// Each binding is checked on its own: the press clears the button's bit and the release brings
// back 0xFFFF. For example, W and the Up arrow both give 0xFFEF, which clears 0x0010, the bit
// buttonNamed calls "up". The unbound F leaves every bit set.
TEST_F(HostInputTest, EveryKeyboardBindingPressesItsButton) {
  struct Case {
    const char* key;
    int scancode;
    std::uint16_t mask;
  };
  const Case cases[] = {
      {"Up arrow", 82, 0xFFEF}, {"W", 26, 0xFFEF},        {"Right arrow", 79, 0xFFDF}, {"D", 7, 0xFFDF},
      {"Down arrow", 81, 0xFFBF}, {"S", 22, 0xFFBF},      {"Left arrow", 80, 0xFF7F},  {"A", 4, 0xFF7F},
      {"Return", 40, 0xFFF7},   {"right Shift", 229, 0xFFFE}, {"Tab", 43, 0xFFFE},     {"K", 14, 0xBFFF},
      {"L", 15, 0xDFFF},        {"I", 12, 0xEFFF},        {"J", 13, 0x7FFF},           {"Q", 20, 0xFBFF},
      {"E", 8, 0xF7FF},         {"1", 30, 0xFEFF},        {"3", 32, 0xFDFF},           {"F (unbound)", 9, 0xFFFF},
  };
  for (const Case& c : cases) {
    key(c.scancode, true);
    EXPECT_EQ(port1(), c.mask) << c.key;
    key(c.scancode, false);
    EXPECT_EQ(port1(), 0xFFFF) << c.key;
  }
}

// A button stays pressed while any key bound to it is down, so releasing W alone keeps Up held.
TEST_F(HostInputTest, TwoKeysOfOneButtonPressItOnce) {
  key(26, true);  // W
  key(82, true);  // Up arrow
  EXPECT_EQ(port1(), 0xFFEF);
  key(26, false);
  EXPECT_EQ(port1(), 0xFFEF);
  key(82, false);
  EXPECT_EQ(port1(), 0xFFFF);
}

// Hot keys are edges: P held across three polls yields one pause edge, and taking it uses it up. A
// press that starts while the overlay is typing makes no edge, and it does not make one later
// while it is still held. An edge made before typing began stays pending and can still be taken.
TEST_F(HostInputTest, HotKeysAreEdgesThatWaitWhileAFieldHasFocus) {
  key(19, true);  // P held across three polls
  for (int i = 0; i < 3; ++i) port1();
  EXPECT_TRUE(host->takeHotEdge(HotKey::pause));
  EXPECT_FALSE(host->takeHotEdge(HotKey::pause));
  key(19, false);
  port1();

  overlay.typing = true;
  key(5, true);  // B while typing
  port1();
  overlay.typing = false;
  port1();  // still held: no new press
  EXPECT_FALSE(host->takeHotEdge(HotKey::bugReport));
  key(5, false);

  key(55, true);  // period before typing: the edge stays pending
  port1();
  overlay.typing = true;
  port1();
  EXPECT_TRUE(host->takeHotEdge(HotKey::step));
  // The pause edge was taken in the first part, and nothing has made a new one.
  EXPECT_FALSE(host->takeHotEdge(HotKey::pause));
}

TEST_F(HostInputTest, FullscreenKeysFlipOncePerPressAndGoNoFurther) {
  // Fullscreen is a process-wide setting, so its value is saved here and restored at the end.
  const bool before = psx::config::fullscreen();
  SDL_Event f11{};
  f11.type = SDL_KEYDOWN;
  f11.key.keysym.scancode = SDL_SCANCODE_F11;
  SDL_PushEvent(&f11);
  // The first push is a fresh press and flips fullscreen. The next two are marked as repeats,
  // which do not flip it again.
  f11.key.repeat = 1;
  SDL_PushEvent(&f11);
  SDL_PushEvent(&f11);
  port1();
  EXPECT_EQ(psx::config::fullscreen(), !before);
  EXPECT_EQ(overlay.of(SDL_KEYDOWN).size(), 2u);  // only the repeats travel on

  // Alt with Return toggles fullscreen again, back to the starting value.
  key(SDL_SCANCODE_LALT, true);
  key(SDL_SCANCODE_RETURN, true);
  port1();
  EXPECT_EQ(psx::config::fullscreen(), before);
  key(SDL_SCANCODE_RETURN, false);
  key(SDL_SCANCODE_LALT, false);
  key(SDL_SCANCODE_RETURN, true);  // without Alt it is Start
  EXPECT_EQ(port1(), 0xFFF7);
  EXPECT_EQ(psx::config::fullscreen(), before);
  psx::config::setFullscreen(before);
}

// With no quit flag set, SDL_QUIT marks only this HostInput's session as ended. With a flag set,
// the shared atomic is set instead and quitRequested stays false. The second HostInput reads the
// queue through drainEvents without polling.
TEST_F(HostInputTest, QuitSetsTheProcessFlagOrEndsOnlyTheSession) {
  SDL_Event quit{};
  quit.type = SDL_QUIT;
  SDL_PushEvent(&quit);
  port1();
  EXPECT_TRUE(host->quitRequested());  // no process flag: the session ends, the process does not
  std::atomic<bool> flag{false};
  HostInput withFlag;
  withFlag.setQuitFlag(&flag);
  SDL_PushEvent(&quit);
  withFlag.drainEvents();
  EXPECT_TRUE(flag.load());
  EXPECT_FALSE(withFlag.quitRequested());
}

// Overlays are kept in attach order, and turning the first one off makes the second live. While
// the live overlay holds input, key presses go only to it and leave the pad mask untouched; the
// overlay that is not live receives nothing. After the second is detached, liveOverlay is null
// even though the first is still attached, because it is not live.
TEST_F(HostInputTest, EventsGoToTheFirstLiveOverlayWhichMayHoldInput) {
  RecordingOverlay second;
  host->attachOverlay(&second);
  host->setOverlayLive(&overlay, false);
  EXPECT_EQ(host->liveOverlay(), &second);
  key(14, true);
  second.holds = true;
  EXPECT_EQ(port1(), 0xFFFF);  // the menu has the keyboard
  EXPECT_EQ(second.of(SDL_KEYDOWN).size(), 1u);
  EXPECT_TRUE(overlay.events.empty());
  second.holds = false;
  // The press went to the menu: it stays the menu's until let go (Enter on Resume is
  // not also Start); the next press reaches the pad.
  EXPECT_EQ(port1(), 0xFFFF);
  key(14, false);
  // A fresh press after release reaches the pad: K clears the cross bit 0x4000, giving 0xBFFF.
  key(14, true);
  EXPECT_EQ(port1(), 0xBFFF);
  host->detachOverlay(&second);
  EXPECT_EQ(host->liveOverlay(), nullptr);
}

// The first poll opens the virtual pad, so gamepad(0) returns its controller. A reading of 22000
// leaves the mask unchanged and 22001 presses. The left stick maps to the d-pad directions, and
// the triggers to L2 (0x0100) and R2 (0x0200).
TEST_F(HostInputTest, SticksAndTriggersPressBeyondTheirThreshold) {
  TestPad pad;
  port1();
  SDL_GameController* opened = host->gamepad(0);
  ASSERT_NE(opened, nullptr);
  struct Case {
    int axis, value;
    std::uint16_t mask;
  };
  const Case cases[] = {
      {SDL_CONTROLLER_AXIS_LEFTX, 22000, 0xFFFF},   {SDL_CONTROLLER_AXIS_LEFTX, 22001, 0xFFDF},
      {SDL_CONTROLLER_AXIS_LEFTX, -22000, 0xFFFF},  {SDL_CONTROLLER_AXIS_LEFTX, -22001, 0xFF7F},
      {SDL_CONTROLLER_AXIS_LEFTY, -22001, 0xFFEF},  {SDL_CONTROLLER_AXIS_LEFTY, 22001, 0xFFBF},
      {SDL_CONTROLLER_AXIS_TRIGGERLEFT, 22000, 0xFFFF}, {SDL_CONTROLLER_AXIS_TRIGGERLEFT, 22001, 0xFEFF},
      {SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 22001, 0xFDFF},
  };
  for (const Case& c : cases) {
    pad.gamepadAxis(opened, c.axis, c.value);
    EXPECT_EQ(port1(), c.mask) << c.axis << " at " << c.value;
    // Each axis goes back to 0, so the next case starts from a released pad.
    pad.gamepadAxis(opened, c.axis, 0);
  }
  // The mask in the log line is 0xFFDF, the right direction from the left stick at +22001.
  EXPECT_TRUE(log.has("a game controller is driving DIRECTIONS (host pad mask=0xffdf)"));
}

// Stick clicks map to L3 (0x0002) and R3 (0x0004). The Guide button has no console button, so it
// leaves 0xFFFF.
TEST_F(HostInputTest, EveryGamepadBindingPressesItsButton) {
  TestPad pad;
  struct Case {
    int button;
    std::uint16_t mask;
  };
  const Case cases[] = {
      {SDL_CONTROLLER_BUTTON_DPAD_UP, 0xFFEF},   {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, 0xFFDF},
      {SDL_CONTROLLER_BUTTON_DPAD_DOWN, 0xFFBF}, {SDL_CONTROLLER_BUTTON_DPAD_LEFT, 0xFF7F},
      {SDL_CONTROLLER_BUTTON_START, 0xFFF7},     {SDL_CONTROLLER_BUTTON_BACK, 0xFFFE},
      {SDL_CONTROLLER_BUTTON_A, 0xBFFF},         {SDL_CONTROLLER_BUTTON_B, 0xDFFF},
      {SDL_CONTROLLER_BUTTON_X, 0x7FFF},         {SDL_CONTROLLER_BUTTON_Y, 0xEFFF},
      {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 0xFBFF}, {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, 0xF7FF},
      {SDL_CONTROLLER_BUTTON_LEFTSTICK, 0xFFFD}, {SDL_CONTROLLER_BUTTON_RIGHTSTICK, 0xFFFB},
      {SDL_CONTROLLER_BUTTON_GUIDE, 0xFFFF},
  };
  for (const Case& c : cases) {
    pad.button(c.button, true);
    EXPECT_EQ(port1(), c.mask) << c.button;
    pad.button(c.button, false);
  }
  EXPECT_EQ(port1(), 0xFFFF);
}

// With two ports, the first attached pad drives port 1 and the rest are merged into port 2. ANDing
// active-low masks combines their presses, so Circle and Cross give 0x9FFF. With one port, all
// three pads merge into port 1 and drivesPort2 is false.
TEST_F(HostInputTest, GamepadsAreSharedOutOverTheTitlesPorts) {
  TestPad one, two, three;
  three.button(SDL_CONTROLLER_BUTTON_A, true);
  two.button(SDL_CONTROLLER_BUTTON_B, true);
  one.button(SDL_CONTROLLER_BUTTON_Y, true);
  HostPadPoll poll = host->poll(true, 2);
  EXPECT_EQ(poll.masks[0], 0xEFFF);           // the first pad: Triangle
  EXPECT_EQ(poll.masks[1], 0xDFFF & 0xBFFF);  // the second and third: Circle and Cross
  EXPECT_TRUE(poll.drivesPort2);
  poll = host->poll(true, 1);
  EXPECT_EQ(poll.masks[0], 0xEFFF & 0xDFFF & 0xBFFF);
  EXPECT_EQ(poll.masks[1], 0xFFFF);
  EXPECT_FALSE(poll.drivesPort2);
}

// The result is taken per axis, from the value of largest magnitude across the port's pads: x is
// -20000 rather than 10000, and y is 3000 from the second pad.
TEST_F(HostInputTest, TheStrongestRightStickOfAPortWins) {
  TestPad one, two;
  one.axis(SDL_CONTROLLER_AXIS_RIGHTX, -20000);
  two.axis(SDL_CONTROLLER_AXIS_RIGHTX, 10000);
  two.axis(SDL_CONTROLLER_AXIS_RIGHTY, 3000);
  const HostPadPoll poll = host->poll(true, 1);
  EXPECT_EQ(poll.rightSticks[0].x, -20000);
  EXPECT_EQ(poll.rightSticks[0].y, 3000);
}

// Polling without pads leaves physical gamepads closed, so gamepad(0) is null. A poll with pads
// opens the pad and reports its Cross, and the next poll without pads closes it again. A HostInput
// made while VARNELT_PAD_NOPAD is set ignores pads even when asked to use them; the first host is
// released before that one is made.
TEST_F(HostInputTest, HiddenRunsAndNoPadLeavePhysicalGamepadsAlone) {
  TestPad pad;
  pad.button(SDL_CONTROLLER_BUTTON_A, true);
  EXPECT_EQ(port1(false), 0xFFFF);
  EXPECT_EQ(host->gamepad(0), nullptr);
  EXPECT_EQ(port1(true), 0xBFFF);  // shown again: opened
  EXPECT_EQ(port1(false), 0xFFFF);  // hidden: closed
  host.reset();
  psx::test::ScopedSetting noPad("VARNELT_PAD_NOPAD", "1");
  ASSERT_TRUE(noPad.ok());
  HostInput other;
  EXPECT_EQ(other.poll(true, 1).masks[0], 0xFFFF);
  EXPECT_EQ(other.gamepad(0), nullptr);
}

// --- Injection ---

TEST_F(HostInputTest, InjectedKeysByNumberOrNameAndTheirTaps) {
  // Keys are accepted by scancode number or by name, and each call answers with a description of
  // what it did. A tap of 3 holds the key for three input turns of the pad that polls. A count of
  // 0 is treated as one turn, as the K tap shows.
  EXPECT_EQ(host->injection().key(windowId, "40", InjectedPress::down, 0), "key Return down");
  EXPECT_EQ(port1(), 0xFFF7);
  EXPECT_EQ(host->injection().key(windowId, "40", InjectedPress::up, 0), "key Return up");
  EXPECT_EQ(port1(), 0xFFFF);
  EXPECT_EQ(host->injection().key(windowId, "Return", InjectedPress::tap, 3), "key Return tap for 3 input turn(s)");
  const int pad = 0;
  EXPECT_EQ(turn(&pad), 0xFFF7);
  EXPECT_EQ(turn(&pad), 0xFFF7);
  EXPECT_EQ(turn(&pad), 0xFFF7);
  EXPECT_EQ(turn(&pad), 0xFFFF);  // released at the end of the third turn
  EXPECT_EQ(host->injection().key(windowId, "K", InjectedPress::tap, 0), "key K tap for 1 input turn(s)");
  EXPECT_EQ(turn(&pad), 0xBFFF);
  EXPECT_EQ(turn(&pad), 0xFFFF);
  // An unknown name, or a number such as 512, is refused with a message; for the name, the message
  // lists the known key names.
  const std::string unknown = host->injection().key(windowId, "Nope", InjectedPress::down, 0);
  EXPECT_EQ(unknown.rfind("key: \"Nope\" is not a key; names: A, B, C, D,", 0), 0u) << unknown;
  EXPECT_EQ(host->injection().key(windowId, "512", InjectedPress::down, 0).rfind("key: \"512\" is not a key", 0), 0u);
}

TEST_F(HostInputTest, ATapCountsTheTurnsOfOnePadOnly) {
  // a and b hold equal values but are different objects: the tap is counted against the first pad
  // address reported after it, so b's turns are ignored and the key is released after a's second
  // turn.
  const int a = 0, b = 0;
  host->injection().key(windowId, "K", InjectedPress::tap, 2);
  EXPECT_EQ(port1(), 0xBFFF);
  host->injection().afterInputTurn(&a);  // a claims it
  host->injection().afterInputTurn(&b);  // another Game's poll does not count
  EXPECT_EQ(port1(), 0xBFFF);
  host->injection().afterInputTurn(&b);
  EXPECT_EQ(port1(), 0xBFFF);
  host->injection().afterInputTurn(&a);
  EXPECT_EQ(port1(), 0xFFFF);
}

TEST_F(HostInputTest, InjectedTextMouseAndTouchReachTheOverlay) {
  InputInjection& in = host->injection();
  // Empty text is refused and nothing is queued.
  EXPECT_EQ(in.text(windowId, ""), "text: nothing to type");
  const std::string text = "\xc3\xa9t\xc3\xa9 " + std::string(30, 'x');  // 35 bytes, 33 characters
  EXPECT_EQ(in.text(windowId, text), "text \"" + text + "\"");
  // Motion events carry the change from the previous position: 10,20 to 15,26 gives xrel 5 and
  // yrel 6. The button and wheel calls use the last position set.
  EXPECT_EQ(in.mouseMove(windowId, {10, 20}), "mouse at 10,20");
  EXPECT_EQ(in.mouseMove(windowId, {15, 26}), "mouse at 15,26");
  EXPECT_EQ(in.mouseButton(windowId, "right", InjectedPress::tap, 1), "mouse right tap for 1 input turn(s) at 15,26");
  // An unknown button name is refused, and the message lists the accepted names.
  EXPECT_EQ(in.mouseButton(windowId, "side", InjectedPress::down, 0),
            "mouse: \"side\" is not a button; buttons: left, middle, right, x1, x2");
  // The integer wheel field gets -2 from -2.5, and the precise field keeps -2.5.
  EXPECT_EQ(in.mouseWheel(windowId, 0, -2.5f), "mouse wheel 0,-2.5 at 15,26");
  // Polls hand the queued events to the overlay. The input turn in between ends the one-turn
  // right-button tap, so its release arrives with the second poll.
  port1();
  const int pad = 0;
  in.afterInputTurn(&pad);
  port1();

  std::string typed;
  for (const SDL_Event& e : overlay.of(SDL_TEXTINPUT)) {
    EXPECT_EQ(e.text.windowID, windowId);
    // Each text event carries at most 31 bytes, so the 35 bytes arrive in at least two events;
    // together they must rebuild the original string.
    EXPECT_LE(std::string(e.text.text).size(), 31u);
    typed += e.text.text;
  }
  EXPECT_EQ(typed, text);
  const auto motion = overlay.of(SDL_MOUSEMOTION);
  ASSERT_EQ(motion.size(), 2u);
  EXPECT_EQ(motion[1].motion.x, 15);
  EXPECT_EQ(motion[1].motion.xrel, 5);
  EXPECT_EQ(motion[1].motion.yrel, 6);
  const auto down = overlay.of(SDL_MOUSEBUTTONDOWN);
  const auto up = overlay.of(SDL_MOUSEBUTTONUP);
  ASSERT_EQ(down.size(), 1u);
  ASSERT_EQ(up.size(), 1u);  // the tap ended after one turn
  EXPECT_EQ(down[0].button.button, SDL_BUTTON_RIGHT);
  EXPECT_EQ(down[0].button.clicks, 1);
  EXPECT_EQ(down[0].button.y, 26);
  const auto wheel = overlay.of(SDL_MOUSEWHEEL);
  ASSERT_EQ(wheel.size(), 1u);
  EXPECT_EQ(wheel[0].wheel.y, -2);
  EXPECT_FLOAT_EQ(wheel[0].wheel.preciseY, -2.5f);
  EXPECT_EQ(wheel[0].wheel.mouseX, 15);
}

// Positions in pixels are divided by the 640x480 window: 320/640 = 0.5 and 120/480 = 0.25, and the
// move from 320 to 480 gives dx = 160/640 = 0.25. Only the first down, the move and the first up
// produce events; the refused calls produce none. The test expects finger 2 to arrive with touchId
// 1 and fingerId 3.
TEST_F(HostInputTest, InjectedTouchIsNormalisedToTheWindow) {
  InputInjection& in = host->injection();
  EXPECT_EQ(in.touch(windowId, 2, InjectedPress::down, {320, 120}, 0), "touch 2 down at 320,120");
  EXPECT_EQ(in.touch(windowId, 2, InjectedPress::down, {320, 120}, 0), "touch: finger 2 is already down; `move` it");
  EXPECT_EQ(in.touchMove(windowId, 2, {480, 120}), "touch 2 moved to 480,120");
  EXPECT_EQ(in.touch(windowId, 2, InjectedPress::up, {480, 120}, 0), "touch 2 up at 480,120");
  EXPECT_EQ(in.touch(windowId, 2, InjectedPress::up, {480, 120}, 0), "touch: finger 2 is already up");
  EXPECT_EQ(in.touchMove(windowId, 3, {1, 1}), "touch: finger 3 is not down; `down` or `tap` it first");
  EXPECT_EQ(in.touch(windowId, 10, InjectedPress::down, {1, 1}, 0), "touch: finger 10 is outside 0..9");
  // An id 100 above the test window's id names no window, so there is no size to normalise
  // against.
  EXPECT_EQ(in.touch(windowId + 100, 1, InjectedPress::down, {1, 1}, 0).rfind("touch: the window has no size: ", 0),
            0u);
  port1();
  const auto down = overlay.of(SDL_FINGERDOWN);
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].tfinger.touchId, 1);
  EXPECT_EQ(down[0].tfinger.fingerId, 3);
  EXPECT_FLOAT_EQ(down[0].tfinger.x, 0.5f);
  EXPECT_FLOAT_EQ(down[0].tfinger.y, 0.25f);
  EXPECT_FLOAT_EQ(down[0].tfinger.pressure, 1.0f);
  const auto motion = overlay.of(SDL_FINGERMOTION);
  ASSERT_EQ(motion.size(), 1u);
  EXPECT_FLOAT_EQ(motion[0].tfinger.dx, 0.25f);
  EXPECT_FLOAT_EQ(motion[0].tfinger.dy, 0.0f);
  const auto up = overlay.of(SDL_FINGERUP);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_FLOAT_EQ(up[0].tfinger.pressure, 0.0f);
}

// An injected press is stored on virtual pad 0 before that pad is opened. The first turn opens the
// pad, even though the poll does not use physical pads, and the tap of 2 then lasts two input
// turns.
TEST_F(HostInputTest, InjectedGamepadPressesAreAppliedWhenThePadIsOpened) {
  InputInjection& in = host->injection();
  EXPECT_EQ(in.gamepadButton("a", InjectedPress::tap, 2), "gamepad a tap for 2 input turn(s)");
  EXPECT_FALSE(in.virtualPad(0).opened);
  EXPECT_TRUE(in.virtualPad(0).buttons[SDL_CONTROLLER_BUTTON_A]);
  const int pad = 0;
  EXPECT_EQ(turn(&pad), 0xBFFF);  // a hidden run still opens injected pads
  EXPECT_TRUE(in.virtualPad(0).opened);
  EXPECT_EQ(turn(&pad), 0xBFFF);
  EXPECT_EQ(turn(&pad), 0xFFFF);
  // For an unknown button name, the error lists the button names and also points to the axis
  // command.
  const std::string unknown = in.gamepadButton("south", InjectedPress::down, 0);
  EXPECT_EQ(unknown.rfind("gamepad: \"south\" is not a button; buttons: a, b, x, y, back, guide, start,", 0), 0u)
      << unknown;
  EXPECT_NE(unknown.find("; or `gamepad axis <name> <value>`"), std::string::npos);
}

TEST_F(HostInputTest, ConsoleButtonsOnVirtualGamepads) {
  // padButtons takes a console mask: 0x4010 is cross (0x4000) plus up (0x0010), and each bit is
  // pressed as its virtual gamepad button. Adding L2 (0x0100) gives 0xBFEF & 0xFEFF = 0xBEEF.
  EXPECT_EQ(host->padButtons(0x4010, InjectedPress::down, 0, 0), "gamepad dpup down; gamepad a down");
  EXPECT_EQ(port1(false), 0xBFEF);
  EXPECT_EQ(host->padButton(0x0100, InjectedPress::down, 0, 0), "gamepad lefttrigger down");
  EXPECT_EQ(port1(false), 0xBEEF);
  host->padButtons(0x4110, InjectedPress::up, 0, 0);
  EXPECT_EQ(port1(false), 0xFFFF);
  // padButton needs exactly one bit, and 0x0003 has two; padButtons with no bits set is refused.
  EXPECT_EQ(host->padButton(0x0003, InjectedPress::down, 0, 0), "pad: 0x0003 is not one PSX button");
  EXPECT_EQ(host->padButtons(0, InjectedPress::down, 0, 0), "pad: no button named");

  // The last argument 1 selects port 2. This tap counts pad frames rather than input turns, so an
  // input turn does not shorten it; it ends after the second afterPadFrame.
  EXPECT_EQ(host->padButton(0x2000, InjectedPress::tap, 2, 1), "gamepad port 2 b tap for 2 pad frame(s)");
  HostPadPoll poll = host->poll(false, 2);
  EXPECT_EQ(poll.masks[0], 0xFFFF);
  EXPECT_EQ(poll.masks[1], 0xDFFF);
  EXPECT_TRUE(poll.drivesPort2);
  const int pad = 0;
  host->injection().afterInputTurn(&pad);  // input turns do not count a pad-frame tap
  host->injection().afterPadFrame(&pad);
  EXPECT_EQ(host->poll(false, 2).masks[1], 0xDFFF);
  host->injection().afterPadFrame(&pad);
  EXPECT_EQ(host->poll(false, 2).masks[1], 0xFFFF);
}

// The injected axis value reaches SDL unchanged: the trigger reads exactly 22000 and stays
// released, while 22001 presses L2 (0xFEFF).
TEST_F(HostInputTest, GamepadAxesAndMakes) {
  InputInjection& in = host->injection();
  EXPECT_EQ(in.gamepadAxis("leftx", 30000), "gamepad axis leftx = 30000");
  EXPECT_EQ(port1(false), 0xFFDF);
  EXPECT_EQ(in.gamepadAxis("leftx", 0), "gamepad axis leftx = 0");
  EXPECT_EQ(in.gamepadAxis("lefttrigger", 22000), "gamepad axis lefttrigger = 22000");
  EXPECT_EQ(port1(false), 0xFFFF);
  EXPECT_EQ(SDL_GameControllerGetAxis(host->gamepad(0), SDL_CONTROLLER_AXIS_TRIGGERLEFT), 22000);
  in.gamepadAxis("lefttrigger", 22001);
  EXPECT_EQ(port1(false), 0xFEFF);
  // Values are checked against the signed 16-bit range before use.
  EXPECT_EQ(in.gamepadAxis("leftx", 40000), "gamepad axis: 40000 is outside -32768..32767");
  EXPECT_EQ(in.gamepadAxis("wheel", 1),
            "gamepad axis: \"wheel\" is not an axis; axes: leftx, lefty, rightx, righty, lefttrigger, righttrigger");

  in.gamepadButton("x", InjectedPress::down, 0);
  // Choosing a make changes the virtual pad's vendor and product ids, clears any held buttons, and
  // switches the glyph family. Cross (0x4000) then answers 0x21E3, the same codepoint as the PS4
  // cross case in the glyph table.
  EXPECT_EQ(in.gamepadMake("playstation"), "gamepad make playstation (054c:09cc)");
  EXPECT_FALSE(in.virtualPad(0).buttons[SDL_CONTROLLER_BUTTON_X]);  // held buttons are cleared
  EXPECT_EQ(port1(false), 0xFFFF);
  EXPECT_EQ(SDL_GameControllerGetVendor(host->gamepad(0)), 0x054c);
  EXPECT_EQ(SDL_GameControllerGetProduct(host->gamepad(0)), 0x09cc);
  EXPECT_EQ(host->glyphs().family(), PadFamily::playstation);
  EXPECT_EQ(host->glyphs().glyph(0x4000), 0x21E3u);
  // An unknown make is refused, and the message lists the makes that are accepted.
  EXPECT_EQ(in.gamepadMake("sega"), "gamepad make: \"sega\" is not one of xbox, playstation, nintendo, generic");
}

}  // namespace
}  // namespace psx::input::test

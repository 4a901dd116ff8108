// Verbs that reach the host, the session and the settings: pad and host input,
// pictures and the render path, audio, settings and log channels, ledgers, states,
// the session and the menu.
#include <SDL2/SDL.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "ostrel/cvar/cvar.h"
#include "ostrel/log.h"
#include "runtime/cpu/dynarec_executor.h"
#include "runtime/cpu/executor_counters.h"
#include "runtime/psx/audio/spu_audio.h"
#include "runtime/psx/audio/xa_stream.h"
#include "runtime/psx/cd/disc.h"
#include "runtime/psx/config/launch.h"
#include "runtime/psx/config/settings.h"
#include "runtime/psx/config/title_options.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/debug/verbs.h"
#include "runtime/psx/input/host_input.h"
#include "runtime/psx/input/input_injection.h"
#include "runtime/psx/input/pad.h"
#include "runtime/psx/pacing/user_settings.h"
#include "runtime/psx/platform/fs.h"
#include "runtime/psx/platform/watchdog.h"
#include "runtime/psx/present/display_presenter.h"
#include "runtime/psx/present/owner_journal.h"
#include "runtime/psx/render/readback.h"
#include "runtime/psx/render/render_device.h"
#include "runtime/psx/render/render_state.h"
#include "runtime/psx/state/chip_device_state.h"
#include "runtime/psx/state/machine_state.h"
#include "runtime/ui/rml_overlay.h"

namespace psx::debug::verbs {
namespace {

// A picture sequence longer than ten seconds of fields is refused, not truncated.
constexpr std::uint32_t kPreseqMaxPictures = 600;
// Caps the words that vramPixels reads in one call; the stack array there is sized by it, so a
// larger typed count is cut to 64 rather than refused.
constexpr std::uint32_t kVkpixMaxWords = 64;

using psx::input::InjectedPress;

// A pad verb's words without a trailing "p2", and the port it names.
struct PortWords {
  // The word count with a trailing "p2" left out, so a verb's own words can be counted the same
  // way whether or not a port was named.
  std::size_t count = 0;
  // 0 for the first pad port and 1 when the line ended in "p2".
  int port = 0;
};

// Only a last word equal to "p2" counts, and only with at least two words. For example, "press
// cross p2" has three words, giving count 2 and port 1, while "press p2" gives count 1, so the
// verb replies its usage.
PortWords portWords(const CommandArgs& args) {
  PortWords words{args.count(), 0};
  if (words.count >= 2 && args.word(words.count - 1) == "p2") {
    words.port = 1;
    --words.count;
  }
  return words;
}

// The longest tap one line may ask for, a minute of fields, so that a typed count
// (a negative one read as unsigned above all) cannot hold a key for the rest of the run.
constexpr std::int32_t kMaxTapCount = 3600;

// A tap count in word i: the fallback when the word is absent, else a whole number
// from 0 to the limit; anything else is the refusal to reply.
std::variant<std::uint32_t, std::string> tapCountWord(const CommandArgs& args, std::size_t i, std::uint32_t fallback) {
  // An absent word gives the fallback as it is, without the range check below.
  if (args.count() <= i) return fallback;
  const std::optional<std::int32_t> count = args.integer(i);
  // A word that is not an integer, or one below 0 or above 3600, becomes the refusal text rather
  // than a count.
  if (!count || *count < 0 || *count > kMaxTapCount) {
    return fmt::format("refused: tap count '{}' is not a whole number from 0 to {}; nothing pressed", args.word(i),
                       kMaxTapCount);
  }
  return static_cast<std::uint32_t>(*count);
}

// The press kind and field count shared by the key, mouse and gamepad verbs; valid stays false
// when word 2 names no kind.
struct PressWords {
  bool valid = false;
  InjectedPress press = InjectedPress::tap;
  // Six fields when no count is typed.
  std::uint32_t frames = 6;
  std::string refusal;  // a count out of range; nothing is to be pressed
};

// Word 2 is the kind and word 3 the count. A missing kind means tap, and an unknown kind returns
// with valid false and nothing else parsed. A bad count still sets valid, with the refusal filled
// in, so callers can tell a usage error from a count out of range.
PressWords pressWords(const CommandArgs& args) {
  PressWords words;
  const std::string_view kind = args.word(2);
  // A line that stops before word 2 is a tap, just as an explicit "tap" is.
  if (args.count() <= 2 || kind == "tap") {
    words.press = InjectedPress::tap;
  } else if (kind == "down") {
    words.press = InjectedPress::down;
  } else if (kind == "up") {
    words.press = InjectedPress::up;
  } else {
    return words;
  }
  // The count is parsed for down and up as well as tap, with the same default of 6.
  std::variant<std::uint32_t, std::string> frames = tapCountWord(args, 3, 6);
  if (auto* refusal = std::get_if<std::string>(&frames)) {
    words.refusal = std::move(*refusal);
  } else {
    words.frames = std::get<std::uint32_t>(frames);
  }
  words.valid = true;
  return words;
}

// Replies "not built" itself when the pad is absent, so callers only need to return on null.
psx::input::Pad* padOf(const Call& call) {
  psx::input::Pad* pad = call.commands.services().pad;
  if (pad == nullptr) notBuilt(call, "the pad");
  return pad;
}

// Same contract as padOf. On success it returns the injection object that the host input holds.
psx::input::InputInjection* injectionOf(const Call& call) {
  psx::input::HostInput* input = call.commands.services().hostInput;
  if (input == nullptr) notBuilt(call, "host input");
  return input != nullptr ? &input->injection() : nullptr;
}

// 0 when there is no render device or it has no SDL window yet; otherwise the window's SDL id,
// which the injected events carry.
psx::input::WindowId windowOf(const Call& call) {
  const psx::render::RenderDevice* device = call.commands.services().renderDevice;
  if (device == nullptr || device->window.sdlWindow == nullptr) return 0;
  return SDL_GetWindowID(device->window.sdlWindow);
}

// Shared body of press and release: the button is word 1, the frame count passed is 0, and the
// port comes from a trailing "p2".
void pressOrRelease(const Call& call, InjectedPress press, std::string_view usage) {
  const PortWords words = portWords(call.args);
  // After "p2" is taken off, at least the verb and a button word must remain.
  if (words.count < 2) {
    call.reply(usage);
    return;
  }
  psx::input::Pad* pad = padOf(call);
  if (pad == nullptr) return;
  call.reply(pad->injectButtons(padButtonBit(call.args.word(1)), press, 0, words.port));
}

// Sizes are compared first so std::equal never reads past b. Each char goes through unsigned char
// because std::tolower on a negative char is undefined.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// "?" covers any value outside the two named enumerators.
std::string_view renderPathName(psx::present::RenderPath path) {
  switch (path) {
    case psx::present::RenderPath::record: return "record";
    case psx::present::RenderPath::device: return "device";
  }
  return "?";
}

// The longest XA dump one command may ask for, so a typed count cannot hold the
// main thread for hours or fill memory.
constexpr std::uint32_t kMaxXaSeconds = 120;

// Builds a 16-bit stereo PCM WAV in memory from interleaved left/right samples, with a 44-byte
// header. For example, 1000 stereo frames are 2000 samples, so pcmBytes is 4000, the RIFF size is
// 4036 and the whole file is 4044 bytes.
std::vector<std::uint8_t> wavFile(const std::vector<std::int16_t>& frames, std::uint32_t rate) {
  // Each int16 sample takes two bytes; the vector holds both channels interleaved.
  const auto pcmBytes = static_cast<std::uint32_t>(frames.size() * 2);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(44 + pcmBytes);
  const auto text = [&](std::string_view s) { bytes.insert(bytes.end(), s.begin(), s.end()); };
  const auto u32 = [&](std::uint32_t v) {
    // Little-endian, low byte first, as RIFF requires.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const auto u16 = [&](std::uint16_t v) {
    bytes.push_back(static_cast<std::uint8_t>(v));
    bytes.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  text("RIFF");
  // The RIFF chunk size counts everything after these 8 bytes: the 36 header bytes that remain
  // plus the samples.
  u32(36 + pcmBytes);
  text("WAVEfmt ");
  // The size of the fmt chunk body that follows.
  u32(16);
  u16(1);  // PCM
  // Two channels.
  u16(2);
  u32(rate);
  // Byte rate: rate times 2 channels times 2 bytes.
  u32(rate * 4);
  // Block align: one stereo frame is 4 bytes.
  u16(4);
  u16(16);
  text("data");
  u32(pcmBytes);
  // The cast keeps the two's-complement bits, so u16 writes each signed sample little-endian.
  for (const std::int16_t sample : frames) u16(static_cast<std::uint16_t>(sample));
  return bytes;
}

}  // namespace

// --- Pad and host input. ---

void press(const Call& call) { pressOrRelease(call, InjectedPress::down, "usage: press <button> [p2]"); }

// Same as press, with the injection marked up instead of down.
void release(const Call& call) { pressOrRelease(call, InjectedPress::up, "usage: release <button> [p2]"); }

// Sets all sixteen buttons at once from an active-low mask, where a 0 bit is held down and a 1 bit
// is let go. For example, "hold BFFF" presses bit 0x4000 and releases 0xBFFF.
void hold(const Call& call) {
  const std::optional<std::uint32_t> mask = call.args.hex(1);
  if (!mask) {
    call.reply("usage: hold <active-low-hex> [p2]");
    return;
  }
  psx::input::Pad* pad = padOf(call);
  if (pad == nullptr) return;
  // The mask is word 1, so a trailing "p2" after it picks the second port.
  const int port = portWords(call.args).port;
  // Only the low 16 bits of the typed hex are kept.
  const auto low = static_cast<std::uint16_t>(*mask);
  std::string pressed;
  // With every bit high nothing is pressed, so only the release is sent and the reply has a single
  // part.
  if (low != 0xFFFF) {
    pressed = pad->injectButtons(static_cast<std::uint16_t>(~low), InjectedPress::down, 0, port);
  }
  const std::string released = pad->injectButtons(low, InjectedPress::up, 0, port);
  call.reply(low == 0xFFFF ? released : pressed + "; " + released);
}

// Taps one button for a number of fields. Word 2 is the count only when the line still has three
// words after "p2" is taken off.
void tap(const Call& call) {
  const PortWords words = portWords(call.args);
  if (words.count < 2) {
    call.reply("usage: tap <button> [frames] [p2]");
    return;
  }
  // Word 2 is the count only when the port word did not take its place.
  const std::variant<std::uint32_t, std::string> count =
      words.count >= 3 ? tapCountWord(call.args, 2, 0) : std::variant<std::uint32_t, std::string>(0u);
  // A bad count is refused before the pad is looked up, so it is reported even when there is no
  // pad.
  if (const auto* refusal = std::get_if<std::string>(&count)) {
    call.reply(*refusal);
    return;
  }
  psx::input::Pad* pad = padOf(call);
  if (pad == nullptr) return;
  // A count of 0, typed or absent, becomes a 4-field tap.
  const std::uint32_t frames = std::get<std::uint32_t>(count) == 0 ? 4 : std::get<std::uint32_t>(count);
  call.reply(pad->injectButtons(padButtonBit(call.args.word(1)), InjectedPress::tap, frames, words.port));
}

// Without "save" and a path this only reports how many fields the pad has captured.
void padRecording(const Call& call) {
  psx::input::Pad* pad = padOf(call);
  if (pad == nullptr) return;
  const psx::input::PadRecordReplay& recording = pad->recordReplay();
  const std::uint64_t captured = recording.frames();
  if (call.args.word(1) == "save" && call.args.count() >= 3) {
    const std::optional<VerbPath> path = writePathOr(call, 2, "");
    if (!path) return;
    // A limit of 0, or one that is not a number, saves every captured field.
    const std::uint32_t limit = call.args.number(3).value_or(0);
  // Held for the rest of the scope, so the file write below runs under it.
  const psx::platform::Watchdog::HostWork work("writing a pad recording");
    // The count in the reply is worked out here, not read back from saveRecording. A limit of 100
    // out of 250 reports 100, and a limit of 500 reports 250.
    const std::uint64_t written = limit != 0 && limit < captured ? limit : captured;
    const bool saved = recording.saveRecording(path->destination(), limit);
    call.reply(fmt::format("padrec save -> {} ({} of {} frames){}", path->shown(), written, captured,
                           saved ? "" : " FAILED"));
    return;
  }
  call.reply(fmt::format("padrec: {} frames captured; 'padrec save <path> [nframes]' cuts a replay", captured));
}

// A host key event by name or scancode. Usage is checked before the count refusal, and host input
// is looked up only after both.
void key(const Call& call) {
  const PressWords words = pressWords(call.args);
  if (!words.valid || call.args.word(1).empty()) {
    call.reply("usage: key <name|scancode> [down|up|tap] [frames]");
    return;
  }
  if (!words.refusal.empty()) {
    call.reply(words.refusal);
    return;
  }
  if (psx::input::InputInjection* injection = injectionOf(call)) {
    call.reply(injection->key(windowOf(call), call.args.word(1), words.press, words.frames));
  }
}

// Everything after the verb, spaces included, is sent as typed text.
void text(const Call& call) {
  if (psx::input::InputInjection* injection = injectionOf(call)) {
    call.reply(injection->text(windowOf(call), call.args.rest(1)));
  }
}

// Three forms: wheel, move, or a button name with a press kind. Host input is looked up only once
// a form has parsed, so a malformed line gets its usage and never a "not built" reply.
void mouse(const Call& call) {
  const std::string_view what = call.args.word(1);
  psx::input::InputInjection* injection = nullptr;
  if (what == "wheel") {
    const std::optional<float> dy = call.args.decimal(2);
    if (!dy) {
      call.reply("usage: mouse wheel <dy> [dx]");
    } else if ((injection = injectionOf(call)) != nullptr) {
      // dy is word 2 and the optional dx is word 3 (default 0), but the injection takes dx first.
      call.reply(injection->mouseWheel(windowOf(call), call.args.decimal(3).value_or(0.0f), *dy));
    }
    return;
  }
  if (what == "move") {
    const std::optional<float> x = call.args.decimal(2);
    const std::optional<float> y = call.args.decimal(3);
    if (!x || !y) {
      call.reply("usage: mouse move <x> <y>");
    } else if ((injection = injectionOf(call)) != nullptr) {
      call.reply(injection->mouseMove(windowOf(call), {*x, *y}));
    }
    return;
  }
  // Any other word 1 is taken as a button name; whether it is a real button is left to
  // mouseButton.
  const PressWords words = pressWords(call.args);
  if (what.empty() || !words.valid) {
    call.reply(
        "usage: mouse move <x> <y> | mouse <left|middle|right|x1|x2> [down|up|tap] [frames] | mouse wheel <dy> [dx]");
    return;
  }
  if (!words.refusal.empty()) {
    call.reply(words.refusal);
    return;
  }
  if ((injection = injectionOf(call)) != nullptr) {
    call.reply(injection->mouseButton(windowOf(call), what, words.press, words.frames));
  }
}

// The pad-shaped host gamepad: "make" picks the controller kind, "axis" sets an axis to an
// integer, and any other word is a button with a press kind.
void gamepad(const Call& call) {
  const std::string_view what = call.args.word(1);
  psx::input::InputInjection* injection = nullptr;
  if (what == "make") {
    if ((injection = injectionOf(call)) != nullptr) call.reply(injection->gamepadMake(call.args.word(2)));
    return;
  }
  if (what == "axis") {
    // The axis value is word 3; word 2 names the axis and is passed on unchecked.
    const std::optional<std::int32_t> value = call.args.integer(3);
    if (!value) {
      call.reply("usage: gamepad axis <name> <value>");
    } else if ((injection = injectionOf(call)) != nullptr) {
      call.reply(injection->gamepadAxis(call.args.word(2), *value));
    }
    return;
  }
  const PressWords words = pressWords(call.args);
  if (what.empty() || !words.valid) {
    call.reply(
        "usage: gamepad <button> [down|up|tap] [frames] | gamepad axis <name> <value> | gamepad make "
        "<xbox|playstation|nintendo|generic>");
    return;
  }
  if (!words.refusal.empty()) {
    call.reply(words.refusal);
    return;
  }
  if ((injection = injectionOf(call)) != nullptr) {
    call.reply(injection->gamepadButton(what, words.press, words.frames));
  }
}

// All words are parsed up front. Finger, x and y must be numbers, and the action must be move or
// one of the three press kinds.
void touch(const Call& call) {
  const std::optional<std::int32_t> finger = call.args.integer(1);
  const std::string_view action = call.args.word(2);
  const std::optional<float> x = call.args.decimal(3);
  const std::optional<float> y = call.args.decimal(4);
  const bool placed = finger && x && y;
  std::optional<InjectedPress> press;
  if (action == "down") press = InjectedPress::down;
  if (action == "up") press = InjectedPress::up;
  if (action == "tap") press = InjectedPress::tap;
  if (!placed || (action != "move" && !press)) {
    call.reply("usage: touch <finger> <down|move|up|tap> <x> <y> [frames]");
    return;
  }
  // The count is word 5, default 6.
  const std::variant<std::uint32_t, std::string> frames = tapCountWord(call.args, 5, 6);
  // A move takes no count, so a bad word 5 is refused only for down, up and tap.
  if (action != "move" && std::holds_alternative<std::string>(frames)) {
    call.reply(std::get<std::string>(frames));
    return;
  }
  psx::input::InputInjection* injection = injectionOf(call);
  if (injection == nullptr) return;
  if (action == "move") {
    call.reply(injection->touchMove(windowOf(call), *finger, {*x, *y}));
    return;
  }
  // press is set here, since a move returned above and any other action without a kind was refused
  // as usage.
  call.reply(injection->touch(windowOf(call), *finger, *press, {*x, *y}, std::get<std::uint32_t>(frames)));
}

// --- Video, pictures, VRAM. ---

void renderPath(const Call& call) {
  // A reference to the core's own field, so an assignment switches the renderer that is running.
  psx::present::RenderPath& live = call.core.renderPath;
  const std::string_view word = call.args.word(1);
  if (!word.empty()) {
    if (equalsIgnoringCase(word, "record")) {
      live = psx::present::RenderPath::record;
    } else if (equalsIgnoringCase(word, "device")) {
      live = psx::present::RenderPath::device;
    } else {
      // An unknown word leaves the path as it was; both this refusal and the current path below
      // are replied.
      call.reply(fmt::format("renderpath: '{}' is not a path; valid: record | device", word));
    }
  }
  // Replied in every case, so a bare "renderpath" just reports the path in use.
  call.reply(fmt::format("render path = {}", renderPathName(live)));
}

void latchGpuFault(const Call& call) {
  psx::render::RenderDevice* device = call.commands.services().renderDevice;
  if (device == nullptr) {
    notBuilt(call, "the render device");
    return;
  }
  // Latches the device's fault state as a GPU fault, with the control channel given as its source.
  device->latchFault(psx::render::FaultCause::gpu_fault, "control channel", "latched through the control channel");
  call.reply("the presentation device is latched off; the session ends at its next step");
}

// Sets the internal resolution scale in the user settings; 0 means automatic.
void setInternalResolution(const Call& call) {
  const std::optional<std::uint32_t> value = call.args.number(1);
  if (!value) {
    call.reply("setires <0..4> (0 = auto)");
    return;
  }
  Mods* mods = call.commands.services().mods;
  if (mods == nullptr) {
    notBuilt(call, "the user settings");
    return;
  }
  // The range is checked only once the settings exist, so the refusal can quote the value that
  // stays.
  if (*value > 4) {
    call.reply(fmt::format("refused: internal resolution {} is not from 0 to 4; it stays {}", *value, mods->ires));
    return;
  }
  mods->ires = *value;
  call.reply(fmt::format("mods.ires = {}", *value));
}

// Suffix for a reply whose file could not be written.
std::string_view failedMark(bool written) { return written ? "" : " FAILED"; }

// The path is checked before the presenter, so a refused path is reported even in a build without
// one.
void shot(const Call& call) {
  const std::optional<VerbPath> path = writePathOr(call, 1, "scratch/screenshots/dbg.png");
  if (!path) return;
  const psx::platform::Watchdog::HostWork work("writing a picture");
  psx::present::DisplayPresenter* presenter = call.commands.services().presenter;
  if (presenter == nullptr) {
    notBuilt(call, "the display presenter");
    return;
  }
  const bool written = presenter->shot(path->destination());
  // guest_scan is the height of the rectangle the presenter last showed.
  call.reply(fmt::format("shot -> {}{} [render path = {}] guest_scan={}", path->shown(), failedMark(written),
                         renderPathName(call.core.renderPath), presenter->presentedRect().height));
}

psx::render::RenderState* renderStateOf(const Call& call) {
  psx::render::RenderState* state = call.commands.services().renderState;
  if (state == nullptr) notBuilt(call, "the render state");
  return state;
}

// Writes the render state's own picture; the default name differs from shot's so the two do not
// overwrite each other.
void deviceShot(const Call& call) {
  const std::optional<VerbPath> path = writePathOr(call, 1, "scratch/screenshots/dbg_vk.png");
  if (!path) return;
  const psx::platform::Watchdog::HostWork work("writing a picture");
  psx::render::RenderState* state = renderStateOf(call);
  if (state == nullptr) return;
  call.reply(fmt::format("vkshot -> {}{}", path->shown(), failedMark(state->shot(path->destination()))));
}

void presentShot(const Call& call) {
  const std::optional<VerbPath> path = writePathOr(call, 1, "scratch/screenshots/dbg_present.png");
  if (!path) return;
  const psx::platform::Watchdog::HostWork work("writing a picture");
  psx::render::RenderState* state = renderStateOf(call);
  if (state == nullptr) return;
  call.reply(fmt::format("pshot -> {}{}", path->shown(), failedMark(state->presentShot(path->destination()))));
}

// Arms the render state to write the next N presented pictures as numbered files in one directory.
// Every check runs before arming, so a refusal leaves nothing pending.
void presentSequence(const Call& call) {
  const std::uint32_t count = call.args.number(1).value_or(0);
  // 0, or a word that is not a number, is taken as a usage error.
  if (count == 0) {
    call.reply("preseq <N> [dir]");
    return;
  }
  if (count > kPreseqMaxPictures) {
    call.reply(fmt::format("preseq: {} pictures is more than the limit of {}", count, kPreseqMaxPictures));
    return;
  }
  // The default directory is used only when word 2 is absent.
  std::string shown(call.args.count() > 2 ? call.args.word(2) : "scratch/screenshots/preseq");
  while (shown.size() > 1 && shown.back() == '/') shown.pop_back();  // a directory may be written with its slash
  // Before the directory is opened, which makes it: a refused name leaves nothing behind.
  if (shown.size() > psx::render::RenderState::kPreseqDirMax) {
    call.reply(fmt::format("preseq: the directory name is {} characters, more than the limit of {}; nothing armed",
                           shown.size(), psx::render::RenderState::kPreseqDirMax));
    return;
  }
  if (std::optional<std::string> refusal = refuseVerbPath(call.caller, shown)) {
    call.reply(*refusal);
    return;
  }
  psx::render::RenderState* state = renderStateOf(call);
  if (state == nullptr) return;
  // Written at later presents into the directory held now, whatever its name then leads to.
  std::variant<VerbPath::Directory, std::string> directory = VerbPath::openDirectory(call.caller, shown);
  if (auto* refusal = std::get_if<std::string>(&directory)) {
    call.reply(*refusal);
    return;
  }
  // Every numbered name is checked now, so a held file among them arms nothing.
  const psx::platform::HeldFiles& held = call.commands.services().heldFiles;
  // A missing held-files source counts as no files held.
  const std::vector<psx::platform::HeldFile> files = held ? held() : std::vector<psx::platform::HeldFile>{};
  const VerbPath::Directory& opened = std::get<VerbPath::Directory>(directory);
  // Each numbered name p0000, p0001 and so on up to count-1 is checked against the write rules;
  // the refusal is led by the words before word 2.
  for (std::uint32_t n = 0; n < count; ++n) {
    const psx::platform::Destination to = psx::render::RenderState::preseqPicture(opened, shown, n);
    if (std::optional<std::string> refusal = psx::platform::Fs::refuseWrite(verbWords(call, 2), to, files)) {
      call.reply(*refusal);
      return;
    }
  }
  // The opened directory is moved into the render state, which writes into it at later presents;
  // the held-files source goes with it for the writes that come later.
  if (!state->preseqArm(count, std::get<VerbPath::Directory>(std::move(directory)), shown, held)) {
    call.reply(fmt::format("preseq FAILED: {} cannot hold the pictures; nothing armed", shown));
    return;
  }
  // The reply shows the name pattern in printf form; the files are PPM pictures.
  call.reply(fmt::format("preseq armed: next {} presents -> {}/p%04d.ppm", count, shown));
}

// Writes a rectangle of VRAM as a picture; with no numbers given it covers all of VRAM.
void vramRegion(const Call& call) {
  if (call.args.count() < 2) {
    call.reply("usage: vram <path> [x y w h] (VRAM is 1024x512)");
    return;
  }
  const std::optional<VerbPath> path = writePathOr(call, 1, "");
  if (!path) return;
  const psx::platform::Watchdog::HostWork work("writing a picture");
  // A coordinate that is not a number becomes 0.
  const std::uint32_t x = call.args.number(2).value_or(0), y = call.args.number(3).value_or(0);
  const std::uint32_t w = call.args.number(4).value_or(psx::gpu::kVramWidth);
  const std::uint32_t h = call.args.number(5).value_or(psx::gpu::kVramHeight);
  // Typed numbers are unsigned; the clamp to VRAM works on their 32-bit signed views,
  // so anything beyond VRAM's size is cut to it first.
  const auto side = [](std::uint32_t v) { return static_cast<std::int32_t>(std::min<std::uint32_t>(v, 2048)); };
  const bool written =
      psx::render::vramRegion(call.core.gpuDevice(), path->destination(), {side(x), side(y), side(w), side(h)});
  // The reply shows the numbers as typed, not as clamped.
  call.reply(fmt::format("vram ({},{} {}x{}) -> {}{}", x, y, w, h, path->shown(), failedMark(written)));
}

// Dumps VRAM to the file as raw data, with no picture format.
void vramRaw(const Call& call) {
  if (call.args.count() < 2) {
    call.reply("usage: vramraw <path>");
    return;
  }
  const std::optional<VerbPath> path = writePathOr(call, 1, "");
  if (!path) return;
  const psx::platform::Watchdog::HostWork work("writing a dump");
  call.reply(fmt::format("vramraw -> {}{}", path->shown(),
                         failedMark(psx::render::vramRaw(call.core.gpuDevice(), path->destination()))));
}

// Reads up to 64 VRAM words from a point and replies them in hex. x and y wrap by VRAM's size, so
// x=1030 reads from column 6, while the reply still shows 1030.
void vramPixels(const Call& call) {
  const std::uint32_t x = call.args.number(1).value_or(0), y = call.args.number(2).value_or(0);
  // The count defaults to 1 and is cut to the array's size; a typed 0 reads nothing and replies
  // the header alone.
  const std::uint32_t count = std::min<std::uint32_t>(call.args.number(3).value_or(1), kVkpixMaxWords);
  std::array<std::uint16_t, kVkpixMaxWords> words{};
  const psx::render::VramPoint at{static_cast<std::int32_t>(x % psx::gpu::kVramWidth),
                                  static_cast<std::int32_t>(y % psx::gpu::kVramHeight)};
  // Only the first count slots of the array are filled and printed.
  psx::render::vramWords(call.core.gpuDevice(), at, std::span(words).first(count));
  std::string line = fmt::format("vkpix ({},{} x{}):", x, y, count);
  for (std::uint32_t i = 0; i < count; ++i) line += fmt::format(" {:04X}", words[i]);
  call.reply(line);
}

// --- Audio. ---

void spuWav(const Call& call) {
  if (call.args.count() < 2) {
    call.reply("usage: wav <path>");
    return;
  }
  const std::optional<VerbPath> path = writePathOr(call, 1, "");
  if (!path) return;
  psx::audio::SpuAudio* audio = call.commands.services().spuAudio;
  if (audio == nullptr) {
    notBuilt(call, "SPU audio");
    return;
  }
  audio->wavReopen(path->destination());
  call.reply(audio->wavIsOpen() ? fmt::format("wav -> {}", path->shown())
                                : fmt::format("wav: cannot open {}", path->shown()));
}

// Saves the SPU's device state to a file, then reports the level statistics of the last audio
// field. All three SPU services must be present.
void spuState(const Call& call) {
  if (call.args.count() < 2) {
    call.reply("usage: spu <path>");
    return;
  }
  const std::optional<VerbPath> path = writePathOr(call, 1, "");
  if (!path) return;
  const psx::platform::Watchdog::HostWork work("writing a dump");
  const MachineServices& services = call.commands.services();
  if (services.spu == nullptr || services.spuMachine == nullptr || services.spuAudio == nullptr) {
    notBuilt(call, "the SPU");
    return;
  }
  psx::state::ChipDeviceState state;
  std::string error;
  // The state is built in memory first, so a failed save writes no file.
  if (!state.saveSpu(*services.spu, *services.spuMachine, error)) {
    call.reply(fmt::format("spu REFUSED: {}", error));
    return;
  }
  const std::span<const std::uint8_t> bytes = state.bytes();
  if (!psx::platform::Fs::writeFile(path->destination(), bytes.data(), bytes.size(), error)) {
    call.reply(fmt::format("spu REFUSED: {}", error));
    return;
  }
  const psx::audio::FieldAudioStats& last = services.spuAudio->lastField();
  call.reply(fmt::format("spu -> {} bytes={} samples={} nonzero={} peak={}", path->shown(), bytes.size(), last.frames,
                         last.nonZero, last.peak));
}

// Decodes an XA audio channel straight from the open disc into a WAV file, away from the running
// CD drive. A usage error and a missing disc are replied before the path is checked.
void xaDump(const Call& call) {
  const std::optional<std::uint32_t> channel = call.args.number(1);
  const std::optional<std::uint32_t> lba = call.args.number(2);
  // At least four words, so the path word is present.
  if (!channel || !lba || call.args.count() < 4) {
    call.reply("usage: xadump <channel> <lba> <path> [seconds]");
    return;
  }
  psx::cd::Disc* disc = call.commands.services().disc;
  if (disc == nullptr || !disc->isOpen()) {
    call.reply("xadump: no disc is open");
    return;
  }
  const std::optional<VerbPath> path = writePathOr(call, 3, "");
  if (!path) return;
  std::uint32_t seconds = call.args.number(4).value_or(0);
  // 0, or a word that is not a number, means three seconds.
  if (seconds == 0) seconds = 3;
  if (seconds > kMaxXaSeconds) {
    call.reply(fmt::format("xadump: {} seconds is more than the limit of {}", seconds, kMaxXaSeconds));
    return;
  }
  // The budget counts stereo frames: seconds times the XA output rate.
  const std::uint64_t budget = std::uint64_t{seconds} * psx::audio::XaStream::kOutputRate;
  const std::uint64_t sectors = disc->sectorCount();
  psx::audio::XaStream stream;
  stream.setSectorReader(
      [disc](std::uint32_t sector, std::uint8_t* out, std::size_t length) { return disc->readRaw(sector, out, length); });
  // The stream may read as far as the disc's last sector, clamped to 32 bits, or 0 on an empty
  // disc.
  stream.play(static_cast<std::uint8_t>(*channel), *lba,
              static_cast<std::uint32_t>(sectors > 0 ? std::min<std::uint64_t>(sectors - 1, 0xFFFFFFFFu) : 0), false);
  std::vector<std::int16_t> frames;
  // Two samples per stereo frame.
  frames.reserve(budget * 2);
  // Stops early once the stream goes inactive, so the file can be shorter than asked.
  for (std::uint64_t i = 0; i < budget && stream.isActive(); ++i) {
    std::int32_t sample[2] = {0, 0};
    stream.pullSample(sample);
    frames.push_back(static_cast<std::int16_t>(sample[0]));
    frames.push_back(static_cast<std::int16_t>(sample[1]));
  }
  // The WAV is built only after decoding ends; the host-work scope below covers just the write.
  const std::vector<std::uint8_t> bytes = wavFile(frames, psx::audio::XaStream::kOutputRate);
  const psx::platform::Watchdog::HostWork work("writing a dump");
  std::string error;
  if (!psx::platform::Fs::writeFile(path->destination(), bytes.data(), bytes.size(), error)) {
    call.reply(fmt::format("xadump: cannot write {}: {}", path->shown(), error));
    return;
  }
  // The reply counts stereo frames, so half the samples collected.
  call.reply(fmt::format("xadump -> {} ({} frames @ {} Hz)", path->shown(), frames.size() / 2,
                         psx::audio::XaStream::kOutputRate));
}

// --- Settings, ledgers, states, session, menu. ---

void debugChannels(const Call& call) {
  // The rest of the line becomes the channel list, passed both to the logger and to the config's
  // note of runtime channels. An empty list is shown as "(none)".
  const std::string list(call.args.rest(1));
  ostrel::enable_channels(list);
  psx::config::note_runtime_debug_channels(list);
  call.reply(fmt::format("debug channels = {}", list.empty() ? "(none)" : list));
}

// Replies every line of the cvar report, one reply per line.
void cvars(const Call& call) {
  for (const std::string& line : psx::config::cvar_report_lines(true)) call.reply(line);
}

// Settings read once when the process or the session starts: a run-time value would
// change nothing until the next run, so it is refused rather than answered "ok".
constexpr std::array<std::string_view, 23> kReadAtStart{
    "VARNELT_NOAUDIO",          "VARNELT_DEBUG_SERVER",   "VARNELT_LOAD_STATE",
    "VARNELT_PAD_RECORD",       "VARNELT_PAD_REPLAY",     "VARNELT_PAD_RESUME",
    "VARNELT_WATCHDOG",         "VARNELT_SPIN_TICKS",     "VARNELT_SPIN_RUNS",
    "VARNELT_WATCHDOG_BOOT",    "VARNELT_NATIVE_FRAMES",  "VARNELT_ASSET_DIR",
    "VARNELT_SHOW_WINDOW",      "VARNELT_SETTINGS",       "VARNELT_RENDER_PATH",
    "VARNELT_REACH_REPORT",     "VARNELT_CARD",           "VARNELT_PICKER_TITLES",
    "VARNELT_NOPACE",           "VARNELT_REPL",           "VARNELT_OVERRIDE_DIFF",
    "VARNELT_DYNAREC_FALLBACK_BLOCK_LIMIT", "VARNELT_MEMCENSUS_OUT",
};

// The title options the Game copies into Mods; a change reaches the copies at once.
constexpr std::array<std::string_view, 8> kTitleOptions{
    "aspect", "widescreen", "ires", "fps60", "depth", "picker_selected_share", "picker_slant", "picker_width_response",
};

// Exact, case-sensitive match against a fixed list.
bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Sets a named setting for this run, or clears it when no value follows. Refusals are checked in
// order: text settings from the server, settings read only at start, and for fps60 a title that
// cannot show in-between frames.
void cvar(const Call& call) {
  const std::string_view name = call.args.word(1);
  const std::string_view value = call.args.rest(2);
  if (name.empty()) {
    call.reply("cvar <VARNELT_NAME> <value> sets it for this run; `cvar <name>` clears it");
    return;
  }
  // Only the server caller is barred from string-typed settings; the console may set them.
  if (call.caller == Caller::server) {
    // Text settings name files and directories; another program may not point them.
    if (dynamic_cast<ostrel::cvar::Var<std::string>*>(ostrel::cvar::find(name)) != nullptr) {
      call.reply(fmt::format("cvar {} refused: text settings name files; set it from the console", name));
      return;
    }
  }
  // Any name that starts with VARNELT_OVERRIDE_DIFF is refused too, not only the exact name in the
  // list.
  if (listed(kReadAtStart, name) || name.starts_with("VARNELT_OVERRIDE_DIFF")) {
    if (equalsIgnoringCase(name, "VARNELT_RENDER_PATH")) {
      call.reply(fmt::format("cvar {} refused: read at start; `renderpath {}` switches the running renderer", name,
                             value));
    } else {
      call.reply(fmt::format("cvar {} refused: read once at start; set it in the environment for the next run", name));
    }
    return;
  }
  // The settings object may be absent; then a title option is set but no copy is reloaded.
  Mods* mods = call.commands.services().mods;
  const bool titleOption = listed(kTitleOptions, name);
  if (value.empty()) {
    const bool ok = psx::config::clear_runtime(name);
    // A cleared title option reloads the copies only when the clear succeeded.
    if (ok && titleOption && mods != nullptr) mods->reload();
    call.reply(fmt::format("cvar {} cleared -> {}", name, ok ? "ok" : "REJECTED"));
    return;
  }
  const bool ok = psx::config::set_runtime(name, value);
  if (ok && titleOption && mods != nullptr) {
    mods->reload();
    // After the reload, fps60 is undone if it came out set on a title whose settings show no
    // interpolation; the runtime value is cleared and the reply says it was rejected.
    if (name == "fps60" && !mods->interpolates && psx::config::title_options().fps60) {
      psx::config::clear_runtime(name);
      call.reply(fmt::format("cvar {} = {} -> REJECTED: this title has no in-between frames", name, value));
      return;
    }
  }
  call.reply(fmt::format("cvar {} = {} -> {}", name, value, ok ? "ok" : "REJECTED"));
}

// Replies the dynarec executor's counter ledger one line at a time.
void guestLedger(const Call& call) {
  for (const std::string& line : psx::cpu::ledgerLines(call.core.dynarecExecutor().counters())) call.reply(line);
}

// "owners write" first flushes the journal and stops on a refusal. Otherwise word 1 is how many
// entries to describe, default 20.
void owners(const Call& call) {
  psx::present::OwnerJournal* journal = call.commands.services().ownerJournal;
  if (journal == nullptr) {
    notBuilt(call, "the owner journal");
    return;
  }
  std::uint64_t limit = 20;
  if (call.args.word(1) == "write") {
    if (std::optional<std::string> refusal = journal->flush(call.core)) {
      call.reply(*refusal);
      return;
    }
  } else {
    limit = call.args.number(1).value_or(20);
  }
  replyLines(journal->describe(limit), call.reply);
}

// Saves or loads the whole machine. Save paths follow the write rules; load paths are opened for
// reading under the load-state rule.
void state(const Call& call) {
  const std::string_view action = call.args.word(1);
  if ((action != "save" && action != "load") || call.args.count() < 3) {
    call.reply("usage: state save <path> | state load <path>");
    return;
  }
  std::optional<VerbPath> path;
  if (action == "save") {
    path = writePathOr(call, 2, "");
  } else {
    std::variant<VerbPath, std::string> read = VerbPath::open(call.caller, call.args.word(2), PathUse::loadState);
    if (auto* refusal = std::get_if<std::string>(&read)) {
      call.reply(*refusal);
    } else {
      path = std::move(std::get<VerbPath>(read));
    }
  }
  if (!path) return;
  const MachineServices& services = call.commands.services();
  // A build without a state-machine factory cannot save or load.
  if (!services.stateMachine) {
    call.reply(fmt::format("state {} REFUSED: this machine has no save states", action));
    return;
  }
  // A fresh state machine is made for each call from the factory.
  psx::state::StateMachine machine = services.stateMachine();
  std::string error;
  std::optional<psx::state::StateOutcome> loaded;
  // A load succeeds exactly when an outcome comes back; errors arrive through the error string.
  if (action == "load") loaded = psx::state::loadFromFile(machine, path->target(), error);
  const bool done = action == "save" ? psx::state::saveToFile(machine, path->destination(), error) : loaded.has_value();
  if (done) {
    std::string reply = fmt::format("state {} {}", action == "save" ? "saved" : "loaded", path->shown());
    // Only a load that replaced the player's memory card names the backup file.
    if (loaded && !loaded->cardBackup.empty()) {
      reply += fmt::format("; the player's previous memory card is kept in {}", loaded->cardBackup);
    }
    if (loaded) {
      for (const std::string& warning : loaded->warnings) reply += "; warning: " + warning;
    }
    call.reply(reply);
  } else {
    // The error is worded through the path, so the reply names the file as the caller gave it.
    call.reply(fmt::format("state {} REFUSED: {}", action, path->tell(error)));
  }
}

// Only "session return" is accepted; a missing or refusing request hook is replied as a refusal.
void session(const Call& call) {
  if (call.args.word(1) != "return") {
    call.reply("usage: session return");
    return;
  }
  const std::function<bool()>& request = call.commands.services().requestReturn;
  if (!request || !request()) {
    call.reply("session return REFUSED: this product has no title selector");
    return;
  }
  call.reply("session return requested");
}

// Three separate replies tell apart no overlay, an overlay with no menu document, and a menu
// dumped to the log.
void menu(const Call& call) {
  const psx::ui::RmlOverlay* overlay = call.commands.services().overlay;
  if (overlay == nullptr || !overlay->up()) {
    call.reply("menu: overlay NOT initialised");
    return;
  }
  if (overlay->menu() == nullptr) {
    call.reply("menu: overlay is up but has NO DOCUMENT (check VARNELT_ASSET_DIR)");
    return;
  }
  overlay->dumpMenu();
  call.reply(fmt::format("menu dumped to the log ({})", overlay->visible() ? "shown" : "hidden"));
}

}  // namespace psx::debug::verbs

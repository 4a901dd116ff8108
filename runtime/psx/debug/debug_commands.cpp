/*
 * Holds the table of debug verbs and routes a parsed command line through it. Each row gives a
 * verb's name, usage, help text, handler and a flag for verbs that need no machine. run looks up
 * the first word and calls the handler with a Call that bundles the core, arguments, sink, this
 * object and caller. A word the table lacks goes to the runtime's debug menu, whose text output is
 * split into reply lines. help prints the caller's extras, then the table, then the menu verbs,
 * all in one column layout.
 */
#include "runtime/psx/debug/debug_commands.h"

#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/psx/core/core.h"
#include "runtime/psx/debug/verbs.h"
#include "runtime/psx/game/debug_menu.h"
#include "runtime/psx/game/game_runtime.h"

namespace psx::debug {
namespace {

using Row = DebugCommands::VerbRow;

// Row order is help order, and findVerb returns the first row whose name matches, so a later row
// with the same name never runs. The count must equal the number of rows listed. The last field is
// true for verbs that need no machine, which keeps them on the main core under panel focus.
constexpr std::array<Row, 46> kVerbs{{
    {"r", "r <hex> [n]", "read n bytes of guest RAM (default 16, at most 256)", verbs::readBytes, false},
    {"rw", "rw <hex> [n]", "read n words of guest RAM (default 8)", verbs::readWords, false},
    {"w8", "w8 <addr> <val>", "write a guest byte", verbs::writeMemory<1u>, false},
    {"w16", "w16 <addr> <val>", "write a guest halfword", verbs::writeMemory<2u>, false},
    {"w32", "w32 <addr> <val>", "write a guest word", verbs::writeMemory<4u>, false},
    {"call", "call <addr> [a0..a3]", "call a guest function now; reports v0/v1", verbs::callGuest, false},
    {"regs", "regs", "the guest registers", verbs::registers, false},
    {"watch", "watch <lo> <hi>", "log every guest store into [lo, hi)", verbs::watch, false},
    {"unwatch", "unwatch", "stop the store watch", verbs::unwatch, false},
    {"hits", "hits", "store-watch hits so far", verbs::watchHits, false},
    {"press", "press <button> [p2]",
     "hold a pad button (up/down/left/right/x/o/t/sq/start/select/l1..r3) on the virtual gamepad (p2: port 2)",
     verbs::press, true},
    {"release", "release <button> [p2]", "let go of a pad button on the virtual gamepad (p2: port 2)", verbs::release,
     true},
    {"hold", "hold <hex> [p2]", "the virtual gamepad's buttons as an active-low pad mask (p2: port 2)", verbs::hold,
     true},
    {"tap", "tap <button> [frames] [p2]",
     "a pad button on the virtual gamepad for n pad frames (default 4; p2: port 2)", verbs::tap, true},
    {"padrec", "padrec [save <path> [frames]]", "frames captured / cut the live session into a replay",
     verbs::padRecording, true},
    {"debug", "debug <channels>", "enable these log channels (replaces the set)", verbs::debugChannels, true},
    {"cvars", "cvars", "every knob with its value and layer, then the environment audit", verbs::cvars, true},
    {"cvar", "cvar <name> [value]", "set a knob for this run; bare clears it", verbs::cvar, true},
    {"guest", "guest", "the executor's counters now", verbs::guestLedger, false},
    {"owners", "owners [n|write]", "the owner journal: draws with no owner, held intervals", verbs::owners, false},
    {"renderpath", "renderpath [record|device]", "switch the live render path; bare prints it", verbs::renderPath,
     true},
    {"gpufault", "gpufault",
     "latch the presentation device off as a failed submit does; the player's notice and exit follow",
     verbs::latchGpuFault, true},
    {"setires", "setires <0..4>", "live internal resolution (0 = auto)", verbs::setInternalResolution, true},
    {"shot", "shot [path]", "the displayed picture: the record image, or the device's VRAM", verbs::shot, false},
    {"vkshot", "vkshot [path]", "the device's capture of the displayed picture", verbs::deviceShot, true},
    {"pshot", "pshot [path]", "the present image the player sees", verbs::presentShot, true},
    {"preseq", "preseq <N> [dir]", "dump the next N presented frames, interpolated ones included",
     verbs::presentSequence, false},
    {"vram", "vram <path> [x y w h]", "a VRAM region (default all of it)", verbs::vramRegion, false},
    {"vramraw", "vramraw <path>", "raw 16-bit VRAM", verbs::vramRaw, false},
    {"vkpix", "vkpix <x> <y> [n]", "raw VRAM words at x,y", verbs::vramPixels, false},
    {"dumpram", "dumpram [path]", "main RAM to path and the scratchpad to path.spad", verbs::dumpRam, false},
    {"wav", "wav <path>", "record SPU output to a WAV", verbs::spuWav, false},
    {"spu", "spu <path>", "Chip SPU state section to path; the reply has the last field's mix", verbs::spuState,
     false},
    {"xadump", "xadump <channel> <lba> <path> [seconds]",
     "play an XA channel of file 1 off the disc to a 44.1 kHz WAV", verbs::xaDump, false},
    {"scene", "scene", "the classified display list of the last ordering table", verbs::scene, false},
    {"disp", "disp", "the scanned-out VRAM rect and the draw area origin", verbs::display, false},
    {"otattr", "otattr [addr|packets|trace A|watch A L|who A [L]]", "who submitted this frame's packets",
     verbs::otAttribution, false},
    {"otwhere", "otwhere <packet> <ot-base> [entries]", "a packet's bucket in the last ordering table", verbs::otWhere,
     false},
    {"state", "state save|load <path>", "the whole machine, refused on any mismatch", verbs::state, false},
    {"session", "session return", "end this session and show the title selector", verbs::session, true},
    {"menu", "menu", "every overlay row with its live value, to the log", verbs::menu, true},
    {"key", "key <name|scancode> [down|up|tap] [frames]",
     "a keyboard key as SDL events (tap holds 6 input turns); a name with a space by number (224 Left Ctrl); hold a "
     "modifier down for a chord",
     verbs::key, true},
    {"text", "text <utf8>", "typed text as an SDL text-input event", verbs::text, true},
    {"mouse", "mouse move <x> <y> | <button> [down|up|tap] [frames] | wheel <dy> [dx]",
     "the mouse as SDL events, in window coordinates", verbs::mouse, true},
    {"gamepad", "gamepad <button> [down|up|tap] [frames] | axis <name> <value> | make <xbox|playstation|nintendo|generic>",
     "an SDL virtual gamepad, attached on first use, of a make SDL types by its USB ids", verbs::gamepad, true},
    {"touch", "touch <finger> <down|move|up|tap> <x> <y> [frames]",
     "a finger as SDL touch events, in window coordinates", verbs::touch, true},
}};

// A linear scan over the table for an exact name; nullptr when nothing matches, including an empty
// first word.
const Row* findVerb(std::string_view name) {
  for (const Row& row : kVerbs) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// Usage is left-aligned in 40 columns after two spaces. A longer usage string is not cut; it
// pushes its description further right.
void helpLine(std::string_view usage, std::string_view description, const ReplySink& reply) {
  reply(fmt::format("  {:<40} {}", usage, description));
}

}  // namespace

bool DebugCommands::run(Core& core, const CommandArgs& args, const ReplySink& reply, Caller caller) {
  // Table verbs win over debug-menu verbs of the same name.
  if (const Row* row = findVerb(args.word(0))) {
    row->handler(Call{core, args, reply, *this, caller});
    return true;
  }
  std::string out;
  // The menu decides whether the line was handled, and its output is replied even when it was not.
  const bool handled = core.runtime().debugMenu().run(core, args, out);
  replyLines(out, reply);
  return handled;
}

bool DebugCommands::reachesMachine(std::string_view verb) {
  const Row* row = findVerb(verb);
  // Words missing from the table, menu verbs included, count as reaching a machine. Only rows
  // flagged needsNoMachine do not, so "r" follows panel focus while "cvars" stays on the main
  // core.
  return row == nullptr || !row->needsNoMachine;
}

void DebugCommands::help(Core& core, std::span<const VerbUsage> extras, const ReplySink& reply) {
  for (const VerbUsage& extra : extras) helpLine(extra.usage, extra.description, reply);
  for (const Row& row : kVerbs) helpLine(row.usage, row.description, reply);
  for (const psx::game::DebugVerb& verb : core.runtime().debugMenu().verbs()) {
    helpLine(psx::game::TitleDebugMenu::usage(verb), verb.help, reply);
  }
}

std::span<const DebugCommands::VerbRow> DebugCommands::verbs() { return kVerbs; }

void replyLines(std::string_view text, const ReplySink& reply) {
  // Each newline-separated piece becomes one reply, and a trailing newline adds no empty line. For
  // example, "a\nb\n" gives "a", then "b", and stops on the empty rest; "a\n\nb" gives "a", "" and
  // "b".
  while (!text.empty()) {
    const std::size_t cut = text.find('\n');
    reply(text.substr(0, cut));
    // With no newline left, the remainder was the last line and has already been sent.
    if (cut == std::string_view::npos) return;
    text.remove_prefix(cut + 1);
  }
}

}  // namespace psx::debug

// The handlers of the debug command table, by family, and the routines they share.
// Private to the command table: nothing outside runtime/psx/debug includes this.
#pragma once

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/psx/debug/debug_commands.h"

namespace psx::debug::verbs {

using Call = DebugCommands::Call;

// Word i when the line has it, else the fallback; then held to the caller's path
// rule. No value (and the refusal replied) when the path may not be used.
std::optional<VerbPath> pathOr(const Call& call, std::size_t i, std::string_view fallback);
// pathOr for a verb that writes the file there (and beside it, the same name with each
// suffix): refused, replying "<the words before the path> FAILED: <why>", when anything
// but a regular file stands at a name or a name is a file this run holds.
std::optional<VerbPath> writePathOr(const Call& call, std::size_t i, std::string_view fallback,
                                    std::initializer_list<std::string_view> suffixes = {});
// The line's words before word i ("state save"), which name the verb in a refusal.
std::string verbWords(const Call& call, std::size_t i);
// Runs a stdio writer on the call's machine and replies its text line by line.
void replyView(const Call& call, const std::function<void(std::FILE*)>& writer);
// The reply of a verb whose machine member this build does not have.
void notBuilt(const Call& call, std::string_view what);

// Memory, registers, guest calls, store watches.
void readBytes(const Call& call);
void readWords(const Call& call);
template <unsigned Width>
void writeMemory(const Call& call);
void callGuest(const Call& call);
void registers(const Call& call);
void watch(const Call& call);
void unwatch(const Call& call);
void watchHits(const Call& call);
void dumpRam(const Call& call);

// Pad and host input.
void press(const Call& call);
void release(const Call& call);
void hold(const Call& call);
void tap(const Call& call);
void padRecording(const Call& call);
void key(const Call& call);
void text(const Call& call);
void mouse(const Call& call);
void gamepad(const Call& call);
void touch(const Call& call);

// Video, pictures, VRAM, ordering tables.
void renderPath(const Call& call);
void latchGpuFault(const Call& call);
void setInternalResolution(const Call& call);
void shot(const Call& call);
void deviceShot(const Call& call);
void presentShot(const Call& call);
void presentSequence(const Call& call);
void vramRegion(const Call& call);
void vramRaw(const Call& call);
void vramPixels(const Call& call);
void scene(const Call& call);
void display(const Call& call);
void otAttribution(const Call& call);
void otWhere(const Call& call);

// Audio.
void spuWav(const Call& call);
void spuState(const Call& call);
void xaDump(const Call& call);

// Settings, ledgers, states, session, menu.
void debugChannels(const Call& call);
void cvars(const Call& call);
void cvar(const Call& call);
void guestLedger(const Call& call);
void owners(const Call& call);
void state(const Call& call);
void session(const Call& call);
void menu(const Call& call);

extern template void writeMemory<1u>(const Call&);
extern template void writeMemory<2u>(const Call&);
extern template void writeMemory<4u>(const Call&);

}  // namespace psx::debug::verbs

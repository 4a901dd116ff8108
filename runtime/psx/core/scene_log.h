// The scene dump the Core's GPU list submission logs on the frame the diagnostics
// settings name. Diagnostics (runtime/psx/debug/scene_dump.cpp) define it, so the
// Core includes nothing of theirs.
#pragma once

#include <cstdint>

class Core;

namespace psx::debug {

// Logs the scene dump of the list at head on channel "scene", one line per log line.
void logScene(Core& core, std::uint32_t head);

}  // namespace psx::debug

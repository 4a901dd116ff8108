// Text reports of what the guest asked the GPU to draw: the scene dump classifies
// every command of the last display list node by node, with the host packets placed
// before each node; the display dump gives the display area and the drawing origin.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/psx/core/host_packets.h"
#include "runtime/psx/core/scene_log.h"

class Core;

namespace psx::debug {

// The host packets the last walk placed before the node at a RAM offset, in order.
std::vector<const gpu::HostPackets::Packet*> hostPacketsBefore(const gpu::HostPackets& packets, std::uint32_t offset);

// Runs the writer on an in-memory stream and returns what it wrote; no value when
// no stream could be opened.
std::optional<std::string> captureText(const std::function<void(std::FILE*)>& writer);

// The scene dump of the list whose head the Core kept from its last GPU list submission.
void dumpScene(Core& core, std::FILE* out);
// The same for the list at head.
void dumpSceneAt(Core& core, std::uint32_t head, std::FILE* out);
void dumpDisplay(Core& core, std::FILE* out);

}  // namespace psx::debug

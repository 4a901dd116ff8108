// What passes from the GPU device to its record tap with every port access: where a
// GP0 word came from, and the GPU chip's state right after the access.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "runtime/psx/cpu/noted_place.h"
#include "runtime/psx/gpu/draw_registers.h"

namespace psx::gpu {

// The origin of one GP0 word.
struct Gp0Origin {
  std::uint32_t wordAddress = 0;  // guest address of the word; 0 for a port write
  std::uint32_t nodeAddress = 0;  // display-list node holding the word; 0 outside a list walk
  std::uint32_t writer = 0;       // psx::present::OwnerLedger writer id
  // The precise place noted for a vertex word, with the site of the code that placed it.
  std::optional<psx::cpu::NotedPlace> place;
};

// The command the chip is in the middle of.
enum class ProbeMode : std::uint8_t {
  none = 0,
  polyLine = 1,   // waiting for further points
  quad = 2,       // waiting for the fourth vertex
  cpuToVram = 3,  // GP0 words are pixels
  vramToCpu = 4,  // GPUREAD returns pixels
};

// The chip's state right after one port access. The spans look into the chip and
// stay valid until the next access of any device.
struct DeviceProbe {
  ProbeMode mode = ProbeMode::none;
  std::uint32_t fifoDepth = 0;
  std::uint32_t commandsRun = 0;  // since the census mark
  bool dropped = false;           // a GP0 word was dropped since the census mark
  Gp0DrawRegisters registers;
  std::uint32_t cachedClut = 0xFFFFFFFF;  // depth << 16 | CLUT word
  std::span<const std::uint16_t> clutCache;  // 256 halfwords
  std::span<const std::uint16_t> vram;       // 1024 x 512 halfwords
};

}  // namespace psx::gpu

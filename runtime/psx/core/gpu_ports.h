// The GPU's entry points in the machine's memory map: GP1 writes at the machine's
// emulated time, and DMA channel 2 feeding or reading the Core's GPU device.
#pragma once

#include <cstdint>

#include "runtime/psx/core/guest_types.h"

class Core;

namespace psx::gpu {

// GP1 write at the machine's current emulated time.
void gp1Write(Core& core, std::uint32_t word);
// DMA channel 2 in linked-list mode from head.
void dma2LinkedList(Core& core, std::uint32_t head);
// DMA channel 2 in block or burst mode over span; wordsPerBlock is the block size
// (0 for a burst), toGpu the direction bit (1: RAM to GPU).
void dma2Block(Core& core, GuestSpan span, std::uint32_t wordsPerBlock, bool toGpu);

}  // namespace psx::gpu

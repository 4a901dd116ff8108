// The emulated GPU port set of one machine over the GPU emulation core, and the
// port entry points that take the machine.
#pragma once

#include <cstdint>

#include "runtime/psx/core/guest_types.h"
#include "runtime/psx/frame/cpu_ticks.h"

class Core;

namespace psx::gpu {

// The origin of one GP0 word.
struct Gp0Origin {
  std::uint32_t wordAddress = 0;
  std::uint32_t nodeAddress = 0;
  std::uint32_t writer = 0;  // from psx::present::OwnerLedger::port
  bool placed = false;       // whether a vertex place comes with the word
};

// The current display geometry.
struct DisplayArea {
  bool pal = false;  // GP1 display mode bit 3
};

class GpuDevice {
 public:
  GpuDevice();
  ~GpuDevice();
  GpuDevice(const GpuDevice&) = delete;
  GpuDevice& operator=(const GpuDevice&) = delete;

  std::uint32_t status(psx::frame::CpuTicks now);
  std::uint32_t read();
  void gp0(std::uint32_t word, const Gp0Origin& origin);
  void noteDrawEntry(std::uint64_t displayField);
  DisplayArea displayArea() const;
};

void gp1Write(Core& core, std::uint32_t value);
void dma2LinkedList(Core& core, std::uint32_t madr);
void dma2Block(Core& core, GuestSpan span, std::uint32_t blockWords, bool fromRam);

}  // namespace psx::gpu

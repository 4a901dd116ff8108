// The GPU port entry points of the memory map: GP1 writes and DMA channel 2.
#include "runtime/psx/core/gpu_ports.h"

#include "ostrel/log.h"
#include "runtime/cpu/executable_write.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/core/machine_owner.h"
#include "runtime/psx/frame/timing.h"
#include "runtime/psx/gpu/gpu_device.h"
#include "runtime/psx/present/owner_ledger.h"

namespace psx::gpu {
namespace {

constexpr std::uint32_t kRamMask = 0x1FFFFC;
constexpr std::uint32_t kKseg0 = 0x80000000;
// Writer kind "block-dma" of the owner ledger.
constexpr auto kBlockDmaWriter = static_cast<psx::present::WriterKind>(1);

// Feeds a display list node by node: one header word (count in bits 24-31, link in
// bits 0-23; a link of 0 or 0xFFFFFF ends the list) and its packet words. A Brent
// cycle check keeps a list that links back into itself from walking forever, with
// two addresses and two counters whatever the list's length.
void walkDisplayList(Core& core, GpuDevice& device, std::uint32_t head) {
  std::uint32_t node = head & kRamMask;
  std::uint32_t header = core.mem_r32(node);
  std::uint32_t saved = node;
  std::uint64_t power = 2;
  std::uint64_t steps = 0;
  std::uint64_t visited = 1;
  psx::MachineOwner& owner = core.requireOwner("a display-list transfer");
  for (;;) {
    owner.showIfDue();
    const std::uint32_t count = header >> 24;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t address = (node + 4 + 4 * i) & kRamMask;
      device.gp0(core.mem_r32(address), Gp0Origin{address | kKseg0, node | kKseg0, 0});
    }
    const std::uint32_t link = header & 0xFFFFFF;
    if (link == 0 || link == 0xFFFFFF) return;
    const std::uint32_t next = link & kRamMask;
    ++visited;
    if (next == saved) {
      ostrel::error("gpu-device", "display list at 0x{:08X}: node 0x{:08X} links back to 0x{:08X} after {} nodes; "
                    "the rest of the list is refused",
                    (head & kRamMask) | kKseg0, node | kKseg0, next | kKseg0, visited);
      return;
    }
    node = next;
    header = core.mem_r32(node);
    if (++steps == power) {
      saved = node;
      power *= 2;
      steps = 0;
    }
  }
}

}  // namespace

void gp1Write(Core& core, std::uint32_t word) {
  core.gpuDevice().gp1(word, core.requireClock("a GP1 write").emulatedCpuTicks());
}

void dma2LinkedList(Core& core, std::uint32_t head) {
  core.lastDisplayListHead = head & kRamMask;
  GpuDevice& device = core.gpuDevice();
  device.noteDrawEntry(core.requireClock("a display-list transfer").displayField().field);
  walkDisplayList(core, device, head);
}

void dma2Block(Core& core, GuestSpan span, std::uint32_t wordsPerBlock, bool toGpu) {
  GpuDevice& device = core.gpuDevice();
  psx::MachineOwner& owner = core.requireOwner("a GPU block transfer");
  std::uint32_t writer = 0;
  if (toGpu) {
    writer = core.ownerLedger.port(kBlockDmaWriter);
    device.noteDrawEntry(core.requireClock("a GPU block transfer").displayField().field);
  }
  const std::uint32_t words = span.length / 4;
  std::uint32_t address = span.address & kRamMask;
  std::uint32_t block = 0;
  for (std::uint32_t i = 0; i < words; ++i, address = (address + 4) & kRamMask) {
    // A long transfer does not hold back a show that falls due meanwhile.
    if (wordsPerBlock != 0 && block == 0) owner.showIfDue();
    if (++block == wordsPerBlock) block = 0;
    if (toGpu) {
      device.gp0(core.mem_r32(address), Gp0Origin{address | kKseg0, 0, writer});
    } else {
      core.mem_w32(address, device.read(), psx::cpu::ExecutableWriteSource::mapped_store);
    }
  }
}

}  // namespace psx::gpu

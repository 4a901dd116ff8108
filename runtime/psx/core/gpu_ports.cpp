// The GPU port entry points of the memory map: GP1 writes and DMA channel 2.
#include "runtime/psx/core/gpu_ports.h"

#include "ostrel/log.h"
#include "runtime/psx/config/diagnostics.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/core/executable_write.h"
#include "runtime/psx/core/machine_owner.h"
#include "runtime/psx/core/ordering_table.h"
#include "runtime/psx/core/owner_ledger.h"
#include "runtime/psx/core/scene_log.h"
#include "runtime/psx/frame/clock_port.h"
#include "runtime/psx/gpu/gpu_device.h"

namespace psx::gpu {
namespace {

// Masks an address to a word-aligned offset in the 2 MiB RAM window, dropping segment bits and the
// two low bits: 0x80123457 becomes 0x00123454.
constexpr std::uint32_t kRamMask = 0x1FFFFC;
// Writer kind "block-dma" of the owner ledger.
constexpr auto kBlockDmaWriter = static_cast<psx::present::WriterKind>(1);

}  // namespace

void gp1Write(Core& core, std::uint32_t word) {
  core.gpuDevice().gp1(word, psx::frame::cpuTicksOf(core.requireClock("a GP1 write")));
}

void dma2LinkedList(Core& core, std::uint32_t head) {
  // Kept as a RAM offset, whatever segment the guest's pointer used.
  core.lastDisplayListHead = head & kRamMask;
  // Logs the scene only for the picture count the dump setting names, and only when an owner
  // exists; a negative setting never matches.
  if (const long frame = psx::config::gpu_scene_dump_frame();
      frame >= 0 && core.owner() != nullptr && core.owner()->picturesBuilt() == frame) {
    psx::debug::logScene(core, head);
  }
  submitOrderingTable(core, core.gpuDevice(), head);
}

void dma2Block(Core& core, GuestSpan span, std::uint32_t wordsPerBlock, bool toGpu) {
  GpuDevice& device = core.gpuDevice();
  psx::MachineOwner& owner = core.requireOwner("a GPU block transfer");
  // Reads from the GPU keep writer 0. Only transfers to the GPU take a ledger port and note a draw
  // entry at the current display field.
  std::uint32_t writer = 0;
  if (toGpu) {
    writer = core.ownerLedger.port(kBlockDmaWriter);
    device.noteDrawEntry(psx::frame::displayFieldOf(core.requireClock("a GPU block transfer")));
  }
  // Bytes past the last whole word are not moved, and the address wraps inside RAM after each
  // word.
  const std::uint32_t words = span.length / 4;
  std::uint32_t address = span.address & kRamMask;
  std::uint32_t block = 0;
  for (std::uint32_t i = 0; i < words; ++i, address = (address + 4) & kRamMask) {
    // A long transfer does not hold back a show that falls due meanwhile.
    if (wordsPerBlock != 0 && block == 0) owner.showIfDue();
    // block counts words within a block. With wordsPerBlock 16, showIfDue runs before words 0, 16,
    // 32 and so on, and never for a burst (0).
    if (++block == wordsPerBlock) block = 0;
    if (toGpu) {
      // Each word carries its KSEG0 address and the block-dma ledger writer as its origin.
      device.gp0(core.mem_r32(address), Gp0Origin{address | kKseg0, 0, writer, {}});
    } else {
      // GPU reads land in RAM tagged as mapped stores.
      core.mem_w32(address, device.read(), psx::cpu::ExecutableWriteSource::mapped_store);
    }
  }
}

}  // namespace psx::gpu

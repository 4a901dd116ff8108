#include "runtime/psx/core/guest_writer_latch.h"

#include <algorithm>

namespace psx::cpu {

void GuestWriterLatch::enterBlock(std::uint32_t pc, std::uint32_t ra, std::span<const std::uint32_t, 32> registers,
                                  std::uint32_t callWord) {
  if (dynarec_call_stack_enter(s_, pc, ra, registers.data(), callWord)) return;
  // A return to ra below the top frame: that frame and every frame above it go.
  s_.last_block_pc = pc;
  if (s_.depth == 0) return;
  const std::uint64_t searched = std::min<std::uint64_t>(s_.depth, kFrames) - 1;
  for (std::uint64_t k = 1; k <= searched; ++k) {
    if (frameFromTop(k).return_address == pc) {
      s_.depth -= k + 1;
      dynarec_call_stack_retop(s_);
      return;
    }
  }
}

}  // namespace psx::cpu

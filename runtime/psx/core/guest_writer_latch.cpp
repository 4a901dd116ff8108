#include "runtime/psx/core/guest_writer_latch.h"

#include <algorithm>

namespace psx::cpu {

void GuestWriterLatch::enterBlock(std::uint32_t pc, std::uint32_t ra, std::span<const std::uint32_t, 32> registers,
                                  std::uint32_t callWord) {
  lastBlockPc_ = pc;

  // Returns.
  if (depth_ > 0 && pc == frameFromTop(0).returnAddress) {
    --depth_;
    return;
  }
  if (pc == ra) {
    if (depth_ > 0) {
      const std::uint64_t searched = std::min<std::uint64_t>(depth_, kFrames) - 1;
      for (std::uint64_t k = 1; k <= searched; ++k) {
        if (frameFromTop(k).returnAddress == pc) {
          depth_ -= k + 1;  // that frame and every frame above it
          break;
        }
      }
    }
    return;
  }

  // Calls: the word at ra - 8 must be a JAL or JALR that names this block.
  if (ra == lastRa_) {
    callWord = lastCallWord_;
  } else {
    lastRa_ = ra;
    lastCallWord_ = callWord;
  }
  const std::uint32_t opcode = callWord >> 26;
  if (opcode == 3) {
    const std::uint32_t target = ((ra - 8) & 0x10000000u) + ((callWord & 0x03FFFFFFu) << 2);
    if (target != (pc & 0x1FFFFFFFu)) return;
  } else if (opcode == 0 && (callWord & 0x3F) == 9) {
    if (registers[(callWord >> 21) & 31] != pc) return;
  } else {
    return;
  }
  if (depth_ > 0 && frameFromTop(0).pc == pc && frameFromTop(0).returnAddress == ra) return;
  push(pc, ra);
}

}  // namespace psx::cpu

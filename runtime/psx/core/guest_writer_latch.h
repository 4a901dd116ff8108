// The shadow call stack of one machine: a ring of the guest call frames seen at
// block entries and guest calls; its top frame names the guest function now
// running (the writer of whatever it stores).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace psx::cpu {

class GuestWriterLatch {
 public:
  static constexpr std::size_t kFrames = 64;

  struct Frame {
    std::uint32_t pc = 0;             // first block of the called function
    std::uint32_t returnAddress = 0;
  };

  // Follows one block entry: returns pop frames, JAL/JALR calls push one.
  // `callWord` is the instruction at ra - 8, or 0 when the caller did not read it.
  void enterBlock(std::uint32_t pc, std::uint32_t ra, std::span<const std::uint32_t, 32> registers,
                  std::uint32_t callWord);
  // The frame a guest call pushes before its first block; the caller restores depth.
  void push(std::uint32_t pc, std::uint32_t returnAddress) {
    frames_[depth_ % kFrames] = {pc, returnAddress};
    ++depth_;
  }

  // No frames, no current block, and the cached return-address check invalidated.
  void clear() {
    depth_ = 0;
    lastBlockPc_ = 0;
    lastRa_ = 1;
    lastCallWord_ = 0;
  }

  std::uint64_t depth() const { return depth_; }
  void setDepth(std::uint64_t depth) { depth_ = depth; }
  // Frame depth - 1 - k (k = 0 is the top); meaningful for k < min(depth, 64).
  const Frame& frameFromTop(std::uint64_t k) const { return frames_[(depth_ - 1 - k) % kFrames]; }
  // The entry pc of the running guest function, 0 when none.
  std::uint32_t currentFunction() const { return depth_ == 0 ? 0 : frames_[(depth_ - 1) % kFrames].pc; }
  std::uint32_t top() const { return currentFunction(); }
  std::uint32_t lastBlockPc() const { return lastBlockPc_; }
  // Whether a block entry with this ra needs the call word read (a new ra).
  bool needsCallWord(std::uint32_t ra) const { return ra != lastRa_; }

  // What a block entry at pc must avoid to leave the latch as it is, save its
  // last block pc: an ra other than `ra`, pc equal to ra or to `returnPc`, pc's
  // physical address equal to `callTarget`, general register `callReg` holding
  // pc (register 0 holds 0). Unmatchable fields hold 1.
  struct Quiet {
    std::uint32_t ra;
    std::uint32_t returnPc;
    std::uint32_t callTarget;
    std::uint32_t callReg;
  };
  Quiet quiet() const {
    Quiet q{lastRa_, depth_ > 0 ? frameFromTop(0).returnAddress : 1u, 1u, 0u};
    const std::uint32_t opcode = lastCallWord_ >> 26;
    if (opcode == 3) {
      q.callTarget = ((lastRa_ - 8) & 0x10000000u) + ((lastCallWord_ & 0x03FFFFFFu) << 2);
    } else if (opcode == 0 && (lastCallWord_ & 0x3F) == 9) {
      q.callReg = (lastCallWord_ >> 21) & 31;
    }
    return q;
  }
  // Where the last block pc is kept, for entries that change nothing else.
  std::uint32_t* lastBlockPcSlot() { return &lastBlockPc_; }

 private:
  std::array<Frame, kFrames> frames_{};
  std::uint64_t depth_ = 0;
  std::uint32_t lastBlockPc_ = 0;
  std::uint32_t lastRa_ = 1;
  std::uint32_t lastCallWord_ = 0;
};

}  // namespace psx::cpu

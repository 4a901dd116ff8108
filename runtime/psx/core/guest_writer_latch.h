// The shadow call stack of one machine: a ring of the guest call frames seen at
// block entries and guest calls; its top frame names the guest function now
// running (the writer of whatever it stores). Its storage is laid out for the
// recompiler, whose dispatcher follows calls and returns in it inline.
#pragma once

#include <cstdint>
#include <span>

#include "dynarec/dynarec.h"

namespace psx::cpu {

class GuestWriterLatch {
 public:
  static constexpr std::size_t kFrames = DYNAREC_CALL_FRAMES;

  using Frame = dynarec_call_frame;

  // Follows one block entry: returns pop frames, JAL/JALR calls push one.
  // `callWord` is the instruction at ra - 8, or 0 when the caller did not read it.
  void enterBlock(std::uint32_t pc, std::uint32_t ra, std::span<const std::uint32_t, 32> registers,
                  std::uint32_t callWord);
  // The frame a guest call pushes before its first block; the caller restores depth.
  void push(std::uint32_t pc, std::uint32_t returnAddress) {
    s_.frames[s_.depth % kFrames] = {pc, returnAddress};
    ++s_.depth;
    s_.top = {pc, returnAddress};
  }

  // No frames, no current block, and the cached return-address check invalidated.
  void clear() {
    s_.depth = 0;
    s_.last_block_pc = 0;
    s_.last_ra = 1;
    s_.last_call_word = 0;
    dynarec_call_stack_retop(s_);
  }

  std::uint64_t depth() const { return s_.depth; }
  void setDepth(std::uint64_t depth) {
    s_.depth = depth;
    dynarec_call_stack_retop(s_);
  }
  // Frame depth - 1 - k (k = 0 is the top); meaningful for k < min(depth, 64).
  const Frame& frameFromTop(std::uint64_t k) const { return s_.frames[(s_.depth - 1 - k) % kFrames]; }
  // The entry pc of the running guest function, 0 when none.
  std::uint32_t currentFunction() const { return s_.depth == 0 ? 0 : frameFromTop(0).pc; }
  std::uint32_t top() const { return currentFunction(); }
  std::uint32_t lastBlockPc() const { return s_.last_block_pc; }
  // Whether a block entry with this ra needs the call word read (a new ra).
  bool needsCallWord(std::uint32_t ra) const { return ra != s_.last_ra; }
  // The storage itself, for the recompiler's dispatcher.
  dynarec_call_stack* storage() { return &s_; }

 private:
  dynarec_call_stack s_;
};

}  // namespace psx::cpu

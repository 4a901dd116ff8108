// Optimizer passes over a block's opcode list. Each pass walks the list and
// rewrites words and flags in place; dynarec_optimize runs them in order.
#include <utility>

#include "dynarec/internal.h"

namespace {

constexpr uint32_t kMemsetLoop[] = {0x10A00006, 0x24A2FFFF, 0x2403FFFF, 0xAC800000, 0x2442FFFF,
                                    0x1443FFFD, 0x24840004, 0x03E00008, 0x00000000};

bool is_memset_loop(const dynarec_block* block) {
  if (block->nb_ops < std::size(kMemsetLoop)) return false;
  const dynarec_opcode* ops = block->opcode_list->ops();
  for (size_t i = 0; i < std::size(kMemsetLoop); ++i)
    if (ops[i].opcode != kMemsetLoop[i]) return false;
  return true;
}

inline bool is_lwl_lwr(uint32_t w) { return op_primary(w) == OP_LWL || op_primary(w) == OP_LWR; }

}  // namespace

// A load followed by a reader of its value trades places with that reader, so
// the reader sees the register's old value as in the R3000's load delay slot.
int dynarec_swap_load_delays(dynarec_state*, dynarec_block* block) {
  dynarec_opcode* ops = block->opcode_list->ops();
  const uint32_t n = block->opcode_list->nb_ops;
  bool just_swapped = false;
  for (uint32_t i = 0; i + 2 < n; ++i) {
    if (just_swapped) {
      just_swapped = false;
      continue;
    }
    const uint32_t load = ops[i].opcode, next = ops[i + 1].opcode;
    if (!opcode_is_load(load) || op_rt(load) == 0 || is_delay_slot(ops, i)) continue;
    if (has_delay_slot(next) || is_lwl_lwr(next)) continue;
    if (!opcode_reads_register(next, op_rt(load)) || opcode_writes_register(next, op_rs(load))) continue;
    std::swap(ops[i], ops[i + 1]);
    just_swapped = true;
  }
  return 0;
}

int dynarec_optimize(dynarec_state* state, dynarec_block* block) {
  if (block->opcode_list->nb_ops > 1 && is_memset_loop(block)) {
    block->flags |= DYNAREC_BLOCK_NEVER_COMPILE | DYNAREC_BLOCK_IS_MEMSET;
    return 1;
  }
  // The remaining passes (division checks, branch transforms, constant
  // propagation, access classification, liveness) arrive with the optimizer.
  return dynarec_swap_load_delays(state, block);
}

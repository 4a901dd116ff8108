// Selected-store observer: up to eight guest store pcs whose execution is
// reported before and after the store with current registers and cycle.
#include "dynarec/internal.h"

// Everything is checked before any change. It returns -22 for a count above the maximum, a null
// pcs or callback, or an unaligned or repeated pc, and, when clearing with count 0, for any
// non-null argument; it returns -16 while running. Success drops all compiled blocks and zeroes
// the unused pc slots.
int dynarec_set_store_observer(dynarec_state* st, const uint32_t* pcs, uint32_t count,
                               dynarec_store_observer_cb callback, void* opaque) {
  if (!st) return -22;
  if (count) {
    if (count > DYNAREC_MAX_OBSERVED_STORES || !pcs || !callback) return -22;
    if (st->running) return -16;
    for (uint32_t i = 0; i < count; ++i) {
      if (pcs[i] & 3) return -22;
      for (uint32_t j = 0; j < i; ++j)
        if (pcs[j] == pcs[i]) return -22;
    }
  } else {
    if (pcs || callback || opaque) return -22;
    if (st->running) return -16;
  }
  // Observed stores change the code of blocks: drop all of it.
  dynarec_invalidate_all(st);
  dynarec_free_all_blocks(st->block_cache);
  st->observer = callback;
  st->observer_opaque = opaque;
  st->observed_count = count;
  for (uint32_t i = 0; i < DYNAREC_MAX_OBSERVED_STORES; ++i) st->observed_pcs[i] = i < count ? pcs[i] : 0;
  return 0;
}

bool dynarec_is_observed(const dynarec_state* st, uint32_t pc) {
  for (uint32_t i = 0; i < st->observed_count; ++i)
    if (st->observed_pcs[i] == pc) return true;
  return false;
}

// An observed pc makes the block unsupported in any of these cases: the block is never compiled or
// is a memset, the word there is not SW, its opcode record was rewritten or moved, it follows a
// word with a delay slot, or it is a delay slot or an emulated branch.
bool dynarec_observed_block_unsupported(dynarec_state* st, dynarec_block* block) {
  if (!st->observer || !block->opcode_list) return false;
  const dynarec_opcode* ops = block->opcode_list->ops();
  for (uint32_t i = 0; i < block->nb_ops; ++i) {
    const uint32_t pc = block->pc + 4 * i;
    if (!dynarec_is_observed(st, pc)) continue;
    if (block->flags & (DYNAREC_BLOCK_NEVER_COMPILE | DYNAREC_BLOCK_IS_MEMSET)) return true;
    const uint32_t word = block->guest_code[i];
    if (op_primary(word) != OP_SW) return true;
    if (ops[i].opcode != word || ops[i].pc != pc) return true;
    if (i > 0 && has_delay_slot(block->guest_code[i - 1])) return true;
    if (is_delay_slot(ops, i) || should_emulate(&ops[i])) return true;
  }
  return false;
}

void dynarec_notify_store_observer(dynarec_state* st, uint32_t pc, dynarec_store_observer_phase phase) {
  // Nothing is reported without a callback.
  if (st->observer) st->observer(st, pc, phase, st->current_cycle, st->observer_opaque);
}

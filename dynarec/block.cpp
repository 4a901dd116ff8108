// Blocks: construction from guest words, freeing, the compilation seam,
// interpreter fallbacks with their admission, and the zeroing-loop shortcut.
#include <algorithm>
#include <cstring>

#include "dynarec/emitter.h"
#include "dynarec/internal.h"

namespace {

// Sizes an opcode list as its header plus `nb_ops` entries. The free path passes the list's
// `capacity`, so capacity must stay equal to the count the list was allocated with.
inline size_t list_bytes(uint32_t nb_ops) { return sizeof(dynarec_opcode_list) + nb_ops * sizeof(dynarec_opcode); }

// Leaves `current_pc` at the refused pc so the run stops there. The reason is an offset into the
// per-reason counters, so it must stay below their count.
void refuse_fallback(dynarec_state* st, uint32_t reason, uint32_t pc) {
  st->current_pc = pc;
  dynarec_count(st, DYNAREC_STAT_REFUSED_CALLS);
  dynarec_count(st, DYNAREC_STAT_REFUSED_BY_REASON + reason);
  dynarec_set_exit_flags(st, DYNAREC_EXIT_FALLBACK_REFUSED);
}

// Records the event, asks the admission callback and counts the outcome.
bool admit(dynarec_state* st, uint32_t reason, uint32_t pc, int32_t argument) {
  // `last_fallback` is filled before the callback runs, because the callback gets a pointer to it.
  // A callback answering true refuses the fallback. With no callback installed, every fallback is
  // admitted.
  st->stats.last_fallback = {reason, pc, argument};
  if (st->ops.fallback_admission && st->ops.fallback_admission(st, &st->stats.last_fallback, st->ops.fallback_opaque)) {
    refuse_fallback(st, reason, pc);
    return false;
  }
  dynarec_count(st, DYNAREC_STAT_FALLBACK_CALLS);
  dynarec_count(st, DYNAREC_STAT_FALLBACK_BY_REASON + reason);
  return true;
}

// Number of words of the block at words[0], at most available.
uint32_t block_length(const uint32_t* words, uint32_t available) {
  // A syscall or block-end word ends the block and is included. An unconditional jump also takes
  // its delay slot, but only if that slot fits under the limit.
  const uint32_t limit = std::min(available, DYNAREC_MAX_BLOCK_LENGTH);
  for (uint32_t i = 0; i < limit; ++i) {
    const uint32_t w = words[i];
    if (is_syscall(w) || op_primary(w) == OP_BLOCK_END) return i + 1;
    if (is_unconditional_jump(w) && i + 1 < limit) return i + 2;
  }
  // The limit cuts straight code: a jump or branch never loses its delay slot,
  // it starts the next block instead.
  if (limit > 1 && has_delay_slot(words[limit - 1])) return limit - 1;
  // Example with limit 3 and words {a, b, j} where j is a jump: at i=2 the check i+1<3 fails, the
  // loop ends, and 2 is returned. j then begins the next block. The `limit > 1` guard keeps a
  // block at least one word long.
  return limit;
}

}  // namespace

// Exposes the admission check so code outside this file can ask before it falls back.
bool dynarec_begin_fallback(dynarec_state* st, uint32_t reason, uint32_t pc, int32_t argument) {
  return admit(st, reason, pc, argument);
}

// A block without an opcode list has nothing to check and counts as tagged. Any op that must be
// emulated, or any I/O op whose mode is still unknown, makes it untagged.
bool dynarec_block_is_fully_tagged(const dynarec_block* block) {
  if (!block->opcode_list) return true;
  const dynarec_opcode* ops = block->opcode_list->ops();
  for (uint32_t i = 0; i < block->nb_ops; ++i) {
    if (should_emulate(&ops[i])) return false;
    if (opcode_is_io(ops[i].opcode) && dynarec_io_mode(ops[i].flags) == DYNAREC_IO_UNKNOWN) return false;
  }
  return true;
}

void dynarec_free_opcode_list(dynarec_state* st, dynarec_opcode_list* list) {
  if (list) dynarec_free(st, DYNAREC_MEM_IR, list_bytes(list->capacity), list);
}

// Unregisters the same 4·nb_ops bytes that get_block registered after optimisation, so nb_ops must
// not change while the block is registered.
void dynarec_free_block(dynarec_state* st, dynarec_block* block) {
  dynarec_unregister(DYNAREC_MEM_MIPS, 4u * block->nb_ops);
  if (block->opcode_list) {
    dynarec_free_opcode_list(st, block->opcode_list);
    block->opcode_list = nullptr;
    block->flags |= DYNAREC_BLOCK_NO_OPCODE_LIST;
  }
#if TVL_HAVE_JIT
  dynarec_free_code(st, block);
#endif
  dynarec_free(st, DYNAREC_MEM_IR, sizeof(dynarec_block), block);
}

// A cached block is returned unless it is outdated. An outdated block is marked dead and unlinked
// from the code LUT and the cache before its memory is freed.
dynarec_block* dynarec_get_block(dynarec_state* st, uint32_t pc) {
  dynarec_block_cache* cache = st->block_cache;
  if (dynarec_block* found = dynarec_find_block(cache, pc)) {
    if (!dynarec_block_is_outdated(st, found)) return found;
    found->flags |= DYNAREC_BLOCK_DEAD;
    remove_from_code_lut(cache, found);
    dynarec_unregister_block(cache, found);
    dynarec_free_block(st, found);
  }

  // A misaligned pc skips the map lookup and takes a synthetic miss. An aligned miss is a bus
  // error.
  const dynarec_map_hit hit = (pc & 3) ? dynarec_map_hit{-1, nullptr, nullptr, nullptr, 0}
                                       : dynarec_get_map(st, dynarec_normalize(pc));
  if (hit.index < 0 && (pc & 3) == 0) {
    // Nothing answers the fetch on the bus: the run ends at the pc.
    dynarec_set_exit_flags(st, DYNAREC_EXIT_FETCH_BUS_ERROR);
    st->current_pc = pc;
    return nullptr;
  }
  // A misaligned pc, fewer than 4 readable bytes, or no host pointer goes through admission. If
  // admitted, the run exits with a segfault flag.
  if (hit.index < 0 || hit.available < 4 || !hit.host) {
    if (admit(st, DYNAREC_FALLBACK_UNSAFE_FETCH, pc, -14)) dynarec_set_exit_flags(st, DYNAREC_EXIT_SEGFAULT);
    st->current_pc = pc;
    return nullptr;
  }

  const uint32_t* words = reinterpret_cast<const uint32_t*>(hit.host);
  // `available` counts bytes, so dividing by 4 gives the number of whole words block_length may
  // scan.
  const uint32_t length = block_length(words, hit.available / 4);

  // calloc leaves flags, code and hash zeroed. If the list allocation fails, the block is freed
  // too, so both failures reach the single error path below.
  auto* block = static_cast<dynarec_block*>(dynarec_calloc(st, DYNAREC_MEM_IR, sizeof(dynarec_block)));
  dynarec_opcode_list* list = nullptr;
  if (!block) {
    dynarec_error("ERROR: Unable to recompile block: Out of memory");
  } else {
    list = static_cast<dynarec_opcode_list*>(dynarec_malloc(st, DYNAREC_MEM_IR, list_bytes(length)));
    if (!list) {
      dynarec_error("ERROR: Unable to allocate memory");
      dynarec_free(st, DYNAREC_MEM_IR, sizeof(dynarec_block), block);
      block = nullptr;
    }
  }
  if (!block) {
    dynarec_error("ERROR: Unable to recompile block at PC 0x{:08x}", pc);
    if (admit(st, DYNAREC_FALLBACK_JIT_COMPILE_FAILURE, pc, -12)) dynarec_set_exit_flags(st, DYNAREC_EXIT_NOMEM);
    st->current_pc = pc;
    return nullptr;
  }

  list->nb_ops = static_cast<uint16_t>(length);
  list->capacity = static_cast<uint16_t>(length);
  dynarec_opcode* ops = list->ops();
  // Each op keeps its own guest address. With pc 0x80010000, op 2 is at 0x80010008.
  for (uint32_t i = 0; i < length; ++i) ops[i] = {guest_opcode(words[i]), 0, pc + 4 * i};

  block->opcode_list = list;
  block->guest_code = words;
  block->pc = pc;
  block->creation_cycle = st->current_cycle;
  block->nb_ops = static_cast<uint16_t>(length);

  // Optimisation may shrink the list, so nb_ops is reread from it before registering, tagging and
  // hashing.
  dynarec_optimize(st, block);
  block->nb_ops = block->opcode_list->nb_ops;

  dynarec_register(DYNAREC_MEM_MIPS, 4u * block->nb_ops);
  if (dynarec_block_is_fully_tagged(block)) block->flags |= DYNAREC_BLOCK_FULLY_TAGGED;
  block->hash = dynarec_calculate_block_hash(block);
  // An owned LUT slot points at the memset entry or at the get-next-block entry. In the second
  // case the next dispatch still reaches get_next_block_func, which compiles the block.
  if (dynarec_lut_owned(pc))
    st->code_lut[dynarec_lut_index(pc)] =
        (block->flags & DYNAREC_BLOCK_IS_MEMSET) ? st->memset_entry : st->get_next_block_entry;
  dynarec_register_block(cache, block);
  return block;
}

// ---- Compilation seam --------------------------------------------------------
//
// The code generator plugs in here: dynarec_compile_block turns a block's
// opcode list into host code (block->code, block->code_size, block->jit) and
// dynarec_enter_code runs it. Until then every block reports DYNAREC_ENOSYS and
// the dispatch loop runs it through the interpreter in place of compiled code.

dynarec_cstate* dynarec_create_cstate(dynarec_state* st) {
  // With a JIT, the emitter is part of the compile state. If it fails, the half-built state is
  // released and null is returned.
  auto* cs = static_cast<dynarec_cstate*>(dynarec_calloc(st, DYNAREC_MEM_INNER, sizeof(dynarec_cstate)));
  if (!cs) return nullptr;
  cs->state = st;
#if TVL_HAVE_JIT
  cs->emitter = dynarec_new_emitter(st);
  if (!cs->emitter) {
    dynarec_free(st, DYNAREC_MEM_INNER, sizeof(dynarec_cstate), cs);
    return nullptr;
  }
#endif
  return cs;
}

void dynarec_free_cstate(dynarec_cstate* cs) {
  if (!cs) return;
#if TVL_HAVE_JIT
  dynarec_delete_emitter(cs->emitter);
#endif
  dynarec_free(cs->state, DYNAREC_MEM_INNER, sizeof(dynarec_cstate), cs);
}

#if !TVL_HAVE_JIT
// Without a JIT every block reports ENOSYS, and the dispatcher interprets it.
int dynarec_compile_block(dynarec_cstate*, dynarec_block*) { return DYNAREC_ENOSYS; }
#endif

// Returns pc unchanged. The segfault exit flag ends the run there.
uint32_t dynarec_enter_code(dynarec_state* st, const void*, uint32_t pc) {
  dynarec_error("ERROR: No code generator to run compiled code at PC 0x{:08x}", pc);
  dynarec_set_exit_flags(st, DYNAREC_EXIT_SEGFAULT);
  return pc;
}

// ---- Fallbacks ------------------------------------------------------------------

uint32_t dynarec_fallback_block(dynarec_state* st, dynarec_block* block, uint32_t pc, uint32_t reason,
                                int32_t argument) {
  // A refused fallback returns pc with the refusal flag already set. `fallback_reason` is visible
  // only while the interpreter runs the block, and is reset to NONE afterwards.
  if (!admit(st, reason, pc, argument)) return pc;
  st->fallback_reason = reason;
  const uint32_t next = dynarec_emulate_block(st, block, pc);
  st->fallback_reason = DYNAREC_FALLBACK_NONE;
  return next;
}

uint32_t dynarec_fallback_unsupported_control_flow(dynarec_state* st, dynarec_block* block, uint32_t pc) {
  return dynarec_fallback_block(st, block, pc, DYNAREC_FALLBACK_UNSUPPORTED_CONTROL_FLOW, 0);
}

uint32_t dynarec_check_load_delay(dynarec_state* st, uint32_t pc, unsigned reg) {
  uint32_t word;
  const bool readable = dynarec_read_opcode(st, pc, &word);
  // With no hazard (unreadable word, or a word that doesn't read reg), the pending load value in
  // temp_reg lands in reg now. Register 0 is skipped so it stays zero. Execution then resumes at
  // pc.
  if (!readable || !opcode_reads_register(word, reg)) {
    if (reg) st->regs.gpr[reg] = st->temp_reg;
    return pc;
  }
  dynarec_block* block = dynarec_get_block(st, pc);
  if (!block) {
    dynarec_error("ERROR: Unable to get block at PC 0x{:08x}", pc);
    dynarec_set_exit_flags(st, DYNAREC_EXIT_SEGFAULT);
    // A missing block returns 0 with a segfault flag.
    return 0;
  }
  if (!admit(st, DYNAREC_FALLBACK_LOAD_DELAY_HAZARD, pc, 0)) return pc;
  st->fallback_reason = DYNAREC_FALLBACK_LOAD_DELAY_HAZARD;
  const uint32_t next = dynarec_handle_load_delay(st, block, pc, reg);
  st->fallback_reason = DYNAREC_FALLBACK_NONE;
  return next;
}

// The recognised zeroing loop: stores count (a1) zero words at a0 through the
// region's typed stores and leaves the registers as the loop would.
uint32_t dynarec_memset(dynarec_state* st) {
  // a0 (r4) is the target address and a1 (r5) is the word count.
  uint32_t* r = st->regs.gpr;
  const uint32_t addr = dynarec_normalize(r[4]), count = r[5];
  const dynarec_map_hit hit = dynarec_get_map(st, addr);
  if (hit.index < 0) {
    dynarec_error("ERROR: Unable to find memory map for memset target address PC 0x{:08x}", r[4]);
    dynarec_set_exit_flags(st, DYNAREC_EXIT_SEGFAULT);
    return 0;
  }
  // The product is widened to 64 bits: a count of 0x40000000 times 4 would wrap to 0 in 32 bits.
  if (uint64_t{count} * 4 > hit.available) {
    dynarec_error("ERROR: memset of {} words at 0x{:08x} runs past its memory region ({} bytes left)", count, r[4],
                  hit.available);
    dynarec_set_exit_flags(st, DYNAREC_EXIT_SEGFAULT);
    return 0;
  }
  const dynarec_mem_ops* ops = hit.region->ops ? hit.region->ops : hit.backing->ops;
  if (!ops) ops = &dynarec_default_ops;
  constexpr uint32_t kStoreZero = 0xAC800000u;  // sw zero, 0(a0)
  // Each store receives the encoded sw word, as if the guest had executed it. Regions without host
  // memory get a null host pointer.
  for (uint32_t i = 0; i < count; ++i) ops->sw(st, kStoreZero, hit.host ? hit.host + 4 * i : nullptr, addr + 4 * i, 0);
  // Only RAM and its three mirrors drop cached blocks over the zeroed range. A zero count skips
  // this.
  if (!(st->unsafe_opt_flags & DYNAREC_UNSAFE_NO_INVALIDATE) && count &&
      (hit.index == static_cast<int>(DYNAREC_REGION_RAM) ||
       (hit.index >= static_cast<int>(DYNAREC_REGION_MIRROR0) && hit.index <= static_cast<int>(DYNAREC_REGION_MIRROR0 + 2))))
    dynarec_invalidate(st, addr, 4 * count);
  // The registers are left as the loop leaves them: a0 advances by the bytes written and v0
  // becomes all ones. v1 becomes all ones only when the loop body ran.
  r[4] += 4 * count;
  r[2] = 0xFFFFFFFFu;
  if (count) r[3] = 0xFFFFFFFFu;
  // The loop's own instruction count, so guest time advances as if it ran.
  dynarec_count(st, DYNAREC_STAT_EXECUTED_OPS, count ? 5 + 4ull * count : 4);
  // With count 3 this returns 8+60 = 68.
  return 8 + 20 * count;
}

// ---- Dispatch helpers --------------------------------------------------------------

int dynarec_lut_owned_pc(uint32_t pc) { return dynarec_lut_owned(pc); }

int dynarec_run_block_boundary(dynarec_state* st, uint32_t pc) {
  uint32_t new_pc = pc;
  // new_pc is seeded with pc, so a callback that redirects without writing it leaves pc unchanged.
  const int answer = st->ops.block_boundary(st, pc, &new_pc, st->ops.block_boundary_opaque);
  return dynarec_boundary_answer(st, pc, answer, new_pc);
}

// Returns 1 only for continue. A redirect moves current_pc to new_pc. Any other answer stops at pc
// with the boundary exit flag.
int dynarec_boundary_answer(dynarec_state* st, uint32_t pc, int answer, uint32_t new_pc) {
  if (answer == DYNAREC_BOUNDARY_CONTINUE) return 1;
  if (answer == DYNAREC_BOUNDARY_REDIRECT) {
    st->current_pc = new_pc;
    return 0;
  }
  st->current_pc = pc;
  dynarec_set_exit_flags(st, DYNAREC_EXIT_BLOCK_BOUNDARY);
  return 0;
}

// A null return means current_pc holds where to resume. The LUT entry is used directly only when
// it is real code, not the placeholder, and the pc is LUT-owned.
const void* get_next_block_func(dynarec_state* st, uint32_t pc) {
  dynarec_count(st, DYNAREC_STAT_LUT_MISSES);
  st->current_pc = pc;
  const void* entry = st->code_lut[dynarec_lut_index(pc)];
  if (entry && entry != st->get_next_block_entry && dynarec_lut_owned(pc)) return entry;

  dynarec_block* block = dynarec_get_block(st, pc);
  if (!block) return nullptr;
  st->current_pc = pc;
  if (dynarec_observed_block_unsupported(st, block)) {
    dynarec_set_exit_flags(st, DYNAREC_EXIT_OBSERVER_REJECTED);
    return nullptr;
  }
  if (block->flags & DYNAREC_BLOCK_IS_MEMSET) return st->memset_entry;
  // Blocks flagged never-compile always run in the interpreter under the self-modifying-code
  // reason.
  if (block->flags & DYNAREC_BLOCK_NEVER_COMPILE) {
    st->current_pc = dynarec_fallback_block(st, block, pc, DYNAREC_FALLBACK_SELF_MODIFYING_CODE, 0);
    return nullptr;
  }
  if (block->code && !(block->flags & DYNAREC_BLOCK_SHOULD_RECOMPILE)) return block->code;

  const int err = dynarec_compile_block(st->cstate, block);
  if (err == 0) return block->code;
  // ENOSYS runs the interpreter directly, without admission or fallback counters. Only real
  // compile errors go through admission.
  if (err == DYNAREC_ENOSYS) {
    st->current_pc = dynarec_emulate_block(st, block, pc);
    return nullptr;
  }
  st->current_pc = dynarec_fallback_block(st, block, pc, DYNAREC_FALLBACK_JIT_COMPILE_FAILURE, err);
  return nullptr;
}

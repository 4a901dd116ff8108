// Recompiler state: start and teardown, the dispatch loop that finds and runs
// blocks towards a cycle target, and the run controls.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dynarec/emitter.h"
#include "dynarec/internal.h"

namespace {

// Count of live states (the code generator is started with the first).
std::atomic<uint32_t> dynarec_jit_claims{0};

// Dispatcher entries until the code generator emits the real dispatcher: each
// is a distinct address that the dispatch loop recognises in the code table.
struct dispatcher_markers {
  // Only the addresses of these one-byte members matter; each is distinct, so a table entry equal
  // to one of them names a dispatcher role.
  char end_of_block, unsupported_cf, load_delay, memset, get_next_block, table_lookup;
};
const dispatcher_markers kMarkers{};

// Frees in the reverse order of dynarec_init, ending with the live-state count.
void release(dynarec_state* st) {
  dynarec_free_block_cache(st->block_cache);
  dynarec_free_cstate(st->cstate);
#if TVL_HAVE_JIT
  dynarec_free_dispatcher(st);
  dynarec_jit_release();
#endif
  dynarec_unregister(DYNAREC_MEM_INNER, sizeof(dynarec_state));
  st->~dynarec_state();
  std::free(st);
  dynarec_jit_claims.fetch_sub(1);
}

// Empty regions pass every check. Range example: 0xFFFF0000 plus 0x10000 bytes ends exactly at
// 2^32 and passes; plus 0x20000 bytes it fails.
bool valid_regions(const dynarec_mem_region* regions, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const dynarec_mem_region& r = regions[i];
    // A region served wholly by its operations (a device window) needs no storage.
    if (r.length && !r.host && !r.mirror_of && !r.ops && i != DYNAREC_REGION_CODE_BUFFER) {
      dynarec_error("ERROR: Memory region {} at 0x{:08x} ({} bytes) has no host storage", i, r.pc, r.length);
      return false;
    }
    // A mirror chain must end, within the table, at a region with storage.
    const dynarec_mem_region* end = &r;
    // At most count + 1 hops are taken, so a looping chain stops on a region that still mirrors
    // and is rejected below.
    for (uint32_t hops = 0; end->mirror_of && hops <= count; ++hops) end = end->mirror_of;
    if (r.length && r.mirror_of && (end->mirror_of || !end->host || end->length < r.length)) {
      dynarec_error("ERROR: Memory region {} at 0x{:08x} mirrors no region with storage of its size", i, r.pc);
      return false;
    }
    if (r.length && static_cast<uint64_t>(r.pc) + r.length > 0x100000000ull) {
      dynarec_error("ERROR: Memory region {} at 0x{:08x} ({} bytes) runs past the address space", i, r.pc, r.length);
      return false;
    }
  }
  return true;
}

// Host minus guest address, so zero means no translation is needed; a missing or empty region also
// gives zero.
inline intptr_t host_offset(const dynarec_state* st, unsigned index) {
  if (index >= st->nb_maps || !st->maps[index].length) return 0;
  return reinterpret_cast<intptr_t>(st->maps[index].host) - static_cast<intptr_t>(st->maps[index].pc);
}

// With the segfault flag set, pc and cycles stay unchanged; otherwise execution resumes at
// register 31.
void run_memset(dynarec_state* st, uint32_t* pc) {
  const uint32_t cycles = dynarec_memset(st);
  if (st->exit_flags & DYNAREC_EXIT_SEGFAULT) return;  // refused: stay at the loop
  st->current_cycle += cycles;
  *pc = st->regs.gpr[31];
}

// Signed, so an overrun goes negative: target 5 with current 10 gives -5, not 0xFFFFFFFB.
inline int64_t remaining(const dynarec_state* st) {
  return static_cast<int64_t>(st->target_cycle) - static_cast<int64_t>(st->current_cycle);
}

#if !TVL_HAVE_JIT
// The dispatch loop. State fields are authoritative: every host function may
// move the current or target cycle, and setting an exit flag ends the loop.
void dispatch(dynarec_state* st, uint32_t pc) {
  // Remaining cycles are re-read on each pass because callbacks and entered code may move either
  // count.
  while (remaining(st) > 0) {
    st->current_pc = pc;
    // A false result means the callback took over, so execution resumes at the current_pc it left.
    if (st->ops.block_boundary && !dynarec_boundary_quiet(st, pc) && !dynarec_run_block_boundary(st, pc)) {
      pc = st->current_pc;
      if (st->exit_flags) break;
      continue;
    }
    // Pcs the table does not own get null and fall through to get_next_block_func.
    const void* entry = dynarec_lut_owned(pc) ? st->code_lut[dynarec_lut_index(pc)] : nullptr;
    if (remaining(st) <= 0) break;  // the callback may have ended the run
    st->current_pc = pc;
    if (entry == st->memset_entry) {
      run_memset(st, &pc);
      continue;
    }
    // The get_next_block marker means no code is attached yet, so it is handled like a miss.
    if (entry && entry != st->get_next_block_entry) {
      dynarec_count(st, DYNAREC_STAT_LUT_HITS);
      pc = dynarec_enter_code(st, entry, pc);
      continue;
    }
    const void* code = get_next_block_func(st, pc);
    // get_next_block_func may redirect by changing current_pc.
    pc = st->current_pc;
    if (code == st->memset_entry) {
      run_memset(st, &pc);
    } else if (code) {
      pc = dynarec_enter_code(st, code, pc);
    } else if (st->exit_flags) {
      break;
    }
  }
  st->current_pc = pc;
}
#endif

}  // namespace

// Checks callbacks and regions before taking anything; only cop2_operation and enable_ram are
// required, and the first argument is ignored. Every later failure lowers the live-state count
// again.
dynarec_state* dynarec_init(const char*, const dynarec_mem_region* regions, uint32_t count,
                            const dynarec_ops* ops) {
  if (!ops || !ops->cop2_operation || !ops->enable_ram) {
    dynarec_error("ERROR: Missing callbacks in dynarec_ops structure");
    return nullptr;
  }
  if (!regions || !count || !valid_regions(regions, count)) return nullptr;

  dynarec_jit_claims.fetch_add(1);
  void* mem = std::calloc(1, sizeof(dynarec_state));
  if (!mem) {
    dynarec_error("ERROR: Unable to allocate recompiler state: Out of memory");
    dynarec_jit_claims.fetch_sub(1);
    return nullptr;
  }
  auto* st = new (mem) dynarec_state;  // zeroed by calloc; the code table is touched lazily
  dynarec_register(DYNAREC_MEM_INNER, sizeof(dynarec_state));
  st->load_delay_marker = 255;
  st->linked_pc = 1;
  st->link_epoch = 1;
  st->cycles_per_op = 2;
  st->ops = *ops;
  // Only the pointer is kept, so the region table must outlive the state.
  st->maps = regions;
  st->nb_maps = count;
  st->eob_entry = &kMarkers.end_of_block;
  st->unsupported_cf_entry = &kMarkers.unsupported_cf;
  st->load_delay_entry = &kMarkers.load_delay;
  st->memset_entry = &kMarkers.memset;
  st->get_next_block_entry = &kMarkers.get_next_block;
  st->table_lookup_entry = &kMarkers.table_lookup;
  st->callbacks[0] = dynarec_rw_cb;
  st->callbacks[1] = dynarec_rw_generic_cb;
  st->callbacks[2] = dynarec_mfc_cb;
  st->callbacks[3] = dynarec_mtc_cb;
  st->callbacks[4] = dynarec_cp_cb;
#if TVL_HAVE_JIT
  // Only accounting and memory are held at this point, so they are undone by hand rather than
  // through release.
  if (!dynarec_jit_claim()) {
    dynarec_unregister(DYNAREC_MEM_INNER, sizeof(dynarec_state));
    std::free(st);
    dynarec_jit_claims.fetch_sub(1);
    return nullptr;
  }
#endif
  st->block_cache = dynarec_blockcache_init(st);
  st->cstate = dynarec_create_cstate(st);
  if (!st->block_cache || !st->cstate) {
    dynarec_error("ERROR: Unable to allocate recompiler state: Out of memory");
    release(st);
    return nullptr;
  }
#if TVL_HAVE_JIT
  if (dynarec_emit_dispatcher(st) != 0) {
    release(st);
    return nullptr;
  }
#endif
  st->offset_ram = host_offset(st, DYNAREC_REGION_RAM);
  st->offset_bios = host_offset(st, DYNAREC_REGION_BIOS);
  st->offset_scratch = host_offset(st, DYNAREC_REGION_SCRATCHPAD);
  st->offset_io = host_offset(st, DYNAREC_REGION_HW);
  // With RAM host H, regions 6, 7 and 8 must sit at H+0x200000, H+0x400000 and H+0x600000.
  if (count > DYNAREC_REGION_MIRROR0 + 2 && regions[0].host) {
    const auto* ram = static_cast<const uint8_t*>(regions[0].host);
    st->mirrors_mapped = regions[6].host == ram + 0x200000 && regions[7].host == ram + 0x400000 &&
                         regions[8].host == ram + 0x600000;
  }
  const bool perfect = !st->offset_ram && !st->offset_bios && !st->offset_scratch && !st->offset_io && st->mirrors_mapped;
  dynarec_print_info_line(perfect ? "Memory map is perfect. Emitted code will be best."
                                  : "Memory map is sub-par. Emitted code will be slow.");
  return st;
}

void dynarec_destroy(dynarec_state* st) {
  if (!st) return;
  // Flipping all bits changes the top four bits that dynarec_print_info compares, so the final
  // line prints unless that flipped epoch was the last one printed.
  st->current_cycle = ~st->current_cycle;
  dynarec_print_info(st);
  release(st);
}

uint32_t dynarec_execute(dynarec_state* st, uint32_t pc, uint32_t target) {
  st->exit_flags = 0;
  // A target behind the count is taken as a wrap: current 0xFFFFF000 with target 0x100 runs to
  // 0xFFFFFFFF. An equal target runs nothing.
  if (target < st->current_cycle) target = 0xFFFFFFFFu;
  st->target_cycle = target;
  st->current_pc = pc;
  st->running = 1;
  if (target > st->current_cycle) {
#if TVL_HAVE_JIT
    const int64_t left = dynarec_run_dispatcher(st, pc, int64_t{target} - int64_t{st->current_cycle});
    // Uses the state's target, which hooks may lower during the run; target 1000 with 30 left
    // gives 970, and with -12 left gives 1012.
    st->current_cycle = static_cast<uint32_t>(int64_t{st->target_cycle} - left);
#else
    dispatch(st, pc);
#endif
  }
  st->running = 0;
  dynarec_print_info(st);
  return st->current_pc;
}

// Unlike dynarec_execute, the target is not adjusted and running and current_pc are not set; a
// missing block ends the loop.
uint32_t dynarec_run_interpreter(dynarec_state* st, uint32_t pc, uint32_t target) {
  st->exit_flags = 0;
  st->target_cycle = target;
  while (remaining(st) > 0) {
    dynarec_block* block = dynarec_get_block(st, pc);
    if (!block) break;
    if (block->flags & DYNAREC_BLOCK_IS_MEMSET) {
      run_memset(st, &pc);
      if (st->exit_flags) break;
      continue;
    }
    pc = dynarec_emulate_block(st, block, pc);
  }
  dynarec_print_info(st);
  return pc;
}

uint32_t dynarec_exit_flags(const dynarec_state* st) { return st->exit_flags; }

// Pulling the target down to the current cycle makes remaining zero, so the loops stop at their
// next check; zero flags change nothing.
void dynarec_set_exit_flags(dynarec_state* st, uint32_t flags) {
  if (!flags) return;
  st->exit_flags |= flags;
  st->target_cycle = st->current_cycle;
}

uint32_t dynarec_current_cycle_count(const dynarec_state* st) { return st->current_cycle; }

// The target rises with the count: target 100 reset to 500 becomes 500, so remaining is zero
// rather than negative.
void dynarec_reset_cycle_count(dynarec_state* st, uint32_t cycles) {
  st->current_cycle = cycles;
  if (st->target_cycle < cycles) st->target_cycle = cycles;
}

void dynarec_set_target_cycle_count(dynarec_state* st, uint32_t cycles) {
  // Ignored once an exit is pending, so a pending exit cannot be undone.
  if (st->exit_flags) return;
  st->target_cycle = cycles > st->current_cycle ? cycles : st->current_cycle;
}

dynarec_registers* dynarec_get_registers(dynarec_state* st) { return &st->regs; }

void* dynarec_get_context(const dynarec_state* st) { return st->ops.context; }

void dynarec_set_cycles_per_opcode(dynarec_state* st, uint32_t cycles) {
  // An unchanged value keeps compiled blocks; any change discards all of them.
  if (cycles == st->cycles_per_op) return;
  st->cycles_per_op = cycles;
  dynarec_invalidate_all(st);
  dynarec_free_all_blocks(st->block_cache);
}

uint32_t dynarec_cycles_of_opcode(const dynarec_state* st, uint32_t) { return st->cycles_per_op; }

void dynarec_set_unsafe_opt_flags(dynarec_state* st, uint32_t flags) {
  // Only toggling the no-invalidate bit invalidates; other bits are just stored.
  const bool changed = (st->unsafe_opt_flags ^ flags) & DYNAREC_UNSAFE_NO_INVALIDATE;
  st->unsafe_opt_flags = flags;
  if (changed) dynarec_invalidate_all(st);
}

const char* dynarec_fallback_reason_name(uint32_t reason) {
  static constexpr const char* kNames[] = {"none", "self_modifying_code", "unsupported_control_flow",
                                           "jit_compile_failure", "load_delay_hazard", "unsafe_fetch"};
  return reason < std::size(kNames) ? kNames[reason] : "invalid";
}

int dynarec_set_inline_memory(dynarec_state* st, const dynarec_inline_memory* memory) {
  if (!memory || !memory->ram || !memory->scratchpad) return -22;
  st->inline_mem = *memory;
  // Learned access modes and emitted accesses depend on it.
  dynarec_invalidate_all(st);
  dynarec_free_all_blocks(st->block_cache);
  return 0;
}

dynarec_live_hooks* dynarec_get_live_hooks(dynarec_state* st) { return &st->live; }

dynarec_boundary_filter* dynarec_get_boundary_filter(dynarec_state* st) { return &st->filter; }

void dynarec_boundary_mark_quiet(dynarec_state* st, uint32_t pc) {
  dynarec_boundary_filter& f = st->filter;
  // The mask includes the low two bits, so only multiples of 4 are marked.
  if (!f.revision || (pc & 0x7F800003u) != 0) return;
  // A new revision clears all marks and bumps the generation.
  if (st->quiet_revision != *f.revision) {
    std::memset(st->quiet_pcs, 0, sizeof st->quiet_pcs);
    st->quiet_revision = *f.revision;
    ++f.generation;
  }
  // pc 0x80001000 gives index 1024, which is word 16, bit 0; 0x00001000 shares that bit because
  // bit 31 is ignored.
  const uint32_t index = (pc >> 2) & 0x7FFFF;
  st->quiet_pcs[index >> 6] |= 1ull << (index & 63);
}

void dynarec_boundary_forget_quiet(dynarec_state* st) {
  std::memset(st->quiet_pcs, 0, sizeof st->quiet_pcs);
  ++st->filter.generation;
}

// Frames form a ring indexed by depth, so deep nesting overwrites the oldest. Returning to the top
// frame pops it; false comes only when pc otherwise equals ra.
bool dynarec_call_stack_enter(dynarec_call_stack& s, uint32_t pc, uint32_t ra, const uint32_t* gpr,
                              uint32_t call_word) {
  const dynarec_call_frame* top = s.depth ? &s.frames[(s.depth - 1) % DYNAREC_CALL_FRAMES] : nullptr;
  if (top && pc == top->return_address) {
    s.last_block_pc = pc;
    --s.depth;
    dynarec_call_stack_retop(s);
    return true;
  }
  if (pc == ra) return false;
  s.last_block_pc = pc;
  // A call: the word at ra - 8 is a JAL or JALR that names this block.
  if (ra == s.last_ra) {
    call_word = s.last_call_word;
  } else {
    s.last_ra = ra;
    s.last_call_word = call_word;
  }
  const uint32_t opcode = call_word >> 26;
  if (opcode == 3) {
    // Word 0x0C008000 with ra 0x80010008 gives target 0x8000 << 2 = 0x20000, which matches pc
    // 0x80020000 masked to 29 bits.
    const uint32_t target = ((ra - 8) & 0x10000000u) + ((call_word & 0x03FFFFFFu) << 2);
    if (target != (pc & 0x1FFFFFFFu)) return true;
  } else if (opcode == 0 && (call_word & 0x3F) == 9) {
    if (gpr[(call_word >> 21) & 31] != pc) return true;
  } else {
    return true;
  }
  // The same call with the same ra is not pushed twice.
  if (top && top->pc == pc && top->return_address == ra) return true;
  s.frames[s.depth % DYNAREC_CALL_FRAMES] = {pc, ra};
  ++s.depth;
  s.top = {pc, ra};
  return true;
}

namespace {

// The word at ra - 8 when it lies in RAM (or a mirror), else 0; none when the
// host must read it (no inline RAM, or ra not a multiple of 4).
bool call_word_at(const dynarec_state* st, uint32_t ra, uint32_t* word) {
  const uint32_t at = ra - 8;
  *word = 0;
  // Outside this range the word is 0, which is neither JAL nor JALR, so nothing is pushed.
  if ((at & 0x1F800000u) != 0) return true;
  if (!st->inline_mem.ram || (ra & 3) != 0) return false;
  // Masking to 21 bits folds mirrors together: ra 0x80210008 reads RAM offset 0x10000.
  std::memcpy(word, st->inline_mem.ram + (at & 0x1FFFFF), 4);
  return true;
}

}  // namespace

// False means the boundary must run: the filter is off, stop_pc is reached, a request is pending,
// the pc is masked or unmarked, the call word is unreadable, or pc equals ra.
bool dynarec_boundary_quiet(dynarec_state* st, uint32_t pc) {
  const dynarec_boundary_filter& f = st->filter;
  if (!f.enabled || pc == f.stop_pc || (f.pending && *f.pending) || (pc & f.pc_mask) != 0) return false;
  if (f.revision) {
    const uint32_t index = (pc >> 2) & 0x7FFFF;
    if ((pc & 0x7F800003u) != 0 || st->quiet_revision != *f.revision ||
        !((st->quiet_pcs[index >> 6] >> (index & 63)) & 1))
      return false;
  }
  uint32_t function = 0;
  if (dynarec_call_stack* s = f.stack) {
    const uint32_t ra = st->regs.gpr[31];
    uint32_t word = 0;
    if (ra != s->last_ra && !call_word_at(st, ra, &word)) return false;
    if (!dynarec_call_stack_enter(*s, pc, ra, st->regs.gpr, word)) return false;
    if (s->depth) function = s->frames[(s->depth - 1) % DYNAREC_CALL_FRAMES].pc;
  }
  if (f.seen_pc) *f.seen_pc = pc;
  const dynarec_state::writer_note& note = st->writer_notes[(pc >> 2) % DYNAREC_WRITER_NOTES];
  // Slots are shared by word index, so the id counts only if pc, function and writer epoch all
  // match.
  st->live.writer_id = note.pc == pc && note.function == function && note.epoch == f.writer_epoch ? note.id : 0;
  return true;
}

// A note matches only while filter.writer_epoch keeps the value stamped here.
void dynarec_boundary_note_writer(dynarec_state* st, uint32_t pc, uint32_t function, uint32_t id) {
  st->writer_notes[(pc >> 2) % DYNAREC_WRITER_NOTES] = {pc, function, st->filter.writer_epoch, id};
}

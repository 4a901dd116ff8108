// The recompiler's own records: state, blocks, block cache and compiler state,
// and the functions the dynarec_ sources share. Not for use outside dynarec/
// and its tests.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "dynarec/constprop.h"
#include "dynarec/dynarec.h"
#include "dynarec/opcode.h"

inline constexpr uint32_t DYNAREC_LUT_SIZE = 0xA0000;        // 655,360 code table entries
inline constexpr uint32_t DYNAREC_MAX_BLOCK_LENGTH = 4096;   // words; the length field is 16 bits
inline constexpr uint32_t DYNAREC_NB_BUCKETS = 0x4000;
inline constexpr uint32_t DYNAREC_NB_PAGES = 640;
inline constexpr uint32_t DYNAREC_PAGE_ENTRIES = 1024;
inline constexpr uint32_t DYNAREC_UNSAFE_NO_INVALIDATE = 1u << 0;
inline constexpr uint32_t DYNAREC_WRITER_NOTES = 4096;  // by (pc >> 2) modulo this
static_assert((DYNAREC_WRITER_NOTES & (DYNAREC_WRITER_NOTES - 1)) == 0);
inline constexpr int DYNAREC_ENOSYS = -38;  // no code generator in this build

// Block flags.
inline constexpr uint8_t DYNAREC_BLOCK_NEVER_COMPILE = 0x01;
inline constexpr uint8_t DYNAREC_BLOCK_SHOULD_RECOMPILE = 0x02;
inline constexpr uint8_t DYNAREC_BLOCK_FULLY_TAGGED = 0x04;
inline constexpr uint8_t DYNAREC_BLOCK_DEAD = 0x08;
inline constexpr uint8_t DYNAREC_BLOCK_IS_MEMSET = 0x10;
inline constexpr uint8_t DYNAREC_BLOCK_NO_OPCODE_LIST = 0x20;
inline constexpr uint8_t DYNAREC_BLOCK_PRELOAD_PC = 0x40;

struct dynarec_block {
  void* jit;  // code generator state of its code; none before the first compilation
  dynarec_opcode_list* opcode_list;
  void* code;
  const uint32_t* guest_code;  // host pointer to the first guest word
  dynarec_block* next_in_bucket;
  dynarec_block* next_in_page;
  uint32_t pc;  // as first seen, not normalised
  uint32_t hash;
  uint32_t creation_cycle;
  uint32_t code_size;
  uint16_t nb_ops;
  uint8_t flags;
  dynarec_opcode* ops() { return opcode_list ? opcode_list->ops() : nullptr; }
};

struct dynarec_block_cache {
  dynarec_state* state;
  dynarec_block* buckets[DYNAREC_NB_BUCKETS];
  dynarec_block* pages[DYNAREC_NB_PAGES];
  uint32_t longest_block;
  uint64_t coverage[DYNAREC_LUT_SIZE / 64];
};

struct dynarec_emitter;

// Per-block compiler state; the emitter holds the register cache and the
// code being built.
struct dynarec_cstate {
  dynarec_state* state;
  dynarec_emitter* emitter;
  uint32_t cycles;  // pending cycles not yet charged
  uint16_t pending_upper[32];
  bool no_load_delay;
  bool in_delay_slot;
};

using dynarec_cb = void (*)(dynarec_state*, uint32_t);

struct dynarec_state {
  dynarec_registers regs;
  uint32_t temp_reg;  // deferred load value
  uint32_t current_pc;
  uint8_t load_delay_marker;  // 255 at rest
  uint32_t current_cycle;
  uint32_t target_cycle;
  uint32_t exit_flags;
  uint32_t last_printed_epoch;
  uint32_t cycles_per_op;
  void* wrapper_entry;
  dynarec_block* dispatcher_block;
  dynarec_block* wrapper_block;
  dynarec_cb callbacks[5];  // rw, rw_generic, mfc, mtc, cp (called through the wrapper)
  dynarec_block_cache* block_cache;
  dynarec_cstate* cstate;
  void* code_pool;
  // Dispatcher entries. Without emitted code these are distinct markers.
  const void* eob_entry;
  const void* unsupported_cf_entry;
  const void* load_delay_entry;
  const void* memset_entry;
  const void* get_next_block_entry;
  const void* table_lookup_entry;
  dynarec_ops ops;
  uint32_t nb_maps;
  const dynarec_mem_region* maps;
  intptr_t offset_ram, offset_bios, offset_scratch, offset_io;
  uint32_t unsafe_opt_flags;
  dynarec_execution_stats stats;
  uint32_t fallback_reason;
  dynarec_store_observer_cb observer;
  void* observer_opaque;
  uint32_t observed_pcs[DYNAREC_MAX_OBSERVED_STORES];
  uint32_t observed_count;
  uint8_t running;
  uint8_t lut_32bit;
  uint8_t mirrors_mapped;
  uint32_t jump_target;   // a register jump's target, kept across its delay slot
  // The pc of the last block entry let through as a remembered entry, while
  // only compiled code has run since (no host call, no other entry); else 1.
  uint32_t linked_pc;
  dynarec_inline_memory inline_mem;  // ram null: accesses of regions with operations call back
  dynarec_live_hooks live;
  dynarec_boundary_filter filter;
  uint64_t quiet_revision;  // the host revision the quiet marks hold for
  uint64_t quiet_pcs[0x80000 / 64];  // one bit per RAM code-table entry
  struct writer_note {
    uint32_t pc, function, epoch, id;
  } writer_notes[DYNAREC_WRITER_NOTES];
  // Entries the filter let through unchanged, by (pc >> 2) modulo the notes' count.
  struct remembered_entry {
    uint32_t pc, generation;
    uint32_t stack[4];  // the stack's top frame, last ra and call word
    uint32_t call_reg;  // a JALR's register at ra - 8, else 0
    uint32_t writer;
  } remembered[DYNAREC_WRITER_NOTES];
  // Compiled code's link epoch: moved on by every host call and every entry the
  // dispatcher does not let through as remembered, so the stack, the filter and
  // the code table hold still within one. A remembered entry passed in the
  // current epoch needs only its register tests again (same index as remembered).
  uint64_t link_epoch;
  uint64_t remembered_epoch[DYNAREC_WRITER_NOTES];
  void* dispatcher_code;  // emitted dispatcher, none without a code generator
  const void* code_lut[DYNAREC_LUT_SIZE];
};

// Guest address helpers.
inline bool dynarec_region_holds(const dynarec_mem_region& r, uint32_t addr) {
  return r.length && addr - r.pc < r.length;
}
constexpr uint32_t dynarec_normalize(uint32_t addr) {
  return addr > 0x9FFFFFFFu ? addr + 0x60000000u : (addr & 0x7FFFFFFFu);
}
constexpr uint32_t dynarec_lut_index(uint32_t pc) {
  return (pc & (1u << 28)) ? (((pc >> 2) & 0x1FFFF) | 0x80000) : ((pc >> 2) & 0x7FFFF);
}

// Whether the code-table entry of pc is pc's own. RAM (with its mirrors) and
// the BIOS own their entries; the scratchpad, the I/O window and every other
// address share entries with them, so those are never trusted; nor is a pc
// that is not a multiple of 4.
constexpr bool dynarec_lut_owned(uint32_t pc) {
  const uint32_t n = dynarec_normalize(pc);
  return (pc & 3) == 0 && (n < 0x800000u || (n >= 0x1FC00000u && n < 0x1FC80000u));
}
int dynarec_lut_owned_pc(uint32_t pc);

// Messages: errors to standard error (red on a terminal), information to standard output.
void dynarec_print_error(const std::string& text);
void dynarec_print_info_line(const std::string& text);
template <typename... Args>
void dynarec_error(fmt::format_string<Args...> f, Args&&... args) {
  dynarec_print_error(fmt::format(f, std::forward<Args>(args)...));
}

// Memory accounting.
void dynarec_register(dynarec_mem_kind kind, uint32_t bytes);
void dynarec_unregister(dynarec_mem_kind kind, uint32_t bytes);
void* dynarec_malloc(dynarec_state* state, dynarec_mem_kind kind, size_t size);
void* dynarec_calloc(dynarec_state* state, dynarec_mem_kind kind, size_t size);
void dynarec_free(dynarec_state* state, dynarec_mem_kind kind, size_t size, void* ptr);
void dynarec_print_info(dynarec_state* state);
void dynarec_record_fallback_instruction(dynarec_state* state);
void dynarec_count(dynarec_state* state, unsigned counter, uint64_t n = 1);

// Memory map.
struct dynarec_map_hit {
  int index;                         // position in the region table, -1 for none
  const dynarec_mem_region* region;  // the region found
  const dynarec_mem_region* backing; // end of its mirror chain
  uint8_t* host;                     // host address of the guest address
  uint32_t available;                // bytes from the address to the region end
};
dynarec_map_hit dynarec_get_map(const dynarec_state* state, uint32_t normalized_addr);
bool dynarec_read_opcode(const dynarec_state* state, uint32_t pc, uint32_t* word);

// Block cache.
dynarec_block_cache* dynarec_blockcache_init(dynarec_state* state);
void dynarec_free_block_cache(dynarec_block_cache* cache);
void dynarec_register_block(dynarec_block_cache* cache, dynarec_block* block);
void dynarec_unregister_block(dynarec_block_cache* cache, dynarec_block* block);
dynarec_block* dynarec_find_block(const dynarec_block_cache* cache, uint32_t pc);
dynarec_block* dynarec_find_block_from_lut(dynarec_block* const* buckets, uint32_t bucket, uint32_t pc);
uint32_t dynarec_get_lut_entry(const dynarec_block* block);
void remove_from_code_lut(dynarec_block_cache* cache, dynarec_block* block);
bool dynarec_block_is_outdated(dynarec_state* state, dynarec_block* block);
uint32_t dynarec_calculate_block_hash(const dynarec_block* block);
void dynarec_invalidate_blocks(dynarec_block_cache* cache, uint32_t addr, uint32_t length);
void dynarec_free_blocks(dynarec_block_cache* cache, const dynarec_block* keep, bool all);
void dynarec_free_all_blocks(dynarec_block_cache* cache);
void dynarec_remove_outdated_blocks(dynarec_block_cache* cache, const dynarec_block* keep);
bool dynarec_block_covers(const dynarec_block_cache* cache, uint32_t lut_index);
extern const dynarec_mem_ops dynarec_default_ops;

// Blocks, compilation seam and fallbacks.
dynarec_block* dynarec_get_block(dynarec_state* state, uint32_t pc);
void dynarec_free_block(dynarec_state* state, dynarec_block* block);
void dynarec_free_opcode_list(dynarec_state* state, dynarec_opcode_list* list);
bool dynarec_block_is_fully_tagged(const dynarec_block* block);
dynarec_cstate* dynarec_create_cstate(dynarec_state* state);
void dynarec_free_cstate(dynarec_cstate* cstate);
int dynarec_compile_block(dynarec_cstate* cstate, dynarec_block* block);
uint32_t dynarec_enter_code(dynarec_state* state, const void* code, uint32_t pc);
bool dynarec_begin_fallback(dynarec_state* state, uint32_t reason, uint32_t pc, int32_t argument);
uint32_t dynarec_fallback_block(dynarec_state* state, dynarec_block* block, uint32_t pc, uint32_t reason,
                                int32_t argument);
uint32_t dynarec_fallback_unsupported_control_flow(dynarec_state* state, dynarec_block* block, uint32_t pc);
uint32_t dynarec_check_load_delay(dynarec_state* state, uint32_t pc, unsigned reg);
uint32_t dynarec_memset(dynarec_state* state);
const void* get_next_block_func(dynarec_state* state, uint32_t pc);
int dynarec_run_block_boundary(dynarec_state* state, uint32_t pc);
// The block-boundary callback's answer for pc: nonzero enters the block.
int dynarec_boundary_answer(dynarec_state* state, uint32_t pc, int answer, uint32_t new_pc);

// Optimizer: dynarec_optimize runs the passes in this order.
int dynarec_optimize(dynarec_state* state, dynarec_block* block);
int dynarec_remove_div_by_zero_check_sequence(dynarec_state* state, dynarec_block* block);
int dynarec_handle_load_delays(dynarec_state* state, dynarec_block* block);
int dynarec_swap_load_delays(dynarec_state* state, dynarec_block* block);
int dynarec_transform_branches(dynarec_state* state, dynarec_block* block);
int dynarec_local_branches(dynarec_state* state, dynarec_block* block);
int dynarec_transform_ops(dynarec_state* state, dynarec_block* block);
int dynarec_switch_delay_slots(dynarec_state* state, dynarec_block* block);
// dynarec_flag_io: constprop.h
int dynarec_flag_mults_divs(dynarec_state* state, dynarec_block* block);
int dynarec_early_unload(dynarec_state* state, dynarec_block* block);
int dynarec_test_preload_pc(dynarec_state* state, dynarec_block* block);
int dynarec_detect_idle(dynarec_block* block);
bool dynarec_can_switch_delay_slot(uint32_t branch, uint32_t slot);

// Liveness queries within a straight run of a list; -1 for none.
int find_next_reader(const dynarec_opcode_list* list, unsigned from, unsigned reg);
int find_prev_writer(const dynarec_opcode_list* list, unsigned index, unsigned reg);
bool reg_is_dead(const dynarec_opcode_list* list, unsigned index, unsigned reg);
bool reg_is_read_or_written(const dynarec_opcode* list, unsigned first, unsigned end, unsigned reg);
// Whether the LO (or HI) value present before opcode index is still needed.
bool get_mfhi_mflo_reg(const dynarec_block* block, unsigned index, bool hi);
void nullify_branch(dynarec_block* block, unsigned index);

// Interpreter.
uint32_t dynarec_emulate_block(dynarec_state* state, dynarec_block* block, uint32_t pc);
uint32_t dynarec_handle_load_delay(dynarec_state* state, dynarec_block* block, uint32_t pc, unsigned reg);

// Guest memory and coprocessors. An access in no region sets
// DYNAREC_EXIT_DATA_BUS_ERROR, touches nothing and answers 0.
uint32_t dynarec_rw(dynarec_state* state, uint32_t op, uint32_t base, uint32_t rt_value, uint32_t* flags,
                    dynarec_block* block);
void dynarec_rw_cb(dynarec_state* state, uint32_t op);
void dynarec_rw_generic_cb(dynarec_state* state, uint32_t arg);
uint32_t dynarec_mfc(dynarec_state* state, uint32_t op);
void dynarec_mfc_cb(dynarec_state* state, uint32_t op);
void dynarec_mtc(dynarec_state* state, uint32_t op, unsigned reg, uint32_t value);
void dynarec_mtc_cb(dynarec_state* state, uint32_t op);
void dynarec_mtc0(dynarec_state* state, unsigned reg, uint32_t value);
void dynarec_rfe(dynarec_state* state);
void dynarec_cp(dynarec_state* state, uint32_t op);
void dynarec_cp_cb(dynarec_state* state, uint32_t op);
uint32_t dynarec_mfc2(dynarec_state* state, unsigned reg);

// Store observer.
bool dynarec_observed_block_unsupported(dynarec_state* state, dynarec_block* block);
void dynarec_notify_store_observer(dynarec_state* state, uint32_t pc, dynarec_store_observer_phase phase);
bool dynarec_is_observed(const dynarec_state* state, uint32_t pc);

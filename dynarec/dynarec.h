// The MIPS R3000 recompiler's flat interface: one dynarec_state per emulated
// machine, reached only through these dynarec_ functions, its register block,
// memory map, host callbacks, exit flags and statistics.
#pragma once

#include <cstddef>
#include <cstdint>

struct dynarec_state;
struct dynarec_block;

// Guest register block; the executor copies it in and out around every run.
struct dynarec_registers {
  uint32_t gpr[34];   // r0..r31, then LO (32) and HI (33)
  uint32_t cp0[32];   // 12 status, 13 cause, 14 exception pc
  uint32_t cp2d[32];  // GTE data registers
  uint32_t cp2c[32];  // GTE control registers
};

inline constexpr unsigned DYNAREC_REG_LO = 32;
inline constexpr unsigned DYNAREC_REG_HI = 33;

// Memory operations of one region. Every operation receives the state, the
// instruction word, the host address and the normalised guest address.
// Loads return the value zero-extended.
using dynarec_sb_func = void (*)(dynarec_state*, uint32_t op, void* host, uint32_t addr, uint8_t data);
using dynarec_sh_func = void (*)(dynarec_state*, uint32_t op, void* host, uint32_t addr, uint16_t data);
using dynarec_sw_func = void (*)(dynarec_state*, uint32_t op, void* host, uint32_t addr, uint32_t data);
using dynarec_lb_func = uint32_t (*)(dynarec_state*, uint32_t op, void* host, uint32_t addr);
using dynarec_lh_func = uint32_t (*)(dynarec_state*, uint32_t op, void* host, uint32_t addr);
using dynarec_lw_func = uint32_t (*)(dynarec_state*, uint32_t op, void* host, uint32_t addr);

struct dynarec_mem_ops {
  dynarec_sb_func sb;
  dynarec_sh_func sh;
  dynarec_sw_func sw;
  dynarec_lb_func lb;
  dynarec_lh_func lh;
  dynarec_lw_func lw;
  dynarec_lw_func lwu;  // unaligned word load (fused LWL/LWR)
  dynarec_sw_func swu;  // unaligned word store (fused SWL/SWR)
};

// One entry of the region table handed to dynarec_init (not owned; it must
// outlive the state). A region with a length needs host storage unless it
// mirrors another region.
struct dynarec_mem_region {
  uint32_t pc = 0;      // guest start (physical)
  uint32_t length = 0;  // bytes; 0 marks an empty position
  void* host = nullptr;
  const dynarec_mem_ops* ops = nullptr;  // none: plain host memory
  const dynarec_mem_region* mirror_of = nullptr;
};

// Fixed positions in the region table.
inline constexpr unsigned DYNAREC_REGION_RAM = 0;
inline constexpr unsigned DYNAREC_REGION_BIOS = 1;
inline constexpr unsigned DYNAREC_REGION_SCRATCHPAD = 2;
inline constexpr unsigned DYNAREC_REGION_HW = 4;
inline constexpr unsigned DYNAREC_REGION_MIRROR0 = 6;  // 6 to 8
inline constexpr unsigned DYNAREC_REGION_CODE_BUFFER = 17;
inline constexpr unsigned DYNAREC_REGION_COUNT = 18;

// Exit flags: any set bit ends a run at the next dispatcher check.
inline constexpr uint32_t DYNAREC_EXIT_CHECK_INTERRUPT = 0x01;
inline constexpr uint32_t DYNAREC_EXIT_BREAK = 0x02;
inline constexpr uint32_t DYNAREC_EXIT_SYSCALL = 0x04;
inline constexpr uint32_t DYNAREC_EXIT_SEGFAULT = 0x08;
inline constexpr uint32_t DYNAREC_EXIT_NOMEM = 0x10;
inline constexpr uint32_t DYNAREC_EXIT_UNKNOWN_OP = 0x20;
inline constexpr uint32_t DYNAREC_EXIT_BLOCK_BOUNDARY = 0x40;
inline constexpr uint32_t DYNAREC_EXIT_FALLBACK_REFUSED = 0x80;
inline constexpr uint32_t DYNAREC_EXIT_DELAY_SLOT = 0x100;
inline constexpr uint32_t DYNAREC_EXIT_OBSERVER_REJECTED = 0x200;
// A load or store whose address lies in no region: it did nothing, and the run
// ends at its pc (with DYNAREC_EXIT_DELAY_SLOT in a delay slot).
inline constexpr uint32_t DYNAREC_EXIT_DATA_BUS_ERROR = 0x400;
// An aligned pc in no region: the run ends at that pc, nothing fetched.
inline constexpr uint32_t DYNAREC_EXIT_FETCH_BUS_ERROR = 0x800;

// Interpreter fallback reasons.
inline constexpr uint32_t DYNAREC_FALLBACK_NONE = 0;
inline constexpr uint32_t DYNAREC_FALLBACK_SELF_MODIFYING_CODE = 1;
inline constexpr uint32_t DYNAREC_FALLBACK_UNSUPPORTED_CONTROL_FLOW = 2;
inline constexpr uint32_t DYNAREC_FALLBACK_JIT_COMPILE_FAILURE = 3;
inline constexpr uint32_t DYNAREC_FALLBACK_LOAD_DELAY_HAZARD = 4;
inline constexpr uint32_t DYNAREC_FALLBACK_UNSAFE_FETCH = 5;

struct dynarec_fallback_event {
  uint32_t reason;
  uint32_t pc;
  int32_t argument;  // an error code or 0
};

// Block-boundary answers.
inline constexpr int DYNAREC_BOUNDARY_CONTINUE = 0;
inline constexpr int DYNAREC_BOUNDARY_STOP = 1;
inline constexpr int DYNAREC_BOUNDARY_REDIRECT = 2;

// Host callbacks, copied into the state at start.
struct dynarec_ops {
  void (*cop2_transfer)(dynarec_state*, uint32_t op, uint32_t value) = nullptr;
  void (*cop2_operation)(dynarec_state*, uint32_t op) = nullptr;
  void (*enable_ram)(dynarec_state*, bool enable) = nullptr;
  bool (*direct_io)(dynarec_state*, uint32_t addr, bool store, uint8_t width, uint32_t op_index) = nullptr;
  void (*code_emitted)(dynarec_state*, const void* code, uint32_t size) = nullptr;
  // Asked before every block entry; may rewrite *new_pc with a redirect.
  int (*block_boundary)(dynarec_state*, uint32_t pc, uint32_t* new_pc, void* opaque) = nullptr;
  void* block_boundary_opaque = nullptr;
  // Nonzero refuses the interpreter fallback described by the event.
  int (*fallback_admission)(dynarec_state*, const dynarec_fallback_event*, void* opaque) = nullptr;
  void* fallback_opaque = nullptr;
  void* context = nullptr;
};

// Execution statistics: 32 counters, then the last fallback event.
inline constexpr unsigned DYNAREC_STAT_EXECUTED_BLOCKS = 0;
inline constexpr unsigned DYNAREC_STAT_EXECUTED_OPS = 1;
inline constexpr unsigned DYNAREC_STAT_FALLBACK_CALLS = 2;
inline constexpr unsigned DYNAREC_STAT_FALLBACK_OPS = 3;
inline constexpr unsigned DYNAREC_STAT_FALLBACK_BY_REASON = 4;       // + reason
inline constexpr unsigned DYNAREC_STAT_FALLBACK_OPS_BY_REASON = 10;  // + reason
inline constexpr unsigned DYNAREC_STAT_REFUSED_CALLS = 16;
inline constexpr unsigned DYNAREC_STAT_REFUSED_BY_REASON = 17;  // + reason
inline constexpr unsigned DYNAREC_STAT_TRANSLATED_BLOCKS = 23;
inline constexpr unsigned DYNAREC_STAT_TRANSLATED_OPS = 24;
inline constexpr unsigned DYNAREC_STAT_LUT_HITS = 25;
inline constexpr unsigned DYNAREC_STAT_LUT_MISSES = 26;
inline constexpr unsigned DYNAREC_STAT_INVALIDATE_CALLS = 27;
inline constexpr unsigned DYNAREC_STAT_INVALIDATE_WORDS = 28;
inline constexpr unsigned DYNAREC_STAT_INVALIDATE_GUARDED = 29;
inline constexpr unsigned DYNAREC_STAT_INVALIDATE_SCANS = 30;
inline constexpr unsigned DYNAREC_STAT_INVALIDATE_REVOKED = 31;
inline constexpr unsigned DYNAREC_STAT_COUNT = 32;

struct dynarec_execution_stats {
  uint64_t counters[DYNAREC_STAT_COUNT];
  dynarec_fallback_event last_fallback;
};

// Memory accounting kinds (process-wide).
enum dynarec_mem_kind : uint32_t { DYNAREC_MEM_CODE = 0, DYNAREC_MEM_MIPS = 1, DYNAREC_MEM_IR = 2, DYNAREC_MEM_INNER = 3 };

// Store observer phases and callback.
enum dynarec_store_observer_phase : uint32_t { DYNAREC_STORE_BEFORE = 0, DYNAREC_STORE_AFTER = 1 };
using dynarec_store_observer_cb = void (*)(dynarec_state*, uint32_t pc, dynarec_store_observer_phase phase,
                                           uint32_t cycle, void* opaque);
inline constexpr uint32_t DYNAREC_MAX_OBSERVED_STORES = 8;

// Life cycle and runs.
dynarec_state* dynarec_init(const char* name, const dynarec_mem_region* regions, uint32_t count,
                            const dynarec_ops* ops);
void dynarec_destroy(dynarec_state* state);
uint32_t dynarec_execute(dynarec_state* state, uint32_t pc, uint32_t target_cycle);
uint32_t dynarec_run_interpreter(dynarec_state* state, uint32_t pc, uint32_t target_cycle);

// Control.
uint32_t dynarec_exit_flags(const dynarec_state* state);
void dynarec_set_exit_flags(dynarec_state* state, uint32_t flags);
uint32_t dynarec_current_cycle_count(const dynarec_state* state);
void dynarec_reset_cycle_count(dynarec_state* state, uint32_t cycles);
void dynarec_set_target_cycle_count(dynarec_state* state, uint32_t cycles);
dynarec_registers* dynarec_get_registers(dynarec_state* state);
void* dynarec_get_context(const dynarec_state* state);
void dynarec_set_cycles_per_opcode(dynarec_state* state, uint32_t cycles);
uint32_t dynarec_cycles_of_opcode(const dynarec_state* state, uint32_t op);
void dynarec_set_unsafe_opt_flags(dynarec_state* state, uint32_t flags);
const char* dynarec_fallback_reason_name(uint32_t reason);

// Whether a guest address lies in a region of the table (its mirrors included).
bool dynarec_address_mapped(const dynarec_state* state, uint32_t address);

// Code invalidation.
void dynarec_invalidate(dynarec_state* state, uint32_t addr, uint32_t length);
void dynarec_invalidate_all(dynarec_state* state);

// Statistics and memory accounting.
const dynarec_execution_stats* dynarec_get_execution_stats(const dynarec_state* state);
void dynarec_reset_execution_stats(dynarec_state* state);
dynarec_fallback_event dynarec_get_last_fallback(const dynarec_state* state);
bool dynarec_execution_is_dynarec_dominated(const dynarec_state* state);
uint32_t dynarec_get_mem_usage(dynarec_mem_kind kind);
uint32_t dynarec_get_total_mem_usage();
float dynarec_get_average_ipi();

// RAM and scratchpad behind memory callbacks, reached inline by compiled code
// while no per-access hook is live. Compiled loads and stores of those regions
// read and write the host storage themselves, stamp the writer id beside every
// RAM word stored, take the callback path when the store covers compiled code,
// and call out for vertex places only on a hit.
struct dynarec_inline_memory {
  uint8_t* ram = nullptr;         // the 2 MiB of RAM
  uint8_t* scratchpad = nullptr;  // the 1 KiB scratchpad
  uint32_t* owners = nullptr;     // one writer id per RAM word; none: nothing stamped
};

// Switches that compiled code reads at every inline access; the host keeps them
// current whenever what they follow changes.
inline constexpr uint32_t DYNAREC_HOOK_STORES = 1u << 0;  // stores take the callbacks
inline constexpr uint32_t DYNAREC_HOOK_LOADS = 1u << 1;   // loads take the callbacks
inline constexpr uint32_t DYNAREC_HOOK_PLACES = 1u << 2;  // vertex places are live: test them
struct dynarec_live_hooks {
  uint32_t hooks = 0;        // DYNAREC_HOOK_ bits
  // Stamped beside each RAM word stored; 0 (unknown, after a filtered block
  // entry) sends stores to the callbacks until the host sets it again.
  uint32_t writer_id = 0;
  uint32_t place_carry = 0;  // registers carrying a place (0 unless tracking)
  uint32_t place_faces = 0;  // face-sort filter bits (0 unless tracking)
  // Words holding a place, RAM words then scratchpad words from 0x80000: for
  // stores whenever a table exists, for loads only while tracking; none: no test.
  const uint64_t* place_words = nullptr;
  const uint64_t* place_words_loaded = nullptr;
};

// Turns inline access on (before the first run; blocks built so far are
// dropped). Returns 0, or -22 when ram or scratchpad is missing.
int dynarec_set_inline_memory(dynarec_state* state, const dynarec_inline_memory* memory);
dynarec_live_hooks* dynarec_get_live_hooks(dynarec_state* state);

// The host's shadow call stack, laid out so that the dispatcher can follow
// block entries the way the host does: a return to the top frame's return
// address pops it; an entry named by the call at r31 - 8 (a JAL to it, or a
// JALR through a register holding it) pushes {pc, r31}, unless the top frame
// is that already; an entry at r31 that is not the top frame's return needs
// the host (it unwinds deeper frames).
struct dynarec_call_frame {
  uint32_t pc;              // first block of the called function
  uint32_t return_address;
};
inline constexpr uint32_t DYNAREC_CALL_FRAMES = 64;  // a ring: deeper frames are overwritten
struct dynarec_call_stack {
  uint64_t depth = 0;
  // What an entry's effect on the stack depends on: a copy of the top frame
  // ({0, 1} without frames; kept by every change of the depth or the frames,
  // dynarec_call_stack_retop), the r31 whose call word was read last (1: none)
  // and that word (0 unless it lies in RAM).
  dynarec_call_frame top = {0, 1};
  uint32_t last_ra = 1;
  uint32_t last_call_word = 0;
  uint32_t last_block_pc = 0;
  uint32_t unused = 0;
  dynarec_call_frame frames[DYNAREC_CALL_FRAMES] = {};
};
inline void dynarec_call_stack_retop(dynarec_call_stack& s) {
  s.top = s.depth ? s.frames[(s.depth - 1) % DYNAREC_CALL_FRAMES] : dynarec_call_frame{0, 1};
}

// Lets the dispatcher enter a block without calling the block-boundary
// callback when that call would change nothing but what the filter itself
// follows; the host keeps the record current. Any test that fails calls the
// callback as before.
struct dynarec_boundary_filter {
  uint32_t enabled = 0;  // 0: every block entry calls the callback
  uint32_t stop_pc = 1;  // an entry here calls it
  const uint32_t* pending = nullptr;  // a nonzero word calls it
  // Host classes: only pcs the host marked quiet (dynarec_boundary_mark_quiet)
  // at the current *revision pass. None: no class test.
  const uint64_t* revision = nullptr;
  // An entry whose pc has any of these bits calls it.
  uint32_t pc_mask = 0;
  uint32_t writer_epoch = 0;
  // Followed at every entry let through (calls pushed, returns popped); an
  // entry it cannot follow inline calls it. None: no stack is followed.
  dynarec_call_stack* stack = nullptr;
  // Written with the pc of every entry let through; none: not written.
  uint32_t* seen_pc = nullptr;
  // Entries let through with a noted writer and no change of the stack are
  // remembered by pc for this generation and the stack's top frame, last ra
  // and call word, and let through again on the register tests alone, by the
  // dispatcher and by block exits. The host moves it on whenever it changes
  // stop_pc, pc_mask, revision or writer_epoch, and when *revision moves.
  uint32_t generation = 1;
};
dynarec_boundary_filter* dynarec_get_boundary_filter(dynarec_state* state);
// Marks pc (an aligned RAM pc) quiet for the host's current class revision;
// marks of older revisions are forgotten first.
void dynarec_boundary_mark_quiet(dynarec_state* state, uint32_t pc);
// Forgets every quiet mark.
void dynarec_boundary_forget_quiet(dynarec_state* state);
// Notes the writer id of block entries at pc while the running function (the
// top frame's pc, 0 without frames) is `function`, for the filter's current
// epoch. A filtered entry takes the id noted for its pc and function, else 0.
void dynarec_boundary_note_writer(dynarec_state* state, uint32_t pc, uint32_t function, uint32_t id);
// Whether the filter lets a block entry at pc through without the callback,
// and if so the entry's bookkeeping (stack followed, seen pcs written, writer
// id from the notes).
bool dynarec_boundary_quiet(dynarec_state* state, uint32_t pc);
// Follows one block entry at pc with return register ra on the stack (and
// sets its last block pc), as the dispatcher does inline. `call_word` is the
// word at ra - 8, read only when ra is not the stack's last ra. Returns false,
// changing nothing, for an entry at ra that is not the top frame's return:
// the host unwinds that one.
bool dynarec_call_stack_enter(dynarec_call_stack& stack, uint32_t pc, uint32_t ra, const uint32_t* gpr,
                              uint32_t call_word);

// Selected-store observer: returns 0, -22 (invalid argument) or -16 (busy).
int dynarec_set_store_observer(dynarec_state* state, const uint32_t* pcs, uint32_t count,
                               dynarec_store_observer_cb callback, void* opaque);

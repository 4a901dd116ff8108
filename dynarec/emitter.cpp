// Code generation: the emitted dispatcher and the block compiler with its
// register cache. Guest words live in the low 32 bits of cache registers and
// every guest operation is a 32-bit host operation, so no extension state has
// to be tracked. Generated code leaves a block only through the dispatcher's
// entries; it calls host functions with the cycle count folded into the state.
#include "dynarec/emitter.h"

#if TVL_HAVE_JIT

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "jit/code_pool.h"
#include "jit/emitter.h"

namespace {

using jit::Cond;
using jit::Reg;
using jit::Width;
using jit::R0;
using jit::R1;
using jit::R2;
using jit::V0;
using jit::V1;
using jit::V2;
using jit::V3;
using jit::V4;

constexpr size_t kPoolBytes = size_t{128} << 20;  // shared by every live state

// The process-wide code pool, made with the first live state.
std::unique_ptr<jit::CodePool>& pool_slot() {
  static std::unique_ptr<jit::CodePool> pool;
  return pool;
}
uint32_t pool_claims = 0;

inline int32_t off_gpr(unsigned g) { return static_cast<int32_t>(offsetof(dynarec_state, regs.gpr) + 4 * g); }
inline int32_t off_cp0(unsigned r) { return static_cast<int32_t>(offsetof(dynarec_state, regs.cp0) + 4 * r); }
constexpr int32_t kOffTemp = offsetof(dynarec_state, temp_reg);
constexpr int32_t kOffPc = offsetof(dynarec_state, current_pc);
constexpr int32_t kOffMarker = offsetof(dynarec_state, load_delay_marker);
constexpr int32_t kOffCurrent = offsetof(dynarec_state, current_cycle);
constexpr int32_t kOffTarget = offsetof(dynarec_state, target_cycle);
constexpr int32_t kOffFlags = offsetof(dynarec_state, exit_flags);
constexpr int32_t kOffJumpTarget = offsetof(dynarec_state, jump_target);
constexpr int32_t kOffLinked = offsetof(dynarec_state, linked_pc);
constexpr int32_t kOffLinkEpoch = offsetof(dynarec_state, link_epoch);
constexpr int32_t kOffMemoEpochs = offsetof(dynarec_state, remembered_epoch);
constexpr int32_t kOffLut = offsetof(dynarec_state, code_lut);
constexpr int32_t kOffHooks = offsetof(dynarec_state, live.hooks);
constexpr int32_t kOffWriter = offsetof(dynarec_state, live.writer_id);
constexpr int32_t kOffCarry = offsetof(dynarec_state, live.place_carry);
constexpr int32_t kOffFaces = offsetof(dynarec_state, live.place_faces);
constexpr int32_t kOffPlaceWords = offsetof(dynarec_state, live.place_words);
constexpr int32_t kOffPlaceWordsLoaded = offsetof(dynarec_state, live.place_words_loaded);
// Byte offset of the scratchpad's first word in a place bitmap.
constexpr int32_t kScratchPlaceBytes = 0x80000 / 8;
inline int32_t off_stat(unsigned i) {
  return static_cast<int32_t>(offsetof(dynarec_state, stats.counters) + 8 * i);
}

// The host may change anything a remembered entry stands for: the linked pc
// is dropped and the link epoch moves on.
void end_link_epoch(jit::Emitter& e) {
  e.store_imm(Width::i32, V4, kOffLinked, 1);
  e.add_mem(Width::i64, V4, kOffLinkEpoch, 1);
}
// current = target - remaining, before a host call; `ends_epoch` false only
// where the epoch has ended already (or nothing can have been passed).
void fold_cycles(jit::Emitter& e, Reg scratch, bool ends_epoch = true) {
  e.load(Width::u32, scratch, V4, kOffTarget);
  e.sub(scratch, scratch, R0);
  e.store(Width::i32, V4, kOffCurrent, scratch);
  if (ends_epoch) end_link_epoch(e);
}
// remaining = target - current, after it (signed 64-bit).
void unfold_cycles(jit::Emitter& e, Reg scratch) {
  e.load(Width::u32, R0, V4, kOffTarget);
  e.load(Width::u32, scratch, V4, kOffCurrent);
  e.sub(R0, R0, scratch);
}

// ---- Remembered block entries ---------------------------------------------------
//
// Shared by the dispatcher and the exits of blocks to a known pc.

using Filter = dynarec_boundary_filter;
using Memo = dynarec_state::remembered_entry;
static_assert(sizeof(Memo) == 32 && offsetof(Memo, stack) % 8 == 0);
inline int32_t off_filter(size_t field) { return static_cast<int32_t>(offsetof(dynarec_state, filter) + field); }
constexpr int32_t kOffMemos = offsetof(dynarec_state, remembered);
constexpr int32_t kOffStackTop = offsetof(dynarec_call_stack, top);
constexpr int32_t kOffStackLastRa = offsetof(dynarec_call_stack, last_ra);
constexpr int32_t kOffStackLastBlock = offsetof(dynarec_call_stack, last_block_pc);
static_assert(offsetof(dynarec_call_stack, last_call_word) == offsetof(dynarec_call_stack, last_ra) + 4 &&
              kOffStackTop % 8 == 0 && kOffStackLastRa % 8 == 0);

// d = the state plus the byte offset of the remembered entry of the pc in V0,
// less kOffMemos.
void memo_address(jit::Emitter& e, Reg d) {
  e.shr32(d, V0, 2);
  e.and32(d, d, DYNAREC_WRITER_NOTES - 1);
  e.shl(d, d, 5);
  e.add(d, d, V4);
}

// Writes the pc (V0) where the filter's seen pc points.
void write_seen(jit::Emitter& e) {
  e.load(Width::i64, R1, V4, off_filter(offsetof(Filter, seen_pc)));
  const jit::Jump none = e.branch(Cond::eq, R1, int64_t{0});
  e.store(Width::i32, R1, 0, V0);
  e.patch(none);
}

// The pending-work test of the filter; a failure jumps to miss.
void test_pending(jit::Emitter& e, jit::Label miss) {
  e.load(Width::i64, R1, V4, off_filter(offsetof(Filter, pending)));
  const jit::Jump no_pending = e.branch(Cond::eq, R1, int64_t{0});
  e.load(Width::u32, R1, R1, 0);
  e.patch_at(e.branch32(Cond::ne, R1, 0), miss);
  e.patch(no_pending);
}

// Tests the remembered entry at [base + disp] for the pc in V0: its generation,
// the stack's top frame, last ra and call word, r31 and a JALR's register. A
// failing test jumps to miss; V1 holds the stack.
void test_remembered(jit::Emitter& e, Reg base, int32_t disp, jit::Label miss) {
  e.load(Width::u32, R1, base, disp + static_cast<int32_t>(offsetof(Memo, pc)));
  e.patch_at(e.branch32(Cond::ne, R1, V0), miss);
  e.load(Width::u32, R1, base, disp + static_cast<int32_t>(offsetof(Memo, generation)));
  e.load(Width::u32, R2, V4, off_filter(offsetof(Filter, generation)));
  e.patch_at(e.branch32(Cond::ne, R1, R2), miss);
  e.load(Width::i64, V1, V4, off_filter(offsetof(Filter, stack)));
  e.patch_at(e.branch(Cond::eq, V1, int64_t{0}), miss);
  for (int half = 0; half < 2; ++half) {
    e.load(Width::i64, R1, V1, half == 0 ? kOffStackTop : kOffStackLastRa);
    e.load(Width::i64, R2, base, disp + static_cast<int32_t>(offsetof(Memo, stack) + 8 * half));
    e.patch_at(e.branch(Cond::ne, R1, R2), miss);
  }
  e.load(Width::u32, R1, V4, off_gpr(31));
  e.load(Width::u32, R2, V1, kOffStackLastRa);
  e.patch_at(e.branch32(Cond::ne, R1, R2), miss);
  e.load(Width::u32, R1, base, disp + static_cast<int32_t>(offsetof(Memo, call_reg)));
  e.load(Width::u32, R1, V4, R1, 4, off_gpr(0));
  e.patch_at(e.branch32(Cond::eq, R1, V0), miss);
}

// Lets the entry that passed test_remembered through: its last block pc, its
// writer and the seen pcs; the entry is noted as passed in this link epoch
// unless `stamped` says it is already.
void pass_remembered(jit::Emitter& e, Reg base, int32_t disp, bool stamped = false) {
  e.store(Width::i32, V4, kOffLinked, V0);
  if (!stamped) {
    e.load(Width::i64, R1, V4, kOffLinkEpoch);
    e.shr32(R2, V0, 2);
    e.and32(R2, R2, DYNAREC_WRITER_NOTES - 1);
    e.store(Width::i64, V4, R2, R1, 8, kOffMemoEpochs);
  }
  e.store(Width::i32, V1, kOffStackLastBlock, V0);
  e.load(Width::u32, R1, base, disp + static_cast<int32_t>(offsetof(Memo, writer)));
  e.store(Width::i32, V4, kOffWriter, R1);
  write_seen(e);
}

// Remembers the entry at V0, let through with the stack (V1) unchanged and
// the writer in `writer`, at [base + disp].
void remember_entry(jit::Emitter& e, Reg base, int32_t disp, Reg writer) {
  auto at = [&](size_t field) { return disp + static_cast<int32_t>(field); };
  e.store(Width::i32, base, at(offsetof(Memo, pc)), V0);
  e.load(Width::u32, R1, V4, off_filter(offsetof(Filter, generation)));
  e.store(Width::i32, base, at(offsetof(Memo, generation)), R1);
  e.load(Width::i64, R1, V1, kOffStackTop);
  e.store(Width::i64, base, at(offsetof(Memo, stack)), R1);
  e.load(Width::i64, R1, V1, kOffStackLastRa);
  e.store(Width::i64, base, at(offsetof(Memo, stack) + 8), R1);
  e.store(Width::i32, base, at(offsetof(Memo, writer)), writer);
  // The register a JALR call word names, else 0.
  const jit::Label no_reg = e.new_label(), reg_done = e.new_label();
  e.load(Width::u32, R1, V1, kOffStackLastRa + 4);
  e.shr32(R2, R1, 26);
  e.patch_at(e.branch32(Cond::ne, R2, 0), no_reg);
  e.and32(R2, R1, 0x3F);
  e.patch_at(e.branch32(Cond::ne, R2, 9), no_reg);
  e.shr32(R2, R1, 21);
  e.and32(R2, R2, 31);
  e.jmp(reg_done);
  e.bind(no_reg);
  e.mov(R2, int64_t{0});
  e.bind(reg_done);
  e.store(Width::i32, base, at(offsetof(Memo, call_reg)), R2);
}

// ---- Register cache -----------------------------------------------------------

constexpr Reg kCacheRegs[6] = {V0, V1, V2, V3, R1, R2};

struct CacheEntry {
  int16_t guest = -1;  // -1: none (a temporary or free)
  bool dirty = false;
  bool used = false;
};

class RegCache {
 public:
  explicit RegCache(jit::Emitter& e) : e_(e) {}

  void reset() {
    for (auto& c : ent_) c = CacheEntry{};
  }
  bool failed() const { return failed_; }
  void clear_failure() { failed_ = false; }
  std::array<CacheEntry, 6> save() const { return ent_; }
  void restore(const std::array<CacheEntry, 6>& s) { ent_ = s; }

  // A register holding guest register g.
  Reg in(unsigned g) {
    int i = find(g);
    if (i < 0) {
      i = victim(false);
      if (i < 0) return R0;
      if (g == 0)
        e_.mov(kCacheRegs[i], int64_t{0});
      else
        e_.load(Width::u32, kCacheRegs[i], V4, off_gpr(g));
      ent_[i].guest = static_cast<int16_t>(g);
      ent_[i].dirty = false;
    }
    ent_[i].used = true;
    return kCacheRegs[i];
  }
  // A register the emitter writes guest register g into (g is not r0).
  Reg out(unsigned g) {
    int i = find(g);
    if (i < 0) {
      i = victim(false);
      if (i < 0) return R0;
      ent_[i].guest = static_cast<int16_t>(g);
    }
    ent_[i].used = true;
    ent_[i].dirty = true;
    return kCacheRegs[i];
  }
  Reg temp() {
    const int i = victim(true);
    if (i < 0) return R0;
    ent_[i] = CacheEntry{-1, false, true};
    return kCacheRegs[i];
  }
  // Releases every register taken for the current opcode.
  void release() {
    for (auto& c : ent_) c.used = false;
  }
  bool holds(unsigned g) const { return find(g) >= 0; }
  // Guest register g's entry holds nothing worth writing home (yet).
  void mark_clean(unsigned g) {
    const int i = find(g);
    if (i >= 0) ent_[i].dirty = false;
  }
  // Writes every dirty register home; with keep_dirty the model is unchanged
  // (the write happens on one path only).
  void flush(bool keep_dirty = false) {
    for (int i = 0; i < 6; ++i) {
      if (!ent_[i].dirty) continue;
      e_.store(Width::i32, V4, off_gpr(static_cast<unsigned>(ent_[i].guest)), kCacheRegs[i]);
      if (!keep_dirty) ent_[i].dirty = false;
    }
  }
  // After a host call: registers the call does not preserve lose their meaning.
  void drop_caller_saved() {
    for (int i = 4; i < 6; ++i) {
      if (ent_[i].used) {
        failed_ = true;  // a value still needed would be lost
      }
      ent_[i] = CacheEntry{};
    }
  }
  // Reloads, after a host call on a side path, the guest registers that the
  // main path keeps in caller-saved registers.
  void reload_caller_saved() {
    for (int i = 4; i < 6; ++i)
      if (ent_[i].guest >= 0)
        e_.load(Width::u32, kCacheRegs[i], V4, off_gpr(static_cast<unsigned>(ent_[i].guest)));
  }
  void forget(unsigned g) {
    const int i = find(g);
    if (i >= 0) ent_[i] = CacheEntry{};
  }

 private:
  int find(unsigned g) const {
    for (int i = 0; i < 6; ++i)
      if (ent_[i].guest == static_cast<int16_t>(g)) return i;
    return -1;
  }
  // Free entries first, then clean guest copies, then dirty ones (written home).
  int victim(bool for_temp) {
    int best = -1, best_rank = 99;
    for (int k = 0; k < 6; ++k) {
      const int i = for_temp ? 5 - k : k;
      const CacheEntry& c = ent_[i];
      if (c.used) continue;
      const int rank = c.guest < 0 ? 0 : (c.dirty ? 2 : 1);
      if (rank < best_rank) {
        best_rank = rank;
        best = i;
        if (rank == 0) break;
      }
    }
    if (best < 0) {
      dynarec_error("ERROR: No more registers! Abandon ship!");
      failed_ = true;
      return -1;
    }
    CacheEntry& c = ent_[best];
    if (c.dirty) e_.store(Width::i32, V4, off_gpr(static_cast<unsigned>(c.guest)), kCacheRegs[best]);
    c = CacheEntry{};
    return best;
  }

  jit::Emitter& e_;
  std::array<CacheEntry, 6> ent_{};
  bool failed_ = false;
};

}  // namespace

// ---- Compiler -----------------------------------------------------------------

struct dynarec_emitter {
  explicit dynarec_emitter(dynarec_state* s) : st(s), rc(e) {}
  dynarec_state* st;
  jit::Emitter e;
  RegCache rc;
  dynarec_block* block = nullptr;
  dynarec_opcode* ops = nullptr;
  int pend_cyc = 0;  // opcodes whose cycles are not yet taken off R0
  int pend_cnt = 0;  // opcodes not yet added to statistics counter 1
  bool no_load_delay = false;
  bool in_delay_slot = false;
  bool force_load_delay = false;  // the load goes to the temporary whatever its flags
  int landing = 0;                // register the temporary lands in after opcode landing_at
  unsigned landing_at = 0;
  bool tagged_only = true;  // no opcode needs the generic callback
  std::vector<std::pair<jit::Label, unsigned>> entries;
  // Out-of-line paths, emitted after the block with the cache model and
  // pending count of the place they return to.
  struct Deferred {
    std::function<void()> body;
    std::array<CacheEntry, 6> cache;
    int pend_cnt;
  };
  std::vector<Deferred> deferred;
  // A memory access that may meet no region: its pc, whether it sits in a
  // delay slot, and the register a delayed load lands in after it (0: none).
  struct FaultSite {
    uint32_t pc;
    bool slot;
    int land;
  };
  FaultSite fault_site{};  // the access being emitted
  int pending_land = 0;    // a delayed load's register, landing after the opcode being emitted
  // Exits of accesses that met no region, emitted after the deferred paths.
  struct BusExit {
    jit::Label at;
    FaultSite site;
    int pend_cnt;
    std::optional<jit::Label> back;  // reached on R0 <= 0 alone: back here unless the flag is set
  };
  std::vector<BusExit> bus_exits;

  void defer(std::function<void()> body) { deferred.push_back({std::move(body), rc.save(), pend_cnt}); }
  void emit_deferred() {
    for (size_t k = 0; k < deferred.size(); ++k) {
      rc.restore(deferred[k].cache);
      rc.release();
      pend_cnt = deferred[k].pend_cnt;
      deferred[k].body();
    }
    deferred.clear();
  }

  // After a memory callback: an access that met no region leaves the block at
  // its pc. Every guest register is home by then (the callback paths write them
  // back), so the exit needs only the waiting load's landing and the count.
  void bus_check(const FaultSite& site) {
    const jit::Label out = e.new_label();
    e.patch_at(e.branch_any(V4, kOffFlags, DYNAREC_EXIT_DATA_BUS_ERROR), out);
    bus_exits.push_back({out, site, pend_cnt, std::nullopt});
  }
  // The same after a host_call on the main path, testing only R0 there: a flag
  // set by the callback leaves no cycles (the target drops to the current
  // cycle), and the flag itself is read out of line.
  void bus_check_main(const FaultSite& site) {
    const jit::Label out = e.new_label(), back = e.new_label();
    e.patch_at(e.branch(Cond::le, R0, int64_t{0}), out);
    e.bind(back);
    bus_exits.push_back({out, site, pend_cnt, back});
  }
  void emit_bus_exits() {
    for (const BusExit& b : bus_exits) {
      e.bind(b.at);
      if (b.back) {
        const jit::Jump error = e.branch_any(V4, kOffFlags, DYNAREC_EXIT_DATA_BUS_ERROR);
        e.jmp(*b.back);
        e.patch(error);
      }
      if (b.site.land > 0) {
        e.load(Width::u32, R1, V4, kOffTemp);
        e.store(Width::i32, V4, off_gpr(static_cast<unsigned>(b.site.land)), R1);
      }
      if (b.site.slot) {
        e.load(Width::u32, R1, V4, kOffFlags);
        e.or32(R1, R1, DYNAREC_EXIT_DELAY_SLOT);
        e.store(Width::i32, V4, kOffFlags, R1);
      }
      if (b.pend_cnt) e.add_mem(Width::i64, V4, off_stat(DYNAREC_STAT_EXECUTED_OPS), b.pend_cnt);
      e.mov(R0, int64_t{0});
      e.mov(V0, int64_t{b.site.pc});
      e.jmp_abs(st->eob_entry);
    }
    bus_exits.clear();
  }

  // Emitting.
  void flush_cycles() {
    if (pend_cyc) e.sub(R0, R0, int64_t{pend_cyc} * st->cycles_per_op);
    pend_cyc = 0;
  }
  void flush_count() {
    if (pend_cnt) e.add_mem(Width::i64, V4, off_stat(DYNAREC_STAT_EXECUTED_OPS), pend_cnt);
    pend_cnt = 0;
  }
  void charge(int n) {
    pend_cyc += n;
    pend_cnt += n;
  }

  // A bracketed host call on the main path: every dirty register goes home,
  // caller-saved mappings are dropped, `written` is forgotten.
  void host_call(const void* fn, std::initializer_list<jit::Arg> args, int written = -1) {
    flush_count();
    rc.release();
    rc.flush();
    rc.drop_caller_saved();
    if (written > 0) rc.forget(static_cast<unsigned>(written));
    fold_cycles(e, R2);
    e.call(fn, args);
    unfold_cycles(e, R2);
  }
  // The same on a side path that merges back: the model is left as it was.
  void side_call(const void* fn, std::initializer_list<jit::Arg> args) {
    if (pend_cnt) e.add_mem(Width::i64, V4, off_stat(DYNAREC_STAT_EXECUTED_OPS), pend_cnt);
    rc.flush(true);
    Reg scratch = R2;
    for (const jit::Arg& a : args)
      if (a.is_reg && a.reg == R2) scratch = R1;
    fold_cycles(e, scratch);
    e.call(fn, args);
    unfold_cycles(e, scratch);
    if (pend_cnt) e.add_mem(Width::i64, V4, off_stat(DYNAREC_STAT_EXECUTED_OPS), -pend_cnt);
    rc.reload_caller_saved();
  }

  // Leaves the block: dirty registers home, cycles charged, V0 = next pc.
  // target_reg < 0 takes the immediate; `delayed` > 0 names the register of a
  // load whose value waits in the temporary register.
  void exit_block(int target_reg, uint32_t imm, bool saved_target, int delayed) {
    rc.release();
    rc.flush();
    flush_cycles();
    flush_count();
    if (saved_target)
      e.load(Width::u32, V0, V4, kOffJumpTarget);
    else if (target_reg >= 0)
      e.load(Width::u32, V0, V4, off_gpr(static_cast<unsigned>(target_reg)));
    else
      e.mov(V0, int64_t{imm});
    if (delayed > 0) {
      e.mov(V1, int64_t{delayed});
      e.jmp_abs(st->load_delay_entry);
    } else {
      // Calls and returns change the stack (or need the host), which a
      // remembered entry never does.
      if (!exit_calls && target_reg != 31)
        linked_entry(target_reg < 0 && !saved_target ? std::optional<uint32_t>(imm) : std::nullopt);
      e.jmp_abs(st->eob_entry);
    }
    rc.reset();
  }

  // A branch back to the block's own start (V0, with cycles left and the
  // filter on), taken while the block was entered as a remembered entry and
  // only this block's code has run since: what that entry's tests read is
  // unchanged but for the pending work and a JALR's register (r31 is not
  // written on the way), so only those are tested again, and the entry's
  // bookkeeping already holds. Another linked pc goes on to `other`.
  void self_link(jit::Label miss) {
    const uint32_t pc = block->pc;
    const jit::Label other = e.new_label();
    e.load(Width::u32, R1, V4, kOffLinked);
    e.patch_at(e.branch32(Cond::ne, R1, static_cast<int32_t>(pc)), other);
    test_pending(e, miss);
    const int32_t memo = static_cast<int32_t>(kOffMemos + sizeof(Memo) * ((pc >> 2) & (DYNAREC_WRITER_NOTES - 1)));
    e.load(Width::u32, R1, V4, memo + static_cast<int32_t>(offsetof(Memo, call_reg)));
    e.load(Width::u32, R1, V4, R1, 4, off_gpr(0));
    e.patch_at(e.branch32(Cond::eq, R1, V0), miss);
    e.add_mem(Width::i64, V4, off_stat(DYNAREC_STAT_LUT_HITS), 1);
    e.jmp(start);
    e.bind(other);
  }

  // The dispatcher's remembered-entry path in place, for the pc in V0 (known
  // when `target` is given): an entry the filter remembers goes straight to its
  // code through this exit's own jump; anything else goes on to the dispatcher.
  void linked_entry(std::optional<uint32_t> target) {
    if (!st->ops.block_boundary) return;
    if (target && (!dynarec_lut_owned(*target) || (*target & 0x7F800003u) != 0)) return;
    const jit::Label miss = e.new_label(), full = e.new_label();
    e.patch_at(e.branch(Cond::le, R0, int64_t{0}), miss);
    e.load(Width::u32, R1, V4, off_filter(offsetof(Filter, enabled)));
    e.patch_at(e.branch32(Cond::eq, R1, 0), miss);
    if (target && *target == block->pc && self_link_ok && !wrote_r31) self_link(miss);
    // The remembered entry at [base + memo]; its link-epoch stamp into R1.
    Reg base = V4;
    int32_t memo = kOffMemos;
    if (target) {
      const uint32_t index = (*target >> 2) & (DYNAREC_WRITER_NOTES - 1);
      memo += static_cast<int32_t>(sizeof(Memo) * index);
      e.load(Width::i64, R1, V4, kOffMemoEpochs + static_cast<int32_t>(8 * index));
    } else {
      e.patch_at(e.branch_any(V0, 0x7F800003u), miss);  // pcs that own their entries
      base = V2;
      memo_address(e, V2);
      e.shr32(R2, V0, 2);
      e.and32(R2, R2, DYNAREC_WRITER_NOTES - 1);
      e.load(Width::i64, R1, V4, R2, 8, kOffMemoEpochs);
    }
    // Compiled code at the pc, as the table lookup would find it, into V3.
    auto load_code = [&] {
      if (target) {
        e.load(Width::i64, V3, V4, kOffLut + static_cast<int32_t>(8 * dynarec_lut_index(*target)));
      } else {
        e.shr32(R2, V0, 2);
        e.and32(R2, R2, 0x7FFFF);
        e.load(Width::i64, V3, V4, R2, 8, kOffLut);
      }
    };
    auto at = [&](size_t field) { return memo + static_cast<int32_t>(field); };
    // Passed in this link epoch: the stack, the filter and the code table are
    // as they were then, so only the registers are tested again.
    e.load(Width::i64, R2, V4, kOffLinkEpoch);
    e.patch_at(e.branch(Cond::ne, R1, R2), full);
    e.load(Width::u32, R1, base, at(offsetof(Memo, pc)));
    e.patch_at(e.branch32(Cond::ne, R1, V0), full);
    test_pending(e, miss);
    e.load(Width::u32, R1, V4, off_gpr(31));
    e.load(Width::u32, R2, base, at(offsetof(Memo, stack) + 8));  // the last ra
    e.patch_at(e.branch32(Cond::ne, R1, R2), miss);
    e.load(Width::u32, R1, base, at(offsetof(Memo, call_reg)));
    e.load(Width::u32, R1, V4, R1, 4, off_gpr(0));
    e.patch_at(e.branch32(Cond::eq, R1, V0), miss);
    e.load(Width::i64, V1, V4, off_filter(offsetof(Filter, stack)));
    load_code();
    e.store(Width::i32, V4, kOffPc, V0);
    pass_remembered(e, base, memo, true);
    e.add_mem(Width::i64, V4, off_stat(DYNAREC_STAT_LUT_HITS), 1);
    e.jmp(V3);
    // Every test of the dispatcher's remembered path.
    e.bind(full);
    test_pending(e, miss);
    test_remembered(e, base, memo, miss);
    load_code();
    e.patch_at(e.branch(Cond::eq, V3, int64_t{0}), miss);
    e.mov_ptr(R1, st->get_next_block_entry);
    e.patch_at(e.branch(Cond::eq, V3, R1), miss);
    e.store(Width::i32, V4, kOffPc, V0);
    pass_remembered(e, base, memo);
    e.add_mem(Width::i64, V4, off_stat(DYNAREC_STAT_LUT_HITS), 1);
    e.jmp(V3);
    e.bind(miss);
  }


  bool exit_calls = false;  // the exit being emitted is a call (JAL, JALR)
  jit::Label start;           // the block's first instruction
  bool self_link_ok = false;  // branches to the block's start may take self_link
  // An opcode emitted so far writes r31, which a remembered entry tests.
  bool wrote_r31 = false;
  void rec_opcode(unsigned i);
  void emit_op(unsigned i);
  void early_exit(unsigned i, uint32_t code);
  void jump_to_interpreter(unsigned i);
  void end_jump(unsigned i, int target_reg, uint32_t imm, unsigned link_reg);
  void branch(unsigned i);
  void delay_slot(unsigned i, bool no_load_delay_flag);
  void not_taken_slot(unsigned i);
  void land_before_slot(unsigned i);
  int delayed_reg(unsigned i) const;
  void special(unsigned i);
  void alu_imm(unsigned i);
  void muldiv(unsigned i);
  void meta(unsigned i);
  void cop0(unsigned i);
  void cop2(unsigned i);
  void load(unsigned i);
  void store(unsigned i);
  void inline_load(unsigned i);
  void inline_store(unsigned i);
  void place_word_test(Reg offset, Reg h, Reg c, int32_t words_field, bool scratch, jit::Label hit);
  void scratch_offset(Reg a, Reg t, jit::Label elsewhere);
  void hooked_paths(jit::Label hooked, jit::Label other, uint32_t hook, Reg a, Reg t, Reg c, jit::Label slow,
                    jit::Label ram_go, const std::function<void(bool scratch)>& places);
  void load_into(Width width, unsigned rt, bool delayed, Reg base, Reg index);
  void load_by_callback(uint32_t w, unsigned rt, bool delayed, bool fresh, Reg t, const FaultSite& site);
  void mem_call(unsigned i);
  void observed_store(unsigned i, bool after);
  Reg address(unsigned i, Reg rs_reg);
};

namespace {

inline uint32_t mode_of(const dynarec_opcode& o) { return dynarec_io_mode(o.flags); }

bool region_plain(const dynarec_state* st, unsigned index, uint32_t length) {
  if (index >= st->nb_maps) return false;
  const dynarec_mem_region& r = st->maps[index];
  return r.length == length && r.host && !r.ops && !r.mirror_of;
}

}  // namespace

// The delayed-load register of the delay slot after opcode i, or 0.
int dynarec_emitter::delayed_reg(unsigned i) const {
  if (i + 1 >= block->nb_ops) return 0;
  const dynarec_opcode& ds = ops[i + 1];
  if (!(ds.flags & DYNAREC_OP_LOAD_DELAY) || !opcode_is_load(ds.opcode) || op_primary(ds.opcode) == OP_LWC2) return 0;
  return static_cast<int>(op_rt(ds.opcode));
}

void dynarec_emitter::delay_slot(unsigned i, bool nld) {
  const bool saved_ds = in_delay_slot, saved_nld = no_load_delay;
  in_delay_slot = true;
  no_load_delay = nld;
  emit_op(i);
  rc.release();
  in_delay_slot = saved_ds;
  no_load_delay = saved_nld;
}

// The delay slot of a branch not taken. A load there whose next opcode reads
// or writes its register waits for that opcode, as a load's delay slot.
void dynarec_emitter::not_taken_slot(unsigned i) {
  const dynarec_opcode& ds = ops[i];
  if (ds.opcode == 0) return;
  if (!(ds.flags & DYNAREC_OP_LOAD_DELAY_NOT_TAKEN) || i + 1 >= block->nb_ops) {
    delay_slot(i, true);
    return;
  }
  force_load_delay = true;
  delay_slot(i, true);
  force_load_delay = false;
  const unsigned rt = op_rt(ds.opcode);
  landing = opcode_writes_register(ops[i + 1].opcode, rt) ? 0 : static_cast<int>(rt);
  landing_at = i + 1;
}

// A load waiting for the jump or branch at i lands after the jump has read
// its registers and before its delay slot runs.
void dynarec_emitter::land_before_slot(unsigned i) {
  if (!landing || landing_at != i) return;
  e.load(Width::u32, rc.out(static_cast<unsigned>(landing)), V4, kOffTemp);
  rc.release();
}

void dynarec_emitter::early_exit(unsigned i, uint32_t code) {
  if (in_delay_slot && (code & DYNAREC_EXIT_UNKNOWN_OP)) code |= DYNAREC_EXIT_DELAY_SLOT;
  if (!in_delay_slot) charge(1);
  flush_count();
  rc.release();
  rc.flush();
  Reg t = rc.temp();
  e.load(Width::u32, t, V4, kOffFlags);
  e.or32(t, t, code);
  e.store(Width::i32, V4, kOffFlags, t);
  e.load(Width::u32, t, V4, kOffTarget);
  e.sub(t, t, R0);
  e.store(Width::i32, V4, kOffCurrent, t);
  e.store(Width::i32, V4, kOffTarget, t);
  e.mov(R0, int64_t{0});
  exit_block(-1, ops[i].pc, false, 0);
  if (!in_delay_slot) charge(-1);
}

void dynarec_emitter::jump_to_interpreter(unsigned i) {
  rc.release();
  rc.flush();
  flush_cycles();
  flush_count();
  e.mov(V0, int64_t{ops[i].pc});
  e.mov_ptr(V1, block);
  e.jmp_abs(st->unsupported_cf_entry);
  rc.reset();
}

// J, JAL, JR, JALR: the block ends after the delay slot.
void dynarec_emitter::end_jump(unsigned i, int target_reg, uint32_t imm, unsigned link_reg) {
  const dynarec_opcode& o = ops[i];
  const bool ds = !(o.flags & DYNAREC_OP_NO_DS) && i + 1 < block->nb_ops;
  bool saved = false;
  const bool lands = landing && landing_at == i && landing == target_reg;
  if (target_reg > 0 && ((ds && opcode_writes_register(ops[i + 1].opcode, static_cast<unsigned>(target_reg))) ||
                         link_reg == static_cast<unsigned>(target_reg) || lands)) {
    e.store(Width::i32, V4, kOffJumpTarget, rc.in(static_cast<unsigned>(target_reg)));
    saved = true;
  }
  if (link_reg) e.mov(rc.out(link_reg), int64_t{o.pc + 8});
  rc.release();
  land_before_slot(i);
  landing = 0;
  charge(1 + (ds ? 1 : 0));
  if (ds) delay_slot(i + 1, false);
  exit_calls = link_reg != 0;
  exit_block(target_reg, imm, saved, ds ? delayed_reg(i) : 0);
  exit_calls = false;
  charge(-1);
}

void dynarec_emitter::branch(unsigned i) {
  const dynarec_opcode& o = ops[i];
  const uint32_t w = o.opcode, p = op_primary(w);
  const unsigned rs = op_rs(w), rt = op_rt(w);
  const bool ds = !(o.flags & DYNAREC_OP_NO_DS) && i + 1 < block->nb_ops;
  const uint32_t target = o.pc + 4 + (op_simm(w) << 2);
  Cond skip_if = Cond::ne;  // the inverse condition: jump over the taken path
  bool uncond = false, cmp_reg = false, link = false;
  switch (p) {
    case OP_BEQ: skip_if = Cond::ne; cmp_reg = rt != 0; uncond = rs == rt; break;
    case OP_BNE: skip_if = Cond::eq; cmp_reg = rt != 0; break;
    case OP_BLEZ: skip_if = Cond::gt; uncond = rs == 0; break;
    case OP_BGTZ: skip_if = Cond::le; break;
    default: {  // REGIMM
      const bool ge = rt & 1;
      skip_if = ge ? Cond::lt : Cond::ge;
      uncond = ge && rs == 0;
      link = rt == OP_REGIMM_BLTZAL || rt == OP_REGIMM_BGEZAL;
      break;
    }
  }
  if (p == OP_BGTZ && rs == 0) {  // never taken
    charge(1 + (ds ? 1 : 0));
    land_before_slot(i);
    landing = 0;
    if (ds) not_taken_slot(i + 1);
    charge(-1);
    return;
  }
  charge(1 + (ds ? 1 : 0));
  Reg a = R0, b = R0;
  if (!uncond) {
    a = rc.in(rs);
    if (cmp_reg) b = rc.in(rt);
  }
  // The count is read only by the host, so it waits: the taken path adds it
  // at its exit, the path not taken keeps it pending.
  flush_cycles();
  const int count = pend_cnt;
  jit::Jump skip{};
  if (!uncond) skip = cmp_reg ? e.branch32(skip_if, a, b) : e.branch32(skip_if, a, 0);
  rc.release();
  const auto saved = rc.save();
  if (link) e.mov(rc.out(31), int64_t{o.pc + 8});
  rc.release();
  land_before_slot(i);
  if (ds) delay_slot(i + 1, false);
  exit_block(-1, target, false, ds ? delayed_reg(i) : 0);
  if (!uncond) {
    e.patch(skip);
    rc.restore(saved);
    pend_cnt = count;
    if (link) e.mov(rc.out(31), int64_t{o.pc + 8});
    rc.release();
    land_before_slot(i);
    landing = 0;
    if (ds) not_taken_slot(i + 1);
  }
  landing = landing_at == i ? 0 : landing;
  charge(-1);
}

// The guest address of a load or store; rs itself when the offset is 0, so
// callers only read it.
Reg dynarec_emitter::address(unsigned i, Reg rs_reg) {
  if (op_simm(ops[i].opcode) == 0) return rs_reg;
  Reg t = rc.temp();
  e.add32(t, rs_reg, static_cast<int32_t>(op_simm(ops[i].opcode)));
  return t;
}

// Loads and stores through the host callbacks.
void dynarec_emitter::mem_call(unsigned i) {
  const dynarec_opcode& o = ops[i];
  const uint32_t w = o.opcode;
  const bool is_load = opcode_is_load(w);
  const unsigned rt = op_rt(w);
  const bool delayed = is_load && (((o.flags & DYNAREC_OP_LOAD_DELAY) && !no_load_delay) || force_load_delay) && rt;
  const uint32_t mode = mode_of(o);
  if (mode == DYNAREC_IO_UNKNOWN && (o.flags & DYNAREC_OP_PAIRED_IMM)) {
    // The generic callback takes the paired constant whole from rs.
    Reg r = rc.out(op_rs(w));
    e.add32(r, r, static_cast<int32_t>(op_simm(w)));
  }
  if (delayed) {
    rc.flush();
    Reg t = rc.temp();
    e.mov(t, int64_t{0});
    e.store(Width::u8, V4, kOffMarker, t);
  }
  const int written = is_load && !delayed ? static_cast<int>(rt) : -1;
  if (mode == DYNAREC_IO_UNKNOWN) {
    tagged_only = false;
    const uint32_t arg = i | (dynarec_get_lut_entry(block) << 16);
    host_call(reinterpret_cast<const void*>(&dynarec_rw_generic_cb), {V4, arg}, written);
  } else {
    host_call(reinterpret_cast<const void*>(&dynarec_rw_cb), {V4, w}, written);
  }
  bus_check_main(fault_site);
}

void dynarec_emitter::load(unsigned i) {
  const dynarec_opcode& o = ops[i];
  const uint32_t w = o.opcode, p = op_primary(w);
  const unsigned rt = op_rt(w);
  const uint32_t mode = mode_of(o);
  const bool simple = p == OP_LB || p == OP_LBU || p == OP_LH || p == OP_LHU || p == OP_LW;
  const bool ram_plain = region_plain(st, DYNAREC_REGION_RAM, 0x200000);
  const bool scratch_plain = region_plain(st, DYNAREC_REGION_SCRATCHPAD, 0x400);
  const bool bios_plain = region_plain(st, DYNAREC_REGION_BIOS, 0x80000);
  int region = -1;  // a region proven at compile time
  if (mode == DYNAREC_IO_RAM && st->nb_maps > 0 && st->maps[0].host && st->maps[0].length == 0x200000) region = 0;
  if (mode == DYNAREC_IO_BIOS && bios_plain) region = 1;
  if (mode == DYNAREC_IO_SCRATCH && scratch_plain) region = 2;
  const bool runtime = mode == DYNAREC_IO_DIRECT && (ram_plain || scratch_plain);
  if (simple && st->inline_mem.ram && region < 0 && (mode == DYNAREC_IO_DIRECT || mode == DYNAREC_IO_SCRATCH)) {
    inline_load(i);
    return;
  }
  if (!simple || (region < 0 && !runtime)) {
    mem_call(i);
    return;
  }
  const Width width = p == OP_LB ? Width::i8 : p == OP_LBU ? Width::u8 : p == OP_LH ? Width::i16
                    : p == OP_LHU ? Width::u16 : Width::u32;
  if (rt == 0 && region >= 0) return;  // nothing to see
  const bool delayed = (((o.flags & DYNAREC_OP_LOAD_DELAY) && !no_load_delay) || force_load_delay) && rt;
  Reg a = address(i, rc.in(op_rs(w)));
  auto finish = [&](Reg base, Reg index) { load_into(width, rt, delayed, base, index); };
  if (region >= 0) {
    static constexpr uint32_t kMask[] = {0x1FFFFF, 0x7FFFF, 0x3FF};
    Reg h = rc.temp();
    Reg t = rc.temp();
    e.and32(t, a, kMask[region]);
    e.mov_ptr(h, st->maps[region].host);
    finish(h, t);
    return;
  }
  // Region decided at run time: RAM, the scratchpad, or the callback.
  bool fresh = false;  // rt mapped for the load alone: its register holds no value yet
  if (rt) {
    if (delayed) {
      rc.flush();
    } else {
      fresh = !rc.holds(rt);
      rc.out(rt);  // mapped before the paths split, so both agree
    }
  }
  Reg h = rc.temp();
  Reg t = rc.temp();
  const jit::Label slow = e.new_label(), cont = e.new_label();
  if (ram_plain) {
    e.patch_at(e.branch_any(a, 0x7F800000u), slow);
    e.and32(t, a, 0x1FFFFF);
    e.mov_ptr(h, st->maps[0].host);
    finish(h, t);
  } else {
    e.jmp(slow);
  }
  e.bind(cont);
  // Other regions go out of line, after the block's code.
  defer([this, slow, cont, a, h, t, w, rt, delayed, fresh, width, scratch_plain, site = fault_site] {
    e.bind(slow);
    if (scratch_plain) {
      const jit::Label not_scratch = e.new_label();
      scratch_offset(a, t, not_scratch);
      e.mov_ptr(h, st->maps[2].host);
      load_into(width, rt, delayed, h, t);
      e.jmp(cont);
      e.bind(not_scratch);
    }
    load_by_callback(w, rt, delayed, fresh, t, site);
    e.jmp(cont);
  });
}

void dynarec_emitter::store(unsigned i) {
  const dynarec_opcode& o = ops[i];
  const uint32_t w = o.opcode, p = op_primary(w);
  const uint32_t mode = mode_of(o);
  const bool simple = p == OP_SB || p == OP_SH || p == OP_SW;
  const bool ram_plain = region_plain(st, DYNAREC_REGION_RAM, 0x200000);
  const bool scratch_plain = region_plain(st, DYNAREC_REGION_SCRATCHPAD, 0x400);
  const bool direct = mode == DYNAREC_IO_DIRECT || mode == DYNAREC_IO_RAM || mode == DYNAREC_IO_SCRATCH;
  if (simple && direct && st->inline_mem.ram && !(ram_plain || scratch_plain)) {
    inline_store(i);
    return;
  }
  if (!simple || !direct || !(ram_plain || scratch_plain)) {
    mem_call(i);
    return;
  }
  const Width width = p == OP_SB ? Width::u8 : p == OP_SH ? Width::u16 : Width::i32;
  const uint32_t size = p == OP_SB ? 1 : p == OP_SH ? 2 : 4;
  Reg v = rc.in(op_rt(w));
  Reg a = address(i, rc.in(op_rs(w)));
  Reg h = rc.temp();
  Reg t = rc.temp();
  const jit::Label slow = e.new_label(), cont = e.new_label();
  jit::Label invalidate{};
  const bool check = !(o.flags & DYNAREC_OP_NO_INVALIDATE);
  const Reg c = check && ram_plain ? rc.temp() : jit::kNoReg;
  if (ram_plain) {
    e.patch_at(e.branch_any(a, 0x7F800000u), slow);
    e.and32(t, a, 0x1FFFFF);
    e.mov_ptr(h, st->maps[0].host);
    e.store(width, h, t, v, 1, 0);
    if (check) {
      // Code covering the word is revoked as the plain store operations do.
      invalidate = e.new_label();
      e.shr32(h, t, 8);
      e.shr32(t, t, 2);
      e.mov_ptr(c, st->block_cache->coverage);
      e.load(Width::i64, h, c, h, 8, 0);
      e.patch_at(e.branch_bit(h, t), invalidate);
    }
  } else {
    e.jmp(slow);
  }
  e.bind(cont);
  defer([this, slow, cont, invalidate, check, ram_plain, scratch_plain, a, h, t, v, w, width, size, site = fault_site] {
    if (ram_plain && check) {
      e.bind(invalidate);
      e.shl32(t, t, 2);
      side_call(reinterpret_cast<const void*>(&dynarec_invalidate), {V4, t, size});
      e.jmp(cont);
    }
    e.bind(slow);
    if (scratch_plain) {
      const jit::Label not_scratch = e.new_label();
      scratch_offset(a, t, not_scratch);
      e.mov_ptr(h, st->maps[2].host);
      e.store(width, h, t, v, 1, 0);
      e.jmp(cont);
      e.bind(not_scratch);
    }
    side_call(reinterpret_cast<const void*>(&dynarec_rw_cb), {V4, w});
    bus_check(site);
    e.jmp(cont);
  });
}

// t = the scratchpad offset of address a; anything else goes to `elsewhere`.
void dynarec_emitter::scratch_offset(Reg a, Reg t, jit::Label elsewhere) {
  e.and32(t, a, 0x7FFFFC00u);
  e.patch_at(e.branch32(Cond::ne, t, static_cast<int32_t>(0x1F800000)), elsewhere);
  e.and32(t, a, 0x3FF);
}

// The out-of-line side of an inline access, ending where its scratchpad access
// follows: from `hooked` (the hooks word tested) to the callbacks when `hook` is
// set, else through the place tests back to the RAM path at ram_go or on to the
// scratchpad; from `other` (no hooks, not RAM) on to the scratchpad. t = the
// in-region offset; anything outside RAM and the scratchpad goes to slow.
void dynarec_emitter::hooked_paths(jit::Label hooked, jit::Label other, uint32_t hook, Reg a, Reg t, Reg c,
                                   jit::Label slow, jit::Label ram_go,
                                   const std::function<void(bool scratch)>& places) {
  const jit::Label scratch_go = e.new_label(), other_places = e.new_label();
  e.bind(hooked);
  e.load(Width::u32, c, V4, kOffHooks);
  e.patch_at(e.branch_any(c, hook), slow);
  e.patch_at(e.branch_any(a, 0x7F800000u), other_places);
  e.and32(t, a, 0x1FFFFF);
  places(false);
  e.jmp(ram_go);
  e.bind(other_places);
  scratch_offset(a, t, slow);
  places(true);
  e.jmp(scratch_go);
  e.bind(other);
  scratch_offset(a, t, slow);
  e.bind(scratch_go);
}

// A load's value from base + index into rt, or into the temporary register for
// a delayed load (index is used up then); nothing for r0.
void dynarec_emitter::load_into(Width width, unsigned rt, bool delayed, Reg base, Reg index) {
  if (rt == 0) return;
  if (delayed) {
    e.load(width, index, base, index, 1, 0);
    e.store(Width::i32, V4, kOffTemp, index);
  } else {
    e.load(width, rc.out(rt), base, index, 1, 0);
  }
}

// A load through the callback on a side path: a delayed load parks its value in
// the temporary register (the marker cleared first); rt is reloaded after it.
void dynarec_emitter::load_by_callback(uint32_t w, unsigned rt, bool delayed, bool fresh, Reg t,
                                       const FaultSite& site) {
  if (delayed) {
    e.mov(t, int64_t{0});
    e.store(Width::u8, V4, kOffMarker, t);
  }
  // A fresh rt is not written home around the call: a load that meets no
  // region leaves the register as it was.
  if (fresh) rc.mark_clean(rt);
  side_call(reinterpret_cast<const void*>(&dynarec_rw_cb), {V4, w});
  bus_check(site);
  if (rt && !delayed) e.load(Width::u32, rc.out(rt), V4, off_gpr(rt));
}

// Jumps to `hit` when the place bitmap named by the state field marks the word
// at `offset` (a RAM offset, or a scratchpad offset); no bitmap, no jump.
void dynarec_emitter::place_word_test(Reg offset, Reg h, Reg c, int32_t words_field, bool scratch, jit::Label hit) {
  e.load(Width::i64, c, V4, words_field);
  const jit::Jump none = e.branch(Cond::eq, c, 0);
  e.shr32(h, offset, 8);
  e.load(Width::i64, c, c, h, 8, scratch ? kScratchPlaceBytes : 0);
  e.shr32(h, offset, 2);
  e.patch_at(e.branch_bit(c, h), hit);  // the word's bit number modulo 64
  e.patch(none);
}

// A load of RAM or the scratchpad behind callbacks: read inline unless a hook
// is live or the vertex-place rules would have something to do.
void dynarec_emitter::inline_load(unsigned i) {
  const dynarec_opcode& o = ops[i];
  const uint32_t w = o.opcode, p = op_primary(w);
  const unsigned rt = op_rt(w);
  const Width width = p == OP_LB ? Width::i8 : p == OP_LBU ? Width::u8 : p == OP_LH ? Width::i16
                    : p == OP_LHU ? Width::u16 : Width::u32;
  const bool delayed = (((o.flags & DYNAREC_OP_LOAD_DELAY) && !no_load_delay) || force_load_delay) && rt;
  Reg a = address(i, rc.in(op_rs(w)));
  bool fresh = false;  // rt mapped for the load alone: its register holds no value yet
  if (rt) {
    if (delayed) {
      rc.flush();
    } else {
      fresh = !rc.holds(rt);
      rc.out(rt);  // mapped before the paths split, so all agree
    }
  }
  Reg h = rc.temp();
  Reg t = rc.temp();
  Reg c = rc.temp();
  const jit::Label slow = e.new_label(), cont = e.new_label(), other = e.new_label(), ram_go = e.new_label();
  auto finish = [this, rt, delayed, width](Reg base, Reg index) { load_into(width, rt, delayed, base, index); };
  const jit::Label hooked = e.new_label();
  e.patch_at(e.branch_any(V4, kOffHooks, DYNAREC_HOOK_LOADS | DYNAREC_HOOK_PLACES), hooked);
  e.patch_at(e.branch_any(a, 0x7F800000u), other);
  e.and32(t, a, 0x1FFFFF);
  e.bind(ram_go);
  e.mov_ptr(h, st->inline_mem.ram);
  finish(h, t);
  e.bind(cont);
  // The loaded-place rules: a face-sort load, a register that carries a place,
  // a word that holds one.
  auto places = [this, p, w, rt, h, t, c, slow](bool scratch) {
    if (p == OP_LW) {
      e.load(Width::u32, c, V4, kOffFaces);
      e.patch_at(e.branch_any(c, 1u << ((w ^ (w >> 16)) & 31)), slow);
      if (rt == 0) return;
    }
    e.load(Width::u32, c, V4, kOffCarry);
    e.patch_at(e.branch_any(c, 1u << rt), slow);
    if (p == OP_LW) place_word_test(t, h, c, kOffPlaceWordsLoaded, scratch, slow);
  };
  defer([this, slow, cont, other, hooked, ram_go, a, h, t, c, w, rt, delayed, fresh, finish, places,
         site = fault_site] {
    hooked_paths(hooked, other, DYNAREC_HOOK_LOADS, a, t, c, slow, ram_go, places);
    e.mov_ptr(h, st->inline_mem.scratchpad);
    finish(h, t);
    e.jmp(cont);
    e.bind(slow);
    load_by_callback(w, rt, delayed, fresh, t, site);
    e.jmp(cont);
  });
}

// A store to RAM or the scratchpad behind callbacks: written inline with the
// writer stamped beside the word, unless a hook is live, the word is covered
// by compiled code, or it holds (or the stored register carries) a place.
void dynarec_emitter::inline_store(unsigned i) {
  const dynarec_opcode& o = ops[i];
  const uint32_t w = o.opcode, p = op_primary(w);
  const unsigned rt = op_rt(w);
  const Width width = p == OP_SB ? Width::u8 : p == OP_SH ? Width::u16 : Width::i32;
  const bool check = !(o.flags & DYNAREC_OP_NO_INVALIDATE);
  Reg v = rc.in(rt);
  Reg a = address(i, rc.in(op_rs(w)));
  Reg h = rc.temp();
  Reg t = rc.temp();
  Reg c = rc.temp();
  const jit::Label slow = e.new_label(), cont = e.new_label(), other = e.new_label(), ram_go = e.new_label();
  const jit::Label hooked = e.new_label();
  e.patch_at(e.branch_any(V4, kOffHooks, DYNAREC_HOOK_STORES | DYNAREC_HOOK_PLACES), hooked);
  e.patch_at(e.branch_any(a, 0x7F800000u), other);
  e.and32(t, a, 0x1FFFFF);
  e.bind(ram_go);
  if (check) {
    // A word under compiled code takes the callbacks, which revoke the code.
    e.shr32(h, t, 8);
    e.mov_ptr(c, st->block_cache->coverage);
    e.load(Width::i64, h, c, h, 8, 0);
    e.shr32(c, t, 2);
    e.patch_at(e.branch_bit(h, c), slow);  // the word's bit, modulo 64
  }
  if (st->inline_mem.owners) {
    // No writer known yet in this block: the callbacks stamp, and name it.
    e.load(Width::u32, c, V4, kOffWriter);
    e.patch_at(e.branch32(Cond::eq, c, 0), slow);
  }
  e.mov_ptr(h, st->inline_mem.ram);
  e.store(width, h, t, v, 1, 0);
  if (st->inline_mem.owners) {
    e.shr32(t, t, 2);
    e.mov_ptr(h, st->inline_mem.owners);
    e.store(Width::i32, h, t, c, 4, 0);
  }
  e.bind(cont);
  // The stored-place rules: a word that holds a place loses it; a word store of
  // a register that carries one may note it.
  auto places = [this, p, rt, h, t, c, slow](bool scratch) {
    place_word_test(t, h, c, kOffPlaceWords, scratch, slow);
    if (p == OP_SW) {
      e.load(Width::u32, c, V4, kOffCarry);
      e.patch_at(e.branch_any(c, 1u << rt), slow);
    }
  };
  defer([this, slow, cont, other, hooked, ram_go, a, h, t, c, v, w, width, places, site = fault_site] {
    hooked_paths(hooked, other, DYNAREC_HOOK_STORES, a, t, c, slow, ram_go, places);
    e.mov_ptr(h, st->inline_mem.scratchpad);
    e.store(width, h, t, v, 1, 0);
    e.jmp(cont);
    e.bind(slow);
    side_call(reinterpret_cast<const void*>(&dynarec_rw_cb), {V4, w});
    bus_check(site);
    e.jmp(cont);
  });
}

void dynarec_emitter::observed_store(unsigned i, bool after) {
  if (after) charge(1);
  flush_cycles();
  rc.release();
  host_call(reinterpret_cast<const void*>(&dynarec_notify_store_observer),
            {V4, ops[i].pc, after ? 1u : 0u});
  if (after) charge(-1);
}

void dynarec_emitter::alu_imm(unsigned i) {
  const uint32_t w = ops[i].opcode, p = op_primary(w);
  const unsigned rs = op_rs(w), rt = op_rt(w);
  const uint32_t simm = op_simm(w), imm = op_imm(w);
  if (rt == 0) return;
  if (p == OP_LUI) {
    e.mov(rc.out(rt), int64_t{imm << 16});
    return;
  }
  if (rs == 0 && (p == OP_ADDI || p == OP_ADDIU || p == OP_ORI || p == OP_XORI)) {
    e.mov(rc.out(rt), int64_t{p == OP_ADDI || p == OP_ADDIU ? simm : imm});
    return;
  }
  Reg s = rc.in(rs);
  Reg d = rc.out(rt);
  switch (p) {
    case OP_ADDI:
    case OP_ADDIU: e.add32(d, s, static_cast<int32_t>(simm)); break;
    case OP_SLTI: e.set32(Cond::lt, d, s, static_cast<int32_t>(simm)); break;
    case OP_SLTIU: e.set32(Cond::ltu, d, s, static_cast<int32_t>(simm)); break;
    case OP_ANDI: e.and32(d, s, imm); break;
    case OP_ORI: e.or32(d, s, imm); break;
    default: e.xor32(d, s, imm); break;
  }
}

void dynarec_emitter::muldiv(unsigned i) {
  const dynarec_opcode& o = ops[i];
  const uint32_t w = o.opcode, f = op_funct(w);
  const unsigned lo_g = op_rd(w) ? op_rd(w) : DYNAREC_REG_LO, hi_g = op_sa(w) ? op_sa(w) : DYNAREC_REG_HI;
  const bool no_lo = o.flags & DYNAREC_OP_NO_LO, no_hi = o.flags & DYNAREC_OP_NO_HI;
  if (no_lo && no_hi) return;
  Reg a = rc.in(op_rs(w));
  Reg b = rc.in(op_rt(w));
  Reg lo = no_lo ? jit::kNoReg : rc.out(lo_g);
  Reg hi = no_hi ? jit::kNoReg : rc.out(hi_g);
  if (lo != jit::kNoReg && lo == hi) hi = jit::kNoReg;  // both named one register: LO wins below
  switch (f) {
    case OP_SPECIAL_MULT: e.mul32_wide(lo, hi, a, b); break;
    case OP_SPECIAL_MULTU: e.mul32u_wide(lo, hi, a, b); break;
    case OP_SPECIAL_DIV: e.div32(lo, hi, a, b); break;
    default: e.divu32(lo, hi, a, b); break;
  }
}

void dynarec_emitter::special(unsigned i) {
  const dynarec_opcode& o = ops[i];
  const uint32_t w = o.opcode, f = op_funct(w);
  const unsigned rs = op_rs(w), rt = op_rt(w), rd = op_rd(w), sa = op_sa(w);
  switch (f) {
    case OP_SPECIAL_JR: end_jump(i, static_cast<int>(rs), 0, 0); return;
    case OP_SPECIAL_JALR: end_jump(i, static_cast<int>(rs), 0, rd); return;
    case OP_SPECIAL_SYSCALL: early_exit(i, DYNAREC_EXIT_SYSCALL | (in_delay_slot ? DYNAREC_EXIT_DELAY_SLOT : 0)); return;
    case OP_SPECIAL_BREAK: early_exit(i, DYNAREC_EXIT_BREAK | (in_delay_slot ? DYNAREC_EXIT_DELAY_SLOT : 0)); return;
    case OP_SPECIAL_MULT:
    case OP_SPECIAL_MULTU:
    case OP_SPECIAL_DIV:
    case OP_SPECIAL_DIVU: muldiv(i); return;
    case OP_SPECIAL_MTHI:
    case OP_SPECIAL_MTLO: {
      Reg s = rc.in(rs);
      e.mov(rc.out(f == OP_SPECIAL_MTHI ? DYNAREC_REG_HI : DYNAREC_REG_LO), s);
      return;
    }
    default: break;
  }
  const bool known = f == OP_SPECIAL_SLL || f == OP_SPECIAL_SRL || f == OP_SPECIAL_SRA || f == OP_SPECIAL_SLLV ||
                     f == OP_SPECIAL_SRLV || f == OP_SPECIAL_SRAV || f == OP_SPECIAL_MFHI || f == OP_SPECIAL_MFLO ||
                     (f >= OP_SPECIAL_ADD && f <= OP_SPECIAL_NOR) || f == OP_SPECIAL_SLT || f == OP_SPECIAL_SLTU;
  if (!known) {
    early_exit(i, DYNAREC_EXIT_UNKNOWN_OP);
    return;
  }
  if (rd == 0) return;
  if (f == OP_SPECIAL_MFHI || f == OP_SPECIAL_MFLO) {
    Reg s = rc.in(f == OP_SPECIAL_MFHI ? DYNAREC_REG_HI : DYNAREC_REG_LO);
    e.mov(rc.out(rd), s);
    return;
  }
  Reg t = rc.in(rt);
  if (f <= OP_SPECIAL_SRA) {
    Reg d = rc.out(rd);
    if (f == OP_SPECIAL_SLL) e.shl32(d, t, sa);
    else if (f == OP_SPECIAL_SRL) e.shr32(d, t, sa);
    else e.sar32(d, t, sa);
    return;
  }
  Reg s = rc.in(rs);
  Reg d = rc.out(rd);
  switch (f) {
    case OP_SPECIAL_SLLV: e.shl32(d, t, s); break;
    case OP_SPECIAL_SRLV: e.shr32(d, t, s); break;
    case OP_SPECIAL_SRAV: e.sar32(d, t, s); break;
    case OP_SPECIAL_ADD:
    case OP_SPECIAL_ADDU: e.add32(d, s, t); break;
    case OP_SPECIAL_SUB:
    case OP_SPECIAL_SUBU: e.sub32(d, s, t); break;
    case OP_SPECIAL_AND: e.and32(d, s, t); break;
    case OP_SPECIAL_OR: e.or32(d, s, t); break;
    case OP_SPECIAL_XOR: e.xor32(d, s, t); break;
    case OP_SPECIAL_NOR: e.or32(d, s, t); e.com32(d, d); break;
    case OP_SPECIAL_SLT: e.set32(Cond::lt, d, s, t); break;
    default: e.set32(Cond::ltu, d, s, t); break;
  }
}

void dynarec_emitter::meta(unsigned i) {
  const uint32_t w = ops[i].opcode, p = op_primary(w);
  if (p == OP_META_MULT2 || p == OP_META_MULTU2) {
    const dynarec_opcode& o = ops[i];
    const unsigned lo_g = op_rd(w) ? op_rd(w) : DYNAREC_REG_LO, hi_g = op_sa(w) ? op_sa(w) : DYNAREC_REG_HI;
    const bool no_lo = o.flags & DYNAREC_OP_NO_LO, no_hi = o.flags & DYNAREC_OP_NO_HI;
    const uint32_t n = w & 0x3F;
    const bool sgn = p == OP_META_MULT2;
    Reg s = rc.in(op_rs(w));
    Reg t = rc.temp();
    // Both results from the source before either is written.
    Reg h = rc.temp();
    if (n & 32) {
      e.shl32(h, s, n - 32);
      e.mov(t, int64_t{0});
    } else {
      e.shl32(t, s, n);
      if (n == 0) {
        if (sgn) e.sar32(h, s, 31u); else e.mov(h, int64_t{0});
      } else if (sgn) {
        e.sar32(h, s, 32 - n);
      } else {
        e.shr32(h, s, 32 - n);
      }
    }
    if (!no_lo) e.mov(rc.out(lo_g), t);
    if (!no_hi) e.mov(rc.out(hi_g), h);
    return;
  }
  const unsigned rd = op_rd(w);
  const uint32_t f = op_funct(w) & 31;
  if (f > OP_META_COM) {
    early_exit(i, DYNAREC_EXIT_UNKNOWN_OP);
    return;
  }
  if (rd == 0) return;
  Reg s = rc.in(op_rs(w));
  Reg d = rc.out(rd);
  switch (f) {
    case OP_META_MOV: e.mov(d, s); break;
    case OP_META_EXTC: e.sext8(d, s); e.zext32(d, d); break;
    case OP_META_EXTS: e.sext16(d, s); e.zext32(d, d); break;
    default: e.com32(d, s); break;
  }
}

void dynarec_emitter::cop0(unsigned i) {
  const dynarec_opcode& o = ops[i];
  const uint32_t w = o.opcode;
  switch (op_rs(w)) {
    case OP_CP_MFC:
    case OP_CP_CFC:
      if (op_rt(w)) e.load(Width::u32, rc.out(op_rt(w)), V4, off_cp0(op_rd(w)));
      return;
    case OP_CP_MTC:
    case OP_CP_CTC:
      // The interpreter's MTC0 rules, cache isolation included.
      host_call(reinterpret_cast<const void*>(&dynarec_mtc_cb), {V4, w});
      if (op_rd(w) == 12 && !in_delay_slot && !(o.flags & DYNAREC_OP_NO_DS)) {
        charge(1);
        exit_block(-1, o.pc + 4, false, 0);
        charge(-1);
      }
      return;
    case OP_CP0_RFE: host_call(reinterpret_cast<const void*>(&dynarec_rfe), {V4}); return;
    default: host_call(reinterpret_cast<const void*>(&dynarec_cp_cb), {V4, w}); return;
  }
}

void dynarec_emitter::cop2(unsigned i) {
  const uint32_t w = ops[i].opcode;
  if (op_funct(w) != 0) {
    host_call(reinterpret_cast<const void*>(&dynarec_cp_cb), {V4, w});
    return;
  }
  switch (op_rs(w)) {
    case OP_CP_MFC:
    case OP_CP_CFC:
      host_call(reinterpret_cast<const void*>(&dynarec_mfc_cb), {V4, w}, static_cast<int>(op_rt(w)));
      return;
    case OP_CP_MTC:
    case OP_CP_CTC: host_call(reinterpret_cast<const void*>(&dynarec_mtc_cb), {V4, w}); return;
    default: host_call(reinterpret_cast<const void*>(&dynarec_cp_cb), {V4, w}); return;
  }
}

void dynarec_emitter::emit_op(unsigned i) {
  const uint32_t w = ops[i].opcode;
  if (w == 0) return;
  if (opcode_writes_register(w, 31)) wrote_r31 = true;
  switch (op_primary(w)) {
    case OP_SPECIAL: special(i); break;
    case OP_REGIMM: {
      const uint32_t rt = op_rt(w);
      if (rt == OP_REGIMM_BLTZ || rt == OP_REGIMM_BGEZ || rt == OP_REGIMM_BLTZAL || rt == OP_REGIMM_BGEZAL)
        branch(i);
      else
        early_exit(i, DYNAREC_EXIT_UNKNOWN_OP);
      break;
    }
    case OP_J: end_jump(i, -1, (ops[i].pc & 0xF0000000u) | (op_target(w) << 2), 0); break;
    case OP_JAL: end_jump(i, -1, (ops[i].pc & 0xF0000000u) | (op_target(w) << 2), 31); break;
    case OP_BEQ:
    case OP_BNE:
    case OP_BLEZ:
    case OP_BGTZ: branch(i); break;
    case OP_ADDI:
    case OP_ADDIU:
    case OP_SLTI:
    case OP_SLTIU:
    case OP_ANDI:
    case OP_ORI:
    case OP_XORI:
    case OP_LUI: alu_imm(i); break;
    case OP_CP0: cop0(i); break;
    case OP_CP2: cop2(i); break;
    case OP_META_MULT2:
    case OP_META_MULTU2:
    case OP_META: meta(i); break;
    case OP_META_LWU:
    case OP_LWL:
    case OP_LWR:
    case OP_LWC2:
    case OP_META_SWU:
    case OP_SWL:
    case OP_SWR:
    case OP_SWC2:
    case OP_LB:
    case OP_LH:
    case OP_LW:
    case OP_LBU:
    case OP_LHU:
    case OP_SB:
    case OP_SH:
    case OP_SW: {
      // A device reached through the access sees the accessing instruction
      // counted; a delay slot is counted with its branch already.
      const int self = in_delay_slot ? 0 : 1;
      charge(self);
      fault_site = {ops[i].pc, in_delay_slot || is_moved_slot(ops[i]),
                    landing && landing_at == i ? landing : pending_land};
      const uint32_t p = op_primary(w);
      if (p == OP_LB || p == OP_LH || p == OP_LW || p == OP_LBU || p == OP_LHU)
        load(i);
      else if (p == OP_SB || p == OP_SH || p == OP_SW)
        store(i);
      else
        mem_call(i);
      charge(-self);
      break;
    }
    default: early_exit(i, DYNAREC_EXIT_UNKNOWN_OP); break;
  }
  rc.release();
}

void dynarec_emitter::rec_opcode(unsigned i) {
  const dynarec_opcode& o = ops[i];
  const bool observed = st->observed_count && dynarec_is_observed(st, o.pc);
  if (o.flags & DYNAREC_OP_SYNC) {
    flush_cycles();
    flush_count();
    rc.flush();
    rc.reset();
    entries.emplace_back(e.here(), i);
  }
  if (i == 0 || (o.flags & DYNAREC_OP_SYNC)) e.add_mem(Width::i64, V4, off_stat(DYNAREC_STAT_EXECUTED_BLOCKS), 1);
  if (observed) observed_store(i, false);
  emit_op(i);
  if (observed) observed_store(i, true);
  no_load_delay = false;
}

// ---- Interface ---------------------------------------------------------------------

dynarec_emitter* dynarec_new_emitter(dynarec_state* st) { return new (std::nothrow) dynarec_emitter(st); }
void dynarec_delete_emitter(dynarec_emitter* em) { delete em; }

bool dynarec_jit_claim() {
  if (pool_claims++ == 0) {
    std::string error;
    pool_slot() = jit::CodePool::create(kPoolBytes, jit::MappingMode::automatic, error);
    if (!pool_slot()) {
      dynarec_error("ERROR: Unable to initialize code buffer: {}", error);
      --pool_claims;
      return false;
    }
  }
  return true;
}

void dynarec_jit_release() {
  if (pool_claims && --pool_claims == 0) pool_slot().reset();
}

void dynarec_free_code(dynarec_state* st, dynarec_block* block) {
  if (block->code && pool_slot()) {
    // Entry points inside the block lead into this code: they go with it.
    const auto* first = static_cast<const std::byte*>(block->code);
    const uint32_t start = dynarec_lut_index(block->pc);
    const uint32_t end = std::min<uint32_t>(start + block->nb_ops, DYNAREC_LUT_SIZE);
    for (uint32_t k = start; k < end; ++k) {
      const auto* entry = static_cast<const std::byte*>(st->code_lut[k]);
      if (entry >= first && entry < first + block->code_size) st->code_lut[k] = nullptr;
    }
    dynarec_unregister(DYNAREC_MEM_CODE, block->code_size);
    pool_slot()->free(block->code);
  }
  block->code = nullptr;
  block->jit = nullptr;
  block->code_size = 0;
}

int dynarec_compile_block(dynarec_cstate* cs, dynarec_block* block) {
  dynarec_state* st = cs->state;
  dynarec_emitter* em = cs->emitter;
  if (!em || !pool_slot() || !block->opcode_list) return -12;
  if (dynarec_block_is_fully_tagged(block)) block->flags |= DYNAREC_BLOCK_FULLY_TAGGED;
  jit::Emitter& e = em->e;
  e.reset();
  em->rc.reset();
  em->rc.clear_failure();
  em->block = block;
  em->ops = block->ops();
  em->pend_cyc = em->pend_cnt = 0;
  em->no_load_delay = em->in_delay_slot = em->force_load_delay = false;
  em->landing = 0;
  em->tagged_only = true;
  em->entries.clear();
  em->deferred.clear();
  em->bus_exits.clear();
  em->pending_land = 0;
  em->start = e.here();
  em->self_link_ok = st->ops.block_boundary && dynarec_lut_owned(block->pc) && (block->pc & 0x7F800003u) == 0;
  em->wrote_r31 = false;

  const unsigned n = block->nb_ops;
  for (unsigned i = 0; i < n; ++i) {
    const dynarec_opcode& o = em->ops[i];
    if (should_emulate(&o)) {
      em->jump_to_interpreter(i);
      if (!(o.flags & DYNAREC_OP_NO_DS)) ++i;
      continue;
    }
    em->rec_opcode(i);
    em->charge(1);
    // This opcode followed a not-taken branch's delay-slot load: the load lands.
    if (em->landing && i == em->landing_at) {
      em->e.load(Width::u32, em->rc.out(static_cast<unsigned>(em->landing)), V4, kOffTemp);
      em->rc.release();
      em->landing = 0;
    }
    // A delayed load outside a delay slot: the next instruction runs on the
    // old value, then the value waiting in the temporary lands.
    if ((o.flags & DYNAREC_OP_LOAD_DELAY) && opcode_is_load(o.opcode) && op_rt(o.opcode) != 0 && i + 1 < n) {
      if (has_delay_slot(em->ops[i + 1].opcode)) {  // lands inside the jump, before its slot
        em->landing = static_cast<int>(op_rt(o.opcode));
        em->landing_at = i + 1;
        continue;
      }
      em->pending_land = static_cast<int>(op_rt(o.opcode));
      em->rec_opcode(++i);
      em->pending_land = 0;
      em->charge(1);
      em->e.load(Width::u32, em->rc.out(op_rt(o.opcode)), V4, kOffTemp);
      em->rc.release();
      continue;
    }
    if (has_delay_slot(o.opcode) && !(o.flags & DYNAREC_OP_NO_DS)) ++i;
  }
  // The block's end falls through to the next pc.
  em->exit_block(-1, block->pc + 4 * n, false, 0);
  em->emit_deferred();
  em->emit_bus_exits();

  if (em->rc.failed()) {
    dynarec_error("ERROR: Unable to compile block!");
    return -12;
  }
  std::byte* code = e.emit(*pool_slot());
  if (!code) {
    dynarec_free_blocks(st->block_cache, block, false);
    code = e.emit(*pool_slot());
  }
  if (!code) {
    dynarec_error("ERROR: Unable to compile block! {}", e.last_error());
    return -12;
  }
  dynarec_free_code(st, block);
  block->code = code;
  block->code_size = static_cast<uint32_t>(pool_slot()->chunk_size(code));
  block->jit = pool_slot().get();
  dynarec_register(DYNAREC_MEM_CODE, block->code_size);
  block->flags &= static_cast<uint8_t>(~DYNAREC_BLOCK_SHOULD_RECOMPILE);
  if (dynarec_lut_owned(block->pc)) st->code_lut[dynarec_lut_index(block->pc)] = code;
  // Entry points inside the block serve pcs no other block starts at. Blocks
  // that reach the generic callback find themselves by their start pc only.
  if (em->tagged_only && dynarec_lut_owned(block->pc)) {
    for (const auto& [label, index] : em->entries) {
      if (index == 0) continue;
      const uint32_t pc = block->pc + 4 * index;
      if (!dynarec_find_block(st->block_cache, pc)) st->code_lut[dynarec_lut_index(pc)] = e.label_address(label);
    }
  }
  if (st->ops.code_emitted) st->ops.code_emitted(st, code, block->code_size);
  dynarec_count(st, DYNAREC_STAT_TRANSLATED_BLOCKS);
  dynarec_count(st, DYNAREC_STAT_TRANSLATED_OPS, n);
  return 0;
}

// ---- Dispatcher ---------------------------------------------------------------------
//
// dispatcher(state, pc, 0, remaining) -> remaining. V4 state, V0 pc, R0
// remaining cycles; block code jumps back to its entries with V0 (and V1) set.
int dynarec_emit_dispatcher(dynarec_state* st) {
  if (!pool_slot()) return -12;
  jit::Emitter e;
  e.prolog(16);  // a local word: the callback's writable pc
  e.get_args({V4, V0, jit::kNoReg, R0});
  const jit::Label loop = e.new_label(), lookup = e.new_label(), next_block = e.new_label(), exit = e.new_label();
  const jit::Label memset = e.new_label(), unsupported = e.new_label(), load_delay = e.new_label();

  end_link_epoch(e);  // the host ran before this call
  e.bind(loop);
  e.patch_at(e.branch(Cond::le, R0, int64_t{0}), exit);
  e.store(Width::i32, V4, kOffPc, V0);
  const jit::Label answer = e.new_label();
  const jit::Label owned = e.new_label(), ask = e.new_label();
  if (st->ops.block_boundary) {
    // The filter's tests first: an entry that passes them all needs no callback.
    // The link epoch ends where this entry may change what remembered entries
    // stand for: the stack followed, an entry remembered, the callback called.
    // While the filter is off nothing is passed, so nothing needs ending.
    const jit::Label call_host = e.new_label(), end_and_call = e.new_label();
    auto f = [](size_t field) { return off_filter(field); };
    using F = dynarec_boundary_filter;
    e.load(Width::u32, R1, V4, f(offsetof(F, enabled)));
    e.patch_at(e.branch32(Cond::eq, R1, 0), call_host);
    test_pending(e, end_and_call);
    // An entry remembered for this generation and stack passes on the register tests.
    const jit::Label full = e.new_label();
    memo_address(e, V2);
    test_remembered(e, V2, kOffMemos, full);
    pass_remembered(e, V2, kOffMemos);
    e.jmp(lookup);
    e.bind(full);
    end_link_epoch(e);
    e.load(Width::u32, R1, V4, f(offsetof(F, stop_pc)));
    e.patch_at(e.branch32(Cond::eq, V0, R1), call_host);
    e.load(Width::u32, R1, V4, f(offsetof(F, pc_mask)));
    e.and32(R1, R1, V0);
    e.patch_at(e.branch32(Cond::ne, R1, 0), call_host);
    e.load(Width::i64, R1, V4, f(offsetof(F, revision)));
    const jit::Jump no_classes = e.branch(Cond::eq, R1, int64_t{0});
    e.load(Width::i64, R1, R1, 0);
    e.load(Width::i64, R2, V4, static_cast<int32_t>(offsetof(dynarec_state, quiet_revision)));
    e.patch_at(e.branch(Cond::ne, R1, R2), call_host);
    e.patch_at(e.branch_any(V0, 0x7F800003u), call_host);
    e.shr32(R2, V0, 2);
    e.and32(R2, R2, 0x7FFFF);
    e.shr32(R1, R2, 6);
    e.load(Width::i64, R1, V4, R1, 8, static_cast<int32_t>(offsetof(dynarec_state, quiet_pcs)));
    e.shr(R1, R1, R2);  // the bit number modulo 64
    e.patch_at(e.branch_none(R1, 1), call_host);
    e.patch(no_classes);

    // The call stack (V1), followed as dynarec_call_stack_enter does; V3 ends
    // as the running function.
    using S = dynarec_call_stack;
    const auto at = [](size_t field) { return static_cast<int32_t>(field); };
    const auto frame_pc = at(offsetof(S, frames) + offsetof(dynarec_call_frame, pc));
    const auto frame_ra = at(offsetof(S, frames) + offsetof(dynarec_call_frame, return_address));
    const auto top_pc = at(offsetof(S, top) + offsetof(dynarec_call_frame, pc));
    const auto top_ra = at(offsetof(S, top) + offsetof(dynarec_call_frame, return_address));
    const jit::Label writer = e.new_label(), followed = e.new_label();
    const jit::Label no_pop = e.new_label(), known_ra = e.new_label(), have_word = e.new_label();
    const jit::Label decode = e.new_label(), jal = e.new_label(), match = e.new_label(), push = e.new_label();
    const jit::Label pop = e.new_label(), unchanged = e.new_label();
    e.mov(V3, int64_t{0});
    e.load(Width::i64, V1, V4, off_filter(offsetof(Filter, stack)));
    e.patch_at(e.branch(Cond::eq, V1, int64_t{0}), writer);
    e.load(Width::i64, R1, V1, at(offsetof(S, depth)));
    e.patch_at(e.branch(Cond::eq, R1, int64_t{0}), no_pop);
    e.load(Width::u32, V2, V1, top_ra);
    e.patch_at(e.branch32(Cond::eq, V0, V2), pop);
    e.bind(no_pop);
    e.load(Width::u32, V3, V4, off_gpr(31));
    e.patch_at(e.branch32(Cond::eq, V0, V3), call_host);  // a return past the top frame
    e.load(Width::u32, R2, V1, kOffStackLastRa);
    e.patch_at(e.branch32(Cond::eq, V3, R2), known_ra);
    // A new ra: the word at ra - 8 when it lies in RAM, else 0.
    e.patch_at(e.branch_any(V3, 3), call_host);
    e.sub32(R2, V3, 8);
    e.mov(V2, int64_t{0});
    e.patch_at(e.branch_any(R2, 0x1F800000u), have_word);
    e.and32(R2, R2, 0x1FFFFF);
    e.load(Width::i64, V2, V4, static_cast<int32_t>(offsetof(dynarec_state, inline_mem.ram)));
    e.patch_at(e.branch(Cond::eq, V2, int64_t{0}), call_host);
    e.load(Width::u32, V2, V2, R2, 1, 0);
    e.bind(have_word);
    e.store(Width::i32, V1, kOffStackLastRa, V3);
    e.store(Width::i32, V1, kOffStackLastRa + 4, V2);
    e.mov(R2, V2);
    e.jmp(decode);
    e.bind(known_ra);
    e.load(Width::u32, R2, V1, kOffStackLastRa + 4);
    // R2 the call word, V3 ra: a JAL to pc or a JALR through a register holding pc.
    e.bind(decode);
    e.shr32(V2, R2, 26);
    e.patch_at(e.branch32(Cond::eq, V2, 3), jal);
    e.patch_at(e.branch32(Cond::ne, V2, 0), unchanged);
    e.and32(V2, R2, 0x3F);
    e.patch_at(e.branch32(Cond::ne, V2, 9), unchanged);
    e.shr32(V2, R2, 21);
    e.and32(V2, V2, 31);
    e.load(Width::u32, V2, V4, V2, 4, off_gpr(0));
    e.patch_at(e.branch32(Cond::ne, V2, V0), unchanged);
    e.jmp(match);
    e.bind(jal);
    e.sub32(V2, V3, 8);
    e.and32(V2, V2, 0x10000000u);
    e.and32(R2, R2, 0x03FFFFFFu);
    e.shl32(R2, R2, 2);
    e.add32(V2, V2, R2);
    e.and32(R2, V0, 0x1FFFFFFFu);
    e.patch_at(e.branch32(Cond::ne, V2, R2), unchanged);
    // A call, unless the top frame is this one already.
    e.bind(match);
    e.load(Width::i64, R1, V1, at(offsetof(S, depth)));
    e.patch_at(e.branch(Cond::eq, R1, int64_t{0}), push);
    e.load(Width::u32, V2, V1, top_pc);
    e.patch_at(e.branch32(Cond::ne, V2, V0), push);
    e.load(Width::u32, V2, V1, top_ra);
    e.patch_at(e.branch32(Cond::eq, V2, V3), unchanged);
    e.bind(push);
    e.and_(R2, R1, int64_t{DYNAREC_CALL_FRAMES - 1});
    e.store(Width::i32, V1, R2, V0, 8, frame_pc);
    e.store(Width::i32, V1, R2, V3, 8, frame_ra);
    e.add(R1, R1, int64_t{1});
    e.store(Width::i64, V1, at(offsetof(S, depth)), R1);
    e.store(Width::i32, V1, top_pc, V0);
    e.store(Width::i32, V1, top_ra, V3);
    e.mov(V3, V0);
    e.jmp(followed);
    // A return to the top frame: R1 the depth; the frame below becomes the top.
    e.bind(pop);
    e.sub(R1, R1, int64_t{1});
    e.store(Width::i64, V1, at(offsetof(S, depth)), R1);
    e.mov(V3, int64_t{0});
    e.mov(V2, int64_t{1});
    const jit::Jump emptied = e.branch(Cond::eq, R1, int64_t{0});
    e.sub(R2, R1, int64_t{1});
    e.and_(R2, R2, int64_t{DYNAREC_CALL_FRAMES - 1});
    e.load(Width::u32, V3, V1, R2, 8, frame_pc);
    e.load(Width::u32, V2, V1, R2, 8, frame_ra);
    e.patch(emptied);
    e.store(Width::i32, V1, top_pc, V3);
    e.store(Width::i32, V1, top_ra, V2);
    e.jmp(followed);
    e.bind(unchanged);
    e.load(Width::u32, V3, V1, top_pc);  // 0 without frames

    // Let through: the last block pc, the seen pcs, and the writer noted for
    // this pc, function (V3) and epoch, else 0. An entry that changed nothing
    // on the stack (V1) is remembered with its writer.
    using N = dynarec_state::writer_note;
    static_assert(sizeof(N) == 16);
    const int32_t notes = static_cast<int32_t>(offsetof(dynarec_state, writer_notes));
    auto let_through = [&](bool with_stack, bool remember) {
      if (with_stack) e.store(Width::i32, V1, kOffStackLastBlock, V0);
      write_seen(e);
      const jit::Label no_writer = e.new_label();
      e.shr32(V2, V0, 2);
      e.and32(V2, V2, DYNAREC_WRITER_NOTES - 1);
      e.shl(V2, V2, 4);
      e.add(V2, V2, V4);
      e.load(Width::u32, R1, V2, notes + offsetof(N, pc));
      e.patch_at(e.branch32(Cond::ne, R1, V0), no_writer);
      e.load(Width::u32, R1, V2, notes + offsetof(N, function));
      e.patch_at(e.branch32(Cond::ne, R1, V3), no_writer);
      e.load(Width::u32, R1, V2, notes + offsetof(N, epoch));
      e.load(Width::u32, R2, V4, off_filter(offsetof(Filter, writer_epoch)));
      e.patch_at(e.branch32(Cond::ne, R1, R2), no_writer);
      e.load(Width::u32, V3, V2, notes + offsetof(N, id));
      e.store(Width::i32, V4, kOffWriter, V3);
      if (remember) {
        memo_address(e, V2);
        remember_entry(e, V2, kOffMemos, V3);
      }
      e.jmp(lookup);
      e.bind(no_writer);
      e.store_imm(Width::i32, V4, kOffWriter, 0);
      e.jmp(lookup);
    };
    let_through(true, true);  // unchanged falls in here
    e.bind(followed);
    let_through(true, false);
    e.bind(writer);
    let_through(false, false);
    e.bind(end_and_call);
    end_link_epoch(e);
    e.bind(call_host);
    // The callback is called directly; a non-zero answer is served out of line.
    fold_cycles(e, R2, false);
    e.store_local(Width::i32, 0, V0);
    e.local_address(R1, 0);
    e.call(reinterpret_cast<const void*>(st->ops.block_boundary), {V4, V0, R1, st->ops.block_boundary_opaque});
    e.retval(R1);
    e.patch_at(e.branch32(Cond::ne, R1, 0), answer);
    unfold_cycles(e, R2);
  }
  e.bind(lookup);
  // Aligned KSEG0 and KUSEG RAM pcs own their table entries; anything else is asked.
  e.patch_at(e.branch_any(V0, 0x7F800003u), ask);
  e.shr32(R2, V0, 2);
  e.and32(R2, R2, 0x7FFFF);
  e.bind(owned);  // R2: the table index
  e.load(Width::i64, R1, V4, R2, 8, kOffLut);
  e.patch_at(e.branch(Cond::le, R0, int64_t{0}), exit);
  e.patch_at(e.branch(Cond::eq, R1, int64_t{0}), next_block);
  e.mov_label(R2, next_block);
  e.patch_at(e.branch(Cond::eq, R1, R2), next_block);
  e.add_mem(Width::i64, V4, off_stat(DYNAREC_STAT_LUT_HITS), 1);
  e.jmp(R1);

  e.bind(next_block);
  fold_cycles(e, R2);
  e.call(reinterpret_cast<const void*>(&get_next_block_func), {V4, V0});
  e.retval(R1);
  unfold_cycles(e, R2);
  e.load(Width::u32, V0, V4, kOffPc);
  const jit::Jump none = e.branch(Cond::eq, R1, int64_t{0});
  e.jmp(R1);
  e.patch(none);
  e.load(Width::u32, R1, V4, kOffFlags);
  e.patch_at(e.branch(Cond::eq, R1, int64_t{0}), loop);

  e.bind(exit);
  e.store(Width::i32, V4, kOffPc, V0);
  e.ret(R0);

  e.bind(ask);
  e.patch_at(e.branch(Cond::le, R0, int64_t{0}), exit);
  e.call(reinterpret_cast<const void*>(&dynarec_lut_owned_pc), {V0});
  e.retval(R1);
  e.patch_at(e.branch32(Cond::eq, R1, 0), next_block);
  // Owned and outside KSEG0/KUSEG RAM: KSEG1 RAM or the BIOS.
  e.shr32(R1, V0, 2);
  e.and32(R2, R1, 0x7FFFF);
  const jit::Jump ram = e.branch_none(V0, 1u << 28);
  e.and32(R2, R1, 0x1FFFF);
  e.or32(R2, R2, 0x80000);
  e.patch(ram);
  e.jmp(owned);

  if (st->ops.block_boundary) {
    e.bind(answer);
    e.load_local(Width::u32, R2, 0);
    e.call(reinterpret_cast<const void*>(&dynarec_boundary_answer), {V4, V0, R1, R2});
    e.retval(R1);
    unfold_cycles(e, R2);
    e.patch_at(e.branch32(Cond::ne, R1, 0), lookup);
    e.load(Width::u32, V0, V4, kOffPc);
    e.load(Width::u32, R1, V4, kOffFlags);
    e.patch_at(e.branch(Cond::ne, R1, int64_t{0}), exit);
    e.jmp(loop);
  } else {
    e.bind(answer);
    e.jmp(loop);
  }

  e.bind(memset);
  fold_cycles(e, R2);
  e.call(reinterpret_cast<const void*>(&dynarec_memset), {V4});
  e.retval(R1);
  unfold_cycles(e, R2);
  e.load(Width::u32, R2, V4, kOffFlags);
  const jit::Jump refused = e.branch_any(R2, DYNAREC_EXIT_SEGFAULT);
  e.zext32(R1, R1);
  e.sub(R0, R0, R1);
  e.load(Width::u32, V0, V4, off_gpr(31));
  e.patch(refused);
  e.jmp(loop);

  e.bind(unsupported);
  fold_cycles(e, R2);
  e.call(reinterpret_cast<const void*>(&dynarec_fallback_unsupported_control_flow), {V4, V1, V0});
  e.retval(V0);
  e.zext32(V0, V0);
  unfold_cycles(e, R2);
  e.jmp(loop);

  e.bind(load_delay);
  fold_cycles(e, R2);
  e.call(reinterpret_cast<const void*>(&dynarec_check_load_delay), {V4, V0, V1});
  e.retval(V0);
  e.zext32(V0, V0);
  unfold_cycles(e, R2);
  e.jmp(loop);

  std::byte* code = e.emit(*pool_slot());
  if (!code) {
    dynarec_error("ERROR: Unable to compile dispatcher: Out of memory");
    return -12;
  }
  st->dispatcher_code = code;
  st->eob_entry = e.label_address(loop);
  st->table_lookup_entry = e.label_address(lookup);
  st->get_next_block_entry = e.label_address(next_block);
  st->memset_entry = e.label_address(memset);
  st->unsupported_cf_entry = e.label_address(unsupported);
  st->load_delay_entry = e.label_address(load_delay);
  dynarec_register(DYNAREC_MEM_CODE, static_cast<uint32_t>(pool_slot()->chunk_size(code)));
  return 0;
}

void dynarec_free_dispatcher(dynarec_state* st) {
  if (st->dispatcher_code && pool_slot()) {
    dynarec_unregister(DYNAREC_MEM_CODE, static_cast<uint32_t>(pool_slot()->chunk_size(st->dispatcher_code)));
    pool_slot()->free(st->dispatcher_code);
  }
  st->dispatcher_code = nullptr;
}

int64_t dynarec_run_dispatcher(dynarec_state* st, uint32_t pc, int64_t remaining) {
  using fn = int64_t (*)(dynarec_state*, uint64_t, uint64_t, int64_t);
  return reinterpret_cast<fn>(st->dispatcher_code)(st, pc, 0, remaining);
}

#endif  // TVL_HAVE_JIT

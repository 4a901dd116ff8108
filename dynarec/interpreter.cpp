// Interpreter: runs a block's opcode list one instruction at a time with the
// R3000's branch delay slots and the load delay where a delay-slot load meets
// the first instruction at a taken branch's target. It is the fallback for
// every block and the reference for compiled code.
#include <array>

#include "dynarec/internal.h"

namespace {

struct interpreter {
  dynarec_state* state;
  dynarec_block* block;
  dynarec_opcode* op;  // current opcode (in the block's list or a standalone copy)
  uint32_t count;      // instructions run
  uint32_t charged;    // instructions already added to the current cycle
  uint32_t published;  // instructions already added to the statistics counters
  unsigned landing;        // a load waiting for the jump about to run: its register
  uint32_t landing_value;  // and value, landing before the jump's delay slot
  bool delay_slot;
  bool load_delay;     // replaying a delay-slot load: learn no access mode
  bool step;           // the handler falls through to the next opcode
  uint16_t offset;
  // The opcode runs alone the way a delay slot does, but holds no branch's
  // slot (a branch target's first opcode met by a delay-slot load, the opcode
  // after a delayed load): its exceptions are its own.
  bool standalone;
};

// Whether the running opcode sits in a branch's delay slot (its exceptions
// name the branch).
inline bool in_slot(const interpreter& c) { return c.delay_slot && !c.standalone; }

using handler = uint32_t (*)(interpreter&);

inline uint32_t* regs(interpreter& c) { return c.state->regs.gpr; }
inline void set_reg(interpreter& c, unsigned r, uint32_t v) {
  if (r) c.state->regs.gpr[r] = v;
}

inline void charge(interpreter& c, uint32_t upto) {
  c.state->current_cycle += (upto - c.charged) * c.state->cycles_per_op;
  c.charged = upto;
}

// Adds the instructions run so far to the statistics counters: fallback
// counters while a fallback reason is current, otherwise the counts of blocks
// run in place of compiled code.
void publish(interpreter& c) {
  dynarec_state* st = c.state;
  const uint32_t fresh = c.count - c.published;
  c.published = c.count;
  if (st->fallback_reason) {
    st->stats.counters[DYNAREC_STAT_FALLBACK_OPS] += fresh;
    st->stats.counters[DYNAREC_STAT_FALLBACK_OPS_BY_REASON + st->fallback_reason] += fresh;
  } else {
    st->stats.counters[DYNAREC_STAT_EXECUTED_OPS] += fresh;
  }
}

// A guest memory access. A device reached through it sees every instruction
// run up to and including the accessing one, as from compiled code.
uint32_t guest_rw(interpreter& c, uint32_t w, uint32_t base, uint32_t rt_value, uint32_t* flags) {
  publish(c);
  return dynarec_rw(c.state, w, base, rt_value, flags, c.block);
}

// After an access: whether it met no region. Then the run ends at the accessing
// opcode `at`, which did nothing, as the executor raises the guest's bus error.
inline bool bus_error(interpreter& c, bool delay_slot) {
  if (!(c.state->exit_flags & DYNAREC_EXIT_DATA_BUS_ERROR)) return false;
  if (delay_slot) dynarec_set_exit_flags(c.state, DYNAREC_EXIT_DELAY_SLOT);
  c.step = false;
  return true;
}

// Moves the cursor n opcodes on. Past the block's end, returns the pc that follows.
[[gnu::always_inline]] inline uint32_t advance(interpreter& c, unsigned n) {
  const uint32_t next = c.offset + n;
  if (next >= c.block->nb_ops) return c.op->pc + 4 * n;
  c.offset = static_cast<uint16_t>(next);
  c.op = &c.block->ops()[next];
  c.step = true;
  if (c.op->flags & DYNAREC_OP_SYNC) {
    charge(c, c.count);
    if (!c.state->fallback_reason) dynarec_count(c.state, DYNAREC_STAT_EXECUTED_BLOCKS);
  }
  return 0;
}

[[gnu::always_inline]] inline uint32_t int_step(interpreter& c) { return c.delay_slot ? 0 : advance(c, 1); }

uint32_t int_unknown(interpreter& c) {
  // The executor raises the guest's exception; in a delay slot it needs the branch's pc.
  dynarec_set_exit_flags(c.state, DYNAREC_EXIT_UNKNOWN_OP | (in_slot(c) ? DYNAREC_EXIT_DELAY_SLOT : 0));
  return c.op->pc;
}

// ---- Control transfers -------------------------------------------------

struct control {
  bool taken;
  uint32_t target;
  unsigned link_reg;  // 0: none
  uint32_t link_value;
};

// Evaluates a jump or branch on the current registers. Relative targets are
// taken from base (normally the branch's own pc + 4).
control evaluate_control(const dynarec_state* st, uint32_t w, uint32_t pc, uint32_t base) {
  const uint32_t* r = st->regs.gpr;
  const int32_t rs = static_cast<int32_t>(r[op_rs(w)]);
  const uint32_t rel = base + (op_simm(w) << 2);
  switch (op_primary(w)) {
    case OP_SPECIAL: {
      const uint32_t link = op_funct(w) == OP_SPECIAL_JALR ? op_rd(w) : 0;
      return {true, r[op_rs(w)], link, pc + 8};
    }
    case OP_J: return {true, (base & 0xF0000000u) | (op_target(w) << 2), 0, 0};
    case OP_JAL: return {true, (base & 0xF0000000u) | (op_target(w) << 2), 31, pc + 8};
    case OP_BEQ: return {r[op_rs(w)] == r[op_rt(w)], rel, 0, 0};
    case OP_BNE: return {r[op_rs(w)] != r[op_rt(w)], rel, 0, 0};
    case OP_BLEZ: return {rs <= 0, rel, 0, 0};
    case OP_BGTZ: return {rs > 0, rel, 0, 0};
    default: {  // REGIMM: the condition reads rs before any link is written
      const uint32_t rt = op_rt(w);
      const bool taken = (rt & 1) ? rs >= 0 : rs < 0;
      const bool link = rt == OP_REGIMM_BLTZAL || rt == OP_REGIMM_BGEZAL;
      return {taken, rel, link ? 31u : 0u, pc + 8};
    }
  }
}

inline bool is_control(uint32_t w) { return has_delay_slot(w); }

uint32_t run_handler(interpreter& c);

// Runs one standalone instruction as a delay slot; returns 0 or, for an
// exception or unknown opcode, its pc; a jump returns its target when taken.
uint32_t run_delay_slot(interpreter& c, dynarec_opcode* op, bool slot = true) {
  dynarec_opcode* saved_op = c.op;
  const bool saved_ds = c.delay_slot, saved_alone = c.standalone;
  c.op = op;
  c.delay_slot = true;
  c.standalone = !slot;
  const uint32_t r = run_handler(c);
  c.op = saved_op;
  c.delay_slot = saved_ds;
  c.standalone = saved_alone;
  return r;
}

// The opcode after the current one: from the block, or read from guest memory.
bool next_opcode(interpreter& c, dynarec_opcode* scratch, dynarec_opcode** out) {
  dynarec_opcode* ops = c.block->opcode_list ? c.block->ops() : nullptr;
  if (ops && c.offset + 1u < c.block->nb_ops && c.op == &ops[c.offset]) {
    *out = &ops[c.offset + 1];
    return true;
  }
  scratch->pc = c.op->pc + 4;
  scratch->flags = 0;
  if (!dynarec_read_opcode(c.state, scratch->pc, &scratch->opcode)) {
    dynarec_error("ERROR: Delay slot at PC 0x{:08x} is outside every memory region", scratch->pc);
    dynarec_set_exit_flags(c.state, DYNAREC_EXIT_SEGFAULT);
    return false;
  }
  *out = scratch;
  return true;
}

// A delay-slot load meets a reader at the taken branch's target: the load
// reads memory first, the reader (or the target's jump) sees the old value,
// then the value lands unless the reader wrote the register itself.
uint32_t load_meets_reader(interpreter& c, const dynarec_opcode* ds, uint32_t target, uint32_t first_word) {
  dynarec_state* st = c.state;
  const unsigned rt = op_rt(ds->opcode), rs = op_rs(ds->opcode);
  ++c.count;
  const uint32_t loaded = guest_rw(c, ds->opcode, regs(c)[rs], regs(c)[rt], nullptr);
  if (bus_error(c, true)) return ds->pc;
  dynarec_opcode first{first_word, 0, target};

  if (is_control(first_word)) {
    const control ctl = evaluate_control(st, first_word, target, target + 4);
    ++c.count;
    set_reg(c, rt, loaded);
    set_reg(c, ctl.link_reg, ctl.link_value);
    dynarec_opcode scratch{}, *slot = nullptr;
    scratch.pc = target + 4;
    if (!dynarec_read_opcode(st, scratch.pc, &scratch.opcode)) {
      dynarec_set_exit_flags(st, DYNAREC_EXIT_SEGFAULT);
      return target;
    }
    slot = &scratch;
    const uint32_t r = run_delay_slot(c, slot);
    if (r && !is_control(slot->opcode)) return r;
    return ctl.taken ? ctl.target : target + 8;
  }

  const bool saved = c.load_delay;
  c.load_delay = true;
  const uint32_t r = run_delay_slot(c, &first, false);
  c.load_delay = saved;
  if (!opcode_writes_register(first_word, rt)) set_reg(c, rt, loaded);
  return r ? r : target + 4;
}

// Runs the delay slot of a taken jump or branch and returns where execution goes.
uint32_t taken_delay_slot(interpreter& c, dynarec_opcode* ds, uint32_t target) {
  dynarec_state* st = c.state;
  const uint32_t w = ds->opcode;
  // A coprocessor-0 command returning to an interrupted GTE instruction runs it again.
  if ((w & 0xFFE00000u) == 0x42000000u && target == st->regs.cp0[14] + 4) {
    uint32_t at_epc;
    if (dynarec_read_opcode(st, st->regs.cp0[14], &at_epc) && (at_epc & 0xFC000000u) == 0x48000000u)
      target = st->regs.cp0[14];
  }
  if (opcode_is_load(w) && op_rt(w) != 0) {
    uint32_t first;
    if (dynarec_read_opcode(st, target, &first) && opcode_reads_register(first, op_rt(w)))
      return load_meets_reader(c, ds, target, first);
  } else if (is_control(w)) {
    // A branch in the delay slot of a taken branch: the first instruction at the
    // outer target runs as its delay slot.
    ++c.count;
    const control inner = evaluate_control(st, w, ds->pc, target + 4);
    set_reg(c, inner.link_reg, inner.link_value);
    dynarec_opcode first{0, 0, target};
    if (!dynarec_read_opcode(st, target, &first.opcode)) {
      dynarec_set_exit_flags(st, DYNAREC_EXIT_SEGFAULT);
      return target;
    }
    const uint32_t r = run_delay_slot(c, &first);
    if (r && !is_control(first.opcode)) return r;
    return inner.taken ? inner.target : target + 4;
  }
  const uint32_t r = run_delay_slot(c, ds);
  return r ? r : target;
}

// A load's value v for register rt waits while the opcode `skip` places on
// runs on the old value; then it lands, unless that opcode wrote rt itself.
uint32_t run_next_then_land(interpreter& c, unsigned skip, unsigned rt, uint32_t v) {
  const uint32_t past_end = advance(c, skip);
  if (past_end) {
    set_reg(c, rt, v);
    return past_end;
  }
  c.step = false;
  const uint32_t next = c.op->opcode;
  if (is_control(next)) {  // the jump reads its registers, then the value lands before its slot
    c.landing = rt;
    c.landing_value = v;
    const uint32_t r = run_handler(c);
    if (c.landing) set_reg(c, rt, v);
    c.landing = 0;
    return r;
  }
  const uint32_t r = run_handler(c);
  if (!opcode_writes_register(next, rt)) set_reg(c, rt, v);
  return r;
}

// The delay slot of a branch not taken is a load whose next opcode reads or
// writes its register: that opcode is the load's own delay slot.
uint32_t not_taken_load(interpreter& c, dynarec_opcode* ds) {
  const uint32_t w = ds->opcode;
  ++c.count;
  const uint32_t v = guest_rw(c, w, regs(c)[op_rs(w)], regs(c)[op_rt(w)], c.load_delay ? nullptr : &ds->flags);
  if (bus_error(c, true)) return ds->pc;
  return run_next_then_land(c, 2, op_rt(w), v);
}

uint32_t int_jump_or_branch(interpreter& c) {
  const dynarec_opcode* op = c.op;
  const control ctl = evaluate_control(c.state, op->opcode, op->pc, op->pc + 4);
  set_reg(c, ctl.link_reg, ctl.link_value);
  if (c.landing) {
    set_reg(c, c.landing, c.landing_value);
    c.landing = 0;
  }
  if (c.delay_slot) return ctl.taken ? ctl.target : 0;
  if (op->flags & DYNAREC_OP_NO_DS) return ctl.taken ? ctl.target : int_step(c);

  dynarec_opcode scratch{}, *ds;
  if (!next_opcode(c, &scratch, &ds)) return op->pc;
  if (ctl.taken) return taken_delay_slot(c, ds, ctl.target);
  // Not taken: a branch in the delay slot runs as an ordinary instruction.
  if (is_control(ds->opcode)) return int_step(c);
  if ((ds->flags & DYNAREC_OP_LOAD_DELAY_NOT_TAKEN) && ds != &scratch) return not_taken_load(c, ds);
  const uint32_t r = run_delay_slot(c, ds);
  if (r) return r;
  return advance(c, 2);
}

// ---- Arithmetic and logic -----------------------------------------------

uint32_t int_ADDI(interpreter& c) {
  const uint32_t w = c.op->opcode;
  set_reg(c, op_rt(w), regs(c)[op_rs(w)] + op_simm(w));
  return int_step(c);
}
uint32_t int_SLTI(interpreter& c) {
  const uint32_t w = c.op->opcode;
  set_reg(c, op_rt(w), static_cast<int32_t>(regs(c)[op_rs(w)]) < static_cast<int32_t>(op_simm(w)));
  return int_step(c);
}
uint32_t int_SLTIU(interpreter& c) {
  const uint32_t w = c.op->opcode;
  set_reg(c, op_rt(w), regs(c)[op_rs(w)] < op_simm(w));
  return int_step(c);
}
uint32_t int_ANDI(interpreter& c) {
  const uint32_t w = c.op->opcode;
  set_reg(c, op_rt(w), regs(c)[op_rs(w)] & op_imm(w));
  return int_step(c);
}
uint32_t int_ORI(interpreter& c) {
  const uint32_t w = c.op->opcode;
  set_reg(c, op_rt(w), regs(c)[op_rs(w)] | op_imm(w));
  return int_step(c);
}
uint32_t int_XORI(interpreter& c) {
  const uint32_t w = c.op->opcode;
  set_reg(c, op_rt(w), regs(c)[op_rs(w)] ^ op_imm(w));
  return int_step(c);
}
uint32_t int_LUI(interpreter& c) {
  const uint32_t w = c.op->opcode;
  set_reg(c, op_rt(w), op_imm(w) << 16);
  return int_step(c);
}

template <typename F>
uint32_t alu3(interpreter& c, F f) {
  const uint32_t w = c.op->opcode;
  set_reg(c, op_rd(w), f(regs(c)[op_rs(w)], regs(c)[op_rt(w)], w));
  return int_step(c);
}

uint32_t int_special_SLL(interpreter& c) { return alu3(c, [](uint32_t, uint32_t t, uint32_t w) { return t << op_sa(w); }); }
uint32_t int_special_SRL(interpreter& c) { return alu3(c, [](uint32_t, uint32_t t, uint32_t w) { return t >> op_sa(w); }); }
uint32_t int_special_SRA(interpreter& c) {
  return alu3(c, [](uint32_t, uint32_t t, uint32_t w) { return static_cast<uint32_t>(static_cast<int32_t>(t) >> op_sa(w)); });
}
uint32_t int_special_SLLV(interpreter& c) { return alu3(c, [](uint32_t s, uint32_t t, uint32_t) { return t << (s & 31); }); }
uint32_t int_special_SRLV(interpreter& c) { return alu3(c, [](uint32_t s, uint32_t t, uint32_t) { return t >> (s & 31); }); }
uint32_t int_special_SRAV(interpreter& c) {
  return alu3(c, [](uint32_t s, uint32_t t, uint32_t) { return static_cast<uint32_t>(static_cast<int32_t>(t) >> (s & 31)); });
}
uint32_t int_special_ADD(interpreter& c) { return alu3(c, [](uint32_t s, uint32_t t, uint32_t) { return s + t; }); }
uint32_t int_special_SUB(interpreter& c) { return alu3(c, [](uint32_t s, uint32_t t, uint32_t) { return s - t; }); }
uint32_t int_special_AND(interpreter& c) { return alu3(c, [](uint32_t s, uint32_t t, uint32_t) { return s & t; }); }
uint32_t int_special_OR(interpreter& c) { return alu3(c, [](uint32_t s, uint32_t t, uint32_t) { return s | t; }); }
uint32_t int_special_XOR(interpreter& c) { return alu3(c, [](uint32_t s, uint32_t t, uint32_t) { return s ^ t; }); }
uint32_t int_special_NOR(interpreter& c) { return alu3(c, [](uint32_t s, uint32_t t, uint32_t) { return ~(s | t); }); }
uint32_t int_special_SLT(interpreter& c) {
  return alu3(c, [](uint32_t s, uint32_t t, uint32_t) -> uint32_t { return static_cast<int32_t>(s) < static_cast<int32_t>(t); });
}
uint32_t int_special_SLTU(interpreter& c) { return alu3(c, [](uint32_t s, uint32_t t, uint32_t) -> uint32_t { return s < t; }); }

uint32_t int_special_MFHI(interpreter& c) {
  set_reg(c, op_rd(c.op->opcode), regs(c)[DYNAREC_REG_HI]);
  return int_step(c);
}
uint32_t int_special_MTHI(interpreter& c) {
  regs(c)[DYNAREC_REG_HI] = regs(c)[op_rs(c.op->opcode)];
  return int_step(c);
}
uint32_t int_special_MFLO(interpreter& c) {
  set_reg(c, op_rd(c.op->opcode), regs(c)[DYNAREC_REG_LO]);
  return int_step(c);
}
uint32_t int_special_MTLO(interpreter& c) {
  regs(c)[DYNAREC_REG_LO] = regs(c)[op_rs(c.op->opcode)];
  return int_step(c);
}

// LO and HI results; a nonzero rd / sa field names a general register instead.
void write_lo_hi(interpreter& c, uint32_t lo, uint32_t hi) {
  const uint32_t w = c.op->opcode, flags = c.op->flags;
  if (!(flags & DYNAREC_OP_NO_LO)) {
    if (op_rd(w)) set_reg(c, op_rd(w), lo); else regs(c)[DYNAREC_REG_LO] = lo;
  }
  if (!(flags & DYNAREC_OP_NO_HI)) {
    if (op_sa(w)) set_reg(c, op_sa(w), hi); else regs(c)[DYNAREC_REG_HI] = hi;
  }
}

uint32_t int_special_MULT(interpreter& c) {
  const uint32_t w = c.op->opcode;
  const int64_t p = int64_t{static_cast<int32_t>(regs(c)[op_rs(w)])} * static_cast<int32_t>(regs(c)[op_rt(w)]);
  write_lo_hi(c, static_cast<uint32_t>(p), static_cast<uint32_t>(static_cast<uint64_t>(p) >> 32));
  return int_step(c);
}
uint32_t int_special_MULTU(interpreter& c) {
  const uint32_t w = c.op->opcode;
  const uint64_t p = uint64_t{regs(c)[op_rs(w)]} * regs(c)[op_rt(w)];
  write_lo_hi(c, static_cast<uint32_t>(p), static_cast<uint32_t>(p >> 32));
  return int_step(c);
}
uint32_t int_special_DIV(interpreter& c) {
  const uint32_t w = c.op->opcode;
  const int32_t n = static_cast<int32_t>(regs(c)[op_rs(w)]), d = static_cast<int32_t>(regs(c)[op_rt(w)]);
  if (d == 0)
    write_lo_hi(c, n < 0 ? 1u : 0xFFFFFFFFu, static_cast<uint32_t>(n));
  else if (d == -1)
    write_lo_hi(c, 0u - static_cast<uint32_t>(n), 0);
  else
    write_lo_hi(c, static_cast<uint32_t>(n / d), static_cast<uint32_t>(n % d));
  return int_step(c);
}
uint32_t int_special_DIVU(interpreter& c) {
  const uint32_t w = c.op->opcode;
  const uint32_t n = regs(c)[op_rs(w)], d = regs(c)[op_rt(w)];
  if (d == 0)
    write_lo_hi(c, 0xFFFFFFFFu, n);
  else
    write_lo_hi(c, n / d, n % d);
  return int_step(c);
}

uint32_t int_META_MULT2(interpreter& c) {
  const uint32_t w = c.op->opcode;
  const uint32_t rs = regs(c)[op_rs(w)], n = w & 0x3F;
  const bool is_signed = op_primary(w) == OP_META_MULT2;
  uint32_t lo, hi;
  if (n & 32) {
    lo = 0;
    hi = rs << (n - 32);
  } else {
    lo = rs << n;
    if (n)
      hi = is_signed ? static_cast<uint32_t>(static_cast<int32_t>(rs) >> (32 - n)) : rs >> (32 - n);
    else
      hi = is_signed ? static_cast<uint32_t>(static_cast<int32_t>(rs) >> 31) : 0;
  }
  write_lo_hi(c, lo, hi);
  return int_step(c);
}

uint32_t int_META(interpreter& c) {
  const uint32_t w = c.op->opcode, rs = regs(c)[op_rs(w)];
  uint32_t v;
  switch (op_funct(w) & 31) {
    case OP_META_MOV: v = rs; break;
    case OP_META_EXTC: v = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(rs))); break;
    case OP_META_EXTS: v = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(rs))); break;
    case OP_META_COM: v = ~rs; break;
    default: return int_unknown(c);
  }
  set_reg(c, op_rd(w), v);
  return int_step(c);
}

// ---- Memory --------------------------------------------------------------

inline uint32_t* learn_flags(interpreter& c) {
  if (c.load_delay || !c.block->opcode_list) return nullptr;
  dynarec_opcode* ops = c.block->ops();
  return (c.op >= ops && c.op < ops + c.block->nb_ops) ? &c.op->flags : nullptr;
}

uint32_t int_load(interpreter& c) {
  const uint32_t w = c.op->opcode;
  const bool delayed = (c.op->flags & DYNAREC_OP_LOAD_DELAY) && !c.delay_slot && !c.load_delay;
  const uint32_t v = guest_rw(c, w, regs(c)[op_rs(w)], regs(c)[op_rt(w)], learn_flags(c));
  if (bus_error(c, in_slot(c) || is_moved_slot(*c.op))) return c.op->pc;
  if (!delayed) {
    set_reg(c, op_rt(w), v);
    return int_step(c);
  }
  return run_next_then_land(c, 1, op_rt(w), v);
}

uint32_t int_LWC2(interpreter& c) {
  const uint32_t w = c.op->opcode;
  guest_rw(c, w, regs(c)[op_rs(w)], 0, learn_flags(c));
  if (bus_error(c, in_slot(c) || is_moved_slot(*c.op))) return c.op->pc;
  return int_step(c);
}

uint32_t int_store(interpreter& c) {
  dynarec_state* st = c.state;
  const uint32_t w = c.op->opcode, pc = c.op->pc;
  const uint32_t base = regs(c)[op_rs(w)];
  const bool observed = st->observed_count && dynarec_is_observed(st, pc);
  if (observed) {
    charge(c, c.count - 1);
    dynarec_notify_store_observer(st, pc, DYNAREC_STORE_BEFORE);
  }
  guest_rw(c, w, base, regs(c)[op_rt(w)], learn_flags(c));
  if (bus_error(c, in_slot(c) || is_moved_slot(*c.op))) return pc;
  if (observed) {
    charge(c, c.count);
    dynarec_notify_store_observer(st, pc, DYNAREC_STORE_AFTER);
  }
  // A delay slot moved ahead of its branch runs on into the branch, as in place.
  if ((c.op->flags & DYNAREC_OP_SMC) && !c.delay_slot && !(c.op->flags & DYNAREC_OP_NO_DS)) {
    // The store rewrote code of this block: revoke the stored word and leave
    // the block, so the next instruction is fetched afresh.
    dynarec_invalidate(st, base + op_simm(w), 4);
    return pc + 4;
  }
  return int_step(c);
}

// ---- Coprocessors and exceptions ------------------------------------------

uint32_t int_cfc(interpreter& c) {
  const uint32_t w = c.op->opcode;
  set_reg(c, op_rt(w), dynarec_mfc(c.state, w));
  return int_step(c);
}

uint32_t int_ctc(interpreter& c) {
  const uint32_t w = c.op->opcode;
  dynarec_mtc(c.state, w, op_rd(w), regs(c)[op_rt(w)]);
  if (op_primary(w) == OP_CP0 && op_rd(w) == 12 && !c.delay_slot) return c.op->pc + 4;
  return int_step(c);
}

uint32_t int_cp0_RFE(interpreter& c) {
  dynarec_rfe(c.state);
  return int_step(c);
}

uint32_t int_CP(interpreter& c) {
  dynarec_cp(c.state, c.op->opcode);
  return int_step(c);
}

uint32_t int_syscall_break(interpreter& c) {
  uint32_t flags = op_funct(c.op->opcode) == OP_SPECIAL_BREAK ? DYNAREC_EXIT_BREAK : DYNAREC_EXIT_SYSCALL;
  if (in_slot(c)) flags |= DYNAREC_EXIT_DELAY_SLOT;
  dynarec_set_exit_flags(c.state, flags);
  return c.op->pc;
}

// ---- Tables ----------------------------------------------------------------

uint32_t int_SPECIAL(interpreter& c);
uint32_t int_REGIMM(interpreter& c);
uint32_t int_CP0(interpreter& c);
uint32_t int_CP2(interpreter& c);

constexpr auto make_standard() {
  std::array<handler, 64> t{};
  t.fill(int_unknown);
  t[OP_SPECIAL] = int_SPECIAL;
  t[OP_REGIMM] = int_REGIMM;
  for (uint32_t p = OP_J; p <= OP_BGTZ; ++p) t[p] = int_jump_or_branch;
  t[OP_ADDI] = t[OP_ADDIU] = int_ADDI;
  t[OP_SLTI] = int_SLTI;
  t[OP_SLTIU] = int_SLTIU;
  t[OP_ANDI] = int_ANDI;
  t[OP_ORI] = int_ORI;
  t[OP_XORI] = int_XORI;
  t[OP_LUI] = int_LUI;
  t[OP_CP0] = int_CP0;
  t[OP_CP2] = int_CP2;
  t[OP_META_MULT2] = t[OP_META_MULTU2] = int_META_MULT2;
  t[OP_META_LWU] = int_load;
  t[OP_META_SWU] = int_store;
  for (uint32_t p = OP_LB; p <= OP_LWR; ++p) t[p] = int_load;
  for (uint32_t p = OP_SB; p <= OP_SW; ++p) t[p] = int_store;
  t[OP_SWR] = int_store;
  t[OP_LWC2] = int_LWC2;
  t[OP_SWC2] = int_store;
  t[OP_META] = int_META;
  return t;
}

constexpr auto make_special() {
  std::array<handler, 64> t{};
  t.fill(int_unknown);
  t[OP_SPECIAL_SLL] = int_special_SLL;
  t[OP_SPECIAL_SRL] = int_special_SRL;
  t[OP_SPECIAL_SRA] = int_special_SRA;
  t[OP_SPECIAL_SLLV] = int_special_SLLV;
  t[OP_SPECIAL_SRLV] = int_special_SRLV;
  t[OP_SPECIAL_SRAV] = int_special_SRAV;
  t[OP_SPECIAL_JR] = t[OP_SPECIAL_JALR] = int_jump_or_branch;
  t[OP_SPECIAL_SYSCALL] = t[OP_SPECIAL_BREAK] = int_syscall_break;
  t[OP_SPECIAL_MFHI] = int_special_MFHI;
  t[OP_SPECIAL_MTHI] = int_special_MTHI;
  t[OP_SPECIAL_MFLO] = int_special_MFLO;
  t[OP_SPECIAL_MTLO] = int_special_MTLO;
  t[OP_SPECIAL_MULT] = int_special_MULT;
  t[OP_SPECIAL_MULTU] = int_special_MULTU;
  t[OP_SPECIAL_DIV] = int_special_DIV;
  t[OP_SPECIAL_DIVU] = int_special_DIVU;
  t[OP_SPECIAL_ADD] = t[OP_SPECIAL_ADDU] = int_special_ADD;
  t[OP_SPECIAL_SUB] = t[OP_SPECIAL_SUBU] = int_special_SUB;
  t[OP_SPECIAL_AND] = int_special_AND;
  t[OP_SPECIAL_OR] = int_special_OR;
  t[OP_SPECIAL_XOR] = int_special_XOR;
  t[OP_SPECIAL_NOR] = int_special_NOR;
  t[OP_SPECIAL_SLT] = int_special_SLT;
  t[OP_SPECIAL_SLTU] = int_special_SLTU;
  return t;
}

constexpr std::array<handler, 64> int_standard = make_standard();
constexpr std::array<handler, 64> int_special = make_special();

uint32_t int_SPECIAL(interpreter& c) { return int_special[op_funct(c.op->opcode)](c); }

uint32_t int_REGIMM(interpreter& c) {
  switch (op_rt(c.op->opcode)) {
    case OP_REGIMM_BLTZ:
    case OP_REGIMM_BGEZ:
    case OP_REGIMM_BLTZAL:
    case OP_REGIMM_BGEZAL: return int_jump_or_branch(c);
    default: return int_unknown(c);
  }
}

uint32_t int_CP0(interpreter& c) {
  switch (op_rs(c.op->opcode)) {
    case OP_CP_MFC:
    case OP_CP_CFC: return int_cfc(c);
    case OP_CP_MTC:
    case OP_CP_CTC: return int_ctc(c);
    case OP_CP0_RFE: return int_cp0_RFE(c);
    default: return int_CP(c);
  }
}

uint32_t int_CP2(interpreter& c) {
  const uint32_t w = c.op->opcode;
  if (op_funct(w) != 0) return int_CP(c);
  switch (op_rs(w)) {
    case OP_CP_MFC:
    case OP_CP_CFC: return int_cfc(c);
    case OP_CP_MTC:
    case OP_CP_CTC: return int_ctc(c);
    default: return int_CP(c);
  }
}

uint32_t run_handler(interpreter& c) {
  ++c.count;
  return int_standard[op_primary(c.op->opcode)](c);
}

void account(interpreter& c) {
  charge(c, c.count);
  publish(c);
}

}  // namespace

uint32_t dynarec_emulate_block(dynarec_state* st, dynarec_block* block, uint32_t pc) {
  const uint32_t offset = (dynarec_normalize(pc) - dynarec_normalize(block->pc)) / 4;
  if (!block->opcode_list || offset >= block->nb_ops) {
    dynarec_error("ERROR: PC 0x{:08x} is outside block at PC 0x{:08x}", pc, block->pc);
    dynarec_set_exit_flags(st, DYNAREC_EXIT_SEGFAULT);
    return pc;
  }
  interpreter c{st, block, &block->ops()[offset], 0, 0, 0, 0, 0, false, false, false, static_cast<uint16_t>(offset),
                false};
  if (!st->fallback_reason) dynarec_count(st, DYNAREC_STAT_EXECUTED_BLOCKS);
  uint32_t next;
  for (;;) {
    next = run_handler(c);
    if (!c.step) break;
    c.step = false;
  }
  account(c);
  return next;
}

uint32_t dynarec_handle_load_delay(dynarec_state* st, dynarec_block* block, uint32_t pc, unsigned reg) {
  dynarec_opcode op{0, 0, pc};
  if (!dynarec_read_opcode(st, pc, &op.opcode)) {
    dynarec_set_exit_flags(st, DYNAREC_EXIT_SEGFAULT);
    return pc;
  }
  interpreter c{st, block, &op, 0, 0, 0, 0, 0, true, true, false, 0, true};
  uint32_t next;
  if (is_control(op.opcode)) {
    ++c.count;
    const control ctl = evaluate_control(st, op.opcode, pc, pc + 4);
    set_reg(c, reg, st->temp_reg);
    set_reg(c, ctl.link_reg, ctl.link_value);
    dynarec_opcode slot{0, 0, pc + 4};
    if (!dynarec_read_opcode(st, slot.pc, &slot.opcode)) {
      dynarec_set_exit_flags(st, DYNAREC_EXIT_SEGFAULT);
      next = pc;
    } else {
      c.delay_slot = false;
      c.op = &slot;
      if (ctl.taken) {
        next = taken_delay_slot(c, &slot, ctl.target);
      } else {
        const uint32_t r = run_delay_slot(c, &slot);
        next = r ? r : pc + 8;
      }
    }
  } else {
    const uint32_t r = run_handler(c);
    if (!opcode_writes_register(op.opcode, reg)) set_reg(c, reg, st->temp_reg);
    next = r ? r : pc + 4;
  }
  account(c);
  return next;
}

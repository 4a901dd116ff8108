// Optimizer passes over a block's opcode list. Each pass walks the list and
// rewrites words and flags in place; dynarec_optimize runs them in order.
// Rewrites change only words and flags: the list length and pcs stay.
#include <algorithm>
#include <utility>

#include "dynarec/internal.h"

namespace {

constexpr uint32_t kMemsetLoop[] = {0x10A00006, 0x24A2FFFF, 0x2403FFFF, 0xAC800000, 0x2442FFFF,
                                    0x1443FFFD, 0x24840004, 0x03E00008, 0x00000000};
constexpr uint32_t kBreak7 = 0x0007000D, kBreak6 = 0x0006000D;
constexpr uint32_t kLoadMinusOneAt = 0x2401FFFF, kLuiAt8000 = 0x3C018000;

using rec = dynarec_constprop_data;

bool is_memset_loop(const dynarec_block* block) {
  if (block->opcode_list->nb_ops < std::size(kMemsetLoop)) return false;
  const dynarec_opcode* ops = block->opcode_list->ops();
  for (size_t i = 0; i < std::size(kMemsetLoop); ++i)
    if (ops[i].opcode != kMemsetLoop[i]) return false;
  return true;
}

inline bool is_lwl_lwr(uint32_t w) { return op_primary(w) == OP_LWL || op_primary(w) == OP_LWR; }
inline bool is_special(uint32_t w, uint32_t funct) { return op_primary(w) == OP_SPECIAL && op_funct(w) == funct; }
inline bool is_div(uint32_t w) { return is_special(w, OP_SPECIAL_DIV) || is_special(w, OP_SPECIAL_DIVU); }
inline bool is_break_or_syscall(uint32_t w) {
  return is_special(w, OP_SPECIAL_SYSCALL) || is_special(w, OP_SPECIAL_BREAK);
}
inline bool is_mult_or_div(uint32_t w) {
  if (op_primary(w) == OP_META_MULT2 || op_primary(w) == OP_META_MULTU2) return true;
  return op_primary(w) == OP_SPECIAL && op_funct(w) >= OP_SPECIAL_MULT && op_funct(w) <= OP_SPECIAL_DIVU;
}
inline bool is_conditional_branch(uint32_t w) {
  const uint32_t p = op_primary(w);
  return p == OP_REGIMM || (p >= OP_BEQ && p <= OP_BGTZ);
}
// A load whose value lands only after the next instruction: that instruction
// (or a delay slot's branch target) still reads the register's old value.
inline bool lands_late(const dynarec_opcode& o, unsigned reg) {
  return (o.flags & (DYNAREC_OP_LOAD_DELAY | DYNAREC_OP_LOAD_DELAY_NOT_TAKEN)) && opcode_is_load(o.opcode) &&
         op_rt(o.opcode) == reg;
}

// Whether a load's next instruction can run on the register's old value while
// the load's value waits: not a jump or branch, nor an opcode that merges
// into, or loads, a value on its way to a register, nor one that may leave
// the block by itself.
inline bool waits_for_next(uint32_t next) {
  return !has_delay_slot(next) && !opcode_has_load_delay(next) && op_primary(next) != OP_CP0 &&
         op_primary(next) != OP_LWC2 && !(op_primary(next) == OP_SPECIAL && (op_funct(next) == OP_SPECIAL_SYSCALL ||
                                                                            op_funct(next) == OP_SPECIAL_BREAK));
}
// BNE rX, r0, offset
inline bool is_bne_zero(uint32_t w, uint32_t offset) {
  return op_primary(w) == OP_BNE && op_rt(w) == 0 && op_imm(w) == offset;
}
inline bool is_bne_at(uint32_t w, uint32_t offset) {
  return op_primary(w) == OP_BNE && op_rt(w) == 1 && op_imm(w) == offset;
}

constexpr uint32_t with_rs(uint32_t w, unsigned r) { return (w & ~(31u << 21)) | (r << 21); }
constexpr uint32_t with_rt(uint32_t w, unsigned r) { return (w & ~(31u << 16)) | (r << 16); }
constexpr uint32_t with_imm(uint32_t w, uint32_t imm) { return (w & 0xFFFF0000u) | (imm & 0xFFFF); }
constexpr uint32_t beq_always(uint32_t offset) { return (uint32_t{OP_BEQ} << 26) | (offset & 0xFFFF); }

// Index of the opcode a conditional branch at index i jumps to, or -1 outside the block.
int branch_target_index(const dynarec_block* block, unsigned i) {
  const dynarec_opcode* ops = block->opcode_list->ops();
  const uint32_t target = ops[i].pc + 4 + (op_simm(ops[i].opcode) << 2);
  const int64_t diff = static_cast<int64_t>(static_cast<int32_t>(target - block->pc));
  if (diff < 0 || diff >= 4 * int64_t{block->opcode_list->nb_ops}) return -1;
  return static_cast<int>(diff / 4);
}

}  // namespace

// ---- List queries -----------------------------------------------------------

int find_next_reader(const dynarec_opcode_list* list, unsigned from, unsigned reg) {
  const dynarec_opcode* ops = list->ops();
  const unsigned n = list->nb_ops;
  for (unsigned i = from; i < n; ++i) {
    const dynarec_opcode& o = ops[i];
    if (o.flags & DYNAREC_OP_SYNC) return -1;
    if (opcode_reads_register(o.opcode, reg)) return static_cast<int>(i);
    if (opcode_writes_register(o.opcode, reg)) return -1;
    if (has_delay_slot(o.opcode)) {
      if (o.flags & DYNAREC_OP_NO_DS) return -1;
      if (i + 1 < n && !(ops[i + 1].flags & DYNAREC_OP_SYNC) && opcode_reads_register(ops[i + 1].opcode, reg))
        return static_cast<int>(i + 1);
      return -1;
    }
  }
  return -1;
}

int find_prev_writer(const dynarec_opcode_list* list, unsigned index, unsigned reg) {
  const dynarec_opcode* ops = list->ops();
  if (index >= list->nb_ops || (ops[index].flags & DYNAREC_OP_SYNC)) return -1;
  for (unsigned i = index; i-- > 0;) {
    const dynarec_opcode& o = ops[i];
    if (has_delay_slot(o.opcode) || lands_late(o, reg)) return -1;
    if (opcode_writes_register(o.opcode, reg)) return is_delay_slot(ops, i) ? -1 : static_cast<int>(i);
    if (opcode_reads_register(o.opcode, reg) || (o.flags & DYNAREC_OP_SYNC)) return -1;
  }
  return -1;
}

bool reg_is_dead(const dynarec_opcode_list* list, unsigned index, unsigned reg) {
  const dynarec_opcode* ops = list->ops();
  const unsigned n = list->nb_ops;
  if (index >= n || (ops[index].flags & DYNAREC_OP_SYNC) || is_delay_slot(ops, index)) return false;
  // At a jump or branch the value dies only when its delay slot overwrites it.
  auto dies_in_slot = [&](unsigned i) {
    if ((ops[i].flags & DYNAREC_OP_NO_DS) || i + 1 >= n) return false;
    const uint32_t ds = ops[i + 1].opcode;
    return !opcode_reads_register(ds, reg) && opcode_writes_register(ds, reg) && !lands_late(ops[i + 1], reg);
  };
  if (has_delay_slot(ops[index].opcode)) return dies_in_slot(index);
  for (unsigned i = index + 1; i < n; ++i) {
    const dynarec_opcode& o = ops[i];
    if (o.flags & DYNAREC_OP_SYNC) return false;
    if (opcode_reads_register(o.opcode, reg)) return false;
    // An exception leaves every register visible.
    if (is_syscall(o.opcode) || is_break_or_syscall(o.opcode)) return false;
    if (lands_late(o, reg)) return false;
    if (opcode_writes_register(o.opcode, reg)) return true;
    if (has_delay_slot(o.opcode)) return dies_in_slot(i);
  }
  return false;
}

bool reg_is_read_or_written(const dynarec_opcode* ops, unsigned first, unsigned end, unsigned reg) {
  for (unsigned i = first; i < end; ++i) {
    const uint32_t w = ops[i].opcode;
    if (is_nop(w)) continue;
    if (opcode_reads_register(w, reg) || opcode_writes_register(w, reg)) return true;
  }
  return false;
}

bool get_mfhi_mflo_reg(const dynarec_block* block, unsigned index, bool hi) {
  const dynarec_opcode* ops = block->opcode_list->ops();
  const unsigned n = block->opcode_list->nb_ops;
  const unsigned reg = hi ? DYNAREC_REG_HI : DYNAREC_REG_LO;
  for (unsigned i = index; i < n; ++i) {
    const dynarec_opcode& o = ops[i];
    const uint32_t w = o.opcode;
    if (o.flags & DYNAREC_OP_SYNC) return true;
    if (opcode_reads_register(w, reg)) return true;
    if (opcode_writes_register(w, reg)) return false;
    if (!has_delay_slot(w)) continue;
    if (is_special(w, OP_SPECIAL_JR) && op_rs(w) == 31) {
      // After a return LO and HI count as dead, unless the delay slot reads them.
      if (o.flags & DYNAREC_OP_NO_DS) return false;
      return i + 1 < n && opcode_reads_register(ops[i + 1].opcode, reg);
    }
    if (op_primary(w) == OP_J || op_primary(w) == OP_JAL) continue;  // the delay slot, then the block end
    return true;
  }
  return true;
}

void nullify_branch(dynarec_block* block, unsigned index) {
  dynarec_opcode* ops = block->opcode_list->ops();
  const unsigned n = block->opcode_list->nb_ops;
  dynarec_opcode& b = ops[index];
  // An exception in the slot (a bus error in a load or store among them) must
  // still name its branch (Cause.BD): keep the branch.
  if (!(b.flags & DYNAREC_OP_NO_DS) && index + 1 < n &&
      (opcode_may_raise(ops[index + 1].opcode) || opcode_is_io(ops[index + 1].opcode)))
    return;
  const bool local = b.flags & DYNAREC_OP_LOCAL_BRANCH;
  b.opcode = 0;
  // An entry point stays an entry point.
  b.flags &= DYNAREC_OP_SYNC;
  if (local) dynarec_local_branches(nullptr, block);
}

// ---- Passes -------------------------------------------------------------------

int dynarec_remove_div_by_zero_check_sequence(dynarec_state*, dynarec_block* block) {
  dynarec_opcode* ops = block->opcode_list->ops();
  const unsigned n = block->opcode_list->nb_ops;
  for (unsigned i = 0; i < n; ++i) {
    if (!is_div(ops[i].opcode)) continue;
    // The division sits in the delay slot of its own check.
    if (i > 0 && i + 1 < n && is_bne_zero(ops[i - 1].opcode, 2) && !(ops[i - 1].flags & DYNAREC_OP_NO_DS) &&
        ops[i + 1].opcode == kBreak7) {
      ops[i - 1].opcode = 0;
      ops[i + 1].opcode = 0;
      continue;
    }
    for (unsigned k = i + 1; k + 2 < n && !is_div(ops[k].opcode); ++k) {
      if (!is_bne_zero(ops[k].opcode, 2) || ops[k + 1].opcode != 0 || ops[k + 2].opcode != kBreak7) continue;
      unsigned count = 3;
      if (k + 8 < n && ops[k + 3].opcode == kLoadMinusOneAt && is_bne_at(ops[k + 4].opcode, 4) &&
          ops[k + 5].opcode == kLuiAt8000 && is_bne_at(ops[k + 6].opcode, 2) && ops[k + 7].opcode == 0 &&
          ops[k + 8].opcode == kBreak6)
        count = 9;
      for (unsigned m = 0; m < count; ++m) ops[k + m].opcode = 0;
      break;
    }
  }
  return 0;
}

int dynarec_handle_load_delays(dynarec_state*, dynarec_block* block) {
  dynarec_opcode* ops = block->opcode_list->ops();
  const unsigned n = block->opcode_list->nb_ops;
  for (unsigned i = 1; i < n; ++i) {
    const uint32_t w = ops[i].opcode;
    if (!opcode_has_load_delay(w) || op_primary(w) == OP_LWC2 || !is_delay_slot(ops, i)) continue;
    const uint32_t b = ops[i - 1].opcode;
    bool delayed = true;
    if (is_conditional_branch(b)) {
      const int t = branch_target_index(block, i - 1);
      delayed = t < 0 || opcode_reads_register(ops[t].opcode, op_rt(w));
    }
    if (delayed) ops[i].flags |= DYNAREC_OP_LOAD_DELAY;
    // Not taken, the opcode after the slot is the load's own delay slot.
    if (is_conditional_branch(b) && opcode_is_load(w) && i + 1 < n && !(ops[i + 1].flags & DYNAREC_OP_SYNC)) {
      const uint32_t next = ops[i + 1].opcode;
      if ((opcode_reads_register(next, op_rt(w)) || opcode_writes_register(next, op_rt(w))) && waits_for_next(next))
        ops[i].flags |= DYNAREC_OP_LOAD_DELAY_NOT_TAKEN;
    }
  }
  return 0;
}

// A load followed by a reader of its value trades places with that reader, so
// the reader sees the register's old value as in the R3000's load delay slot.
// Never across another memory access (a store could alias the load, and
// device reads must keep their order) or an entry point.
// When the load's delay slot writes the loaded register, the slot's write
// stands and the loaded value is lost: the load keeps its access but targets
// r0, so neither order can let it land.
// A reader that cannot move ahead of the load (it is a memory access, or it
// rewrites the load's base) gets a delayed load instead: the value waits
// while the reader runs on the old one, as in a branch's delay slot.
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
    const unsigned rt = op_rt(load);
    if (!opcode_is_load(load) || rt == 0 || is_delay_slot(ops, i)) continue;
    if (is_lwl_lwr(next)) continue;
    if ((ops[i].flags | ops[i + 1].flags) & DYNAREC_OP_SYNC) continue;
    if (opcode_writes_register(next, rt)) {
      if (!opcode_has_load_delay(next)) ops[i].opcode = with_rt(load, 0);
      continue;
    }
    if (!opcode_reads_register(next, rt)) continue;
    if (has_delay_slot(next)) {
      // A jump or branch tests the old value; the value lands before its delay
      // slot. Not when the branch is handed to the interpreter.
      if (!(ops[i + 1].flags & DYNAREC_OP_NO_DS) && !should_emulate(&ops[i + 1])) {
        ops[i].flags |= DYNAREC_OP_LOAD_DELAY;
        just_swapped = true;
      }
      continue;
    }
    if (opcode_is_io(next) || opcode_writes_register(next, op_rs(load))) {
      if (is_break_or_syscall(next) || op_primary(next) == OP_CP0) continue;
      ops[i].flags |= DYNAREC_OP_LOAD_DELAY;
      just_swapped = true;  // one delayed value at a time: the reader is no delayed load
      continue;
    }
    std::swap(ops[i], ops[i + 1]);
    just_swapped = true;
  }
  return 0;
}

int dynarec_transform_branches(dynarec_state*, dynarec_block* block) {
  dynarec_opcode* ops = block->opcode_list->ops();
  const unsigned n = block->opcode_list->nb_ops;
  for (unsigned i = 0; i < n; ++i) {
    const uint32_t w = ops[i].opcode;
    if (op_primary(w) != OP_J || is_delay_slot(ops, i)) continue;
    if (i > 0 && has_delay_slot(ops[i - 1].opcode) && !(ops[i - 1].flags & DYNAREC_OP_NO_DS)) continue;
    const uint32_t slot_pc = ops[i].pc + 4;
    const uint32_t target = (slot_pc & 0xF0000000u) | (op_target(w) << 2);
    const int64_t offset = (static_cast<int64_t>(target) - static_cast<int64_t>(slot_pc)) / 4;
    if (offset < INT16_MIN || offset > INT16_MAX) continue;
    ops[i].opcode = beq_always(static_cast<uint32_t>(offset));
  }
  return 0;
}

// With the block-boundary callback always installed no branch is local: the
// only entry points are the opcodes after an emulated branch's delay slot.
int dynarec_local_branches(dynarec_state*, dynarec_block* block) {
  dynarec_opcode* ops = block->opcode_list->ops();
  const unsigned n = block->opcode_list->nb_ops;
  for (unsigned i = 0; i < n; ++i) ops[i].flags &= ~DYNAREC_OP_SYNC;
  for (unsigned i = 0; i + 2 < n; ++i)
    if (should_emulate(&ops[i])) ops[i + 2].flags |= DYNAREC_OP_SYNC;
  return 0;
}

namespace {

// Register operands fully known to be zero become r0.
uint32_t replace_known_zeros(uint32_t w, const rec* v, bool paired) {
  auto zero = [v](unsigned r) { return r != 0 && dynarec_is_known_value(v, r, 0); };
  auto rs0 = [&](uint32_t x) { return zero(op_rs(x)) ? with_rs(x, 0) : x; };
  auto rt0 = [&](uint32_t x) { return zero(op_rt(x)) ? with_rt(x, 0) : x; };
  const uint32_t p = op_primary(w);
  switch (p) {
    case OP_SPECIAL:
      switch (op_funct(w)) {
        case OP_SPECIAL_SLL:
        case OP_SPECIAL_SRL:
        case OP_SPECIAL_SRA: return rt0(w);
        case OP_SPECIAL_JR:
        case OP_SPECIAL_JALR:
        case OP_SPECIAL_MTHI:
        case OP_SPECIAL_MTLO: return rs0(w);
        case OP_SPECIAL_SYSCALL:
        case OP_SPECIAL_BREAK:
        case OP_SPECIAL_MFHI:
        case OP_SPECIAL_MFLO: return w;
        default: return rs0(rt0(w));
      }
    case OP_BEQ:
    case OP_BNE: return rs0(rt0(w));
    case OP_REGIMM:
    case OP_BLEZ:
    case OP_BGTZ:
    case OP_ADDI:
    case OP_ADDIU:
    case OP_SLTI:
    case OP_SLTIU:
    case OP_ANDI:
    case OP_ORI:
    case OP_XORI:
    case OP_META_MULT2:
    case OP_META_MULTU2:
    case OP_META: return rs0(w);
    case OP_CP0:
    case OP_CP2:
      if (op_rs(w) == OP_CP_MTC || op_rs(w) == OP_CP_CTC) return rt0(w);
      return w;
    default: break;
  }
  const bool store = p == OP_META_SWU || p == OP_SB || p == OP_SH || p == OP_SWL || p == OP_SW || p == OP_SWR;
  if (store) w = rt0(w);
  if (!paired && (store || p == OP_META_LWU || (p >= OP_LB && p <= OP_LWR) || p == OP_LWC2 || p == OP_SWC2)) {
    const unsigned base = op_rs(w);
    if (base && dynarec_is_known(v, base) &&
        (v[base].value == 0 || v[base].value == 0x80000000u || v[base].value == 0xA0000000u))
      w = with_rs(w, 0);
  }
  return w;
}

// 2^k, or -1.
int power_of_two(const rec& r) {
  if (r.known != 0xFFFFFFFFu || r.value == 0 || (r.value & (r.value - 1))) return -1;
  return __builtin_ctz(r.value);
}

bool known_bits_differ(const rec& a, const rec& b) { return (a.known & b.known & (a.value ^ b.value)) != 0; }

// The SLL's source comes from an LBU (LHU): load it sign-extended and drop the
// shifts. src keeps no other reader up to the SRA; the table learns the new load.
bool fuse_into_load(dynarec_block* block, unsigned i, unsigned j, rec* v) {
  dynarec_opcode_list* list = block->opcode_list;
  dynarec_opcode* ops = list->ops();
  const uint32_t sll = ops[i].opcode, sra = ops[j].opcode;
  const unsigned src = op_rt(sll), d2 = op_rd(sra), amount = op_sa(sll);
  const int k = find_prev_writer(list, i, src);
  if (k < 0) return false;
  dynarec_opcode& load = ops[k];
  const uint32_t unsigned_load = amount == 24 ? OP_LBU : OP_LHU, signed_load = amount == 24 ? OP_LB : OP_LH;
  if (op_primary(load.opcode) != unsigned_load || op_rt(load.opcode) != src || (load.flags & DYNAREC_OP_PAIRED_IMM))
    return false;
  if (reg_is_read_or_written(ops, i + 1, j, src)) return false;
  const bool into_sra_dest = src == d2;
  if (!into_sra_dest && !reg_is_dead(list, j, src)) return false;
  const rec extended = amount == 24 ? rec{0, 0, 0xFFFFFF80u} : rec{0, 0, 0xFFFF8000u};
  const uint32_t as_signed = (load.opcode & 0x03FFFFFFu) | (signed_load << 26);
  ops[i].opcode = 0;
  if (into_sra_dest) {
    load.opcode = as_signed;
    ops[j].opcode = 0;
    v[src] = extended;
  } else if (!reg_is_read_or_written(ops, static_cast<unsigned>(k) + 1, j, d2) && d2 != op_rs(load.opcode)) {
    // Nothing between uses d2: the load writes it and src keeps its old value.
    load.opcode = with_rt(as_signed, d2);
    ops[j].opcode = 0;
    v[src] = {0, 0, 0};
    v[d2] = extended;
  } else {
    load.opcode = as_signed;
    ops[j].opcode = dynarec_meta_word(OP_META_MOV, src, d2);
    v[src] = extended;
  }
  return true;
}

// SLL by 16 or 24 whose value's next reader is an SRA by the same amount:
// one sign extension.
void fuse_sign_extension(dynarec_block* block, unsigned i, rec* v) {
  dynarec_opcode_list* list = block->opcode_list;
  dynarec_opcode* ops = list->ops();
  const uint32_t sll = ops[i].opcode;
  const unsigned d1 = op_rd(sll), src = op_rt(sll), amount = op_sa(sll);
  if (d1 == 0 || is_delay_slot(ops, i)) return;
  const int found = find_next_reader(list, i + 1, d1);
  if (found < 0) return;
  const unsigned j = static_cast<unsigned>(found);
  const uint32_t sra = ops[j].opcode;
  if (!is_special(sra, OP_SPECIAL_SRA) || op_sa(sra) != amount || op_rt(sra) != d1) return;
  const unsigned d2 = op_rd(sra);
  if (d2 == 0) return;
  // Where the single extension goes: at the SLL, or at the SRA when the SLL
  // works in place and the SRA writes another register.
  bool at_sra = false;
  if (d1 == src) {
    if (d2 != d1) {
      if (!reg_is_dead(list, j, d1)) return;
      at_sra = true;
    }
  } else if (d2 != d1 && (!reg_is_dead(list, j, d1) || reg_is_read_or_written(ops, i + 1, j, d2))) {
    return;
  }
  if (fuse_into_load(block, i, j, v)) return;
  const uint32_t ext = dynarec_meta_word(amount == 24 ? OP_META_EXTC : OP_META_EXTS, src, d2);
  ops[at_sra ? j : i].opcode = ext;
  ops[at_sra ? i : j].opcode = 0;
}

// LWL/LWR (or SWL/SWR) pairs covering one unaligned word.
void fuse_unaligned_pair(dynarec_block* block, unsigned i) {
  dynarec_opcode_list* list = block->opcode_list;
  dynarec_opcode* ops = list->ops();
  const uint32_t w = ops[i].opcode;
  const unsigned rs = op_rs(w), rt = op_rt(w);
  const bool load = is_lwl_lwr(w);
  if (is_delay_slot(ops, i) || (load && (rt == 0 || rt == rs))) return;
  // A load landing right after this opcode changes its registers for the partner.
  if (i > 0 && (lands_late(ops[i - 1], rt) || lands_late(ops[i - 1], rs)) && !is_delay_slot(ops, i - 1)) return;
  const int j = find_next_reader(list, i + 1, rt);
  if (j < 0) return;
  const uint32_t partner = ops[j].opcode;
  const uint32_t left = load ? OP_LWL : OP_SWL, right = load ? OP_LWR : OP_SWR;
  const uint32_t want = op_primary(w) == left ? right : left;
  if (op_primary(partner) != want || op_rs(partner) != rs || op_rt(partner) != rt) return;
  const uint32_t lwl_off = op_primary(w) == left ? op_imm(w) : op_imm(partner);
  const uint32_t lwr_off = op_primary(w) == left ? op_imm(partner) : op_imm(w);
  if (((lwl_off - lwr_off) & 0xFFFF) != 3) return;
  // Nothing in between may move the base or touch memory.
  for (unsigned k = i + 1; k < static_cast<unsigned>(j); ++k)
    if (opcode_writes_register(ops[k].opcode, rs) || opcode_is_io(ops[k].opcode)) return;
  const uint32_t fused = load ? OP_META_LWU : OP_META_SWU;
  ops[i].opcode = (fused << 26) | (rs << 21) | (rt << 16) | (lwr_off & 0xFFFF);
  ops[j].opcode = 0;
}

// The loads between a LUI and the next write of its register address the
// physical location directly.
void strip_lui_segment(dynarec_opcode_list* list, unsigned i) {
  dynarec_opcode* ops = list->ops();
  const unsigned n = list->nb_ops;
  const uint32_t w = ops[i].opcode;
  const unsigned r = op_rt(w);
  auto examine = [&](unsigned k) -> int {  // 1 strip, -1 stop, 0 go on
    const uint32_t x = ops[k].opcode;
    if (ops[k].flags & DYNAREC_OP_SYNC) return -1;
    if (is_break_or_syscall(x)) return -1;
    if (opcode_reads_register(x, r)) {
      if (!opcode_is_load(x) || op_rs(x) != r) return -1;
      if ((is_lwl_lwr(x) || op_primary(x) == OP_META_LWU) && op_rt(x) == r) return -1;
    }
    if (opcode_writes_register(x, r)) return is_lwl_lwr(x) ? -1 : 1;
    return 0;
  };
  for (unsigned k = i + 1; k < n; ++k) {
    int verdict = examine(k);
    if (verdict == 0 && has_delay_slot(ops[k].opcode)) {
      if ((ops[k].flags & DYNAREC_OP_NO_DS) || k + 1 >= n) return;
      verdict = examine(k + 1);
      if (verdict <= 0) return;
    }
    if (verdict < 0) return;
    if (verdict > 0) {
      const uint32_t imm = op_imm(w);
      ops[i].opcode = with_imm(w, imm < 0xA000 ? (imm & 0x7FFF) : ((imm - 0x2000) & 0x7FFF));
      return;
    }
  }
}

// LUI r, 0 whose value goes only to one reader's rs (or a SPECIAL opcode's
// operands): the reader takes r0 and the LUI goes.
bool fold_lui_zero(dynarec_block* block, unsigned i) {
  dynarec_opcode_list* list = block->opcode_list;
  dynarec_opcode* ops = list->ops();
  const unsigned r = op_rt(ops[i].opcode);
  const int j = find_next_reader(list, i + 1, r);
  if (j < 0) return false;
  dynarec_opcode& reader = ops[j];
  const uint32_t x = reader.opcode, p = op_primary(x);
  if (!opcode_writes_register(x, r) && !reg_is_dead(list, static_cast<unsigned>(j), r)) return false;
  uint32_t rewritten;
  if (p == OP_SPECIAL) {
    rewritten = x;
    if (op_rs(x) == r) rewritten = with_rs(rewritten, 0);
    if (op_rt(x) == r) rewritten = with_rt(rewritten, 0);
  } else {
    if (p == OP_BEQ || p == OP_BNE || is_lwl_lwr(x) || p == OP_CP0 || p == OP_CP2 || p == OP_LWC2 ||
        p == OP_SWC2 || p == OP_META_LWU || p == OP_META_SWU)
      return false;
    if (op_rs(x) != r || (opcode_read_mask(x) & ~(dynarec_reg_mask{1} << op_rs(x))) & (dynarec_reg_mask{1} << r))
      return false;
    if (opcode_is_store(x) && op_rt(x) == r) return false;
    rewritten = with_rs(x, 0);
  }
  reader.opcode = rewritten;
  ops[i].opcode = 0;
  return true;
}

void pair_lui(dynarec_block* block, unsigned i) {
  dynarec_opcode_list* list = block->opcode_list;
  dynarec_opcode* ops = list->ops();
  const unsigned r = op_rt(ops[i].opcode);
  const int j = find_next_reader(list, i + 1, r);
  if (j < 0) return;
  const dynarec_opcode& partner = ops[j];
  const uint32_t x = partner.opcode, p = op_primary(x);
  // LWL and LWR merge into their old target, which pairing would change.
  const bool load = opcode_is_load(x) && !is_lwl_lwr(x) &&
                    !(partner.flags & (DYNAREC_OP_LOAD_DELAY | DYNAREC_OP_LOAD_DELAY_NOT_TAKEN));
  if (!(p == OP_ADDI || p == OP_ADDIU || p == OP_ORI || load)) return;
  if (op_imm(x) == 0 || op_rs(x) != r || op_rt(x) != r) return;
  ops[i].flags |= DYNAREC_OP_PAIRED_IMM;
  ops[j].flags |= DYNAREC_OP_PAIRED_IMM;
}

void transform_lui(dynarec_block* block, unsigned i, const rec* v) {
  dynarec_opcode* ops = block->opcode_list->ops();
  if (is_delay_slot(ops, i) || op_rt(ops[i].opcode) == 0) return;
  strip_lui_segment(block->opcode_list, i);
  const uint32_t w = ops[i].opcode;
  const unsigned r = op_rt(w);
  if (!(ops[i].flags & DYNAREC_OP_SYNC) && dynarec_is_known_value(v, r, op_imm(w) << 16)) {
    ops[i].opcode = 0;
    return;
  }
  if (op_imm(w) == 0 && fold_lui_zero(block, i)) return;
  pair_lui(block, i);
}

void transform_one(dynarec_block* block, unsigned i, rec* v) {
  dynarec_opcode* ops = block->opcode_list->ops();
  dynarec_opcode& o = ops[i];
  if (o.opcode < 0xF4000000u) o.opcode = replace_known_zeros(o.opcode, v, o.flags & DYNAREC_OP_PAIRED_IMM);
  uint32_t w = o.opcode;
  if (is_nop(w)) {
    if (has_delay_slot(w)) nullify_branch(block, i);
    else o.opcode = 0;
    return;
  }
  if (w >= 0xBC000000u) return;
  const unsigned rs = op_rs(w), rt = op_rt(w), rd = op_rd(w);
  const rec& a = v[rs];
  const rec& b = v[rt];
  switch (op_primary(w)) {
    case OP_SPECIAL:
      switch (op_funct(w)) {
        case OP_SPECIAL_SLLV:
        case OP_SPECIAL_SRLV:
        case OP_SPECIAL_SRAV:
          if ((a.known & 31) != 31) return;
          w = with_rs(w & ~((31u << 6) | 63u), 0) | ((a.value & 31) << 6) | (op_funct(w) - 4);
          o.opcode = w;
          [[fallthrough]];
        case OP_SPECIAL_SLL:
        case OP_SPECIAL_SRL:
        case OP_SPECIAL_SRA:
          if (is_nop(w)) {
            o.opcode = 0;
          } else if (op_sa(w) == 0) {
            o.opcode = dynarec_meta_word(OP_META_MOV, op_rt(w), op_rd(w));
          } else if (op_funct(w) == OP_SPECIAL_SLL && (op_sa(w) == 16 || op_sa(w) == 24)) {
            fuse_sign_extension(block, i, v);
          }
          return;
        case OP_SPECIAL_MULT:
        case OP_SPECIAL_MULTU: {
          const bool is_signed = op_funct(w) == OP_SPECIAL_MULT;
          int k = power_of_two(b);
          unsigned other = rs;
          if (k < 0 || (is_signed && k == 31)) {
            k = power_of_two(a);
            other = rt;
          }
          // 2^31 is negative to a signed multiply.
          if (k < 0 || (is_signed && k == 31)) return;
          const uint32_t meta = is_signed ? OP_META_MULT2 : OP_META_MULTU2;
          o.opcode = (meta << 26) | (other << 21) | (w & ((31u << 11) | (31u << 6))) | static_cast<uint32_t>(k);
          return;
        }
        case OP_SPECIAL_ADD:
        case OP_SPECIAL_ADDU:
        case OP_SPECIAL_OR:
          if (rs == 0) o.opcode = dynarec_meta_word(OP_META_MOV, rt, rd);
          else if (rt == 0) o.opcode = dynarec_meta_word(OP_META_MOV, rs, rd);
          return;
        case OP_SPECIAL_SUB:
        case OP_SPECIAL_SUBU:
          if (rt == 0) o.opcode = dynarec_meta_word(OP_META_MOV, rs, rd);
          return;
        case OP_SPECIAL_NOR:
          if (rs == 0) o.opcode = dynarec_meta_word(OP_META_COM, rt, rd);
          else if (rt == 0) o.opcode = dynarec_meta_word(OP_META_COM, rs, rd);
          return;
        default: return;
      }
    case OP_REGIMM:
      if ((rt == OP_REGIMM_BLTZ || rt == OP_REGIMM_BGEZ) && (a.known & 0x80000000u)) {
        const bool negative = a.value & 0x80000000u;
        if (negative == (rt == OP_REGIMM_BLTZ)) o.opcode = beq_always(op_imm(w));
        else nullify_branch(block, i);
      }
      return;
    case OP_BEQ:
      if (rs == rt || (dynarec_is_known(v, rs) && dynarec_is_known(v, rt) && a.value == b.value))
        o.opcode = beq_always(op_imm(w));
      else if (known_bits_differ(a, b))
        nullify_branch(block, i);
      else if (rs == 0)
        o.opcode = with_rs(with_rt(w, 0), rt);
      return;
    case OP_BNE:
      if (known_bits_differ(a, b))
        o.opcode = beq_always(op_imm(w));
      else if (dynarec_is_known(v, rs) && dynarec_is_known(v, rt) && a.value == b.value)
        nullify_branch(block, i);
      else if (rs == 0)
        o.opcode = with_rs(with_rt(w, 0), rt);
      return;
    case OP_BLEZ:
      if ((a.known & a.value & 0x80000000u)) o.opcode = beq_always(op_imm(w));
      return;
    case OP_BGTZ:
      if ((a.known & a.value & 0x80000000u)) nullify_branch(block, i);
      return;
    case OP_ADDI:
    case OP_ADDIU:
    case OP_ORI:
      if (op_imm(w) == 0) o.opcode = dynarec_meta_word(OP_META_MOV, rs, rt);
      return;
    case OP_ANDI:
      if ((dynarec_known_zeros(a) | op_imm(w)) == 0xFFFFFFFFu)
        o.opcode = rt == rs ? 0 : dynarec_meta_word(OP_META_MOV, rs, rt);
      return;
    case OP_LUI: transform_lui(block, i, v); return;
    case OP_LWL:
    case OP_LWR:
    case OP_SWL:
    case OP_SWR: fuse_unaligned_pair(block, i); return;
    default: return;
  }
}

}  // namespace

int dynarec_transform_ops(dynarec_state*, dynarec_block* block) {
  const unsigned n = block->opcode_list->nb_ops;
  rec v[DYNAREC_CONSTPROP_REGS];
  dynarec_reset_constprop(v);
  for (unsigned i = 0; i < n; ++i) {
    dynarec_consts_propagate(block, i, v);
    transform_one(block, i, v);
  }
  return 0;
}

bool dynarec_can_switch_delay_slot(uint32_t branch, uint32_t slot) {
  // An exception in a delay slot reports its branch (Cause.BD): the slot stays put.
  if (is_break_or_syscall(slot) || opcode_may_raise(slot)) return false;
  auto reads = [slot](unsigned r) { return opcode_reads_register(slot, r); };
  auto writes = [slot](unsigned r) { return opcode_writes_register(slot, r); };
  const unsigned rs = op_rs(branch), rt = op_rt(branch);
  switch (op_primary(branch)) {
    case OP_SPECIAL:
      if (op_funct(branch) == OP_SPECIAL_JR) return !writes(rs);
      if (op_funct(branch) == OP_SPECIAL_JALR) return !reads(op_rd(branch)) && !writes(op_rd(branch)) && !writes(rs);
      return true;
    case OP_REGIMM:
      if (rt == OP_REGIMM_BLTZ || rt == OP_REGIMM_BGEZ) return !(rs && writes(rs));
      if (rt == OP_REGIMM_BLTZAL || rt == OP_REGIMM_BGEZAL) return !reads(31) && !writes(31) && !(rs && writes(rs));
      return true;
    case OP_J: return true;
    case OP_JAL: return !reads(31) && !writes(31);
    case OP_BEQ:
    case OP_BNE: return !(rt && writes(rt)) && !(rs && writes(rs));
    case OP_BLEZ:
    case OP_BGTZ: return !(rs && writes(rs));
    default: return true;
  }
}

int dynarec_switch_delay_slots(dynarec_state*, dynarec_block* block) {
  dynarec_opcode* ops = block->opcode_list->ops();
  const unsigned n = block->opcode_list->nb_ops;
  if (n < 2) return 0;
  for (unsigned i = 0; i + 1 < n; ++i) {
    dynarec_opcode& br = ops[i];
    dynarec_opcode& slot = ops[i + 1];
    if (!has_delay_slot(br.opcode)) continue;
    if (br.flags & (DYNAREC_OP_NO_DS | DYNAREC_OP_EMULATE_BRANCH)) continue;
    if (br.opcode == 0 || slot.opcode == 0) continue;
    if (is_delay_slot(ops, i)) continue;
    if (slot.flags & DYNAREC_OP_SYNC) continue;
    if ((slot.flags & (DYNAREC_OP_LOAD_DELAY | DYNAREC_OP_LOAD_DELAY_NOT_TAKEN)) && opcode_has_load_delay(slot.opcode))
      continue;
    // A load waiting for the branch lands before the slot, which must stay there.
    if (i > 0 && (ops[i - 1].flags & DYNAREC_OP_LOAD_DELAY) && opcode_is_load(ops[i - 1].opcode) &&
        !is_delay_slot(ops, i - 1))
      continue;
    // A Status or Cause write ends the interpreted block at its own pc + 4.
    if (is_syscall(slot.opcode)) continue;
    if (!dynarec_can_switch_delay_slot(br.opcode, slot.opcode)) continue;
    const uint32_t branch_flags = br.flags, slot_flags = slot.flags;
    std::swap(br.opcode, slot.opcode);
    std::swap(br.pc, slot.pc);
    br.flags = slot_flags | (branch_flags & DYNAREC_OP_SYNC) | DYNAREC_OP_NO_DS;  // the moved slot, now first
    slot.flags = (branch_flags & ~(DYNAREC_OP_NO_DS | DYNAREC_OP_SYNC)) | DYNAREC_OP_NO_DS;  // the branch
  }
  return 0;
}

int dynarec_flag_mults_divs(dynarec_state*, dynarec_block* block) {
  dynarec_opcode* ops = block->opcode_list->ops();
  const unsigned n = block->opcode_list->nb_ops;
  rec v[DYNAREC_CONSTPROP_REGS];
  dynarec_reset_constprop(v);
  for (unsigned i = 0; i + 1 < n; ++i) {
    dynarec_consts_propagate(block, i, v);
    dynarec_opcode& o = ops[i];
    const uint32_t w = o.opcode;
    if (!is_mult_or_div(w)) continue;
    if (is_div(w) && dynarec_known_ones(v[op_rt(w)])) o.flags |= DYNAREC_OP_NO_DIV_CHECK;
    if (is_delay_slot(ops, i) || (o.flags & DYNAREC_OP_NO_DS)) continue;
    const bool lo = get_mfhi_mflo_reg(block, i + 1, false), hi = get_mfhi_mflo_reg(block, i + 1, true);
    if (lo || hi) {
      if (!lo) o.flags |= DYNAREC_OP_NO_LO;
      if (!hi) o.flags |= DYNAREC_OP_NO_HI;
    }
    o.opcode = w & ~((31u << 11) | (31u << 6));
  }
  return 0;
}

namespace {

void set_unload(dynarec_opcode& o, unsigned reg, uint32_t value) {
  if (reg >= 32) return;
  const uint32_t w = o.opcode, p = op_primary(w);
  uint32_t shift;
  if ((p == OP_SPECIAL || p == OP_META) && op_rd(w) == reg) shift = DYNAREC_OP_UNLOAD_RD_SHIFT;
  else if (op_rs(w) == reg) shift = DYNAREC_OP_UNLOAD_RS_SHIFT;
  else if (op_rt(w) == reg) shift = DYNAREC_OP_UNLOAD_RT_SHIFT;
  else return;  // implied registers (the link of JAL) have no field
  o.flags = (o.flags & ~(3u << shift)) | (value << shift);
}

}  // namespace

int dynarec_early_unload(dynarec_state*, dynarec_block* block) {
  dynarec_opcode* ops = block->opcode_list->ops();
  const unsigned n = block->opcode_list->nb_ops;
  constexpr unsigned kRegs = 34;
  int last_read[kRegs], last_write[kRegs];
  dynarec_reg_mask dirty = 0, read = 0;
  unsigned run_start = 0;
  auto clear = [&] {
    std::fill(std::begin(last_read), std::end(last_read), -1);
    std::fill(std::begin(last_write), std::end(last_write), -1);
    dirty = read = 0;
  };
  auto flush = [&] {
    for (unsigned r = 1; r < 32; ++r) {
      const int last = std::max(last_read[r], last_write[r]);
      if (last >= 0) set_unload(ops[last], r, DYNAREC_UNLOAD);
    }
    clear();
  };
  clear();
  bool skip_slot = false;
  for (unsigned i = 0; i < n; ++i) {
    dynarec_opcode& o = ops[i];
    const uint32_t w = o.opcode;
    if ((o.flags & DYNAREC_OP_SYNC) || should_emulate(&o)) {
      flush();
      run_start = i;
    }
    if (should_emulate(&o)) {  // handed to the interpreter with its delay slot
      skip_slot = true;
      run_start = i + 2;
      continue;
    }
    if (skip_slot) {
      skip_slot = false;
      continue;
    }
    const dynarec_reg_mask reads = opcode_read_mask(w);
    dynarec_reg_mask writes = opcode_write_mask(w);
    if ((o.flags & (DYNAREC_OP_LOAD_DELAY | DYNAREC_OP_LOAD_DELAY_NOT_TAKEN)) && opcode_has_load_delay(w))
      writes &= ~(dynarec_reg_mask{1} << op_rt(w));
    for (dynarec_reg_mask m = reads & ~dynarec_reg_mask{1}; m; m &= m - 1) {
      const unsigned r = static_cast<unsigned>(__builtin_ctzll(m));
      const dynarec_reg_mask bit = dynarec_reg_mask{1} << r;
      if ((dirty & bit) && last_write[r] >= 0 && static_cast<unsigned>(last_write[r]) < run_start) {
        set_unload(ops[last_write[r]], r, DYNAREC_CLEAN);
        dirty &= ~bit;
        read |= bit;
      }
      last_read[r] = static_cast<int>(i);
    }
    for (dynarec_reg_mask m = writes & ~dynarec_reg_mask{1}; m; m &= m - 1) {
      const unsigned r = static_cast<unsigned>(__builtin_ctzll(m));
      const dynarec_reg_mask bit = dynarec_reg_mask{1} << r;
      const int last = std::max(last_read[r], last_write[r]);
      if (last >= 0 && static_cast<unsigned>(last) != i && ((dirty | read) & bit) &&
          static_cast<unsigned>(last) < run_start)
        set_unload(ops[last], r, DYNAREC_UNLOAD);
      else if (last >= 0 && static_cast<unsigned>(last) != i && !(reads & bit) &&
               static_cast<unsigned>(last) >= run_start)
        set_unload(ops[last], r, DYNAREC_DISCARD);
      last_write[r] = static_cast<int>(i);
      dirty |= bit;
      read &= ~bit;
    }
    read |= reads & ~writes & ~dynarec_reg_mask{1};
    if (has_delay_slot(w)) run_start = (o.flags & DYNAREC_OP_NO_DS) ? i + 1 : i + 2;
  }
  flush();
  return 0;
}

int dynarec_test_preload_pc(dynarec_state*, dynarec_block* block) {
  const dynarec_opcode* ops = block->opcode_list->ops();
  const unsigned n = block->opcode_list->nb_ops;
  for (unsigned i = 0; i < n; ++i) {
    if (i > 0 && (ops[i].flags & DYNAREC_OP_SYNC)) break;
    const uint32_t w = ops[i].opcode, p = op_primary(w);
    const bool uses_pc = p == OP_REGIMM || (p >= OP_J && p <= OP_BGTZ) ||
                         (is_special(w, OP_SPECIAL_JALR) && op_rd(w) != 0) || is_break_or_syscall(w);
    if (uses_pc) {
      block->flags |= DYNAREC_BLOCK_PRELOAD_PC;
      break;
    }
  }
  return 0;
}

// Idle loops are backward local branches; with the block-boundary callback
// always installed no branch is local, so nothing is marked.
int dynarec_detect_idle(dynarec_block*) { return 0; }

int dynarec_optimize(dynarec_state* state, dynarec_block* block) {
  dynarec_opcode* ops = block->opcode_list->ops();
  const unsigned n = block->opcode_list->nb_ops;
  int err = dynarec_remove_div_by_zero_check_sequence(state, block);
  if (err) return err;
  if (n > 1) {
    if (is_memset_loop(block)) {
      block->flags |= DYNAREC_BLOCK_NEVER_COMPILE | DYNAREC_BLOCK_IS_MEMSET;
      return 1;
    }
    // A branch in a delay slot, or a coprocessor-0 command there, is left to
    // the interpreter; the opcode after both becomes an entry point.
    for (unsigned i = 0; i + 1 < n; ++i) {
      const uint32_t w = ops[i].opcode, next = ops[i + 1].opcode;
      if (!has_delay_slot(w)) continue;
      const bool cop0_command = next >= 0x42000000u && next <= 0x421FFFFFu;
      if (!has_delay_slot(next) && !cop0_command) continue;
      if (w == next) {
        ops[i + 1].opcode = 0;
      } else {
        ops[i].flags |= DYNAREC_OP_EMULATE_BRANCH;
        if (i + 2 < n) ops[i + 2].flags |= DYNAREC_OP_SYNC;
      }
    }
  }
  using pass = int (*)(dynarec_state*, dynarec_block*);
  static constexpr pass kPasses[] = {
      dynarec_handle_load_delays, dynarec_swap_load_delays,   dynarec_transform_branches,
      dynarec_local_branches,     dynarec_transform_ops,      dynarec_switch_delay_slots,
      dynarec_flag_io,            dynarec_flag_mults_divs,    dynarec_early_unload,
      dynarec_test_preload_pc,
  };
  for (pass p : kPasses)
    if ((err = p(state, block))) return err;
  return 0;
}

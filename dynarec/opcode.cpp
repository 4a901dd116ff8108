/*
 * Classifies guest words for the passes: which have delay slots, always jump, may raise, load,
 * store or carry a load delay. It also gives the registers they read and write as 64-bit masks,
 * with LO and HI above the 32 general registers. guest_opcode keeps guest words off the meta
 * primaries, and is_nop builds on the write mask and is_defined_register_op to find words with no
 * effect. is_delay_slot and should_emulate read the flags of an opcode list.
 */
#include "dynarec/opcode.h"

bool has_delay_slot(uint32_t w) {
  const uint32_t p = op_primary(w);
  if (p == OP_SPECIAL) return op_funct(w) == OP_SPECIAL_JR || op_funct(w) == OP_SPECIAL_JALR;
  // Primaries 1 to 7 (REGIMM, J, JAL, BEQ, BNE, BLEZ and BGTZ), plus JR and JALR.
  return p >= OP_REGIMM && p <= OP_BGTZ;
}

bool is_unconditional_jump(uint32_t w) {
  switch (op_primary(w)) {
    case OP_SPECIAL: return op_funct(w) == OP_SPECIAL_JR || op_funct(w) == OP_SPECIAL_JALR;
    case OP_J:
    case OP_JAL: return true;
    // A branch is unconditional when its test cannot fail: BEQ of a register with itself, or BLEZ,
    // BGEZ or BGEZAL on r0.
    case OP_BEQ: return op_rs(w) == op_rt(w);
    case OP_BLEZ: return op_rs(w) == 0;
    case OP_REGIMM:
      return op_rs(w) == 0 && (op_rt(w) == OP_REGIMM_BGEZ || op_rt(w) == OP_REGIMM_BGEZAL);
    default: return false;
  }
}

bool is_syscall(uint32_t w) {
  if (op_primary(w) == OP_SPECIAL) return op_funct(w) == OP_SPECIAL_SYSCALL;
  // MTC0 or CTC0 to 12 or 13 is classed with SYSCALL; dynarec_mtc0 may follow such a write with an
  // interrupt check.
  if (op_primary(w) == OP_CP0 && (op_rs(w) == OP_CP_MTC || op_rs(w) == OP_CP_CTC))
    return op_rd(w) == 12 || op_rd(w) == 13;
  return false;
}

bool opcode_may_raise(uint32_t w) {
  const uint32_t p = op_primary(w);
  switch (p) {
    case OP_SPECIAL: {
      const uint32_t f = op_funct(w);
      // The listed functs are the defined ones; any other funct raises.
      return !(f == 0 || (f >= 2 && f <= 4) || (f >= 6 && f <= 9) || f == 0xC || f == 0xD || (f >= 0x10 && f <= 0x13) ||
               (f >= 0x18 && f <= 0x1B) || (f >= 0x20 && f <= 0x27) || f == 0x2A || f == 0x2B);
    }
    case OP_REGIMM: {
      const uint32_t rt = op_rt(w);
      return !(rt == OP_REGIMM_BLTZ || rt == OP_REGIMM_BGEZ || rt == OP_REGIMM_BLTZAL || rt == OP_REGIMM_BGEZAL);
    }
    // These primaries raise; every other one, the meta primaries included, returns false.
    case 0x11: case 0x13:                        // COP1, COP3
    case 0x30: case 0x31: case 0x33:             // LWC0, LWC1, LWC3
    case 0x38: case 0x39:                        // SWC0, SWC1
    case 0x14: case 0x15: case 0x16: case 0x17: case 0x18: case 0x1D: case 0x1E: case 0x1F:
    case 0x27: case 0x2C: case 0x2D: case 0x2F: case 0x34: case 0x35: case 0x36: case 0x37:
    case 0x3D: case 0x3E: case 0x3F:
      return true;
    default:
      return false;
  }
}

uint32_t guest_opcode(uint32_t w) {
  // Primary opcodes the recompiler uses for its own words are reserved or SWC3 on
  // the R3000; such a guest word becomes primary 0x1F, which every pass treats as
  // unknown, and the executor decodes the word from memory.
  switch (op_primary(w)) {
    case OP_META_MULT2: case OP_META_MULTU2: case OP_META_LWU: case OP_META_SWU: case OP_BLOCK_END: case OP_META:
      // The low 26 bits stay: an OP_META word 0xF0000000 | x becomes 0x7C000000 | x.
      return (0x1Fu << 26) | (w & 0x03FFFFFFu);
    default:
      return w;
  }
}

bool opcode_is_load(uint32_t w) {
  const uint32_t p = op_primary(w);
  // Primaries 0x20 to 0x26, with LWC2 excluded.
  return p == OP_META_LWU || (p >= OP_LB && p <= OP_LWR);
}

bool opcode_is_store(uint32_t w) {
  const uint32_t p = op_primary(w);
  // LWC2 counts as neither load nor store; opcode_is_io adds it.
  return p == OP_META_SWU || (p >= OP_SB && p <= OP_SW) || p == OP_SWR || p == OP_SWC2;
}

bool opcode_has_load_delay(uint32_t w) {
  // A load into r0 has no delay. On CP2 only MFC2 and CFC2 with funct 0 have one, since a nonzero
  // funct is a GTE command.
  if (opcode_is_load(w)) return op_rt(w) != 0;
  if (op_primary(w) == OP_CP0 || op_primary(w) == OP_CP2)
    return (op_rs(w) == OP_CP_MFC || op_rs(w) == OP_CP_CFC) && (op_primary(w) == OP_CP0 || op_funct(w) == 0);
  return false;
}

bool opcode_is_io(uint32_t w) { return opcode_is_load(w) || opcode_is_store(w) || op_primary(w) == OP_LWC2; }

namespace {
constexpr dynarec_reg_mask bit(unsigned r) { return 1ull << r; }
}  // namespace

dynarec_reg_mask opcode_read_mask(uint32_t w) {
  const dynarec_reg_mask rs = bit(op_rs(w)), rt = bit(op_rt(w));
  switch (op_primary(w)) {
    case OP_SPECIAL:
      switch (op_funct(w)) {
        case OP_SPECIAL_SLL:
        case OP_SPECIAL_SRL:
        case OP_SPECIAL_SRA: return rt;
        case OP_SPECIAL_JR:
        case OP_SPECIAL_JALR:
        case OP_SPECIAL_MTHI:
        case OP_SPECIAL_MTLO: return rs;
        case OP_SPECIAL_SYSCALL:
        case OP_SPECIAL_BREAK: return 0;
        case OP_SPECIAL_MFHI: return DYNAREC_MASK_HI;
        case OP_SPECIAL_MFLO: return DYNAREC_MASK_LO;
        default: return rs | rt;
      }
    case OP_BNE:
    case OP_META_LWU:
    case OP_META_SWU:
    case OP_LWL:
    case OP_LWR:
    case OP_SB:
    case OP_SH:
    case OP_SWL:
    case OP_SW:
    case OP_SWR: return rs | rt;
    // BEQ of a register with itself reads nothing, since its outcome is fixed.
    case OP_BEQ: return op_rs(w) == op_rt(w) ? 0 : (rs | rt);
    case OP_CP0:
    case OP_CP2:
      if (op_primary(w) == OP_CP2 && op_funct(w) != 0) return 0;  // GTE command
      if (op_rs(w) == OP_CP_MTC || op_rs(w) == OP_CP_CTC) return rt;
      return 0;
    case OP_J:
    case OP_JAL:
    case OP_LUI:
    case OP_BLOCK_END: return 0;
    // The rest, including immediates, loads, REGIMM, BLEZ and BGTZ, read rs only.
    default: return rs;
  }
}

dynarec_reg_mask opcode_write_mask(uint32_t w) {
  const uint32_t p = op_primary(w);
  // The meta multiplies name their result registers in rd and sa, with zero standing for LO and
  // HI: rd 0 and sa 0 is a plain MULT writing LO and HI.
  auto lohi = [w] {
    dynarec_reg_mask m = op_rd(w) ? bit(op_rd(w)) : DYNAREC_MASK_LO;
    return m | (op_sa(w) ? bit(op_sa(w)) : DYNAREC_MASK_HI);
  };
  switch (p) {
    case OP_SPECIAL:
      switch (op_funct(w)) {
        case OP_SPECIAL_MULT:
        case OP_SPECIAL_MULTU:
        case OP_SPECIAL_DIV:
        case OP_SPECIAL_DIVU: return lohi();
        case OP_SPECIAL_MTHI: return DYNAREC_MASK_HI;
        case OP_SPECIAL_MTLO: return DYNAREC_MASK_LO;
        case OP_SPECIAL_JR:
        case OP_SPECIAL_SYSCALL:
        case OP_SPECIAL_BREAK: return 0;
        // Other functs write rd, which may be r0 and so give mask 1.
        default: return bit(op_rd(w));
      }
    case OP_META_MULT2:
    case OP_META_MULTU2: return lohi();
    case OP_REGIMM:
      return (op_rt(w) == OP_REGIMM_BLTZAL || op_rt(w) == OP_REGIMM_BGEZAL) ? bit(31) : 0;
    case OP_JAL: return bit(31);
    case OP_CP0:
    case OP_CP2:
      if (p == OP_CP2 && op_funct(w) != 0) return 0;
      return (op_rs(w) == OP_CP_MFC || op_rs(w) == OP_CP_CFC) ? bit(op_rt(w)) : 0;
    case OP_ADDI:
    case OP_ADDIU:
    case OP_SLTI:
    case OP_SLTIU:
    case OP_ANDI:
    case OP_ORI:
    case OP_XORI:
    case OP_LUI:
    case OP_META_LWU:
    case OP_LB:
    case OP_LH:
    case OP_LWL:
    case OP_LW:
    case OP_LBU:
    case OP_LHU:
    case OP_LWR: return bit(op_rt(w));
    case OP_META: return bit(op_rd(w));
    // Stores, branches without link and everything else write nothing.
    default: return 0;
  }
}

bool is_delay_slot(const dynarec_opcode* list, unsigned index) {
  // A branch flagged NO_DS has had its slot moved ahead, so the next record is not its slot.
  return index > 0 && has_delay_slot(list[index - 1].opcode) && !(list[index - 1].flags & DYNAREC_OP_NO_DS);
}

bool should_emulate(const dynarec_opcode* op) {
  return (op->flags & DYNAREC_OP_EMULATE_BRANCH) && has_delay_slot(op->opcode);
}

namespace {

// Defined opcodes whose only effect is a register write (an unknown word
// must still raise its exception).
bool is_defined_register_op(uint32_t w) {
  switch (op_primary(w)) {
    case OP_SPECIAL: {
      const uint32_t f = op_funct(w);
      // SRL through SRAV with funct 5 left out, and ADD through NOR; JR, JALR and the multiplies
      // fall outside.
      return f == OP_SPECIAL_SLL || (f >= OP_SPECIAL_SRL && f <= OP_SPECIAL_SRAV && f != 5) ||
             f == OP_SPECIAL_MFHI || f == OP_SPECIAL_MFLO || (f >= OP_SPECIAL_ADD && f <= OP_SPECIAL_NOR) ||
             f == OP_SPECIAL_SLT || f == OP_SPECIAL_SLTU;
    }
    case OP_CP0:
    case OP_CP2: return op_funct(w) == 0 && (op_rs(w) == OP_CP_MFC || op_rs(w) == OP_CP_CFC);
    case OP_META: return op_funct(w) <= OP_META_COM;
    default: return op_primary(w) >= OP_ADDI && op_primary(w) <= OP_LUI;
  }
}

}  // namespace

bool is_nop(uint32_t w) {
  if (w == 0) return true;
  const uint32_t p = op_primary(w);
  const unsigned rs = op_rs(w), rt = op_rt(w), rd = op_rd(w);
  switch (p) {
    // BNE of a register with itself never branches. With offset 1 it targets the word after its
    // delay slot, where it would go anyway. BGTZ on r0 never branches.
    case OP_BNE: return rs == rt || op_imm(w) == 1;
    case OP_BGTZ: return rs == 0 || op_imm(w) == 1;
    default: break;
  }
  // Loads may touch a device, MFC0 is kept, and jumps always jump.
  const bool cp0_read = p == OP_CP0 && (op_rs(w) == OP_CP_MFC || op_rs(w) == OP_CP_CFC);
  // A mask of 1 is a write to r0 alone, e.g. ADDIU r0, r5, 4.
  if (opcode_write_mask(w) == 1 && is_defined_register_op(w) && !cp0_read) return true;
  // Identity forms that rewrite a register with its own value, such as ADDIU r5, r5, 0 or OR r5,
  // r5, r0.
  switch (p) {
    case OP_SPECIAL:
      switch (op_funct(w)) {
        case OP_SPECIAL_SLL:
        case OP_SPECIAL_SRL:
        case OP_SPECIAL_SRA: return op_sa(w) == 0 && rd == rt;
        case OP_SPECIAL_ADD:
        case OP_SPECIAL_ADDU: return (rs == 0 && rt == rd) || (rt == 0 && rs == rd);
        case OP_SPECIAL_SUB:
        case OP_SPECIAL_SUBU: return rt == 0 && rs == rd;
        case OP_SPECIAL_AND: return rs == rt && rt == rd;
        case OP_SPECIAL_OR: return (rs == rt && rt == rd) || (rs == 0 && rt == rd) || (rt == 0 && rs == rd);
        default: return false;
      }
    case OP_ADDI:
    case OP_ADDIU:
    case OP_ORI: return op_imm(w) == 0 && rs == rt;
    default: return false;
  }
}

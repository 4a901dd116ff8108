// Constant propagation: per-register bit knowledge stepped through a block, and
// the access classification that uses it to pick how loads and stores reach
// memory.
#include "dynarec/constprop.h"

#include "dynarec/internal.h"

namespace {

using rec = dynarec_constprop_data;

// Each record holds value bits, a known mask, and a sign mask of bits known to equal bit 31 while
// bit 31 itself is unknown.
constexpr uint32_t kBit31 = 0x80000000u;
constexpr rec kUnknown{0, 0, 0};

// All 32 bits known, with nothing left for the sign mask to say.
constexpr rec known_value(uint32_t v) { return {v, 0xFFFFFFFFu, 0}; }

// Value bits outside known are cleared; once bit 31 is known, the bits that
// copy it are known too.
rec canonical(rec r) {
  r.value &= r.known;
  // Example: known 0x8000FFFF, value bit 31 set and sign 0x7FFF0000 become known 0xFFFFFFFF with
  // bits 16-30 set to one. The sign mask is then dropped as redundant.
  if (r.known & kBit31) {
    const uint32_t s = r.sign;
    r.known |= s;
    r.value = (r.value & ~s) | ((r.value & kBit31) ? s : 0);
    r.sign = 0;
  }
  return r;
}

// High bits known to equal bit 31: the sign mask, or the run of known bits
// from bit 31 down that share its value.
uint32_t extension_mask(const rec& r) {
  // Example without a sign mask: known 0xFFFF0000 and value 0xFFF00000 give same = 0xFFF00000 and
  // a leading-one run of 12, so the mask is 0xFFF00000. The all-ones check avoids
  // __builtin_clz(0), which is undefined.
  if (r.sign) return r.sign;
  if (!(r.known & kBit31)) return 0;
  const uint32_t top = (r.value & kBit31) ? 0xFFFFFFFFu : 0;
  const uint32_t same = r.known & ~(r.value ^ top);
  if (same == 0xFFFFFFFFu) return 0xFFFFFFFFu;
  const unsigned run = static_cast<unsigned>(__builtin_clz(~same));
  return run ? ~(0xFFFFFFFFu >> run) : 0;
}

// a + b + carry_in, bit by bit: a sum bit is known when its three inputs
// are; the carry out is known when two of them are known and agree.
rec add_records(const rec& a, const rec& b, unsigned carry_in) {
  // The known sum bit is a ^ b ^ carry, written as (av != bv ? !carry : carry). Once an unknown
  // carry appears, every bit above it stays unknown until two known inputs agree again.
  rec r{0, 0, 0};
  bool carry_known = true, carry = carry_in != 0;
  for (unsigned i = 0; i < 32; ++i) {
    const uint32_t m = 1u << i;
    const bool ak = a.known & m, av = a.value & m, bk = b.known & m, bv = b.value & m;
    if (ak && bk && carry_known) {
      r.known |= m;
      if (av != bv ? !carry : carry) r.value |= m;
    }
    const int ones = (ak && av) + (bk && bv) + (carry_known && carry);
    const int zeros = (ak && !av) + (bk && !bv) + (carry_known && !carry);
    carry_known = ones >= 2 || zeros >= 2;
    carry = ones >= 2;
  }
  // Two values that fit n signed bits sum to one that fits n + 1.
  const uint32_t common = extension_mask(a) & extension_mask(b);
  // Two values that extend from bit 15 (common 0xFFFF8000) give a sum that extends from bit 16
  // (0xFFFF0000).
  r.sign = common << 1;
  return canonical(r);
}

// Bitwise NOT keeps each bit that copies bit 31 a copy of it, so the sign mask carries over.
rec complement(const rec& b) { return {~b.value & b.known, b.known, b.sign}; }

rec add(const rec& a, const rec& b) {
  if (dynarec_is_known_value(&b, 0, 0)) return canonical(a);
  if (dynarec_is_known_value(&a, 0, 0)) return canonical(b);
  return add_records(canonical(a), canonical(b), 0);
}

rec sub(const rec& a, const rec& b) {
  if (dynarec_is_known_value(&b, 0, 0)) return canonical(a);
  // Uses a - b = a + ~b + 1.
  return add_records(canonical(a), complement(canonical(b)), 1);
}

// Results are 0 or 1, so even an unresolved comparison knows bits 1-31 are zero (kBool).
rec less_than(const rec& a, const rec& b, bool is_signed) {
  constexpr rec kBool{0, 0xFFFFFFFEu, 0};
  if (is_signed) {
    if (!(a.known & b.known & kBit31)) return kBool;
    // When the signs differ, a < b exactly when a is negative: a = -1 and b = 0 give 1.
    if ((a.value ^ b.value) & kBit31) return known_value((a.value & kBit31) ? 1 : 0);
  }
  // Same sign (or unsigned): the first differing bit from the top decides.
  for (int i = 31; i >= 0; --i) {
    const uint32_t m = 1u << i;
    if (!(a.known & b.known & m)) return kBool;
    if ((a.value ^ b.value) & m) return known_value((b.value & m) ? 1 : 0);
  }
  return known_value(0);
}

rec shift_left(const rec& t, unsigned s) {
  // The low s bits become known zeros, so s = 4 adds 0xF to known. s = 0 avoids a shift by 32.
  const uint32_t low = s ? (0xFFFFFFFFu >> (32 - s)) : 0;
  return canonical({t.value << s, (t.known << s) | low, t.sign << s});
}

rec shift_right_logical(const rec& t, unsigned s) {
  // s = 0 returns early to avoid a shift by 32. The top s bits become known zeros, and the sign
  // mask is dropped because bit 31 is now known.
  if (s == 0) return t;
  return canonical({t.value >> s, (t.known >> s) | ~(0xFFFFFFFFu >> s), 0});
}

uint32_t sar(uint32_t v, unsigned s) { return static_cast<uint32_t>(static_cast<int32_t>(v) >> s); }

rec shift_right_arithmetic(const rec& t, unsigned s) {
  // An unknown bit 31 joins the sign mask before shifting, so its shifted copies are marked as
  // following it. A known bit 31 spreads through known instead: known 0x80000000 shifted by 4
  // becomes 0xF8000000.
  const uint32_t sign = t.sign | ((t.known & kBit31) ? 0 : kBit31);
  return canonical({sar(t.value, s), sar(t.known, s), sar(sign, s)});
}

rec sign_extend_from(const rec& s, unsigned bit) {
  // Example with bit 7: m = 0x80, low = 0x7F and high = 0xFFFFFF00. When bit 7 is unknown, bit 7
  // and all the high bits become equal to the new bit 31, so they form the sign mask.
  const uint32_t m = 1u << bit, low = m - 1;
  const uint32_t high = ~(m | low);
  const uint32_t v = (s.value & m) ? (s.value | high) : (s.value & (m | low));
  if (s.known & m) return canonical({v, (s.known & (m | low)) | high, 0});
  return canonical({v, s.known & low, high | m});
}

bool is_conditional_branch(uint32_t w) {
  const uint32_t p = op_primary(w);
  return p == OP_REGIMM || (p >= OP_BEQ && p <= OP_BGTZ);
}

void set_bit31(rec* v, unsigned r, bool one) {
  // Register 0 is never changed.
  if (!r) return;
  v[r].known |= kBit31;
  v[r].value = (v[r].value & ~kBit31) | (one ? kBit31 : 0);
  v[r] = canonical(v[r]);
}

// What a conditional branch that was not taken tells about its operands.
void branch_not_taken(uint32_t w, rec* v) {
  // BLTZ not taken means rs >= 0, and BGEZ not taken means rs < 0. Masking rt with 0x0F maps the
  // AL forms onto these. BLEZ not taken means rs > 0, so bit 31 is zero. BNE not taken means the
  // operands are equal, which pins the register compared against register 0 to zero.
  const unsigned rs = op_rs(w), rt = op_rt(w);
  switch (op_primary(w)) {
    case OP_REGIMM:
      if (rs == 31 && (op_rt(w) & 0x10)) return;  // the link overwrote the operand
      if ((op_rt(w) & 0x0F) == OP_REGIMM_BLTZ) set_bit31(v, rs, false);
      else if ((op_rt(w) & 0x0F) == OP_REGIMM_BGEZ) set_bit31(v, rs, true);
      return;
    case OP_BLEZ: set_bit31(v, rs, false); return;
    case OP_BNE:
      if (rs == 0 && rt) v[rt] = known_value(0);
      else if (rt == 0 && rs) v[rs] = known_value(0);
      return;
    default: return;
  }
}

// Signed sets get a sign mask from bit 15 at the reads below, and unsigned sets get the upper 16
// bits known zero.
bool gte_data_halfword_signed(unsigned r) { return r == 1 || r == 3 || r == 5 || (r >= 8 && r <= 11); }
bool gte_data_halfword_unsigned(unsigned r) { return r == 7 || (r >= 16 && r <= 19); }
bool gte_control_halfword(unsigned r) {
  return r == 4 || r == 12 || r == 20 || r == 26 || r == 27 || r == 29 || r == 30;
}

// The effect of one opcode on the table.
void step(const dynarec_opcode& o, rec* v) {
  const uint32_t w = o.opcode;
  // Opcode words from 0xF4000000 up leave every record as it was.
  if (w >= 0xF4000000u) return;
  const unsigned rs_n = op_rs(w), rt_n = op_rt(w), rd_n = op_rd(w);
  // Sources are copied before the written registers are cleared, so an op that writes its own
  // source still sees the old record.
  const rec rs = v[rs_n], rt = v[rt_n];
  // Whatever it writes is unknown unless a rule below knows better.
  for (uint32_t writes = static_cast<uint32_t>(opcode_write_mask(w)) & ~1u; writes; writes &= writes - 1)
    v[__builtin_ctz(writes)] = kUnknown;

  // The link value is the address after the delay slot.
  const uint32_t link = o.pc + 8;
  switch (op_primary(w)) {
    case OP_SPECIAL:
      switch (op_funct(w)) {
        case OP_SPECIAL_SLL: v[rd_n] = shift_left(rt, op_sa(w)); break;
        case OP_SPECIAL_SRL: v[rd_n] = shift_right_logical(rt, op_sa(w)); break;
        case OP_SPECIAL_SRA: v[rd_n] = shift_right_arithmetic(rt, op_sa(w)); break;
        case OP_SPECIAL_SLLV:
        case OP_SPECIAL_SRLV:
        case OP_SPECIAL_SRAV: {
          // Variable shifts are modelled only when the low five bits of rs are known; otherwise rd
          // stays unknown from the clearing above.
          if ((rs.known & 31) != 31) break;
          const unsigned s = rs.value & 31;
          const uint32_t f = op_funct(w);
          v[rd_n] = f == OP_SPECIAL_SLLV   ? shift_left(rt, s)
                    : f == OP_SPECIAL_SRLV ? shift_right_logical(rt, s)
                                           : shift_right_arithmetic(rt, s);
          break;
        }
        case OP_SPECIAL_JALR: v[rd_n] = known_value(link); break;
        case OP_SPECIAL_ADD:
        case OP_SPECIAL_ADDU: v[rd_n] = add(rs, rt); break;
        case OP_SPECIAL_SUB:
        // rs == rt gives zero even when the operand is unknown.
        case OP_SPECIAL_SUBU: v[rd_n] = rs_n == rt_n ? known_value(0) : sub(rs, rt); break;
        case OP_SPECIAL_AND: {
          // A result bit is known when either input has a known zero there or both inputs know it.
          // Bits that copy bit 31 in both inputs still copy it in the result.
          const uint32_t zeros = dynarec_known_zeros(rs) | dynarec_known_zeros(rt);
          const uint32_t known = zeros | (rs.known & rt.known);
          v[rd_n] = canonical({rs.value & rt.value & known, known, rs.sign & rt.sign});
          break;
        }
        case OP_SPECIAL_OR:
        case OP_SPECIAL_NOR: {
          // A known one in either input forces a one. NOR complements only the known bits and
          // keeps the shared sign mask, as complement does.
          const uint32_t ones = dynarec_known_ones(rs) | dynarec_known_ones(rt);
          const uint32_t known = ones | (rs.known & rt.known);
          const uint32_t value = (rs.value | rt.value) & known;
          const bool nor = op_funct(w) == OP_SPECIAL_NOR;
          v[rd_n] = canonical({nor ? ~value & known : value, known, rs.sign & rt.sign});
          break;
        }
        case OP_SPECIAL_XOR: {
          const uint32_t known = rs.known & rt.known;
          v[rd_n] = canonical({rs.value ^ rt.value, known, rs.sign & rt.sign});
          break;
        }
        case OP_SPECIAL_SLT: v[rd_n] = less_than(rs, rt, true); break;
        case OP_SPECIAL_SLTU: v[rd_n] = less_than(rs, rt, false); break;
        default: break;
      }
      break;
    case OP_REGIMM:
      // The link is written whether or not the branch is taken.
      if (op_rt(w) == OP_REGIMM_BLTZAL || op_rt(w) == OP_REGIMM_BGEZAL) v[31] = known_value(link);
      break;
    case OP_JAL: v[31] = known_value(link); break;
    case OP_ADDI:
    // ADDI is treated like ADDIU: an overflow trap is not modelled.
    case OP_ADDIU: v[rt_n] = add(rs, known_value(op_simm(w))); break;
    case OP_SLTI: v[rt_n] = less_than(rs, known_value(op_simm(w)), true); break;
    case OP_SLTIU: v[rt_n] = less_than(rs, known_value(op_simm(w)), false); break;
    case OP_ANDI: {
      // The immediate is zero-extended, so the upper 16 bits and every bit where imm is zero
      // become known zeros. With bit 31 known, no sign mask is needed.
      const uint32_t imm = op_imm(w);
      v[rt_n] = canonical({rs.value & imm, rs.known | ~imm, 0});
      break;
    }
    case OP_ORI:
    case OP_XORI: {
      const uint32_t imm = op_imm(w);
      // The immediate changes only the low 16 bits, so sign bits there no longer follow bit 31.
      // 0xFFFF8000 keeps only 0xFFFF0000.
      const uint32_t sign = (rs.sign & 0xFFFFu) ? 0xFFFF0000u : rs.sign;
      if (op_primary(w) == OP_ORI)
        v[rt_n] = canonical({rs.value | imm, rs.known | imm, sign});
      else
        v[rt_n] = canonical({rs.value ^ imm, rs.known, sign});
      break;
    }
    case OP_LUI: v[rt_n] = known_value(op_imm(w) << 16); break;
    case OP_CP2:
      if (op_funct(w) != 0) break;
      if (op_rs(w) == OP_CP_MFC) {
        if (gte_data_halfword_signed(rd_n)) v[rt_n] = {0, 0, 0xFFFF8000u};
        else if (gte_data_halfword_unsigned(rd_n)) v[rt_n] = {0, 0xFFFF0000u, 0};
      } else if (op_rs(w) == OP_CP_CFC && gte_control_halfword(rd_n)) {
        v[rt_n] = {0, 0, 0xFFFF8000u};
      }
      break;
    // Byte and halfword loads: the signed forms sign-extend from bit 7 or 15, and the unsigned
    // forms leave the upper bits known zero.
    case OP_LB: v[rt_n] = {0, 0, 0xFFFFFF80u}; break;
    case OP_LH: v[rt_n] = {0, 0, 0xFFFF8000u}; break;
    case OP_LBU: v[rt_n] = {0, 0xFFFFFF00u, 0}; break;
    case OP_LHU: v[rt_n] = {0, 0xFFFF0000u, 0}; break;
    case OP_LWL:
    case OP_LWR: {
      // Only the low two address bits matter here. LWL at byte 1 replaces 0xFFFF0000, and LWR at
      // byte 1 replaces 0x00FFFFFF. The bytes not replaced keep rt's knowledge.
      if ((rs.known & 3) != 3) break;
      const unsigned a = (rs.value + op_simm(w)) & 3;
      const uint32_t replaced =
          op_primary(w) == OP_LWL ? (0xFFFFFFFFu << (8 * (3 - a))) : (0xFFFFFFFFu >> (8 * a));
      v[rt_n] = canonical({rt.value & ~replaced, rt.known & ~replaced, 0});
      break;
    }
    case OP_META:
      switch (op_funct(w)) {
        case OP_META_MOV: v[rd_n] = rs; break;
        case OP_META_EXTC: v[rd_n] = sign_extend_from(rs, 7); break;
        case OP_META_EXTS: v[rd_n] = sign_extend_from(rs, 15); break;
        case OP_META_COM: v[rd_n] = {~rs.value & rs.known, rs.known, rs.sign}; break;
        default: break;
      }
      break;
    default: break;
  }
}

bool region_has_ops(const dynarec_mem_region& r) {
  // Walks the mirror_of chain, so a mirror counts as having ops when any region it mirrors does.
  for (const dynarec_mem_region* p = &r; p; p = p->mirror_of)
    if (p->ops) return true;
  return false;
}

uint32_t access_width(uint32_t p) {
  switch (p) {
    case OP_LB:
    case OP_LBU:
    case OP_SB: return 1;
    case OP_LH:
    case OP_LHU:
    case OP_SH: return 2;
    default: return 4;
  }
}

// Words from 0xEC000000 up are never classified. The list covers loads LB through LWR, LWC2, SWC2,
// stores SB through SW, and SWR.
bool is_classified_access(uint32_t w) {
  if (w >= 0xEC000000u) return false;
  const uint32_t p = op_primary(w);
  return (p >= OP_LB && p <= OP_LWR) || p == OP_LWC2 || p == OP_SWC2 || (p >= OP_SB && p <= OP_SW) || p == OP_SWR;
}

}  // namespace

void dynarec_reset_constprop(dynarec_constprop_data* v) {
  for (unsigned r = 0; r < DYNAREC_CONSTPROP_REGS; ++r) v[r] = kUnknown;
  // Register 0 always reads as the known value zero.
  v[0] = known_value(0);
}

// Meant to be called with consecutive indexes: it moves the table from before op index - 1 to
// before op index. A sync point at index resets everything. Otherwise, a fall-through after a
// branch without a delay slot, or after the delay slot of a branch two ops back, first applies
// what the untaken branch proves.
void dynarec_consts_propagate(const dynarec_block* block, unsigned index, dynarec_constprop_data* v) {
  if (index == 0) return;
  const dynarec_opcode* ops = block->opcode_list->ops();
  v[0] = known_value(0);
  if (index < block->opcode_list->nb_ops && (ops[index].flags & DYNAREC_OP_SYNC)) {
    dynarec_reset_constprop(v);
    return;
  }
  if (index >= 2 && !(ops[index - 1].flags & DYNAREC_OP_SYNC)) {
    const dynarec_opcode& prev = ops[index - 1];
    const dynarec_opcode& before = ops[index - 2];
    if ((prev.flags & DYNAREC_OP_NO_DS) && is_conditional_branch(prev.opcode))
      branch_not_taken(prev.opcode, v);
    else if (!(before.flags & DYNAREC_OP_NO_DS) && is_conditional_branch(before.opcode))
      branch_not_taken(before.opcode, v);
  }
  step(ops[index - 1], v);
  // Register 0 is pinned again because step writes rd directly, even when rd is 0.
  v[0] = known_value(0);
}

void dynarec_propagate_addi(unsigned rs, unsigned rd, const dynarec_constprop_data* addend,
                            dynarec_constprop_data* v) {
  // Clears unknown value bits of v[rs] in place before adding. A zero rd discards the result.
  v[rs].value &= v[rs].known;
  const rec r = add(v[rs], *addend);
  if (rd) v[rd] = r;
}

void dynarec_propagate_sub(unsigned rs, unsigned rt, unsigned rd, dynarec_constprop_data* v) {
  const rec r = rs == rt ? known_value(0) : sub(v[rs], v[rt]);
  if (rd) v[rd] = r;
}

void dynarec_propagate_slt(unsigned rs, unsigned rd, bool is_signed, const dynarec_constprop_data* rt,
                           dynarec_constprop_data* v) {
  const rec r = less_than(v[rs], *rt, is_signed);
  if (rd) v[rd] = r;
}

// Returns the region index only when every base the record allows, plus the offset, lands in one
// region.
uint32_t dynarec_get_constprop_map(const dynarec_state* st, const dynarec_constprop_data* v, unsigned reg,
                                   int16_t offset) {
  const rec r = canonical(v[reg]);
  const uint32_t off = static_cast<uint32_t>(static_cast<int32_t>(offset));
  // The base lies in one interval per value of an unknown bit 31 (the bits
  // that copy bit 31 follow it); each interval moved by the offset must stay
  // in one segment and one region.
  auto region_of = [&](uint32_t lowest, uint32_t highest) -> uint32_t {
    const uint32_t low = lowest + off, high = highest + off;
    // low > high means the interval wrapped. A difference in the top three bits means it crosses
    // segments.
    if (low > high || ((low ^ high) & 0xE0000000u)) return DYNAREC_REGION_UNSETTLED;
    const uint32_t l = dynarec_normalize(low), h = dynarec_normalize(high);
    for (uint32_t i = 0; i < st->nb_maps; ++i)
      if (dynarec_region_holds(st->maps[i], l) && dynarec_region_holds(st->maps[i], h)) return i;
    return DYNAREC_REGION_UNSETTLED;
  };
  // lowest sets every unknown bit to zero and highest sets them to one. With bit 31 unknown, the
  // two intervals force bit 31 and its followers to 0 and then to 1, and both must name the same
  // region.
  const uint32_t lowest = r.value & r.known, highest = r.value | ~r.known;
  if (r.known & kBit31) return region_of(lowest, highest);
  const uint32_t follows = r.sign | kBit31;
  const uint32_t positive = region_of(lowest & ~follows, highest & ~follows);
  const uint32_t negative = region_of(lowest | follows, highest | follows);
  return positive == negative ? positive : DYNAREC_REGION_UNSETTLED;
}

// Each op is classified with the records holding just before it. The function always returns 0.
int dynarec_flag_io(dynarec_state* st, dynarec_block* block) {
  dynarec_opcode* ops = block->opcode_list->ops();
  const uint32_t n = block->opcode_list->nb_ops;
  const uint32_t block_start = dynarec_normalize(block->pc), block_end = block_start + 4 * n;
  const bool ram_has_ops = st->nb_maps > DYNAREC_REGION_RAM && region_has_ops(st->maps[DYNAREC_REGION_RAM]);
  dynarec_constprop_data v[DYNAREC_CONSTPROP_REGS];
  dynarec_reset_constprop(v);

  for (uint32_t i = 0; i < n; ++i) {
    dynarec_consts_propagate(block, i, v);
    dynarec_opcode& o = ops[i];
    const uint32_t w = o.opcode;
    if (!is_classified_access(w)) continue;
    const uint32_t p = op_primary(w);
    const unsigned rs = op_rs(w);
    const bool store = (p >= OP_SB && p <= OP_SW) || p == OP_SWR || p == OP_SWC2;

    if (store && p != OP_SWC2) {
      // Stores through base 28 or 29 skip invalidation when the RAM region has no ops.
      if ((rs == 28 || rs == 29) && !ram_has_ops) o.flags |= DYNAREC_OP_NO_INVALIDATE;
      if (dynarec_is_known(v, rs)) {
        const uint32_t addr = dynarec_normalize(v[rs].value + op_simm(w));
        const uint32_t size = p == OP_SH ? 2 : p == OP_SW ? 4 : 1;
        // A known store address overlapping the block's own words marks the op SMC and keeps the
        // block from being compiled. SB, SWR and any other store that is neither SH nor SW is
        // sized 1 byte.
        if (addr < block_end && addr + size > block_start) {
          o.flags |= DYNAREC_OP_SMC;
          block->flags |= DYNAREC_BLOCK_NEVER_COMPILE;
        }
      }
    }

    // Classifies whenever anything is known about the base, clearing the old mode first. NO_MASK
    // is added only when the top three address bits are known zeros, and only for the RAM, BIOS,
    // scratchpad and accepted direct_io cases, plus mirrors when mirrors_mapped is set.
    if (v[rs].known || v[rs].sign) {
      o.flags &= ~DYNAREC_OP_IO_MODE_MASK;
      const uint32_t region = dynarec_get_constprop_map(st, v, rs, static_cast<int16_t>(op_imm(w)));
      const bool unmasked = (dynarec_known_zeros(v[rs]) & 0xE0000000u) == 0xE0000000u;
      const uint32_t no_mask = unmasked ? DYNAREC_OP_NO_MASK : 0;
      uint32_t mode = DYNAREC_IO_UNKNOWN, extra = 0;
      if (region == DYNAREC_REGION_HW) {
        const uint32_t addr = dynarec_normalize((v[rs].value & v[rs].known) + op_simm(w));
        if (st->ops.direct_io &&
            st->ops.direct_io(st, addr, store, static_cast<uint8_t>(access_width(p)), p - 32)) {
          mode = DYNAREC_IO_DEFAULT;
          extra = no_mask;
        } else {
          mode = DYNAREC_IO_HW;
        }
      } else if (region < st->nb_maps && store && region_has_ops(st->maps[region])) {
        mode = DYNAREC_IO_UNKNOWN;  // the region's own store callback decides
      } else if (region == DYNAREC_REGION_RAM) {
        mode = DYNAREC_IO_RAM;
        extra = no_mask;
      } else if (region == DYNAREC_REGION_BIOS) {
        mode = DYNAREC_IO_BIOS;
        extra = no_mask;
      } else if (region == DYNAREC_REGION_SCRATCHPAD) {
        mode = DYNAREC_IO_SCRATCH;
        extra = no_mask | (store ? DYNAREC_OP_NO_INVALIDATE : 0);
      } else if (region >= DYNAREC_REGION_MIRROR0 && region < DYNAREC_REGION_MIRROR0 + 3) {
        mode = DYNAREC_IO_RAM;
        extra = st->mirrors_mapped ? no_mask : 0;
      }
      o.flags |= (mode << DYNAREC_OP_IO_MODE_SHIFT) | extra;
    }

    // A base of 29 whose mode is still unknown falls back to direct access when RAM has no ops.
    if (dynarec_io_mode(o.flags) == DYNAREC_IO_UNKNOWN && rs == 29 && !ram_has_ops)
      o.flags |= DYNAREC_IO_DIRECT << DYNAREC_OP_IO_MODE_SHIFT;
  }
  return 0;
}

// Guest memory and coprocessor access for compiled code and the interpreter:
// region lookup, the access core with its unaligned merges, the callbacks that
// emitted code reaches, and the COP0 and GTE register rules.
#include <cstring>

#include "dynarec/internal.h"

namespace {

// Precondition: the region at index holds addr. The offset from the region's own base is applied
// to the storage at the end of its mirror_of chain, so a mirror lands on the mirrored bytes.
// available is what remains to the region end, e.g. 0x1FFFF0 at offset 0x10 of a 0x200000-byte
// region.
dynarec_map_hit make_hit(const dynarec_state* st, int index, uint32_t addr) {
  const dynarec_mem_region* region = &st->maps[index];
  const dynarec_mem_region* backing = region;
  while (backing->mirror_of) backing = backing->mirror_of;
  const uint32_t offset = addr - region->pc;
  uint8_t* host = backing->host ? static_cast<uint8_t*>(backing->host) + offset : nullptr;
  return {index, region, backing, host, region->length - offset};
}

// RAM, its mirrors and the scratchpad: what compiled code reaches inline.
inline bool inline_region(int index) {
  return index == DYNAREC_REGION_RAM || index == DYNAREC_REGION_SCRATCHPAD ||
         (index >= static_cast<int>(DYNAREC_REGION_MIRROR0) && index < static_cast<int>(DYNAREC_REGION_MIRROR0) + 3);
}

inline const dynarec_mem_ops* region_ops(const dynarec_map_hit& hit) {
  return hit.region->ops ? hit.region->ops : hit.backing->ops;
}

}  // namespace

// The fixed position whose window holds a normalised address, from its bits;
// -1 when the address lies outside the fixed windows.
inline int fixed_position(uint32_t addr) {
  // Addresses under 0x200000 give position 0, and each higher 2 MB step gives MIRROR0 plus the
  // step minus one, so 0x400000 gives MIRROR0 + 1. In the HW test the unsigned subtraction wraps
  // addresses below 0x1F801000 to large values, so one comparison checks both ends.
  if (addr < 0x800000u) return addr < 0x200000u ? 0 : static_cast<int>(DYNAREC_REGION_MIRROR0 + (addr >> 21) - 1);
  if ((addr & 0xFFFFFC00u) == 0x1F800000u) return DYNAREC_REGION_SCRATCHPAD;
  if (addr - 0x1F801000u < 0x2000u) return DYNAREC_REGION_HW;
  if ((addr & 0xFFF80000u) == 0x1FC00000u) return DYNAREC_REGION_BIOS;
  return -1;
}

dynarec_map_hit dynarec_get_map(const dynarec_state* st, uint32_t addr) {
  // The first region that holds the address wins. The fixed position found
  // from the address bits bounds the scan when it holds it: RAM needs none.
  const int fixed = fixed_position(addr);
  uint32_t end = st->nb_maps;
  // Scanning only up to the fixed position keeps the first-match rule. When that position lies
  // past nb_maps or does not hold the address, the whole table is scanned.
  if (fixed >= 0 && static_cast<uint32_t>(fixed) < st->nb_maps && dynarec_region_holds(st->maps[fixed], addr)) {
    if (fixed == 0) return make_hit(st, 0, addr);
    end = static_cast<uint32_t>(fixed) + 1;
  }
  for (uint32_t i = 0; i < end; ++i)
    if (dynarec_region_holds(st->maps[i], addr)) return make_hit(st, static_cast<int>(i), addr);
  return {-1, nullptr, nullptr, nullptr, 0};
}

bool dynarec_read_opcode(const dynarec_state* st, uint32_t pc, uint32_t* word) {
  const dynarec_map_hit hit = dynarec_get_map(st, dynarec_normalize(pc));
  // Fails on an unmapped pc, on a region without host memory, and on a word that would cross the
  // region end.
  if (hit.index < 0 || hit.available < 4 || !hit.host) return false;
  std::memcpy(word, hit.host, 4);
  *word = guest_opcode(*word);
  return true;
}

bool dynarec_address_mapped(const dynarec_state* st, uint32_t address) {
  return dynarec_get_map(st, dynarec_normalize(address)).index >= 0;
}

namespace {

// GTE data register write by the MTC2 rules (also LWC2); no transfer report.
void mtc2(dynarec_state* st, unsigned reg, uint32_t value) {
  uint32_t* d = st->regs.cp2d;
  switch (reg) {
    // A queue of three: 13 moves to 12, 14 moves to 13, and the value enters at 14.
    case 15:
      d[12] = d[13];
      d[13] = d[14];
      d[14] = value;
      break;
    // Three 5-bit fields scaled by 128: 0x7FFF gives 0xF80 in each of 9, 10 and 11.
    case 28:
      d[9] = (value & 0x1F) << 7;
      d[10] = ((value >> 5) & 0x1F) << 7;
      d[11] = ((value >> 10) & 0x1F) << 7;
      break;
    case 30: {
      d[30] = value;
      // 31 counts the leading bits equal to the sign bit: 0xFFFF0000 gives 16, and both 0 and
      // 0xFFFFFFFF give 32. Zero is kept away from __builtin_clz, which is undefined for it.
      const uint32_t x = (value & 0x80000000u) ? ~value : value;
      d[31] = x ? static_cast<uint32_t>(__builtin_clz(x)) : 32;
      break;
    }
    case 31: break;
    default: d[reg] = value; break;
  }
}

// Control registers that CTC2 fills in the low half only and CFC2 reads sign-extended from 16
// bits.
inline bool ctc2_halfword(unsigned reg) {
  return reg == 4 || reg == 12 || reg == 20 || reg == 26 || reg == 27 || reg == 29 || reg == 30;
}

}  // namespace

uint32_t dynarec_rw(dynarec_state* st, uint32_t op, uint32_t base, uint32_t rt_value, uint32_t* flags,
                    dynarec_block* block) {
  const uint32_t addr = dynarec_normalize(base + op_simm(op));
  const dynarec_map_hit hit = dynarec_get_map(st, addr);
  if (hit.index < 0) {
    // Nothing answers on the bus: the access does nothing and the run ends at it.
    dynarec_set_exit_flags(st, DYNAREC_EXIT_DATA_BUS_ERROR);
    return 0;
  }
  const dynarec_mem_ops* own = region_ops(hit);
  const dynarec_mem_ops* ops = own ? own : &dynarec_default_ops;
  if (flags) {
    const uint32_t mode = dynarec_io_mode(*flags);
    if (mode == DYNAREC_IO_DEFAULT) {
      ops = &dynarec_default_ops;
    } else if (mode == DYNAREC_IO_UNKNOWN) {
      // UNKNOWN is resolved from the region that answered and written into the opcode's flags, so
      // it is resolved only once per opcode.
      uint32_t learned;
      if (own && st->inline_mem.ram && inline_region(hit.index))
        learned = DYNAREC_IO_DIRECT;  // compiled inline, with the callback path behind it
      else if (own || hit.index == 3 || (op_rs(op) != 0 && base == 0))
        learned = DYNAREC_IO_HW;
      else
        learned = DYNAREC_IO_DIRECT;
      *flags = (*flags & ~DYNAREC_OP_IO_MODE_MASK) | (learned << DYNAREC_OP_IO_MODE_SHIFT);
      // Clearing the code_lut entry makes the next entry into the block miss. Blocks already
      // marked or never compiled are left as they are.
      if (block && !(block->flags & DYNAREC_BLOCK_NEVER_COMPILE) && !(block->flags & DYNAREC_BLOCK_SHOULD_RECOMPILE)) {
        block->flags |= DYNAREC_BLOCK_SHOULD_RECOMPILE;
        st->code_lut[dynarec_lut_index(block->pc)] = nullptr;
      }
    }
  }

  void* host = hit.host;
  const uint32_t shift = (addr & 3) * 8;
  auto aligned_host = [&] { return static_cast<void*>(hit.host - (addr & 3)); };
  switch (op_primary(op)) {
    case OP_LB: return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(ops->lb(st, op, host, addr))));
    case OP_LH: return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(ops->lh(st, op, host, addr))));
    case OP_LBU: return ops->lb(st, op, host, addr) & 0xFF;
    case OP_LHU: return ops->lh(st, op, host, addr) & 0xFFFF;
    case OP_LW: return ops->lw(st, op, host, addr);
    case OP_META_LWU: return ops->lwu(st, op, host, addr);
    // At offset 1 (shift 8) the word's low two bytes fill the top half of rt, and rt keeps its low
    // 16 bits. At offset 3 the word replaces rt.
    case OP_LWL: {
      const uint32_t w = ops->lw(st, op, aligned_host(), addr & ~3u);
      const uint32_t keep = shift == 24 ? 0 : (0x00FFFFFFu >> shift);
      return (rt_value & keep) | (w << (24 - shift));
    }
    // At offset 1 the word shifted right by 8 fills the low three bytes, and rt keeps its top
    // byte. At offset 0 the word replaces rt.
    case OP_LWR: {
      const uint32_t w = ops->lw(st, op, aligned_host(), addr & ~3u);
      const uint32_t keep = shift == 0 ? 0 : ~(0xFFFFFFFFu >> shift);
      return (rt_value & keep) | (w >> shift);
    }
    case OP_SB: ops->sb(st, op, host, addr, static_cast<uint8_t>(rt_value)); return 0;
    case OP_SH: ops->sh(st, op, host, addr, static_cast<uint16_t>(rt_value)); return 0;
    case OP_SW: ops->sw(st, op, host, addr, rt_value); return 0;
    case OP_META_SWU: ops->swu(st, op, host, addr, rt_value); return 0;
    // Read-modify-write of the aligned word: at offset 1 the top half of rt fills the low two
    // bytes, and the word keeps 0xFFFF0000.
    case OP_SWL: {
      const uint32_t m = ops->lw(st, op, aligned_host(), addr & ~3u);
      const uint32_t keep = shift == 24 ? 0 : (0xFFFFFF00u << shift);
      ops->sw(st, op, aligned_host(), addr & ~3u, (m & keep) | (rt_value >> (24 - shift)));
      return 0;
    }
    case OP_SWR: {
      const uint32_t m = ops->lw(st, op, aligned_host(), addr & ~3u);
      // Offset 0 is taken apart because a shift by 32 is undefined in C++. At offset 1 the word
      // keeps its low byte, and rt shifted left by 8 fills the rest.
      const uint32_t keep = shift == 0 ? 0 : (0xFFFFFFFFu >> (32 - shift));
      ops->sw(st, op, aligned_host(), addr & ~3u, (m & keep) | (rt_value << shift));
      return 0;
    }
    case OP_LWC2: {
      const uint32_t v = ops->lw(st, op, host, addr);
      mtc2(st, op_rt(op), v);
      return v;
    }
    case OP_SWC2: ops->sw(st, op, host, addr, dynarec_mfc2(st, op_rt(op))); return 0;
    default: return 0;
  }
}

namespace {

// A load that met no region writes no register; a delayed one leaves nothing waiting.
inline bool bus_error_load(dynarec_state* st) {
  if (!(st->exit_flags & DYNAREC_EXIT_DATA_BUS_ERROR)) return false;
  st->load_delay_marker = 255;
  return true;
}

}  // namespace

// Without flags or a block, no access mode is learned. With load_delay_marker at 0 the value waits
// in temp_reg and the marker becomes 255; otherwise it goes to rt unless rt is r0.
void dynarec_rw_cb(dynarec_state* st, uint32_t op) {
  uint32_t* r = st->regs.gpr;
  const uint32_t v = dynarec_rw(st, op, r[op_rs(op)], r[op_rt(op)], nullptr, nullptr);
  if (!opcode_is_load(op) || bus_error_load(st)) return;
  if (st->load_delay_marker == 0) {
    st->temp_reg = v;
    st->load_delay_marker = 255;
  } else if (op_rt(op)) {
    r[op_rt(op)] = v;
  }
}

// arg holds a lookup key in its upper 16 bits and the opcode index in its lower 16, e.g.
// 0x00020005 is key 2, opcode 5. The index must be below nb_ops.
void dynarec_rw_generic_cb(dynarec_state* st, uint32_t arg) {
  dynarec_block* block = dynarec_find_block_from_lut(st->block_cache->buckets, arg >> 16, st->current_pc);
  if (!block || !block->opcode_list || (arg & 0xFFFF) >= block->nb_ops) {
    dynarec_error("ERROR: rw_generic: No block found in LUT for PC 0x{:08x} offset 0x{:x}", st->current_pc, arg & 0xFFFF);
    dynarec_set_exit_flags(st, DYNAREC_EXIT_SEGFAULT);
    return;
  }
  dynarec_opcode& o = block->ops()[arg & 0xFFFF];
  uint32_t op = o.opcode;
  // With PAIRED_IMM the address is the base register alone.
  if (o.flags & DYNAREC_OP_PAIRED_IMM) op &= 0xFFFF0000u;
  uint32_t* r = st->regs.gpr;
  // Passing the opcode's flags and its block lets dynarec_rw store the learned access mode in
  // them.
  const uint32_t v = dynarec_rw(st, op, r[op_rs(op)], r[op_rt(op)], &o.flags, block);
  if (!opcode_is_load(op) || bus_error_load(st)) return;
  if (st->load_delay_marker == 0) {
    st->temp_reg = v;
    st->load_delay_marker = 255;
  } else if (op_rt(op)) {
    r[op_rt(op)] = v;
  }
}

uint32_t dynarec_mfc2(dynarec_state* st, unsigned reg) {
  const uint32_t* d = st->regs.cp2d;
  switch (reg) {
    case 1: case 3: case 5: case 8: case 9: case 10: case 11:
      return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(d[reg])));
    case 7: case 16: case 17: case 18: case 19: return d[reg] & 0xFFFF;
    case 15: return d[14];
    case 28:
    case 29: {
      // 28 and 29 both pack 9, 10 and 11 as 5-bit fields. Each is shifted down by 7 and clamped to
      // 0..31, so 0x1000 gives 31 and a negative value gives 0.
      auto clamp5 = [](uint32_t v) -> uint32_t {
        const int32_t s = static_cast<int32_t>(v) >> 7;
        return s < 0 ? 0 : (s > 31 ? 31 : static_cast<uint32_t>(s));
      };
      return clamp5(d[9]) | (clamp5(d[10]) << 5) | (clamp5(d[11]) << 10);
    }
    default: return d[reg];
  }
}

uint32_t dynarec_mfc(dynarec_state* st, uint32_t op) {
  const unsigned rd = op_rd(op);
  uint32_t v;
  if (op_primary(op) == OP_CP0) return st->regs.cp0[rd];
  if (op_primary(op) == OP_SWC2)
    v = dynarec_mfc2(st, op_rt(op));
  else if (op_rs(op) == OP_CP_CFC)
    v = ctc2_halfword(rd) ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(st->regs.cp2c[rd])))
                          : st->regs.cp2c[rd];
  else
    v = dynarec_mfc2(st, rd);
  if (st->ops.cop2_transfer) st->ops.cop2_transfer(st, op, v);
  return v;
}

void dynarec_mfc_cb(dynarec_state* st, uint32_t op) {
  const uint32_t v = dynarec_mfc(st, op);
  // SWC2's value goes to temp_reg for its store, whatever the load delay.
  if (op_primary(op) == OP_SWC2) {
    st->temp_reg = v;
  } else if (st->load_delay_marker == 0) {
    st->temp_reg = v;
    st->load_delay_marker = 255;
  } else if (op_rt(op)) {
    st->regs.gpr[op_rt(op)] = v;
  }
}

void dynarec_mtc0(dynarec_state* st, unsigned reg, uint32_t value) {
  uint32_t* c = st->regs.cp0;
  const uint32_t old_status = c[12];
  switch (reg) {
    case 1: case 4: case 8: case 14: case 15: return;
    case 12:
      // Clearing status bit 16 calls enable_ram(true) and drops all compiled code; setting it
      // calls enable_ram(false).
      if ((old_status & 0x10000) && !(value & 0x10000)) {
        if (st->ops.enable_ram) st->ops.enable_ram(st, true);
        dynarec_invalidate_all(st);
      } else if (!(old_status & 0x10000) && (value & 0x10000)) {
        if (st->ops.enable_ram) st->ops.enable_ram(st, false);
      }
      c[12] = value;
      break;
    case 13: c[13] = (c[13] & ~0x300u) | (value & 0x300u); break;
    default: c[reg] = value; return;
  }
  // Status bit 0, together with any of bits 8 and 9 set in both status and 13, asks for an
  // interrupt check.
  if ((c[12] & 1) && (c[12] & c[13] & 0x300)) dynarec_set_exit_flags(st, DYNAREC_EXIT_CHECK_INTERRUPT);
  // So does a status write that newly sets bits 0 and 10 together, e.g. going from 0x400 to 0x401.
  if (reg == 12 && (c[12] & 0x401) == 0x401 && (old_status & 0x401) != 0x401)
    dynarec_set_exit_flags(st, DYNAREC_EXIT_CHECK_INTERRUPT);
}

void dynarec_mtc(dynarec_state* st, uint32_t op, unsigned reg, uint32_t value) {
  if (op_primary(op) == OP_CP0) {
    dynarec_mtc0(st, reg, value);
    return;
  }
  if (op_primary(op) == OP_CP2 && op_rs(op) == OP_CP_CTC) {
    uint32_t* c = st->regs.cp2c;
    if (ctc2_halfword(reg))
      c[reg] = (c[reg] & 0xFFFF0000u) | (value & 0xFFFF);
    else if (reg == 31)
      c[31] = (value & 0x7FFFF000u) | ((value & 0x7F87E000u) ? 0x80000000u : 0);
    else
      c[reg] = value;
  } else {
    mtc2(st, reg, value);
  }
  if (st->ops.cop2_transfer) st->ops.cop2_transfer(st, op, value);
}

void dynarec_mtc_cb(dynarec_state* st, uint32_t op) {
  // LWC2 writes data register rt from the word in temp_reg; the others write register rd from
  // general register rt.
  if (op_primary(op) == OP_LWC2)
    dynarec_mtc(st, op, op_rt(op), st->temp_reg);
  else
    dynarec_mtc(st, op, op_rd(op), st->regs.gpr[op_rt(op)]);
}

void dynarec_rfe(dynarec_state* st) {
  uint32_t* c = st->regs.cp0;
  const uint32_t old = c[12];
  // Pops the mode stack: bits 2 to 5 move to bits 0 to 3 and bits 4 and 5 stay, so 0x3C becomes
  // 0x3F.
  c[12] = (old & ~0xFu) | ((old >> 2) & 0xF);
  // Old bit 2 becomes bit 0, and only then is a check requested: for pending masked interrupts, or
  // for bit 10 set while bit 0 was clear.
  if (old & 4) {
    if ((old & c[13] & 0x300) || ((old & 0x400) && (old & 0x401) != 0x401))
      dynarec_set_exit_flags(st, DYNAREC_EXIT_CHECK_INTERRUPT);
  }
}

void dynarec_cp(dynarec_state* st, uint32_t op) {
  if (op_primary(op) == OP_CP0) {
    dynarec_error("ERROR: Invalid CP opcode to coprocessor #0");
    return;
  }
  st->ops.cop2_operation(st, op);
}

void dynarec_cp_cb(dynarec_state* st, uint32_t op) { dynarec_cp(st, op); }

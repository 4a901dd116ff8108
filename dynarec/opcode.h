// Decoded guest opcodes: the per-block opcode list that the block builder
// fills, the optimizer rewrites in place, and the interpreter and emitter run;
// plus the field accessors and classification predicates they all share.
#pragma once

#include <cstdint>

// One guest instruction of a block. Passes rewrite the word and flags in
// place; swaps exchange whole records, so pc always names the word's address.
struct dynarec_opcode {
  uint32_t opcode;
  uint32_t flags;
  uint32_t pc;
};

// One allocation: the count, then nb_ops records.
struct dynarec_opcode_list {
  uint16_t nb_ops;
  uint16_t capacity;  // records allocated; passes may shorten nb_ops
  dynarec_opcode* ops() { return reinterpret_cast<dynarec_opcode*>(this + 1); }
  const dynarec_opcode* ops() const { return reinterpret_cast<const dynarec_opcode*>(this + 1); }
};
static_assert(sizeof(dynarec_opcode_list) % alignof(dynarec_opcode) == 0);

// Opcode flag bits (several bits mean different things by opcode kind).
inline constexpr uint32_t DYNAREC_OP_NO_DS = 1u << 0;           // branch: slot moved ahead / the moved slot
inline constexpr uint32_t DYNAREC_OP_SYNC = 1u << 1;            // entry point into the block
inline constexpr uint32_t DYNAREC_OP_PAIRED_IMM = 1u << 2;      // LUI and its partner
inline constexpr uint32_t DYNAREC_OP_EMULATE_BRANCH = 1u << 3;  // branch handed to the interpreter
inline constexpr uint32_t DYNAREC_OP_LOAD_DELAY = 1u << 3;      // load whose value lands after the target's first op
inline constexpr uint32_t DYNAREC_OP_NO_LO = 1u << 3;           // multiply/divide: LO result unused
inline constexpr uint32_t DYNAREC_OP_SMC = 1u << 4;             // store writes into its own block
inline constexpr uint32_t DYNAREC_OP_NO_HI = 1u << 4;           // multiply/divide: HI result unused
inline constexpr uint32_t DYNAREC_OP_LOCAL_BRANCH = 1u << 4;    // branch target inside the block
inline constexpr uint32_t DYNAREC_OP_NO_INVALIDATE = 1u << 5;   // store cannot hit code
inline constexpr uint32_t DYNAREC_OP_NO_DIV_CHECK = 1u << 5;    // divisor known non-zero
inline constexpr uint32_t DYNAREC_OP_IDLE_LOOP = 1u << 5;
inline constexpr uint32_t DYNAREC_OP_NO_MASK = 1u << 6;         // address top bits known zero
inline constexpr uint32_t DYNAREC_OP_LOAD_DELAY_NOT_TAKEN = 1u << 10;  // delay-slot load whose value lands
                                                                     // after the next op when not taken
inline constexpr uint32_t DYNAREC_OP_IO_MODE_SHIFT = 7;
inline constexpr uint32_t DYNAREC_OP_IO_MODE_MASK = 7u << DYNAREC_OP_IO_MODE_SHIFT;
inline constexpr uint32_t DYNAREC_OP_UNLOAD_RS_SHIFT = 26;
inline constexpr uint32_t DYNAREC_OP_UNLOAD_RT_SHIFT = 28;
inline constexpr uint32_t DYNAREC_OP_UNLOAD_RD_SHIFT = 30;

// Access modes (bits 7 to 9).
inline constexpr uint32_t DYNAREC_IO_UNKNOWN = 0;
inline constexpr uint32_t DYNAREC_IO_DIRECT = 1;
inline constexpr uint32_t DYNAREC_IO_HW = 2;
inline constexpr uint32_t DYNAREC_IO_RAM = 3;
inline constexpr uint32_t DYNAREC_IO_BIOS = 4;
inline constexpr uint32_t DYNAREC_IO_SCRATCH = 5;
inline constexpr uint32_t DYNAREC_IO_DEFAULT = 6;  // plain memory through the default operations

constexpr uint32_t dynarec_io_mode(uint32_t flags) {
  return (flags & DYNAREC_OP_IO_MODE_MASK) >> DYNAREC_OP_IO_MODE_SHIFT;
}

// Primary opcodes (bits 26 to 31), including the optimizer's meta forms.
enum : uint32_t {
  OP_SPECIAL = 0x00, OP_REGIMM = 0x01, OP_J = 0x02, OP_JAL = 0x03, OP_BEQ = 0x04, OP_BNE = 0x05,
  OP_BLEZ = 0x06, OP_BGTZ = 0x07, OP_ADDI = 0x08, OP_ADDIU = 0x09, OP_SLTI = 0x0A, OP_SLTIU = 0x0B,
  OP_ANDI = 0x0C, OP_ORI = 0x0D, OP_XORI = 0x0E, OP_LUI = 0x0F, OP_CP0 = 0x10, OP_CP2 = 0x12,
  OP_META_MULT2 = 0x19, OP_META_MULTU2 = 0x1A, OP_META_LWU = 0x1B, OP_META_SWU = 0x1C,
  OP_LB = 0x20, OP_LH = 0x21, OP_LWL = 0x22, OP_LW = 0x23, OP_LBU = 0x24, OP_LHU = 0x25, OP_LWR = 0x26,
  OP_SB = 0x28, OP_SH = 0x29, OP_SWL = 0x2A, OP_SW = 0x2B, OP_SWR = 0x2E, OP_LWC2 = 0x32,
  OP_SWC2 = 0x3A, OP_BLOCK_END = 0x3B, OP_META = 0x3C,
};

// SPECIAL functions (bits 0 to 5).
enum : uint32_t {
  OP_SPECIAL_SLL = 0x00, OP_SPECIAL_SRL = 0x02, OP_SPECIAL_SRA = 0x03, OP_SPECIAL_SLLV = 0x04,
  OP_SPECIAL_SRLV = 0x06, OP_SPECIAL_SRAV = 0x07, OP_SPECIAL_JR = 0x08, OP_SPECIAL_JALR = 0x09,
  OP_SPECIAL_SYSCALL = 0x0C, OP_SPECIAL_BREAK = 0x0D, OP_SPECIAL_MFHI = 0x10, OP_SPECIAL_MTHI = 0x11,
  OP_SPECIAL_MFLO = 0x12, OP_SPECIAL_MTLO = 0x13, OP_SPECIAL_MULT = 0x18, OP_SPECIAL_MULTU = 0x19,
  OP_SPECIAL_DIV = 0x1A, OP_SPECIAL_DIVU = 0x1B, OP_SPECIAL_ADD = 0x20, OP_SPECIAL_ADDU = 0x21,
  OP_SPECIAL_SUB = 0x22, OP_SPECIAL_SUBU = 0x23, OP_SPECIAL_AND = 0x24, OP_SPECIAL_OR = 0x25,
  OP_SPECIAL_XOR = 0x26, OP_SPECIAL_NOR = 0x27, OP_SPECIAL_SLT = 0x2A, OP_SPECIAL_SLTU = 0x2B,
};

// REGIMM rt values and coprocessor rs values.
enum : uint32_t { OP_REGIMM_BLTZ = 0x00, OP_REGIMM_BGEZ = 0x01, OP_REGIMM_BLTZAL = 0x10, OP_REGIMM_BGEZAL = 0x11 };
enum : uint32_t { OP_CP_MFC = 0x00, OP_CP_CFC = 0x02, OP_CP_MTC = 0x04, OP_CP_CTC = 0x06, OP_CP0_RFE = 0x10 };

// Meta functions of primary 0x3C.
enum : uint32_t { OP_META_MOV = 0, OP_META_EXTC = 1, OP_META_EXTS = 2, OP_META_COM = 3 };

constexpr uint32_t op_primary(uint32_t w) { return w >> 26; }
constexpr uint32_t op_rs(uint32_t w) { return (w >> 21) & 31; }
constexpr uint32_t op_rt(uint32_t w) { return (w >> 16) & 31; }
constexpr uint32_t op_rd(uint32_t w) { return (w >> 11) & 31; }
constexpr uint32_t op_sa(uint32_t w) { return (w >> 6) & 31; }
constexpr uint32_t op_funct(uint32_t w) { return w & 63; }
constexpr uint32_t op_imm(uint32_t w) { return w & 0xFFFF; }
constexpr uint32_t op_simm(uint32_t w) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(w & 0xFFFF))); }
constexpr uint32_t op_target(uint32_t w) { return w & 0x03FFFFFF; }

// Register masks: bits 0 to 31 the general registers, 32 LO, 33 HI.
using dynarec_reg_mask = uint64_t;
inline constexpr dynarec_reg_mask DYNAREC_MASK_LO = 1ull << 32;
inline constexpr dynarec_reg_mask DYNAREC_MASK_HI = 1ull << 33;

bool has_delay_slot(uint32_t w);
bool is_unconditional_jump(uint32_t w);
bool is_syscall(uint32_t w);
bool opcode_may_raise(uint32_t w);  // an R3000 instruction that can raise reserved-instruction or coprocessor-unusable
uint32_t guest_opcode(uint32_t w);  // a guest word as the passes may see it
bool opcode_has_load_delay(uint32_t w);
bool opcode_is_io(uint32_t w);
bool opcode_is_load(uint32_t w);  // LB to LWR and LWU
bool opcode_is_store(uint32_t w);
bool is_nop(uint32_t w);  // no effect but a write to r0 (or a branch that changes nothing)
dynarec_reg_mask opcode_read_mask(uint32_t w);
dynarec_reg_mask opcode_write_mask(uint32_t w);
inline bool opcode_reads_register(uint32_t w, unsigned reg) { return (opcode_read_mask(w) >> reg) & 1; }
inline bool opcode_writes_register(uint32_t w, unsigned reg) { return (opcode_write_mask(w) >> reg) & 1; }

// On an opcode list.
bool is_delay_slot(const dynarec_opcode* list, unsigned index);
bool should_emulate(const dynarec_opcode* op);
// A delay slot the optimizer moved ahead of its branch: its exceptions still
// name the branch, the word before it.
inline bool is_moved_slot(const dynarec_opcode& o) { return (o.flags & DYNAREC_OP_NO_DS) && !has_delay_slot(o.opcode); }

// Two-bit unload fields (bits 26 to 31): what the register cache does with
// the register after this opcode.
inline constexpr uint32_t DYNAREC_UNLOAD_NONE = 0;
inline constexpr uint32_t DYNAREC_UNLOAD = 1;   // write home if dirty, then unmap
inline constexpr uint32_t DYNAREC_DISCARD = 2;  // unmap without writing: the value is dead
inline constexpr uint32_t DYNAREC_CLEAN = 3;    // write home if dirty, stay mapped
constexpr uint32_t dynarec_unload_field(uint32_t flags, uint32_t shift) { return (flags >> shift) & 3; }

// Meta opcode words (primary 0x3C): rd <- f(rs).
constexpr uint32_t dynarec_meta_word(uint32_t funct, uint32_t rs, uint32_t rd) {
  return (uint32_t{OP_META} << 26) | (rs << 21) | (rd << 11) | funct;
}

// Native-register extension flags (bit 0 sign-extended, bit 1 zero-extended)
// of an AND result. Sign-extended only when both inputs are: a zero-extended
// input with bit 31 set (0x0000000080000000) ANDed with a sign-extended one
// keeps bit 31 with a zero upper half.
inline constexpr uint32_t DYNAREC_EXT_SIGN = 1;
inline constexpr uint32_t DYNAREC_EXT_ZERO = 2;
constexpr uint32_t dynarec_and_out_flags(uint32_t in_rs, uint32_t in_rt) {
  uint32_t out = 0;
  if ((in_rs | in_rt) & DYNAREC_EXT_ZERO) out |= DYNAREC_EXT_ZERO;
  if (in_rs & in_rt & DYNAREC_EXT_SIGN) out |= DYNAREC_EXT_SIGN;
  return out;
}

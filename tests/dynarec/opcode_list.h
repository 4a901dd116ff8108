// Stand-alone opcode lists for optimizer tests: a block that owns its list,
// built from words at a pc without the block builder, plus the encoders of
// the register opcodes the machine's encoder set lacks.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "dynarec/internal.h"
#include "tests/dynarec/machine.h"

namespace dyntest {

// One entry of an opcode list as the tests see it: the instruction word and its optimizer flags,
// with defaulted equality so whole vectors compare in one EXPECT_EQ.
struct Op {
  uint32_t word;
  uint32_t flags = 0;
  bool operator==(const Op&) const = default;
};

// Owns a dynarec_block and its opcode list in one heap buffer, so a pass can run on a list built
// from literal words without the block builder; the block points into storage_, which lives
// exactly as long as this object.
class TestBlock {
 public:
  // The buffer holds the list header followed by its ops, counted in 8-byte units; the division
  // truncates, so the +1 covers the remainder: 44 bytes gives 5 + 1 = 6 units, 48 bytes.
  TestBlock(uint32_t pc, const std::vector<Op>& ops)
      : storage_(new uint64_t[(sizeof(dynarec_opcode_list) + ops.size() * sizeof(dynarec_opcode)) / 8 + 1]) {
    auto* list = reinterpret_cast<dynarec_opcode_list*>(storage_.get());
    // Both counts are the input length narrowed to 16 bits, so a list must stay under 65536
    // entries; the list starts full.
    list->nb_ops = list->capacity = static_cast<uint16_t>(ops.size());
    // Op i gets the address of its word, pc + 4 * i: with three ops at pc P the last sits at P +
    // 8.
    for (size_t i = 0; i < ops.size(); ++i)
      list->ops()[i] = {ops[i].word, ops[i].flags, pc + 4 * static_cast<uint32_t>(i)};
    // Zeroing first leaves every block field not set below at zero, such as the block flags some
    // tests read after a pass.
    std::memset(&block_, 0, sizeof block_);
    block_.opcode_list = list;
    block_.pc = pc;
    block_.nb_ops = list->nb_ops;
  }
  TestBlock(uint32_t pc, const std::vector<uint32_t>& words) : TestBlock(pc, toOps(words)) {}

  // Points into this object, so it is valid only while the TestBlock lives and has not been moved.
  dynarec_block* get() { return &block_; }
  dynarec_opcode* ops() { return block_.opcode_list->ops(); }
  // Read from the list rather than the block, so it follows the count the pass leaves in the list.
  unsigned size() const { return block_.opcode_list->nb_ops; }
  // Snapshot of words and flags without pcs, so case tables compare content and order only; pcs
  // are checked through ops().
  std::vector<Op> list() {
    std::vector<Op> out;
    for (unsigned i = 0; i < size(); ++i) out.push_back({ops()[i].opcode, ops()[i].flags});
    return out;
  }
  std::vector<uint32_t> words() {
    std::vector<uint32_t> out;
    for (unsigned i = 0; i < size(); ++i) out.push_back(ops()[i].opcode);
    return out;
  }

 private:
  static std::vector<Op> toOps(const std::vector<uint32_t>& words) {
    std::vector<Op> ops;
    for (uint32_t w : words) ops.push_back({w});
    return ops;
  }
  std::unique_ptr<uint64_t[]> storage_;
  dynarec_block block_;
};

namespace enc {
// Register-format encoders on r(...), with the MIPS SPECIAL function code first, then rs, rt, rd
// and, for immediate shifts, the amount; these shifts leave rs at zero and shift rt.
constexpr uint32_t sll(uint32_t rd, uint32_t rt, uint32_t sa) { return r(0x00, 0, rt, rd, sa); }
constexpr uint32_t srl(uint32_t rd, uint32_t rt, uint32_t sa) { return r(0x02, 0, rt, rd, sa); }
constexpr uint32_t sra(uint32_t rd, uint32_t rt, uint32_t sa) { return r(0x03, 0, rt, rd, sa); }
// Variable shifts take the amount register in rs; parameters follow assembler order rd, rt, rs.
constexpr uint32_t sllv(uint32_t rd, uint32_t rt, uint32_t rs) { return r(0x04, rs, rt, rd); }
constexpr uint32_t srlv(uint32_t rd, uint32_t rt, uint32_t rs) { return r(0x06, rs, rt, rd); }
constexpr uint32_t srav(uint32_t rd, uint32_t rt, uint32_t rs) { return r(0x07, rs, rt, rd); }
constexpr uint32_t jalr(uint32_t rd, uint32_t rs) { return r(0x09, rs, 0, rd); }
constexpr uint32_t mfhi(uint32_t rd) { return r(0x10, 0, 0, rd); }
constexpr uint32_t mthi(uint32_t rs) { return r(0x11, rs, 0, 0); }
constexpr uint32_t mflo(uint32_t rd) { return r(0x12, 0, 0, rd); }
constexpr uint32_t mtlo(uint32_t rs) { return r(0x13, rs, 0, 0); }
constexpr uint32_t mult(uint32_t rs, uint32_t rt) { return r(0x18, rs, rt, 0); }
constexpr uint32_t multu(uint32_t rs, uint32_t rt) { return r(0x19, rs, rt, 0); }
// div_, and below and_, or_ and xor_, carry an underscore because div is a C library function and
// and, or, xor are C++ alternative tokens.
constexpr uint32_t div_(uint32_t rs, uint32_t rt) { return r(0x1A, rs, rt, 0); }
constexpr uint32_t divu(uint32_t rs, uint32_t rt) { return r(0x1B, rs, rt, 0); }
constexpr uint32_t add(uint32_t rd, uint32_t rs, uint32_t rt) { return r(0x20, rs, rt, rd); }
constexpr uint32_t sub(uint32_t rd, uint32_t rs, uint32_t rt) { return r(0x22, rs, rt, rd); }
constexpr uint32_t subu(uint32_t rd, uint32_t rs, uint32_t rt) { return r(0x23, rs, rt, rd); }
constexpr uint32_t and_(uint32_t rd, uint32_t rs, uint32_t rt) { return r(0x24, rs, rt, rd); }
constexpr uint32_t or_(uint32_t rd, uint32_t rs, uint32_t rt) { return r(0x25, rs, rt, rd); }
constexpr uint32_t xor_(uint32_t rd, uint32_t rs, uint32_t rt) { return r(0x26, rs, rt, rd); }
constexpr uint32_t nor(uint32_t rd, uint32_t rs, uint32_t rt) { return r(0x27, rs, rt, rd); }
constexpr uint32_t slt(uint32_t rd, uint32_t rs, uint32_t rt) { return r(0x2A, rs, rt, rd); }
constexpr uint32_t sltu(uint32_t rd, uint32_t rs, uint32_t rt) { return r(0x2B, rs, rt, rd); }
// Immediate-format encoders on i(...): opcode, rs, rt, immediate. Opcodes whose immediate the CPU
// sign-extends take a signed value cast to uint32_t; andi and xori, which zero-extend, take it
// unsigned.
constexpr uint32_t addi(uint32_t rt, uint32_t rs, int32_t imm) { return i(0x08, rs, rt, static_cast<uint32_t>(imm)); }
constexpr uint32_t slti(uint32_t rt, uint32_t rs, int32_t imm) { return i(0x0A, rs, rt, static_cast<uint32_t>(imm)); }
constexpr uint32_t sltiu(uint32_t rt, uint32_t rs, int32_t imm) { return i(0x0B, rs, rt, static_cast<uint32_t>(imm)); }
constexpr uint32_t andi(uint32_t rt, uint32_t rs, uint32_t imm) { return i(0x0C, rs, rt, imm); }
constexpr uint32_t xori(uint32_t rt, uint32_t rs, uint32_t imm) { return i(0x0E, rs, rt, imm); }
// Loads and stores take (rt, offset, base) in the order of the assembler's rt, offset(base); the
// base goes in rs.
constexpr uint32_t lb(uint32_t rt, int32_t off, uint32_t base) { return i(0x20, base, rt, static_cast<uint32_t>(off)); }
constexpr uint32_t lh(uint32_t rt, int32_t off, uint32_t base) { return i(0x21, base, rt, static_cast<uint32_t>(off)); }
constexpr uint32_t lwl(uint32_t rt, int32_t off, uint32_t base) { return i(0x22, base, rt, static_cast<uint32_t>(off)); }
constexpr uint32_t lbu(uint32_t rt, int32_t off, uint32_t base) { return i(0x24, base, rt, static_cast<uint32_t>(off)); }
constexpr uint32_t lhu(uint32_t rt, int32_t off, uint32_t base) { return i(0x25, base, rt, static_cast<uint32_t>(off)); }
constexpr uint32_t lwr(uint32_t rt, int32_t off, uint32_t base) { return i(0x26, base, rt, static_cast<uint32_t>(off)); }
constexpr uint32_t swl(uint32_t rt, int32_t off, uint32_t base) { return i(0x2A, base, rt, static_cast<uint32_t>(off)); }
constexpr uint32_t swr(uint32_t rt, int32_t off, uint32_t base) { return i(0x2E, base, rt, static_cast<uint32_t>(off)); }
// Branch offsets count words from the delay slot: a branch at index 0 with offset 2 targets index
// 3.
constexpr uint32_t blez(uint32_t rs, int32_t off) { return i(0x06, rs, 0, static_cast<uint32_t>(off)); }
constexpr uint32_t bgtz(uint32_t rs, int32_t off) { return i(0x07, rs, 0, static_cast<uint32_t>(off)); }
constexpr uint32_t regimm(uint32_t rt, uint32_t rs, int32_t off) { return i(0x01, rs, rt, static_cast<uint32_t>(off)); }
constexpr uint32_t bltz(uint32_t rs, int32_t off) { return regimm(0x00, rs, off); }
constexpr uint32_t bgez(uint32_t rs, int32_t off) { return regimm(0x01, rs, off); }
constexpr uint32_t bltzal(uint32_t rs, int32_t off) { return regimm(0x10, rs, off); }
constexpr uint32_t bgezal(uint32_t rs, int32_t off) { return regimm(0x11, rs, off); }
// Meta opcodes of the optimizer.
constexpr uint32_t mov(uint32_t rd, uint32_t rs) { return dynarec_meta_word(OP_META_MOV, rs, rd); }
constexpr uint32_t extc(uint32_t rd, uint32_t rs) { return dynarec_meta_word(OP_META_EXTC, rs, rd); }
constexpr uint32_t exts(uint32_t rd, uint32_t rs) { return dynarec_meta_word(OP_META_EXTS, rs, rd); }
constexpr uint32_t com(uint32_t rd, uint32_t rs) { return dynarec_meta_word(OP_META_COM, rs, rd); }
// Built by hand: the meta opcode fills the top six bits, rs bits 21 to 25 and the shift the low
// bits, so mult2(a0, 3) is what a multiply of a0 by a known 8 becomes in the tests.
constexpr uint32_t mult2(uint32_t rs, uint32_t shift) { return (uint32_t{OP_META_MULT2} << 26) | (rs << 21) | shift; }
constexpr uint32_t multu2(uint32_t rs, uint32_t shift) { return (uint32_t{OP_META_MULTU2} << 26) | (rs << 21) | shift; }
constexpr uint32_t lwu(uint32_t rt, int32_t off, uint32_t base) { return i(OP_META_LWU, base, rt, static_cast<uint32_t>(off)); }
constexpr uint32_t swu(uint32_t rt, int32_t off, uint32_t base) { return i(OP_META_SWU, base, rt, static_cast<uint32_t>(off)); }
}  // namespace enc

enum : unsigned { t4 = 12, t5 = 13, t6 = 14, t7 = 15, s2 = 18, s3 = 19, t8 = 24, t9 = 25 };

}  // namespace dyntest

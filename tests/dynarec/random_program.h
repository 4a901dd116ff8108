// Random guest programs for differential tests: straight-line or forward-
// branching code over ALU ops, loads and stores at three memory bases, with
// the idioms the optimizer rewrites, and a random start state.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/dynarec/opcode_list.h"

namespace dyntest::random_program {

using namespace enc;
inline constexpr unsigned k0 = 26;
inline constexpr unsigned kCodeBase = 21;  // s5: holds kCode, never written
constexpr uint32_t kExit = 0x80020000u;
constexpr uint32_t kData = 0x80100000u;  // s0; s2 reaches the same RAM through KUSEG
constexpr uint32_t kDataBytes = 0x800;
constexpr uint32_t kScratch = 0x1F800000u;  // s1
constexpr uint32_t kScratchBytes = 0x400;

// Registers the generator writes; s0 to s3 hold memory bases (s3 through LUI only).
constexpr unsigned kFree[] = {at, v0, v1, a0, a1, a2, a3, t0, t1, t2, t3, t4, t5, t6, t7, t8, t9, ra};
constexpr unsigned kBases[] = {s0, s1, s2};

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // With `jumps`, forward JAL, JR and JALR join the branches and loads may
  // meet their readers (load-delay hazards are left in). With `hazards`, only
  // the hazards the recompiler models are left in, for a judge that runs the
  // R3000's own rules (ReferenceCpu).
  std::vector<uint32_t> program(bool branching, bool jumps = false, bool hazards = false) {
    code_.clear();
    const unsigned length = 20 + pick(40);
    while (code_.size() < length) {
      if (jumps && pick(8) == 0) jump();
      else if (branching && pick(6) == 0) branch();
      else step();
    }
    code_.push_back(j(kExit));
    code_.push_back(alu());
    if (jumps) {
      // Jumps that overshoot the end land on a way out.
      for (int k = 0; k < 8; ++k) {
        code_.push_back(j(kExit));
        code_.push_back(nop());
      }
    }
    if (hazards || !jumps) fixLoadHazards(hazards);
    return code_;
  }

 private:
  unsigned pick(unsigned n) { return static_cast<unsigned>(rng_() % n); }
  unsigned anyReg() { return pick(8) == 0 ? 0u : kFree[pick(std::size(kFree))]; }
  unsigned readReg() { return pick(10) == 0 ? kBases[pick(3)] : anyReg(); }
  unsigned dest() { return pick(16) == 0 ? 0u : kFree[pick(std::size(kFree))]; }
  unsigned base() { return kBases[pick(3)]; }
  uint32_t imm() {
    switch (pick(6)) {
      case 0: return pick(16);
      case 1: return 0x10000 - pick(16);
      case 2: return 1u << pick(16);
      case 3: return 0;
      default: return static_cast<uint32_t>(rng_()) & 0xFFFF;
    }
  }
  int32_t offset(uint32_t align) {
    const uint32_t span = 0x400 - 4;  // fits the scratchpad too
    return static_cast<int32_t>((pick(span) / align) * align);
  }

  uint32_t alu() {
    const unsigned d = dest(), s = readReg(), t = readReg();
    switch (pick(32)) {
      case 0: return sll(d, t, pick(32));
      case 1: return srl(d, t, pick(32));
      case 2: return sra(d, t, pick(32));
      case 3: return sllv(d, t, s);
      case 4: return srlv(d, t, s);
      case 5: return srav(d, t, s);
      case 6: return mfhi(d);
      case 7: return mthi(s);
      case 8: return mflo(d);
      case 9: return mtlo(s);
      case 10: return mult(s, t);
      case 11: return multu(s, t);
      case 12: return div_(s, t);
      case 13: return divu(s, t);
      case 14: return add(d, s, t);
      case 15: return addu(d, s, t);
      case 16: return sub(d, s, t);
      case 17: return subu(d, s, t);
      case 18: return and_(d, s, t);
      case 19: return or_(d, s, t);
      case 20: return xor_(d, s, t);
      case 21: return nor(d, s, t);
      case 22: return slt(d, s, t);
      case 23: return sltu(d, s, t);
      case 24: return addi(d, s, static_cast<int16_t>(imm()));
      case 25: return addiu(d, s, static_cast<int16_t>(imm()));
      case 26: return slti(d, s, static_cast<int16_t>(imm()));
      case 27: return sltiu(d, s, static_cast<int16_t>(imm()));
      case 28: return andi(d, s, imm());
      case 29: return ori(d, s, imm());
      case 30: return xori(d, s, imm());
      default: return lui(d, imm());
    }
  }

  uint32_t load() {
    const unsigned d = dest(), b = base();
    switch (pick(7)) {
      case 0: return lb(d, offset(1), b);
      case 1: return lbu(d, offset(1), b);
      case 2: return lh(d, offset(2), b);
      case 3: return lhu(d, offset(2), b);
      case 4: return lwl(d, offset(1), b);
      case 5: return lwr(d, offset(1), b);
      default: return lw(d, offset(4), b);
    }
  }

  uint32_t store() {
    const unsigned t = readReg(), b = base();
    switch (pick(5)) {
      case 0: return sb(t, offset(1), b);
      case 1: return sh(t, offset(2), b);
      case 2: return swl(t, offset(1), b);
      case 3: return swr(t, offset(1), b);
      default: return sw(t, offset(4), b);
    }
  }

  void emit(uint32_t w) { code_.push_back(w); }

  // One instruction or one of the idioms the passes look for.
  void step() {
    const unsigned a = kFree[pick(std::size(kFree))], b = kFree[pick(std::size(kFree))];
    const unsigned c = kFree[pick(std::size(kFree))];
    switch (pick(20)) {
      case 0: {  // sign extension, sometimes of a loaded value
        const uint32_t amount = pick(2) ? 16 : 24;
        if (pick(2)) {
          emit(amount == 16 ? lhu(b, offset(2), base()) : lbu(b, offset(1), base()));
          if (pick(2)) emit(addiu(c, c, 1));
        }
        emit(sll(a, pick(2) ? a : b, amount));
        if (pick(2)) emit(alu());
        const unsigned extended = pick(2) ? a : c;
        emit(sra(extended, a, amount));
        if (pick(2)) emit(andi(b, extended, 0xFFFF));
        if (pick(2)) emit(addiu(a, zero, 1));
        break;
      }
      case 1:  // constant halves
        emit(lui(a, imm()));
        emit(pick(2) ? ori(a, a, imm()) : addiu(a, a, static_cast<int16_t>(imm())));
        break;
      case 2: {  // a constant address in s3, used and then replaced by another
        static constexpr uint32_t kUpper[] = {0x8010, 0xA010, 0x0010, 0x1F80};
        emit(lui(s3, kUpper[pick(4)]));
        emit(lw(b, offset(4), s3));
        if (pick(2)) emit(lhu(c, offset(2), s3));
        if (pick(2)) emit(lui(s3, kUpper[pick(4)]));
        break;
      }
      case 3:  // multiply by a power of two
        emit(addiu(a, zero, static_cast<int16_t>(1u << pick(15))));
        if (pick(3) == 0) emit(lui(a, 0x8000));
        emit(pick(2) ? mult(b, a) : multu(a, b));
        emit(pick(2) ? mflo(c) : mfhi(c));
        break;
      case 4: {  // unaligned word, sometimes with an access or a new base in between
        static constexpr uint32_t kUpper[] = {0x8010, 0xA010, 0x0010, 0x1F80};
        const unsigned base_reg = pick(2) ? base() : s3;
        const int32_t off = offset(1);
        const bool load_pair = pick(2);
        emit(load_pair ? lwl(a, off + 3, base_reg) : swl(a, off + 3, base_reg));
        switch (pick(4)) {
          case 0: emit(store()); break;
          case 1: emit(lui(s3, kUpper[pick(4)])); break;
          default: break;
        }
        emit(load_pair ? lwr(a, off, base_reg) : swr(a, off, base_reg));
        break;
      }
      case 5:  // a known shift amount or zero
        emit(addiu(a, zero, static_cast<int16_t>(pick(40))));
        emit(pick(2) ? sllv(b, c, a) : srav(b, c, a));
        break;
      case 6:  // LUI r, 0 and its reader
        emit(lui(a, 0));
        emit(pick(2) ? addiu(a, a, 5) : addu(b, a, c));
        break;
      case 7:
      case 8:
      case 9: emit(load()); break;
      case 10:
      case 11: emit(store()); break;
      case 12:  // rematerialise a base: a known value again
        emit(pick(2) ? lui(s0, kData >> 16) : lui(s1, kScratch >> 16));
        break;
      default: emit(alu()); break;
    }
  }

  // k0 holds the target of register jumps, set in one instruction from s5:
  // kExit at the start and again in every such jump's delay slot, so a
  // branch over the set-up never loops.
  void jump() {
    const uint32_t target = kCode + 4 * static_cast<uint32_t>(code_.size() + 3 + pick(6));
    if (pick(3) == 0) {
      emit(jal(target));
      emit(pick(3) == 0 ? load() : (pick(3) == 0 ? store() : alu()));
      return;
    }
    emit(ori(k0, kCodeBase, target & 0xFFFF));
    emit(pick(2) ? jr(k0) : jalr(pick(2) ? unsigned{ra} : unsigned{t8}, k0));
    emit(lui(k0, kExit >> 16));
  }

  void branch() {
    const unsigned s = readReg(), t = readReg();
    // Sometimes the compared register is known, so the branch settles.
    if (pick(3) == 0) emit(addiu(s == 0 || s >= s0 ? t1 : s, zero, static_cast<int16_t>(imm())));
    const int32_t off = 1 + static_cast<int32_t>(pick(6));
    uint32_t w;
    switch (pick(9)) {
      case 0: w = beq(s, t, off); break;
      case 1: w = bne(s, t, off); break;
      case 2: w = blez(s, off); break;
      case 3: w = bgtz(s, off); break;
      case 4: w = bltz(s, off); break;
      case 5: w = bgez(s, off); break;
      case 6: w = bltzal(s, off); break;
      case 7: w = bgezal(s, off); break;
      default: w = beq(s, s, off); break;
    }
    emit(w);
    emit(pick(4) == 0 ? load() : (pick(4) == 0 ? store() : alu()));
  }

  // Without `modelled`, the value of a load is never read by the next
  // instruction, nor by the instruction at a taken branch's target when the
  // load is in its delay slot. With it, those stay, and only the hazards the
  // recompiler leaves unmodelled go: a load reading the register after a
  // conditional branch's delay-slot load; a load,
  // or an LWL or LWR of the same register, right after a load; a reader of an
  // LWL or LWR; and a load read next while it reads a waiting load itself.
  void fixLoadHazards(bool modelled = false) {
    auto in_slot = [&](size_t k) { return k > 0 && has_delay_slot(code_[k - 1]); };
    auto target_of = [&](size_t k) -> size_t {  // of the branch before k, or none
      const uint32_t b = code_[k - 1];
      if (op_primary(b) == OP_J || op_primary(b) == OP_JAL)
        return ((b & 0x03FFFFFFu) * 4 - (kCode & 0x0FFFFFFFu)) / 4;
      if (op_primary(b) == OP_SPECIAL) return code_.size();  // JR, JALR: through k0, past every hazard check
      return k + static_cast<int16_t>(op_imm(b));
    };
    bool waiting = false;  // the load before k is left with a hazard on k
    for (size_t k = 0; k + 1 < code_.size(); ++k) {
      const uint32_t w = code_[k];
      const bool was_waiting = waiting;
      waiting = false;
      if (!opcode_is_load(w) || op_rt(w) == 0) continue;
      const unsigned rt = op_rt(w);
      const uint32_t next = code_[k + 1];
      const bool lwl_lwr = op_primary(w) == OP_LWL || op_primary(w) == OP_LWR;
      const bool next_unaligned = op_primary(next) == OP_LWL || op_primary(next) == OP_LWR;
      bool hazard = false, kept = false;
      if (opcode_reads_register(next, rt) && (modelled || !next_unaligned)) {
        hazard = true;
        kept = modelled && !lwl_lwr && !next_unaligned &&
               !(in_slot(k) && is_conditional(code_[k - 1]) && opcode_is_load(next)) &&
               !(was_waiting && opcode_is_load(w));
      }
      if (modelled && opcode_is_load(next) && op_rt(next) == rt) hazard = true;  // kept stays false
      if (in_slot(k)) {
        const size_t target = target_of(k);
        if (target < code_.size() && opcode_reads_register(code_[target], rt)) {
          if (!hazard) kept = true;
          hazard = true;
        }
      }
      if (!hazard) continue;
      if (modelled && kept) {
        waiting = opcode_reads_register(next, rt);
        continue;
      }
      code_[k] = ori(rt, zero, 0x55);
    }
  }

  static bool is_conditional(uint32_t w) {
    const uint32_t p = op_primary(w);
    return p == OP_REGIMM || (p >= OP_BEQ && p <= OP_BGTZ);
  }

  std::mt19937 rng_;
  std::vector<uint32_t> code_;
};

struct Outcome {
  std::array<uint32_t, 34> gpr{};
  std::vector<uint8_t> data, scratch;
  uint32_t pc = 0, cycle = 0, exit_flags = 0;
  uint64_t ops = 0;
  std::string trace;
  bool operator==(const Outcome& o) const {
    return gpr == o.gpr && data == o.data && scratch == o.scratch && pc == o.pc && cycle == o.cycle &&
           exit_flags == o.exit_flags && ops == o.ops;
  }
};

// The fields in which two outcomes differ, one line each.
inline std::string differences(const Outcome& a, const Outcome& b) {
  std::string s;
  for (unsigned r = 0; r < 34; ++r)
    if (a.gpr[r] != b.gpr[r]) s += fmt::format("r{}: {:08x} / {:08x}\n", r, a.gpr[r], b.gpr[r]);
  for (size_t k = 0; k < a.data.size(); ++k)
    if (a.data[k] != b.data[k]) s += fmt::format("data +{:x}: {:02x} / {:02x}\n", k, a.data[k], b.data[k]);
  for (size_t k = 0; k < a.scratch.size(); ++k)
    if (a.scratch[k] != b.scratch[k])
      s += fmt::format("scratch +{:x}: {:02x} / {:02x}\n", k, a.scratch[k], b.scratch[k]);
  if (a.pc != b.pc) s += fmt::format("pc {:08x} / {:08x}\n", a.pc, b.pc);
  if (a.cycle != b.cycle) s += fmt::format("cycle {} / {}\n", a.cycle, b.cycle);
  if (a.ops != b.ops) s += fmt::format("instructions {} / {}\n", a.ops, b.ops);
  if (a.exit_flags != b.exit_flags) s += fmt::format("exit {:x} / {:x}\n", a.exit_flags, b.exit_flags);
  return s;
}

struct Start {
  std::array<uint32_t, 32> gpr{};
  uint32_t lo = 0, hi = 0;
  std::vector<uint8_t> data, scratch;
};

inline Start randomStart(uint32_t seed) {
  std::mt19937 rng(seed);
  Start s;
  for (unsigned r : kFree) {
    switch (rng() % 5) {
      case 0: s.gpr[r] = rng() % 8; break;
      case 1: s.gpr[r] = static_cast<uint32_t>(-static_cast<int32_t>(rng() % 8)); break;
      case 2: s.gpr[r] = 1u << (rng() % 32); break;
      default: s.gpr[r] = static_cast<uint32_t>(rng()); break;
    }
  }
  s.gpr[s0] = kData;
  s.gpr[s1] = kScratch;
  s.gpr[s2] = kData & 0x1FFFFFFFu;
  s.gpr[s3] = kData;
  s.gpr[k0] = kExit;  // see Generator::jump
  s.gpr[kCodeBase] = kCode;
  s.lo = static_cast<uint32_t>(rng());
  s.hi = static_cast<uint32_t>(rng());
  s.data.resize(kDataBytes);
  s.scratch.resize(kScratchBytes);
  for (auto& b : s.data) b = static_cast<uint8_t>(rng());
  for (auto& b : s.scratch) b = static_cast<uint8_t>(rng());
  return s;
}

}  // namespace dyntest::random_program

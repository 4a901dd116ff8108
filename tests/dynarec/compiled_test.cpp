// Compiled guest code against the interpreter: every opcode over tables of
// operands, random blocks with branches, loads and stores, and the guest
// programs, run once through the emitted dispatcher and blocks and once
// through the interpreter, must leave the same registers, memory, pc,
// instruction count and cycles.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/dynarec/opcode_list.h"
#include "tests/dynarec/random_program.h"
#include "tests/dynarec/reference_cpu.h"

#if TVL_HAVE_JIT

namespace dyntest {
namespace {

using namespace enc;
using namespace random_program;

uint64_t stat(dynarec_state* st, unsigned i) { return dynarec_get_execution_stats(st)->counters[i]; }

uint64_t instructions(dynarec_state* st) {
  return stat(st, DYNAREC_STAT_EXECUTED_OPS) + stat(st, DYNAREC_STAT_FALLBACK_OPS);
}

void load(Machine& m, const std::vector<uint32_t>& code, const Start& start) {
  dynarec_state* st = m.state();
  m.writeCode(kCode, code);
  // Branches that overshoot the end land on a way out, not on an older program.
  std::vector<uint32_t> pad;
  for (int k = 0; k < 8; ++k) pad.insert(pad.end(), {j(kExit), nop()});
  m.writeCode(kCode + 4 * static_cast<uint32_t>(code.size()), pad);
  m.writeCode(kExit, {syscall(), nop()});
  // Host-side writes: the blocks of the previous program must go.
  dynarec_invalidate(st, kCode, 4 * static_cast<uint32_t>(code.size() + pad.size()));
  dynarec_invalidate(st, kExit, 8);
  for (unsigned r = 0; r < 32; ++r) m.gpr(r) = start.gpr[r];
  m.gpr(DYNAREC_REG_LO) = start.lo;
  m.gpr(DYNAREC_REG_HI) = start.hi;
  std::memcpy(m.ram() + (kData & 0x1FFFFF), start.data.data(), start.data.size());
  std::memcpy(dynarec_get_map(st, kScratch & 0x1FFFFFFF).host, start.scratch.data(), start.scratch.size());
}

// Runs from kCode until the SYSCALL at kExit (or any other stop).
Outcome runOnce(Machine& m, const std::vector<uint32_t>& code, const Start& start, bool compiled) {
  dynarec_state* st = m.state();
  load(m, code, start);
  dynarec_reset_cycle_count(st, 0);
  dynarec_reset_execution_stats(st);
  Outcome out;
  out.pc = compiled ? dynarec_execute(st, kCode, 0x40000000) : dynarec_run_interpreter(st, kCode, 0x40000000);
  for (unsigned r = 0; r < 34; ++r) out.gpr[r] = m.gpr(r);
  out.data.assign(m.ram() + (kData & 0x1FFFFF), m.ram() + (kData & 0x1FFFFF) + kDataBytes);
  const uint8_t* scratch = dynarec_get_map(st, kScratch & 0x1FFFFFFF).host;
  out.scratch.assign(scratch, scratch + kScratchBytes);
  out.cycle = dynarec_current_cycle_count(st);
  out.exit_flags = dynarec_exit_flags(st);
  out.ops = instructions(st);
  return out;
}

std::string disassembly(const std::vector<uint32_t>& code) {
  std::string s;
  for (size_t k = 0; k < code.size(); ++k) s += fmt::format("  {:08x} {:08x}\n", kCode + 4 * k, code[k]);
  return s;
}

struct MachineKind {
  const char* name;
  bool typed;     // RAM, scratchpad and I/O through callbacks
  bool boundary;  // block-boundary callback installed
  bool inlined = false;  // RAM and scratchpad inline in compiled code, writers stamped
  uint32_t hooks = 0;    // live hooks: the callback paths, or the place tests that find nothing
};

constexpr MachineKind kKinds[] = {{"plain", false, true},
                                  {"typed", true, true},
                                  {"no_boundary", false, false},
                                  {"inline", true, true, true},
                                  {"inline_hooked", true, true, true, DYNAREC_HOOK_STORES | DYNAREC_HOOK_LOADS},
                                  {"inline_places", true, true, true, DYNAREC_HOOK_PLACES}};

// A machine of a kind; inline machines stamp writer 5.
struct KindMachine {
  explicit KindMachine(const MachineKind& kind) : m(kind.typed, kind.boundary) {
    if (!kind.inlined) return;
    m.enableInline(owners.data());
    m.live().hooks = kind.hooks;
    m.live().writer_id = 5;
  }
  std::vector<uint32_t> owners = std::vector<uint32_t>(0x80000);
  Machine m;
};

// Compiled and interpreted runs of one program on two machines of a kind.
void expectSame(Machine& compiled, Machine& interpreted, const std::vector<uint32_t>& code, const Start& start,
                const std::string& what) {
  const Outcome c = runOnce(compiled, code, start, true);
  const Outcome i = runOnce(interpreted, code, start, false);
  ASSERT_TRUE(c == i) << what << "\ncompiled / interpreted:\n" << differences(c, i) << disassembly(code);
  ASSERT_EQ(i.exit_flags, DYNAREC_EXIT_SYSCALL) << what << disassembly(code);
  ASSERT_EQ(i.pc, kExit) << what;
}

// ---- Random blocks ---------------------------------------------------------------

class RandomBlocks : public ::testing::TestWithParam<MachineKind> {};

TEST_P(RandomBlocks, CompiledAndInterpretedAgree) {
  const MachineKind kind = GetParam();
  KindMachine compiled_machine(kind), interpreted_machine(kind);
  Machine &compiled = compiled_machine.m, &interpreted = interpreted_machine.m;
  for (uint32_t seed = 1; seed <= 1500; ++seed) {
    const bool branching = seed % 3 != 0;
    Generator gen(seed * 104729u + 17);
    const std::vector<uint32_t> code = gen.program(branching, seed % 2 == 0);
    expectSame(compiled, interpreted, code, randomStart(seed), fmt::format("seed {}", seed));
  }
  EXPECT_GT(stat(compiled.state(), DYNAREC_STAT_TRANSLATED_BLOCKS), 0u);
}

// Programs with the load-delay hazards the recompiler models, judged by the
// R3000's own rules: compiled and interpreted alike.
TEST_P(RandomBlocks, LoadHazardsFollowTheR3000) {
  const MachineKind kind = GetParam();
  KindMachine compiled_machine(kind), interpreted_machine(kind);
  Machine &compiled = compiled_machine.m, &interpreted = interpreted_machine.m;
  for (uint32_t seed = 1; seed <= 1000; ++seed) {
    Generator gen(seed * 15485863u + 3);
    const std::vector<uint32_t> code = gen.program(seed % 3 != 0, seed % 2 == 0, true);
    // The model runs the program as loaded, with the way out after its end.
    std::vector<uint32_t> padded = code;
    for (int k = 0; k < 8; ++k) padded.insert(padded.end(), {j(kExit), nop()});
    const Outcome reference = ReferenceCpu::run(padded, randomStart(seed));
    ASSERT_EQ(reference.exit_flags, DYNAREC_EXIT_SYSCALL) << "seed " << seed << disassembly(code);
    for (bool jit : {true, false}) {
      const Outcome run = runOnce(jit ? compiled : interpreted, code, randomStart(seed), jit);
      const std::string diff = differencesFromReference(run, reference);
      ASSERT_TRUE(diff.empty()) << "seed " << seed << (jit ? " compiled" : " interpreted") << "\n"
                                << diff << disassembly(code);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Compiled, RandomBlocks, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Every opcode over operand tables ---------------------------------------------

constexpr uint32_t kOperands[] = {0,          1,          2,          31,         32,         33,
                                  0x7FFF,     0x8000,     0xFFFF,     0x12345678, 0x7FFFFFFF, 0x80000000,
                                  0x80000001, 0xFFFF8000, 0xFFFFFFFE, 0xFFFFFFFF};
constexpr uint32_t kImmediates[] = {0, 1, 0x7F, 0xFF, 0x7FFF, 0x8000, 0x8001, 0xFFFF, 0x1234};
constexpr uint32_t kOperandTable = kData + 0x700;  // operands read through loads

void setReg(std::vector<uint32_t>& code, unsigned r, uint32_t v) {
  code.push_back(lui(r, v >> 16));
  code.push_back(ori(r, r, v & 0xFFFF));
}

// A register operation over every operand pair, operands either constant
// (visible to constant propagation) or loaded (unknown to it); each result
// and LO/HI are stored in the data area.
std::vector<uint32_t> pairProgram(uint32_t (*make)(unsigned a, unsigned b), bool lo_hi, bool loaded,
                                  size_t first, size_t count) {
  std::vector<uint32_t> code;
  int32_t slot = 0;
  for (size_t x = first; x < first + count && x < std::size(kOperands); ++x) {
    for (size_t y = 0; y < std::size(kOperands); ++y) {
      if (loaded) {
        code.push_back(lw(t0, static_cast<int32_t>(0x700 + 4 * x), s0));
        code.push_back(lw(t1, static_cast<int32_t>(0x700 + 4 * y), s0));
        code.push_back(nop());
      } else {
        setReg(code, t0, kOperands[x]);
        setReg(code, t1, kOperands[y]);
      }
      code.push_back(make(t0, t1));
      if (lo_hi) {
        code.push_back(mflo(t3));
        code.push_back(mfhi(t2));
        code.push_back(sw(t3, slot, s0));
        slot += 4;
      }
      code.push_back(sw(t2, slot, s0));
      slot += 4;
    }
  }
  code.push_back(j(kExit));
  code.push_back(nop());
  return code;
}

struct PairOp {
  const char* name;
  uint32_t (*make)(unsigned a, unsigned b);
  bool lo_hi;
};

const PairOp kPairOps[] = {
    {"SLLV", [](unsigned a, unsigned b) { return sllv(t2, a, b); }, false},
    {"SRLV", [](unsigned a, unsigned b) { return srlv(t2, a, b); }, false},
    {"SRAV", [](unsigned a, unsigned b) { return srav(t2, a, b); }, false},
    {"ADD", [](unsigned a, unsigned b) { return add(t2, a, b); }, false},
    {"ADDU", [](unsigned a, unsigned b) { return addu(t2, a, b); }, false},
    {"SUB", [](unsigned a, unsigned b) { return sub(t2, a, b); }, false},
    {"SUBU", [](unsigned a, unsigned b) { return subu(t2, a, b); }, false},
    {"AND", [](unsigned a, unsigned b) { return and_(t2, a, b); }, false},
    {"OR", [](unsigned a, unsigned b) { return or_(t2, a, b); }, false},
    {"XOR", [](unsigned a, unsigned b) { return xor_(t2, a, b); }, false},
    {"NOR", [](unsigned a, unsigned b) { return nor(t2, a, b); }, false},
    {"SLT", [](unsigned a, unsigned b) { return slt(t2, a, b); }, false},
    {"SLTU", [](unsigned a, unsigned b) { return sltu(t2, a, b); }, false},
    {"MULT", [](unsigned a, unsigned b) { return mult(a, b); }, true},
    {"MULTU", [](unsigned a, unsigned b) { return multu(a, b); }, true},
    {"DIV", [](unsigned a, unsigned b) { return div_(a, b); }, true},
    {"DIVU", [](unsigned a, unsigned b) { return divu(a, b); }, true},
    {"MTLO/MTHI", [](unsigned a, unsigned b) { return mtlo(a) | 0 * b; }, true},
    {"SLL 0", [](unsigned a, unsigned b) { return sll(t2, a + 0 * b, 0); }, false},
    {"SLL 1", [](unsigned a, unsigned b) { return sll(t2, a + 0 * b, 1); }, false},
    {"SRL 16", [](unsigned a, unsigned b) { return srl(t2, a + 0 * b, 16); }, false},
    {"SRA 31", [](unsigned a, unsigned b) { return sra(t2, a + 0 * b, 31); }, false},
    {"SRL 31", [](unsigned a, unsigned b) { return srl(t2, a + 0 * b, 31); }, false},
    {"SRA 4", [](unsigned a, unsigned b) { return sra(t2, a + 0 * b, 4); }, false},
};

TEST(CompiledOpcodes, RegisterOperationsOverOperandTables) {
  for (const MachineKind& kind : kKinds) {
    Machine compiled(kind.typed, kind.boundary), interpreted(kind.typed, kind.boundary);
    Start start = randomStart(7);
    for (size_t k = 0; k < std::size(kOperands); ++k)
      std::memcpy(start.data.data() + 0x700 + 4 * k, &kOperands[k], 4);
    for (const PairOp& op : kPairOps)
      for (bool loaded : {false, true})
        for (size_t first = 0; first < std::size(kOperands); first += 8)
          expectSame(compiled, interpreted, pairProgram(op.make, op.lo_hi, loaded, first, 8), start,
                     fmt::format("{} {} {}", kind.name, op.name, loaded ? "loaded" : "constant"));
  }
}

TEST(CompiledOpcodes, ImmediateOperationsOverOperandTables) {
  static constexpr uint32_t kImmOps[] = {0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
  Machine compiled, interpreted;
  Start start = randomStart(9);
  for (size_t k = 0; k < std::size(kOperands); ++k) std::memcpy(start.data.data() + 0x700 + 4 * k, &kOperands[k], 4);
  for (uint32_t p : kImmOps) {
    for (bool loaded : {false, true}) {
      std::vector<uint32_t> code;
      int32_t slot = 0;
      for (size_t x = 0; x < std::size(kOperands); ++x) {
        for (uint32_t imm : kImmediates) {
          if (loaded) {
            code.push_back(lw(t0, static_cast<int32_t>(0x700 + 4 * x), s0));
            code.push_back(nop());
          } else {
            setReg(code, t0, kOperands[x]);
          }
          code.push_back(enc::i(p, t0, t2, imm));
          code.push_back(enc::i(p, t0, t0, imm));  // destination = source
          code.push_back(sw(t2, slot, s0));
          code.push_back(sw(t0, slot + 4, s0));
          slot += 8;
          if (slot >= 0x700) slot = 0;
        }
      }
      code.push_back(j(kExit));
      code.push_back(nop());
      expectSame(compiled, interpreted, code, start, fmt::format("primary {:#x} {}", p, loaded ? "loaded" : "constant"));
    }
  }
}

TEST(CompiledOpcodes, DivisionAndShiftEdgeValues) {
  Machine m;
  Start start = randomStart(3);
  std::vector<uint32_t> code;
  auto three = [&](uint32_t a, uint32_t b, uint32_t word, int32_t slot) {
    setReg(code, t0, a);
    setReg(code, t1, b);
    code.push_back(word);
    code.push_back(mflo(t2));
    code.push_back(mfhi(t3));
    code.push_back(sw(t2, slot, s0));
    code.push_back(sw(t3, slot + 4, s0));
  };
  three(0xFFFFFFF6, 0, div_(t0, t1), 0);            // negative by zero
  three(10, 0, div_(t0, t1), 8);                    // positive by zero
  three(10, 0, divu(t0, t1), 16);                   // unsigned by zero
  three(0x80000000, 0xFFFFFFFF, div_(t0, t1), 24);  // the one overflowing quotient
  setReg(code, t0, 0x00000003);
  setReg(code, t1, 33);
  code.push_back(sllv(t2, t0, t1));
  code.push_back(sw(t2, 32, s0));
  code.push_back(j(kExit));
  code.push_back(nop());
  const Outcome o = runOnce(m, code, start, true);
  auto word = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, o.data.data() + at, 4);
    return v;
  };
  EXPECT_EQ(word(0), 1u);
  EXPECT_EQ(word(4), 0xFFFFFFF6u);
  EXPECT_EQ(word(8), 0xFFFFFFFFu);
  EXPECT_EQ(word(12), 10u);
  EXPECT_EQ(word(16), 0xFFFFFFFFu);
  EXPECT_EQ(word(20), 10u);
  EXPECT_EQ(word(24), 0x80000000u);
  EXPECT_EQ(word(28), 0u);
  EXPECT_EQ(word(32), 6u) << "SLLV takes the amount modulo 32";
}

// ---- Exits, counters and control ---------------------------------------------

TEST(CompiledControl, CountsEveryInstructionOnEveryPath) {
  Machine m(false, false);
  dynarec_state* st = m.state();
  // A taken branch, a not-taken branch with a NOP delay slot, and a JR.
  const std::vector<uint32_t> code = {
      addiu(t0, zero, 1),  //
      beq(t0, zero, 3),    // not taken
      nop(),               //
      bne(t0, zero, 2),    // taken over one word
      nop(),               //
      addiu(t1, zero, 5),  // skipped
      lui(t2, kExit >> 16),
      ori(t2, t2, kExit & 0xFFFF),
      jr(t2),
      nop(),
  };
  const Outcome c = runOnce(m, code, randomStart(1), true);
  EXPECT_EQ(c.pc, kExit);
  EXPECT_EQ(c.exit_flags, DYNAREC_EXIT_SYSCALL);
  EXPECT_EQ(c.ops, 10u) << "nine instructions run before the SYSCALL, which counts too";
  EXPECT_EQ(c.cycle, 20u);
  EXPECT_EQ(c.gpr[t1], randomStart(1).gpr[t1]);
  EXPECT_GT(stat(st, DYNAREC_STAT_TRANSLATED_BLOCKS), 0u);
  EXPECT_EQ(stat(st, DYNAREC_STAT_FALLBACK_CALLS), 0u);
}

TEST(CompiledControl, SyscallInADelaySlotAndUnknownOpcodesStopWithTheirFlags) {
  Machine m;
  const Start start = randomStart(2);
  Outcome o = runOnce(m, {addiu(t0, zero, 1), bne(t0, zero, 4), syscall(), nop()}, start, true);
  EXPECT_EQ(o.exit_flags, DYNAREC_EXIT_SYSCALL | DYNAREC_EXIT_DELAY_SLOT);
  EXPECT_EQ(o.pc, kCode + 8);
  EXPECT_EQ(o.ops, 3u);
  o = runOnce(m, {addiu(t0, zero, 1), 0x4C000000u /* COP3 */, nop()}, start, true);
  EXPECT_EQ(o.exit_flags, DYNAREC_EXIT_UNKNOWN_OP);
  EXPECT_EQ(o.pc, kCode + 4);
  EXPECT_EQ(o.ops, 2u);
  EXPECT_EQ(o.cycle, 4u);
  // An unknown opcode in a delay slot stays there and says so.
  for (const uint32_t word : {0x44000000u /* COP1 */, 0xEC000000u /* SWC3 */, 0xC0000000u /* LWC0 */,
                              0xE0000000u /* SWC0 */}) {
    o = runOnce(m, {addiu(t0, zero, 1), nop(), bne(t0, zero, 4), word, nop(), nop()}, start, true);
    EXPECT_EQ(o.exit_flags, DYNAREC_EXIT_UNKNOWN_OP | DYNAREC_EXIT_DELAY_SLOT) << std::hex << word;
    EXPECT_EQ(o.pc, kCode + 12) << std::hex << word;
    // A branch the optimizer would drop (known outcome, or to just past its slot) stays.
    o = runOnce(m, {addiu(t0, zero, 1), bne(t0, zero, 1), word, nop(), nop()}, start, true);
    EXPECT_EQ(o.exit_flags, DYNAREC_EXIT_UNKNOWN_OP | DYNAREC_EXIT_DELAY_SLOT) << std::hex << word;
    EXPECT_EQ(o.pc, kCode + 8) << std::hex << word;
  }
}

TEST(CompiledControl, AnAccessThatMeetsNoRegionEndsTheBlockAtIt) {
  Machine m;
  dynarec_state* st = m.state();
  // The load's address answers on no bus: the block ends at the load, before
  // the BREAK, and the load writes nothing.
  const std::vector<uint32_t> code = {lui(t0, 0x1F00), lw(t1, 0, t0), nop(), brk(), nop()};
  load(m, code, randomStart(4));
  m.gpr(t1) = 0x1234;
  dynarec_reset_cycle_count(st, 0);
  EXPECT_EQ(dynarec_execute(st, kCode, 1000), kCode + 4);
  EXPECT_EQ(dynarec_exit_flags(st), DYNAREC_EXIT_DATA_BUS_ERROR);
  EXPECT_EQ(m.gpr(t1), 0x1234u);
}

// Loads and stores whose address lies in no region (0x00800000, past the RAM
// mirrors), on every kind of machine, compiled and interpreted: the run ends
// at the access with the bus-error flag (and the delay-slot flag for a slot,
// moved ahead of its branch or not), nothing is written, and a delayed load
// waiting for the access lands first. Each program runs once with its base in
// RAM (so compiled accesses learn the inline path) and once unmapped.
TEST(CompiledControl, BusErrorsEndTheRunAtTheAccess) {
  constexpr uint32_t kUnmapped = 0x00800000u;
  struct Case {
    const char* name;
    std::vector<uint32_t> code;
    uint32_t at;     // the access's offset from kCode
    bool slot;
    uint32_t t2;     // t2 afterwards (preset 0x2222)
    uint32_t t3;     // t3 afterwards (preset 0x3333)
  };
  const Case cases[] = {
      {"load", {lw(t1, 0, t0), addiu(t2, zero, 7)}, 0, false, 0x2222, 0x3333},
      {"store", {sw(t1, 0, t0), addiu(t2, zero, 7)}, 0, false, 0x2222, 0x3333},
      {"byte load, offset", {addiu(t2, zero, 5), i(0x20, t0, t3, 0x10) /* lb */, addiu(t2, zero, 7)}, 4, false, 5,
       0x3333},
      {"load in a taken branch's slot", {beq(t1, t1, 2), lw(t3, 0, t0), addiu(t2, zero, 7), addiu(t2, zero, 9)}, 4, true,
       0x2222, 0x3333},
      {"store in a slot the optimizer moves", {bne(t1, zero, 2), sw(t1, 4, t0), addiu(t2, zero, 7), nop()}, 4, true,
       0x2222, 0x3333},
      {"load in a never-taken branch's slot", {bne(zero, zero, 2), lw(t3, 0, t0), addiu(t2, zero, 7)}, 4, true, 0x2222,
       0x3333},
      {"store in the slot of a branch to just past it", {bne(t1, zero, 1), sh(t1, 0, t0), addiu(t2, zero, 7)}, 4, true,
       0x2222, 0x3333},
      // t3 from RAM waits while the store reads the old t3, and lands though the store faults.
      {"delayed load, then the access", {lw(t3, 0, s0), sw(t3, 0, t0), addiu(t2, zero, 7)}, 4, false, 0x2222, 0x5A5A},
  };
  for (const MachineKind& kind : kKinds) {
    for (const bool jit : {true, false}) {
      for (const Case& c : cases) {
        KindMachine km(kind);
        Machine& m = km.m;
        const std::string what = fmt::format("{} ({}, {})", c.name, kind.name, jit ? "compiled" : "interpreted");
        Start start = randomStart(7);
        start.gpr[t1] = 0x1111;
        start.gpr[t2] = 0x2222;
        start.gpr[t3] = 0x3333;
        start.data.assign(start.data.size(), 0);
        start.data[0] = 0x5A;
        start.data[1] = 0x5A;
        start.gpr[t0] = kData + 0x40;  // first in RAM
        Outcome o = runOnce(m, c.code, start, jit);
        ASSERT_EQ(o.exit_flags, DYNAREC_EXIT_SYSCALL) << what;
        start.gpr[t0] = kUnmapped;
        o = runOnce(m, c.code, start, jit);
        const uint32_t flags = DYNAREC_EXIT_DATA_BUS_ERROR | (c.slot ? DYNAREC_EXIT_DELAY_SLOT : 0);
        EXPECT_EQ(o.exit_flags, flags) << what;
        EXPECT_EQ(o.pc, kCode + c.at) << what;
        EXPECT_EQ(o.gpr[t2], c.t2) << what;
        EXPECT_EQ(o.gpr[t3], c.t3) << what;
        EXPECT_EQ(o.gpr[t1], 0x1111u) << what;
      }
    }
  }
}

TEST(CompiledControl, AStatusWriteEndsTheBlockThroughTheBoundaryCallback) {
  Machine m;
  std::vector<uint32_t> seen;
  m.on_boundary = [&](uint32_t pc, uint32_t*) {
    seen.push_back(pc);
    return DYNAREC_BOUNDARY_CONTINUE;
  };
  const std::vector<uint32_t> code = {lui(t0, 0x4000), mtc0(t0, 12), addiu(t1, zero, 9), j(kExit), nop()};
  const Outcome o = runOnce(m, code, randomStart(5), true);
  EXPECT_EQ(o.gpr[t1], 9u);
  EXPECT_EQ(m.regs().cp0[12], 0x40000000u);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], kCode);
  EXPECT_EQ(seen[1], kCode + 8) << "the block after the Status write is entered through the callback";
  EXPECT_EQ(seen[2], kExit);
}

TEST(CompiledControl, IsolatingTheCacheReportsToTheHostLikeTheInterpreter) {
  Machine m;
  const std::vector<uint32_t> code = {lui(t0, 0x0001), mtc0(t0, 12), mtc0(zero, 12), j(kExit), nop()};
  runOnce(m, code, randomStart(6), true);
  ASSERT_EQ(m.enable_ram_calls.size(), 2u);
  EXPECT_FALSE(m.enable_ram_calls[0]);
  EXPECT_TRUE(m.enable_ram_calls[1]);
}

TEST(CompiledControl, ALargeBudgetEndsWithProgress) {
  // More than 2^31 cycles to go: the count is signed 64-bit, so the run
  // starts and ends at the guest's own SYSCALL.
  Machine m(false, false);
  dynarec_state* st = m.state();
  load(m, {addiu(t0, zero, 1000), addiu(t0, t0, -1), bne(t0, zero, -2), nop(), j(kExit), nop()}, randomStart(8));
  dynarec_reset_cycle_count(st, 0);
  const uint32_t pc = dynarec_execute(st, kCode, 0xFFFFFFF0u);
  EXPECT_EQ(pc, kExit);
  EXPECT_EQ(dynarec_exit_flags(st), DYNAREC_EXIT_SYSCALL);
  EXPECT_EQ(m.gpr(t0), 0u);
  EXPECT_EQ(dynarec_current_cycle_count(st), 2u * (1 + 3 * 1000 + 2 + 1));
}

TEST(CompiledControl, ObservedStoresSeeCurrentRegistersAndCycles) {
  Machine m;
  dynarec_state* st = m.state();
  struct Seen {
    uint32_t pc, phase, cycle, t0;
  };
  static std::vector<Seen> seen;
  seen.clear();
  const uint32_t store_pc = kCode + 12;
  ASSERT_EQ(dynarec_set_store_observer(
                st, &store_pc, 1,
                [](dynarec_state* s, uint32_t pc, dynarec_store_observer_phase phase, uint32_t cycle, void*) {
                  seen.push_back({pc, phase, cycle, dynarec_get_registers(s)->gpr[t0]});
                },
                nullptr),
            0);
  const std::vector<uint32_t> code = {addiu(t0, zero, 3), addiu(t0, t0, 4), nop(), sw(t0, 0, s0), j(kExit), nop()};
  const Outcome o = runOnce(m, code, randomStart(10), true);
  EXPECT_EQ(o.exit_flags, DYNAREC_EXIT_SYSCALL);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].pc, store_pc);
  EXPECT_EQ(seen[0].phase, 0u);
  EXPECT_EQ(seen[0].cycle, 6u);
  EXPECT_EQ(seen[0].t0, 7u);
  EXPECT_EQ(seen[1].phase, 1u);
  EXPECT_EQ(seen[1].cycle, 8u);
}

TEST(CompiledControl, StoresIntoCompiledCodeRevokeIt) {
  for (bool typed : {false, true}) {
    Machine compiled(typed), interpreted(typed);
    std::vector<uint32_t> code(0x43, nop());
    code[0] = jal(kCode + 0x100);
    code[2] = sw(v0, 0, s0);
    code[3] = sw(t5, 0x100, 20);  // rewrites the first word of the function
    code[4] = jal(kCode + 0x100);
    code[6] = sw(v0, 4, s0);
    code[7] = j(kExit);
    code[0x40] = addiu(v0, zero, 1);
    code[0x41] = jr(ra);
    Start start = randomStart(11);
    start.gpr[t5] = addiu(v0, zero, 2);
    start.gpr[20] = kCode;  // s4
    // The second round runs blocks whose accesses are tagged (direct paths).
    for (int round = 0; round < 2; ++round) {
      expectSame(compiled, interpreted, code, start, fmt::format("{} round {}", typed ? "typed" : "plain", round));
      uint32_t first, second;
      std::memcpy(&first, compiled.ram() + (kData & 0x1FFFFF), 4);
      std::memcpy(&second, compiled.ram() + (kData & 0x1FFFFF) + 4, 4);
      EXPECT_EQ(first, 1u);
      EXPECT_EQ(second, 2u) << "the rewritten function runs its new word";
    }
  }
}

TEST(CompiledControl, BranchesInDelaySlotsAreHandedToTheInterpreter) {
  Machine compiled, interpreted;
  const std::vector<std::vector<uint32_t>> programs = {
      {addiu(t0, zero, 1), beq(t0, t0, 3), bne(t0, zero, 4), addiu(t1, zero, 7), addiu(t2, zero, 8),
       addiu(t3, zero, 9), addiu(t4, zero, 10), addiu(t5, t5, 1), j(kExit), nop()},
      {addiu(t0, zero, 1), bne(t0, zero, 3), beq(t0, zero, 4), addiu(t1, zero, 7), addiu(t2, zero, 8),
       addiu(t3, zero, 9), addiu(t4, zero, 10), addiu(t5, t5, 1), j(kExit), nop()},
      {addiu(t0, zero, 1), beq(t0, zero, 3), bne(t0, zero, 4), addiu(t1, zero, 7), addiu(t2, zero, 8),
       addiu(t3, zero, 9), addiu(t4, zero, 10), addiu(t5, t5, 1), j(kExit), nop()},
  };
  for (size_t k = 0; k < programs.size(); ++k) {
    expectSame(compiled, interpreted, programs[k], randomStart(20 + static_cast<uint32_t>(k)),
               fmt::format("program {}", k));
    // The last outer branch is known not taken and goes away with its slot.
    if (k < 2) {
      EXPECT_GT(stat(compiled.state(), DYNAREC_STAT_FALLBACK_BY_REASON + DYNAREC_FALLBACK_UNSUPPORTED_CONTROL_FLOW), 0u);
    }
  }
}

TEST(CompiledControl, ScratchpadCodeNeverRunsTheBiosBlockSharingItsTableEntry) {
  Machine m;
  dynarec_state* st = m.state();
  m.writeCode(kExit, {syscall(), nop()});
  uint8_t* bios = dynarec_get_map(st, 0x1FC00000).host;
  uint8_t* scratch = dynarec_get_map(st, 0x1F800000).host;
  auto put = [](uint8_t* at, std::vector<uint32_t> words) { std::memcpy(at, words.data(), 4 * words.size()); };
  auto run = [&](uint32_t pc) {
    dynarec_reset_cycle_count(st, 0);
    EXPECT_EQ(dynarec_execute(st, pc, 100000), kExit);
    return m.gpr(v0);
  };
  put(bios, {addiu(v0, zero, 1), lui(t0, kExit >> 16), jr(t0), nop()});
  put(scratch, {addiu(v0, zero, 2), lui(t0, kExit >> 16), jr(t0), nop()});
  EXPECT_EQ(run(0xBFC00000u), 1u);
  EXPECT_EQ(run(0x1F800000u), 2u);
  EXPECT_EQ(run(0xBFC00000u), 1u);
  // Scratchpad code rewritten without any notice is still seen afresh.
  put(scratch, {addiu(v0, zero, 3), lui(t0, kExit >> 16), jr(t0), nop()});
  EXPECT_EQ(run(0x1F800000u), 3u);
  EXPECT_EQ(run(0x9FC00000u), 1u);
}

TEST(CompiledControl, AJumpToAnUnalignedPcFaultsLikeTheInterpreter) {
  // The function at +0x40 is compiled first; the jump one byte past it must
  // not run that code.
  std::vector<uint32_t> code(0x13, nop());
  code[0] = lui(t0, kCode >> 16);
  code[1] = ori(t0, t0, 0x40);
  code[2] = jalr(ra, t0);
  code[4] = ori(t0, t0, 1);
  code[5] = jr(t0);
  code[0x10] = addiu(v0, v0, 1);
  code[0x11] = jr(ra);
  Machine compiled, interpreted;
  testing::internal::CaptureStderr();
  const Outcome c = runOnce(compiled, code, randomStart(30), true);
  const Outcome i = runOnce(interpreted, code, randomStart(30), false);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(c == i) << differences(c, i);
  EXPECT_EQ(c.exit_flags, DYNAREC_EXIT_SEGFAULT);
  EXPECT_EQ(c.pc, kCode + 0x41);
}

// ---- Guest programs ------------------------------------------------------------------

std::string exe(const std::string& name) { return std::string(GUEST_DIR) + "/dynarec_" + name + ".exe"; }

struct ProgramRun {
  std::array<uint32_t, 34> gpr{};
  std::vector<uint8_t> ram;
  uint64_t instructions = 0;
  uint32_t pc = 0;
};

ProgramRun runProgram(const std::string& name, bool compiled) {
  Machine m;
  uint32_t pc = m.loadExe(exe(name));
  dynarec_state* st = m.state();
  ProgramRun out;
  for (int n = 0; n < 100000; ++n) {
    dynarec_reset_cycle_count(st, 0);
    if (compiled) {
      pc = dynarec_execute(st, pc, 0x7FFFFFFF);
    } else {
      // The interpreter knows no boundary callback: it stops at the
      // unmapped sentinel with a fault.
      testing::internal::CaptureStderr();
      pc = dynarec_run_interpreter(st, pc, 0x7FFFFFFF);
      testing::internal::GetCapturedStderr();
    }
    const uint32_t flags = dynarec_exit_flags(st);
    if (pc == kSentinel) break;
    if (flags != DYNAREC_EXIT_CHECK_INTERRUPT) break;
  }
  out.pc = pc;
  for (unsigned r = 0; r < 34; ++r) out.gpr[r] = m.gpr(r);
  out.ram.assign(m.ram(), m.ram() + 0x200000);
  out.instructions = instructions(st);
  if (compiled) {
    EXPECT_GT(stat(st, DYNAREC_STAT_TRANSLATED_BLOCKS), 0u) << name;
    // Only a delayed load met by a reader at its branch target is interpreted.
    EXPECT_EQ(stat(st, DYNAREC_STAT_FALLBACK_CALLS),
              stat(st, DYNAREC_STAT_FALLBACK_BY_REASON + DYNAREC_FALLBACK_LOAD_DELAY_HAZARD))
        << name;
  }
  return out;
}

class Programs : public ::testing::TestWithParam<const char*> {};

TEST_P(Programs, RunCompiledWithTheInterpretersResults) {
  const ProgramRun c = runProgram(GetParam(), true);
  const ProgramRun i = runProgram(GetParam(), false);
  EXPECT_EQ(c.pc, kSentinel);
  EXPECT_EQ(i.pc, kSentinel);
  EXPECT_EQ(c.gpr, i.gpr);
  EXPECT_TRUE(c.ram == i.ram);
  EXPECT_EQ(c.instructions, i.instructions);
}

INSTANTIATE_TEST_SUITE_P(Compiled, Programs,
                         ::testing::Values("sort", "recursion", "checksum", "delay_slots", "load_delay", "unaligned",
                                           "muldiv", "overflow", "cop0", "bench_sort", "bench_crc32",
                                           "bench_matmul", "bench_bytecode"));

}  // namespace
}  // namespace dyntest

#endif  // TVL_HAVE_JIT

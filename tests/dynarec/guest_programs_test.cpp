// Guest programs built from C and assembly run to completion through the
// dispatch loop and the interpreter; registers and RAM are checked.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/dynarec/machine.h"

namespace dyntest {
namespace host {
// These return what the same C programs give when built for the host; the parameterized test
// compares the guest's v0 against them.
uint32_t sortResult();
uint32_t recursionResult();
uint32_t checksumResult();
}  // namespace host

namespace {

// Builds the guest executable path under GUEST_DIR: the name "sort" gives GUEST_DIR +
// "/dynarec_sort.exe".
std::string exe(const char* name) { return std::string(GUEST_DIR) + "/dynarec_" + name + ".exe"; }

// Starts at the entry pc that loadExe reports and passes 100000 as the run limit, so a program
// that never returns stops instead of hanging the test.
RunResult runProgram(Machine& m, const char* name) {
  const uint32_t pc = m.loadExe(exe(name));
  return m.run(pc, 100000);
}

// When the run did not return, the message gives the stop pc and flags in hex to show where and
// why it ended.
void expectReturned(const RunResult& r) {
  EXPECT_TRUE(r.returned) << "pc 0x" << std::hex << r.pc << " flags 0x" << r.flags;
}

// Pairs a guest program name with the host function whose return value is its expected v0.
struct CProgram {
  const char* name;
  uint32_t (*expected)();
};

class CPrograms : public ::testing::TestWithParam<CProgram> {};

// Each program runs twice, on a plain and on a typed Machine. Both runs must return with v0 equal
// to the host-built result and sp back at kStackTop. They must also count more than 1000 executed
// ops and no fallback calls, so a silent fallback to another path fails the test even when the
// result is right.
TEST_P(CPrograms, RunToCompletionWithTheHostResult) {
  for (bool typed : {false, true}) {
    Machine m(typed);
    const RunResult r = runProgram(m, GetParam().name);
    expectReturned(r);
    EXPECT_EQ(m.gpr(v0), GetParam().expected()) << GetParam().name << (typed ? " typed" : " plain");
    // The stack pointer must come back to kStackTop, so the program's pushes and pops balance
    // across the whole run.
    EXPECT_EQ(m.gpr(sp), kStackTop);
    const dynarec_execution_stats* s = dynarec_get_execution_stats(m.state());
    EXPECT_GT(s->counters[DYNAREC_STAT_EXECUTED_OPS], 1000u);
    EXPECT_EQ(s->counters[DYNAREC_STAT_FALLBACK_CALLS], 0u);
  }
}

// The lambda turns each parameter's name into the test suffix, giving for example
// Dynarec/CPrograms.RunToCompletionWithTheHostResult/sort.
INSTANTIATE_TEST_SUITE_P(Dynarec, CPrograms,
                         ::testing::Values(CProgram{"sort", host::sortResult}, CProgram{"recursion", host::recursionResult},
                                           CProgram{"checksum", host::checksumResult}),
                         [](const auto& info) { return std::string(info.param.name); });

// The sort result must match first, because otherwise the table check below says nothing. Then the
// 200 words from kResults must be non-decreasing, and the last one below 10000.
TEST(GuestPrograms, SortLeavesTheSortedTableInRam) {
  Machine m;
  expectReturned(runProgram(m, "sort"));
  ASSERT_EQ(m.gpr(v0), host::sortResult());
  // Each i from 1 to 199 compares word i-1 with word i, which covers all 200 words; i is printed
  // on a failure.
  for (uint32_t i = 1; i < 200; ++i) EXPECT_LE(m.read32(kResults + 4 * (i - 1)), m.read32(kResults + 4 * i)) << i;
  EXPECT_LT(m.read32(kResults + 4 * 199), 10000u);
}

struct Expect {
  const char* what;
  uint32_t value;
};

// Word i is read at kResults + 4*i, so the table order must match the order in which the guest
// program stores its results. Entry 2, for example, is read at kResults + 8.
void checkTable(Machine& m, const std::vector<Expect>& table) {
  for (size_t i = 0; i < table.size(); ++i)
    EXPECT_EQ(m.read32(kResults + 4 * static_cast<uint32_t>(i)), table[i].value)
        << "case " << i << ": " << table[i].what;
}

TEST(GuestTables, BranchDelaySlots) {
  Machine m;
  expectReturned(runProgram(m, "delay_slots"));
  checkTable(m, {
                    {"taken branch runs its delay slot", 1},
                    {"branch not taken runs its delay slot", 11},
                    {"JAL delay slot sees the link", 0},
                    {"BLTZAL r31 tests the old r31", 7},
                    {"BLTZAL links when not taken", 0},
                    {"BGEZAL r31 tests the old r31", 5},
                    {"JALR rd = rs jumps to the old value", 0},
                    {"branch in the delay slot of a branch not taken", 3},
                    {"loop with the add in the delay slot", 55},
                    {"JR whose delay slot rewrites the register", 0x1234},
                    {"store in a taken delay slot", 0xABCD},
                    {"BLEZ BGTZ BLTZ BGEZ on -1, 0, 1", 0x59A},
                });
}

// Loaded word 77 over an old register value 5; `cell` holds 33.
TEST(GuestTables, LoadDelaysOnEveryPath) {
  // The same table must hold whether the program is compiled or interpreted, so both paths must
  // agree on load delays. SCOPED_TRACE tells the two runs apart in a failure.
  for (bool compiled : {true, false}) {
    SCOPED_TRACE(compiled ? "compiled" : "interpreted");
    Machine m;
    const uint32_t pc = m.loadExe(exe("load_delay"));
    expectReturned(compiled ? m.run(pc, 100000) : m.interpret(pc, 100000));
    checkTable(m, {
                      {"reader right after a load sees the old value", 5},
                      {"the load lands afterwards", 77},
                      {"one instruction later the value is there", 77},
                      {"target of a taken branch sees the old value", 5},
                      {"after the target the value is there", 77},
                      {"target that does not read the register", 77},
                      {"branch at the target tests the old value", 0xB4D},
                      {"reader at the target that rewrites the base", 5},
                      {"the load used the old base", 77},
                      {"next instruction reads and writes the register: 5 + 1", 6},
                      {"next instruction writes the register: its 9 stands", 9},
                      {"register is the load's base too: old base - base", 0},
                      {"target reads and writes the register: 5 + 1", 6},
                      {"target stores the register over the loaded word: the load read 33", 33},
                      {"... and the store wrote the old 5", 5},
                      {"reader that rewrites the base sees the old value: 5 + 100", 105},
                      {"... and the load used the old base", 77},
                      {"store of the register right after the load writes the old 5", 5},
                      {"load based on the register right after the load uses the old base", 77},
                      {"branch never taken: the next instruction sees the old value", 5},
                      {"... and the value after it", 77},
                      {"branch not taken: the next instruction's write stands: 5 + 1", 6},
                      {"branch not taken: the next instruction sees the old value", 5},
                      {"branch right after a load tests the old value 0: taken", 1},
                      {"... its delay slot sees the loaded value", 77},
                      {"register jump right after a load goes to the old address", 4},
                  });
  }
}

// The rows follow from a memory word of 0x44332211 and a register of 0xAABBCCDD, which LWL +3 and
// LWR +0 read back whole. For example, LWL +0 puts the byte 0x11 at offset 0 into the register's
// top byte, giving 0x11BBCCDD.
TEST(GuestTables, UnalignedLoadsAndStoresAtEveryAlignment) {
  Machine m;
  expectReturned(runProgram(m, "unaligned"));
  checkTable(m, {
                    {"LWL +0", 0x11BBCCDD}, {"LWL +1", 0x2211CCDD}, {"LWL +2", 0x332211DD}, {"LWL +3", 0x44332211},
                    {"LWR +0", 0x44332211}, {"LWR +1", 0xAA443322}, {"LWR +2", 0xAABB4433}, {"LWR +3", 0xAABBCC44},
                    {"SWL +0", 0x443322AA}, {"SWL +1", 0x4433AABB}, {"SWL +2", 0x44AABBCC}, {"SWL +3", 0xAABBCCDD},
                    {"SWR +0", 0xAABBCCDD}, {"SWR +1", 0xBBCCDD11}, {"SWR +2", 0xCCDD2211}, {"SWR +3", 0xDD332211},
                    {"LWL/LWR pair", 0x50403020},
                });
}

TEST(GuestTables, MultiplyAndDivideEdgeValues) {
  Machine m;
  expectReturned(runProgram(m, "muldiv"));
  // A Row holds the two operands followed by the eight words the guest stores for them, in the
  // order of want.
  struct Row {
    uint32_t a, b;
    uint32_t mult_lo, mult_hi, multu_lo, multu_hi, div_q, div_r, divu_q, divu_r;
  };
  // The table shows the division-by-zero results: a quotient of 0xFFFFFFFF for a non-negative
  // dividend and 1 for a negative DIV dividend, with the dividend as the remainder. 0x80000000 /
  // -1 gives 0x80000000 with remainder 0.
  const Row rows[] = {
      {0, 0, 0, 0, 0, 0, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0},
      {5, 0, 0, 0, 0, 0, 0xFFFFFFFF, 5, 0xFFFFFFFF, 5},
      {0xFFFFFFFB, 0, 0, 0, 0, 0, 1, 0xFFFFFFFB, 0xFFFFFFFF, 0xFFFFFFFB},
      {0x80000000, 0xFFFFFFFF, 0x80000000, 0, 0x80000000, 0x7FFFFFFF, 0x80000000, 0, 0, 0x80000000},
      {0x80000000, 1, 0x80000000, 0xFFFFFFFF, 0x80000000, 0, 0x80000000, 0, 0x80000000, 0},
      {7, 0xFFFFFFFE, 0xFFFFFFF2, 0xFFFFFFFF, 0xFFFFFFF2, 6, 0xFFFFFFFD, 1, 0, 7},
      {0xFFFFFFF9, 2, 0xFFFFFFF2, 0xFFFFFFFF, 0xFFFFFFF2, 1, 0xFFFFFFFD, 0xFFFFFFFF, 0x7FFFFFFC, 1},
      {0xFFFFFFFF, 0xFFFFFFFF, 1, 0, 1, 0xFFFFFFFE, 1, 0, 1, 0},
      {0x7FFFFFFF, 0x7FFFFFFF, 1, 0x3FFFFFFF, 1, 0x3FFFFFFF, 1, 0, 1, 0},
      {0x80000000, 0x80000000, 0, 0x40000000, 0, 0x40000000, 1, 0, 1, 0},
      {12345678, 1000, 0xDFDC18B0, 2, 0xDFDC18B0, 2, 12345, 678, 12345, 678},
      {1, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0, 0, 1},
      {0xFFFFFFFF, 0, 0, 0, 0, 0, 1, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
      {0xFFFFFFF0, 3, 0xFFFFFFD0, 0xFFFFFFFF, 0xFFFFFFD0, 2, 0xFFFFFFFB, 0xFFFFFFFF, 0x55555550, 0},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    // Each row takes 32 bytes of eight 4-byte words, so row 2 starts at kResults + 64.
    const uint32_t at = kResults + 32 * static_cast<uint32_t>(i);
    const uint32_t want[8] = {r.mult_lo, r.mult_hi, r.multu_lo, r.multu_hi, r.div_q, r.div_r, r.divu_q, r.divu_r};
    // The kNames entries line up with want[], so a failure names the mismatching word, such as
    // "DIV r".
    static const char* kNames[8] = {"MULT lo", "MULT hi", "MULTU lo", "MULTU hi", "DIV q", "DIV r", "DIVU q", "DIVU r"};
    for (uint32_t k = 0; k < 8; ++k)
      EXPECT_EQ(m.read32(at + 4 * k), want[k]) << std::hex << "0x" << r.a << ", 0x" << r.b << ": " << kNames[k];
  }
}

// The ADD, ADDI and SUB results must wrap to their two's-complement values, with 0x7FFFFFFF + 1
// giving 0x80000000. The run must still return, so no overflow may end it.
TEST(GuestTables, AddAndSubtractWrapAtTheOverflowEdgesWithoutTrapping) {
  Machine m;
  const RunResult r = runProgram(m, "overflow");
  expectReturned(r);
  checkTable(m, {
                    {"ADD 0x7FFFFFFF + 1", 0x80000000},
                    {"ADDI 0x7FFFFFFF + 1", 0x80000000},
                    {"ADD 0x80000000 + -1", 0x7FFFFFFF},
                    {"ADDI 0x80000000 + -1", 0x7FFFFFFF},
                    {"SUB 0x80000000 - 1", 0x7FFFFFFF},
                    {"SUB 0x7FFFFFFF - -1", 0x80000000},
                    {"ADDI -3 + 5", 2},
                    {"SUB -3 - 10", 0xFFFFFFF3},
                });
}

TEST(GuestTables, Cop0Moves) {
  Machine m;
  const RunResult r = runProgram(m, "cop0");
  expectReturned(r);
  // Exactly one interrupt stop is expected for the whole run, so a stop repeated on the same
  // pending interrupt fails here.
  EXPECT_EQ(r.interrupt_stops, 1u) << "enabling a pending software interrupt stops the run once";
  // The cause value 0x300 is bits 8 and 9 alone, which shows that the other bits written to cause
  // were dropped.
  checkTable(m, {
                    {"status read back", 0x40000000},
                    {"cause keeps only bits 8 and 9", 0x300},
                    {"EPC is read-only", 0},
                    {"register 3 read back", 0x80012340},
                    {"status after RFE", 0x03},
                    {"cause cleared", 0},
                    {"status cleared", 0},
                });
}

}  // namespace
}  // namespace dyntest

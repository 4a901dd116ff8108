// Interpreter and coprocessor rules on hand-encoded code: exceptions and exit
// flags, the load delay at a block end, the exception-return fix, the GTE
// register rules and mirror access.
#include <gtest/gtest.h>

#include "dynarec/internal.h"
#include "tests/dynarec/machine.h"

namespace dyntest {
namespace {

using namespace enc;

// One table row: code written at kCode, the flags the single run must report and its stop pc; name
// also becomes the test-name suffix through the lambda closing the instantiation.
struct ExitCase {
  const char* name;
  std::vector<uint32_t> code;
  uint32_t flags;
  uint32_t pc;  // where the run stops
};

class ExitFlags : public ::testing::TestWithParam<ExitCase> {};

// Every row starts with addiu t0 = 1 before the stopping word, so t0 == 1 shows the stop came
// after it. ra holds the sentinel for the row that jumps through ra. With max_runs 1 the result
// keeps the first run's flags.
TEST_P(ExitFlags, StopAtTheInstructionWithItsFlags) {
  Machine m;
  m.writeCode(kCode, GetParam().code);
  m.gpr(ra) = kSentinel;
  const RunResult r = m.run(kCode, 1);
  EXPECT_EQ(r.flags, GetParam().flags);
  EXPECT_EQ(r.pc, GetParam().pc);
  EXPECT_EQ(m.gpr(t0), 1u) << "the instruction before ran";
}

// The interpreter alone (the fallback for blocks the recompiler refuses) stops the same way.
TEST_P(ExitFlags, TheInterpreterAloneStopsThereToo) {
  Machine m;
  m.writeCode(kCode, GetParam().code);
  m.gpr(ra) = kSentinel;
  // The same expectations through dynarec_run_interpreter, again for one run only.
  const RunResult r = m.interpret(kCode, 1);
  EXPECT_EQ(r.flags, GetParam().flags);
  EXPECT_EQ(r.pc, GetParam().pc);
  EXPECT_EQ(m.gpr(t0), 1u) << "the instruction before ran";
}

// Plain rows stop at kCode + 4, the second word. Delay-slot rows stop at kCode + 8, the slot
// itself, with DELAY_SLOT added. beq(zero, zero, 4) is always taken and bne(t0, zero, 4) is taken
// since t0 is 1, yet the slot word ends the run first.
INSTANTIATE_TEST_SUITE_P(
    Interpreter, ExitFlags,
    ::testing::Values(
        ExitCase{"syscall", {addiu(t0, zero, 1), syscall(), addiu(t0, zero, 2)}, DYNAREC_EXIT_SYSCALL, kCode + 4},
        ExitCase{"break", {addiu(t0, zero, 1), brk(7), addiu(t0, zero, 2)}, DYNAREC_EXIT_BREAK, kCode + 4},
        ExitCase{"syscall_in_delay_slot", {addiu(t0, zero, 1), beq(zero, zero, 4), syscall()},
                 DYNAREC_EXIT_SYSCALL | DYNAREC_EXIT_DELAY_SLOT, kCode + 8},
        ExitCase{"break_in_delay_slot", {addiu(t0, zero, 1), jr(ra), brk()},
                 DYNAREC_EXIT_BREAK | DYNAREC_EXIT_DELAY_SLOT, kCode + 8},
        ExitCase{"cop3", {addiu(t0, zero, 1), 0x4C000000u}, DYNAREC_EXIT_UNKNOWN_OP, kCode + 4},
        ExitCase{"special_function_1", {addiu(t0, zero, 1), 0x00000001u}, DYNAREC_EXIT_UNKNOWN_OP, kCode + 4},
        ExitCase{"regimm_rt_2", {addiu(t0, zero, 1), 0x04020004u}, DYNAREC_EXIT_UNKNOWN_OP, kCode + 4},
        ExitCase{"lwc1", {addiu(t0, zero, 1), 0xC4000000u}, DYNAREC_EXIT_UNKNOWN_OP, kCode + 4},
        // LWC0/SWC0 leave the choice (exception or nothing, by CU0) to the executor.
        ExitCase{"lwc0", {addiu(t0, zero, 1), 0xC1080000u /* lwc0 $8, 0($t0) */}, DYNAREC_EXIT_UNKNOWN_OP, kCode + 4},
        ExitCase{"swc0_in_delay_slot", {addiu(t0, zero, 1), bne(t0, zero, 4), 0xE1080000u},
                 DYNAREC_EXIT_UNKNOWN_OP | DYNAREC_EXIT_DELAY_SLOT, kCode + 8},
        // In a delay slot the executor reports the branch (Cause.BD), so the exit says so.
        ExitCase{"cop1_in_delay_slot", {addiu(t0, zero, 1), beq(zero, zero, 4), 0x44000000u},
                 DYNAREC_EXIT_UNKNOWN_OP | DYNAREC_EXIT_DELAY_SLOT, kCode + 8},
        ExitCase{"swc3_in_delay_slot", {addiu(t0, zero, 1), bne(t0, zero, 4), 0xEC000000u},
                 DYNAREC_EXIT_UNKNOWN_OP | DYNAREC_EXIT_DELAY_SLOT, kCode + 8},
        // Primaries the recompiler uses for its own words are reserved to the guest.
        ExitCase{"primary_0x19", {addiu(t0, zero, 1), 0x64000000u}, DYNAREC_EXIT_UNKNOWN_OP, kCode + 4}),
    [](const auto& info) { return std::string(info.param.name); });

// The syscall stops the first run at kCode itself. Resuming at r.pc + 4 skips it, sets t0 to 5 and
// returns through ra; resuming at r.pc would meet the syscall again.
TEST(Interpreter, SyscallResumesAtTheNextInstruction) {
  Machine m;
  m.writeCode(kCode, {syscall(), addiu(t0, zero, 5), jr(ra), nop()});
  m.gpr(ra) = kSentinel;
  RunResult r = m.run(kCode, 1);
  ASSERT_EQ(r.flags, DYNAREC_EXIT_SYSCALL);
  r = m.run(r.pc + 4);
  EXPECT_TRUE(r.returned);
  EXPECT_EQ(m.gpr(t0), 5u);
}

// Register 13 holds 0x100 when mtc0 writes 0x101 to register 12. Well short of the 1000-cycle
// target, the run must end with only the interrupt-check flag at kCode + 8, so the addiu t1 there
// never runs and t1 stays 0.
TEST(Interpreter, StatusWriteWithAPendingInterruptEndsTheRunAfterIt) {
  Machine m;
  m.regs().cp0[13] = 0x100;
  m.writeCode(kCode, {addiu(t0, zero, 0x101), mtc0(t0, 12), addiu(t1, zero, 9), jr(ra), nop()});
  m.gpr(ra) = kSentinel;
  dynarec_reset_cycle_count(m.state(), 0);
  const uint32_t pc = m.execute(kCode, 1000);
  EXPECT_EQ(dynarec_exit_flags(m.state()), DYNAREC_EXIT_CHECK_INTERRUPT);
  EXPECT_EQ(pc, kCode + 8);
  EXPECT_EQ(m.gpr(t1), 0u);
}

// After a stats reset, one block of three words must count one block, three ops and no fallback
// ops, with the cycle count at 6 from the zero runLoop set.
TEST(Interpreter, CountsEveryInstructionOfABlockAndOneEntry) {
  Machine m;
  m.writeCode(kCode, {nop(), jr(ra), nop()});
  m.gpr(ra) = kSentinel;
  dynarec_reset_execution_stats(m.state());
  ASSERT_TRUE(m.run(kCode).returned);
  const auto* s = dynarec_get_execution_stats(m.state());
  EXPECT_EQ(s->counters[DYNAREC_STAT_EXECUTED_BLOCKS], 1u);
  EXPECT_EQ(s->counters[DYNAREC_STAT_EXECUTED_OPS], 3u);
  EXPECT_EQ(s->counters[DYNAREC_STAT_FALLBACK_OPS], 0u);
  EXPECT_EQ(dynarec_current_cycle_count(m.state()), 6u);
}

TEST(Interpreter, LoadDelayAtABlockEndFeedsTheOldValueToTheReader) {
  // Each row is the word at kCode while a load into t0 is pending with 77 in temp_reg; fallback
  // says whether the load-delay hazard counter reaches 1.
  struct Case {
    const char* name;
    uint32_t word;
    uint32_t t0_after, t1_after;
    uint32_t next;  // offset from the pc
    bool fallback;
  };
  // The addu copies the old t0 = 5 into t1, then t0 takes 77 and kCode + 4 comes back. The
  // non-reader comes back as kCode, unrun, with t0 already 77. addiu t0, t0, 1 makes 6 from 5 and
  // its write outlasts the load. The beq sees old t0 = 0 and goes to kCode + 4 + 3 * 4 = kCode +
  // 16.
  const Case cases[] = {
      {"reader", addu(t1, t0, zero), 77, 5, 4, true},
      {"not a reader: the load lands first", addiu(t1, zero, 1), 77, 0, 0, false},
      {"reader that writes the register", addiu(t0, t0, 1), 6, 0, 4, true},
      {"branch on the old value", beq(t0, zero, 3), 77, 0, 16, true},
  };
  for (const Case& c : cases) {
    Machine m;
    m.writeCode(kCode, {c.word, nop(), nop(), nop(), nop()});
    // Zero only for the branch row, so beq is taken on the old value.
    m.gpr(t0) = c.word == beq(t0, zero, 3) ? 0 : 5;
    m.gpr(t1) = 0;
    dynarec_state* st = m.state();
    st->temp_reg = 77;
    const uint32_t next = dynarec_check_load_delay(st, kCode, t0);
    EXPECT_EQ(next, kCode + c.next) << c.name;
    EXPECT_EQ(m.gpr(t0), c.t0_after) << c.name;
    EXPECT_EQ(m.gpr(t1), c.t1_after) << c.name;
    const auto* s = dynarec_get_execution_stats(st);
    EXPECT_EQ(s->counters[DYNAREC_STAT_FALLBACK_BY_REASON + DYNAREC_FALLBACK_LOAD_DELAY_HAZARD], c.fallback ? 1u : 0u)
        << c.name;
  }
}

TEST(Interpreter, RefusedLoadDelayFallbackCountsOnlyTheRefusal) {
  Machine m;
  m.on_fallback = [](const dynarec_fallback_event&) { return 1; };
  m.writeCode(kCode, {addu(t1, t0, zero), nop()});
  dynarec_reset_execution_stats(m.state());
  // on_fallback returning 1 refuses the fallback, and the returned kCode shows nothing ran.
  EXPECT_EQ(dynarec_check_load_delay(m.state(), kCode, t0), kCode);
  const auto* s = dynarec_get_execution_stats(m.state());
  // Every counter is checked, so the refusal may move only the refused-call counter and reason
  // slot 4.
  for (unsigned k = 0; k < DYNAREC_STAT_COUNT; ++k) {
    const bool expected = k == DYNAREC_STAT_REFUSED_CALLS || k == DYNAREC_STAT_REFUSED_BY_REASON + 4;
    EXPECT_EQ(s->counters[k], expected ? 1u : 0u) << "counter " << k;
  }
  EXPECT_EQ(dynarec_exit_flags(m.state()), DYNAREC_EXIT_FALLBACK_REFUSED);
  EXPECT_EQ(dynarec_get_last_fallback(m.state()).reason, DYNAREC_FALLBACK_LOAD_DELAY_HAZARD);
  // The stats reset also clears the last-fallback record, both reason and pc.
  dynarec_reset_execution_stats(m.state());
  EXPECT_EQ(dynarec_get_last_fallback(m.state()).reason, 0u);
  EXPECT_EQ(dynarec_get_last_fallback(m.state()).pc, 0u);
}

TEST(Interpreter, ExceptionReturnRerunsAnInterruptedGteCommand) {
  Machine m;
  constexpr uint32_t kEpc = 0x80020000u, kHandler = 0x80030000u;
  m.writeCode(kEpc, {0x4A000012u, jr(ra), nop()});
  m.writeCode(kHandler, {jr(26), 0x42000010u /* rfe */});
  m.regs().cp0[14] = kEpc;
  m.gpr(26) = kEpc + 4;
  m.gpr(ra) = kSentinel;
  // The handler jumps through register 26 = kEpc + 4, past the command at kEpc, with rfe in the
  // slot. One coprocessor-2 operation is still expected, so the return must resume at the EPC in
  // register 14 and run that command.
  EXPECT_TRUE(m.run(kHandler).returned);
  EXPECT_EQ(m.cop2_ops, 1u);
}

TEST(Interpreter, ThirdRamMirrorReadsRam) {
  Machine m;
  m.ram()[0x10] = 0xC5;
  // lui sets t1 = 0x80600000, so both loads read 0x80600010, inside the third mirror, which starts
  // at 0x600000 and points at RAM. From RAM byte 0x10, lb sign-extends 0xC5 to 0xFFFFFFC5 and lbu
  // zero-extends it.
  m.writeCode(kCode, {lui(t1, 0x8060), i(0x20, t1, t0, 0x10) /* lb */, i(0x24, t1, t2, 0x10) /* lbu */, jr(ra), nop()});
  m.gpr(ra) = kSentinel;
  ASSERT_TRUE(m.run(kCode).returned);
  EXPECT_EQ(m.gpr(t0), 0xFFFFFFC5u);
  EXPECT_EQ(m.gpr(t2), 0xC5u);
}

TEST(Interpreter, UnmappedLoadIsABusErrorThatWritesNothing) {
  Machine m;
  // t1 = 0x1F000000 lies in none of the machine's regions, so the lw at kCode + 8 must stop with a
  // bus error and leave t0 at 3.
  m.writeCode(kCode, {addiu(t0, zero, 3), lui(t1, 0x1F00), lw(t0, 0, t1), jr(ra), nop()});
  m.gpr(ra) = kSentinel;
  const RunResult r = m.interpret(kCode);
  EXPECT_EQ(r.flags, DYNAREC_EXIT_DATA_BUS_ERROR);
  EXPECT_EQ(r.pc, kCode + 8);
  EXPECT_EQ(m.gpr(t0), 3u);
}

TEST(Interpreter, LoadsLearnTheirAccessModeAndMarkTheBlock) {
  Machine m;
  // The base comes from outside the block, so the optimizer cannot settle it.
  m.writeCode(kCode, {nop(), lw(t0, 0, t1), jr(ra), nop()});
  m.gpr(t1) = 0x80020000u;
  m.gpr(ra) = kSentinel;
  // After one run the block at kCode is marked for recompiling, and its op 1, the lw, records
  // direct mode because this RAM region has no operations.
  ASSERT_TRUE(m.run(kCode).returned);
  dynarec_block* b = dynarec_find_block(m.state()->block_cache, kCode);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(b->flags & DYNAREC_BLOCK_SHOULD_RECOMPILE);
  EXPECT_EQ(dynarec_io_mode(b->ops()[1].flags), DYNAREC_IO_DIRECT);  // plain RAM, no operations
}

TEST(Coprocessor2, DataRegisterRules) {
  Machine m;
  dynarec_state* st = m.state();
  // Each write to register 15 moves 13 to 12 and 14 to 13 and puts the new value in 14, so 0x11,
  // 0x22, 0x33 end in 12, 13 and 14; reading 15 gives the newest.
  for (uint32_t v : {0x11u, 0x22u, 0x33u}) dynarec_mtc(st, mtc2(t0, 15), 15, v);
  EXPECT_EQ(m.regs().cp2d[12], 0x11u);
  EXPECT_EQ(m.regs().cp2d[13], 0x22u);
  EXPECT_EQ(m.regs().cp2d[14], 0x33u);
  EXPECT_EQ(dynarec_mfc2(st, 15), 0x33u);

  // 0x7FFF is three 5-bit fields of 0x1F; register 9 gets the low one shifted left by 7, which is
  // 0xF80.
  dynarec_mtc(st, mtc2(t0, 28), 28, 0x7FFF);
  EXPECT_EQ(dynarec_mfc2(st, 28), 0x7FFFu);
  EXPECT_EQ(m.regs().cp2d[9], 0x1Fu << 7);
  m.regs().cp2d[10] = 0xFFFFFF00u;  // negative clamps to 0
  m.regs().cp2d[11] = 0x2000;       // above 0xF80 clamps to 31
  // Reading 29 packs registers 9, 10 and 11, each shifted right by 7 and clamped to 0..31, into
  // bits 0, 5 and 10: 31, 0 and 31.
  EXPECT_EQ(dynarec_mfc2(st, 29), 0x1Fu | (0x1Fu << 10));

  // Writing register 30 sets 31 to the count of leading bits equal to the sign bit: 32 for 0 and
  // all ones, 31 for 1, 1 for 0x80000000, 4 for 0xF0000000.
  const std::pair<uint32_t, uint32_t> lzc[] = {{0, 32}, {0xFFFFFFFFu, 32}, {1, 31}, {0x80000000u, 1}, {0xF0000000u, 4}};
  for (auto [value, count] : lzc) {
    dynarec_mtc(st, mtc2(t0, 30), 30, value);
    EXPECT_EQ(m.regs().cp2d[31], count) << std::hex << value;
  }
  dynarec_mtc(st, mtc2(t0, 31), 31, 5);
  EXPECT_EQ(m.regs().cp2d[31], 4u) << "register 31 is not writable";

  // Register 1 reads back its low half sign-extended and register 7 zero-extended, so 0x8001 and
  // 0xFFFF8001 trade places.
  m.regs().cp2d[1] = 0x8001;
  m.regs().cp2d[7] = 0xFFFF8001u;
  EXPECT_EQ(dynarec_mfc2(st, 1), 0xFFFF8001u);
  EXPECT_EQ(dynarec_mfc2(st, 7), 0x8001u);
  // Ten equals the dynarec_mtc calls above, 3 + 1 + 5 + 1, so the reads report nothing.
  EXPECT_EQ(m.cop2_transfers.size(), 10u);
}

TEST(Coprocessor2, ControlRegisterRules) {
  Machine m;
  dynarec_state* st = m.state();
  m.regs().cp2c[4] = 0x12340000u;
  // Register 4 takes only the low half: 0x12340000 with 0x8765 becomes 0x12348765, read back
  // sign-extended as 0xFFFF8765.
  dynarec_mtc(st, ctc2(t0, 4), 4, 0xABCD8765u);
  EXPECT_EQ(m.regs().cp2c[4], 0x12348765u);
  EXPECT_EQ(dynarec_mfc(st, cfc2(t0, 4)), 0xFFFF8765u);
  // Writing 0x2000 to register 31 also sets bit 31 and 0x1000 leaves it clear; register 5 keeps
  // all 32 bits.
  dynarec_mtc(st, ctc2(t0, 31), 31, 0x00002000u);
  EXPECT_EQ(m.regs().cp2c[31], 0x80002000u);
  dynarec_mtc(st, ctc2(t0, 31), 31, 0x00001000u);
  EXPECT_EQ(m.regs().cp2c[31], 0x00001000u);
  dynarec_mtc(st, ctc2(t0, 5), 5, 0xDEADBEEFu);
  EXPECT_EQ(dynarec_mfc(st, cfc2(t0, 5)), 0xDEADBEEFu);
}

TEST(Coprocessor2, MovesRunThroughTheInterpreter) {
  Machine m;
  // mtc2 to 15 puts 0x55 in register 14 by the queue rule. The command word is only counted, since
  // no on_cop2_operation is set, so mfc2 t1, 14 reads 0x55.
  m.writeCode(kCode, {addiu(t0, zero, 0x55), mtc2(t0, 15), 0x4A000001u, mfc2(t1, 14), nop(), jr(ra), nop()});
  m.gpr(ra) = kSentinel;
  ASSERT_TRUE(m.run(kCode).returned);
  EXPECT_EQ(m.gpr(t1), 0x55u);
  EXPECT_EQ(m.cop2_ops, 1u);
}

TEST(Coprocessor0, WritesAndExceptionReturn) {
  Machine m;
  dynarec_state* st = m.state();
  // Writes to registers 1, 4, 8, 14 and 15 are dropped, each still reading 0.
  for (unsigned reg : {1u, 4u, 8u, 14u, 15u}) {
    dynarec_mtc0(st, reg, 0x1234);
    EXPECT_EQ(m.regs().cp0[reg], 0u) << reg;
  }
  // Setting 0x10000 in register 12 calls enable_ram(false); clearing it calls enable_ram(true) and
  // empties the table entry seeded just before.
  dynarec_mtc0(st, 12, 0x10000);
  EXPECT_EQ(m.enable_ram_calls, std::vector<bool>{false});
  st->code_lut[dynarec_lut_index(kCode)] = st->get_next_block_entry;
  dynarec_mtc0(st, 12, 0);
  EXPECT_EQ(m.enable_ram_calls, (std::vector<bool>{false, true}));
  EXPECT_EQ(st->code_lut[dynarec_lut_index(kCode)], nullptr) << "leaving cache isolation clears the code table";

  st->exit_flags = 0;
  m.regs().cp0[13] = 0x100;
  m.regs().cp0[12] = 0x10C;  // previous mode enables interrupts, software interrupt 0 unmasked
  // rfe shifts the low six bits right by two and keeps the rest: 0x0C >> 2 = 0x03 gives 0x103, and
  // the pending 0x100 must then raise the interrupt check, the only flag after the clear above.
  dynarec_rfe(st);
  EXPECT_EQ(m.regs().cp0[12], 0x103u);
  EXPECT_EQ(dynarec_exit_flags(st), DYNAREC_EXIT_CHECK_INTERRUPT);
}

}  // namespace
}  // namespace dyntest

namespace dyntest {
namespace {

using namespace enc;

// A branch in the delay slot of a taken branch: the first instruction at the
// outer target runs as its delay slot; its own target counts from the outer one.
TEST(Interpreter, BranchInTheDelaySlotOfATakenBranch) {
  Machine m;
  constexpr uint32_t kOuter = 0x80010000u, kTarget = 0x80010100u;
  // The outer offset (0x100 - 4) / 4 = 63 reaches kOuter + 4 + 252 = kTarget. The inner beq runs
  // addiu t0 at kTarget as its slot and then skips addiu t1, so t1 stays 0.
  m.writeCode(kOuter, {beq(zero, zero, (kTarget - kOuter - 4) / 4), beq(zero, zero, 3), nop()});
  m.writeCode(kTarget, {addiu(t0, zero, 1), addiu(t1, zero, 1), nop(), nop(), jr(ra), nop()});
  m.gpr(ra) = kSentinel;
  ASSERT_TRUE(m.run(kOuter).returned);
  EXPECT_EQ(m.gpr(t0), 1u);
  EXPECT_EQ(m.gpr(t1), 0u);
}

TEST(CompiledCodeCallbacks, ReadWriteCallbacksPlaceLoadsAndLearnModes) {
  // Typed RAM sends these accesses through the counting callbacks; 0xCAFEF00D sits at a0 + 0x10.
  Machine m(true);
  dynarec_state* st = m.state();
  m.write32(0x80040010u, 0xCAFEF00Du);
  m.gpr(a0) = 0x80040000u;
  dynarec_rw_cb(st, lw(t0, 0x10, a0));
  EXPECT_EQ(m.gpr(t0), 0xCAFEF00Du);
  st->load_delay_marker = 0;
  // Unlike lw, lh holds its result: temp_reg gets the low half 0xF00D sign-extended, the marker
  // becomes 255 and t1 is untouched.
  dynarec_rw_cb(st, i(0x21, a0, t1, 0x10) /* lh */);
  EXPECT_EQ(st->temp_reg, 0xFFFFF00Du);
  EXPECT_EQ(st->load_delay_marker, 255);
  EXPECT_EQ(m.gpr(t1), 0u);
  m.gpr(t2) = 0x1234;
  dynarec_rw_cb(st, sw(t2, 0x14, a0));
  EXPECT_EQ(m.read32(0x80040014u), 0x1234u);
  EXPECT_EQ(m.typed_stores, 1u);

  m.writeCode(0x80010000u, {lw(t3, 0x10, a0), jr(ra), nop()});
  dynarec_block* b = dynarec_get_block(st, 0x80010000u);
  ASSERT_NE(b, nullptr);
  st->current_pc = 0x80010000u;
  // The argument carries the block's table entry in the upper 16 bits and op index 0 below. At the
  // block's pc the load runs and records I/O mode, since typed RAM has operations.
  dynarec_rw_generic_cb(st, (dynarec_get_lut_entry(b) << 16) | 0);
  EXPECT_EQ(m.gpr(t3), 0xCAFEF00Du);
  EXPECT_EQ(dynarec_io_mode(b->ops()[0].flags), DYNAREC_IO_HW) << "a region with operations";
  EXPECT_TRUE(b->flags & DYNAREC_BLOCK_SHOULD_RECOMPILE);

  st->current_pc = 0x80090000u;
  // current_pc no longer matches the block, so the same argument must raise the segfault flag.
  dynarec_rw_generic_cb(st, (dynarec_get_lut_entry(b) << 16) | 0);
  EXPECT_EQ(dynarec_exit_flags(st) & DYNAREC_EXIT_SEGFAULT, DYNAREC_EXIT_SEGFAULT);
}

TEST(CompiledCodeCallbacks, TransferCallbacks) {
  Machine m;
  dynarec_state* st = m.state();
  m.regs().cp0[12] = 0x401;
  dynarec_mfc_cb(st, mfc0(t0, 12));
  EXPECT_EQ(m.gpr(t0), 0x401u);
  EXPECT_TRUE(m.cop2_transfers.empty()) << "MFC0 is not reported";
  m.gpr(t1) = 0x77;
  dynarec_mtc_cb(st, mtc2(t1, 3));
  EXPECT_EQ(m.regs().cp2d[3], 0x77u);
  st->temp_reg = 0x99;
  // lwc2 $5 takes its value from temp_reg rather than a guest register; swc2 $3 then puts register
  // 3, 0x77, into temp_reg.
  dynarec_mtc_cb(st, i(0x32, a0, 5, 0) /* lwc2 $5 */);
  EXPECT_EQ(m.regs().cp2d[5], 0x99u);
  dynarec_mfc_cb(st, i(0x3A, a0, 3, 0) /* swc2 $3 */);
  EXPECT_EQ(st->temp_reg, 0x77u);
  // The first word counts one coprocessor-2 operation and the second leaves the count alone.
  dynarec_cp_cb(st, 0x4A000001u);
  EXPECT_EQ(m.cop2_ops, 1u);
  dynarec_cp_cb(st, 0x42000001u);  // coprocessor-0 command: reported and ignored
  EXPECT_EQ(m.cop2_ops, 1u);
}

}  // namespace
}  // namespace dyntest

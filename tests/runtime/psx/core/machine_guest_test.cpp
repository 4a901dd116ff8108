// Guest programs on the executor reading the console's DMA, root counter and bus
// registers and meeting coprocessor and reserved instructions. Expected values
// follow from the console's register rules and the R3000's exception rules.
#include <gtest/gtest.h>

#include "tests/runtime/psx/hle/guest_machine.h"

namespace psx::hle::test {
namespace {

using namespace psx::cpu;

class MachineGuestTest : public GuestFixture {
 protected:
  void SetUp() override {
    GuestFixture::SetUp();
    program = load("machine");
    ASSERT_TRUE(run(program.load.entry).returned());
  }
  std::uint32_t result(std::uint32_t i) { return core->mem_r32(program.at("results") + 4 * i); }
  std::uint32_t ot(std::uint32_t i) { return program.at("ot") + 4 * i; }
  ExecutionResult call(const char* symbol) { return run(program.at(symbol)); }

  GuestProgram program;
};

TEST_F(MachineGuestTest, DmaRegistersReadBackAndStartAsTheConsoles) {
  ASSERT_TRUE(call("dma_registers").returned());
  const std::uint32_t expected[] = {
      0x71770703,                // channel 2 keeps only its defined bits
      0x51000002,                // channel 6: start, trigger, bit 30, step backwards reads 1
      0x00000002,
      0x12345678,                // requested while DPCR disables it: nothing moved
      0x11000002,                // ... and the request stays pending
      ot(1) & 0xFFFFFF,          // enabled: the clear runs, each word links to the one below
      ot(0) & 0xFFFFFF,
      0x00FFFFFF,                // the last word ends the table
      0x12345678,                // above the table: untouched
      0x00000002,                // completion clears start and trigger
      0x40400000,                // flag set by its enable alone; no master enable, no bit 31
      0x00400000,                // acknowledged by writing 1
  };
  for (std::uint32_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(result(i), expected[i]) << "result " << i;
  EXPECT_EQ(core->dma.owedCallbacks, 0u);
}

TEST_F(MachineGuestTest, RootCounterModes) {
  ASSERT_TRUE(call("counter_registers").returned());
  const std::uint32_t expected[] = {
      0x1234, 0x0508,  // counter 0: target; mode with bit 10 (no interrupt requested)
      0xABCD, 0x0500,  // counter 1
      0x42,            // counter 2 stopped by sync mode 0
      1,               // reset after the target keeps the count at or below it
      0x0C08, 0x0408,  // reached target once; the read cleared it
      0x40, 0x0C58,    // repeated pulse: I_STAT bit 6, bit 10 back at 1
      0x40, 0x0898,    // one-shot toggle: bit 10 now 0
      0,               // no interrupt enable: no interrupt
  };
  for (std::uint32_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(result(i), expected[i]) << "result " << i;
}

TEST_F(MachineGuestTest, EmptyExpansionRegionsReadAllOnesAndTheBiosTakesNoStore) {
  const ExecutionResult r = call("bus_regions");
  ASSERT_TRUE(r.returned()) << r.message;
  const std::uint32_t expected[] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, 0xFFFFFFFF, 0xFF, 0xFFFFFFFF, 1};
  for (std::uint32_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(result(i), expected[i]) << "result " << i;
}

TEST_F(MachineGuestTest, MemoryControlRegistersKeepTheirBitsAndStartAsTheBiosLeavesThem) {
  const ExecutionResult r = call("memory_control");
  ASSERT_TRUE(r.returned()) << r.message;
  // Expansion 1 and 2 bases, delay/size of expansion 1, expansion 3, BIOS, SPU,
  // CD and expansion 2, COM_DELAY, RAM_SIZE, cache control.
  const std::uint32_t start[11] = {0x1F000000, 0x1F802000, 0x0013243F, 0x00003022, 0x0013243F, 0x200931E1,
                                   0x00020843, 0x00070777, 0x00031125, 0x00000B88, 0x0001E988};
  // Bases keep bits 0-23 (24-31 read 0x1F); delay/size registers read bits
  // 21-23 and the address-error flag (28) as 0; COM_DELAY keeps 0-15, reads
  // 16-17 as 1; RAM_SIZE keeps every bit; cache control reads bits 6 and 10 as 0.
  const std::uint32_t ones[11] = {0x1FFFFFFF, 0x1FFFFFFF, 0xEF1FFFFF, 0xEF1FFFFF, 0xEF1FFFFF, 0xEF1FFFFF,
                                  0xEF1FFFFF, 0xEF1FFFFF, 0x0003FFFF, 0xFFFFFFFF, 0xFFFFFBBF};
  const std::uint32_t zeros[11] = {0x1F000000, 0x1F000000, 0, 0, 0, 0, 0, 0, 0x00030000, 0, 0};
  for (std::uint32_t i = 0; i < 11; ++i) {
    EXPECT_EQ(result(i), start[i]) << "start " << i;
    EXPECT_EQ(result(11 + i), ones[i]) << "all ones " << i;
    EXPECT_EQ(result(22 + i), zeros[i]) << "zero " << i;
  }
  EXPECT_EQ(result(33), 0x00001288u);  // a byte store changes its byte alone
  EXPECT_EQ(result(34), 0x0003u);      // the high half of COM_DELAY
  EXPECT_EQ(core->memoryControl.word(9), 0x00000B88u);
}

TEST_F(MachineGuestTest, RamAnswersFourTimesThroughTheFirst8MiB) {
  const ExecutionResult r = call("ram_mirror");
  ASSERT_TRUE(r.returned()) << r.message;
  const std::uint32_t expected[] = {0x11111111, 0x22222222, 0x33333333, 0x44, 0x33334433};
  for (std::uint32_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(result(i), expected[i]) << "result " << i;
}

class ExceptionTest : public MachineGuestTest {
 protected:
  struct Entry {
    std::uint32_t cause, epc, sr;
  };
  std::uint32_t count() { return core->mem_r32(program.at("exc_log")); }
  Entry entry(std::uint32_t n) {
    const std::uint32_t at = program.at("exc_log") + 16 * n;
    return {core->mem_r32(at), core->mem_r32(at + 4), core->mem_r32(at + 8)};
  }
};

TEST_F(ExceptionTest, CoprocessorAndReservedInstructionsReachTheGuestHandler) {
  ASSERT_TRUE(call("install_handler").returned());
  struct Case {
    const char* function;
    const char* at;
    std::uint32_t cause;
  };
  // Cause: BD (31), CE (28-29), ExcCode (2-6): 10 reserved instruction, 11 coprocessor unusable.
  const Case cases[] = {
      {"op_cop1", "op_cop1_at", 0x1000002C},
      {"op_cop3", "op_cop3_at", 0x3000002C},
      {"op_reserved", "op_reserved_at", 0x00000028},
      {"op_lwc1", "op_lwc1_at", 0x1000002C},
      {"op_swc3", "op_swc3_at", 0x3000002C},
      {"op_special_reserved", "op_special_reserved_at", 0x00000028},
      {"op_cop1_delay_slot", "op_cop1_delay_slot_branch", 0x9000002C},
      {"op_meta_reserved", "op_meta_reserved_at", 0x00000028},  // primaries the recompiler uses itself
      {"op_swc3_in_delay_slot", "op_swc3_in_delay_slot_branch", 0xB000002C},
      // LWC0/SWC0 check CU0 even in kernel mode (KUc 0 here), unlike MFC0 and the rest.
      {"op_lwc0", "op_lwc0_at", 0x0000002C},
      {"op_swc0", "op_swc0_at", 0x0000002C},
      {"op_swc0_in_delay_slot", "op_swc0_in_delay_slot_branch", 0x8000002C},
  };
  std::uint32_t n = 0;
  for (const Case& c : cases) {
    const ExecutionResult r = call(c.function);
    ASSERT_TRUE(r.returned()) << c.function << ": " << r.message;
    ASSERT_EQ(count(), ++n) << c.function;
    const Entry e = entry(n);
    EXPECT_EQ(e.cause, c.cause) << c.function;
    EXPECT_EQ(e.epc, program.at(c.at)) << c.function;
    // SR 0x40000004 (IEp set): the exception pushes the KU/IE pairs; rfe pops them,
    // leaving the old pair as it was.
    EXPECT_EQ(e.sr, 0x40000010u) << c.function;
    EXPECT_EQ(reg(kV0), 0x40000014u) << c.function;
  }
  ASSERT_TRUE(call("op_cop1_usable").returned());
  EXPECT_EQ(reg(kV0), 7u);
  EXPECT_EQ(count(), n);
}

// With CU0 set, LWC0 and SWC0 have no data path to coprocessor 0: nothing is read
// or written, no register changes, and in a delay slot the branch goes on.
TEST_F(ExceptionTest, LoadAndStoreToUsableCoprocessorZeroPassWithoutEffect) {
  ASSERT_TRUE(call("install_handler").returned());
  const std::uint32_t word = program.at("results");
  core->mem_w32(word, 0xCAFEF00D, ExecutableWriteSource::debugger);
  core->regs[kA0] = word;
  const ExecutionResult r = call("lwc0_swc0_usable");
  ASSERT_TRUE(r.returned()) << r.message;
  EXPECT_EQ(count(), 0u) << "no exception";
  EXPECT_EQ(reg(kV0), 7u) << "both branches taken past their delay slots";
  EXPECT_EQ(reg(kV1), 0x5555u) << "LWC0 loaded nothing into a general register";
  EXPECT_EQ(reg(kA1), program.at("lwc0_swc0_link")) << "the jal linked past its slot";
  EXPECT_EQ(core->mem_r32(word), 0xCAFEF00Du) << "SWC0 stored nothing";
}

TEST_F(ExceptionTest, BusErrorsReachTheGuestHandler) {
  ASSERT_TRUE(call("install_handler").returned());
  struct Case {
    const char* function;
    const char* epc;  // a symbol, or none for the jump target
    std::uint32_t target;
    std::uint32_t cause;
  };
  // ExcCode 7 (data bus error) and 6 (instruction bus error); BD for a delay slot.
  const Case cases[] = {
      {"bus_lw", "bus_lw_at", 0, 0x0000001C},
      {"bus_sw", "bus_sw_at", 0, 0x0000001C},
      {"bus_lb_kseg1", "bus_lb_kseg1_at", 0, 0x0000001C},
      {"bus_sh_kseg0", "bus_sh_kseg0_at", 0, 0x0000001C},
      {"bus_lw_below_expansion", "bus_lw_below_expansion_at", 0, 0x0000001C},
      {"bus_lwl", "bus_lwl_at", 0, 0x0000001C},
      {"bus_lw_in_delay_slot", "bus_lw_in_delay_slot_branch", 0, 0x8000001C},
      {"bus_jump", nullptr, 0x00800000, 0x00000018},
      {"bus_jump", nullptr, 0x9E000000, 0x00000018},
  };
  std::uint32_t n = 0;
  for (const Case& c : cases) {
    const std::string name = std::string(c.function) + (c.epc ? "" : " to " + std::to_string(c.target));
    core->regs[kA0] = c.target;
    core->regs[kV1] = 0x1234;
    const ExecutionResult r = call(c.function);
    ASSERT_TRUE(r.returned()) << name << ": " << r.message;
    ASSERT_EQ(count(), ++n) << name;
    const Entry e = entry(n);
    EXPECT_EQ(e.cause, c.cause) << name;
    EXPECT_EQ(e.epc, c.epc ? program.at(c.epc) : c.target) << name;
    EXPECT_EQ(e.sr, 0x40000010u) << name;
    EXPECT_EQ(reg(kV0), 0x40000014u) << name;  // rfe popped the pushed pair
    if (c.epc) {
      EXPECT_EQ(reg(kV1), 0x5555u) << name << ": the faulting access wrote nothing";
    }
  }
}

TEST_F(ExceptionTest, ABusErrorWithoutAGuestHandlerStopsTheRunNamingIt) {
  ExecutionResult r = call("bus_lw");
  EXPECT_EQ(r.reason, ExecutionExitReason::fault);
  EXPECT_EQ(r.message,
            "bus error exception (data access at 0x00800000 by instruction 0x8D030000) with no guest exception "
            "handler installed");
  EXPECT_EQ(r.pc, program.at("bus_lw_at"));
  core->regs[kA0] = 0x00800000;
  r = call("bus_jump");
  EXPECT_EQ(r.reason, ExecutionExitReason::fault);
  EXPECT_EQ(r.message, "bus error exception (instruction fetch at 0x00800000) with no guest exception handler installed");
}

TEST_F(ExceptionTest, WithoutAGuestHandlerTheRunStopsNamingTheException) {
  const ExecutionResult r = call("op_cop3");
  EXPECT_EQ(r.reason, ExecutionExitReason::fault);
  EXPECT_EQ(r.message,
            "coprocessor 3 unusable exception (instruction 0x4C000000) with no guest exception handler installed");
  EXPECT_EQ(r.pc, program.at("op_cop3_at"));
}

}  // namespace
}  // namespace psx::hle::test

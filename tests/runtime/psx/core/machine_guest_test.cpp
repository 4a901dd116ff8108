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

TEST_F(ExceptionTest, WithoutAGuestHandlerTheRunStopsNamingTheException) {
  const ExecutionResult r = call("op_cop3");
  EXPECT_EQ(r.reason, ExecutionExitReason::fault);
  EXPECT_EQ(r.message,
            "coprocessor 3 unusable exception (instruction 0x4C000000) with no guest exception handler installed");
  EXPECT_EQ(r.pc, program.at("op_cop3_at"));
}

}  // namespace
}  // namespace psx::hle::test

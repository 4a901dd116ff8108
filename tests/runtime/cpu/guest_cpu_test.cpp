// Guest CPU rules through the executor: load delays with the Core's memory,
// exact device time at an access on compiled and interpreted blocks, code
// patched inside a write rollback, and guest code started from a callback.
#include "runtime/cpu/guest_call.h"
#include "tests/runtime/cpu/machine.h"

namespace psx::cpu::test {
namespace {

using GuestCpuTest = MachineFixture;

constexpr std::uint32_t kResults = 0x80100000;

// The same program and hand-worked table as the recompiler's own test: loaded
// word 77 over an old register value 5; `cell` holds 33.
TEST_F(GuestCpuTest, LoadDelaysGiveTheR3000Values) {
  const GuestProgram p = load("load_delay");
  const ExecutionResult r = call(p.at("main"));
  ASSERT_TRUE(r.returned()) << r.message;
  const std::uint32_t expected[] = {5, 77, 77, 5, 77, 77, 0xB4D, 5, 77, 6, 9, 0, 6, 33, 5, 105, 77, 5, 77, 5, 77, 6, 5, 1, 77, 4};
  for (std::uint32_t i = 0; i < std::size(expected); ++i)
    EXPECT_EQ(core->mem_r32(kResults + 4 * i), expected[i]) << "case " << i;
}

// The two counter reads are the 4th and the 6th instruction of their block: the
// device sees each at the clock of the call plus that many ticks, whether the
// block was compiled or interpreted. Root counter 2 of the machine's clock, in
// mode 0 from power-on, counts every CPU tick, so the value read is the tick of
// the read.
TEST_F(GuestCpuTest, ARootCounterReadSeesEveryInstructionUpToItself) {
  const GuestProgram p = load("device_time");
  ASSERT_EQ(owner->timing.rootCounter2Mode(), 0u);
  for (const char* function : {"rc2_twice", "rc2_twice_interpreted"}) {
    SCOPED_TRACE(function);
    const std::uint64_t fallbacksBefore = counters().fallbackCalls;
    const std::uint64_t start = owner->timing.emulatedCpuTicks();
    const ExecutionResult r = call(p.at(function));
    ASSERT_TRUE(r.returned()) << r.message;
    EXPECT_EQ(reg(kV0), (start + 4) & 0xFFFF);
    EXPECT_EQ(reg(kV1), (start + 6) & 0xFFFF);
    EXPECT_EQ(owner->timing.emulatedCpuTicks() - start, r.cycles);
    const bool interpreted = std::string_view(function) == "rc2_twice_interpreted";
    EXPECT_EQ(counters().fallbackCalls > fallbacksBefore, interpreted);
  }
}

// Code patched inside an armed rollback runs patched at once; after the
// rollback the original code runs again.
TEST_F(GuestCpuTest, CodePatchedInsideARollbackRunsUntilTheRollback) {
  const GuestProgram p = load("executor_calls");
  const std::uint32_t buf = p.at("code_buf");
  const auto returning = [](std::uint32_t value) { return 0x24020000u | value; };  // addiu v0, zero, value
  core->mem_w32(buf, 0x03E00008, ExecutableWriteSource::module_load);              // jr ra
  core->mem_w32(buf + 4, returning(0x11), ExecutableWriteSource::module_load);
  ASSERT_TRUE(call(buf).returned());
  ASSERT_EQ(guestReturnValue(*core), 0x11u);

  core->rollback.arm();
  core->mem_w32(buf + 4, returning(0x22), ExecutableWriteSource::native);
  ASSERT_TRUE(call(buf).returned());
  EXPECT_EQ(guestReturnValue(*core), 0x22u) << "a native patch inside the rollback";
  // The guest patches its own code inside the same run.
  ASSERT_TRUE(call(p.at("store_word"), {buf + 4, returning(0x33)}).returned());
  ASSERT_TRUE(call(buf).returned());
  EXPECT_EQ(guestReturnValue(*core), 0x33u) << "a guest store inside the rollback";

  core->rollback.rollBack();
  EXPECT_EQ(core->mem_r32(buf + 4), returning(0x11));
  ASSERT_TRUE(call(buf).returned());
  EXPECT_EQ(guestReturnValue(*core), 0x11u) << "after the rollback";
}

TEST_F(GuestCpuTest, GuestCodeStartedFromAMemoryCallbackIsAFatalStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  log.reset();  // the child's lines go to standard error
  const GuestProgram p = load("executor_calls");
  const std::uint32_t add3 = p.at("add3");
  owner->onSpuWrite = [&](std::uint32_t, std::uint16_t) { call(add3, {1, 2, 3}); };
  EXPECT_DEATH(call(p.at("write_spu"), {7}),
               fmt::format("guest code at 0x{:08X} entered from inside a callback of the running execution", add3));
}

}  // namespace
}  // namespace psx::cpu::test

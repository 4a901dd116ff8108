// The interrupt chain, critical-section syscalls, ReturnFromException and the
// custom exit contract, without guest code.
#include "runtime/cpu/execution_control.h"
#include "runtime/psx/hle/interrupts.h"
#include "runtime/psx/hle/platform_hle.h"
#include "tests/runtime/psx/hle/fixture.h"

namespace psx::hle::test {
namespace {

using namespace psx::cpu;

class IrqTest : public HleFixture {
 protected:
  // Collects the HLE interrupt chain in chain order by walking chainCount()/chainElement(), so
  // each test can compare the whole ordering in one expectation.
  std::vector<std::uint32_t> chain() {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < hle().chainCount(); ++i) out.push_back(hle().chainElement(i));
    return out;
  }
};

// C0:0x02 takes a priority and an element address and returns the address. A lower priority number
// comes first, and equal priorities keep registration order, so 0x80001000 (prio 2) stays ahead of
// 0x80003000 (prio 2), both behind 0x80002000 (prio 1).
TEST_F(IrqTest, ChainIsOrderedByPriorityThenRegistration) {
  EXPECT_EQ(call('C', 0x02, 2, 0x80001000), 0x80001000u);
  call('C', 0x02, 1, 0x80002000);
  call('C', 0x02, 2, 0x80003000);
  EXPECT_EQ(chain(), (std::vector<std::uint32_t>{0x80002000, 0x80001000, 0x80003000}));
  // At priority 3 the element sorts after both priority-2 entries instead of keeping its old slot.
  call('C', 0x02, 3, 0x80002000);  // registering again moves it
  EXPECT_EQ(chain(), (std::vector<std::uint32_t>{0x80001000, 0x80003000, 0x80002000}));
  call('C', 0x02, 0, 0);  // element 0 is ignored
  // C0:0x03 removes the element and answers its address; the chain closes up to two entries.
  EXPECT_EQ(call('C', 0x03, 0, 0x80003000), 0x80003000u);
  EXPECT_EQ(chain(), (std::vector<std::uint32_t>{0x80001000, 0x80002000}));
  // Six more at priority 5 take the chain from 2 to 8, its capacity, so the ninth registration
  // below is dropped and logged.
  for (std::uint32_t i = 0; i < 6; ++i) call('C', 0x02, 5, 0x80010000 + 16 * i);
  EXPECT_EQ(hle().chainCount(), 8u);
  call('C', 0x02, 0, 0x80020000);
  EXPECT_EQ(hle().chainCount(), 8u);
  EXPECT_TRUE(logged("interrupt chain full (8) — dropping elem 0x80020000"));
  EXPECT_TRUE(logged("registered interrupt element 0x80001000 prio=2 (chain now 1)"));
}

// Syscall 1 returns in v0 whether interrupts were on (1) and clears IEc, leaving SR at 0x40000400.
// It writes the passed pc to EPC and rebuilds Cause from its pending byte 0xFF00 plus exception
// code 8 in bits 2..6 (8<<2 = 0x20), giving 0x0000FF20.
TEST_F(IrqTest, CriticalSectionSyscallsTrackTheFlagAndCop0) {
  core->cop0[kCop0Sr] = 0x40000401;  // IEc set, a high bit kept
  core->cop0[kCop0Cause] = 0xFFFFFFFF;
  EXPECT_EQ(hle().serveSyscall(*core, 1, 0x80012340), 0);
  EXPECT_EQ(reg(kV0), 1u);
  EXPECT_EQ(core->cop0[kCop0Epc], 0x80012340u);
  EXPECT_EQ(core->cop0[kCop0Cause], 0x0000FF20u);
  EXPECT_EQ(core->cop0[kCop0Sr], 0x40000400u);  // pushed with IEp cleared, popped back
  EXPECT_EQ(hle().interruptsEnabled(), 0u);
  // Already inside the critical section, a second syscall 1 reports 0: interrupts were off.
  EXPECT_EQ(hle().serveSyscall(*core, 1, 0), 0);
  EXPECT_EQ(reg(kV0), 0u);
  // Syscall 2 turns the flag back on and sets IEc (SR bit 0) again.
  EXPECT_EQ(hle().serveSyscall(*core, 2, 0), 0);
  EXPECT_EQ(hle().interruptsEnabled(), 1u);
  EXPECT_EQ(core->cop0[kCop0Sr] & 1, 1u);
  // Syscall 3 makes serveSyscall answer 1 where 1 and 2 answered 0.
  EXPECT_EQ(hle().serveSyscall(*core, 3, 0), 1);
}

TEST_F(IrqTest, PollDeclinesUnderACriticalSectionAndKeepsTheGate) {
  call('C', 0x02, 0, 0x80001000);
  // Mask bit 0 matches the VBlank raise below, which is why the log later reads
  // I_STAT&I_MASK=0x001.
  hle().interruptMask() = 1;
  core->raiseInterrupt(IrqBit::VBlank);
  hle().setInterruptsEnabled(0);
  // With the flag at 0 the poll leaves kWorkInterrupt set, so the interrupt is still owed once
  // dispatch is allowed.
  hle().irqPoll(core.get());
  EXPECT_NE(core->pendingWork & Core::kWorkInterrupt, 0u);
  EXPECT_FALSE(hle().canDispatchInterrupt(*core));
  hle().setInterruptsEnabled(1);
  EXPECT_TRUE(hle().canDispatchInterrupt(*core));
  // A nonzero nativeEntry blocks dispatch even with interrupts enabled.
  core->nativeEntry = 0xA0;
  EXPECT_FALSE(hle().canDispatchInterrupt(*core));
  core->nativeEntry = 0;
  // The element has neither verifier nor handler: reported once as unclaimed.
  hle().irqPoll(core.get());
  // The second poll finds the same unclaimed state and adds no log entry, which the count of 1
  // checks.
  hle().irqPoll(core.get());
  EXPECT_EQ(countLogged("pending I_STAT&I_MASK=0x001; no SysEnq element claimed it (1 in chain), custom exception "
                        "exit not installed"),
            1u);
  EXPECT_NE(core->pendingWork & Core::kWorkInterrupt, 0u);
  // With no chain, no custom exit and no CD library there is nothing to deliver to.
  hle().irqDeq(0x80001000);
  // With the only element removed, the poll drops the pending-work bit instead of keeping it owed.
  hle().irqPoll(core.get());
  EXPECT_EQ(core->pendingWork & Core::kWorkInterrupt, 0u);
}

// Owed bit 4 and DICR bit 28 belong to the same channel (the log names ch4). Both must survive the
// poll untouched while a callback is running.
TEST_F(IrqTest, ADmaCompletionOwedDuringInterruptCodeStaysOwed) {
  owner->dmaRegistry.exchange(psx::dma::DmaChannel::Spu, 0x80012000);
  core->dma.owedCallbacks = 1u << 4;
  core->dma.dicr = 1u << 28;
  core->pendingWork |= Core::kWorkInterrupt;
  {
    // The scope marks guest interrupt code as running; the poll inside it defers the callback
    // rather than delivering it.
    Hle::InterruptScope running(hle(), *core);
    hle().irqPoll(core.get());
  }
  EXPECT_EQ(core->dma.owedCallbacks, 1u << 4);
  EXPECT_EQ(core->dma.dicr, 1u << 28);
  EXPECT_TRUE(logged("owed ch4 -> callback 80012000 (direct registry)  DEFERRED: a guest callback is running"));
  EXPECT_NE(core->pendingWork & Core::kWorkInterrupt, 0u);
  // A bound guest table whose handler is masked (I_MASK bit 3 clear) also defers.
  const StockDmaCallbacks table(0x80070000);
  table.bind(hle());
  hle().irqPoll(core.get());
  EXPECT_EQ(core->dma.owedCallbacks, 1u << 4);
  EXPECT_TRUE(logged("owed ch4 -> callback 00000000 (guest table)"));
}

TEST_F(IrqTest, ReturnFromExceptionOutsideACustomExitIsFatal) {
  EXPECT_DEATH(
      {
        log.reset();
        call('B', 0x17);
      },
      "B0:0x17 ReturnFromException called without an active custom exit");
}

// The buffer layout is ra at 0, sp at 4, fp at 8, s0..s7 at 12..40 and gp at 44, the same layout
// A0:0x13 writes. A null buffer or a zero ra returns 0 without running the callback.
TEST_F(IrqTest, CustomExitDispatchLoadsTheBufferContext) {
  const std::uint32_t b = 0x80100000;
  EXPECT_EQ(dispatchInterruptCustomExit(core.get(), 0, [](Core*, std::uint32_t) { return 1; }), 0);
  EXPECT_EQ(dispatchInterruptCustomExit(core.get(), b, [](Core*, std::uint32_t) { return 1; }), 0);  // ra 0
  poke32(b, 0x80012000);
  poke32(b + 4, 0x801F0000);
  poke32(b + 8, 0x801F0010);
  // s0..s7 receive 0x100..0x107, so s7 is expected to read 0x107.
  for (std::uint32_t i = 0; i < 8; ++i) poke32(b + 12 + 4 * i, 0x100 + i);
  poke32(b + 44, 0x80030000);
  std::uint32_t ranAt = 0;
  // The callback receives the saved ra and sees v0 = 1; its own return value, 2, is what the
  // dispatch returns.
  EXPECT_EQ(dispatchInterruptCustomExit(core.get(), b, [&](Core* c, std::uint32_t ra) {
              ranAt = ra;
              EXPECT_EQ(c->regs[kV0], 1u);
              return 2;
            }),
            2);
  EXPECT_EQ(ranAt, 0x80012000u);
  EXPECT_EQ(reg(kSp), 0x801F0000u);
  EXPECT_EQ(reg(kFp), 0x801F0010u);
  EXPECT_EQ(reg(kS0 + 7), 0x107u);
  EXPECT_EQ(reg(kGp), 0x80030000u);
}

TEST_F(IrqTest, InterruptScopeRestoresRegistersAndTheFlag) {
  // The loop starts at 1, so register 0 keeps its value. Every other register gets a distinct
  // value (i*3) that the final comparison can tell apart.
  for (std::uint32_t i = 1; i < kRegisterFileWords; ++i) core->regs[i] = i * 3;
  const auto saved = core->regs;
  {
    // Entering the outermost scope switches sp to kExceptionStackTop and ra to kReturnSentinel.
    Hle::InterruptScope outer(hle(), *core);
    EXPECT_TRUE(hle().inInterrupt());
    EXPECT_EQ(reg(kSp), kExceptionStackTop);
    EXPECT_EQ(reg(kRa), kReturnSentinel);
    reg(kSp) = 0x1234;
    {
      Hle::InterruptScope inner(hle(), *core);
      EXPECT_EQ(reg(kSp), 0x1234u);  // a nested scope keeps the stack it is on
    }
    EXPECT_TRUE(hle().inInterrupt());
  }
  EXPECT_FALSE(hle().inInterrupt());
  // Leaving the outer scope restores every register, including sp after the 0x1234 written inside,
  // and clears inInterrupt().
  EXPECT_EQ(core->regs, saved);
}

}  // namespace
}  // namespace psx::hle::test

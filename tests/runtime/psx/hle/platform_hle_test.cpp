// Native stock routines: the binding table, the VSync frame boundary and libgte.
#include "runtime/cpu/execution_control.h"
#include "runtime/psx/core/gpu_ports.h"
#include "runtime/psx/gpu/gpu_device.h"
#include "tests/runtime/psx/hle/fixture.h"

namespace psx::hle::test {
namespace {

using namespace psx::cpu;

void routineA(Core& core) { core.regs[kV0] = 0xA; }
void routineB(Core& core) { core.regs[kV0] = 0xB; }

class PlatformHleTest : public HleFixture {
 protected:
  PlatformHle& platform() { return owner->platform; }
};

// Each successful insert advances codeRevision by one, so two inserts add 2. Lookup matches only
// the exact address: the KUSEG alias 0x00020000, an address below every binding and 0x80028000
// between the two bindings all return null. Rebinding 0x80020000 replaces its routine without
// raising count() above 2, and bindStock with address 0 adds nothing.
TEST_F(PlatformHleTest, BindingsAreLookedUpByTheirFullAddress) {
  const std::uint64_t revision = core->codeRevision;
  EXPECT_TRUE(platform().insert(0x80020000, &routineA));
  EXPECT_TRUE(platform().insert(0x80030000, &routineB));
  EXPECT_EQ(core->codeRevision, revision + 2);
  EXPECT_EQ(platform().lookup(0x80020000), &routineA);
  EXPECT_EQ(platform().lookup(0x00020000), nullptr);
  EXPECT_EQ(platform().lookup(0x80010000), nullptr);  // below the lowest
  EXPECT_EQ(platform().lookup(0x80028000), nullptr);
  EXPECT_TRUE(platform().insert(0x80020000, &routineB));  // rebinding replaces
  EXPECT_EQ(platform().lookup(0x80020000), &routineB);
  EXPECT_EQ(platform().count(), 2u);
  platform().bindStock(0, &routineA);  // address 0 is skipped
  EXPECT_EQ(platform().count(), 2u);
  // completeImmediately answers the guest with zero in V0.
  PlatformHle::completeImmediately(*core);
  EXPECT_EQ(reg(kV0), 0u);
}

// The table takes 32 bindings. The 33rd insert returns false and logs the refused address, while
// bindStock on the full table terminates the process with the same message.
TEST_F(PlatformHleTest, TheThirtyThirdBindingIsRefusedAndBindStockAborts) {
  // Addresses 0x80020000 through 0x8002007C, four bytes apart, fill every slot.
  for (std::uint32_t i = 0; i < 32; ++i) ASSERT_TRUE(platform().insert(0x80020000 + 4 * i, &routineA));
  EXPECT_FALSE(platform().insert(0x80030000, &routineA));
  EXPECT_TRUE(logged("hardware-service table is full while registering 0x80030000"));
  EXPECT_DEATH(
      {
        log.reset();
        platform().bindStock(0x80030000, &routineA);
      },
      "hardware-service table is full");
}

// requireNativeFrameLoopContract is fatal until a VSync address is bound. Binding the same routine
// through its KUSEG alias with the same counter is accepted. After that, insert at either alias is
// refused, and serve stays bound.
TEST_F(PlatformHleTest, VSyncBindingIsTheFrameBoundaryAndCannotBeReplaced) {
  EXPECT_DEATH(
      {
        log.reset();
        platform().requireNativeFrameLoopContract();
      },
      "no measured VSync address; refusing guest execution");
  const StockVSync vsync{0x80040000, 0x80050000};
  vsync.bind(platform());
  EXPECT_EQ(platform().vsyncAddress(), 0x80040000u);
  platform().requireNativeFrameLoopContract();
  const StockVSync same{0x00040000, 0x80050000};  // the same routine through KUSEG
  same.bind(platform());
  EXPECT_FALSE(platform().insert(0x00040000, &routineA));
  EXPECT_TRUE(logged("refused replacement of the VSync frame boundary at 0x00040000"));
  EXPECT_FALSE(platform().insert(0x80040000, &routineA));  // nor through the segment bound first
  EXPECT_EQ(platform().lookup(0x80040000), &StockVSync::serve);
  const StockVSync other{0x80040004, 0x80050000};
  // The fatal message pairs the address from the latest bind (0x00040000) with the new one.
  EXPECT_DEATH(
      {
        log.reset();
        other.bind(platform());
      },
      "conflicting VSync addresses 0x00040000 and 0x80040004");
  // Same address, different counter address: still fatal.
  const StockVSync counter{0x80040000, 0x80050004};
  EXPECT_DEATH(
      {
        log.reset();
        counter.bind(platform());
      },
      "conflicting VSync query counters");
}

// A negative A0 (0xFFFFFFFF) returns the counter word at 0x80050000 unchanged, and so does A0 = 1
// return below 263, with no exit. A0 = 0 returns 263 and raises a frame_boundary exit. After the
// display mode selects PAL, A0 = 0 returns 314 instead.
TEST_F(PlatformHleTest, NativeVSyncAnswersAndEndsTheFrame) {
  const StockVSync vsync{0x80040000, 0x80050000};
  vsync.bind(platform());
  poke32(0x80050000, 1234);
  reg(kA0) = 0xFFFFFFFF;
  StockVSync::serve(*core);
  EXPECT_EQ(reg(kV0), 1234u);
  EXPECT_FALSE(core->executionControl().pending());
  reg(kA0) = 1;
  StockVSync::serve(*core);
  EXPECT_LT(reg(kV0), 263u);
  EXPECT_FALSE(core->executionControl().pending());
  reg(kA0) = 0;
  StockVSync::serve(*core);
  EXPECT_EQ(reg(kV0), 263u);
  ASSERT_TRUE(core->executionControl().pending());
  EXPECT_EQ(core->executionControl().pending()->reason, ExecutionExitReason::frame_boundary);
  // Clears the pending exit before the PAL query, so the earlier boundary does not carry over.
  core->executionControl().consume(0, 0);
  psx::gpu::gp1Write(*core, 0x08000008);  // display mode: PAL
  StockVSync::serve(*core);
  EXPECT_EQ(reg(kV0), 314u);
}

TEST_F(PlatformHleTest, NegativeVSyncQueryWithoutACounterIsFatal) {
  // A counter address of 0 means none was measured; binding still succeeds, and only a negative
  // query is fatal.
  const StockVSync vsync{0x80040000, 0};
  vsync.bind(platform());
  reg(kA0) = 0xFFFFFFFF;
  EXPECT_DEATH(
      {
        log.reset();
        StockVSync::serve(*core);
      },
      "VSync negative query at 0x80040000 has no measured libetc field counter");
}

// setGeomOffset leaves A0 and A1 shifted left by 16 (160 becomes 0x00A00000) and stores the
// unshifted values as float projection offsets. setGeomScreen stores A0 (512) as the screen
// distance.
TEST_F(PlatformHleTest, LibgteShiftsTheOffsetsAsTheGuestRoutineLeavesThem) {
  const StockLibgte libgte{0x80060000, 0x80060100};
  libgte.bind(platform());
  EXPECT_EQ(platform().lookup(0x80060000), &StockLibgte::setGeomOffset);
  reg(kA0) = 160;
  reg(kA1) = 120;
  StockLibgte::setGeomOffset(*core);
  EXPECT_EQ(reg(kA0), 160u << 16);
  EXPECT_EQ(reg(kA1), 120u << 16);
  EXPECT_EQ(core->projection.offsetX, 160.0f);
  EXPECT_EQ(core->projection.offsetY, 120.0f);
  reg(kA0) = 512;
  StockLibgte::setGeomScreen(*core);
  EXPECT_EQ(core->projection.screenDistance, 512.0f);
}

// A default-built table answers 0. A table at 0x80070000 reads channel Gpu from word 2, at
// 0x80070008. handlerRuns stays false until the interrupt mask is set to 8.
TEST_F(PlatformHleTest, DmaCallbackTableAnswersPerChannel) {
  const StockDmaCallbacks none;
  EXPECT_EQ(none.callback(*core, psx::dma::DmaChannel::Gpu), 0u);
  const StockDmaCallbacks table(0x80070000);
  poke32(0x80070000 + 4 * 2, 0x80012345);
  EXPECT_EQ(table.callback(*core, psx::dma::DmaChannel::Gpu), 0x80012345u);
  EXPECT_FALSE(table.handlerRuns(*core));
  hle().interruptMask() = 8;
  EXPECT_TRUE(table.handlerRuns(*core));
}

}  // namespace
}  // namespace psx::hle::test

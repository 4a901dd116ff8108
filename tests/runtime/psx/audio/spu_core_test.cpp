// The SPU device bound to a real Core: its clock and interrupt line 9.
#include <gtest/gtest.h>

#include "chips/spu/spu.h"
#include "runtime/psx/audio/spu_device.h"
#include "runtime/psx/audio/spu_registers.h"
#include "runtime/psx/core/spu_machine.h"
#include "tests/runtime/psx/core/fixture.h"

namespace psx::test {
namespace {

using SpuOnCore = CoreFixture;

TEST_F(SpuOnCore, CatchUpReadsTheMachineClockAndTheLineRaisesOnTheCore) {
  psx::audio::spu::init();
  psx::audio::SpuDevice device;
  psx::CoreSpuMachine machine(*core);
  device.bind(machine);
  EXPECT_TRUE(device.powered());
  owner->advanceClockTo(1'000);
  psx::audio::spu::beginField(1'000, 566'203);
  owner->advanceClockTo(1'000 + 4'321);
  psx::audio::spu::read(psx::audio::spureg::kStatus);
  // The status read catches the core up to the machine clock, so exactly the 4,321 clocks since
  // the field began at 1,000 have been rendered.
  EXPECT_EQ(device.fieldRun().renderedClocks, 4'321);

  IRQ_Assert(9, 1);
  EXPECT_EQ(owner->istat & (1u << 9), 1u << 9);
  EXPECT_NE(core->pendingWork & Core::kWorkInterrupt, 0u);
  owner->istat = 0;
  // With istat cleared the line is still high, so asserting again is no new edge and raises
  // nothing.
  IRQ_Assert(9, 1);
  EXPECT_EQ(owner->istat, 0u);
  device.release();
}

}  // namespace
}  // namespace psx::test

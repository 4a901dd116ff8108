// SPUSTAT (0x1F801DAE) as a program on the Game's machine reads it: its low six bits
// follow SPUCNT's, bit 7 is SPUCNT bit 5 (a DMA transfer mode), bits 8 and 9 the DMA
// write and read requests of transfer modes 2 and 3. Transfers finish at once here,
// so the busy bit (10) never shows.
#include "tests/runtime/psx/host/game_guest.h"

namespace psx::host::test {
namespace {

using SpuGuest = GameGuest;

TEST_F(SpuGuest, StatusFollowsTheControlRegister) {
  struct Case {
    std::uint32_t control, status;
  } const table[] = {
      {0xC000, 0x000},  // on, unmuted, no transfer
      {0xC001, 0x001},  // CD audio on
      {0xC013, 0x013},  // manual write (mode 1), CD audio and external audio
      {0xC021, 0x1A1},  // DMA write (mode 2): bit 7, write request bit 8
      {0xC03F, 0x2BF},  // DMA read (mode 3): bit 7, read request bit 9
      {0x0000, 0x000},
  };
  for (const Case& c : table) EXPECT_EQ(call("spu_status_after", {c.control}), c.status) << std::hex << c.control;
}

// A start-up routine writes the mode and waits for the status to show it: the first
// poll does.
TEST_F(SpuGuest, AStartUpWaitForTheModeEnds) {
  for (const std::uint32_t mode : {0x00u, 0x20u, 0x3Fu, 0x10u}) {
    EXPECT_EQ(call("spu_set_mode_and_wait", {mode}), 1u) << std::hex << mode;
  }
}

}  // namespace
}  // namespace psx::host::test

/*
 * Checks how the Core decodes I/O ports against the recording FakeOwner. Each access goes through
 * io_read or io_write and is judged by the value returned, the owner calls it reached in order,
 * and the captured log lines. The cases cover SIO, the root counters, CD, MDEC and SPU (including
 * how narrow and wide accesses are split into lanes), DMA, open bus, the interrupt status and mask
 * registers, and the GPU device. Death tests run the fatal stop on unmapped RAM in a child process
 * and match the register and string dump it prints to standard error.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/psx/gpu/gpu_device.h"
#include "tests/runtime/psx/core/fixture.h"

namespace psx::test {
namespace {

using IoTest = CoreFixture;

// Each access: the owner operations it reached and the value a read returned.
// The GPU ports reach the real device (tests/runtime/psx/gpu).
struct PortCase {
  const char* name;
  bool write;
  std::uint32_t address;
  std::uint32_t width;
  std::uint32_t value;  // written, or expected from a read
  // These are the owner calls as formatted by reach, in order; an empty list means the access
  // reached no owner operation.
  std::vector<std::string> reached;
};

// The rows run in order and share state, so each read row depends on the writes before it. SIO
// ctrl reads back the 0x1003 written earlier, a mode write of 0xFFFF reads back as 0x13F, and the
// baud read through the 0xBF mirror sees the 0x88 written before. The fake SPU returns the low
// half of each address, which is why a word read at 1D80 comes back as 0x1D821D80. A byte write of
// 0x80 to 0x1F801827 reaches the MDEC as the word 0x80000000 at 0x1F801824.
TEST_F(IoTest, PortDecodeTable) {
  owner->advanceClockTo(1234);
  const std::vector<PortCase> cases = {
      {"sio data", false, 0x1F801040, 1, 0x5A, {"sio0DataRead"}},
      {"sio data w", true, 0x1F801040, 1, 0x01, {"sio0DataWrite 1"}},
      {"sio status", false, 0x1F801044, 4, 0x0007, {"sio0Status"}},
      {"sio 0x42", false, 0x1F801042, 2, 0, {}},
      {"sio ctrl w", true, 0x1F80104A, 2, 0x1003, {"sio0CtrlWrite 1003"}},
      {"sio ctrl", false, 0x1F80104A, 2, 0x1003, {}},
      {"sio mode w", true, 0x1F801048, 2, 0xFFFF, {}},
      {"sio mode", false, 0x1F801048, 2, 0x13F, {}},
      {"sio baud w", true, 0x1F80104E, 2, 0x88, {}},
      {"sio baud", false, 0xBF80104E, 2, 0x88, {}},
      // The counters are the machine's clock: no time passes between these rows, so
      // each reads back what was written (the mode write restarts the count at 0).
      {"rc1 value w", true, 0x1F801110, 2, 0x10, {}},
      {"rc1 value", false, 0x1F801110, 2, 0x10, {}},
      {"rc2 mode w", true, 0x1F801124, 4, 0x208, {}},
      {"rc2 target w", true, 0x1F801128, 4, 0x40, {}},
      {"rc2 value w", true, 0x1F801120, 2, 5, {}},
      {"rc2 value", false, 0x1F801120, 4, 5, {}},
      {"rc2 mode", false, 0x1F801124, 4, 0x608, {}},  // bit 10: no interrupt requested
      {"rc2 target", false, 0x1F801128, 4, 0x40, {}},
      {"rc0 value", false, 0x1F801100, 4, 1234, {}},  // the system clock since power-on
      {"rc0 value w", true, 0x1F801100, 4, 9, {}},
      {"rc1 mode", false, 0x1F801114, 4, 0x500, {}},  // counting lines, as the BIOS leaves it
      {"cd reg 0", false, 0x1F801800, 1, 0x18, {"cdRead 0"}},
      {"cd reg 3", false, 0xBF801803, 1, 0x18, {"cdRead 3"}},
      {"cd reg 1 w", true, 0x1F801801, 1, 0x119, {"cdWrite 1 19"}},
      {"mdec0", false, 0x1F801820, 4, 0, {"mdecRead 1F801820"}},
      {"mdec1 w", true, 0x1F801824, 4, 0x80000000, {"mdecWrite 1F801824 80000000"}},
      // Narrow accesses reach the whole register and keep their lanes.
      {"mdec1 top half", false, 0x1F801826, 2, 0x8000, {"mdecRead 1F801824"}},
      {"mdec1 top byte w", true, 0x1F801827, 1, 0x80, {"mdecWrite 1F801824 80000000"}},
      {"spu status", false, 0x1F801DAE, 2, 0x1DAE, {"spuRead 1F801DAE"}},
      {"spu half", false, 0x1F801C00, 2, 0x1C00, {"spuRead 1F801C00"}},
      {"spu word", false, 0x1F801D80, 4, 0x1D821D80, {"spuRead 1F801D80", "spuRead 1F801D82"}},
      {"spu half w", true, 0x1F801D88, 2, 0x00FF, {"spuWrite 1D88 FF"}},
      {"spu word w", true, 0x1F801C04, 4, 0x11112222, {"spuWrite 1C04 2222", "spuWrite 1C06 1111"}},
      {"spu word at status", false, 0x1F801DAC, 4, 0x1DAE1DAC, {"spuRead 1F801DAC", "spuRead 1F801DAE"}},
      {"spu word w to dma addr", true, 0x1F801DA4, 4, 0x01230000, {"spuWrite 1DA4 0", "spuWrite 1DA6 123"}},
      {"spu dma addr w", true, 0x1F801DA6, 2, 0x0200, {"spuWrite 1DA6 200"}},
      {"dma2 chcr hi half w", true, 0x1F8010AA, 2, 0x0100, {}},
      {"expansion", false, 0x1F000000, 4, 0xFFFFFFFF, {}},  // empty: open bus
      {"bios rom", false, 0x1FC00000, 4, 0, {}},
      {"cache control w", true, 0xFFFE0130, 4, 0x1E988, {}},
  };
  // reached is cleared per row, so each row's expected calls stand alone.
  for (const PortCase& c : cases) {
    owner->reached.clear();
    if (c.write) {
      core->io_write(c.address, c.value, c.width);
    } else {
      EXPECT_EQ(core->io_read(c.address, c.width), c.value) << c.name;
    }
    EXPECT_EQ(owner->reached, c.reached) << c.name;
  }
  // The word write sets the address from 0x123, and the later halfword write of 0x0200 overrides
  // it: 0x200 * 8 = 0x1000.
  EXPECT_EQ(core->dma.spuTransferAddress, 0x1000u);  // the halfword store after the word store
  // The high-half CHCR store is logged, yet channel 2's chcr still reads 0.
  EXPECT_EQ(core->dma.channel[2].chcr, 0u);
  EXPECT_TRUE(logged("[io] write16 @ 0x1F8010AA = 0x00000100"));
  EXPECT_TRUE(logged("[io] read32 @ 0x1FC00000 -> 0"));
  EXPECT_TRUE(logged("[sio] w CTRL 1003 (raw 1003)"));
  EXPECT_TRUE(logged("[cdcr] r[1803]=18 bank=0 irq pc="));
  EXPECT_TRUE(logged("[cdcw] w[1801]=19 bank=0 a0="));
}

TEST_F(IoTest, SpuWordStoreOverTheTransferAddressRemembersIt) {
  core->io_write(0x1F801DA4, 0x01230000, 4);
  // The high half 0x0123 goes to the 1DA6 register and is scaled by 8, giving 0x918.
  EXPECT_EQ(core->dma.spuTransferAddress, 0x123u * 8);
}

// The GP0 E1 value 0x123 shows in status bits 0 to 10, and the GP1 08 argument 1 in bits 17 to 22.
// The status is read through the 0xBF mirror.
TEST_F(IoTest, GpuPortsReachTheMachinesDevice) {
  owner->advanceClockTo(1234);
  core->io_write(0x1F801810, 0xE1000123, 4);  // GP0 texture page
  core->io_write(0x1F801814, 0x08000001, 4);  // GP1 display mode 320 wide
  const std::uint32_t stat = core->io_read(0xBF801814, 4);
  EXPECT_EQ(stat & 0x7FF, 0x123u);
  EXPECT_EQ((stat >> 17) & 0x3F, 1u);
  EXPECT_EQ(core->gpuDevice().clockTicks(), psx::frame::CpuTicks{1234});
  EXPECT_EQ(core->gpuDevice().displayArea().width, 320);
}

TEST_F(IoTest, InterruptStatusAcknowledgeTable) {
  struct Case {
    std::uint32_t before, written, after;
  };
  // Each written value is ANDed into the status, so only bits written as 0 are cleared: for
  // example 0x085 & 0xFFFFFF7E = 0x004, while writing 0x7FF over 0x205 leaves 0x205.
  for (const Case c : {Case{0x7FF, 0xFFFFFFFB, 0x7FB}, Case{0x205, 0x7FF, 0x205}, Case{0x205, 0, 0},
                       Case{0x085, 0xFFFFFF7E, 0x004}}) {
    owner->istat = c.before;
    core->io_write(0x1F801070, c.written, 4);
    EXPECT_EQ(owner->istat, c.after) << std::hex << c.written;
  }
  EXPECT_TRUE(logged("[irq] w I_STAT 0xFFFFFFFB: 0x7FF -> 0x7FB"));
  // An edge the controller holds is latched before the acknowledge applies.
  owner->istat = 0;
  owner->cdEdge = true;
  // The held CD edge sets bit 2 (0x4) first, and the all-ones write then keeps it.
  core->io_write(0x1F801070, 0xFFFFFFFF, 4);
  EXPECT_EQ(owner->istat, 0x4u);
}

TEST_F(IoTest, InterruptMaskWriteArmsThePoll) {
  // Of the 0xFFFF written only 0x7FF is kept, and the write sets pendingWork to kWorkInterrupt so
  // the interrupt is polled.
  core->io_write(0x1F801074, 0xFFFF, 4);
  EXPECT_EQ(owner->imask, 0x7FFu);
  EXPECT_EQ(core->pendingWork, Core::kWorkInterrupt);
  EXPECT_EQ(core->io_read(0x1F801074, 4), 0x7FFu);
  EXPECT_TRUE(logged("[irq] r I_MASK = 0x7FF"));
}

TEST_F(IoTest, CdRegisterAccessLatchesTheInterrupt) {
  owner->cdEdge = true;
  // Both a read and a write to a CD register move a held edge into bit 2.
  core->io_read(0x1F801801, 1);
  EXPECT_EQ(owner->istat, 0x4u);
  owner->istat = 0;
  owner->cdEdge = true;
  core->io_write(0x1F801803, 0x1F, 1);
  EXPECT_EQ(owner->istat, 0x4u);
}

// The unmapped-RAM stop runs in a child; its lines go to standard error.
class UnmappedRamDeathTest : public IoTest {
 protected:
  void SetUp() override {
    IoTest::SetUp();
    // The threadsafe style runs the child afresh. Dropping the capture sends the fatal lines to
    // standard error, where EXPECT_DEATH matches them.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    log.reset();
    core->regs[psx::cpu::kPc] = 0x80012340;
    core->regs[psx::cpu::kRa] = 0x80012000;
    core->regs[psx::cpu::kSp] = 0x801FFF00;
    core->regs[psx::cpu::kA0] = 0x80001000;
    core->regs[psx::cpu::kA1] = 0x1F801070;  // device space: not resolved
    core->regs[psx::cpu::kT0] = 0x80001100;  // three printable bytes: not a string
    // a0 points to a path string at RAM offset 0x1000, and t0 to "abc" plus a 0x01 byte at 0x1100.
    // The dump must list the first as a string and show the second only as bytes.
    const char text[] = "CDROM:\\MOVIE.STR;1";
    std::memcpy(core->ram() + 0x1000, text, sizeof text);
    std::memcpy(core->ram() + 0x1100, "abc\x01", 4);
  }
};

TEST_F(UnmappedRamDeathTest, ReadPastTheMirrorsStopsWithTheDiagnostics) {
  // Of 28 registers, 27 resolve into RAM because a1 holds a device address, and only a0's target
  // counts as a C string. A backslash in a string shows as "." in the pattern and in the byte
  // dump.
  EXPECT_DEATH(core->mem_r32(0x00800000),
               "\\[mem:error\\]   guest: executor-pc=0x80012340 \\(not necessarily the later host fault site\\) "
               "ra=0x80012000 sp=0x801FFF00 gp=0x00000000 fp=0x00000000.*"
               "\\[mem:error\\]   args : a0=0x80001000 a1=0x1F801070 a2=0x00000000 a3=0x00000000  v0=0x00000000 "
               "v1=0x00000000.*"
               "\\[mem:error\\]   temps: t0=0x80001100 .*"
               "\\[mem:error\\]   string: a0=0x80001000 -> \"CDROM:.MOVIE.STR;1\".*"
               "\\[mem:error\\]   bytes : a0  =0x80001000  43 44 52 4F 4D 3A 5C 4D 4F 56 49 45 2E 53 54 52  "
               "\\|CDROM:.MOVIE.STR\\|.*"
               "\\[mem:error\\]   bytes : t0  =0x80001100  61 62 63 01 .*\\|abc\\..*"
               "\\[mem:error\\]   strings: examined 28 GPRs \\(excl gp/sp/fp\\), 27 resolved into mapped RAM, 1 "
               "looked like C strings\\. BLIND SPOT.* so this list does not mean there was no name\\..*"
               "\\[mem:error\\] FATAL: UNMAPPED RAM read32 @ 0x00800000 \\(phys 0x00800000\\): the memory model "
               "does not map it, so the access cannot be honoured\\. Backtrace:.*"
               "\\[host-backtrace\\] host backtrace: [0-9]+ frame");
}

TEST_F(UnmappedRamDeathTest, WritesAndCrossingSpansStopToo) {
  // 0x80900000 maps to phys 0x00900000. The read32 at 0x801FFFFE runs its four bytes past
  // 0x00200000, and io_read at 0x1EFFFFFC is reported as unmapped RAM as well.
  EXPECT_DEATH(core->mem_w16(0x80900000, 1, psx::cpu::ExecutableWriteSource::cpu),
               "FATAL: UNMAPPED RAM write16 @ 0x80900000 \\(phys 0x00900000\\)");
  EXPECT_DEATH(core->mem_r32(0x801FFFFE), "FATAL: UNMAPPED RAM read32 @ 0x801FFFFE \\(phys 0x001FFFFE\\)");
  EXPECT_DEATH(core->io_read(0x1EFFFFFC, 4), "FATAL: UNMAPPED RAM read32 @ 0x1EFFFFFC");
}

TEST_F(IoTest, NoStringsMeansAnEmptyList) {
  // With the fresh fixture's registers, all 28 resolve into mapped RAM and none look like strings,
  // which leads to the empty-list wording.
  core->dumpStringishRegs();
  EXPECT_TRUE(logged("examined 28 GPRs (excl gp/sp/fp), 28 resolved into mapped RAM, 0 looked like C strings"));
  EXPECT_TRUE(logged("so an empty list does not mean there was no name."));
}

}  // namespace
}  // namespace psx::test

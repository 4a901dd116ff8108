/*
 * Tests for Core covering its fresh state, interrupt latching through the fixture's owner, what a
 * Core sets up from settings when it is built, and the fatal stops a Core without an owner hits.
 * The CoreTest cases use the CoreFixture's core and owner. The CoreBuild and CoreDeathTest cases
 * build Cores directly on a NullRuntime. In CoreBuild, each setting is set before the Core is
 * built, and the checks look only at results that construction produces.
 */
#include <filesystem>
#include <unistd.h>
#include <gtest/gtest.h>

#include "runtime/psx/core/machine_owner.h"
#include "tests/runtime/psx/core/fixture.h"
#include "tests/support/scoped_settings.h"

namespace psx::test {
namespace {

using CoreTest = CoreFixture;

TEST_F(CoreTest, FreshMachineIsZeroWithResetDmaControl) {
  // DPCR reads back its reset value 0x07654321, and DICR at 0x1F8010F4 reads 0, before any write.
  EXPECT_EQ(core->io_read(0x1F8010F0, 4), 0x07654321u);
  EXPECT_EQ(core->io_read(0x1F8010F4, 4), 0u);
  for (std::uint32_t r = 0; r < psx::cpu::kRegisterFileWords; ++r) EXPECT_EQ(core->regs[r], 0u) << r;
  // One scan over kRamSize + kScratchpadSize bytes from ram() works only because the two regions
  // are adjacent, which the last check asserts.
  EXPECT_TRUE(std::all_of(core->ram(), core->ram() + Core::kRamSize + Core::kScratchpadSize,
                          [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(core->codeRevision, 1u);
  EXPECT_EQ(core->pendingWork, 0u);
  // RAM and scratchpad lie back to back.
  EXPECT_EQ(core->host_ptr({0x1F800000, 1}), core->ram() + Core::kRamSize);
}

TEST_F(CoreTest, MaskedLineStaysLatchedUntilEnabled) {
  core->raiseInterrupt(IrqBit::Spu);
  // Spu is bit 9, so raising it sets I_STAT to 0x200 even though I_MASK is still zero.
  EXPECT_EQ(owner->istat, 1u << 9);
  EXPECT_EQ(core->pendingWork & Core::kWorkInterrupt, Core::kWorkInterrupt);
  EXPECT_EQ(core->irqPendingEnabled(), 0u);
  EXPECT_FALSE(core->irqPendingEnabled(IrqBit::Spu));
  EXPECT_TRUE(logged("IRQ9 raised -> I_STAT=0x200 (mask=0x000, masked by the guest)"));

  // pendingWork is cleared here so the next check shows that the I_MASK write itself sets
  // kWorkInterrupt again.
  core->pendingWork = 0;
  core->io_write(0x1F801074, 0x200, 4);  // I_MASK
  EXPECT_EQ(core->pendingWork & Core::kWorkInterrupt, Core::kWorkInterrupt);
  // With I_STAT 0x200 and I_MASK 0x200, the enabled pending set is their overlap, 1 << 9.
  EXPECT_EQ(core->irqPendingEnabled(), 1u << 9);
  EXPECT_TRUE(core->irqPendingEnabled(IrqBit::Spu));
}

TEST_F(CoreTest, CdEdgeIsInvisibleUntilTheLatchStep) {
  // Setting cdEdge alone leaves istat at 0. The edge becomes I_STAT bit 2 only when I_STAT is
  // read.
  owner->cdEdge = true;
  EXPECT_EQ(owner->istat, 0u);
  EXPECT_EQ(core->io_read(0x1F801070, 4), 1u << 2);  // reading I_STAT latches
  EXPECT_FALSE(owner->cdEdge);
  EXPECT_EQ(core->pendingWork & Core::kWorkInterrupt, Core::kWorkInterrupt);
  EXPECT_TRUE(logged("IRQ2 raised -> I_STAT=0x004"));
  // The owner counts sioServices; at least one call shows the pad port was serviced during the
  // read.
  EXPECT_GE(owner->sioServices, 1);  // the pad port is serviced first
}

TEST(CoreBuild, OverrideDifferentialAndReachWiring) {
  NullRuntime runtime;
  // The process id in the directory name keeps parallel runs from sharing report files.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / fmt::format("tvl_core_wiring_{}", ::getpid());
  const std::string report = (dir / "diff.json").string();
  struct Case {
    const char* selectors;
    const char* path;
    const char* expected;  // the log line the construction writes; empty: none
  };
  // There are three cases. With no selectors, no override-diff line appears. One selector with a
  // path arms. A selector with an empty path is refused.
  for (const Case& c : {Case{"", report.c_str(), ""}, Case{"SomeOverride", report.c_str(), "ARMED for 1 selector(s)"},
                        Case{"SomeOverride", "", "REFUSED, not armed: the report path is empty"}}) {
    psx::test::LogCapture log;
    const ScopedSetting selectors("VARNELT_OVERRIDE_DIFF", c.selectors);
    const ScopedSetting reportPath("VARNELT_OVERRIDE_DIFF_REPORT", c.path);
    ASSERT_TRUE(selectors.ok() && reportPath.ok());
    { auto core = std::make_unique<Core>(runtime); }
    const auto entries = log.entries();
    const bool any = std::any_of(entries.begin(), entries.end(),
                                 [](const auto& e) { return e.text.find("[override-diff") != std::string::npos; });
    // An empty expected string means no entry may contain "[override-diff".
    if (*c.expected == 0) {
      EXPECT_FALSE(any);
    } else {
      EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const auto& e) {
        return e.text.find(c.expected) != std::string::npos;
      })) << c.expected;
    }
  }

  const std::string reach = (dir / "reach.json").string();
  {
    const ScopedSetting reachReport("VARNELT_REACH_REPORT", reach);
    ASSERT_TRUE(reachReport.ok());
    { auto machine = std::make_unique<Core>(runtime); }
    // The report file exists once a Core built with VARNELT_REACH_REPORT set has been destroyed.
    EXPECT_TRUE(std::filesystem::exists(reach));
  }
  std::filesystem::remove(reach);
  { auto machine = std::make_unique<Core>(runtime); }
  EXPECT_FALSE(std::filesystem::exists(reach));
  std::filesystem::remove_all(dir);
}

TEST(CoreBuild, StoreWatchIsConfiguredAtConstruction) {
  resetSeams();
  NullRuntime runtime;
  // The value is cleared right after construction, yet the core stays armed, so the watch is read
  // when the Core is built.
  ASSERT_TRUE(psx::config::set_runtime("VARNELT_CW", "0x80010000,0x80010004"));
  auto core = std::make_unique<Core>(runtime);
  psx::config::clear_runtime("VARNELT_CW");
  EXPECT_TRUE(core->storeWatch.armed());
  auto plain = std::make_unique<Core>(runtime);
  EXPECT_FALSE(plain->storeWatch.armed());
}

TEST(CoreDeathTest, OwnerlessCoreStopsNamingTheAccess) {
  // The threadsafe style re-runs the test binary for each death check, instead of forking the
  // current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  NullRuntime runtime;
  auto core = std::make_unique<Core>(runtime);
  EXPECT_DEATH(core->io_read(0x1F801070, 4),
               "\\[core:error\\] an I_STAT read needs the owning machine, but this Core has none");
  EXPECT_DEATH(core->raiseInterrupt(IrqBit::VBlank), "raising an interrupt needs the owning machine");
  EXPECT_DEATH(core->io_write(0x1F801C00, 1, 2), "an SPU register write needs the machine's SPU, but this Core has none");
  // Mapped memory needs no owner.
  core->mem_w32(0x80000100, 7, psx::cpu::ExecutableWriteSource::native);
  EXPECT_EQ(core->mem_r32(0x100), 7u);
}

}  // namespace
}  // namespace psx::test

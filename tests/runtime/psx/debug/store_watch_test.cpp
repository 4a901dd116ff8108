/*
 * Tests the core's store watch, a half-open address range armed from the VARNELT_CW setting or by
 * arm(). After arming, each store whose first address lies in the range is counted, and up to a
 * limit it is logged with a running number, the owner's picture count as f<n>, the value, and pc,
 * ra and sp. The fixture swaps in an owner with a settable picture count and fixes pc, ra and sp
 * so whole log lines can be matched. Addresses are logged in a display form that maps RAM mirrors,
 * including those past 2 MiB, to kseg0 and shows other addresses physically.
 */
#include "runtime/psx/core/store_watch.h"

#include <gtest/gtest.h>

#include "runtime/psx/config/settings.h"
#include "tests/runtime/psx/core/fixture.h"

namespace psx::test {
namespace {

using psx::cpu::ExecutableWriteSource;

// An owning machine that has built a number of display pictures.
class PicturesOwner : public FakeOwner {
 public:
  using FakeOwner::FakeOwner;
  // Supplies the f<n> field of each logged store: 7 gives f7 below, and tests that never set it
  // log f0.
  std::int32_t picturesBuilt() const override { return pictures; }
  std::int32_t pictures = 0;
};

class StoreWatchTest : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    // The existing owner is released before its replacement is built for the same core.
    owner.reset();
    auto pictures = std::make_unique<PicturesOwner>(*core);
    // Kept as the derived type before ownership moves, so tests can set the picture count through
    // it.
    picturesOwner = pictures.get();
    owner = std::move(pictures);
    core->regs[psx::cpu::kPc] = 0x80012340;
    core->regs[psx::cpu::kRa] = 0x80045678;
    core->regs[psx::cpu::kSp] = 0x801FFF00;
  }
  void TearDown() override {
    // Clears every watch setting so a later test starts unarmed, with the default limit.
    for (const char* name : {"VARNELT_CW", "VARNELT_CW_MAX", "VARNELT_CW_GPR", "VARNELT_CW_BT"}) {
      psx::config::clear_runtime(name);
    }
    CoreFixture::TearDown();
  }
  // Arms the watch from the settings, as the Core's constructor does.
  void configure(const char* range) {
    ASSERT_TRUE(psx::config::set_runtime("VARNELT_CW", range));
    core->storeWatch.configure();
  }

  PicturesOwner* picturesOwner = nullptr;
};

TEST_F(StoreWatchTest, OneKseg0WordIsWatchedInEveryForm) {
  configure("0x80010000,0x80010004");
  EXPECT_TRUE(logged("[cw] watch [80010000,80010004)"));
  ASSERT_TRUE(core->storeWatch.armed());
  picturesOwner->pictures = 7;
  struct Case {
    std::uint32_t address;
    std::uint32_t width;
    const char* line;  // empty: not logged
  };
  // The range is [80010000,80010004): 0x8000FFFE is a miss because only a store's first address is
  // compared, and 0x80010004 is the excluded end. The kseg1 and kuseg mirrors hit and are shown at
  // 8001xxxx, with narrow values zero-extended.
  const Case cases[] = {
      {0x8000FFFE, 4, ""},  // overlaps, but only the first address is compared
      {0x80010004, 1, ""},
      {0xA0010003, 1, "#1 f7 store w1 [80010003]=000000AB pc=80012340 ra=80045678 sp=801FFF00"},
      {0x00010002, 2, "#2 f7 store w2 [80010002]=0000ABCD pc=80012340 ra=80045678 sp=801FFF00"},
      {0x80010000, 4, "#3 f7 store w4 [80010000]=ABCDEF01 pc=80012340 ra=80045678 sp=801FFF00"},
  };
  std::uint32_t hits = 0;
  for (const Case& c : cases) {
    const std::size_t before = countLogged("store w");
    if (c.width == 1) core->mem_w8(c.address, 0xAB, ExecutableWriteSource::cpu);
    if (c.width == 2) core->mem_w16(c.address, 0xABCD, ExecutableWriteSource::cpu);
    if (c.width == 4) core->mem_w32(c.address, 0xABCDEF01, ExecutableWriteSource::cpu);
    if (*c.line == '\0') {
      EXPECT_EQ(countLogged("store w"), before) << std::hex << c.address;
    } else {
      EXPECT_TRUE(logged(c.line)) << c.line;
      ++hits;
    }
  }
  // Only the three logged stores were counted as hits.
  EXPECT_EQ(core->storeWatch.hits(), hits);
}

TEST_F(StoreWatchTest, ScratchpadStoresShowTheirPhysicalAddress) {
  core->storeWatch.arm({0x1F800000, 0x1F800010});
  EXPECT_TRUE(logged("watch [1F800000,1F800010)"));
  core->mem_w32(0x9F800004, 0x12345678, ExecutableWriteSource::cpu);
  EXPECT_TRUE(logged("#1 f0 store w4 [1F800004]=12345678"));
  // Byte spans are reported store by store.
  const std::uint8_t bytes[3] = {1, 2, 3};
  // A three-byte write at 1F80000E is checked as three one-byte stores. The bytes at E and F hit,
  // and the byte at 0x1F800010 lies past the end.
  core->mem_write(0x1F80000E, bytes, ExecutableWriteSource::debugger);
  EXPECT_TRUE(logged("#2 f0 store w1 [1F80000E]=00000001"));
  EXPECT_TRUE(logged("#3 f0 store w1 [1F80000F]=00000002"));
  EXPECT_EQ(core->storeWatch.hits(), 3u);  // 0x1F800010 is past the end
}

TEST_F(StoreWatchTest, StoresPastTheLimitAreCountedNotLogged) {
  configure("80010000,80010100");  // the default limit is 64
  // The range holds 64 words: i % 64 touches each once, and the 65th store goes back to
  // 0x80010000. It is counted but not logged.
  for (std::uint32_t i = 0; i < 65; ++i) core->mem_w32(0x80010000 + 4 * (i % 64), i, ExecutableWriteSource::cpu);
  EXPECT_EQ(core->storeWatch.hits(), 65u);
  EXPECT_EQ(countLogged("store w4"), 64u);
  EXPECT_TRUE(logged("#64 f0"));
  EXPECT_FALSE(logged("#65 f0"));

  ASSERT_TRUE(psx::config::set_runtime("VARNELT_CW_MAX", "0"));  // no limit
  // Configuring again restarts the numbering, so 70 unlimited stores log up to "#70" even though
  // 65 hits came before.
  configure("80010000,80010100");
  for (std::uint32_t i = 0; i < 70; ++i) core->mem_w8(0x80010000, 1, ExecutableWriteSource::cpu);
  EXPECT_TRUE(logged("#70 f0 store w1"));
}

TEST_F(StoreWatchTest, ASingleNumberArmsNothing) {
  configure("0x80010000");
  EXPECT_TRUE(logged("VARNELT_CW='0x80010000' is not a 'lo,hi' pair; no watch is armed"));
  EXPECT_FALSE(core->storeWatch.armed());
  core->mem_w32(0x80010000, 1, ExecutableWriteSource::cpu);
  EXPECT_EQ(core->storeWatch.hits(), 0u);
}

// The shown end is one past the last watched byte in the same form as the start.
TEST_F(StoreWatchTest, ARangeEndingAtTheTopOfRamShowsItsEnd) {
  core->storeWatch.arm({0x801FFFF0, 0x80200000});
  EXPECT_TRUE(logged("watch [801FFFF0,80200000)"));
  // The end is shown by adding the length to the start's form, so 0x00200000 is shown as 80200000,
  // not as the wrapped mirror 80000000. A kseg0 store then hits a range armed in kuseg.
  core->storeWatch.arm({0x001FFFFC, 0x00200000});
  EXPECT_TRUE(logged("watch [801FFFFC,80200000)"));
  core->mem_w32(0x801FFFFC, 1, ExecutableWriteSource::cpu);
  EXPECT_EQ(core->storeWatch.hits(), 1u);
}

TEST_F(StoreWatchTest, ArmingTheEmptyRangeDisarms) {
  core->storeWatch.arm({0x80010000, 0x80010004});
  // The empty range is logged in display form like any other, and it leaves the watch unarmed.
  core->storeWatch.arm({0, 0});
  EXPECT_TRUE(logged("watch [80000000,80000000)"));
  EXPECT_FALSE(core->storeWatch.armed());
  EXPECT_EQ(core->storeWatch.hits(), 0u);
}

TEST_F(StoreWatchTest, RegistersAndBacktraceOnRequest) {
  ASSERT_TRUE(psx::config::set_runtime("VARNELT_CW_GPR", "1"));
  ASSERT_TRUE(psx::config::set_runtime("VARNELT_CW_BT", "1"));
  configure("80010000,80010004");
  // Each register r holds 0x1000 + r, so every name can be matched to its slot, for example a0 =
  // r4 = 00001004. r0 is not written by the loop and shows as zero.
  for (std::uint32_t r = 1; r < 32; ++r) core->regs[r] = 0x1000 + r;
  core->mem_w32(0x80010000, 5, ExecutableWriteSource::cpu);
  EXPECT_TRUE(logged("  gprs: zero=00000000 at=00001001 v0=00001002 v1=00001003 a0=00001004"));
  EXPECT_TRUE(logged("t7=0000100F s0=00001010"));
  EXPECT_TRUE(logged("t8=00001018 t9=00001019 k0=0000101A k1=0000101B gp=0000101C sp=0000101D fp=0000101E "
                     "ra=0000101F"));
  EXPECT_TRUE(logged("[host-backtrace] host backtrace:"));
}

TEST(StoreWatchDisplay, RamMirrorsShowInKseg0) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0x00010000, 0x80010000}, {0xA0010000, 0x80010000}, {0x00600000, 0x80000000},
      {0x1F800004, 0x1F800004}, {0xBF801810, 0x1F801810}, {0x00000000, 0x80000000},
  };
  for (const auto& [address, shown] : cases) {
    EXPECT_EQ(psx::debug::StoreWatch::displayForm(address), shown) << std::hex << address;
  }
}

}  // namespace
}  // namespace psx::test

// Code landed after boot becomes a code image named and keyed by its SHA-256.
#include "ostrel/content.h"
#include "runtime/cpu/execution_control.h"
#include "runtime/cpu/image_catalog.h"
#include "runtime/psx/hle/code_module.h"
#include "runtime/psx/hle/load_exec.h"
#include "tests/runtime/psx/hle/fixture.h"

namespace psx::hle::test {
namespace {

using namespace psx::cpu;
namespace cm = psx::code_module;

// Fixture helper used by the publishing tests: fill writes a ramp of bytes through the host
// pointer so each window has a known, non-zero payload to digest.
class CodeModuleTest : public HleFixture {
 protected:
  // Writes seed, seed+1, ... one byte at a time, wrapping at 256, over [address, address+length).
  void fill(std::uint32_t address, std::uint32_t length, std::uint8_t seed) {
    for (std::uint32_t i = 0; i < length; ++i) core->host_ptr({address + i, 1})[0] = static_cast<std::uint8_t>(seed + i);
  }
};

// "abc" is the standard SHA-256 test vector, so the hex is fixed; the key is the first eight
// digest bytes read big-endian, here ba7816bf8f01cfea.
TEST(CodeModuleDigest, KeyIsTheFirstEightDigestBytesBigEndian) {
  const std::vector<std::uint8_t> bytes{'a', 'b', 'c'};
  const cm::Digest d = cm::digest(bytes);
  EXPECT_EQ(d.hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(d.key, 0xba7816bf8f01cfeaull);
}

TEST_F(CodeModuleTest, ALandingInsideTheWindowPublishesTheWindowOnce) {
  fill(0x80100000, 0x1000, 7);
  const GuestAddressRange window{0x80100000, 0x80101000};
  // The landing is given as a physical range and the window as a KSEG0 range: 0x100800..0x100900
  // lies inside the window's 0x100000..0x101000, so the whole 0x1000-byte window is published, not
  // just the landed 0x100 bytes.
  cm::publishLanding(*core, {0x00100800, 0x00100900}, window);
  const auto image = core->imageCatalog().resolve(0x80100000);
  ASSERT_TRUE(image.has_value());
  const auto description = core->imageCatalog().describe(*image);
  ASSERT_TRUE(description.has_value());
  // The expected name and key come from digesting the full window, which shows that the image
  // covers the window rather than the landing.
  const cm::Digest d = cm::digest(std::span<const std::uint8_t>(core->host_ptr({0x80100000, 0x1000}), 0x1000));
  EXPECT_EQ(description->name, "guest-code-module SHA-256 " + d.hex);
  EXPECT_EQ(description->contentKey, d.key);
  EXPECT_TRUE(logged("activated guest code module 0x80100000..0x80101000"));
  EXPECT_TRUE(logged("after a CD transfer landed at 0x80100800"));
  // The window already holds an image: nothing new.
  const std::size_t before = core->imageCatalog().activeCount();
  // A second landing elsewhere in the same window must not add another image, so the active count
  // is compared before and after.
  cm::publishLanding(*core, {0x00100000, 0x00100100}, window);
  EXPECT_EQ(core->imageCatalog().activeCount(), before);
}

TEST_F(CodeModuleTest, LandingsOutsideOrAcrossTheWindowPublishNothing) {
  const GuestAddressRange window{0x80100000, 0x80101000};
  // 0x100F00..0x101100 crosses the window end at 0x101000, so it is refused even though part of it
  // lies inside.
  cm::publishLanding(*core, {0x00100F00, 0x00101100}, window);  // partly inside
  cm::publishLanding(*core, {0x00200000, 0x00200100}, window);
  // An empty window means nothing is eligible, whatever the landing.
  cm::publishLanding(*core, {0x00100000, 0x00100100}, {});       // no window
  // An empty landing is refused even with a valid window.
  cm::publishLanding(*core, {}, window);
  EXPECT_EQ(core->imageCatalog().activeCount(), 0u);
}

TEST_F(CodeModuleTest, StockReadsArePublishedWhenTheWindowAllowsThem) {
  fill(0x80120000, 0x800, 3);
  // The request fields read as LBA, sector count, destination and byte length, going by the log
  // text below; an empty window lets any stock read be published.
  const auto d = cm::publishStockReadLanding(*core, {20, 1, 0x80120000, 0x800}, {});
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(core->imageCatalog().resolve(0x80120000).has_value());
  EXPECT_TRUE(logged("stock CdRead of 1 sector(s) from LBA 20 published as image"));
  // With a window given, a landing at 0x80130000 lies outside 0x80100000..0x80101000, so nothing
  // is published, and no fault is raised either.
  EXPECT_FALSE(cm::publishStockReadLanding(*core, {21, 1, 0x80130000, 0x800}, {0x80100000, 0x80101000}));
  EXPECT_FALSE(core->executionControl().pending());
}

TEST_F(CodeModuleTest, AStockReadOutsideMainRamFaultsTheSlice) {
  // 0x801FF800 + 0x1000 ends at 0x80200800, past the end of main RAM at 0x80200000, so the read is
  // refused and the slice is faulted instead of returning quietly.
  EXPECT_FALSE(cm::publishStockReadLanding(*core, {30, 2, 0x801FF800, 0x1000}, {}));
  ASSERT_TRUE(core->executionControl().pending());
  EXPECT_EQ(core->executionControl().pending()->reason, ExecutionExitReason::fault);
  EXPECT_EQ(core->executionControl().pending()->message,
            "stock CdRead landing refused: the landed range is empty or does not fit guest main RAM");
  EXPECT_TRUE(logged("stock CdRead landing of 4096 byte(s) at 0x801FF800 from LBA 30 was NOT published"));
  EXPECT_EQ(core->imageCatalog().activeCount(), 0u);
}

TEST(LoadExecPath, DeviceDroppedAndSlashesTurned) {
  // Everything up to and including the first colon is dropped, and forward slashes become
  // backslashes.
  EXPECT_EQ(discPath("cdrom:\\GAME.EXE;1"), "\\GAME.EXE;1");
  EXPECT_EQ(discPath("cdrom:/DIR/X.EXE"), "\\DIR\\X.EXE");
  EXPECT_EQ(discPath("X.EXE"), "X.EXE");
  // Only the first colon counts as the device separator, so "a:b:c" keeps "b:c".
  EXPECT_EQ(discPath("a:b:c"), "b:c");
}

}  // namespace
}  // namespace psx::hle::test

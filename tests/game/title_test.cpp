// The title layer's catalogue: one title, its record as the runtime checks it.
#include <gtest/gtest.h>

#include "game/catalog.h"

namespace {

TEST(TvlCatalog, OneTitleWithTheBootExecutableItChecks) {
  const auto catalog = tvl::createCatalog();
  EXPECT_EQ(catalog->productName(), "TVL: Tarvolo");
  EXPECT_EQ(catalog->provisioningRoot(), std::filesystem::path("scratch/raw"));
  ASSERT_EQ(catalog->titles().size(), 1u);
  const psx::host::TitleIdentity& t = catalog->titles()[0];
  EXPECT_EQ(t.serial, "QVXD_517.08");
  EXPECT_EQ(t.shortId, "tvl");
  EXPECT_EQ(t.executableSize, 516'096u);
  EXPECT_EQ(t.entry, 0x8007793Cu);
  EXPECT_EQ(t.globalPointer, 0u);
  EXPECT_EQ(t.textAddress, 0x80010000u);
  EXPECT_EQ(t.textSize, 0x7D800u);
  EXPECT_EQ(t.stackAddress, 0x801FFFF0u);
  EXPECT_EQ(t.stackOffset, 0u);
  EXPECT_STREQ(t.discVariable, "VARNELT_TVL_DISC");
  EXPECT_EQ(t.bootExecutable, "QVXD_517.08");
  // The header plus the text fill the executable exactly.
  EXPECT_EQ(t.executableSize, 0x800u + t.textSize);
  EXPECT_EQ(t.defaultExecutable(catalog->provisioningRoot()), std::filesystem::path("scratch/raw/tvl/QVXD_517.08"));
  EXPECT_EQ(catalog->runtime(0).padPorts(), 1);
  EXPECT_EQ(&catalog->runtime(0).debugMenu(), &catalog->runtime(0).debugMenu());
}

}  // namespace

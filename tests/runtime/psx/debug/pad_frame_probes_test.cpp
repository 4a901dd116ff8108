// Pad frame probes on a test machine: pokes of each width on every pad frame, a
// malformed poke list that pokes nothing, and a scene dump file at a listed frame.
#include "runtime/psx/debug/pad_frame_probes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/runtime/psx/core/fixture.h"
#include "tests/support/scoped_settings.h"
#include "tests/support/temp_dir.h"

namespace psx::test {
namespace {

class PadFrameProbesTest : public CoreFixture {
 protected:
  // Work happens in a temporary directory, so the scratch/bin dump files land there; TearDown
  // restores the old directory before the base class tears down.
  void SetUp() override {
    CoreFixture::SetUp();
    previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
  }
  void TearDown() override {
    std::filesystem::current_path(previous);
    CoreFixture::TearDown();
  }
  psx::test::TempDir dir{"pad-probes"};
  std::filesystem::path previous;
  psx::debug::PadFrameProbes probes;
};

TEST_F(PadFrameProbesTest, PokesOfEachWidthLandOnEveryPadFrame) {
  ScopedSetting pokes("VARNELT_GUEST_POKE", "80010000:1234:2,80010003:CD,80010004:CAFEF00D:4");
  probes.service(*core, 0);
  EXPECT_TRUE(probes.configured());
  // The 0x1234 halfword fills the low half; CD, which has no width, lands as one byte at offset 3,
  // the top byte of the little-endian word.
  EXPECT_EQ(peek32(0x80010000), 0xCD001234u);  // the halfword, then the byte
  EXPECT_EQ(peek32(0x80010004), 0xCAFEF00Du);
  EXPECT_TRUE(logged("every frame: [80010000] = 1234 (2 byte(s))"));
  // Clearing the word shows that the next frame pokes it again rather than only once.
  poke32(0x80010004, 0);
  probes.service(*core, 1);
  EXPECT_EQ(peek32(0x80010004), 0xCAFEF00Du);
}

TEST_F(PadFrameProbesTest, AMalformedPokeListPokesNothingAfterOneErrorLine) {
  // The first entry is valid, but "zz" makes the whole list refused, so nothing is poked on either
  // frame and the error is logged once.
  ScopedSetting pokes("VARNELT_GUEST_POKE", "80010000:12,zz");
  probes.service(*core, 0);
  probes.service(*core, 1);
  EXPECT_EQ(peek32(0x80010000), 0u);
  EXPECT_EQ(countLogged("REFUSED: expected <hexaddr>:<hexval>[:1|2|4] separated by commas; nothing is poked"), 1u);
}

TEST_F(PadFrameProbesTest, AListedFrameGetsASceneDumpFile) {
  // Frame 3 is listed twice, and only that frame gets a dump.
  ScopedSetting dumps("VARNELT_PAD_DUMP_AT", "3,3");
  poke32(0x80010000, 0x00FFFFFF);
  core->lastDisplayListHead = 0x80010000;
  // Frame 2 is not listed, so no file may appear.
  probes.service(*core, 2);
  EXPECT_FALSE(std::filesystem::exists("scratch/bin/padscene_2.txt"));
  probes.service(*core, 3);
  std::ifstream in("scratch/bin/padscene_3.txt");
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "[scene] f0 OT@0x80010000 \xE2\x80\x94 classified display list:");
}

}  // namespace
}  // namespace psx::test

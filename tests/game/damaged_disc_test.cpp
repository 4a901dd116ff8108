// The program on a copy of the demo disc whose stored hunk under one file's sectors is
// damaged: the run meets it mid-way, tells the player where the disc is damaged, writes
// its run-end report and ends with status 4, whichever read path met it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "chd/chd.h"
#include "demo/skeleton_overlays.h"
#include "runtime/psx/cd/disc.h"
#include "tests/game/program_launch.h"

namespace tvl::test {
namespace {

// The sector's place as a player reads it: minutes, seconds and frames from the start
// of the program area, which lies 150 frames (two seconds) before sector 0.
std::string position(std::uint32_t lba) {
  const std::uint32_t absolute = lba + 150;
  return fmt::format("minute {}, second {}, frame {} (sector {})", absolute / 4500, absolute / 75 % 60,
                     absolute % 75, lba);
}

TEST_F(Program, ADamagedSectorMetMidRunEndsTheRunWithItsPosition) {
  std::uint32_t overlayLba = 0, musicLba = 0, framesPerHunk = 0;
  {
    psx::cd::Disc disc;
    ASSERT_TRUE(disc.openImage(TVL_DEMO_DISC));
    const auto archive = disc.findFile("HOARDPK.DAT");
    const auto music = disc.findFile("DATA/MUSIC.XA");
    ASSERT_TRUE(archive && music);
    // Image 2 of the archive (entry 226, 44,216 bytes at sector 53,416): the first one
    // the demo loads, through the title's native CdRead.
    overlayLba = archive->lba + 53416;
    musicLba = music->lba;
    framesPerHunk = disc.framesPerHunk();
    std::uint8_t sector[2048];
    ASSERT_TRUE(disc.readSector(overlayLba, sector));
    for (std::uint32_t i = 0; i < 8; ++i) ASSERT_EQ(sector[i], skeleton::overlayByte(226, i)) << i;
  }
  ASSERT_GT(framesPerHunk, 0u);
  const std::vector<char> demo = demoBytes();
  struct Case {
    const char* what;
    std::uint32_t lba;  // a sector the demo reads after it has booted
  };
  const Case cases[] = {
      {"an overlay read by the native CdRead", overlayLba},
      // The first sector of a hunk the stream reaches in order, so the first it meets.
      {"the XA stream read by the drive", (musicLba / framesPerHunk + 2) * framesPerHunk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The hunk holding the sector (one data track stored from sector 0), its stored
    // bytes inverted in the middle so it no longer decodes or checks.
    const std::uint32_t hunk = c.lba / framesPerHunk;
    const fs::path image = dir.file("damaged.chd");
    std::vector<char> bytes = demo;
    {
      chd_file* raw = nullptr;
      ASSERT_EQ(chd_open(TVL_DEMO_DISC, CHD_OPEN_READ, nullptr, &raw), CHDERR_NONE);
      chd_handle chd(raw);
      chd_hunk_info info;
      ASSERT_EQ(chd_get_hunk_info(chd.get(), hunk, &info), CHDERR_NONE);
      ASSERT_LE(info.kind, 4) << "the hunk is stored, not a copy";
      ASSERT_GE(info.length, 64u);
      for (std::uint64_t i = info.offset + info.length / 2 - 16; i < info.offset + info.length / 2 + 16; ++i)
        bytes[i] = static_cast<char>(~bytes[i]);
    }
    writeFile(image, bytes);
    {
      psx::cd::Disc disc;
      ASSERT_TRUE(disc.openImage(image.string()));
      std::uint8_t sector[2048];
      ASSERT_FALSE(disc.readSector(c.lba, sector)) << "the copy is damaged where the case says";
    }
    fs::remove_all(dir.file("scratch"));
    const Outcome r = launch({}, {{"VARNELT_DISC", image.string()}, {"VARNELT_NATIVE_FRAMES", "600"}});
    ASSERT_TRUE(r.result.exited) << "signal " << r.result.status << "\n" << r.log;
    EXPECT_EQ(r.result.status, 4) << r.log;
    const std::string where = position(c.lba);
    EXPECT_TRUE(r.says("the disc has a damaged sector at " + where)) << r.log;
    EXPECT_TRUE(r.says("The disc has a damaged sector at " + where + ", so the game cannot go on and will close."))
        << r.log;
    EXPECT_TRUE(r.says("[runtime] run complete: product_steps=")) << r.log;
    EXPECT_FALSE(r.says("reached its run budget")) << r.log;
  }
}

}  // namespace
}  // namespace tvl::test

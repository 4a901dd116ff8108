// The native libcd routines over a chdman image: reads in each sector mode, file
// lookup, the sector stream, commands and their results, and the stream pacing rule.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/cpu/image_catalog.h"
#include "runtime/psx/hle/stock_libcd.h"
#include "tests/runtime/psx/cd/libcd_machine.h"

namespace cdtest {
namespace {

using psx::cd::StockLibcd;

// Guest addresses shared by the tests: a parameter block, a result buffer 0x100 above it, and a
// read destination above both, so sectors written there never overlap the parameter or result
// bytes.
constexpr std::uint32_t kParams = 0x80100000;
constexpr std::uint32_t kResult = 0x80100100;
constexpr std::uint32_t kDest = 0x80120000;

// Packs a value below 100 as two BCD digits, tens in the high nibble: 59 becomes 0x59.
std::uint8_t bcd(std::uint32_t v) { return static_cast<std::uint8_t>((v / 10) << 4 | (v % 10)); }

class LibcdTest : public LibcdFixture {
 protected:
  // Binding is skipped when the fixture's own setup has already reported a fatal failure, so the
  // libcd is never bound to a core the fixture did not finish.
  void SetUp() override {
    LibcdFixture::SetUp();
    if (HasFatalFailure()) return;
    libcd.bind(*core);
  }
  void putBytes(std::uint32_t address, std::vector<std::uint8_t> bytes) {
    core->mem_write(address, bytes, psx::cpu::ExecutableWriteSource::cpu);
  }
  std::vector<std::uint8_t> bytesAt(std::uint32_t address, std::uint32_t length) {
    std::vector<std::uint8_t> out(length);
    core->readBytes(address, out);
    return out;
  }
  void fill(std::uint32_t address, std::uint32_t length, std::uint8_t value) {
    putBytes(address, std::vector<std::uint8_t>(length, value));
  }
  // Setloc through `control` to an LBA.
  std::uint32_t setloc(std::uint32_t lba) {
    // LBA 0 sits 150 frames (two seconds at 75 a second) past 00:00:00, so the lead-in is added
    // before splitting. Example: LBA 16 gives 166, which is 00:02:16.
    const std::uint32_t a = lba + 150;
    // Minutes are a/4500 (60 × 75), seconds a/75 mod 60 and frames a mod 75, each in BCD; the
    // fourth byte is written as 0.
    putBytes(kParams, {bcd(a / 4500), bcd(a / 75 % 60), bcd(a % 75), 0});
    // Sends command 0x02 through the control entry; the tests expect 1 when the position is taken.
    return serve(&StockLibcd::serveControl, 0x02, kParams, kResult);
  }
  // The whole raw sector is read from the image as the reference. A failed read is recorded by
  // EXPECT_TRUE, but the buffer is still returned.
  std::vector<std::uint8_t> raw(std::uint32_t lba) {
    std::vector<std::uint8_t> out(2352);
    EXPECT_TRUE(disc.readRaw(lba, out.data(), out.size()));
    return out;
  }

  StockLibcd libcd;
};

TEST_F(LibcdTest, CdReadTakesEachSectorModesWindow) {
  const std::uint32_t lba = lbaOf("DATA/STREAM.BIN;1");
  const struct {
    std::uint8_t mode;
    std::uint32_t bytes, from;
  } cases[] = {{0x00, 2048, 24}, {0x80, 2048, 24}, {0x20, 2340, 12}, {0x30, 2328, 24}, {0x10, 2328, 24}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The 0xEE fill covers two of the largest windows plus the 16 guard bytes checked after the
    // read.
    fill(kDest, 2 * 2352 + 16, 0xEE);
    // The position is set again for each case because each read leaves it two sectors further on.
    ASSERT_EQ(setloc(lba), 1u);
    ASSERT_EQ(serve(&StockLibcd::serveRead, 2, kDest, c.mode), 1u);
    for (std::uint32_t i = 0; i < 2; ++i) {
      const auto sector = raw(lba + i);
      // Sector i is packed at kDest + i × bytes with no gap; for mode 0x20 the second sector
      // starts at kDest + 2340.
      EXPECT_EQ(bytesAt(kDest + i * c.bytes, c.bytes),
                std::vector<std::uint8_t>(sector.begin() + c.from, sector.begin() + c.from + c.bytes));
    }
    EXPECT_EQ(bytesAt(kDest + 2 * c.bytes, 16), std::vector<std::uint8_t>(16, 0xEE)) << "wrote past the read";
    EXPECT_EQ(state().stockPosition, static_cast<std::int32_t>(lba + 2));
  }
  // Only the 2340-byte case's log line is checked.
  EXPECT_TRUE(logged("CdRead 2 sector(s) x 2340 bytes from LBA"));
}

TEST_F(LibcdTest, ASetlocInsideTheLeadInLeavesNoPositionAndCdReadFails) {
  // 00:01:74 is 1 × 75 + 74 = 149 frames, one short of the 150-frame lead-in, so it maps to no LBA
  // and the position stays -1.
  putBytes(kParams, {0x00, 0x01, 0x74});
  EXPECT_EQ(serve(&StockLibcd::serveControl, 0x02, kParams, kResult), 1u);
  EXPECT_TRUE(logged("setloc 00:01:74 is inside the lead-in; no position set"));
  EXPECT_EQ(state().stockPosition, -1);
  EXPECT_EQ(serve(&StockLibcd::serveRead, 1, kDest, 0), 0u);
  EXPECT_TRUE(logged("CdRead(1 sectors) with no Setloc; the drive was never positioned"));
  // CdGetSector answers 1 here, where a request it serves answers 0.
  EXPECT_EQ(serve(&StockLibcd::serveGetSector, kDest, 4), 1u);
  EXPECT_TRUE(logged("CdGetSector(dest=0x80120000, 4 words) with no Setloc; no sector to serve"));
}

TEST_F(LibcdTest, CdReadStopsAtAnUnreadableSectorAndKeepsThePosition) {
  const auto last = static_cast<std::uint32_t>(disc.sectorCount() - 1);
  ASSERT_EQ(setloc(last), 1u);
  // The 0xEE guard sits where the second sector would land.
  fill(kDest + 2048, 16, 0xEE);
  EXPECT_EQ(serve(&StockLibcd::serveRead, 2, kDest, 0), 0u);
  EXPECT_TRUE(logged(fmt::format("CdRead: LBA {} unreadable at sector 2/2; 1 sector(s) delivered, the rest not written",
                                 last + 1)));
  // A read that fails part-way leaves the position at the sector it started from, not one past the
  // sector it delivered.
  EXPECT_EQ(state().stockPosition, static_cast<std::int32_t>(last));
  EXPECT_EQ(bytesAt(kDest + 2048, 16), std::vector<std::uint8_t>(16, 0xEE));
}

TEST_F(LibcdTest, ReadsThatDoNotFitMainRamAreRefusedBeforeWriting) {
  ASSERT_EQ(setloc(lbaOf("CODE.BIN;1")), 1u);
  // 0x801FF800 plus 2 × 2048 bytes ends at 0x80200800, past the 2 MiB of main RAM, so the read is
  // refused before any byte lands.
  EXPECT_EQ(serve(&StockLibcd::serveRead, 2, 0x801FF800, 0), 0u);
  EXPECT_TRUE(logged("CdRead(2 sectors) to 0x801FF800: 4096 bytes do not fit guest main RAM"));
  // A sector count whose byte total is far beyond main RAM is refused the same way.
  EXPECT_EQ(serve(&StockLibcd::serveRead, 0x40000000, kDest, 0x20), 0u);
  // 0x100 words are 1024 bytes, ending at 0x80200300; CdGetSector answers 1, its refusal value.
  EXPECT_EQ(serve(&StockLibcd::serveGetSector, 0x801FFF00, 0x100), 1u);
  EXPECT_TRUE(logged("CdGetSector(dest=0x801FFF00, 256 words): 1024 bytes do not fit guest main RAM"));
  EXPECT_FALSE(core->executionControl().pending().has_value()) << "a refused read must not fault the slice";
}

TEST_F(LibcdTest, CdSearchFileFillsTheRecordWithTheSlashedName) {
  const std::uint32_t lba = lbaOf("DATA/STREAM.BIN;1");
  putString(kParams, "\\DATA\\STREAM.BIN;1");
  fill(kResult, 24, 0xEE);
  EXPECT_EQ(serve(&StockLibcd::serveSearchFile, kResult, kParams), kResult);
  const std::uint32_t a = lba + 150;
  // The expected 24-byte record has the BCD position and a zero byte, then the size 0x4000 (16384)
  // as little-endian bytes 00 40 00 00. The 16-character name follows with forward slashes and no
  // ';1', filling its field with no terminator.
  std::vector<std::uint8_t> expected = {bcd(a / 4500), bcd(a / 75 % 60), bcd(a % 75), 0, 0x00, 0x40, 0, 0};
  for (char c : std::string("/DATA/STREAM.BIN")) expected.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ(bytesAt(kResult, 24), expected);
  // A found file also moves the drive to its first sector.
  EXPECT_EQ(state().stockPosition, static_cast<std::int32_t>(lba));
  EXPECT_TRUE(logged(fmt::format("CdSearchFile '/DATA/STREAM.BIN;1' -> LBA {}, 16384 bytes", lba)));

  putString(kParams, "\\MISSING.BIN;1");
  EXPECT_EQ(serve(&StockLibcd::serveSearchFile, kResult, kParams), 0u);
  EXPECT_TRUE(logged("CdSearchFile: '/MISSING.BIN;1' not found on the disc image"));
  // A failed search leaves the earlier position untouched.
  EXPECT_EQ(state().stockPosition, static_cast<std::int32_t>(lba));
}

TEST_F(LibcdTest, CdGetSectorServesTheRawStreamAcrossSectors) {
  const std::uint32_t lba = lbaOf("DATA/STREAM.BIN;1");
  ASSERT_EQ(setloc(lba), 1u);
  // 600 words are 2400 bytes. The stream serves each sector from byte 12, so 2340 bytes come from
  // the first sector and the last 60 from bytes 12..71 of the second.
  EXPECT_EQ(serve(&StockLibcd::serveGetSector, kDest, 600), 0u);
  const auto first = raw(lba), second = raw(lba + 1);
  std::vector<std::uint8_t> expected(first.begin() + 12, first.end());
  expected.insert(expected.end(), second.begin() + 12, second.begin() + 72);
  EXPECT_EQ(bytesAt(kDest, 2400), expected);
  // Both sectors count as passed, although the second is only partly served.
  EXPECT_EQ(state().stockPosition, static_cast<std::int32_t>(lba + 2));
  // The next request continues inside the second sector.
  EXPECT_EQ(serve(&StockLibcd::serveGetSector, kDest, 1), 0u);
  EXPECT_EQ(bytesAt(kDest, 4), std::vector<std::uint8_t>(second.begin() + 72, second.begin() + 76));
}

TEST_F(LibcdTest, CommandResultsAndRefusals) {
  // GetTD through control without parameters is refused and answers zeros.
  fill(kResult, 8, 0xEE);
  // With a null parameter pointer, the control entry answers 0 and zeroes all 8 result bytes.
  EXPECT_EQ(serve(&StockLibcd::serveControl, 0x14, 0, kResult), 0u);
  EXPECT_EQ(bytesAt(kResult, 8), std::vector<std::uint8_t>(8, 0));
  EXPECT_TRUE(logged("stock command 0x14 refused: the disc TOC, track or layout is unavailable"));
  // GetlocL before any sector was read.
  EXPECT_EQ(serve(&StockLibcd::serveCommand, 0x10, 0, kResult), 1u);
  EXPECT_TRUE(logged("stock command 0x10 refused: no sector header is latched"));
  // GetTN answers status, first and last track; sync repeats it.
  EXPECT_EQ(serve(&StockLibcd::serveCommand, 0x13, 0, kResult), 0u);
  // The status byte comes first, then the first and last track, both 1 on this image; the rest of
  // the result is zero.
  const std::vector<std::uint8_t> tn = {cdc().status(), 0x01, 0x01, 0, 0, 0, 0, 0};
  EXPECT_EQ(bytesAt(kResult, 8), tn);
  fill(kResult, 8, 0xEE);
  // serveSync answers 2 and copies the last command result into the buffer again.
  EXPECT_EQ(serve(&StockLibcd::serveSync, 0, kResult), 2u);
  EXPECT_EQ(bytesAt(kResult, 8), tn);
  // Any other command answers zeros; readSync does too.
  fill(kResult, 8, 0xEE);
  // The fire-only entry takes no result buffer; the serveCommand call with 0x01 that follows
  // answers 0 with 8 zero bytes.
  EXPECT_EQ(serve(&StockLibcd::serveControlFire, 0x01, 0), 1u);
  EXPECT_EQ(serve(&StockLibcd::serveCommand, 0x01, 0, kResult), 0u);
  EXPECT_EQ(bytesAt(kResult, 8), std::vector<std::uint8_t>(8, 0));
  fill(kResult, 8, 0xEE);
  EXPECT_EQ(serve(&StockLibcd::serveReadSync, 0, kResult), 0u);
  EXPECT_EQ(bytesAt(kResult, 8), std::vector<std::uint8_t>(8, 0));
}

TEST_F(LibcdTest, CommandsArePublishedToTheWorkAreaAndReachTheController) {
  // The work area gets the position parameters at its first address, the mode byte at the second
  // and the command code at the third.
  libcd.workArea = {0x80100200, 0x80100204, 0x80100208};
  putBytes(kParams, {0x00, 0x02, 0x16, 0x00});
  EXPECT_EQ(serve(&StockLibcd::serveControl, 0x02, kParams, 0), 1u);
  EXPECT_EQ(bytesAt(0x80100200, 4), (std::vector<std::uint8_t>{0x00, 0x02, 0x16, 0x00}));
  EXPECT_EQ(state().stockPosition, 16);
  putBytes(kParams, {0xA0});
  EXPECT_EQ(serve(&StockLibcd::serveControl, 0x0E, kParams, 0), 1u);
  EXPECT_EQ(core->mem_r8(0x80100204), 0xA0);
  // Command 0x0E's parameter byte both lands in the work area and sets the controller mode.
  EXPECT_EQ(core->mem_r8(0x80100208), 0x0E);
  EXPECT_EQ(cdc().mode(), 0xA0);
  // A seek carries its position but does not reach the controller.
  putBytes(kParams, {0x00, 0x02, 0x20});
  // 00:02:20 maps to LBA 20. 0x15 is one of the position-carrying codes listed in the last test.
  EXPECT_EQ(serve(&StockLibcd::serveControl, 0x15, kParams, 0), 1u);
  EXPECT_EQ(state().stockPosition, 20);
  EXPECT_TRUE(logged("implicit setloc 00:02:20 -> LBA 20"));
  EXPECT_FALSE(cdc().state().commandPending);
}

TEST_F(LibcdTest, ARepeatedReadOfTheSameCodeReusesItsImage) {
  psx::cpu::ImageCatalog& images = core->imageCatalog();
  const std::uint32_t lba = lbaOf("CODE.BIN;1");
  // Counts are compared with the catalog's count before the first read, so images the fixture
  // already made do not matter.
  const std::size_t before = images.activeCount();
  ASSERT_EQ(setloc(lba), 1u);
  ASSERT_EQ(serve(&StockLibcd::serveRead, 2, kDest, 0), 1u);
  EXPECT_EQ(images.activeCount(), before + 1);
  // The image covering kDest after the first read is kept to compare with the one after the
  // second.
  const auto first = images.resolve(kDest);
  ASSERT_EQ(setloc(lba), 1u);
  ASSERT_EQ(serve(&StockLibcd::serveRead, 2, kDest, 0), 1u);
  EXPECT_EQ(images.activeCount(), before + 1);
  EXPECT_EQ(images.resolve(kDest), first);
  EXPECT_TRUE(logged("reuses image"));
  // Different bytes at the same place are a new image.
  ASSERT_EQ(setloc(lbaOf("DATA/STREAM.BIN;1")), 1u);
  ASSERT_EQ(serve(&StockLibcd::serveRead, 2, kDest, 0), 1u);
  // Other file contents at the same address add a second image rather than replacing the first.
  EXPECT_EQ(images.activeCount(), before + 2);
  EXPECT_NE(images.resolve(kDest), first);
}

TEST(StreamSectorsDue, PacesByElapsedFieldsAndCapsAtThree) {
  // Pacing is worked out from elapsed NTSC fields, about 60 a second, so 75 sectors a second is
  // about 1.25 sectors per field.
  const psx::frame::DisplayFieldRate ntsc = psx::frame::kNtscFieldRate;
  const struct {
    std::uint64_t fields;
    std::uint32_t sectors, rate, due;
  } cases[] = {
      {0, 0, 75, 1},     // a stream starts with one sector
      {1, 0, 75, 1},     // 1.25 due
      {4, 3, 75, 2},     // 5 due, 3 passed
      {5, 0, 150, 3},    // 12 due, capped
      {5, 12, 150, 0},   // on time
      {5, 20, 150, 0},   // the head is ahead
      {600, 500, 75, 3}, // far behind, still capped
  };
  // Each case expects the whole sectors due by now, fields × rate / field rate rounded down, minus
  // those already passed. The result is floored at 0 and capped at 3, and a fresh stream is due
  // one.
  for (const auto& c : cases) {
    EXPECT_EQ(psx::cd::streamSectorsDue({c.fields, c.sectors}, c.rate, ntsc), c.due)
        << c.fields << " fields, " << c.sectors << " sectors at " << c.rate;
  }
}

TEST(CommandCarriesPosition, PlayReadsAndSeeks) {
  // Every code below 0x20 is checked, so exactly the five listed codes carry a position.
  for (int c = 0; c < 0x20; ++c) {
    const bool carries = c == 0x03 || c == 0x06 || c == 0x15 || c == 0x16 || c == 0x1B;
    EXPECT_EQ(psx::cd::commandCarriesPosition(static_cast<std::uint8_t>(c)), carries) << c;
  }
}

}  // namespace
}  // namespace cdtest

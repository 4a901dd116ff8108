/*
 * Tests the disc reader end to end: chdman images of an ISO data track and an audio track are
 * built once, then read back by address for every codec. Hand-made images with chosen hunk sizes,
 * track metadata and damaged bytes check geometry, refusals and what gets logged. Other tests
 * drive the ISO 9660 lookup over in-memory sectors with corrupt directory records, the track
 * metadata parser with its running frame count, the image search order through environment
 * variables and the working directory, SHA-1 checking of uncompressed images, and limits on
 * hostile headers, map memory and FIFOs. Many expectations count exact log messages through
 * LogCapture, so changing the wording of a message breaks them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "ostrel/config.h"
#include "ostrel/log.h"
#include "runtime/psx/cd/disc.h"
#include "runtime/psx/cd/iso9660.h"
#include "tests/chd/chd_fixtures.h"
#include "tests/runtime/psx/cd/iso_builder.h"
#include "tests/support/log_capture.h"

namespace {

using chdtest::Bytes;
using psx::cd::Disc;
using psx::cd::DiscTrackInfo;

// chdman pads each track to a multiple of 4 frames in the image, so the audio track's image frame
// is 304 rather than 301.
constexpr std::uint32_t kDataFrames = 301;  // not a multiple of 4
constexpr std::uint32_t kAudioFrames = 203;
// 301 + 150 = 451.
constexpr std::uint32_t kAudioStart = kDataFrames + 150;  // after its unstored pregap

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  // The i >> 9 term shifts the pattern every 512 bytes, so repeated blocks of a file differ and a
  // misplaced sector shows up.
  for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(i * 7 + seed + (i >> 9));
  return b;
}

std::vector<disctest::IsoFile> isoFiles() {
  const std::string cnf = "BOOT = cdrom:\\QVXD_517.08;1\r\nTCB = 4\r\n";
  return {
      {"SYSTEM.CNF;1", Bytes(cnf.begin(), cnf.end())},
      {"HOARDPK.DAT;1", pattern(5000, 1)},
      {"DATA/FILE.BIN;1", pattern(4097, 2)},
      {"BIG.BIN;1", {}, 2097153},
      {"EMPTY.BIN;1", {}},
  };
}

using psx::test::LogCapture;

// The ISO data track and an audio track, as raw tracks and as chdman images.
struct DiscImages {
  chdtest::TempDir dir;
  // Members are initialised in declaration order, so dir exists before data is built.
  Bytes data = disctest::buildIsoTrack(isoFiles(), kDataFrames);
  Bytes audio;
  std::map<std::string, std::string> images;
  std::string error;

  DiscImages() {
    for (std::uint32_t i = 0; i < kAudioFrames; ++i) {
      const Bytes f = chdtest::audioFrame(i);
      audio.insert(audio.end(), f.begin(), f.end());
    }
    chdtest::writeFile(dir.file("data.bin"), data);
    chdtest::writeFile(dir.file("audio.bin"), audio);
    // The audio entry carries a 150-frame pregap that is not stored in audio.bin, which puts track
    // 2 at 451.
    chdtest::writeCue(dir.file("disc.cue"), {{"data.bin", "MODE2/2352", 0}, {"audio.bin", "AUDIO", 150}});
    for (const char* codec : {"cdlz", "cdzl", "cdfl", "none"}) {
      images[codec] = dir.file(std::string(codec) + ".chd");
      // Errors from all four runs are joined; tests assert the result is empty before using any
      // image.
      error += chdtest::createCd(dir.file("disc.cue"), images[codec], codec);
    }
  }
};

const DiscImages& discImages() {
  // A function-local static builds the images once per process, shared by every test that calls
  // this.
  static DiscImages set;
  return set;
}

class DiscCodec : public testing::TestWithParam<const char*> {};

TEST_P(DiscCodec, ReadsEveryTrackBackByAddress) {
  const DiscImages& set = discImages();
  ASSERT_EQ(set.error, "");
  Disc disc;
  ASSERT_TRUE(disc.openImage(set.images.at(GetParam())));
  ASSERT_EQ(disc.trackCount(), 2);
  EXPECT_EQ(disc.framesPerHunk(), 8u);
  const DiscTrackInfo& t1 = disc.tracks()[0];
  const DiscTrackInfo& t2 = disc.tracks()[1];
  EXPECT_EQ(t1.start, 0u);
  EXPECT_EQ(t1.frames, kDataFrames);
  EXPECT_EQ(t2.start, kAudioStart);
  EXPECT_EQ(t2.pregap, 150u);
  // 301 rounded up to a multiple of 4 frames is 304.
  EXPECT_EQ(t2.imageFrame, 304u);

  std::uint8_t raw[2352];
  for (std::uint32_t lba = 0; lba < kDataFrames; ++lba) {
    ASSERT_TRUE(disc.readRaw(lba, raw, sizeof raw)) << lba;
    ASSERT_EQ(std::memcmp(raw, &set.data[lba * 2352], 2352), 0) << "data lba " << lba;
  }
  for (std::uint32_t i = 0; i < kAudioFrames; ++i) {
    ASSERT_TRUE(disc.readRaw(kAudioStart + i, raw, sizeof raw));
    ASSERT_EQ(std::memcmp(raw, &set.audio[i * 2352], 2352), 0) << "audio frame " << i;
  }
  // The unstored pregap reads as silence; past the lead-out nothing is there.
  ASSERT_TRUE(disc.readRaw(kAudioStart - 1, raw, sizeof raw));
  EXPECT_EQ(raw[100], 0);
  EXPECT_FALSE(disc.readRaw(kAudioStart + kAudioFrames, raw, sizeof raw));

  // Subchannel and table of contents agree with the addresses.
  std::uint8_t q[8];
  // LBA 531 decodes as track 02, index 01, relative 00:01:05 (80 frames) and absolute 00:09:06
  // (531 + 150 = 681 = 9 × 75 + 6).
  ASSERT_TRUE(disc.subqPosition(kAudioStart + 80, q));
  EXPECT_EQ(std::vector<std::uint8_t>(q, q + 8),
            (std::vector<std::uint8_t>{0x02, 0x01, 0x00, 0x01, 0x05, 0x00, 0x09, 0x06}));
  psx::disc_toc::BcdPair p;
  ASSERT_TRUE(psx::disc_toc::track_range(disc, p));
  EXPECT_EQ(p.first, 0x01);
  EXPECT_EQ(p.second, 0x02);
  ASSERT_TRUE(psx::disc_toc::track_start(disc, 0x02, p));
  EXPECT_EQ(p.first, 0x00);
  EXPECT_EQ(p.second, 0x08);  // 451 + 150 = 601 frames
  // Track number 0 asks for the lead-out at 451 + 203 = 654.
  ASSERT_TRUE(psx::disc_toc::track_start(disc, 0x00, p));
  EXPECT_EQ(p.second, 0x10);  // lead-out 654 + 150 = 804 frames

  std::vector<std::uint8_t> file;
  ASSERT_TRUE(psx::cd::readDiscFile(disc, "DATA/FILE.BIN", file));
  EXPECT_EQ(file, pattern(4097, 2));
  EXPECT_GT(disc.stats().lookups, 0u);
  // Every lookup of the disc's cache is either a hit or a fill, never neither.
  EXPECT_EQ(disc.stats().hits + disc.stats().fills, disc.stats().lookups);
}

INSTANTIATE_TEST_SUITE_P(Codecs, DiscCodec, testing::Values("cdlz", "cdzl", "cdfl", "none"));

TEST(DiscIso, FindsFilesByPath) {
  ASSERT_EQ(discImages().error, "");
  Disc disc;
  ASSERT_TRUE(disc.openImage(discImages().images.at("cdzl")));
  const auto hoard = disc.findFile("HOARDPK.DAT");
  ASSERT_TRUE(hoard);
  EXPECT_EQ(hoard->size, 5000u);
  // A leading backslash, lower case, a version suffix and a doubled slash must all resolve to the
  // same extent.
  for (const char* spelling : {"\\HOARDPK.DAT", "hoardpk.dat", "HOARDPK.DAT;1", "//HOARDPK.DAT"}) {
    const auto f = disc.findFile(spelling);
    ASSERT_TRUE(f) << spelling;
    EXPECT_EQ(f->lba, hoard->lba) << spelling;
  }
  // HOARDPK.DA checks that a name prefix does not match; "" and "///" have no name at all.
  for (const char* missing : {"///", "", "NOPE.DAT", "DATA/NOPE.BIN", "HOARDPK.DA"}) EXPECT_FALSE(disc.findFile(missing)) << missing;
  EXPECT_TRUE(disc.findFile("data\\file.bin;1"));

  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(psx::cd::readDiscFile(disc, "HOARDPK.DAT", bytes));
  EXPECT_EQ(bytes, pattern(5000, 1));
  // Non-empty contents show that a refused read clears the output.
  bytes.assign(3, 1);
  EXPECT_FALSE(psx::cd::readDiscFile(disc, "BIG.BIN", bytes));  // 2,097,153 bytes: one too many
  EXPECT_TRUE(bytes.empty());
  // A file that exists but has length zero is also refused.
  EXPECT_FALSE(psx::cd::readDiscFile(disc, "EMPTY.BIN", bytes));
  EXPECT_FALSE(psx::cd::readDiscFile(disc, "NOPE", bytes));
}

// Directory records that lie about their lengths are skipped, never read past.
TEST(DiscIso, HostileDirectoryRecordsAreBounded) {
  std::vector<Bytes> sectors = disctest::buildIsoSectors({{"GOOD.BIN;1", pattern(10, 3)}});
  // The builder places the root directory at sector 18, after the volume descriptors at 16.
  Bytes& root = sectors[18];
  // Find the end of the records and append a record whose name runs past its length,
  // then one that would cross the end of the sector, named like a real file.
  std::size_t end = 0;
  while (root[end] != 0) end += root[end];
  Bytes liar = disctest::dirRecord("LIAR.BIN", 30, 10, false);
  // Byte 32 of a directory record holds the name length.
  liar[32] = 200;  // name longer than the record
  std::memcpy(&root[end], liar.data(), liar.size());
  end += liar.size();
  Bytes crosser = disctest::dirRecord("CROSS.BIN", 30, 10, false);
  const std::size_t at = 2048 - 20;
  // The gap up to `at` is zeroed, then turned into one filler record so the walk lands exactly on
  // the crossing record.
  std::fill(root.begin() + std::ptrdiff_t(end), root.begin() + std::ptrdiff_t(at), 0);
  root[end] = std::uint8_t(at - end);  // a filler record reaching `at`
  // Only 20 bytes of the crossing record fit before the sector ends.
  std::memcpy(&root[at], crosser.data(), 20);
  const psx::cd::iso9660::SectorReader read = [&](std::uint32_t lba, std::uint8_t* out) {
    if (lba >= sectors.size()) return false;
    std::memcpy(out, sectors[lba].data(), 2048);
    return true;
  };
  EXPECT_TRUE(psx::cd::iso9660::find(read, "GOOD.BIN"));
  EXPECT_FALSE(psx::cd::iso9660::find(read, "LIAR.BIN"));
  EXPECT_FALSE(psx::cd::iso9660::find(read, "CROSS.BIN"));
  // A directory claiming 4 GiB ends at the first sector that cannot be read.
  sectors[16][156 + 10] = 0xff, sectors[16][156 + 11] = 0xff, sectors[16][156 + 12] = 0xff, sectors[16][156 + 13] = 0xff;
  EXPECT_FALSE(psx::cd::iso9660::find(read, "MISSING"));
  // No primary volume descriptor: nothing is found.
  sectors[16][0] = 2;
  EXPECT_FALSE(psx::cd::iso9660::find(read, "GOOD.BIN"));
}

TEST(DiscTrackMetadata, ParsesAndRefuses) {
  // Starting at -150 with track 1's 150-frame pregap gives start 0, and after it running is 1000.
  // Track 2's 150 stored pregap frames occupy 1000 to 1149, so it starts at 1150 with 400 - 150 =
  // 250 frames and running ends at 1400.
  std::int64_t running = -150;
  DiscTrackInfo t;
  // The flag is true for the strings that carry PREGAP fields, the ones handImage tags as
  // CDROM_TRACK_METADATA2_TAG.
  ASSERT_TRUE(psx::cd::parseTrackMetadata("TRACK:1 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:1000", false, running, t));
  EXPECT_EQ(t.number, 1);
  EXPECT_EQ(t.start, 0u);
  EXPECT_EQ(t.frames, 1000u);
  EXPECT_EQ(t.pregap, 150u);
  ASSERT_TRUE(psx::cd::parseTrackMetadata(
      "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:400 PREGAP:150 PGTYPE:VAUDIO PGSUB:RW POSTGAP:0", true, running, t));
  EXPECT_EQ(t.start, 1150u);
  EXPECT_EQ(t.frames, 250u);
  EXPECT_EQ(t.storedPregap, 150u);
  EXPECT_EQ(t.pregap, 0u);
  EXPECT_TRUE(t.audio);
  EXPECT_EQ(running, 1400);

  // Refused in order: a Mode 1 track, RW subcode, track numbers 0 and 100, zero, negative and
  // missing frame counts, fields out of order, an empty type and a frame count that cannot be
  // held.
  const char* refused[] = {
      "TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:10",
      "TRACK:1 TYPE:MODE2_RAW SUBTYPE:RW FRAMES:10",
      "TRACK:0 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:10",
      "TRACK:100 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:10",
      "TRACK:1 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:0",
      "TRACK:1 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:-3",
      "TRACK:1 TYPE:MODE2_RAW SUBTYPE:NONE",
      "TYPE:MODE2_RAW TRACK:1 SUBTYPE:NONE FRAMES:10",
      "TRACK:1 TYPE: SUBTYPE:NONE FRAMES:10",
      "TRACK:1 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:99999999999",
  };
  for (const char* text : refused) {
    std::int64_t r = -150;
    EXPECT_FALSE(psx::cd::parseTrackMetadata(text, false, r, t)) << text;
  }
  std::int64_t r = -150;
  EXPECT_FALSE(psx::cd::parseTrackMetadata(
      "TRACK:1 TYPE:AUDIO SUBTYPE:NONE FRAMES:100 PREGAP:150 PGTYPE:VAUDIO PGSUB:NONE POSTGAP:0", true, r, t))
      << "stored pregap longer than the track";
  // INT32_MAX - 10 + 100 frames ends past the signed 32-bit range.
  r = std::int64_t(INT32_MAX) - 10;
  EXPECT_FALSE(psx::cd::parseTrackMetadata("TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:100", false, r, t))
      << "end beyond the signed 32-bit range";
}

// Hand-made images of uncompressed hunks for geometry and sector-layout cases.
std::string handImage(const chdtest::TempDir& dir, std::uint32_t hunkbytes, const std::vector<Bytes>& frames,
                      const std::vector<std::string>& tracks, const char* name = "hand.chd") {
  chdtest::ChdSpec spec;
  spec.hunkbytes = hunkbytes;
  // unitbytes is capped by hunkbytes, so the 2,447-byte case gets units of 2,447 bytes.
  spec.unitbytes = std::min<std::uint32_t>(hunkbytes, 2448);
  spec.codecs = {CHD_CODEC_ZLIB, 0, 0, 0};
  for (const auto& t : tracks)
    spec.metadata.push_back({t.find("PREGAP:") != std::string::npos ? CDROM_TRACK_METADATA2_TAG : CDROM_TRACK_METADATA_TAG, t});
  // A hunk smaller than a frame still gets one frame, of which only the first hunkbytes bytes are
  // copied.
  const std::uint32_t perHunk = std::max<std::uint32_t>(1, hunkbytes / 2448);
  for (std::size_t f = 0; f < frames.size(); f += perHunk) {
    Bytes hunk(hunkbytes, 0);
    for (std::uint32_t i = 0; i < perHunk && f + i < frames.size(); ++i)
      std::memcpy(&hunk[i * 2448], frames[f + i].data(), std::min<std::size_t>(2448, hunkbytes));
    // Kind 4 is a hunk stored uncompressed, as the data check test asserts below.
    spec.hunks.push_back(chdtest::storedHunk(4, hunk, hunk));
  }
  const std::string path = dir.file(name);
  chdtest::writeFile(path, spec.build());
  return path;
}

Bytes frameOf(const Bytes& sector) {
  Bytes f = sector;
  // 2352 sector bytes followed by 96 bytes of subcode make the 2,448-byte frame.
  f.resize(2448, 0xee);  // recognisable subcode
  return f;
}

TEST(DiscGeometry, HunkSizesAndSectorLayouts) {
  chdtest::TempDir dir;
  std::vector<Bytes> frames;
  // Odd LBAs are Mode 1 and even ones Mode 2, so readSector must choose the user data offset for
  // each sector.
  for (std::uint32_t i = 0; i < 16; ++i) frames.push_back(frameOf(i % 2 ? chdtest::mode1Sector(i, 4) : chdtest::mode2Form1Sector(i, 4)));
  const std::vector<std::string> track = {"TRACK:1 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:16"};
  LogCapture log;
  {
    Disc disc;
    // A hunk size that is not a whole number of 2,448-byte frames is refused at open, and the disc
    // stays closed and empty.
    EXPECT_FALSE(disc.openImage(handImage(dir, 2447, frames, track)));
    EXPECT_EQ(log.count("invalid CHD hunk geometry"), 1) << log.all();
    EXPECT_FALSE(disc.isOpen());
    EXPECT_EQ(disc.trackCount(), 0);
  }
  // One frame a hunk and eight frames a hunk.
  for (const std::uint32_t hunk : {2448u, 19584u}) {
    Disc disc;
    ASSERT_TRUE(disc.openImage(handImage(dir, hunk, frames, track))) << log.all();
    EXPECT_EQ(disc.framesPerHunk(), hunk / 2448);
    std::uint8_t user[2048];
    for (std::uint32_t lba = 0; lba < 16; ++lba) {
      ASSERT_TRUE(disc.readSector(lba, user));
      const std::size_t from = lba % 2 ? 16 : 24;  // Mode 1 user data at 16, Mode 2 at 24
      EXPECT_EQ(std::memcmp(user, &frames[lba][from], 2048), 0) << lba;
    }
    EXPECT_FALSE(disc.readSector(16, user));
    // The log is shared by both passes, so the count is 1 after the first and 2 after the second.
    EXPECT_EQ(log.count("LBA 16 out of range"), hunk == 2448 ? 1 : 2);
  }
}

TEST(DiscGeometry, RefusesUnsupportedOrOversizedTracks) {
  chdtest::TempDir dir;
  std::vector<Bytes> frames(8, frameOf(chdtest::mode2Form1Sector(0, 1)));
  LogCapture log;
  Disc disc;
  EXPECT_FALSE(disc.openImage(handImage(dir, 19584, frames, {"TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:8"})));
  EXPECT_EQ(log.count("invalid or unsupported CHD track metadata 0: TRACK:1 TYPE:MODE1_RAW"), 1) << log.all();
  EXPECT_FALSE(disc.openImage(handImage(dir, 19584, frames, {})));
  EXPECT_EQ(log.count("CHD contains no CD track metadata"), 1);
  // One 19,584-byte hunk holds 8 frames, one fewer than the track claims.
  EXPECT_FALSE(disc.openImage(handImage(dir, 19584, frames, {"TRACK:1 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:9"})));
  EXPECT_EQ(log.count("CHD track metadata 0 ends at image frame 9, the image holds 8 frames"), 1) << log.all();
  EXPECT_FALSE(disc.openImage(dir.file("absent.chd")));
  EXPECT_EQ(log.count("failed to open CHD: "), 1);
  EXPECT_FALSE(disc.isOpen());
}

TEST(DiscGeometry, DamagedHunkFailsItsReadsAndIsReportedOnce) {
  chdtest::TempDir dir;
  std::vector<Bytes> frames(16, frameOf(chdtest::mode2Form1Sector(0, 1)));
  const std::string path = handImage(dir, 19584, frames, {"TRACK:1 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:16"});
  Bytes image = chdtest::readFile(path);
  // The map follows the hunks, so 100 bytes before it lies in hunk 1. Its frames 8 to 15 fail on
  // each of the three passes, 24 in all, while the failure is logged only once.
  image[chdtest::mapOffset(image) - 100] ^= 0xff;  // inside the second hunk, stored last
  chdtest::writeFile(path, image);
  LogCapture log;
  Disc disc;
  ASSERT_TRUE(disc.openImage(path));
  std::uint8_t raw[2352];
  int failed = 0;
  for (int pass = 0; pass < 3; ++pass)
    for (std::uint32_t lba = 0; lba < 16; ++lba) failed += !disc.readRaw(lba, raw, sizeof raw);
  EXPECT_EQ(failed, 3 * 8);
  EXPECT_EQ(log.count("cannot read hunk 1: hunk 1: CRC"), 1) << log.all();
}

TEST(DiscSubchannel, PregapCountsDownAndTocRefusesBadBcd) {
  chdtest::TempDir dir;
  std::vector<Bytes> frames(16, frameOf(chdtest::mode2Form1Sector(0, 1)));
  Disc disc;
  ASSERT_TRUE(disc.openImage(handImage(dir, 19584, frames,
                                       {"TRACK:1 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:6",
                                        "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:8"})));
  // CHTR tracks have no pregap of their own: track 2 starts right after track 1.
  const auto& t2 = disc.tracks()[1];
  // Track 1's 6 frames are padded to 8 in the image, so track 2 starts at image frame 8.
  EXPECT_EQ(t2.start, 6u);
  EXPECT_EQ(t2.imageFrame, 8u);
  std::uint8_t q[8];
  ASSERT_TRUE(disc.subqPosition(4, q));
  // LBA 4 is track 1, index 1, relative 00:00:04, absolute 00:02:04 (4 + 150 = 154).
  EXPECT_EQ(std::vector<std::uint8_t>(q, q + 8), (std::vector<std::uint8_t>{1, 1, 0, 0, 4, 0, 2, 0x04}));
  psx::disc_toc::BcdPair p;
  // 0x1a is not valid BCD, 0xa0 is past track 99, and track 3 does not exist.
  EXPECT_FALSE(psx::disc_toc::track_start(disc, 0x1a, p));
  EXPECT_FALSE(psx::disc_toc::track_start(disc, 0xa0, p));
  EXPECT_FALSE(psx::disc_toc::track_start(disc, 0x03, p));
  ASSERT_TRUE(psx::disc_toc::track_start(disc, 0x00, p));
  EXPECT_EQ(p.first, 0x00);
  // The lead-out is at 6 + 8 = 14.
  EXPECT_EQ(p.second, 0x02);  // 14 + 150 frames

  // A stored pregap: two frames before the start are index 0 at relative 00:00:02,
  // and read from the image frames just before the track's own.
  for (std::uint32_t i = 0; i < 16; ++i) frames[i] = frameOf(chdtest::mode2Form1Sector(i, 5));
  Disc gap;
  ASSERT_TRUE(gap.openImage(handImage(
      dir, 19584, frames,
      {"TRACK:1 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:6 PREGAP:0 PGTYPE:MODE2_RAW PGSUB:NONE POSTGAP:0",
       "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:8 PREGAP:3 PGTYPE:VAUDIO PGSUB:NONE POSTGAP:0"},
      "gap.chd")));
  // Track 1 ends at 6; the 3 stored pregap frames occupy LBAs 6 to 8, and LBA 6 is image frame 8.
  EXPECT_EQ(gap.tracks()[1].start, 9u);
  ASSERT_TRUE(gap.subqPosition(7, q));
  // Track 2, index 0, relative 00:00:02 counting down to the start, absolute 00:02:07 (7 + 150 =
  // 157).
  EXPECT_EQ(std::vector<std::uint8_t>(q, q + 8), (std::vector<std::uint8_t>{2, 0, 0, 0, 2, 0, 2, 0x07}));
  std::uint8_t raw[2352];
  ASSERT_TRUE(gap.readRaw(7, raw, sizeof raw));
  Bytes want(frames[9].begin(), frames[9].begin() + 2352);
  // Raw reads of an audio track come back with each pair of bytes in the image swapped.
  for (std::size_t i = 0; i < want.size(); i += 2) std::swap(want[i], want[i + 1]);  // audio track
  EXPECT_EQ(Bytes(raw, raw + 2352), want);
}

TEST(DiscSearch, CandidatesInOrderAndOneWarningWithoutADisc) {
  const DiscImages& set = discImages();
  ASSERT_EQ(set.error, "");
  chdtest::TempDir cwd;
  char previous[4096];
  // The test runs from an empty directory with both variables unset and the config cache reset, so
  // no candidate exists at first.
  ASSERT_TRUE(getcwd(previous, sizeof previous));
  ASSERT_EQ(chdir(cwd.path().c_str()), 0);
  unsetenv("VARNELT_DISC");
  unsetenv("VARNELT_TEST_DISC");
  ostrel::config::reset_cache();
  LogCapture log;
  {
    Disc disc;
    disc.setTitleDiscVariable("VARNELT_TEST_DISC");
    std::uint8_t raw[2352];
    // Five failed reads log the missing-disc warning only once.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(disc.readRaw(0, raw, sizeof raw));
    EXPECT_FALSE(disc.findFile("HOARDPK.DAT"));
    EXPECT_EQ(log.count("no disc image: tried VARNELT_TEST_DISC, VARNELT_DISC (env and ./.env)"), 1) << log.all();

    // A drop-in image in the working directory.
    std::filesystem::copy_file(set.images.at("cdzl"), cwd.file("dropin.chd"));
    // readRaw on a closed disc searches again and now finds the drop-in.
    EXPECT_TRUE(disc.readRaw(0, raw, sizeof raw));
    EXPECT_TRUE(disc.isOpen());
    disc.close();

    // The remembered path wins over the drop-in, and the title variable over both.
    EXPECT_FALSE(disc.setRememberedPath(std::string(1024, 'x')));
    ASSERT_TRUE(disc.setRememberedPath(cwd.file("missing.chd").string()));
    EXPECT_FALSE(disc.open()) << "a failing candidate is not followed by the next";
    setenv("VARNELT_TEST_DISC", set.images.at("cdlz").c_str(), 1);
    ostrel::config::reset_cache();
    // Setting the title variable makes open succeed even with the missing remembered path still
    // set.
    EXPECT_TRUE(disc.open());
    EXPECT_EQ(log.count("opened " + set.images.at("cdlz")), 1) << log.all();
  }
  // The environment and working directory are restored for later tests.
  unsetenv("VARNELT_TEST_DISC");
  ostrel::config::reset_cache();
  ASSERT_EQ(chdir(previous), 0);
}

// The uncompressed chdman image with its data SHA-1 put in the header, as worked out
// by sha1sum over the image's logical data.
Bytes signedUncompressedImage(const chdtest::TempDir& dir) {
  const std::string source = discImages().images.at("none");
  Bytes image = chdtest::readFile(source);
  chd_file* raw = nullptr;
  // Any failure returns an empty image, which the caller asserts against.
  if (chd_open(source.c_str(), CHD_OPEN_READ, nullptr, &raw) != CHDERR_NONE) return {};
  const chd_handle chd(raw);
  const chd_header* h = chd_get_header(raw);
  Bytes data;
  Bytes hunk(h->hunkbytes);
  for (std::uint32_t n = 0; n < h->totalhunks; ++n) {
    if (chd_read(raw, n, hunk.data()) != CHDERR_NONE) return {};
    data.insert(data.end(), hunk.begin(), hunk.end());
  }
  // Hunks are concatenated and cut to logicalbytes, so the hash covers the logical data only.
  data.resize(h->logicalbytes);
  chdtest::writeFile(dir.file("data.raw"), data);
  std::string out;
  if (chdtest::run({"sha1sum", dir.file("data.raw")}, &out) != 0 || out.size() < 40) return {};
  // The 40 hex digits from sha1sum become 20 bytes written at bytes 64 to 83 of the image.
  for (int i = 0; i < 20; ++i) image[64 + i] = std::uint8_t(std::stoul(out.substr(2 * i, 2), nullptr, 16));
  return image;
}

TEST(DiscDataCheck, UncompressedImagesAreCheckedAgainstTheirDataSha1) {
  const DiscImages& set = discImages();
  ASSERT_EQ(set.error, "");
  chdtest::TempDir dir;
  const Bytes signedImage = signedUncompressedImage(dir);
  ASSERT_FALSE(signedImage.empty());
  chd_file* probe = nullptr;
  ASSERT_EQ(chd_open(set.images.at("none").c_str(), CHD_OPEN_READ, nullptr, &probe), CHDERR_NONE);
  chd_hunk_info info;
  ASSERT_EQ(chd_get_hunk_info(probe, 3, &info), CHDERR_NONE);
  chd_close(probe);
  ASSERT_EQ(info.kind, 4) << "stored uncompressed";
  // Hunk 3 holds frames 24 to 31; byte 500 of frame 26 is user data of LBA 26.
  const std::size_t changed = info.offset + 2 * 2448 + 500;
  Bytes damaged = signedImage;
  damaged[changed] ^= 0x01;
  Bytes unsignedDamaged = chdtest::readFile(set.images.at("none"));
  // The same bit is flipped in the image that carries no SHA-1.
  unsignedDamaged[changed] ^= 0x01;

  struct Case {
    const char* what;
    Bytes image;
    bool reads;
    const char* logged;
  };
  const Case cases[] = {
      {"intact", signedImage, true, nullptr},
      {"one bit changed", damaged, false, "is damaged and is refused: data SHA-1 "},
      {"no SHA-1 to check", unsignedDamaged, true, "is uncompressed and carries no data SHA-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file("image.chd");
    chdtest::writeFile(path, c.image);
    LogCapture log;
    Disc disc;
    // Opening succeeds in every case; only reads and file lookups reflect the check.
    ASSERT_TRUE(disc.openImage(path)) << "the track table is fine either way";
    std::uint8_t raw[2352];
    for (const std::uint32_t lba : {0u, 25u, 300u}) {
      ASSERT_EQ(disc.readRaw(lba, raw, sizeof raw), c.reads) << lba;
      if (c.reads) { EXPECT_EQ(std::memcmp(raw, &set.data[lba * 2352], 2352), 0) << lba; }
    }
    EXPECT_EQ(disc.findFile("SYSTEM.CNF").has_value(), c.reads);
    EXPECT_EQ(disc.dataIntact(), c.reads);
    if (c.logged) { EXPECT_EQ(log.count(c.logged), 1) << log.all(); }
    // A damaged image is named in the log once, however many reads fail.
    if (!c.reads) { EXPECT_EQ(log.count("disc image " + path + " is damaged"), 1) << "once, naming the image"; }
  }
}

TEST(DiscHostileImages, HunkCountsBeyondACdAreRefusedBeforeTheMapIsRead) {
  // A one-hunk image whose header then claims more hunks; the map is never reached
  // for counts above the limit: 100 minutes × 60 × 75 = 450,000 frames, plus 3 × 99.
  chdtest::TempDir dir;
  std::vector<Bytes> frames(1, frameOf(chdtest::mode2Form1Sector(0, 1)));
  const Bytes base = chdtest::readFile(handImage(dir, 2448, frames, {"TRACK:1 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:1"}));
  struct Case {
    std::uint64_t hunks;
    bool overLimit;
  };
  // The limit is 450,000 + 3 × 99 = 450,297. The counts 3,500,000 and 450,298 are above it;
  // 450,297 passes the limit and still fails to open, since the file holds one hunk, but without
  // the limit message.
  for (const Case c : {Case{3'500'000, true}, Case{450'298, true}, Case{450'297, false}}) {
    Bytes image = base;
    const std::uint64_t logical = c.hunks * 2448;
    // Bytes 32 to 39 hold the logical size big-endian, from which the hunk count follows at 2,448
    // bytes a hunk.
    for (int i = 0; i < 8; ++i) image[32 + i] = std::uint8_t(logical >> (56 - 8 * i));
    const std::string path = dir.file("claims.chd");
    chdtest::writeFile(path, image);
    LogCapture log;
    Disc disc;
    EXPECT_FALSE(disc.openImage(path));
    EXPECT_EQ(log.count(fmt::format("hunk count {} exceeds the limit 450297", c.hunks)), c.overLimit ? 1 : 0)
        << log.all();
    EXPECT_EQ(log.count("failed to open CHD: " + path), 1) << log.all();
  }
}

TEST(DiscHostileImages, TheHunkMapIsDecodedOnceForAllReaders) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's allocator does not report to mallinfo2";
#else
  // 400,000 hunks, all copies of the first: a small file whose map takes 16 bytes a
  // hunk once decoded, 6.4 MB. The disc's own handle and its four read-ahead workers
  // must share one decoded map, not hold five.
  constexpr std::uint32_t kHunks = 400'000;
  chdtest::TempDir dir;
  Bytes hunk = frameOf(chdtest::mode2Form1Sector(0, 1));
  chdtest::ChdSpec spec;
  spec.hunkbytes = 2448;
  spec.unitbytes = 2448;
  spec.codecs = {CHD_CODEC_ZLIB, 0, 0, 0};
  spec.metadata = {{CDROM_TRACK_METADATA_TAG, fmt::format("TRACK:1 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:{}", kHunks)}};
  spec.hunks.push_back(chdtest::storedHunk(4, hunk, hunk));
  chdtest::HunkSpec copy;
  copy.kind = 5;
  // Every further hunk is a kind 5 copy, which keeps the file small while the decoded map is
  // large.
  spec.hunks.resize(kHunks, copy);
  const std::string path = dir.file("copies.chd");
  chdtest::writeFile(path, spec.build());
  spec.hunks.clear();
  spec.hunks.shrink_to_fit();
  ASSERT_LT(std::filesystem::file_size(path), 2'000'000u);

  LogCapture log;
  Disc disc;
  // Only the growth in allocated bytes across openImage is measured.
  const std::size_t before = mallinfo2().uordblks;
  ASSERT_TRUE(disc.openImage(path)) << log.all();
  const std::size_t held = mallinfo2().uordblks - before;
  // More than 6.4 MB shows the map is decoded; less than twice that shows a single copy is held.
  EXPECT_GT(held, 6'400'000u);
  EXPECT_LT(held, 2 * 6'400'000u) << "more than one decoded map is held";
  std::uint8_t raw[2352];
  // The last hunk is a copy of the first, so it decodes to the same frame.
  ASSERT_TRUE(disc.readRaw(kHunks - 1, raw, sizeof raw));
  EXPECT_EQ(std::memcmp(raw, hunk.data(), 2352), 0);
#endif
}

TEST(DiscHostileImages, AFifoAsTheImageIsRefusedWithoutBlocking) {
  chdtest::TempDir dir;
  const std::string fifo = dir.file("disc.chd");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The promise is shared with the detached thread, so it stays valid if that thread outlives the
  // test.
  auto opened = std::make_shared<std::promise<bool>>();
  auto result = opened->get_future();
  std::thread([opened, fifo] {
    Disc disc;
    opened->set_value(disc.openImage(fifo));
  }).detach();
  if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // let the blocked open go before failing
    result.wait();
    FAIL() << "opening a FIFO as the disc blocked";
  }
  EXPECT_FALSE(result.get());
}

}  // namespace

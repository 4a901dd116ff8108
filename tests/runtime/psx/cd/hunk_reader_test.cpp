/*
 * Builds one shared CHD from a Mode 1 track and decodes every hunk of it directly through the chd
 * library as a reference. Each test then opens its own handle, builds a HunkReader from that
 * handle and a path, and compares every lookup with the reference. The tests cover streaming and
 * random lookups, the hunks held by read-ahead after a lookup, a path that cannot be opened, and a
 * hunk whose stored bytes were corrupted.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>

#include "chd/chd.h"
#include "ostrel/log.h"
#include "runtime/psx/cd/hunk_reader.h"
#include "tests/chd/chd_fixtures.h"
#include "tests/support/log_capture.h"

namespace {

using chdtest::Bytes;
using psx::cd::HunkReader;

// An image of 96 hunks, each frame different, and every hunk decoded once for reference.
struct Image {
  chdtest::TempDir dir;
  std::string path = dir.file("hunks.chd");
  std::vector<Bytes> hunks;
  // Holds the message from createCd, empty on success; when creation or opening fails, hunks stays
  // empty and the tests stop on their first ASSERT.
  std::string error;

  Image() {
    Bytes track;
    // 768 sectors, which the tests expect to fill exactly 96 hunks of eight sectors each; every
    // sector's contents depend on its index i.
    for (std::uint32_t i = 0; i < 96 * 8; ++i) {
      const Bytes s = chdtest::mode1Sector(i, 11);
      track.insert(track.end(), s.begin(), s.end());
    }
    chdtest::writeFile(dir.file("t.bin"), track);
    chdtest::writeCue(dir.file("t.cue"), {{"t.bin", "MODE1/2352", 0}});
    // Compresses the image with the listed CD codecs.
    error = chdtest::createCd(dir.file("t.cue"), path, "cdlz,cdzl");
    chd_file* f = nullptr;
    // On any failure this returns before reading, leaving hunks empty.
    if (!error.empty() || chd_open(path.c_str(), CHD_OPEN_READ, nullptr, &f) != CHDERR_NONE) return;
    const chd_handle h(f);
    for (std::uint32_t n = 0; n < chd_get_header(f)->totalhunks; ++n) {
      Bytes b(chd_get_header(f)->hunkbytes);
      // The reference hunks come straight from chd_read, so the reader is checked against the
      // library's own decode.
      chd_read(f, n, b.data());
      hunks.push_back(b);
    }
  }
};

// The function-local static builds the image on first use and shares it across every test; C++
// makes that first initialization thread-safe.
const Image& image() {
  static Image img;
  return img;
}

chd_handle openHandle(const std::string& path) {
  chd_file* f = nullptr;
  chd_open(path.c_str(), CHD_OPEN_READ, nullptr, &f);
  return chd_handle(f);
}

// Fails on null data; compares want.size() bytes, so got.data must span a whole hunk.
bool same(const HunkReader::Lookup& got, const Bytes& want) {
  return got.data && std::memcmp(got.data, want.data(), want.size()) == 0;
}

TEST(HunkReader, ServesExactHunksUnderConcurrentReadAhead) {
  const Image& img = image();
  ASSERT_EQ(img.error, "");
  ASSERT_EQ(img.hunks.size(), 96u);
  const chd_handle chd = openHandle(img.path);
  HunkReader reader(chd.get(), img.path);
  // A fixed seed makes the same runs and seeks repeat on every test run.
  std::mt19937 rng(1234);
  std::uint64_t hits = 0;
  for (int round = 0; round < 40; ++round) {
    // A streaming run from a random place, then a few scattered seeks.
    std::uint32_t n = rng() % 96;
    // Each run covers up to 30 consecutive hunks and stops after hunk 95, so a run starting at 80
    // covers only 16 hunks.
    for (int i = 0; i < 30 && n < 96; ++i, ++n) {
      const auto got = reader.hunk(n);
      ASSERT_TRUE(same(got, img.hunks[n])) << "hunk " << n;
      // Hits are reported through RecordProperty but never asserted.
      hits += got.hit;
    }
    for (int i = 0; i < 10; ++i) {
      const std::uint32_t m = rng() % 96;
      ASSERT_TRUE(same(reader.hunk(m), img.hunks[m])) << "hunk " << m;
    }
  }
  // Hunk 96 is one past the last hunk, so the lookup returns null data.
  EXPECT_FALSE(reader.hunk(96).data);
  // Asked twice in a row, the second answer is always from a ready slot.
  reader.hunk(5);
  EXPECT_TRUE(reader.hunk(5).hit);
  RecordProperty("streaming_hits", int(hits));
}

TEST(HunkReader, ReadsAheadOnlyWithinTheImage) {
  const Image& img = image();
  ASSERT_EQ(img.error, "");
  const chd_handle chd = openHandle(img.path);
  HunkReader reader(chd.get(), img.path);
  ASSERT_TRUE(same(reader.hunk(10), img.hunks[10]));
  std::set<std::uint32_t> held;
  for (const auto& s : reader.slots())
    if (s.state != HunkReader::SlotState::empty) held.insert(s.hunk);
  // One lookup of hunk 10 leaves hunks 10 through 22, 13 in all, held in non-empty slots.
  for (std::uint32_t n = 10; n <= 22; ++n) EXPECT_TRUE(held.count(n)) << n;

  // From 93 only hunks 93 to 95 exist, so read-ahead must hold nothing at 96 or beyond, yet still
  // hold 94 and 95.
  ASSERT_TRUE(same(reader.hunk(93), img.hunks[93]));
  for (const auto& s : reader.slots()) {
    if (s.state != HunkReader::SlotState::empty) {
      EXPECT_LT(s.hunk, 96u);
    }
  }
  held.clear();
  for (const auto& s : reader.slots())
    if (s.state != HunkReader::SlotState::empty) held.insert(s.hunk);
  EXPECT_TRUE(held.count(94) && held.count(95));
}

TEST(HunkReader, WithoutWorkersEveryLookupReadsItself) {
  const Image& img = image();
  ASSERT_EQ(img.error, "");
  std::vector<std::string> warnings;
  {
    const psx::test::LogCapture log;
    const chd_handle chd = openHandle(img.path);
    {
      // The handle is valid but the path does not exist, so lookups still decode through the
      // handle while nothing decodes ahead.
      HunkReader reader(chd.get(), img.dir.file("gone.chd"));
      for (std::uint32_t n = 0; n < 96; ++n) {
        const auto got = reader.hunk(n);
        ASSERT_TRUE(same(got, img.hunks[n])) << n;
        EXPECT_FALSE(got.hit) << "no worker decodes ahead";
      }
    }
    for (const auto& e : log.entries()) {
      if (e.level == ostrel::Level::warn) warnings.push_back(e.text);
    }
  }
  // Exactly four warnings are expected; the first must name the open failure and say that nothing
  // is decoded ahead.
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_NE(warnings[0].find("cannot open"), std::string::npos);
  EXPECT_NE(warnings[0].find("it decodes nothing ahead"), std::string::npos);
}

TEST(HunkReader, AFailedReadLeavesTheSlotEmptyAndOthersWork) {
  const Image& img = image();
  ASSERT_EQ(img.error, "");
  chdtest::TempDir dir;
  Bytes file = chdtest::readFile(img.path);
  const chd_handle probe = openHandle(img.path);
  chd_hunk_info info;
  ASSERT_EQ(chd_get_hunk_info(probe.get(), 40, &info), CHDERR_NONE);
  ASSERT_LE(info.kind, 4);
  // Flips one byte in the middle of hunk 40's stored bytes; with offset 1000 and length 200 that
  // is byte 1100.
  file[info.offset + info.length / 2] ^= 0x5a;
  const std::string bad = dir.file("bad.chd");
  chdtest::writeFile(bad, file);
  const chd_handle chd = openHandle(bad);
  HunkReader reader(chd.get(), bad);
  // Streams through the damaged hunk so that its neighbours on both sides are also fetched.
  for (std::uint32_t n = 30; n < 50; ++n) {
    const auto got = reader.hunk(n);
    if (n == 40) {
      EXPECT_FALSE(got.data);
    } else {
      EXPECT_TRUE(same(got, img.hunks[n])) << n;
    }
  }
  // A failed read does not leave data behind in a slot, so a repeat lookup fails again while hunk
  // 41 still reads.
  EXPECT_FALSE(reader.hunk(40).data) << "still unreadable on a second try";
  EXPECT_TRUE(same(reader.hunk(41), img.hunks[41]));
}

}  // namespace

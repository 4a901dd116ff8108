/*
 * Checks the CHD reader against images that chdman builds from generated CD tracks, against images
 * hand-built with ChdSpec for codecs chdman cannot make, and against deliberately damaged files.
 * ImageSet writes the raw data and audio tracks, a cue sheet and one chdman image per codec list
 * once, through the static in images(). Each test then opens an image with Open, reads hunks with
 * chd_read and compares them with the bytes it expects. The hostile cases change single header,
 * map or hunk fields and match part of the reader's error text, so they depend on those messages
 * staying as written.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include "chd/cdrom.h"
#include "chd/chd.h"
#include "tests/chd/chd_fixtures.h"

namespace {

using chdtest::Bytes;

// 301 is rounded up to 304 in the image, which is why the audio track starts at image frame 304
// and frames 301 to 303 read as zero.
constexpr std::uint32_t kDataFrames = 301;   // not a multiple of 4: chdman pads it
constexpr std::uint32_t kAudioFrames = 203;
constexpr std::uint32_t kAudioFirstImageFrame = 304;
// 19584 / 8 = 2448 bytes per frame: 2352 bytes of sector followed by subcode, which the tests
// expect to read back as zero.
constexpr std::uint32_t kHunkBytes = 19584;  // chdman's CD hunk: 8 frames

// Data track: Mode 2 Form 1 with a run of Mode 1 sectors, and 16 identical frames so
// that two whole hunks repeat (stored once, the second as a copy).
Bytes dataTrack() {
  // Frames 160 to 175 are all the same sector, so hunks 20 (frames 160 to 167) and 21 (frames 168
  // to 175) are byte-identical; ChdmanSingleCodec expects exactly one copy hunk because of this.
  Bytes out;
  for (std::uint32_t i = 0; i < kDataFrames; ++i) {
    Bytes s;
    if (i >= 160 && i < 176) s = chdtest::mode2Form1Sector(160, 7);
    else if (i >= 100 && i < 120) s = chdtest::mode1Sector(i, 3);
    else s = chdtest::mode2Form1Sector(i, 1);
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

// Audio frames in the cue's little-endian order; expectedSector swaps each byte pair to match what
// the image holds.
Bytes audioTrack() {
  Bytes out;
  for (std::uint32_t i = 0; i < kAudioFrames; ++i) {
    Bytes s = chdtest::audioFrame(i);
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

// Raw tracks and the chdman images made from them, built once for all tests.
struct ImageSet {
  // The members are initialised in declaration order, so dir exists before the constructor writes
  // into it and data and audio are filled before they are saved.
  chdtest::TempDir dir;
  Bytes data = dataTrack();
  Bytes audio = audioTrack();
  std::map<std::string, std::string> images;  // codec list -> image path
  // Holds the concatenated chdman logs of every failed createCd; tests assert it is empty before
  // trusting any image.
  std::string error;

  ImageSet() {
    chdtest::writeFile(dir.file("data.bin"), data);
    chdtest::writeFile(dir.file("audio.bin"), audio);
    // Track 2 gets 150 frames of PREGAP, which is not stored in the bin; it has to show up as
    // PREGAP:150 in the track metadata.
    chdtest::writeCue(dir.file("disc.cue"), {{"data.bin", "MODE2/2352", 0}, {"audio.bin", "AUDIO", 150}});
    for (const char* codecs : {"cdlz", "cdzl", "cdfl", "none", "cdlz,cdzl,cdfl"}) {
      const std::string path = dir.file(std::string(codecs) + ".chd");
      const std::string err = chdtest::createCd(dir.file("disc.cue"), path, codecs);
      // A failed build still records its path, so images.at() succeeds and the test fails on the
      // error check rather than with an exception.
      if (!err.empty()) error += err;
      images[codecs] = path;
    }
  }

  // The 2,352 bytes the image should hold at image frame `frame`: audio goes in
  // big-endian, padding frames are zero.
  Bytes expectedSector(std::uint32_t frame) const {
    // Image frames 0 to 300 are the data track exactly as written, with no byte swap.
    if (frame < kDataFrames) return Bytes(data.begin() + frame * 2352, data.begin() + (frame + 1) * 2352);
    if (frame >= kAudioFirstImageFrame && frame < kAudioFirstImageFrame + kAudioFrames) {
      const std::size_t at = std::size_t(frame - kAudioFirstImageFrame) * 2352;
      Bytes s(audio.begin() + at, audio.begin() + at + 2352);
      for (std::size_t i = 0; i < s.size(); i += 2) std::swap(s[i], s[i + 1]);
      return s;
    }
    // Covers padding frames 301 to 303 and 507, the one frame after the 203 audio frames (304 +
    // 203 = 507).
    return Bytes(2352, 0);
  }
};

// Function-local static, so chdman runs once, on first use, and every test shares the same files
// for the rest of the process.
const ImageSet& images() {
  static ImageSet set;
  return set;
}

// Keeps the open's result code and reason text; chd stays null when the open fails, which the
// hostile test checks.
struct Open {
  chd_handle chd;
  std::string why;
  chd_error err = CHDERR_NONE;
  explicit Open(const std::string& path) {
    chd_file* f = nullptr;
    err = chd_open(path.c_str(), CHD_OPEN_READ, nullptr, &f, &why);
    chd.reset(f);
  }
};

std::string metadata(chd_file* chd, std::uint32_t tag, std::uint32_t index) {
  char text[256] = {};
  std::uint32_t len = 0;
  if (chd_get_metadata(chd, tag, index, text, sizeof text - 1, &len, nullptr, nullptr) != CHDERR_NONE) return "<none>";
  return text;
}

class ChdmanImage : public testing::TestWithParam<const char*> {};

TEST_P(ChdmanImage, ReadsBackTheRawTracks) {
  const ImageSet& set = images();
  ASSERT_EQ(set.error, "");
  Open img(set.images.at(GetParam()));
  ASSERT_EQ(img.err, CHDERR_NONE) << img.why;
  const chd_header* h = chd_get_header(img.chd.get());
  EXPECT_EQ(h->hunkbytes, kHunkBytes);
  EXPECT_EQ(h->unitbytes, CD_FRAME_SIZE);
  // 304 + 204 = 508 frames; 508 / 8 = 63.5, rounded up to 64 hunks.
  EXPECT_EQ(h->totalhunks, 64u);  // 304 + 204 padded frames in hunks of 8

  EXPECT_EQ(metadata(img.chd.get(), CDROM_TRACK_METADATA2_TAG, 0),
            "TRACK:1 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:301 PREGAP:0 PGTYPE:MODE1 PGSUB:NONE POSTGAP:0");
  EXPECT_EQ(metadata(img.chd.get(), CDROM_TRACK_METADATA2_TAG, 1),
            "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:203 PREGAP:150 PGTYPE:MODE1 PGSUB:NONE POSTGAP:0");
  EXPECT_EQ(metadata(img.chd.get(), CDROM_TRACK_METADATA2_TAG, 2), "<none>");
  // Only version-2 track metadata is written by chdman here, so the older tag must not be found.
  EXPECT_EQ(metadata(img.chd.get(), CDROM_TRACK_METADATA_TAG, 0), "<none>");

  Bytes hunk(kHunkBytes);
  for (std::uint32_t n = 0; n < h->totalhunks; ++n) {
    // Reads every hunk, including the last one, which is half padding.
    ASSERT_EQ(chd_read(img.chd.get(), n, hunk.data()), CHDERR_NONE) << chd_last_message(img.chd.get());
    for (std::uint32_t f = 0; f < 8; ++f) {
      const std::uint32_t frame = n * 8 + f;
      const Bytes want = set.expectedSector(frame);
      // Only the first 2352 bytes of each 2448-byte frame hold sector data; the remaining subcode
      // bytes are checked for zero separately.
      ASSERT_EQ(std::memcmp(&hunk[f * CD_FRAME_SIZE], want.data(), 2352), 0) << "frame " << frame;
      for (std::uint32_t b = 2352; b < CD_FRAME_SIZE; ++b) ASSERT_EQ(hunk[f * CD_FRAME_SIZE + b], 0) << "subcode of " << frame;
    }
  }
}

// Each single-codec image really uses its codec, and the CD codecs that drop ECC have
// their sectors rebuilt (chdman only drops ECC that verifies, so this also checks ours).
class ChdmanSingleCodec : public testing::TestWithParam<const char*> {};

TEST_P(ChdmanSingleCodec, UsesItsCodecAndRebuildsStrippedEcc) {
  const std::string codecs = GetParam();
  const ImageSet& set = images();
  ASSERT_EQ(set.error, "");
  Open img(set.images.at(codecs));
  ASSERT_EQ(img.err, CHDERR_NONE) << img.why;
  const Bytes file = chdtest::readFile(set.images.at(codecs));
  // coded counts hunks stored through a codec slot, copies counts kind-5 hunks, and eccFrames adds
  // the bits of the first stored byte of each coded hunk.
  int coded = 0, copies = 0, eccFrames = 0;
  for (std::uint32_t n = 0; n < 64; ++n) {
    chd_hunk_info info;
    ASSERT_EQ(chd_get_hunk_info(img.chd.get(), n, &info), CHDERR_NONE);
    // Counted before the kind filter because copy hunks skip the codec checks below.
    if (info.kind == 5) ++copies;
    // Kinds 0 to 3 are codec slots; everything above refers to no codec.
    if (info.kind > 3) continue;
    ++coded;
    // Single-codec images put their only codec in slot 0, so every coded hunk has to name it.
    EXPECT_EQ(info.codec, chd_get_header(img.chd.get())->compression[0]);
    if (codecs != "cdfl") eccFrames += __builtin_popcount(file.at(info.offset));  // 8 frames: one bitmap byte
  }
  EXPECT_GT(coded, 20) << codecs;
  EXPECT_EQ(copies, 1) << "the repeated hunk is stored once";
  // cdfl hunks are not read for that bitmap byte, so their count stays zero and is not checked.
  if (codecs != "cdfl") {
    EXPECT_GT(eccFrames, 100) << "frames stored without ECC";
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, ChdmanSingleCodec, testing::Values("cdlz", "cdzl", "cdfl"));
// gtest parameter names may not contain commas, so "cdlz,cdzl,cdfl" becomes "cdlz_cdzl_cdfl".
INSTANTIATE_TEST_SUITE_P(Codecs, ChdmanImage, testing::Values("cdlz", "cdzl", "cdfl", "none", "cdlz,cdzl,cdfl"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name) if (c == ',') c = '_';
                           return name;
                         });

// Plain codecs of non-CD images, made with chdman createraw.
TEST(ChdRawCodecs, ReadBackWhatChdmanStored) {
  chdtest::TempDir dir;
  Bytes raw;
  // Two audio frames follow every Mode 1 sector, so the codecs get a mix of tone and sector data.
  for (std::uint32_t i = 0; raw.size() < 200000; ++i) {
    Bytes s = i % 3 ? chdtest::audioFrame(i) : chdtest::mode1Sector(i, 9);
    raw.insert(raw.end(), s.begin(), s.end());
  }
  // 196608 = 48 × 4096, so the file divides into whole 4096-byte hunks and totalhunks is exactly
  // 48.
  raw.resize(196608);
  chdtest::writeFile(dir.file("in.raw"), raw);
  for (const char* codec : {"zlib", "lzma", "flac"}) {
    SCOPED_TRACE(codec);
    const std::string path = dir.file(std::string(codec) + ".chd");
    std::string log;
    ASSERT_EQ(chdtest::run({"chdman", "createraw", "-i", dir.file("in.raw"), "-o", path, "-hs", "4096", "-us", "512",
                            "-c", codec, "-f"}, &log), 0) << log;
    Open img(path);
    ASSERT_EQ(img.err, CHDERR_NONE) << img.why;
    const chd_header* h = chd_get_header(img.chd.get());
    ASSERT_EQ(h->totalhunks, 48u);
    Bytes hunk(4096);
    int coded = 0;
    for (std::uint32_t n = 0; n < 48; ++n) {
      ASSERT_EQ(chd_read(img.chd.get(), n, hunk.data()), CHDERR_NONE) << chd_last_message(img.chd.get());
      ASSERT_EQ(std::memcmp(hunk.data(), &raw[n * 4096], 4096), 0) << "hunk " << n;
      chd_hunk_info info;
      chd_get_hunk_info(img.chd.get(), n, &info);
      // Kind 0 is codec slot 0, the only codec given to chdman here; more than 10 of the 48 hunks
      // have to be compressed for the check to mean anything.
      coded += info.kind == 0;
    }
    EXPECT_GT(coded, 10);
  }
}

// Builds one 8-frame hunk starting at frame first: odd frames are Mode 1 and even frames are Mode
// 2 Form 1, each followed by 96 subcode bytes that change with the frame number, so the subcode
// path is checked with non-zero data.
Bytes cdHunk(std::uint32_t first) {
  Bytes h;
  for (std::uint32_t f = 0; f < 8; ++f) {
    Bytes s = (first + f) % 2 ? chdtest::mode1Sector(first + f, 2) : chdtest::mode2Form1Sector(first + f, 2);
    h.insert(h.end(), s.begin(), s.end());
    for (int b = 0; b < 96; ++b) h.push_back(std::uint8_t((first + f) * 3 + b));
  }
  return h;
}

// Hunks made here with each codec, zstd and cdzs included (Debian's chdman has no zstd).
TEST(ChdHandMade, EveryCodecCopyAndUncompressedHunk) {
  struct Case {
    const char* name;
    std::uint32_t codec;
    std::function<Bytes(const Bytes&)> compress;
  };
  // cdlz pairs LZMA for the sector data with deflate for the subcode.
  const Case cases[] = {
      {"zstd", CHD_CODEC_ZSTD, chdtest::zstdCompress},
      {"zlib", CHD_CODEC_ZLIB, chdtest::deflateRaw},
      {"lzma", CHD_CODEC_LZMA, chdtest::lzmaRaw},
      {"cdzs", CHD_CODEC_CD_ZSTD,
       [](const Bytes& b) { return chdtest::cdCompress(b, chdtest::zstdCompress, chdtest::zstdCompress); }},
      {"cdzl", CHD_CODEC_CD_ZLIB,
       [](const Bytes& b) { return chdtest::cdCompress(b, chdtest::deflateRaw, chdtest::deflateRaw); }},
      {"cdlz", CHD_CODEC_CD_LZMA,
       [](const Bytes& b) { return chdtest::cdCompress(b, chdtest::lzmaRaw, chdtest::deflateRaw); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chdtest::TempDir dir;
    // h1 is stored uncompressed (kind 4) and hunk 2 is a copy of hunk 0, so the four hunks cover a
    // codec hunk, a raw hunk, a copy and a second codec hunk.
    const Bytes h0 = cdHunk(0), h1 = cdHunk(8), h3 = cdHunk(24);
    chdtest::ChdSpec spec;
    spec.hunkbytes = kHunkBytes;
    spec.unitbytes = CD_FRAME_SIZE;
    spec.codecs = {c.codec, 0, 0, 0};
    spec.metadata = {{CDROM_TRACK_METADATA_TAG, "TRACK:1 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:32"}};
    spec.hunks.push_back(chdtest::storedHunk(0, c.compress(h0), h0));
    spec.hunks.push_back(chdtest::storedHunk(4, h1, h1));
    chdtest::HunkSpec copy;
    copy.kind = 5;
    // ref 0 points at hunk 0, so hunk 2 must read back as h0, as the want table expects.
    copy.ref = 0;
    spec.hunks.push_back(copy);
    spec.hunks.push_back(chdtest::storedHunk(0, c.compress(h3), h3));
    chdtest::writeFile(dir.file("x.chd"), spec.build());

    Open img(dir.file("x.chd"));
    ASSERT_EQ(img.err, CHDERR_NONE) << img.why;
    EXPECT_EQ(metadata(img.chd.get(), CDROM_TRACK_METADATA_TAG, 0), "TRACK:1 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:32");
    Bytes hunk(kHunkBytes);
    const Bytes* want[] = {&h0, &h1, &h0, &h3};
    for (std::uint32_t n = 0; n < 4; ++n) {
      ASSERT_EQ(chd_read(img.chd.get(), n, hunk.data()), CHDERR_NONE) << chd_last_message(img.chd.get());
      EXPECT_EQ(hunk, *want[n]) << "hunk " << n;
    }
  }
}

// --- damaged and hostile images ----------------------------------------------------

void putBe(Bytes& b, std::size_t at, std::uint64_t v, int bytes) {
  // Big-endian, most significant byte first; at() throws if a field would run past the image.
  for (int i = 0; i < bytes; ++i) b.at(at + i) = std::uint8_t(v >> (8 * (bytes - 1 - i)));
}

// Two cdzl hunks from frames 0 to 15, with version-2 track metadata; the hand-built hostile cases
// start from this image.
chdtest::ChdSpec smallSpec() {
  chdtest::ChdSpec spec;
  spec.hunkbytes = kHunkBytes;
  spec.unitbytes = CD_FRAME_SIZE;
  spec.codecs = {CHD_CODEC_CD_ZLIB, 0, 0, 0};
  spec.metadata = {{CDROM_TRACK_METADATA2_TAG, "TRACK:1 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:16 PREGAP:0 PGTYPE:MODE1 PGSUB:NONE POSTGAP:0"}};
  for (std::uint32_t n = 0; n < 2; ++n) {
    const Bytes raw = cdHunk(n * 8);
    spec.hunks.push_back(chdtest::storedHunk(0, chdtest::cdCompress(raw, chdtest::deflateRaw, chdtest::deflateRaw), raw));
  }
  return spec;
}

struct Hostile {
  const char* name;
  std::function<Bytes()> make;
  // true when chd_open is expected to fail; message is then matched against the open's reason text
  // instead of chd_last_message.
  bool failsOpen;     // else the open works and reading hunk `hunk` fails
  std::uint32_t hunk;
  const char* message;  // part of the message expected
};

// A fresh copy of the cdlz chdman image on every call, so each case damages its own bytes.
Bytes chdmanImage() { return chdtest::readFile(images().images.at("cdlz")); }

std::vector<Hostile> hostileCases() {
  return {
      {"truncated header", [] { Bytes b = chdmanImage(); b.resize(100); return b; }, true, 0,
       "file of 100 bytes is shorter than a CHD header (124 bytes)"},
      {"truncated map", [] { Bytes b = chdmanImage(); b.resize(b.size() - 5); return b; }, true, 0,
       "runs past the end of the file"},
      {"truncated before the map", [] { Bytes b = chdmanImage(); b.resize(chdtest::mapOffset(b) + 8); return b; },
       true, 0, "map header at offset"},
      {"no signature", [] { Bytes b = chdmanImage(); b[0] = 'X'; return b; }, true, 0, "no CHD signature"},
      {"version 4", [] { Bytes b = chdmanImage(); putBe(b, 12, 4, 4); return b; }, true, 0,
       "CHD version 4 is not supported"},
      {"hunk size zero", [] { Bytes b = chdmanImage(); putBe(b, 56, 0, 4); return b; }, true, 0,
       "hunk size 0 is outside 1..1048576"},
      {"hunk size 2 MiB", [] { Bytes b = chdmanImage(); putBe(b, 56, 2u << 20, 4); return b; }, true, 0,
       "hunk size 2097152 is outside 1..1048576"},
      {"absurd logical size", [] { Bytes b = chdmanImage(); putBe(b, 32, std::uint64_t(1) << 50, 8); return b; }, true,
       0, "logical size 1125899906842624 exceeds the limit 8589934592"},
      {"too many hunks", [] { Bytes b = chdmanImage(); putBe(b, 56, 512, 4); putBe(b, 60, 512, 4); putBe(b, 32, std::uint64_t(1) << 32, 8); return b; },
       true, 0, "hunk count 8388608 exceeds the limit 4194304"},
      {"unit larger than hunk", [] { Bytes b = chdmanImage(); putBe(b, 60, kHunkBytes + 1, 4); return b; }, true, 0,
       "unit size 19585 is outside 1..19584"},
      {"unknown codec", [] { Bytes b = chdmanImage(); std::memcpy(&b[16], "abcd", 4); return b; }, true, 0,
       "codec 'abcd' (slot 0) is not supported"},
      {"parent required", [] { Bytes b = chdmanImage(); b[110] = 1; return b; }, true, 0, "needs a parent image"},
      {"map offset beyond file", [] { Bytes b = chdmanImage(); putBe(b, 40, b.size() + 10, 8); return b; }, true, 0,
       "map header at offset"},
      {"map length beyond file", [] { Bytes b = chdmanImage(); putBe(b, chdtest::mapOffset(b), 1u << 30, 4); return b; },
       true, 0, "compressed map of 1073741824 bytes runs past the end of the file"},
      {"map CRC", [] { Bytes b = chdmanImage(); b[chdtest::mapOffset(b) + 10] ^= 0x40; return b; }, true, 0,
       "hunk map CRC"},
      {"map data", [] { Bytes b = chdmanImage(); b[chdtest::mapOffset(b) + 16 + 20] ^= 0x10; return b; }, true, 0,
       "CRC"},
      {"map field width", [] { Bytes b = chdmanImage(); b[chdtest::mapOffset(b) + 12] = 40; return b; }, true, 0,
       "map field widths 40/"},
      {"metadata offset beyond file", [] { Bytes b = chdmanImage(); putBe(b, 48, b.size() + 1, 8); return b; }, true, 0,
       "metadata offset"},
      {"hunk beyond file", [] { auto s = smallSpec(); s.firstOffset = s.build().size() - 10; return s.build(); },
       true, 0, "hunk 0 at offset"},
      {"copy of a later hunk", [] { auto s = smallSpec(); chdtest::HunkSpec c; c.kind = 5; c.ref = 2; s.hunks.push_back(c);
         // The copy at index 2 references index 2, itself; the hunk appended after it keeps the
         // map longer than that entry.
         s.hunks.push_back(s.hunks[0]); return s.build(); },
       true, 0, "hunk 2 copies hunk 2, which is not an earlier hunk"},
      {"stored length over hunk size", [] { auto s = smallSpec(); s.hunks[1].stored.resize(kHunkBytes + 1); return s.build(); },
       true, 0, "hunk 1 stores 19585 bytes, more than the hunk size 19584"},
      {"parent hunk", [] { auto s = smallSpec(); chdtest::HunkSpec c; c.kind = 6; c.ref = 0; s.hunks.push_back(c); return s.build(); },
       false, 2, "hunk 2 refers to a parent image"},
      {"corrupt codec data", [] { auto s = smallSpec(); auto& st = s.hunks[1].stored; st[st.size() / 2] ^= 0xff; return s.build(); },
       false, 1, "hunk 1:"},
      {"CD base length too long", [] { auto s = smallSpec(); auto& st = s.hunks[1].stored; st[1] = 0xff; st[2] = 0xff; return s.build(); },
       false, 1, "sector data of 65535 bytes exceeds"},
      {"short codec output", [] { auto s = smallSpec(); const Bytes raw = cdHunk(8);
         // Only 7 frames go through the CD codec, while the hunk's CRC is taken over all 8 frames;
         // the reader needs 8 × 2352 = 18816 bytes of sector data.
         Bytes shortRaw(raw.begin(), raw.begin() + 7 * CD_FRAME_SIZE);
         Bytes st = chdtest::cdCompress(shortRaw, chdtest::deflateRaw, chdtest::deflateRaw);
         s.hunks[1] = chdtest::storedHunk(0, st, raw); return s.build(); },
       false, 1, "bytes, the hunk needs exactly 18816"},
      {"hunk CRC", [] { auto s = smallSpec(); s.hunks[0].crc ^= 1; return s.build(); }, false, 0,
       "does not match the stored"},
  };
}

// Each case writes over the same bad.chd, so one TempDir serves the whole loop.
TEST(ChdHostile, DamagedImagesAreRefusedWithReasons) {
  ASSERT_EQ(images().error, "");
  chdtest::TempDir dir;
  for (const Hostile& c : hostileCases()) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("bad.chd");
    chdtest::writeFile(path, c.make());
    Open img(path);
    if (c.failsOpen) {
      EXPECT_NE(img.err, CHDERR_NONE);
      // A failed open must not leave a handle behind.
      EXPECT_EQ(img.chd, nullptr);
      EXPECT_NE(img.why.find(c.message), std::string::npos) << img.why;
      continue;
    }
    ASSERT_EQ(img.err, CHDERR_NONE) << img.why;
    Bytes hunk(kHunkBytes);
    // The open has to succeed for these cases; only the named hunk fails, and the reason comes
    // from chd_last_message.
    EXPECT_NE(chd_read(img.chd.get(), c.hunk, hunk.data()), CHDERR_NONE);
    const std::string why = chd_last_message(img.chd.get());
    EXPECT_NE(why.find(c.message), std::string::npos) << why;
  }
}

TEST(ChdHostile, MetadataLoopsAndOverrunsAreRefused) {
  auto s = smallSpec();
  Bytes b = s.build();
  chdtest::TempDir dir;
  // Point the only entry's next link back at itself.
  Bytes loop = b;
  // This test takes the metadata entry to start right after the 124-byte header, with its
  // next-entry link 8 bytes into the entry; pointing it at 124 sends it back to itself.
  putBe(loop, 124 + 8, 124, 8);
  chdtest::writeFile(dir.file("loop.chd"), loop);
  Open a(dir.file("loop.chd"));
  ASSERT_EQ(a.err, CHDERR_NONE) << a.why;
  char text[16];
  EXPECT_EQ(chd_get_metadata(a.chd.get(), CDROM_TRACK_METADATA_TAG, 0, text, sizeof text, nullptr, nullptr, nullptr),
            CHDERR_INVALID_FILE);
  EXPECT_NE(std::string(chd_last_message(a.chd.get())).find("loop"), std::string::npos);

  Bytes overrun = b;
  // Writes the entry's 3-byte length field as 0xffffff = 16777215 bytes, far more than the file
  // holds.
  putBe(overrun, 124 + 5, 0xffffff, 3);
  chdtest::writeFile(dir.file("over.chd"), overrun);
  Open o(dir.file("over.chd"));
  ASSERT_EQ(o.err, CHDERR_NONE) << o.why;
  EXPECT_EQ(chd_get_metadata(o.chd.get(), CDROM_TRACK_METADATA2_TAG, 0, text, sizeof text, nullptr, nullptr, nullptr),
            CHDERR_INVALID_FILE);
  EXPECT_NE(std::string(chd_last_message(o.chd.get())).find("of 16777215 bytes runs past the end"), std::string::npos)
      << chd_last_message(o.chd.get());
}

TEST(ChdHostile, HunkNumberOutOfRange) {
  Open img(images().images.at("cdzl"));
  ASSERT_EQ(img.err, CHDERR_NONE) << img.why;
  Bytes hunk(kHunkBytes);
  // Hunks are numbered 0 to 63, so 64 is the first number out of range.
  EXPECT_EQ(chd_read(img.chd.get(), 64, hunk.data()), CHDERR_HUNK_OUT_OF_RANGE);
  EXPECT_STREQ(chd_last_message(img.chd.get()), "hunk 64 is beyond the last hunk 63");
}

}  // namespace

// Writes the fuzz target's starting corpus: small chdman images of an ISO volume, hand-made
// zstd images and a bare ISO volume.
#include <cstdio>
#include <filesystem>

#include "chd/chd.h"
#include "tests/chd/chd_fixtures.h"
#include "tests/runtime/psx/cd/iso_builder.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path out = argv[1];
  // The directory is emptied first, so the corpus holds only the seeds written below.
  std::filesystem::remove_all(out);
  std::filesystem::create_directories(out);
  const std::string cnf = "BOOT = cdrom:\\QVXD_517.08;1\r\n";
  const std::vector<disctest::IsoFile> files = {{"SYSTEM.CNF;1", {cnf.begin(), cnf.end()}},
                                                {"DATA/FILE.BIN;1", chdtest::Bytes(3000, 0x41)}};

  chdtest::TempDir work;
  // The volume is laid out as a raw track of 136 frames, which the cue sheet describes as
  // MODE2/2352.
  chdtest::writeFile(work.file("iso.bin"), disctest::buildIsoTrack(files, 136));
  chdtest::writeCue(work.file("iso.cue"), {{"iso.bin", "MODE2/2352", 0}});
  // Each codec gives one seed; if chdman fails, its error text is printed and the program exits
  // with status 1.
  for (const char* codec : {"cdlz", "cdzl", "cdfl"}) {
    const std::string err = chdtest::createCd(work.file("iso.cue"), (out / (std::string(codec) + ".chd")).string(), codec);
    if (!err.empty()) {
      std::fprintf(stderr, "%s\n", err.c_str());
      return 1;
    }
  }

  // One hunk of eight Mode 2 Form 1 sectors, each padded with zero subcode to CD_FRAME_SIZE.
  const chdtest::Bytes hunk = [] {
    chdtest::Bytes h;
    for (std::uint32_t f = 0; f < 8; ++f) {
      chdtest::Bytes s = chdtest::mode2Form1Sector(f, 1);
      s.resize(CD_FRAME_SIZE, 0);
      h.insert(h.end(), s.begin(), s.end());
    }
    return h;
  }();
  chdtest::ChdSpec spec;
  spec.hunkbytes = std::uint32_t(hunk.size());
  spec.unitbytes = CD_FRAME_SIZE;
  spec.codecs = {CHD_CODEC_CD_ZSTD, CHD_CODEC_ZSTD, 0, 0};
  // 24 frames is three hunks of eight: hunk 0 goes through the CD zstd codec, hunk 1 through plain
  // zstd, and hunk 2 is kind 5, the kind the tests use for a copy of another hunk, left at its
  // default fields.
  spec.metadata = {{CDROM_TRACK_METADATA_TAG, "TRACK:1 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:24"}};
  spec.hunks.push_back(chdtest::storedHunk(0, chdtest::cdCompress(hunk, chdtest::zstdCompress, chdtest::zstdCompress), hunk));
  spec.hunks.push_back(chdtest::storedHunk(1, chdtest::zstdCompress(hunk), hunk));
  chdtest::HunkSpec copy;
  copy.kind = 5;
  spec.hunks.push_back(copy);
  chdtest::writeFile((out / "zstd.chd").string(), spec.build());

  chdtest::Bytes iso;
  // The bare volume is the plain 2,048-byte sectors back to back, the layout fuzzIso reads.
  for (const auto& s : disctest::buildIsoSectors(files)) iso.insert(iso.end(), s.begin(), s.end());
  chdtest::writeFile((out / "volume.iso").string(), iso);
  return 0;
}

// A tiny ISO 9660 volume in raw Mode 2 Form 1 sectors, for disc tests: a root with a
// few files and one subdirectory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace disctest {

using Bytes = std::vector<std::uint8_t>;

struct IsoFile {
  std::string name;      // "HOARDPK.DAT;1" in the root, or "DATA/FILE.BIN;1" in DATA
  Bytes data;
  std::uint32_t claimedSize = 0;  // size written in the record when not 0 (no data stored)
};

// 2,048-byte user-data sectors of the volume, from sector 0.
std::vector<Bytes> buildIsoSectors(const std::vector<IsoFile>& files);
// The same volume as raw 2,352-byte Mode 2 Form 1 sectors (a MODE2/2352 track),
// padded with empty sectors to `minSectors`.
Bytes buildIsoTrack(const std::vector<IsoFile>& files, std::uint32_t minSectors = 0);
// One directory record.
Bytes dirRecord(const std::string& name, std::uint32_t extent, std::uint32_t size, bool directory);

}  // namespace disctest

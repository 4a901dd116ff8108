/*
 * Lays out a minimal ISO 9660 volume as 2,048-byte sectors: sectors 0 to 15 stay zero, sector 16
 * is the primary volume descriptor, 17 the terminator, 18 the root directory, 19 the DATA
 * subdirectory, and file contents follow from 20 in the order listed. buildIsoTrack then wraps
 * each sector as raw Mode 2 Form 1 and pads with empty sectors. dirRecord builds both the
 * directory entries and the root record copied into the descriptor.
 */
#include "tests/runtime/psx/cd/iso_builder.h"

#include <cstring>

#include "tests/chd/chd_fixtures.h"

namespace disctest {
namespace {

// Writes v little-endian into p[0..3] and big-endian into p[4..7], the both-byte order of ISO
// 9660; 0x12 becomes 12 00 00 00 00 00 00 12.
void both32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    p[i] = std::uint8_t(v >> (8 * i));
    p[7 - i] = std::uint8_t(v >> (8 * i));
  }
}

// Rounds up to whole sectors: 0 gives 0, 2048 gives 1, 2049 gives 2.
std::uint32_t sectorsFor(std::uint32_t bytes) { return (bytes + 2047) / 2048; }

}  // namespace

Bytes dirRecord(const std::string& name, std::uint32_t extent, std::uint32_t size, bool directory) {
  // There are 33 fixed bytes plus the name, padded to an even length; "DATA" gives 37, which
  // becomes 38.
  std::size_t length = 33 + name.size();
  length += length & 1;
  Bytes r(length, 0);
  r[0] = std::uint8_t(length);
  both32(&r[2], extent);
  both32(&r[10], size);
  // Flag bit 1 marks a directory in ISO 9660.
  r[25] = directory ? 2 : 0;
  r[28] = 1;  // volume sequence number
  r[32] = std::uint8_t(name.size());
  std::memcpy(&r[33], name.data(), name.size());
  return r;
}

std::vector<Bytes> buildIsoSectors(const std::vector<IsoFile>& files) {
  constexpr std::uint32_t kRoot = 18, kSub = 19, kFirstFile = 20;
  std::vector<Bytes> sectors(kFirstFile, Bytes(2048, 0));
  Bytes root, sub;
  const auto add = [](Bytes& dir, const Bytes& record) {
    // Records never cross a sector end; the rest of a full sector stays zero.
    const std::size_t used = dir.size() % 2048;
    if (used + record.size() > 2048) dir.resize(dir.size() + (2048 - used), 0);
    dir.insert(dir.end(), record.begin(), record.end());
  };
  // The one-byte names 0 and 1 are the ISO 9660 entries for the directory itself and its parent;
  // the root's parent is the root.
  add(root, dirRecord(std::string(1, '\0'), kRoot, 2048, true));
  add(root, dirRecord(std::string(1, '\1'), kRoot, 2048, true));
  add(root, dirRecord("DATA", kSub, 2048, true));
  add(sub, dirRecord(std::string(1, '\0'), kSub, 2048, true));
  add(sub, dirRecord(std::string(1, '\1'), kRoot, 2048, true));
  std::uint32_t next = kFirstFile;
  for (const IsoFile& f : files) {
    // claimedSize changes only the size in the record; the sectors stored still follow
    // data.size().
    const std::uint32_t size = f.claimedSize ? f.claimedSize : std::uint32_t(f.data.size());
    // A "DATA/" prefix puts the entry in the subdirectory, with those five characters stripped
    // from its name.
    const bool inSub = f.name.rfind("DATA/", 0) == 0;
    add(inSub ? sub : root, dirRecord(inSub ? f.name.substr(5) : f.name, next, size, false));
    for (std::uint32_t i = 0; i < sectorsFor(std::uint32_t(f.data.size())); ++i) {
      Bytes s(2048, 0);
      const std::size_t at = std::size_t(i) * 2048;
      std::memcpy(s.data(), f.data.data() + at, std::min<std::size_t>(2048, f.data.size() - at));
      sectors.push_back(s);
    }
    // An empty file still takes one extent so the next file gets its own; a 5,000-byte file takes
    // 3 sectors.
    next += std::max<std::uint32_t>(1, sectorsFor(std::uint32_t(f.data.size())));
    // Stores the one zero sector that the empty file's extent covers, keeping sector indices and
    // extents aligned.
    if (f.data.empty()) sectors.push_back(Bytes(2048, 0));
  }
  // Each directory occupies exactly one sector, matching the 2,048 size its records state.
  root.resize(2048, 0);
  sub.resize(2048, 0);
  sectors[kRoot] = root;
  sectors[kSub] = sub;
  Bytes& pvd = sectors[16];
  // Descriptor type 1, identifier CD001 and version 1; the root record sits at byte 156.
  pvd[0] = 1;
  std::memcpy(&pvd[1], "CD001", 5);
  pvd[6] = 1;
  const Bytes rootRecord = dirRecord(std::string(1, '\0'), kRoot, 2048, true);
  std::memcpy(&pvd[156], rootRecord.data(), rootRecord.size());
  Bytes& end = sectors[17];
  // Type 255 ends the volume descriptor set.
  end[0] = 255;
  std::memcpy(&end[1], "CD001", 5);
  end[6] = 1;
  return sectors;
}

Bytes buildIsoTrack(const std::vector<IsoFile>& files, std::uint32_t minSectors) {
  std::vector<Bytes> sectors = buildIsoSectors(files);
  while (sectors.size() < minSectors) sectors.push_back(Bytes(2048, 0));
  Bytes track;
  for (std::uint32_t i = 0; i < sectors.size(); ++i) {
    // Sector index i is passed as the sector's address.
    const Bytes raw = chdtest::mode2Form1Sector(i, 0, sectors[i].data());
    track.insert(track.end(), raw.begin(), raw.end());
  }
  return track;
}

}  // namespace disctest

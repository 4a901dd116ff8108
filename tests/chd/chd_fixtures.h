// Test images for the CHD reader: CD sectors and tracks made in memory, CHD files made
// by chdman from them, and a small CHD writer for what chdman cannot make (zstd, hostile
// maps).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace chdtest {

using Bytes = std::vector<std::uint8_t>;

using TempDir = psx::test::TempDir;

void writeFile(const std::string& path, const Bytes& data);
Bytes readFile(const std::string& path);

// Runs a program (no shell) and answers its exit status; its output goes to `log`.
int run(const std::vector<std::string>& argv, std::string* log = nullptr);

// Raw 2,352-byte sectors with sync, header, EDC and ECC, at disc address lba + 150.
// The user data is readable text so the codecs find something to compress.
Bytes mode1Sector(std::uint32_t lba, std::uint32_t seed);
Bytes mode2Form1Sector(std::uint32_t lba, std::uint32_t seed, const std::uint8_t* user2048 = nullptr);
// A CD audio frame (little-endian 16-bit stereo) of a slow tone.
Bytes audioFrame(std::uint32_t index);

struct CueTrack {
  std::string file;   // bin file name in the same directory
  std::string type;   // "MODE1/2352", "MODE2/2352" or "AUDIO"
  std::uint32_t pregap = 0;  // frames of PREGAP (not stored)
};
// Writes a cue sheet with one FILE per track.
void writeCue(const std::string& path, const std::vector<CueTrack>& tracks);
// chdman createcd with the given codec list; an empty string when it worked, else its log.
std::string createCd(const std::string& cue, const std::string& chd, const std::string& codecs);

// Compressors the tests use to make hunks by hand.
Bytes deflateRaw(const Bytes& data);
Bytes zstdCompress(const Bytes& data);
Bytes lzmaRaw(const Bytes& data);
// The CD codec layout over whole frames (sector data, then subcode), each part compressed
// by its compressor; frames whose ECC verifies are stored without sync and ECC.
Bytes cdCompress(const Bytes& frames, Bytes (*data)(const Bytes&), Bytes (*subcode)(const Bytes&));

// One hunk of a hand-made image.
struct HunkSpec {
  std::uint8_t kind = 4;    // 0-3 codec slot, 4 uncompressed, 5 copy, 6 parent
  Bytes stored;             // what the file holds for kinds 0-4
  std::uint16_t crc = 0;    // CRC-16 of the decompressed hunk
  std::uint64_t ref = 0;    // hunk copied (5) or parent unit (6)
};
HunkSpec storedHunk(std::uint8_t kind, Bytes stored, const Bytes& raw);

struct ChdSpec {
  std::uint32_t hunkbytes = 0;
  std::uint32_t unitbytes = 0;
  std::uint64_t logicalbytes = 0;  // 0: hunks × hunkbytes
  std::array<std::uint32_t, 4> codecs{};
  std::vector<std::pair<std::uint32_t, std::string>> metadata;
  std::vector<HunkSpec> hunks;
  int lengthBits = 24;
  int selfBits = 16;
  int parentBits = 16;
  std::uint64_t firstOffset = 0;  // 0: where the hunks really start
  Bytes build() const;
};

// Offset and size of the compressed map in a built or chdman-made image.
std::uint64_t mapOffset(const Bytes& image);

}  // namespace chdtest

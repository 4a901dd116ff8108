// libFuzzer entry for the disc's input handling: inputs that start like a CHD go
// through the image reader (header, map, metadata, hunks) and then the ISO walk over
// its frames; any other input is taken as 2,048-byte sectors for the ISO walk alone.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "chd/chd.h"
#include "runtime/psx/cd/iso9660.h"

namespace {

// The four paths cover a root file, a leading backslash with a version suffix, a one-level
// subdirectory and a six-level path, so each input drives root lookup, nested lookup and directory
// descent.
constexpr const char* kPaths[] = {"SYSTEM.CNF", "\\HOARDPK.DAT;1", "DATA/FILE.BIN", "a/b/c/d/e/f"};

void walk(const psx::cd::iso9660::SectorReader& read) {
  // Results are discarded: only crashes and sanitizer reports matter here.
  for (const char* path : kPaths) (void)psx::cd::iso9660::find(read, path);
}

void fuzzChd(const std::uint8_t* data, std::size_t size) {
  // chd_open takes a path, so the input goes into an anonymous in-memory file and is reached
  // through its /proc/self/fd entry.
  const int fd = memfd_create("disc-fuzz", 0);
  if (fd < 0) return;
  // A short write would hand the reader a truncated image, so the input is dropped instead.
  if (write(fd, data, size) != ssize_t(size)) {
    close(fd);
    return;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  chd_file* raw = nullptr;
  if (chd_open(path.c_str(), CHD_OPEN_READ, nullptr, &raw) == CHDERR_NONE) {
    const chd_handle chd(raw);
    char text[256];
    std::uint32_t length = 0;
    // Indices 0 to 3 are asked for under both track tags, so the metadata search runs on entries
    // that exist and on entries that don't.
    for (std::uint32_t i = 0; i < 4; ++i) {
      chd_get_metadata(raw, CDROM_TRACK_METADATA2_TAG, i, text, sizeof text, &length, nullptr, nullptr);
      chd_get_metadata(raw, CDROM_TRACK_METADATA_TAG, i, text, sizeof text, &length, nullptr, nullptr);
    }
    const chd_header* h = chd_get_header(raw);
    std::vector<std::uint8_t> hunk(h->hunkbytes);
    // At most 16 hunks are decompressed directly, which bounds the time spent on each input.
    for (std::uint32_t n = 0; n < h->totalhunks && n < 16; ++n) chd_read(raw, n, hunk.data());
    // A header whose hunkbytes is below CD_FRAME_SIZE gives 0 frames a hunk, and the walk is then
    // skipped rather than dividing by zero.
    const std::uint32_t perHunk = h->hunkbytes / CD_FRAME_SIZE;
    if (perHunk > 0) {
      walk([&](std::uint32_t lba, std::uint8_t* out) {
        if (chd_read(raw, lba / perHunk, hunk.data()) != CHDERR_NONE) return false;
        const std::uint8_t* frame = hunk.data() + std::size_t(lba % perHunk) * CD_FRAME_SIZE;
        // Byte 15 is the sector mode: Mode 2 user data follows the 8-byte subheader at 24,
        // anything else is read from 16. With 8 frames a hunk, LBA 10 is frame 2 of hunk 1.
        std::memcpy(out, frame + (frame[15] == 2 ? 24 : 16), 2048);
        return true;
      });
    }
  }
  close(fd);
}

void fuzzIso(const std::uint8_t* data, std::size_t size) {
  walk([&](std::uint32_t lba, std::uint8_t* out) {
    // The offset is computed in 64 bits so that lba * 2048 cannot wrap; a sector reaching past the
    // input's end reads as failed.
    const std::uint64_t at = std::uint64_t(lba) * 2048;
    if (at + 2048 > size) return false;
    std::memcpy(out, data + at, 2048);
    return true;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Only inputs of at least 8 bytes are compared against the CHD magic; everything else is treated
  // as a bare volume.
  if (size >= 8 && std::memcmp(data, "MComprHD", 8) == 0) fuzzChd(data, size);
  else fuzzIso(data, size);
  return 0;
}

/*
 * Opens version 5 CHD images read-only and serves their hunks, metadata and per-hunk details.
 * chd_open opens the file, parseHeader checks the 124-byte header and creates a decompressor for
 * each used codec slot, then readRawMap or readCompressedMap builds one MapEntry per hunk. The map
 * is held by shared_ptr so chd_open_shared can reuse it for a second handle once the file's size
 * and raw header match. chd_read looks up the entry, follows a self copy, reads and decompresses
 * through the handle's scratch buffer and checks the hunk CRC. Opening errors go to the caller's
 * why string, later errors to the handle's message.
 */
#include "chd/chd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <vector>

#include "chd/bits.h"
#include "chd/codecs.h"

namespace {

using chd::detail::Decompressor;
using chd::detail::tagText;

// parseHeader also requires the stored header length to equal this value.
constexpr std::uint32_t kHeaderBytes = 124;
constexpr std::uint32_t kMapHeaderBytes = 16;
constexpr std::uint32_t kMetaHeaderBytes = 16;
// 8 << 30 bytes; parseHeader refuses images whose logical size is larger.
constexpr std::uint64_t kMaxLogicalBytes = std::uint64_t(8) << 30;
// A metadata chain longer than this is taken for a loop.
constexpr std::uint32_t kMaxMetadataEntries = 65536;

// Map entry kinds as the compressed map codes them.
enum : std::uint8_t {
  // Kinds 0 to 3 are codec slot numbers, so a kind doubles as an index into compression and
  // codecs.
  kCodec0 = 0,
  kCodec3 = 3,
  kUncompressed = 4,
  kSelf = 5,
  kParent = 6,
  // Run markers of the first map pass; they are never stored in an entry.
  kRleSmall = 7,
  kRleLarge = 8,
  // Shorthand kinds that the second map pass rewrites into kSelf or kParent.
  kSelf0 = 9,
  kSelf1 = 10,
  kParentSelf = 11,
  kParent0 = 12,
  kParent1 = 13,
  kZeroFilled = 14,  // uncompressed images: a hunk never written
};

// offset is a file byte offset for stored hunks, an earlier hunk number for kSelf and a unit
// number for kParent; crc is that of the decompressed hunk.
struct MapEntry {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::uint16_t crc = 0;
  std::uint8_t kind = 0;
};

// Big-endian: bytes 01 02 with bytes 2 give 0x0102.
std::uint64_t be(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// Owns one read-only descriptor and the file size taken when it was opened; every read is checked
// against that size.
class File {
public:
  File() = default;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool open(const char* path, std::string& why) {
    // Without blocking, so a FIFO or device named as the image is refused, not waited on.
    fd_ = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
      why = fmt::format("cannot open {}: {}", path, std::strerror(errno));
      return false;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      why = fmt::format("{} is not a regular file", path);
      return false;
    }
    size_ = std::uint64_t(st.st_size);
    return true;
  }
  std::uint64_t size() const { return size_; }
  // Whole-range read; false on a short read or an I/O error.
  bool read(std::uint64_t offset, void* out, std::size_t length) const {
    // Bounds are checked against the recorded size first, written as a subtraction so offset plus
    // length cannot wrap.
    if (offset > size_ || length > size_ - offset) return false;
    auto* p = static_cast<std::uint8_t*>(out);
    while (length > 0) {
      const ssize_t n = ::pread(fd_, p, length, off_t(offset));
      // An interrupted call is retried; a zero-byte result means the data ended early and counts
      // as failure.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      offset += std::uint64_t(n);
      length -= std::size_t(n);
    }
    return true;
  }

private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace

struct chd_file {
  File file;
  chd_header header;
  // Kept verbatim so chd_open_shared can compare a reopened file byte for byte.
  std::uint8_t rawHeader[kHeaderBytes] = {};
  // Decoded once per image and shared by every handle on it.
  std::shared_ptr<const std::vector<MapEntry>> map;
  // One decompressor per codec slot, null for empty slots, owned by this handle.
  std::unique_ptr<Decompressor> codecs[4];
  // Scratch buffer of hunkbytes for compressed hunks; the map check that length never exceeds
  // hunkbytes keeps every read inside it.
  std::vector<std::uint8_t> compressed;
  std::string message;
};

namespace {

// The text is stored only when the caller asked for it; the code is returned either way.
chd_error fail(std::string* why, chd_error err, std::string text) {
  if (why) *why = std::move(text);
  return err;
}

chd_error parseHeader(chd_file& chd, std::uint32_t maxHunks, std::string& why) {
  std::uint8_t* raw = chd.rawHeader;
  // The size check comes first so a short file gives this message rather than a failed read.
  if (chd.file.size() < kHeaderBytes || !chd.file.read(0, raw, kHeaderBytes)) {
    why = fmt::format("file of {} bytes is shorter than a CHD header ({} bytes)", chd.file.size(), kHeaderBytes);
    return CHDERR_INVALID_FILE;
  }
  if (std::memcmp(raw, "MComprHD", 8) != 0) {
    why = "no CHD signature \"MComprHD\"";
    return CHDERR_INVALID_FILE;
  }
  chd_header& h = chd.header;
  h.length = std::uint32_t(be(raw + 8, 4));
  h.version = std::uint32_t(be(raw + 12, 4));
  if (h.version != 5) {
    why = fmt::format("CHD version {} is not supported (only version 5)", h.version);
    return CHDERR_UNSUPPORTED_VERSION;
  }
  if (h.length != kHeaderBytes) {
    why = fmt::format("header length {} is not the version 5 length {}", h.length, kHeaderBytes);
    return CHDERR_INVALID_FILE;
  }
  for (int i = 0; i < 4; ++i) h.compression[i] = std::uint32_t(be(raw + 16 + 4 * i, 4));
  h.logicalbytes = be(raw + 32, 8);
  h.mapoffset = be(raw + 40, 8);
  h.metaoffset = be(raw + 48, 8);
  h.hunkbytes = std::uint32_t(be(raw + 56, 4));
  h.unitbytes = std::uint32_t(be(raw + 60, 4));
  std::memcpy(h.rawsha1, raw + 64, 20);
  std::memcpy(h.sha1, raw + 84, 20);
  std::memcpy(h.parentsha1, raw + 104, 20);
  // Any nonzero byte of the parent SHA-1 marks the image as needing a parent.
  for (std::uint8_t b : h.parentsha1)
    if (b != 0) h.flags |= CHDFLAGS_HAS_PARENT;

  if (h.hunkbytes == 0 || h.hunkbytes > CHD_MAX_HUNK_BYTES) {
    why = fmt::format("hunk size {} is outside 1..{}", h.hunkbytes, CHD_MAX_HUNK_BYTES);
    return CHDERR_INVALID_FILE;
  }
  if (h.unitbytes == 0 || h.unitbytes > h.hunkbytes) {
    why = fmt::format("unit size {} is outside 1..{} (the hunk size)", h.unitbytes, h.hunkbytes);
    return CHDERR_INVALID_FILE;
  }
  if (h.logicalbytes > kMaxLogicalBytes) {
    why = fmt::format("logical size {} exceeds the limit {}", h.logicalbytes, kMaxLogicalBytes);
    return CHDERR_INVALID_FILE;
  }
  // Rounds up: 10000 logical bytes in 4096-byte hunks give 3 hunks.
  const std::uint64_t hunks = (h.logicalbytes + h.hunkbytes - 1) / h.hunkbytes;
  if (hunks > std::min(CHD_MAX_HUNKS, maxHunks)) {
    why = fmt::format("hunk count {} exceeds the limit {}", hunks, std::min(CHD_MAX_HUNKS, maxHunks));
    return CHDERR_INVALID_FILE;
  }
  h.totalhunks = std::uint32_t(hunks);
  h.unitcount = (h.logicalbytes + h.unitbytes - 1) / h.unitbytes;
  // Used slots must be packed from slot 0, so an empty slot 0 means no codec at all, which
  // chd_open uses to choose the raw map.
  for (int i = 0; i < 4; ++i) {
    if (h.compression[i] == CHD_CODEC_NONE) continue;
    if (i > 0 && h.compression[i - 1] == CHD_CODEC_NONE) {
      why = fmt::format("codec slot {} ('{}') follows an empty slot", i, tagText(h.compression[i]));
      return CHDERR_INVALID_FILE;
    }
    chd.codecs[i] = chd::detail::makeDecompressor(h.compression[i], h.hunkbytes);
    if (!chd.codecs[i]) {
      why = fmt::format("codec '{}' (slot {}) is not supported", tagText(h.compression[i]), i);
      return CHDERR_UNSUPPORTED_FORMAT;
    }
  }
  // A metadata offset of 0 means there is no metadata.
  if (h.metaoffset != 0 && h.metaoffset > chd.file.size()) {
    why = fmt::format("metadata offset {} lies beyond the end of the file ({} bytes)", h.metaoffset, chd.file.size());
    return CHDERR_INVALID_FILE;
  }
  return CHDERR_NONE;
}

// Uncompressed images: one 32-bit big-endian hunk index per hunk, 0 for never written.
chd_error readRawMap(chd_file& chd, std::vector<MapEntry>& map, std::string& why) {
  const chd_header& h = chd.header;
  // Four bytes per hunk.
  const std::uint64_t bytes = std::uint64_t(h.totalhunks) * 4;
  if (h.mapoffset > chd.file.size() || bytes > chd.file.size() - h.mapoffset) {
    why = fmt::format("hunk map of {} bytes at offset {} runs past the end of the file ({} bytes)", bytes,
                      h.mapoffset, chd.file.size());
    return CHDERR_INVALID_FILE;
  }
  std::vector<std::uint8_t> raw(bytes);
  if (!chd.file.read(h.mapoffset, raw.data(), raw.size())) {
    why = "cannot read the hunk map";
    return CHDERR_READ_ERROR;
  }
  map.resize(h.totalhunks);
  for (std::uint32_t i = 0; i < h.totalhunks; ++i) {
    MapEntry& e = map[i];
    const std::uint64_t index = be(&raw[std::size_t(i) * 4], 4);
    if (index == 0) {
      e.kind = kZeroFilled;
      continue;
    }
    e.kind = kUncompressed;
    // The index counts hunk-sized blocks from the file start: index 3 with 4096-byte hunks is
    // offset 12288.
    e.offset = index * h.hunkbytes;
    e.length = h.hunkbytes;
    if (e.offset > chd.file.size() || e.length > chd.file.size() - e.offset) {
      why = fmt::format("hunk {} at offset {} runs past the end of the file ({} bytes)", i, e.offset,
                        chd.file.size());
      return CHDERR_INVALID_FILE;
    }
  }
  return CHDERR_NONE;
}

chd_error readCompressedMap(chd_file& chd, std::vector<MapEntry>& map, std::string& why) {
  const chd_header& h = chd.header;
  const std::uint64_t fileSize = chd.file.size();
  std::uint8_t head[kMapHeaderBytes];
  // The 16-byte map header: map length (4), first hunk offset (6), map CRC (2), then the length,
  // self and parent field widths.
  if (h.mapoffset > fileSize || kMapHeaderBytes > fileSize - h.mapoffset ||
      !chd.file.read(h.mapoffset, head, sizeof head)) {
    why = fmt::format("map header at offset {} runs past the end of the file ({} bytes)", h.mapoffset, fileSize);
    return CHDERR_INVALID_FILE;
  }
  const std::uint64_t mapBytes = be(head, 4);
  const std::uint64_t firstOffset = be(head + 4, 6);
  const std::uint16_t mapCrc = std::uint16_t(be(head + 10, 2));
  const int lengthBits = head[12];
  const int selfBits = head[13];
  const int parentBits = head[14];
  const std::uint64_t dataStart = h.mapoffset + kMapHeaderBytes;
  // The earlier check keeps dataStart within the file, so this subtraction cannot wrap.
  if (mapBytes > fileSize - dataStart) {
    why = fmt::format("compressed map of {} bytes runs past the end of the file ({} bytes left)", mapBytes,
                      fileSize - dataStart);
    return CHDERR_INVALID_FILE;
  }
  // BitReader reads at most 32 bits at a time.
  if (lengthBits > 32 || selfBits > 32 || parentBits > 32) {
    why = fmt::format("map field widths {}/{}/{} bits exceed the limit 32", lengthBits, selfBits, parentBits);
    return CHDERR_INVALID_FILE;
  }
  if (firstOffset > fileSize) {
    why = fmt::format("first hunk offset {} lies beyond the end of the file ({} bytes)", firstOffset, fileSize);
    return CHDERR_INVALID_FILE;
  }
  std::vector<std::uint8_t> data(mapBytes);
  if (!chd.file.read(dataStart, data.data(), data.size())) {
    why = "cannot read the compressed map";
    return CHDERR_READ_ERROR;
  }

  chd::detail::BitReader bits(data.data(), data.size());
  // The map's kinds are coded with 16 symbols of at most 8 bits.
  chd::detail::HuffmanDecoder decoder(16, 8);
  if (!decoder.importTreeRle(bits)) {
    why = "the hunk map's Huffman tree is malformed";
    return CHDERR_INVALID_FILE;
  }
  const std::uint32_t hunks = h.totalhunks;
  map.assign(hunks, MapEntry{});

  // Pass 1: the kind of every hunk, with runs of the previous kind.
  std::uint8_t last = 0;
  std::uint32_t repeat = 0;
  for (std::uint32_t i = 0; i < hunks; ++i) {
    if (repeat > 0) {
      map[i].kind = last;
      --repeat;
      continue;
    }
    const std::uint32_t v = decoder.decodeOne(bits);
    // A small run gives this hunk and 2 + n more the previous kind: n = 0 covers 3 hunks.
    if (v == kRleSmall) {
      map[i].kind = last;
      repeat = 2 + decoder.decodeOne(bits);
    } else if (v == kRleLarge) {
      map[i].kind = last;
      // A large run adds 18 + (high << 4) + low more hunks: high 1 and low 2 give 36 more; a run
      // longer than the remaining hunks stops at the last one.
      repeat = 2 + 16 + (decoder.decodeOne(bits) << 4);
      repeat += decoder.decodeOne(bits);
    } else if (v > kParent1) {
      why = fmt::format("hunk {} has map kind {}, the largest known is {}", i, v, int(kParent1));
      return CHDERR_INVALID_FILE;
    } else {
      map[i].kind = last = std::uint8_t(v);
    }
  }

  // Pass 2: offsets, lengths and CRCs; the raw map image feeds the map's own CRC.
  std::vector<std::uint8_t> raw(std::size_t(hunks) * 12);
  // Stored hunks lie back to back from firstOffset; cursor advances by each stored length.
  std::uint64_t cursor = firstOffset;
  std::uint64_t lastSelf = 0;
  std::uint64_t lastParent = 0;
  const std::uint64_t unitsPerHunk = h.hunkbytes / h.unitbytes;
  for (std::uint32_t i = 0; i < hunks; ++i) {
    MapEntry& e = map[i];
    std::uint64_t offset = cursor;
    std::uint32_t length = 0;
    std::uint16_t crc = 0;
    switch (e.kind) {
      case 0: case 1: case 2: case 3:
        // Codec hunks read their length and CRC; uncompressed hunks below have the fixed length
        // hunkbytes and read only a CRC.
        length = bits.read(lengthBits);
        cursor += length;
        crc = std::uint16_t(bits.read(16));
        break;
      case kUncompressed:
        length = h.hunkbytes;
        cursor += length;
        crc = std::uint16_t(bits.read(16));
        break;
      case kSelf:
        // An explicit hunk number, which also becomes the base for later kSelf0 and kSelf1
        // entries.
        offset = lastSelf = bits.read(selfBits);
        break;
      case kParent:
        offset = lastParent = bits.read(parentBits);
        break;
      // With lastSelf 5, kSelf1 copies hunk 6 and moves lastSelf there, while kSelf0 copies hunk 5
      // again.
      case kSelf1:
        ++lastSelf;
        [[fallthrough]];
      case kSelf0:
        e.kind = kSelf;
        offset = lastSelf;
        break;
      case kParentSelf:
        e.kind = kParent;
        // The parent unit at the same position: hunk 10 with 4096-byte hunks and 2048-byte units
        // is unit 20.
        offset = lastParent = std::uint64_t(i) * h.hunkbytes / h.unitbytes;
        break;
      case kParent1:
        // Advances by one hunk's worth of units before falling through to kParent0.
        lastParent += unitsPerHunk;
        [[fallthrough]];
      case kParent0:
        e.kind = kParent;
        offset = lastParent;
        break;
      default:
        why = fmt::format("hunk {} has map kind {} where a hunk kind belongs", i, int(e.kind));
        return CHDERR_INVALID_FILE;
    }
    e.offset = offset;
    e.length = length;
    e.crc = crc;
    // A 12-byte record of kind, 24-bit length, 48-bit offset and CRC, big-endian, built after
    // shorthand kinds were rewritten; the map CRC covers these records.
    std::uint8_t* r = &raw[std::size_t(i) * 12];
    r[0] = e.kind;
    for (int b = 0; b < 3; ++b) r[1 + b] = std::uint8_t(length >> (16 - 8 * b));
    for (int b = 0; b < 6; ++b) r[4 + b] = std::uint8_t(offset >> (40 - 8 * b));
    r[10] = std::uint8_t(crc >> 8);
    r[11] = std::uint8_t(crc);
  }
  // Checked after both passes, since the reader yields zero bits past the data instead of failing.
  if (bits.overflow()) {
    why = fmt::format("compressed map of {} bytes ends before all {} hunks are described", mapBytes, hunks);
    return CHDERR_INVALID_FILE;
  }
  const std::uint16_t actual = chd::detail::crc16(raw.data(), raw.size());
  if (actual != mapCrc) {
    why = fmt::format("hunk map CRC 0x{:04x} does not match the stored 0x{:04x}", actual, mapCrc);
    return CHDERR_INVALID_FILE;
  }

  // Every stored hunk lies inside the file; copies point back at earlier hunks and are
  // resolved to the hunk that holds the data.
  for (std::uint32_t i = 0; i < hunks; ++i) {
    MapEntry& e = map[i];
    if (e.kind <= kUncompressed) {
      // Kinds 0 to 3 need their codec slot filled; kind 4 needs no codec.
      if (e.kind <= kCodec3 && !chd.codecs[e.kind]) {
        why = fmt::format("hunk {} uses codec slot {}, which is empty", i, int(e.kind));
        return CHDERR_INVALID_FILE;
      }
      if (e.length > h.hunkbytes) {
        why = fmt::format("hunk {} stores {} bytes, more than the hunk size {}", i, e.length, h.hunkbytes);
        return CHDERR_INVALID_FILE;
      }
      if (e.offset > fileSize || e.length > fileSize - e.offset) {
        why = fmt::format("hunk {} at offset {} with {} bytes runs past the end of the file ({} bytes)", i,
                          e.offset, e.length, fileSize);
        return CHDERR_INVALID_FILE;
      }
    } else if (e.kind == kSelf) {
      // Only earlier hunks may be copied, which rules out cycles.
      if (e.offset >= i) {
        why = fmt::format("hunk {} copies hunk {}, which is not an earlier hunk", i, e.offset);
        return CHDERR_INVALID_FILE;
      }
      const MapEntry& target = map[e.offset];
      // Earlier entries are already resolved in this loop, so one step reaches a hunk that is not
      // a copy, and chd_read follows only one step.
      if (target.kind == kSelf) e.offset = target.offset;
    }
  }
  return CHDERR_NONE;
}

}  // namespace

chd_error chd_open(const char* filename, int mode, chd_file* parent, chd_file** out, std::string* why,
                   std::uint32_t max_hunks) {
  // Cleared first so every failing return leaves the output null.
  if (out) *out = nullptr;
  if (!filename || !out) return fail(why, CHDERR_INVALID_PARAMETER, "no file name or no output handle");
  if (mode != CHD_OPEN_READ) return fail(why, CHDERR_INVALID_PARAMETER, fmt::format("open mode {} is not read-only", mode));
  if (parent) return fail(why, CHDERR_INVALID_PARAMETER, "parent images are not supported");

  // Held by unique_ptr so each early return frees the partly built handle; release hands it over
  // only on success.
  auto chd = std::make_unique<chd_file>();
  std::string text;
  if (!chd->file.open(filename, text)) return fail(why, CHDERR_FILE_NOT_FOUND, text);
  chd_error err = parseHeader(*chd, max_hunks, text);
  if (err != CHDERR_NONE) return fail(why, err, text);
  if (chd->header.flags & CHDFLAGS_HAS_PARENT)
    return fail(why, CHDERR_REQUIRES_PARENT, "the image needs a parent image, which is not supported");
  auto map = std::make_shared<std::vector<MapEntry>>();
  // Because slots are packed, an empty slot 0 means an uncompressed image with a raw map.
  err = chd->header.compression[0] == CHD_CODEC_NONE ? readRawMap(*chd, *map, text)
                                                     : readCompressedMap(*chd, *map, text);
  if (err != CHDERR_NONE) return fail(why, err, text);
  chd->map = std::move(map);
  chd->compressed.resize(chd->header.hunkbytes);
  *out = chd.release();
  return CHDERR_NONE;
}

chd_error chd_open_shared(const char* filename, const chd_file* like, chd_file** out, std::string* why) {
  if (out) *out = nullptr;
  if (!filename || !like || !out) return fail(why, CHDERR_INVALID_PARAMETER, "no file name, image or output handle");
  auto chd = std::make_unique<chd_file>();
  std::string text;
  if (!chd->file.open(filename, text)) return fail(why, CHDERR_FILE_NOT_FOUND, text);
  // The reopened file is accepted only when its size and all 124 header bytes equal those of the
  // first handle; header and map are then copied instead of parsed again.
  if (chd->file.size() != like->file.size() || !chd->file.read(0, chd->rawHeader, kHeaderBytes) ||
      std::memcmp(chd->rawHeader, like->rawHeader, kHeaderBytes) != 0)
    return fail(why, CHDERR_INVALID_FILE, fmt::format("{} is no longer the image that was opened", filename));
  chd->header = like->header;
  chd->map = like->map;
  // Decompressors and the scratch buffer are created for this handle rather than taken from the
  // first one.
  for (int i = 0; i < 4; ++i) {
    if (chd->header.compression[i] == CHD_CODEC_NONE) continue;
    chd->codecs[i] = chd::detail::makeDecompressor(chd->header.compression[i], chd->header.hunkbytes);
  }
  chd->compressed.resize(chd->header.hunkbytes);
  *out = chd.release();
  return CHDERR_NONE;
}

void chd_close(chd_file* chd) { delete chd; }

const chd_header* chd_get_header(const chd_file* chd) { return chd ? &chd->header : nullptr; }

// A null handle gives an empty string.
const char* chd_last_message(const chd_file* chd) { return chd ? chd->message.c_str() : ""; }

chd_error chd_get_metadata(chd_file* chd, std::uint32_t searchtag, std::uint32_t searchindex, void* output,
                           std::uint32_t outputlen, std::uint32_t* resultlen, std::uint32_t* resulttag,
                           std::uint8_t* resultflags) {
  if (!chd) return CHDERR_INVALID_PARAMETER;
  const std::uint64_t fileSize = chd->file.size();
  std::uint64_t offset = chd->header.metaoffset;
  // Follows the chain of next offsets until one is 0, counting entries to stop a looping chain.
  for (std::uint32_t n = 0; offset != 0; ++n) {
    if (n >= kMaxMetadataEntries) {
      chd->message = fmt::format("metadata chain exceeds {} entries (a loop?)", kMaxMetadataEntries);
      return CHDERR_INVALID_FILE;
    }
    std::uint8_t head[kMetaHeaderBytes];
    if (offset > fileSize || kMetaHeaderBytes > fileSize - offset || !chd->file.read(offset, head, sizeof head)) {
      chd->message = fmt::format("metadata entry at offset {} runs past the end of the file ({} bytes)", offset, fileSize);
      return CHDERR_INVALID_FILE;
    }
    const std::uint32_t tag = std::uint32_t(be(head, 4));
    // Entry header: tag (4), flags (1), length (3), next offset (8).
    const std::uint32_t length = std::uint32_t(be(head + 5, 3));
    const std::uint8_t flags = head[4];
    const std::uint64_t next = be(head + 8, 8);
    if (length > fileSize - offset - kMetaHeaderBytes) {
      chd->message = fmt::format("metadata entry at offset {} of {} bytes runs past the end of the file ({} bytes)",
                                 offset, length, fileSize);
      return CHDERR_INVALID_FILE;
    }
    // searchindex counts matching entries, so index 1 returns the second entry with the tag.
    if (searchtag == CHDMETATAG_WILDCARD || tag == searchtag) {
      if (searchindex == 0) {
        // At most outputlen bytes are copied, none when output is null, while resultlen still
        // reports the full length.
        const std::uint32_t copy = output ? std::min(outputlen, length) : 0;
        if (copy > 0 && !chd->file.read(offset + kMetaHeaderBytes, output, copy)) {
          chd->message = "cannot read a metadata entry";
          return CHDERR_READ_ERROR;
        }
        if (resultlen) *resultlen = length;
        if (resulttag) *resulttag = tag;
        if (resultflags) *resultflags = flags;
        return CHDERR_NONE;
      }
      --searchindex;
    }
    offset = next;
  }
  return CHDERR_METADATA_NOT_FOUND;
}

chd_error chd_read(chd_file* chd, std::uint32_t hunknum, void* buffer) {
  if (!chd || !buffer) return CHDERR_INVALID_PARAMETER;
  const chd_header& h = chd->header;
  if (hunknum >= h.totalhunks) {
    chd->message = fmt::format("hunk {} is beyond the last hunk {}", hunknum, h.totalhunks - 1);
    return CHDERR_HUNK_OUT_OF_RANGE;
  }
  const std::vector<MapEntry>& map = *chd->map;
  const MapEntry* e = &map[hunknum];
  // One step is enough because readCompressedMap resolved every copy to a hunk that is not a copy.
  if (e->kind == kSelf) e = &map[e->offset];
  auto* dest = static_cast<std::uint8_t*>(buffer);
  switch (e->kind) {
    case kZeroFilled:
      // Zero-filled hunks come only from raw maps, which skip the CRC check below.
      std::memset(dest, 0, h.hunkbytes);
      return CHDERR_NONE;
    case kParent:
      chd->message = fmt::format("hunk {} refers to a parent image, and none is open", hunknum);
      return CHDERR_REQUIRES_PARENT;
    case kUncompressed:
      if (!chd->file.read(e->offset, dest, h.hunkbytes)) {
        chd->message = fmt::format("cannot read hunk {} at offset {}", hunknum, e->offset);
        return CHDERR_READ_ERROR;
      }
      break;
    default: {
      // e->length is at most hunkbytes, checked when the map was read, so it fits the scratch
      // buffer.
      if (!chd->file.read(e->offset, chd->compressed.data(), e->length)) {
        chd->message = fmt::format("cannot read hunk {} at offset {}", hunknum, e->offset);
        return CHDERR_READ_ERROR;
      }
      std::string why;
      // The kind of a stored hunk is its codec slot, which the map check found filled.
      if (!chd->codecs[e->kind]->decompress(chd->compressed.data(), e->length, dest, h.hunkbytes, why)) {
        chd->message = fmt::format("hunk {}: {}", hunknum, why);
        return CHDERR_DECOMPRESSION_ERROR;
      }
      break;
    }
  }
  // Raw-map images carry no hunk CRCs.
  if (h.compression[0] != CHD_CODEC_NONE) {
    // The CRC covers the whole decompressed hunk.
    const std::uint16_t crc = chd::detail::crc16(dest, h.hunkbytes);
    if (crc != e->crc) {
      chd->message = fmt::format("hunk {}: CRC 0x{:04x} does not match the stored 0x{:04x}", hunknum, crc, e->crc);
      return CHDERR_DECOMPRESSION_ERROR;
    }
  }
  return CHDERR_NONE;
}

chd_error chd_get_hunk_info(const chd_file* chd, std::uint32_t hunknum, chd_hunk_info* info) {
  if (!chd || !info) return CHDERR_INVALID_PARAMETER;
  if (hunknum >= chd->header.totalhunks) return CHDERR_HUNK_OUT_OF_RANGE;
  const MapEntry& e = (*chd->map)[hunknum];
  // Zero-filled hunks are reported as uncompressed, and only codec kinds report a codec tag.
  info->kind = e.kind == kZeroFilled ? std::uint8_t(kUncompressed) : e.kind;
  info->codec = e.kind <= kCodec3 ? chd->header.compression[e.kind] : 0;
  info->offset = e.offset;
  info->length = e.length;
  return CHDERR_NONE;
}

const char* chd_error_string(chd_error err) {
  switch (err) {
    case CHDERR_NONE: return "no error";
    case CHDERR_NO_INTERFACE: return "no drive interface";
    case CHDERR_OUT_OF_MEMORY: return "out of memory";
    case CHDERR_INVALID_FILE: return "invalid file";
    case CHDERR_INVALID_PARAMETER: return "invalid parameter";
    case CHDERR_INVALID_DATA: return "invalid data";
    case CHDERR_FILE_NOT_FOUND: return "file not found";
    case CHDERR_REQUIRES_PARENT: return "requires parent";
    case CHDERR_READ_ERROR: return "read error";
    case CHDERR_CODEC_ERROR: return "codec error";
    case CHDERR_HUNK_OUT_OF_RANGE: return "hunk out of range";
    case CHDERR_DECOMPRESSION_ERROR: return "decompression error";
    case CHDERR_METADATA_NOT_FOUND: return "metadata not found";
    case CHDERR_UNSUPPORTED_VERSION: return "unsupported CHD version";
    case CHDERR_UNSUPPORTED_FORMAT: return "unsupported format";
  }
  // Reached for values outside the listed codes.
  return "unknown error";
}

// CHD v5 image reader: opens a compressed-hunks-of-data file read-only, answers its
// header and metadata and decompresses one hunk at a time. One handle per thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

enum chd_error {
  CHDERR_NONE = 0,
  CHDERR_NO_INTERFACE,
  CHDERR_OUT_OF_MEMORY,
  CHDERR_INVALID_FILE,
  CHDERR_INVALID_PARAMETER,
  CHDERR_INVALID_DATA,
  CHDERR_FILE_NOT_FOUND,
  CHDERR_REQUIRES_PARENT,
  CHDERR_READ_ERROR,
  CHDERR_CODEC_ERROR,
  CHDERR_HUNK_OUT_OF_RANGE,
  CHDERR_DECOMPRESSION_ERROR,
  CHDERR_METADATA_NOT_FOUND,
  CHDERR_UNSUPPORTED_VERSION,
  CHDERR_UNSUPPORTED_FORMAT,
};

// Open modes: only reading is supported.
inline constexpr int CHD_OPEN_READ = 1;

constexpr std::uint32_t chd_make_tag(char a, char b, char c, char d) {
  return (std::uint32_t(std::uint8_t(a)) << 24) | (std::uint32_t(std::uint8_t(b)) << 16) |
         (std::uint32_t(std::uint8_t(c)) << 8) | std::uint32_t(std::uint8_t(d));
}

inline constexpr std::uint32_t CHD_CODEC_NONE = 0;
inline constexpr std::uint32_t CHD_CODEC_ZLIB = chd_make_tag('z', 'l', 'i', 'b');
inline constexpr std::uint32_t CHD_CODEC_LZMA = chd_make_tag('l', 'z', 'm', 'a');
inline constexpr std::uint32_t CHD_CODEC_FLAC = chd_make_tag('f', 'l', 'a', 'c');
inline constexpr std::uint32_t CHD_CODEC_ZSTD = chd_make_tag('z', 's', 't', 'd');
inline constexpr std::uint32_t CHD_CODEC_CD_ZLIB = chd_make_tag('c', 'd', 'z', 'l');
inline constexpr std::uint32_t CHD_CODEC_CD_LZMA = chd_make_tag('c', 'd', 'l', 'z');
inline constexpr std::uint32_t CHD_CODEC_CD_FLAC = chd_make_tag('c', 'd', 'f', 'l');
inline constexpr std::uint32_t CHD_CODEC_CD_ZSTD = chd_make_tag('c', 'd', 'z', 's');

// Metadata tags of CD track records (old and current text form).
inline constexpr std::uint32_t CDROM_TRACK_METADATA_TAG = chd_make_tag('C', 'H', 'T', 'R');
inline constexpr std::uint32_t CDROM_TRACK_METADATA2_TAG = chd_make_tag('C', 'H', 'T', '2');
inline constexpr std::uint32_t CHDMETATAG_WILDCARD = 0;

// CD frames as stored in CD images: raw sector followed by subcode.
inline constexpr std::uint32_t CD_MAX_SECTOR_DATA = 2352;
inline constexpr std::uint32_t CD_MAX_SUBCODE_DATA = 96;
inline constexpr std::uint32_t CD_FRAME_SIZE = CD_MAX_SECTOR_DATA + CD_MAX_SUBCODE_DATA;

// Sane limits on what an image may claim.
inline constexpr std::uint32_t CHD_MAX_HUNK_BYTES = 1u << 20;
inline constexpr std::uint32_t CHD_MAX_HUNKS = 1u << 22;

struct chd_header {
  std::uint32_t length = 0;
  std::uint32_t version = 0;
  std::uint32_t flags = 0;
  std::uint32_t compression[4] = {};
  std::uint32_t hunkbytes = 0;
  std::uint32_t totalhunks = 0;
  std::uint64_t logicalbytes = 0;
  std::uint64_t metaoffset = 0;
  std::uint64_t mapoffset = 0;
  std::uint32_t unitbytes = 0;
  std::uint64_t unitcount = 0;
  std::uint8_t rawsha1[20] = {};
  std::uint8_t sha1[20] = {};
  std::uint8_t parentsha1[20] = {};
};

// Header flag: the image needs a parent to be read.
inline constexpr std::uint32_t CHDFLAGS_HAS_PARENT = 0x1;

struct chd_file;

// Opens `filename` for reading. Parents are not supported: `parent` must be null and an
// image that needs one is refused. An image declaring more than `max_hunks` hunks is
// refused before its map is read. On failure `*chd` is null and, when given, `why`
// receives a message naming the offending value and its limit.
chd_error chd_open(const char* filename, int mode, chd_file* parent, chd_file** chd,
                   std::string* why = nullptr, std::uint32_t max_hunks = CHD_MAX_HUNKS);

// A further handle on `filename` for another thread, sharing the hunk map that `like`
// decoded instead of decoding it again. The file must still be the image `like` was
// opened on (same header and size), else it is refused.
chd_error chd_open_shared(const char* filename, const chd_file* like, chd_file** chd,
                          std::string* why = nullptr);

// Reads every hunk and compares the SHA-1 of the image's data with the header's raw
// data SHA-1: the one check an uncompressed image has, since it carries no hunk CRCs.
// A set `cancel` stops the check early with CHDERR_INVALID_PARAMETER.
chd_error chd_verify_data(chd_file* chd, std::string* why = nullptr, const std::atomic<bool>* cancel = nullptr);
void chd_close(chd_file* chd);

const chd_header* chd_get_header(const chd_file* chd);

// The `searchindex`-th metadata entry tagged `searchtag` (any tag for the wildcard).
// Copies at most `outputlen` bytes; `resultlen` receives the entry's whole length.
chd_error chd_get_metadata(chd_file* chd, std::uint32_t searchtag, std::uint32_t searchindex,
                           void* output, std::uint32_t outputlen, std::uint32_t* resultlen,
                           std::uint32_t* resulttag, std::uint8_t* resultflags);

// Decompresses hunk `hunknum` into `buffer` (hunkbytes bytes).
chd_error chd_read(chd_file* chd, std::uint32_t hunknum, void* buffer);

// Text of the last failure on this handle ("" when none).
const char* chd_last_message(const chd_file* chd);
const char* chd_error_string(chd_error err);

// How one hunk is stored: diagnostics for tools and tests.
struct chd_hunk_info {
  std::uint8_t kind = 0;         // 0-3 codec slot, 4 uncompressed, 5 copy of another hunk, 6 parent
  std::uint32_t codec = 0;       // codec tag for kinds 0-3
  std::uint64_t offset = 0;      // file offset (kind 0-4) or the hunk copied (kind 5)
  std::uint32_t length = 0;      // stored bytes
};
chd_error chd_get_hunk_info(const chd_file* chd, std::uint32_t hunknum, chd_hunk_info* info);

struct chd_closer {
  void operator()(chd_file* chd) const { chd_close(chd); }
};
using chd_handle = std::unique_ptr<chd_file, chd_closer>;

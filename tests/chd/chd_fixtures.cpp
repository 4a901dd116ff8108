/*
 * Builds test inputs for a CHD reader: raw CD sectors with valid sync, address, EDC and ECC,
 * synthetic audio frames, cue sheets, and payloads compressed with zlib, zstd or raw LZMA.
 * cdCompress packs a hunk's frames the way a CD codec stores them. storedHunk pairs those bytes
 * with the CRC of the raw data. ChdSpec::build assembles a whole image in memory from the header,
 * a metadata chain, the hunk payloads and a bit-packed map. mapOffset reads back where build put
 * the map. run starts an external converter with its output captured, for comparing against images
 * made elsewhere.
 */
#include "tests/chd/chd_fixtures.h"

#include <fcntl.h>
#include <lzma.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "chd/bits.h"
#include "chd/cdrom.h"
#include "chd/chd.h"

// Passed to posix_spawnp so the child inherits this process's environment.
extern char** environ;

namespace chdtest {

// Truncates any existing file. A failed open or write shows up in the stream state and becomes an
// exception.
void writeFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file gives an empty result, not an error.
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs argv[0] found through PATH, with stdout and stderr both sent to one temp file. That file is
// read into log before the TempDir is destroyed. Returns the exit status, or -1 if the program
// could not start or did not exit normally.
int run(const std::vector<std::string>& argv, std::string* log) {
  TempDir dir;
  const std::string out = dir.file("out.txt");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Set after the open, so that fd 2 becomes a copy of the already redirected fd 1.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    if (log) *log = fmt::format("cannot start {}: {}", argv[0], std::strerror(err));
    return -1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (log) {
    const Bytes text = readFile(out);
    log->assign(text.begin(), text.end());
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// Packs two decimal digits into one byte: 42 becomes 0x42. It is only meaningful for values below
// 100.
std::uint8_t bcd(unsigned v) { return std::uint8_t(((v / 10) << 4) | (v % 10)); }

// The address is written as minute, second and frame, counted from LBA plus the 150-frame
// two-second offset, with 4500 = 60*75 frames per minute. For example, LBA 0 gives a = 150, which
// is written as 00 02 00.
void header(Bytes& s, std::uint32_t lba, std::uint8_t mode) {
  std::memcpy(s.data(), chd::cd::kSyncHeader, 12);
  const std::uint32_t a = lba + 150;
  s[12] = bcd(a / 4500);
  s[13] = bcd((a / 75) % 60);
  s[14] = bcd(a % 75);
  s[15] = mode;
}

// Repeats numbered text lines until n bytes exist, then cuts them off. The output depends only on
// lba and seed, so sectors differ from one another yet still compress well.
void fillText(std::uint8_t* out, std::size_t n, std::uint32_t lba, std::uint32_t seed) {
  std::string text;
  for (unsigned line = 0; text.size() < n; ++line)
    text += fmt::format("sector {:06} seed {:04} line {:03} the quick brown fox\n", lba, seed, line);
  std::memcpy(out, text.data(), n);
}

void putLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

}  // namespace

// Mode 1 layout: a 16-byte header, then 2048 user bytes, then the EDC over bytes 0 to 2063, stored
// little-endian at 2064. The EDC must be in place before eccGenerate, since the ECC covers it.
Bytes mode1Sector(std::uint32_t lba, std::uint32_t seed) {
  Bytes s(2352, 0);
  header(s, lba, 1);
  fillText(&s[16], 2048, lba, seed);
  putLe32(&s[2064], chd::cd::edcCompute(s.data(), 2064));
  chd::cd::eccGenerate(s.data());
  return s;
}

// Mode 2 Form 1 layout: the subheader is stored twice, at 16 and 20, and user data starts at 24.
// The EDC covers the 2056 bytes from offset 16 and sits at 2072. A null user2048 means generated
// text is used instead.
Bytes mode2Form1Sector(std::uint32_t lba, std::uint32_t seed, const std::uint8_t* user2048) {
  Bytes s(2352, 0);
  header(s, lba, 2);
  const std::uint8_t sub[4] = {0, 0, 0x08, 0};  // file, channel, submode: data, coding
  std::memcpy(&s[16], sub, 4);
  std::memcpy(&s[20], sub, 4);
  if (user2048) std::memcpy(&s[24], user2048, 2048);
  else fillText(&s[24], 2048, lba, seed);
  putLe32(&s[2072], chd::cd::edcCompute(&s[16], 2056));
  chd::cd::eccGenerate(s.data());
  return s;
}

// A frame holds 588 stereo samples, each 16-bit and little-endian, making 2352 bytes. Time t
// carries on across frame indices, so consecutive frames join into one continuous wave per
// channel.
Bytes audioFrame(std::uint32_t index) {
  Bytes s(2352);
  for (std::uint32_t i = 0; i < 588; ++i) {
    const double t = double(index) * 588 + i;
    const auto l = std::int16_t(std::lround(9000 * std::sin(t * 0.031)));
    const auto r = std::int16_t(std::lround(7000 * std::sin(t * 0.017 + 1.0)));
    s[i * 4 + 0] = std::uint8_t(l);
    s[i * 4 + 1] = std::uint8_t(std::uint16_t(l) >> 8);
    s[i * 4 + 2] = std::uint8_t(r);
    s[i * 4 + 3] = std::uint8_t(std::uint16_t(r) >> 8);
  }
  return s;
}

// Each track gets its own FILE line, and tracks are numbered from 1. A pregap given in frames is
// written as minutes:seconds:frames, so 150 becomes 00:02:00.
void writeCue(const std::string& path, const std::vector<CueTrack>& tracks) {
  std::string text;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const auto& t = tracks[i];
    text += fmt::format("FILE \"{}\" BINARY\n  TRACK {:02} {}\n", t.file, i + 1, t.type);
    if (t.pregap)
      text += fmt::format("    PREGAP {:02}:{:02}:{:02}\n", t.pregap / 4500, (t.pregap / 75) % 60, t.pregap % 75);
    text += "    INDEX 01 00:00:00\n";
  }
  writeFile(path, Bytes(text.begin(), text.end()));
}

// Returns an empty string on success. Otherwise it returns the exit status together with the
// tool's captured output.
std::string createCd(const std::string& cue, const std::string& chd, const std::string& codecs) {
  std::string log;
  const int status = run({"chdman", "createcd", "-i", cue, "-o", chd, "-c", codecs, "-f"}, &log);
  return status == 0 ? std::string() : fmt::format("chdman exit {}: {}", status, log);
}

Bytes deflateRaw(const Bytes& data) {
  z_stream z{};
  // Negative window bits produce a raw deflate stream with no zlib header or checksum. The return
  // codes are not checked.
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&z, uLong(data.size())) + 16);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = uInt(data.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Bytes zstdCompress(const Bytes& data) {
  Bytes out(ZSTD_compressBound(data.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 9);
  // A compression error gives an empty result.
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

// Produces a headerless LZMA1 stream with a fixed 1 MiB dictionary and lc/lp/pb of 3/0/2. A
// decoder must be set to the same properties to read it. A failure gives an empty result.
Bytes lzmaRaw(const Bytes& data) {
  lzma_options_lzma options{};
  lzma_lzma_preset(&options, 6);
  options.dict_size = 1 << 20;
  options.lc = 3;
  options.lp = 0;
  options.pb = 2;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream s = LZMA_STREAM_INIT;
  Bytes out(data.size() + data.size() / 2 + 1024);
  if (lzma_raw_encoder(&s, filters) != LZMA_OK) return {};
  s.next_in = data.data();
  s.avail_in = data.size();
  s.next_out = out.data();
  s.avail_out = out.size();
  if (lzma_code(&s, LZMA_FINISH) != LZMA_STREAM_END) s.total_out = 0;
  out.resize(s.total_out);
  lzma_end(&s);
  return out;
}

Bytes cdCompress(const Bytes& frames, Bytes (*data)(const Bytes&), Bytes (*subcode)(const Bytes&)) {
  // A trailing partial frame is ignored. Each frame is split into its sector part and its subcode
  // part.
  const std::size_t count = frames.size() / CD_FRAME_SIZE;
  Bytes base(count * CD_MAX_SECTOR_DATA), sub(count * CD_MAX_SUBCODE_DATA);
  Bytes ecc((count + 7) / 8, 0);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* sector = &base[i * CD_MAX_SECTOR_DATA];
    std::memcpy(sector, &frames[i * CD_FRAME_SIZE], CD_MAX_SECTOR_DATA);
    std::memcpy(&sub[i * CD_MAX_SUBCODE_DATA], &frames[i * CD_FRAME_SIZE + CD_MAX_SECTOR_DATA],
                CD_MAX_SUBCODE_DATA);
    // A frame that has the sync pattern and whose ECC checks out gets its bit set. Its sync bytes
    // are zeroed, along with the 276 bytes from 0x81c to the end of the sector, since a reader can
    // regenerate them.
    if (std::memcmp(sector, chd::cd::kSyncHeader, 12) == 0 && chd::cd::eccVerify(sector)) {
      ecc[i / 8] |= std::uint8_t(1 << (i % 8));
      std::memset(sector, 0, 12);
      std::memset(sector + 0x81c, 0, 276);
    }
  }
  const Bytes b = data(base), s = subcode(sub);
  Bytes out = ecc;
  // The compressed sector length takes three bytes when the hunk's frame data is 65536 bytes or
  // more, and two otherwise. The output order is: bitmap, length, sector stream, subcode stream.
  if (frames.size() >= 65536) out.push_back(std::uint8_t(b.size() >> 16));
  out.push_back(std::uint8_t(b.size() >> 8));
  out.push_back(std::uint8_t(b.size()));
  out.insert(out.end(), b.begin(), b.end());
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// The CRC is taken over the uncompressed data, not over the stored bytes.
HunkSpec storedHunk(std::uint8_t kind, Bytes stored, const Bytes& raw) {
  HunkSpec h;
  h.kind = kind;
  h.stored = std::move(stored);
  h.crc = chd::detail::crc16(raw.data(), raw.size());
  return h;
}

namespace {

// Writes the low `bytes` bytes of v big-endian at offset at. The caller must already have sized
// out to fit.
void putBe(Bytes& out, std::size_t at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + i] = std::uint8_t(v >> (8 * (bytes - 1 - i)));
}

// Packs values most significant bit first. A new zero byte is started every 8 bits, so the last
// byte is padded with zero bits.
class BitWriter {
public:
  void write(std::uint64_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      if (count_ % 8 == 0) data_.push_back(0);
      if ((value >> i) & 1) data_.back() |= std::uint8_t(0x80 >> (count_ % 8));
      ++count_;
    }
  }
  const Bytes& data() const { return data_; }

private:
  Bytes data_;
  std::size_t count_ = 0;
};

}  // namespace

Bytes ChdSpec::build() const {
  // The 124-byte header holds the tag, the header length, the value 5, four codec ids, the logical
  // size (hunks times hunkbytes unless set), and the map and metadata offsets at 40 and 48. It
  // also holds hunkbytes at 56 and unitbytes at 60, with unitbytes defaulting to hunkbytes.
  Bytes out(124, 0);
  std::memcpy(out.data(), "MComprHD", 8);
  putBe(out, 8, 124, 4);
  putBe(out, 12, 5, 4);
  for (int i = 0; i < 4; ++i) putBe(out, 16 + 4 * i, codecs[i], 4);
  putBe(out, 32, logicalbytes ? logicalbytes : std::uint64_t(hunks.size()) * hunkbytes, 8);
  putBe(out, 56, hunkbytes, 4);
  putBe(out, 60, unitbytes ? unitbytes : hunkbytes, 4);

  if (!metadata.empty()) putBe(out, 48, out.size(), 8);
  // Each metadata entry is a 16-byte head followed by its text and a NUL. The head holds the tag,
  // the flag byte 1 with a 24-bit length that counts the NUL, and the offset of the next entry.
  // That offset stays zero on the last entry.
  for (std::size_t i = 0; i < metadata.size(); ++i) {
    const std::size_t at = out.size();
    const std::string& text = metadata[i].second;
    out.resize(at + 16 + text.size() + 1, 0);
    putBe(out, at, metadata[i].first, 4);
    putBe(out, at + 4, (std::uint32_t(1) << 24) | std::uint32_t(text.size() + 1), 4);
    std::memcpy(&out[at + 16], text.data(), text.size());
    if (i + 1 < metadata.size()) putBe(out, at + 8, out.size(), 8);
  }

  // A non-zero firstOffset lets a test point the map at a start other than where the payloads
  // really begin.
  const std::uint64_t first = firstOffset ? firstOffset : out.size();
  // Only kinds 0 to 4 place bytes in the file. Kinds 5 and 6 are references.
  for (const auto& h : hunks)
    if (h.kind <= 4) out.insert(out.end(), h.stored.begin(), h.stored.end());

  // Every kind gets a 4-bit code (all sixteen lengths 4), so kinds are written as is.
  BitWriter bits;
  for (int i = 0; i < 16; ++i) bits.write(4, 4);
  for (const auto& h : hunks) bits.write(h.kind, 4);
  // The decoded map takes 12 bytes per hunk: kind, 3-byte length, 6-byte offset and 2-byte CRC.
  // Its crc16 goes into the map header so a reader can check what it decodes.
  Bytes raw(hunks.size() * 12, 0);
  std::uint64_t cursor = first;
  for (std::size_t i = 0; i < hunks.size(); ++i) {
    const auto& h = hunks[i];
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    std::uint16_t crc = 0;
    // For kinds 0 to 3 the map carries the stored length in lengthBits and then the CRC. Kind 4
    // carries only the CRC, and its length is taken as hunkbytes. Both take their offset from the
    // running cursor.
    if (h.kind <= 3) {
      bits.write(h.stored.size(), lengthBits);
      bits.write(h.crc, 16);
      offset = cursor;
      length = std::uint32_t(h.stored.size());
      crc = h.crc;
      cursor += h.stored.size();
    } else if (h.kind == 4) {
      bits.write(h.crc, 16);
      offset = cursor;
      length = hunkbytes;
      crc = h.crc;
      cursor += h.stored.size();
    } else if (h.kind == 5) {
      bits.write(h.ref, selfBits);
      offset = h.ref;
    } else if (h.kind == 6) {
      bits.write(h.ref, parentBits);
      offset = h.ref;
    }
    raw[i * 12] = h.kind;
    putBe(raw, i * 12 + 1, length, 3);
    putBe(raw, i * 12 + 4, offset, 6);
    putBe(raw, i * 12 + 10, crc, 2);
  }
  // The 16-byte map header holds the packed size, the first offset, the map CRC, and the three bit
  // widths. One zero byte follows before the packed bits.
  const std::size_t mapAt = out.size();
  putBe(out, 40, mapAt, 8);
  out.resize(mapAt + 16, 0);
  putBe(out, mapAt, bits.data().size(), 4);
  putBe(out, mapAt + 4, first, 6);
  putBe(out, mapAt + 10, chd::detail::crc16(raw.data(), raw.size()), 2);
  out[mapAt + 12] = std::uint8_t(lengthBits);
  out[mapAt + 13] = std::uint8_t(selfBits);
  out[mapAt + 14] = std::uint8_t(parentBits);
  out.insert(out.end(), bits.data().begin(), bits.data().end());
  return out;
}

// Reads the big-endian 8-byte map offset at header byte 40. at() throws if the image is shorter
// than 48 bytes.
std::uint64_t mapOffset(const Bytes& image) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | image.at(40 + i);
  return v;
}

}  // namespace chdtest

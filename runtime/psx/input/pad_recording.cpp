/*
 * Holds the in-memory pad recording and its file codec. A session appends frames one at a time and
 * gets back whether the frame extended the last run, started a new run, or started a new phase
 * segment. The file is a 48-byte header (magic, version, card kind, 32-byte digest) followed by
 * 9-byte phase records ('P' + 64-bit key) and 7-byte run records ('R' + 16-bit mask + 32-bit
 * count), read little-endian by the decoder. PadRecordingWriter mirrors each append on disk: it
 * rewrites the last count in place or appends a record, and on failure it cuts the file back to
 * its last whole record.
 */
#include "runtime/psx/input/pad_recording.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "ostrel/log.h"
#include "ostrel/platform.h"
#include "runtime/psx/platform/blob_codec.h"
#include "runtime/psx/platform/fs.h"

namespace psx::input {
namespace {

constexpr char kMagic[8] = {'P', 'S', 'X', 'P', 'A', 'D', 'P', 'H'};
constexpr std::uint8_t kPhaseTag = 'P';
constexpr std::uint8_t kRunTag = 'R';

// The caller guarantees that at + 3 is in range; decode checks the remaining length before each
// read.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::uint64_t le64(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint64_t>(le32(b, at)) | static_cast<std::uint64_t>(le32(b, at + 4)) << 32;
}

void putLe32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

// Kind 2 prints all 32 digest bytes as 64 lowercase hex digits.
std::string CardIdentity::describe() const {
  switch (kind) {
    case 0: return "unknown";
    case 1: return "no card image";
    case 2: {
      std::string text = "sha256 ";
      for (std::uint8_t b : digest) text += fmt::format("{:02x}", b);
      return text;
    }
    default: return "invalid";
  }
}

std::string describePhase(std::uint64_t key) {
  return key == kUnkeyedPhase ? std::string("unkeyed") : fmt::format("{:#x}", key);
}

std::uint32_t PadSegment::frames() const {
  // The sum is done in 64 bits. decode refuses any segment whose sum exceeds 32 bits, so decoded
  // segments never truncate here.
  std::uint64_t sum = 0;
  for (const PadRun& run : runs) sum += run.count;
  return static_cast<std::uint32_t>(sum);
}

// Walks the runs linearly. For runs {A×3, B×2}, i = 3 falls in [3, 5) and gives B, while i = 5
// gives kNeutralMask.
std::uint16_t PadSegment::maskAt(std::uint32_t i) const {
  std::uint64_t start = 0;
  for (const PadRun& run : runs) {
    if (i < start + run.count) return run.mask;
    start += run.count;
  }
  return kNeutralMask;
}

std::uint32_t PadSegment::inputFramesFrom(std::uint32_t i) const {
  std::uint64_t start = 0, held = 0;
  for (const PadRun& run : runs) {
    const std::uint64_t end = start + run.count;
    // Counts only the part of each non-neutral run at or after i. For runs {neutral×2, A×3} and i
    // = 3, the A run spans [2, 5) and adds 5 − max(2, 3) = 2.
    if (end > i && run.mask != kNeutralMask) held += end - std::max<std::uint64_t>(start, i);
    start = end;
  }
  return static_cast<std::uint32_t>(held);
}

PadAppend PadRecording::append(PadFrame frame) {
  PadAppend what = PadAppend::extended;
  // A phase change always starts a new segment and run and reports newSegment. Within a segment, a
  // mask change reports newRun. Otherwise the last count grows and the result is extended.
  if (segments_.empty() || segments_.back().key != frame.phase) {
    segments_.push_back(PadSegment{frame.phase, {}});
    what = PadAppend::newSegment;
  }
  PadSegment& segment = segments_.back();
  if (segment.runs.empty() || segment.runs.back().mask != frame.mask) {
    segment.runs.push_back(PadRun{frame.mask, 0});
    if (what == PadAppend::extended) what = PadAppend::newRun;
  }
  ++segment.runs.back().count;
  ++total_;
  return what;
}

bool PadRecording::keyed() const {
  for (const PadSegment& segment : segments_) {
    if (segment.key != kUnkeyedPhase) return true;
  }
  return false;
}

void PadRecording::putHeader(psx::platform::BlobWriter& out, const CardIdentity& identity) {
  // Layout is 8 magic bytes, u16 version, u16 zero, u16 kind, u16 zero, then the 32-byte digest:
  // 48 bytes, matching kHeaderBytes.
  out.bytes({reinterpret_cast<const std::uint8_t*>(kMagic), sizeof kMagic});
  out.u16(static_cast<std::uint16_t>(kVersion));
  out.u16(0);
  out.u16(identity.kind);
  out.u16(0);
  out.bytes(identity.digest);
}

void PadRecording::putPhase(psx::platform::BlobWriter& out, std::uint64_t key) {
  out.u8(kPhaseTag);
  out.u64(key);
}

void PadRecording::putRun(psx::platform::BlobWriter& out, std::uint16_t mask, std::uint32_t count) {
  out.u8(kRunTag);
  out.u16(mask);
  out.u32(count);
}

std::vector<std::uint8_t> PadRecording::encode(std::uint64_t n) const {
  psx::platform::BlobWriter out;
  putHeader(out, identity_);
  // n larger than the total simply writes everything. The last run is cut to what is left, so with
  // runs A×5 and B×3 and n = 6 the output holds A×5 then B×1. A phase is written only while frames
  // remain, which is why the file never ends on an empty phase.
  std::uint64_t left = n == 0 ? total_ : n;
  for (const PadSegment& segment : segments_) {
    if (left == 0) break;
    putPhase(out, segment.key);
    for (const PadRun& run : segment.runs) {
      if (left == 0) break;
      const std::uint32_t count = static_cast<std::uint32_t>(std::min<std::uint64_t>(run.count, left));
      putRun(out, run.mask, count);
      left -= count;
    }
  }
  return out.take();
}

std::variant<PadRecording, std::string> PadRecording::decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    return std::string(
        "not a phase-keyed pad recording: the file does not start with the PSXPADPH magic. A pre-v1 raw recording "
        "(one uint16 per frame from boot) carries no phase keys and no card identity, so it is refused rather than "
        "replayed blind; convert it with `tools/psx_pad.py migrate <raw> <out>` (one explicitly unkeyed, absolute "
        "segment) or re-record it");
  }
  // This check is separate from the magic check, which needed only 8 bytes.
  if (bytes.size() < kHeaderBytes) return fmt::format("truncated header: {} of {} bytes", bytes.size(), kHeaderBytes);
  // The 32-bit read spans the u16 version and its zero pad, so a nonzero pad also fails the
  // version check. The kind read at 12 spans its pad the same way.
  const std::uint32_t version = le32(bytes, 8);
  if (version != kVersion) {
    return fmt::format("pad recording format version {} is not supported; this build reads version {}", version,
                       kVersion);
  }
  const std::uint32_t kind = le32(bytes, 12);
  if (kind >= 3) return fmt::format("unknown card identity kind {} in the header", kind);

  CardIdentity identity;
  identity.kind = static_cast<std::uint8_t>(kind);
  // The digest is copied whatever the kind, including kind 1.
  std::memcpy(identity.digest.data(), bytes.data() + 16, identity.digest.size());
  PadRecording recording(identity);
  std::uint64_t segmentFrames = 0;
  std::size_t segmentAt = 0;
  // Each record is length-checked against the bytes left before any field is read. An unknown tag
  // ends decoding with an error rather than skipping.
  for (std::size_t at = kHeaderBytes; at < bytes.size();) {
    const std::size_t left = bytes.size() - at;
    const std::uint8_t tag = bytes[at];
    if (tag == kRunTag) {
      if (left < kRunRecordBytes) return fmt::format("truncated run record at byte {}", at);
      if (recording.segments_.empty()) return fmt::format("run record at byte {} precedes any phase record", at);
      // The mask is assembled from two little-endian bytes at the offsets that putRun writes after
      // the tag.
      const auto mask = static_cast<std::uint16_t>(bytes[at + 1] | bytes[at + 2] << 8);
      const std::uint32_t count = le32(bytes, at + 3);
      if (count == 0) return fmt::format("zero-length run record at byte {}", at);
      // A segment's frame count is 32 bits wide wherever it is used.
      segmentFrames += count;
      if (segmentFrames > std::numeric_limits<std::uint32_t>::max()) {
        return fmt::format("the segment at byte {} holds more than {} frames", segmentAt,
                           std::numeric_limits<std::uint32_t>::max());
      }
      recording.segments_.back().runs.push_back(PadRun{mask, count});
      recording.total_ += count;
      at += kRunRecordBytes;
    } else if (tag == kPhaseTag) {
      if (left < kPhaseRecordBytes) return fmt::format("truncated phase record at byte {}", at);
      // Two phase records in a row are refused, so every decoded segment holds at least one run of
      // at least one frame.
      if (!recording.segments_.empty() && recording.segments_.back().runs.empty()) {
        return fmt::format("phase record at byte {} follows a phase that holds no frames", at);
      }
      recording.segments_.push_back(PadSegment{le64(bytes, at + 1), {}});
      segmentFrames = 0;
      segmentAt = at;
      at += kPhaseRecordBytes;
    } else {
      return fmt::format("unknown record tag {:#04x} at byte {}", tag, at);
    }
  }
  // An empty body (header only) is refused here, so a successful decode always has frames.
  if (recording.segments_.empty() || recording.segments_.back().runs.empty()) {
    return std::string("the recording holds no frames (or ends on a phase with none)");
  }
  return recording;
}

// --- Incremental writer ---

std::unique_ptr<PadRecordingWriter> PadRecordingWriter::open(const std::string& path, const CardIdentity& identity,
                                                             std::string& error) {
  // Returns null and fills error on any failure; the caller never receives a half-initialised
  // writer.
  if (!psx::platform::Fs::ensureParentDirs(path)) {
    error = fmt::format("cannot create the directory for {}", path);
    return nullptr;
  }
  // A new file takes the name: a link planted there is replaced, not written through.
  std::string why;
  const int fd = ostrel::platform::create_fresh(path, why);
  if (fd < 0) {
    error = fmt::format("cannot create {}: {}", path, why);
    return nullptr;
  }
  // end_ starts at 0, and writing the header advances it to 48.
  std::unique_ptr<PadRecordingWriter> writer(new PadRecordingWriter(fd, path, 0));
  psx::platform::BlobWriter header;
  PadRecording::putHeader(header, identity);
  // A failed header write has already run fail(), which marked the writer failed and truncated the
  // file; the writer is then destroyed.
  if (!writer->write(header.data())) {
    error = fmt::format("cannot write the header of {}", path);
    return nullptr;
  }
  return writer;
}

// pwrite writes at end_ + done. Short writes loop, EINTR retries, and a zero-byte write counts as
// failure. end_ moves only after every byte lands, so fail() truncates to the last whole record.
bool PadRecordingWriter::write(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    errno = 0;
    const ssize_t n = ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(end_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fail("write");
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  end_ += done;
  return true;
}

bool PadRecordingWriter::append(PadFrame frame, PadAppend what) {
  if (failed_) return false;
  // An extended frame only rewrites the 4-byte count of the current run in place, so the file size
  // does not change.
  if (what == PadAppend::extended) {
    std::uint8_t count[4];
    putLe32(count, lastCount_ + 1);
    if (::pwrite(fd_.get(), count, sizeof count, static_cast<off_t>(countAt_)) != static_cast<ssize_t>(sizeof count)) {
      // Put the last whole count back, so the file still ends on a whole record.
      putLe32(count, lastCount_);
      const ssize_t restored = ::pwrite(fd_.get(), count, sizeof count, static_cast<off_t>(countAt_));
      (void)restored;
      // fail() runs after the restore pwrite, so errno (and the reported reason) may come from
      // that restore rather than from the first write.
      fail("write");
      return false;
    }
    ++lastCount_;
    return true;
  }
  psx::platform::BlobWriter out;
  if (what == PadAppend::newSegment) PadRecording::putPhase(out, frame.phase);
  const std::size_t before = out.size();
  PadRecording::putRun(out, frame.mask, 1);
  // The count sits 3 bytes into the run record (after tag and mask), plus 9 when a phase record
  // precedes it. For example, with end_ = 48 and a new segment, the phase record fills 48..56, the
  // tag is at 57, the mask at 58–59 and the count at 60.
  const std::uint64_t countAt = end_ + before + 3;
  if (!write(out.data())) return false;
  // The count position is updated only after the write succeeds, so a failed append leaves the
  // in-place target unchanged.
  countAt_ = countAt;
  lastCount_ = 1;
  return true;
}

void PadRecordingWriter::fail(const char* what) {
  // errno is saved first, because ftruncate and the formatting below may overwrite it.
  const int code = errno;
  // Once set, failed_ makes every later append return false at once.
  failed_ = true;
  // A full disk may have taken part of a record: cut the file back to its last whole
  // one, so the recording still replays up to there.
  const bool cut = ::ftruncate(fd_.get(), static_cast<off_t>(end_)) == 0;
  ostrel::error("padrec", "recording sink {} FAILED ({}); frames after this point are not in the file{}", what,
                code != 0 ? std::strerror(code) : "nothing was written",
                cut ? fmt::format(", which ends on its last whole record at byte {}", end_)
                    : fmt::format(", and it could not be cut back to its last whole record at byte {}", end_));
}

}  // namespace psx::input

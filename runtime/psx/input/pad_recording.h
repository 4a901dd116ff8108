// A pad recording: the port-1 masks a run delivered, one per pad frame, cut into
// segments by the title's input phase and run-length encoded, with the memory card
// the run started from; its file form "PSXPADPH" v1 and an incremental file writer
// that leaves a decodable file on disk after every frame.
//
// Recordings are outside input: the decoder checks every record and count against
// the bytes it was given and refuses a bad file with a message, never a partial one.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ostrel/unique_fd.h"

namespace psx::platform {
class BlobWriter;
}

namespace psx::input {

inline constexpr std::uint64_t kUnkeyedPhase = ~std::uint64_t{0};
inline constexpr std::uint16_t kNeutralMask = 0xFFFF;

struct CardIdentity {
  std::uint8_t kind = 0;  // 0 unknown, 1 no card image, 2 SHA-256
  std::array<std::uint8_t, 32> digest{};

  std::string describe() const;
  bool operator==(const CardIdentity&) const = default;
};

struct PadRun {
  std::uint16_t mask = kNeutralMask;  // active low
  std::uint32_t count = 0;            // at least 1 once written
};

struct PadSegment {
  std::uint64_t key = kUnkeyedPhase;
  std::vector<PadRun> runs;

  std::uint32_t frames() const;
  // The mask of frame i, or neutral past the end.
  std::uint16_t maskAt(std::uint32_t i) const;
  // Frames at index i or later that hold some button.
  std::uint32_t inputFramesFrom(std::uint32_t i) const;
};

struct PadFrame {
  std::uint64_t phase = kUnkeyedPhase;
  std::uint16_t mask = kNeutralMask;
};

enum class PadAppend : std::uint8_t { extended = 0, newRun = 1, newSegment = 2 };

class PadRecording {
 public:
  static constexpr std::uint32_t kVersion = 1;
  static constexpr std::size_t kHeaderBytes = 48;
  static constexpr std::size_t kPhaseRecordBytes = 9;
  static constexpr std::size_t kRunRecordBytes = 7;

  PadRecording() = default;
  explicit PadRecording(CardIdentity identity) : identity_(identity) {}

  PadAppend append(PadFrame frame);
  bool keyed() const;

  const CardIdentity& identity() const { return identity_; }
  const std::vector<PadSegment>& segments() const { return segments_; }
  std::vector<PadSegment> takeSegments() { return std::move(segments_); }
  std::uint64_t totalFrames() const { return total_; }

  // The file bytes of the first n frames (0: all). Writing stops right after the
  // run that reaches n, so the file never ends on an empty phase.
  std::vector<std::uint8_t> encode(std::uint64_t n = 0) const;

  // Either a recording or the reason the bytes are not one.
  static std::variant<PadRecording, std::string> decode(std::span<const std::uint8_t> bytes);

  static void putHeader(psx::platform::BlobWriter& out, const CardIdentity& identity);
  static void putPhase(psx::platform::BlobWriter& out, std::uint64_t key);
  static void putRun(psx::platform::BlobWriter& out, std::uint16_t mask, std::uint32_t count);

 private:
  CardIdentity identity_;
  std::vector<PadSegment> segments_;
  std::uint64_t total_ = 0;
};

using DecodedPadRecording = std::variant<PadRecording, std::string>;

// "unkeyed" for all ones, else "0x..." in lower case.
std::string describePhase(std::uint64_t key);

// Keeps a recording on disk while it grows: a frame that repeats the last mask
// rewrites the last run's count in place; a new run or phase appends at most 16
// bytes. The file is opened without following a link at its name.
class PadRecordingWriter {
 public:
  static std::unique_ptr<PadRecordingWriter> open(const std::string& path, const CardIdentity& identity,
                                                   std::string& error);
  PadRecordingWriter(const PadRecordingWriter&) = delete;
  PadRecordingWriter& operator=(const PadRecordingWriter&) = delete;

  bool append(PadFrame frame, PadAppend what);
  bool write(std::span<const std::uint8_t> bytes);
  void fail(const char* what);
  bool failed() const { return failed_; }
  const std::string& path() const { return path_; }

 private:
  PadRecordingWriter(int fd, std::string path, std::uint64_t end) : fd_(fd), path_(std::move(path)), end_(end) {}

  ostrel::UniqueFd fd_;
  std::string path_;
  std::uint64_t end_ = 0;       // bytes in the file
  std::uint64_t countAt_ = 0;   // file offset of the last run's count
  std::uint32_t lastCount_ = 0;
  bool failed_ = false;
};

}  // namespace psx::input

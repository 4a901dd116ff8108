// The pad recording: appends, the PSXPADPH v1 bytes, hostile files, the writer.
#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/psx/input/pad_recording.h"
#include "tests/runtime/psx/platform/file_limit.h"
#include "tests/runtime/psx/input/input_support.h"

namespace psx::input::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Tests PadRecording, its PSXPADPH version 1 bytes and PadRecordingWriter against bytes built by
// hand. header, phase and run write the format's three parts: a 48-byte header of magic, a 32-bit
// version and a 32-bit card kind, padded with zeros; a 9-byte 'P' record holding a 64-bit phase
// key; and a 7-byte 'R' record holding a 16-bit mask and a 32-bit frame count, all low byte first.
// Tests either compare encode() with such bytes or feed altered bytes to decode() and check the
// refusal text, which is why offsets such as 48, 57 and 64 recur.
Bytes header(std::uint32_t version = 1, std::uint32_t kind = 0) {
  Bytes b = {'P', 'S', 'X', 'P', 'A', 'D', 'P', 'H'};
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(version >> (8 * i)));
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(kind >> (8 * i)));
  b.resize(48, 0);
  return b;
}

// Nine bytes: the 'P' tag, then the key with its low byte first.
void phase(Bytes& b, std::uint64_t key) {
  b.push_back('P');
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(key >> (8 * i)));
}

// Seven bytes: the 'R' tag, the mask and then the count, each with its low byte first; the decoder
// refuses a count of 0.
void run(Bytes& b, std::uint16_t mask, std::uint32_t count) {
  b.push_back('R');
  b.push_back(static_cast<std::uint8_t>(mask));
  b.push_back(static_cast<std::uint8_t>(mask >> 8));
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
}

// Returns "(decoded)" when the bytes were accepted, so an accepted file shows up as a mismatch
// against the expected reason.
std::string refusal(const Bytes& bytes) {
  const DecodedPadRecording decoded = PadRecording::decode(bytes);
  const auto* why = std::get_if<std::string>(&decoded);
  return why ? *why : std::string("(decoded)");
}

TEST(PadRecording, AppendReportsWhatItDidAndKeepsRunsPerSegment) {
  PadRecording r;
  // The first frame opens a segment, an equal frame lengthens its run, and a new mask in the same
  // phase adds a run.
  EXPECT_EQ(r.append({1, 0xFFFF}), PadAppend::newSegment);
  EXPECT_EQ(r.append({1, 0xFFFF}), PadAppend::extended);
  EXPECT_EQ(r.append({1, 0xBFFF}), PadAppend::newRun);
  EXPECT_EQ(r.append({2, 0xBFFF}), PadAppend::newSegment);  // same mask, new phase: a new run too
  EXPECT_EQ(r.append({1, 0xBFFF}), PadAppend::newSegment);  // back to an earlier phase is a new segment
  ASSERT_EQ(r.segments().size(), 3u);
  EXPECT_EQ(r.segments()[0].runs.size(), 2u);
  EXPECT_EQ(r.segments()[0].frames(), 3u);
  EXPECT_EQ(r.totalFrames(), 5u);
  // The keyed recording has phases 1 and 2, while a recording whose only phase is kUnkeyedPhase
  // reports not keyed.
  EXPECT_TRUE(r.keyed());
  PadRecording unkeyed;
  unkeyed.append({kUnkeyedPhase, 0xFFFF});
  EXPECT_FALSE(unkeyed.keyed());
}

TEST(PadRecording, SegmentQueries) {
  // 3 neutral, 2 Cross, 4 neutral, 1 Up.
  PadSegment s{5, {{0xFFFF, 3}, {0xBFFF, 2}, {0xFFFF, 4}, {0xFFEF, 1}}};
  // The runs cover frames 0-2, 3-4, 5-8 and 9; maskAt(10), past the end, reads neutral.
  EXPECT_EQ(s.frames(), 10u);
  EXPECT_EQ(s.maskAt(0), 0xFFFF);
  EXPECT_EQ(s.maskAt(3), 0xBFFF);
  EXPECT_EQ(s.maskAt(4), 0xBFFF);
  EXPECT_EQ(s.maskAt(5), 0xFFFF);
  EXPECT_EQ(s.maskAt(9), 0xFFEF);
  EXPECT_EQ(s.maskAt(10), 0xFFFF);
  // Counts the non-neutral frames from the index on: from 0 that is 2 Cross plus 1 Up, from 4 one
  // Cross plus Up, from 5 just Up, and from 10 none.
  EXPECT_EQ(s.inputFramesFrom(0), 3u);
  EXPECT_EQ(s.inputFramesFrom(4), 2u);
  EXPECT_EQ(s.inputFramesFrom(5), 1u);
  EXPECT_EQ(s.inputFramesFrom(10), 0u);
}

TEST(PadRecording, ThreeHundredNeutralFramesAreSixtyFourBytes) {
  PadRecording r;
  appendFrames(r, kUnkeyedPhase, 0xFFFF, 300);
  Bytes expected = header();
  phase(expected, kUnkeyedPhase);
  run(expected, 0xFFFF, 300);
  // 48 header + 9 phase + 7 run: 300 equal frames take one run, whatever the count.
  ASSERT_EQ(expected.size(), 64u);
  EXPECT_EQ(r.encode(), expected);
}

TEST(PadRecording, EncodingTheFirstFramesCutsTheRunThatReachesThem) {
  PadRecording r;
  appendFrames(r, 1, 0xFFFF, 60);
  appendFrames(r, 1, 0xBFFF, 40);
  appendFrames(r, 2, 0xFFEF, 100);
  Bytes expected = header();
  phase(expected, 1);
  run(expected, 0xFFFF, 60);
  run(expected, 0xBFFF, 40);
  phase(expected, 2);
  // encode(150) keeps 150 frames: phase 1 holds 60 + 40, which leaves 50 of the 100 frames in
  // phase 2, so that run is cut to 50.
  run(expected, 0xFFEF, 50);
  EXPECT_EQ(r.encode(150), expected);
  // Exactly at a segment's end: no empty phase follows.
  Bytes first = header();
  phase(first, 1);
  run(first, 0xFFFF, 60);
  run(first, 0xBFFF, 40);
  EXPECT_EQ(r.encode(100), first);
}

TEST(PadRecording, RoundTripKeepsTheCardAndEveryRun) {
  CardIdentity card{2, {}};
  // A digest with distinct bytes, so a byte dropped or moved in the header would show.
  for (std::size_t i = 0; i < card.digest.size(); ++i) card.digest[i] = static_cast<std::uint8_t>(i * 7 + 1);
  PadRecording r(card);
  appendFrames(r, kUnkeyedPhase, 0xFFFF, 5);
  appendFrames(r, 0x1234'5678'9ABC'DEF0, 0x7FFF, 3);
  // 70000 does not fit in 16 bits, so the count's upper bytes have to survive the round trip.
  appendFrames(r, 0x1234'5678'9ABC'DEF0, 0xFFF7, 70000);
  const DecodedPadRecording decoded = PadRecording::decode(r.encode());
  ASSERT_TRUE(std::holds_alternative<PadRecording>(decoded)) << std::get<std::string>(decoded);
  const PadRecording& back = std::get<PadRecording>(decoded);
  EXPECT_EQ(back.identity(), card);
  // 5 + 3 + 70000; the two keyed appends share one segment with two runs.
  EXPECT_EQ(back.totalFrames(), 70008u);
  ASSERT_EQ(back.segments().size(), 2u);
  EXPECT_EQ(back.segments()[1].key, 0x1234'5678'9ABC'DEF0u);
  ASSERT_EQ(back.segments()[1].runs.size(), 2u);
  EXPECT_EQ(back.segments()[1].runs[1].mask, 0xFFF7);
  EXPECT_EQ(back.segments()[1].runs[1].count, 70000u);
}

TEST(PadRecording, EqualMasksInARowDecodeToTwoRuns) {
  Bytes b = header();
  phase(b, 5);
  run(b, 0xFFFF, 3);
  // Unlike append, the decoder keeps equal neighbouring runs as they were written instead of
  // merging them.
  run(b, 0xFFFF, 2);
  const DecodedPadRecording decoded = PadRecording::decode(b);
  ASSERT_TRUE(std::holds_alternative<PadRecording>(decoded));
  const PadRecording& r = std::get<PadRecording>(decoded);
  ASSERT_EQ(r.segments()[0].runs.size(), 2u);
  EXPECT_EQ(r.totalFrames(), 5u);
}

TEST(PadRecording, HostileFilesAreRefusedWithTheirReason) {
  const std::string noMagic =
      "not a phase-keyed pad recording: the file does not start with the PSXPADPH magic. A pre-v1 raw recording "
      "(one uint16 per frame from boot) carries no phase keys and no card identity, so it is refused rather than "
      "replayed blind; convert it with `tools/psx_pad.py migrate <raw> <out>` (one explicitly unkeyed, absolute "
      "segment) or re-record it";
  const std::string noFrames = "the recording holds no frames (or ends on a phase with none)";
  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, noMagic});
  // Seven of the eight magic bytes, and a header with a changed first byte, both count as no
  // magic, not as truncation.
  cases.push_back({"seven magic bytes", {'P', 'S', 'X', 'P', 'A', 'D', 'P'}, noMagic});
  {
    Bytes raw = header();
    raw[0] = 0xFF;  // a raw recording of masks
    cases.push_back({"raw masks", raw, noMagic});
  }
  {
    Bytes b = header();
    // 18 bytes hold the magic, the version and part of the card kind, but not the rest of the
    // 48-byte header.
    b.resize(18);
    cases.push_back({"short header", b, "truncated header: 18 of 48 bytes"});
  }
  cases.push_back({"version 2", header(2),
                   "pad recording format version 2 is not supported; this build reads version 1"});
  // The version is read as all four bytes, so a set upper half gives 65537, not 1.
  cases.push_back({"non-zero half after the version", header(0x0001'0001),
                   "pad recording format version 65537 is not supported; this build reads version 1"});
  cases.push_back({"card kind 3", header(1, 3), "unknown card identity kind 3 in the header"});
  cases.push_back({"header only", header(), noFrames});
  {
    Bytes b = header();
    run(b, 0xFFFF, 1);
    // The body opens at byte 48 with a run before any phase.
    cases.push_back({"run before phase", b, "run record at byte 48 precedes any phase record"});
  }
  {
    Bytes b = header();
    phase(b, 1);
    run(b, 0xFFFF, 1);
    // Only 6 of the run's 7 bytes remain at byte 57 (48 + 9).
    b.pop_back();
    cases.push_back({"short run", b, "truncated run record at byte 57"});
  }
  {
    Bytes b = header();
    phase(b, 1);
    // Only 5 of the phase record's 9 bytes remain.
    b.resize(b.size() - 4);
    cases.push_back({"short phase", b, "truncated phase record at byte 48"});
  }
  {
    Bytes b = header();
    phase(b, 1);
    run(b, 0xFFFF, 0);
    cases.push_back({"zero run", b, "zero-length run record at byte 57"});
  }
  {
    Bytes b = header();
    phase(b, 1);
    phase(b, 2);
    // The second phase, at byte 57, comes straight after a phase with no run.
    cases.push_back({"empty phase", b, "phase record at byte 57 follows a phase that holds no frames"});
  }
  {
    Bytes b = header();
    phase(b, 1);
    run(b, 0xFFFF, 1);
    b.push_back('Q');
    // At byte 64 (48 + 9 + 7); 'Q' is 0x51.
    cases.push_back({"unknown tag", b, "unknown record tag 0x51 at byte 64"});
  }
  {
    Bytes b = header();
    phase(b, 1);
    run(b, 0xFFFF, 1);
    phase(b, 2);
    // A trailing phase with no runs gets the same reason as a file with no frames.
    cases.push_back({"ends on a phase", b, noFrames});
  }
  {
    Bytes b = header();
    phase(b, 1);
    // 0xFFFFFFFF frames plus 1 more is too many for the segment's 32-bit total, and the error is
    // reported at the segment's phase record, byte 48.
    run(b, 0xFFFF, 0xFFFFFFFF);
    run(b, 0xBFFF, 1);
    cases.push_back({"segment over 32 bits", b, "the segment at byte 48 holds more than 4294967295 frames"});
  }
  for (const Case& c : cases) EXPECT_EQ(refusal(c.bytes), c.message) << c.name;
}

TEST(PadRecording, Descriptions) {
  CardIdentity card{2, {}};
  for (std::size_t i = 0; i < 32; ++i) card.digest[i] = static_cast<std::uint8_t>(i);
  // Kind 2 prints as its hex digest, kinds 1 and 0 have names, and any other kind reads invalid.
  EXPECT_EQ(card.describe(), "sha256 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  EXPECT_EQ((CardIdentity{1, {}}).describe(), "no card image");
  EXPECT_EQ((CardIdentity{0, {}}).describe(), "unknown");
  EXPECT_EQ((CardIdentity{9, {}}).describe(), "invalid");
  // Phases print as lowercase hex without padding, except kUnkeyedPhase.
  EXPECT_EQ(describePhase(kUnkeyedPhase), "unkeyed");
  EXPECT_EQ(describePhase(42), "0x2a");
  EXPECT_EQ(describePhase(0), "0x0");
}

TEST(PadRecordingWriter, TheFileIsACompleteRecordingAfterEveryFrame) {
  TempCwd cwd;
  std::string error;
  // open creates the missing directories and writes the header, with its card kind, before any
  // frame.
  auto writer = PadRecordingWriter::open("deep/dir/session.pad", CardIdentity{1, {}}, error);
  ASSERT_TRUE(writer) << error;
  EXPECT_EQ(readAll("deep/dir/session.pad"), header(1, 1));

  PadRecording r(CardIdentity{1, {}});
  const PadFrame frames[] = {{7, 0xFFFF}, {7, 0xFFFF}, {7, 0xFFBF}, {8, 0xFFBF}, {8, 0xFFBF}, {8, 0xFFBF}};
  // Each append is given the PadAppend result that the in-memory recording reported for the same
  // frame; the six frames end as two phases and three runs.
  for (const PadFrame& f : frames) ASSERT_TRUE(writer->append(f, r.append(f)));
  Bytes expected = header(1, 1);
  phase(expected, 7);
  run(expected, 0xFFFF, 2);
  run(expected, 0xFFBF, 1);
  phase(expected, 8);
  run(expected, 0xFFBF, 3);
  EXPECT_EQ(readAll("deep/dir/session.pad"), expected);
}

// A symbolic or hard link planted at the name is replaced by a new file; what it led
// to keeps its bytes.
TEST(PadRecordingWriter, ALinkAtTheNameIsReplacedNotWrittenThrough) {
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    TempCwd cwd;
    writeAll("target.bin", {1, 2, 3});
    if (hard)
      std::filesystem::create_hard_link("target.bin", "session.pad");
    else
      std::filesystem::create_symlink("target.bin", "session.pad");
    std::string error;
    ASSERT_TRUE(PadRecordingWriter::open("session.pad", CardIdentity{}, error)) << error;
    EXPECT_EQ(readAll("target.bin"), (Bytes{1, 2, 3}));
    // symlink_status does not follow links, so this shows that session.pad is now a regular file
    // in its own right.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status("session.pad")));
    EXPECT_EQ(readAll("session.pad"), header(1, 0));
  }
}

// A disk that fills part way through a record: the file is cut back to the last whole
// record, and it decodes to the frames recorded before the failure.
TEST(PadRecordingWriter, AFullDiskLeavesTheFileEndingOnAWholeRecord) {
  TempCwd cwd;
  // Header 48 + phase 9 + run 7 = 64 after the first frame, 71 after the second;
  // the third frame's run needs bytes 71..77, and the limit of 74 takes only three.
  const int status = psx::platform::test::exitStatusUnderFileLimit(74, [] {
    std::string error;
    auto writer = PadRecordingWriter::open("session.pad", CardIdentity{}, error);
    // Each early failure returns its own value; only 0 means the first two appends worked and the
    // third reported failure.
    if (!writer) return 10;
    PadRecording r(CardIdentity{});
    const PadFrame frames[] = {{5, 0xFFFF}, {5, 0xFFFE}, {5, 0xFFFD}};
    if (!writer->append(frames[0], r.append(frames[0])) || !writer->append(frames[1], r.append(frames[1])))
      return 11;
    return writer->append(frames[2], r.append(frames[2])) ? 12 : 0;
  });
  ASSERT_EQ(status, 0);
  Bytes expected = header(1, 0);
  phase(expected, 5);
  run(expected, 0xFFFF, 1);
  run(expected, 0xFFFE, 1);
  // The partial run record of the third frame is gone, leaving 71 bytes.
  EXPECT_EQ(readAll("session.pad"), expected);
  const DecodedPadRecording decoded = PadRecording::decode(readAll("session.pad"));
  ASSERT_TRUE(std::holds_alternative<PadRecording>(decoded)) << refusal(readAll("session.pad"));
  EXPECT_EQ(std::get<PadRecording>(decoded).totalFrames(), 2u);
}

TEST(PadRecordingWriter, ADirectoryThatCannotBeMadeIsNamed) {
  TempCwd cwd;
  // A plain file named "file" sits where the directory would have to go.
  writeAll("file", {0});
  std::string error;
  EXPECT_FALSE(PadRecordingWriter::open("file/session.pad", CardIdentity{}, error));
  EXPECT_EQ(error, "cannot create the directory for file/session.pad");
}

}  // namespace
}  // namespace psx::input::test

// The pad's session service: sinks and rotation, replay and resume, card checks.
#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/psx/input/pad_record_replay.h"
#include "tests/runtime/psx/input/input_support.h"

namespace psx::input::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Runs PadRecordReplay through its settings in a scratch working directory and checks the files it
// leaves, the masks service() returns and the lines it logs. Each test writes any input recordings
// with recordingFile, builds a PadSessionConfig with config(), calls configure once, and then
// calls service() once per pad frame through serve(). Masks are active-low: 0xFFFF is neutral and
// kCross, kUp and kSelect each clear one bit. The card a run claims comes from cardSource, so a
// test picks it by the seed it passes to card().
constexpr std::uint16_t kCross = 0xBFFF;
constexpr std::uint16_t kUp = 0xFFEF;
constexpr std::uint16_t kSelect = 0xFFFE;
// A relative path, so it lands under the working directory that each test's TempCwd sets; shown
// runs with no record path write their session here.
constexpr const char* kSession = "scratch/bin/pad_session.pad";

// Names the n-th older session; after one rotation the former session sits at 1, the former n sits
// at n+1, and the former 5 is gone.
std::string rotated(int n) { return "scratch/bin/pad_session." + std::to_string(n) + ".pad"; }

// Kind 2 is the kind that describe() prints as a sha256 digest; filling every digest byte with one
// seed gives identities that differ, so card(0x11) and card(0x22) do not match.
CardIdentity card(std::uint8_t seed) {
  CardIdentity c{2, {}};
  c.digest.fill(seed);
  return c;
}

// An empty string leaves that path unset, and "0" as the record path turns the sink off; the card
// source always reports the image {1, 2, 3} under the given identity, which cardImage() later
// returns.
PadSessionConfig config(bool shown, std::string record = "", std::string replay = "", std::string resume = "",
                        CardIdentity identity = card(0xAA)) {
  PadSessionConfig c;
  c.recordPath = std::move(record);
  c.replayPath = std::move(replay);
  c.resumePath = std::move(resume);
  c.shown = shown;
  c.cardSource = [identity] { return CardSnapshot{{1, 2, 3}, identity}; };
  return c;
}

// A recording of the given frames, written to a file.
Bytes recordingFile(const std::string& path, const std::vector<PadFrame>& frames, CardIdentity identity = card(0xAA)) {
  // Frames are appended in order, so neighbouring frames with the same phase and mask share one
  // run; the encoded bytes are returned so a test can compare the file afterwards.
  PadRecording r(identity);
  for (const PadFrame& f : frames) r.append(f);
  Bytes bytes = r.encode();
  writeAll(path, bytes);
  return bytes;
}

// The same phase and live mask are used for every call; each element is the mask delivered that
// frame, which is either the live mask or a replayed one.
std::vector<std::uint16_t> serve(PadRecordReplay& service, std::uint64_t phase, std::uint16_t live, int count) {
  std::vector<std::uint16_t> out;
  for (int i = 0; i < count; ++i) out.push_back(service.service(phase, live));
  return out;
}

// A refusal is reported as a test failure, not thrown, and an empty recording is returned so that
// the caller's later checks fail on their own.
PadRecording decodeFile(const std::string& path) {
  DecodedPadRecording decoded = PadRecording::decode(readAll(path));
  if (auto* why = std::get_if<std::string>(&decoded)) ADD_FAILURE() << *why;
  return std::holds_alternative<PadRecording>(decoded) ? std::get<PadRecording>(decoded) : PadRecording{};
}

TEST(PadRecordReplay, AShownRunRecordsToTheDefaultSinkAfterRotatingFiveSessions) {
  TempCwd cwd;
  CapturedLog log;
  // The current session and five rotated ones each hold a distinct byte, so their new places can
  // be told apart.
  writeAll(kSession, {0});
  for (int n = 1; n <= 5; ++n) writeAll(rotated(n), {static_cast<std::uint8_t>(n)});
  PadRecordReplay service;
  service.configure(config(true));
  ASSERT_NE(service.sink(), nullptr);
  // The former session (byte 0) is now rotated(1), and each rotated(n) holds the byte that the
  // former n-1 held.
  EXPECT_EQ(readAll(rotated(1)), Bytes{0});
  for (int n = 2; n <= 5; ++n) EXPECT_EQ(readAll(rotated(n)), Bytes{static_cast<std::uint8_t>(n - 1)}) << n;
  // Live Cross passes straight through, and the two frames are already in the sink file without
  // any close or flush call.
  EXPECT_EQ(serve(service, 3, kCross, 2), (std::vector<std::uint16_t>{kCross, kCross}));
  const PadRecording onDisk = decodeFile(kSession);
  EXPECT_EQ(onDisk.totalFrames(), 2u);
  EXPECT_EQ(onDisk.identity(), card(0xAA));
  EXPECT_EQ(service.cardImage(), (Bytes{1, 2, 3}));
  EXPECT_TRUE(log.has(" (prev rotated to pad_session.1..5.pad; use replays/<cat>/<name>.pad to keep a repro)"));
}

TEST(PadRecordReplay, HiddenRunsAndRecordPathZeroWriteNothing) {
  struct Case {
    const char* name;
    PadSessionConfig config;
  };
  const Case cases[] = {
      {"hidden", config(false)},
      {"record 0", config(true, "0")},
  };
  for (const Case& c : cases) {
    TempCwd cwd;
    PadRecordReplay service;
    service.configure(c.config);
    serve(service, 1, kCross, 3);
    EXPECT_EQ(service.sink(), nullptr) << c.name;
    // Not even the scratch directory is created, so nothing was made on the way to a sink.
    EXPECT_FALSE(fs::exists("scratch")) << c.name;
    EXPECT_EQ(service.session().totalFrames(), 3u) << c.name;  // still kept in memory
  }
}

TEST(PadRecordReplay, HostOnlyRecordsOnlyInMemory) {
  TempCwd cwd;
  CapturedLog log;
  recordingFile("in.pad", {{kUnkeyedPhase, kCross}});
  PadSessionConfig c = config(true, "", "in.pad");
  // hostOnly outweighs both the shown flag and the replay path: the replay is not loaded and live
  // Up passes through.
  c.hostOnly = true;
  PadRecordReplay service;
  service.configure(c);
  EXPECT_EQ(service.replay(), nullptr);
  EXPECT_EQ(serve(service, 1, kUp, 1), (std::vector<std::uint16_t>{kUp}));
  EXPECT_TRUE(log.has("live input only: no recording sink, no replay, no resume (host-only screen)"));
}

TEST(PadRecordReplay, ResumeWinsOverReplayWithOneWarning) {
  TempCwd cwd;
  CapturedLog log;
  recordingFile("a.pad", {{kUnkeyedPhase, kCross}});
  recordingFile("b.pad", {{kUnkeyedPhase, kUp}});
  PadRecordReplay service;
  service.configure(config(false, "", "a.pad", "b.pad"));
  EXPECT_TRUE(service.resuming());
  EXPECT_EQ(log.count("both VARNELT_PAD_RESUME and VARNELT_PAD_REPLAY are set — using RESUME (b.pad) and IGNORING "
                      "REPLAY (a.pad); they are two different intentions"),
            1u);
  // Live Select is ignored, and the first frame is Up from b.pad, the resume file, not Cross from
  // a.pad.
  EXPECT_EQ(serve(service, 1, kSelect, 1), (std::vector<std::uint16_t>{kUp}));
}

TEST(PadRecordReplay, AReplayFromAnotherCardIsRefusedButAResumeGoesOn) {
  TempCwd cwd;
  CapturedLog log;
  recordingFile("other.pad", {{kUnkeyedPhase, kCross}}, card(0x11));
  {
    PadRecordReplay service;
    service.configure(config(false, "", "other.pad", "", card(0x22)));
    EXPECT_EQ(service.replay(), nullptr);
    EXPECT_TRUE(log.has("replay REFUSED: other.pad was recorded against card " + card(0x11).describe() +
                        ", this run's card is " + card(0x22).describe() + ". The title's front end branches"));
    // With the replay refused, live Select is delivered unchanged.
    EXPECT_EQ(serve(service, 1, kSelect, 1), (std::vector<std::uint16_t>{kSelect}));
  }
  {
    PadRecordReplay service;
    // The same mismatched file given as a resume is loaded; the mismatch only adds a log line that
    // names its card.
    service.configure(config(false, "", "", "other.pad", card(0x22)));
    ASSERT_NE(service.replay(), nullptr);
    EXPECT_TRUE(log.has("resume: other.pad was recorded against card " + card(0x11).describe()));
  }
  {
    // A recording that names no card plays with a warning.
    recordingFile("nocard.pad", {{kUnkeyedPhase, kCross}}, CardIdentity{});
    PadRecordReplay service;
    service.configure(config(false, "", "nocard.pad", "", card(0x22)));
    EXPECT_NE(service.replay(), nullptr);
    EXPECT_TRUE(log.has("replay nocard.pad does not record which memory card it started from"));
  }
}

TEST(PadRecordReplay, AResumeHandsOverWhenItRunsOutAndTheSessionRecordsOn) {
  TempCwd cwd;
  CapturedLog log;
  recordingFile("r.pad", {{kUnkeyedPhase, kCross}, {kUnkeyedPhase, kCross}, {kUnkeyedPhase, kUp}});
  PadRecordReplay service;
  service.configure(config(false, "", "", "r.pad"));
  // fastForward holds while the resume still has frames to give.
  EXPECT_TRUE(service.fastForward());
  // The three recorded frames come first; from the fourth frame on, live Select is delivered, and
  // the hand-over is logged only once.
  EXPECT_EQ(serve(service, kUnkeyedPhase, kSelect, 5),
            (std::vector<std::uint16_t>{kCross, kCross, kUp, kSelect, kSelect}));
  EXPECT_FALSE(service.fastForward());
  EXPECT_EQ(log.count("RESUME handed over at pad frame 3 — real-time pacing, sound and control are yours."), 1u);
  // The session holds all five delivered frames, replayed and live alike, as one segment; a limit
  // of 0 saves all of them, 2 keeps the first two, and an empty path fails.
  ASSERT_TRUE(service.saveRecording("saved.pad", 0));
  const PadRecording saved = decodeFile("saved.pad");
  ASSERT_EQ(saved.segments().size(), 1u);
  const PadSegment& s = saved.segments()[0];
  EXPECT_EQ(s.frames(), 5u);
  EXPECT_EQ(s.maskAt(0), kCross);
  EXPECT_EQ(s.maskAt(2), kUp);
  EXPECT_EQ(s.maskAt(3), kSelect);
  EXPECT_EQ(s.maskAt(4), kSelect);
  ASSERT_TRUE(service.saveRecording("first.pad", 2));
  EXPECT_EQ(decodeFile("first.pad").totalFrames(), 2u);
  EXPECT_FALSE(service.saveRecording("", 0));
}

TEST(PadRecordReplay, AKeyedReplayInATitleWithoutPhasesIsRefusedOnTheFirstFrame) {
  TempCwd cwd;
  CapturedLog log;
  recordingFile("k.pad", {{4, kCross}});
  PadRecordReplay service;
  service.configure(config(false, "", "k.pad"));
  ASSERT_NE(service.replay(), nullptr);
  // The first frame, under kUnkeyedPhase, meets a recording keyed to phase 4, so the replay is
  // dropped: both frames are live Select and replay() then reads null.
  EXPECT_EQ(serve(service, kUnkeyedPhase, kSelect, 2), (std::vector<std::uint16_t>{kSelect, kSelect}));
  EXPECT_EQ(service.replay(), nullptr);
  EXPECT_TRUE(log.has("replay REFUSED: the recording is phase-keyed but this title declares no input phase "
                      "(GameRuntime::inputPhase), so no segment could ever be matched"));
}

TEST(PadRecordReplay, ResumingFromTheDefaultSessionFileKeepsIt) {
  TempCwd cwd;
  const Bytes original = recordingFile(kSession, {{kUnkeyedPhase, kCross}, {kUnkeyedPhase, kUp}});
  PadRecordReplay service;
  // Resuming from the file that the sink would take: configure first copies the loaded bytes to
  // rotated(1), and the sink then writes a fresh session of three frames while rotated(1) keeps
  // the original.
  service.configure(config(true, "", "", kSession));
  ASSERT_NE(service.replay(), nullptr);
  ASSERT_NE(service.sink(), nullptr);
  EXPECT_EQ(readAll(rotated(1)), original);
  EXPECT_EQ(serve(service, kUnkeyedPhase, kSelect, 3), (std::vector<std::uint16_t>{kCross, kUp, kSelect}));
  EXPECT_EQ(decodeFile(kSession).totalFrames(), 3u);
  EXPECT_EQ(readAll(rotated(1)), original);
}

TEST(PadRecordReplay, ASinkThatNamesTheInputIsRefused) {
  TempCwd cwd;
  CapturedLog log;
  const Bytes original = recordingFile("same.pad", {{kUnkeyedPhase, kCross}});
  // alias.pad is a symbolic link to same.pad, and the sink is spelled both plainly and with a
  // leading ./, so the refusal must hold across a link and across two spellings of one path.
  fs::create_symlink("same.pad", "alias.pad");
  for (const char* sink : {"same.pad", "./same.pad"}) {
    PadRecordReplay service;
    service.configure(config(true, sink, "alias.pad"));
    EXPECT_EQ(service.sink(), nullptr) << sink;
    ASSERT_NE(service.replay(), nullptr) << sink;
    serve(service, kUnkeyedPhase, kSelect, 2);
    // Two served frames later, the loaded file is still byte for byte the same.
    EXPECT_EQ(readAll("same.pad"), original) << sink;
  }
  EXPECT_TRUE(log.has("recording sink NOT opened: same.pad is the recording this run loaded; record elsewhere"));
}

TEST(PadRecordReplay, RotationNeverOverwritesTheLoadedOldestSession) {
  TempCwd cwd;
  CapturedLog log;
  const Bytes oldest = recordingFile(rotated(5), {{kUnkeyedPhase, kCross}});
  writeAll(rotated(4), {4});
  PadRecordReplay service;
  // Rotating would move rotated(4) onto rotated(5), the file being resumed, so no sink is opened
  // and neither file is moved.
  service.configure(config(true, "", "", rotated(5)));
  EXPECT_EQ(service.sink(), nullptr);
  EXPECT_EQ(readAll(rotated(5)), oldest);
  EXPECT_EQ(readAll(rotated(4)), Bytes{4});
  EXPECT_TRUE(log.has("rotating the session files would overwrite scratch/bin/pad_session.5.pad"));
}

// A file the run holds among the session names (the card kept as an old session, here)
// is neither moved by the rotation nor replaced by the sink, nor is one named by
// VARNELT_PAD_RECORD; the run goes on without recording.
TEST(PadRecordReplay, TheSinkAndItsRotationPassOverHeldFiles) {
  TempCwd cwd;
  CapturedLog log;
  writeAll(rotated(3), {3});
  writeAll(PadRecordReplay::kDefaultSink, {0});
  // The held list names rotated(3) as the memory card, and the lambda captures the list by
  // reference.
  const std::vector<psx::platform::HeldFile> held = {{rotated(3), "the memory card", ""}};
  PadSessionConfig live = config(true);
  live.heldFiles = [&held] { return held; };
  PadRecordReplay service;
  service.configure(live);
  EXPECT_EQ(service.sink(), nullptr);
  EXPECT_EQ(readAll(rotated(3)), Bytes{3});
  EXPECT_EQ(readAll(PadRecordReplay::kDefaultSink), Bytes{0});
  // rotated(1) was never created, so no file was shifted before the refusal.
  EXPECT_FALSE(fs::exists(rotated(1)));
  EXPECT_TRUE(log.has("pad recording FAILED: '" + rotated(3) + "' is the memory card " + rotated(3) +
                      ", which this run holds; nothing written; set VARNELT_PAD_RECORD to record this run"));

  // Naming the held file as the explicit record path is refused too, and the run still serves live
  // input.
  PadSessionConfig named = config(false, rotated(3));
  named.heldFiles = [&held] { return held; };
  PadRecordReplay refused;
  refused.configure(named);
  EXPECT_EQ(refused.sink(), nullptr);
  EXPECT_EQ(readAll(rotated(3)), Bytes{3});
  EXPECT_TRUE(log.has("VARNELT_PAD_RECORD FAILED: '" + rotated(3) + "' is the memory card " + rotated(3) +
                      ", which this run holds; nothing written"));
  EXPECT_EQ(serve(refused, 1, kSelect, 1), (std::vector<std::uint16_t>{kSelect}));
}

TEST(PadRecordReplay, BadRecordingsAreRefusedAndTheRunStaysLive) {
  TempCwd cwd;
  CapturedLog log;
  // Four mask bytes with no header, which the decoder refuses because they are not phase-keyed.
  writeAll("raw.pad", {0xFF, 0xFF, 0xFF, 0xBF});
  // Dropping the last byte leaves the only run record short; header 48 plus phase 9 puts that run
  // at byte 57.
  Bytes truncated = recordingFile("t.pad", {{1, kCross}});
  truncated.pop_back();
  writeAll("t.pad", truncated);
  struct Case {
    const char* path;
    const char* message;
  };
  // Larger than any recording: refused by its size before it is read (sparse, so cheap).
  writeAll("huge.pad", {});
  // kMaxReplayBytes + 1 makes the file one byte over the limit, and the refusal gives its size.
  fs::resize_file("huge.pad", PadRecordReplay::kMaxReplayBytes + 1);
  // For missing.pad only the common prefix is checked, and the rest of its reason is left open.
  const Case cases[] = {
      {"huge.pad", "replay REFUSED: 'huge.pad' is 67108865 bytes, more than the limit of 67108864"},
      {"raw.pad", "replay REFUSED: raw.pad: not a phase-keyed pad recording"},
      {"t.pad", "replay REFUSED: t.pad: truncated run record at byte 57"},
      {"missing.pad", "replay REFUSED: "},
  };
  for (const Case& c : cases) {
    PadRecordReplay service;
    service.configure(config(false, "", c.path));
    EXPECT_EQ(service.replay(), nullptr) << c.path;
    EXPECT_TRUE(log.has(c.message)) << c.path;
    EXPECT_EQ(serve(service, 1, kSelect, 1), (std::vector<std::uint16_t>{kSelect})) << c.path;
  }
  {
    PadRecordReplay service;
    // A resume that loads nothing leaves resuming() false and logs that the run starts from boot
    // without fast-forwarding.
    service.configure(config(false, "", "", "missing.pad"));
    EXPECT_FALSE(service.resuming());
    EXPECT_TRUE(log.has("VARNELT_PAD_RESUME=missing.pad produced no replay — this run starts from BOOT with no "
                        "replayed input. Not fast-forwarding"));
  }
}

}  // namespace
}  // namespace psx::input::test

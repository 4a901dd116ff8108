// Phase-keyed replay against scripted title phases.
#include <gtest/gtest.h>

#include <optional>

#include "runtime/psx/input/phase_replay.h"
#include "tests/runtime/psx/input/input_support.h"

namespace psx::input::test {
namespace {

// Masks as the replay hands them out; kN is what it gives every frame it holds the pad neutral,
// whether waiting for a phase or past a finished segment.
constexpr std::uint16_t kCrossDown = 0xBFFF;
constexpr std::uint16_t kUpDown = 0xFFEF;
constexpr std::uint16_t kStart = 0xFFF7;
constexpr std::uint16_t kN = 0xFFFF;
// Phase key for frames recorded while the title reported no phase.
constexpr std::uint64_t kNoPhase = kUnkeyedPhase;

// Feeds `count` pad frames in one phase and collects what the replay gives.
std::vector<std::optional<std::uint16_t>> feed(PhaseReplay& replay, std::uint64_t phase, int count) {
  std::vector<std::optional<std::uint16_t>> out;
  // One call to next is one pad frame; nullopt results are kept too, so a test sees the frame at
  // which the replay stops supplying input.
  for (int i = 0; i < count; ++i) out.push_back(replay.next(phase));
  return out;
}

// Wraps plain masks as engaged optionals so they compare directly with feed's result.
std::vector<std::optional<std::uint16_t>> masks(std::initializer_list<std::uint16_t> list) {
  return {list.begin(), list.end()};
}

// Expected run of one mask, count frames long.
std::vector<std::optional<std::uint16_t>> repeat(std::uint16_t mask, int count) {
  return std::vector<std::optional<std::uint16_t>>(static_cast<std::size_t>(count), mask);
}

// Consecutive frames with the same phase form one segment: the Cross and neutral runs in phase 1
// make segment 1 of 2, ten frames long.
TEST(PhaseReplay, DeliversEachSegmentOnlyInItsPhaseAndHoldsNeutralBetween) {
  CapturedLog log;
  PadRecording r;
  appendFrames(r, 1, kCrossDown, 6);
  appendFrames(r, 1, kN, 4);
  appendFrames(r, 2, kUpDown, 5);
  // The second argument is the number of neutral frames the replay waits before stalling; 3600 is
  // far beyond any wait in this test.
  PhaseReplay replay(std::move(r), 3600);
  EXPECT_EQ(feed(replay, 0, 3), repeat(kN, 3));  // before phase 1
  auto a = repeat(kCrossDown, 6);
  for (int i = 0; i < 4; ++i) a.push_back(kN);
  EXPECT_EQ(feed(replay, 1, 10), a);
  // A finished segment whose phase persists yields neutral frames without stalling, and counts as
  // a second wait.
  EXPECT_EQ(feed(replay, 1, 2), repeat(kN, 2));  // used up, title still in phase 1
  EXPECT_TRUE(replay.driving());
  EXPECT_EQ(feed(replay, 2, 5), repeat(kUpDown, 5));
  EXPECT_EQ(replay.state(), PhaseReplay::State::complete);
  EXPECT_EQ(replay.next(2), std::nullopt);
  // Worked numbers: 6 + 4 + 5 = 15 delivered; waits of 3 (phase 0) and 2 (phase 1 overrun) total
  // 5, the longest being the one before segment index 0.
  EXPECT_EQ(replay.delivered(), 15u);
  EXPECT_EQ(replay.waits(), 2u);
  EXPECT_EQ(replay.waitedTotal(), 5u);
  EXPECT_EQ(replay.longestWait(), 3u);
  EXPECT_EQ(replay.longestWaitSegment(), 0u);
  EXPECT_TRUE(log.has("entered phase 0x1 (segment 1 of 2) after holding neutral input for 3 frame(s)"));
  EXPECT_TRUE(log.has("replay COMPLETE: all 2 segment(s) consumed, 15 of 15 recorded frame(s) delivered"));
}

// The game jumps from phase 1 straight to 3, so segment 2 (phase 2, neutral only) is never seen.
TEST(PhaseReplay, ANeutralOnlySegmentWhosePhaseIsSkippedIsPassedOverWithoutLoss) {
  CapturedLog log;
  PadRecording r;
  appendFrames(r, 1, kCrossDown, 3);
  appendFrames(r, 2, kN, 4);
  appendFrames(r, 3, kStart, 2);
  PhaseReplay replay(std::move(r), 3600);
  EXPECT_EQ(feed(replay, 1, 3), repeat(kCrossDown, 3));
  EXPECT_EQ(feed(replay, 3, 2), repeat(kStart, 2));
  EXPECT_EQ(replay.state(), PhaseReplay::State::complete);
  EXPECT_EQ(replay.skipped(), 1u);
  EXPECT_EQ(replay.lostFrames(), 0u);
  EXPECT_TRUE(log.has("1 neutral-only segment(s) before segment 3 were never observed; they held no input, so "
                      "nothing recorded was lost"));
}

// Contrast with the skip case: a segment holding a button blocks the jump, so phase 3 gets neutral
// until phase 2 has played.
TEST(PhaseReplay, ASegmentWithInputIsNotSkipped) {
  PadRecording r;
  appendFrames(r, 1, kCrossDown, 1);
  appendFrames(r, 2, kUpDown, 1);
  appendFrames(r, 3, kStart, 1);
  PhaseReplay replay(std::move(r), 3600);
  EXPECT_EQ(feed(replay, 1, 1), repeat(kCrossDown, 1));
  EXPECT_EQ(feed(replay, 3, 2), repeat(kN, 2));  // segment 2 holds Up: wait for phase 2
  EXPECT_EQ(feed(replay, 2, 1), repeat(kUpDown, 1));
  EXPECT_EQ(feed(replay, 3, 1), repeat(kStart, 1));
}

// Phase 1's segment is 4 + 3 + 3 = 10 frames; leaving after 4 drops 6, but only the 3 Cross frames
// count as lost, not the 3 neutral ones.
TEST(PhaseReplay, LeavingAPhaseEarlyCountsTheButtonFramesNeverDelivered) {
  CapturedLog log;
  PadRecording r;
  appendFrames(r, 1, kCrossDown, 4);
  appendFrames(r, 1, kN, 3);
  appendFrames(r, 1, kCrossDown, 3);
  appendFrames(r, 2, kUpDown, 2);
  PhaseReplay replay(std::move(r), 3600);
  EXPECT_EQ(feed(replay, 1, 4), repeat(kCrossDown, 4));
  EXPECT_EQ(feed(replay, 2, 2), repeat(kUpDown, 2));
  EXPECT_EQ(replay.lostFrames(), 3u);
  EXPECT_EQ(replay.lostSegments(), 1u);
  EXPECT_TRUE(log.has("phase 0x1 (segment 1 of 2) ended after 4 of 10 recorded frame(s); 3 recorded frame(s) "
                      "holding a button were never delivered"));
}

// After segment 1 is used up, phase 1 lasts 3600 more frames; all 3600 are neutral and the next
// one ends the replay.
TEST(PhaseReplay, StallsAfterExactlyTheWaitLimitOfNeutralFrames) {
  CapturedLog log;
  PadRecording r;
  appendFrames(r, 1, kCrossDown, 2);
  appendFrames(r, 2, kUpDown, 1);
  PhaseReplay replay(std::move(r), 3600);
  EXPECT_EQ(feed(replay, 1, 2), repeat(kCrossDown, 2));
  EXPECT_EQ(feed(replay, 1, 3600), repeat(kN, 3600));
  // Once stalled, next returns nullopt whatever phase is passed, as the following call with phase
  // 2 shows.
  EXPECT_EQ(replay.next(1), std::nullopt);  // the player's input passes from here on
  EXPECT_EQ(replay.state(), PhaseReplay::State::stalled);
  EXPECT_EQ(replay.next(2), std::nullopt);
  // Stall details name segment index 0; key and phase are both 1 here because the recording's
  // phase and the game's agree.
  EXPECT_EQ(replay.stallSegment(), 0u);
  EXPECT_EQ(replay.stallKey(), 1u);
  EXPECT_EQ(replay.stallPhase(), 1u);
  EXPECT_TRUE(log.has("replay STALLED at segment 1 of 2: the recording had finished phase 0x1 (2 recorded "
                      "frame(s), 2 delivered) but the game has been in phase 0x1 for 3600 frame(s)."));
}

// With a limit of 5 the game sits in phase 4 while the recording waits for phase 9: frames 1 to 5
// are neutral and frame 6 is nullopt.
TEST(PhaseReplay, StallsWhileExpectingAPhaseThatNeverComes) {
  CapturedLog log;
  PadRecording r;
  appendFrames(r, 9, kCrossDown, 2);
  PhaseReplay replay(std::move(r), 5);
  EXPECT_EQ(feed(replay, 4, 6), (std::vector<std::optional<std::uint16_t>>{kN, kN, kN, kN, kN, std::nullopt}));
  EXPECT_TRUE(log.has("replay STALLED at segment 1 of 1: the recording expects phase 0x9 (2 recorded frame(s), 0 "
                      "delivered) but the game has been in phase 0x4 for 5 frame(s)."));
}

// An empty recording is already complete, so the first frame gets nullopt.
TEST(PhaseReplay, NoSegmentsIsCompleteAtOnce) {
  PhaseReplay replay(PadRecording{}, 3600);
  EXPECT_EQ(replay.state(), PhaseReplay::State::complete);
  EXPECT_EQ(replay.next(0), std::nullopt);
}

// With only unkeyed frames the phase argument is ignored and frames play in recorded order.
TEST(PhaseReplay, AnUnkeyedRecordingReplaysFrameByFrameWhateverThePhase) {
  PadRecording r;
  appendFrames(r, kNoPhase, kCrossDown, 2);
  appendFrames(r, kNoPhase, kN, 1);
  appendFrames(r, kNoPhase, kUpDown, 1);
  PhaseReplay replay(std::move(r), 3600);
  EXPECT_EQ(replay.next(5), kCrossDown);
  EXPECT_EQ(replay.next(kNoPhase), kCrossDown);
  EXPECT_EQ(replay.next(6), kN);
  EXPECT_EQ(replay.next(7), kUpDown);
  EXPECT_EQ(replay.state(), PhaseReplay::State::complete);
}

// Unkeyed frames at the head are played while the game reports no phase; once they run out,
// further phase-less frames get neutral, and phase 1 then starts its segment with nothing lost.
TEST(PhaseReplay, FramesRecordedBeforeTheFirstPhaseArePlayedAndThenLeft) {
  // The title reported no phase for three frames, then phase 1.
  PadRecording r;
  appendFrames(r, kNoPhase, kCrossDown, 1);
  appendFrames(r, kNoPhase, kN, 1);
  appendFrames(r, kNoPhase, kStart, 1);
  appendFrames(r, 1, kUpDown, 2);
  {
    // Copied because r is moved into the second replay below.
    PadRecording copy = r;
    PhaseReplay replay(std::move(copy), 3600);
    EXPECT_EQ(feed(replay, kNoPhase, 3), masks({kCrossDown, kN, kStart}));
    EXPECT_EQ(feed(replay, 1, 2), repeat(kUpDown, 2));
    EXPECT_EQ(replay.state(), PhaseReplay::State::complete);
  }
  {
    // Slower this time: two more frames without a phase hold the pad neutral.
    PhaseReplay replay(std::move(r), 3600);
    EXPECT_EQ(feed(replay, kNoPhase, 5), masks({kCrossDown, kN, kStart, kN, kN}));
    EXPECT_EQ(feed(replay, 1, 2), repeat(kUpDown, 2));
    EXPECT_EQ(replay.state(), PhaseReplay::State::complete);
    EXPECT_EQ(replay.lostFrames(), 0u);
  }
}

// findNeutralPath(p) gives the index of the segment keyed to p if every segment before it, from
// the current one, holds only neutral input: phase 2 is reachable past neutral segment 0, phase 3
// is not past Cross in segment 1.
TEST(PhaseReplay, NeutralPathAndLastFrame) {
  PadRecording r;
  appendFrames(r, 1, kN, 2);
  appendFrames(r, 2, kCrossDown, 1);
  appendFrames(r, 3, kUpDown, 1);
  PhaseReplay replay(std::move(r), 3600);
  EXPECT_EQ(replay.findNeutralPath(1), 0u);
  EXPECT_EQ(replay.findNeutralPath(2), 1u);
  EXPECT_EQ(replay.findNeutralPath(3), std::nullopt);  // segment 2 holds Cross
  EXPECT_FALSE(replay.atLastFrame());
  // Phase 2 skips the neutral-only segment 0 and takes the single Cross frame; phase 3 then takes
  // the last frame, after which atLastFrame holds.
  feed(replay, 2, 1);
  feed(replay, 3, 1);
  EXPECT_TRUE(replay.atLastFrame());
}

}  // namespace
}  // namespace psx::input::test

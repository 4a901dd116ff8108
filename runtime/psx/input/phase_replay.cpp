/*
 * Replays a decoded recording phase by phase. Each call to next() receives the title's current
 * phase and returns the recorded mask while the current segment matches. It returns a neutral mask
 * while waiting for the title to reach the next expected phase, and nothing once the replay is
 * complete or stalled. Leaving a phase closes its segment and counts any button frames that were
 * never delivered. The forward search may skip only segments that hold no button, and a wait
 * longer than waitLimit stalls the replay for good.
 */
#include "runtime/psx/input/phase_replay.h"

#include "ostrel/log.h"

namespace psx::input {
namespace {
constexpr const char* kPhaseChannel = "padphase";
}

// Identity and total are read before takeSegments moves the segments out. An empty recording
// starts complete, so next() returns nothing from the first call.
PhaseReplay::PhaseReplay(PadRecording recording, std::uint32_t waitLimit)
    : identity_(recording.identity()),
      recordedFrames_(recording.totalFrames()),
      waitLimit_(waitLimit) {
  segments_ = recording.takeSegments();
  if (segments_.empty()) state_ = State::complete;
}

std::optional<std::uint16_t> PhaseReplay::next(std::uint64_t phase) {
  // Complete and stalled are both final; nothing in next() sets state_ back to driving.
  if (state_ != State::driving) return std::nullopt;
  if (inSegment_) {
    const PadSegment& segment = segments_[current_];
    if (matches(segment.key, phase)) {
      if (segmentDelivered_ < segment.frames()) return emit();
      // A used-up keyed segment waits for the title to leave its phase; an
      // unkeyed one matches every phase, so it ends here.
      if (segment.key != kUnkeyedPhase) return wait(phase);
    }
    // Reached when the phase no longer matches or an unkeyed segment is used up. After closing,
    // current_ points at the following segment, or the replay is complete.
    closeCurrent();
    if (state_ != State::driving) return std::nullopt;
  }
  for (std::size_t i = current_; i < segments_.size(); ++i) {
    if (matches(segments_[i].key, phase)) {
      enter(i);
      return emit();
    }
    // A segment that does not match but holds a button ends the search, so the replay never jumps
    // past recorded input. Neutral-only segments may be passed over.
    if (segments_[i].inputFramesFrom(0) > 0) break;
  }
  return wait(phase);
}

std::uint16_t PhaseReplay::emit() {
  const PadSegment& segment = segments_[current_];
  const std::uint16_t mask = segment.maskAt(segmentDelivered_);
  ++segmentDelivered_;
  ++delivered_;
  // Completion is set on the very frame that delivers the last recorded frame, so the next call
  // already returns nothing.
  if (current_ + 1 == segments_.size() && segmentDelivered_ >= segment.frames()) {
    state_ = State::complete;
    ostrel::info(kPhaseChannel, "replay COMPLETE: all {} segment(s) consumed, {} of {} recorded frame(s) delivered",
                 segments_.size(), delivered_, recordedFrames_);
  }
  return mask;
}

std::optional<std::uint16_t> PhaseReplay::wait(std::uint64_t phase) {
  // waiting_ counts consecutive neutral frames and is cleared only by enter(). With the 3600 limit
  // the service passes in, 3600 neutral frames are returned and the 3601st call stalls.
  if (waiting_ < waitLimit_) {
    ++waiting_;
    ++waitedTotal_;
    return kNeutralMask;
  }
  const PadSegment& segment = segments_[current_];
  state_ = State::stalled;
  stallSegment_ = current_;
  stallKey_ = segment.key;
  stallPhase_ = phase;
  ostrel::error(kPhaseChannel,
                "replay STALLED at segment {} of {}: the recording {} phase {} ({} recorded frame(s), {} delivered) "
                "but the game has been in phase {} for {} frame(s). The replay stops driving the pad here, so "
                "nothing after this point follows the recording",
                current_ + 1, segments_.size(), inSegment_ ? "had finished" : "expects", describePhase(segment.key),
                segment.frames(), segmentDelivered_, describePhase(phase), waiting_);
  return std::nullopt;
}

void PhaseReplay::closeCurrent() {
  const PadSegment& segment = segments_[current_];
  // Only undelivered frames that hold a button count as lost; trailing neutral frames are dropped
  // silently.
  const std::uint32_t lost = segment.inputFramesFrom(segmentDelivered_);
  if (lost > 0) {
    lostFrames_ += lost;
    ++lostSegments_;
    ostrel::warn(kPhaseChannel,
                 "phase {} (segment {} of {}) ended after {} of {} recorded frame(s); {} recorded frame(s) holding a "
                 "button were never delivered",
                 describePhase(segment.key), current_ + 1, segments_.size(), segmentDelivered_, segment.frames(), lost);
  }
  if (current_ + 1 < segments_.size()) {
    ++current_;
    segmentDelivered_ = 0;
    inSegment_ = false;
    return;
  }
  state_ = State::complete;
  ostrel::info(kPhaseChannel, "replay COMPLETE: the last phase ended; {} of {} recorded frame(s) delivered", delivered_,
               recordedFrames_);
}

void PhaseReplay::enter(std::size_t index) {
  // Segments between current_ and index were passed by the search in next(), which only passes
  // segments with no button frames.
  const std::size_t passed = index - current_;
  current_ = index;
  segmentDelivered_ = 0;
  inSegment_ = true;
  ++entered_;
  skipped_ += static_cast<std::uint32_t>(passed);
  const PadSegment& segment = segments_[index];
  if (passed > 0) {
    ostrel::info(kPhaseChannel,
                 "{} neutral-only segment(s) before segment {} were never observed; they held no input, so nothing "
                 "recorded was lost",
                 passed, index + 1);
  }
  if (waiting_ > 0) {
    ++waits_;
    if (waiting_ > longestWait_) {
      longestWait_ = waiting_;
      longestWaitSegment_ = index;
    }
    ostrel::info(kPhaseChannel, "entered phase {} (segment {} of {}) after holding neutral input for {} frame(s)",
                 describePhase(segment.key), index + 1, segments_.size(), waiting_);
  }
  ostrel::debug(kPhaseChannel, "segment {} of {}: phase {}, {} recorded frame(s)", index + 1, segments_.size(),
                describePhase(segment.key), segment.frames());
  waiting_ = 0;
}

// Follows the same rule as the search in next(), but matches only an exact key or an unkeyed
// segment. It returns the first such segment reachable through neutral-only segments, or nothing
// if a segment holding input comes first.
std::optional<std::size_t> PhaseReplay::findNeutralPath(std::uint64_t key) const {
  for (std::size_t i = current_; i < segments_.size(); ++i) {
    if (segments_[i].key == key || segments_[i].key == kUnkeyedPhase) return i;
    if (segments_[i].inputFramesFrom(0) > 0) return std::nullopt;
  }
  return std::nullopt;
}

// True once the last segment has delivered all its frames, which is the same condition under which
// emit() marks the replay complete.
bool PhaseReplay::atLastFrame() const {
  return !segments_.empty() && current_ + 1 == segments_.size() &&
         segmentDelivered_ >= segments_[current_].frames();
}

}  // namespace psx::input

// Plays a pad recording back against a title whose timing may differ from the
// recording run: a keyed segment's masks are delivered only while the title
// reports that segment's phase, the pad is held neutral while the replay waits
// for the next phase, neutral-only segments are passed over, and a wait longer
// than the limit stalls the replay (logged with where). An unkeyed segment
// matches every phase and ends after its frames.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "runtime/psx/input/pad_recording.h"

namespace psx::input {

class PhaseReplay {
 public:
  enum class State : std::uint8_t { driving = 0, complete = 1, stalled = 2 };

  PhaseReplay(PadRecording recording, std::uint32_t waitLimit);

  // The mask to deliver this pad frame; none once the replay no longer drives.
  std::optional<std::uint16_t> next(std::uint64_t phase);

  std::optional<std::size_t> findNeutralPath(std::uint64_t key) const;
  bool atLastFrame() const;

  State state() const { return state_; }
  bool driving() const { return state_ == State::driving; }
  const CardIdentity& identity() const { return identity_; }
  std::size_t segmentCount() const { return segments_.size(); }
  std::uint64_t recordedFrames() const { return recordedFrames_; }
  std::uint32_t entered() const { return entered_; }
  std::uint32_t skipped() const { return skipped_; }
  std::uint64_t lostFrames() const { return lostFrames_; }
  std::uint32_t lostSegments() const { return lostSegments_; }
  std::uint64_t delivered() const { return delivered_; }
  std::uint64_t waitedTotal() const { return waitedTotal_; }
  std::uint32_t waits() const { return waits_; }
  std::uint32_t longestWait() const { return longestWait_; }
  std::size_t longestWaitSegment() const { return longestWaitSegment_; }
  std::size_t stallSegment() const { return stallSegment_; }
  std::uint64_t stallKey() const { return stallKey_; }
  std::uint64_t stallPhase() const { return stallPhase_; }

 private:
  static bool matches(std::uint64_t key, std::uint64_t phase) { return key == kUnkeyedPhase || key == phase; }
  std::uint16_t emit();
  std::optional<std::uint16_t> wait(std::uint64_t phase);
  void closeCurrent();
  void enter(std::size_t index);

  CardIdentity identity_;
  std::vector<PadSegment> segments_;
  std::uint64_t recordedFrames_ = 0;
  std::uint32_t waitLimit_ = 0;
  State state_ = State::driving;
  std::uint32_t entered_ = 0, skipped_ = 0;
  std::uint64_t lostFrames_ = 0;
  std::uint32_t lostSegments_ = 0;
  std::uint64_t delivered_ = 0;
  std::uint64_t waitedTotal_ = 0;
  std::uint32_t waits_ = 0;
  std::uint32_t longestWait_ = 0;
  std::size_t longestWaitSegment_ = 0;
  std::size_t stallSegment_ = 0;
  std::uint64_t stallKey_ = 0, stallPhase_ = 0;
  std::size_t current_ = 0;
  bool inSegment_ = false;
  std::uint32_t segmentDelivered_ = 0;
  std::uint32_t waiting_ = 0;
};

}  // namespace psx::input

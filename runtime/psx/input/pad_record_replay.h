// The pad's session service: every pad frame it records the delivered port-1 mask,
// keyed by the title's input phase, in memory and (unless told otherwise) in a
// recording file; a loaded recording replaces the live mask, either as a replay or
// as a resume that hands control to the player when it runs out. Configured once,
// on the first pad frame of its Game.
//
// The input recording is read before the sink is opened and earlier sessions are
// rotated, and a sink that names the input file is refused, so replaying or
// resuming from a session file never destroys it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/psx/input/pad_recording.h"
#include "runtime/psx/input/phase_replay.h"
#include "runtime/psx/platform/fs.h"

namespace psx::input {

struct CardSnapshot {
  std::vector<std::uint8_t> bytes;
  CardIdentity identity;
};

struct PadSessionConfig {
  std::string recordPath;  // empty: the default sink; "0": none
  std::string replayPath;
  std::string resumePath;
  bool shown = false;
  bool hostOnly = false;
  std::function<std::optional<CardSnapshot>()> cardSource;
  // The files the run holds: the sink never replaces one, nor does rotation move one.
  psx::platform::HeldFiles heldFiles;
};

class PadRecordReplay {
 public:
  static constexpr const char* kDefaultSink = "scratch/bin/pad_session.pad";
  static constexpr int kRotatedSessions = 5;
  static constexpr std::uint32_t kWaitLimit = 3600;
  // The largest recording a replay reads: far beyond days of input at one record a frame.
  static constexpr std::uint64_t kMaxReplayBytes = 64ull << 20;

  void configure(const PadSessionConfig& config);
  void openSink(const PadSessionConfig& config, const CardIdentity& identity);
  bool loadReplay(const std::string& path, const CardIdentity& identity);
  std::uint16_t service(std::uint64_t phase, std::uint16_t mask);
  bool saveRecording(const psx::platform::Destination& to, std::uint64_t n) const;

  bool configured() const { return configured_; }
  const PadRecording& session() const { return session_; }
  const std::vector<std::uint8_t>& cardImage() const { return cardImage_; }
  const PadRecordingWriter* sink() const { return sink_.get(); }
  const PhaseReplay* replay() const { return replay_.get(); }
  // A replay is loaded and still drives the pad.
  bool replayDrives() const { return replay_ && replay_->driving(); }
  bool resuming() const { return resuming_; }
  // A resume still drives the pad: the run goes unpaced and unheard.
  bool fastForward() const { return resuming_ && replayDrives(); }
  std::uint32_t frames() const { return frames_; }

 private:
  bool configured_ = false;
  PadRecording session_;
  std::vector<std::uint8_t> cardImage_;
  std::unique_ptr<PadRecordingWriter> sink_;
  std::unique_ptr<PhaseReplay> replay_;
  bool resuming_ = false;
  bool handedOver_ = false;
  bool phaseChecked_ = false;
  bool replayKeyed_ = false;
  std::uint32_t frames_ = 0;
  std::string inputPath_;  // the recording loaded, if any
};

}  // namespace psx::input

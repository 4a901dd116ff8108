/*
 * Records and replays the pad session. configure() takes the card snapshot, builds the in-memory
 * session under that card's identity, loads any replay or resume file, and only then opens the
 * recording sink. service() runs once per pad frame. It lets a loaded replay override the live
 * mask, then appends the mask actually delivered to both the session and the sink. saveRecording()
 * writes a prefix of the session elsewhere. configure() must run before service(), because the
 * session's card identity and the replay come from it.
 */
#include "runtime/psx/input/pad_record_replay.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "ostrel/log.h"
#include "runtime/psx/platform/fs.h"

namespace psx::input {
namespace {

constexpr const char* kPadRecordChannel = "padrec";

// n = 1 is the most recent earlier session and n = kRotatedSessions is the oldest.
std::string rotatedName(int n) { return fmt::format("scratch/bin/pad_session.{}.pad", n); }

// Both name one existing file (through links, relative paths or hard links).
bool sameFile(const std::string& a, const std::string& b) {
  // If the comparison fails, for example because a path does not exist, the two are treated as
  // different files.
  std::error_code error;
  return std::filesystem::equivalent(a, b, error) && !error;
}

void rotateSessions() {
  // Renames run from oldest to newest (4→5, 3→4, 2→3, 1→2), so each rename targets a name that has
  // just been vacated or the oldest one. Return values are ignored, so a missing file just leaves
  // its slot empty.
  for (int n = PadRecordReplay::kRotatedSessions - 1; n >= 1; --n) {
    std::rename(rotatedName(n).c_str(), rotatedName(n + 1).c_str());
  }
  std::rename(PadRecordReplay::kDefaultSink, rotatedName(1).c_str());
}

}  // namespace

void PadRecordReplay::configure(const PadSessionConfig& config) {
  configured_ = true;
  // With no card source, or a source that yields nothing, the identity stays kind 0 and the card
  // image stays empty.
  CardSnapshot card;
  if (config.cardSource) {
    if (auto snapshot = config.cardSource()) card = std::move(*snapshot);
  }
  // The session takes this identity even on host-only screens, so saveRecording still stamps the
  // card.
  session_ = PadRecording(card.identity);
  cardImage_ = std::move(card.bytes);
  if (config.hostOnly) {
    ostrel::info(kPadRecordChannel, "live input only: no recording sink, no replay, no resume (host-only screen)");
    return;
  }
  // Resume outranks replay, and resuming_ is set before loadReplay so it picks its label and its
  // card-mismatch policy from it.
  std::string path = config.replayPath;
  if (!config.resumePath.empty()) {
    if (!config.replayPath.empty()) {
      ostrel::warn(kPadRecordChannel,
                   "both VARNELT_PAD_RESUME and VARNELT_PAD_REPLAY are set — using RESUME ({}) and IGNORING REPLAY "
                   "({}); they are two different intentions",
                   config.resumePath, config.replayPath);
    }
    path = config.resumePath;
    resuming_ = true;
  }
  // The input is read before the sink is opened: the sink may rotate or truncate it.
  if (!path.empty()) loadReplay(path, session_.identity());
  // A resume that failed to load falls back to a plain live run, and the sink is still opened
  // below.
  if (resuming_ && !replay_) {
    ostrel::error(kPadRecordChannel,
                  "VARNELT_PAD_RESUME={} produced no replay — this run starts from BOOT with no replayed input. Not "
                  "fast-forwarding",
                  config.resumePath);
    resuming_ = false;
  }
  // This runs after loadReplay so that inputPath_ is known to the sink guards.
  openSink(config, session_.identity());
}

// Chooses among three sinks: the default file with rotation (no record path given), an explicit
// path, or none ("0"). The default is used only when no replay path is set and the run is shown.
void PadRecordReplay::openSink(const PadSessionConfig& config, const CardIdentity& identity) {
  std::string path = config.recordPath;
  std::string suffix;
  const std::vector<psx::platform::HeldFile> held =
      config.heldFiles ? config.heldFiles() : std::vector<psx::platform::HeldFile>{};
  if (path.empty()) {
    if (!config.replayPath.empty() || !config.shown) return;
    // Rotation overwrites only the oldest session; never when it is this run's input.
    if (!inputPath_.empty() && sameFile(inputPath_, rotatedName(kRotatedSessions))) {
      ostrel::error(kPadRecordChannel,
                    "recording sink NOT opened: rotating the session files would overwrite {}, the recording this "
                    "run loaded; set VARNELT_PAD_RECORD to record this run",
                    inputPath_);
      return;
    }
    // Nor does it move or replace a file the run holds under one of its names.
    for (int n = 0; n <= kRotatedSessions; ++n) {
      const std::string name = n == 0 ? std::string(kDefaultSink) : rotatedName(n);
      if (std::optional<std::string> refusal = psx::platform::Fs::refuseHeld("pad recording", name, held)) {
        ostrel::error(kPadRecordChannel, "{}; set VARNELT_PAD_RECORD to record this run", *refusal);
        return;
      }
    }
    rotateSessions();
    path = kDefaultSink;
    suffix = " (prev rotated to pad_session.1..5.pad; use replays/<cat>/<name>.pad to keep a repro)";
  }
  // "0" turns recording off entirely.
  if (path == "0") return;
  if (!inputPath_.empty() && sameFile(inputPath_, path)) {
    ostrel::error(kPadRecordChannel, "recording sink NOT opened: {} is the recording this run loaded; record elsewhere", path);
    return;
  }
  // An empty suffix means the explicit record path was taken, which the held-file loop above never
  // checked.
  if (suffix.empty()) {
    if (std::optional<std::string> refusal = psx::platform::Fs::refuseHeld("VARNELT_PAD_RECORD", path, held)) {
      ostrel::error(kPadRecordChannel, "{}", *refusal);
      return;
    }
  }
  std::string error;
  // On success the writer has already created a fresh file and written the header.
  std::unique_ptr<PadRecordingWriter> writer = PadRecordingWriter::open(path, identity, error);
  if (!writer) {
    ostrel::error(kPadRecordChannel, "recording sink NOT opened: {}", error);
    return;
  }
  sink_ = std::move(writer);
  ostrel::info(kPadRecordChannel, "recording -> {} (phase-keyed v{}, card {}){}", path, PadRecording::kVersion,
               identity.describe(), suffix);
}

bool PadRecordReplay::loadReplay(const std::string& path, const CardIdentity& identity) {
  const char* label = resuming_ ? "resume" : "replay";
  std::string error;
  // The read is capped at kMaxReplayBytes, and an oversized or unreadable file is refused with the
  // reader's message.
  const auto bytes = psx::platform::Fs::readFile(path, error, kMaxReplayBytes);
  if (!bytes) {
    ostrel::error(kPadRecordChannel, "{} REFUSED: {}", label, error);
    return false;
  }
  DecodedPadRecording decoded = PadRecording::decode(*bytes);
  if (auto* why = std::get_if<std::string>(&decoded)) {
    ostrel::error(kPadRecordChannel, "{} REFUSED: {}: {}", label, path, *why);
    return false;
  }
  PadRecording& recording = std::get<PadRecording>(decoded);
  const CardIdentity& recorded = recording.identity();
  // Kind 0 (unknown card) is accepted with a warning. Any other identity must equal this run's
  // card for a replay, while a resume only warns about a mismatch.
  if (recorded.kind == 0) {
    ostrel::warn(kPadRecordChannel,
                 "{} {} does not record which memory card it started from (a migrated raw recording); a route that "
                 "branches on the card's contents may not follow it",
                 label, path);
  } else if (!(recorded == identity)) {
    if (!resuming_) {
      ostrel::error(kPadRecordChannel,
                    "replay REFUSED: {} was recorded against card {}, this run's card is {}. The title's front end "
                    "branches on what the card holds, so the same presses would answer a different screen. Point "
                    "VARNELT_CARD at a copy of the recorded card, or re-record",
                    path, recorded.describe(), identity.describe());
      return false;
    }
    ostrel::warn(kPadRecordChannel,
                 "resume: {} was recorded against card {}, this run's card is {} (the session saved since). Resuming "
                 "anyway; the phase report says where the route departs if it does",
                 path, recorded.describe(), identity.describe());
  }
  // Totals and keying are read before the recording is moved into PhaseReplay.
  const std::uint64_t frames = recording.totalFrames();
  const std::size_t segments = recording.segments().size();
  replayKeyed_ = recording.keyed();
  replay_ = std::make_unique<PhaseReplay>(std::move(recording), kWaitLimit);
  // inputPath_ is set only once the load succeeds, so openSink guards only a file that was
  // actually loaded.
  inputPath_ = path;
  ostrel::info(kPadRecordChannel, "{} {} frame(s) in {} {} segment(s) <- {}{}", resuming_ ? "RESUMING from" : "replaying",
               frames, segments, replayKeyed_ ? "phase-keyed" : "UNKEYED (absolute from boot)", path,
               resuming_ ? " (fast-forward: unpaced, muted, FMVs uncapped — control is handed over when the recording "
                           "runs out)"
                         : "");
  return true;
}

std::uint16_t PadRecordReplay::service(std::uint64_t phase, std::uint16_t mask) {
  ++frames_;
  // The keying check happens once, on the first frame that has a replay.
  if (replay_ && !phaseChecked_) {
    phaseChecked_ = true;
    // A keyed recording cannot match the unkeyed phase, so the replay is dropped and live input
    // takes over.
    if (phase == kUnkeyedPhase && replayKeyed_) {
      ostrel::error(kPadRecordChannel,
                    "replay REFUSED: the recording is phase-keyed but this title declares no input phase "
                    "(GameRuntime::inputPhase), so no segment could ever be matched");
      replay_.reset();
      resuming_ = false;
    }
  }
  if (replay_) {
    // next() returns nothing once the replay is complete or stalled, and the live mask then passes
    // through.
    if (const auto replayed = replay_->next(phase)) {
      mask = *replayed;
    } else if (resuming_ && !handedOver_) {
      handedOver_ = true;
      ostrel::info(kPadRecordChannel,
                   "RESUME handed over at pad frame {} — real-time pacing, sound and control are yours. This session "
                   "keeps recording, so you can resume from here too",
                   frames_ > 0 ? frames_ - 1 : 0);
    }
  }
  // The delivered mask, whether replayed or live, is what gets recorded, so a resumed session
  // continues the loaded route. The writer is told the same PadAppend the session produced, which
  // keeps its in-place count matched to the session's last run.
  const PadFrame frame{phase, mask};
  const PadAppend what = session_.append(frame);
  if (sink_) sink_->append(frame, what);
  return mask;
}

bool PadRecordReplay::saveRecording(const psx::platform::Destination& to, std::uint64_t n) const {
  // An empty destination name or an empty session writes nothing. n = 0 encodes every frame.
  if (to.name().empty() || session_.totalFrames() == 0) return false;
  const std::vector<std::uint8_t> bytes = session_.encode(n);
  std::string error;
  if (!psx::platform::Fs::writeFile(to, bytes.data(), bytes.size(), error)) {
    ostrel::error(kPadRecordChannel, "{}", error);
    return false;
  }
  return true;
}

}  // namespace psx::input

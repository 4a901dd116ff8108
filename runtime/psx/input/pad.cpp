/*
 * Runs one Game's emulated controller each pad frame: serviceFrame polls the host through
 * pollHostInput, lays configured forced input over the player's mask, blanks both ports while
 * input is suppressed, then lets the record-and-replay service record or replace the port-1 mask
 * before edges are taken. Masks are active low, so 0xFFFF means nothing held. The injection's tap
 * clocks are advanced with this pad as poller, on each input turn and each pad frame.
 * injectButtons screens a press against the port count, a driving replay and suppression before
 * passing it on.
 */
#include "runtime/psx/input/pad.h"

#include <fmt/format.h>

#include "runtime/psx/config/settings.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/hle/hle.h"

namespace psx::input {

void Pad::init() {
  // Both masks start neutral, so the first frame's edges are measured from a released pad.
  mask_ = 0xFFFF;
  lastMask_ = 0xFFFF;
}

void Pad::setPlayerInputSuppressed(bool suppressed) {
  inputSuppressed_ = suppressed;
  if (overlay_ != nullptr) host_.setOverlayLive(overlay_, !suppressed);
}

void Pad::pollHostInput() {
  // A negative port count is clamped to zero before the unsigned cast, so it polls no ports
  // instead of a huge count.
  const HostPadPoll poll =
      host_.poll(hooks_.shown(), static_cast<unsigned>(std::max(hooks_.padPorts(), 0)));
  mask_ = poll.masks[0];
  port2Mask_ = poll.masks[1];
  port2Driven_ = poll.drivesPort2;
  // Taps count this pad's polls, and run out while the player's input is elsewhere.
  host_.injection().afterInputTurn(this);
  // While suppressed, the stick is zeroed and hot-key edges are left untaken; serviceFrame later
  // blanks the masks read here.
  if (inputSuppressed_) {
    rightStick_ = {};
    return;
  }
  rightStick_ = recordReplay_.replayDrives() ? HostPadPoll::Stick{} : poll.rightSticks[0];
  for (HotKey key : {HotKey::pause, HotKey::step, HotKey::bugReport}) {
    if (host_.takeHotEdge(key)) hooks_.hotKey(key);
  }
}

bool Pad::serviceFrame() {
  const bool shown = hooks_.shown();
  pollHostInput();
  // liveMask_ keeps the host's own mask, before forced input, suppression and replay change mask_.
  liveMask_ = mask_;
  if (!forcedLoaded_) {
    forced_ = psx::config::forced_input();
    forcedLoaded_ = true;
  }
  const std::uint32_t n = frames_;
  // A negative stop_frame never stops forced input; stop_frame 100 keeps frames 0 to 99 active.
  const bool active = forced_.stop_frame < 0 || static_cast<std::int64_t>(n) < forced_.stop_frame;
  // Before hold_start_frame, or with a hold of 0xFFFF, a configured hold falls through to the
  // pulse below.
  if (active && forced_.hold && *forced_.hold != 0xFFFF && n >= static_cast<std::uint32_t>(forced_.hold_start_frame)) {
    mask_ = *forced_.hold;
  } else if (active && (forced_.buttons || forced_.hold)) {
    // Forced buttons pulse: 8 frames pressed, 24 released; the player's input is replaced throughout.
    mask_ = (n & 0x18) == 0 ? forced_.buttons.value_or(0xFFFF) : 0xFFFF;
  }
  // Counted after n is taken, so the first serviced frame is frame 0.
  ++frames_;
  if (inputSuppressed_) {
    mask_ = 0xFFFF;
    port2Mask_ = 0xFFFF;
  }
  // Until the service reports itself configured, each frame builds a session config from the
  // settings and hands it over.
  if (!recordReplay_.configured()) {
    PadSessionConfig config;
    config.recordPath = psx::config::pad_record_path();
    config.replayPath = psx::config::pad_replay_path();
    config.resumePath = psx::config::pad_resume_path();
    config.shown = shown;
    config.hostOnly = hostOnly_;
    config.cardSource = [this] { return hooks_.cardSnapshot(); };
    config.heldFiles = [this] { return hooks_.heldFiles(); };
    recordReplay_.configure(config);
  }
  const auto phase = static_cast<std::uint64_t>(hooks_.inputPhase());
  // Recording sees the mask after forced input and suppression; a replay may return a different
  // one.
  mask_ = recordReplay_.service(phase, mask_);
  host_.injection().afterPadFrame(this);
  // A pressed edge is a bit set last frame and clear now: lastMask 0xFFFF, mask 0xBFFF gives
  // pressedEdges 0x4000 (cross).
  pressedEdges_ = lastMask_ & static_cast<std::uint16_t>(~mask_);
  releasedEdges_ = mask_ & static_cast<std::uint16_t>(~lastMask_);
  lastMask_ = mask_;
  hooks_.padFrameProbes(recordReplay_.frames() > 0 ? recordReplay_.frames() - 1 : 0);
  // With the BIOS pad stopped nothing is delivered, though edges and replay have already advanced.
  if (!hle_.biosPadShouldService()) return false;
  const PadDelivery delivery = PadDelivery::of(mask_, port2Mask_, port2Driven_);
  if (hooks_.deliverPad(delivery)) return true;
  // The title left the bytes to the BIOS: its InitPad buffers, as the console's VBlank handler fills them.
  hle_.fillPadBuffers(delivery.ports, delivery.drivesPort2);
  return false;
}

std::string Pad::injectButtons(std::uint16_t mask, InjectedPress press, std::uint32_t count, int port) {
  const int ports = hooks_.padPorts();
  if (port < 0 || port >= ports) {
    // port is zero-based; the reply names it one-based.
    return fmt::format("pad: this title reads {} controller port(s); port {} was not pressed", ports, port + 1);
  }
  // Releases pass even during a replay or suppression, so a held button can always be let go here.
  if (press != InjectedPress::up && recordReplay_.replayDrives()) {
    return "pad: a pad replay owns the guest's input; nothing was pressed";
  }
  if (press != InjectedPress::up && inputSuppressed_) {
    return "pad: this Game does not hold the player's input; nothing was pressed";
  }
  // This pad is the tap's counter, so only its polls count the tap down.
  return host_.padButtons(mask, press, count, port, this);
}

void Pad::restoreMask(std::uint16_t mask) {
  mask_ = mask;
  // lastMask_ equals mask_, so the next frame reports no edge across the restore.
  lastMask_ = mask;
  pressedEdges_ = 0;
  releasedEdges_ = 0;
}

}  // namespace psx::input

// psx::input::Pad: the emulated controller of one Game. Once per pad frame it polls
// the host input, acts on the hot keys, applies configured forced input, lets the
// record-and-replay service record or replace the mask, and hands both ports' pad
// bytes to the title for the BIOS pad buffers. Its port-1 mask is also what the
// SIO0 port answers when the guest talks to the pad itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/psx/config/diagnostics.h"
#include "runtime/psx/input/host_input.h"
#include "runtime/psx/input/pad_delivery.h"
#include "runtime/psx/input/pad_record_replay.h"

class Core;
class Hle;

namespace psx::input {

// What the pad needs of its Game beyond the machine: whether the render device
// shows a window, the hot keys' actions (debug pause and step, bug report), the
// memory card's snapshot for a recording's stamp, the per-pad-frame probes, and the
// title's answers (its port count and input phase, and the delivery of each pad frame).
class PadHooks {
 public:
  virtual ~PadHooks() = default;
  virtual bool shown() const = 0;
  virtual int padPorts() const = 0;
  // The pad replay's phase; -1 when the title reports none.
  virtual std::int64_t inputPhase() = 0;
  // Hands the frame's pad bytes to the title; false when it leaves them to the BIOS's InitPad buffers.
  virtual bool deliverPad(const PadDelivery& delivery) = 0;
  virtual void hotKey(HotKey key) = 0;
  virtual std::optional<CardSnapshot> cardSnapshot() = 0;
  virtual void padFrameProbes(std::uint32_t /*frame*/) {}
  // The files the run holds, which the recording never replaces.
  virtual std::vector<psx::platform::HeldFile> heldFiles() const { return {}; }
};

class Pad {
 public:
  Pad(Core& core, Hle& hle, HostInput& hostInput, PadHooks& hooks)
      : core_(core), hle_(hle), host_(hostInput), hooks_(hooks) {}
  ~Pad() { host_.injection().forgetCounter(this); }
  Pad(const Pad&) = delete;
  Pad& operator=(const Pad&) = delete;

  void init();
  // The Game's overlay, whose live flag follows the player's input.
  void setOverlay(InputOverlay* overlay) { overlay_ = overlay; }
  void setPlayerInputSuppressed(bool suppressed);
  void setHostOnly(bool hostOnly) { hostOnly_ = hostOnly; }

  void pollHostInput();
  // One pad frame; true when the title took the frame's pad bytes itself, false when
  // the native BIOS filled its InitPad buffers instead or the BIOS pad is stopped.
  bool serviceFrame();
  std::string injectButtons(std::uint16_t mask, InjectedPress press, std::uint32_t count, int port);
  // A restored save state's mask: no edges across the restore.
  void restoreMask(std::uint16_t mask);

  std::uint16_t mask() const { return mask_; }
  std::uint16_t lastMask() const { return lastMask_; }
  std::uint16_t pressedEdges() const { return pressedEdges_; }
  std::uint16_t releasedEdges() const { return releasedEdges_; }
  std::uint16_t liveMask() const { return liveMask_; }
  std::uint16_t port2Mask() const { return port2Mask_; }
  HostPadPoll::Stick rightStick() const { return rightStick_; }
  bool port2Driven() const { return port2Driven_; }
  std::uint32_t frames() const { return frames_; }
  bool inputSuppressed() const { return inputSuppressed_; }
  PadRecordReplay& recordReplay() { return recordReplay_; }
  const PadRecordReplay& recordReplay() const { return recordReplay_; }

 private:
  Core& core_;
  Hle& hle_;
  HostInput& host_;
  PadHooks& hooks_;
  InputOverlay* overlay_ = nullptr;
  std::uint16_t mask_ = 0xFFFF;
  std::uint16_t lastMask_ = 0xFFFF;
  std::uint16_t pressedEdges_ = 0, releasedEdges_ = 0;
  bool forcedLoaded_ = false;
  psx::config::ForcedInput forced_;
  std::uint32_t frames_ = 0;
  std::uint16_t liveMask_ = 0xFFFF;
  std::uint16_t port2Mask_ = 0xFFFF;
  HostPadPoll::Stick rightStick_;
  bool port2Driven_ = false;
  PadRecordReplay recordReplay_;
  bool hostOnly_ = false;
  bool inputSuppressed_ = false;
};

}  // namespace psx::input

// psx::input::Sio0: the serial controller port as guest code that talks to the pad
// itself sees it: one digital pad in slot 1, byte times from the port's baud
// settings, an /ACK pulse after each acknowledged byte, and interrupt line 7 when
// the guest enables the acknowledge interrupt. All times are emulated CPU ticks.
// The machine hands it to its Core as the pad port (Core::bindDevices).
#pragma once

#include <cstdint>
#include <string>

#include "runtime/psx/core/pad_port.h"
#include "runtime/psx/frame/cpu_ticks.h"

namespace psx::platform {
class BlobReader;
class BlobWriter;
}  // namespace psx::platform

namespace psx::input {

// What the port needs of its machine: the emulated clock, interrupt line 7 and
// the pad device's port-1 mask (active low).
class Sio0Machine {
 public:
  virtual ~Sio0Machine() = default;
  virtual psx::frame::CpuTicks emulatedCpuTicks() const = 0;
  virtual void raisePadInterrupt() = 0;
  virtual std::uint16_t padPort1Mask() const = 0;
};

// The port as a save state carries it, decoded and checked, with the pad's mask.
struct Sio0Saved {
  std::uint16_t padMask = 0xFFFF;
  std::uint16_t mode = 0, control = 0, baud = 0;
  std::int32_t rxByte = -1;
  std::int32_t position = -1;
  bool irqLatched = false;
  std::uint64_t rxReadyAt = 0, ackAt = 0, ackUntil = 0;
};

class Sio0 final : public psx::PadPort {
 public:
  static constexpr std::uint16_t kModeMask = 0x013F;
  static constexpr std::uint16_t kControlMask = 0x3F2F;
  static constexpr std::uint64_t kAckDelayTicks = 64;
  static constexpr std::uint64_t kAckLowTicks = 32;
  static constexpr std::uint8_t kSectionLayout = 1;

  explicit Sio0(Sio0Machine& machine) : machine_(machine) {}

  // Raises a due /ACK (and its interrupt when enabled).
  void service() override;
  std::uint8_t dataRead() override;
  void dataWrite(std::uint8_t byte) override;
  std::uint32_t status() override;
  // Stores value AND 0x3F2F; bit 6 resets the port, bit 4 acknowledges the
  // interrupt, a change of select or slot restarts the exchange.
  void ctrlWrite(std::uint16_t value) override;
  // The stored halfwords as the I/O dispatch reads and writes them.
  std::uint16_t& mode() override { return mode_; }
  std::uint16_t& ctrl() override { return control_; }
  std::uint16_t& baud() override { return baud_; }

  struct ByteTime {
    std::uint64_t byte = 0;
    std::uint64_t bit = 0;
  };
  ByteTime byteTicks() const;
  std::int32_t position() const { return position_; }
  bool irqLatched() const { return irqLatched_; }

  // The "sio" save-state payload: the port and the pad's port-1 mask, which the
  // caller hands back to the pad (Pad::restoreMask) after a load.
  void save(psx::platform::BlobWriter& out, std::uint16_t padMask) const;
  bool load(psx::platform::BlobReader& in, std::uint16_t& padMask, std::string& error);
  // The same in two steps: a decode that changes nothing, then a restore that cannot fail.
  static bool decode(psx::platform::BlobReader& in, Sio0Saved& out, std::string& error);
  void restore(const Sio0Saved& saved);

 private:
  psx::frame::CpuTicks now() const { return machine_.emulatedCpuTicks(); }
  void restartExchange();

  Sio0Machine& machine_;
  std::uint16_t mode_ = 0;
  std::uint16_t control_ = 0;
  std::uint16_t baud_ = 0;
  std::int32_t rxByte_ = -1;
  std::int32_t position_ = -1;
  bool irqLatched_ = false;
  std::uint64_t rxReadyAt_ = 0;
  std::uint64_t ackAt_ = 0;
  std::uint64_t ackUntil_ = 0;
};

}  // namespace psx::input

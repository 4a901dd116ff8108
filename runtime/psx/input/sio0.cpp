/*
 * Emulates the controller port's byte exchange with one digital pad. dataWrite answers each byte
 * sent while slot 1 is selected and transmit is enabled, stepping from the start byte through the
 * two id bytes to the two button bytes, and schedules the reply's arrival and any /ACK in emulated
 * ticks. dataRead and status call service first, so a due /ACK is raised before they report.
 * ctrlWrite resets the port or restarts the exchange, and save, decode and restore carry the port
 * state in one fixed field order.
 */
#include "runtime/psx/input/sio0.h"

#include <algorithm>

#include "ostrel/log.h"
#include "runtime/psx/platform/blob_codec.h"

namespace psx::input {
namespace {

constexpr const char* kChannel = "sio";
constexpr std::uint16_t kTxEnable = 0x0001;
constexpr std::uint16_t kSelect = 0x0002;
constexpr std::uint16_t kAcknowledge = 0x0010;
constexpr std::uint16_t kReset = 0x0040;
constexpr std::uint16_t kAckInterruptEnable = 0x1000;
constexpr std::uint16_t kSlot2 = 0x2000;

// The digital pad's answer: id low byte, then 0x5A, then the buttons.
constexpr std::uint8_t kPadIdLow = 0x41;
constexpr std::uint8_t kPadIdHigh = 0x5A;
constexpr std::uint8_t kStartByte = 0x01;
constexpr std::uint8_t kReadCommand = 0x42;
constexpr std::uint8_t kNoReply = 0xFF;

}  // namespace

// Bit time is the baud reload times the factor from mode bits 0-1 (1, 16 or 64), never under 32
// ticks, and a byte takes eight bits; e.g. baud 136 with factor 1 gives 136 ticks per bit and
// 1,088 per byte.
Sio0::ByteTime Sio0::byteTicks() const {
  const std::uint64_t reload = baud_ == 0 ? 1 : baud_;
  std::uint64_t factor = 1;
  switch (mode_ & 3) {
    case 2: factor = 16; break;
    case 3: factor = 64; break;
    default: break;
  }
  const std::uint64_t bit = std::max<std::uint64_t>(reload * factor, 32);
  return {8 * bit, bit};
}

void Sio0::service() {
  // Zero means no /ACK is pending. The low window is timed from the scheduled tick rather than
  // from now, so a late call still ends it at the same tick.
  if (ackAt_ == 0 || now() < ackAt_) return;
  ackUntil_ = ackAt_ + kAckLowTicks;
  ackAt_ = 0;
  const bool enabled = (control_ & kAckInterruptEnable) != 0;
  if (enabled) {
    irqLatched_ = true;
    machine_.raisePadInterrupt();
  }
  ostrel::debug(kChannel, "/ACK{}", enabled ? " -> JOY_STAT#9 + I_STAT#7" : " (interrupt disabled)");
}

void Sio0::dataWrite(std::uint8_t byte) {
  std::uint8_t reply = kNoReply;
  bool ack = false;
  // Any other slot or select state replies 0xFF with no /ACK, but the byte time is still
  // scheduled.
  if ((control_ & (kSlot2 | kSelect | kTxEnable)) == (kSelect | kTxEnable)) {
    const std::uint16_t buttons = machine_.padPort1Mask();
    // Position -1 waits for the start byte, and 0 continues only on the read command. Positions 1
    // and 2 answer the second id byte and the low button byte. The last step answers the high
    // button byte without an /ACK and returns to -1.
    switch (position_) {
      case -1:
        if (byte == kStartByte) {
          position_ = 0;
          ack = true;
        }
        break;
      case 0:
        reply = kPadIdLow;
        if (byte == kReadCommand) {
          ack = true;
          position_ = 1;
        } else {
          position_ = -1;
        }
        break;
      case 1:
        reply = kPadIdHigh;
        ack = true;
        position_ = 2;
        break;
      case 2:
        reply = static_cast<std::uint8_t>(buttons);
        ack = true;
        position_ = 3;
        break;
      default:
        reply = static_cast<std::uint8_t>(buttons >> 8);
        position_ = -1;
        break;
    }
  }
  const ByteTime time = byteTicks();
  const std::uint64_t at = now();
  rxByte_ = reply;
  rxReadyAt_ = at + time.byte;
  // A byte written without an /ACK cancels one still pending from the previous byte.
  ackAt_ = ack ? at + time.byte + kAckDelayTicks : 0;
  ostrel::debug(kChannel, "tx {:02X} rx {:02X} {} pos={} ctrl={:04X} byte={}t", byte, reply, ack ? "ACK" : "no-ack",
                position_, control_, time.byte);
}

std::uint8_t Sio0::dataRead() {
  service();
  // A reply can be read once, and only after its byte time. Before that, or once it has been
  // taken, the read answers 0xFF.
  if (rxByte_ < 0 || now() < rxReadyAt_) return kNoReply;
  const auto byte = static_cast<std::uint8_t>(rxByte_);
  rxByte_ = -1;
  return byte;
}

std::uint32_t Sio0::status() {
  service();
  const std::uint64_t at = now();
  std::uint32_t bits = 0;
  if (at >= rxReadyAt_) bits |= 1u << 0;
  if (rxByte_ >= 0 && at >= rxReadyAt_) bits |= 1u << 1;
  if (ackUntil_ != 0 && at < ackUntil_) bits |= 1u << 7;
  if (irqLatched_) bits |= 1u << 9;
  return bits;
}

void Sio0::restartExchange() {
  rxByte_ = -1;
  position_ = -1;
  rxReadyAt_ = 0;
  ackAt_ = 0;
  ackUntil_ = 0;
}

void Sio0::ctrlWrite(std::uint16_t value) {
  const std::uint16_t old = control_;
  control_ = value & kControlMask;
  if ((value & kReset) != 0) {
    mode_ = 0;
    control_ = 0;
    baud_ = 0;
    irqLatched_ = false;
    restartExchange();
  }
  if ((value & kAcknowledge) != 0) irqLatched_ = false;
  if (((control_ ^ old) & (kSelect | kSlot2)) != 0) restartExchange();
}

void Sio0::save(psx::platform::BlobWriter& out, std::uint16_t padMask) const {
  out.u8(kSectionLayout);
  out.u16(padMask);
  out.u16(mode_);
  out.u16(control_);
  out.u16(baud_);
  out.u32(static_cast<std::uint32_t>(rxByte_));
  out.u32(static_cast<std::uint32_t>(position_));
  out.u8(irqLatched_ ? 1 : 0);
  out.u64(rxReadyAt_);
  out.u64(ackAt_);
  out.u64(ackUntil_);
}

bool Sio0::load(psx::platform::BlobReader& in, std::uint16_t& padMask, std::string& error) {
  Sio0Saved saved;
  if (!decode(in, saved, error)) return false;
  restore(saved);
  padMask = saved.padMask;
  return true;
}

bool Sio0::decode(psx::platform::BlobReader& in, Sio0Saved& out, std::string& error) {
  if (!in.expectLayout("sio", kSectionLayout, error)) return false;
  Sio0Saved s;
  s.padMask = in.u16();
  s.mode = in.u16();
  s.control = in.u16();
  s.baud = in.u16();
  s.rxByte = static_cast<std::int32_t>(in.u32());
  s.position = static_cast<std::int32_t>(in.u32());
  const std::uint8_t latched = in.u8();
  s.rxReadyAt = in.u64();
  s.ackAt = in.u64();
  s.ackUntil = in.u64();
  if (!in.decoded("sio", error)) return false;
  // The range checks run after the whole section has been read, so a rejected section leaves out
  // untouched.
  if (s.rxByte < -1 || s.rxByte > 0xFF || s.position < -1 || s.position > 3 || latched > 1) {
    error = "sio section: the port state is out of range";
    return false;
  }
  s.irqLatched = latched != 0;
  out = s;
  return true;
}

void Sio0::restore(const Sio0Saved& s) {
  mode_ = s.mode & kModeMask;
  control_ = s.control & kControlMask;
  baud_ = s.baud;
  rxByte_ = s.rxByte;
  position_ = s.position;
  irqLatched_ = s.irqLatched;
  rxReadyAt_ = s.rxReadyAt;
  ackAt_ = s.ackAt;
  ackUntil_ = s.ackUntil;
}

}  // namespace psx::input

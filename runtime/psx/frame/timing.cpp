#include "runtime/psx/frame/timing.h"

#include "runtime/psx/cd/cd_controller.h"
#include "runtime/psx/frame/clock_port.h"

#include <algorithm>

#include <fmt/format.h>

#include "ostrel/log.h"
#include "runtime/psx/platform/blob_codec.h"
#include "runtime/psx/platform/fatal.h"

namespace psx::frame {
namespace {

u128 gcd(u128 a, u128 b) {
  while (b != 0) {
    const u128 t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// Times the count reached `level` over raw counts 0..r when it repeats every `period`.
std::uint64_t hits(std::uint64_t r, std::uint64_t level, std::uint64_t period) {
  return r >= level ? (r - level) / period + 1 : 0;
}

constexpr std::uint32_t kRc2ReachedTarget = 1u << 11;
constexpr std::uint32_t kRc2ReachedMax = 1u << 12;

}  // namespace

ClockedMachine& Timing::requireMachine(std::string_view access) const {
  if (machine_ == nullptr || !machine_->wired()) {
    psx::fatalStop("clock", ostrel::detail::message(
                                "{} needs the owning machine, but this clock has none (it was never wired to one)",
                                access));
  }
  return *machine_;
}

DisplayFieldRate Timing::displayFieldRate() const {
  return machine_ != nullptr && machine_->videoIsPal() ? kPalFieldRate : kNtscFieldRate;
}

std::uint32_t Timing::linesPerField() const {
  return displayFieldRate() == kPalFieldRate ? kPalLinesPerField : kNtscLinesPerField;
}

std::uint64_t Timing::hSyncTotal() const {
  return time_.hSyncCount(displayFieldRate().millihertz(), linesPerField());
}

std::uint64_t Timing::hSyncsSinceDisplayBoundary() const {
  return time_.hSyncsSinceBoundary(displayFieldRate().millihertz(), linesPerField());
}

FieldPosition Timing::displayField() const {
  const std::uint64_t total = hSyncTotal();
  const std::uint32_t lines = linesPerField();
  return {total / lines, static_cast<std::uint32_t>(total % lines)};
}

std::uint64_t Timing::ticksToNextField() const { return time_.ticksToNextField(displayFieldRate().millihertz()); }

std::uint32_t Timing::fieldsSinceBoundary() const {
  return time_.fieldsSinceBoundary(displayFieldRate().millihertz());
}

// --- Root counter 2 ---

bool Timing::rc2Stopped() const {
  const std::uint32_t sync = (rc2Mode_ >> 1) & 3;
  return (rc2Mode_ & 1) != 0 && (sync == 0 || sync == 3);
}

std::uint64_t Timing::rc2Raw(std::uint64_t tick) const {
  const std::uint64_t elapsed = tick > rc2Base_ ? tick - rc2Base_ : 0;
  return rc2Value_ + ((rc2Mode_ & (1u << 9)) != 0 ? elapsed >> 3 : elapsed);
}

std::uint32_t Timing::rootCounter2() const {
  if (rc2Stopped()) return rc2Value_;
  const std::uint64_t raw = rc2Raw(emulatedCpuTicks());
  // Reset at target counts up to and including the target before it wraps.
  if ((rc2Mode_ & (1u << 3)) != 0) return static_cast<std::uint32_t>(raw % (std::uint64_t{rc2Target_} + 1));
  return static_cast<std::uint32_t>(raw);
}

void Timing::foldRc2Flags() {
  const std::uint64_t now = emulatedCpuTicks();
  if (!rc2Stopped() && now > rc2FlagTick_) {
    const std::uint64_t r0 = rc2Raw(rc2FlagTick_);
    const std::uint64_t r1 = rc2Raw(now);
    const bool resetAtTarget = (rc2Mode_ & (1u << 3)) != 0;
    const std::uint64_t period = resetAtTarget ? std::uint64_t{rc2Target_} + 1 : 0x10000;
    if (hits(r1, rc2Target_, period) > hits(r0, rc2Target_, period)) rc2Flags_ |= kRc2ReachedTarget;
    // A counter that resets below 0xFFFF never reaches it.
    if (period > 0xFFFF && hits(r1, 0xFFFF, period) > hits(r0, 0xFFFF, period)) rc2Flags_ |= kRc2ReachedMax;
  }
  rc2FlagTick_ = std::max(rc2FlagTick_, now);
}

std::uint32_t Timing::rootCounter2ModeRead() {
  foldRc2Flags();
  const std::uint32_t value = rc2Mode_ | rc2Flags_;
  rc2Flags_ = 0;
  return value;
}

void Timing::rootCounter2WriteValue(std::uint16_t value) {
  foldRc2Flags();
  rc2Value_ = value;
  rc2Base_ = emulatedCpuTicks();
  rc2FlagTick_ = rc2Base_;
}

void Timing::rootCounter2WriteMode(std::uint32_t value) {
  rc2Mode_ = value & 0x3FF;
  rc2Value_ = 0;
  rc2Base_ = emulatedCpuTicks();
  rc2Flags_ = 0;
  rc2FlagTick_ = rc2Base_;
}

void Timing::rootCounter2WriteTarget(std::uint32_t value) {
  foldRc2Flags();
  rc2Target_ = static_cast<std::uint16_t>(value);
}

// --- Advancing time ---

void Timing::serviceCdc() {
  requireMachine("servicing the CD controller").serviceCd("servicing the CD controller");
}

void Timing::pollIfPending() {
  requireMachine("the interrupt poll").pollInterrupts();
}

void Timing::advanceGuestInstructionTicks(std::uint32_t ticks) {
  ClockedMachine& machine = requireMachine("advancing guest instruction time");
  instructionTicks_ += ticks;
  time_.advanceInstructions(ticks);
  machine.servicePad("advancing guest instruction time");
  serviceCdc();
}

void Timing::serviceDeviceEventsBefore(std::uint64_t endTick) {
  constexpr std::string_view kAccess = "servicing device events";
  ClockedMachine& machine = requireMachine(kAccess);
  pollIfPending();
  std::uint64_t deadline = 0;
  if (!machine.nextCdDeadline(kAccess, deadline) || deadline >= endTick) return;
  time_.advanceTo(deadline);
  for (;;) {
    const std::uint64_t before = emulatedCpuTicks();
    serviceCdc();
    pollIfPending();
    if (!machine.nextCdDeadline(kAccess, deadline) || deadline >= endTick || deadline <= before) return;
    time_.advanceTo(deadline);
  }
}

std::optional<std::uint64_t> Timing::ticksUntilDeviceEvent() const {
  std::uint64_t deadline = 0;
  constexpr std::string_view kAccess = "asking for the next device deadline";
  if (!requireMachine(kAccess).nextCdDeadline(kAccess, deadline)) return std::nullopt;
  const std::uint64_t now = emulatedCpuTicks();
  return deadline <= now ? 0 : deadline - now;
}

std::uint32_t Timing::addOwed(std::uint32_t fields, std::uint32_t parts) {
  u128 numerator = owedNumerator_ * parts + static_cast<u128>(fields) * owedDenominator_;
  u128 denominator = owedDenominator_ * parts;
  const u128 whole = numerator / denominator;
  numerator -= whole * denominator;
  if (numerator == 0) {
    denominator = 1;
  } else {
    const u128 divisor = gcd(numerator, denominator);
    numerator /= divisor;
    denominator /= divisor;
  }
  owedNumerator_ = numerator;
  owedDenominator_ = denominator;
  return static_cast<std::uint32_t>(std::min<u128>(whole, 0xFFFFFFFFu));
}

bool Timing::advanceDisplayFields(FieldCadence cadence, std::uint32_t rate) {
  if (rate == 0 || cadence.fields <= 0 || cadence.parts <= 0) return false;
  const auto fields = static_cast<std::uint32_t>(cadence.fields);
  const auto parts = static_cast<std::uint32_t>(cadence.parts);
  ClockedMachine& machine = requireMachine("advancing display fields");
  // CD events inside the span run at their own times before the boundary moves.
  if (const auto end = time_.displayWaitEndTicks(fields, parts, rate)) serviceDeviceEventsBefore(*end);
  if (!time_.advanceDisplayFields(fields, parts, rate)) return false;
  machine.fieldStarted();
  machine.servicePad("advancing display fields");
  for (std::uint32_t n = addOwed(fields, parts); n > 0; --n) machine.raiseVBlank();
  serviceCdc();
  machine.fieldRecorded();
  return true;
}

// --- Guest VSync waits ---

std::uint32_t Timing::vsyncFields(std::uint32_t minimum) const {
  return std::max(minimum, fieldsSinceBoundary() + 1);
}

std::uint32_t Timing::noteVSyncWait(std::uint32_t requested) {
  const std::uint32_t need = requested > takenFields_ ? requested - takenFields_ : 0;
  notedWaitFields_ = std::max(fieldsSinceBoundary() + 1, need);
  return notedWaitFields_;
}

std::uint32_t Timing::takeStepFields() {
  if (notedWaitFields_ != 0) {
    const std::uint32_t fields = notedWaitFields_;
    notedWaitFields_ = 0;
    takenFields_ = 0;
    return fields;
  }
  const std::uint32_t n = std::max<std::uint32_t>(1, fieldsSinceBoundary());
  takenFields_ = n > 0xFFFFFFFFu - takenFields_ ? 0xFFFFFFFFu : takenFields_ + n;
  return n;
}

std::uint32_t Timing::consumeCompletedDisplayFields(FieldCadence cadence) {
  if (cadence.fields <= 0 || cadence.parts <= 0) return 0;
  return addOwed(static_cast<std::uint32_t>(cadence.fields), static_cast<std::uint32_t>(cadence.parts));
}

// --- Snapshots ---

Timing::ClockSnapshot Timing::clockSnapshot() const {
  ClockSnapshot s;
  s.time = time_.saved();
  s.owedNumerator = owedNumerator_;
  s.owedDenominator = owedDenominator_;
  s.notedWaitFields = notedWaitFields_;
  s.takenFields = takenFields_;
  s.frameCount = frameCount_;
  s.logicFrame = logicFrame_;
  s.instructionTicks = instructionTicks_;
  s.rc2Mode = rc2Mode_;
  s.rc2Target = rc2Target_;
  s.rc2Value = rc2Value_;
  s.rc2Base = rc2Base_;
  s.rc2Flags = rc2Flags_;
  s.rc2FlagTick = rc2FlagTick_;
  s.hsyncBase = hsyncBase_;
  return s;
}

void Timing::restoreClockSnapshot(const ClockSnapshot& s) {
  time_.restoreSaved(s.time);
  owedNumerator_ = s.owedNumerator;
  owedDenominator_ = s.owedDenominator == 0 ? 1 : s.owedDenominator;
  notedWaitFields_ = s.notedWaitFields;
  takenFields_ = s.takenFields;
  frameCount_ = s.frameCount;
  logicFrame_ = s.logicFrame;
  instructionTicks_ = s.instructionTicks;
  rc2Mode_ = s.rc2Mode & 0x3FF;
  rc2Target_ = s.rc2Target;
  rc2Value_ = s.rc2Value;
  rc2Base_ = s.rc2Base;
  rc2Flags_ = s.rc2Flags;
  rc2FlagTick_ = s.rc2FlagTick;
  hsyncBase_ = s.hsyncBase;
}

namespace {

void put128(psx::platform::BlobWriter& out, u128 v) {
  out.u64(static_cast<std::uint64_t>(v));
  out.u64(static_cast<std::uint64_t>(v >> 64));
}

u128 get128(psx::platform::BlobReader& in) {
  const u128 low = in.u64();
  const u128 high = in.u64();
  return low | high << 64;
}

}  // namespace

void writeClockSnapshot(psx::platform::BlobWriter& out, const Timing::ClockSnapshot& s) {
  out.u8(Timing::kSnapshotLayout);
  put128(out, s.time.now);
  put128(out, s.time.boundary);
  put128(out, s.time.anchor);
  out.u32(s.time.anchorFields);
  out.u32(s.time.anchorParts);
  out.u32(s.time.partsDone);
  put128(out, s.owedNumerator);
  put128(out, s.owedDenominator);
  out.u32(s.notedWaitFields);
  out.u32(s.takenFields);
  out.u32(s.frameCount);
  out.u32(s.logicFrame);
  out.u64(s.instructionTicks);
  out.u32(s.rc2Mode);
  out.u16(s.rc2Target);
  out.u16(s.rc2Value);
  out.u64(s.rc2Base);
  out.u32(s.rc2Flags);
  out.u64(s.rc2FlagTick);
  out.u64(s.hsyncBase);
}

bool readClockSnapshot(psx::platform::BlobReader& in, Timing::ClockSnapshot& s, std::string& error) {
  if (!in.expectLayout("clock", Timing::kSnapshotLayout, error)) return false;
  Timing::ClockSnapshot r;
  r.time.now = get128(in);
  r.time.boundary = get128(in);
  r.time.anchor = get128(in);
  r.time.anchorFields = in.u32();
  r.time.anchorParts = in.u32();
  r.time.partsDone = in.u32();
  r.owedNumerator = get128(in);
  r.owedDenominator = get128(in);
  r.notedWaitFields = in.u32();
  r.takenFields = in.u32();
  r.frameCount = in.u32();
  r.logicFrame = in.u32();
  r.instructionTicks = in.u64();
  r.rc2Mode = in.u32();
  r.rc2Target = in.u16();
  r.rc2Value = in.u16();
  r.rc2Base = in.u64();
  r.rc2Flags = in.u32();
  r.rc2FlagTick = in.u64();
  r.hsyncBase = in.u64();
  if (!in.decoded("clock", error)) return false;
  if (r.owedDenominator == 0 || r.owedNumerator >= r.owedDenominator) {
    error = "the clock section's owed field fraction is not a proper fraction";
    return false;
  }
  if (r.time.partsDone != 0 && r.time.partsDone >= r.time.anchorParts) {
    error = fmt::format("the clock section has {} parts of its frame done, at or over the frame's {} parts",
                        r.time.partsDone, r.time.anchorParts);
    return false;
  }
  s = r;
  return true;
}

void Timing::bindCdcClock(psx::cd::CdController& controller) {
  controller.bindTickSource(this, [](void* context) -> std::uint64_t {
    return static_cast<const Timing*>(context)->emulatedCpuTicks();
  });
}

std::uint32_t rootCounterRead(Timing& clock, std::uint32_t counter, std::uint32_t reg) {
  if (counter == 1) return clock.hSyncCounter() & 0xFFFF;
  switch (reg) {
    case 0: return clock.rootCounter2() & 0xFFFF;
    case 1: return clock.rootCounter2ModeRead();
    default: return clock.rootCounter2Target();
  }
}

void rootCounterWrite(Timing& clock, std::uint32_t counter, std::uint32_t reg, std::uint32_t value) {
  if (counter == 1) {
    clock.hSyncCounterWrite(static_cast<std::uint16_t>(value));
    return;
  }
  switch (reg) {
    case 0: clock.rootCounter2WriteValue(static_cast<std::uint16_t>(value)); break;
    case 1: clock.rootCounter2WriteMode(value); break;
    default: clock.rootCounter2WriteTarget(value); break;
  }
}

std::uint64_t cpuTicksOf(const Timing& clock) { return clock.emulatedCpuTicks(); }
std::uint64_t displayFieldOf(const Timing& clock) { return clock.displayField().field; }

}  // namespace psx::frame

/*
 * Ties one machine's emulated time to its root counters, CD controller, pad and VBlank interrupts.
 * Time moves in two ways: guest instruction ticks, or whole display fields in a given cadence.
 * After each move, the counters are serviced once their deadline has passed, then the pad, CD and
 * interrupt poll run through the wired ClockedMachine. Whole VBlanks come from a reduced fraction
 * of owed fields. Snapshots save and restore all of this, including an older section layout that
 * kept only counter 2 and counter 1's line base.
 */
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

// Euclid's algorithm; gcd(a, 0) is a. addOwed uses it to keep the owed fraction reduced so its
// u128 terms do not keep growing.
u128 gcd(u128 a, u128 b) {
  while (b != 0) {
    const u128 t = a % b;
    a = b;
    b = t;
  }
  return a;
}

}  // namespace

// Every device-servicing path passes through here, so an unwired clock reaches fatalStop with a
// message naming the access that needed the machine.
ClockedMachine& Timing::requireMachine(std::string_view access) const {
  if (machine_ == nullptr || !machine_->wired()) {
    psx::fatalStop("clock", ostrel::detail::message(
                                "{} needs the owning machine, but this clock has none (it was never wired to one)",
                                access));
  }
  return *machine_;
}

// With no machine, or one not reporting PAL video, the NTSC rate is used.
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

// --- Root counters ---

CounterClock Timing::counterClock() const {
  CounterClock c;
  c.nowQ32 = time_.nowQ32();
  c.rateMillihertz = displayFieldRate().millihertz();
  c.linesPerField = linesPerField();
  // The lines outside vertical blank follow the field length: 288 for PAL's 314 lines, 240
  // otherwise.
  c.visibleLines = c.linesPerField == kPalLinesPerField ? 288 : 240;
  // The machine is asked for the dot divider only when counter 0 counts dots and the machine is
  // wired; otherwise the default of 8 stays.
  if (counters_.countsDots() && machine_ != nullptr && machine_->wired()) c.dotDivider = machine_->dotClockDivider();
  return c;
}

void Timing::raiseCounters(std::uint32_t raised) {
  // The early return keeps counter reads and writes that raise nothing from requiring a wired
  // machine.
  if (raised == 0) return;
  ClockedMachine& machine = requireMachine("a root counter interrupt");
  for (std::uint32_t n = 0; n < 3; ++n) {
    if ((raised & (1u << n)) != 0) machine.raiseCounterInterrupt(n);
  }
}

// A read can fold elapsed time into the flags and so raise interrupts; those are passed to the
// machine before the value is returned.
std::uint32_t Timing::counterRead(std::uint32_t counter, std::uint32_t reg) {
  std::uint32_t raised = 0;
  const std::uint32_t value = counters_.read(counter, reg, counterClock(), raised);
  raiseCounters(raised);
  return value;
}

void Timing::counterWrite(std::uint32_t counter, std::uint32_t reg, std::uint32_t value) {
  std::uint32_t raised = 0;
  counters_.write(counter, reg, value, counterClock(), raised);
  raiseCounters(raised);
}

void Timing::serviceCounters() { raiseCounters(counters_.service(counterClock())); }

// --- Advancing time ---

void Timing::serviceCdc() {
  requireMachine("servicing the CD controller").serviceCd("servicing the CD controller");
}

void Timing::pollIfPending() {
  requireMachine("the interrupt poll").pollInterrupts();
}

void Timing::advanceGuestInstructionTicks(std::uint32_t ticks) {
  ClockedMachine& machine = requireMachine("advancing guest instruction time");
  // instructionTicks_ counts only instruction time, while time_ also moves through display fields.
  instructionTicks_ += ticks;
  time_.advanceInstructions(ticks);
  // Counters are serviced only once the planned deadline is reached, so most instruction steps
  // skip the fold.
  if (emulatedCpuTicks() >= counters_.deadline()) serviceCounters();
  machine.servicePad("advancing guest instruction time");
  serviceCdc();
}

void Timing::serviceDeviceEventsBefore(std::uint64_t endTick) {
  constexpr std::string_view kAccess = "servicing device events";
  ClockedMachine& machine = requireMachine(kAccess);
  pollIfPending();
  // CD deadlines and counter interrupts inside the span, each at its own time.
  for (bool first = true;; first = false) {
    const std::uint64_t before = emulatedCpuTicks();
    std::uint64_t cd = 0;
    const bool cdDue = machine.nextCdDeadline(kAccess, cd) && cd < endTick && (first || cd > before);
    const std::uint64_t counter = counters_.deadline();
    const bool counterDue = counter < endTick;
    if (!cdDue && !counterDue) return;
    time_.advanceTo(cdDue && counterDue ? std::min(cd, counter) : cdDue ? cd : counter);
    if (emulatedCpuTicks() >= counters_.deadline()) serviceCounters();
    serviceCdc();
    pollIfPending();
  }
}

std::optional<std::uint64_t> Timing::ticksUntilDeviceEvent() const {
  std::uint64_t deadline = 0;
  constexpr std::string_view kAccess = "asking for the next device deadline";
  // A missing CD deadline is treated as none. The answer is the nearer of CD and counter, 0 if it
  // is already due, and empty if neither exists.
  if (!requireMachine(kAccess).nextCdDeadline(kAccess, deadline)) deadline = RootCounters::kNoDeadline;
  deadline = std::min(deadline, counters_.deadline());
  if (deadline == RootCounters::kNoDeadline) return std::nullopt;
  const std::uint64_t now = emulatedCpuTicks();
  return deadline <= now ? 0 : deadline - now;
}

// Adds fields/parts to the owed fraction, returns the whole fields, and keeps the remainder proper
// and reduced. Starting from 0/1 with cadence 1/2, the first call gives 1/2 and returns 0. The
// second call computes 4/4, returns 1 and resets the fraction to 0/1.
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
  // The whole count is clamped to the uint32 range.
  return static_cast<std::uint32_t>(std::min<u128>(whole, 0xFFFFFFFFu));
}

bool Timing::advanceDisplayFields(FieldCadence cadence, std::uint32_t rate) {
  // A zero rate or a non-positive cadence moves nothing.
  if (rate == 0 || cadence.fields <= 0 || cadence.parts <= 0) return false;
  const auto fields = static_cast<std::uint32_t>(cadence.fields);
  const auto parts = static_cast<std::uint32_t>(cadence.parts);
  ClockedMachine& machine = requireMachine("advancing display fields");
  // CD events inside the span run at their own times before the boundary moves.
  if (const auto end = time_.displayWaitEndTicks(fields, parts, rate)) serviceDeviceEventsBefore(*end);
  if (!time_.advanceDisplayFields(fields, parts, rate)) return false;
  if (emulatedCpuTicks() >= counters_.deadline()) serviceCounters();
  // Order matters: fieldStarted, the pad, one VBlank per whole owed field, the CD, then
  // fieldRecorded.
  machine.fieldStarted();
  machine.servicePad("advancing display fields");
  for (std::uint32_t n = addOwed(fields, parts); n > 0; --n) machine.raiseVBlank();
  serviceCdc();
  machine.fieldRecorded();
  return true;
}

// --- Guest VSync waits ---

std::uint32_t Timing::vsyncFields(std::uint32_t minimum) const {
  // Always at least one field past those already elapsed since the boundary.
  return std::max(minimum, fieldsSinceBoundary() + 1);
}

std::uint32_t Timing::noteVSyncWait(std::uint32_t requested) {
  // Fields taken since the last noted wait count toward the request. With requested 3 and taken 1,
  // need is 2, and the result is at least one past the elapsed fields.
  const std::uint32_t need = requested > takenFields_ ? requested - takenFields_ : 0;
  notedWaitFields_ = std::max(fieldsSinceBoundary() + 1, need);
  return notedWaitFields_;
}

std::uint32_t Timing::takeStepFields() {
  // A noted wait is handed out once, and both it and the taken count reset.
  if (notedWaitFields_ != 0) {
    const std::uint32_t fields = notedWaitFields_;
    notedWaitFields_ = 0;
    takenFields_ = 0;
    return fields;
  }
  const std::uint32_t n = std::max<std::uint32_t>(1, fieldsSinceBoundary());
  // Without a noted wait, at least one field is taken, and the running total saturates at
  // 0xFFFFFFFF.
  takenFields_ = n > 0xFFFFFFFFu - takenFields_ ? 0xFFFFFFFFu : takenFields_ + n;
  return n;
}

std::uint32_t Timing::consumeCompletedDisplayFields(FieldCadence cadence) {
  if (cadence.fields <= 0 || cadence.parts <= 0) return 0;
  // Shares the owed fraction with advanceDisplayFields, so fields consumed here are not raised
  // again as VBlanks.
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
  // The fields a reader from before all three counters were kept understands.
  const RootCounters::Counter& c2 = counters_.counters()[2];
  // These fields mirror counter 2 for older readers; the base and fold ticks drop their Q32
  // fraction.
  s.rc2Mode = c2.mode & 0x3FF;
  s.rc2Target = c2.target;
  s.rc2Value = c2.start;
  s.rc2Base = static_cast<std::uint64_t>(c2.baseQ32 >> 32);
  s.rc2Flags = c2.mode & (RootCounters::kReachedTarget | RootCounters::kReachedMax);
  s.rc2FlagTick = static_cast<std::uint64_t>(c2.foldQ32 >> 32);
  const RootCounters::Counter& c1 = counters_.counters()[1];
  // The line count at counter 1's base, minus its start value, is the line at which counter 1
  // would read zero.
  s.hsyncBase = time_.hSyncCountAt(c1.baseQ32, displayFieldRate().millihertz(), linesPerField()) - c1.start;
  s.countersSaved = true;
  s.counters = counters_.counters();
  return s;
}

void Timing::restoreClockSnapshot(const ClockSnapshot& s) {
  time_.restoreSaved(s.time);
  owedNumerator_ = s.owedNumerator;
  // A zero denominator becomes 1, so addOwed never divides by zero.
  owedDenominator_ = s.owedDenominator == 0 ? 1 : s.owedDenominator;
  notedWaitFields_ = s.notedWaitFields;
  takenFields_ = s.takenFields;
  frameCount_ = s.frameCount;
  logicFrame_ = s.logicFrame;
  instructionTicks_ = s.instructionTicks;
  if (s.countersSaved) {
    counters_.restore(s.counters, counterClock());
    return;
  }
  // An older section: counter 2 and counter 1's line count, the rest as at power-on.
  std::array<RootCounters::Counter, 3> counters = RootCounters().counters();
  RootCounters::Counter& c2 = counters[2];
  c2.mode = (s.rc2Mode & 0x3FF) | RootCounters::kIrqIdle |
            (s.rc2Flags & (RootCounters::kReachedTarget | RootCounters::kReachedMax));
  c2.target = s.rc2Target;
  c2.start = s.rc2Value;
  c2.baseQ32 = static_cast<u128>(s.rc2Base) << 32;
  c2.foldQ32 = static_cast<u128>(s.rc2FlagTick) << 32;
  // Counter 1 counted lines from the start of line hsyncBase.
  const u128 d = static_cast<u128>(displayFieldRate().millihertz()) * linesPerField();
  // Turns line hsyncBase back into a Q32 time, rounding up so the base falls at or after that
  // line's start.
  counters[1].baseQ32 = (static_cast<u128>(s.hsyncBase) * kSecondQ32Millihertz + d - 1) / d;
  // Folding from now means the restore replays no flags or interrupts for earlier time.
  counters[1].foldQ32 = time_.nowQ32();
  counters_.restore(counters, counterClock());
}

namespace {

void put128(psx::platform::BlobWriter& out, u128 v) {
  // Low 64 bits first, then high; get128 reads them in the same order.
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
  // The field order here must match readClockSnapshot exactly, field for field.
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
  // Appended: readers from before skip trailing bytes.
  for (const RootCounters::Counter& c : s.counters) {
    out.u32(c.mode);
    out.u16(c.target);
    out.u16(c.start);
    put128(out, c.baseQ32);
    put128(out, c.foldQ32);
    out.u8(c.fired ? 1 : 0);
  }
}

bool readClockSnapshot(psx::platform::BlobReader& in, Timing::ClockSnapshot& s, std::string& error) {
  if (!in.expectLayout("clock", Timing::kSnapshotLayout, error)) return false;
  // Decodes into a local copy, so the caller's snapshot is left as it was on any failure.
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
  // All three counters are read only when bytes remain after hsyncBase; a section without them
  // keeps the older restore path.
  if (in.ok() && in.remaining() > 0) {
    r.countersSaved = true;
    for (RootCounters::Counter& c : r.counters) {
      c.mode = in.u32();
      c.target = in.u16();
      c.start = in.u16();
      c.baseQ32 = get128(in);
      c.foldQ32 = get128(in);
      c.fired = in.u8() != 0;
    }
  }
  if (!in.decoded("clock", error)) return false;
  // The owed fraction must be proper, as addOwed leaves it.
  if (r.owedDenominator == 0 || r.owedNumerator >= r.owedDenominator) {
    error = "the clock section's owed field fraction is not a proper fraction";
    return false;
  }
  for (std::size_t n = 0; r.countersSaved && n < r.counters.size(); ++n) {
    const RootCounters::Counter& c = r.counters[n];
    // A mode must fit bits 0 through 12, and no base or fold time may lie past the clock's current
    // time.
    if (c.mode > 0x1FFF || c.baseQ32 > r.time.now || c.foldQ32 > r.time.now) {
      error = fmt::format("the clock section's root counter {} has mode 0x{:X} or a base past the clock's time", n,
                          c.mode);
      return false;
    }
  }
  // partsDone is either 0 or below the frame's anchorParts.
  if (r.time.partsDone != 0 && r.time.partsDone >= r.time.anchorParts) {
    error = fmt::format("the clock section has {} parts of its frame done, at or over the frame's {} parts",
                        r.time.partsDone, r.time.anchorParts);
    return false;
  }
  s = r;
  return true;
}

void Timing::bindCdcClock(psx::cd::CdController& controller) {
  // The context pointer is this Timing, cast back inside the capture-free lambda to read the
  // current tick.
  controller.bindTickSource(this, [](void* context) -> std::uint64_t {
    return static_cast<const Timing*>(context)->emulatedCpuTicks();
  });
}

// Plain function forms of the counter accessors and clock reads, for callers outside the class.
std::uint32_t rootCounterRead(Timing& clock, std::uint32_t counter, std::uint32_t reg) {
  return clock.counterRead(counter, reg);
}

void rootCounterWrite(Timing& clock, std::uint32_t counter, std::uint32_t reg, std::uint32_t value) {
  clock.counterWrite(counter, reg, value);
}

std::uint64_t cpuTicksOf(const Timing& clock) { return clock.emulatedCpuTicks(); }
std::uint64_t displayFieldOf(const Timing& clock) { return clock.displayField().field; }

}  // namespace psx::frame

/*
 * Emulates the CD-ROM controller behind four byte ports: guest accesses go through read and write,
 * which feed a parameter FIFO, a ring of pending responses and a sector data FIFO. Commands run in
 * timed phases (parameter transfer, execution with a first response, then an optional second
 * response), advanced by service against the bound tick source. Continuous reads arm one sector
 * event at a time, each deadline chained from the previous one, and raise a data-ready response
 * per data sector, while XA audio sectors go to the bound audio sink. Native reads post owed
 * data-ready completions, which OwedCompletionHold can hold back. nextDeadlineTicks tells the
 * machine when service next has work.
 */
#include "runtime/psx/cd/cd_controller.h"

#include <algorithm>
#include <cstring>

#include "ostrel/log.h"
#include "runtime/psx/cd/cd_protocol.h"
#include "runtime/psx/cd/disc.h"

namespace psx::cd {

namespace {

// Log channels: command traffic here, and sector-event pacing on the second.
ostrel::Channel kCdc("cdc");
ostrel::Channel kCdcPace("cdcpace");


// The start phase is kept distinct from the parameter phase so that the first step only pops a
// parameter and stores nothing. stepCommand ends a command whose phase matches none of these
// values.
constexpr std::uint8_t kPhaseStart = 255;
constexpr std::uint8_t kPhaseParameters = 0;
constexpr std::uint8_t kPhaseExecute = 1;
constexpr std::uint8_t kPhaseSecond = 2;

// Delays in CPU ticks at kTicksPerSecond. The Motor On delay is a tenth of a second and the
// spinning Stop delay is about a millisecond.
constexpr std::uint64_t kMotorOnDelay = 3'386'880;
constexpr std::uint64_t kShortDelay = 5'000;
constexpr std::uint64_t kStopSpinningDelay = 33'868;
constexpr std::uint64_t kInitDelay = 4'100'000;
constexpr std::uint64_t kReadTocExtra = 30'000'000;
constexpr std::uint64_t kTicksPerSecond = 33'868'800;

// A licensed Mode 2 disc: status, flags, disc type, ATIP, then the region string.
constexpr std::array<std::uint8_t, 7> kIdRecordTail = {0x00, 0x20, 0x00, 'S', 'C', 'E', 'A'};

// Inclusive bounds on a command's parameter count, checked in executeCommand. The table has 0x1F
// entries, so any command from 0x1F up is refused as unknown.
struct ParameterRange {
  std::uint8_t least;
  std::uint8_t most;
};

// Parameter counts by command; {255, 0} marks a command the drive refuses.
constexpr std::array<ParameterRange, 0x1F> kParameterRanges = {{
    {255, 0}, {0, 0}, {3, 3}, {0, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0},  // 0x00-0x07
    {0, 0},   {0, 0}, {0, 0}, {0, 0}, {0, 0}, {2, 2}, {1, 1}, {0, 0},  // 0x08-0x0F
    {0, 0},   {0, 0}, {1, 1}, {0, 0}, {1, 1}, {0, 0}, {0, 0}, {255, 0},  // 0x10-0x17
    {255, 0}, {1, 1}, {0, 0}, {0, 0}, {0, 0}, {2, 2}, {0, 0},          // 0x18-0x1E
}};

// Both operands are widened to signed 64 bits so the difference cannot wrap. For example, a=5 and
// b=10 gives 5, not a value near 2^32.
std::uint64_t absDifference(std::uint32_t a, std::uint32_t b) {
  const std::int64_t d = std::int64_t(a) - std::int64_t(b);
  return std::uint64_t(d < 0 ? -d : d);
}

}  // namespace

// disc_ is still null here, so reset's rebinding leaves both sector readers empty.
CdController::CdController() { reset(); }

// Because reset ends by calling bindDisc(disc_), any readers installed with setSectorReaders are
// replaced by readers over the bound disc, or cleared when no disc is bound. holdWhileUntaken_
// survives the reset, but owedHeld_ does not.
void CdController::reset() {
  st_ = CdcState{};
  st_.interruptEnable = 0x1F;
  st_.status = kStatusMotor;
  owedHeld_ = false;
  bindDisc(disc_);
}

// Without a tick source, now() answers 0, sector events never arm, and postDataReadyAfterRead
// queues its response at once.
void CdController::bindTickSource(void* context, TickFunction function) {
  tickContext_ = context;
  tickFunction_ = function;
}

// The lambdas capture the raw Disc pointer, so the disc must outlive the binding or be rebound
// first.
void CdController::bindDisc(Disc* disc) {
  disc_ = disc;
  if (disc == nullptr) {
    rawReader_ = nullptr;
    qReader_ = nullptr;
    return;
  }
  rawReader_ = [disc](std::uint32_t lba, std::uint8_t* out, std::size_t length) {
    return disc->readRaw(lba, out, length);
  };
  qReader_ = [disc](std::uint32_t lba, std::uint8_t* out) { return disc->subqPosition(lba, out); };
}

void CdController::setSectorReaders(RawSectorReader raw, QPositionReader qPosition) {
  rawReader_ = std::move(raw);
  qReader_ = std::move(qPosition);
}

// ---- Registers ----

std::uint8_t CdController::read(std::uint32_t port) {
  // Only the low two bits select the register, so the four ports repeat across any wider address.
  switch (port & 3) {
    case 0: {
      // Status bits: 0x08 means the parameter FIFO is empty, 0x10 means it has room, 0x20 means
      // response bytes remain, 0x40 means requested data is unread, and 0x80 means a command is
      // busy before its second-response phase.
      std::uint8_t v = std::uint8_t(st_.index & 3);
      if (st_.parameterFifoCount == 0) v |= 0x08;
      if (st_.parameterFifoCount < CdcState::kParameterBytes) v |= 0x10;
      if (!queueEmpty() && st_.responseIndex < st_.responses[st_.head].length) v |= 0x20;
      if (st_.dataRequest && st_.dataReadPosition < st_.dataSize) v |= 0x40;
      if (st_.commandPending && st_.phase != kPhaseSecond) v |= 0x80;
      return v;
    }
    case 1: {
      const CdcResponseEntry& e = resultsEntry();
      // Reading past the end of a response yields zeros and does not advance the index.
      if (st_.responseIndex >= e.length) return 0;
      return e.bytes[st_.responseIndex++];
    }
    case 2: {
      if (!st_.dataRequest || st_.dataReadPosition >= st_.dataSize) return 0;
      const std::uint8_t v = st_.dataFifo[st_.dataReadPosition++];
      // Taking the last byte ends the sector and drops the data request, the same as a DMA
      // transfer that drains the FIFO.
      if (st_.dataReadPosition >= st_.dataSize) sectorConsumed();
      return v;
    }
    default:
      // With index 0 or 2 the port shows the interrupt enable; otherwise it shows the current
      // response type. In both cases the three top bits read as set.
      if (st_.index == 0 || st_.index == 2) return std::uint8_t(st_.interruptEnable | 0xE0);
      return std::uint8_t(0xE0 | std::uint8_t(currentIrqType()));
  }
}

void CdController::write(std::uint32_t port, std::uint8_t value) {
  port &= 3;
  if (port == 0) {
    st_.index = value & 3u;
    return;
  }
  if (port == 1) {
    // Writes to port 1 under indices 1 to 3 are ignored.
    if (st_.index != 0) return;
    // The drive keeps seeking or spinning up while the guest polls its status: a
    // Getstat then answers at once and leaves the pending second response in place.
    if (value == kCmdGetstat && st_.commandPending && st_.phase == kPhaseSecond && st_.parameterFifoCount == 0) {
      queueStatus(CdcResponse::acknowledge, st_.status);
      return;
    }
    // Any other write to port 1 starts a new command and replaces whatever command was pending.
    startCommand(value);
    return;
  }
  if (port == 2) {
    if (st_.index == 0) {
      // Once the FIFO holds 16 bytes, further parameter bytes are dropped.
      if (st_.parameterFifoCount < CdcState::kParameterBytes) st_.parameterFifo[st_.parameterFifoCount++] = value;
    } else if (st_.index == 1) {
      const std::uint8_t old = st_.interruptEnable;
      st_.interruptEnable = value;
      if (!queueEmpty()) {
        const std::uint8_t type = std::uint8_t(st_.responses[st_.head].type) & 0x1F;
        // An edge is raised only when the new enable unmasks a current response that the old
        // enable masked.
        if ((type & old) == 0 && (type & value) != 0) st_.interruptEdge = true;
      }
    }
    return;
  }
  if (st_.index == 0) {
    writeRequestRegister(value);
  } else if (st_.index == 1) {
    // Any of the low three bits acknowledges exactly one response, whatever value they hold; bit
    // 0x40 empties the parameter FIFO.
    if ((value & 0x07) != 0 && !queueEmpty()) acknowledge();
    if (value & 0x40) st_.parameterFifoCount = 0;
  }
}

// ---- Response queue ----

CdcResponse CdController::currentIrqType() const {
  return queueEmpty() ? CdcResponse::none : st_.responses[st_.head].type;
}

bool CdController::irqLine() const {
  // This is the level of the interrupt line: a current response whose type is enabled. It is
  // separate from the one-shot edge.
  return !queueEmpty() && (std::uint8_t(currentIrqType()) & st_.interruptEnable & 0x1F) != 0;
}

// When the queue is empty, the slot just before head is the most recently acknowledged response.
// acknowledge does not reset responseIndex, so port reads continue through that response's unread
// bytes.
const CdcResponseEntry& CdController::resultsEntry() const {
  if (!queueEmpty()) return st_.responses[st_.head];
  return st_.responses[(st_.head + CdcState::kResponseSlots - 1) % CdcState::kResponseSlots];
}

// Drains every remaining byte, including any beyond the buffer, so later port 1 reads find
// nothing. Answers the number of bytes written, capped at length.
int CdController::takeCurrentResponse(std::uint8_t* buffer, int length) {
  if (queueEmpty()) return 0;
  const CdcResponseEntry& e = st_.responses[st_.head];
  int n = 0;
  while (st_.responseIndex < e.length) {
    const std::uint8_t b = e.bytes[st_.responseIndex++];
    if (n < length) buffer[n] = b;
    ++n;
  }
  return std::min(n, length);
}

void CdController::raise(CdcResponse type, const std::uint8_t* bytes, int length) {
  // The ring holds at most seven entries, because head equal to tail means empty; a response
  // raised while it is full is dropped silently.
  if (queuedResponses() >= CdcState::kResponseSlots - 1) return;
  CdcResponseEntry& e = st_.responses[st_.tail];
  e.type = type;
  e.length = std::clamp(length, 0, CdcResponseEntry::kMaxBytes);
  e.bytes.fill(0);
  if (e.length > 0) std::memcpy(e.bytes.data(), bytes, std::size_t(e.length));
  const bool wasEmpty = queueEmpty();
  st_.tail = (st_.tail + 1) % CdcState::kResponseSlots;
  // Only a response that lands in an empty queue becomes current at once. Later ones wait for
  // acknowledge to reach them.
  if (wasEmpty) makeCurrent();
}

void CdController::makeCurrent() {
  st_.responseIndex = 0;
  // service compares this counter before and after to tell whether a response became current.
  st_.responseCounter += 1;
  if ((std::uint8_t(st_.responses[st_.head].type) & st_.interruptEnable & 0x1F) != 0) st_.interruptEdge = true;
}

void CdController::acknowledge() {
  st_.head = (st_.head + 1) % CdcState::kResponseSlots;
  if (!queueEmpty()) makeCurrent();
}

CdcResponse CdController::acknowledgeCurrent(std::uint8_t* buffer, int length) {
  // The buffer is zeroed first, so bytes beyond the response's length read as zero.
  if (length > 0) std::memset(buffer, 0, std::size_t(length));
  if (queueEmpty()) return CdcResponse::none;
  const CdcResponse type = currentIrqType();
  takeCurrentResponse(buffer, length);
  // The edge is cleared before the acknowledging write, so an edge raised by the next response as
  // it becomes current survives.
  st_.interruptEdge = false;
  const std::uint32_t saved = st_.index;
  // The acknowledge goes through the guest's own register path. Every response type has a nonzero
  // low three bits, so the write always acknowledges.
  write(0, 1);
  write(3, std::uint8_t(type));
  st_.index = saved;
  return type;
}

void CdController::queueStatus(CdcResponse type, std::uint8_t statusByte) { raise(type, &statusByte, 1); }

void CdController::queueError(std::uint8_t reason) {
  // Error responses carry the status with its error bit set, followed by the reason byte.
  const std::uint8_t bytes[2] = {std::uint8_t(st_.status | kStatusError), reason};
  raise(CdcResponse::error, bytes, 2);
}

// ---- Command engine ----

bool CdController::startCommand(std::uint8_t command) {
  // The parameter FIFO is kept and its bytes are consumed by the phase steps; only the count of
  // parameters taken is reset. Always answers true.
  st_.command = command;
  st_.phase = kPhaseStart;
  st_.parameterCount = 0;
  st_.commandPending = true;
  st_.commandDeadline = now() + kCommandDelay;
  return true;
}

void CdController::issueCommand(std::uint8_t command) {
  retirePendingCommand(false);
  // Index 0 is forced so that later guest writes address the command bank.
  st_.index = 0;
  startCommand(command);
}

void CdController::retirePendingCommand(bool includeSecondResponse) {
  // Each step moves the deadline to now, so the phase delays added inside stepCommand count from
  // the current tick. The cap of 64 steps bounds the loop; 16 parameters plus execution and
  // completion fit within it.
  for (int step = 0; step < 64 && st_.commandPending; ++step) {
    if (st_.phase == kPhaseSecond && !includeSecondResponse) break;
    st_.commandDeadline = now();
    stepCommand(true);
  }
}

void CdController::stepCommand(bool force) {
  switch (st_.phase) {
    case kPhaseStart:
    case kPhaseParameters:
      // Each parameter step stores the byte popped by the previous step. For two parameters: start
      // pops p0; the next step stores p0 and pops p1; the third stores p1 and moves to execute.
      // The execute deadline is then 12,315 + 1,815 + 1,815 + 8,500 ticks after the start.
      if (st_.phase == kPhaseParameters && st_.parameterCount < CdcState::kParameterBytes) {
        st_.parameters[st_.parameterCount++] = st_.currentParameter;
      }
      if (st_.parameterFifoCount == 0) {
        st_.phase = kPhaseExecute;
        st_.commandDeadline += kExecuteDelay;
      } else {
        st_.currentParameter = st_.parameterFifo[0];
        std::memmove(st_.parameterFifo.data(), st_.parameterFifo.data() + 1, std::size_t(st_.parameterFifoCount - 1));
        st_.parameterFifoCount -= 1;
        st_.phase = kPhaseParameters;
        st_.commandDeadline += kParameterDelay;
      }
      return;
    case kPhaseExecute: {
      const std::uint64_t delay = executeCommand();
      if (!st_.commandPending) return;  // replaced while executing
      if (delay == 0) {
        st_.commandPending = false;
        st_.commandDeadline = 0;
      } else {
        st_.phase = kPhaseSecond;
        st_.commandDeadline += delay;
      }
      return;
    }
    case kPhaseSecond:
      // Unless forced, the second response waits until the guest has acknowledged every queued
      // response.
      if (!force && !queueEmpty()) return;
      completeCommand();
      return;
    default:
      st_.commandPending = false;
      st_.commandDeadline = 0;
      return;
  }
}

std::uint64_t CdController::executeCommand() {
  const std::uint8_t cmd = st_.command;
  const std::uint8_t* p = st_.parameters.data();
  ostrel::debug(kCdc, "cmd 0x{:02X} args={} [{:02X} {:02X} {:02X}]", cmd, st_.parameterCount, p[0], p[1], p[2]);

  const bool known = cmd < kParameterRanges.size() && kParameterRanges[cmd].least != 255;
  // A wrong parameter count, or an unknown or refused command, answers error 0x20 with no second
  // response.
  if (!known || st_.parameterCount < kParameterRanges[cmd].least || st_.parameterCount > kParameterRanges[cmd].most) {
    queueError(0x20);
    return 0;
  }

  // First responses report the status as it was before the command changed it.
  const std::uint8_t before = st_.status;
  switch (cmd) {
    case kCmdGetstat:
      queueStatus(CdcResponse::acknowledge, before);
      return 0;
    case kCmdSetloc: {
      // Converts BCD minutes, seconds and frames to an LBA, less the 150-sector two-second pregap.
      // For example, 00:02:00 gives (2×75) − 150 = 0, and 00:02:10 gives 10.
      const std::int64_t lba = std::int64_t((fromBcd(p[0]) * 60 + fromBcd(p[1])) * 75 + fromBcd(p[2])) - 150;
      st_.target = std::uint32_t(lba);
      queueStatus(CdcResponse::acknowledge, before);
      return 0;
    }
    case kCmdPlay:
      st_.headerValid = false;
      queueStatus(CdcResponse::acknowledge, before);
      return 0;
    case kCmdReadN:
    case kCmdReadS:
      queueStatus(CdcResponse::acknowledge, before);
      // The read starts at the Setloc target and finishes the command at once; sectors then arrive
      // through sector events.
      st_.position = st_.target;
      startContinuousRead();
      return 0;
    case kCmdMotorOn:
      // Motor On is refused unless the previous status byte was zero.
      if (before != 0) {
        queueError(0x20);
        return 0;
      }
      st_.status = kStatusMotor;
      queueStatus(CdcResponse::acknowledge, before);
      return kMotorOnDelay;
    case kCmdStop: {
      // Whether the drive was spinning is judged from the status before the stop, since stopping
      // clears it.
      const bool spinning = st_.reading != 0 || (before & kStatusMotor) != 0;
      stopContinuousRead(ReadStop::quiet);
      st_.status = 0;
      st_.headerValid = false;
      queueStatus(CdcResponse::acknowledge, before);
      return spinning ? kStopSpinningDelay : kShortDelay;
    }
    case kCmdPause: {
      // For example, with the head at LBA 4,500 and double speed, the delay is 42,596 + 1,124,584
      // = 1,167,180 ticks; single speed doubles this to 2,334,360.
      std::uint64_t delay = kShortDelay;
      if (st_.reading != 0) {
        // Wide: the head position times 42,596 passes 32 bits past LBA 100,830.
        delay = std::uint64_t(st_.position) * 42'596 / 4'500 + 1'124'584;
        if ((st_.mode & kModeDoubleSpeed) == 0) delay *= 2;
      }
      stopContinuousRead(ReadStop::quiet);
      st_.status = std::uint8_t(st_.status & ~kStatusReading);
      queueStatus(CdcResponse::acknowledge, before);
      return delay;
    }
    case kCmdInit:
      stopContinuousRead(ReadStop::quiet);
      st_.status = kStatusMotor;
      st_.mode = 0;
      st_.target = 0;
      queueStatus(CdcResponse::acknowledge, before);
      return kInitDelay;
    case kCmdSetfilter:
      setFilter(p[0], p[1]);
      queueStatus(CdcResponse::acknowledge, before);
      return 0;
    case kCmdSetmode:
      setMode(p[0]);
      queueStatus(CdcResponse::acknowledge, before);
      return 0;
    case kCmdMute:
    case kCmdDemute:
      queueStatus(CdcResponse::acknowledge, before);
      return 0;
    case kCmdGetlocL: {
      std::uint8_t out[8];
      if (getlocL(out)) {
        raise(CdcResponse::acknowledge, out, 8);
      } else {
        queueError(0x80);
      }
      return 0;
    }
    case kCmdGetlocP: {
      std::uint8_t out[8];
      if (getlocP(out)) {
        raise(CdcResponse::acknowledge, out, 8);
      } else {
        queueError(0x80);
      }
      return 0;
    }
    case kCmdSetSession:
      queueStatus(CdcResponse::acknowledge, before);
      return kStopSpinningDelay;
    case kCmdGetTN: {
      disc_toc::BcdPair pair;
      // Without a disc, or when the track table cannot be read, the command answers error 0x10.
      if (disc_ != nullptr && disc_toc::track_range(*disc_, pair)) {
        const std::uint8_t out[3] = {before, pair.first, pair.second};
        raise(CdcResponse::acknowledge, out, 3);
      } else {
        queueError(0x10);
      }
      return 0;
    }
    case kCmdGetTD: {
      disc_toc::BcdPair pair;
      if (disc_ != nullptr && disc_toc::track_start(*disc_, p[0], pair)) {
        const std::uint8_t out[3] = {before, pair.first, pair.second};
        raise(CdcResponse::acknowledge, out, 3);
      } else {
        queueError(0x10);
      }
      return 0;
    }
    case kCmdSeekL:
    case kCmdSeekP: {
      if (cmd == kCmdSeekP) st_.headerValid = false;
      queueStatus(CdcResponse::acknowledge, before);
      // The seek time is taken before the read stops, so seekTimeFrom still sees a running read
      // and leaves out the idle-motor penalty.
      const std::uint64_t delay = seekTime(st_.target);
      stopContinuousRead(ReadStop::quiet);
      st_.status = std::uint8_t(kStatusMotor | kStatusSeeking);
      return delay;
    }
    case kCmdTest:
      // Subfunction 0x20 answers four fixed bytes; every other subfunction answers only the
      // status.
      if (p[0] == 0x20) {
        const std::uint8_t version[4] = {0x94, 0x09, 0x19, 0xC0};
        raise(CdcResponse::acknowledge, version, 4);
      } else {
        queueStatus(CdcResponse::acknowledge, before);
      }
      return 0;
    case kCmdGetID:
      // The identification record follows as the second response in completeCommand.
      queueStatus(CdcResponse::acknowledge, before);
      return kStopSpinningDelay;
    case kCmdReadTOC:
      st_.headerValid = false;
      queueStatus(CdcResponse::acknowledge, before);
      return seekTime(0) + kReadTocExtra;
    default:  // Forward, Backward, Getparam, Reset, GetQ
      ostrel::debug(kCdc, "UNHANDLED cmd 0x{:02X} -> ack only", cmd);
      queueStatus(CdcResponse::acknowledge, before);
      return 0;
  }
}

void CdController::completeCommand() {
  const std::uint8_t cmd = st_.command;
  // The command is no longer pending before any second response is queued, so status bit 0x80 and
  // service's loop see it finished.
  st_.commandPending = false;
  st_.commandDeadline = 0;
  switch (cmd) {
    case kCmdInit:
      st_.position = 0;
      break;
    case kCmdSeekL:
    case kCmdSeekP:
      st_.position = st_.target;
      // Setting the status to motor only drops the seeking bit that the seek set.
      st_.status = kStatusMotor;
      // A data seek ends on the sector it reached, whose header GetlocL then reports.
      if (cmd == kCmdSeekL) {
        std::uint8_t raw[kRawSectorBytes];
        if (readRawSector(st_.position, raw, kRawSectorBytes)) latchHeader(raw);
      }
      break;
    case kCmdGetID: {
      // The brace initialiser zeroes the rest before the 7-byte tail is copied in after the status
      // byte.
      std::uint8_t record[8] = {st_.status};
      std::memcpy(record + 1, kIdRecordTail.data(), kIdRecordTail.size());
      // Returns early so that GetID sends only its eight-byte record and no separate status
      // response.
      raise(CdcResponse::complete, record, 8);
      return;
    }
    default:
      break;
  }
  queueStatus(CdcResponse::complete, st_.status);
}

bool CdController::service() {
  const std::uint64_t before = st_.responseCounter;
  // Sector events go first, then owed completions; both only queue responses, and command steps
  // run after them.
  serviceDriveEvent();
  serviceReadCompletions();
  const std::uint64_t t = now();
  // Several overdue phases can run in one call, for example from parameters through execution.
  while (st_.commandPending && t >= st_.commandDeadline) {
    const std::uint8_t phase = st_.phase;
    const std::uint8_t command = st_.command;
    const std::uint64_t deadline = st_.commandDeadline;
    stepCommand(false);
    // A second response waiting for the queue makes no progress until it empties.
    if (st_.commandPending && st_.phase == phase && st_.command == command && st_.commandDeadline == deadline) break;
  }
  // True exactly when makeCurrent ran during this call.
  return st_.responseCounter != before;
}

bool CdController::nextDeadlineTicks(std::uint64_t& out) const {
  bool any = false;
  std::uint64_t best = 0;
  auto consider = [&](std::uint64_t t) {
    if (!any || t < best) best = t;
    any = true;
  };
  if (st_.sectorEventArmed) consider(st_.sectorDeadline);
  // A second response, or an owed completion, cannot come while a response waits to be
  // acknowledged; such a deadline is not reported, or the clock would stop at it again
  // and again without the guest ever running to acknowledge.
  if (st_.commandPending && (st_.phase != kPhaseSecond || queueEmpty())) consider(st_.commandDeadline);
  // Only the oldest owed completion counts, since they are announced in order.
  if (st_.owedCount > 0 && !owedHeld_ && queueEmpty()) consider(st_.owedDeadlines[0]);
  if (any) out = best;
  return any;
}

bool CdController::getlocL(std::uint8_t* out) const {
  if (!st_.headerValid) return false;
  std::memcpy(out, st_.header.data(), 8);
  return true;
}

// Answers false when no Q reader is bound.
bool CdController::getlocP(std::uint8_t* out) const { return qReader_ && qReader_(st_.position, out); }

void CdController::setMode(std::uint8_t mode) {
  ostrel::debug(kCdc, "setmode 0x{:02X} (speed={} xa-adpcm={} filter={} whole-sector={})", mode,
                (mode & kModeDoubleSpeed) ? 2 : 1, (mode & kModeXaAdpcm) ? 1 : 0, (mode & kModeFilter) ? 1 : 0,
                (mode & kModeWholeSector) ? 1 : 0);
  st_.mode = mode;
  if ((mode & kModeXaAdpcm) == 0 && xaStream_ != nullptr) xaStream_->stopForMode(mode);
  // Re-arming from now applies the new speed to the sector being waited for; the old deadline is
  // discarded.
  if (st_.sectorEventArmed) {
    st_.sectorEventArmed = false;
    scheduleSectorEvent();
  }
}

void CdController::setFilter(std::uint8_t file, std::uint8_t channel) {
  st_.filterFile = file;
  st_.filterChannel = channel;
  ostrel::debug(kCdc, "setfilter file={} chan={}", file, channel);
}

std::uint64_t CdController::seekTime(std::uint32_t lba) const { return seekTimeFrom(lba, st_.position); }

std::uint64_t CdController::seekTimeFrom(std::uint32_t lba, std::uint32_t from) const {
  const bool motorOn = (st_.status & kStatusMotor) != 0;
  const bool doubleSpeed = (st_.mode & kModeDoubleSpeed) != 0;
  // Wide and signed: the distance can be most of 32 bits and times 33,868,800 needs 57.
  const std::uint64_t d = absDifference(lba, motorOn ? from : 0);
  // For example, a distance of 1,000 sectors gives 1,000 × 33,868,800 / 324,000 = 104,533 ticks;
  // short moves take at least 20,000 ticks.
  std::uint64_t t = std::max<std::uint64_t>(d * kTicksPerSecond / 324'000, 20'000);
  if (!motorOn) t += kTicksPerSecond;
  // Only one surcharge applies: a long seek, else an idle spinning motor, else a short hop of 3 to
  // 11 sectors. A 1,000-sector seek at single speed with the motor idle totals 104,533 + 2,475,904
  // = 2,580,437 ticks.
  if (d >= 2'250) {
    t += 10'160'640;
  } else if (motorOn && st_.reading == 0) {
    t += doubleSpeed ? 1'237'952 : 2'475'904;
  } else if (d >= 3 && d <= 11) {
    t += doubleSpeed ? 903'168 : 1'806'336;
  }
  return t;
}

// ---- Reading ----

void CdController::startContinuousRead() {
  cancelDriveEvent();
  st_.headerValid = false;
  st_.sectorUntaken = false;
  st_.dataRequest = false;
  st_.reading = 1;
  st_.status |= kStatusReading;
  // The first sector event reads the sector at position itself; later events move on to position +
  // 1.
  st_.firstSectorPending = true;
  emptyDataFifo();
  scheduleSectorEvent();
}

void CdController::beginRead(std::uint32_t lba) {
  // A native read first finishes the pending command, including its second response, so that it
  // cannot later override the read.
  retirePendingCommand(true);
  st_.position = lba;
  st_.target = lba;
  startContinuousRead();
}

bool CdController::stopContinuousRead(ReadStop how) {
  cancelDriveEvent();
  st_.reading = 0;
  st_.status = std::uint8_t(st_.status & ~kStatusReading);
  st_.firstSectorPending = false;
  // A quiet stop raises nothing; an announced stop queues a data-ready response carrying the
  // status with its reading bit already cleared.
  if (how == ReadStop::quiet) return true;
  st_.sectorUntaken = false;
  // When the ring is full, raise would drop the response, so the failure is reported instead.
  if (queuedResponses() >= CdcState::kResponseSlots - 1) {
    ostrel::error("cdc",
                  "the drive stopped at LBA {} with the response queue full; the guest will not learn the read ended",
                  st_.position);
    return false;
  }
  queueStatus(CdcResponse::dataReady, st_.status);
  return true;
}

void CdController::scheduleSectorEvent() {
  if (tickFunction_ == nullptr) return;
  scheduleSectorEventAfter(now());
}

void CdController::scheduleSectorEventAfter(std::uint64_t origin) {
  if (st_.reading == 0 || st_.sectorEventArmed || tickFunction_ == nullptr) return;
  st_.sectorEventArmed = true;
  // Chaining from the previous deadline keeps the pace free of drift. For example, at double speed
  // an origin of 1,000,000 gives a deadline of 1,225,792.
  st_.sectorDeadline = origin + sectorTicks();
  ostrel::debug(kCdcPace, "armed sector event origin={} deadline={} mode=0x{:02X} first={}", origin,
                st_.sectorDeadline, st_.mode, st_.firstSectorPending);
}

bool CdController::serviceDueSector(std::uint64_t now) {
  const std::uint64_t origin = st_.sectorDeadline;
  st_.sectorEventArmed = false;
  ostrel::debug(kCdcPace, "servicing sector event now={} first={} lba={}", now, st_.firstSectorPending,
                st_.position);
  // A stopped read leaves the event disarmed.
  if (st_.reading == 0) return false;

  if (st_.firstSectorPending) {
    st_.firstSectorPending = false;
    const SectorKind kind = consumeSector(st_.position);
    // consumeSector has already stopped the read and announced the stop.
    if (kind == SectorKind::unreadable) return false;
    st_.status |= kStatusReading;
    scheduleSectorEventAfter(origin);
    if (kind == SectorKind::xaAudio) {
      ostrel::debug(kCdc, "first sector @ {} was XA audio -> SPU ring", st_.position);
      return false;
    }
    return queueDataReady();
  }

  if (st_.sectorUntaken) {
    // With the hold set, the event stays disarmed until the guest takes the sector;
    // writeRequestRegister then loads the sector and re-arms.
    if (holdWhileUntaken_) return false;
    ostrel::debug(kCdc, "sector @ {} was left untaken (INT{} current); the head reads past it", st_.position + 1,
                  std::uint8_t(currentIrqType()));
    // The untaken sector is skipped, as a drive that keeps spinning would skip it.
    st_.position += 1;
    st_.sectorUntaken = false;
  }

  if (st_.mode & kModeXaAdpcm) {
    std::uint8_t raw[kRawSectorBytes];
    // In XA mode the next sector is read here so that audio can be routed without a data-ready
    // response. Data sectors are loaded into the FIFO only when the guest requests them.
    const SectorKind kind = routeDriveSector(st_.position + 1, raw);
    if (kind == SectorKind::unreadable) {
      ostrel::error("cdc", "read: no data for LBA {}; data FIFO left empty", st_.position + 1);
      stopContinuousRead(ReadStop::announce);
      return false;
    }
    if (kind == SectorKind::xaAudio) {
      st_.position += 1;
      scheduleSectorEventAfter(origin);
      return false;
    }
  }

  // The data sector at position + 1 is announced and marked untaken; writeRequestRegister advances
  // position to it and fills the FIFO.
  st_.sectorUntaken = true;
  const bool queued = queueDataReady();
  scheduleSectorEventAfter(origin);
  return queued;
}

bool CdController::serviceDriveEvent() {
  const std::uint64_t t = now();
  // Catches up every overdue sector, but stops at the first one that queued a data-ready response.
  while (st_.sectorEventArmed && t >= st_.sectorDeadline) {
    if (serviceDueSector(t)) return true;
  }
  return false;
}

// Services the armed event at once, whatever its deadline; answers false when nothing is armed.
bool CdController::reachNextSector() {
  if (!st_.sectorEventArmed) return false;
  serviceDueSector(now());
  return true;
}

void CdController::latchHeader(const std::uint8_t* raw) {
  // Copies the eight bytes after the 12-byte sync, the header and subheader, which GetlocL
  // reports.
  std::memcpy(st_.header.data(), raw + 12, 8);
  st_.headerValid = true;
}

void CdController::pushAudio(const std::uint8_t* raw, std::uint32_t lba, XaRoute route) {
  // Filtered sectors are dropped.
  if (route == XaRoute::pass && xaStream_ != nullptr) xaStream_->pushAudioSector(raw, lba);
}

SectorKind CdController::consumeSector(std::uint32_t lba) {
  std::uint8_t raw[kRawSectorBytes];
  if (!readRawSector(lba, raw, kRawSectorBytes)) {
    ostrel::error("cdc", "read: no data for LBA {}; data FIFO left empty", lba);
    emptyDataFifo();
    stopContinuousRead(ReadStop::announce);
    return SectorKind::unreadable;
  }
  latchHeader(raw);
  const XaRoute route = sectorRoute(raw);
  if (route != XaRoute::notAudio) {
    pushAudio(raw, lba, route);
    return SectorKind::xaAudio;
  }
  fillDataFifo(raw);
  return SectorKind::data;
}

SectorKind CdController::routeDriveSector(std::uint32_t lba, std::uint8_t* buffer) {
  if (!readRawSector(lba, buffer, kRawSectorBytes)) return SectorKind::unreadable;
  latchHeader(buffer);
  const XaRoute route = sectorRoute(buffer);
  if (route == XaRoute::notAudio) return SectorKind::data;
  pushAudio(buffer, lba, route);
  return SectorKind::xaAudio;
}

bool CdController::loadSector(std::uint32_t lba) {
  std::uint8_t raw[kRawSectorBytes];
  if (!readRawSector(lba, raw, kRawSectorBytes)) {
    ostrel::error("cdc", "read: no data for LBA {}; data FIFO left empty", lba);
    emptyDataFifo();
    stopContinuousRead(ReadStop::announce);
    return false;
  }
  fillDataFifo(raw);
  return true;
}

void CdController::fillDataFifo(const std::uint8_t* raw) {
  int offset = 24;
  int size = 2048;
  // The Form 2 payload takes precedence when both size bits are set. Default 2,048 bytes start at
  // offset 24, Form 2 takes 2,328 bytes from 24, and the whole-sector mode takes 2,340 bytes from
  // 12.
  if (st_.mode & kModeForm2Payload) {
    size = 2328;
  } else if (st_.mode & kModeWholeSector) {
    offset = 12;
    size = 2340;
  }
  std::memcpy(st_.dataFifo.data(), raw + offset, std::size_t(size));
  st_.dataSize = size;
  st_.dataReadPosition = 0;
  ostrel::debug(kCdc, "sector file={} chan={} submode=0x{:02X} -> data FIFO {}@{}", raw[16], raw[17], raw[18], size,
                offset);
}

void CdController::emptyDataFifo() {
  st_.dataSize = 0;
  st_.dataReadPosition = 0;
}

bool CdController::queueDataReady() {
  const int before = queuedResponses();
  queueStatus(CdcResponse::dataReady, st_.status);
  // Answers whether the ring accepted the response.
  return queuedResponses() != before;
}

void CdController::sectorConsumed() {
  emptyDataFifo();
  st_.dataRequest = false;
}

void CdController::writeRequestRegister(std::uint8_t value) {
  if ((value & 0x80) == 0) {
    st_.dataRequest = false;
    // Clearing both bits marks the FIFO as read out, without emptying it.
    if ((value & 0x40) == 0) st_.dataReadPosition = st_.dataSize;
    return;
  }
  st_.dataRequest = true;
  // The FIFO counts as finished once the mode's payload size has been read.
  const bool fifoDone = st_.dataSize == 0 || std::uint32_t(st_.dataReadPosition) >= sectorPayloadBytes();
  if (st_.sectorUntaken && fifoDone) {
    st_.position += 1;
    st_.sectorUntaken = false;
    // Under the hold the sector event stays disarmed, so it is re-armed here once the sector has
    // loaded.
    if (loadSector(st_.position) && holdWhileUntaken_) scheduleSectorEvent();
    return;
  }
  // A request on a fully read FIFO rewinds it, so the same sector reads again.
  if (st_.dataSize > 0 && st_.dataReadPosition >= st_.dataSize) st_.dataReadPosition = 0;
}

std::uint32_t CdController::dmaRead(std::uint32_t* words, std::uint32_t count) {
  // Words that receive no data read as zero.
  std::memset(words, 0, std::size_t(count) * 4);
  if (!st_.dataRequest) return 0;
  std::uint32_t copied = 0;
  // Only whole little-endian words are copied; every FIFO size is a multiple of four.
  while (copied < count && st_.dataSize - st_.dataReadPosition >= 4) {
    const std::uint8_t* b = st_.dataFifo.data() + st_.dataReadPosition;
    words[copied++] = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
                      std::uint32_t(b[3]) << 24;
    st_.dataReadPosition += 4;
  }
  if (st_.dataReadPosition >= st_.dataSize) sectorConsumed();
  return copied;
}

bool CdController::postDataReadyAfterRead(std::uint32_t lba, std::uint32_t count, std::uint8_t mode,
                                          ReadTiming timing) {
  // At most four completions can be owed; a zero count or a full list answers false.
  if (count == 0 || st_.owedCount >= CdcState::kMaxOwed) return false;
  if (tickFunction_ == nullptr) return queueDataReady();
  std::uint64_t delay = 0;
  // For example, at double speed a seek of 20,000 ticks plus 2 sectors gives 20,000 + 2 × 225,792
  // = 471,584 ticks. Immediate timing owes the completion at the base time.
  if (timing == ReadTiming::paced) delay = seekTimeFrom(lba, st_.position) + std::uint64_t(count) * sectorTicksFor(mode);
  std::uint64_t base = now();
  // Each completion is due only after the previous owed one, so they arrive in order.
  if (st_.owedCount > 0) base = std::max(base, st_.owedDeadlines[st_.owedCount - 1]);
  st_.owedDeadlines[st_.owedCount++] = base + delay;
  // The head is left after the last sector read, so the next paced read seeks from there.
  st_.position = lba + count;
  st_.status |= kStatusMotor;
  return true;
}

bool CdController::serviceReadCompletions() {
  // Only one completion is announced per call, and only once every queued response has been
  // acknowledged.
  if (st_.owedCount == 0 || tickFunction_ == nullptr || owedHeld_ || !queueEmpty()) return false;
  const std::uint64_t t = now();
  if (t < st_.owedDeadlines[0]) return false;
  queueStatus(CdcResponse::dataReady, st_.status);
  // Shifts the pending deadlines forward and zeroes the freed last slot.
  std::copy(st_.owedDeadlines.begin() + 1, st_.owedDeadlines.end(), st_.owedDeadlines.begin());
  st_.owedDeadlines.back() = 0;
  st_.owedCount -= 1;
  ostrel::debug(kCdcPace, "announced owed read completion now={}, {} more owed", t, st_.owedCount);
  return true;
}

OwedCompletionHold::OwedCompletionHold(CdController& controller, std::function<void()> service)
    : controller_(controller), service_(std::move(service)), setHere_(!controller.owedHeld()) {
  if (setHere_) controller_.setOwedHeld(true);
}

OwedCompletionHold::~OwedCompletionHold() {
  if (!setHere_) return;
  controller_.setOwedHeld(false);
  if (service_) service_();
}

}  // namespace psx::cd

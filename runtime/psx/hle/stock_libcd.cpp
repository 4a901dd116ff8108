/*
 * Serves the title's CD library routines natively on the Core: each non-zero guest routine address
 * is bound to a static serve* handler that reads a0 to a3 and answers in v0. A command passes
 * first through applyCommand, which mirrors it into libcd's work area, tracks the Setloc position
 * and the stream flags in LibcdState, and forwards Pause/Stop, Setfilter and Setmode to the
 * controller. It then passes through beginStockCommand, which answers Getloc and track queries.
 * Reads copy sectors from the disc image straight into guest RAM. Completions reach the guest's
 * ready callback either by repeated native calls (driveFiniteRead, pumpStream) or, for
 * GuestInterruptLibcd, as an owed data-ready response handed over by deliverReadyCompletion. All
 * of this state sits in the LibcdHost bound on the Core and is reached through libcdHostOf.
 */
#include "runtime/psx/hle/stock_libcd.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "ostrel/log.h"
#include "runtime/cpu/guest_call.h"
#include "runtime/psx/audio/xa_stream.h"
#include "runtime/psx/cd/cd_protocol.h"
#include "runtime/psx/cd/disc.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/core/machine_owner.h"
#include "runtime/psx/hle/code_module.h"
#include "runtime/psx/hle/interrupts.h"
#include "runtime/psx/hle/platform_hle.h"
#include "runtime/psx/platform/fatal.h"

namespace psx::cd {
namespace {

using namespace psx::cpu;
using WriteSource = psx::cpu::ExecutableWriteSource;

const ostrel::Channel kCd{"cd"};
const ostrel::Channel kCdCmd{"cdcmd"};
const ostrel::Channel kCdIrq{"cdirq"};
const ostrel::Channel kCdPace{"cdpace"};

// Sectors before LBA 0 in absolute MSF addressing: two seconds at 75 sectors per second, so
// 00:02:00 is LBA 0.
constexpr std::uint32_t kLeadIn = 150;
// Longest file name taken from the guest; the buffer adds one byte for the terminating zero.
constexpr std::uint32_t kNameLimit = 79;


// The host, its state and the bound StockLibcd instance, gathered for entries that need the
// instance itself.
struct Bound {
  LibcdHost& host;
  LibcdState& state;
  StockLibcd& libcd;
};

Bound boundLibcd(Core& core) {
  LibcdHost& host = libcdHostOf(core);
  LibcdState& state = host.state;
  // A fatal stop here means callers may dereference state.libcd without checking it.
  if (state.libcd == nullptr) psx::fatalStop("cd", "a native libcd routine ran with no libcd bound to the machine");
  return {host, state, *state.libcd};
}

// Empties the CdGetSector buffer so the next CdGetSector loads a fresh sector; this is done
// whenever the position moves.
void dropSectorBuffer(LibcdState& state) {
  state.sectorCursor = 0;
  state.sectorLimit = 0;
  state.sectorLba = -1;
}

// The guest bytes [address, address + length) lie in main RAM.
bool fitsMainRam(Core& core, std::uint32_t address, std::uint64_t length) {
  // An empty range fits at any address, even one outside RAM.
  if (length == 0) return true;
  // Rejects lengths over the RAM size before narrowing to 32 bits, so a large 64-bit
  // count-times-size product cannot wrap into a small length.
  if (length > Core::kRamSize) return false;
  return core.mappedMainRamRange(address, static_cast<std::uint32_t>(length)).has_value();
}

// v0 is the MIPS return-value register.
void setResult(Core& core, std::uint32_t value) { core.regs[kV0] = value; }

// Runs the command through the native state and answers through the result address.
bool serveCommandEntry(Core& core, bool withResult) {
  // a0 carries the command byte, truncated to 8 bits, and a1 the guest address of the parameters.
  const StockCdCommand cmd{static_cast<std::uint8_t>(core.regs[kA0]), core.regs[kA1]};
  // The native state and the controller are updated before beginStockCommand builds the answer.
  // Without a result address (withResult false) the address is 0, so nothing is published.
  applyCommand(core, cmd);
  return beginStockCommand(core, cmd, withResult ? core.regs[kA2] : 0);
}

}  // namespace

LibcdHost& libcdHostOf(Core& core) {
  LibcdHost* host = core.libcd();
  // A fatal stop instead of a null return lets every native entry use the reference directly.
  if (host == nullptr) psx::fatalStop("cd", "this Core's machine has no native libcd");
  return *host;
}

void StockResponse::publish(Core& core, std::uint32_t address) const {
  // Address 0 means the caller gave no result buffer; for any other address all 8 bytes are
  // written.
  if (address == 0) return;
  core.mem_write(address, bytes, WriteSource::mapped_store);
}

// ---- Binding and the base class ----

void StockLibcd::bind(Core& core) {
  LibcdHost& host = libcdHostOf(core);
  // Recording this instance is what lets boundLibcd and applyCommand find it later.
  host.state.libcd = this;
  // The hold is set only for a plain StockLibcd that has a ready slot. A GuestInterruptLibcd with
  // a slot reports deliversOnInterrupt as true, so its hold is cleared.
  host.controller.setHoldWhileUntaken(readySlot != 0 && !deliversOnInterrupt());
  host.hle.bindCdDelivery(this);
  PlatformHle& platform = psx::hle::platformOf(core);
  // Both control and controlSecond map to serveControl. Entries whose address is 0 are skipped
  // below.
  const std::pair<std::uint32_t, psx::hle::StockHandler> entries[] = {
      {read, &serveRead},       {readSync, &serveReadSync},     {command, &serveCommand},
      {control, &serveControl}, {controlSecond, &serveControl}, {controlFire, &serveControlFire},
      {sync, &serveSync},       {searchFile, &serveSearchFile}, {getSector, &serveGetSector}};
  for (const auto& [address, handler] : entries) {
    if (address != 0) platform.bindStock(address, handler);
  }
}

CdController* StockLibcd::owedCompletionController(Core& core) { return &libcdHostOf(core).controller; }

ExecutionResult StockLibcd::callReady(Core& core, std::uint32_t callback) {
  // The callback receives a0 = 1 and a1 = 0. Setting ra to the return sentinel lets the dispatcher
  // recognise the guest's return, and the callback runs within the current turn's budget.
  const std::uint32_t arguments[] = {1, 0};
  core.regs[kRa] = psx::hle::kReturnSentinel;
  return dispatchGuestWithArguments(core, callback, arguments, ExecutionBudget::currentTurn(core));
}

void StockLibcd::readStarted(Core& core) {
  // When CdRead itself is served natively (read != 0), serveRead copies the data itself. The
  // callback loop therefore runs only for reads started by command.
  if (read == 0) driveFiniteRead(core);
}

void StockLibcd::driveFiniteRead(Core& core) {
  LibcdState& state = libcdHostOf(core).state;
  // This guards against re-entry: a callback that issues ReadN again comes back through
  // applyCommand and readStarted, and returns here at once.
  if (readySlot == 0 || state.readyLoopActive) return;
  // finiteReadRunning is cleared by Pause/Stop in applyCommand, or by serveRead, and that ends the
  // loop.
  state.finiteReadRunning = true;
  state.readyLoopActive = true;
  // Every callback dispatch clobbers the registers. They are restored on each exit path so the
  // guest code that issued the read resumes unchanged.
  const auto saved = core.regs;
  std::uint32_t invocations = 0;
  // kReadyLoopLimit (65,536 calls) caps a callback that never stops the read.
  while (state.finiteReadRunning && invocations < kReadyLoopLimit) {
    const std::uint32_t callback = core.mem_r32(readySlot);
    // An uninstalled callback ends the loop quietly, below the limit, so only the debug line is
    // logged.
    if (callback == 0) break;
    ExecutionResult result = callReady(core, callback);
    // If the callback did not return, the registers and the loop flag are restored before its
    // result is propagated.
    if (!result.returned()) {
      core.regs = saved;
      state.readyLoopActive = false;
      completeOrPropagate(core, std::move(result));
      return;
    }
    ++invocations;
  }
  core.regs = saved;
  state.readyLoopActive = false;
  if (invocations >= kReadyLoopLimit) {
    ostrel::error("cd", "stock read did not terminate after {} sectors; the guest never issued Pause/Stop. Read "
                  "abandoned; treat its data as incomplete.",
                  invocations);
  } else {
    ostrel::debug(kCd, "stock read complete: {} ready-callback invocation(s)", invocations);
  }
}

std::uint32_t streamSectorsDue(const StreamProgress& progress, std::uint32_t sectorsPerSecond,
                               psx::frame::DisplayFieldRate fieldRate) {
  // due = fields × rate × denominator / numerator. For example, 60 fields, rate 75, numerator 60
  // and denominator 1 give due = 75; with 70 sectors already passed, allowed = min(5, 3) = 3. The
  // 128-bit product cannot overflow the 64-bit field count, and a zero numerator yields 0 instead
  // of a division by zero.
  const unsigned __int128 due = fieldRate.numerator == 0
                                    ? 0
                                    : static_cast<unsigned __int128>(progress.fields) * sectorsPerSecond *
                                          fieldRate.denominator / fieldRate.numerator;
  std::uint32_t allowed = 0;
  // No more than 3 sectors are served per pump, and none when the head has already reached the due
  // count.
  if (due > progress.sectors) allowed = static_cast<std::uint32_t>(std::min<unsigned __int128>(due - progress.sectors, 3));
  // A stream that has not passed a sector yet gets one, so it starts even at field 0, where due is
  // 0.
  if (allowed == 0 && progress.sectors == 0) allowed = 1;
  return allowed;
}

void StockLibcd::pumpStream(Core& core, std::uint32_t fields) {
  LibcdHost& host = libcdHostOf(core);
  LibcdState& state = host.state;
  // There is nothing to pump without fields, without an active stream, or with an empty ready
  // slot.
  if (fields == 0 || !state.streaming || readySlot == 0 || core.mem_r32(readySlot) == 0) return;
  core.requireOwner("the native CD stream pump");
  psx::frame::Timing* clock = core.clock();
  if (clock == nullptr) psx::fatalStop("cd", "the native CD stream pump needs the machine's clock");
  CdController& cdc = host.controller;
  // The first pump after ReadN/ReadS (which clears streamProgressSet) records the baseline field
  // and head position.
  if (!state.streamProgressSet) {
    state.streamField = clock->displayField().field;
    state.streamPosition = cdc.position();
    state.streamProgressSet = true;
  }
  const StreamProgress progress{clock->displayField().field - state.streamField, cdc.position() - state.streamPosition};
  // The double-speed mode bit selects 150 sectors per second; otherwise the rate is 75.
  const std::uint32_t rate = (cdc.mode() & CdController::kModeDoubleSpeed) ? 150 : 75;
  const std::uint32_t allowed = streamSectorsDue(progress, rate, clock->displayFieldRate());
  if (allowed == 0) {
    ostrel::debug(kCdPace, "holding: the head passed {} sector(s) in {} field(s) at {}/s; the drive is ahead",
                  progress.sectors, progress.fields, rate);
    return;
  }
  const auto saved = core.regs;
  // Serves at most min(allowed, fields) sectors, and stops early when a callback issues
  // Pause/Stop, because that clears streaming.
  for (std::uint32_t i = 0; i < std::min(allowed, fields) && state.streaming; ++i) {
    // The controller is serviced first. If its current response is not data-ready, the head is
    // moved to the next sector and the controller is serviced again.
    clock->serviceCdc();
    if (cdc.currentIrqType() != CdcResponse::dataReady) {
      if (!cdc.reachNextSector()) break;
      clock->serviceCdc();
    }
    // When data-ready still has not appeared, this iteration makes no call but still counts toward
    // the limit.
    if (cdc.currentIrqType() != CdcResponse::dataReady) continue;
    const std::uint32_t callback = core.mem_r32(readySlot);
    if (callback == 0) break;
    ExecutionResult result = callReady(core, callback);
    if (!result.returned()) {
      core.regs = saved;
      completeOrPropagate(core, std::move(result));
      return;
    }
  }
  core.regs = saved;
}

// ---- Delivery on the guest's CD interrupt ----

void GuestInterruptLibcd::pumpStream(Core& core, std::uint32_t fields) {
  // Only the controller is serviced here; data-ready reaches the guest through deliverOnInterrupt,
  // not through a native callback loop.
  if (fields == 0 || !libcdHostOf(core).state.streaming) return;
  core.requireOwner("the native CD stream pump");
  if (psx::frame::Timing* clock = core.clock()) clock->serviceCdc();
}

int GuestInterruptLibcd::deliverOnInterrupt(Core& core) {
  // Returns 0, which is none of the kReady constants, when there is no ready slot.
  return deliversOnInterrupt() ? deliverReadyCompletion(core, readySlot, readyArgument) : 0;
}

void GuestInterruptLibcd::readLanded(Core& core, const StockReadLanding& landing, std::uint8_t mode) {
  // A completion is queued only when landed reads are configured for delivery and a ready slot
  // exists, using the configured timing.
  if (deliverLandedReads && deliversOnInterrupt()) {
    raiseStockReadCompletion(core, landing.lba, landing.sectors, mode, landedReadTiming);
  }
}

bool raiseStockReadCompletion(Core& core, std::uint32_t lba, std::uint32_t count, std::uint8_t mode,
                              ReadTiming timing) {
  LibcdHost& host = libcdHostOf(core);
  // A zero count is refused before it reaches the controller, and the same error is logged either
  // way.
  if (count == 0 || !host.controller.postDataReadyAfterRead(lba, count, mode, timing)) {
    ostrel::error("cd", "stock CdRead of {} sector(s) completed but its completion could NOT be queued: four "
                  "completions are already owed or the response queue is full, so the guest's ready callback will "
                  "not run for this read",
                  count);
    return false;
  }
  Hle& hle = host.hle;
  ostrel::debug(kCdIrq, "stock CdRead of {} sector(s) owes its data-ready completion{} (I_STAT=0x{:03X} "
                "I_MASK=0x{:03X}, interrupts {})",
                count, timing == ReadTiming::immediate ? " at once" : " after the drive time", hle.interruptStatus(),
                hle.interruptMask(), hle.interruptsEnabled() != 0 ? "enabled" : "disabled");
  return true;
}

bool armCdInterrupt(Core& core) {
  // This is bit 2, value 4. If it is already set, the mask is left untouched and false is
  // returned.
  std::uint32_t& mask = core.requireOwner("arming the CD interrupt").interruptMask();
  if ((mask & 4u) != 0) return false;
  const std::uint32_t before = mask;
  mask |= 4u;
  ostrel::debug(kCdIrq, "CD interrupt armed: I_MASK 0x{:03X} -> 0x{:03X}", before, mask);
  return true;
}

// ---- Commands ----

void publishStockCommandWorkArea(Core& core, const StockCommandWorkArea& area, const StockCdCommand& cmd) {
  // The command byte is mirrored whenever the work area has a command address, even for commands
  // without parameters.
  if (area.command != 0) core.mem_w8(area.command, cmd.command, WriteSource::mapped_store);
  if (cmd.parameters == 0) return;
  // Setloc mirrors its 4 parameter bytes and Setmode its single byte; no other command writes to
  // the work area.
  if (cmd.command == kCmdSetloc && area.position != 0) {
    std::array<std::uint8_t, 4> position{};
    core.readBytes(cmd.parameters, position);
    core.mem_write(area.position, position, WriteSource::mapped_store);
  }
  if (cmd.command == kCmdSetmode && area.mode != 0) {
    core.mem_w8(area.mode, core.mem_r8(cmd.parameters), WriteSource::mapped_store);
  }
}

void applyCommand(Core& core, const StockCdCommand& cmd) {
  LibcdHost& host = libcdHostOf(core);
  LibcdState& state = host.state;
  CdController& cdc = host.controller;
  psx::audio::XaStream* xa = host.xa;
  std::array<std::uint8_t, 4> p{};
  // Without parameters p stays all zeros, and the log line shows zeros.
  if (cmd.parameters != 0) core.readBytes(cmd.parameters, p);
  ostrel::debug(kCdCmd, "cmd=0x{:02X} param=[{:02X} {:02X} {:02X} {:02X}] mode={} ra=0x{:08X}", cmd.command, p[0], p[1],
                p[2], p[3], core.regs[kA3], core.regs[kRa]);
  if (state.libcd != nullptr) publishStockCommandWorkArea(core, state.libcd->workArea, cmd);

  const bool setloc = cmd.command == kCmdSetloc;
  // Commands that carry a position in their parameters are treated as an implicit Setloc.
  if ((setloc || commandCarriesPosition(cmd.command)) && cmd.parameters != 0) {
    const char* label = setloc ? "setloc" : "implicit setloc";
    // Converts BCD minutes:seconds:frames to an absolute sector. For example, 00:02:16 gives
    // (0×60+2)×75+16 = 166, which becomes LBA 16 after the lead-in is removed.
    const std::uint32_t absolute = (fromBcd(p[0]) * 60 + fromBcd(p[1])) * 75 + fromBcd(p[2]);
    // Any new position empties the CdGetSector buffer, even one that is then refused.
    dropSectorBuffer(state);
    if (absolute < kLeadIn) {
      // A lead-in position clears the position to -1, so later native reads refuse until the next
      // Setloc.
      state.stockPosition = -1;
      ostrel::error("cd", "{} {:02X}:{:02X}:{:02X} is inside the lead-in; no position set", label, p[0], p[1], p[2]);
    } else {
      state.stockPosition = static_cast<std::int32_t>(absolute - kLeadIn);
      if (xa != nullptr) xa->setLoc(absolute - kLeadIn);
      ostrel::debug(kCd, "{} {:02X}:{:02X}:{:02X} -> LBA {}", label, p[0], p[1], p[2], state.stockPosition);
    }
  }
  switch (cmd.command) {
    case kCmdReadN:
    case kCmdReadS:
      if (xa != nullptr) xa->start();
      // The controller read starts only with a valid position, but the stream flag is set either
      // way.
      if (state.stockPosition >= 0) cdc.beginRead(static_cast<std::uint32_t>(state.stockPosition));
      state.streaming = true;
      // Clearing the baseline makes the next pumpStream record a new start field and head
      // position.
      state.streamProgressSet = false;
      state.streamField = 0;
      state.streamPosition = 0;
      // For a plain StockLibcd with read == 0, this may run the whole ready-callback loop before
      // the command returns.
      if (state.libcd != nullptr) state.libcd->readStarted(core);
      break;
    case kCmdPause:
    case kCmdStop:
      if (xa != nullptr) xa->stop();
      // Pause and Stop end both the finite callback loop and the stream before the command is
      // forwarded to the controller.
      state.finiteReadRunning = false;
      state.streaming = false;
      cdc.issueCommand(cmd.command);
      break;
    case kCmdSetfilter:
      if (cmd.parameters != 0) cdc.setFilter(p[0], p[1]);
      break;
    case kCmdSetmode:
      if (cmd.parameters != 0) cdc.setMode(p[0]);
      break;
    default:
      break;
  }
  core.irqStatLatch();
}

bool beginStockCommand(Core& core, const StockCdCommand& cmd, std::uint32_t resultAddress) {
  LibcdHost& host = libcdHostOf(core);
  LibcdState& state = host.state;
  CdController& cdc = host.controller;
  // The previous answer is discarded first, so serveSync publishes zeros after a refused or
  // unanswered command.
  state.lastResponse = {};
  state.responseHeld = false;
  StockResponse answer;
  bool available = true;
  // The default refusal reason; only GetlocL replaces it.
  const char* why = "the disc TOC, track or layout is unavailable";
  switch (cmd.command) {
    case kCmdGetlocL:
      why = "no sector header is latched";
      available = cdc.getlocL(answer.bytes.data());
      break;
    case kCmdGetlocP:
      available = cdc.getlocP(answer.bytes.data());
      break;
    case kCmdGetTN: {
      psx::disc_toc::BcdPair tracks;
      available = cdc.disc() != nullptr && psx::disc_toc::track_range(*cdc.disc(), tracks);
      // The bytes are filled even when the lookup fails, but a refusal publishes zeros instead of
      // them.
      answer.bytes = {cdc.status(), tracks.first, tracks.second};
      break;
    }
    case kCmdGetTD: {
      psx::disc_toc::BcdPair start;
      // The track number is a single parameter byte. Without parameters the command is refused.
      available = cmd.parameters != 0 && cdc.disc() != nullptr &&
                  psx::disc_toc::track_start(*cdc.disc(), core.mem_r8(cmd.parameters), start);
      answer.bytes = {cdc.status(), start.first, start.second};
      break;
    }
    default:
      // Any other command gets 8 zero bytes and succeeds, with no response held for serveSync.
      StockResponse{}.publish(core, resultAddress);
      return true;
  }
  if (!available) {
    StockResponse{}.publish(core, resultAddress);
    ostrel::error("cd", "stock command 0x{:02X} refused: {}", cmd.command, why);
    // serveCommand turns this false into v0 = 1, while the control entries turn it into v0 = 0.
    return false;
  }
  state.lastResponse = answer;
  state.responseHeld = true;
  answer.publish(core, resultAddress);
  return true;
}

// ---- The native entries ----

void StockLibcd::serveReadSync(Core& core) {
  // Publishes zeros to the a1 address and reports 0 in v0.
  StockResponse{}.publish(core, core.regs[kA1]);
  setResult(core, 0);
}

// serveCommand answers 0 on success and 1 on refusal; the control entries use the opposite
// mapping.
void StockLibcd::serveCommand(Core& core) { setResult(core, serveCommandEntry(core, true) ? 0 : 1); }
void StockLibcd::serveControl(Core& core) { setResult(core, serveCommandEntry(core, true) ? 1 : 0); }
// The fire variant passes result address 0, so nothing is published.
void StockLibcd::serveControlFire(Core& core) { setResult(core, serveCommandEntry(core, false) ? 1 : 0); }

void StockLibcd::serveSync(Core& core) {
  // Publishes the held answer, or zeros when the last command held none, and always returns 2.
  libcdHostOf(core).state.lastResponse.publish(core, core.regs[kA1]);
  setResult(core, 2);
}

void StockLibcd::serveRead(Core& core) {
  const Bound b = boundLibcd(core);
  const std::uint32_t count = core.regs[kA0];
  const std::uint32_t destination = core.regs[kA1];
  const auto mode = static_cast<std::uint8_t>(core.regs[kA2]);
  // v0 stays 0 on every failure path and becomes 1 only after a full read.
  setResult(core, 0);
  if (b.state.stockPosition < 0) {
    ostrel::error("cd", "CdRead({} sectors) with no Setloc; the drive was never positioned", count);
    return;
  }
  // Mode bit 0x10 selects 2328 bytes and takes precedence; otherwise bit 0x20 selects 2340, and
  // anything else 2048. For 2340 bytes the copy starts at raw offset 12 and ends at byte 2352; the
  // other sizes start at offset 24.
  const std::uint32_t bytes = (mode & 0x10) ? 2328 : (mode & 0x20) ? 2340 : 2048;
  const std::uint32_t offset = bytes == 2340 ? 12 : 24;
  // The total is 64-bit so count × bytes cannot overflow before the RAM check.
  const std::uint64_t total = std::uint64_t{count} * bytes;
  if (!fitsMainRam(core, destination, total)) {
    ostrel::error("cd", "CdRead({} sectors) to 0x{:08X}: {} bytes do not fit guest main RAM (0x{:X} bytes); nothing read",
                  count, destination, total, Core::kRamSize);
    return;
  }
  const auto first = static_cast<std::uint32_t>(b.state.stockPosition);
  CdController& cdc = b.host.controller;
  std::array<std::uint8_t, CdController::kRawSectorBytes> raw{};
  for (std::uint32_t i = 0; i < count; ++i) {
    // An unreadable sector stops the read. Earlier sectors stay written, and the position does not
    // advance.
    if (!cdc.readRawSector(first + i, raw.data(), raw.size())) {
      ostrel::error("cd", "CdRead: LBA {} unreadable at sector {}/{}; {} sector(s) delivered, the rest not written",
                    first + i, i + 1, count, i);
      return;
    }
    core.mem_write(destination + i * bytes, std::span<const std::uint8_t>(raw.data() + offset, bytes),
                   WriteSource::module_load);
  }
  // Advancing by count lets the next CdRead continue after this one. The GetSector buffer is
  // emptied and the finite loop ends.
  b.state.stockPosition += static_cast<std::int32_t>(count);
  dropSectorBuffer(b.state);
  b.state.finiteReadRunning = false;
  ostrel::debug(kCd, "CdRead {} sector(s) x {} bytes from LBA {} -> 0x{:08X} (mode 0x{:02X})", count, bytes, first,
                destination, mode);
  const StockReadLanding landing{first, count, destination, static_cast<std::uint32_t>(total)};
  // A zero-sector read skips publishing the landing but still reaches readLanded.
  if (landing.length != 0) {
    psx::MachineOwner* owner = core.owner();
    // Without an owner the published window is an empty range.
    const GuestAddressRange window = owner != nullptr ? owner->stockCdReadLanded(landing) : GuestAddressRange{};
    psx::code_module::publishStockReadLanding(core, landing, window);
  }
  b.libcd.readLanded(core, landing, mode);
  setResult(core, 1);
}

void StockLibcd::serveSearchFile(Core& core) {
  LibcdHost& host = libcdHostOf(core);
  LibcdState& state = host.state;
  const std::uint32_t record = core.regs[kA0];
  char buffer[kNameLimit + 1] = {};
  // Reads at most 80 bytes, including the terminator, and returns the name's length.
  const std::size_t length = core.readCString(core.regs[kA1], buffer, sizeof buffer);
  std::string name(buffer, length);
  // Backslashes become slashes before the lookup on the disc image.
  std::replace(name.begin(), name.end(), '\\', '/');
  Disc* disc = host.controller.disc();
  const auto found = disc != nullptr ? disc->findFile(name) : std::nullopt;
  if (!found) {
    ostrel::error("cd", "CdSearchFile: '{}' not found on the disc image", name);
    setResult(core, 0);
    return;
  }
  std::array<std::uint8_t, 24> out{};
  // Converts the LBA back to BCD MSF. For example, LBA 16 becomes 166, which is 00:02:16.
  const std::uint32_t absolute = found->lba + kLeadIn;
  out[0] = toBcd(absolute / (60 * 75));
  out[1] = toBcd(absolute / 75 % 60);
  out[2] = toBcd(absolute % 75);
  // Bytes 4 to 7 hold the file size in little-endian order.
  for (int i = 0; i < 4; ++i) out[std::size_t(4 + i)] = static_cast<std::uint8_t>(found->size >> (8 * i));
  // Bytes 8 to 23 hold the first 16 characters of the name; unused bytes stay zero.
  std::copy_n(name.begin(), std::min<std::size_t>(name.size(), 16), out.begin() + 8);
  core.mem_write(record, out, WriteSource::mapped_store);
  // The native position moves to the file's start, and v0 returns the record address, which is 0
  // when the file is not found.
  state.stockPosition = static_cast<std::int32_t>(found->lba);
  ostrel::debug(kCd, "CdSearchFile '{}' -> LBA {}, {} bytes", name, found->lba, found->size);
  setResult(core, record);
}

void StockLibcd::serveGetSector(Core& core) {
  LibcdHost& host = libcdHostOf(core);
  LibcdState& state = host.state;
  const std::uint32_t destination = core.regs[kA0];
  const std::uint32_t words = core.regs[kA1];
  // Here v0 is 1 on failure and 0 on success, the opposite of serveRead.
  setResult(core, 1);
  if (state.stockPosition < 0) {
    ostrel::error("cd", "CdGetSector(dest=0x{:08X}, {} words) with no Setloc; no sector to serve", destination, words);
    return;
  }
  const std::uint64_t total = std::uint64_t{words} * 4;
  if (!fitsMainRam(core, destination, total)) {
    ostrel::error("cd", "CdGetSector(dest=0x{:08X}, {} words): {} bytes do not fit guest main RAM (0x{:X} bytes)",
                  destination, words, total, Core::kRamSize);
    return;
  }
  CdController& cdc = host.controller;
  std::uint32_t delivered = 0;
  while (delivered < total) {
    // When the buffer is exhausted, the sector at stockPosition is loaded. Starting at cursor 12
    // skips the sync bytes, so the 4-byte header and everything after it are delivered; the
    // position then advances by one.
    if (state.sectorCursor >= state.sectorLimit) {
      const auto lba = static_cast<std::uint32_t>(state.stockPosition);
      if (!cdc.readRawSector(lba, state.sectorBuffer.data(), state.sectorBuffer.size())) {
        ostrel::error("cd", "CdGetSector: LBA {} unreadable; {} of {} bytes delivered, rest not written", lba, delivered,
                      total);
        // Bytes already delivered stay in guest RAM, and the next call reloads from the same
        // position.
        dropSectorBuffer(state);
        return;
      }
      const auto& s = state.sectorBuffer;
      ostrel::debug(kCd, "sector LBA {} header {:02X}:{:02X}:{:02X} mode {:02X}", lba, s[12], s[13], s[14], s[15]);
      state.sectorCursor = 12;
      state.sectorLimit = static_cast<std::int32_t>(CdController::kRawSectorBytes);
      state.sectorLba = state.stockPosition;
      state.stockPosition += 1;
    }
    // Takes whatever remains in the buffer or in the request, whichever is smaller, so a later
    // call can resume mid-sector.
    const auto n = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(static_cast<std::uint32_t>(state.sectorLimit - state.sectorCursor), total - delivered));
    core.mem_write(destination + delivered,
                   std::span<const std::uint8_t>(state.sectorBuffer.data() + state.sectorCursor, n),
                   WriteSource::module_load);
    state.sectorCursor += static_cast<std::int32_t>(n);
    delivered += n;
  }
  ostrel::debug(kCd, "CdGetSector {} words -> 0x{:08X} (sector LBA {}, cursor {}/{})", words, destination,
                state.sectorLba, state.sectorCursor, state.sectorLimit);
  setResult(core, 0);
}

// ---- Data-ready completions delivered to a guest callback ----

bool readyCompletionOwed(Core& core) {
  // A completion is owed only when the CD interrupt is pending and enabled and the current
  // response is data-ready.
  return core.irqPendingEnabled(IrqBit::Cd) &&
         libcdHostOf(core).controller.currentIrqType() == CdcResponse::dataReady;
}

int deliverReadyCompletion(Core& core, std::uint32_t slotAddress, std::uint32_t firstArgument) {
  if (!readyCompletionOwed(core)) return kReadyNotDelivered;
  LibcdHost& host = libcdHostOf(core);
  LibcdState& state = host.state;
  Hle& hle = host.hle;
  // While a guest interrupt handler runs, the completion is counted as undelivered and its
  // response stays queued for a later attempt.
  if (!hle.canDispatchInterrupt(core)) {
    ++state.readyUndelivered;
    ostrel::debug(kCdIrq, "CD data-ready owed, deferred (a guest interrupt handler is running); {} of {} delivered",
                  state.readyDelivered, state.readyDelivered + state.readyUndelivered);
    return kReadyNotDelivered;
  }
  const std::uint32_t callback = slotAddress != 0 ? core.mem_r32(slotAddress) : 0;
  if (callback == 0) {
    ++state.readyUndelivered;
    ostrel::debug(kCdIrq, "CD data-ready owed, nothing installed: slot 0x{:08X} holds 0x{:08X} ({} of {} delivered)",
                  slotAddress, callback, state.readyDelivered, state.readyDelivered + state.readyUndelivered);
    return kReadyNotDelivered;
  }
  std::array<std::uint8_t, 1> status{};
  // Taking the response and clearing the CD status bit before the call keeps the same completion
  // from being delivered twice; the status byte is read only for the log.
  acknowledgeCurrentCdResponse(core, status);
  host.controller.writeRequestRegister(0);
  ++state.readyDelivered;
  ostrel::debug(kCdIrq, "CD data-ready -> callback 0x{:08X} (slot 0x{:08X}, controller status 0x{:02X}, a0={} a1={}); "
                "{} of {} delivered",
                callback, slotAddress, status[0], firstArgument, 0, state.readyDelivered,
                state.readyDelivered + state.readyUndelivered);
  ExecutionResult result;
  {
    // The callback runs in interrupt-handler context. The scope closes before the result is
    // propagated.
    Hle::InterruptScope scope(hle, core);
    psx::hle::enterInterruptHandlerContext(&core, hle.customExit());
    const std::uint32_t arguments[] = {firstArgument, 0};
    core.regs[kRa] = psx::hle::kReturnSentinel;
    result = dispatchGuestWithArguments(core, callback, arguments, ExecutionBudget::currentTurn(core));
  }
  return completeOrPropagate(core, std::move(result)) ? kReadyCallbackReturned : kReadyCallbackStopped;
}

CdcResponse acknowledgeCurrentCdResponse(Core& core, std::span<std::uint8_t> buffer) {
  // The buffer is zeroed first, so an empty queue leaves zeros and returns none.
  std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
  CdController& cdc = libcdHostOf(core).controller;
  if (cdc.queueEmpty()) return CdcResponse::none;
  const CdcResponse type = cdc.acknowledgeCurrent(buffer.data(), static_cast<int>(buffer.size()));
  // Clears the CD bit in I_STAT and flags pending interrupt work so that any remaining interrupts
  // are re-evaluated.
  core.requireOwner("acknowledging a CD response").interruptStatus() &= ~irqMask(IrqBit::Cd);
  core.irqStatLatch();
  core.pendingWork |= Core::kWorkInterrupt;
  return type;
}

}  // namespace psx::cd

/*
 * Builds a sandbox around guest calls and tears it down. The constructor snapshots the GTE,
 * registers, cop0 and writer latch through the member initialisers. It then opens the side-effect
 * journal scope, takes the owner's critical-section flag, arms store rollback and opens a
 * host-packet scope. The destructor undoes these steps in reverse. Every guest call goes through
 * call, which loads up to four arguments, runs one of three execution kinds under a fixed budget
 * that cannot be suspended, and reports a refusal when the run did not return or the journal holds
 * a side-effect stop. Writes use mapped stores, and vertex and copy writes also note precise
 * places.
 */
#include "runtime/psx/present/guest_redraw.h"

#include <string>

#include "ostrel/log.h"
#include "runtime/cpu/execution_control.h"
#include "runtime/cpu/guest_call.h"
#include "runtime/cpu/native_dispatch.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/core/machine_owner.h"
#include "runtime/psx/platform/fatal.h"
#include "runtime/psx/present/owner_journal.h"

namespace psx::present {
namespace {

using psx::cpu::ExecutableWriteSource;

}  // namespace

GuestRedraw::GuestRedraw(Core& core)
    : core_(&core),
      gteGuard_(core.gte),
      registers_(core.regs),
      systemControl_(core.cop0),
      callStack_(core.writerLatch),
      journal_(psx::cpu::SideEffectMode::discarded) {
  // The journal scope is opened in the body, after journal_ is fully constructed.
  journalScope_.emplace(core, journal_);
  // Without an owner interruptFlag_ stays empty, and the destructor then restores nothing.
  if (psx::MachineOwner* owner = core.owner()) interruptFlag_ = owner->criticalSection();
  // Rollback is armed before any guest store, so every store from here on can be undone.
  core.rollback.arm();
  packetScope_ = core.hostPackets.open();
}

GuestRedraw::~GuestRedraw() {
  Core& core = *core_;
  // The packet scope is closed and memory rolled back before registers are restored, which
  // reverses the constructor's order.
  core.hostPackets.close(packetScope_);
  core.rollback.rollBack();
  core.regs = registers_;
  core.cop0 = systemControl_;
  if (interruptFlag_) {
    if (psx::MachineOwner* owner = core.owner()) owner->setCriticalSection(*interruptFlag_);
  }
  core.writerLatch = callStack_;
  journalScope_.reset();
  // The journal goes with the members, and the GTE guard restores the GTE last.
}

void GuestRedraw::writeWord(std::uint32_t address, std::uint32_t value) {
  core_->mem_w32(address, value, ExecutableWriteSource::mapped_store);
}

void GuestRedraw::writeHalf(std::uint32_t address, std::uint16_t value) {
  core_->mem_w16(address, value, ExecutableWriteSource::mapped_store);
}

void GuestRedraw::writeByte(std::uint32_t address, std::uint8_t value) {
  core_->mem_w8(address, value, ExecutableWriteSource::mapped_store);
}

void GuestRedraw::writeVertex(std::uint32_t address, const psx::gte::ProjectedVertex& vertex) {
  // The screen word is stored first; the place is then noted under that address and value, with
  // the current function as its site.
  writeWord(address, vertex.sxy);
  psx::cpu::NotedPlace noted;
  noted.place = vertex.place;
  noted.site = core_->writerLatch.currentFunction();
  core_->vertexPlaces.note(address, vertex.sxy, noted);
}

void GuestRedraw::writeCopy(std::uint32_t address, const VramCopy& copy) {
  // Each word packs x or width in its low half and y or height in its high half; for example
  // srcX=16, srcY=32 gives 0x00200010.
  const std::uint32_t words[3] = {copy.srcX | copy.srcY << 16, copy.dstX | copy.dstY << 16,
                                  copy.width | copy.height << 16};
  const FloatPair fractions[3] = {copy.srcFrac, copy.dstFrac, copy.sizeFrac};
  for (std::uint32_t i = 0; i < 3; ++i) {
    // The parameter words follow the command word, at address+4, +8 and +12.
    const std::uint32_t at = address + 4 + 4 * i;
    writeWord(at, words[i]);
    psx::cpu::NotedPlace noted;
    // The noted place is the integer coordinate plus its fraction; for example 16 and 0.5 give
    // 16.5.
    noted.place.x = static_cast<float>(words[i] & 0xFFFF) + fractions[i].x;
    noted.place.y = static_cast<float>(words[i] >> 16) + fractions[i].y;
    noted.site = core_->writerLatch.currentFunction();
    core_->vertexPlaces.note(at, words[i], noted);
  }
}

void GuestRedraw::keep(std::uint32_t address, std::uint32_t length) { core_->keepStores({address, length}); }

void GuestRedraw::keepNothing() { core_->rollback.keepNothing(); }

void GuestRedraw::applied(std::span<const std::uint32_t> callees) {
  for (const std::uint32_t callee : callees) {
    // Every callee is checked before any is withheld, so withhold only ever receives host
    // services.
    if (core_->nativeDispatcher().classifyUncached(callee) != psx::cpu::PcClass::host_service) {
      psx::fatalStop("redraw", ostrel::detail::message("applied callee 0x{:08X} is guest code, not a host service",
                                                       callee));
    }
  }
  journal_.withhold(callees);
}

bool GuestRedraw::run(std::uint32_t entry, std::span<const std::uint32_t> arguments) {
  return call(entry, arguments, Call::body, 0, 0);
}

bool GuestRedraw::dispatch(std::uint32_t entry, std::span<const std::uint32_t> arguments) {
  return call(entry, arguments, Call::dispatch, 0, 0);
}

bool GuestRedraw::dispatchTo(std::uint32_t entry, std::uint32_t returnTo, std::span<const std::uint32_t> arguments,
                             std::span<const Skip> skips) {
  Core& core = *core_;
  const std::uint32_t sp = core.regs[psx::cpu::kSp], ra = core.regs[psx::cpu::kRa];
  // The first run stops at the first skip's address, or at returnTo when there are no skips, and
  // starts from entry.
  bool ok = call(entry, arguments, Call::resume, skips.empty() ? returnTo : skips[0].at, entry);
  // For two skips: run to s0.at, call s0's callback, resume at s0.resume (or ra) up to s1.at, then
  // do the same for s1 up to returnTo. The loop ends at the first failed run.
  for (std::size_t k = 1; ok && k <= skips.size(); ++k) {
    const Skip& skip = skips[k - 1];
    if (skip.callback) skip.callback();
    const std::uint32_t resume = skip.resume != 0 ? skip.resume : core.regs[psx::cpu::kRa];
    ok = call(entry, {}, Call::resume, k == skips.size() ? returnTo : skips[k].at, resume);
  }
  // Resumed runs leave sp and ra as the guest code set them, so the caller's values are put back.
  core.regs[psx::cpu::kSp] = sp;
  core.regs[psx::cpu::kRa] = ra;
  return ok;
}

bool GuestRedraw::resumeTo(std::uint32_t entry, std::uint32_t resume, std::uint32_t returnTo) {
  Core& core = *core_;
  const std::uint32_t sp = core.regs[psx::cpu::kSp], ra = core.regs[psx::cpu::kRa];
  // A resume of 0 starts the run at entry.
  const bool ok = call(entry, {}, Call::resume, returnTo, resume != 0 ? resume : entry);
  core.regs[psx::cpu::kSp] = sp;
  core.regs[psx::cpu::kRa] = ra;
  return ok;
}

bool GuestRedraw::call(std::uint32_t entry, std::span<const std::uint32_t> arguments, Call kind,
                       std::uint32_t returnTo, std::uint32_t resume) {
  Core& core = *core_;
  // Only a0–a3 carry arguments.
  if (arguments.size() > 4) {
    psx::fatalStop("redraw", ostrel::detail::message("a redraw call passes at most 4 register arguments, not {}",
                                                     arguments.size()));
  }
  // Registers beyond the given arguments keep whatever they held.
  for (std::size_t i = 0; i < arguments.size(); ++i) core.regs[psx::cpu::kA0 + i] = arguments[i];
  const psx::cpu::ExecutionBudget budget{kCallBudget, kCallBudget};
  psx::cpu::ExecutionControl::Unsuspendable unsuspendable(core.executionControl(), budget);
  psx::cpu::ExecutionResult result;
  bool touched = false;
  try {
    switch (kind) {
      case Call::resume:
        result = psx::cpu::resumeGuestToReturn(core, {entry, returnTo}, resume, budget);
        break;
      case Call::dispatch:
        result = psx::cpu::dispatchGuest(core, entry, budget, "redraw");
        break;
      case Call::body:
        result = psx::cpu::callOriginal(core, entry, budget);
        break;
    }
  } catch (const psx::cpu::DiscardedRunTouchedDevice&) {
    // Thrown only once no recompiled code is on the stack; the journal holds the stop.
    touched = true;
  }
  // A device touch is not a stop here; it is reported below through the journal's discard stop.
  if (!touched && !result.returned()) {
    ostrel::warn("redraw", "the redraw of 0x{:08X} stopped: {} at 0x{:08X}", entry,
                    psx::cpu::executionExitName(result.reason), result.pc);
    refused(entry, result.pc);
    return false;
  }
  // A run that returned still refuses when the journal recorded a stop. The stop's address becomes
  // the finding's sample.
  if (const auto& stop = journal_.discardStop()) {
    std::string callers;
    for (const std::uint32_t caller : journal_.discardStopCallers()) callers += fmt::format(" 0x{:08X}", caller);
    ostrel::warn("redraw", "the redraw of 0x{:08X} reached {} (stopped at pc 0x{:08X}, ra 0x{:08X}; returns{})", entry,
                    psx::cpu::describeSideEffect(*stop), core.regs[psx::cpu::kPc], core.regs[psx::cpu::kRa],
                    callers);
    refused(entry, stop->address);
    return false;
  }
  return true;
}

void GuestRedraw::refused(std::uint32_t entry, std::uint32_t samplePacket) {
  psx::MachineOwner* owner = core_->owner();
  OwnerJournal* findings = owner != nullptr ? owner->ownerFindings() : nullptr;
  // With no owner or no findings journal, the refusal is only logged.
  if (findings == nullptr) return;
  OwnerFinding finding;
  finding.reason = OwnerReason::replayRefused;
  finding.function = entry;
  finding.samplePacket = samplePacket;
  findings->record(*core_, finding, false);
}

}  // namespace psx::present

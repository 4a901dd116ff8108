/*
 * Runs a guest function from native code across as many host turns as it needs. begin records the
 * entry and return address and points ra at the return. Each advance restores the saved registers,
 * runs one budgeted turn, and on an early exit saves the registers and the resume pc. The call
 * completes when the guest returns. save and load carry a suspended call through a snapshot, and
 * the free functions wrap the loop for common cases.
 */
#include "runtime/cpu/resumable_guest_call.h"

#include <fmt/format.h>

#include "ostrel/log.h"
#include "runtime/cpu/image_catalog.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/platform/blob_codec.h"
#include "runtime/psx/platform/fatal.h"

namespace psx::cpu {

namespace {

// The reader has no way to fail on demand: reading one byte past its end does it.
void failReader(psx::platform::BlobReader& reader) {
  while (reader.remaining() > 0) reader.u8();
  // Reading past the end fails the reader, so decoded() later reports the record as bad.
  reader.u8();
}

}  // namespace

void ResumableGuestCall::begin(Core& core, std::string owner, GuestCallSite site, std::uint32_t turnCap) {
  if (active_) {
    psx::fatalStop("guest-call",
                   fmt::format("{} began a second call at 0x{:08X} while 0x{:08X} is still suspended at 0x{:08X}",
                               owner, site.entry, entry_, resumePc_));
  }
  // The entry is checked here, while the owner can still be named in the message.
  if (!core.imageCatalog().resolve(site.entry)) {
    psx::fatalStop("guest-call",
                   fmt::format("{}: guest entry 0x{:08X} is in NO loaded code image, so it is not a guest address at "
                               "all: it is a value this owner passed through unexamined. Refused here, where the owner "
                               "can still be named, rather than at the dispatcher",
                               owner, site.entry));
  }
  core_ = &core;
  owner_ = std::move(owner);
  entry_ = site.entry;
  returnAddress_ = site.returnAddress;
  resumePc_ = site.entry;
  turnCap_ = turnCap;
  turns_ = 0;
  cycles_ = 0;
  active_ = true;
  // The return address goes into ra, so the guest's final jr ra ends at returnAddress, which the
  // dispatcher treats as the call's return.
  core.regs[kRa] = site.returnAddress;
}

GuestCallTurn ResumableGuestCall::advance(const std::optional<NativeKey>& original,
                                          std::optional<ExecutionBudget> budget) {
  GuestCallTurn turn;
  if (core_ == nullptr || !active_) {
    turn.message = "resumed a guest call that is not pending";
    return turn;
  }
  Core& core = *core_;
  const ExecutionBudget limit = budget ? *budget : ExecutionBudget::currentTurn(core);
  // turnCap_ - 1u wraps to 0xFFFFFFFF when the cap is 0, so turns never exceed it. With a cap of
  // 3, the check refuses once 3 turns have run. A refusal leaves the status at Failed.
  if (turns_ > turnCap_ - 1u) {  // a cap of 0 wraps to no limit
    turn.pc = resumePc_;
    turn.turns = turns_;
    turn.cycles = cycles_;
    turn.message = "the call reached its turn cap";
    return turn;
  }
  // Other code may run between turns and change core.regs, so a resumed turn starts from the image
  // saved when the last turn ended.
  if (turns_ > 0) core.regs = saved_;

  ExecutionResult r;
  // The first turn enters at the entry; later turns resume at resumePc_ toward returnAddress_,
  // through the original body when a key is given.
  if (turns_ == 0) {
    r = original ? callOriginal(core, *original, limit) : dispatchGuest(core, entry_, limit, owner_);
  } else {
    r = original ? resumeOriginal(core, *original, resumePc_, returnAddress_, limit)
                 : resumeGuestToReturn(core, {entry_, returnAddress_}, resumePc_, limit);
  }
  cycles_ += r.cycles;
  ++turns_;
  turn.pc = r.pc;
  turn.turns = turns_;
  turn.cycles = cycles_;
  turn.exit = r.reason;

  switch (r.reason) {
    case ExecutionExitReason::budget_exhausted:
    case ExecutionExitReason::frame_boundary:
    case ExecutionExitReason::cooperative_yield:
      // A turn that ran out of budget without consuming a cycle would never progress, so it fails
      // instead of suspending.
      if (r.reason == ExecutionExitReason::budget_exhausted && r.cycles == 0) {
        turn.message = "the guest call exhausted a host turn having consumed no guest cycles";
        return turn;
      }
      ostrel::debug("guest-call", "{} suspended after turn {} at pc=0x{:08X} ra=0x{:08X}", owner_, turns_, r.pc,
                    core.regs[kRa]);
      resumePc_ = r.pc;
      saved_ = core.regs;
      turn.status = GuestCallTurnStatus::Suspended;
      return turn;
    case ExecutionExitReason::guest_return:
      active_ = false;
      core.guestCallCensus.recordCompleted(entry_, returnAddress_, turns_, cycles_);
      turn.status = GuestCallTurnStatus::Completed;
      turn.result = core.regs[kV0];
      return turn;
    // Any other exit reason fails the call but leaves it active.
    default:
      turn.message = fmt::format("the guest call exited as {}: {}", executionExitName(r.reason), r.message);
      return turn;
  }
}

std::uint32_t ResumableGuestCall::callToReturn(const std::optional<NativeKey>& original) {
  GuestCallTurn turn;
  // Loops while each turn suspends; a completed call yields v0, and any other status is fatal.
  do {
    turn = advance(original);
  } while (turn.status == GuestCallTurnStatus::Suspended);
  if (turn.status == GuestCallTurnStatus::Completed) return turn.result;
  psx::fatalStop("guest-call",
                 fmt::format("{}: guest call 0x{:08X} to return address 0x{:08X} refused after {} host turn(s) and {} "
                             "cycles, stopped at 0x{:08X}: {}",
                             owner_, entry_, returnAddress_, turns_, cycles_, turn.pc, turn.message));
}

void ResumableGuestCall::requireSuspended(unsigned reg) const {
  if (reg >= 32 || !active_ || turns_ == 0) {
    psx::fatalStop("guest-call", fmt::format("{}: no suspended turn holds register {}", owner_, reg));
  }
}

std::uint32_t ResumableGuestCall::suspendedRegister(unsigned reg) const {
  requireSuspended(reg);
  return saved_[reg];
}

void ResumableGuestCall::setSuspendedRegister(unsigned reg, std::uint32_t value) {
  requireSuspended(reg);
  // Writes to register 0 are ignored, keeping the saved image consistent with r0 always reading
  // zero.
  if (reg != 0) saved_[reg] = value;
}

// Fields are written in a fixed order that load reads back in the same order: owner length and
// bytes, addresses and counters, register-image size and words, then the active flag.
void ResumableGuestCall::save(psx::platform::BlobWriter& writer) const {
  writer.u32(static_cast<std::uint32_t>(owner_.size()));
  writer.bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(owner_.data()), owner_.size()));
  writer.u32(entry_);
  writer.u32(returnAddress_);
  writer.u32(resumePc_);
  writer.u32(turnCap_);
  writer.u32(turns_);
  writer.u64(cycles_);
  writer.u32(kRegisterImageBytes);
  for (std::uint32_t word : saved_) writer.u32(word);
  writer.u8(active_ ? 1 : 0);
}

bool ResumableGuestCall::load(Core& core, psx::platform::BlobReader& reader, std::string& error) {
  // Decodes into a temporary and copies it over only after decoded() succeeds, so a truncated or
  // bad record leaves this call unchanged.
  ResumableGuestCall call;
  // Every length is checked against what remains before anything is allocated.
  const std::uint32_t ownerLength = reader.u32();
  if (ownerLength > reader.remaining()) {
    failReader(reader);
  } else {
    call.owner_.resize(ownerLength);
    reader.bytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(call.owner_.data()), ownerLength));
  }
  call.entry_ = reader.u32();
  call.returnAddress_ = reader.u32();
  call.resumePc_ = reader.u32();
  call.turnCap_ = reader.u32();
  call.turns_ = reader.u32();
  call.cycles_ = reader.u64();
  const std::uint32_t imageBytes = reader.u32();
  // A register-image size that differs from this build's is rejected by failing the reader rather
  // than reading a mismatched image.
  if (imageBytes != kRegisterImageBytes || reader.remaining() < kRegisterImageBytes) {
    failReader(reader);
  } else {
    for (std::uint32_t& word : call.saved_) word = reader.u32();
  }
  call.active_ = reader.u8() != 0;
  if (!reader.decoded("guest call", error)) return false;
  core_ = &core;
  owner_ = std::move(call.owner_);
  entry_ = call.entry_;
  returnAddress_ = call.returnAddress_;
  resumePc_ = call.resumePc_;
  turnCap_ = call.turnCap_;
  turns_ = call.turns_;
  cycles_ = call.cycles_;
  saved_ = call.saved_;
  active_ = call.active_;
  return true;
}

std::uint32_t callGuestToReturnResuming(Core& core, std::string_view owner, std::uint32_t entry,
                                        std::uint32_t returnAddress, const std::optional<NativeKey>& original,
                                        std::uint32_t turnCap) {
  ResumableGuestCall call;
  call.begin(core, std::string(owner), {entry, returnAddress}, turnCap);
  return call.callToReturn(original);
}

std::uint32_t callOriginalResumingToReturn(Core& core, std::string_view owner, std::uint32_t entry,
                                           std::uint32_t returnAddress, std::uint32_t turnCap) {
  const std::optional<ImageIdentity> image = core.imageCatalog().resolve(entry);
  if (!image) {
    psx::fatalStop("guest-call",
                   fmt::format("{}: the original guest body at 0x{:08X} is in NO loaded code image, so there is no key "
                               "to suppress and no identity to attribute it to",
                               owner, entry));
  }
  return callGuestToReturnResuming(core, owner, entry, returnAddress, NativeKey{*image, entry}, turnCap);
}

ExecutionResult callOriginalResumingToExit(Core& core, std::string_view owner, const NativeKey& key) {
  ResumableGuestCall call;
  // ra is taken as the caller's current ra, and the cap is 65 turns.
  call.begin(core, std::string(owner), {key.address, core.regs[kRa]}, 65);
  GuestCallTurn turn;
  do {
    turn = call.advance(key);
  } while (turn.status == GuestCallTurnStatus::Suspended && turn.exit == ExecutionExitReason::budget_exhausted);
  const ExecutionExitReason reason =
      turn.status == GuestCallTurnStatus::Completed ? ExecutionExitReason::guest_return : turn.exit;
  return {reason, turn.pc, call.cycles(), turn.message};
}

}  // namespace psx::cpu

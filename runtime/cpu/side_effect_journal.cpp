/*
 * Records a guest call's side effects in one of three modes. Original performs each effect and
 * journals it. Native journals effects, replays device reads from the recorded sequence and notes
 * where the two first diverge. Discarded performs no device access and stops the run at the first
 * one. Scope installs a journal on the Core and restores the previous one.
 * TranslatedExecutionScope counts nesting in recompiled code: inside it, stops are requested from
 * the executor instead of thrown.
 */
#include "runtime/cpu/side_effect_journal.h"

#include <algorithm>

#include <fmt/format.h>

#include "runtime/cpu/dynarec_executor.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/core/execution_port.h"
#include "runtime/psx/core/io_ports.h"
#include "runtime/psx/platform/fatal.h"

namespace psx::cpu {

std::string_view sideEffectKindName(SideEffectKind kind) {
  switch (kind) {
    case SideEffectKind::device_read: return "device-read";
    case SideEffectKind::device_write: return "device-write";
    case SideEffectKind::nested_override: return "nested-override";
    case SideEffectKind::platform_service: return "platform-service";
    case SideEffectKind::bios_call: return "bios-call";
    case SideEffectKind::pad_work_area: return "pad-work-area";
    case SideEffectKind::syscall: return "syscall";
    case SideEffectKind::pending_work: return "pending-work";
  }
  return "unknown";
}

std::string_view sideEffectPathName(SideEffectMode mode) {
  switch (mode) {
    case SideEffectMode::original: return "original";
    case SideEffectMode::native: return "native";
    case SideEffectMode::discarded: return "discarded";
  }
  return "unknown";
}

std::string describeSideEffect(const SideEffect& e) {
  switch (e.kind) {
    case SideEffectKind::nested_override:
    case SideEffectKind::platform_service:
    case SideEffectKind::pad_work_area:
    case SideEffectKind::pending_work:
      return fmt::format("{} @0x{:08X}", sideEffectKindName(e.kind), e.address);
    case SideEffectKind::device_read:
    case SideEffectKind::device_write:
      return fmt::format("{} {}-bit @0x{:08X} = 0x{:08X}", sideEffectKindName(e.kind), e.width * 8, e.address,
                         e.value);
    case SideEffectKind::bios_call:
    case SideEffectKind::syscall:
      return fmt::format("{} @0x{:08X} function 0x{:X}", sideEffectKindName(e.kind), e.address, e.value);
  }
  return "unknown";
}

std::string JournalBoundViolation::describe() const {
  return fmt::format(
      "{} path reached the {}-effect per-call side-effect journal bound at {} after {} journaled effect(s); {} "
      "further effect(s) were refused and are NOT in the log; the call {}stopped and the run continues from the "
      "original. A call that reaches this bound is a gate failure, not a comparison",
      sideEffectPathName(mode), kMaxSideEffectsPerCall, describeSideEffect(offending), journaled, refused,
      stopped ? "was " : "could not be ");
}

SideEffectJournal::SideEffectJournal(SideEffectMode mode, std::span<const SideEffect> recorded)
    : mode_(mode), recorded_(recorded) {}

std::uint32_t journaledDeviceRead(Core& core, SideEffectJournal& journal, std::uint32_t address,
                                  std::uint32_t width) {
  // In discard mode, reads of the guest clock go to the device unjournaled, so timing loops still
  // see time advance.
  if (journal.mode() == SideEffectMode::discarded && psx::platform::readsGuestClock(address)) {
    return core.io_read(address, width);
  }
  // Original mode returns nothing from replay, so the device is read and the value journaled.
  if (const auto replayed = journal.replayDeviceRead(address, width)) return *replayed;
  const std::uint32_t value = core.io_read(address, width);
  journal.recordDeviceRead(address, width, value);
  return value;
}

bool journalAdmitsDeviceWrite(SideEffectJournal& journal, std::uint32_t address, std::uint32_t width,
                              std::uint32_t value) {
  return journal.admitDeviceWrite(address, width, value);
}

SideEffectJournal::Scope::Scope(Core& core, SideEffectJournal& journal) : core_(core), previous_(core.journal) {
  core.journal = &journal;
  journal.machine_ = &core;
}

SideEffectJournal::Scope::~Scope() { core_.journal = previous_; }

SideEffectJournal::TranslatedExecutionScope::TranslatedExecutionScope(Core& core) : journal_(core.journal) {
  if (journal_ != nullptr) ++journal_->translatedDepth_;
}

SideEffectJournal::TranslatedExecutionScope::~TranslatedExecutionScope() {
  if (journal_ != nullptr) --journal_->translatedDepth_;
}

void SideEffectJournal::refuse(const SideEffect& effect) {
  // Only the first refused effect is kept, together with the count journaled at that moment; later
  // refusals only increase the refused count.
  if (!violation_) {
    violation_ = JournalBoundViolation{mode_, effect, effects_.size(), 1, false};
  } else {
    ++violation_->refused;
  }
  // The exception is thrown only on the native path outside translated code; otherwise the
  // violation is just recorded.
  if (mode_ == SideEffectMode::native && translatedDepth_ == 0) {
    violation_->stopped = true;
    throw JournalBoundExceeded{};
  }
}

void SideEffectJournal::append(const SideEffect& effect) {
  const std::uint64_t n = effects_.size();
  if (n >= kMaxSideEffectsPerCall) {
    refuse(effect);
    return;
  }
  // Divergence is the first index where native differs from the recording or runs past its end.
  // For example, with 3 recorded effects, a 4th native effect gives divergence 3.
  if (mode_ == SideEffectMode::native && !firstDivergence_ && (n >= recorded_.size() || recorded_[n] != effect)) {
    firstDivergence_ = n;
  }
  effects_.push_back(effect);
}

void SideEffectJournal::refuseAtBound(const SideEffect& effect) { refuse(effect); }

void SideEffectJournal::stopDiscardedRun(const SideEffect& effect) {
  if (mode_ != SideEffectMode::discarded) return;
  if (!discardStop_) {
    discardStop_ = effect;
    discardCallerCount_ = 0;
    if (machine_ != nullptr) {
      const GuestWriterLatch& latch = machine_->writerLatch;
      // Up to discardCallers_.size() return addresses are kept, top frame first, for the first
      // offending effect only.
      discardCallerCount_ = std::min<std::uint64_t>(latch.depth(), discardCallers_.size());
      for (std::uint64_t k = 0; k < discardCallerCount_; ++k) {
        discardCallers_[k] = latch.frameFromTop(k).return_address;
      }
    }
  }
  // Outside translated code the run unwinds at once. Inside it, the executor is asked to stop
  // once, and stopDeferredDiscardedRun throws after control leaves.
  if (translatedDepth_ == 0) throw DiscardedRunTouchedDevice{};
  if (!stopRequested_ && machine_ != nullptr) {
    stopRequested_ = true;
    machine_->dynarecExecutor().requestStop();
  }
}

void SideEffectJournal::stopDeferredDiscardedRun() {
  if (stopRequested_ && translatedDepth_ == 0) throw DiscardedRunTouchedDevice{};
}

std::optional<std::uint32_t> SideEffectJournal::replayDeviceRead(std::uint32_t address, std::uint32_t width) {
  switch (mode_) {
    case SideEffectMode::original:
      return std::nullopt;
    case SideEffectMode::discarded: {
      const SideEffect e{SideEffectKind::device_read, address, width, 0};
      append(e);
      stopDiscardedRun(e);
      return 0;
    }
    case SideEffectMode::native:
      break;
  }
  std::uint32_t value = 0;
  const std::uint64_t n = effects_.size();
  const auto sameRead = [&](const SideEffect& r) {
    return r.kind == SideEffectKind::device_read && r.address == address && r.width == width;
  };
  // The recorded read at the same index is preferred. Otherwise the last recorded read with the
  // same address and width is used, and failing that, 0. For example, if recorded index 2 is a
  // 16-bit read at this address, its value is returned at index 2.
  if (n < recorded_.size() && sameRead(recorded_[n])) {
    value = recorded_[n].value;
  } else {
    for (auto it = recorded_.rbegin(); it != recorded_.rend(); ++it) {
      if (sameRead(*it)) {
        value = it->value;
        break;
      }
    }
  }
  append({SideEffectKind::device_read, address, width, value});
  return value;
}

void SideEffectJournal::recordDeviceRead(std::uint32_t address, std::uint32_t width, std::uint32_t value) {
  append({SideEffectKind::device_read, address, width, value});
}

bool SideEffectJournal::admitDeviceWrite(std::uint32_t address, std::uint32_t width, std::uint32_t value) {
  const SideEffect e{SideEffectKind::device_write, address, width, value};
  append(e);
  stopDiscardedRun(e);
  // Only the original path lets the write reach the device.
  return mode_ == SideEffectMode::original;
}

bool SideEffectJournal::admitHostService(SideEffectKind kind, std::uint32_t address, std::uint32_t function,
                                         HostState state) {
  const SideEffect e{kind, address, 0, function};
  const std::uint64_t i = effects_.size();
  append(e);
  if (mode_ == SideEffectMode::discarded) {
    // Withheld services are refused without stopping, and a service whose host state is None runs.
    // Any other stops the discarded run.
    if (std::find(withheldServices_.begin(), withheldServices_.end(), address) != withheldServices_.end()) {
      return false;
    }
    if (state == HostState::None) return true;
    stopDiscardedRun(e);
    return false;
  }
  if (kind == SideEffectKind::nested_override) {
    // A nested override runs on the native path only if the recording holds the same effect at
    // this index.
    return mode_ == SideEffectMode::original || matchesRecordedAt(i, e);
  }
  markUnreplayable(fmt::format("{} path performed {}", sideEffectPathName(mode_), describeSideEffect(e)));
  return mode_ == SideEffectMode::original;
}

bool SideEffectJournal::admitSyscall(std::uint32_t code, std::uint32_t pc) {
  // Syscall codes 0 to 2 run unjournaled in discard mode.
  if (mode_ == SideEffectMode::discarded && code <= 2) return true;
  const SideEffect e{SideEffectKind::syscall, pc, 0, code};
  append(e);
  stopDiscardedRun(e);
  markUnreplayable(fmt::format("{} path performed {}", sideEffectPathName(mode_), describeSideEffect(e)));
  return mode_ == SideEffectMode::original;
}

bool SideEffectJournal::admitPendingWork() {
  // Native and discard paths never service pending work; they only count how often it was
  // withheld.
  if (mode_ != SideEffectMode::original) {
    ++withheldPendingWork_;
    return false;
  }
  append({SideEffectKind::pending_work, 0, 0, 0});
  markUnreplayable("original path serviced asynchronous pending work (interrupt or host turn)");
  return true;
}

void SideEffectJournal::withhold(std::span<const std::uint32_t> addresses) {
  if (mode_ != SideEffectMode::discarded) {
    psx::fatalStop("side-effect-journal", "withheld host services need a Discard journal");
  }
  withheldServices_.insert(withheldServices_.end(), addresses.begin(), addresses.end());
}

std::optional<std::uint64_t> SideEffectJournal::firstDivergence() const {
  if (firstDivergence_) return firstDivergence_;
  if (effects_.size() == recorded_.size()) return std::nullopt;
  // With no mismatch seen but different lengths, divergence is the shorter length. For example, 5
  // effects against 7 recorded gives 5.
  return std::min<std::uint64_t>(effects_.size(), recorded_.size());
}

}  // namespace psx::cpu

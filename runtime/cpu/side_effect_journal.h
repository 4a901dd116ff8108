// The ordered log of what one stretch of guest execution does outside guest
// storage (device accesses, host services, syscalls, pending work), in the modes
// original (performed and logged), native (replayed from an original log) and
// discarded (a sandbox that stops at the first effect).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

class Core;

namespace psx::cpu {

enum class SideEffectKind : std::uint8_t {
  device_read = 0,
  device_write = 1,
  nested_override = 2,
  platform_service = 3,
  bios_call = 4,
  pad_work_area = 5,
  syscall = 6,
  pending_work = 7,
};

enum class SideEffectMode : std::uint8_t { original = 0, native = 1, discarded = 2 };

struct SideEffect {
  SideEffectKind kind = SideEffectKind::device_read;
  std::uint32_t address = 0;
  std::uint32_t width = 0;
  std::uint32_t value = 0;
  friend bool operator==(const SideEffect&, const SideEffect&) = default;
};
static_assert(sizeof(SideEffect) == 16);

inline constexpr std::uint64_t kMaxSideEffectsPerCall = 1'048'576;

std::string_view sideEffectKindName(SideEffectKind kind);
std::string_view sideEffectPathName(SideEffectMode mode);
std::string describeSideEffect(const SideEffect& effect);

struct JournalBoundViolation {
  SideEffectMode mode = SideEffectMode::original;
  SideEffect offending;
  std::uint64_t journaled = 0;
  std::uint64_t refused = 0;
  bool stopped = false;

  std::string describe() const;
};

// Thrown only from native code, never across recompiled frames.
struct JournalBoundExceeded {};
struct DiscardedRunTouchedDevice {};

class SideEffectJournal {
 public:
  enum class HostState : std::uint8_t { None = 0, Kept = 1 };

  explicit SideEffectJournal(SideEffectMode mode, std::span<const SideEffect> recorded = {});
  SideEffectJournal(const SideEffectJournal&) = delete;
  SideEffectJournal& operator=(const SideEffectJournal&) = delete;

  // Makes a journal the machine's current one while it lives; scopes nest.
  class Scope {
   public:
    Scope(Core& core, SideEffectJournal& journal);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Core& core_;
    SideEffectJournal* previous_;
  };

  // Marks a run of translated code on the machine's current journal, if any.
  class TranslatedExecutionScope {
   public:
    explicit TranslatedExecutionScope(Core& core);
    ~TranslatedExecutionScope();
    TranslatedExecutionScope(const TranslatedExecutionScope&) = delete;
    TranslatedExecutionScope& operator=(const TranslatedExecutionScope&) = delete;

   private:
    SideEffectJournal* journal_;
  };

  // Called by the machine.
  std::optional<std::uint32_t> replayDeviceRead(std::uint32_t address, std::uint32_t width);
  void recordDeviceRead(std::uint32_t address, std::uint32_t width, std::uint32_t value);
  bool admitDeviceWrite(std::uint32_t address, std::uint32_t width, std::uint32_t value);
  bool admitHostService(SideEffectKind kind, std::uint32_t address, std::uint32_t function, HostState state);
  bool admitSyscall(std::uint32_t code, std::uint32_t pc);
  bool admitPendingWork();
  bool withholdsGuestTime() const { return mode_ != SideEffectMode::original; }
  // Throws DiscardedRunTouchedDevice for a stop requested inside translated code,
  // once no translated code runs any more.
  void stopDeferredDiscardedRun();

  // For the owner.
  SideEffectMode mode() const { return mode_; }
  std::span<const SideEffect> effects() const { return effects_; }
  const std::optional<std::string>& unreplayable() const { return unreplayable_; }
  const std::optional<JournalBoundViolation>& boundViolation() const { return violation_; }
  const std::optional<SideEffect>& discardStop() const { return discardStop_; }
  std::span<const std::uint32_t> discardStopCallers() const {
    return std::span<const std::uint32_t>(discardCallers_.data(), discardCallerCount_);
  }
  std::uint64_t withheldPendingWork() const { return withheldPendingWork_; }
  std::optional<std::uint64_t> firstDivergence() const;
  bool matchesRecordedAt(std::uint64_t index, const SideEffect& effect) const {
    return index < recorded_.size() && recorded_[index] == effect;
  }
  void markUnreplayable(std::string text) {
    if (!unreplayable_) unreplayable_ = std::move(text);
  }
  // Host services at these guest addresses are skipped by a discarded run.
  void withhold(std::span<const std::uint32_t> addresses);
  void refuseAtBound(const SideEffect& effect);

 private:
  void append(const SideEffect& effect);
  void refuse(const SideEffect& effect);
  void stopDiscardedRun(const SideEffect& effect);

  SideEffectMode mode_;
  std::span<const SideEffect> recorded_;
  std::vector<SideEffect> effects_;
  std::optional<std::string> unreplayable_;
  std::optional<std::uint64_t> firstDivergence_;
  std::uint64_t withheldPendingWork_ = 0;
  std::vector<std::uint32_t> withheldServices_;
  std::optional<JournalBoundViolation> violation_;
  std::uint32_t translatedDepth_ = 0;
  Core* machine_ = nullptr;
  bool stopRequested_ = false;
  std::optional<SideEffect> discardStop_;
  std::array<std::uint32_t, 6> discardCallers_{};
  std::uint64_t discardCallerCount_ = 0;
};

}  // namespace psx::cpu

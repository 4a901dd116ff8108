// What a native override must reproduce of the guest function it replaces, and
// the judgement of one sampled call: the end states and side-effect logs of the
// original guest body and of the override, both run from the same state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/cpu/execution_control.h"
#include "runtime/cpu/machine_snapshot.h"
#include "runtime/cpu/native_dispatch.h"
#include "runtime/cpu/side_effect_journal.h"

namespace psx::cpu {

enum class DifferentialVerdict : std::uint8_t { match = 0, mismatch = 1, incomparable = 2 };

// "match", "mismatch", "incomparable"; "unknown" for any other value.
std::string_view differentialVerdictName(DifferentialVerdict verdict);

struct DifferentialDifference {
  std::string what;
  std::string original;
  std::string native;
  friend bool operator==(const DifferentialDifference&, const DifferentialDifference&) = default;
};

struct DifferentialOutcome {
  static constexpr std::size_t kMaxFurtherDifferences = 8;

  DifferentialVerdict verdict = DifferentialVerdict::match;
  std::optional<DifferentialDifference> firstDifference;
  std::vector<DifferentialDifference> furtherDifferences;
  std::string text;  // why an incomparable verdict (or a journal-bound fault)
  std::uint32_t registersDiffering = 0;
  std::uint32_t memoryRangesDiffering = 0;
  std::uint64_t memoryBytesDiffering = 0;
  std::uint64_t deadStackBytesIgnored = 0;
  std::uint64_t effectsReplayed = 0;
  std::uint64_t nativeEffects = 0;

  // The first difference, or one more further difference while there is room.
  void addDifference(DifferentialDifference difference);
};

// What one run of the call left behind; everything borrowed.
struct CallObservation {
  const MachineSnapshot& endState;
  const ExecutionResult& result;
  std::span<const SideEffect> effects;
};

// The stack below the entry sp that the call may leave behind with any content.
struct DeadStack {
  std::uint32_t entrySp = 0;
  std::uint32_t size = 8192;
};

inline constexpr std::array<std::uint8_t, 14> kO32PreservedOrResultRegisters = {2,  3,  16, 17, 18, 19, 20,
                                                                                21, 22, 23, 28, 29, 30, 31};

// The window [begin, end) of guest addresses the dead stack covers; empty when begin == end.
GuestAddressRange deadStackWindow(DeadStack deadStack);

DifferentialOutcome judgeCompletedCall(const CallObservation& original, const CallObservation& native,
                                       DeadStack deadStack, NativeReturn returns);

}  // namespace psx::cpu

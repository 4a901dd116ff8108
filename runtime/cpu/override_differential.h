// The override differential: on sampled calls it runs an override's original
// guest body and then the override from the same state, judges both against the
// override contract, counts verdicts per override and writes them to a report.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/cpu/execution_control.h"
#include "runtime/cpu/native_dispatch.h"
#include "runtime/cpu/override_contract.h"
#include "runtime/cpu/side_effect_journal.h"

class Core;

namespace psx::cpu {

inline constexpr std::string_view kOverrideDifferentialSchema = "varnelt.override-differential/1";

struct DifferentialSelector {
  std::string text;
  std::uint32_t address = 0;  // meaningful for an address selector
  bool isAddress = false;     // else matches overrides registered under exactly `text`
};

struct OverrideDifferentialConfig {
  std::vector<DifferentialSelector> selectors;
  std::uint32_t first = 16;
  std::uint32_t every = 64;  // 0: only the first calls are sampled
  std::uint32_t deadStackBytes = 8192;
  std::string reportPath = "scratch/override_differential.json";
  std::string error;  // empty: the configuration may be armed
};

OverrideDifferentialConfig overrideDifferentialConfigFrom(std::string_view selectors, std::int64_t first,
                                                          std::int64_t every, std::int64_t deadStackBytes,
                                                          std::string_view reportPath);

// Refusing a configuration removes the report an earlier run left, so a stale
// pass can never be read as this run's.
void refuseOverrideDifferential(const OverrideDifferentialConfig& config);

struct DifferentialKeyStats {
  NativeKey key;
  std::string name;
  std::uint64_t calls = 0;
  std::uint64_t sampled = 0;
  std::uint64_t match = 0;
  std::uint64_t mismatch = 0;
  std::uint64_t incomparable = 0;
  std::map<std::string, std::uint64_t> incomparableByReason;
  std::uint64_t deadStackBytesIgnored = 0;
  std::uint64_t restoredRanges = 0;
  std::optional<std::uint64_t> firstMismatchCall;
  std::optional<DifferentialOutcome> firstMismatch;
  std::optional<DifferentialVerdict> lastVerdict;
  std::uint64_t largestSampledCallEffects = 0;
  std::uint64_t largestSampledCallNumber = 0;
  std::uint64_t journalBoundFaults = 0;
  std::optional<JournalBoundViolation> firstJournalBound;
  std::optional<std::uint64_t> firstJournalBoundCall;
  // Why this override is not sampled at all; empty when it is.
  std::string refusal;
};

class OverrideDifferential {
 public:
  // Logs that it is armed and writes the first report.
  OverrideDifferential(Core& core, OverrideDifferentialConfig config);
  // Logs the summary and writes the complete report.
  ~OverrideDifferential();
  OverrideDifferential(const OverrideDifferential&) = delete;
  OverrideDifferential& operator=(const OverrideDifferential&) = delete;

  // Nothing: not sampled, the caller runs the override. A result: the call was
  // completed by the shadow run, and the machine holds the original's end state.
  std::optional<ExecutionResult> intercept(const NativeKey& key, std::string_view name, NativeFunction function,
                                           NativeReturn returns);
  // An override installed with a reason it may not be rerun: when selected, it is
  // refused once (logged, and kept in the report) and its calls are never sampled.
  void refuse(const NativeKey& key, std::string_view name, std::string_view reason);

  const OverrideDifferentialConfig& config() const { return config_; }
  const std::vector<DifferentialKeyStats>& keys() const { return keys_; }
  std::uint64_t sampledFor(const DifferentialSelector& selector) const;
  bool selects(const NativeKey& key, std::string_view name) const;
  bool samples(const DifferentialKeyStats& stats) const;
  bool matches(const DifferentialSelector& selector, const DifferentialKeyStats& stats) const;

  std::string reportJson(bool complete) const;
  bool writeReport(bool complete) const;
  void logSummary() const;
  std::vector<std::string> failures() const;

 private:
  DifferentialKeyStats& statsFor(const NativeKey& key, std::string_view name);
  ExecutionResult shadow(DifferentialKeyStats& stats, NativeFunction function, NativeReturn returns);
  // True when the verdict changed, which rewrites the report.
  bool record(DifferentialKeyStats& stats, const DifferentialOutcome& outcome);
  DifferentialOutcome journalBoundFault(const DifferentialKeyStats& stats, const JournalBoundViolation& violation,
                                        std::uint64_t effects) const;

  Core& core_;
  OverrideDifferentialConfig config_;
  std::vector<DifferentialKeyStats> keys_;
  bool inShadow_ = false;
};

std::string outcomeDetail(const DifferentialOutcome& outcome);
// The failures a report lists, in report order.
std::vector<std::string> failuresOf(const OverrideDifferential& differential);
// A report passes only when it was written at teardown and lists no failure: an
// intermediate report of a run that never ended proves nothing.
bool overrideDifferentialReportPasses(std::string_view report);

}  // namespace psx::cpu

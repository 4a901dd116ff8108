/*
 * Parses the differential's settings and, for each selected override call picked by the sampling
 * rule, runs the original guest body and then the native override from one captured state, judges
 * the pair, and keeps counts per key. intercept is the entry point: it filters by selector, counts
 * the call and hands sampled calls to shadow. shadow drives the capture, both runs, the restores
 * and judgeCompletedCall, then passes the outcome to record. record counts the verdict and
 * rewrites the report only when a key's verdict changes. The keys_ vector and the inShadow_ flag
 * are the state these calls share.
 */
#include "runtime/cpu/override_differential.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "ostrel/log.h"
#include "runtime/cpu/machine_snapshot.h"
#include "runtime/cpu/report_file.h"
#include "runtime/cpu/resumable_guest_call.h"
#include "runtime/psx/config/number_text.h"
#include "runtime/psx/core/core.h"

namespace psx::cpu {

namespace {

// Bounds the signed input before it is narrowed: -1 and 4294967296 fail, while 0 and 4294967295
// pass.
bool fitsU32(std::int64_t value) { return value >= 0 && value <= std::numeric_limits<std::uint32_t>::max(); }

std::string joinedSelectors(const std::vector<DifferentialSelector>& selectors) {
  std::string out;
  for (const DifferentialSelector& s : selectors) {
    if (!out.empty()) out += ", ";
    out += s.text;
  }
  return out;
}

// The selector words: split at commas, blanks and tabs, except inside double quotes,
// which hold a name with blanks (the quotes are not part of it). An unterminated
// quote leaves the error set.
std::vector<std::string> selectorWords(std::string_view text, std::string& error) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  // A quote only toggles the mode and is never copied. So ab"c d"e yields the single word abc de,
  // and a,"b c" yields a and b c.
  for (const char c : text) {
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == ',' || c == ' ' || c == '\t')) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  // With an open quote, the trailing partial word is dropped and the error is set.
  if (quoted) {
    error = fmt::format("selector text '{}' has an unterminated quote", text);
  } else if (!word.empty()) {
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace

// Each check assigns config.error outright, so a later problem replaces an earlier message. An
// empty report path replaces any other error, and a bad sampling count replaces a selector error.
// The three counts are copied only when all of them fit; otherwise the defaults stay.
OverrideDifferentialConfig overrideDifferentialConfigFrom(std::string_view selectors, std::int64_t first,
                                                          std::int64_t every, std::int64_t deadStackBytes,
                                                          std::string_view reportPath) {
  OverrideDifferentialConfig config;
  for (const std::string& word : selectorWords(selectors, config.error)) {
    DifferentialSelector selector{word, 0, false};
    // Only words that begin with 0x or 0X are tried as addresses, so bare digits become a name
    // selector. A rejected hex word is still kept as a name selector while the error is set.
    if (word.size() > 1 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
      if (const std::optional<std::uint32_t> address = psx::config::parseUnsigned(word, 16)) {
        selector.address = *address;
        selector.isAddress = true;
      } else {
        config.error = fmt::format("selector '{}' starts with 0x but is not a 32-bit hex address", word);
      }
    }
    config.selectors.push_back(std::move(selector));
  }
  if (!fitsU32(first) || !fitsU32(every) || !fitsU32(deadStackBytes)) {
    config.error = fmt::format(
        "sampling counts must be non-negative 32-bit values; got first={} every={} dead-stack={}", first, every,
        deadStackBytes);
  } else {
    config.first = static_cast<std::uint32_t>(first);
    config.every = static_cast<std::uint32_t>(every);
    config.deadStackBytes = static_cast<std::uint32_t>(deadStackBytes);
    if (config.first == 0 && config.every == 0 && config.error.empty()) {
      config.error = "first=0 and every=0 samples nothing, so every requested override would report zero samples";
    }
  }
  config.reportPath = std::string(reportPath);
  if (config.reportPath.empty()) config.error = "the report path is empty";
  return config;
}

void refuseOverrideDifferential(const OverrideDifferentialConfig& config) {
  ostrel::error("override-diff", "REFUSED, not armed: {}", config.error);
  std::string error;
  if (!removeReportFile(config.reportPath, error)) ostrel::error("override-diff", "{}", error);
}

OverrideDifferential::OverrideDifferential(Core& core, OverrideDifferentialConfig config)
    : core_(core), config_(std::move(config)) {
  std::string error;
  if (!removeReportFile(config_.reportPath, error)) ostrel::error("override-diff", "{}", error);
  ostrel::info("override-diff",
               "ARMED for {} selector(s) [{}]: sampling the first {} call(s) of each override and every {}th after; "
               "report {}",
               config_.selectors.size(), joinedSelectors(config_.selectors), config_.first, config_.every,
               config_.reportPath);
  // The old report was deleted first, so until the destructor writes complete=true the file on
  // disk cannot pass overrideDifferentialReportPasses.
  writeReport(false);
}

OverrideDifferential::~OverrideDifferential() {
  logSummary();
  writeReport(true);
}

bool OverrideDifferential::matches(const DifferentialSelector& selector, const DifferentialKeyStats& stats) const {
  // Address selectors compare the address alone; a name selector needs the exact registered name.
  return selector.isAddress ? stats.key.address == selector.address : stats.name == selector.text;
}

bool OverrideDifferential::selects(const NativeKey& key, std::string_view name) const {
  return std::any_of(config_.selectors.begin(), config_.selectors.end(), [&](const DifferentialSelector& s) {
    return s.isAddress ? key.address == s.address : name == s.text;
  });
}

// calls was already incremented for this call, so it counts from 1. With first=16 and every=64,
// calls 1 to 16 are sampled, then 64, 128, 192 and so on. With every=0 only the first calls are
// sampled.
bool OverrideDifferential::samples(const DifferentialKeyStats& stats) const {
  return stats.calls <= config_.first || (config_.every != 0 && stats.calls % config_.every == 0);
}

std::uint64_t OverrideDifferential::sampledFor(const DifferentialSelector& selector) const {
  std::uint64_t sum = 0;
  for (const DifferentialKeyStats& stats : keys_) {
    if (matches(selector, stats)) sum += stats.sampled;
  }
  return sum;
}

std::optional<ExecutionResult> OverrideDifferential::intercept(const NativeKey& key, std::string_view name,
                                                               NativeFunction function, NativeReturn returns) {
  // Overrides reached inside either run of a sampled call are left to the journal.
  if (inShadow_ || !selects(key, name)) return std::nullopt;
  // Stats are created on the first selected call. calls therefore counts every selected call,
  // sampled or not, including the calls of a refused key.
  DifferentialKeyStats& stats = statsFor(key, name);
  ++stats.calls;
  if (!stats.refusal.empty() || !samples(stats)) return std::nullopt;
  ++stats.sampled;
  return shadow(stats, function, returns);
}

DifferentialKeyStats& OverrideDifferential::statsFor(const NativeKey& key, std::string_view name) {
  // This is a linear search by the full key, and a key's name is fixed by the first call seen. The
  // returned reference points into keys_.
  auto it = std::find_if(keys_.begin(), keys_.end(), [&](const DifferentialKeyStats& s) { return s.key == key; });
  if (it != keys_.end()) return *it;
  DifferentialKeyStats fresh;
  fresh.key = key;
  fresh.name = std::string(name);
  keys_.push_back(std::move(fresh));
  return keys_.back();
}

void OverrideDifferential::refuse(const NativeKey& key, std::string_view name, std::string_view reason) {
  if (!selects(key, name)) return;
  DifferentialKeyStats& stats = statsFor(key, name);
  if (!stats.refusal.empty()) return;
  stats.refusal = std::string(reason);
  ostrel::error("override-diff", "REFUSED {} @0x{:08X}: {}; its calls run natively and none is sampled", name,
                key.address, reason);
  writeReport(false);
}

// Builds a mismatch with no firstDifference, so outcomeDetail shows only its effect count and not
// the violation held in text.
DifferentialOutcome OverrideDifferential::journalBoundFault(const DifferentialKeyStats& stats,
                                                            const JournalBoundViolation& violation,
                                                            std::uint64_t effects) const {
  DifferentialOutcome outcome;
  outcome.verdict = DifferentialVerdict::mismatch;
  outcome.effectsReplayed = effects;
  outcome.text = fmt::format("{} @0x{:08X}: {}", stats.name, stats.key.address, violation.describe());
  return outcome;
}

ExecutionResult OverrideDifferential::shadow(DifferentialKeyStats& stats, NativeFunction function,
                                             NativeReturn returns) {
  // Sets inShadow_ for both runs and clears it on every exit, the exception path included.
  // intercept therefore declines every call made during either run.
  struct InShadow {
    bool& flag;
    explicit InShadow(bool& f) : flag(f) { flag = true; }
    ~InShadow() { flag = false; }
  } inShadow{inShadow_};

  const auto incomparable = [](std::string text) {
    DifferentialOutcome outcome;
    outcome.verdict = DifferentialVerdict::incomparable;
    outcome.text = std::move(text);
    return outcome;
  };

  // Read before either run, so the dead-stack window is measured from the stack pointer at entry.
  const std::uint32_t entrySp = core_.regs[kSp];
  const MachineSnapshot before = MachineSnapshot::capture(core_);
  SideEffectJournal original(SideEffectMode::original);
  ExecutionResult result;
  {
    SideEffectJournal::Scope scope(core_, original);
    result = callOriginalResumingToExit(core_, fmt::format("override differential of {}", stats.name), stats.key);
  }
  // On this exit and the two below it, the override never runs, and the machine stays where the
  // original left it.
  if (!result.returned()) {
    record(stats, incomparable(fmt::format("original did not return: {} at 0x{:08X}",
                                           executionExitName(result.reason), result.pc)));
    return result;
  }
  result.cycles = 0;
  if (original.unreplayable()) {
    record(stats, incomparable(*original.unreplayable()));
    return result;
  }
  if (original.boundViolation()) {
    record(stats, journalBoundFault(stats, *original.boundViolation(), original.effects().size()));
    return result;
  }
  if (original.effects().size() > stats.largestSampledCallEffects) {
    stats.largestSampledCallEffects = original.effects().size();
    stats.largestSampledCallNumber = stats.calls;
  }

  const MachineSnapshot afterOriginal = MachineSnapshot::capture(core_);
  // Rewinds to the entry state so the override starts from exactly what the original saw.
  // restoredRanges sums the runs each restore writes.
  stats.restoredRanges += before.restoreInto(core_).runs;

  // The native-mode journal is given the original's effects, and its own effects are later
  // compared against them.
  SideEffectJournal replay(SideEffectMode::native, original.effects());
  ExecutionResult nativeResult;
  try {
    SideEffectJournal::Scope scope(core_, replay);
    nativeResult = invokeNativeFunction(core_, stats.key.address, function);
  } catch (const JournalBoundExceeded&) {
    stats.restoredRanges += afterOriginal.restoreInto(core_).runs;
    ++stats.journalBoundFaults;
    const JournalBoundViolation violation = replay.boundViolation().value_or(JournalBoundViolation{});
    if (!stats.firstJournalBound && replay.boundViolation()) {
      stats.firstJournalBound = violation;
      stats.firstJournalBoundCall = stats.calls;
    }
    // The key's first fault adds a failure even when the verdict stays mismatch.
    if (!record(stats, journalBoundFault(stats, violation, replay.effects().size())) &&
        stats.journalBoundFaults == 1) {
      writeReport(false);
    }
    return result;
  }

  // Captured before restoring, so the comparison sees the override's end state while the machine
  // continues from the original's.
  const MachineSnapshot afterNative = MachineSnapshot::capture(core_);
  stats.restoredRanges += afterOriginal.restoreInto(core_).runs;

  DifferentialOutcome outcome;
  // An unreplayable native journal makes the call incomparable even if the override returned. A
  // native exit other than a return is a mismatch on exit. Only two returned runs reach the full
  // comparison.
  if (replay.unreplayable()) {
    outcome = incomparable(*replay.unreplayable());
  } else if (!nativeResult.returned()) {
    outcome.verdict = DifferentialVerdict::mismatch;
    outcome.firstDifference = DifferentialDifference{
        "exit", "guest-return",
        fmt::format("{} at 0x{:08X}", executionExitName(nativeResult.reason), nativeResult.pc)};
  } else {
    outcome = judgeCompletedCall({afterOriginal, result, original.effects()},
                                 {afterNative, nativeResult, replay.effects()}, {entrySp, config_.deadStackBytes},
                                 returns);
  }
  record(stats, outcome);
  // Every path returns the original's result, so the caller resumes as if only the original had
  // run.
  return result;
}

// lastVerdict starts empty, so a key's first sample always logs none -> verdict and writes the
// report. A run of match, match, mismatch, match therefore writes the report three times.
bool OverrideDifferential::record(DifferentialKeyStats& stats, const DifferentialOutcome& outcome) {
  switch (outcome.verdict) {
    case DifferentialVerdict::match:
      ++stats.match;
      break;
    case DifferentialVerdict::mismatch:
      ++stats.mismatch;
      if (!stats.firstMismatch) {
        stats.firstMismatch = outcome;
        stats.firstMismatchCall = stats.calls;
      }
      break;
    default:
      ++stats.incomparable;
      // Reasons are bucketed by exact text, so messages that differ only in an address form
      // separate buckets.
      ++stats.incomparableByReason[outcome.text];
      break;
  }
  stats.deadStackBytesIgnored += outcome.deadStackBytesIgnored;
  const std::string detail = outcomeDetail(outcome);
  ostrel::debug("override-diff-calls", "{} @0x{:08X} call {}: {} — {}", stats.name, stats.key.address, stats.calls,
                differentialVerdictName(outcome.verdict), detail);
  if (stats.lastVerdict == outcome.verdict) return false;
  ostrel::info("override-diff", "{} @0x{:08X} call {} (sample {}): verdict {} -> {} — {}", stats.name,
               stats.key.address, stats.calls, stats.sampled,
               stats.lastVerdict ? differentialVerdictName(*stats.lastVerdict) : std::string_view("none"),
               differentialVerdictName(outcome.verdict), detail);
  stats.lastVerdict = outcome.verdict;
  writeReport(false);
  return true;
}

std::string outcomeDetail(const DifferentialOutcome& outcome) {
  // A mismatch without a first difference, such as a journal-bound fault, falls through to the
  // count line below, like a match.
  if (outcome.verdict == DifferentialVerdict::incomparable) return outcome.text;
  if (outcome.firstDifference) {
    const DifferentialDifference& d = *outcome.firstDifference;
    std::string out = fmt::format(
        "first difference {}: original {} native {} ({} register(s), {} memory range(s) / {} byte(s) differ)", d.what,
        d.original, d.native, outcome.registersDiffering, outcome.memoryRangesDiffering, outcome.memoryBytesDiffering);
    for (const DifferentialDifference& f : outcome.furtherDifferences) {
      fmt::format_to(std::back_inserter(out), "; {}: original {} native {}", f.what, f.original, f.native);
    }
    return out;
  }
  return fmt::format("{} side effect(s) replayed, {} dead-stack byte(s) ignored", outcome.effectsReplayed,
                     outcome.deadStackBytesIgnored);
}

}  // namespace psx::cpu

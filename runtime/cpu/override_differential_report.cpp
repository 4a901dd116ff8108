// The override differential's JSON report, its failures and its teardown summary.
#include <fmt/format.h>

#include "ostrel/log.h"
#include "ostrel/text.h"
#include "runtime/cpu/override_differential.h"
#include "runtime/cpu/report_file.h"

namespace psx::cpu {

namespace {

constexpr std::string_view kCompared =
    "MIPS O32 results and callee-saved registers (v0 v1 s0-s7 gp sp s8 ra; v0 v1 not for an override registered as "
    "NativeReturn::Void), the continuation pc, COP0 status, all 64 GTE registers, every main-RAM and scratchpad byte "
    "outside the dead-stack window below the entry sp, and the ordered log of device accesses and host services made "
    "through Core's memory API and guest dispatch";
constexpr std::string_view kNotObserved =
    "Device or host state that a native override changes by calling a device model directly instead of through the "
    "Core memory operations, and the caller-saved registers (at, a0-a3, t0-t9, k0, k1, hi, lo).";

using ostrel::text::json_quote;

std::string hexAddress(std::uint32_t address) { return json_quote(fmt::format("0x{:08X}", address)); }

std::string list(const std::vector<std::string>& elements) {
  std::string out = "[";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i != 0) out += ',';
    out += "\n    ";
    out += elements[i];
  }
  out += elements.empty() ? "]" : "\n  ]";
  return out;
}

std::string keyObject(const DifferentialKeyStats& k) {
  std::string reasons = "{";
  bool firstReason = true;
  for (const auto& [reason, count] : k.incomparableByReason) {
    fmt::format_to(std::back_inserter(reasons), "{}{}: {}", firstReason ? "" : ", ", json_quote(reason), count);
    firstReason = false;
  }
  reasons += '}';

  std::string bound = "null";
  if (k.firstJournalBound) {
    const JournalBoundViolation& v = *k.firstJournalBound;
    bound = fmt::format(
        "{{\"call\": {}, \"path\": {}, \"bound\": {}, \"effects_journaled\": {}, \"effects_refused\": {}, "
        "\"stopped_call\": {}, \"offending\": {}}}",
        k.firstJournalBoundCall.value_or(0), json_quote(sideEffectPathName(v.mode)), kMaxSideEffectsPerCall,
        v.journaled, v.refused, v.stopped ? "true" : "false", json_quote(describeSideEffect(v.offending)));
  }
  std::string mismatch = "null";
  if (k.firstMismatch && k.firstMismatch->firstDifference) {
    const DifferentialOutcome& o = *k.firstMismatch;
    mismatch = fmt::format(
        "{{\"call\": {}, \"what\": {}, \"original\": {}, \"native\": {}, \"registers_differing\": {}, "
        "\"memory_ranges_differing\": {}, \"memory_bytes_differing\": {}}}",
        k.firstMismatchCall.value_or(0), json_quote(o.firstDifference->what), json_quote(o.firstDifference->original),
        json_quote(o.firstDifference->native), o.registersDiffering, o.memoryRangesDiffering, o.memoryBytesDiffering);
  }
  return fmt::format(
      "{{\"name\": {}, \"address\": {}, \"image_id\": {}, \"image_generation\": {}, \"calls_seen\": {}, "
      "\"sampled\": {}, "
      "\"match\": {}, \"mismatch\": {}, \"incomparable\": {}, \"incomparable_by_reason\": {}, "
      "\"dead_stack_bytes_ignored\": {}, \"restored_ranges\": {}, \"largest_sampled_call_effects\": {}, "
      "\"largest_sampled_call_number\": {}, \"effects_bound\": {}, \"journal_bound_faults\": {}, "
      "\"first_journal_bound\": {}, \"first_mismatch\": {}}}",
      json_quote(k.name), hexAddress(k.key.address), k.key.image.id, k.key.image.generation, k.calls, k.sampled,
      k.match, k.mismatch, k.incomparable, reasons, k.deadStackBytesIgnored, k.restoredRanges,
      k.largestSampledCallEffects, k.largestSampledCallNumber, kMaxSideEffectsPerCall, k.journalBoundFaults, bound,
      mismatch);
}

}  // namespace

std::vector<std::string> failuresOf(const OverrideDifferential& differential) {
  std::vector<std::string> out;
  const auto& keys = differential.keys();
  for (const DifferentialSelector& selector : differential.config().selectors) {
    std::uint64_t matched = 0, decisive = 0;
    for (const DifferentialKeyStats& k : keys) {
      if (!differential.matches(selector, k)) continue;
      ++matched;
      decisive += k.match + k.mismatch;
    }
    const std::uint64_t sampled = differential.sampledFor(selector);
    if (sampled == 0) {
      out.push_back(fmt::format("selector '{}' sampled 0 calls ({} installed override(s) matched it and were called)",
                                selector.text, matched));
    } else if (decisive == 0) {
      out.push_back(
          fmt::format("selector '{}' sampled {} call(s) and every one was incomparable", selector.text, sampled));
    }
  }
  for (const DifferentialKeyStats& k : keys) {
    if (k.mismatch == 0) continue;
    out.push_back(fmt::format("{} @0x{:08X}: {} of {} sampled call(s) mismatched", k.name, k.key.address, k.mismatch,
                              k.sampled));
  }
  for (const DifferentialKeyStats& k : keys) {
    if (k.journalBoundFaults == 0) continue;
    out.push_back(fmt::format(
        "{} @0x{:08X}: {} of {} sampled call(s) reached the {}-effect per-call journal bound; first at call {}: {}",
        k.name, k.key.address, k.journalBoundFaults, k.sampled, kMaxSideEffectsPerCall,
        k.firstJournalBoundCall.value_or(0),
        k.firstJournalBound ? k.firstJournalBound->describe() : std::string("violation not retained")));
  }
  return out;
}

bool overrideDifferentialReportPasses(std::string_view report) {
  constexpr std::string_view kNoFailures = "\n  \"failures\": []\n}\n";
  const std::string schema = fmt::format("{{\n  \"schema\": {},\n", json_quote(kOverrideDifferentialSchema));
  return report.starts_with(schema) && report.ends_with(kNoFailures) &&
         report.find("\n  \"complete\": true,\n") != std::string_view::npos;
}

std::vector<std::string> OverrideDifferential::failures() const { return failuresOf(*this); }

std::string OverrideDifferential::reportJson(bool complete) const {
  std::vector<std::string> selectors;
  for (const DifferentialSelector& s : config_.selectors) {
    std::uint64_t matched = 0;
    for (const DifferentialKeyStats& k : keys_) matched += matches(s, k) ? 1 : 0;
    selectors.push_back(fmt::format("{{\"selector\": {}, \"address\": {}, \"keys_matched\": {}, \"sampled\": {}}}",
                                    json_quote(s.text), s.isAddress ? hexAddress(s.address) : "null", matched,
                                    sampledFor(s)));
  }
  std::vector<std::string> keys;
  for (const DifferentialKeyStats& k : keys_) keys.push_back(keyObject(k));
  std::vector<std::string> failures;
  for (const std::string& f : failuresOf(*this)) failures.push_back(json_quote(f));

  std::string out = "{\n";
  fmt::format_to(std::back_inserter(out), "  \"schema\": {},\n", json_quote(kOverrideDifferentialSchema));
  fmt::format_to(std::back_inserter(out), "  \"complete\": {},\n", complete ? "true" : "false");
  fmt::format_to(std::back_inserter(out), "  \"compared\": {},\n", json_quote(kCompared));
  fmt::format_to(std::back_inserter(out), "  \"not_observed\": {},\n", json_quote(kNotObserved));
  fmt::format_to(std::back_inserter(out),
                 "  \"config\": {{\"first_calls\": {}, \"every_kth\": {}, \"dead_stack_bytes\": {}}},\n",
                 config_.first, config_.every, config_.deadStackBytes);
  fmt::format_to(std::back_inserter(out), "  \"selectors\": {},\n", list(selectors));
  fmt::format_to(std::back_inserter(out), "  \"keys\": {},\n", list(keys));
  fmt::format_to(std::back_inserter(out), "  \"failures\": {}\n", list(failures));
  out += "}\n";
  return out;
}

bool OverrideDifferential::writeReport(bool complete) const {
  std::string error;
  if (replaceReportFile(config_.reportPath, reportJson(complete), error)) return true;
  ostrel::error("override-diff", "could not write the report: {}", error);
  return false;
}

void OverrideDifferential::logSummary() const {
  for (const DifferentialKeyStats& k : keys_) {
    std::string reasons;
    for (const auto& [reason, count] : k.incomparableByReason) {
      fmt::format_to(std::back_inserter(reasons), "{}{} x{}", reasons.empty() ? "" : "; ", reason, count);
    }
    ostrel::info("override-diff",
                 "summary {} @0x{:08X}: {} call(s) seen, {} sampled: {} match, {} mismatch, {} incomparable{}{}",
                 k.name, k.key.address, k.calls, k.sampled, k.match, k.mismatch, k.incomparable,
                 reasons.empty() ? "" : " — ", reasons);
    ostrel::info("override-diff",
                 "summary {} @0x{:08X}: largest sampled call journaled {} effect(s) (call {} of {} sampled) against "
                 "the {}-effect per-call bound; {} call(s) reached the bound{}",
                 k.name, k.key.address, k.largestSampledCallEffects, k.largestSampledCallNumber, k.sampled,
                 kMaxSideEffectsPerCall, k.journalBoundFaults,
                 k.sampled == 0 ? " — NOT MEASURED, 0 call(s) were sampled" : "");
  }
  const std::vector<std::string> failures = failuresOf(*this);
  for (const std::string& f : failures) ostrel::error("override-diff", "FAILED: {}", f);
  ostrel::info("override-diff", "summary: {} selector(s), {} override key(s) called, {} failure(s); report {}",
               config_.selectors.size(), keys_.size(), failures.size(), config_.reportPath);
}

}  // namespace psx::cpu

// The override differential's JSON report, its failures and its teardown summary.
#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "ostrel/log.h"
#include "runtime/cpu/override_differential.h"
#include "runtime/cpu/report_file.h"

namespace psx::cpu {

namespace {

// Written into each report as its compared member, so the file itself says what a match covers.
constexpr std::string_view kCompared =
    "MIPS O32 results and callee-saved registers (v0 v1 s0-s7 gp sp s8 ra; v0 v1 not for an override registered as "
    "NativeReturn::Void), the continuation pc, COP0 status, all 64 GTE registers, every main-RAM and scratchpad byte "
    "outside the dead-stack window below the entry sp, and the ordered log of device accesses and host services made "
    "through Core's memory API and guest dispatch";
// Stored as not_observed, which lists what a match cannot vouch for.
constexpr std::string_view kNotObserved =
    "Device or host state that a native override changes by calling a device model directly instead of through the "
    "Core memory operations, and the caller-saved registers (at, a0-a3, t0-t9, k0, k1, hi, lo).";

using Json = nlohmann::ordered_json;

std::string hexAddress(std::uint32_t address) { return fmt::format("0x{:08X}", address); }

// Absent data becomes null rather than a missing member, and ordered_json keeps insertion order.
// So all sampled keys share one member layout.
Json keyObject(const DifferentialKeyStats& k) {
  Json reasons = Json::object();
  // std::map iterates in sorted order, so reasons appear in the same order in every report.
  for (const auto& [reason, count] : k.incomparableByReason) reasons[reason] = count;

  Json bound = nullptr;
  if (k.firstJournalBound) {
    const JournalBoundViolation& v = *k.firstJournalBound;
    bound = {{"call", k.firstJournalBoundCall.value_or(0)},
             {"path", sideEffectPathName(v.mode)},
             {"bound", kMaxSideEffectsPerCall},
             {"effects_journaled", v.journaled},
             {"effects_refused", v.refused},
             {"stopped_call", v.stopped},
             {"offending", describeSideEffect(v.offending)}};
  }
  Json mismatch = nullptr;
  // Stays null when the first mismatch carried no difference, as a journal-bound fault does. That
  // fault still shows under first_journal_bound.
  if (k.firstMismatch && k.firstMismatch->firstDifference) {
    const DifferentialOutcome& o = *k.firstMismatch;
    mismatch = {{"call", k.firstMismatchCall.value_or(0)},
                {"what", o.firstDifference->what},
                {"original", o.firstDifference->original},
                {"native", o.firstDifference->native},
                {"registers_differing", o.registersDiffering},
                {"memory_ranges_differing", o.memoryRangesDiffering},
                {"memory_bytes_differing", o.memoryBytesDiffering}};
  }
  Json key = {{"name", k.name},
          {"address", hexAddress(k.key.address)},
          {"image_id", k.key.image.id},
          {"image_generation", k.key.image.generation},
          {"calls_seen", k.calls},
          {"sampled", k.sampled},
          {"match", k.match},
          {"mismatch", k.mismatch},
          {"incomparable", k.incomparable},
          {"incomparable_by_reason", std::move(reasons)},
          {"dead_stack_bytes_ignored", k.deadStackBytesIgnored},
          {"restored_ranges", k.restoredRanges},
          {"largest_sampled_call_effects", k.largestSampledCallEffects},
          {"largest_sampled_call_number", k.largestSampledCallNumber},
          {"effects_bound", kMaxSideEffectsPerCall},
          {"journal_bound_faults", k.journalBoundFaults},
          {"first_journal_bound", std::move(bound)},
          {"first_mismatch", std::move(mismatch)}};
  // Only a refused override has the member, so reports of sampled ones read as before.
  if (!k.refusal.empty()) key["refused"] = k.refusal;
  return key;
}

// A member a line, and a list an element a line, so that two reports diff by key.
std::string reportText(const Json& report) {
  // Only the top level is laid out by hand, and each member value or array element is a single
  // jsonLine. An empty array stays inline as "failures": [], while a two-entry one becomes an
  // opening bracket, one line per entry and a closing bracket on its own line.
  std::string out = "{";
  for (auto member = report.begin(); member != report.end(); ++member) {
    out += member == report.begin() ? "\n  " : ",\n  ";
    out += jsonLine(member.key());
    out += ": ";
    const Json& value = member.value();
    if (!value.is_array() || value.empty()) {
      out += jsonLine(value);
      continue;
    }
    out += '[';
    for (auto element = value.begin(); element != value.end(); ++element) {
      out += element == value.begin() ? "\n    " : ",\n    ";
      out += jsonLine(*element);
    }
    out += "\n  ]";
  }
  return out + "\n}\n";
}

}  // namespace

// Failures come in three groups, in this order: selectors that proved nothing, keys with
// mismatches, and keys that hit the journal bound. A journal-bound fault also counts as a
// mismatch, so such a key appears in both of the last two groups.
std::vector<std::string> failuresOf(const OverrideDifferential& differential) {
  std::vector<std::string> out;
  const auto& keys = differential.keys();
  for (const DifferentialSelector& selector : differential.config().selectors) {
    // decisive sums match and mismatch verdicts over the matched keys; incomparable ones do not
    // count.
    std::uint64_t matched = 0, decisive = 0, refused = 0;
    for (const DifferentialKeyStats& k : keys) {
      if (!differential.matches(selector, k)) continue;
      ++matched;
      refused += k.refusal.empty() ? 0 : 1;
      decisive += k.match + k.mismatch;
    }
    const std::uint64_t sampled = differential.sampledFor(selector);
    // A selector whose every override was refused has its refusal in the report instead.
    if (matched != 0 && refused == matched) continue;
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

// With exceptions disabled, malformed text parses to a discarded value that is not an object, so
// it fails rather than throws. Reports written by the constructor or on a verdict change carry
// complete=false and cannot pass.
bool overrideDifferentialReportPasses(std::string_view report) {
  const Json j = Json::parse(report, nullptr, false);
  if (!j.is_object()) return false;
  const auto schema = j.find("schema");
  const auto complete = j.find("complete");
  const auto failures = j.find("failures");
  return schema != j.end() && *schema == kOverrideDifferentialSchema && complete != j.end() && *complete == true &&
         failures != j.end() && failures->is_array() && failures->empty();
}

std::vector<std::string> OverrideDifferential::failures() const { return failuresOf(*this); }

// Failures are recomputed from the current counts on every write, so an intermediate report can
// list a selector not yet sampled.
std::string OverrideDifferential::reportJson(bool complete) const {
  Json selectors = Json::array();
  for (const DifferentialSelector& s : config_.selectors) {
    std::uint64_t matched = 0;
    for (const DifferentialKeyStats& k : keys_) matched += matches(s, k) ? 1 : 0;
    selectors.push_back({{"selector", s.text},
                         {"address", s.isAddress ? Json(hexAddress(s.address)) : Json(nullptr)},
                         {"keys_matched", matched},
                         {"sampled", sampledFor(s)}});
  }
  Json keys = Json::array();
  for (const DifferentialKeyStats& k : keys_) keys.push_back(keyObject(k));

  const Json report = {{"schema", kOverrideDifferentialSchema},
                       {"complete", complete},
                       {"compared", kCompared},
                       {"not_observed", kNotObserved},
                       {"config",
                        {{"first_calls", config_.first},
                         {"every_kth", config_.every},
                         {"dead_stack_bytes", config_.deadStackBytes}}},
                       {"selectors", std::move(selectors)},
                       {"keys", std::move(keys)},
                       {"failures", failuresOf(*this)}};
  return reportText(report);
}

// Replaces the whole file on each write. A failure is logged and returned as false, not thrown.
bool OverrideDifferential::writeReport(bool complete) const {
  std::string error;
  if (replaceReportFile(config_.reportPath, reportJson(complete), error)) return true;
  ostrel::error("override-diff", "could not write the report: {}", error);
  return false;
}

// Refused keys get one line each, and the others get a verdict line and a journal-bound line. The
// latter flags a key with no samples, so a zero largest count is not read as a measurement.
void OverrideDifferential::logSummary() const {
  for (const DifferentialKeyStats& k : keys_) {
    if (!k.refusal.empty()) {
      ostrel::info("override-diff", "summary {} @0x{:08X}: refused ({}); {} call(s) seen, none sampled", k.name,
                   k.key.address, k.refusal, k.calls);
      continue;
    }
    std::string reasons;
    for (const auto& [reason, count] : k.incomparableByReason) {
      // Builds entries of the form "reason xN", joined by "; " in map order.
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
  // The destructor writes the final report right after this, from the same state, so the logged
  // failures and the report's list agree.
  const std::vector<std::string> failures = failuresOf(*this);
  for (const std::string& f : failures) ostrel::error("override-diff", "FAILED: {}", f);
  // A key exists from its installation on (a refused one from its refusal); only those
  // whose override ran were called.
  const auto called =
      std::count_if(keys_.begin(), keys_.end(), [](const DifferentialKeyStats& k) { return k.calls != 0; });
  ostrel::info("override-diff", "summary: {} selector(s), {} override key(s) called, {} failure(s); report {}",
               config_.selectors.size(), called, failures.size(), config_.reportPath);
}

}  // namespace psx::cpu

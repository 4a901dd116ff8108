/*
 * Formats the executor's counters into five fixed log lines and logs each of them under a
 * caller-given tag and level. The five lines cover totals, invalidations by write source,
 * invalidation work, budget exits and fallback counts. Each line is a label followed by
 * space-separated name=value pairs.
 */
#include "runtime/cpu/executor_counters.h"

#include <fmt/format.h>

namespace psx::cpu {

std::array<std::string, 5> ledgerLines(const ExecutorCounters& c) {
  std::array<std::string, 5> lines;
  lines[0] = fmt::format(
      "guest: calls={} translated_blocks={} executed_blocks={} executed_instructions={} host_dispatches={} "
      "cache_hits={} cache_misses={} memory_callbacks={} device_clock_commits={} "
      "device_clock_commit_instructions={} invalidations={} faults={}",
      c.calls, c.translatedBlocks, c.executedBlocks, c.executedInstructions, c.hostDispatches, c.cacheHits,
      c.cacheMisses, c.memoryCallbacks, c.deviceClockCommits, c.deviceClockCommitInstructions, c.invalidations,
      c.faults);
  lines[1] = "invalidations_by_source:";
  // Appends one name=value pair per write source in index order, so kWriteSourceNames and
  // invalidationsBySource both need kWriteSourceCount entries.
  for (std::size_t i = 0; i < kWriteSourceCount; ++i) {
    lines[1] += fmt::format(" {}={}", kWriteSourceNames[i], c.invalidationsBySource[i]);
  }
  // walks is derived rather than counted, as the calls that were not guarded: dynarecCalls 10 with
  // guardedCalls 4 prints walks=6.
  lines[2] = fmt::format(
      "invalidation_work: dynarec_calls={} words_examined={} guarded_calls={} walks={} block_scans={} "
      "revoked_blocks={}",
      c.dynarecCalls, c.wordsExamined, c.guardedCalls, c.dynarecCalls - c.guardedCalls, c.blockScans,
      c.revokedBlocks);
  lines[3] = fmt::format("budget_exit: exits={} pc_in_code_image={} pc_outside_code_image={}", c.exits,
                         c.pcInCodeImage, c.pcOutsideCodeImage);
  lines[4] = fmt::format(
      "fallback: max_blocks_per_execution={} calls={} instructions={} refused_calls={} compilation_failed={} "
      "self_modifying_code={} unsupported_block={} load_delay_hazard={} unsafe_instruction_fetch={} "
      "refused_compilation_failed={} refused_self_modifying_code={} refused_unsupported_block={} "
      "refused_load_delay_hazard={} refused_unsafe_instruction_fetch={}",
      c.maxBlocksPerExecution, c.fallbackCalls, c.fallbackInstructions, c.refusedCalls, c.compilationFailed,
      c.selfModifyingCode, c.unsupportedBlock, c.loadDelayHazard, c.unsafeInstructionFetch,
      c.refusedCompilationFailed, c.refusedSelfModifyingCode, c.refusedUnsupportedBlock, c.refusedLoadDelayHazard,
      c.refusedUnsafeInstructionFetch);
  return lines;
}

// Each line goes to the "guest" channel prefixed by the tag, e.g. tag "exit" gives "exit:
// budget_exit: exits=…".
void logLedger(const ExecutorCounters& counters, std::string_view tag, ostrel::Level level) {
  for (const std::string& line : ledgerLines(counters)) {
    ostrel::log(level, "guest", fmt::format("{}: {}", tag, line));
  }
}

}  // namespace psx::cpu

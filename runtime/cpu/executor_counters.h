// What one executor did (executions, host dispatches, memory callbacks, clock
// commits, invalidations by source, budget exits, faults) next to a copy of the
// recompiler's own statistics, and the five-line ledger that shows them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "ostrel/log.h"
#include "runtime/psx/core/executable_write.h"

namespace psx::cpu {

struct ExecutorCounters {
  std::uint64_t calls = 0;
  std::uint64_t translatedBlocks = 0;
  std::uint64_t executedBlocks = 0;
  std::uint64_t executedInstructions = 0;
  std::uint64_t hostDispatches = 0;
  std::uint64_t cacheHits = 0;
  std::uint64_t cacheMisses = 0;
  std::uint64_t invalidations = 0;
  std::array<std::uint64_t, kWriteSourceCount> invalidationsBySource{};
  std::uint64_t faults = 0;
  std::uint64_t dynarecCalls = 0;
  std::uint64_t wordsExamined = 0;
  std::uint64_t guardedCalls = 0;
  std::uint64_t blockScans = 0;
  std::uint64_t revokedBlocks = 0;
  std::uint64_t memoryCallbacks = 0;
  std::uint64_t deviceClockCommits = 0;
  std::uint64_t deviceClockCommitInstructions = 0;
  std::uint64_t exits = 0;
  std::uint64_t pcInCodeImage = 0;
  std::uint64_t pcOutsideCodeImage = 0;
  std::uint64_t fallbackCalls = 0;
  std::uint64_t fallbackInstructions = 0;
  std::uint64_t refusedCalls = 0;
  std::uint64_t compilationFailed = 0;
  std::uint64_t selfModifyingCode = 0;
  std::uint64_t unsupportedBlock = 0;
  std::uint64_t loadDelayHazard = 0;
  std::uint64_t unsafeInstructionFetch = 0;
  std::uint64_t refusedCompilationFailed = 0;
  std::uint64_t refusedSelfModifyingCode = 0;
  std::uint64_t refusedUnsupportedBlock = 0;
  std::uint64_t refusedLoadDelayHazard = 0;
  std::uint64_t refusedUnsafeInstructionFetch = 0;
  std::int64_t maxBlocksPerExecution = 0;
};

std::array<std::string, 5> ledgerLines(const ExecutorCounters& counters);
// Logs every line as "{tag}: {line}" on channel "guest".
void logLedger(const ExecutorCounters& counters, std::string_view tag, ostrel::Level level);

}  // namespace psx::cpu

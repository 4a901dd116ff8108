/*
 * Tallies completed resumable guest calls and, among them, those that spanned more than one host
 * turn, with their summed guest cycles and deepest turn count. Each multi-turn call is logged as
 * it completes, and log writes a run-end summary that separates no calls, no resumes and some
 * resumes.
 */
#include "runtime/psx/core/guest_call_census.h"

#include <algorithm>

#include "ostrel/log.h"

namespace psx::cpu {

void GuestCallCensus::recordCompleted(std::uint32_t entry, std::uint32_t returnAddress, std::uint32_t turns,
                                      std::uint64_t cycles) {
  ++completed;
  // A call that finished within one turn only counts toward completed; one reported with 3 turns
  // also bumps resumed and can raise deepestTurns to 3.
  if (turns < 2) return;
  ++resumed;
  resumedCycles += cycles;
  deepestTurns = std::max(deepestTurns, turns);
  ostrel::info("guest-call",
               "guest call 0x{:08X} to return address 0x{:08X} outlived one host turn: {} turn(s), {} guest cycles. "
               "Denominator so far: {} of {} completed guest call(s) needed a resume; deepest {} turn(s)",
               entry, returnAddress, turns, cycles, resumed, completed, deepestTurns);
}

void GuestCallCensus::log(std::string_view tag) const {
  if (completed == 0) {
    ostrel::info("guest-call", "run-end ({}): NO resumable guest call completed, so this run measured nothing", tag);
  } else if (resumed == 0) {
    ostrel::info("guest-call",
                 "run-end ({}): {} resumable guest call(s) completed, 0 needed a resume - every call returned inside "
                 "the one display field its host turn allows",
                 tag, completed);
  } else {
    // completed - resumed cannot underflow, because resumed only ever grows together with
    // completed.
    ostrel::info("guest-call",
                 "run-end ({}): {} resumable guest call(s) completed, {} needed a resume (deepest {} host turn(s), {} "
                 "guest cycles over those calls); the other {} finished inside one field",
                 tag, completed, resumed, deepestTurns, resumedCycles, completed - resumed);
  }
}

}  // namespace psx::cpu

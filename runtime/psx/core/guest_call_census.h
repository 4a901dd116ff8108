// Counts the resumable guest calls of one machine that needed more than one host turn.
#pragma once

#include <cstdint>
#include <string_view>

namespace psx::cpu {

struct GuestCallCensus {
  std::uint64_t completed = 0;
  std::uint64_t resumed = 0;
  std::uint64_t resumedCycles = 0;
  std::uint32_t deepestTurns = 0;

  void recordCompleted(std::uint32_t entry, std::uint32_t returnAddress, std::uint32_t turns, std::uint64_t cycles);
  void log(std::string_view tag) const;
};

}  // namespace psx::cpu

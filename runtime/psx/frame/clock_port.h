// The machine's clock as the Core's bus and GPU port reach it: the root counter
// registers the clock keeps, the CPU tick count and the display field. The clock
// (timing.cpp) defines these, so the Core needs no more of it than this header.
#pragma once

#include <cstdint>

namespace psx::frame {

class Timing;

// Register reg of root counter 0, 1 or 2: 0 the value, 1 the mode (reading it
// clears the reached flags), 2 the target.
std::uint32_t rootCounterRead(Timing& clock, std::uint32_t counter, std::uint32_t reg);
void rootCounterWrite(Timing& clock, std::uint32_t counter, std::uint32_t reg, std::uint32_t value);
std::uint64_t cpuTicksOf(const Timing& clock);
std::uint64_t displayFieldOf(const Timing& clock);

}  // namespace psx::frame

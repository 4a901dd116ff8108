// A point on the emulated CPU clock (33,868,800 ticks per second), in whole ticks.
#pragma once

#include <cstdint>

namespace psx::frame {

using CpuTicks = std::uint64_t;

}  // namespace psx::frame

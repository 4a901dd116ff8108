// GP0 command framing shared by the chip and anything that follows its word stream.
#pragma once

#include <cstdint>

namespace chips::gpu {

// Words the chip collects before it runs the command that `word` starts (for a quad,
// its first three vertices; for a poly-line, its first two points).
std::uint32_t commandLength(std::uint32_t word);

}  // namespace chips::gpu

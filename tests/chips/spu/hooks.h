// Test stand-ins for the hooks the SPU core calls: interrupt edges are recorded and
// the CD-audio input is a settable constant.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace spu_test {

struct Hooks {
  std::vector<std::pair<int, int>> irqCalls;  // (line, level)
  std::int32_t cd[2] = {0, 0};
  std::uint64_t cdPulls = 0;
};

Hooks& hooks();

}  // namespace spu_test

// Counters behind the GPU chip's hooks in the tests.
#pragma once

#include <cstdint>

namespace gpu_test {

struct HookCounts {
  std::uint64_t fieldEnds = 0;
  std::uint64_t vblankEdges = 0;
  std::uint64_t lines = 0;
  std::uint64_t dots = 0;
  std::int64_t noDither = 0;
};
extern HookCounts gHooks;

}  // namespace gpu_test

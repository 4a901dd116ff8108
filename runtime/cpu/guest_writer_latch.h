// The shadow call stack of one machine: which guest function is now running.
#pragma once

#include <array>
#include <cstdint>

namespace psx::cpu {

struct GuestWriterLatch {
  struct Frame {
    std::uint32_t entry = 0;
    std::uint32_t returnAddress = 0;
  };
  std::array<Frame, 64> frames{};
  std::uint32_t depth = 0;
  std::uint32_t currentBlock = 0;

  std::uint32_t top() const { return depth == 0 ? 0 : frames[(depth - 1) % frames.size()].entry; }
};

}  // namespace psx::cpu

// The guest spin detector: notices a guest that keeps running inside one 512 KiB
// code window for a long time without progress, and ends the process (137).
#pragma once

#include <cstdint>

namespace psx::platform {

// A member of each Core; all zero when the machine is built.
struct SpinDetectorState {
  std::uint64_t accumulated = 0;
  std::uint32_t anchorPc = 0;
  std::int32_t consecutive = 0;
};

struct SpinSample {
  std::uint32_t pc = 0;
  bool pcValid = false;
  // Guest instructions executed since the previous sample.
  std::uint32_t instructions = 0;
};

struct SpinLimits {
  // 0 switches the detector off.
  std::uint64_t instructionsPerSample = 0;
  // 0 or less switches the detector off.
  std::int32_t consecutiveSamples = 0;
};

// True when a spin is detected.
bool sampleSpinDetector(SpinDetectorState& state, const SpinSample& sample, const SpinLimits& limits);

// Logs the fatal report with a host backtrace on channel "spin" and ends the
// process at once with status 137.
[[noreturn]] void spinFault(std::uint32_t anchorPc, std::uint32_t lastPc, std::uint64_t instructions);

}  // namespace psx::platform

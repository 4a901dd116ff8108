/*
 * Drives sampleSpinDetector through scripted sample sequences, checking after every call its
 * answer and the anchor and run count it leaves in the state. Instructions add up across calls
 * until they reach the sample size; the excess is discarded and only then does a sample count. A
 * sample whose pc shares bits 19 and up with a nonzero anchor lengthens the run, a valid one
 * elsewhere starts a run of 1 anchored at its pc, and an invalid one drops the run to 0. A run at
 * the limit is reported again on each further complete sample.
 */
#include "runtime/psx/platform/spin_detector.h"

#include <gtest/gtest.h>

#include <vector>

namespace psx::platform {
namespace {

// pc, valid and instructions make up the sample; spin, anchor and consecutive are what the call
// must return and leave in the state.
struct Step {
  std::uint32_t pc;
  bool valid;
  std::uint32_t instructions;
  bool spin;
  std::uint32_t anchor;
  std::int32_t consecutive;
};

struct SpinCase {
  const char* name;
  SpinLimits limits;
  // The state before the first step; in the clamp case it starts at 50 and stands at 3, the limit
  // plus one, after one near sample.
  SpinDetectorState start;
  std::vector<Step> steps;
};

TEST(SpinDetector, SampleSequences) {
  const std::vector<SpinCase> cases = {
      {"off without a sample size", {0, 1}, {}, {{0x80010000, true, 100, false, 0, 0}}},
      {"off without a run limit", {10, 0}, {}, {{0x80010000, true, 100, false, 0, 0}}},
      {"limit 1 reports the first complete sample",
       {10, 1},
       {},
       {{0x80010000, true, 10, true, 0x80010000, 1}}},
      {"samples accumulate before they count",
       {10, 2},
       {},
       {{0x80010000, true, 6, false, 0, 0},
        {0x80010000, true, 6, false, 0x80010000, 1},
        {0x80010004, true, 9, false, 0x80010000, 1},
        {0x80010008, true, 1, true, 0x80010000, 2}}},
      {"near samples anywhere in the anchor's 512 KiB window",
       {1, 3},
       {},
       {{0x80010000, true, 1, false, 0x80010000, 1},
        {0x80000000, true, 1, false, 0x80010000, 2},
        {0x8007FFFC, true, 1, true, 0x80010000, 3},
        {0x80010000, true, 1, true, 0x80010000, 4}}},
      {"a difference in bit 19 restarts the run",
       {1, 3},
       {0, 0x80000000, 2},
       {{0x80080000, true, 1, false, 0x80080000, 1}}},
      {"an anchor of 0 never counts a near sample",
       {1, 2},
       {},
       {{0x00000000, true, 1, false, 0, 1}, {0x00000004, true, 1, false, 4, 1}, {0x0000000C, true, 1, true, 4, 2}}},
      {"an invalid pc resets the run",
       {1, 2},
       {0, 0x80010000, 1},
       {{0x12345678, false, 1, false, 0x12345678, 0}, {0x12345678, true, 1, false, 0x12345678, 1}}},
      {"the run count is clamped at the limit",
       {1, 2},
       {0, 0x80010000, 50},
       {{0x80010000, true, 1, true, 0x80010000, 3}}},
  };
  for (const SpinCase& c : cases) {
    SpinDetectorState state = c.start;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      const bool spin = sampleSpinDetector(state, SpinSample{s.pc, s.valid, s.instructions}, c.limits);
      EXPECT_EQ(spin, s.spin) << c.name << ", step " << i;
      EXPECT_EQ(state.anchorPc, s.anchor) << c.name << ", step " << i;
      EXPECT_EQ(state.consecutive, s.consecutive) << c.name << ", step " << i;
    }
  }
}

TEST(SpinDetector, DefaultsNeed48FullSamples) {
  const SpinLimits limits{8'000'000, 48};
  SpinDetectorState state;
  int samples = 0;
  while (!sampleSpinDetector(state, SpinSample{0x80012000, true, 4'000'000}, limits)) ++samples;
  // Each 4,000,000-instruction sample is half the 8,000,000 sample size, so 96 calls make 48 full
  // samples; the loop counts only the 95 calls that return false.
  EXPECT_EQ(samples, 48 * 2 - 1);
}

}  // namespace
}  // namespace psx::platform

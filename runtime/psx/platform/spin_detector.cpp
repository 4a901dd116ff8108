/*
 * Decides from periodic guest samples whether the guest keeps running in one code window, and ends
 * the process when it does. sampleSpinDetector groups instruction counts into sample periods and
 * counts consecutive periods near an anchor pc in the caller's state; spinFault logs both pcs and
 * the instruction count, prints a host backtrace and exits with 137.
 */
#include "runtime/psx/platform/spin_detector.h"

#include <unistd.h>

#include <algorithm>

#include "runtime/psx/platform/host_backtrace.h"

namespace psx::platform {

bool sampleSpinDetector(SpinDetectorState& state, const SpinSample& sample, const SpinLimits& limits) {
  const std::int32_t limit = limits.consecutiveSamples;
  // Either limit at zero, or a negative count, switches detection off and leaves the state
  // untouched.
  if (limits.instructionsPerSample == 0 || limit <= 0) return false;
  state.accumulated += sample.instructions;
  if (state.accumulated < limits.instructionsPerSample) return false;
  // Reaching the budget resets the count to zero, so instructions past the budget are not carried
  // into the next period.
  state.accumulated = 0;
  if (!sample.pcValid) {
    state.anchorPc = sample.pc;
    state.consecutive = 0;
    return false;
  }
  // Near means the same 512 KiB-aligned window as the anchor.
  if (state.anchorPc != 0 && (sample.pc ^ state.anchorPc) < 0x80000u) {
    // The min caps the count at limit + 1, so a long spin cannot overflow it. With limit 3, the
    // anchor sample gives 1, and the next two near samples give 2 and then 3, which returns true.
    state.consecutive = std::min(state.consecutive, limit) + 1;
    return state.consecutive >= limit;
  }
  // A far sample, or one with no anchor yet (anchor 0 counts as none), starts a new anchor that
  // counts as the first sample, so limit 1 trips at once.
  state.anchorPc = sample.pc;
  state.consecutive = 1;
  return limit == 1;
}

void spinFault(std::uint32_t anchorPc, std::uint32_t lastPc, std::uint64_t instructions) {
  ostrel::error("spin",
                "FATAL: guest burned instruction time without yielding to the host — likely polling an "
                "unmodeled device/status; anchor pc=0x{:08X}, last pc=0x{:08X}, ~{} instructions",
                anchorPc, lastPc, instructions);
  void* frames[varnelt::host::kMaxCapturedFrames];
  const int count = varnelt::host::captureBacktrace(frames, varnelt::host::kMaxCapturedFrames);
  varnelt::host::emitBacktrace(ostrel::Level::error, "spin", std::span<void* const>(frames, count));
  ::_exit(137);
}

}  // namespace psx::platform

/*
 * Keeps emulated CPU time as 128-bit Q32 ticks and derives display timing from a field rate in
 * millihertz by exact integer division, rounding up. planDisplayWait works out where the next part
 * of a frame shown in parts ends, without changing anything. advanceDisplayFields applies that
 * plan, and displayWaitEndTicks only reports its end in whole ticks. anchor_, boundary_ and
 * partsDone_ carry a frame shown in parts across calls. fieldsSinceBoundary, ticksToNextField and
 * hSyncCountAt measure from now_ and the boundary, and FrameTimeHistogram collects frame times.
 */
#include "runtime/psx/frame/emulated_time.h"

#include <algorithm>
#include <cmath>

namespace psx::frame {
namespace {

// b must be nonzero. Example: 7 and 2 give 4.
u128 ceilDiv(u128 a, u128 b) { return a / b + (a % b != 0 ? 1 : 0); }

// Q32 length of one field at `rate` millihertz, rounded up.
u128 fieldLength(std::uint32_t rate) { return ceilDiv(kSecondQ32Millihertz, rate); }

// Q32 span of k parts of a frame of f fields split into p parts.
u128 partSpan(std::uint32_t k, std::uint32_t f, std::uint32_t p, std::uint32_t rate) {
  // Multiplies everything before a single division, so rounding happens once. For example, 1 field
  // at 60000 mHz is exactly 564480 ticks, and k=1, f=1, p=2 gives 282240.
  return ceilDiv(static_cast<u128>(k) * f * kSecondQ32Millihertz, static_cast<u128>(rate) * p);
}

}  // namespace

std::uint64_t displayFieldCpuTicks(std::uint32_t fields, std::uint32_t parts, std::uint32_t rate) {
  if (fields == 0 || parts == 0 || rate == 0) return 0;
  // Gives the length of one part rather than the whole frame, and the shift drops the Q32
  // fraction.
  return static_cast<std::uint64_t>(partSpan(1, fields, parts, rate) >> 32);
}

void EmulatedTime::advanceTo(std::uint64_t tick) {
  const u128 t = static_cast<u128>(tick) << 32;
  // Time never moves backward; an earlier tick is ignored.
  if (t > now_) now_ = t;
}

std::optional<EmulatedTime::DisplayWaitPlan> EmulatedTime::planDisplayWait(std::uint32_t f, std::uint32_t p,
                                                                          std::uint32_t r) const {
  if (f == 0 || p == 0 || r == 0 || partSpan(1, f, p, r) == 0) return std::nullopt;
  DisplayWaitPlan plan;
  std::uint32_t done = partsDone_;
  // Continues the current frame only while parts are pending and the shape is unchanged; otherwise
  // a fresh frame starts.
  if (done != 0 && f == anchorFields_ && p == anchorParts_) {
    plan.anchor = anchor_;
  } else {
    // A frame whose guest code overran by whole fields moves forward by whole fields.
    const u128 expectedEnd = boundary_ + partSpan(f, f, f, r);
    const u128 field = fieldLength(r);
    // The anchor moves forward by the whole fields of overrun. With f=2 and now 1.5 fields past
    // the expected end, it moves by one field.
    plan.anchor = now_ > expectedEnd ? boundary_ + (now_ - expectedEnd) / field * field : boundary_;
    done = 0;
  }
  const std::uint32_t k = done + 1;
  plan.end = plan.anchor + partSpan(k, f, p, r);
  // With p=3, successive calls leave 1, then 2, then 0. At 0 the next call starts a new frame.
  plan.parts = k == p ? 0 : k;
  return plan;
}

bool EmulatedTime::advanceDisplayFields(std::uint32_t f, std::uint32_t p, std::uint32_t r) {
  const auto plan = planDisplayWait(f, p, r);
  if (!plan) return false;
  anchor_ = plan->anchor;
  anchorFields_ = f;
  anchorParts_ = p;
  boundary_ = plan->end;
  partsDone_ = plan->parts;
  // now_ catches up to the new boundary but never goes back.
  now_ = std::max(now_, boundary_);
  return true;
}

std::optional<std::uint64_t> EmulatedTime::displayWaitEndTicks(std::uint32_t f, std::uint32_t p,
                                                               std::uint32_t r) const {
  const auto plan = planDisplayWait(f, p, r);
  if (!plan) return std::nullopt;
  return static_cast<std::uint64_t>(plan->end >> 32);
}

std::uint32_t EmulatedTime::fieldsSinceBoundary(std::uint32_t rate) const {
  if (rate == 0 || now_ <= boundary_) return 0;
  const u128 fields = (now_ - boundary_) / fieldLength(rate);
  // Saturates at the 32-bit maximum.
  return fields > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(fields);
}

std::uint64_t EmulatedTime::ticksToNextField(std::uint32_t rate) const {
  if (rate == 0) return 0;
  const u128 field = fieldLength(rate);
  const u128 d = now_ > boundary_ ? now_ - boundary_ : 0;
  // Measures to the next field edge strictly after now, so exactly on an edge it gives a full
  // field; at or before the boundary d is 0. Rounded up to whole ticks.
  const u128 distance = (d / field + 1) * field - d;
  return static_cast<std::uint64_t>(ceilDiv(distance, static_cast<u128>(1) << 32));
}

std::uint64_t EmulatedTime::hSyncCountAt(u128 time, std::uint32_t rate, std::uint32_t lines) {
  // time * rate * lines can exceed 128 bits only after ~10^14 seconds; split to stay exact anyway.
  const u128 scale = static_cast<u128>(rate) * lines;
  const u128 q = time / kSecondQ32Millihertz, rem = time % kSecondQ32Millihertz;
  // Counts whole lines, since K/(rate*lines) is one line's length.
  return static_cast<std::uint64_t>(q * scale + rem * scale / kSecondQ32Millihertz);
}

void FrameTimeHistogram::add(double ms) {
  // Negative and NaN times become 0, since NaN fails ms > 0. Times of 128 ms or more still add to
  // count, sum and max.
  if (!(ms > 0)) ms = 0;
  ++count;
  sumMs += ms;
  maxMs = std::max(maxMs, ms);
  const double index = std::floor(ms * 4);
  if (index >= kBuckets) {
    ++overflow;
  } else {
    ++buckets[static_cast<std::size_t>(index)];
  }
}

double FrameTimeHistogram::percentileMs(double p) const {
  if (count == 0) return 0;
  p = std::clamp(p, 0.0, 1.0);
  // With count 10 and p=0.5 the target is 5. The result is the upper edge of the bucket where the
  // running sum reaches the target. sum != 0 keeps p=0 from stopping on a leading empty bucket. A
  // target that falls in overflow returns maxMs.
  const auto target = static_cast<std::uint64_t>(std::llround(static_cast<double>(count) * p));
  std::uint64_t sum = 0;
  for (int i = 0; i < kBuckets; ++i) {
    sum += buckets[i];
    if (sum != 0 && sum >= target) return (i + 1) * 0.25;
  }
  return maxMs;
}

}  // namespace psx::frame

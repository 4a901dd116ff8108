// The arithmetic of emulated time: CPU ticks since power-on in Q32 fixed point,
// the last display-field boundary and the anchor of a frame shown in parts.
// Fields derive from a rate in millihertz, so no rounding error accumulates.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace psx::frame {

using u128 = unsigned __int128;

// CPU clock of the console.
inline constexpr std::uint64_t kCpuTicksPerSecond = 33'868'800;
// One second of CPU ticks at a rate of 1 mHz, in Q32: a span of f fields at r mHz is f * K / r.
inline constexpr u128 kSecondQ32Millihertz = static_cast<u128>(kCpuTicksPerSecond) * 1000u << 32;

// Whole CPU ticks of `fields` fields split into `parts` at `rate` millihertz, rounded up; 0 when
// any argument is 0.
std::uint64_t displayFieldCpuTicks(std::uint32_t fields, std::uint32_t parts, std::uint32_t rate);

class EmulatedTime {
 public:
  struct DisplayWaitPlan {
    u128 anchor = 0;
    std::uint32_t parts = 0;  // parts of the frame done after the step (0: frame complete)
    u128 end = 0;             // the new boundary
  };

  std::uint64_t nowTicks() const { return static_cast<std::uint64_t>(now_ >> 32); }
  std::uint64_t boundaryTicks() const { return static_cast<std::uint64_t>(boundary_ >> 32); }

  void advanceInstructions(std::uint32_t n) { now_ += static_cast<u128>(n) << 32; }
  void advanceTo(std::uint64_t tick);

  // One display step of `fields` fields split into `parts` shows; false (and no change) on a
  // zero argument or an empty span.
  bool advanceDisplayFields(std::uint32_t fields, std::uint32_t parts, std::uint32_t rate);
  std::optional<std::uint64_t> displayWaitEndTicks(std::uint32_t fields, std::uint32_t parts,
                                                   std::uint32_t rate) const;
  std::optional<DisplayWaitPlan> planDisplayWait(std::uint32_t fields, std::uint32_t parts,
                                                 std::uint32_t rate) const;

  std::uint32_t fieldsSinceBoundary(std::uint32_t rate) const;
  std::uint64_t ticksToNextField(std::uint32_t rate) const;

  std::uint64_t hSyncCount(std::uint32_t rate, std::uint32_t lines) const { return hSyncCountAt(now_, rate, lines); }
  std::uint64_t hSyncsSinceBoundary(std::uint32_t rate, std::uint32_t lines) const {
    return hSyncCountAt(now_, rate, lines) - hSyncCountAt(boundary_, rate, lines);
  }
  static std::uint64_t hSyncCountAt(u128 time, std::uint32_t rate, std::uint32_t lines);

  // Raw Q32 values, for the clock's snapshots.
  u128 nowQ32() const { return now_; }
  u128 boundaryQ32() const { return boundary_; }
  void restore(u128 now, u128 boundary) {
    now_ = now;
    boundary_ = boundary;
    anchor_ = boundary;
    partsDone_ = 0;
  }
  std::uint32_t partsDone() const { return partsDone_; }

  // Every field, for a save that resumes a frame shown in parts exactly.
  struct Saved {
    u128 now = 0;
    u128 boundary = 0;
    u128 anchor = 0;
    std::uint32_t anchorFields = 0;
    std::uint32_t anchorParts = 0;
    std::uint32_t partsDone = 0;
  };
  Saved saved() const { return {now_, boundary_, anchor_, anchorFields_, anchorParts_, partsDone_}; }
  void restoreSaved(const Saved& s) {
    now_ = s.now;
    boundary_ = s.boundary;
    anchor_ = s.anchor;
    anchorFields_ = s.anchorFields;
    anchorParts_ = s.anchorParts;
    partsDone_ = s.partsDone;
  }

 private:
  u128 now_ = 0;
  u128 boundary_ = 0;
  u128 anchor_ = 0;
  std::uint32_t anchorFields_ = 0;
  std::uint32_t anchorParts_ = 0;
  std::uint32_t partsDone_ = 0;
};

// Frame times in 0.25 ms buckets up to 128 ms, with an overflow counter beyond.
struct FrameTimeHistogram {
  static constexpr int kBuckets = 512;
  std::array<std::uint64_t, kBuckets> buckets{};
  std::uint64_t overflow = 0;
  std::uint64_t count = 0;
  double maxMs = 0;
  double sumMs = 0;

  void add(double ms);
  double meanMs() const { return count == 0 ? 0.0 : sumMs / static_cast<double>(count); }
  double percentileMs(double p) const;
};

}  // namespace psx::frame

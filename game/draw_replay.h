// The title's side of in-between frames: its draw section (the guest code from the
// draw point to the frame-timing call, and the ordering table it builds), its
// moving records as thirteen motion tracks (the view poses, the instance pool read
// at its four possible record sizes, the eight drivers), which pool records are
// alive, how a view pose blends, and the replay frame built over all of them.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>

#include "runtime/psx/present/motion.h"
#include "runtime/psx/present/replay_frame.h"

class Core;

namespace tvl {

class TitleState;

// Which records of the instance pool are alive: the pool's in-use list, read
// when its record size is this pool's stride.
class InstancePool final : public psx::present::MotionLiveness {
 public:
  explicit InstancePool(std::uint32_t stride) : stride_(stride) {}
  void sample(Core& core) override;
  bool live(std::uint32_t record) const override;

  std::uint32_t stride() const { return stride_; }
  std::size_t liveCount() const { return live_.count(); }

 private:
  std::uint32_t stride_;
  std::uint32_t base_ = 0;
  std::bitset<128> live_;
};

// The draw point's code run up to the frame-timing call, its submission left out;
// remembers the last two ordering-table heads it built.
class DrawSection final : public psx::present::ReplaySection {
 public:
  friend class TitleState;  // the title's section of a save state
  std::optional<std::uint32_t> draw(Core& core, psx::present::GuestRedraw& redraw) const override;
  bool linked(std::uint32_t head) const override;

  std::uint32_t older() const { return older_; }
  std::uint32_t newer() const { return newer_; }

 private:
  void remember(std::uint32_t head) const;

  mutable std::uint32_t older_ = 0;
  mutable std::uint32_t newer_ = 0;
};

// A view pose: three 16-bit positions blend linearly, three 12-bit angles the
// shortest way round.
class ViewPose final : public psx::present::MotionRule {
 public:
  // A view that turns by more than a quarter turn on any angle between two frames has cut.
  static constexpr std::int32_t kCutTurn = 1024;

  void blend(const Samples& samples, float t, std::span<std::uint32_t> out) const override;
  // A camera cut: a position moved beyond the bounds (x across, y down, z as
  // across) or an angle turned beyond kCutTurn.
  bool jumps(const Samples& samples, const psx::present::JumpBounds& bounds) const override;
};

class DrawReplay {
 public:
  friend class TitleState;  // the title's section of a save state
  static constexpr std::size_t kTracks = 13;

  DrawReplay();
  DrawReplay(const DrawReplay&) = delete;
  DrawReplay& operator=(const DrawReplay&) = delete;

  psx::present::ReplayFrame& frame() { return frame_; }
  const DrawSection& section() const { return section_; }

 private:
  std::array<InstancePool, 4> pools_;
  std::array<psx::present::MotionTrack, kTracks> tracks_;
  DrawSection section_;
  psx::present::ReplayFrame frame_;
};

}  // namespace tvl

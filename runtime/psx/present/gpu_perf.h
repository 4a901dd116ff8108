// The frame-cost meters of one machine: the present cadence (always on: planned
// presents against a 60 Hz display clock, intervals between presents and missed
// ones) and, while the debug channel "perf" is on, the work of each logic frame
// split into named spans and the GPU work of each record present.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "ostrel/log.h"
#include "ostrel/perf.h"
#include "runtime/psx/frame/emulated_time.h"
#include "runtime/psx/present/gpu_work.h"
#include "runtime/psx/present/present_note.h"

class GpuPerf {
 public:
  enum Phase : int { padfence = 0, audio = 1, gameLogic = 2, present = 3, replay = 4 };
  static constexpr int kMaxDepth = 4;
  static constexpr int kSpans = 7;
  static constexpr std::array<std::string_view, kSpans> kSpanNames = {
      "pre", "padfence", "audio", "game-logic", "present", "replay", "other"};

  // Opens a phase for its lifetime.
  class PhaseScope {
   public:
    PhaseScope(GpuPerf& perf, Phase phase) : perf_(perf), phase_(phase) { perf_.phaseBegin(phase_); }
    ~PhaseScope() { perf_.phaseEnd(phase_); }
    PhaseScope(const PhaseScope&) = delete;
    PhaseScope& operator=(const PhaseScope&) = delete;

   private:
    GpuPerf& perf_;
    Phase phase_;
  };

  static int spanOf(int phase) { return phase >= 0 && phase < 5 ? phase + 1 : 6; }

  GpuPerf() = default;
  GpuPerf(const GpuPerf&) = delete;
  GpuPerf& operator=(const GpuPerf&) = delete;

  void frameBegin();
  void markPre();
  void frameEnd();
  void phaseBegin(Phase phase);
  void phaseEnd(Phase phase);
  void presentWork(const psx::render::GpuWork& work);
  void planned(const psx::present::PresentNote& note, double fieldPeriodMs);
  void presented(std::chrono::steady_clock::time_point at, double refreshMs);
  // The frame pacer adds the display fields it advanced (fields / parts) to both series.
  void addPendingFields(double fields) {
    pendingFields_ += fields;
    pendingPresentFields_ += fields;
  }
  void restartPresentSeries();
  void report() const;

  // Whether the cost meters are on; the render state counts GPU work only then.
  bool metering() const { return switch_ > 0; }

 private:
  void charge();
  void shownOnVblank(std::optional<double> target);

  // Cost meters.
  std::int32_t switch_ = -1;
  std::uint64_t countdown_ = 0;
  ostrel::Channel frameChannel_{"perfframe"};
  ostrel::perf::WorkClock clock_;
  std::uint64_t startReading_ = 0;
  std::uint64_t lastReading_ = 0;
  std::array<std::uint64_t, kSpans> costs_{};
  std::array<int, kMaxDepth> open_{};
  int depth_ = 0;
  int base_ = 0;
  std::array<ostrel::perf::CountHistogram, kSpans + 1> spanHistograms_{};  // the last is the frame total
  std::uint64_t meteredFrames_ = 0;
  std::array<ostrel::perf::CountHistogram, 8> gpuHistograms_{};

  // Vblank series.
  double pendingFields_ = 0;
  bool started_ = false;
  double seriesClockMs_ = 0;
  std::optional<double> lastTarget_;
  double nextVblankMs_ = 0;
  std::uint64_t vblanksPassed_ = 0;
  bool haveEarlier_ = false;
  std::optional<double> earlierTarget_;
  std::map<std::int64_t, std::uint64_t> advances_;  // hundredths of a frame -> count
  std::uint64_t vblanksShown_ = 0;
  std::uint64_t plannedPresents_ = 0;
  std::uint64_t unknownAdvances_ = 0;

  // Present series.
  psx::frame::FrameTimeHistogram intervals_;
  std::uint64_t intervalCount_ = 0;
  std::uint64_t missed_ = 0;
  std::uint64_t longestMissRun_ = 0;
  std::uint64_t missRun_ = 0;
  double vsyncMs_ = 0;
  std::chrono::steady_clock::time_point lastPresent_{};
  bool haveLast_ = false;
  double pendingPresentFields_ = 0;
};

/*
 * Keeps the meters that GpuPerf declares. A logic frame's cost is split by charging each clock
 * reading's elapsed amount to the innermost open phase's span; the sums and the frame total go
 * into histograms at frameEnd. planned replays the 60 Hz display clock to see which record
 * position each vblank would show. presented times the real presents and counts the missed ones.
 * report prints both series, plus the cost tables only while "perf" is on.
 */
#include "runtime/psx/present/gpu_perf.h"

#include <cmath>

#include "runtime/psx/platform/fatal.h"

namespace {

// One 60 Hz vblank in milliseconds; the vblank series steps its display clock by this.
constexpr double kVblankMs = 16.666666666666668;

struct GpuRow {
  std::string_view label;
  double scale;
  std::string_view unit;
};
// The order must match the counts array in presentWork, since row i scales and labels
// gpuHistograms_[i].
constexpr std::array<GpuRow, 8> kGpuRows = {{
    {"draws", 1, "draws"},
    {"pipeline binds", 1, "binds"},
    {"render passes", 1, "passes"},
    {"texture copies", 1, "copies"},
    {"triangles", 0.001, "ktri"},
    {"pixels", 0.000001, "Mpx"},
    {"copy pixels", 0.000001, "Mpx"},
    {"upload", 1.0 / 1024, "KiB"},
}};

// Formats the message and stops the program under the "perf" tag; it never returns.
template <typename... T>
[[noreturn]] void fatal(fmt::format_string<T...> tmpl, T&&... args) {
  psx::fatalStop("perf", fmt::format(tmpl, std::forward<T>(args)...));
}

}  // namespace

// Time since the last reading goes to the innermost open phase, or to base_ when none is open, so
// the spans of a frame always sum to its total.
void GpuPerf::charge() {
  const std::uint64_t now = clock_.now();
  costs_[depth_ > 0 ? open_[depth_ - 1] : base_] += now - lastReading_;
  lastReading_ = now;
}

void GpuPerf::frameBegin() {
  // Checks the channel only once every 30 frames. countdown_ starts at 0, so the first frame
  // checks at once.
  if (countdown_ <= 1) {
    switch_ = ostrel::channel_on("perf") ? 1 : 0;
    countdown_ = 30;
  } else {
    --countdown_;
  }
  // Off (switch_ is -1 before any check) leaves every other cost entry point a no-op until a later
  // check turns it on.
  if (switch_ <= 0) {
    clock_.stop();
    return;
  }
  if (depth_ > 0) fatal("a logic frame began inside the {} phase", kSpanNames[open_[0]]);
  clock_.start();
  startReading_ = lastReading_ = clock_.now();
  costs_.fill(0);
  base_ = 0;
}

void GpuPerf::markPre() {
  if (switch_ <= 0) return;
  charge();
  // Time so far counted as "pre" (span 0). From here on, time outside any phase goes to "other"
  // (span 6).
  base_ = 6;
}

void GpuPerf::phaseBegin(Phase phase) {
  if (switch_ <= 0) return;
  if (depth_ == kMaxDepth) fatal("phases nest deeper than {}", kMaxDepth);
  charge();
  // The enclosing span is charged first, so the new phase starts from the current reading. spanOf
  // maps phases 0..4 to spans 1..5.
  open_[depth_++] = spanOf(phase);
}

void GpuPerf::phaseEnd(Phase phase) {
  if (switch_ <= 0) return;
  const int span = spanOf(phase);
  // Phases must close innermost first, which PhaseScope's lifetime gives.
  if (depth_ == 0 || open_[depth_ - 1] != span) {
    fatal("the {} phase ended while it was not the innermost open phase", kSpanNames[span]);
  }
  charge();
  --depth_;
}

void GpuPerf::frameEnd() {
  if (switch_ <= 0) return;
  charge();
  if (depth_ > 0) fatal("a logic frame ended inside the {} phase", kSpanNames[open_[0]]);
  for (int s = 0; s < kSpans; ++s) spanHistograms_[s].add(costs_[s]);
  const std::uint64_t total = lastReading_ - startReading_;
  spanHistograms_[kSpans].add(total);
  ++meteredFrames_;
  const char* unit = clock_.unit() == ostrel::perf::WorkUnit::cpu_time_ns ? "cpu-ns" : "insn";
  ostrel::debug(frameChannel_,
                "frame {} {}: pre={} padfence={} audio={} game-logic={} present={} replay={} other={} total={}",
                meteredFrames_, unit, costs_[0], costs_[1], costs_[2], costs_[3], costs_[4], costs_[5], costs_[6],
                total);
}

void GpuPerf::presentWork(const psx::render::GpuWork& w) {
  if (switch_ <= 0) return;
  // Same order as kGpuRows.
  const std::array<std::uint64_t, 8> counts = {w.draws,     w.binds,  w.passes,     w.copies,
                                               w.triangles, w.pixels, w.copyPixels, w.uploadBytes};
  for (std::size_t i = 0; i < counts.size(); ++i) gpuHistograms_[i].add(counts[i]);
  ostrel::debug(frameChannel_,
                "present gpu: draws={} binds={} passes={} copies={} triangles={} pixels={} copy-pixels={} "
                "upload-bytes={}",
                w.draws, w.binds, w.passes, w.copies, w.triangles, w.pixels, w.copyPixels, w.uploadBytes);
}

void GpuPerf::planned(const psx::present::PresentNote& note, double fieldPeriodMs) {
  ++plannedPresents_;
  std::optional<double> target;
  if (note.shown) {
    const auto shown = static_cast<double>(*note.shown);
    // The position on show. For example, from 10, shown 11, t 0.25 gives 10.25, and with no from
    // it is just shown.
    target = note.from ? static_cast<double>(*note.from) + (shown - static_cast<double>(*note.from)) * note.t : shown;
  }
  // Fields added since the previous plan; the display clock moves by them at the field period.
  const double fields = pendingFields_;
  pendingFields_ = 0;
  if (started_) {
    seriesClockMs_ += fieldPeriodMs * fields;
    // Each vblank passed before this plan showed the previous plan's target. For example, at 20 ms
    // fields the first step (clock 20) passes the vblanks at 0 and 16.67, and the next step (clock
    // 40) passes only 33.33.
    while (seriesClockMs_ > nextVblankMs_) {
      shownOnVblank(lastTarget_);
      ++vblanksPassed_;
      nextVblankMs_ = static_cast<double>(vblanksPassed_) * kVblankMs;
    }
  } else {
    // The first plan after a restart only starts the clock at 0; it counts no vblank.
    started_ = true;
    seriesClockMs_ = 0;
    vblanksPassed_ = 0;
    nextVblankMs_ = 0;
  }
  lastTarget_ = target;
}

void GpuPerf::shownOnVblank(std::optional<double> target) {
  ++vblanksShown_;
  if (haveEarlier_) {
    if (earlierTarget_ && target) {
      // The advance is kept in hundredths. For example, targets 10.5 then 11.0 count under key 50,
      // which prints as 0.50.
      ++advances_[std::llround((*target - *earlierTarget_) * 100)];
    } else {
      ++unknownAdvances_;
    }
  }
  haveEarlier_ = true;
  earlierTarget_ = target;
}

void GpuPerf::presented(std::chrono::steady_clock::time_point at, double refreshMs) {
  const double fields = pendingPresentFields_;
  pendingPresentFields_ = 0;
  if (!haveLast_) {
    lastPresent_ = at;
    haveLast_ = true;
    return;
  }
  const double interval = std::chrono::duration<double, std::milli>(at - lastPresent_).count();
  lastPresent_ = at;
  intervals_.add(interval);
  ++intervalCount_;
  if (refreshMs > 0) vsyncMs_ = refreshMs;
  if (vsyncMs_ <= 0) {
    missRun_ = 0;
    return;
  }
  // A present is missed when its interval exceeds the fields it covers plus half a vsync. For
  // example, at 16.67 ms vsync and one field, the limit is 25 ms, and with no fields pending it is
  // 1.5 vsyncs.
  if (interval > (fields > 0 ? fields + 0.5 : 1.5) * vsyncMs_) {
    ++missed_;
    ++missRun_;
    longestMissRun_ = std::max(longestMissRun_, missRun_);
  } else {
    missRun_ = 0;
  }
}

// Only the series' anchors are reset, so the next present and plan start fresh; counts and
// histograms are kept.
void GpuPerf::restartPresentSeries() {
  haveLast_ = false;
  pendingFields_ = 0;
  pendingPresentFields_ = 0;
  started_ = false;
  haveEarlier_ = false;
  vblanksPassed_ = 0;
}

void GpuPerf::report() const {
  const double missPercent =
      intervalCount_ == 0 ? 0.0 : static_cast<double>(missed_) * 100.0 / static_cast<double>(intervalCount_);
  ostrel::info("playcheck", "presents: {}",
               fmt::format("intervals={} p50={:.2f}ms p99={:.2f}ms worst={:.2f}ms vsync={:.2f}ms missed={} ({:.2f}%) "
                           "longest_miss_run={} beyond_range={}",
                           intervalCount_, intervals_.percentileMs(0.5), intervals_.percentileMs(0.99),
                           intervals_.maxMs, vsyncMs_, missed_, missPercent, longestMissRun_, intervals_.overflow));
  std::string advances;
  // Map keys come out in ascending order, each printed as advance x count.
  for (const auto& [key, count] : advances_) advances += fmt::format(" {:.2f}x{}", static_cast<double>(key) / 100, count);
  ostrel::info("playcheck", "cadence: {}",
               fmt::format("vblanks={} planned_presents={} unknown={} logic ticks advanced per 60.00 Hz vblank:{}",
                           vblanksShown_, plannedPresents_, unknownAdvances_, advances));

  if (!ostrel::channel_on("perf")) return;
  const bool cpuTime = clock_.unit() == ostrel::perf::WorkUnit::cpu_time_ns;
  ostrel::debug("perf", "cpu run-end: {} logic frames metered in {}; {} product thread(s) uncounted", meteredFrames_,
                cpuTime ? "thread CPU time (no instruction counter on this host), NOT instructions"
                        : "user-space instructions retired (perf_event, per product thread)",
                clock_.failures());
  const char* unit = cpuTime ? "cpu-ms" : "Minsn";
  // Values are scaled by 1e-6, so ns prints as ms and instructions as millions. The extra last row
  // is the frame total.
  for (int s = 0; s <= kSpans; ++s) {
    const ostrel::perf::CountHistogram& h = spanHistograms_[s];
    ostrel::debug("perf", "cpu {}: p50 {:.3f} p99 {:.3f} max {:.3f} {}/frame, total {:.1f} {}",
                  s < kSpans ? kSpanNames[s] : std::string_view("frame"), static_cast<double>(h.percentile(0.5)) * 1e-6,
                  static_cast<double>(h.percentile(0.99)) * 1e-6, static_cast<double>(h.maximum()) * 1e-6, unit,
                  static_cast<double>(h.sum()) * 1e-6, unit);
  }
  ostrel::debug("perf", "gpu run-end: {} record presents metered", gpuHistograms_[0].count());
  for (std::size_t i = 0; i < kGpuRows.size(); ++i) {
    const ostrel::perf::CountHistogram& h = gpuHistograms_[i];
    const GpuRow& row = kGpuRows[i];
    ostrel::debug("perf", "gpu {}: p50 {:.3f} p99 {:.3f} max {:.3f} {}/present, total {:.1f} {}", row.label,
                  static_cast<double>(h.percentile(0.5)) * row.scale, static_cast<double>(h.percentile(0.99)) * row.scale,
                  static_cast<double>(h.maximum()) * row.scale, row.unit, static_cast<double>(h.sum()) * row.scale,
                  row.unit);
  }
}

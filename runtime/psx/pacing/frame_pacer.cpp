/*
 * Works out when a machine's next show is due. plan turns the field count, part count and field
 * rate into an interval, and chains a deadline from the previous paced one. deadline wraps plan
 * with the current steady time, the optional clock advance and the paced-field counter, and wait
 * sleeps until the deadline it answered. Only a paced plan moves the stored schedule, so skipped
 * or rate-less calls leave it for the next paced call.
 */
#include "runtime/psx/pacing/frame_pacer.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "ostrel/log.h"
#include "runtime/psx/frame/timing.h"

namespace psx::frame {
namespace {

constexpr ostrel::Channel kPacer("pacer");

}  // namespace

PacePlan FramePacer::plan(const PaceInputs& in) {
  PacePlan p;
  p.deadline = lastDeadline_;
  // A part count below 2 means one show per frame.
  p.parts = in.parts >= 2 ? in.parts : 1;
  p.fieldsDefaulted = in.fields <= 0;
  p.fields = p.fieldsDefaulted ? 1 : in.fields;
  p.noRate = in.rate == 0;
  if (!in.skip && !p.noRate) {
    p.paced = true;
    // For example, rate 59940 mHz, 2 fields and 1 part give 2 x 1000000 / 59940 / 1, about 33.37
    // ms.
    p.interval = p.fields * 1'000'000.0 / in.rate / p.parts;
    // Deadlines chain from the last one rather than from now, so small host delays do not add up
    // to drift. The first paced call starts from now.
    const double base = haveDeadline_ ? lastDeadline_ : in.now;
    p.deadline = base + p.interval;
    if (p.deadline > in.now) {
      p.sleep = p.deadline - in.now;
    } else {
      const double late = in.now - p.deadline;
      // Up to one interval late, the deadline stays in the past and sleep stays 0, so the show
      // goes at once. Later than that, whole intervals are skipped: an interval of 16.68 ms and 40
      // ms late give ceil(2.4) = 3 intervals, so 50.04 ms is added and the deadline lands 10.04 ms
      // after now.
      if (late > p.interval) {
        p.deadline += std::ceil(late / p.interval) * p.interval;
        p.sleep = p.deadline - in.now;
        p.resync = true;
      }
    }
  }
  if (p.fieldsDefaulted && !warnedNoFieldCount_) {
    warnedNoFieldCount_ = true;
    ostrel::warn("gpu", "no guest field count: pacing 1 display field per call; the title's frame driver must pass "
                        "its cadence");
  }
  if (p.noRate && !warnedNoRate_) {
    warnedNoRate_ = true;
    ostrel::warn("gpu", "no display field rate: not pacing");
  }
  if (p.paced) {
    lastDeadline_ = p.deadline;
    haveDeadline_ = true;
  }
  return p;
}

std::optional<double> FramePacer::deadline(Timing* clock, PaceInputs in, bool advanceClock) {
  in.now = steadyNowMs();
  const PacePlan p = plan(in);
  lastPlan_ = p;
  // The clock advances even when skip leaves the plan unpaced; only a zero rate or a null clock
  // prevents it.
  if (advanceClock && in.rate != 0 && clock != nullptr) clock->advanceDisplayFields({p.fields, p.parts}, in.rate);
  if (!p.paced) return std::nullopt;
  pacedFields_ += static_cast<std::uint64_t>(p.fields);
  if (kPacer.on()) ostrel::debug(kPacer, "{}", describe(p, in.rate));
  return p.deadline;
}

std::string FramePacer::describe(const PacePlan& plan, std::uint32_t rate) {
  return fmt::format("interval={:.4f}ms sleep={:.4f}ms quota={} parts={} rate={}mHz{}", plan.interval, plan.sleep,
                     plan.fields, plan.parts, rate, plan.resync ? " RESYNC" : "");
}

double FramePacer::steadyNowMs() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<double>(ns.count()) / 1'000'000.0;
}

void FramePacer::wait(std::optional<double> deadline) {
  if (!deadline) return;
  const double remaining = *deadline - steadyNowMs();
  // A NaN remainder also returns here, because the negated comparison is true for NaN.
  if (!(remaining > 0)) return;
  const double ns = std::ceil(remaining * 1'000'000.0);
  using Ns = std::chrono::nanoseconds;
  // A remainder too large for the nanosecond count becomes the longest duration instead of
  // overflowing the conversion.
  const Ns duration = ns >= static_cast<double>(std::numeric_limits<Ns::rep>::max())
                          ? Ns::max()
                          : Ns(static_cast<Ns::rep>(ns));
  std::this_thread::sleep_for(duration);
}

}  // namespace psx::frame

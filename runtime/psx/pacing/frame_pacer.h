// Ties a machine's shows to the wall clock: from the display fields a guest frame
// covers and the shows it is split into, the deadline of the next show at the
// display field rate. A host more than one interval late skips whole intervals
// instead of hurrying to catch up. The pacer only computes deadlines and sleeps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>


namespace psx::frame {

class Timing;

struct PaceInputs {
  bool skip = false;       // do not pace
  std::int32_t fields = 0;
  std::int32_t parts = 0;
  std::uint32_t rate = 0;  // display field rate in millihertz
  double now = 0;          // steady clock, milliseconds
};

struct PacePlan {
  bool paced = false;
  bool fieldsDefaulted = false;
  bool noRate = false;
  std::int32_t fields = 0;
  std::int32_t parts = 0;
  double interval = 0;  // milliseconds
  double sleep = 0;
  double deadline = 0;
  bool resync = false;
};

class FramePacer {
 public:
  // The pacing rule; moves the schedule only when it paces.
  PacePlan plan(const PaceInputs& in);
  // The common step: takes the time now, plans, advances the machine's clock (null:
  // the machine keeps none) by the plan's fields when asked (also when pacing is
  // skipped), and answers the deadline of a paced show.
  std::optional<double> deadline(Timing* clock, PaceInputs in, bool advanceClock);
  // The debug line of a paced plan (channel "pacer").
  static std::string describe(const PacePlan& plan, std::uint32_t rate);
  // Sleeps until the deadline (steady-clock milliseconds); nothing when it has passed.
  static void wait(std::optional<double> deadline);
  static double steadyNowMs();

  std::uint64_t pacedFields() const { return pacedFields_; }
  // The plan of the last deadline call.
  const PacePlan& lastPlan() const { return lastPlan_; }

 private:
  double lastDeadline_ = 0;
  bool haveDeadline_ = false;
  bool warnedNoFieldCount_ = false;
  bool warnedNoRate_ = false;
  std::uint64_t pacedFields_ = 0;
  PacePlan lastPlan_;
};

}  // namespace psx::frame

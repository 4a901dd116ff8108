// The host-turn clock: a member of Core that asks the executor for a host turn
// once per display field. Guest execution (runtime/cpu/guest_time.cpp) runs it;
// the Core only holds it, so its state sits here beside the Core.
#pragma once

#include <cstdint>

class Core;

namespace psx::cpu {

class HostTurnClock {
 public:
  using Handler = void (*)(Core&);

  void arm(Core& core, Handler handler, std::uint32_t rateMillihertz);
  void reset();
  void rearm(Core& core);
  // Sets pending-work bit 2 once the deadline has come.
  void requestWhenDue(Core& core);
  // Ticks until the deadline; the largest value while disarmed, 0 when overdue.
  std::uint64_t ticksUntilDue(const Core& core) const;
  void onDisplayField(Core& core);
  // Runs the handler with the register image saved around it.
  void service(Core& core);

  bool armed() const { return handler_ != nullptr; }
  std::uint64_t period() const { return period_; }
  std::uint64_t deadline() const { return deadline_; }

 private:
  Handler handler_ = nullptr;
  std::uint64_t period_ = 0;
  std::uint64_t deadline_ = 0;
  bool nested_ = false;
};

}  // namespace psx::cpu

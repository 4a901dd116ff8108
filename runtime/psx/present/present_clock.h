// The wall clock the presenters schedule shows on: the steady clock in
// milliseconds and a sleep. Tests hand in a clock that only moves when slept on.
#pragma once

#include <chrono>

namespace psx::present {

class PresentClock {
 public:
  virtual ~PresentClock() = default;
  virtual double nowMs() = 0;
  virtual void sleepFor(std::chrono::nanoseconds wait) = 0;
};

class SteadyPresentClock final : public PresentClock {
 public:
  double nowMs() override;
  void sleepFor(std::chrono::nanoseconds wait) override;
};

}  // namespace psx::present

// The three root counters as the console has them: clock sources (system clock,
// the dot clock for counter 0, horizontal blanks for counter 1, a system clock
// divided by 8 for counter 2), the blank sync modes, reset after the target or
// after 0xFFFF, the reached flags and the target and 0xFFFF interrupts.
//
// Nothing is stepped per tick: each counter keeps its value at a base time and
// the count follows from the clock whenever it is read; flags and interrupts are
// folded in over the time since the last fold, and the next interrupt's tick is
// kept so the clock can stop there.
#pragma once

#include <array>
#include <cstdint>
#include <limits>

#include "runtime/psx/frame/emulated_time.h"

namespace psx::frame {

// Where the clock is and what the counters' sources need of the machine.
struct CounterClock {
  u128 nowQ32 = 0;                  // CPU ticks, Q32
  std::uint32_t rateMillihertz = 0;  // display field rate
  std::uint32_t linesPerField = 0;
  std::uint32_t visibleLines = 240;  // lines outside the vertical blank
  std::uint32_t dotDivider = 8;      // video clock cycles per dot (4, 5, 7, 8 or 10)
};

class RootCounters {
 public:
  static constexpr std::uint64_t kNoDeadline = std::numeric_limits<std::uint64_t>::max();
  static constexpr std::uint32_t kIrqIdle = 1u << 10;  // mode bit 10: 1 while no interrupt is requested
  static constexpr std::uint32_t kReachedTarget = 1u << 11;
  static constexpr std::uint32_t kReachedMax = 1u << 12;

  struct Counter {
    std::uint32_t mode = kIrqIdle;  // bits 0-9 as written, bit 10, reached flags 11 and 12
    std::uint16_t target = 0;
    std::uint16_t start = 0;  // the value at the base time
    u128 baseQ32 = 0;         // last mode or value write (or target rebase)
    u128 foldQ32 = 0;         // flags and interrupts are folded in up to here
    bool fired = false;       // a one-shot interrupt came since the mode write
  };

  RootCounters();

  // Register reg (0 value, 1 mode, 2 target) of counter n. A mode read clears the
  // reached flags. `raised` gets bit n set for each counter whose interrupt line rose.
  std::uint32_t read(std::uint32_t n, std::uint32_t reg, const CounterClock& clock, std::uint32_t& raised);
  void write(std::uint32_t n, std::uint32_t reg, std::uint32_t value, const CounterClock& clock,
             std::uint32_t& raised);

  // Folds every counter up to now; answers the lines raised (bit n: counter n).
  std::uint32_t service(const CounterClock& clock);
  // The first tick at which an interrupt may come, or kNoDeadline.
  std::uint64_t deadline() const { return deadline_; }

  // Whether counter 0 counts dots, so the clock must ask for the dot divider.
  bool countsDots() const { return (counters_[0].mode & 0x100) != 0; }

  const std::array<Counter, 3>& counters() const { return counters_; }
  void restore(const std::array<Counter, 3>& counters, const CounterClock& clock);

 private:
  std::uint32_t value(std::uint32_t n, const CounterClock& clock) const;
  std::uint32_t fold(std::uint32_t n, const CounterClock& clock);
  void rebase(std::uint32_t n, std::uint16_t start, const CounterClock& clock);
  void plan(const CounterClock& clock);

  std::array<Counter, 3> counters_{};
  std::uint64_t deadline_ = kNoDeadline;
};

}  // namespace psx::frame

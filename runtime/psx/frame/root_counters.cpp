#include "runtime/psx/frame/root_counters.h"

#include <algorithm>
#include <optional>

namespace psx::frame {
namespace {

// Time is handled scaled: y = Q32 ticks x D, with D = field rate x lines per field,
// so one scan line is exactly W = kSecondQ32Millihertz and every boundary is whole.
struct Scale {
  u128 d = 1;
  u128 w = kSecondQ32Millihertz;
  u128 lines = 263;
  u128 visible = 240;
  u128 dot = 8;
};

Scale scaleOf(const CounterClock& c) {
  Scale s;
  s.d = static_cast<u128>(std::max<std::uint32_t>(c.rateMillihertz, 1)) * std::max<std::uint32_t>(c.linesPerField, 1);
  s.lines = std::max<std::uint32_t>(c.linesPerField, 1);
  s.visible = std::min<std::uint32_t>(c.visibleLines, c.linesPerField);
  s.dot = std::max<std::uint32_t>(c.dotDivider, 1);
  return s;
}

enum class Source { system, system8, dot, hblank };
enum class Measure { all, open, blank };

Source sourceOf(std::uint32_t n, std::uint32_t mode) {
  const std::uint32_t bits = (mode >> 8) & 3;
  switch (n) {
    case 0: return (bits & 1) != 0 ? Source::dot : Source::system;
    case 1: return (bits & 1) != 0 ? Source::hblank : Source::system;
    default: return (bits & 2) != 0 ? Source::system8 : Source::system;
  }
}

// Whole source clocks from time 0 to y. The dot clock is the video clock
// (11/7 of the CPU clock) over the dot divider.
u128 units(Source source, u128 y, const Scale& s) {
  switch (source) {
    case Source::system: return y / (s.d << 32);
    case Source::system8: return y / (s.d << 35);
    case Source::dot: return y * 11 / ((s.d * 7 * s.dot) << 32);
    case Source::hblank: return y / s.w;
  }
  return 0;
}

// The first y at which the source has counted u clocks.
u128 unitsAt(Source source, u128 u, const Scale& s) {
  switch (source) {
    case Source::system: return u * (s.d << 32);
    case Source::system8: return u * (s.d << 35);
    case Source::dot: {
      const u128 num = u * ((s.d * 7 * s.dot) << 32);
      return (num + 10) / 11;
    }
    case Source::hblank: return u * s.w;
  }
  return 0;
}

// The blank a counter syncs to: counter 0 the horizontal blank at the end of
// each line (853 of its 3,413 video clocks), counter 1 the vertical blank, taken
// as the lines after the visible ones, placed at the start of each field so it
// begins with the VBlank interrupt.
struct Gate {
  u128 period = 1, begin = 0, end = 0;
};

Gate gateOf(std::uint32_t n, const Scale& s) {
  if (n == 0) return {s.w, s.w * 2560 / 3413, s.w};
  return {s.w * s.lines, 0, s.w * (s.lines - s.visible)};
}

u128 blankTime(const Gate& g, u128 y) {
  const u128 len = g.end - g.begin;
  const u128 in = y % g.period;
  const u128 part = in <= g.begin ? 0 : std::min(in - g.begin, len);
  return (y / g.period) * len + part;
}

std::optional<u128> lastBlankStart(const Gate& g, u128 y) {
  if (y < g.begin) return std::nullopt;
  return (y - g.begin) / g.period * g.period + g.begin;
}

u128 nextBlankStart(const Gate& g, u128 y) {
  if (y < g.begin) return g.begin;
  return *lastBlankStart(g, y) + g.period;
}

struct Mode {
  std::uint32_t bits;
  bool sync() const { return (bits & 1) != 0; }
  std::uint32_t syncMode() const { return (bits >> 1) & 3; }
  bool resetAtTarget() const { return (bits & 8) != 0; }
  bool irqTarget() const { return (bits & 0x10) != 0; }
  bool irqMax() const { return (bits & 0x20) != 0; }
  bool repeat() const { return (bits & 0x40) != 0; }
  bool toggle() const { return (bits & 0x80) != 0; }
};

// A stretch in which the count only grows: it starts at startY with startValue
// and counts the source over the given measure of time. Inactive: held.
struct Segment {
  bool active = true;
  u128 startY = 0;
  std::uint64_t startValue = 0;
  Measure measure = Measure::all;
  bool resets = false;  // the count restarts at each blank start
};

struct View {
  std::uint32_t n;
  const RootCounters::Counter& c;
  const Scale& s;
  Mode mode{c.mode};
  Source source = sourceOf(n, c.mode);
  Gate gate = gateOf(n, s);
  u128 baseY = c.baseQ32 * s.d;

  bool blankSynced() const { return n < 2 && mode.sync(); }
  bool waitsForBlank() const { return blankSynced() && mode.syncMode() == 3; }

  u128 measure(Measure m, u128 y) const {
    if (m == Measure::all || n == 2) return units(source, y, s);
    const u128 blank = blankTime(gate, y);
    return units(source, m == Measure::blank ? blank : y - blank, s);
  }

  Segment segmentAt(u128 y) const {
    Segment seg{true, baseY, c.start, Measure::all, false};
    if (!mode.sync()) return seg;
    if (n == 2) {
      // Counter 2's sync modes 0 and 3 stop it; 1 and 2 let it run.
      seg.active = mode.syncMode() == 1 || mode.syncMode() == 2;
      return seg;
    }
    switch (mode.syncMode()) {
      case 0: seg.measure = Measure::open; break;  // paused during the blank
      case 1:                                      // reset at each blank start
      case 2: {                                    // reset there, counting only inside the blank
        seg.resets = true;
        if (mode.syncMode() == 2) seg.measure = Measure::blank;
        const auto last = lastBlankStart(gate, y);
        if (last && *last > baseY) {
          seg.startY = *last;
          seg.startValue = 0;
        }
        break;
      }
      default: {  // paused until the first blank, then free
        const u128 first = nextBlankStart(gate, baseY);
        if (y < first) {
          seg.active = false;
        } else {
          seg.startY = first;
        }
        break;
      }
    }
    return seg;
  }

  std::uint64_t raw(const Segment& seg, u128 y) const {
    if (!seg.active) return seg.startValue;
    return seg.startValue + static_cast<std::uint64_t>(measure(seg.measure, y) - measure(seg.measure, seg.startY));
  }

  // The counter's value after counting from `a` to raw: past the target it
  // wraps to 0 on the next clock (reset at target), else past 0xFFFF; a count
  // started above the target runs on to 0xFFFF first.
  std::uint64_t period() const { return mode.resetAtTarget() ? std::uint64_t{c.target} + 1 : 0x10000; }
  bool startsAbove(std::uint64_t a) const { return mode.resetAtTarget() && a > c.target; }

  std::uint32_t valueOf(std::uint64_t a, std::uint64_t raw) const {
    const std::uint64_t p = period();
    if (startsAbove(a)) return static_cast<std::uint32_t>(raw <= 0xFFFF ? raw : (raw - 0x10000) % p);
    return static_cast<std::uint32_t>(raw % p);
  }

  // Raws in [a, r] at which the value equals level.
  std::uint64_t hitsUpTo(std::uint64_t a, std::uint64_t r, std::uint64_t level) const {
    if (r < a) return 0;
    const std::uint64_t p = period();
    auto periodic = [&](std::uint64_t o, std::uint64_t from, std::uint64_t to) -> std::uint64_t {
      if (level >= p || to < o + level) return 0;
      const auto upTo = [&](std::uint64_t x) { return x < o + level ? 0 : (x - o - level) / p + 1; };
      return upTo(to) - (from == 0 || from - 1 < o + level ? 0 : upTo(from - 1));
    };
    if (startsAbove(a)) {
      const std::uint64_t direct = level >= a && level <= std::min<std::uint64_t>(r, 0xFFFF) ? 1 : 0;
      return direct + periodic(0x10000, 0x10000, r);
    }
    return periodic(0, a, r);
  }

  // The first raw above r at which the value equals level, if any.
  std::optional<std::uint64_t> nextHit(std::uint64_t a, std::uint64_t r, std::uint64_t level) const {
    const std::uint64_t p = period();
    if (startsAbove(a) && level > r && level >= a && level <= 0xFFFF) return level;
    if (level >= p) return std::nullopt;
    const std::uint64_t o = startsAbove(a) ? 0x10000 : 0;
    const std::uint64_t from = std::max<std::uint64_t>(r + 1, o);
    const std::uint64_t base = from - o;
    const std::uint64_t k = base <= level ? 0 : (base - level + p - 1) / p;
    return o + level + k * p;
  }
};

std::uint64_t ticksOf(u128 y, const Scale& s) {
  const u128 unit = s.d << 32;
  return static_cast<std::uint64_t>((y + unit - 1) / unit);
}

}  // namespace

RootCounters::RootCounters() {
  // Counter 1 counts horizontal blanks from power-on, as the title runtime expects of the BIOS.
  counters_[1].mode = kIrqIdle | 0x100;
}

std::uint32_t RootCounters::value(std::uint32_t n, const CounterClock& clock) const {
  const Scale s = scaleOf(clock);
  const View v{n, counters_[n], s};
  const u128 y = clock.nowQ32 * s.d;
  const Segment seg = v.segmentAt(y);
  return v.valueOf(seg.startValue, v.raw(seg, y));
}

std::uint32_t RootCounters::fold(std::uint32_t n, const CounterClock& clock) {
  Counter& c = counters_[n];
  const Scale s = scaleOf(clock);
  const View v{n, c, s};
  const u128 now = clock.nowQ32 * s.d;
  u128 f = std::max(c.foldQ32 * s.d, v.baseY);
  std::uint32_t raised = 0;
  std::uint64_t hitsTarget = 0;
  std::uint64_t hitsMax = 0;
  for (int segments = 0; f < now; ++segments) {
    const Segment seg = v.segmentAt(f);
    if (!seg.active) {
      if (!v.waitsForBlank()) break;
      const u128 first = nextBlankStart(v.gate, v.baseY);
      if (first >= now) break;
      f = first;
      continue;
    }
    u128 end = now;
    if (seg.resets) end = std::min(end, nextBlankStart(v.gate, f));
    const std::uint64_t r0 = v.raw(seg, f);
    const std::uint64_t r1 = v.raw(seg, end);
    hitsTarget += v.hitsUpTo(seg.startValue, r1, c.target) - v.hitsUpTo(seg.startValue, r0, c.target);
    hitsMax += v.hitsUpTo(seg.startValue, r1, 0xFFFF) - v.hitsUpTo(seg.startValue, r0, 0xFFFF);
    f = end;
    // Many resets since the last look: the segments are alike, so skip to the last.
    if (seg.resets && segments >= 256) {
      if (const auto last = lastBlankStart(v.gate, now); last && *last > f) f = *last;
    }
  }
  c.foldQ32 = clock.nowQ32;
  if (hitsTarget != 0) c.mode |= kReachedTarget;
  if (hitsMax != 0) c.mode |= kReachedMax;
  std::uint64_t events = (v.mode.irqTarget() ? hitsTarget : 0) + (v.mode.irqMax() ? hitsMax : 0);
  if (events != 0 && (v.mode.repeat() || !c.fired)) {
    if (!v.mode.repeat()) events = 1;
    c.fired = true;
    if (v.mode.toggle()) {
      // Bit 10 flips on each event; the line rises when it goes to 0.
      const bool wasIdle = (c.mode & kIrqIdle) != 0;
      if ((events & 1) != 0) c.mode ^= kIrqIdle;
      if (wasIdle || events >= 2) raised |= 1u << n;
    } else {
      raised |= 1u << n;  // a short pulse: bit 10 is back at 1 when read
    }
  }
  return raised;
}

void RootCounters::rebase(std::uint32_t n, std::uint16_t start, const CounterClock& clock) {
  Counter& c = counters_[n];
  c.start = start;
  c.baseQ32 = clock.nowQ32;
  c.foldQ32 = clock.nowQ32;
}

std::uint32_t RootCounters::read(std::uint32_t n, std::uint32_t reg, const CounterClock& clock,
                                 std::uint32_t& raised) {
  Counter& c = counters_[n];
  switch (reg) {
    case 0: return value(n, clock);
    case 1: {
      raised |= fold(n, clock);
      const std::uint32_t mode = c.mode;
      c.mode &= ~(kReachedTarget | kReachedMax);
      plan(clock);
      return mode;
    }
    case 2: return c.target;
    default: return 0;
  }
}

void RootCounters::write(std::uint32_t n, std::uint32_t reg, std::uint32_t value, const CounterClock& clock,
                         std::uint32_t& raised) {
  Counter& c = counters_[n];
  switch (reg) {
    case 0:
      raised |= fold(n, clock);
      rebase(n, static_cast<std::uint16_t>(value), clock);
      break;
    case 1:
      // A mode write restarts the count from 0 with no interrupt requested.
      c.mode = (value & 0x3FF) | kIrqIdle;
      c.fired = false;
      rebase(n, 0, clock);
      break;
    case 2: {
      raised |= fold(n, clock);
      const auto now = static_cast<std::uint16_t>(this->value(n, clock));
      c.target = static_cast<std::uint16_t>(value);
      rebase(n, now, clock);
      break;
    }
    default: return;
  }
  plan(clock);
}

std::uint32_t RootCounters::service(const CounterClock& clock) {
  std::uint32_t raised = 0;
  for (std::uint32_t n = 0; n < 3; ++n) raised |= fold(n, clock);
  plan(clock);
  return raised;
}

void RootCounters::plan(const CounterClock& clock) {
  const Scale s = scaleOf(clock);
  const u128 now = clock.nowQ32 * s.d;
  const std::uint64_t nowTick = static_cast<std::uint64_t>(clock.nowQ32 >> 32);
  deadline_ = kNoDeadline;
  for (std::uint32_t n = 0; n < 3; ++n) {
    const Counter& c = counters_[n];
    const View v{n, c, s};
    if (!v.mode.irqTarget() && !v.mode.irqMax()) continue;
    if (!v.mode.repeat() && c.fired) continue;
    const Segment seg = v.segmentAt(now);
    std::optional<u128> at;
    if (!seg.active) {
      if (v.waitsForBlank()) at = nextBlankStart(v.gate, v.baseY);
    } else {
      const std::uint64_t r = v.raw(seg, now);
      std::optional<std::uint64_t> next;
      if (v.mode.irqTarget()) next = v.nextHit(seg.startValue, r, c.target);
      if (v.mode.irqMax()) {
        const auto m = v.nextHit(seg.startValue, r, 0xFFFF);
        if (m && (!next || *m < *next)) next = m;
      }
      // The source can count no faster than ungated: the earliest tick it gets there.
      if (next) at = unitsAt(v.source, units(v.source, now, s) + (*next - r), s);
      if (seg.resets) {
        const u128 reset = nextBlankStart(v.gate, now);
        if (!at || reset < *at) at = reset;
      }
    }
    if (!at) continue;
    deadline_ = std::min(deadline_, std::max(ticksOf(*at, s), nowTick + 1));
  }
}

void RootCounters::restore(const std::array<Counter, 3>& counters, const CounterClock& clock) {
  counters_ = counters;
  for (Counter& c : counters_) c.mode &= 0x1FFF;
  plan(clock);
}

}  // namespace psx::frame

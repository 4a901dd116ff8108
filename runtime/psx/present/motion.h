// The title's moving objects as tables of records in guest RAM (motion tracks),
// two snapshots of them taken before consecutive draws, and the blending that
// writes an in-between state of every record present in both into a guest
// redraw, so that the title's own draw code renders the in-between picture.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/psx/present/gte_blend.h"

class Core;

namespace psx::present {

class GuestRedraw;

// How one 32-bit word blends from its previous value p to its current value c.
enum class Motion : std::uint8_t {
  Linear = 0,      // signed 32-bit
  Halves = 1,      // each signed 16-bit half
  LowHalf = 2,     // the low half; the high half is c's
  Descending = 3,  // c when it grew, else linear (a value that only counts down)
  Angles = 4,      // each half an angle of 4096 units, the shortest way round
  LowAngle = 5,    // the low half as an angle; the high half is c's
  Bytes = 6,       // each of the low three bytes the shortest way round 256; the top byte is c's
};

// p blended a fraction t towards c (double arithmetic, round to nearest even).
std::uint32_t blendedWord(Motion motion, std::uint32_t p, std::uint32_t c, float t);

// Blends all fields of a record together (a transform, say) instead of word by word.
class MotionRule {
 public:
  struct Samples {
    std::uint32_t record = 0;  // guest address
    std::span<const std::uint32_t> previous;  // field words, keys excluded
    std::span<const std::uint32_t> current;
  };

  MotionRule() = default;
  virtual ~MotionRule() = default;
  // Writes one word per field of the track, in field order.
  virtual void blend(const Samples& samples, float t, std::span<std::uint32_t> out) const = 0;
  // Whether the record's place moved farther than the bounds between the two
  // snapshots (a wrap, a teleport, a reused slot, a cut): it is then not blended.
  virtual bool jumps(const Samples& /*samples*/, const JumpBounds& /*bounds*/) const { return false; }

 protected:
  MotionRule(const MotionRule&) = default;
  MotionRule& operator=(const MotionRule&) = default;
};

// Which records of a table are alive, as the title knows it.
class MotionLiveness {
 public:
  MotionLiveness() = default;
  virtual ~MotionLiveness() = default;
  // Reads what the title needs before its track is sampled.
  virtual void sample(Core& core) = 0;
  virtual bool live(std::uint32_t record) const = 0;

 protected:
  MotionLiveness(const MotionLiveness&) = default;
  MotionLiveness& operator=(const MotionLiveness&) = default;
};

// One more identity word per record, from wherever the title keeps it.
class MotionKeySource {
 public:
  MotionKeySource() = default;
  virtual ~MotionKeySource() = default;
  virtual std::uint32_t key(Core& core, std::uint32_t record) = 0;

 protected:
  MotionKeySource(const MotionKeySource&) = default;
  MotionKeySource& operator=(const MotionKeySource&) = default;
};

struct MotionCount {
  std::uint64_t draws = 0;
  std::uint64_t unpaired = 0;
  friend bool operator==(const MotionCount&, const MotionCount&) = default;
};

// A title's own item set, sampled after the tracks and blended beside them.
class MotionSource {
 public:
  MotionSource() = default;
  virtual ~MotionSource() = default;
  virtual std::string name() const = 0;
  virtual void sample(Core& core) = 0;
  virtual MotionCount write(GuestRedraw& redraw, float t) = 0;

 protected:
  MotionSource(const MotionSource&) = default;
  MotionSource& operator=(const MotionSource&) = default;
};

// One table of moving records, as the title declares it.
struct MotionTrack {
  struct Field {
    std::uint32_t offset = 0;
    Motion motion = Motion::Linear;
  };
  struct Key {
    std::uint32_t offset = 0;
    std::uint32_t mask = 0xFFFFFFFF;
  };
  // A byte of the record compared with [low, high] when on.
  struct ByteTest {
    std::uint32_t offset = 0;
    std::uint8_t low = 0;
    std::uint8_t high = 0;
    bool on = false;
  };

  std::string name;
  std::uint32_t address = 0;  // of the table, or of the word that points to it
  std::vector<Field> fields;
  const MotionRule* rule = nullptr;  // blends all fields together when present
  std::vector<Key> keys;
  bool indirect = false;
  std::uint32_t stride = 0;
  std::uint32_t count = 0;
  ByteTest stop;    // a record whose byte lies in [low, high] ends the table
  ByteTest filter;  // a record whose byte lies outside [low, high] is skipped
  MotionLiveness* liveness = nullptr;
  MotionKeySource* keySource = nullptr;

  // The bytes one record's sampling reads: the stride, at least every key and
  // field word and every tested byte, and at least 4.
  std::uint32_t extent() const;
};

// The motion snapshots of all tracks and sources and their blending.
class MotionSet {
 public:
  struct Sample {
    std::vector<std::uint32_t> records;    // guest addresses, track by track, in table order
    std::vector<std::uint64_t> wordStart;  // per record, its first word in words
    std::vector<std::uint32_t> words;      // per record: keys, key-source word, fields
    std::vector<std::uint64_t> trackEnd;   // per track, the end of its records
  };

  // Borrows both; they must outlive the set.
  MotionSet(std::span<const MotionTrack> tracks, std::span<MotionSource* const> sources);

  void sample(Core& core);
  // The next sample holds one snapshot only.
  void forget() { held_ = 0; }
  // Writes every record present in both snapshots with equal keys, blended at t;
  // a record whose rule says it jumped beyond the bounds gets its previous words.
  void write(GuestRedraw& redraw, float t, const JumpBounds& bounds = {}) const;
  // Commits (keep) or drops the counts of the writes since the last settle.
  void settle(bool keep);
  // A record's previous and current field words when it is paired; valid until the next sample.
  std::optional<MotionRule::Samples> pairedRecord(std::size_t track, std::uint32_t record) const;
  void report() const;

  std::int32_t held() const { return held_; }
  std::span<const MotionCount> totals() const { return totals_; }
  std::span<const MotionCount> pending() const { return pending_; }
  const Sample& previous() const { return previous_; }
  const Sample& current() const { return current_; }

 private:
  void sampleTrack(Core& core, std::size_t index, Sample& sample);
  std::uint32_t keyWords(const MotionTrack& track) const;

  std::span<const MotionTrack> tracks_;
  std::span<MotionSource* const> sources_;
  Sample previous_;
  Sample current_;
  mutable std::vector<std::uint32_t> scratch_;
  std::vector<MotionCount> totals_;
  mutable std::vector<MotionCount> pending_;
  std::int32_t held_ = 0;
  std::vector<bool> unsampleable_;  // per track: its last sample met a record outside guest memory
};

// A GTE transform record of eight words: a packed rotation matrix and a
// translation of three signed words.
class TransformRule final : public MotionRule {
 public:
  TransformRule(bool scaledRows, bool viewTranslation) : scaledRows_(scaledRows), viewTranslation_(viewTranslation) {}
  void blend(const Samples& samples, float t, std::span<std::uint32_t> out) const override;
  // An object's translation moved beyond the bounds; a camera's (viewTranslation)
  // transform cut (viewCut).
  bool jumps(const Samples& samples, const JumpBounds& bounds) const override;

 private:
  bool scaledRows_;
  bool viewTranslation_;
};

// Values that wrap around a period (places on a closed path), per 16-bit half.
class RingRule final : public MotionRule {
 public:
  enum class Halfword : std::uint8_t { low = 0, high = 1 };

  // periods: low half the low value's period, high half the high value's; with
  // fixedPeriods false the fields come in {value, periods} pairs instead.
  RingRule(std::uint32_t periods, bool fixedPeriods) : periods_(periods), fixedPeriods_(fixedPeriods) {}
  void blend(const Samples& samples, float t, std::span<std::uint32_t> out) const override;
  // The unrounded blended value of one half of field `field`; none when its period is 0.
  std::optional<double> exactHalf(const Samples& samples, std::size_t field, Halfword half, float t) const;

 private:
  std::uint32_t periodsOf(const Samples& samples, std::size_t field) const;

  std::uint32_t periods_;
  bool fixedPeriods_;
};

}  // namespace psx::present

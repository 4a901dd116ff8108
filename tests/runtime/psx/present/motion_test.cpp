// Motion blending rules, and the motion set's snapshots, pairing and writes into
// a guest redraw. Expected values are worked out by hand from the blending rules.
#include "runtime/psx/present/motion.h"

#include <gtest/gtest.h>

#include <set>

#include "runtime/psx/present/gte_blend.h"
#include "runtime/psx/present/guest_redraw.h"
#include "tests/runtime/psx/core/fixture.h"

namespace psx::present {
namespace {

TEST(MotionBlend, WordsBlendByTheirKind) {
  struct Case {
    Motion motion;
    std::uint32_t p, c;
    float t;
    std::uint32_t expected;
    const char* why;
  };
  const Case cases[] = {
      {Motion::Linear, 1, 2, 0.5f, 2, "1.5 rounds to even"},
      {Motion::Linear, 2, 3, 0.5f, 2, "2.5 rounds to even"},
      {Motion::Linear, 0xFFFFFFF6, 10, 0.25f, 0xFFFFFFFB, "signed: -10 + 20/4 = -5"},
      {Motion::Linear, 0x7FFFFFFF, 0x80000000, 0.5f, 0, "signed ends meet at -0.5, which rounds to 0"},
      {Motion::Halves, 0x0001FFFF, 0x0003FFFB, 0.5f, 0x0002FFFD, "high 1->3 is 2, low -1->-5 is -3"},
      {Motion::LowHalf, 0x1234FFFE, 0x56780002, 0.25f, 0x5678FFFF, "low -2->2 is -1, high is c's"},
      {Motion::Descending, 5, 9, 0.0f, 9, "a value that grew is taken at once"},
      {Motion::Descending, 5, 9, 0.5f, 9, "a value that grew is taken at once"},
      {Motion::Descending, 9, 5, 0.5f, 7, "counting down blends linearly"},
      {Motion::Angles, 0x00000FFF, 0x00000001, 0.5f, 0x00001000, "+2 across the wrap, not masked to 12 bits"},
      {Motion::Angles, 0x0FFF0000, 0x00010000, 0.5f, 0x10000000, "the high half the same way"},
      {Motion::Angles, 0x00000000, 0x00000800, 0.5f, 0x00000400, "exactly half a turn moves forward"},
      {Motion::Angles, 0x00000800, 0x00000000, 0.5f, 0x00000C00, "exactly half a turn moves forward"},
      {Motion::Angles, 0x00000100, 0x00000F00, 0.5f, 0x00000000, "-512 the short way back"},
      {Motion::LowAngle, 0xAAAA0FFF, 0xBBBB0001, 0.5f, 0xBBBB1000, "high half is c's"},
      {Motion::Bytes, 0xAA0000FA, 0xBB000004, 0.5f, 0xBB0000FF, "250 -> 4 is +10 forward; top byte c's"},
      {Motion::Bytes, 0x00100480, 0x00200000, 0.5f, 0x001802C0, "0x80->0 is +128 forward, 4->0 is -4, 0x10->0x20 +16"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(blendedWord(c.motion, c.p, c.c, c.t), c.expected)
        << c.why << ": kind " << int(c.motion) << std::hex << " p 0x" << c.p << " c 0x" << c.c;
  }
}

std::array<std::uint32_t, 8> transform(const PackedMatrix& m, std::int32_t x, std::int32_t y, std::int32_t z) {
  return {m[0], m[1], m[2], m[3], m[4], static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
          static_cast<std::uint32_t>(z)};
}

TEST(MotionRules, TransformRuleTurnsTheMatrixAndBlendsTheTranslation) {
  const PackedMatrix identity{0x00001000, 0, 0x00001000, 0, 0x00001000};
  const PackedMatrix quarter{0xF0000000, 0x10000000, 0, 0, 0x00001000};
  const PackedMatrix eighth{0xF4B00B50, 0x0B500000, 0x00000B50, 0, 0x00001000};
  std::array<std::uint32_t, 8> out{};

  const auto p = transform(identity, 0, 0, 0), c = transform(quarter, 100, 201, -3);
  TransformRule(false, false).blend({0x80010000, p, c}, 0.5f, out);
  EXPECT_EQ(out, transform(eighth, 50, 100, -2));  // 100.5 and -1.5 round to even

  const auto camera0 = transform(identity, 1000, 0, 0), camera1 = transform(quarter, 0, 1000, 0);
  TransformRule(false, true).blend({0x80010000, camera0, camera1}, 0.5f, out);
  EXPECT_EQ(out, transform(eighth, 707, 707, 0));  // the camera stays put while it turns

  const PackedMatrix scaled{0x00002000, 0, 0x00001000, 0, 0x00001000};  // row 1 scaled by 2
  TransformRule(true, false).blend({0x80010000, transform(scaled, 0, 0, 0), c}, 0.5f, out);
  EXPECT_EQ(out, transform(eighth, 50, 100, -2));
}

TEST(MotionRules, RingRuleWrapsEachHalfAroundItsPeriod) {
  std::array<std::uint32_t, 2> out{};
  const RingRule fixed(360, true);  // low half period 360, high half none
  const std::uint32_t p[] = {0x0001015E}, c[] = {0x0009000A};  // low 350 -> 10: +20 forward
  fixed.blend({0, p, c}, 0.5f, std::span(out).first(1));
  EXPECT_EQ(out[0], 0x00090000u);  // 360 wraps to 0; the high half is c's
  fixed.blend({0, p, c}, 0.25f, std::span(out).first(1));
  EXPECT_EQ(out[0], 0x00090163u);  // 355
  EXPECT_EQ(fixed.exactHalf({0, p, c}, 0, RingRule::Halfword::low, 0.25f), 355.0);
  EXPECT_FALSE(fixed.exactHalf({0, p, c}, 0, RingRule::Halfword::high, 0.25f));

  // Per-record periods: {value, periods} pairs, the periods from the current record.
  // Period 7: 0 -> 4 is -3 the short way; half way -1.5 is 5.5, to even 6.
  const RingRule paired(0, false);
  const std::uint32_t pp[] = {0x00000000, 0x00050007}, cc[] = {0x00030004, 0x00050007};
  out = {0xEEEEEEEE, 0xEEEEEEEE};
  paired.blend({0, pp, cc}, 0.5f, out);
  EXPECT_EQ(out[0], 0x00040006u);  // high half, period 5: 0 -> 3 is -2 the short way; half way -1 is 4
  EXPECT_EQ(out[1], 0x00050007u);
}

constexpr std::uint32_t kTable = 0x80040000;
constexpr std::uint32_t kStride = 0x10;
// An object's place is its translation; a camera's (viewTranslation) is the
// translation along its axes, and turning beyond a quarter is a cut too. Bounds of
// a 320 x 240 display: 106.7 across and in depth, 80 down.
TEST(MotionRules, TransformRuleTellsAJumpFromAMove) {
  const PackedMatrix identity{0x00001000, 0, 0x00001000, 0, 0x00001000};
  const PackedMatrix quarter{0xF0000000, 0x10000000, 0, 0, 0x00001000};
  const PackedMatrix half{0x0000F000, 0, 0x0000F000, 0, 0x00001000};  // half a turn about z
  const JumpBounds bounds = JumpBounds::ofDisplay(320, 240);
  struct Row {
    const char* what;
    bool camera;
    std::array<std::uint32_t, 8> from, to;
    bool jumps;
  };
  const std::vector<Row> rows = {
      {"an object moving 6", false, transform(identity, 268, 150, 512), transform(identity, 274, 150, 512), false},
      {"an object wrapping from 274 to 40", false, transform(identity, 274, 150, 512),
       transform(identity, 40, 150, 512), true},
      {"an object turning half round in place", false, transform(identity, 40, 90, 512),
       transform(half, 40, 90, 512), false},
      {"an object 81 down", false, transform(identity, 0, 0, 0), transform(identity, 0, 81, 0), true},
      {"an object 107 deeper", false, transform(identity, 0, 0, 0), transform(identity, 0, 0, 107), true},
      {"no bounds: nothing jumps", false, transform(identity, 274, 150, 512), transform(identity, 40, 150, 512),
       false},
      {"a camera turning a quarter in place", true, transform(identity, 1000, 0, 0),
       transform(quarter, 0, 1000, 0), false},
      {"a camera turning half round", true, transform(identity, 0, 0, 0), transform(half, 0, 0, 0), true},
      {"a camera moving 200 across", true, transform(identity, 0, 0, 0), transform(identity, 200, 0, 0), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const JumpBounds used = std::string(row.what).starts_with("no bounds") ? JumpBounds{} : bounds;
    EXPECT_EQ(TransformRule(!row.camera, row.camera).jumps({0x80010000, row.from, row.to}, used), row.jumps);
  }
}

// Marks records alive by address.
class AliveSet final : public MotionLiveness {
 public:
  void sample(Core&) override { ++samples; }
  bool live(std::uint32_t record) const override { return alive.count(record) != 0; }
  std::set<std::uint32_t> alive;
  int samples = 0;
};

class CountingSource final : public MotionSource {
 public:
  std::string name() const override { return "sparks"; }
  void sample(Core&) override { ++samples; }
  MotionCount write(GuestRedraw&, float) override { return {5, 2}; }
  int samples = 0;
};

class MotionSetTest : public psx::test::CoreFixture {
 protected:
  void record(std::uint32_t index, std::uint32_t key, std::uint32_t linear, std::uint32_t halves,
              std::uint32_t angles) {
    const std::uint32_t at = kTable + index * kStride;
    poke32(at, key);
    poke32(at + 4, linear);
    poke32(at + 8, halves);
    poke32(at + 12, angles);
  }
  MotionTrack things() {
    MotionTrack track;
    track.name = "things";
    track.address = kTable;
    track.fields = {{4, Motion::Linear}, {8, Motion::Halves}, {12, Motion::Angles}};
    track.keys = {{0, 0xFFFF}};
    track.stride = kStride;
    track.count = 4;
    track.liveness = &alive;
    return track;
  }

  AliveSet alive;
};

TEST_F(MotionSetTest, PairedRecordsAreWrittenBlendedAndTheRestKeepTheirValues) {
  std::vector<MotionTrack> tracks{things()};
  CountingSource source;
  MotionSource* sources[] = {&source};
  MotionSet set(tracks, sources);
  alive.alive = {kTable, kTable + 0x10, kTable + 0x20, kTable + 0x30};
  record(0, 0x00010001, 100, 0x00100010, 0x00000FFF);
  record(1, 2, 0xFFFFFFF6, 0, 0);
  record(2, 3, 5, 0x00050005, 0x00000123);
  record(3, 4, 1, 1, 1);
  set.sample(*core);
  EXPECT_EQ(set.held(), 1);
  EXPECT_EQ(source.samples, 1);

  record(0, 0xABCD0001, 201, 0x0020FFF0, 0x00000001);  // key bits outside the mask changed: still paired
  record(1, 9, 50, 0, 0);                              // another record now: unpaired
  alive.alive.erase(kTable + 0x30);                    // gone: only in the previous snapshot
  set.sample(*core);
  EXPECT_EQ(set.held(), 2);
  EXPECT_EQ(alive.samples, 2);
  ASSERT_EQ(set.current().records, (std::vector<std::uint32_t>{kTable, kTable + 0x10, kTable + 0x20}));

  {
    GuestRedraw redraw(*core);
    set.write(redraw, 0.5f);
    EXPECT_EQ(peek32(kTable + 4), 150u);           // 150.5 to even
    EXPECT_EQ(peek32(kTable + 8), 0x00180000u);    // high 16 -> 32 is 24, low 16 -> -16 is 0
    EXPECT_EQ(peek32(kTable + 12), 0x00001000u);   // 0xFFF -> 1 the short way
    EXPECT_EQ(peek32(kTable + 0x14), 50u);         // unpaired: left as it is
    EXPECT_EQ(peek32(kTable + 0x24), 5u);          // paired, unmoved: its own value
  }
  EXPECT_EQ(peek32(kTable + 4), 201u);  // the sandbox rolled the writes back
  EXPECT_EQ(peek32(kTable + 12), 1u);
  EXPECT_EQ(set.pending()[0], (MotionCount{3, 1}));
  EXPECT_EQ(set.pending()[1], (MotionCount{5, 2}));
  EXPECT_TRUE(logged("things: 2 of 3 records paired at t=0.50"));

  set.settle(false);  // a refused interval's counts are dropped
  EXPECT_EQ(set.totals()[0], (MotionCount{}));
  EXPECT_EQ(set.pending()[0], (MotionCount{}));
  {
    GuestRedraw redraw(*core);
    set.write(redraw, 0.25f);
    set.write(redraw, 0.75f);
  }
  set.settle(true);
  EXPECT_EQ(set.totals()[0], (MotionCount{6, 2}));
  EXPECT_EQ(set.totals()[1], (MotionCount{10, 4}));
  set.report();
  EXPECT_TRUE(logged("run-end: things: 2 of 6 record draw(s) unpaired"));
  EXPECT_TRUE(logged("run-end: sparks: 4 of 10 item draw(s) unpaired"));

  const auto samples = set.pairedRecord(0, kTable);
  ASSERT_TRUE(samples);
  EXPECT_EQ(std::vector<std::uint32_t>(samples->previous.begin(), samples->previous.end()),
            (std::vector<std::uint32_t>{100, 0x00100010, 0x00000FFF}));
  EXPECT_EQ(samples->current[0], 201u);
  EXPECT_FALSE(set.pairedRecord(0, kTable + 0x10));  // keys differ
  EXPECT_FALSE(set.pairedRecord(0, kTable + 0x30));  // only in one snapshot
}

// Instances in a pool (translation x at +0x18, y at +0x1C): one moves on, one wraps
// across the screen, one reused slot comes back under the same key far away.
// Written at t = 0.5 with the bounds of a 320 x 240 display, the movers are half
// way and the jumpers stand word for word where the earlier snapshot had them;
// without bounds (the default) everything paired blends.
TEST_F(MotionSetTest, ARecordThatJumpsIsWrittenWithItsEarlierWords) {
  constexpr std::uint32_t kPool = 0x80030000, kRecord = 0x24;
  const PackedMatrix identity{0x00001000, 0, 0x00001000, 0, 0x00001000};
  const PackedMatrix quarter{0xF0000000, 0x10000000, 0, 0, 0x00001000};
  const TransformRule rule(true, false);
  MotionTrack pool;
  pool.name = "pool";
  pool.address = kPool;
  pool.rule = &rule;
  pool.keys = {{0, 0xFFFFFFFF}};
  pool.stride = kRecord;
  pool.count = 3;
  for (std::uint32_t offset = 4; offset <= 0x20; offset += 4) pool.fields.push_back({offset, Motion::Linear});
  const auto place = [&](std::uint32_t index, std::uint32_t key, const PackedMatrix& m, std::int32_t x,
                         std::int32_t y) {
    const std::uint32_t at = kPool + index * kRecord;
    poke32(at, key);
    const auto words = transform(m, x, y, 512);
    for (std::size_t i = 0; i < 8; ++i) poke32(at + 4 + 4 * static_cast<std::uint32_t>(i), words[i]);
  };
  std::vector<MotionTrack> tracks{pool};
  MotionSet set(tracks, {});
  place(0, 0x104, identity, 262, 150);
  place(1, 0x105, quarter, 274, 150);
  place(2, 0x103, identity, 208, 90);
  set.sample(*core);
  place(0, 0x104, identity, 268, 150);  // moves 6 across
  place(1, 0x105, identity, 40, 150);   // wraps 234 back (and turns: the whole record is held)
  place(2, 0x103, identity, 208, 180);  // the slot taken again 90 down under the same key
  set.sample(*core);
  const auto words = [&](std::uint32_t index) {
    std::array<std::uint32_t, 8> out{};
    for (std::size_t i = 0; i < 8; ++i) out[i] = peek32(kPool + index * kRecord + 4 + 4 * static_cast<std::uint32_t>(i));
    return out;
  };
  {
    GuestRedraw redraw(*core);
    set.write(redraw, 0.5f, JumpBounds::ofDisplay(320, 240));
    EXPECT_EQ(words(0), transform(identity, 265, 150, 512));
    EXPECT_EQ(words(1), transform(quarter, 274, 150, 512));
    EXPECT_EQ(words(2), transform(identity, 208, 90, 512));
  }
  {
    GuestRedraw redraw(*core);
    set.write(redraw, 0.5f);
    EXPECT_EQ(words(1)[5], 157u) << "without bounds the wrap blends";
    EXPECT_EQ(words(2)[6], 135u);
  }
  EXPECT_EQ(set.pending()[0], (MotionCount{6, 0})) << "a jump is paired, not lost";
}

TEST_F(MotionSetTest, ForgetLeavesOneSnapshotAndNothingPairs) {
  std::vector<MotionTrack> tracks{things()};
  MotionSet set(tracks, {});
  alive.alive = {kTable};
  record(0, 1, 10, 0, 0);
  set.sample(*core);
  set.sample(*core);
  set.sample(*core);
  EXPECT_EQ(set.held(), 2);
  set.forget();
  EXPECT_EQ(set.held(), 0);
  set.sample(*core);
  EXPECT_EQ(set.held(), 1);
  record(0, 1, 20, 0, 0);
  {
    GuestRedraw redraw(*core);
    set.write(redraw, 0.5f);
    EXPECT_EQ(peek32(kTable + 4), 20u);
  }
  EXPECT_EQ(set.pending()[0], (MotionCount{1, 1}));
  EXPECT_FALSE(set.pairedRecord(0, kTable));
  set.sample(*core);
  EXPECT_EQ(set.held(), 2);
}

TEST_F(MotionSetTest, StopFilterKeySourceAndIndirectTables) {
  class Tagged final : public MotionKeySource {
   public:
    std::uint32_t key(Core&, std::uint32_t record) override { return record == kTable ? generation : 7; }
    std::uint32_t generation = 1;
  };
  Tagged tags;
  MotionTrack stopped = things();
  stopped.liveness = nullptr;
  stopped.stop = {3, 0x80, 0xFF, true};
  MotionTrack filtered = stopped;
  filtered.stop = {};
  filtered.filter = {2, 1, 2, true};
  filtered.keySource = &tags;
  MotionTrack pointed = filtered;
  pointed.filter = {};
  pointed.keySource = nullptr;
  pointed.indirect = true;
  pointed.address = 0x80050000;
  pointed.count = 1;
  poke32(0x80050000, kTable + 0x20);
  std::vector<MotionTrack> tracks{stopped, filtered, pointed};
  MotionSet set(tracks, {});

  record(0, 0x80000001, 1, 0, 0);  // byte 3 is 0x80: ends the stopped track; byte 2 is 0: filtered out
  record(1, 0x00010002, 2, 0, 0);  // byte 2 is 1: kept
  record(2, 0x00020003, 3, 0, 0);  // byte 2 is 2: kept
  record(3, 0x00030004, 4, 0, 0);  // byte 2 is 3: filtered out
  set.sample(*core);
  const auto& s = set.current();
  EXPECT_EQ(s.trackEnd, (std::vector<std::uint64_t>{0, 2, 3}));
  EXPECT_EQ(s.records, (std::vector<std::uint32_t>{kTable + 0x10, kTable + 0x20, kTable + 0x20}));
  // The filtered track's words: the key, the key-source word, then the three fields.
  EXPECT_EQ(std::vector<std::uint32_t>(s.words.begin(), s.words.begin() + 5),
            (std::vector<std::uint32_t>{0x0002, 7, 2, 0, 0}));
}

TEST_F(MotionSetTest, ARecordIsSampledOnlyWhenAllItsBytesAreGuestMemory) {
  // Stride 4 but a field at offset 8: each record reads 12 bytes. The third record
  // would read past the end of RAM, so the table ends before it.
  MotionTrack edge;
  edge.name = "edge";
  edge.address = 0x801FFFF0;
  edge.fields = {{8, Motion::Linear}};
  edge.stride = 4;
  edge.count = 8;
  // A pointer into I/O space: reading it would touch a device.
  MotionTrack ports = edge;
  ports.name = "ports";
  ports.indirect = true;
  ports.address = 0x80050000;
  poke32(0x80050000, 0x1F801810);
  std::vector<MotionTrack> tracks{edge, ports};
  MotionSet set(tracks, {});
  EXPECT_EQ(edge.extent(), 12u);

  set.sample(*core);
  EXPECT_EQ(set.current().records, (std::vector<std::uint32_t>{0x801FFFF0, 0x801FFFF4}));
  EXPECT_EQ(set.current().trackEnd, (std::vector<std::uint64_t>{2, 2}));
  EXPECT_TRUE(log->contains(ostrel::Level::warn,
                            "edge: record 0x801FFFF8 is not guest memory for its 12 bytes; the table ends there"));
  EXPECT_TRUE(log->contains(ostrel::Level::warn, "ports: record 0x1F801810 is not guest memory"));
  EXPECT_TRUE(owner->reached.empty());
  set.sample(*core);
  EXPECT_EQ(countLogged("is not guest memory"), 2u);  // once until the table samples whole again
}

}  // namespace
}  // namespace psx::present

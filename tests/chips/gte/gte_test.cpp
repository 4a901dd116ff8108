/*
 * Tests for the GTE coprocessor emulation. The file supplies the hooks the GTE calls: a shift of
 * the precise place FIFO and an optional precise NCLIP area. Most tests load registers through the
 * data and control write paths, run one command word, and compare read-back values against
 * hand-worked numbers. runCases gives each table case a fresh zeroed state so no register or FLAG
 * bit carries over between cases. The equivalence tests run a triple command and three single
 * commands on two separate states and compare the register files.
 */
#include "chips/gte/gte.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

// The system's hooks, as the machine supplies them: the precise FIFO of the bound
// state shifts on every projected vertex; NCLIP takes a precise area when told to.
namespace {
// Returned by PREC_NCLIP_valid; nonzero makes NCLIP take g_nclipValue instead of its integer area.
// SetUp clears it, so only the test that sets it sees the precise path.
int g_nclipValid = 0;
// Read only while g_nclipValid is nonzero; the NCLIP test shows 12.6 ending up as MAC0 13.
float g_nclipValue = 0.0f;
}  // namespace

// Works on whichever state GTE_CurState returns, so the place lands in the state bound when the
// command ran. Slots shift down by one, the oldest is dropped and the new place goes into index 2,
// like the SXY FIFO.
extern "C" void PREC_pushSXYZ2f(float x, float y, float z) {
  GteState* s = GTE_CurState();
  s->precise[0] = s->precise[1];
  s->precise[1] = s->precise[2];
  // Only x, y and depth are checked by these tests; the remaining fields are written as zero.
  s->precise[2] = GtePreciseSlot{x, y, z, 0.0f, 0};
}
// The three arguments are ignored, so the answer depends only on the flag the test sets.
extern "C" int PREC_NCLIP_valid(std::uint32_t, std::uint32_t, std::uint32_t) { return g_nclipValid; }
extern "C" float PREC_NCLIP(void) { return g_nclipValue; }

namespace {

using namespace gte;

// Register numbers across both files: data 0..31, control 32..63.
constexpr int D(int n) { return n; }
// Control register n becomes 32 + n, so one Regs list can mix both files; load and read split on
// 32 again, e.g. C(31) = 63 is FLAG.
constexpr int C(int n) { return 32 + n; }

using Regs = std::vector<std::pair<int, std::uint32_t>>;

// Writes go in list order, so a later pair for the same register overrides an earlier one. `with`
// relies on this, for example to replace kCamera's C(27) and C(28).
void load(const Regs& regs) {
  for (const auto& [r, v] : regs) {
    if (r < 32) {
      GTE_WriteDR(static_cast<std::uint32_t>(r), v);
    } else {
      GTE_WriteCR(static_cast<std::uint32_t>(r - 32), v);
    }
  }
}

// Uses the same 32 split as load to choose the data or control read path.
std::uint32_t read(int r) {
  return r < 32 ? GTE_ReadDR(static_cast<std::uint32_t>(r)) : GTE_ReadCR(static_cast<std::uint32_t>(r - 32));
}

// Packs x into the low half, truncated to 16 bits, and y into the high half; the shift drops y's
// upper bits. For example xy(10, -20) gives 0xFFEC000A.
std::uint32_t xy(int x, int y) {
  return (static_cast<std::uint32_t>(y) << 16) | (static_cast<std::uint32_t>(x) & 0xFFFF);
}

class GteTest : public ::testing::Test {
 protected:
  // GTE_Init runs before the binding so that state_ is the active state for the whole test.
  void SetUp() override {
    GTE_Init();
    GTE_BindState(&state_);
    g_nclipValid = 0;
  }
  // Binding nullptr switches to a fallback state, as GteBinding shows, so nothing keeps pointing
  // at state_ once the fixture is destroyed.
  void TearDown() override { GTE_BindState(nullptr); }
  GteState state_{};
};

// Lists only the registers to check; registers not named in out are not verified.
struct Case {
  const char* name;
  Regs in;
  std::uint32_t command;
  Regs out;  // values as read back through MFC2 / CFC2
};

// Each case binds its own zero-initialised GteState before loading. The loop ends by binding
// nullptr, so a test that calls runCases leaves state_ unbound afterwards.
void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GteState s{};
    GTE_BindState(&s);
    load(c.in);
    GTE_Instruction(c.command);
    for (const auto& [r, v] : c.out) {
      // r & 31 gives the index within its file, e.g. 57 is reported as control 25.
      EXPECT_EQ(read(r), v) << (r < 32 ? "data " : "control ") << (r & 31);
    }
  }
  GTE_BindState(nullptr);
}

// Rotation identity, screen offset (160, 120), projection distance 0x100.
const Regs kCamera = {{C(0), 0x1000}, {C(1), 0}, {C(2), 0x1000}, {C(3), 0}, {C(4), 0x1000},
                      {C(5), 0},      {C(6), 0}, {C(7), 0},      {C(24), 160 << 16},
                      {C(25), 120 << 16}, {C(26), 0x100}, {C(27), 0}, {C(28), 0}};

// base is taken by value and extended. Because load applies pairs in order, any register repeated
// in more wins over base.
Regs with(Regs base, const Regs& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// Expected values are h * 65536 / sz, e.g. 3 / 2 gives 0x18000 and 0xFFFF / 0x8000 gives 0x1FFFE.
TEST(GteDivide, MatchesHandWorkedQuotients) {
  struct Q {
    std::uint32_t h, sz, q;
  } const table[] = {
      {0x4000, 0x8000, 0x8000}, {1, 1, 0x10000},          {3, 2, 0x18000},
      {0xFFFF, 0x8000, 0x1FFFE}, {0xFFFF, 0xFFFF, 0xFFFF}, {0x100, 0x100, 0x10000},
  };
  for (const Q& t : table) {
    EXPECT_EQ(divide(t.h, t.sz), t.q) << t.h << "/" << t.sz;
  }
}

// The reciprocal seed and its two refinements land within three steps of the exact
// rounded quotient (the hardware is not exact either).
TEST(GteDivide, StaysCloseToTheExactQuotient) {
  // A step of 7 samples the whole 16-bit divisor range; the inner values probe zero, small
  // fractions and the top of the non-overflowing range.
  for (std::uint32_t sz = 1; sz <= 0xFFFF; sz += 7) {
    for (std::uint32_t h : {0u, 1u, sz / 3, sz / 2, sz, sz + sz / 2, 2 * sz - 2, 2 * sz - 1}) {
      // Drops values that are not 16-bit and any h >= 2 * sz, the overflow range this test leaves
      // out.
      if (h > 0xFFFF || !(h < 2 * sz)) continue;
      const double exact = std::floor(h * 65536.0 / sz + 0.5);
      const double got = divide(h, sz);
      // The exact value is capped at 0x1FFFF first, because a large sz with h = 2 * sz - 1 rounds
      // to 0x20000, past divide's range.
      ASSERT_LE(std::fabs(got - std::min(exact, double(0x1FFFF))), 3.0) << h << "/" << sz;
    }
  }
}

TEST_F(GteTest, Projection) {
  // First case: the identity camera with H = SZ = 0x100 divides by 1, so SX = 160 + 10 = 0xAA and
  // SY = 120 - 20 = 0x64. MAC0 = DQA * 0x10000 + DQB = 0x1000000 + 0x100000 = 0x1100000. That
  // gives IR0 = 0x1100, which saturates to 0x1000 with kFlagIR0.
  runCases({
      {"identity, depth cue saturates IR0",
       with(kCamera, {{C(27), 0x100}, {C(28), 0x100000}, {D(0), xy(10, -20)}, {D(1), 0x100}}),
       kRTPS | kSf,
       {{D(9), 10}, {D(10), 0xFFFFFFEC}, {D(11), 0x100}, {D(25), 10}, {D(26), 0xFFFFFFEC},
        {D(27), 0x100}, {D(19), 0x100}, {D(14), 0x006400AA}, {D(15), 0x006400AA},
        {D(24), 0x1100000}, {D(8), 0x1000}, {C(31), kFlagIR0}}},
      {"divide overflow near the camera",
       with(kCamera, {{D(0), xy(10, -20)}, {D(1), 0x40}}),
       kRTPS | kSf,
       {{D(19), 0x40}, {D(14), 0x005000B3}, {D(24), 0}, {D(8), 0}, {C(31), 0x80020000}}},
      {"screen coordinates saturate",
       with(kCamera, {{D(0), xy(2000, -2000)}, {D(1), 0x100}}),
       kRTPS | kSf,
       {{D(14), 0xFC0003FF}, {C(31), 0x80006000}}},
      {"behind the camera: SZ3 0 and divide overflow",
       with(kCamera, {{D(0), xy(10, -20)}, {D(1), 0xFFFFFF00}}),
       kRTPS | kSf,
       {{D(11), 0xFFFFFF00}, {D(19), 0}, {D(14), 0x005000B3}, {C(31), 0x80060000}}},
      {"sf=0 saturates IR3 on MAC3 but flags MAC3>>12",
       with(kCamera, {{D(0), xy(1, 2)}, {D(1), 0x100}}),
       kRTPS,
       {{D(25), 0x1000}, {D(9), 0x1000}, {D(26), 0x2000}, {D(27), 0x100000}, {D(11), 0x7FFF},
        {D(19), 0x100}, {D(14), 0x03FF03FF}, {C(31), 0x80006000}}},
      {"lm clamps IR at 0; IR3 keeps the signed flag range",
       with(kCamera, {{D(0), xy(-10, 20)}, {D(1), 0xFFFFFF00}}),
       kRTPS | kSf | kLm,
       {{D(25), 0xFFFFFFF6}, {D(9), 0}, {D(10), 20}, {D(11), 0}, {D(19), 0}, {D(14), 0x009F00A0},
        {C(31), 0x81060000}}},
      {"H is unsigned in the division",
       with(kCamera, {{C(7), 0xFFFF}, {C(24), 0}, {C(25), 0}, {C(26), 0xFFFF}, {D(0), xy(0x100, 0)},
                      {D(1), 0}}),
       kRTPS | kSf,
       {{C(26), 0xFFFFFFFF}, {D(19), 0xFFFF}, {D(11), 0x7FFF}, {D(14), 0x000000FF}, {C(31), kFlagIR3}}},
  });
}

// Writing SXYP pushes (-5, -6). RTPS then shifts it to SXY1 and puts (161, 121) into SXY2, while
// SZ3's 7 moves to SZ2 and the new depth 0x100 fills SZ3.
TEST_F(GteTest, ProjectionFillsTheFifosInOrder) {
  load(with(kCamera, {{D(0), xy(1, 1)}, {D(1), 0x100}}));
  GTE_WriteDR(kSXYP, xy(-5, -6));
  GTE_WriteDR(kSZ3, 7);
  GTE_Instruction(kRTPS | kSf);
  EXPECT_EQ(GTE_ReadDR(kSXY1), xy(-5, -6));
  EXPECT_EQ(GTE_ReadDR(kSXY2), xy(161, 121));
  EXPECT_EQ(GTE_ReadDR(kSZ2), 7u);
  EXPECT_EQ(GTE_ReadDR(kSZ3), 0x100u);
}

TEST_F(GteTest, ProjectionPushesTheUnroundedPlace) {
  // RT11 = 0.5: MAC1 is 5.5 before rounding, so the integer SX is 165, the place 165.5.
  load(with(kCamera, {{C(0), 0x800}, {D(0), xy(11, -3)}, {D(1), 0x200}, {C(26), 0x200}}));
  GTE_Instruction(kRTPS | kSf);
  EXPECT_EQ(GTE_ReadDR(kSXY2), xy(165, 117));
  // The precise x keeps the half that the integer SXY2 (165) rounds away.
  EXPECT_FLOAT_EQ(state_.precise[2].x, 165.5f);
  EXPECT_FLOAT_EQ(state_.precise[2].y, 117.0f);
  // The depth is SZ (0x200) as a float, unchanged by the division.
  EXPECT_FLOAT_EQ(state_.precise[2].depth, 512.0f);
}

TEST_F(GteTest, RtptPushesThreePlacesAndRtpsShiftsThem) {
  load(with(kCamera, {{D(0), xy(10, 0)}, {D(1), 0x100}, {D(2), xy(0, 20)}, {D(3), 0x200},
                      {D(4), xy(-30, 0)}, {D(5), 0x80}}));
  GTE_Instruction(kRTPT | kSf);
  // Depths 256, 512, 128 divide H = 256 into 1, 0.5 and 2 (0x1FFFF/0x10000 for the last).
  EXPECT_FLOAT_EQ(state_.precise[0].x, 170.0f);
  EXPECT_FLOAT_EQ(state_.precise[1].y, 130.0f);
  EXPECT_FLOAT_EQ(state_.precise[1].depth, 512.0f);
  // The last vertex's quotient caps at 0x1FFFF, so x is just over 100, not exactly 100.
  EXPECT_NEAR(state_.precise[2].x, 160.0f - 30.0f * 0x1FFFF / 65536.0f, 1e-3);
  EXPECT_FLOAT_EQ(state_.precise[2].depth, 128.0f);
  // RTPS moves slot 1 to slot 0 and projects V0 (10, 0, 256), which is still loaded, into slot 2
  // as 170.
  const GtePreciseSlot second = state_.precise[1];
  GTE_Instruction(kRTPS | kSf);
  EXPECT_FLOAT_EQ(state_.precise[0].y, second.y);
  EXPECT_FLOAT_EQ(state_.precise[0].depth, second.depth);
  EXPECT_FLOAT_EQ(state_.precise[2].x, 170.0f);
}

// RTPT gives the registers of three RTPS (one per vertex) and the union of their flags.
TEST_F(GteTest, RtptEqualsThreeRtps) {
  const std::vector<Regs> scenes = {
      with(kCamera, {{D(0), xy(10, 0)}, {D(1), 0x100}, {D(2), xy(0, 20)}, {D(3), 0x200},
                     {D(4), xy(-30, 7)}, {D(5), 0x300}, {C(27), 0x123}, {C(28), 0x1000}}),
      // A turned camera with one vertex behind it and one off screen.
      with(kCamera, {{C(0), xy(0xEC8, 0x6A0)}, {C(1), xy(-0x3A0, -0x6A0)}, {C(2), xy(0xEC8, 0x120)},
                     {C(3), xy(0x3A0, -0x120)}, {C(4), 0xF00}, {C(5), 40}, {C(6), 0xFFFFFFF4}, {C(7), 0x180},
                     {D(0), xy(300, -40)}, {D(1), 0xFE00}, {D(2), xy(-4000, 900)}, {D(3), 0x50},
                     {D(4), xy(77, 1)}, {D(5), 0x7FFF}, {C(27), 0xFFFFFF80}, {C(28), 0x2000000}}),
  };
  for (const Regs& scene : scenes) {
    GteState whole{}, single{};
    GTE_BindState(&whole);
    load(scene);
    GTE_Instruction(kRTPT | kSf);

    GTE_BindState(&single);
    load(scene);
    std::uint32_t flags = 0;
    // The vertices are read back through the data path so the single runs start from the same
    // normalised values RTPT used.
    const std::uint32_t v[3][2] = {{GTE_ReadDR(0), GTE_ReadDR(1)}, {GTE_ReadDR(2), GTE_ReadDR(3)},
                                   {GTE_ReadDR(4), GTE_ReadDR(5)}};
    for (const auto& vertex : v) {
      GTE_WriteDR(0, vertex[0]);
      GTE_WriteDR(1, vertex[1]);
      GTE_Instruction(kRTPS | kSf);
      // IR0 is left out of the per-vertex union because only the last vertex's depth cue reaches
      // FLAG.
      flags |= GTE_ReadCR(kFLAG) & ~kFlagIR0;
    }
    flags |= GTE_ReadCR(kFLAG) & kFlagIR0;  // depth cue only for the last vertex
    // Each RTPS overwrote V0, so it is restored to the first vertex; without this, registers 0 and
    // 1 would differ from the RTPT state.
    GTE_WriteDR(0, v[0][0]);
    GTE_WriteDR(1, v[0][1]);

    // Registers 0..62 must match exactly; register 63 (FLAG) is checked against the assembled
    // union instead.
    for (int r = 0; r < 63; ++r) EXPECT_EQ(whole.regs[r], single.regs[r]) << "register " << r;
    EXPECT_EQ(whole.regs[63], flags);
    for (int i = 0; i < 3; ++i) {
      // Exact float equality is used because both paths run the same arithmetic.
      EXPECT_EQ(whole.precise[i].x, single.precise[i].x);
      EXPECT_EQ(whole.precise[i].y, single.precise[i].y);
      EXPECT_EQ(whole.precise[i].depth, single.precise[i].depth);
    }
  }
  GTE_BindState(&state_);
}

TEST_F(GteTest, NormalClip) {
  // The overflow case traces as m * (m - p) + p * (p - m) = 65535 * 65535 = 0xFFFE0001. That is
  // above INT32_MAX, so MAC0 keeps the wrapped bits and FLAG gets the positive overflow bit 16
  // plus summary bit 31.
  const std::int32_t m = -0x8000, p = 0x7FFF;
  runCases({
      {"counter-clockwise", {{D(12), xy(0, 0)}, {D(13), xy(10, 0)}, {D(14), xy(0, 10)}}, kNCLIP,
       {{D(24), 100}, {C(31), 0}}},
      {"clockwise", {{D(12), xy(0, 0)}, {D(13), xy(0, 10)}, {D(14), xy(10, 0)}}, kNCLIP,
       {{D(24), static_cast<std::uint32_t>(-100)}}},
      {"MAC0 overflow", {{D(12), xy(m, m)}, {D(13), xy(p, m)}, {D(14), xy(m, p)}}, kNCLIP,
       {{D(24), 0xFFFE0001}, {C(31), 0x80010000}}},
  });
}

TEST_F(GteTest, NormalClipTakesThePreciseAreaWhenOffered) {
  load({{D(12), xy(0, 0)}, {D(13), xy(10, 0)}, {D(14), xy(0, 10)}});
  g_nclipValid = 1;
  // 12.6 is expected as MAC0 13; -1e20 is far below the 32-bit range and is expected to set the
  // negative overflow bit 15 plus bit 31.
  g_nclipValue = 12.6f;
  GTE_Instruction(kNCLIP);
  EXPECT_EQ(GTE_ReadDR(kMAC0), 13u);
  g_nclipValue = -1e20f;
  GTE_Instruction(kNCLIP);
  EXPECT_EQ(GTE_ReadCR(kFLAG), 0x80008000u);
}

TEST_F(GteTest, ArithmeticCommands) {
  // OP crosses the RT diagonal (2, 3, 4) with IR (5, 6, 7): 3*7 - 4*6 = -3, 4*5 - 2*7 = 6, 2*6 -
  // 3*5 = -3. With lm, the two negatives clamp to 0 and flag IR1 and IR3 (0x81400000).
  const Regs diag = {{C(0), 2}, {C(2), 3}, {C(4), 4}, {D(9), 5}, {D(10), 6}, {D(11), 7}};
  // AVSZ3 gives 0x555 * 600 = 819000 and OTZ = 819000 >> 12 = 199. A ZSF3 of 0xFFFF acts as -1, so
  // OTZ clamps to 0 with bit 18. The AVSZ4 sum 0x7FFF * 4 * 0xFFFF = 0x1FFFA0004 keeps its low 32
  // bits, flags bit 16 and saturates OTZ.
  runCases({
      {"OP lm=0", diag, kOP,
       {{D(25), 0xFFFFFFFD}, {D(26), 6}, {D(27), 0xFFFFFFFD}, {D(9), 0xFFFFFFFD}, {C(31), 0}}},
      {"OP lm=1 clamps at 0", diag, kOP | kLm,
       {{D(9), 0}, {D(10), 6}, {D(11), 0}, {C(31), 0x81400000}}},
      {"SQR sf=1", {{D(9), 0x100}, {D(10), 0xFFFFFE00}, {D(11), 0x7FFF}}, kSQR | kSf,
       {{D(25), 0x10}, {D(26), 0x40}, {D(27), 0x3FFF0}, {D(11), 0x7FFF}, {C(31), kFlagIR3}}},
      {"AVSZ3", {{C(29), 0x555}, {D(17), 100}, {D(18), 200}, {D(19), 300}}, kAVSZ3,
       {{D(24), 819000}, {D(7), 199}, {C(31), 0}}},
      {"AVSZ4", {{C(30), 0x400}, {D(16), 100}, {D(17), 200}, {D(18), 300}, {D(19), 400}}, kAVSZ4,
       {{D(24), 1024000}, {D(7), 250}}},
      {"AVSZ3 negative saturates OTZ", {{C(29), 0xFFFF}, {D(17), 100}, {D(18), 200}, {D(19), 300}},
       kAVSZ3, {{D(24), static_cast<std::uint32_t>(-600)}, {D(7), 0}, {C(31), 0x80040000}}},
      {"AVSZ4 overflows MAC0",
       {{C(30), 0x7FFF}, {D(16), 0xFFFF}, {D(17), 0xFFFF}, {D(18), 0xFFFF}, {D(19), 0xFFFF}}, kAVSZ4,
       {{D(24), 0xFFFA0004}, {D(7), 0xFFFF}, {C(31), 0x80050000}}},
  });
}

TEST_F(GteTest, MatrixVectorMultiply) {
  const Regs identity = {{C(0), 0x1000}, {C(1), 0}, {C(2), 0x1000}, {C(3), 0}, {C(4), 0x1000}};
  // In the missing-matrix case the expected numbers follow rows (-R*16, R*16, IR0), (RT13 x3) and
  // (RT22 x3), with R the red byte of RGBC: -256 + 512 + 15 = 271, 7 * 6 = 42 and -3 * 6 = -18.
  // With far colour, row 1 also loses its first column product, giving 0 rather than 1. In the
  // overflow case, (0x7FFFFFFF << 12) + 0x7FFF^2 = 0x8003FFEF001 has bit 43 set, so MAC1 reads
  // negative and IR1 saturates to -0x8000.
  runCases({
      {"RT * V0 + TR", with(identity, {{D(0), xy(1, 2)}, {D(1), 3}, {C(5), 10}, {C(6), 20}, {C(7), 30}}),
       mvmva(0, 0, 0) | kSf, {{D(25), 11}, {D(26), 22}, {D(27), 33}, {D(11), 33}, {C(31), 0}}},
      {"LLM * V1 + BK",
       {{C(8), 0x1000}, {C(10), 0x1000}, {C(12), 0x1000}, {D(2), xy(4, 5)}, {D(3), 6}, {C(13), 1},
        {C(14), 1}, {C(15), 1}},
       mvmva(1, 1, 1) | kSf, {{D(25), 5}, {D(26), 6}, {D(27), 7}}},
      {"LCM * IR, no translation",
       {{C(16), 0x2000}, {C(18), 0x2000}, {C(20), 0x2000}, {D(9), 1}, {D(10), 2}, {D(11), 3}},
       mvmva(2, 3, 3) | kSf, {{D(25), 2}, {D(26), 4}, {D(27), 6}}},
      {"the missing matrix mixes RGBC, IR0 and RT",
       {{D(6), 0x10}, {D(8), 5}, {D(9), 1}, {D(10), 2}, {D(11), 3}, {C(1), 7}, {C(2), 0xFFFD}},
       mvmva(3, 3, 3), {{D(25), 271}, {D(26), 42}, {D(27), static_cast<std::uint32_t>(-18)}}},
      {"far colour translation is dropped",
       with(identity, {{D(0), xy(1, 2)}, {D(1), 3}, {C(21), 0x10}, {C(22), 0x20}, {C(23), 0x30}}),
       mvmva(0, 0, 2) | kSf, {{D(25), 0}, {D(26), 2}, {D(27), 3}, {C(31), 0}}},
      {"far colour translation still saturates flags",
       with(identity, {{D(0), xy(1, 2)}, {D(1), 3}, {C(21), 0x10000}}), mvmva(0, 0, 2) | kSf,
       {{D(25), 0}, {D(9), 0}, {C(31), 0x81000000}}},
      {"MAC1 positive overflow wraps at 44 bits",
       {{C(0), 0x7FFF}, {C(5), 0x7FFFFFFF}, {D(0), xy(0x7FFF, 0)}, {D(1), 0}}, mvmva(0, 0, 0) | kSf,
       {{D(25), 0x8003FFEF}, {D(9), 0xFFFF8000}, {D(26), 0}, {C(31), 0xC1000000}}},
      {"MAC1 negative overflow", {{C(0), 1}, {C(5), 0x80000000}, {D(0), xy(-1, 0)}}, mvmva(0, 0, 0) | kSf,
       {{D(25), 0x7FFFFFFF}, {D(9), 0x7FFF}, {C(31), 0x89000000}}},
  });
}

TEST_F(GteTest, ColourCommands) {
  // IR0 0x800 is one half, so red 0x80 << 4 = 0x800 moves halfway to the far colour. With FC 0
  // that gives 0x400 and the byte 0x40; with FC 0xFF0 it gives 0x800 + 0x3F8 = 0xBF8. The 0x2C
  // code byte is carried through.
  const Regs half = {{D(6), 0x2C204080}, {D(8), 0x800}};
  runCases({
      {"DPCS to black", half, kDPCS | kSf,
       {{D(22), 0x2C102040}, {D(25), 0x400}, {D(26), 0x200}, {D(27), 0x100}, {D(9), 0x400}, {C(31), 0}}},
      {"DPCS halfway to white red", with(half, {{C(21), 0xFF0}}), kDPCS | kSf,
       {{D(25), 0xBF8}, {D(22), 0x2C1020BF}}},
      {"DPCS colour saturates without the error bit",
       {{D(6), 0x2C204080}, {D(8), 0x1000}, {C(21), 0x2000}}, kDPCS | kSf,
       {{D(25), 0x2000}, {D(22), 0x2C0000FF}, {C(31), kFlagR}}},
      {"INTPL", {{D(6), 0x2C000000}, {D(8), 0x800}, {D(9), 0x100}, {D(10), 0x200}, {D(11), 0x300},
                 {C(21), 0x1000}},
       kINTPL | kSf, {{D(25), 0x880}, {D(26), 0x100}, {D(27), 0x180}, {D(22), 0x2C181088}}},
      {"DCPL", {{D(6), 0x2C808080}, {D(9), 0x1000}, {D(10), 0x800}, {D(11), 0}}, kDCPL | kSf,
       {{D(25), 0x800}, {D(26), 0x400}, {D(27), 0}, {D(22), 0x2C004080}}},
      {"DPCT walks the colour FIFO",
       {{D(6), 0x2C000000}, {D(8), 0x800}, {D(20), 0x00102030}, {D(21), 0x00406080}, {D(22), 0x00FEFEFE}},
       kDPCT | kSf, {{D(20), 0x2C081018}, {D(21), 0x2C203040}, {D(22), 0x2C7F7F7F}}},
      {"GPF", {{D(6), 0x2C000000}, {D(8), 0x800}, {D(9), 0x100}, {D(10), 0x200}, {D(11), 0xFFFFFF00}},
       kGPF | kSf,
       {{D(25), 0x80}, {D(26), 0x100}, {D(27), 0xFFFFFF80}, {D(22), 0x2C001008}, {C(31), kFlagB}}},
      {"GPL adds to MAC",
       {{D(6), 0x2C000000}, {D(8), 0x800}, {D(9), 0x100}, {D(10), 0x200}, {D(11), 0xFFFFFF00},
        {D(25), 1}, {D(26), 2}, {D(27), 3}},
       kGPL | kSf, {{D(25), 0x81}, {D(26), 0x102}, {D(27), 0xFFFFFF83}, {D(22), 0x2C001008}}},
  });
}

// Light only along x, colour matrix identity, background (0x10, 0x20, 0x30).
const Regs kLights = {{C(8), 0x1000},  {C(9), 0},     {C(10), 0},    {C(11), 0},    {C(12), 0},
                      {C(16), 0x1000}, {C(17), 0},    {C(18), 0x1000}, {C(19), 0},  {C(20), 0x1000},
                      {C(13), 0x10},   {C(14), 0x20}, {C(15), 0x30}, {C(21), 0x100}, {C(22), 0x200},
                      {C(23), 0x300},  {D(6), 0x2CFF8080}, {D(8), 0x1000}, {D(0), 0x800}, {D(1), 0}};

TEST_F(GteTest, LightingCommands) {
  // NCS: the light row times V0 x = 0x800 gives IR (0x800, 0, 0), and adding the background gives
  // (0x810, 0x20, 0x30), stored as bytes 0x81, 0x02, 0x03. NCCS then scales by RGBC: 0x80 halves
  // red and green, 0xFF turns blue 0x30 into 0x2F. NCDS, with IR0 at 1.0, lands on the far colour.
  const Regs preset = with(kLights, {{D(9), 0x800}, {D(10), 0}, {D(11), 0}});
  runCases({
      {"NCS", kLights, kNCS | kSf, {{D(25), 0x810}, {D(26), 0x20}, {D(27), 0x30}, {D(22), 0x2C030281}}},
      {"NCCS", kLights, kNCCS | kSf,
       {{D(25), 0x408}, {D(26), 0x10}, {D(27), 0x2F}, {D(22), 0x2C020140}}},
      {"NCDS", kLights, kNCDS | kSf,
       {{D(25), 0x100}, {D(26), 0x200}, {D(27), 0x2FF}, {D(22), 0x2C2F2010}}},
      {"CC", preset, kCC | kSf, {{D(25), 0x408}, {D(22), 0x2C020140}}},
      {"NCS saturates IR1 and red", with(kLights, {{C(13), 0x10000}}), kNCS | kSf,
       {{D(25), 0x10800}, {D(9), 0x7FFF}, {D(22), 0x2C0302FF}, {C(31), 0x81200000}}},
      {"NCS with lm clamps a negative green at 0", with(kLights, {{C(14), 0xFFFFFF00}}), kNCS | kSf | kLm,
       {{D(26), 0xFFFFFF00}, {D(10), 0}, {D(22), 0x2C030081}, {C(31), 0x80900000}}},
      {"CDP", preset, kCDP | kSf, {{D(25), 0x100}, {D(22), 0x2C2F2010}}},
  });
}

// The three-vertex forms equal the single form run once per vertex.
TEST_F(GteTest, TripleLightingEqualsThreeSingles) {
  const std::pair<std::uint32_t, std::uint32_t> forms[] = {{kNCT, kNCS}, {kNCCT, kNCCS}, {kNCDT, kNCDS}};
  const Regs vertices = with(kLights, {{C(9), xy(0x300, 0x800)}, {C(11), xy(0x400, -0x200)},
                                       {D(0), xy(0x800, 0x100)}, {D(1), 0x7000},
                                       {D(2), xy(-0x200, 0x1000)}, {D(3), 0x10},
                                       {D(4), xy(0x7FFF, 0x7FFF)}, {D(5), 0x7FFF}});
  for (const auto& [triple, single] : forms) {
    GteState whole{}, one{};
    GTE_BindState(&whole);
    load(vertices);
    GTE_Instruction(triple | kSf);
    GTE_BindState(&one);
    load(vertices);
    std::uint32_t flags = 0;
    for (int n = 0; n < 3; ++n) {
      // Copies vertex n into V0 through the read path so the single form sees what the triple form
      // read.
      GTE_WriteDR(0, GTE_ReadDR(2 * n));
      GTE_WriteDR(1, GTE_ReadDR(2 * n + 1));
      GTE_Instruction(single | kSf);
      flags |= GTE_ReadCR(kFLAG);
    }
    // The last six pairs are D(0)..D(5), so these two entries restore V0 to the first vertex,
    // overriding kLights' earlier D(0).
    GTE_WriteDR(0, vertices[vertices.size() - 6].second);
    GTE_WriteDR(1, vertices[vertices.size() - 5].second);
    for (int r = 0; r < 63; ++r) EXPECT_EQ(whole.regs[r], one.regs[r]) << triple << " register " << r;
    EXPECT_EQ(whole.regs[63], flags) << triple;
  }
  GTE_BindState(&state_);
}

// Examples from the table: 16-bit data registers such as VZ0 and IR3 read sign-extended, OTZ and
// SZ read zero-extended, and H reads sign-extended (0xFFFF gives 0xFFFFFFFF). FLAG keeps bits
// 30..12 and recomputes bit 31, so 0x2000 reads 0x80002000, while bit 22 alone does not set it.
TEST_F(GteTest, RegisterReadBack) {
  struct RW {
    int reg;
    std::uint32_t written, read;
  } const table[] = {
      {D(1), 0x12348001, 0xFFFF8001},  {D(3), 0x00007FFF, 0x7FFF},     {D(8), 0x0001F000, 0xFFFFF000},
      {D(11), 0xFFFF0001, 1},          {D(7), 0xFFFF8001, 0x8001},     {D(16), 0x12345678, 0x5678},
      {D(19), 0xFFFFFFFF, 0xFFFF},     {D(0), 0x80017FFF, 0x80017FFF}, {D(6), 0xDEADBEEF, 0xDEADBEEF},
      {D(24), 0x80000000, 0x80000000}, {D(23), 0x12345678, 0x12345678},
      {C(4), 0x00018000, 0xFFFF8000},  {C(12), 0xFFFF7FFF, 0x7FFF},    {C(20), 0x8000, 0xFFFF8000},
      {C(26), 0x0000FFFF, 0xFFFFFFFF}, {C(27), 0x00018000, 0xFFFF8000}, {C(29), 0x1234, 0x1234},
      {C(30), 0xABCD, 0xFFFFABCD},     {C(0), 0x80017FFF, 0x80017FFF}, {C(28), 0x80000000, 0x80000000},
      {C(31), 0xFFFFFFFF, 0xFFFFF000}, {C(31), 0x00401FFF, 0x00401000}, {C(31), 0x00002000, 0x80002000},
  };
  for (const RW& t : table) {
    GteState s{};
    GTE_BindState(&s);
    load({{t.reg, t.written}});
    EXPECT_EQ(read(t.reg), t.read) << "register " << t.reg;
    // Stored normalised, so a raw copy of the file agrees with what the guest reads.
    EXPECT_EQ(s.regs[t.reg], t.read) << "register " << t.reg;
  }
  GTE_BindState(&state_);
}

TEST_F(GteTest, ScreenFifoWrites) {
  GTE_WriteDR(kSXYP, 1);
  GTE_WriteDR(kSXYP, 2);
  GTE_WriteDR(kSXYP, 3);
  EXPECT_EQ(GTE_ReadDR(kSXY0), 1u);
  EXPECT_EQ(GTE_ReadDR(kSXY1), 2u);
  EXPECT_EQ(GTE_ReadDR(kSXY2), 3u);
  EXPECT_EQ(GTE_ReadDR(kSXYP), 3u);
  GTE_WriteDR(kSXY2, 9);  // a plain write does not shift
  EXPECT_EQ(GTE_ReadDR(kSXY1), 2u);
  EXPECT_EQ(GTE_ReadDR(kSXYP), 9u);
}

TEST_F(GteTest, ColourConversionRegisters) {
  GTE_WriteDR(kIRGB, 0x7FFF);
  // Each 5-bit field of 31 becomes 31 << 7 = 0xF80.
  EXPECT_EQ(GTE_ReadDR(kIR1), 0xF80u);
  EXPECT_EQ(GTE_ReadDR(kIR3), 0xF80u);
  EXPECT_EQ(GTE_ReadDR(kIRGB), 0x7FFFu);
  EXPECT_EQ(GTE_ReadDR(kORGB), 0x7FFFu);
  GTE_WriteDR(kIRGB, 0x0401);  // r 1, g 0, b 1
  EXPECT_EQ(GTE_ReadDR(kIR1), 0x80u);
  EXPECT_EQ(GTE_ReadDR(kIR2), 0u);
  // ORGB limits each IR >> 7 to 0..31 and ignores writes.
  load({{D(9), 0xFFFFFFFF}, {D(10), 0x1000}, {D(11), 0x0FFF}});
  GTE_WriteDR(kORGB, 0);
  EXPECT_EQ(GTE_ReadDR(kORGB), (31u << 5) | (31u << 10));
}

TEST_F(GteTest, LeadingSignBits) {
  struct L {
    std::uint32_t v, n;
  } const table[] = {{0, 32},          {0xFFFFFFFF, 32}, {0x80000000, 1}, {0x7FFFFFFF, 1},
                     {1, 31},          {0x00FFFFFF, 8},  {0xFF000000, 8}, {0xFFFF0000, 16}};
  for (const L& t : table) {
    GTE_WriteDR(kLZCS, t.v);
    EXPECT_EQ(GTE_ReadDR(kLZCR), t.n) << std::hex << t.v;
    EXPECT_EQ(GTE_ReadDR(kLZCS), t.v);
  }
  // The write to LZCR is dropped; 16 is still the count for the last LZCS value, 0xFFFF0000.
  GTE_WriteDR(kLZCR, 5);
  EXPECT_EQ(GTE_ReadDR(kLZCR), 16u);
}

TEST_F(GteTest, CommandsReadOnlyTheMeaningfulBitsOfARawFile) {
  std::uint32_t file[64] = {};
  file[kIR1] = 0xABCD0010;  // as a raw copy may leave it: high half not normalised
  file[kIR2] = 0x00000020;
  file[kIR3] = 0x7FFF0030;
  // The raw file is passed with mode 0 and the result is read back with mode 1.
  GTE_SwitchRegisters(0, file);
  GTE_Instruction(kSQR);
  // Only the low 16 bits of IR count: 0x10^2 = 0x100 and 0x30^2 = 0x900, with sf off.
  EXPECT_EQ(GTE_ReadDR(kMAC1), 0x100u);
  EXPECT_EQ(GTE_ReadDR(kMAC3), 0x900u);
  EXPECT_EQ(GTE_ReadDR(kIR1), 0x100u);
  std::uint32_t out[64];
  GTE_SwitchRegisters(1, out);
  EXPECT_EQ(out[kMAC2], 0x400u);
}

TEST_F(GteTest, UnknownCommandChangesNothing) {
  load({{D(9), 5}, {C(31), 0x2000}});
  EXPECT_EQ(GTE_Instruction(0x00), 0);
  EXPECT_EQ(GTE_Instruction(0x3B), 0);
  EXPECT_EQ(GTE_ReadDR(kIR1), 5u);
  // Bit 13 counts toward the summary, so the stored 0x2000 reads back with bit 31 set.
  EXPECT_EQ(GTE_ReadCR(kFLAG), 0x80002000u);
  EXPECT_EQ(GTE_Instruction(kSQR), 5);
  EXPECT_EQ(GTE_ReadCR(kFLAG), 0u);  // every command starts with a clear FLAG
}

TEST(GteBinding, StatesAreSeparateAndIsolatedRunsRebind) {
  GteState a{}, b{};
  EXPECT_NE(GTE_CurState(), nullptr);
  EXPECT_EQ(GTE_BindState(&a), &a);
  GTE_WriteDR(kIR1, 3);
  GTE_BindState(&b);
  GTE_WriteDR(kIR1, 4);
  GTE_BindState(&a);
  EXPECT_EQ(GTE_ReadDR(kIR1), 3u);

  // ExecuteIsolated runs SQR on b (IR1 4, so MAC1 16) and then restores the previous binding to a,
  // leaving a untouched. A null state returns -1.
  EXPECT_EQ(GTE_ExecuteIsolated(&b, kSQR), 5);
  EXPECT_EQ(GTE_CurState(), &a);
  EXPECT_EQ(GTE_IsolationDepth(), 0);
  EXPECT_EQ(b.regs[kMAC1], 16u);
  EXPECT_EQ(a.regs[kMAC1], 0u);
  EXPECT_EQ(GTE_ExecuteIsolated(nullptr, kSQR), -1);

  // Binding nullptr returns a fallback state, not the previously bound one.
  GteState* fallback = GTE_BindState(nullptr);
  EXPECT_NE(fallback, &a);
  EXPECT_EQ(GTE_CurState(), fallback);

  GTE_BindState(&a);
  // GTE_Power acts on the bound state, so a's IR1 reads 0 afterwards.
  GTE_Power();
  EXPECT_EQ(GTE_ReadDR(kIR1), 0u);
  GTE_BindState(nullptr);
}

}  // namespace

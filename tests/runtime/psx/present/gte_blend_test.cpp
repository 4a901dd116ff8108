// GTE transform blending: rotations turn instead of shearing, scaled rows keep
// the current scale, a camera moves along its own path, and the control-register
// helpers. Expected words are worked out by hand from 4.12 fixed point.
#include "runtime/psx/present/gte_blend.h"

#include <gtest/gtest.h>

#include "tests/runtime/psx/core/fixture.h"

namespace psx::present {
namespace {

// Packs nine 4.12 elements, row by row, the way the GTE's RT registers hold them.
PackedMatrix pack(std::array<std::int32_t, 9> e) {
  const auto h = [&](int i) { return static_cast<std::uint32_t>(e[i]) & 0xFFFF; };
  return {h(0) | h(1) << 16, h(2) | h(3) << 16, h(4) | h(5) << 16, h(6) | h(7) << 16,
          static_cast<std::uint32_t>(e[8])};
}

const PackedMatrix kIdentity = pack({4096, 0, 0, 0, 4096, 0, 0, 0, 4096});
// 90 degrees about z: rows (0, -1, 0), (1, 0, 0), (0, 0, 1).
const PackedMatrix kQuarterZ = pack({0, -4096, 0, 4096, 0, 0, 0, 0, 4096});
// 45 degrees about z: cos and sin 45 x 4096 = 2896.3, rounded 2896.
const PackedMatrix kEighthZ = pack({2896, -2896, 0, 2896, 2896, 0, 0, 0, 4096});

TEST(GteBlend, PackedWordsOfTheWorkedMatrices) {
  EXPECT_EQ(kQuarterZ, (PackedMatrix{0xF0000000, 0x10000000, 0x00000000, 0x00000000, 0x00001000}));
  EXPECT_EQ(kEighthZ, (PackedMatrix{0xF4B00B50, 0x0B500000, 0x00000B50, 0x00000000, 0x00001000}));
}

TEST(GteBlend, RotationBetweenEndsAndEqualPairsAreNotReEncoded) {
  // Word 4's high half is not a sign extension and m12 is odd: any re-encoding would show.
  const PackedMatrix a{0x00011001, 0x00000000, 0x00001000, 0x00000000, 0xABCD1000};
  const PackedMatrix b{0x00000FFF, 0x00030000, 0x00001000, 0x00000000, 0x12341000};
  EXPECT_EQ(rotationBetween(a, b, 0.0f), a);
  EXPECT_EQ(rotationBetween(a, b, -0.5f), a);
  EXPECT_EQ(rotationBetween(a, b, 1.0f), b);
  EXPECT_EQ(rotationBetween(a, b, 1.5f), b);
  EXPECT_EQ(rotationBetween(a, a, 0.5f), a);
  EXPECT_EQ(scaledRowsBetween(a, b, 0.0f), a);
  EXPECT_EQ(scaledRowsBetween(a, b, 1.0f), b);
  EXPECT_EQ(scaledRowsBetween(b, b, 0.5f), b);
}

TEST(GteBlend, IdentityToAQuarterTurnIsAnEighthTurnHalfWay) {
  EXPECT_EQ(rotationBetween(kIdentity, kQuarterZ, 0.5f), kEighthZ);
  // Element by element the middle would be (2048, -2048 / 2048, 2048): a shrunk, sheared matrix.
  EXPECT_NE(elementsBetween(kIdentity, kQuarterZ, 0.5f), kEighthZ);
}

TEST(GteBlend, AReflectionFallsBackToElementWiseBlending) {
  const PackedMatrix mirrored = pack({4096, 0, 0, 0, 4096, 0, 0, 0, -4096});
  // m33: 4096 + (-8192) / 2 = 0; word 4's high half 0 -> 0xFFFF (-1) gives -0.5, even 0.
  EXPECT_EQ(rotationBetween(kIdentity, mirrored, 0.5f),
            (PackedMatrix{0x00001000, 0x00000000, 0x00001000, 0x00000000, 0x00000000}));
}

TEST(GteBlend, ElementsRoundToEvenAndEncodeRoundsHalvesAwayAndClamps) {
  const PackedMatrix a{0x00020001, 0, 0, 0, 0}, b{0x00030002, 0, 0, 0, 0};
  EXPECT_EQ(elementsBetween(a, b, 0.5f)[0], 0x00020002u);  // 1.5 -> 2, 2.5 -> 2

  ostrel::rotation::Matrix m{};
  m[0] = {1.5 / 4096, 2.5 / 4096, -2.5 / 4096};
  m[1] = {8.0, -8.0, 9.0};
  m[2] = {-9.0, 0.0, -1.0};
  const PackedMatrix encoded = encodeMatrix(m);
  EXPECT_EQ(encoded[0], 0x00030002u);  // m11 2, m12 3 (halves away from zero)
  EXPECT_EQ(encoded[1], 0x7FFFFFFDu);  // m13 -3, m21 8.0 clamps to 32767
  EXPECT_EQ(encoded[2], 0x7FFF8000u);  // m22 -8.0 stays -32768, m23 9.0 clamps
  EXPECT_EQ(encoded[3], 0x00008000u);  // m31 -9.0 clamps to -32768, m32 0
  EXPECT_EQ(encoded[4], 0xFFFFF000u);  // m33 -4096 sign-extended
}

TEST(GteBlend, ScaledRowsTurnTheDirectionsAndKeepTheCurrentLengths) {
  // The previous matrix's first row is scaled by 2: its scale is not blended in.
  const PackedMatrix scaledIdentity = pack({8192, 0, 0, 0, 4096, 0, 0, 0, 4096});
  EXPECT_EQ(scaledRowsBetween(scaledIdentity, kQuarterZ, 0.5f), kEighthZ);
  // The current matrix's first row is scaled by 2: 2 x 2896.3 = 5792.6 -> 5793.
  const PackedMatrix scaledQuarter = pack({0, -8192, 0, 4096, 0, 0, 0, 0, 4096});
  EXPECT_EQ(scaledRowsBetween(kIdentity, scaledQuarter, 0.5f), pack({5793, -5793, 0, 2896, 2896, 0, 0, 0, 4096}));
  // A zero row cannot be normalised: element-wise.
  const PackedMatrix flat = pack({0, 0, 0, 0, 4096, 0, 0, 0, 4096});
  EXPECT_EQ(scaledRowsBetween(flat, kIdentity, 0.5f), pack({2048, 0, 0, 0, 4096, 0, 0, 0, 4096}));
}

TEST(GteBlend, ViewTranslationMovesTheCameraNotTheTranslation) {
  // A camera at x = -1000 turns a quarter about z without moving: TR = M . (1000, 0, 0).
  const ViewTransform a{kIdentity, {1000, 0, 0}}, b{kQuarterZ, {0, 1000, 0}};
  // Half way the camera still sits at the same place, seen through the 45-degree matrix:
  // 1000 x 2896 / 4096 = 707.03 on x and y (a linear blend would give 500, 500).
  EXPECT_EQ(viewTranslationBetween(a, b, kEighthZ, 0.5f), (std::array<std::int32_t, 3>{707, 707, 0}));
  EXPECT_EQ(viewTranslationBetween(a, b, kEighthZ, 0.0f), a.translation);
  EXPECT_EQ(viewTranslationBetween(a, b, kEighthZ, 1.0f), b.translation);
  // With one matrix throughout it is the linear blend: 100 + 101/4, -50 + 101/4, 7 + 3/4.
  const ViewTransform c{kQuarterZ, {100, -50, 7}}, d{kQuarterZ, {201, 51, 10}};
  EXPECT_EQ(viewTranslationBetween(c, d, kQuarterZ, 0.25f), (std::array<std::int32_t, 3>{125, -25, 8}));
}

TEST(GteBlend, ControlBlendTurnsTheRotationAndBlendsTheTranslation) {
  GteControl a{}, b{};
  for (std::size_t i = 0; i < 5; ++i) {
    a[i] = kIdentity[i];
    b[i] = kQuarterZ[i];
  }
  a[5] = 0xFFFFFFF6;  // -10
  b[5] = 11;          // -10 + 21 / 2 = 0.5 -> 0
  a[6] = 3;
  b[6] = 6;  // 4.5 -> 4
  a[7] = 0x7FFFFFF0;
  b[7] = 0x7FFFFFF0;
  for (std::size_t i = 8; i < 32; ++i) {
    a[i] = 0x1000 + static_cast<std::uint32_t>(i);
    b[i] = 0x2000 + static_cast<std::uint32_t>(i);
  }
  const GteControl out = blendGteControl(a, b, 0.5f, JumpBounds::ofDisplay(320, 240));
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(out[i], kEighthZ[i]) << i;
  EXPECT_EQ(out[5], 0u);
  EXPECT_EQ(out[6], 4u);
  EXPECT_EQ(out[7], 0x7FFFFFF0u);
  for (std::size_t i = 8; i < 32; ++i) EXPECT_EQ(out[i], b[i]) << i;
}

// A camera cut between two control sets shows the earlier one's rotation and
// translation, never a blend. The bounds of a 320 x 240 display: 106.7 across
// (and in depth), 80 down; the camera's place is the translation along the
// matrix's axes, so a camera that only turns has not moved.
TEST(GteBlend, AControlBlendAcrossACutKeepsTheEarlierTransform) {
  // Half a turn about z: rows (-1, 0, 0), (0, -1, 0), (0, 0, 1).
  const PackedMatrix halfZ = pack({-4096, 0, 0, 0, -4096, 0, 0, 0, 4096});
  struct Row {
    const char* what;
    PackedMatrix from, to;
    std::array<std::int32_t, 3> tFrom, tTo;
    bool cut;
    std::array<std::int32_t, 3> half;  // the blended translation when not cut
  };
  const std::vector<Row> rows = {
      {"a quarter turn in place blends", kIdentity, kQuarterZ, {1000, 0, 0}, {0, 1000, 0}, false, {500, 500, 0}},
      {"half a turn cuts", kIdentity, halfZ, {0, 0, 0}, {0, 0, 0}, true, {}},
      {"107 across cuts", kIdentity, kIdentity, {0, 0, 0}, {-107, 0, 0}, true, {}},
      {"106 across blends", kIdentity, kIdentity, {0, 0, 0}, {-106, 0, 0}, false, {-53, 0, 0}},
      {"81 down cuts", kIdentity, kIdentity, {0, 0, 0}, {0, 81, 0}, true, {}},
      {"80 down blends", kIdentity, kIdentity, {0, 0, 0}, {0, 80, 0}, false, {0, 40, 0}},
      {"107 deep cuts", kIdentity, kIdentity, {0, 0, 500}, {0, 0, 607}, true, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    GteControl a{}, b{};
    for (std::size_t i = 0; i < 5; ++i) {
      a[i] = row.from[i];
      b[i] = row.to[i];
    }
    for (std::size_t i = 0; i < 3; ++i) {
      a[5 + i] = static_cast<std::uint32_t>(row.tFrom[i]);
      b[5 + i] = static_cast<std::uint32_t>(row.tTo[i]);
    }
    a[8] = 0x1111;  // the other registers are always b's
    b[8] = 0x2222;
    EXPECT_EQ(viewCut({row.from, row.tFrom}, {row.to, row.tTo}, JumpBounds::ofDisplay(320, 240)), row.cut);
    const GteControl out = blendGteControl(a, b, 0.5f, JumpBounds::ofDisplay(320, 240));
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(out[i], row.cut ? row.from[i] : rotationBetween(row.from, row.to, 0.5f)[i]) << i;
    }
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(static_cast<std::int32_t>(out[5 + i]), row.cut ? row.tFrom[i] : row.half[i]) << 5 + i;
    }
    EXPECT_EQ(out[8], 0x2222u);
  }
}

using GteControlTest = psx::test::CoreFixture;

TEST_F(GteControlTest, WriteLeavesTheFlagRegisterAndTheGuardRestoresEverything) {
  GteRawState raw = core->gte.saveRaw();
  raw.regs[32 + 31] = 0x80800000;  // an overflow bit and the summary bit
  core->gte.restoreRaw(raw);
  const GteControl before = readGteControl(core->gte);
  ASSERT_NE(before[31], 0u);

  GteControl next{};
  for (std::uint32_t i = 0; i < 32; ++i) next[i] = 0x00000100 + i;  // 16-bit registers stay as written
  next[31] = 0;
  {
    GteGuard guard(core->gte);
    writeGteControl(core->gte, next);
    const GteControl written = readGteControl(core->gte);
    for (std::size_t i = 0; i < 31; ++i) EXPECT_EQ(written[i], next[i]) << i;
    EXPECT_EQ(written[31], before[31]);
  }
  EXPECT_EQ(readGteControl(core->gte), before);
}

}  // namespace
}  // namespace psx::present

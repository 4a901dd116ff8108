/*
 * Tests ostrel::rotation::between, which blends two 3x3 matrices by a parameter t. Helpers build
 * z- and x-axis rotations from degrees, scale columns and compare entries within a tolerance. The
 * cases check that t of 0 and 1 return the inputs, and that equal inputs stay put for any t. They
 * also check that turning takes the shorter arc, that stretch changes linearly past 1, and that
 * singular, near-singular or opposite-handed pairs give a false result.
 */
#include "ostrel/rotation.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using ostrel::rotation::between;
using ostrel::rotation::Matrix;

constexpr Matrix kIdentity{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

Matrix rot_z(double deg) {
  const double r = deg * M_PI / 180.0;
  return Matrix{{{std::cos(r), -std::sin(r), 0}, {std::sin(r), std::cos(r), 0}, {0, 0, 1}}};
}

Matrix rot_x(double deg) {
  const double r = deg * M_PI / 180.0;
  return Matrix{{{1, 0, 0}, {0, std::cos(r), -std::sin(r)}, {0, std::sin(r), std::cos(r)}}};
}

// Multiplies column 0, 1 and 2 by sx, sy and sz, so the result is m times diag(sx, sy, sz) and the
// determinant scales by sx*sy*sz.
Matrix scaled(const Matrix& m, double sx, double sy, double sz) {
  Matrix out = m;
  for (auto& row : out) {
    row[0] *= sx;
    row[1] *= sy;
    row[2] *= sz;
  }
  return out;
}

void expect_near(const Matrix& a, const Matrix& b, double tol = 1e-9) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(a[i][j], b[i][j], tol) << "at " << i << "," << j;
  }
}

// Reflection in x: a proper rotation with one axis flipped.
const Matrix kMirror = scaled(rot_z(30), -1, 1, 1);

TEST(Rotation, EndpointsReturnTheInputs) {
  const Matrix pairs[][2] = {
      {kIdentity, rot_z(90)},
      {rot_x(170), rot_z(-120)},
      {scaled(rot_z(10), 2, 1, 0.5), scaled(rot_x(80), 1, 3, 1)},
      {kMirror, scaled(rot_x(45), 1, -2, 1)},
      {Matrix{{{1, 0.5, 0}, {0, 1, 0}, {0, 0, 1}}}, rot_z(179)},  // a shear
  };
  for (const auto& p : pairs) {
    auto at0 = between(p[0], p[1], 0.0);
    auto at1 = between(p[0], p[1], 1.0);
    ASSERT_TRUE(at0 && at1);
    expect_near(*at0, p[0]);
    expect_near(*at1, p[1]);
  }
}

TEST(Rotation, SameMatrixStaysPut) {
  const Matrix m = scaled(rot_x(33), 1.5, 0.75, 2);
  for (double t : {-0.5, 0.0, 0.3, 1.0, 2.0}) {
    auto r = between(m, m, t);
    ASSERT_TRUE(r);
    expect_near(*r, m);
  }
}

TEST(Rotation, HalfwayTurnsAlongTheShortArc) {
  auto r = between(kIdentity, rot_z(90), 0.5);
  ASSERT_TRUE(r);
  expect_near(*r, rot_z(45));
  // 350 degrees is -10: halfway is -5, not 175.
  auto s = between(kIdentity, rot_z(350), 0.5);
  ASSERT_TRUE(s);
  expect_near(*s, rot_z(-5));
}

TEST(Rotation, StretchChangesLinearly) {
  auto r = between(kIdentity, scaled(kIdentity, 2, 2, 2), 0.5);
  ASSERT_TRUE(r);
  // A stretch of 1 to 2 at t 0.5 gives 1.5, not the geometric 1.414.
  expect_near(*r, scaled(kIdentity, 1.5, 1.5, 1.5));
  auto e = between(kIdentity, scaled(kIdentity, 2, 2, 2), 2.0);  // extrapolates
  ASSERT_TRUE(e);
  expect_near(*e, scaled(kIdentity, 3, 3, 3));
}

TEST(Rotation, RefusesSingularAndMixedHandedness) {
  const Matrix singular{{{1, 0, 0}, {0, 1, 0}, {0, 0, 0}}};
  EXPECT_FALSE(between(singular, kIdentity, 0.5));
  EXPECT_FALSE(between(kIdentity, singular, 0.5));
  // The identity has determinant +1 and kMirror has -1.
  EXPECT_FALSE(between(kIdentity, kMirror, 0.5));
  EXPECT_FALSE(between(scaled(kIdentity, 1e-4, 1e-4, 1e-4), kIdentity, 0.5));  // det 1e-12
  // Both determinants are -1, so the same handedness is accepted.
  EXPECT_TRUE(between(kMirror, scaled(kIdentity, -1, -1, -1), 0.5));
}

}  // namespace

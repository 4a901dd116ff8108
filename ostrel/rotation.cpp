/*
 * Blends two 3x3 matrices by splitting each into a rotation and a stretch (polar decomposition),
 * interpolating the stretches linearly and the rotations spherically as quaternions, then
 * multiplying the two back together. between drives the path: decompose, make both rotations
 * proper, to_quat, slerp, from_quat, recombine. Nothing is returned when either matrix is near
 * singular, the two differ in handedness, or the blended quaternion has no length.
 */
#include "ostrel/rotation.h"

#include <algorithm>
#include <cmath>

namespace ostrel::rotation {
namespace {

struct Quat {
  double w, x, y, z;
};

double det(const Matrix& m) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
         m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

Matrix multiply(const Matrix& a, const Matrix& b) {
  Matrix out{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      out[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
    }
  }
  return out;
}

Matrix transpose(const Matrix& m) {
  Matrix out{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) out[i][j] = m[j][i];
  }
  return out;
}

struct Polar {
  Matrix r;
  Matrix s;
};

// M = R * S by the averaging iteration R' = (R + R^-T) / 2.
std::optional<Polar> decompose(const Matrix& m) {
  // A determinant this small means the cofactor division below would blow up, so there is no
  // usable rotation factor.
  if (std::fabs(det(m)) < 1e-9) return std::nullopt;
  Matrix r = m;
  // The averaging converges to the orthogonal factor; it stops after 24 rounds or once no entry
  // moves by 1e-12.
  for (int iter = 0; iter < 24; ++iter) {
    const double d = det(r);
    if (d == 0.0 || !std::isfinite(d)) return std::nullopt;
    // The inverse transpose is the cofactor matrix over the determinant.
    Matrix cof{};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        const int i1 = (i + 1) % 3, i2 = (i + 2) % 3;
        const int j1 = (j + 1) % 3, j2 = (j + 2) % 3;
        // With cyclic indices each 2x2 minor already carries its cofactor sign, so no (-1)^(i+j)
        // factor is needed.
        cof[i][j] = r[i1][j1] * r[i2][j2] - r[i1][j2] * r[i2][j1];
      }
    }
    Matrix next{};
    double change = 0.0;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        next[i][j] = (r[i][j] + cof[i][j] / d) * 0.5;
        change = std::max(change, std::fabs(next[i][j] - r[i][j]));
      }
    }
    r = next;
    if (change < 1e-12) break;
  }
  // Once r is orthogonal its transpose is its inverse, so S = R^T M gives M = R S.
  return Polar{r, multiply(transpose(r), m)};
}

Quat to_quat(const Matrix& r) {
  const double trace = r[0][0] + r[1][1] + r[2][2];
  // The branch picks the largest of trace and diagonal to keep s well away from zero; for the
  // identity, trace 3 gives s = 4 and q = (1, 0, 0, 0).
  if (trace > 0.0) {
    const double s = 2.0 * std::sqrt(trace + 1.0);
    return {s / 4, (r[2][1] - r[1][2]) / s, (r[0][2] - r[2][0]) / s, (r[1][0] - r[0][1]) / s};
  }
  if (r[0][0] > r[1][1] && r[0][0] > r[2][2]) {
    const double s = 2.0 * std::sqrt(1.0 + r[0][0] - r[1][1] - r[2][2]);
    return {(r[2][1] - r[1][2]) / s, s / 4, (r[0][1] + r[1][0]) / s, (r[0][2] + r[2][0]) / s};
  }
  if (r[1][1] > r[2][2]) {
    const double s = 2.0 * std::sqrt(1.0 + r[1][1] - r[0][0] - r[2][2]);
    return {(r[0][2] - r[2][0]) / s, (r[0][1] + r[1][0]) / s, s / 4, (r[1][2] + r[2][1]) / s};
  }
  const double s = 2.0 * std::sqrt(1.0 + r[2][2] - r[0][0] - r[1][1]);
  return {(r[1][0] - r[0][1]) / s, (r[0][2] + r[2][0]) / s, (r[1][2] + r[2][1]) / s, s / 4};
}

Matrix from_quat(const Quat& q) {
  const double w = q.w, x = q.x, y = q.y, z = q.z;
  return Matrix{{
      {1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
      {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
      {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)},
  }};
}

void negate(Matrix& m) {
  for (auto& row : m) {
    for (double& v : row) v = -v;
  }
}

}  // namespace

std::optional<Matrix> between(const Matrix& a, const Matrix& b, double t) {
  auto pa = decompose(a);
  auto pb = decompose(b);
  if (!pa || !pb) return std::nullopt;
  const double da = det(pa->r);
  const double db = det(pb->r);
  // A reflection cannot be blended into a rotation, so mixed handedness fails.
  if ((da < 0) != (db < 0)) return std::nullopt;
  // Negating both factors keeps R S unchanged, and negating a 3x3 flips the sign of its
  // determinant, so R becomes a proper rotation.
  if (da < 0) {
    negate(pa->r);
    negate(pa->s);
  }
  if (db < 0) {
    negate(pb->r);
    negate(pb->s);
  }

  Matrix stretch{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) stretch[i][j] = pa->s[i][j] + t * (pb->s[i][j] - pa->s[i][j]);
  }

  const Quat qa = to_quat(pa->r);
  Quat qb = to_quat(pb->r);
  double d = qa.w * qb.w + qa.x * qb.x + qa.y * qb.y + qa.z * qb.z;
  // q and -q are the same rotation; flipping makes the blend take the shorter arc.
  if (d < 0) {
    qb = {-qb.w, -qb.x, -qb.y, -qb.z};
    d = -d;
  }
  double wa = 1.0 - t;
  double wb = t;
  // Near d = 1, sin(theta) is close to zero, so plain linear weights are kept and the
  // normalisation below restores unit length.
  if (d < 0.9995) {
    const double theta = std::acos(std::min(d, 1.0));
    const double sin_theta = std::sin(theta);
    wa = std::sin((1.0 - t) * theta) / sin_theta;
    wb = std::sin(t * theta) / sin_theta;
  }
  Quat q{wa * qa.w + wb * qb.w, wa * qa.x + wb * qb.x, wa * qa.y + wb * qb.y, wa * qa.z + wb * qb.z};
  const double len = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
  if (len == 0.0 || !std::isfinite(len)) return std::nullopt;
  q = {q.w / len, q.x / len, q.y / len, q.z / len};
  return multiply(from_quat(q), stretch);
}

}  // namespace ostrel::rotation

/*
 * Blends GTE transforms between two poses. Each packed 4.12 matrix is decoded to doubles, turned
 * with ostrel::rotation::between and encoded back. When a row is zero or between gives no
 * rotation, the code falls back to blending the ten halves linearly. viewCut and blendGteControl
 * apply this to the 32 control words: words 0–4 (matrix) and 5–7 (translation) are blended and the
 * other words come from b, unless the pair cut. readGteControl and writeGteControl move control
 * words through the Gte.
 */
#include "runtime/psx/present/gte_blend.h"

#include <algorithm>
#include <cmath>

namespace psx::present {
namespace {

using ostrel::rotation::Matrix;

// Even indices take the low half of word index/2 and odd ones the high half, so index 8 is the low
// half of word 4 and index 9 is its high half.
std::int16_t half(const PackedMatrix& m, int index) {
  const std::uint32_t word = m[static_cast<std::size_t>(index / 2)];
  // The int16 cast makes the half signed; for example 0xF000 reads as -4096, which decodes to
  // -1.0.
  return static_cast<std::int16_t>(index % 2 == 0 ? word & 0xFFFF : word >> 16);
}

// Round to nearest, ties to even (the default floating-point mode).
double nearest(double v) { return std::nearbyint(v); }

std::int32_t nearestWord(double v) { return static_cast<std::int32_t>(static_cast<std::int64_t>(nearest(v))); }

bool sameWords(const PackedMatrix& a, const PackedMatrix& b) { return a == b; }

using Vector = std::array<double, 3>;

// Computes m·v, each row dotted with v.
Vector times(const Matrix& m, const Vector& v) {
  Vector out{};
  for (int r = 0; r < 3; ++r) out[r] = m[r][0] * v[0] + m[r][1] * v[1] + m[r][2] * v[2];
  return out;
}

// Computes mᵀ·v. For a pure rotation the transpose is the inverse, so this undoes the turn.
Vector transposedTimes(const Matrix& m, const Vector& v) {
  Vector out{};
  for (int c = 0; c < 3; ++c) out[c] = m[0][c] * v[0] + m[1][c] * v[1] + m[2][c] * v[2];
  return out;
}

}  // namespace

Matrix decodeMatrix(const PackedMatrix& packed) {
  Matrix m{};
  // Element i goes to row i/3, column i%3; 4096 decodes to 1.0.
  for (int i = 0; i < 9; ++i) m[i / 3][i % 3] = half(packed, i) / 4096.0;
  return m;
}

PackedMatrix encodeMatrix(const Matrix& matrix) {
  std::array<std::int32_t, 9> e{};
  for (int i = 0; i < 9; ++i) {
    const double scaled = std::round(matrix[i / 3][i % 3] * 4096.0);  // halves away from zero
    // The clamp keeps each element in int16 range. 1.0 encodes as 4096, and 8.0 (32768) becomes
    // 32767.
    e[i] = static_cast<std::int32_t>(std::clamp(scaled, -32768.0, 32767.0));
  }
  PackedMatrix out{};
  for (int w = 0; w < 4; ++w) {
    // The low element is masked so its sign bits do not spill into the high half; for example -1
    // and 2 pack to 0x0002FFFF.
    out[w] = (static_cast<std::uint32_t>(e[2 * w]) & 0xFFFF) | (static_cast<std::uint32_t>(e[2 * w + 1]) << 16);
  }
  // Word 4 holds e[8] as a full word, so a negative m33 is sign-extended: -4096 becomes
  // 0xFFFFF000.
  out[4] = static_cast<std::uint32_t>(e[8]);
  return out;
}

PackedMatrix elementsBetween(const PackedMatrix& a, const PackedMatrix& b, float t) {
  PackedMatrix out{};
  for (int i = 0; i < 10; ++i) {
    const double p = half(a, i), c = half(b, i);
    // out starts at zero, so OR-ing each masked half in is enough. For example p=4096, c=0, t=0.5
    // gives 2048.
    const auto v = static_cast<std::uint32_t>(static_cast<std::int64_t>(nearest(p + (c - p) * t))) & 0xFFFF;
    out[static_cast<std::size_t>(i / 2)] |= i % 2 == 0 ? v : v << 16;
  }
  return out;
}

PackedMatrix rotationBetween(const PackedMatrix& a, const PackedMatrix& b, float t) {
  // The endpoints return the inputs bit-exact, with no decode/encode rounding.
  if (t <= 0.0f) return a;
  if (t >= 1.0f || sameWords(a, b)) return b;
  const auto r = ostrel::rotation::between(decodeMatrix(a), decodeMatrix(b), t);
  return r ? encodeMatrix(*r) : elementsBetween(a, b, t);
}

PackedMatrix scaledRowsBetween(const PackedMatrix& a, const PackedMatrix& b, float t) {
  if (t <= 0.0f) return a;
  if (t >= 1.0f || sameWords(a, b)) return b;
  Matrix ma = decodeMatrix(a), mb = decodeMatrix(b);
  std::array<double, 3> lengthsB{};
  for (Matrix* m : {&ma, &mb}) {
    for (int r = 0; r < 3; ++r) {
      auto& row = (*m)[r];
      const double length = std::sqrt(row[0] * row[0] + row[1] * row[1] + row[2] * row[2]);
      // A zero row has no direction to turn, so the whole matrix blends element-wise.
      if (length == 0.0) return elementsBetween(a, b, t);
      for (double& e : row) e /= length;
      // Only b's lengths are kept, so the result's rows carry b's scale.
      if (m == &mb) lengthsB[r] = length;
    }
  }
  auto r = ostrel::rotation::between(ma, mb, t);
  if (!r) return elementsBetween(a, b, t);
  for (int row = 0; row < 3; ++row) {
    for (double& e : (*r)[row]) e *= lengthsB[row];
  }
  return encodeMatrix(*r);
}

std::array<std::int32_t, 3> viewTranslationBetween(const ViewTransform& a, const ViewTransform& b,
                                                   const PackedMatrix& blended, float t) {
  if (t <= 0.0f) return a.translation;
  if (t >= 1.0f) return b.translation;
  const Matrix ma = decodeMatrix(a.matrix), mb = decodeMatrix(b.matrix), mt = decodeMatrix(blended);
  const Vector ta{double(a.translation[0]), double(a.translation[1]), double(a.translation[2])};
  const Vector tb{double(b.translation[0]), double(b.translation[1]), double(b.translation[2])};
  // Each pose's camera position is Mᵀ·T, the translation taken back along the matrix's axes.
  const Vector ca = transposedTimes(ma, ta), cb = transposedTimes(mb, tb);
  Vector camera{};
  for (int i = 0; i < 3; ++i) camera[i] = ca[i] + (cb[i] - ca[i]) * t;
  const Vector turned = times(mt, camera), aa = times(ma, ca), bb = times(mb, cb);
  std::array<std::int32_t, 3> out{};
  for (int i = 0; i < 3; ++i) {
    // The result is lerp(T) + Mt·camera − lerp(M·c). For pure rotations M·Mᵀ·T = T, so aa = ta and
    // bb = tb and the result reduces to Mt·camera. For scaled matrices the correction term absorbs
    // the difference.
    out[i] = nearestWord(ta[i] + (tb[i] - ta[i]) * t + turned[i] - (aa[i] + (bb[i] - aa[i]) * t));
  }
  return out;
}

GteControl readGteControl(const psx::cpu::Gte& gte) {
  const GteRawState raw = gte.saveRaw();
  GteControl out{};
  // Control registers sit after the 32 data registers in the raw state, at regs[32..63].
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = raw.regs[32 + i];
  return out;
}

void writeGteControl(psx::cpu::Gte& gte, const GteControl& control) {
  for (std::uint32_t i = 0; i < 31; ++i) gte.writeControl(i, control[i]);
}

bool viewCut(const ViewTransform& a, const ViewTransform& b, const JumpBounds& bounds) {
  Matrix ma = decodeMatrix(a.matrix), mb = decodeMatrix(b.matrix);
  const Vector ta{double(a.translation[0]), double(a.translation[1]), double(a.translation[2])};
  const Vector tb{double(b.translation[0]), double(b.translation[1]), double(b.translation[2])};
  const Vector ca = transposedTimes(ma, ta), cb = transposedTimes(mb, tb);
  // The position jump is checked first; a move beyond the bounds is a cut whatever the turn.
  if (bounds.jumps(cb[0] - ca[0], cb[1] - ca[1], cb[2] - ca[2])) return true;
  // The turn from a to b is the rotation aT b; its angle has cosine (trace - 1) / 2.
  // Rows are taken as directions (a scale is no turn); a zero row tells nothing.
  for (Matrix* m : {&ma, &mb}) {
    for (auto& row : *m) {
      const double length = std::sqrt(row[0] * row[0] + row[1] * row[1] + row[2] * row[2]);
      // A zero row gives no turn to judge, and the position check has already passed, so this is
      // no cut.
      if (length == 0.0) return false;
      for (double& e : row) e /= length;
    }
  }
  double trace = 0;
  for (int i = 0; i < 3; ++i) {
    // trace(aᵀb) is the sum of products of matching columns. Equal matrices give 3 (cosine 1); a
    // half turn about one axis gives -1 (cosine -1), which counts as a cut.
    for (int k = 0; k < 3; ++k) trace += ma[k][i] * mb[k][i];
  }
  // A quarter turn has cosine 0, which 4.12 elements miss by far less than 1/1024.
  return (trace - 1.0) / 2.0 < -1.0 / 1024;
}

GteControl blendGteControl(const GteControl& a, const GteControl& b, float t, const JumpBounds& bounds) {
  // Starting from b makes words 8–31 b's in every case.
  GteControl out = b;
  const PackedMatrix ma{a[0], a[1], a[2], a[3], a[4]}, mb{b[0], b[1], b[2], b[3], b[4]};
  ViewTransform va{ma, {}}, vb{mb, {}};
  for (std::size_t i = 0; i < 3; ++i) {
    va.translation[i] = static_cast<std::int32_t>(a[5 + i]);
    vb.translation[i] = static_cast<std::int32_t>(b[5 + i]);
  }
  if (viewCut(va, vb, bounds)) {
    // On a cut, the matrix and translation (words 0–7) stay a's.
    std::copy_n(a.begin(), 8, out.begin());
    return out;
  }
  const PackedMatrix m = rotationBetween(ma, mb, t);
  for (std::size_t i = 0; i < 5; ++i) out[i] = m[i];
  for (std::size_t i = 5; i < 8; ++i) {
    // TR words are signed; for example a=-100, b=100, t=0.25 gives -50.
    const double p = static_cast<std::int32_t>(a[i]), c = static_cast<std::int32_t>(b[i]);
    out[i] = static_cast<std::uint32_t>(nearestWord(p + (c - p) * t));
  }
  return out;
}

}  // namespace psx::present

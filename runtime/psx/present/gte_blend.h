// Blending of GTE transforms between two poses as rotations, not element by
// element (which would shear and shrink the picture), the control-register
// helpers built on it, and the guard that saves and restores a machine's whole
// GTE state around a guest redraw.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "ostrel/rotation.h"
#include "runtime/psx/cpu/gte.h"

namespace psx::present {

// A rotation matrix as the GTE's RT registers pack it: five words of 4.12
// fixed-point halves, m11 m12 | m13 m21 | m22 m23 | m31 m32 | m33 (sign-extended).
using PackedMatrix = std::array<std::uint32_t, 5>;

// A view record's transform: the packed matrix and the translation in TR units.
struct ViewTransform {
  PackedMatrix matrix{};
  std::array<std::int32_t, 3> translation{};
};

using GteControl = std::array<std::uint32_t, 32>;

// How far a place may move between two real frames and still be one thing moving:
// a third of the display's width across (and in depth), a third of its height
// down. Beyond it (a wrap, a teleport, a reused slot, a camera cut) an in-between
// shows the place one real frame has, never a blend. Zero bounds guard nothing.
struct JumpBounds {
  double across = 0;
  double down = 0;

  static JumpBounds ofDisplay(std::int32_t width, std::int32_t height) {
    return {std::max(width, 1) / 3.0, std::max(height, 1) / 3.0};
  }
  bool on() const { return across > 0 && down > 0; }
  bool jumps(double dx, double dy, double dz) const {
    return on() && (std::abs(dx) > across || std::abs(dy) > down || std::abs(dz) > across);
  }
};

// Whether a camera's transform cut between two poses: it turned by more than a
// quarter turn, or the camera's own position (the translation along the matrix's axes,
// which a camera turning in place keeps) moved beyond the bounds.
bool viewCut(const ViewTransform& a, const ViewTransform& b, const JumpBounds& bounds);

// Every half as a signed 16-bit value over 4096.
ostrel::rotation::Matrix decodeMatrix(const PackedMatrix& packed);
// Each element times 4096, rounded halves away from zero, clamped to 16 bits.
PackedMatrix encodeMatrix(const ostrel::rotation::Matrix& matrix);
// The ten halves blended one by one (round to nearest, ties to even).
PackedMatrix elementsBetween(const PackedMatrix& a, const PackedMatrix& b, float t);

// The rotation a fraction t of the way from a to b; a at t <= 0, b at t >= 1 or
// when a equals b, element-wise when the pair cannot be turned.
PackedMatrix rotationBetween(const PackedMatrix& a, const PackedMatrix& b, float t);
// For matrices whose rows carry an object's scale: the rows' directions turn, the
// row lengths are the current matrix's.
PackedMatrix scaledRowsBetween(const PackedMatrix& a, const PackedMatrix& b, float t);
// A camera's translation for the blended matrix: the camera position moves in a
// straight line; exact at t = 0 and t = 1 even for scaled matrices.
std::array<std::int32_t, 3> viewTranslationBetween(const ViewTransform& a, const ViewTransform& b,
                                                   const PackedMatrix& blended, float t);

GteControl readGteControl(const psx::cpu::Gte& gte);
// Registers 0 to 30; the flag register (31) is left alone.
void writeGteControl(psx::cpu::Gte& gte, const GteControl& control);
// b with its rotation turned from a's and its translation blended linearly; when
// the transform cut (viewCut), b with a's rotation and translation.
GteControl blendGteControl(const GteControl& a, const GteControl& b, float t, const JumpBounds& bounds);

// Saves the GTE's whole state on construction and puts it back on destruction.
class GteGuard {
 public:
  explicit GteGuard(psx::cpu::Gte& gte) : gte_(&gte), saved_(gte.saveRaw()) {}
  ~GteGuard() { gte_->restoreRaw(saved_); }
  GteGuard(const GteGuard&) = delete;
  GteGuard& operator=(const GteGuard&) = delete;

 private:
  psx::cpu::Gte* gte_;
  GteRawState saved_;
};

}  // namespace psx::present

// Interpolation between two 3x3 linear transforms: the rotation part turns along
// the shortest arc while the stretch part changes linearly.
#pragma once

#include <array>
#include <optional>

namespace ostrel::rotation {

// Row-major: m[row][column].
using Matrix = std::array<std::array<double, 3>, 3>;

// The transform a fraction t of the way from a to b (t is not clamped).
// Nothing when either is near-singular or exactly one of them reflects.
std::optional<Matrix> between(const Matrix& a, const Matrix& b, double t);

}  // namespace ostrel::rotation

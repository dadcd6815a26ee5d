/*
 * Computes a vector's azimuth and elevation in degrees, and clamps doubles to int.
 */
#include "engine/quorvane_geometry.h"

#include <climits>
#include <cmath>

namespace {
constexpr float QVN_PI = 3.1415927f;

// Radians to degrees, multiplying first as every heading in the engine does.
float degrees(float radians) { return radians * 180.0f / QVN_PI; }
}  // namespace

quorvane_direction quorvane_direction_of(double dx, double dy, double dz) {
    quorvane_direction result{0.0f, 0.0f, std::sqrt(dx * dx + dz * dz)};
    // Straight up, straight down or the zero vector: azimuth stays 0 and elevation is 90, -90 or
    // 0.
    if (result.horizontal == 0.0) {
        result.elevation = dy > 0 ? 90.0f : (dy < 0 ? -90.0f : 0.0f);
        return result;
    }
    float cosine = static_cast<float>(dz / result.horizontal);
    // The clamp keeps acos from getting a value that rounding after the float cast pushed just
    // past ±1, which would give NaN.
    cosine = std::fmax(-1.0f, std::fmin(1.0f, cosine));
    result.azimuth = degrees(std::acos(cosine));
    // acos gives 0..180 and dx gives the side: (-1, 0, 0) has cosine 0, so 90, and then -90.
    if (dx < 0) result.azimuth = -result.azimuth;
    result.elevation = degrees(std::atan2(static_cast<float>(dy), static_cast<float>(result.horizontal)));
    return result;
}

int quorvane_clamp_to_int(double value) {
    // NaN compares unequal to itself, so it maps to 0.
    if (!(value == value)) return 0;
    if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (value <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(value);
}

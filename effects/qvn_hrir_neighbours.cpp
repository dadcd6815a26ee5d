/*
 * Turns a direction and distance into the eight bracketing table rows and their trilinear weights.
 * The inputs are folded or clamped. Each axis then gives a lower grid index and a fractional
 * weight, and the rows are combined as level * 168 + elevation row * 24 + azimuth step.
 */
#include "effects/qvn_hrir_neighbours.h"

#include <algorithm>

qvn_hrir_neighbours qvn_hrir_neighbours_of(int azimuth, int elevation, int distance) noexcept {
    // Azimuth in 0..359 (any integer is folded), elevation in -90..90,
    // distance in 0..300.
    const int a = (azimuth % 360 + 360) % 360;
    const int e = std::min(std::max(elevation, -90), 90);
    const int d = std::min(std::max(distance, 0), QVN_HRIR_MAX_DISTANCE);
    const int q = e + 90;
    // Example: elevation 45 gives q = 135 and l = 15, so lower row 4 (30 degrees), upper row 5 (60
    // degrees) and cw = 0.5.
    const int l = q % QVN_HRIR_ELEVATION_STEP_DEG;
    const int lower = (q - l) / QVN_HRIR_ELEVATION_STEP_DEG;
    const int upper = lower + 1;
    const int level = d / QVN_HRIR_LEVEL_DISTANCE;
    const float w = static_cast<float>(d % QVN_HRIR_LEVEL_DISTANCE) / QVN_HRIR_LEVEL_DISTANCE;
    const int s = a / QVN_HRIR_AZIMUTH_STEP_DEG;
    // Step 23 (345 degrees) wraps to step 0, so 350 degrees mixes 345 and 0 with b = 1 - 5/15,
    // about 0.667, on the 345 side.
    const int s2 = s == QVN_HRIR_STEPS_PER_ROW - 1 ? 0 : s + 1;
    const float b = 1.0f - static_cast<float>(a % QVN_HRIR_AZIMUTH_STEP_DEG) / QVN_HRIR_AZIMUTH_STEP_DEG;
    const float cw = 1.0f - static_cast<float>(l) / QVN_HRIR_ELEVATION_STEP_DEG;
    // At elevation 90, l is 0 and cw is 1, so the upper row (past the grid) gets weight 0; at
    // distance 300, w is 0, so the next level (past the tables) gets weight 0.
    const int base = QVN_HRIR_ROWS_PER_LEVEL * level;
    const int next = QVN_HRIR_ROWS_PER_LEVEL;
    const int lo = QVN_HRIR_STEPS_PER_ROW * lower;
    const int up = QVN_HRIR_STEPS_PER_ROW * upper;
    return {{base + lo + s, base + next + lo + s, base + up + s, base + next + up + s, base + lo + s2,
             base + next + lo + s2, base + up + s2, base + next + up + s2},
            {b * cw * (1 - w), b * cw * w, b * (1 - cw) * (1 - w), b * (1 - cw) * w, (1 - b) * cw * (1 - w),
             (1 - b) * cw * w, (1 - b) * (1 - cw) * (1 - w), (1 - b) * (1 - cw) * w}};
}

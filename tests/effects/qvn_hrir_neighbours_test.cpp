#include "effects/qvn_hrir_neighbours.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "data/quorvane_tables.h"

namespace {

// ---- Choice of the eight neighbouring rows and their weights ----

struct direction_case {
    int azimuth;
    int elevation;
    int distance;
};

class hrir_neighbours : public ::testing::TestWithParam<direction_case> {};

// Row r of the tables: level r / 168, elevation -90 + 30 * ((r % 168) / 24),
// azimuth 15 * (r % 24). The weighted positions of the rows give back the
// direction (linear interpolation along each axis), every row with weight
// lies within one grid step of it, and the weights sum to one.
TEST_P(hrir_neighbours, bracket_the_direction_and_interpolate_it) {
    const direction_case c = GetParam();
    const qvn_hrir_neighbours near = qvn_hrir_neighbours_of(c.azimuth, c.elevation, c.distance);
    const int azimuth = (c.azimuth % 360 + 360) % 360;
    const int elevation = std::min(std::max(c.elevation, -90), 90);
    const int distance = std::min(std::max(c.distance, 0), 300);
    double sum = 0.0, mean_azimuth = 0.0, mean_elevation = 0.0, mean_distance = 0.0;
    for (int k = 0; k < 8; ++k) {
        const double w = near.weights[k];
        ASSERT_GE(w, 0.0) << k;
        sum += w;
        if (w == 0.0) continue;
        const int row = near.indices[k];
        ASSERT_GE(row, 0);
        ASSERT_LT(row, QVN_HRIR_ROWS);
        const int row_distance = 100 * (row / 168);
        const int row_elevation = -90 + 30 * ((row % 168) / 24);
        int row_azimuth = 15 * (row % 24);
        // The step after 345 degrees is 0: unwrap it next to the direction.
        if (row_azimuth + 180 < azimuth) row_azimuth += 360;
        EXPECT_LT(std::abs(row_distance - distance), 100) << k;
        EXPECT_LT(std::abs(row_elevation - elevation), 30) << k;
        EXPECT_LT(std::abs(row_azimuth - azimuth), 15) << k;
        mean_distance += w * row_distance;
        mean_elevation += w * row_elevation;
        mean_azimuth += w * row_azimuth;
    }
    EXPECT_NEAR(sum, 1.0, 1e-6);
    EXPECT_NEAR(mean_distance, distance, 1e-3);
    EXPECT_NEAR(mean_elevation, elevation, 1e-3);
    EXPECT_NEAR(mean_azimuth, azimuth, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(
    directions, hrir_neighbours,
    ::testing::Values(direction_case{0, 0, 0},        // on a grid point
                      direction_case{7, 0, 100},      // between azimuth steps
                      direction_case{352, 0, 0},      // between 345 and 0: wraps
                      direction_case{359, 14, 250},   // wraps, between rows and levels
                      direction_case{-1, 0, 0},       // negative azimuth folds to 359
                      direction_case{720 + 30, -45, 50},
                      direction_case{90, 90, 300},    // top row and last level: edge rows get 0
                      direction_case{180, -90, 0},    // bottom row
                      direction_case{200, 120, 999},  // out of range: clamped
                      direction_case{45, -100, -20}));

}  // namespace

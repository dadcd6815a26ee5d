#include "effects/quorvane_hermite_spline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// The equaliser's knot layout: uneven spacing, dense at the start.
const std::vector<double> knots = {3, 4, 5, 6, 8, 10, 13, 17, 21, 27, 34, 43, 54, 69, 86, 108};

}  // namespace

TEST(quorvane_hermite_spline, reproduces_a_straight_line_everywhere) {
    std::vector<double> y;
    for (double x : knots) y.push_back(0.75 * x - 4.0);
    quorvane_hermite_spline s(50);
    s.fit(knots.data(), y.data(), static_cast<int>(knots.size()));
    // Inside, between knots, and extrapolated on both sides.
    for (double x : {-5.0, 0.0, 2.5, 3.0, 4.5, 7.0, 30.0, 107.9, 108.0, 150.0}) {
        EXPECT_NEAR(s.evaluate(x), 0.75 * x - 4.0, 1e-9) << x;
    }
}

TEST(quorvane_hermite_spline, passes_through_the_knots_with_a_continuous_slope) {
    std::vector<double> y;
    for (double x : knots) y.push_back(std::sin(x / 9.0) * 10.0 - 0.02 * x * x);
    quorvane_hermite_spline s(50);
    s.fit(knots.data(), y.data(), static_cast<int>(knots.size()));
    const double h = 1e-6;
    for (size_t i = 0; i < knots.size(); ++i) {
        EXPECT_NEAR(s.evaluate(knots[i]), y[i], 1e-9) << "knot " << i;
        const double left = (s.evaluate(knots[i]) - s.evaluate(knots[i] - h)) / h;
        const double right = (s.evaluate(knots[i] + h) - s.evaluate(knots[i])) / h;
        EXPECT_NEAR(left, right, 1e-4) << "knot " << i;
        EXPECT_NEAR(right, s.knot_slope(static_cast<int>(i)), 1e-4) << "knot " << i;
    }
}

TEST(quorvane_hermite_spline, is_exact_for_a_parabola_away_from_the_ends) {
    // Three-point slopes are exact for quadratics; only the two end intervals
    // feel the zero-curvature ends.
    std::vector<double> y;
    for (double x : knots) y.push_back(0.1 * x * x - 3.0 * x + 2.0);
    quorvane_hermite_spline s(50);
    s.fit(knots.data(), y.data(), static_cast<int>(knots.size()));
    for (double x = knots[1]; x <= knots[knots.size() - 2]; x += 0.37) {
        EXPECT_NEAR(s.evaluate(x), 0.1 * x * x - 3.0 * x + 2.0, 1e-9) << x;
    }
    // The first interval bends less than the parabola: it is not exact there.
    EXPECT_GT(std::fabs(s.evaluate(3.5) - (0.1 * 3.5 * 3.5 - 3.0 * 3.5 + 2.0)), 1e-6);
}

TEST(quorvane_hermite_spline, few_knots_give_simple_curves) {
    const double x[3] = {1.0, 2.0, 4.0};
    const double y[3] = {5.0, 7.0, 0.0};
    quorvane_hermite_spline s(3);
    s.fit(x, y, 0);
    EXPECT_EQ(s.evaluate(1.5), 0.0);
    s.fit(x, y, 1);
    EXPECT_EQ(s.evaluate(-3.0), 5.0);
    EXPECT_EQ(s.evaluate(9.0), 5.0);
    s.fit(x, y, 2);
    EXPECT_NEAR(s.evaluate(3.0), 9.0, 1e-12);
    // More knots than the capacity: the extra ones are ignored.
    s.fit(x, y, 7);
    EXPECT_NEAR(s.evaluate(4.0), 0.0, 1e-12);
}

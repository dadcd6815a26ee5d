// quorvane_hermite_spline: a C1 cubic Hermite curve through knots with
// strictly increasing positions, in double precision.
//
// Slopes: three-point finite differences at interior knots (exact for
// quadratics) and a zero second derivative at both end knots. Between knots
// the curve is the cubic with the knots' values and slopes; beyond the end
// knots it continues along the end slopes (the curvature there is zero).
//
// The coefficient arrays are sized at construction, so fit() and evaluate()
// allocate nothing and may run on the audio thread. One object is used by one
// thread at a time.
#ifndef QUORVANE_HERMITE_SPLINE_H
#define QUORVANE_HERMITE_SPLINE_H

#include <cstddef>
#include <vector>

class quorvane_hermite_spline {
public:
    // max_knots: the most knots fit() will be given (at least 1). Allocates.
    explicit quorvane_hermite_spline(int max_knots);

    // Fits the curve through (x[i], y[i]), i < n. x must be strictly
    // increasing; n is clamped to 0 .. max_knots. One knot gives a constant,
    // two a straight line; no knots give the zero curve.
    void fit(const double* x, const double* y, int n) noexcept;

    // Value of the fitted curve at position x (any x).
    double evaluate(double x) const noexcept;

    // Slope of the fitted curve at knot i (0 .. knot count - 1).
    double knot_slope(int i) const noexcept { return b[static_cast<std::size_t>(i)]; }

private:
    int count = 0;
    std::vector<double> xs, ys;  // knot positions and values
    std::vector<double> b;       // slope at each knot
    std::vector<double> c, d;    // quadratic and cubic coefficient per interval
};

#endif  // QUORVANE_HERMITE_SPLINE_H

#include "effects/quorvane_hermite_spline.h"

#include <algorithm>

quorvane_hermite_spline::quorvane_hermite_spline(int max_knots) {
    const size_t n = static_cast<size_t>(std::max(max_knots, 1));
    xs.assign(n, 0.0);
    ys.assign(n, 0.0);
    b.assign(n, 0.0);
    c.assign(n, 0.0);
    d.assign(n, 0.0);
}

void quorvane_hermite_spline::fit(const double* x, const double* y, int n) noexcept {
    count = std::clamp(n, 0, static_cast<int>(xs.size()));
    std::fill(b.begin(), b.end(), 0.0);
    std::fill(c.begin(), c.end(), 0.0);
    std::fill(d.begin(), d.end(), 0.0);
    for (int i = 0; i < count; ++i) {
        xs[i] = x[i];
        ys[i] = y[i];
    }
    if (count < 2) return;
    const int last = count - 1;
    if (count == 2) {
        b[0] = b[1] = (ys[1] - ys[0]) / (xs[1] - xs[0]);
        return;
    }
    // Interior slopes: derivative of the parabola through three neighbours.
    for (int i = 1; i < last; ++i) {
        const double h = xs[i + 1] - xs[i];
        const double hl = xs[i] - xs[i - 1];
        b[i] = -h / (hl * (hl + h)) * ys[i - 1] + (h - hl) / (hl * h) * ys[i] +
               hl / (h * (hl + h)) * ys[i + 1];
    }
    // End slopes that make the second derivative vanish at the end knots.
    const double h0 = xs[1] - xs[0];
    b[0] = 0.5 * (3.0 * (ys[1] - ys[0]) / h0 - b[1]);
    const double hn = xs[last] - xs[last - 1];
    b[last] = 0.5 * (3.0 * (ys[last] - ys[last - 1]) / hn - b[last - 1]);
    // Each interval's cubic matches value and slope at both of its knots.
    for (int i = 0; i < last; ++i) {
        const double h = xs[i + 1] - xs[i];
        c[i] = (3.0 * (ys[i + 1] - ys[i]) / h - (2.0 * b[i] + b[i + 1])) / h;
        d[i] = ((b[i + 1] - b[i]) / (3.0 * h) - (2.0 / 3.0) * c[i]) / h;
    }
}

double quorvane_hermite_spline::evaluate(double x) const noexcept {
    if (count == 0) return 0.0;
    if (count == 1) return ys[0];
    // Last knot at or left of x; the first knot when x lies left of all.
    const auto first = xs.begin();
    const int idx = std::max(
        static_cast<int>(std::upper_bound(first, first + count, x) - first) - 1, 0);
    const double h = x - xs[idx];
    if (x < xs[0]) return (c[0] * h + b[0]) * h + ys[0];
    if (idx == count - 1) return (c[idx] * h + b[idx]) * h + ys[idx];
    return ((d[idx] * h + c[idx]) * h + b[idx]) * h + ys[idx];
}

#include "effects/quorvane_filter.h"

#include <cmath>
#include <cstring>
#include <new>

#include "engine/quorvane_exception.h"
#include "engine/quorvane_vector_math.h"

namespace {

constexpr int DEFAULT_COEFFICIENTS = 3;  // a biquad's polynomials
// Outputs below this magnitude are flushed to zero: far under any audible
// level (-600 dBFS), well above the subnormal range (1.2e-38).
constexpr float FLUSH_BELOW = 1e-30f;

}  // namespace

quorvane_filter::quorvane_filter() {
    allocate(DEFAULT_COEFFICIENTS);
    reset();
}

quorvane_filter::quorvane_filter(int n, const float* a, const float* b) {
    if (n < 1 || !a || !b)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_INVALID_VALUE,
                                 "IIR filter: %d coefficients%s; need at least 1 and both arrays", n,
                                 (!a || !b) ? " with a missing array" : "");
    allocate(n);
    set_coefficients(n, a, b);
    reset();
}

void quorvane_filter::allocate(int n) {
    number_coefficients = n;
    x_history = make_buffer(n + 1);
    y_history = make_buffer(n + 1);
    a_coefficients = make_buffer(n);
    b_coefficients = make_buffer(n);
}

bool quorvane_filter::set_coefficients(int n, const float* a, const float* b) noexcept {
    if (n < 1 || n > number_coefficients || !a || !b) return false;
    qvn_copy(a, a_coefficients.get(), n);
    qvn_copy(b, b_coefficients.get(), n);
    // A shorter design is a lower-order polynomial: its missing terms are 0,
    // not whatever the previous design left there.
    qvn_zero(a_coefficients.get() + n, number_coefficients - n);
    qvn_zero(b_coefficients.get() + n, number_coefficients - n);
    return true;
}

void quorvane_filter::reset() noexcept {
    qvn_zero(x_history.get(), number_coefficients + 1);
    qvn_zero(y_history.get(), number_coefficients + 1);
}

void quorvane_filter::process(const float* in, float* out, int count) noexcept {
    const int n = number_coefficients;
    const float* a = a_coefficients.get();
    const float* b = b_coefficients.get();
    for (int i = 0; i < count; ++i) {
        const float x = in[i];
        float y = b[0] * x;
        for (int j = 1; j < n; ++j) y += b[j] * x_history[j] - a[j] * y_history[j];
        if (!std::isfinite(y)) {
            // Keep a NaN or infinity out of the feedback, or every later
            // output would repeat it.
            reset();
            out[i] = y;
            continue;
        }
        if (std::fabs(y) < FLUSH_BELOW) y = 0.0f;
        if (n > 1) {
            std::memmove(x_history.get() + 2, x_history.get() + 1, sizeof(float) * static_cast<size_t>(n - 1));
            std::memmove(y_history.get() + 2, y_history.get() + 1, sizeof(float) * static_cast<size_t>(n - 1));
        }
        x_history[1] = x;
        y_history[1] = y;
        out[i] = y;
    }
}

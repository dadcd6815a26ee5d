/*
 * Turns a filter type, gain, frequency, sample rate and Q into normalised second-order
 * coefficients and loads them into the inherited quorvane_filter. design() builds the cookbook
 * polynomials in double precision, divides them by a0 and refuses any result that is not finite.
 * edit_BiQuad hands a good design to set_coefficients. The constructor and the edit_ methods all
 * go through edit_BiQuad. The edit_ methods store a parameter only after its redesign succeeds, so
 * a refused value leaves both the field and the coefficients as they were.
 */
#include "effects/quorvane_biquad.h"

#include <cmath>

#include "engine/quorvane_exception.h"

namespace {

// Normalised second-order design: a = {1, a1, a2}, b = {b0, b1, b2}.
struct biquad_design {
    float a[3];
    float b[3];
};

// Audio-cookbook formulas, computed in double and rounded once at the end.
// Returns false for an unknown type or a design that is not finite.
bool design(int type, float dbGain, float freq, float sample_rate, float Q, biquad_design* out) {
    // A is the amplitude square root of the gain: dbGain 6 gives A = 10^0.15, about 1.413. It
    // shapes only the peaking and shelf cases.
    const double A = std::pow(10.0, static_cast<double>(dbGain) / 40.0);
    // Normalised angular frequency: 1000 Hz at 48000 Hz gives w = 2π/48, about 0.1309 rad. A
    // sample rate of 0 makes it non-finite, which the check below refuses.
    const double w = 2.0 * M_PI * static_cast<double>(freq) / static_cast<double>(sample_rate);
    const double s = std::sin(w);
    const double c = std::cos(w);
    // Q = 0 makes alpha infinite, so the design fails the finiteness check instead of loading
    // infinite coefficients.
    const double alpha = s / (2.0 * static_cast<double>(Q));
    const double shelf = std::sqrt(2.0 * A) * s;  // 2 sqrt(A) alpha at shelf slope 1
    double b0, b1, b2, a0, a1, a2;
    switch (type) {
        case quorvane_biquad::LOW_PASS:
            b0 = (1.0 - c) / 2.0, b1 = 1.0 - c, b2 = (1.0 - c) / 2.0;
            a0 = 1.0 + alpha, a1 = -2.0 * c, a2 = 1.0 - alpha;
            break;
        case quorvane_biquad::HIGH_PASS:
            b0 = (1.0 + c) / 2.0, b1 = -(1.0 + c), b2 = (1.0 + c) / 2.0;
            a0 = 1.0 + alpha, a1 = -2.0 * c, a2 = 1.0 - alpha;
            break;
        case quorvane_biquad::BAND_PASS:
            b0 = alpha, b1 = 0.0, b2 = -alpha;
            a0 = 1.0 + alpha, a1 = -2.0 * c, a2 = 1.0 - alpha;
            break;
        case quorvane_biquad::NOTCH:
            b0 = 1.0, b1 = -2.0 * c, b2 = 1.0;
            a0 = 1.0 + alpha, a1 = -2.0 * c, a2 = 1.0 - alpha;
            break;
        case quorvane_biquad::PEAKING:
            b0 = 1.0 + alpha * A, b1 = -2.0 * c, b2 = 1.0 - alpha * A;
            a0 = 1.0 + alpha / A, a1 = -2.0 * c, a2 = 1.0 - alpha / A;
            break;
        case quorvane_biquad::LOW_SHELF:
            b0 = A * ((A + 1.0) - (A - 1.0) * c + shelf);
            b1 = 2.0 * A * ((A - 1.0) - (A + 1.0) * c);
            b2 = A * ((A + 1.0) - (A - 1.0) * c - shelf);
            a0 = (A + 1.0) + (A - 1.0) * c + shelf;
            a1 = -2.0 * ((A - 1.0) + (A + 1.0) * c);
            a2 = (A + 1.0) + (A - 1.0) * c - shelf;
            break;
        case quorvane_biquad::HIGH_SHELF:
            b0 = A * ((A + 1.0) + (A - 1.0) * c + shelf);
            b1 = -2.0 * A * ((A - 1.0) + (A + 1.0) * c);
            b2 = A * ((A + 1.0) + (A - 1.0) * c - shelf);
            a0 = (A + 1.0) - (A - 1.0) * c + shelf;
            a1 = 2.0 * ((A - 1.0) - (A + 1.0) * c);
            a2 = (A + 1.0) - (A - 1.0) * c - shelf;
            break;
        default:
            return false;
    }
    // Dividing by a0 makes a[0] exactly 1, which quorvane_filter assumes whatever is stored. Each
    // coefficient is rounded to float only here.
    const float a[3] = {1.0f, static_cast<float>(a1 / a0), static_cast<float>(a2 / a0)};
    const float b[3] = {static_cast<float>(b0 / a0), static_cast<float>(b1 / a0),
                        static_cast<float>(b2 / a0)};
    // The check runs after rounding, so a double that overflows float is refused too. out is
    // written only after every coefficient passes, so a failure leaves the caller's design
    // untouched.
    for (int k = 0; k < 3; ++k)
        if (!std::isfinite(a[k]) || !std::isfinite(b[k])) return false;
    for (int k = 0; k < 3; ++k) {
        out->a[k] = a[k];
        out->b[k] = b[k];
    }
    return true;
}

}  // namespace

quorvane_biquad::quorvane_biquad(int type_, float dbGain_, float freq_, float sample_rate_, float Q_)
    : quorvane_filter(), type(type_), dbGain(dbGain_), freq(freq_), sample_rate(sample_rate_), Q(Q_) {
    // The base default constructor allocated three zero coefficients; this call loads the first
    // real design or throws.
    if (!edit_BiQuad(type, dbGain, freq, sample_rate, Q))
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_INVALID_VALUE,
                                 "Biquad: no design for type %d, %g dB, %g Hz at %g Hz, Q %g", type,
                                 static_cast<double>(dbGain), static_cast<double>(freq),
                                 static_cast<double>(sample_rate), static_cast<double>(Q));
    reset();
}

quorvane_biquad::~quorvane_biquad() = default;

bool quorvane_biquad::edit_BiQuad(int type_, float dbGain_, float freq_, float sample_rate_,
                                  float Q_) noexcept {
    biquad_design d;
    if (!design(type_, dbGain_, freq_, sample_rate_, Q_, &d)) return false;
    // Three coefficients per polynomial match the count the base default constructor allocated, so
    // set_coefficients accepts them.
    return set_coefficients(3, d.a, d.b);
}

bool quorvane_biquad::edit_type(int new_type) noexcept {
    // Redesign before storing: if new_type has no design, type keeps its old value and still
    // matches the loaded coefficients.
    if (!edit_BiQuad(new_type, dbGain, freq, sample_rate, Q)) return false;
    type = new_type;
    return true;
}

bool quorvane_biquad::edit_dbGain(float new_dbGain) noexcept {
    if (!edit_BiQuad(type, new_dbGain, freq, sample_rate, Q)) return false;
    dbGain = new_dbGain;
    return true;
}

bool quorvane_biquad::edit_freq(float new_freq) noexcept {
    if (!edit_BiQuad(type, dbGain, new_freq, sample_rate, Q)) return false;
    freq = new_freq;
    return true;
}

bool quorvane_biquad::edit_Q(float new_Q) noexcept {
    if (!edit_BiQuad(type, dbGain, freq, sample_rate, new_Q)) return false;
    Q = new_Q;
    return true;
}

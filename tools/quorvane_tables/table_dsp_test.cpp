// The generator's signal helpers against plain references and signals whose
// answer is known.
#include "table_dsp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

namespace qvt {
namespace {

// Reference transform by the direct O(n²) sum; only the first n samples of x are used, so a
// shorter x acts as zero-padded and a longer one is cut, as real_spectrum promises.
std::vector<cplx> plain_dft(const std::vector<double>& x, int n) {
    std::vector<cplx> s(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k)
        for (int i = 0; i < n && i < static_cast<int>(x.size()); ++i)
            s[static_cast<size_t>(k)] += x[static_cast<size_t>(i)] * std::polar(1.0, -2.0 * PI * k * i / n);
    return s;
}

// A band-limited pulse centred at `centre`: a Hann-windowed sinc, half the
// Nyquist band wide, so that fractional shifts of it are exact up to the window.
std::vector<double> pulse(double centre, int length) {
    std::vector<double> x(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i) {
        const double t = i - centre;
        // A sinc of half the Nyquist band, with its limit 1 taken at t = 0 to avoid 0/0.
        const double sinc = std::fabs(t) < 1e-12 ? 1.0 : std::sin(0.5 * PI * t) / (0.5 * PI * t);
        // Hann window of half-width 32 samples: zero from |t| = 32 on, so pulse(100, 256) is
        // non-zero only between taps 68 and 132 and never wraps in a 256-point circular shift.
        const double w = std::fabs(t) < 32.0 ? 0.5 * (1.0 + std::cos(PI * t / 32.0)) : 0.0;
        x[static_cast<size_t>(i)] = sinc * w;
    }
    return x;
}

TEST(TableDsp, RealTransformsMatchAPlainDftAndInvertEachOther) {
    noise_source noise(7);
    for (int length : {40, 64, 90}) {  // shorter than, equal to and longer than the transform
        std::vector<double> x(static_cast<size_t>(length));
        for (double& v : x) v = noise.gaussian();
        const std::vector<cplx> fast = real_spectrum(x, 64), plain = plain_dft(x, 64);
        for (int k = 0; k < 64; ++k)
            EXPECT_LT(std::abs(fast[static_cast<size_t>(k)] - plain[static_cast<size_t>(k)]), 1e-9) << length << " bin " << k;
        // For length 90 the spectrum saw only samples 0..63, so the inverse must give those and
        // nothing of 64..89; for length 40 it must give zeros from 40 on.
        const std::vector<double> back = real_inverse(fast);
        for (int i = 0; i < 64; ++i)
            EXPECT_NEAR(back[static_cast<size_t>(i)], i < length ? x[static_cast<size_t>(i)] : 0.0, 1e-12) << length;
    }
}

TEST(TableDsp, FractionalShiftMovesABandLimitedPulse) {
    const std::vector<double> x = pulse(100.0, 256);
    // An integer, a quarter-sample and a negative half-sample shift; at -7.5 the pulse moves to
    // 92.5, still far from both ends.
    for (double shift : {5.0, 3.25, -7.5}) {
        const std::vector<double> moved = fractional_shift(x, shift, 256);
        const std::vector<double> expected = pulse(100.0 + shift, 256);
        ASSERT_EQ(moved.size(), 256u);
        for (int i = 0; i < 256; ++i)
            EXPECT_NEAR(moved[static_cast<size_t>(i)], expected[static_cast<size_t>(i)], 0.02) << shift << " tap " << i;
    }
}

TEST(TableDsp, OnsetFollowsTheDelayOfAResponse) {
    // The threshold crossing lies a few samples before the centre at 60.
    const double reference = onset_of(pulse(60.0, 512), 0.2);
    EXPECT_GT(reference, 55.0);
    EXPECT_LT(reference, 60.0);
    // Only the difference from the reference is tested, so any fixed offset between the crossing
    // and the centre cancels out.
    for (double delay : {0.5, 7.25, 31.0})
        EXPECT_NEAR(onset_of(pulse(60.0 + delay, 512), 0.2) - reference, delay, 0.05) << delay;
}

TEST(TableDsp, MinimumPhaseKeepsTheMagnitudeAndFrontLoadsTheEnergy) {
    constexpr int n = 512;
    // A linear-phase response (the pulse) has its energy in the middle; its
    // minimum-phase counterpart keeps the magnitude and starts at once.
    const std::vector<cplx> s = real_spectrum(pulse(128.0, n), n);
    std::vector<double> magnitude(n);
    // The pulse's spectrum is near zero above half of Nyquist; adding 1e-3 keeps every magnitude
    // positive so the logarithm of the cepstrum stays finite.
    for (int k = 0; k < n; ++k) magnitude[static_cast<size_t>(k)] = std::abs(s[static_cast<size_t>(k)]) + 1e-3;
    const std::vector<cplx> m = minimum_phase(magnitude);
    // The minimum-phase spectrum keeps every bin's magnitude, not just its overall energy.
    for (int k = 0; k < n; ++k) EXPECT_NEAR(std::abs(m[static_cast<size_t>(k)]), magnitude[static_cast<size_t>(k)], 1e-9);
    const std::vector<double> h = real_inverse(m);
    double front = 0.0, all = 0.0;
    for (int i = 0; i < n; ++i) {
        all += h[static_cast<size_t>(i)] * h[static_cast<size_t>(i)];
        if (i < 32) front += h[static_cast<size_t>(i)] * h[static_cast<size_t>(i)];
    }
    // The linear-phase pulse at 128 is zero below tap 96, so it has no energy in taps 0..31, while
    // the minimum-phase version must have at least 95 % there.
    EXPECT_GT(front / all, 0.95);
}

TEST(TableDsp, NoiseIsRepeatableAndStandardNormal) {
    // Same seed must give the same values bit for bit; a different seed must differ at least once.
    noise_source a(42), b(42), c(43);
    double sum = 0.0, squares = 0.0;
    bool differs = false;
    constexpr int n = 100000;
    for (int i = 0; i < n; ++i) {
        const double v = a.gaussian();
        ASSERT_EQ(v, b.gaussian());
        differs = differs || v != c.gaussian();
        sum += v;
        squares += v * v;
    }
    EXPECT_TRUE(differs);
    // Over 100000 draws the standard error of the mean is about 0.003 and that of the mean square
    // about 0.0045, so 0.02 is several standard errors wide.
    EXPECT_NEAR(sum / n, 0.0, 0.02);
    EXPECT_NEAR(squares / n, 1.0, 0.02);
}

}  // namespace
}  // namespace qvt

/*
 * Checks quorvane_FFT against a direct double-precision DFT, against its own inverse and, for real
 * input, against the complex transform. The forward transforms are unscaled and the inverses
 * divide by N. IFFT adds onto its destination while IFFT_no_save overwrites it, and both touch
 * only the first n outputs. An input shorter than the size keeps the tail of the previous longer
 * input until flush(). Sizes that are not powers of two are refused with QVN_ERROR_DATA_LENGTH.
 */
#include "engine/quorvane_FFT.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "engine/quorvane_exception.h"
#include "engine/quorvane_vector_math.h"
#include "tests/support/signals.h"

namespace {

constexpr float kSentinel = -77.0f;

// Direct O(N^2) transform in double, the independent reference.
std::vector<Ipp32fc> naive_dft(const std::vector<Ipp32fc>& x) {
    const int n = static_cast<int>(x.size());
    std::vector<Ipp32fc> X(n);
    for (int k = 0; k < n; ++k) {
        double re = 0.0, im = 0.0;
        for (int i = 0; i < n; ++i) {
            // The kernel is exp(-2πi·i·k/n), and the two sums below are the real and imaginary
            // parts of x[i] times it.
            const double phi = -2.0 * M_PI * double(i) * k / n;
            re += x[i].re * std::cos(phi) - x[i].im * std::sin(phi);
            im += x[i].re * std::sin(phi) + x[i].im * std::cos(phi);
        }
        X[k] = {float(re), float(im)};
    }
    return X;
}

TEST(QuorvaneFFT, ImpulseGivesFlatSpectrumAndInverseScalesByOneOverN) {
    quorvane_FFT fft(8, false);
    const float impulse[4] = {1.0f, 0.0f, 0.0f, 0.0f};
    std::vector<Ipp32fc> X(8, Ipp32fc{kSentinel, kSentinel});
    // A fresh object pads the four samples with zeros to eight, so every bin of the unscaled
    // transform is 1 + 0i.
    fft.FFT(impulse, 4, X.data(), 8);
    for (const Ipp32fc& v : X) {
        EXPECT_NEAR(v.re, 1.0f, 1e-7f);
        EXPECT_NEAR(v.im, 0.0f, 1e-7f);
    }
    std::vector<float> y(8, kSentinel);
    // Eight bins of 1 sum to 8, and dividing by N = 8 gives the 1 at index 0.
    fft.IFFT_no_save(X.data(), y.data(), 8);
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(y[i], i == 0 ? 1.0f : 0.0f, 1e-7f) << i;
}

TEST(QuorvaneFFT, ComplexForwardMatchesDirectTransform) {
    constexpr int n = 64;
    const std::vector<float> re = qvn_test::uniform_noise(n, 1), im = qvn_test::uniform_noise(n, 2);
    std::vector<Ipp32fc> x(n);
    for (int i = 0; i < n; ++i) x[i] = {re[i], im[i]};
    const std::vector<Ipp32fc> expected = naive_dft(x);
    quorvane_FFT fft(n, false);
    std::vector<Ipp32fc> X(n);
    fft.FFT(x.data(), n, X.data(), n);
    for (int k = 0; k < n; ++k) {
        EXPECT_NEAR(X[k].re, expected[k].re, 1e-4f) << k;
        EXPECT_NEAR(X[k].im, expected[k].im, 1e-4f) << k;
    }
}

TEST(QuorvaneFFT, RoundTripIsExactToSinglePrecisionUpTo2048) {
    // Twelve sizes, from 1 to 2048 in doublings, with seeds tied to n so each size sees different
    // noise.
    for (int n = 1; n <= 2048; n *= 2) {
        SCOPED_TRACE(n);
        quorvane_FFT fft(n, false);
        const std::vector<float> re = qvn_test::uniform_noise(n, n), im = qvn_test::uniform_noise(n, n + 1);
        // y starts at zero because IFFT adds its result onto what is already there.
        std::vector<Ipp32fc> x(n), X(n), y(n, Ipp32fc{0.0f, 0.0f});
        for (int i = 0; i < n; ++i) x[i] = {re[i], im[i]};
        fft.FFT(x.data(), n, X.data(), n);
        fft.IFFT(X.data(), y.data(), n);
        float worst = 0.0f;
        for (int i = 0; i < n; ++i) {
            worst = std::max({worst, std::fabs(y[i].re - x[i].re), std::fabs(y[i].im - x[i].im)});
        }
        EXPECT_LT(worst, 1e-6f);

        std::vector<float> real_back(n, kSentinel);
        // The real-input overload on the same object, whose inverse must give back the real
        // samples.
        fft.FFT(re.data(), n, X.data(), n);
        fft.IFFT_no_save(X.data(), real_back.data(), n);
        worst = 0.0f;
        for (int i = 0; i < n; ++i) worst = std::max(worst, std::fabs(real_back[i] - re[i]));
        EXPECT_LT(worst, 1e-6f);
    }
}

TEST(QuorvaneFFT, RealTransformEqualsComplexTransformIncludingMirroredHalf) {
    for (int n : {2, 32, 512, 2048}) {
        SCOPED_TRACE(n);
        const std::vector<float> x = qvn_test::uniform_noise(n, 3 * n);
        std::vector<Ipp32fc> as_complex(n);
        for (int i = 0; i < n; ++i) as_complex[i] = {x[i], 0.0f};

        quorvane_FFT complex_fft(n, false), real_fft(n, true);
        std::vector<Ipp32fc> reference(n), X(n, Ipp32fc{kSentinel, kSentinel});
        complex_fft.FFT(as_complex.data(), n, reference.data(), n);
        // X starts as the sentinel, so all n bins, including the upper half a real transform
        // mirrors, must be written to match.
        real_fft.RFFT(x.data(), n, X.data(), n);

        float peak = 0.0f;
        for (const Ipp32fc& v : reference) peak = std::max(peak, std::hypot(v.re, v.im));
        for (int k = 0; k < n; ++k) {
            // The tolerance scales with the largest bin magnitude, which sets the level of
            // rounding error.
            EXPECT_NEAR(X[k].re, reference[k].re, 1e-6f * peak) << k;
            EXPECT_NEAR(X[k].im, reference[k].im, 1e-6f * peak) << k;
        }
    }
}

TEST(QuorvaneFFT, IfftAddsOntoDestinationWhileNoSaveWrites) {
    quorvane_FFT fft(16, false);
    const std::vector<float> x = qvn_test::uniform_noise(16, 11);
    std::vector<Ipp32fc> X(16);
    fft.FFT(x.data(), 16, X.data(), 16);

    std::vector<float> added(16, kSentinel), written(16, kSentinel);
    // Two accumulating inverses over 10 of the 16 outputs leave kSentinel + 2x in the first 10 and
    // the sentinel beyond them.
    fft.IFFT(X.data(), added.data(), 10);
    fft.IFFT(X.data(), added.data(), 10);
    fft.IFFT_no_save(X.data(), written.data(), 10);
    for (int i = 0; i < 16; ++i) {
        if (i < 10) {
            // This bound is looser because the sum carries rounding at the sentinel's magnitude of
            // 77.
            EXPECT_NEAR(added[i], kSentinel + 2.0f * x[i], 1e-5f) << i;
            EXPECT_NEAR(written[i], x[i], 1e-6f) << i;
        } else {  // beyond n nothing is touched
            EXPECT_EQ(added[i], kSentinel) << i;
            EXPECT_EQ(written[i], kSentinel) << i;
        }
    }

    std::vector<Ipp32fc> y(16, Ipp32fc{1.0f, 2.0f});
    fft.IFFT(X.data(), y.data(), 16);
    for (int i = 0; i < 16; ++i) {
        // The input was real, so the inverse's imaginary part is near zero and the 2 stays.
        EXPECT_NEAR(y[i].re, 1.0f + x[i], 1e-6f);
        EXPECT_NEAR(y[i].im, 2.0f, 1e-6f);
    }
}

// The padding buffer keeps the tail of a longer input until flush().
TEST(QuorvaneFFT, ShortInputReusesEarlierTailUntilFlush) {
    for (bool real : {false, true}) {
        SCOPED_TRACE(real);
        quorvane_FFT fft(8, real);
        const float ones[8] = {1, 1, 1, 1, 1, 1, 1, 1};
        const float impulse[4] = {1, 0, 0, 0};
        std::vector<Ipp32fc> X(8);
        std::vector<float> y(8);
        auto transform = [&](const float* x, int n) {
            if (real) fft.RFFT(x, n, X.data(), 8);
            else fft.FFT(x, n, X.data(), 8);
            fft.IFFT_no_save(X.data(), y.data(), 8);
        };
        transform(ones, 8);
        // The four new samples replace the first four padding slots, while the last four still
        // hold ones from the 8-sample call, giving 1 0 0 0 1 1 1 1.
        transform(impulse, 4);
        const float remembered[8] = {1, 0, 0, 0, 1, 1, 1, 1};
        for (int i = 0; i < 8; ++i) EXPECT_NEAR(y[i], remembered[i], 1e-6f) << i;

        // flush clears the remembered tail, so the same impulse now comes back alone.
        fft.flush();
        transform(impulse, 4);
        for (int i = 0; i < 8; ++i) EXPECT_NEAR(y[i], i == 0 ? 1.0f : 0.0f, 1e-6f) << i;
    }
}

// Arrays that are not 16-byte aligned (one complex value off a 64-byte
// boundary) and in-place calls must give what aligned, separate arrays give.
TEST(QuorvaneFFT, AnyAlignmentAndInPlaceGiveTheSameResult) {
    constexpr int n = 256;
    quorvane_FFT fft(n, false);
    const std::vector<float> re = qvn_test::uniform_noise(n, 5), im = qvn_test::uniform_noise(n, 6);
    // 3n + 2 values hold three n-length arrays: aligned_x at 0, aligned_X at n and odd_x at 2n +
    // 1, whose last value is index 3n.
    Ipp32fc* base = qvn_malloc_32fc(3 * n + 2);
    Ipp32fc* aligned_x = base;
    Ipp32fc* aligned_X = base + n;
    Ipp32fc* odd_x = base + 2 * n + 1;
    for (int i = 0; i < n; ++i) aligned_x[i] = odd_x[i] = {re[i], im[i]};

    fft.FFT(aligned_x, n, aligned_X, n);
    std::vector<Ipp32fc> expected(aligned_X, aligned_X + n);
    // Input and output are the same unaligned array, checked against the separate aligned run.
    fft.FFT(odd_x, n, odd_x, n);  // unaligned and in place
    for (int k = 0; k < n; ++k) {
        EXPECT_NEAR(odd_x[k].re, expected[k].re, 1e-5f) << k;
        EXPECT_NEAR(odd_x[k].im, expected[k].im, 1e-5f) << k;
    }

    std::vector<float> from_odd(n, kSentinel);
    fft.IFFT_no_save(odd_x, from_odd.data(), n);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(from_odd[i], re[i], 1e-6f) << i;

    quorvane_FFT real_fft(n, true);
    std::vector<float> padded(n + 1);
    // The real input starts one float past the vector's start, 4 bytes off that start's alignment.
    std::copy(re.begin(), re.end(), padded.begin() + 1);
    real_fft.RFFT(padded.data() + 1, n, odd_x, n);
    fft.FFT(re.data(), n, aligned_X, n);
    for (int k = 0; k < n; ++k) {
        EXPECT_NEAR(odd_x[k].re, aligned_X[k].re, 1e-5f) << k;
        EXPECT_NEAR(odd_x[k].im, aligned_X[k].im, 1e-5f) << k;
    }
    qvn_free(base);
}

TEST(QuorvaneFFT, SizesThatAreNotPowersOfTwoAreRefused) {
    // Zero, a negative, an odd size and two even sizes that are not powers of two.
    for (int size : {0, -8, 3, 480, 1000}) {
        SCOPED_TRACE(size);
        try {
            quorvane_FFT fft(size, false);
            // Reached only if the constructor returned instead of throwing.
            ADD_FAILURE() << "accepted";
        } catch (const quorvane_exception& e) {
            EXPECT_EQ(e.code, QVN_ERROR_DATA_LENGTH);
        }
    }
}

}  // namespace

/*
 * Tests the feature extractor of the deep-filtering network, which applies a Vorbis window to each
 * 480-sample frame and turns it into a 241-bin spectrum scaled by 1/N. From that spectrum it
 * derives 32 ERB band levels and 96 unit-normalised complex low bins, and keeps a three-frame
 * history of both. Reference values are computed here straight from the definitions in double
 * precision and compared with what process writes into sentinel-filled buffers. The tests also
 * cover the delayed spectrum output, running means smoothed with 0.995, recovery from non-finite
 * frames, refused sizes and allocation-free processing.
 */
#include "denoise/qvn_nn_dfn_feature_extractor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <vector>

#include "engine/quorvane_exception.h"
#include "tests/support/allocation_counter.h"

namespace {

constexpr int N = 480;
// N/2 + 1 bins of a real 480-point transform.
constexpr int BINS = 241;
constexpr int BANDS = 32;
constexpr int DF = 96;
constexpr int FRAMES = 3;
constexpr float SENTINEL = -12345.0f;

struct outputs {
    // erb holds FRAMES × BANDS levels, oldest frame first; df holds the real parts of all frames,
    // then the imaginary parts starting at FRAMES × DF.
    std::vector<float> erb = std::vector<float>(FRAMES * BANDS, SENTINEL);
    std::vector<float> df = std::vector<float>(2 * FRAMES * DF, SENTINEL);
    std::vector<Ipp32fc> spectrum = std::vector<Ipp32fc>(BINS, Ipp32fc{SENTINEL, SENTINEL});
    void run(qvn_nn_dfn_feature_extractor& fx, const std::vector<float>& frame) {
        fx.process(frame.data(), erb.data(), df.data(), spectrum.data());
    }
};

// Gives reproducible uniform noise in [-scale, scale) for a given seed.
std::vector<float> noise_frame(unsigned seed, float scale = 0.3f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<float> x(N);
    for (float& v : x) v = u(rng);
    return x;
}

// sin(π/2 · sin²(π(i + 0.5)/N)), the window the extractor must match.
double vorbis(int i) {
    const double s = std::sin(M_PI * (i + 0.5) / N);
    return std::sin(M_PI / 2 * s * s);
}

// Windowed DFT scaled by 1/N, straight from the definition.
std::vector<std::complex<double>> reference_spectrum(const std::vector<float>& frame) {
    std::vector<std::complex<double>> X(BINS);
    for (int k = 0; k < BINS; ++k) {
        std::complex<double> s = 0;
        for (int n = 0; n < N; ++n) s += frame[n] * vorbis(n) * std::polar(1.0, -2 * M_PI * k * n / N);
        X[k] = s / static_cast<double>(N);
    }
    return X;
}

TEST(DfnFeatureExtractor, BandWidthsCoverTheSpectrumOnTheErbScale) {
    qvn_nn_dfn_feature_extractor fx(N, 240, BANDS, DF, FRAMES);
    short widths[BANDS];
    fx.get_erb_widths(widths);
    // The first 20 bands are two bins wide, then the bands widen; the widths sum to 241.
    const short expected[BANDS] = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  2,  2,  2,  2,  2,
                                   2, 2, 2, 2, 6, 8, 9, 10, 12, 14, 16, 18, 21, 25, 28, 34};
    int sum = 0;
    for (int b = 0; b < BANDS; ++b) {
        EXPECT_EQ(widths[b], expected[b]) << "band " << b;
        sum += widths[b];
    }
    EXPECT_EQ(sum, BINS);
    EXPECT_NEAR(qvn_nn_dfn_feature_extractor::freq2erb(24000.0f), 43.195766f, 1e-4);
    EXPECT_NEAR(qvn_nn_dfn_feature_extractor::erb2freq(qvn_nn_dfn_feature_extractor::freq2erb(1000.0f)), 1000.0f, 0.01);
}

TEST(DfnFeatureExtractor, WindowAndSmoothingFactor) {
    qvn_nn_dfn_feature_extractor fx(N, 240, BANDS, DF, FRAMES);
    // get_norm_alpha(240, 1) gives the same factor the extractor uses.
    EXPECT_EQ(fx.alpha(), 0.995f);
    EXPECT_EQ(qvn_nn_dfn_feature_extractor::get_norm_alpha(240.0f, 1.0f), 0.995f);
    for (int i = 0; i < N; ++i) EXPECT_NEAR(fx.window()[i], vorbis(i), 2e-7) << i;
    // Power complementary at half overlap: what makes overlap-add exact.
    for (int i = 0; i < N / 2; ++i)
        EXPECT_NEAR(fx.window()[i] * fx.window()[i] + fx.window()[i + 240] * fx.window()[i + 240], 1.0, 1e-6);
    float lin[5];
    // Both ends are included: 5 points from -60 to -90 in steps of -7.5, so the middle one is -75.
    qvn_nn_dfn_feature_extractor::linspace(-60.0f, -90.0f, lin, 5);
    EXPECT_EQ(lin[0], -60.0f);
    EXPECT_EQ(lin[4], -90.0f);
    EXPECT_EQ(lin[2], -75.0f);
}

TEST(DfnFeatureExtractor, HandsOutTheExactSpectrumTwoCallsLate) {
    qvn_nn_dfn_feature_extractor fx(N, 240, BANDS, DF, FRAMES);
    outputs o;
    const std::vector<float> first = noise_frame(1), second = noise_frame(2), third = noise_frame(3);
    o.run(fx, first);
    // With a history of three, the first two calls hand out an all-zero spectrum.
    for (const Ipp32fc& v : o.spectrum) ASSERT_TRUE(v.re == 0.0f && v.im == 0.0f);
    o.run(fx, second);
    for (const Ipp32fc& v : o.spectrum) ASSERT_TRUE(v.re == 0.0f && v.im == 0.0f);
    o.run(fx, third);
    const auto X = reference_spectrum(first);
    for (int k = 0; k < BINS; ++k) {
        ASSERT_NEAR(o.spectrum[k].re, X[k].real(), 2e-7) << k;
        ASSERT_NEAR(o.spectrum[k].im, X[k].imag(), 2e-7) << k;
    }
    // The unit normalisation of the low bins does not reach the handed-out spectrum.
    o.run(fx, first);
    const auto Y = reference_spectrum(second);
    EXPECT_NEAR(o.spectrum[5].re, Y[5].real(), 2e-7);
}

TEST(DfnFeatureExtractor, ConstantFrameDcBinIsTheWindowSum) {
    qvn_nn_dfn_feature_extractor fx(N, 240, BANDS, DF, 1);  // a history of one hands out at once
    outputs o;
    const float v = 0.25f;
    o.run(fx, std::vector<float>(N, v));
    double window_sum = 0;
    for (int i = 0; i < N; ++i) window_sum += vorbis(i);
    // A constant input makes the DC bin v · Σwindow / N.
    EXPECT_NEAR(o.spectrum[0].re, v * window_sum / N, 1e-6);
    EXPECT_NEAR(o.spectrum[0].im, 0.0, 1e-7);
    // The rest is the window's own spectrum.
    const auto X = reference_spectrum(std::vector<float>(N, v));
    for (int k = 1; k < BINS; ++k) ASSERT_NEAR(o.spectrum[k].re, X[k].real(), 2e-7) << k;
}

TEST(DfnFeatureExtractor, SilenceGivesFloorLevelsAndZeroDeepFilterFeatures) {
    qvn_nn_dfn_feature_extractor fx(N, 240, BANDS, DF, FRAMES);
    std::vector<float> means(fx.erb_means(), fx.erb_means() + BANDS);
    std::vector<float> norms(fx.unit_norm_states(), fx.unit_norm_states() + DF);
    // Initial band means run linearly from -60 to -90 dB, and unit-norm states from 0.001 to
    // 0.0001.
    EXPECT_EQ(means[0], -60.0f);
    EXPECT_EQ(means[BANDS - 1], -90.0f);
    EXPECT_NEAR(norms[0], 0.001f, 1e-9);
    EXPECT_NEAR(norms[DF - 1], 0.0001f, 1e-9);
    outputs o;
    const std::vector<float> zeros(N, 0.0f);
    for (int call = 0; call < 3; ++call) {
        o.run(fx, zeros);
        for (int b = 0; b < BANDS; ++b) {
            // Silence gives a level of 10·log10(1e-16) = -160 dB. For band 0, the first call gives
            // a mean of -60·0.995 - 160·0.005 = -60.5 and a feature of (-160 + 60.5)/40 = -2.4875.
            const double mean = means[b] * 0.995 + -160.0 * 0.005;
            EXPECT_NEAR(fx.erb_means()[b], mean, 1e-3) << b;
            // Newest frame last.
            EXPECT_NEAR(o.erb[2 * BANDS + b], (-160.0 - mean) / 40.0, 1e-4) << b;
            means[b] = fx.erb_means()[b];
        }
        // With zero magnitude, each state only decays by 0.995 per call.
        for (int f = 0; f < DF; ++f) EXPECT_NEAR(fx.unit_norm_states()[f], norms[f] * std::pow(0.995, call + 1), 1e-9);
        for (float v : o.df) ASSERT_EQ(v, 0.0f);
    }
}

TEST(DfnFeatureExtractor, FeaturesKeepThreeFramesOldestFirst) {
    qvn_nn_dfn_feature_extractor fx(N, 240, BANDS, DF, FRAMES);
    outputs o;
    const std::vector<float> first = noise_frame(5);
    o.run(fx, first);
    // After one call the two older ERB slots still hold zeros.
    for (int i = 0; i < 2 * BANDS; ++i) ASSERT_EQ(o.erb[i], 0.0f) << i;
    for (int part = 0; part < 2; ++part)
        for (int i = 0; i < 2 * DF; ++i) ASSERT_EQ(o.df[part * FRAMES * DF + i], 0.0f) << part << " " << i;

    // The first frame's features, computed from the definition.
    const auto X = reference_spectrum(first);
    std::vector<float> init_means(BANDS);
    qvn_nn_dfn_feature_extractor::linspace(-60.0f, -90.0f, init_means.data(), BANDS);
    short widths[BANDS];
    fx.get_erb_widths(widths);
    int start = 0;
    std::vector<float> erb_first(o.erb.begin() + 2 * BANDS, o.erb.end());
    for (int b = 0; b < BANDS; ++b) {
        double power = 0;
        // Band power is the mean of |X|² over the band's bins.
        for (int k = start; k < start + widths[b]; ++k) power += std::norm(X[k]) / widths[b];
        start += widths[b];
        const double level = 10 * std::log10(power + 1e-16);
        const double mean = init_means[b] * 0.995 + level * 0.005;
        EXPECT_NEAR(erb_first[b], (level - mean) / 40, 1e-4) << b;
    }
    std::vector<float> norms(DF);
    qvn_nn_dfn_feature_extractor::linspace(0.001f, 0.0001f, norms.data(), DF);
    std::vector<float> re_first(DF), im_first(DF);
    for (int f = 0; f < DF; ++f) {
        // The state is updated to 0.995·norm + 0.005·|X|, and the feature is X divided by the
        // square root of that new state.
        const double a = std::sqrt(norms[f] * 0.995 + std::abs(X[f]) * 0.005);
        re_first[f] = o.df[2 * DF + f];
        im_first[f] = o.df[FRAMES * DF + 2 * DF + f];
        EXPECT_NEAR(re_first[f], X[f].real() / a, 1e-5 * (1 + std::fabs(X[f].real() / a))) << f;
        EXPECT_NEAR(im_first[f], X[f].imag() / a, 1e-5 * (1 + std::fabs(X[f].imag() / a))) << f;
    }

    // Two calls on, the first frame is the oldest slot.
    o.run(fx, noise_frame(6));
    o.run(fx, noise_frame(7));
    // After two more calls, the first frame's features sit unchanged in the oldest slot.
    for (int b = 0; b < BANDS; ++b) EXPECT_EQ(o.erb[b], erb_first[b]);
    for (int f = 0; f < DF; ++f) {
        EXPECT_EQ(o.df[f], re_first[f]);
        EXPECT_EQ(o.df[FRAMES * DF + f], im_first[f]);
    }
}

TEST(DfnFeatureExtractor, RecoversFromANonFiniteFrame) {
    qvn_nn_dfn_feature_extractor fx(N, 240, BANDS, DF, FRAMES);
    qvn_nn_dfn_feature_extractor clean(N, 240, BANDS, DF, FRAMES);
    outputs o, c;
    // One NaN frame and one infinite frame come before the clean frames.
    o.run(fx, std::vector<float>(N, std::numeric_limits<float>::quiet_NaN()));
    o.run(fx, std::vector<float>(N, std::numeric_limits<float>::infinity()));
    for (int call = 0; call < FRAMES; ++call) {
        o.run(fx, noise_frame(10 + call));
        c.run(clean, noise_frame(10 + call));
    }
    // The running means were left alone, so the extractor continues as one
    // that never saw the bad frames (apart from its spectrum history).
    for (int i = 0; i < FRAMES * BANDS; ++i) ASSERT_NEAR(o.erb[i], c.erb[i], 1e-6) << i;
    for (int i = 0; i < 2 * FRAMES * DF; ++i) ASSERT_NEAR(o.df[i], c.df[i], 1e-6) << i;
}

TEST(DfnFeatureExtractor, RefusesSizesItCannotServe) {
    const struct { float n, hop; int bands, df, frames; } cases[] = {
        {512, 256, 32, 96, 3},   // not 15 x a power of two
        {480.5f, 240, 32, 96, 3},
        {480, 0, 32, 96, 3},     // no hop
        {480, 240, 0, 96, 3},    // no bands
        {480, 240, 32, 242, 3},  // more deep-filter bins than the spectrum has
        {480, 240, 32, 96, 0},   // no history
        {480, 240, 200, 96, 3},  // more bands than bins
    };
    for (const auto& c : cases) {
        try {
            qvn_nn_dfn_feature_extractor fx(c.n, c.hop, c.bands, c.df, c.frames);
            ADD_FAILURE() << "accepted " << c.n << " " << c.hop << " " << c.bands << " " << c.df << " " << c.frames;
        } catch (const quorvane_exception& e) {
            EXPECT_EQ(e.code, QVN_ERROR_INVALID_VALUE);
        }
    }
    // 960 is 15 × 64, so this size is accepted.
    EXPECT_NO_THROW(qvn_nn_dfn_feature_extractor(960, 480, 32, 96, 3));
}

TEST(DfnFeatureExtractor, ProcessingAllocatesNothing) {
    if (!qvn_test::counting_works()) GTEST_SKIP() << "allocation counting not in effect";
    qvn_nn_dfn_feature_extractor fx(N, 240, BANDS, DF, FRAMES);
    outputs o;
    const std::vector<float> frame = noise_frame(1);
    // This first call sits outside the counting window.
    o.run(fx, frame);
    qvn_test::allocation_window window;
    for (int i = 0; i < 4; ++i) fx.process(frame.data(), o.erb.data(), o.df.data(), o.spectrum.data());
    EXPECT_EQ(window.count(), 0);
}

}  // namespace

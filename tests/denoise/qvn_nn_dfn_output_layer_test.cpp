/*
 * Checks the deep-filtering output stage, which applies per-band gains, runs a multi-tap complex
 * filter over past frames on the lowest DF bins, then does an inverse real transform and a window.
 * reference_stage recomputes that chain in double precision and keeps its own ORDER-frame history,
 * so it must see the same frames in the same order as the stage it is compared with. Further tests
 * pair the stage with the feature extractor to show overlap-add reconstruction, follow zero gains
 * as the history empties, show that the imaginary parts at DC and Nyquist are ignored, check
 * constructor refusals, and check that process does not allocate.
 */
#include "denoise/qvn_nn_dfn_output_layer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "denoise/qvn_nn_dfn_feature_extractor.h"
#include "engine/quorvane_exception.h"
#include "tests/support/allocation_counter.h"

namespace {

// Transform size; BINS is N/2 + 1 = 241 and HOP is half a frame, so each output overlaps its
// neighbours by half.
constexpr int N = 480;
constexpr int HOP = 240;
constexpr int BINS = 241;
constexpr int BANDS = 32;
constexpr int DF = 96;
constexpr int ORDER = 5;
// Written one past the N outputs, so an overrun by process shows up as a changed value.
constexpr float SENTINEL = -12345.0f;

using cd = std::complex<double>;

// The band widths come from the feature extractor; the constructor accepts them without throwing,
// so they cover all BINS bins exactly.
std::vector<short> network_widths() {
    qvn_nn_dfn_feature_extractor fx(N, HOP, BANDS, DF, 3);
    std::vector<short> w(BANDS);
    fx.get_erb_widths(w.data());
    return w;
}

std::vector<Ipp32fc> random_complex(int n, std::mt19937& rng, float scale) {
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<Ipp32fc> v(static_cast<size_t>(n));
    for (Ipp32fc& c : v) c = {u(rng), u(rng)};
    return v;
}

// Vorbis window; it is power-complementary at a shift of N/2, so using it for both analysis and
// synthesis lets half-overlapped frames add back to the input.
double vorbis(int i) {
    const double s = std::sin(M_PI * (i + 0.5) / N);
    return std::sin(M_PI / 2 * s * s);
}

// The output stage in double precision, straight from its definition.
struct reference_stage {
    std::vector<short> widths;
    // ORDER past frames of the lowest DF gained bins, oldest first, all zero at the start.
    std::vector<std::vector<cd>> history = std::vector<std::vector<cd>>(ORDER, std::vector<cd>(DF));

    std::vector<double> process(const std::vector<Ipp32fc>& spectrum, const std::vector<float>& gains,
                                const std::vector<Ipp32fc>& coefs) {
        std::vector<cd> X(BINS);
        int k = 0;
        // k runs across every bin because the widths add up to BINS; each bin of band b is scaled
        // by gains[b].
        for (int b = 0; b < BANDS; ++b)
            for (int i = 0; i < widths[b]; ++i, ++k) X[k] = cd(spectrum[k].re, spectrum[k].im) * double(gains[b]);
        // Drops the oldest frame and appends the current one, so history[ORDER-1] is always the
        // newest; tap t of coefs multiplies history[t].
        history.erase(history.begin());
        history.emplace_back(X.begin(), X.begin() + DF);
        // Only bins below DF are replaced by the filter output; higher bins keep the gain alone.
        for (int f = 0; f < DF; ++f) {
            cd s = 0;
            for (int t = 0; t < ORDER; ++t) s += cd(coefs[t * DF + f].re, coefs[t * DF + f].im) * history[t][f];
            X[f] = s;
        }
        std::vector<double> out(N);
        for (int n = 0; n < N; ++n) {
            // DC once, Nyquist once with sign (-1)^n, and every other bin twice as a real part,
            // with no 1/N factor. The imaginary parts of X[0] and X[BINS-1] never enter.
            double sum = X[0].real() + (n % 2 ? -1 : 1) * X[BINS - 1].real();
            for (int j = 1; j < BINS - 1; ++j) sum += 2 * (X[j] * std::polar(1.0, 2 * M_PI * j * n / N)).real();
            // The window is applied after synthesis, ready for overlap-add at HOP.
            out[n] = sum * vorbis(n);
        }
        return out;
    }
};

TEST(DfnOutputLayer, MatchesTheDefinitionFrameByFrame) {
    const std::vector<short> widths = network_widths();
    qvn_nn_dfn_output_layer stage(BINS, widths.data(), BANDS, DF, ORDER);
    // The stage derives its transform size from the bin count: 2 * (241 - 1) = 480.
    EXPECT_EQ(stage.fft_size(), N);
    reference_stage ref{widths};
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> gain(0.0f, 1.0f);
    // Seven frames: the first four run with a partly empty history.
    for (int frame = 0; frame < 7; ++frame) {
        std::vector<Ipp32fc> spectrum = random_complex(BINS, rng, 0.01f);
        std::vector<float> gains(BANDS);
        for (float& g : gains) g = gain(rng);
        const std::vector<Ipp32fc> coefs = random_complex(ORDER * DF, rng, 1.0f);
        const std::vector<double> expected = ref.process(spectrum, gains, coefs);
        // One slot longer than the frame; only the first N may be written.
        std::vector<float> out(N + 1, SENTINEL);
        stage.process(out.data(), spectrum.data(), gains.data(), coefs.data());
        for (int n = 0; n < N; ++n) ASSERT_NEAR(out[n], expected[n], 2e-5) << "frame " << frame << " n " << n;
        EXPECT_EQ(out[N], SENTINEL);
    }
}

// Analysis and synthesis together: with unit gains and a filter that passes
// the newest frame, overlap-adding the outputs gives back the input, two
// frames (480 samples) late.
TEST(DfnOutputLayer, UnitGainsAndPassThroughFilterReconstructTheInput) {
    const std::vector<short> widths = network_widths();
    qvn_nn_dfn_feature_extractor fx(N, HOP, BANDS, DF, 3);
    qvn_nn_dfn_output_layer stage(BINS, widths.data(), BANDS, DF, ORDER);
    std::mt19937 rng(8);
    std::normal_distribution<float> g(0.0f, 0.2f);
    const int hops = 20;
    // Input of hops + 1 hops; y has 3N of slack so the overlap-add at h * HOP + n never runs past
    // its end.
    std::vector<float> x(static_cast<size_t>(HOP) * (hops + 1));
    for (float& v : x) v = g(rng);
    std::vector<float> y(x.size() + 3 * N, 0.0f);
    std::vector<float> erb(3 * BANDS), df(6 * DF), out(N);
    std::vector<Ipp32fc> spectrum(BINS);
    const std::vector<float> gains(BANDS, 1.0f);
    std::vector<Ipp32fc> coefs(ORDER * DF, Ipp32fc{0.0f, 0.0f});
    // Only the newest tap is 1 at every bin, so the filter hands the current gained bins through
    // unchanged.
    for (int f = 0; f < DF; ++f) coefs[(ORDER - 1) * DF + f] = {1.0f, 0.0f};
    for (int h = 0; h < hops; ++h) {
        fx.process(x.data() + h * HOP, erb.data(), df.data(), spectrum.data());
        stage.process(out.data(), spectrum.data(), gains.data(), coefs.data());
        // Overlap-add at a stride of HOP; spectrum is rewritten by the extractor before every
        // stage call, so it does not matter that process changes it in place.
        for (int n = 0; n < N; ++n) y[h * HOP + n] += out[n];
    }
    // Output of call h is input frame h - 2 (starting at (h - 2) HOP), so y
    // at i + 2 HOP holds x at i wherever two frames overlap (from HOP on).
    for (int i = HOP; i < (hops - 2) * HOP; ++i) ASSERT_NEAR(y[i + 2 * HOP], x[i], 2e-5) << i;
}

TEST(DfnOutputLayer, ZeroGainsSilenceHighBinsAtOnceAndLowBinsOnceTheHistoryIsFlushed) {
    const std::vector<short> widths = network_widths();
    qvn_nn_dfn_output_layer stage(BINS, widths.data(), BANDS, DF, ORDER);
    std::mt19937 rng(4);
    std::vector<float> out(N);
    // Fill the history with non-zero frames first.
    const std::vector<float> ones(BANDS, 1.0f), zeros(BANDS, 0.0f);
    // Random coefficients on every tap, so each history slot that is not zero adds to the output.
    const std::vector<Ipp32fc> coefs = random_complex(ORDER * DF, rng, 1.0f);
    // ORDER frames at unit gain fill every history slot with non-zero bins.
    for (int i = 0; i < ORDER; ++i) {
        std::vector<Ipp32fc> s = random_complex(BINS, rng, 0.01f);
        stage.process(out.data(), s.data(), ones.data(), coefs.data());
    }
    for (int i = 0; i < ORDER; ++i) {
        std::vector<Ipp32fc> s = random_complex(BINS, rng, 0.01f);
        stage.process(out.data(), s.data(), zeros.data(), coefs.data());
        // s is left holding the conjugate of the enhanced spectrum.
        for (int k = DF; k < BINS; ++k) ASSERT_TRUE(s[k].re == 0.0f && s[k].im == 0.0f) << k;
        double energy = 0;
        for (float v : out) energy += v * v;
        // After i + 1 zero-gain frames, ORDER - 1 - i older frames are still in the history: 4 at
        // i = 0, none at i = 4, where the output must be exactly silent.
        if (i < ORDER - 1) {
            EXPECT_GT(energy, 0.0) << "older frames still in the filter at " << i;
        } else {
            EXPECT_EQ(energy, 0.0);
        }
    }
}

TEST(DfnOutputLayer, ImaginaryPartsOfDcAndNyquistPlayNoPart) {
    const std::vector<short> widths = network_widths();
    // Two separate stages, so both start with the same empty history and see one frame each.
    qvn_nn_dfn_output_layer a(BINS, widths.data(), BANDS, DF, ORDER);
    qvn_nn_dfn_output_layer b(BINS, widths.data(), BANDS, DF, ORDER);
    std::mt19937 rng(5);
    const std::vector<float> gains(BANDS, 0.7f);
    const std::vector<Ipp32fc> coefs = random_complex(ORDER * DF, rng, 1.0f);
    std::vector<Ipp32fc> s1 = random_complex(BINS, rng, 0.01f);
    std::vector<Ipp32fc> s2 = s1;
    s2[0].im = 0.0f;
    s2[BINS - 1].im = 0.0f;
    // Keep the filter's own output at DC real as well: only tap 4 at bin 0, real.
    std::vector<Ipp32fc> c = coefs;
    // With a complex coefficient, the imaginary part at DC would turn into real output. Nyquist
    // (bin 240) lies above DF = 96 and gets only a real gain, so it needs no such setting.
    for (int t = 0; t < ORDER; ++t) c[t * DF] = {t == ORDER - 1 ? 1.0f : 0.0f, 0.0f};
    std::vector<float> o1(N), o2(N);
    a.process(o1.data(), s1.data(), gains.data(), c.data());
    b.process(o2.data(), s2.data(), gains.data(), c.data());
    for (int n = 0; n < N; ++n) ASSERT_NEAR(o1[n], o2[n], 1e-6) << n;
}

TEST(DfnOutputLayer, RefusesWidthsThatDoNotCoverTheBinsExactly) {
    std::vector<short> widths = network_widths();
    EXPECT_NO_THROW(qvn_nn_dfn_output_layer(BINS, widths.data(), BANDS, DF, ORDER));
    // last_width_change is added to the last band's width; the other fields replace the valid
    // bins, DF and ORDER.
    struct variant { const char* name; int bins, df, order; int last_width_change; };
    const variant cases[] = {
        {"one bin too many", BINS, DF, ORDER, +1},
        {"one bin short", BINS, DF, ORDER, -1},
        {"bins not N/2 + 1 of a supported N", 257, DF, ORDER, 16},
        {"more deep-filter bins than bins", BINS, BINS + 1, ORDER, 0},
        {"no taps", BINS, DF, 0, 0},
    };
    for (const variant& v : cases) {
        std::vector<short> w = widths;
        // For the 257-bin case, +16 makes the widths sum to 257, so coverage holds and only the
        // bin count itself is wrong.
        w.back() = static_cast<short>(w.back() + v.last_width_change);
        try {
            qvn_nn_dfn_output_layer stage(v.bins, w.data(), BANDS, v.df, v.order);
            // Reached only if the constructor returned normally.
            ADD_FAILURE() << "accepted " << v.name;
        } catch (const quorvane_exception& e) {
            EXPECT_EQ(e.code, QVN_ERROR_INVALID_VALUE) << v.name;
        }
    }
    // Bands of width 0 are skipped.
    std::vector<short> with_empty = widths;
    with_empty.push_back(0);
    // An extra band of width 0 leaves the sum at BINS and is accepted.
    EXPECT_NO_THROW(qvn_nn_dfn_output_layer(BINS, with_empty.data(), BANDS + 1, DF, ORDER));
}

TEST(DfnOutputLayer, ProcessingAllocatesNothing) {
    if (!qvn_test::counting_works()) GTEST_SKIP() << "allocation counting not in effect";
    const std::vector<short> widths = network_widths();
    qvn_nn_dfn_output_layer stage(BINS, widths.data(), BANDS, DF, ORDER);
    std::mt19937 rng(6);
    std::vector<Ipp32fc> s = random_complex(BINS, rng, 0.01f);
    const std::vector<Ipp32fc> coefs = random_complex(ORDER * DF, rng, 1.0f);
    const std::vector<float> gains(BANDS, 0.5f);
    std::vector<float> out(N);
    // The first call runs before the window opens, so only later calls are counted.
    stage.process(out.data(), s.data(), gains.data(), coefs.data());
    qvn_test::allocation_window window;
    // The same s goes through again even though process changes it in place; only allocations are
    // checked here, not values.
    for (int i = 0; i < 4; ++i) stage.process(out.data(), s.data(), gains.data(), coefs.data());
    EXPECT_EQ(window.count(), 0);
}

}  // namespace

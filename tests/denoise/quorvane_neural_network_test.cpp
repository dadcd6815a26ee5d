/*
 * Checks every neural-network layer and vector kernel against reference values computed in double
 * precision inside the tests. Each layer test builds a layer from seeded random weights, runs
 * `process` and compares the result with a direct evaluation of the layer's definition. The
 * constructor tests expect a `quorvane_exception` with `QVN_ERROR_INVALID_VALUE` for any shape
 * that cannot be computed. The kernel tests loop over every CPU level up to the detected one,
 * narrowing the kernels with a scoped `cpu_level_limit`, and one test shows that the narrowing is
 * undone even when a level fails. The last test wraps every layer's `process` call in an
 * allocation window and expects no allocation.
 */
#include "denoise/quorvane_neural_network.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "denoise/qvn_nn_kernels.h"
#include "engine/qvn_cpu_features.h"
#include "engine/quorvane_exception.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/cpu_level_limit.h"

namespace {

// Filled into output buffers that are one element longer than the result: if the last element
// still holds this value, the layer wrote nothing past its output size.
constexpr float SENTINEL = -12345.0f;

// A fixed seed gives the same values on every run, so a failure reproduces exactly. The values are
// uniform in [-scale, scale).
std::vector<float> random_values(int n, unsigned seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<float> v(static_cast<size_t>(n));
    for (float& x : v) x = u(rng);
    return v;
}

// The tolerance grows with the magnitude: with tol 1e-5 and an expected 100, the allowed error is
// 1e-5 × 101 ≈ 1.01e-3. ASSERT_NEAR returns from this helper at the first mismatch, so one bad
// shape reports once, and the calling test carries on.
void expect_near_all(const std::vector<double>& expected, const float* got, double tol,
                     const std::string& what) {
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_NEAR(got[i], expected[i], tol * (1.0 + std::fabs(expected[i]))) << what << " at " << i;
}

// Logistic function in double precision, the reference for every sigmoid gate below.
double sigmoid_ref(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// ---- helpers ----

TEST(NeuralNetworkHelpers, GcdFollowsEuclid) {
    // The (7, 0) case shows that a zero second argument returns the first.
    const struct { int a, b, gcd; } cases[] = {{1, 64, 1}, {64, 64, 64}, {64, 10, 2}, {64, 1, 1}, {7, 0, 7}};
    for (const auto& c : cases) EXPECT_EQ(qvn_nn_helpers::gcd(c.a, c.b), c.gcd) << c.a << ", " << c.b;
}

// Both helpers are called with the same pointer as input and output. Sigmoid of -200 must come out
// as exactly 0: the true value is far below the smallest float denormal, so it rounds to zero.
TEST(NeuralNetworkHelpers, ReluAndSigmoidWorkInPlaceAndLetNanThrough) {
    float x[4] = {-1.0f, 0.0f, 2.5f, std::numeric_limits<float>::quiet_NaN()};
    qvn_nn_helpers::relu(x, x, 4);
    EXPECT_EQ(x[0], 0.0f);
    EXPECT_EQ(x[2], 2.5f);
    EXPECT_TRUE(std::isnan(x[3]));
    float s[3] = {0.0f, 3.0f, -200.0f};
    qvn_nn_helpers::sigmoid(s, s, 3);
    EXPECT_EQ(s[0], 0.5f);
    EXPECT_NEAR(s[1], sigmoid_ref(3.0), 1e-6);
    EXPECT_EQ(s[2], 0.0f);
}

// The vector sigmoid and tanh at every kernel level: absolute error against
// double precision over the whole useful range, a length with a partial
// last vector, odd symmetry of tanh, the limits, and NaN passed through.
TEST(NeuralNetworkKernels, SigmoidAndTanhAgreeWithDoublePrecisionAtEveryLevel) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> x;
    // A step of 0.005 gives 8001 evenly spaced points that cover both the steep middle and the
    // saturated tails.
    for (int i = -4000; i <= 4000; ++i) x.push_back(static_cast<float>(i) * 0.005f);  // [-20, 20]
    // The order matters: after the final 0.3f is pushed, +Inf sits four places from the end, which
    // the checks after the loop rely on.
    for (float v : {1e-30f, -1e-30f, 1e-7f, 90.0f, -90.0f, 1e38f, -1e38f, inf, -inf, nan}) x.push_back(v);
    x.push_back(0.3f);  // 8011 values: not a multiple of 8 or 16
    const int n = static_cast<int>(x.size());
    // Level 0 is the plain build. Each iteration's guard restricts the kernels only until the end
    // of that iteration.
    for (int level = 0; level <= static_cast<int>(qvn_cpu_detected()); ++level) {
        const qvn_test::cpu_level_limit kernels(level);
        SCOPED_TRACE("kernels " + std::to_string(kernels.level()));
        std::vector<float> s(x.size()), t(x.size()), neg(x.size()), tneg(x.size());
        qvn_nn_sigmoid(x.data(), s.data(), n);
        qvn_nn_tanh(x.data(), t.data(), n);
        for (int i = 0; i < n; ++i) neg[static_cast<size_t>(i)] = -x[static_cast<size_t>(i)];
        qvn_nn_tanh(neg.data(), tneg.data(), n);
        for (size_t i = 0; i < x.size(); ++i) {
            if (std::isnan(x[i])) {
                EXPECT_TRUE(std::isnan(s[i]));
                EXPECT_TRUE(std::isnan(t[i]));
                continue;
            }
            // This is an absolute bound, not the relative one of expect_near_all, because both
            // functions are bounded by 1 in magnitude.
            ASSERT_NEAR(s[i], sigmoid_ref(x[i]), 3e-7) << "sigmoid(" << x[i] << ")";
            ASSERT_NEAR(t[i], std::tanh(static_cast<double>(x[i])), 3e-7) << "tanh(" << x[i] << ")";
            // Exact equality: tanh(-x) must be the bit-for-bit negation of tanh(x), not merely
            // close to it.
            ASSERT_EQ(tneg[i], -t[i]) << "tanh(" << x[i] << ")";
            ASSERT_GE(s[i], 0.0f);
            ASSERT_LE(s[i], 1.0f);
            ASSERT_LE(std::fabs(t[i]), 1.0f);
        }
        // Index size - 4 is +Inf, because -Inf, NaN and 0.3 follow it. Both functions must reach
        // their limit of exactly 1.
        EXPECT_EQ(t[x.size() - 4], 1.0f);  // +Inf
        EXPECT_EQ(s[x.size() - 4], 1.0f);
        // In place.
        std::vector<float> y = x;
        // Computing in place must give the same bits as the separate output computed above.
        qvn_nn_tanh(y.data(), y.data(), n);
        for (size_t i = 0; i < x.size(); ++i) {
            if (std::isnan(x[i])) continue;
            ASSERT_EQ(y[i], t[i]);
        }
    }
}

// The two-vector products equal two one-vector products bit for bit, at
// every kernel level, for shapes with and without partial blocks (rows not
// a multiple of 4, columns not a multiple of the vector width, N that is no
// multiple of 8 or 16 and so takes the plain loops).
TEST(NeuralNetworkKernels, TwoVectorProductsEqualTwoSingleProductsBitForBit) {
    // 256 x 256 fills every block. 7 rows leave 3 after the groups of 4. 37 and 3 columns end in a
    // partial vector. A 1 x 3 matrix is smaller than any block.
    const struct { int rows, cols; } matvec_shapes[] = {{256, 256}, {7, 37}, {5, 16}, {1, 3}};
    // The shape (9, 12) has an N of 12, which is no multiple of 8 or 16. The other N values are
    // multiples of 16, and their K values (33, 5) leave uneven row counts.
    const struct { int K, N; } vecmat_shapes[] = {{384, 64}, {128, 32}, {33, 48}, {5, 80}, {9, 12}};
    for (int level = 0; level <= static_cast<int>(qvn_cpu_detected()); ++level) {
        const qvn_test::cpu_level_limit kernels(level);
        SCOPED_TRACE("kernels " + std::to_string(kernels.level()));
        for (const auto& sh : matvec_shapes) {
            // ASSERT_EQ below compares exact floats, so the two-vector kernel must add the terms
            // in the same order as the single one.
            const auto W = random_values(sh.rows * sh.cols, 1);
            const auto x0 = random_values(sh.cols, 2), x1 = random_values(sh.cols, 3);
            std::vector<float> e0(sh.rows), e1(sh.rows), g0(sh.rows), g1(sh.rows);
            qvn_nn_matvec(W.data(), sh.rows, sh.cols, x0.data(), e0.data());
            qvn_nn_matvec(W.data(), sh.rows, sh.cols, x1.data(), e1.data());
            qvn_nn_matvec2(W.data(), sh.rows, sh.cols, x0.data(), x1.data(), g0.data(), g1.data());
            for (int r = 0; r < sh.rows; ++r) {
                ASSERT_EQ(g0[r], e0[r]) << sh.rows << " x " << sh.cols << " row " << r;
                ASSERT_EQ(g1[r], e1[r]) << sh.rows << " x " << sh.cols << " row " << r;
            }
        }
        for (const auto& sh : vecmat_shapes) {
            const auto W = random_values(sh.K * sh.N, 4);
            const auto x0 = random_values(sh.K, 5), x1 = random_values(sh.K, 6);
            std::vector<float> e0(sh.N), e1(sh.N), g0(sh.N), g1(sh.N);
            qvn_nn_vecmat(x0.data(), sh.K, W.data(), sh.N, e0.data());
            qvn_nn_vecmat(x1.data(), sh.K, W.data(), sh.N, e1.data());
            qvn_nn_vecmat2(x0.data(), x1.data(), sh.K, W.data(), sh.N, g0.data(), g1.data());
            for (int n = 0; n < sh.N; ++n) {
                ASSERT_EQ(g0[n], e0[n]) << sh.K << " x " << sh.N << " column " << n;
                ASSERT_EQ(g1[n], e1[n]) << sh.K << " x " << sh.N << " column " << n;
            }
        }
    }
}

// A test that narrows the kernels and then fails an assertion inside its
// loop over the levels.
void narrow_and_fail_early() {
    // At level 0 the assertion fails and returns from this function while that level's guard is
    // still alive, so only the guard's destructor can restore the wider kernels.
    for (int level = 0; level <= static_cast<int>(qvn_cpu_detected()); ++level) {
        const qvn_test::cpu_level_limit kernels(level);
        ASSERT_NE(kernels.level(), 0) << "deliberate failure";
    }
}

TEST(NeuralNetworkKernels, ATestThatFailsEarlyLeavesTheWidestKernelsToTheTestsAfterIt) {
    // With only the plain kernels there is nothing wider to restore, so the test cannot tell
    // anything apart.
    if (qvn_cpu_detected() == qvn_cpu_level::plain) GTEST_SKIP() << "only the plain kernels on this CPU";
    // The builds add in different orders: a long product tells them apart.
    const auto W = random_values(4099, 7), x = random_values(4099, 8);
    auto product = [&] {
        float y = 0.0f;
        qvn_nn_matvec(W.data(), 1, 4099, x.data(), &y);
        return y;
    };
    // Sets the widest level explicitly, so `widest` is measured at the detected level whatever an
    // earlier test left behind.
    qvn_cpu_limit(qvn_cpu_detected());
    const float widest = product();
    float plain = 0.0f;
    {
        const qvn_test::cpu_level_limit kernels(0);
        plain = product();
    }
    // If both builds give the same sum, a leftover narrow level would go unseen, so the check
    // would prove nothing.
    if (plain == widest) GTEST_SKIP() << "the product does not tell the builds apart";
    // The failing code lives in a free function because the statement given to
    // EXPECT_FATAL_FAILURE may not refer to local variables. The macro requires a fatal failure
    // whose message contains the given text.
    EXPECT_FATAL_FAILURE(narrow_and_fail_early(), "deliberate failure");
    // The product after the failed run equals the widest result, so the guard from the failed
    // iteration restored the full level.
    EXPECT_EQ(product(), widest);
}

TEST(NeuralNetworkHelpers, RearrangeTransposes) {
    // out[j * 2 + i] = in[i * 3 + j]: for example in[1] = 1 (row 0, column 1) lands at out[2].
    const float in[6] = {0, 1, 2, 10, 11, 12};  // [2][3]
    float out[6];
    qvn_nn_helpers::rearrange(in, out, 2, 3);
    const float expected[6] = {0, 10, 1, 11, 2, 12};  // [3][2]
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], expected[i]);
}

// Weights are laid out [input][output], so w[i * 3 + j] connects input i to output j. With a bias,
// each output starts from its bias. Without one, the products are added to what `out` already
// holds.
TEST(NeuralNetworkHelpers, DotProductStartsFromBiasOrAccumulates) {
    const std::vector<float> w = random_values(5 * 3, 1);
    const float in[5] = {0.5f, 0.0f, -1.0f, 0.0f, 2.0f};
    const float bias[3] = {0.1f, 0.2f, 0.3f};
    for (bool with_bias : {true, false}) {
        float out[3] = {1.0f, 2.0f, 3.0f};
        qvn_nn_helpers::dot_product(in, 5, out, 3, nullptr, w.data(), with_bias ? bias : nullptr);
        for (int j = 0; j < 3; ++j) {
            double e = with_bias ? bias[j] : j + 1.0;
            for (int i = 0; i < 5; ++i) e += static_cast<double>(in[i]) * w[i * 3 + j];
            EXPECT_NEAR(out[j], e, 1e-5) << with_bias << " " << j;
        }
    }
    // All-zero input must leave `out` exactly unchanged when there is no bias, not just close to
    // it.
    const float zeros[5] = {};
    float out[3] = {1.0f, 2.0f, 3.0f};
    qvn_nn_helpers::dot_product(zeros, 5, out, 3, nullptr, w.data(), nullptr);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], 2.0f);
    EXPECT_EQ(out[2], 3.0f);
}

// ---- 2-D convolution ----

struct conv_shape {
    // The fields are: T frames, F bins and C channels of input; Kt x Kf kernel; S bin stride; O
    // output channels; Pb/Pa zero frames before and after; G groups. Fo is the expected output bin
    // count, which in every case equals (F + 2·(Kf/2) − Kf)/S + 1. For example, F 32, Kf 3, S 2
    // gives (32 + 2 − 3)/2 + 1 = 16.
    int T, F, C, Kt, Kf, S, O, Pb, Pa, G;
    int Fo;
};

qvn_nn_conv2d_shape layer_shape(const conv_shape& s) {
    return qvn_nn_conv2d_shape()
        .input_frames(s.T)
        .input_bins(s.F)
        .input_channels(s.C)
        .kernel_frames(s.Kt)
        .kernel_bins(s.Kf)
        .bin_stride(s.S)
        .output_channels(s.O)
        .zero_frames_before(s.Pb)
        .zero_frames_after(s.Pa)
        .groups(s.G);
}

// The sum over the zero-padded input, straight from the definition.
std::vector<double> conv_reference(const conv_shape& s, const std::vector<float>& in,
                                   const std::vector<float>& w) {
    // p zero bins are added on each side of the bin axis. In every case Pb + T + Pa equals Kt, so
    // the kernel covers the padded frames exactly once and there is a single output frame.
    const int p = s.Kf / 2, Tp = s.Pb + s.T + s.Pa, Fp = s.F + 2 * p;
    const int Ci = s.C / s.G, Co = s.O / s.G;
    // Maps padded coordinates back to the input, which is laid out [C][T][F], and returns 0 for
    // any position in the padding.
    auto padded = [&](int c, int t, int f) -> double {
        const int ti = t - s.Pb, fi = f - p;
        if (ti < 0 || ti >= s.T || fi < 0 || fi >= s.F) return 0.0;
        return in[(static_cast<size_t>(c) * s.T + ti) * s.F + fi];
    };
    (void)Tp;
    (void)Fp;
    std::vector<double> out(static_cast<size_t>(s.O) * s.Fo, 0.0);
    for (int o = 0; o < s.O; ++o) {
        // An output channel reads only its own group's Ci inputs. For example, C 2, G 2, O 4 gives
        // Co 2 and Ci 1, so o = 3 is in group 1 and reads only input channel 1.
        const int g = o / Co;
        for (int l = 0; l < s.Fo; ++l)
            for (int k = 0; k < Ci; ++k)
                for (int t = 0; t < s.Kt; ++t)
                    for (int m = 0; m < s.Kf; ++m)
                        out[o * s.Fo + l] += w[((static_cast<size_t>(o) * Ci + k) * s.Kt + t) * s.Kf + m] *
                                             padded(g * Ci + k, t, s.S * l + m);
    }
    return out;
}

TEST(Conv2dLayer, MatchesTheDefinitionForEveryKernelShape) {
    const conv_shape cases[] = {
        {3, 32, 1, 3, 3, 1, 8, 0, 0, 1, 32},   // ERB input convolution
        {3, 12, 2, 3, 3, 1, 4, 0, 0, 2, 12},   // deep-filter input, two groups
        {1, 32, 4, 1, 3, 2, 4, 0, 0, 4, 16},   // depthwise, stride 2
        {1, 96, 2, 1, 3, 2, 2, 0, 0, 2, 48},
        {1, 10, 5, 1, 1, 1, 3, 0, 0, 1, 10},   // pointwise
        {1, 9, 4, 1, 1, 2, 2, 0, 0, 1, 5},     // pointwise with stride
        {1, 32, 6, 1, 3, 1, 1, 0, 0, 1, 32},   // many channels into one
        {2, 7, 4, 3, 3, 2, 6, 1, 0, 2, 4},     // a zero frame before, two groups
        {3, 8, 3, 3, 3, 1, 3, 0, 0, 1, 8},     // 3 x 3 with several input channels
        {2, 6, 2, 4, 2, 1, 2, 1, 1, 1, 7},     // even kernel, frames padded both sides
    };
    for (const conv_shape& s : cases) {
        // There are O × (C/G) × Kt × Kf weights; the assertion below checks that weight_count
        // agrees.
        const std::vector<float> w = random_values(s.O * (s.C / s.G) * s.Kt * s.Kf, 11);
        const std::vector<float> in = random_values(s.C * s.T * s.F, 12);
        ASSERT_EQ(layer_shape(s).weight_count(), static_cast<long>(w.size()));
        qvn_nn_conv2d_layer layer(layer_shape(s), w.data());
        ASSERT_EQ(layer.output_bins(), s.Fo);
        std::vector<float> out(static_cast<size_t>(s.O) * s.Fo + 1, SENTINEL);
        // The same input is run twice and must match the reference both times, so no state from
        // the first run may change the second.
        for (int run = 0; run < 2; ++run) {  // nothing carries over
            layer.process(in.data(), out.data());
            expect_near_all(conv_reference(s, in, w), out.data(), 1e-5,
                            "shape T" + std::to_string(s.T) + " F" + std::to_string(s.F) + " C" +
                                std::to_string(s.C) + " K" + std::to_string(s.Kt) + "x" +
                                std::to_string(s.Kf) + " S" + std::to_string(s.S));
        }
        EXPECT_EQ(out.back(), SENTINEL);
    }
}

TEST(Conv2dLayer, FiveByOnePathMatchesTheDefinition) {
    // The first case has 32 channels per group × 5 frames, so 160 products go into each output.
    // The tolerance here is 1e-4.
    const conv_shape cases[] = {
        {5, 96, 64, 5, 1, 1, 10, 0, 0, 2, 96},  // the deep-filter pathway
        {3, 7, 4, 2, 1, 1, 6, 0, 0, 2, 7},
        {1, 9, 2, 1, 3, 2, 2, 0, 0, 1, 5},      // not a one-bin kernel: the general path
    };
    for (const conv_shape& s : cases) {
        const std::vector<float> w = random_values(s.O * (s.C / s.G) * s.Kt * s.Kf, 21);
        const std::vector<float> in = random_values(s.C * s.T * s.F, 22);
        qvn_nn_conv2d_layer layer(layer_shape(s), w.data());
        std::vector<float> out(static_cast<size_t>(s.O) * s.Fo, SENTINEL);
        layer.process_5x1(in.data(), out.data());
        expect_near_all(conv_reference(s, in, w), out.data(), 1e-4, "5x1 C" + std::to_string(s.C));
    }
}

TEST(Conv2dLayer, PadInputWithoutPaddingCopiesTheInputLayout) {
    const std::vector<float> w(9, 1.0f);
    qvn_nn_conv2d_layer layer(layer_shape({3, 4, 2, 3, 3, 1, 2, 0, 0, 1, 4}), w.data());
    const std::vector<float> in = random_values(2 * 3 * 4, 3);
    // With no padding on either axis, the padded buffer holds the input unchanged, element by
    // element.
    layer.pad_input(in.data(), 0, 0, 0, 0);
    for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(layer.padded_input()[i], in[i]);
    // With the layer's own padding each row sits one bin in, between zeros.
    layer.pad_input(in.data(), 0, 0, 1, 1);
    EXPECT_EQ(layer.padded_input()[0], 0.0f);
    EXPECT_EQ(layer.padded_input()[1], in[0]);
    EXPECT_EQ(layer.padded_input()[5], 0.0f);
}

// Two zero frames on each side exceed the space the layer sized for its 3 frames, so the call must
// abort with a message naming pad_input. The DeathTest suffix makes gtest run this before the
// other tests.
TEST(Conv2dLayerDeathTest, PadInputBeyondTheBufferStops) {
    const std::vector<float> w(9, 1.0f);
    qvn_nn_conv2d_layer layer(layer_shape({3, 4, 1, 3, 3, 1, 1, 0, 0, 1, 4}), w.data());
    const std::vector<float> in(12, 1.0f);
    EXPECT_DEATH(layer.pad_input(in.data(), 2, 2, 1, 1), "pad_input");
}

TEST(Conv2dLayer, RefusesShapesItCannotCompute) {
    const std::vector<float> w(64, 1.0f);
    const conv_shape cases[] = {
        {1, 8, 3, 1, 1, 1, 4, 0, 0, 2, 0},   // channels not divisible by groups
        {1, 8, 4, 1, 1, 1, 3, 0, 0, 2, 0},   // outputs not divisible by groups
        {1, 8, 4, 1, 1, 1, 4, 0, 0, 0, 0},   // no groups
        {1, 8, 4, 3, 3, 1, 4, 0, 0, 1, 0},   // kernel taller than the input
        {1, 8, 1, 1, 3, 0, 1, 0, 0, 1, 0},   // no stride
        {1, 0, 1, 1, 1, 1, 1, 0, 0, 1, 0},   // no bins
        {1, 8, 1, 1, 1, 1, 1, -1, 0, 1, 0},  // negative zero frames
    };
    // ADD_FAILURE is reached only if the constructor returns, that is, if it accepted the shape.
    // Fo is 0 in these cases because no output is ever computed.
    for (const conv_shape& s : cases) {
        try {
            qvn_nn_conv2d_layer layer(layer_shape(s), w.data());
            ADD_FAILURE() << "accepted C" << s.C << " O" << s.O << " G" << s.G << " K" << s.Kt << "x" << s.Kf;
        } catch (const quorvane_exception& e) {
            EXPECT_EQ(e.code, QVN_ERROR_INVALID_VALUE);
        }
    }
}

// ---- batch normalisation ----

TEST(BatchNorm2dLayer, NormalisesEachChannelInPlace) {
    // Channel 1 has a variance of 0, which checks that the epsilon keeps the division finite.
    const float weight[2] = {2.0f, -0.5f}, bias[2] = {0.25f, 1.0f};
    const float mean[2] = {1.0f, -3.0f}, var[2] = {4.0f, 0.0f};
    qvn_nn_batch_norm_2d_layer bn({weight, bias, mean, var}, 2, 1, 3);
    // The data is channel-major, three values per channel: x[c * 3 + i].
    std::vector<float> x = {1.0f, 3.0f, -1.0f, -3.0f, 0.0f, 1.0f};
    const std::vector<float> in = x;
    bn.process(x.data(), x.data());
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 3; ++i) {
            // (x − mean) · weight / sqrt(var + 1e-5) + bias, with the epsilon of 1e-5.
            const double e = (in[c * 3 + i] - mean[c]) * weight[c] / std::sqrt(var[c] + 1e-5) + bias[c];
            EXPECT_NEAR(x[c * 3 + i], e, 1e-4 * (1 + std::fabs(e))) << c << " " << i;
        }
    // Variance 0 scales by weight / sqrt(1e-5).
    EXPECT_NEAR(x[4], 3.0 * -0.5 / std::sqrt(1e-5) + 1.0, 0.01);
}

// ---- GRU ----

struct gru_weights {
    // w[0..2] are the input weights of the r, z and n gates, each [H][I]. w[3..5] are the matching
    // hidden weights, each [H][H]. Every weight and bias table has its own seed, so no two are
    // equal.
    int I, H;
    std::vector<float> w[6], b[6];
    gru_weights(int I_, int H_) : I(I_), H(H_) {
        for (int k = 0; k < 6; ++k) {
            w[k] = random_values(H * (k < 3 ? I : H), 100 + k, 0.6f);
            b[k] = random_values(H, 200 + k, 0.3f);
        }
    }
    // Returns a new object that the caller owns; the tests hold it in a unique_ptr.
    qvn_nn_gru_layer* make() const {
        // The brace initialiser depends on the field order of qvn_nn_gru_tables: six weight
        // tables, then six bias tables.
        const qvn_nn_gru_tables t = {w[0].data(), w[1].data(), w[2].data(), w[3].data(),
                                     w[4].data(), w[5].data(), b[0].data(), b[1].data(),
                                     b[2].data(), b[3].data(), b[4].data(), b[5].data()};
        return new qvn_nn_gru_layer(I, H, t);
    }
    // One step of PyTorch's GRU in double precision.
    void step(const std::vector<float>& x, std::vector<double>& h) const {
        // The results go into `next` first, because every unit must read the previous state h, not
        // values already updated in this step.
        std::vector<double> next(static_cast<size_t>(H));
        for (int j = 0; j < H; ++j) {
            auto in_row = [&](int k) {
                double s = 0;
                for (int i = 0; i < I; ++i) s += w[k][j * I + i] * static_cast<double>(x[i]);
                return s + b[k][j];
            };
            auto h_row = [&](int k) {
                double s = 0;
                for (int i = 0; i < H; ++i) s += w[k][j * H + i] * h[i];
                return s + b[k][j];
            };
            const double r = sigmoid_ref(in_row(0) + h_row(3));
            const double z = sigmoid_ref(in_row(1) + h_row(4));
            // The reset gate scales the whole hidden term of n, bias b[5] included, before the
            // tanh.
            const double n = std::tanh(in_row(2) + r * h_row(5));
            // Each unit blends the candidate n and the old state by the update gate z.
            next[j] = (1 - z) * n + z * h[j];
        }
        h = next;
    }
};

TEST(GruLayer, FollowsTheReferenceStepByStepAndInPlace) {
    // H = 5 is smaller than I = 7, so the 5 outputs fit in the 7-element input buffer and the
    // layer can run in place.
    const gru_weights g(7, 5);
    std::unique_ptr<qvn_nn_gru_layer> layer(g.make());
    std::vector<double> h(5, 0.0);
    const std::vector<float> x = random_values(7, 5);
    std::vector<float> previous;
    for (int step = 0; step < 4; ++step) {
        // The same input every step: only the state makes the outputs differ.
        std::vector<float> buf(7, SENTINEL);
        std::copy(x.begin(), x.end(), buf.begin());
        layer->process(buf.data(), buf.data());
        g.step(x, h);
        // The reference state h is carried across steps just as the layer carries its own, so from
        // step 1 on this also checks the layer's state.
        expect_near_all(h, buf.data(), 1e-4, "step " + std::to_string(step));
        std::vector<float> now(buf.begin(), buf.begin() + 5);
        if (!previous.empty()) {
            // The input is the same every step, so a change in output shows the state is carried
            // from one call to the next.
            EXPECT_NE(now, previous);
        }
        previous = now;
    }
}

// Two layers are built from the same weights. The one fed a NaN frame must then match the fresh
// one exactly, so the NaN frame left its state as it started.
TEST(GruLayer, NanInputDoesNotStickInTheState) {
    const gru_weights g(4, 3);
    std::unique_ptr<qvn_nn_gru_layer> poisoned(g.make());
    std::unique_ptr<qvn_nn_gru_layer> fresh(g.make());
    const std::vector<float> x = random_values(4, 9);
    std::vector<float> bad(4, std::numeric_limits<float>::quiet_NaN());
    float out[3], expected[3];
    poisoned->process(bad.data(), out);
    EXPECT_TRUE(std::isnan(out[0]));
    poisoned->process(x.data(), out);
    fresh->process(x.data(), expected);
    for (int j = 0; j < 3; ++j) EXPECT_EQ(out[j], expected[j]);
}

// ---- transposed convolution ----

TEST(ConvTranspose2dLayer, UpsamplesEachChannelAlongBins) {
    // The output size is (in − 1)·stride − 2·pad + kernel + out_pad. For example, 8 bins with
    // stride 2, pad 1, kernel 3 and out_pad 1 give 14 − 2 + 3 + 1 = 16.
    const struct { int in_bins, kernel, pad, out_pad, stride, out_bins; } cases[] = {
        {8, 3, 1, 1, 2, 16}, {16, 3, 1, 1, 2, 32}, {5, 3, 0, 0, 1, 7}, {4, 2, 0, 1, 3, 12}, {3, 4, 2, 0, 2, 4},
    };
    // groups equals the channel count, so the layer is depthwise: each channel has its own kernel
    // of c.kernel weights.
    const int C = 3;
    for (const auto& c : cases) {
        const std::vector<float> w = random_values(C * c.kernel, 31);
        const std::vector<float> in = random_values(C * c.in_bins, 32);
        qvn_nn_conv_transpose_2d_layer layer(qvn_nn_conv_transpose_shape()
                                                 .input_dim_2(c.in_bins)
                                                 .channels(C)
                                                 .groups(C)
                                                 .kernel_dim_2(c.kernel)
                                                 .pad_2(c.pad)
                                                 .out_pad_2(c.out_pad)
                                                 .stride_2(c.stride),
                                             w.data());
        ASSERT_EQ(layer.output_bins(), c.out_bins);
        std::vector<double> expected(static_cast<size_t>(C) * c.out_bins, 0.0);
        for (int ch = 0; ch < C; ++ch)
            for (int k = 0; k < c.in_bins; ++k)
                for (int m = 0; m < c.kernel; ++m) {
                    // Each input bin k is scattered to output bins stride·k + m − pad. For stride
                    // 2 and pad 1, k = 0 and m = 0 give −1, which falls outside and is dropped.
                    const int l = c.stride * k + m - c.pad;
                    if (l >= 0 && l < c.out_bins)
                        expected[ch * c.out_bins + l] += static_cast<double>(w[ch * c.kernel + m]) * in[ch * c.in_bins + k];
                }
        std::vector<float> out(expected.size() + 1, SENTINEL);
        layer.process(in.data(), out.data());
        expect_near_all(expected, out.data(), 1e-5, "in_bins " + std::to_string(c.in_bins));
        EXPECT_EQ(out.back(), SENTINEL);
    }
}

TEST(ConvTranspose2dLayer, RefusesUnsupportedShapesWithTheirMessage) {
    const std::vector<float> w(64 * 3, 1.0f);
    // In each case one rule is broken. A nullptr message means only the error code is checked.
    struct args { int d1, k1, op1, s1, op2, s2, pad2, groups; const char* message; };
    // The first case also has bad kernel and out_pad values, yet the message must name
    // input_dim_1, so that check is reported first. In the same way, kernel_dim_1 is reported
    // before out_pad_1.
    const args cases[] = {
        {2, 3, 5, 1, 9, 2, 1, 64, "input_dim_1 is 2, must be 1"},
        {1, 3, 0, 1, 1, 2, 1, 64, "kernel_dim_1 is 3, must be 1"},
        {1, 1, 1, 1, 1, 2, 1, 64, "out_pad_1 is 1, must be < stride_1 = 1"},
        {1, 1, 0, 1, 2, 2, 1, 64, "out_pad_2 is 2, must be < stride_2 = 2"},
        {1, 1, 0, 1, 1, 2, -1, 64, nullptr},  // negative padding
        {1, 1, 0, 1, 1, 2, 1, 32, nullptr},   // not depthwise
    };
    for (const args& a : cases) {
        try {
            qvn_nn_conv_transpose_2d_layer layer(qvn_nn_conv_transpose_shape()
                                                     .input_dim_1(a.d1)
                                                     .input_dim_2(8)
                                                     .channels(64)
                                                     .kernel_dim_1(a.k1)
                                                     .kernel_dim_2(3)
                                                     .pad_2(a.pad2)
                                                     .out_pad_1(a.op1)
                                                     .out_pad_2(a.op2)
                                                     .stride_1(a.s1)
                                                     .stride_2(a.s2)
                                                     .groups(a.groups),
                                                 w.data());
            ADD_FAILURE() << "accepted " << (a.message ? a.message : "");
        } catch (const quorvane_exception& e) {
            EXPECT_EQ(e.code, QVN_ERROR_INVALID_VALUE);
            if (a.message != nullptr) {
                EXPECT_STREQ(e.what(), a.message);
            }
        }
    }
}

// ---- grouped linear ----

TEST(GroupedLinearLayer, MultipliesEachGroupByItsOwnMatrix) {
    const struct { int in, out, groups; } cases[] = {{24, 16, 4}, {12, 10, 4}, {6, 6, 1}};
    for (const auto& c : cases) {
        // Weights are laid out [group][Ig][Og]. For (12, 10, 4), Ig is 3 and Og is 2, so 8 outputs
        // are computed and the last 2 stay at the 0 in `expected`.
        const int Ig = c.in / c.groups, Og = c.out / c.groups;
        const std::vector<float> w = random_values(c.groups * Ig * Og, 41);
        const std::vector<float> in = random_values(c.in, 42);
        qvn_nn_grouped_linear_einsum_layer layer(w.data(), c.in, c.out, c.groups);
        std::vector<double> expected(static_cast<size_t>(c.out), 0.0);
        for (int g = 0; g < c.groups; ++g)
            for (int h = 0; h < Og; ++h)
                for (int j = 0; j < Ig; ++j)
                    expected[g * Og + h] += static_cast<double>(in[g * Ig + j]) * w[(g * Ig + j) * Og + h];
        std::vector<float> out(static_cast<size_t>(c.out) + 1, SENTINEL);
        layer.process(in.data(), out.data());
        // Outputs beyond groups x Og (10 = 4 x 2 + 2) are 0.
        expect_near_all(expected, out.data(), 1e-5, "in " + std::to_string(c.in));
        EXPECT_EQ(out.back(), SENTINEL);
    }
}

TEST(GroupedLinearLayer, RefusesAnInputSizeNotDivisibleByGroups) {
    const std::vector<float> w(3072 * 64, 0.0f);
    // 3072 / 8 gives Ig 384 and Og 64, so the layer needs 8 × 384 × 64 = 196608 = 3072 × 64
    // weights, exactly the buffer's size.
    EXPECT_NO_THROW(qvn_nn_grouped_linear_einsum_layer(w.data(), 3072, 512, 8));
    try {
        qvn_nn_grouped_linear_einsum_layer layer(w.data(), 100, 16, 8);
        ADD_FAILURE() << "accepted 100 / 8";
    } catch (const quorvane_exception& e) {
        EXPECT_EQ(e.code, QVN_ERROR_INVALID_VALUE);
        // The message must match exactly, including its trailing comma and space.
        EXPECT_STREQ(e.what(), "The input_size = 100 must be divisible by groups = 8, ");
    }
    // Zero groups must throw, not divide by zero.
    EXPECT_THROW(qvn_nn_grouped_linear_einsum_layer(w.data(), 16, 16, 0), quorvane_exception);
}

// ---- instance normalisation ----

TEST(InstantNormLayer, NormalisesToZeroMeanUnitVarianceThenScales) {
    // The mean and the population variance (divided by n) are taken over all SIZE values together.
    // The epsilon is 1e-7, and then each element has its own gamma and beta.
    const int n = qvn_nn_instant_norm_layer::SIZE;
    const std::vector<float> gamma = random_values(n, 51), beta = random_values(n, 52);
    const std::vector<float> in = random_values(n, 53, 3.0f);
    double mu = 0, var = 0;
    for (float v : in) mu += v;
    mu /= n;
    for (float v : in) var += (v - mu) * (v - mu);
    var /= n;
    std::vector<double> expected(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) expected[i] = (in[i] - mu) / std::sqrt(var + 1e-7) * gamma[i] + beta[i];
    qvn_nn_instant_norm_layer layer(gamma.data(), beta.data());
    std::vector<float> out(static_cast<size_t>(n));
    layer.process(in.data(), out.data());
    expect_near_all(expected, out.data(), 1e-5, "instance norm");
}

// ---- LSTM ----

TEST(LstmLayer, FollowsTheReferenceAndSkipsNothingItNeeds) {
    // The gates lie in blocks of H within the 4H columns, in the order input, forget, cell,
    // output. Input weights are [I][4H] and hidden weights are [H][4H], with a single bias vector.
    const int I = 6, H = 3, G4 = 4 * H;
    const std::vector<float> bias = random_values(G4, 61, 0.3f);
    const std::vector<float> wi = random_values(I * G4, 62, 0.7f);
    const std::vector<float> wh = random_values(H * G4, 63, 0.7f);
    qvn_nn_lstm_layer layer(bias.data(), wi.data(), wh.data(), I, H);
    std::vector<double> h(H, 0.0), c(H, 0.0);
    for (int step = 0; step < 3; ++step) {
        std::vector<float> x = random_values(I, 70 + step);
        // The zero input must give the same result as the reference, which multiplies every term.
        x[1] = 0.0f;  // zeros are skipped without changing the result
        std::vector<double> a(G4);
        // The reference reads h from the previous step for all gates before h and c are updated in
        // the next loop.
        for (int k = 0; k < G4; ++k) {
            a[k] = bias[k];
            for (int i = 0; i < I; ++i) a[k] += static_cast<double>(x[i]) * wi[i * G4 + k];
            for (int j = 0; j < H; ++j) a[k] += h[j] * wh[j * G4 + k];
        }
        for (int j = 0; j < H; ++j) {
            const double ig = sigmoid_ref(a[j]), fg = sigmoid_ref(a[H + j]);
            const double gg = std::tanh(a[2 * H + j]), og = sigmoid_ref(a[3 * H + j]);
            c[j] = fg * c[j] + ig * gg;
            h[j] = og * std::tanh(c[j]);
        }
        std::vector<float> out(H, SENTINEL);
        layer.process(x.data(), out.data());
        expect_near_all(h, out.data(), 1e-4, "step " + std::to_string(step));
    }
    // A NaN frame leaves the state as it was: the next output is finite.
    std::vector<float> bad(I, std::numeric_limits<float>::quiet_NaN()), out(H);
    // NaN input; the finite output of the following frame shows the state was not poisoned.
    layer.process(bad.data(), out.data());
    layer.process(random_values(I, 80).data(), out.data());
    for (float v : out) EXPECT_TRUE(std::isfinite(v));
}

// ---- dense and 1-D convolution ----

TEST(DenseAndConv1dLayers, AddRowsOfNonZeroInputs) {
    // Weights are laid out [input][output]. Inputs 0 and 3 are zero, so only rows 1 and 2 add to
    // the sums.
    const std::vector<float> w = random_values(4 * 3, 91);
    const float bias[3] = {1.0f, -1.0f, 0.5f};
    const float in[4] = {0.0f, 2.0f, -0.5f, 0.0f};
    std::vector<double> sum(3, 0.0);
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 4; ++i) sum[j] += static_cast<double>(in[i]) * w[i * 3 + j];

    float out[3] = {SENTINEL, SENTINEL, SENTINEL};
    // With a bias, the output is set to bias plus sum: the sentinel values are replaced, not added
    // to.
    qvn_nn_dense_layer(bias, w.data(), 4, 3).process(in, out);
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(out[j], sum[j] + bias[j], 1e-5);

    // Without a bias, and always for the 1-D convolution, out accumulates.
    float acc[3] = {10.0f, 20.0f, 30.0f};
    qvn_nn_dense_layer(nullptr, w.data(), 4, 3).process(in, acc);
    qvn_nn_conv1d_layer(w.data(), 4, 3).process(in, acc);
    // Both layers add the same sum, so the result is 10·(j + 1) + 2·sum[j]; for j = 0 that is 10 +
    // 2·sum[0].
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(acc[j], 10.0 * (j + 1) + 2 * sum[j], 1e-4);
}

// ---- no allocation while processing ----

TEST(NeuralNetworkLayers, ProcessingAllocatesNothing) {
    // Allocation counting may not be in effect in some builds. If so, a count of 0 would prove
    // nothing.
    if (!qvn_test::counting_works()) GTEST_SKIP() << "allocation counting not in effect";
    // One buffer of 64·64·9 = 36864 weights feeds every layer; the largest need here is the
    // grouped linear layer's 8 × 32 × 32 = 8192.
    const std::vector<float> w = random_values(64 * 64 * 9, 1);
    const std::vector<float> ones(1024, 1.0f);
    qvn_nn_conv2d_layer conv(layer_shape({3, 32, 1, 3, 3, 1, 64, 0, 0, 1, 32}), w.data());
    qvn_nn_conv2d_layer pointwise(layer_shape({1, 96, 64, 1, 1, 1, 64, 0, 0, 1, 96}), w.data());
    qvn_nn_conv2d_layer convp(layer_shape({5, 96, 64, 5, 1, 1, 10, 0, 0, 2, 96}), w.data());
    qvn_nn_batch_norm_2d_layer bn({ones.data(), ones.data(), ones.data(), ones.data()}, 64, 1, 96);
    const gru_weights gw(16, 16);
    std::unique_ptr<qvn_nn_gru_layer> gru(gw.make());
    qvn_nn_conv_transpose_2d_layer convt(
        qvn_nn_conv_transpose_shape().input_dim_2(8).channels(64).groups(64).kernel_dim_2(3).pad_2(1).out_pad_2(1).stride_2(2),
        w.data());
    qvn_nn_grouped_linear_einsum_layer linear(w.data(), 256, 256, 8);
    qvn_nn_instant_norm_layer norm(ones.data(), ones.data());
    qvn_nn_lstm_layer lstm(w.data(), w.data(), w.data(), 16, 8);
    // 64 × 5 × 96 values is the five-frame convolution's input, the largest here. 64 × 96 values
    // is the largest output, that of the pointwise layer.
    const std::vector<float> in = random_values(64 * 5 * 96, 2);
    std::vector<float> out(64 * 96);
    // All layers are built before the window opens, so only the process calls below are counted.
    qvn_test::allocation_window window;
    conv.process(in.data(), out.data());
    pointwise.process(in.data(), out.data());
    convp.process_5x1(in.data(), out.data());
    bn.process(out.data(), out.data());
    gru->process(in.data(), out.data());
    convt.process(in.data(), out.data());
    linear.process(in.data(), out.data());
    norm.process(in.data(), out.data());
    lstm.process(in.data(), out.data());
    // Any allocation inside any of the process calls above makes this nonzero.
    EXPECT_EQ(window.count(), 0);
}

}  // namespace

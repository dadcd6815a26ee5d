// The C++ network against an independent float64 implementation of the same
// architecture (tools/train/dfn_model.py, itself checked against the torch
// model used for training), on seeded random weights and 200 frames of noise
// plus tones. The fixtures were written by
//     /usr/bin/python3 tools/train/make_dfn_fixtures.py
// (see tests/denoise/fixtures/README.md).
#include "denoise/dfn_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "data/quorvane_weights.h"
#include "denoise/qvn_nn_kernels.h"
#include "engine/qvn_cpu_features.h"
#include "tests/support/cpu_level_limit.h"

namespace {

constexpr int FRAMES = 200;
constexpr int HOP = 240;
constexpr int N = 480;
constexpr int BANDS = 32;
constexpr int TAPS = 5;
constexpr int BINS = 96;
// Single precision against float64: the features already differ by up to
// about 1e-5 (transforms, logarithms), and the encoder, three GRUs and the
// decoders carry that along without amplifying it much: measured, gains (in
// [0, 1]) agree within 1.0e-5 and taps (about +-2.6) within 2e-6, with every
// kernel build. The first two frames see a zero spectrum whose ERB features
// (-160 dB against the running mean) are the least well conditioned; they
// are compared more loosely.
constexpr double GAIN_TOLERANCE = 2e-5;
constexpr double COEF_TOLERANCE = 2e-5;
constexpr double FIRST_FRAMES_TOLERANCE = 1e-3;
// Output samples are sums of 480 windowed terms of the enhanced spectrum.
constexpr double OUTPUT_TOLERANCE = 2e-5;

std::string fixture(const char* name) { return std::string(QVN_TEST_FIXTURE_DIR) + "/" + name; }

std::vector<float> read_floats(const char* name, size_t count) {
    std::ifstream f(fixture(name), std::ios::binary);
    std::vector<float> v(count);
    f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(count * sizeof(float)));
    EXPECT_TRUE(f.good()) << "cannot read " << count << " values from " << name;
    return v;
}

std::shared_ptr<const quorvane_weight_set> load(const char* name) {
    std::shared_ptr<const quorvane_weight_set> set;
    std::string reason;
    EXPECT_EQ(quorvane_weight_set::parse_file(fixture(name).c_str(), QVN_DFN_MODEL_NAME, QVN_DFN_TABLES,
                                              QVN_DFN_TABLE_COUNT, &set, &reason),
              QVN_ERROR_NONE)
        << reason;
    return set;
}

TEST(DfnModelFixture, GainsTapsAndOutputMatchTheReference) {
    const std::vector<float> input = read_floats("dfn_input.f32", HOP * (FRAMES + 1));
    const std::vector<float> gains = read_floats("dfn_random_gains.f32", FRAMES * BANDS);
    const std::vector<float> coefs = read_floats("dfn_random_coefs.f32", FRAMES * TAPS * BINS * 2);
    const std::vector<float> output = read_floats("dfn_random_output.f32", FRAMES * N);
    const auto set = load("dfn_random.qvnw");
    ASSERT_NE(set, nullptr);
    ASSERT_FALSE(::testing::Test::HasFailure());

    for (int level = 0; level <= static_cast<int>(qvn_cpu_detected()); ++level) {
        const qvn_test::cpu_level_limit kernels(level);
        SCOPED_TRACE("kernels " + std::to_string(kernels.level()));
        dfn_model net(set);
        std::vector<float> out(N);
        double worst_gain = 0, worst_coef = 0, worst_out = 0, worst_first = 0;
        for (int t = 0; t < FRAMES; ++t) {
            net.process(input.data() + t * HOP, out.data());
            double frame_gain = 0, frame_coef = 0;
            for (int b = 0; b < BANDS; ++b)
                frame_gain = std::max(frame_gain, std::fabs(double(net.erb_gains()[b]) - gains[t * BANDS + b]));
            for (int k = 0; k < TAPS * BINS; ++k) {
                const Ipp32fc c = net.coefficients()[k];
                frame_coef = std::max(frame_coef, std::fabs(double(c.re) - coefs[(t * TAPS * BINS + k) * 2]));
                frame_coef = std::max(frame_coef, std::fabs(double(c.im) - coefs[(t * TAPS * BINS + k) * 2 + 1]));
            }
            for (int i = 0; i < N; ++i) worst_out = std::max(worst_out, std::fabs(double(out[i]) - output[t * N + i]));
            if (t < 2) {
                worst_first = std::max({worst_first, frame_gain, frame_coef});
            } else {
                worst_gain = std::max(worst_gain, frame_gain);
                worst_coef = std::max(worst_coef, frame_coef);
            }
        }
        EXPECT_LT(worst_gain, GAIN_TOLERANCE);
        EXPECT_LT(worst_coef, COEF_TOLERANCE);
        EXPECT_LT(worst_first, FIRST_FRAMES_TOLERANCE);
        EXPECT_LT(worst_out, OUTPUT_TOLERANCE);
    }
}

// The front end's pairs (state-free parts of two calls computed together)
// give bit for bit what two single calls give, at every kernel level, from
// the first frames (zero spectra, the c0 history cleared) on.
TEST(DfnModelFixture, PairedCallsEqualSingleCallsBitForBit) {
    const std::vector<float> input = read_floats("dfn_input.f32", HOP * (FRAMES + 1));
    const auto set = load("dfn_random.qvnw");
    ASSERT_NE(set, nullptr);
    ASSERT_FALSE(::testing::Test::HasFailure());
    constexpr int PAIRS = 12;
    for (int level = 0; level <= static_cast<int>(qvn_cpu_detected()); ++level) {
        const qvn_test::cpu_level_limit kernels(level);
        SCOPED_TRACE("kernels " + std::to_string(kernels.level()));
        dfn_model single(set), paired(set);
        std::vector<float> expected(N), got(N);
        for (int pair = 0; pair < PAIRS; ++pair) {
            // The frames go in through a buffer the network's outputs overwrite.
            std::vector<float> frames(input.begin() + 2 * pair * HOP, input.begin() + 2 * pair * HOP + N + HOP);
            paired.begin_pair(frames.data(), frames.data() + HOP);
            std::fill(frames.begin(), frames.end(), 7.0f);
            for (int hop = 0; hop < 2; ++hop) {
                single.process(input.data() + (2 * pair + hop) * HOP, expected.data());
                paired.run_pair_hop(hop, got.data());
                for (int i = 0; i < N; ++i) ASSERT_EQ(got[i], expected[i]) << "pair " << pair << " hop " << hop;
                for (int b = 0; b < BANDS; ++b) ASSERT_EQ(paired.erb_gains()[b], single.erb_gains()[b]);
                for (int k = 0; k < TAPS * BINS; ++k) {
                    ASSERT_EQ(paired.coefficients()[k].re, single.coefficients()[k].re);
                    ASSERT_EQ(paired.coefficients()[k].im, single.coefficients()[k].im);
                }
            }
        }
    }
}

TEST(DfnModelFixture, ReferencePassThroughSetGivesTheReferenceOutput) {
    const std::vector<float> input = read_floats("dfn_input.f32", HOP * (FRAMES + 1));
    const std::vector<float> output = read_floats("dfn_passthrough_output.f32", FRAMES * N);
    const auto set = load("dfn_passthrough.qvnw");
    ASSERT_NE(set, nullptr);
    ASSERT_FALSE(::testing::Test::HasFailure());
    dfn_model net(set);
    std::vector<float> out(N);
    double worst = 0;
    for (int t = 0; t < FRAMES; ++t) {
        net.process(input.data() + t * HOP, out.data());
        for (int i = 0; i < N; ++i) worst = std::max(worst, std::fabs(double(out[i]) - output[t * N + i]));
    }
    EXPECT_LT(worst, OUTPUT_TOLERANCE);
}

}  // namespace

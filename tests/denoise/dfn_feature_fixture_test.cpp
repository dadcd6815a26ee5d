// The training pipeline computes the network's inputs in Python
// (tools/train/dfn_model.py, features()); the network is only trained for the
// inputs the engine gives it if both agree. The expected values were written
// by
//     /usr/bin/python3 tools/train/make_dfn_fixtures.py
// (float64 reference: numpy FFT, recursive running means).
#include "denoise/qvn_nn_dfn_feature_extractor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int N = 480;
constexpr int HOP = 240;
constexpr int BANDS = 32;
constexpr int DF = 96;
constexpr int FRAMES = 3;
constexpr int FIXTURE_FRAMES = 200;
// Features are dB / 40 and low bins over their running scale, values of
// order 1 to 10; single-precision transforms and logarithms stay well
// inside this.
constexpr double TOLERANCE = 1e-4;

std::vector<float> read_floats(const std::string& name, size_t count) {
    const std::string path = std::string(QVN_TEST_FIXTURE_DIR) + "/" + name;
    std::ifstream f(path, std::ios::binary);
    std::vector<float> v(count);
    f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(count * sizeof(float)));
    EXPECT_TRUE(f.good()) << "cannot read " << count << " values from " << path;
    return v;
}

TEST(DfnFeatureFixture, EngineFeaturesMatchTheTrainingFeatures) {
    const std::vector<float> input = read_floats("dfn_input.f32", HOP * (FIXTURE_FRAMES + 1));
    const std::vector<float> erb_expected = read_floats("dfn_features_erb.f32", FIXTURE_FRAMES * BANDS);
    const std::vector<float> df_expected = read_floats("dfn_features_df.f32", FIXTURE_FRAMES * 2 * DF);
    ASSERT_FALSE(::testing::Test::HasFailure());

    qvn_nn_dfn_feature_extractor fx(N, HOP, BANDS, DF, FRAMES);
    std::vector<float> erb(FRAMES * BANDS), df(2 * FRAMES * DF);
    std::vector<Ipp32fc> spectrum(N / 2 + 1);
    double worst_erb = 0, worst_df = 0;
    for (int t = 0; t < FIXTURE_FRAMES; ++t) {
        fx.process(input.data() + t * HOP, erb.data(), df.data(), spectrum.data());
        // The newest frame is the last slot of each history.
        for (int b = 0; b < BANDS; ++b)
            worst_erb = std::max(worst_erb, std::fabs(double(erb[(FRAMES - 1) * BANDS + b]) -
                                                      erb_expected[t * BANDS + b]));
        for (int part = 0; part < 2; ++part)
            for (int f = 0; f < DF; ++f)
                worst_df = std::max(worst_df, std::fabs(double(df[(part * FRAMES + FRAMES - 1) * DF + f]) -
                                                        df_expected[(t * 2 + part) * DF + f]));
    }
    EXPECT_LT(worst_erb, TOLERANCE);
    EXPECT_LT(worst_df, TOLERANCE);
}

}  // namespace

// The trained low-level suppressor against its training pipeline: the
// features the engine computes (tools/train/rnn_model.py, features()), and
// what the network and the synthesis make of them with a seeded random weight
// file, both written by
//     /usr/bin/python3 tools/train/make_rnn_fixtures.py
// (float64 reference). Also the shipped weights, the refusal of broken ones
// and the hostile-input rules of the C interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "data/quorvane_rnnoise_tables.h"
#include "data/quorvane_weights.h"
#include "denoise/quorvane_denoise_state.h"
#include "denoise/qvn_rnnoise_analysis.h"
#include "denoise/qvn_rnnoise_denoiser.h"
#include "engine/quorvane_rnnoise_weights.h"
#include "tests/support/weight_file_edit.h"

namespace {

// Sizes taken from the analysis class; FIXTURE_FRAMES must match the number of frames in the
// fixture files.
constexpr int FRAME = qvn_rnnoise_analysis::FRAME;
constexpr int FEATURES = qvn_rnnoise_analysis::FEATURES;
constexpr int BANDS = qvn_rnnoise_analysis::BANDS;
constexpr int FIXTURE_FRAMES = 120;

std::string fixture(const std::string& name) { return std::string(QVN_TEST_FIXTURE_DIR) + "/" + name; }

// Reads count native floats. A short file leaves the rest of the vector zero and records a
// non-fatal failure, which callers check with HasFailure before comparing.
std::vector<float> read_floats(const std::string& name, size_t count) {
    std::ifstream f(fixture(name), std::ios::binary);
    std::vector<float> v(count);
    f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(count * sizeof(float)));
    EXPECT_TRUE(f.good()) << "cannot read " << count << " values from " << name;
    return v;
}

// Parses the seeded random weight file against the rnnoise model name and table list; the caller
// asserts that a set came back.
std::shared_ptr<const quorvane_weight_set> random_weights() {
    std::shared_ptr<const quorvane_weight_set> set;
    std::string reason;
    EXPECT_EQ(quorvane_weight_set::parse_file(fixture("rnn_random.qvnw").c_str(), QVN_RNNOISE_MODEL_NAME,
                                              QVN_RNNOISE_TABLES, QVN_RNNOISE_TABLE_COUNT, &set, &reason),
              QVN_ERROR_NONE)
        << reason;
    return set;
}

TEST(RnnoiseFixture, EngineFeaturesMatchTheTrainingFeatures) {
    const std::vector<float> input = read_floats("rnn_input.f32", FRAME * FIXTURE_FRAMES);
    const std::vector<float> expected = read_floats("rnn_features.f32", FEATURES * FIXTURE_FRAMES);
    // Stops before comparing features against zero-filled vectors from a failed read.
    ASSERT_FALSE(::testing::Test::HasFailure());
    qvn_rnnoise_analysis analysis;
    // No period is reported before the first frame.
    EXPECT_EQ(analysis.period(), 0);
    float f[FEATURES];
    double worst = 0.0;
    int worst_frame = -1, worst_index = -1;
    // Keeps only the largest absolute difference over all frames and features, with where it
    // happened, so one bound covers the lot.
    for (int t = 0; t < FIXTURE_FRAMES; ++t) {
        analysis.process(input.data() + t * FRAME, f);
        for (int i = 0; i < FEATURES; ++i) {
            const double d = std::fabs(double(f[i]) - expected[t * FEATURES + i]);
            if (d > worst) {
                worst = d;
                worst_frame = t;
                worst_index = i;
            }
        }
        // The pitch feature is (period - 300) / 100.
        EXPECT_FLOAT_EQ(float(analysis.feature_period() - 300) / 100.0f, expected[t * FEATURES + FEATURES - 2]) << t;
        // The reported period never exceeds the one behind the feature and never drops below
        // MIN_PERIOD; the feature period may be a doubled one, as the next test shows.
        EXPECT_LE(analysis.period(), analysis.feature_period()) << t;
        EXPECT_GE(analysis.period(), qvn_rnnoise_analysis::MIN_PERIOD) << t;
    }
    EXPECT_LT(worst, 1e-4) << "frame " << worst_frame << ", feature " << worst_index;
}

TEST(RnnoiseFixture, NetworkAndSynthesisMatchTheReference) {
    const std::vector<float> input = read_floats("rnn_input.f32", FRAME * FIXTURE_FRAMES);
    const std::vector<float> gains = read_floats("rnn_random_gains.f32", BANDS * FIXTURE_FRAMES);
    const std::vector<float> vad = read_floats("rnn_random_vad.f32", FIXTURE_FRAMES);
    const std::vector<float> output = read_floats("rnn_random_output.f32", FRAME * FIXTURE_FRAMES);
    std::shared_ptr<const quorvane_weight_set> set = random_weights();
    ASSERT_TRUE(set);
    ASSERT_FALSE(::testing::Test::HasFailure());
    qvn_rnnoise_denoiser dn(set);
    std::vector<float> out(FRAME);
    double worst_gain = 0, worst_vad = 0, worst_out = 0;
    for (int t = 0; t < FIXTURE_FRAMES; ++t) {
        // process returns the voice probability; band gains and output samples for the frame are
        // compared right after.
        const float p = dn.process(out.data(), input.data() + t * FRAME);
        worst_vad = std::max(worst_vad, std::fabs(double(p) - vad[t]));
        for (int b = 0; b < BANDS; ++b)
            worst_gain = std::max(worst_gain, std::fabs(double(dn.gains()[b]) - gains[t * BANDS + b]));
        for (int i = 0; i < FRAME; ++i)
            worst_out = std::max(worst_out, std::fabs(double(out[i]) - output[t * FRAME + i]));
    }
    EXPECT_LT(worst_gain, 1e-4);
    EXPECT_LT(worst_vad, 1e-4);
    // Samples reach about 20000; gains agree to 1e-5 or so.
    EXPECT_LT(worst_out, 0.5);
}

TEST(RnnoiseFixture, ReportedPeriodUndoesPeriodDoubling) {
    // 137 Hz: 350.4 samples, between two lags of the 12 kHz search, where
    // the doubled period correlates best.
    qvn_rnnoise_analysis analysis;
    std::vector<float> tone(FRAME * 40);
    for (size_t i = 0; i < tone.size(); ++i) {
        double v = 0.0;
        // Eight harmonics at 1/h amplitude give a rich voiced tone at 8000 times that level.
        for (int h = 1; h <= 8; ++h) v += std::sin(2.0 * M_PI * 137.0 * h * static_cast<double>(i) / 48000.0) / h;
        tone[i] = static_cast<float>(8000.0 * v);
    }
    float f[FEATURES];
    // Forty frames let the pitch tracker settle; only the final period is checked, within 6
    // samples of 350.
    for (int t = 0; t < 40; ++t) analysis.process(tone.data() + t * FRAME, f);
    EXPECT_NEAR(analysis.period(), 350, 6);
}

TEST(RnnoiseWeights, ShippedSetLoadsAndBrokenFilesAreRefusedWhole) {
    std::shared_ptr<const quorvane_weight_set> shipped = quorvane_rnnoise_weights();
    ASSERT_TRUE(shipped);
    // The built-in set carries the model name and full table count, and a denoiser can be built
    // from it.
    EXPECT_EQ(shipped->model(), "rnnoise");
    EXPECT_EQ(shipped->table_count(), QVN_RNNOISE_TABLE_COUNT);
    EXPECT_NO_THROW(qvn_rnnoise_denoiser{shipped});

    size_t size = 0;
    const unsigned char* builtin = quorvane_builtin_rnnoise_weight_file(&size);
    const std::vector<unsigned char> good(builtin, builtin + size);
    std::vector<unsigned char> flipped = good;
    flipped[size / 2] ^= 0x40;  // a value changes: checksum
    // Cutting 9 bytes gives a length error, not a checksum error.
    std::vector<unsigned char> truncated(good.begin(), good.end() - 9);
    // A deep-filtering weight file: a valid container for the wrong model, so it is refused with
    // INVALID_VALUE.
    std::ifstream dfn_file(fixture("dfn_passthrough.qvnw"), std::ios::binary);
    const std::vector<unsigned char> other_model{std::istreambuf_iterator<char>(dfn_file),
                                                 std::istreambuf_iterator<char>()};
    ASSERT_FALSE(other_model.empty());
    struct {
        const std::vector<unsigned char>* bytes;
        qvn_error_code code;
    } cases[] = {{&flipped, QVN_ERROR_INVALID_VALUE},
                 {&truncated, QVN_ERROR_DATA_LENGTH},
                 {&other_model, QVN_ERROR_INVALID_VALUE}};
    for (const auto& c : cases) {
        EXPECT_EQ(qvn_load_rnnoise_weights_from_memory(c.bytes->data(), c.bytes->size()), c.code);
        // After each refused load, the same shared set is still in use.
        EXPECT_EQ(quorvane_rnnoise_weights(), shipped);  // the set in use stays
    }
    // The random set fits the network but does not work (the load's probe
    // refuses it); the shipped set with every value 1 % larger does.
    EXPECT_EQ(qvn_load_rnnoise_weights((fixture("rnn_random.qvnw")).c_str()), QVN_ERROR_INVALID_VALUE);
    EXPECT_EQ(quorvane_rnnoise_weights(), shipped);
    // Every value scaled by 1.01 passes the probe and becomes the set in use; restoring brings
    // back the very same shared object.
    const std::vector<unsigned char> changed = qvn_test::changed_weight_file(builtin, size, qvn_test::scaled{1.01f});
    EXPECT_EQ(qvn_load_rnnoise_weights_from_memory(changed.data(), changed.size()), QVN_ERROR_NONE);
    EXPECT_NE(quorvane_rnnoise_weights(), shipped);
    EXPECT_EQ(qvn_restore_builtin_rnnoise_weights(), QVN_ERROR_NONE);
    EXPECT_EQ(quorvane_rnnoise_weights(), shipped);
}

TEST(RnnoiseInterface, ModelChoiceSelectsTheSuppressor) {
    const int before = qvn_get_rnnoise_model();
    // An unknown model number is refused and leaves the current choice as it was.
    EXPECT_EQ(qvn_use_rnnoise_model(7), QVN_ERROR_INVALID_VALUE);
    EXPECT_EQ(qvn_get_rnnoise_model(), before);
    for (int model : {QVN_RNNOISE_MODEL_TRAINED, QVN_RNNOISE_MODEL_HAND_TUNED}) {
        ASSERT_EQ(qvn_use_rnnoise_model(model), QVN_ERROR_NONE);
        // rnnoise_create with no model argument follows the process-wide choice made above.
        DenoiseState* st = rnnoise_create(nullptr);
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(rnnoise_is_trained(st), model == QVN_RNNOISE_MODEL_TRAINED ? 1 : 0);
        rnnoise_destroy(st);
    }
    // Puts the earlier choice back so tests that run later are unaffected.
    qvn_use_rnnoise_model(before);
}

TEST(RnnoiseInterface, TrainedSuppressorSurvivesHostileInput) {
    const int before = qvn_get_rnnoise_model();
    qvn_use_rnnoise_model(QVN_RNNOISE_MODEL_TRAINED);
    // The deleter is rnnoise_destroy, so the state is freed on every exit path, including failed
    // assertions.
    std::unique_ptr<DenoiseState, void (*)(DenoiseState*)> st(rnnoise_create(nullptr), rnnoise_destroy);
    ASSERT_TRUE(st);
    ASSERT_EQ(rnnoise_is_trained(st.get()), 1);
    EXPECT_EQ(rnnoise_get_pitch(st.get()), 0);

    const std::vector<float> speechlike = read_floats("rnn_input.f32", FRAME * FIXTURE_FRAMES);
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // NaN, both infinities, values near the float limit, a subnormal (1e-40 lies below the
    // smallest normal float) and zero.
    const float hostile[] = {nan, inf, -inf, 1e38f, -1e38f, 1e-40f, 0.0f};
    std::vector<float> in(FRAME), out(FRAME);
    int frame = 0;
    for (float value : hostile) {
        // Five frames per value, 35 in all; every third sample is the hostile value and the rest
        // come from the speech fixture, which cycles every 120 frames.
        for (int repeat = 0; repeat < 5; ++repeat, ++frame) {
            for (int i = 0; i < FRAME; ++i)
                in[i] = (i % 3 == 0) ? value : speechlike[(frame % FIXTURE_FRAMES) * FRAME + i];
            const float p = rnnoise_process_frame(st.get(), out.data(), in.data());
            // Whatever the input, the probability stays in [0, 1], every output sample is finite
            // and the period stays within 60 to 768.
            EXPECT_TRUE(p >= 0.0f && p <= 1.0f) << value;
            for (float y : out) ASSERT_TRUE(std::isfinite(y)) << value;
            const int period = rnnoise_get_pitch(st.get());
            EXPECT_TRUE(period >= 60 && period <= 768) << period;
        }
    }
    // Silence in, silence out once the last sound has left both windows.
    std::fill(in.begin(), in.end(), 0.0f);
    // Three silent frames are enough for the output to be exactly zero.
    for (int i = 0; i < 3; ++i) rnnoise_process_frame(st.get(), out.data(), in.data());
    for (float y : out) EXPECT_EQ(y, 0.0f);
    // A reset returns the reported period to 0, as for a fresh state.
    rnnoise_reset(st.get());
    EXPECT_EQ(rnnoise_get_pitch(st.get()), 0);
    qvn_use_rnnoise_model(before);
}

}  // namespace

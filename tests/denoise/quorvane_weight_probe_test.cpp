// The network check of a weight set on load: the shipped sets pass the probe
// with a wide margin; sets that pass the container check but silence or
// blast every talker (values scaled up or down, a negative batch
// normalisation variance, random values) are refused with the reason logged
// and the set in use kept; the probe runs in networks of its own.
#include "denoise/quorvane_weight_probe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "data/quorvane_weights.h"
#include "denoise/dfn_model.h"
#include "denoise/qvn_rnnoise_denoiser.h"
#include "tests/support/log_capture.h"
#include "tests/support/weight_file_edit.h"

namespace {

enum model { DFN, LOW };

std::vector<unsigned char> builtin_file(model m) {
    std::size_t size = 0;
    const unsigned char* data =
        m == DFN ? quorvane_builtin_dfn_weight_file(&size) : quorvane_builtin_rnnoise_weight_file(&size);
    return {data, data + size};
}

std::vector<unsigned char> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string fixture(const char* name) { return std::string(QVN_TEST_FIXTURE_DIR) + "/" + name; }

// The set of a file, through the container check alone.
std::shared_ptr<const quorvane_weight_set> parsed(model m, const std::vector<unsigned char>& f) {
    std::shared_ptr<const quorvane_weight_set> set;
    std::string reason;
    const qvn_error_code code =
        m == DFN ? quorvane_weight_set::parse(f.data(), f.size(), "memory", QVN_DFN_MODEL_NAME, QVN_DFN_TABLES,
                                              QVN_DFN_TABLE_COUNT, &set, &reason)
                 : quorvane_weight_set::parse(f.data(), f.size(), "memory", QVN_RNNOISE_MODEL_NAME,
                                              QVN_RNNOISE_TABLES, QVN_RNNOISE_TABLE_COUNT, &set, &reason);
    EXPECT_EQ(code, QVN_ERROR_NONE) << reason;
    return set;
}

quorvane_probe_result probe(model m, const std::shared_ptr<const quorvane_weight_set>& set) {
    return m == DFN ? quorvane_probe_dfn_weights(set) : quorvane_probe_rnnoise_weights(set);
}

qvn_error_code load(model m, const std::vector<unsigned char>& f) {
    return m == DFN ? quorvane_load_dfn_weights(f.data(), f.size()) : quorvane_load_rnnoise_weights(f.data(), f.size());
}

std::shared_ptr<const quorvane_weight_set> in_use(model m) {
    return m == DFN ? quorvane_dfn_weights() : quorvane_rnnoise_weights();
}

struct restore_builtin_sets {
    ~restore_builtin_sets() {
        quorvane_restore_builtin_dfn_weights();
        quorvane_restore_builtin_rnnoise_weights();
    }
};

// The first value of the first batch normalisation variance set to v.
std::vector<unsigned char> with_first_variance(float v) {
    const std::vector<unsigned char> f = builtin_file(DFN);
    bool done = false;
    return qvn_test::changed_weight_file(f.data(), f.size(), [&](std::size_t, const std::string& name, std::size_t,
                                                                 float x) {
        if (done || name.find("_running_var_") == std::string::npos) return x;
        done = true;
        return v;
    });
}

}  // namespace

TEST(WeightProbe, SignalHoldsSpeechAtItsLevelWithNoiseTenDecibelsBelow) {
    const float* s = quorvane_probe_speech();
    const float* x = quorvane_probe_input();
    double speech = 0, noise = 0, lead = 0;
    int active = 0;
    for (int i = 0; i < QVN_PROBE_SAMPLES; ++i) {
        ASSERT_TRUE(std::isfinite(x[i]));
        if (i < QVN_PROBE_SAMPLES / 5) lead += static_cast<double>(s[i]) * s[i];  // noise alone first
        if (s[i] == 0.0f) continue;
        speech += static_cast<double>(s[i]) * s[i];
        noise += static_cast<double>(x[i] - s[i]) * (x[i] - s[i]);
        ++active;
    }
    EXPECT_EQ(lead, 0.0);
    EXPECT_GT(active, QVN_PROBE_SAMPLES / 2);
    // Level against a full-scale sine (power 1/2); noise over the same samples.
    EXPECT_NEAR(10 * std::log10(speech / active / 0.5), QVN_PROBE_SPEECH_DBFS, 0.2);
    EXPECT_NEAR(10 * std::log10(speech / noise), 10.0, 0.3);
    EXPECT_LT(QVN_PROBE_SAMPLES, 48000);  // well under a second: loading stays quick
}

// The built-in sets and the pass-through set are far inside the bound; the
// figures are the ones quoted at QVN_PROBE_SPEECH_LEVEL_BOUND_DB.
TEST(WeightProbe, ShippedSetsPassWithAWideMargin) {
    std::shared_ptr<const quorvane_weight_set> passthrough;
    std::string reason;
    ASSERT_EQ(quorvane_weight_set::parse_file(QVN_TEST_DFN_PASSTHROUGH, QVN_DFN_MODEL_NAME, QVN_DFN_TABLES,
                                              QVN_DFN_TABLE_COUNT, &passthrough, &reason),
              QVN_ERROR_NONE)
        << reason;
    const struct {
        const char* what;
        model m;
        std::shared_ptr<const quorvane_weight_set> set;
    } cases[] = {{"built-in deep filtering", DFN, parsed(DFN, builtin_file(DFN))},
                 {"pass-through deep filtering", DFN, passthrough},
                 {"built-in trained low level", LOW, parsed(LOW, builtin_file(LOW))}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const quorvane_probe_result r = probe(c.m, c.set);
        std::printf("%s: speech level on the probe %+.2f dB\n", c.what, r.speech_level_db);
        EXPECT_TRUE(r.finite);
        EXPECT_LT(std::fabs(r.speech_level_db), QVN_PROBE_SPEECH_LEVEL_BOUND_DB - 3.0);
        EXPECT_EQ(c.m == DFN ? quorvane_check_dfn_weights(c.set, &reason) : quorvane_check_rnnoise_weights(c.set, &reason),
                  QVN_ERROR_NONE)
            << reason;
    }
    // The pass-through set gives its input back: the lag the probe removes is
    // the network's own.
    EXPECT_NEAR(probe(DFN, passthrough).speech_level_db, 0.0, 0.2);
}

// Sets that pass every container check, yet silence or blast every talker:
// refused with the reason logged, the set in use (here not the built-in
// one) stays and networks built afterwards still get it.
TEST(WeightProbe, SetsThatSilenceOrBlastEveryTalkerAreRefusedAndTheSetInUseStays) {
    restore_builtin_sets restore;
    const std::vector<unsigned char> dfn = builtin_file(DFN), low = builtin_file(LOW);
    const struct {
        const char* what;
        model m;
        std::vector<unsigned char> file;
        const char* reason;  // part of the logged line
    } cases[] = {
        {"negative variance", DFN, with_first_variance(-1e-5f), "negative variance"},
        {"deep filtering x100", DFN, qvn_test::changed_weight_file(dfn.data(), dfn.size(), qvn_test::scaled{100.0f}),
         "speech level by +"},
        {"deep filtering x1e-3", DFN, qvn_test::changed_weight_file(dfn.data(), dfn.size(), qvn_test::scaled{1e-3f}),
         "speech level by -"},
        {"deep filtering random", DFN, read_file(fixture("dfn_random.qvnw")), "speech level"},
        {"low level x1e-3", LOW, qvn_test::changed_weight_file(low.data(), low.size(), qvn_test::scaled{1e-3f}),
         "speech level by -6"},
        {"low level random", LOW, read_file(fixture("rnn_random.qvnw")), "speech level"},
    };
    // Sets in use that are not the built-in ones, so that "stays" cannot be
    // a fallback to the built-in set.
    const std::vector<unsigned char> dfn_other = read_file(QVN_TEST_DFN_PASSTHROUGH);
    const std::vector<unsigned char> low_other =
        qvn_test::changed_weight_file(low.data(), low.size(), qvn_test::scaled{1.01f});
    ASSERT_EQ(load(DFN, dfn_other), QVN_ERROR_NONE);
    ASSERT_EQ(load(LOW, low_other), QVN_ERROR_NONE);
    const std::shared_ptr<const quorvane_weight_set> before[2] = {in_use(DFN), in_use(LOW)};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(parsed(c.m, c.file), nullptr);  // the container check alone takes it
        log_capture log(QVN_LOG_ERROR);
        EXPECT_EQ(load(c.m, c.file), QVN_ERROR_INVALID_VALUE);
        const auto lines = log.texts(QVN_LOG_ERROR);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("refused"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
        EXPECT_EQ(in_use(DFN), before[DFN]);
        EXPECT_EQ(in_use(LOW), before[LOW]);
    }
    const dfn_model network;
    EXPECT_EQ(&network.weights(), before[DFN].get());
    // A variance of zero is possible (a channel that never varied) and is no
    // reason to refuse.
    std::string reason;
    EXPECT_EQ(quorvane_check_dfn_weights(parsed(DFN, with_first_variance(0.0f)), &reason), QVN_ERROR_NONE) << reason;
}

// The probe builds networks of its own: it starts from a fresh state every
// time (the same figures twice) and changes nothing in networks already
// running on the set, which continue bit for bit as if no load had happened.
TEST(WeightProbe, RunsFreshAndLeavesNoStateInRunningNetworks) {
    restore_builtin_sets restore;
    const std::vector<unsigned char> dfn = builtin_file(DFN), low = builtin_file(LOW);
    const std::vector<unsigned char> refused =
        qvn_test::changed_weight_file(dfn.data(), dfn.size(), qvn_test::scaled{100.0f});
    const auto dfn_set = quorvane_dfn_weights();
    const auto low_set = quorvane_rnnoise_weights();
    dfn_model watched(dfn_set), quiet(dfn_set);
    qvn_rnnoise_denoiser watched_low(low_set), quiet_low(low_set);
    const float* x = quorvane_probe_input();
    std::vector<float> a(480), b(480), frame(480);
    for (int call = 0; call < 40; ++call) {
        if (call == 20) {
            EXPECT_EQ(load(DFN, dfn), QVN_ERROR_NONE);  // the probe runs on an accepted set
            EXPECT_EQ(load(LOW, low), QVN_ERROR_NONE);
            log_capture log(QVN_LOG_ERROR);
            EXPECT_EQ(load(DFN, refused), QVN_ERROR_INVALID_VALUE);  // and on a refused one
        }
        watched.process(x + 240 * call, a.data());
        quiet.process(x + 240 * call, b.data());
        ASSERT_EQ(a, b) << "call " << call;
        for (int i = 0; i < 480; ++i) frame[static_cast<std::size_t>(i)] = 32768.0f * x[480 * call + i];
        watched_low.process(a.data(), frame.data());
        quiet_low.process(b.data(), frame.data());
        ASSERT_EQ(a, b) << "call " << call;
    }
    for (model m : {DFN, LOW}) {
        const auto set = parsed(m, builtin_file(m));
        const quorvane_probe_result first = probe(m, set), second = probe(m, set);
        EXPECT_EQ(first.speech_level_db, second.speech_level_db);
    }
}

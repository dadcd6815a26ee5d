// A talker's deep-filtering noise suppression (QVN_CONTROL_ANC_HIGH 1, the
// default level) through the flat interface, with the built-in pass-through
// weights: every wet/dry mix gives the same, merely delayed signal at every
// block length (dry and wet are aligned, so 50 % adds no comb filter),
// stereo talkers are heard with L = R, and the network's destruction line
// belongs to talkers only.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "data/quorvane_weights.h"
#include "engine/quorvane.h"
#include "engine/qvn_source.h"
#include "tests/support/conference.h"
#include "tests/support/dfn_passthrough.h"
#include "tests/support/log_capture.h"

using qvn_test::conference;

namespace {

std::vector<float> voice_like(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 0.01f);
    std::vector<float> x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        double v = 0.0;
        for (int h = 1; h <= 12; ++h) v += std::sin(2.0 * M_PI * 130.0 * h * i / 48000.0) / h;
        x[static_cast<size_t>(i)] = static_cast<float>(0.08 * v) + g(rng);
    }
    return x;
}

// What a bypassed listener hears (left and right) of one talker with the
// deep-filtering suppressor on at the given mix.
struct heard {
    std::vector<float> left, right;
};
heard listen(int n, int mix, const std::vector<float>& left, const std::vector<float>* right = nullptr) {
    conference c({48000, n, 2, false, 1});
    c.room(1);
    c.join(1, 1, {48000, right ? 2 : 1, QVN_PARTICIPANT_SOURCE_ONLY});
    c.join(1, 2, {48000, 1, QVN_PARTICIPANT_LISTENER_ONLY});
    c.set(1, 2, QVN_CONTROL_STEREO_BYPASS_ENABLE, 1);
    c.set(1, 1, QVN_CONTROL_ANC_ENABLE, 1);
    c.set(1, 1, QVN_CONTROL_ANC_HIGH, 1);
    c.set(1, 1, QVN_CONTROL_ANC_MIX, mix);
    heard h;
    const int channels = right ? 2 : 1;
    std::vector<float> in(static_cast<size_t>(channels * n)), out(2 * static_cast<size_t>(n));
    for (size_t b = 0; (b + 1) * static_cast<size_t>(n) <= left.size(); ++b) {
        std::copy(left.begin() + static_cast<long>(b * n), left.begin() + static_cast<long>((b + 1) * n), in.begin());
        if (right)
            std::copy(right->begin() + static_cast<long>(b * n), right->begin() + static_cast<long>((b + 1) * n),
                      in.begin() + n);
        EXPECT_EQ(qvn_input_audio_float(c.handle, 1, 1, in.data(), n), QVN_ERROR_NONE);
        EXPECT_EQ(qvn_output_audio_float(c.handle, 1, 2, out.data()), QVN_ERROR_NONE);
        h.left.insert(h.left.end(), out.begin(), out.begin() + n);
        h.right.insert(h.right.end(), out.begin() + n, out.end());
    }
    return h;
}

double max_error_after_delay(const std::vector<float>& y, const std::vector<float>& x, int delay, float gain = 1.0f) {
    double worst = 0.0;
    for (size_t i = static_cast<size_t>(delay); i < y.size(); ++i)
        worst = std::max(worst, static_cast<double>(std::fabs(y[i] - gain * x[i - static_cast<size_t>(delay)])));
    return worst;
}

TEST(ParticipantDfn, EveryMixIsTheAlignedSignalAtEveryBlockLength) {
    qvn_test::passthrough_dfn_weights weights;  // gives the input back unchanged
    const std::vector<float> x = voice_like(24000, 1);
    for (int n : {480, 512, 960, 1024}) {
        const int delay = 720 + (n % 480 == 0 ? 0 : n);
        for (int mix : {0, 50, 100}) {
            SCOPED_TRACE("block " + std::to_string(n) + ", mix " + std::to_string(mix));
            const heard h = listen(n, mix, x);
            // Within the dither (2^-18) and transform rounding; a dry path
            // 480 samples off would leave errors of the signal's own size.
            EXPECT_LT(max_error_after_delay(h.left, x, delay, QVN_MIXER_MONO_TO_STEREO_GAIN), 1e-4);
            EXPECT_EQ(h.left, h.right);
        }
    }
}

TEST(ParticipantDfn, StereoTalkerIsHeardWithLeftEqualRight) {
    qvn_test::passthrough_dfn_weights weights;  // gives the input back unchanged
    const std::vector<float> left = voice_like(24000, 2), right = voice_like(24000, 3);
    std::vector<float> mono(left.size());
    for (size_t i = 0; i < mono.size(); ++i) mono[i] = (left[i] + right[i]) * 0.5f;
    for (int n : {480, 512}) {
        SCOPED_TRACE(n);
        const heard h = listen(n, 70, left, &right);
        EXPECT_EQ(h.left, h.right);
        EXPECT_LT(max_error_after_delay(h.left, mono, 720 + (n % 480 == 0 ? 0 : n)), 1e-4);
    }
}

TEST(ParticipantDfn, OnlyTalkersLogTheNetworksDestruction) {
    conference c;
    c.room(1);
    c.join(1, 1, {48000, 1, QVN_PARTICIPANT_REGULAR});
    c.join(1, 2, {48000, 1, QVN_PARTICIPANT_LISTENER_ONLY});
    log_capture log(QVN_LOG_DEBUG);
    const std::string line = "Noise cancellation model: DFN (destroyed)";
    auto count = [&] {
        int found = 0;
        for (const auto& entry : log.take())
            if (entry.second == line) {
                EXPECT_EQ(entry.first, QVN_LOG_DEBUG);
                ++found;
            }
        return found;
    };
    ASSERT_EQ(qvn_remove_participant(c.handle, 1, 2), QVN_ERROR_NONE);
    EXPECT_EQ(count(), 0);
    ASSERT_EQ(qvn_remove_participant(c.handle, 1, 1), QVN_ERROR_NONE);
    EXPECT_EQ(count(), 1);
}

}  // namespace

// Trained low-level suppressors of several talkers share their transform
// plans, constant tables and built-in weights: suppressors running at once
// on their own threads give, bit for bit, what one gives alone.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "data/quorvane_weights.h"
#include "denoise/qvn_rnnoise_denoiser.h"
#include "tests/support/signals.h"

namespace {

constexpr int FRAME = qvn_rnnoise_denoiser::FRAME;
constexpr int FRAMES = 150;

// A voiced tone in noise, in the 16-bit range; each talker its own.
std::vector<float> talker_signal(int talker) {
    std::vector<float> x = qvn_test::gaussian_noise(FRAME * FRAMES, 800.0f, 11u + static_cast<unsigned>(talker));
    const std::vector<float> tone = qvn_test::sine(140.0 + 30.0 * talker, 6000.0, FRAME * FRAMES, 48000);
    for (size_t i = 0; i < x.size(); ++i) x[i] += tone[i];
    return x;
}

// Output samples followed by the voice probability and pitch of every frame.
std::vector<float> run(const std::vector<float>& in) {
    qvn_rnnoise_denoiser denoiser(quorvane_rnnoise_weights());
    std::vector<float> result(in.size());
    for (int f = 0; f < FRAMES; ++f) {
        const float vad = denoiser.process(result.data() + f * FRAME, in.data() + f * FRAME);
        result.push_back(vad);
        result.push_back(static_cast<float>(denoiser.period()));
    }
    return result;
}

TEST(RnnoiseDenoiserConcurrency, TalkersOnTheirOwnThreadsMatchOneAlone) {
    quorvane_restore_builtin_rnnoise_weights();
    constexpr int TALKERS = 4;
    std::vector<std::vector<float>> inputs, alone(TALKERS), together(TALKERS);
    for (int t = 0; t < TALKERS; ++t) inputs.push_back(talker_signal(t));
    for (int t = 0; t < TALKERS; ++t) alone[static_cast<size_t>(t)] = run(inputs[static_cast<size_t>(t)]);
    std::vector<std::thread> threads;
    for (int t = 0; t < TALKERS; ++t)
        threads.emplace_back([&, t] { together[static_cast<size_t>(t)] = run(inputs[static_cast<size_t>(t)]); });
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < TALKERS; ++t) {
        const std::vector<float>& a = alone[static_cast<size_t>(t)];
        const std::vector<float>& b = together[static_cast<size_t>(t)];
        ASSERT_EQ(a.size(), b.size());
        EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << "talker " << t;
    }
    // The talkers differ, so equal results are not an artefact of equal input.
    EXPECT_NE(std::memcmp(alone[0].data(), alone[1].data(), alone[0].size() * sizeof(float)), 0);
}

}  // namespace

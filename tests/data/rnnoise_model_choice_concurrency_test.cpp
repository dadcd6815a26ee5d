// The low-level suppressor a talker gets: a thread's own choice goes ahead of
// the process-wide one and never reaches talkers that other threads build,
// even while the process-wide choice keeps changing.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "data/quorvane_weights.h"
#include "engine/quorvane.h"
#include "engine/quorvane_rnnoise_weights.h"

namespace {

constexpr int RATE = 48000, BLOCK = 480, BLOCKS = 40;
constexpr int ROOM = 1, TALKER = 1, LISTENER = 2;

// A voiced tone in white noise, the same on every call.
std::vector<float> test_input() {
    std::vector<float> x(static_cast<size_t>(BLOCK) * BLOCKS);
    uint32_t seed = 7;
    for (size_t i = 0; i < x.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        const float noise = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
        x[i] = 0.05f * noise + 0.1f * static_cast<float>(std::sin(2 * M_PI * 210.0 * static_cast<double>(i) / RATE));
    }
    return x;
}

// The input through a fresh talker with the low-level suppressor, built on
// the calling thread; empty when a call fails.
std::vector<float> low_level_output(const std::vector<float>& x) {
    qvn_error_code code = QVN_ERROR_NONE;
    qvn_enable_logging(false);  // initialisation logs that no websocket file was named
    qvn_handle h = qvn_initialize_library(nullptr, nullptr, &code, {RATE, BLOCK, 1, false, 1});
    qvn_enable_logging(true);
    std::vector<float> out(x.size());
    bool ok = h != nullptr && qvn_create_room(h, ROOM) == QVN_ERROR_NONE &&
              qvn_add_participant(h, ROOM, TALKER, "t", {RATE, 1, QVN_PARTICIPANT_SOURCE_ONLY}) == QVN_ERROR_NONE &&
              qvn_add_participant(h, ROOM, LISTENER, "l", {RATE, 1, QVN_PARTICIPANT_LISTENER_ONLY}) ==
                  QVN_ERROR_NONE &&
              qvn_set_participant_state(h, ROOM, LISTENER, QVN_CONTROL_STEREO_BYPASS_ENABLE, 1) == QVN_ERROR_NONE &&
              qvn_set_participant_state(h, ROOM, TALKER, QVN_CONTROL_ANC_ENABLE, 1) == QVN_ERROR_NONE &&
              qvn_set_participant_state(h, ROOM, TALKER, QVN_CONTROL_ANC_HIGH, 0) == QVN_ERROR_NONE;
    for (size_t at = 0; ok && at < x.size(); at += BLOCK) {
        ok = qvn_input_audio_float(h, ROOM, TALKER, &x[at], BLOCK) == QVN_ERROR_NONE &&
             qvn_output_audio_float(h, ROOM, LISTENER, &out[at]) == QVN_ERROR_NONE;
    }
    if (h) qvn_destroy_library(h);
    if (!ok) out.clear();
    return out;
}

double max_difference(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size() || a.empty()) return HUGE_VAL;
    double d = 0;
    for (size_t i = 0; i < a.size(); ++i) d = std::max(d, static_cast<double>(std::fabs(a[i] - b[i])));
    return d;
}

class thread_choice_reset {
public:
    ~thread_choice_reset() { qvn_use_rnnoise_model_on_thread(QVN_RNNOISE_MODEL_PROCESS_WIDE); }
};

TEST(RnnoiseModelChoice, ThreadChoiceGoesAheadAndStaysOnItsThread) {
    thread_choice_reset reset;
    const int process_wide = qvn_get_rnnoise_model();
    EXPECT_EQ(qvn_get_rnnoise_model_on_thread(), QVN_RNNOISE_MODEL_PROCESS_WIDE);
    EXPECT_EQ(qvn_use_rnnoise_model_on_thread(5), QVN_ERROR_INVALID_VALUE);
    EXPECT_EQ(qvn_get_rnnoise_model_on_thread(), QVN_RNNOISE_MODEL_PROCESS_WIDE);
    for (const int model : {QVN_RNNOISE_MODEL_HAND_TUNED, QVN_RNNOISE_MODEL_TRAINED}) {
        ASSERT_EQ(qvn_use_rnnoise_model_on_thread(model), QVN_ERROR_NONE);
        EXPECT_EQ(quorvane_rnnoise_trained(), model == QVN_RNNOISE_MODEL_TRAINED);
        EXPECT_EQ(qvn_get_rnnoise_model(), process_wide);  // the process-wide choice is untouched
        bool other_thread_trained = false;
        std::thread([&] { other_thread_trained = quorvane_rnnoise_trained(); }).join();
        EXPECT_EQ(other_thread_trained, process_wide == QVN_RNNOISE_MODEL_TRAINED);
    }
    ASSERT_EQ(qvn_use_rnnoise_model_on_thread(QVN_RNNOISE_MODEL_PROCESS_WIDE), QVN_ERROR_NONE);
    EXPECT_EQ(quorvane_rnnoise_trained(), process_wide == QVN_RNNOISE_MODEL_TRAINED);
}

TEST(RnnoiseModelChoice, TalkersBuiltOnTwoThreadsGetTheModelTheirThreadAskedFor) {
    thread_choice_reset reset;
    const int process_wide = qvn_get_rnnoise_model();
    const std::vector<float> x = test_input();
    std::vector<float> reference[2];
    for (const int model : {QVN_RNNOISE_MODEL_HAND_TUNED, QVN_RNNOISE_MODEL_TRAINED}) {
        ASSERT_EQ(qvn_use_rnnoise_model_on_thread(model), QVN_ERROR_NONE);
        reference[model] = low_level_output(x);
        ASSERT_FALSE(reference[model].empty());
    }
    // The two suppressors must be told apart by their output for the check
    // below to mean anything.
    const double between_models = max_difference(reference[0], reference[1]);
    ASSERT_GT(between_models, 1e-3);

    std::atomic<bool> done{false};
    // Flips the process-wide choice all the time, as a second user of the
    // library in the same process might.
    std::thread flipper([&] {
        for (int i = 0; !done.load(); ++i) qvn_use_rnnoise_model(i % 2);
    });
    std::atomic<int> wrong[2] = {{0}, {0}};
    auto worker = [&](int model) {
        qvn_use_rnnoise_model_on_thread(model);
        for (int round = 0; round < 12; ++round) {
            if (max_difference(low_level_output(x), reference[model]) > between_models * 1e-3) ++wrong[model];
        }
    };
    std::thread hand(worker, QVN_RNNOISE_MODEL_HAND_TUNED);
    std::thread trained(worker, QVN_RNNOISE_MODEL_TRAINED);
    hand.join();
    trained.join();
    done = true;
    flipper.join();
    qvn_use_rnnoise_model(process_wide);
    EXPECT_EQ(wrong[0].load(), 0) << "talkers of the hand-tuned thread got another suppressor";
    EXPECT_EQ(wrong[1].load(), 0) << "talkers of the trained thread got another suppressor";
}

}  // namespace

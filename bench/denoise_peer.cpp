// The low-level noise suppressors (trained and hand-tuned) against WebRTC's
// noise suppression (audio processing 0.3, noise suppression alone), per
// 10 ms block of 48 kHz mono, timed in the same run, in turns: thread CPU
// time, best of several rounds.
// WebRTC is linked into this program only, never into the engine.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "bench/bench_clock.h"
#include "denoise/quorvane_denoise_state.h"
#include "engine/quorvane_rnnoise_weights.h"
#include "tools/peers/webrtc_noise_suppressor.h"

namespace {

constexpr int FRAME = 480;
constexpr int FRAMES = 200;  // 2 s of signal, cycled

double thread_seconds() { return qvn_thread_seconds(); }

// A voiced sound with a gliding pitch in noise, in the unit range.
std::vector<float> noisy_voice() {
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> v(static_cast<size_t>(FRAME) * FRAMES);
    double phase = 0.0;
    for (size_t i = 0; i < v.size(); ++i) {
        const double f0 = 120.0 + 60.0 * std::sin(2.0 * M_PI * 0.5 * static_cast<double>(i) / 48000.0);
        phase += 2.0 * M_PI * f0 / 48000.0;
        const double voiced = 0.2 * (std::sin(phase) + 0.5 * std::sin(2 * phase) + 0.25 * std::sin(3 * phase));
        const bool pause = (i / 24000) % 3 == 2;
        v[i] = static_cast<float>(pause ? 0.0 : voiced) + noise(rng);
    }
    return v;
}

// Frames of 16-bit-range input through one suppressor; adds the voice
// probabilities to *sink so the work cannot be dropped.
double time_suppressor(DenoiseState* st, const std::vector<float>& scaled, std::vector<float>& out, float* sink) {
    const double start = thread_seconds();
    for (int f = 0; f < FRAMES; ++f)
        *sink += rnnoise_process_frame(st, out.data(), scaled.data() + static_cast<size_t>(f) * FRAME);
    return (thread_seconds() - start) / FRAMES;
}

DenoiseState* make_suppressor(int model) {
    const int before = qvn_get_rnnoise_model();
    qvn_use_rnnoise_model(model);
    DenoiseState* st = rnnoise_create(nullptr);
    qvn_use_rnnoise_model(before);
    return st;
}

}  // namespace

int main() {
    const std::vector<float> signal = noisy_voice();
    std::vector<float> scaled(signal.size());
    for (size_t i = 0; i < signal.size(); ++i) scaled[i] = 32768.0f * signal[i];

    DenoiseState* trained = make_suppressor(QVN_RNNOISE_MODEL_TRAINED);
    DenoiseState* hand_tuned = make_suppressor(QVN_RNNOISE_MODEL_HAND_TUNED);
    if (trained == nullptr || hand_tuned == nullptr || rnnoise_is_trained(trained) != 1 ||
        rnnoise_is_trained(hand_tuned) != 0) {
        std::fprintf(stderr, "cannot create both low-level suppressors\n");
        return 1;
    }
    std::unique_ptr<webrtc::AudioProcessing> apm = make_webrtc_noise_suppressor(webrtc::NoiseSuppression::kHigh);
    const webrtc::StreamConfig stream(48000, 1);

    std::vector<float> out(FRAME);
    double best_trained = 1e30, best_hand = 1e30, best_webrtc = 1e30;
    float sink = 0.0f;
    for (int round = 0; round < 9; ++round) {
        best_trained = std::min(best_trained, time_suppressor(trained, scaled, out, &sink));
        best_hand = std::min(best_hand, time_suppressor(hand_tuned, scaled, out, &sink));
        const double start = thread_seconds();
        for (int f = 0; f < FRAMES; ++f) {
            const float* src[1] = {signal.data() + static_cast<size_t>(f) * FRAME};
            float* dst[1] = {out.data()};
            apm->ProcessStream(src, stream, stream, dst);
            sink += out[0];
        }
        best_webrtc = std::min(best_webrtc, (thread_seconds() - start) / FRAMES);
    }
    rnnoise_destroy(trained);
    rnnoise_destroy(hand_tuned);
    std::printf("Per 10 ms block of 48 kHz mono, thread CPU time, best of 9 rounds in turns:\n");
    std::printf("  low-level suppressor, trained     %8.2f us\n", best_trained * 1e6);
    std::printf("  low-level suppressor, hand-tuned  %8.2f us\n", best_hand * 1e6);
    std::printf("  WebRTC noise suppression          %8.2f us  (audio processing 0.3, level high)\n", best_webrtc * 1e6);
    std::printf("  ratio trained / WebRTC            %8.2f  (target <= 1)\n", best_trained / best_webrtc);
    std::printf("  ratio hand-tuned / WebRTC         %8.2f  (target <= 1)%s\n", best_hand / best_webrtc,
                sink == 1234.5f ? " " : "");
    return 0;
}

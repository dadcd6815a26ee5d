// Time per block of the talker's noise-suppression front end at the engine's
// block lengths (mono, denoising in place with a dry copy), and per 480-sample
// frame of each low-level suppressor alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "denoise/quorvane_denoise_state.h"
#include "denoise/quorvane_rnn.h"
#include "engine/quorvane_rnnoise_weights.h"

namespace {

std::vector<float> noisy_voice(size_t n, float scale) {
    std::mt19937 rng(5);
    std::normal_distribution<float> g(0.0f, 0.02f * scale);
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = scale * 0.2f * static_cast<float>(std::sin(2.0 * 3.14159265 * 150.0 * static_cast<double>(i) / 48000.0)) +
               g(rng);
    return v;
}

void BM_RnnFrontEndBlock(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    quorvane_rnn rnn(n, 1);
    const std::vector<float> signal = noisy_voice(static_cast<size_t>(n) * 64, 1.0f);
    std::vector<float> block(n), dry(n);
    size_t call = 0;
    for (auto _ : state) {
        const float* src = signal.data() + (call++ % 64) * static_cast<size_t>(n);
        std::copy(src, src + n, block.begin());
        benchmark::DoNotOptimize(rnn.process(block.data(), block.data(), dry.data()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_RnnFrontEndBlock)->Arg(480)->Arg(512)->Arg(960)->Arg(1024);

// Argument: the suppressor (QVN_RNNOISE_MODEL_HAND_TUNED 0, _TRAINED 1), so
// one run gives the ratio of the two.
void BM_DenoiseFrame(benchmark::State& state) {
    const int before = qvn_get_rnnoise_model();
    qvn_use_rnnoise_model(static_cast<int>(state.range(0)));
    DenoiseState* st = rnnoise_create(nullptr);
    qvn_use_rnnoise_model(before);
    const std::vector<float> signal = noisy_voice(480 * 64, 32768.0f);
    std::vector<float> out(480);
    size_t frame = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(rnnoise_process_frame(st, out.data(), signal.data() + (frame++ % 64) * 480));
        benchmark::ClobberMemory();
    }
    rnnoise_destroy(st);
}
BENCHMARK(BM_DenoiseFrame)->Arg(QVN_RNNOISE_MODEL_HAND_TUNED)->Arg(QVN_RNNOISE_MODEL_TRAINED);

}  // namespace

// Time per block of the talker's equaliser and de-esser at the engine's
// block lengths (48 kHz). Each equaliser case runs voiced blocks (analysis,
// filter design and filtering) or unvoiced ones (filtering only).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "effects/quorvane_auto_EQ.h"
#include "effects/quorvane_deesser.h"

namespace {

constexpr int RATE = 48000;

std::vector<float> speech_like_block(int frames, int channels) {
    std::mt19937 rng(7);
    std::normal_distribution<float> g(0.0f, 0.1f);
    std::vector<float> x(static_cast<size_t>(frames) * channels);
    for (float& v : x) v = g(rng);
    return x;
}

void BM_AutoEQ(benchmark::State& state) {
    const int frames = static_cast<int>(state.range(0));
    const bool voiced = state.range(1) != 0;
    quorvane_auto_EQ eq(RATE, 1, frames);
    std::vector<float> source = speech_like_block(frames, 1);
    std::vector<float> block(source.size());
    for (auto _ : state) {
        // Out of place, so every block sees the same input.
        eq.process(source.data(), block.data(), voiced ? 0.95f : 0.1f, 140);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(BM_AutoEQ)
    ->ArgNames({"frames", "voiced"})
    ->ArgsProduct({{480, 512, 960, 1024}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

void BM_Deesser(benchmark::State& state) {
    const int frames = static_cast<int>(state.range(0));
    const int channels = static_cast<int>(state.range(1));
    quorvane_deesser deesser(RATE, channels, frames);
    std::vector<float> source = speech_like_block(frames, channels);
    std::vector<float> block(source.size());
    for (auto _ : state) {
        deesser.process(source.data(), block.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * frames * channels);
}
BENCHMARK(BM_Deesser)
    ->ArgNames({"frames", "channels"})
    ->ArgsProduct({{480, 1024}, {1, 2}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

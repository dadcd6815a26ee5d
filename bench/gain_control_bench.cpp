// Kernel benchmarks of the talker's gain control: the whole automatic gain
// control per engine block, its compressor per block and its FFT-domain
// weighting per analysis block.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "effects/quorvane_EQ.h"
#include "effects/quorvane_agc.h"
#include "effects/quorvane_compressor.h"

namespace {

std::vector<float> noise(int n, float amplitude) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-amplitude, amplitude);
    std::vector<float> v(static_cast<size_t>(n));
    for (float& x : v) x = u(rng);
    return v;
}

// Args: block_frames, channels. Speech-level input with voice, so the
// level smoothing and the gains are all live; the block is refreshed from
// a copy each time so the gain does not compound.
void BM_AgcBlock(benchmark::State& state) {
    const int frames = static_cast<int>(state.range(0));
    const int channels = static_cast<int>(state.range(1));
    quorvane_agc agc(channels, frames);
    const std::vector<float> source = noise(channels * frames, 0.05f);
    std::vector<float> block = source;
    for (auto _ : state) {
        std::copy(source.begin(), source.end(), block.begin());
        agc.process(block.data(), 0.95f);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(BM_AgcBlock)->Args({480, 1})->Args({480, 2})->Args({1024, 1})->Args({1024, 2});

// Args: block_frames. Half the samples above the threshold.
void BM_CompressorBlock(benchmark::State& state) {
    const int frames = static_cast<int>(state.range(0));
    quorvane_compressor compressor(48000, 1, frames);
    const std::vector<float> in = noise(frames, 0.35f);
    std::vector<float> out(static_cast<size_t>(frames));
    for (auto _ : state) {
        compressor.process(in.data(), out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(BM_CompressorBlock)->Arg(480)->Arg(1024);

// Args: analysis block length (240 or 256), through a 10th- and a
// 2nd-order filter.
void BM_WeightingEqBlock(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    quorvane_EQ eq;
    const float a1[] = {1.0f, -1.5f, 0.7f};
    const float b1[] = {0.3f, 0.2f, 0.1f};
    const float a2[11] = {1.0f};
    const float b2[11] = {0.5f, 0.1f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.05f};
    eq.add_filter(11, a2, b2);
    eq.add_filter(3, a1, b1);
    const std::vector<float> in = noise(count, 0.5f);
    std::vector<float> out(static_cast<size_t>(count));
    for (auto _ : state) {
        eq.process(in.data(), out.data(), count);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_WeightingEqBlock)->Arg(240)->Arg(256);

}  // namespace

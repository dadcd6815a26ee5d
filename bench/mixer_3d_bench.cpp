// Cost of binaural rendering: one listener hearing S talkers at spatial
// quality 1, 3 and 5 (B = 480), the spectral multiply-accumulate alone, and a
// full room of 16 participants all talking, every listener in 3D at quality 3.
//
// Counters: us_per_block (time of one listener's block, or of all 16 in the
// room case), core_fraction (that time over the 10 ms a block lasts), and
// fma_peak_fraction: the convolution's fused multiply-adds (4 per complex
// product) per second over the machine's single-core peak, measured in the
// same run by a register-only loop of independent 8-lane FMAs.
#include <benchmark/benchmark.h>

#include "bench/bench_clock.h"
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "effects/quorvane_mixer_3d.h"
#include "effects/qvn_hrtf_spectra.h"
#include "engine/quorvane_flags.h"
#include "engine/quorvane_vector_math.h"
#include "engine/qvn_source.h"
#include "bench/fma_peak.h"

namespace {

constexpr int BLOCK = 480;
constexpr double BLOCK_SECONDS = BLOCK / 48000.0;

using qvn_bench::fma_peak;

quorvane_common_object make_common(int quality) {
    quorvane_common_object common{};
    common.library_configuration.output_sampling_rate = 48000;
    common.library_configuration.output_number_frames = BLOCK;
    common.library_configuration.output_number_channels = 2;
    common.library_configuration.spatial_quality = quality;
    common.hrir_length = 256 << quality;
    common.fft_size = 2 * next_power_of_2(BLOCK);
    common.filter_length = common.hrir_length < BLOCK ? next_power_of_2(BLOCK) : common.hrir_length;
    common.num_partitions = (common.filter_length + BLOCK - 1) / BLOCK;
    return common;
}

// One library's shared spectra, built once per quality.
quorvane_common_object* shared_common(int quality) {
    static std::unique_ptr<quorvane_common_object> built[6];
    if (!built[quality]) {
        built[quality] = std::make_unique<quorvane_common_object>(make_common(quality));
        qvn_hrtf_spectra::initialize(built[quality].get());
    }
    return built[quality].get();
}

// A listener with its renderer and `talkers` sources spread around it, each
// holding a block of noise.
struct listener {
    quorvane_flags flags;
    std::unique_ptr<mixer_3d> renderer;
    std::vector<std::unique_ptr<qvn_source>> owned;
    std::vector<qvn_source*> sources;
    std::vector<float> out;

    listener(quorvane_common_object* common, int talkers, unsigned seed) : out(2 * BLOCK) {
        renderer = std::make_unique<mixer_3d>(&flags, common, BLOCK);
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(-0.3f, 0.3f);
        for (int s = 0; s < talkers; ++s) {
            owned.push_back(std::make_unique<qvn_source>(s + 1, 1, BLOCK, common->fft_size,
                                                         common->num_partitions));
            qvn_source* src = owned.back().get();
            src->azimuth = -170 + 23 * s;
            src->elevation = -20 + 7 * (s % 6);
            src->near_distance = 60 + 17 * s;
            for (int i = 0; i < BLOCK; ++i) src->channel_data[0].block[i] = u(rng);
            sources.push_back(src);
        }
    }
    void render() {
        for (qvn_source* s : sources) s->has_audio = true;
        renderer->process_3d_mixer(out.data(), &sources);
        benchmark::DoNotOptimize(out.data());
    }
};

double convolution_lanes(const quorvane_common_object* common, int talkers) {
    // Four accumulations (two streams x two ears) of P packed spectra of F/2
    // bins per talker, four real FMAs per complex product.
    return 16.0 * talkers * common->num_partitions * (common->fft_size / 2);
}

// Runs body once per iteration, timing the loop itself, and reports.
template <typename Body>
void run_and_report(benchmark::State& state, double lanes_per_block, Body body) {
    const double peak = fma_peak();
    const double start = qvn_thread_seconds();
    for (auto _ : state) body();
    const double seconds = qvn_thread_seconds() - start;
    const double blocks = static_cast<double>(state.iterations());
    state.counters["us_per_block"] = seconds / blocks * 1e6;
    state.counters["core_fraction"] = seconds / blocks / BLOCK_SECONDS;
    state.counters["fma_peak_fraction"] = lanes_per_block * blocks / seconds / peak;
    state.counters["peak_Gfma_lanes"] = peak / 1e9;
}

// One listener hearing S talkers: args (S, quality).
void BM_listener(benchmark::State& state) {
    const int talkers = static_cast<int>(state.range(0));
    quorvane_common_object* common = shared_common(static_cast<int>(state.range(1)));
    listener l(common, talkers, 1);
    for (int i = 0; i < 4; ++i) l.render();  // fill the delay lines
    state.counters["partitions"] = common->num_partitions;
    run_and_report(state, convolution_lanes(common, talkers), [&] { l.render(); });
}
BENCHMARK(BM_listener)
    ->ArgNames({"S", "quality"})
    ->ArgsProduct({{1, 4, 15}, {1, 3, 5}})
    ->Unit(benchmark::kMicrosecond);

// The spectral multiply-accumulate alone, S talkers: args (S, quality).
void BM_spectral_accumulate(benchmark::State& state) {
    const int talkers = static_cast<int>(state.range(0));
    quorvane_common_object* common = shared_common(static_cast<int>(state.range(1)));
    listener l(common, talkers, 2);
    l.render();  // spectra and responses in place
    const int p = common->num_partitions;
    const int bins = common->fft_size / 2;
    // Stream spectra of noise in the accumulation's layout (a_re, a_im,
    // b_re, b_im: 2 * bins floats each per talker).
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> spectra(static_cast<size_t>(talkers) * 8 * bins);
    for (float& v : spectra) v = u(rng);
    std::vector<qvn_spectral_source> src;
    for (int t = 0; t < talkers; ++t) {
        const float* a = spectra.data() + static_cast<size_t>(t) * 8 * bins;
        const qvn_source* s = l.sources[static_cast<size_t>(t)];
        src.push_back({a, a + 2 * bins, a + 4 * bins, a + 6 * bins, s->spatial.hrtf_left, s->spatial.hrtf_right});
    }
    std::vector<Ipp32fc> lines(4 * static_cast<size_t>(p) * bins, Ipp32fc{0.0f, 0.0f});
    Ipp32fc* const acc[4] = {lines.data(), lines.data() + p * bins, lines.data() + 2 * p * bins,
                             lines.data() + 3 * p * bins};
    run_and_report(state, convolution_lanes(common, talkers), [&] {
        // Groups of eight, as the renderer runs them.
        for (int first = 0; first < talkers; first += 8)
            qvn_spectral_accumulate(src.data() + first, std::min(8, talkers - first), acc, 0, p,
                                    bins);
        benchmark::DoNotOptimize(lines.data());
    });
}
BENCHMARK(BM_spectral_accumulate)
    ->ArgNames({"S", "quality"})
    ->ArgsProduct({{1, 4, 15}, {1, 3, 5}})
    ->Unit(benchmark::kMicrosecond);

// A full room: 16 participants all talking, each listener rendering the
// other 15 in 3D at quality 3. us_per_block is the room's whole block.
void BM_full_room(benchmark::State& state) {
    quorvane_common_object* common = shared_common(3);
    std::vector<std::unique_ptr<listener>> room;
    for (int l = 0; l < 16; ++l) room.push_back(std::make_unique<listener>(common, 15, 100 + l));
    for (int i = 0; i < 4; ++i)
        for (auto& l : room) l->render();
    run_and_report(state, 16 * convolution_lanes(common, 15), [&] {
        for (auto& l : room) l->render();
    });
}
BENCHMARK(BM_full_room)->Unit(benchmark::kMicrosecond);

}  // namespace

// Cost of one listener's mixer per 10 ms block (B = 480 at 48 kHz): S talkers
// each deliver a block, then the listener takes its output. Plain mode is the
// queue and mix work alone; 3D mode adds the binaural renderer at spatial
// quality 1.
//
// Counters: us_per_block (deliveries plus one output call) and core_fraction
// (that time over the 10 ms a block lasts).
#include <benchmark/benchmark.h>

#include "bench/bench_clock.h"

#include <chrono>
#include <cmath>
#include <vector>

#include "effects/quorvane_mixer_3d.h"
#include "effects/qvn_hrtf_spectra.h"
#include "engine/quorvane_flags.h"
#include "engine/qvn_mixer.h"

namespace {

constexpr int BLOCK = 480;
constexpr double BLOCK_SECONDS = BLOCK / 48000.0;

struct quality_one_common {
    quality_one_common() {
        common.library_configuration = {48000, BLOCK, 2, false, 1};
        common.hrir_length = 512;
        common.fft_size = 1024;
        common.filter_length = 512;
        common.num_partitions = 2;
        qvn_hrtf_spectra::initialize(&common);
    }
    ~quality_one_common() { qvn_hrtf_spectra::release(&common); }
    quorvane_common_object common;
};

void BM_mixer_period(benchmark::State& state) {
    static quality_one_common sizes;
    const int talkers = static_cast<int>(state.range(0));
    const bool spatial = state.range(1) != 0;

    quorvane_flags flags;
    flags.set_state(QVN_CONTROL_MIXING_3D_ENABLE, spatial ? 1 : 0);
    qvn_mixer mixer(&flags, &sizes.common, BLOCK);
    std::vector<float> block(BLOCK), out(2 * BLOCK);
    for (int i = 0; i < BLOCK; ++i) block[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    for (int t = 0; t < talkers; ++t) {
        mixer.add_source(t, 1);
        mixer.set_source_geometry(t, -180 + 360 * t / talkers, 0, 50 + 10 * t);
    }

    const double start = qvn_thread_seconds();
    for (auto _ : state) {
        for (int t = 0; t < talkers; ++t) mixer.input_audio(t, block.data(), 1.0f);
        benchmark::DoNotOptimize(mixer.output_audio(out.data()));
        benchmark::ClobberMemory();
    }
    const double seconds = qvn_thread_seconds() - start;
    const double per_block = seconds / static_cast<double>(state.iterations());
    state.counters["us_per_block"] = per_block * 1e6;
    state.counters["core_fraction"] = per_block / BLOCK_SECONDS;
    state.SetLabel(spatial ? "3D" : "plain");
}

BENCHMARK(BM_mixer_period)
    ->ArgNames({"talkers", "spatial"})
    ->ArgsProduct({{1, 3, 7, 15, 31}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

// Cost of a listener's output effects per engine block: the limiter alone,
// the cross-talk canceller alone, and both in the order the listener runs
// them, for the four engine block lengths.
//
// Counters: us_per_block (average time of one call) and core_fraction (that
// time over the real time the block lasts at 48 kHz). The canceller does its
// work once per 1024 frames, so with shorter blocks the average hides calls
// that do none and calls that do a whole 1024-frame block; max_us_per_block
// gives the slowest call seen.
#include <benchmark/benchmark.h>

#include "bench/bench_clock.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "effects/quorvane_limiter.h"
#include "effects/quorvane_xtc.h"
#include "engine/quorvane.h"
#include "engine/quorvane_flags.h"

namespace {

std::vector<float> loud_noise(int frames) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(-1.5f, 1.5f);  // keeps the limiter busy
    std::vector<float> v(2 * static_cast<size_t>(frames));
    for (float& x : v) x = u(rng);
    return v;
}

// The spectra of the built-in tables, built once for the whole run.
quorvane_common_object* shared_spectra() {
    static quorvane_common_object common = [] {
        quorvane_common_object c{};
        quorvane_xtc::initialize_cross_talk_dataset(&c);
        return c;
    }();
    return &common;
}

enum class chain { limiter, xtc, both };

void run_chain(benchmark::State& state, chain which) {
    const int block = static_cast<int>(state.range(0));
    quorvane_flags flags;
    flags.set_state(QVN_CONTROL_DEVICE, QVN_DEVICE_SPEAKER);
    quorvane_limiter limiter(-0.2f, 0.2f, 48000, 2, block);
    quorvane_xtc xtc(block, &flags, shared_spectra());
    const std::vector<float> source = loud_noise(block);
    std::vector<float> buffer(source);
    double slowest = 0.0, total = 0.0;
    for (auto _ : state) {
        std::copy(source.begin(), source.end(), buffer.begin());
        const double start = qvn_thread_seconds();
        if (which != chain::limiter) xtc.process(buffer.data(), buffer.data());
        if (which != chain::xtc) limiter.process(buffer.data(), buffer.data());
        const double us = (qvn_thread_seconds() - start) * 1e6;
        slowest = std::max(slowest, us);
        total += us;
        state.SetIterationTime(us * 1e-6);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    const double average = total / static_cast<double>(std::max<int64_t>(1, state.iterations()));
    state.counters["us_per_block"] = average;
    state.counters["core_fraction"] = average / (block / 48000.0 * 1e6);
    state.counters["max_us_per_block"] = slowest;
}

void BM_output_limiter(benchmark::State& state) { run_chain(state, chain::limiter); }
void BM_output_xtc(benchmark::State& state) { run_chain(state, chain::xtc); }
void BM_output_xtc_then_limiter(benchmark::State& state) { run_chain(state, chain::both); }

}  // namespace

BENCHMARK(BM_output_limiter)->Arg(480)->Arg(512)->Arg(960)->Arg(1024)->UseManualTime();
BENCHMARK(BM_output_xtc)->Arg(480)->Arg(512)->Arg(960)->Arg(1024)->UseManualTime();
BENCHMARK(BM_output_xtc_then_limiter)->Arg(480)->Arg(512)->Arg(960)->Arg(1024)->UseManualTime();

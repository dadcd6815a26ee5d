// One 10 ms period of a whole room through the flat interface: every
// participant talks (48 kHz mono) and listens (stereo planar, plain mix).
// "core_percent" is the share of one core the room needs in real time
// (thread CPU time).
#include <benchmark/benchmark.h>

#include "bench/bench_clock.h"

#include <chrono>
#include <vector>

#include "engine/quorvane.h"

namespace {

void BM_RoomPeriod(benchmark::State& state) {
    const int participants = static_cast<int>(state.range(0));
    qvn_enable_logging(false);
    qvn_error_code code;
    qvn_handle handle = qvn_initialize_library(nullptr, nullptr, &code, {48000, 480, 2, false, 1});
    qvn_create_room(handle, 1);
    for (int id = 1; id <= participants; ++id)
        qvn_add_participant(handle, 1, id, "p", {48000, 1, QVN_PARTICIPANT_REGULAR});
    std::vector<float> in(480), out(960);
    for (int i = 0; i < 480; ++i) in[static_cast<size_t>(i)] = 0.01f * static_cast<float>(i % 50);
    const double start = qvn_thread_seconds();
    for (auto _ : state) {
        for (int id = 1; id <= participants; ++id) qvn_input_audio_float(handle, 1, id, in.data(), 480);
        for (int id = 1; id <= participants; ++id) qvn_output_audio_float(handle, 1, id, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    // Thread CPU time over (iterations x 10 ms of audio), in percent.
    const double elapsed = qvn_thread_seconds() - start;
    state.counters["core_percent"] = 100.0 * elapsed / (static_cast<double>(state.iterations()) * 0.010);
    qvn_destroy_library(handle);
    qvn_enable_logging(true);
}

}  // namespace

BENCHMARK(BM_RoomPeriod)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Arg(32)->Arg(64)->Unit(benchmark::kMicrosecond);

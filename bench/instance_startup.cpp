// Cost of creating a library instance (qvn_initialize_library, no layout or
// websocket file), in thread CPU time, for spatial qualities 1, 3 and 5 at
// 48 kHz and 480 frames:
//   - alone: no other instance of that configuration exists (the response
//     spectra are built);
//   - beside: a second instance while the first still exists;
//   - again: a new instance after every earlier one was destroyed.
// Also the two spectra builders alone (head-related responses at each
// quality, cross-talk responses) on a common object of their own.
// Each figure is the best of a few rounds taken in turns.
//
// Usage: quorvane_instance_startup [rounds]   (default 5)
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "bench/bench_clock.h"
#include "effects/quorvane_mixer_3d.h"
#include "effects/qvn_hrtf_spectra.h"
#include "effects/quorvane_xtc.h"
#include "engine/quorvane.h"
#include "engine/quorvane_common_object.h"
#include "engine/quorvane_vector_math.h"

namespace {

constexpr int BLOCK = 480;

qvn_handle new_library(int quality) {
    qvn_error_code code;
    qvn_handle handle = qvn_initialize_library(nullptr, nullptr, &code, {48000, BLOCK, 2, false, quality});
    if (!handle) {
        std::fprintf(stderr, "initialisation failed (%d)\n", code);
        std::exit(1);
    }
    return handle;
}

// Seconds of one qvn_initialize_library call; the handle goes to *out.
double timed_new_library(int quality, qvn_handle* out) {
    const double start = qvn_thread_seconds();
    *out = new_library(quality);
    return qvn_thread_seconds() - start;
}

// The sizes the sound manager derives for 48 kHz, BLOCK frames, `quality`.
quorvane_common_object common_for(int quality) {
    quorvane_common_object common{};
    common.library_configuration = {48000, BLOCK, 2, false, quality};
    common.hrir_length = 512 << (quality - 1);
    common.fft_size = 2 * next_power_of_2(BLOCK);
    common.filter_length = common.hrir_length;
    common.num_partitions = (common.filter_length + BLOCK - 1) / BLOCK;
    return common;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    qvn_enable_logging(false);
    // The one-time set-up of the process (signal-processing layer, transform
    // plans) is paid here, outside every figure.
    qvn_destroy_library(new_library(1));

    std::printf("qvn_initialize_library, thread CPU ms (best of %d)\n", rounds);
    std::printf("quality   alone   beside   again\n");
    for (int quality : {1, 3, 5}) {
        double alone = 1e9, beside = 1e9, again = 1e9;
        for (int r = 0; r < rounds; ++r) {
            qvn_handle first = nullptr, second = nullptr, third = nullptr;
            alone = std::min(alone, timed_new_library(quality, &first));
            beside = std::min(beside, timed_new_library(quality, &second));
            qvn_destroy_library(second);
            qvn_destroy_library(first);
            again = std::min(again, timed_new_library(quality, &third));
            qvn_destroy_library(third);
        }
        std::printf("%7d %7.2f %8.2f %7.2f\n", quality, 1e3 * alone, 1e3 * beside, 1e3 * again);
    }

    std::printf("spectra builders alone, thread CPU ms (best of %d)\n", rounds);
    for (int quality : {1, 3, 5}) {
        double best = 1e9;
        for (int r = 0; r < rounds; ++r) {
            quorvane_common_object common = common_for(quality);
            const double start = qvn_thread_seconds();
            qvn_hrtf_spectra::initialize(&common);
            best = std::min(best, qvn_thread_seconds() - start);
            qvn_hrtf_spectra::release(&common);
        }
        std::printf("head-related, quality %d: %7.2f\n", quality, 1e3 * best);
    }
    double best = 1e9;
    for (int r = 0; r < rounds; ++r) {
        quorvane_common_object common = common_for(1);
        const double start = qvn_thread_seconds();
        quorvane_xtc::initialize_cross_talk_dataset(&common);
        best = std::min(best, qvn_thread_seconds() - start);
        quorvane_xtc::free_cross_talk_dataset(&common);
    }
    std::printf("cross-talk: %7.2f\n", 1e3 * best);
    return 0;
}

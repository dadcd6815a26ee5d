// How a room's cost grows with its size, measured through the flat interface:
// 48 kHz mono talkers, stereo planar listeners, 480 frames, everyone talking.
// Times are thread CPU time (CLOCK_THREAD_CPUTIME_ID), so a loaded machine
// moves the ratios little; every ratio compares figures of the same run.
//
// Prints:
//   - the room table: CPU time of one 10 ms period (all inputs, then all
//     outputs) for N = 2, 8, 16, 32, 64, plain and every listener in 3D at
//     quality 3, with the share of one core;
//   - plain growth, time(64) / time(8), and N = 64 against a mix-minus
//     reference written here (sum every talker once, subtract each listener's
//     own, the engine's limiter per listener);
//   - 3D: a pair's cost in a room of 32 against the renderer's cost per source
//     alone (31 sources, quality 3);
//   - memory: resident growth per listener-talker pair (plain and 3D at
//     quality 3) and a 64-person plain room above the initialised library,
//     each measured in a fresh child process;
//   - start-up: qvn_initialize_library at quality 3 with measured against
//     estimated FFT plans (fresh child processes), and the transform speed of
//     both kinds of plan;
//   - joins: the longest exclusive hold of a room of 32 while participants
//     join, and the longest input or output call of the others meanwhile.
//
// Usage: quorvane_room_scaling [periods]   (default 300 periods per point)
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "effects/quorvane_limiter.h"
#include "effects/quorvane_mixer_3d.h"
#include "engine/quorvane.h"
#include "engine/quorvane_FFT.h"
#include "engine/quorvane_common_object.h"
#include "engine/quorvane_flags.h"
#include "engine/quorvane_room.h"
#include "engine/quorvane_vector_math.h"
#include "engine/qvn_source.h"

namespace {

constexpr int BLOCK = 480;
constexpr double PERIOD_SECONDS = 0.010;

double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double resident_mib() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Runs fn in a fresh child process and returns the doubles it writes.
template <typename Fn>
std::vector<double> in_child(int count, Fn fn) {
    int fds[2];
    if (pipe(fds) != 0) return std::vector<double>(static_cast<size_t>(count), NAN);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::vector<double> values = fn();
        values.resize(static_cast<size_t>(count), NAN);
        const ssize_t written = write(fds[1], values.data(), sizeof(double) * values.size());
        _exit(written == static_cast<ssize_t>(sizeof(double) * values.size()) ? 0 : 1);
    }
    close(fds[1]);
    std::vector<double> values(static_cast<size_t>(count), NAN);
    const ssize_t got = read(fds[0], values.data(), sizeof(double) * values.size());
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (got != static_cast<ssize_t>(sizeof(double) * values.size())) values.assign(values.size(), NAN);
    return values;
}

std::vector<float> talker_block(int id) {
    std::vector<float> in(BLOCK);
    for (int i = 0; i < BLOCK; ++i)
        in[static_cast<size_t>(i)] = 0.1f * std::sin(0.01f * static_cast<float>((i + 37 * id) % 480) * (1 + id % 7));
    return in;
}

// A room of n regular participants in an open layout, spread on a circle.
struct room {
    qvn_handle handle = nullptr;
    int n;
    std::vector<std::vector<float>> in;
    std::vector<float> out = std::vector<float>(2 * BLOCK);

    room(int participants, int quality, bool spatial) : n(participants) {
        qvn_error_code code;
        handle = qvn_initialize_library(nullptr, nullptr, &code, {48000, BLOCK, 2, false, quality});
        qvn_create_room(handle, 1);
        for (int id = 1; id <= n; ++id) {
            qvn_add_participant(handle, 1, id, "p", {48000, 1, QVN_PARTICIPANT_REGULAR});
            const double angle = 2.0 * M_PI * id / n;
            qvn_set_participant_position(handle, 1, id,
                                         {static_cast<int>(150 * std::cos(angle)), 0,
                                          static_cast<int>(150 * std::sin(angle))},
                                         {0, 0});
            if (spatial) qvn_set_participant_state(handle, 1, id, QVN_CONTROL_MIXING_3D_ENABLE, 1);
            in.push_back(talker_block(id));
        }
    }
    ~room() { qvn_destroy_library(handle); }
    void period() {
        for (int id = 1; id <= n; ++id) qvn_input_audio_float(handle, 1, id, in[static_cast<size_t>(id - 1)].data(), BLOCK);
        for (int id = 1; id <= n; ++id) qvn_output_audio_float(handle, 1, id, out.data());
    }
};

// Best of three runs of `periods` periods: seconds per period.
template <typename Period>
double seconds_per_period(int periods, Period period) {
    for (int i = 0; i < 10; ++i) period();
    double best = 1e30;
    for (int run = 0; run < 3; ++run) {
        const double start = thread_seconds();
        for (int i = 0; i < periods; ++i) period();
        best = std::min(best, (thread_seconds() - start) / periods);
    }
    return best;
}

double room_period(int n, int quality, bool spatial, int periods) {
    room r(n, quality, spatial);
    return seconds_per_period(periods, [&] { r.period(); });
}

// Mix-minus: every talker summed once, each listener hears the sum minus its
// own block, spread to both ears at -3 dB, through the engine's limiter.
double mix_minus_period(int n, int periods) {
    std::vector<std::vector<float>> in;
    std::vector<std::unique_ptr<quorvane_limiter>> limiters;
    for (int id = 1; id <= n; ++id) {
        in.push_back(talker_block(id));
        limiters.push_back(std::make_unique<quorvane_limiter>(-0.2f, 0.2f, 48000, 2, BLOCK));
    }
    std::vector<float> sum(BLOCK), out(2 * BLOCK);
    return seconds_per_period(periods, [&] {
        qvn_zero(sum.data(), BLOCK);
        for (const auto& block : in) qvn_add_I(block.data(), sum.data(), BLOCK);
        for (int l = 0; l < n; ++l) {
            const float* own = in[static_cast<size_t>(l)].data();
            for (int i = 0; i < BLOCK; ++i) out[static_cast<size_t>(i)] = (sum[static_cast<size_t>(i)] - own[i]) * 0.70710677f;
            std::copy(out.begin(), out.begin() + BLOCK, out.begin() + BLOCK);
            limiters[static_cast<size_t>(l)]->process(out.data(), out.data());
        }
    });
}

// The renderer alone: one listener, `sources` talkers at quality 3; seconds
// per source and block.
double renderer_per_source(int sources, int periods) {
    quorvane_common_object common{};
    common.library_configuration = {48000, BLOCK, 2, false, 3};
    common.hrir_length = 2048;
    common.fft_size = 2 * next_power_of_2(BLOCK);
    common.filter_length = 2048;
    common.num_partitions = (common.filter_length + BLOCK - 1) / BLOCK;
    mixer_3d::initialize_hrtf_dataset(&common);
    double result;
    {
        quorvane_flags flags;
        mixer_3d renderer(&flags, &common, BLOCK);
        std::vector<std::unique_ptr<qvn_source>> owned;
        std::vector<qvn_source*> list;
        for (int s = 0; s < sources; ++s) {
            owned.push_back(std::make_unique<qvn_source>(s + 1, 1, BLOCK, common.fft_size, common.num_partitions));
            qvn_source* src = owned.back().get();
            src->azimuth = -170 + 11 * s;
            src->near_distance = 150;
            const std::vector<float> x = talker_block(s + 1);
            std::copy(x.begin(), x.end(), src->channel_data[0].block);
            list.push_back(src);
        }
        std::vector<float> out(2 * BLOCK);
        result = seconds_per_period(periods, [&] {
                     for (qvn_source* s : list) s->has_audio = true;
                     renderer.process_3d_mixer(out.data(), &list);
                 }) /
                 sources;
    }
    mixer_3d::free_hrtf_dataset(&common);
    return result;
}

// Resident MiB after initialisation, and after a room of n has run a while.
std::vector<double> room_memory(int n, int quality, bool spatial) {
    return in_child(2, [=] {
        qvn_enable_logging(false);
        qvn_error_code code;
        qvn_handle handle = qvn_initialize_library(nullptr, nullptr, &code, {48000, BLOCK, 2, false, quality});
        const double base = resident_mib();
        qvn_destroy_library(handle);
        room r(n, quality, spatial);
        for (int i = 0; i < 60; ++i) r.period();
        // The library of the room replaced the first one, which is freed.
        return std::vector<double>{base, resident_mib()};
    });
}

double init_seconds(bool measure) {
    return in_child(1, [=] {
        qvn_enable_logging(false);
        quorvane_FFT::set_plan_measurement(measure);
        qvn_error_code code;
        const double start = thread_seconds();
        qvn_handle handle = qvn_initialize_library(nullptr, nullptr, &code, {48000, BLOCK, 2, false, 3});
        const double seconds = thread_seconds() - start;
        qvn_destroy_library(handle);
        return std::vector<double>{seconds};
    })[0];
}

// Seconds per forward complex transform of size n with a measured and an
// estimated plan, in turns.
std::pair<double, double> transform_seconds(int n) {
    quorvane_FFT::forget_plans();
    quorvane_FFT::set_plan_measurement(true);
    quorvane_FFT measured(n, false);
    quorvane_FFT::forget_plans();
    quorvane_FFT::set_plan_measurement(false);
    quorvane_FFT estimated(n, false);
    std::vector<Ipp32fc> x(static_cast<size_t>(n)), y(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) x[static_cast<size_t>(i)] = Ipp32fc{std::sin(0.1f * i), std::cos(0.3f * i)};
    const int reps = 4000000 / n;
    double best[2] = {1e30, 1e30};
    for (int round = 0; round < 5; ++round) {
        for (int which = 0; which < 2; ++which) {
            quorvane_FFT& fft = which == 0 ? measured : estimated;
            const double start = thread_seconds();
            for (int r = 0; r < reps; ++r) fft.FFT(x.data(), n, y.data(), n);
            best[which] = std::min(best[which], (thread_seconds() - start) / reps);
        }
    }
    return {best[0], best[1]};
}

// Joins into a room of `present` while another thread runs the audio of
// everyone present; returns {longest exclusive hold, longest audio call
// while joining, longest audio call without joins}, in milliseconds.
std::vector<double> join_stalls(int present, bool spatial) {
    return in_child(3, [=] {
        qvn_enable_logging(false);
        room r(present, 3, spatial);
        std::atomic<bool> joining{false}, stop{false};
        double longest_joining = 0.0, longest_quiet = 0.0;
        std::thread audio([&] {
            std::vector<float> out(2 * BLOCK);
            while (!stop.load()) {
                for (int phase = 0; phase < 2; ++phase) {
                    for (int id = 1; id <= present; ++id) {
                        const bool during = joining.load();
                        const auto start = std::chrono::steady_clock::now();
                        if (phase == 0)
                            qvn_input_audio_float(r.handle, 1, id, r.in[static_cast<size_t>(id - 1)].data(), BLOCK);
                        else
                            qvn_output_audio_float(r.handle, 1, id, out.data());
                        const double ms =
                            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
                        double& longest = during ? longest_joining : longest_quiet;
                        longest = std::max(longest, ms);
                    }
                }
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        joining.store(true);
        for (int k = 0; k < 20; ++k) {
            const int id = 1000 + k;
            qvn_add_participant(r.handle, 1, id, "late", {48000, 1, QVN_PARTICIPANT_REGULAR});
            if (spatial) qvn_set_participant_state(r.handle, 1, id, QVN_CONTROL_MIXING_3D_ENABLE, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            qvn_remove_participant(r.handle, 1, id);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        joining.store(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.store(true);
        audio.join();
        return std::vector<double>{quorvane_room_longest_join_hold_ns() / 1e6, longest_joining, longest_quiet};
    });
}

}  // namespace

int main(int argc, char** argv) {
    const int periods = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    qvn_enable_logging(false);

    std::printf("Room period, thread CPU time (48 kHz mono talkers, stereo listeners, 480 frames)\n");
    std::printf("%6s %14s %10s %16s %10s\n", "N", "plain us", "core %", "3D q3 us", "core %");
    const int sizes[] = {2, 8, 16, 32, 64};
    double plain[65] = {}, spatial[65] = {};
    for (int n : sizes) {
        plain[n] = room_period(n, 1, false, periods);
        spatial[n] = room_period(n, 3, true, std::max(20, periods / (n >= 32 ? 8 : 2)));
        std::printf("%6d %14.1f %10.2f %16.1f %10.2f\n", n, plain[n] * 1e6, 100.0 * plain[n] / PERIOD_SECONDS,
                    spatial[n] * 1e6, 100.0 * spatial[n] / PERIOD_SECONDS);
    }
    const double reference64 = mix_minus_period(64, periods);
    const double reference8 = mix_minus_period(8, periods);
    std::printf("\nPlain: time(64) / time(8) = %.2f (target <= 12)\n", plain[64] / plain[8]);
    std::printf("Plain: N = 64 over the mix-minus reference (%.1f us) = %.2f (target <= 3); at N = 8 (%.1f us): %.2f\n",
                reference64 * 1e6, plain[64] / reference64, reference8 * 1e6, plain[8] / reference8);

    const double per_source = renderer_per_source(31, periods);
    const double per_pair = spatial[32] / (32.0 * 31.0);
    std::printf("\n3D q3: pair in a room of 32 %.2f us, renderer alone per source %.2f us: ratio %.2f (target <= 1.3)\n",
                per_pair * 1e6, per_source * 1e6, per_pair / per_source);

    std::printf("\nMemory, resident (fresh process per point)\n");
    struct point {
        int n, quality;
        bool spatial;
    };
    const point points[] = {{32, 3, false}, {64, 3, false}, {32, 3, true}, {64, 3, true}};
    double growth[4];
    for (int i = 0; i < 4; ++i) {
        const std::vector<double> m = room_memory(points[i].n, points[i].quality, points[i].spatial);
        growth[i] = m[1] - m[0];
        std::printf("  N = %2d quality %d %-5s: %8.1f MiB above the initialised library (%.1f MiB)\n", points[i].n,
                    points[i].quality, points[i].spatial ? "3D" : "plain", growth[i], m[0]);
    }
    // growth(N) = a N + b N (N - 1): b from the two sizes.
    auto pair_kib = [](double g32, double g64) {
        return (g64 / 64.0 - g32 / 32.0) / (63.0 - 31.0) * 1024.0;
    };
    std::printf("  per listener-talker pair: plain %.1f KiB (target <= 8), 3D q3 %.1f KiB (target <= 48)\n",
                pair_kib(growth[0], growth[1]), pair_kib(growth[2], growth[3]));
    std::printf("  64-person plain room: %.1f MiB above the initialised library (target <= 60)\n", growth[1]);

    const double measured = init_seconds(true);
    const double estimated = init_seconds(false);
    std::printf("\nStart-up at quality 3: measured plans %.3f s, estimated plans %.3f s: %.1f times faster (target >= 4)\n",
                measured, estimated, measured / estimated);
    for (int n : {512, 1024, 2048}) {
        const auto t = transform_seconds(n);
        std::printf("  complex FFT %4d: measured plan %.3f us, estimated plan %.3f us (ratio %.2f)\n", n,
                    t.first * 1e6, t.second * 1e6, t.second / t.first);
    }

    for (bool with_3d : {false, true}) {
        const std::vector<double> j = join_stalls(32, with_3d);
        std::printf("\nJoins into a room of 32 (%s): longest exclusive hold %.3f ms (target < 1); longest audio call "
                    "while joining %.3f ms, without joins %.3f ms\n",
                    with_3d ? "3D q3" : "plain", j[0], j[1], j[2]);
    }
    return 0;
}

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
//     alone (31 sources, quality 3). A pair's cost is what 3D adds to the
//     room's period, (3D period - the same room's period without 3D) /
//     (32 x 31): the talkers' input processing and the listeners' output
//     chains are paid with or without 3D and are not the renderer's;
//     the renderer alone pays its own forward transforms;
//   - memory: resident growth per listener-talker pair (plain and 3D at
//     quality 3) and a 64-person plain room above the initialised library,
//     each measured in a fresh child process;
//   - start-up: qvn_initialize_library at quality 3 with measured against
//     estimated FFT plans (fresh child processes), and the transform speed of
//     both kinds of plan;
//   - joins: the longest exclusive hold of a room of 32 while participants
//     join, and the longest input or output call of the others meanwhile.
//
// Usage: quorvane_room_scaling [periods]   (default 100 plain periods per run)
//        quorvane_room_scaling --pair [periods] [rounds]   (the 3D pair figure alone)
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_clock.h"
#include "effects/quorvane_limiter.h"
#include "effects/quorvane_mixer_3d.h"
#include "effects/qvn_hrtf_spectra.h"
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

double thread_seconds() { return qvn_thread_seconds(); }

double resident_mib() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

std::vector<float> talker_block(int id) {
    std::vector<float> in(BLOCK);
    for (int i = 0; i < BLOCK; ++i)
        in[static_cast<size_t>(i)] = 0.1f * std::sin(0.01f * static_cast<float>((i + 37 * id) % 480) * (1 + id % 7));
    return in;
}

qvn_handle new_library(int quality) {
    qvn_error_code code;
    return qvn_initialize_library(nullptr, nullptr, &code, {48000, BLOCK, 2, false, quality});
}

// Room room_id of library with n regular participants in an open layout,
// spread on a circle, every listener in 3D when spatial.
struct room {
    qvn_handle handle;
    int room_id;
    int n;
    std::vector<std::vector<float>> in;
    std::vector<float> out = std::vector<float>(2 * BLOCK);

    room(qvn_handle library, int id, int participants, bool spatial) : handle(library), room_id(id), n(participants) {
        qvn_create_room(handle, room_id);
        for (int p = 1; p <= n; ++p) {
            qvn_add_participant(handle, room_id, p, "p", {48000, 1, QVN_PARTICIPANT_REGULAR});
            const double angle = 2.0 * M_PI * p / n;
            qvn_set_participant_position(handle, room_id, p,
                                         {static_cast<int>(150 * std::cos(angle)), 0,
                                          static_cast<int>(150 * std::sin(angle))},
                                         {0, 0});
            if (spatial) qvn_set_participant_state(handle, room_id, p, QVN_CONTROL_MIXING_3D_ENABLE, 1);
            in.push_back(talker_block(p));
        }
    }
    void period() {
        for (int p = 1; p <= n; ++p)
            qvn_input_audio_float(handle, room_id, p, in[static_cast<size_t>(p - 1)].data(), BLOCK);
        for (int p = 1; p <= n; ++p) qvn_output_audio_float(handle, room_id, p, out.data());
    }
};

// One run of `periods` periods after a short warm-up: seconds per period.
template <typename Period>
double seconds_per_period(int periods, Period period) {
    for (int i = 0; i < 3; ++i) period();
    const double start = thread_seconds();
    for (int i = 0; i < periods; ++i) period();
    return (thread_seconds() - start) / periods;
}

// Measurements taken in turns, round after round, each keeping its best: a
// load that comes and goes hits every one of them alike.
struct interleaved {
    std::vector<std::function<double()>> runs;
    std::vector<double> best;
    int add(std::function<double()> run) {
        runs.push_back(std::move(run));
        best.push_back(1e30);
        return static_cast<int>(runs.size()) - 1;
    }
    void measure(int rounds) {
        for (int r = 0; r < rounds; ++r)
            for (size_t i = 0; i < runs.size(); ++i) best[i] = std::min(best[i], runs[i]());
    }
};

// Mix-minus: every talker summed once, each listener hears the sum minus its
// own block, spread to both ears at -3 dB, through the engine's limiter.
struct mix_minus {
    int n;
    std::vector<std::vector<float>> in;
    std::vector<std::unique_ptr<quorvane_limiter>> limiters;
    std::vector<float> sum = std::vector<float>(BLOCK), out = std::vector<float>(2 * BLOCK);
    explicit mix_minus(int talkers) : n(talkers) {
        for (int id = 1; id <= n; ++id) {
            in.push_back(talker_block(id));
            limiters.push_back(std::make_unique<quorvane_limiter>(-0.2f, 0.2f, 48000, 2, BLOCK));
        }
    }
    void period() {
        qvn_zero(sum.data(), BLOCK);
        for (const auto& block : in) qvn_add_I(block.data(), sum.data(), BLOCK);
        for (int l = 0; l < n; ++l) {
            const float* own = in[static_cast<size_t>(l)].data();
            for (int i = 0; i < BLOCK; ++i)
                out[static_cast<size_t>(i)] = (sum[static_cast<size_t>(i)] - own[i]) * 0.70710677f;
            std::copy(out.begin(), out.begin() + BLOCK, out.begin() + BLOCK);
            limiters[static_cast<size_t>(l)]->process(out.data(), out.data());
        }
    }
};

// The renderer alone: one listener, `sources` talkers at quality 3.
struct renderer_alone {
    quorvane_common_object common{};
    quorvane_flags flags;
    std::unique_ptr<mixer_3d> renderer;
    std::vector<std::unique_ptr<qvn_source>> owned;
    std::vector<qvn_source*> list;
    std::vector<float> out = std::vector<float>(2 * BLOCK);
    explicit renderer_alone(int sources) {
        common.library_configuration = {48000, BLOCK, 2, false, 3};
        common.hrir_length = 2048;
        common.fft_size = 2 * next_power_of_2(BLOCK);
        common.filter_length = 2048;
        common.num_partitions = (common.filter_length + BLOCK - 1) / BLOCK;
        qvn_hrtf_spectra::initialize(&common);
        renderer = std::make_unique<mixer_3d>(&flags, &common, BLOCK);
        for (int s = 0; s < sources; ++s) {
            owned.push_back(std::make_unique<qvn_source>(s + 1, 1, BLOCK, common.fft_size, common.num_partitions));
            qvn_source* src = owned.back().get();
            src->azimuth = -170 + 11 * s;
            src->near_distance = 150;
            const std::vector<float> x = talker_block(s + 1);
            std::copy(x.begin(), x.end(), src->channel_data[0].block);
            list.push_back(src);
        }
    }
    ~renderer_alone() {
        renderer.reset();
        qvn_hrtf_spectra::release(&common);
    }
    void period() {
        for (qvn_source* s : list) s->has_audio = true;
        renderer->process_3d_mixer(out.data(), &list);
    }
};

// Resident MiB after initialisation, and after a room of n has run a while
// (run in a fresh process: quorvane_room_scaling --memory n quality spatial).
std::vector<double> room_memory_here(int n, int quality, bool spatial) {
    qvn_handle library = new_library(quality);
    const double base = resident_mib();
    {
        room r(library, 1, n, spatial);
        for (int i = 0; i < 100; ++i) r.period();
    }
    const double after = resident_mib();
    qvn_destroy_library(library);
    return {base, after};
}

// Measures plans for every transform a library and its participants build
// (powers of two up to 8192) and writes them to path.
bool make_plans_here(const char* path) {
    quorvane_FFT::set_plan_measurement(true);
    for (int n = 2; n <= 8192; n *= 2) quorvane_FFT fft(n, false);
    qvn_handle handle = new_library(3);
    qvn_create_room(handle, 1);
    qvn_add_participant(handle, 1, 1, "p", {48000, 1, QVN_PARTICIPANT_REGULAR});
    qvn_destroy_library(handle);
    return quorvane_FFT::export_plans(path);
}

// Start-up with measured plans (mode 1), estimated plans (0), or plans
// imported from path (2).
double init_seconds_here(int mode, const char* path) {
    if (mode == 2 && !quorvane_FFT::import_plans(path)) return NAN;
    quorvane_FFT::set_plan_measurement(mode == 1);
    const double start = thread_seconds();
    qvn_handle handle = new_library(3);
    const double seconds = thread_seconds() - start;
    qvn_destroy_library(handle);
    return seconds;
}

// Runs this program again with args and reads the numbers it prints.
std::vector<double> fresh_process(const std::string& args, int count) {
    std::vector<double> values(static_cast<size_t>(count), NAN);
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return values;
    const std::string command = std::string(self) + " " + args;
    if (FILE* f = popen(command.c_str(), "r")) {
        for (double& v : values)
            if (std::fscanf(f, "%lf", &v) != 1) break;
        pclose(f);
    }
    return values;
}

// Seconds per forward complex transform of size n with a measured plan, the
// same plan taken from wisdom, and an estimated plan, in turns.
std::vector<double> transform_seconds(int n, const char* plans) {
    quorvane_FFT::forget_plans();
    quorvane_FFT::set_plan_measurement(true);
    quorvane_FFT measured(n, false);
    quorvane_FFT::forget_plans();
    quorvane_FFT::set_plan_measurement(false);
    quorvane_FFT estimated(n, false);
    quorvane_FFT::import_plans(plans);
    quorvane_FFT imported(n, false);
    quorvane_FFT::forget_plans();
    std::vector<Ipp32fc> x(static_cast<size_t>(n)), y(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) x[static_cast<size_t>(i)] = Ipp32fc{std::sin(0.1f * i), std::cos(0.3f * i)};
    const int reps = 4000000 / n;
    std::vector<double> best(3, 1e30);
    for (int round = 0; round < 5; ++round) {
        for (int which = 0; which < 3; ++which) {
            quorvane_FFT& fft = which == 0 ? measured : which == 1 ? imported : estimated;
            const double start = thread_seconds();
            for (int r = 0; r < reps; ++r) fft.FFT(x.data(), n, y.data(), n);
            best[which] = std::min(best[which], (thread_seconds() - start) / reps);
        }
    }
    return best;
}

// Joins into a room of `present` while another thread runs the audio of
// everyone present; returns {longest exclusive hold (wall), the same in the
// joining thread's CPU time, longest audio call while joining, longest audio
// call without joins}, in milliseconds.
std::vector<double> join_stalls_here(int present, bool spatial) {
    qvn_handle library = new_library(3);
    std::vector<double> result;
    {
        room r(library, 1, present, spatial);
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
                            qvn_input_audio_float(library, 1, id, r.in[static_cast<size_t>(id - 1)].data(), BLOCK);
                        else
                            qvn_output_audio_float(library, 1, id, out.data());
                        const double ms =
                            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
                        double& longest = during ? longest_joining : longest_quiet;
                        longest = std::max(longest, ms);
                    }
                }
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        quorvane_room_reset_join_hold();
        joining.store(true);
        for (int k = 0; k < 20; ++k) {
            const int id = 1000 + k;
            qvn_add_participant(library, 1, id, "late", {48000, 1, QVN_PARTICIPANT_REGULAR});
            if (spatial) qvn_set_participant_state(library, 1, id, QVN_CONTROL_MIXING_3D_ENABLE, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            qvn_remove_participant(library, 1, id);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        joining.store(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.store(true);
        audio.join();
        result = {quorvane_room_longest_join_hold_ns(false) / 1e6, quorvane_room_longest_join_hold_ns(true) / 1e6,
                  longest_joining, longest_quiet};
    }
    qvn_destroy_library(library);
    return result;
}

void print_values(const std::vector<double>& values) {
    for (double v : values) std::printf("%.9g\n", v);
}

}  // namespace

int main(int argc, char** argv) {
    qvn_enable_logging(false);
    const std::string mode = argc > 1 ? argv[1] : "";
    // Measurements that need a fresh process.
    if (mode == "--memory" && argc == 5) {
        print_values(room_memory_here(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]) != 0));
        return 0;
    }
    if (mode == "--init" && argc == 4) {
        print_values({init_seconds_here(std::atoi(argv[2]), argv[3])});
        return 0;
    }
    if (mode == "--make-plans" && argc == 3) {
        print_values({make_plans_here(argv[2]) ? 1.0 : 0.0});
        return 0;
    }
    if (mode == "--join" && argc == 4) {
        print_values(join_stalls_here(std::atoi(argv[2]), std::atoi(argv[3]) != 0));
        return 0;
    }
    if (mode == "--pair") {
        // The 3D pair figure alone, for quick comparisons:
        // quorvane_room_scaling --pair [periods] [rounds]
        const int periods = argc > 2 ? std::max(2, std::atoi(argv[2])) : 20;
        const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
        qvn_handle library = new_library(3);
        room spatial(library, 1, 32, true);
        room plain(library, 2, 32, false);
        interleaved runs;
        const int room_run = runs.add([&] { return seconds_per_period(periods, [&] { spatial.period(); }); });
        const int plain_run = runs.add([&] { return seconds_per_period(periods * 4, [&] { plain.period(); }); });
        renderer_alone alone(31);
        const int alone_run = runs.add([&] { return seconds_per_period(periods * 8, [&] { alone.period(); }); });
        runs.measure(rounds);
        const double whole = runs.best[static_cast<size_t>(room_run)] / (32.0 * 31.0);
        const double per_pair =
            (runs.best[static_cast<size_t>(room_run)] - runs.best[static_cast<size_t>(plain_run)]) / (32.0 * 31.0);
        const double per_source = runs.best[static_cast<size_t>(alone_run)] / 31.0;
        std::printf("3D q3: a pair in a room of 32 %.2f us (%.2f us with the plain room's share), the renderer "
                    "alone per source %.2f us: ratio %.2f (%.2f)\n",
                    per_pair * 1e6, whole * 1e6, per_source * 1e6, per_pair / per_source, whole / per_source);
        return 0;
    }
    const int periods = argc > 1 ? std::max(10, std::atoi(argv[1])) : 100;

    // Memory first, each point in a fresh process.
    struct point {
        int n, quality;
        bool spatial;
    };
    const point points[] = {{32, 3, false}, {64, 3, false}, {32, 3, true}, {64, 3, true}};
    double growth[4], base = 0.0;
    for (int i = 0; i < 4; ++i) {
        char args[64];
        std::snprintf(args, sizeof args, "--memory %d %d %d", points[i].n, points[i].quality, points[i].spatial ? 1 : 0);
        const std::vector<double> m = fresh_process(args, 2);
        growth[i] = m[1] - m[0];
        base = m[0];
    }

    // Start-up, each in a fresh process, in turns; best of three. The plans
    // file holds what measuring found on this machine.
    char plans[] = "/tmp/qvn_fft_plans_XXXXXX";
    const int plans_fd = mkstemp(plans);
    if (plans_fd >= 0) close(plans_fd);
    const bool have_plans = fresh_process(std::string("--make-plans ") + plans, 1)[0] == 1.0;
    double measured = 1e30, estimated = 1e30, imported = 1e30;
    for (int round = 0; round < 3; ++round) {
        measured = std::min(measured, fresh_process(std::string("--init 1 ") + plans, 1)[0]);
        estimated = std::min(estimated, fresh_process(std::string("--init 0 ") + plans, 1)[0]);
        if (have_plans) imported = std::min(imported, fresh_process(std::string("--init 2 ") + plans, 1)[0]);
    }

    const int sizes[] = {2, 8, 16, 32, 64};
    qvn_handle plain_library = new_library(1);
    qvn_handle spatial_library = new_library(3);
    std::vector<std::unique_ptr<room>> plain_rooms, spatial_rooms;
    interleaved runs;
    int plain_run[5], spatial_run[5];
    for (int i = 0; i < 5; ++i) {
        const int n = sizes[i];
        plain_rooms.push_back(std::make_unique<room>(plain_library, i + 1, n, false));
        spatial_rooms.push_back(std::make_unique<room>(spatial_library, i + 1, n, true));
        room* p = plain_rooms.back().get();
        room* q = spatial_rooms.back().get();
        plain_run[i] = runs.add([p, periods] { return seconds_per_period(periods, [p] { p->period(); }); });
        // At least as many periods as the renderer-alone run: each run
        // starts right after other rooms have had the caches, and the first
        // periods after that cost more, so a much shorter run would weigh
        // them more than the renderer's own run does.
        const int spatial_periods = std::max(std::max(5, periods / 4), periods * 8 / (n * n / 8 + 8));
        spatial_run[i] = runs.add([q, spatial_periods] { return seconds_per_period(spatial_periods, [q] { q->period(); }); });
    }
    // The room of 32 in the 3D library with 3D off: what the room costs
    // besides rendering (inputs, queues, output chains), left out of a pair's
    // 3D cost.
    room plain32_q3(spatial_library, 100, 32, false);
    const int plain32_q3_run =
        runs.add([&] { return seconds_per_period(periods, [&] { plain32_q3.period(); }); });
    mix_minus reference8(8), reference64(64);
    const int ref8 = runs.add([&] { return seconds_per_period(periods, [&] { reference8.period(); }); });
    const int ref64 = runs.add([&] { return seconds_per_period(periods, [&] { reference64.period(); }); });
    renderer_alone alone(31);
    const int alone_run = runs.add([&] { return seconds_per_period(std::max(5, periods / 4), [&] { alone.period(); }); });
    runs.measure(7);

    std::printf("Room period, thread CPU time, best of 7 interleaved rounds\n");
    std::printf("(48 kHz mono talkers, stereo planar listeners, 480 frames, everyone talking)\n");
    std::printf("%6s %14s %10s %16s %10s\n", "N", "plain us", "core %", "3D q3 us", "core %");
    double plain[65] = {}, spatial[65] = {};
    for (int i = 0; i < 5; ++i) {
        const int n = sizes[i];
        plain[n] = runs.best[static_cast<size_t>(plain_run[i])];
        spatial[n] = runs.best[static_cast<size_t>(spatial_run[i])];
        std::printf("%6d %14.1f %10.2f %16.1f %10.2f\n", n, plain[n] * 1e6, 100.0 * plain[n] / PERIOD_SECONDS,
                    spatial[n] * 1e6, 100.0 * spatial[n] / PERIOD_SECONDS);
    }
    const double r8 = runs.best[static_cast<size_t>(ref8)], r64 = runs.best[static_cast<size_t>(ref64)];
    std::printf("\nPlain: time(64) / time(8) = %.2f (target <= 12)\n", plain[64] / plain[8]);
    std::printf("Plain: N = 64 over the mix-minus reference (%.1f us) = %.2f (target <= 3); N = 8 over it (%.1f us) = %.2f\n",
                r64 * 1e6, plain[64] / r64, r8 * 1e6, plain[8] / r8);
    const double per_source = runs.best[static_cast<size_t>(alone_run)] / 31.0;
    const double plain32_q3_time = runs.best[static_cast<size_t>(plain32_q3_run)];
    const double per_pair = (spatial[32] - plain32_q3_time) / (32.0 * 31.0);
    std::printf("3D q3: a pair in a room of 32 %.2f us (3D period %.1f us less the same room without 3D %.1f us, "
                "over 32 x 31 pairs), the renderer alone per source %.2f us: ratio %.2f (target <= 1.3); "
                "with the room's own share %.2f\n",
                per_pair * 1e6, spatial[32] * 1e6, plain32_q3_time * 1e6, per_source * 1e6, per_pair / per_source,
                spatial[32] / (32.0 * 31.0) / per_source);
    spatial_rooms.clear();
    plain_rooms.clear();
    qvn_destroy_library(spatial_library);
    qvn_destroy_library(plain_library);

    std::printf("\nMemory, resident, each point in a fresh process (library alone: %.1f MiB)\n", base);
    for (int i = 0; i < 4; ++i)
        std::printf("  N = %2d quality %d %-5s: %8.1f MiB above the initialised library\n", points[i].n,
                    points[i].quality, points[i].spatial ? "3D" : "plain", growth[i]);
    // growth(N) = a N + b N (N - 1): b from the two sizes.
    auto pair_kib = [](double g32, double g64) { return (g64 / 64.0 - g32 / 32.0) / (63.0 - 31.0) * 1024.0; };
    std::printf("  per listener-talker pair: plain %.1f KiB (target <= 8), 3D q3 %.1f KiB (target <= 48)\n",
                pair_kib(growth[0], growth[1]), pair_kib(growth[2], growth[3]));
    std::printf("  64-person plain room: %.1f MiB above the initialised library (target <= 60)\n", growth[1]);

    std::printf("\nStart-up at quality 3 (fresh processes, best of 3): measured plans %.3f s; estimated plans "
                "%.3f s, %.1f times faster; measured plans imported from a file %.3f s, %.1f times faster "
                "(target >= 4)\n",
                measured, estimated, measured / estimated, imported, measured / imported);
    for (int n : {512, 1024, 2048, 4096}) {
        const std::vector<double> t = transform_seconds(n, plans);
        std::printf("  complex FFT %4d: measured plan %.3f us, imported %.3f us (ratio %.2f), estimated %.3f us "
                    "(ratio %.2f)\n",
                    n, t[0] * 1e6, t[1] * 1e6, t[1] / t[0], t[2] * 1e6, t[2] / t[0]);
    }
    std::remove(plans);

    for (int with_3d = 0; with_3d < 2; ++with_3d) {
        const std::vector<double> j = fresh_process(with_3d ? "--join 32 1" : "--join 32 0", 4);
        std::printf("\nJoins into a room of 32 (%s), 20 joins and leaves: longest exclusive hold %.3f ms wall "
                    "(%.3f ms CPU) (target < 1); longest audio call of the others while joining %.3f ms, "
                    "without joins %.3f ms\n",
                    with_3d ? "every listener 3D q3" : "plain", j[0], j[1], j[2], j[3]);
    }
    return 0;
}

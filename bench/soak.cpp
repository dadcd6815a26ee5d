// Soak run of the engine through the flat interface (not part of CI).
//
//   quorvane_soak [--minutes M] [--rooms R] [--seed S] [--warm-up W]
//
// R rooms (default 2) of 16 participants, each room on its own thread as a
// server would run them; every talker has every effect on
// (noise suppression, alternately the network and the low-level suppressor,
// automatic gain control, the automatic equaliser for 48 kHz talkers, 3D),
// spatial quality 3, every fourth listener on loudspeakers. The talkers send
// the recorded speech and noise of /usr/share/sounds/alsa at staggered
// offsets. During the M minutes of audio (default 60) participants leave and
// join, controls change and rooms change layout. Reported: resident memory
// after W simulated minutes of warm-up (default 5, at most half the run) and
// at the end, split into its private
// part and the heap in use (flat within 2 MB when the engine neither leaks
// nor grows; the whole resident size also counts pages of the program's
// read-only tables, which the kernel reads in and drops as it likes), the
// worst and the 99th-percentile thread CPU time of one room's period (all its
// inputs and outputs), and every output sample that is not finite or lies
// outside [-1, 1] without bypass.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/quorvane.h"

namespace {

constexpr int PER_ROOM = 16;
constexpr int FRAMES = 480;  // 10 ms at 48 kHz

// 16-bit PCM WAV files, as float, or empty when the file is not one.
std::vector<float> read_wav(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.size() < 44 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return {};
    size_t at = 12;
    int channels = 0, bits = 0;
    while (at + 8 <= bytes.size()) {
        uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0) {
            uint16_t c = 0, b = 0;
            std::memcpy(&c, bytes.data() + at + 10, 2);
            std::memcpy(&b, bytes.data() + at + 22, 2);
            channels = c;
            bits = b;
        } else if (std::memcmp(bytes.data() + at, "data", 4) == 0 && bits == 16 && channels > 0) {
            const size_t n = std::min<size_t>(size, bytes.size() - at - 8) / 2 / static_cast<size_t>(channels);
            std::vector<float> out(n);
            for (size_t i = 0; i < n; ++i) {
                int16_t v = 0;
                std::memcpy(&v, bytes.data() + at + 8 + 2 * i * static_cast<size_t>(channels), 2);
                out[i] = static_cast<float>(v) / 32768.0f;
            }
            return out;
        }
        at += 8 + size + (size & 1);
    }
    return {};
}

// A line of /proc/self/status in KiB: "VmRSS:" is all resident memory,
// "RssAnon:" the private part (heap, stacks), "RssFile:" pages of mapped
// files (the program's read-only tables among them), which the kernel reads
// in when first touched and may drop and read again at will.
long status_kib(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t length = std::strlen(key);
    while (std::getline(status, line))
        if (line.compare(0, length, key) == 0) return std::atol(line.c_str() + length);
    return -1;
}
long resident_kib() { return status_kib("VmRSS:"); }
long anonymous_kib() { return status_kib("RssAnon:"); }

// Bytes the allocator has handed out and not had back (glibc): unlike the
// resident size this does not grow with fragmentation or with pages of
// shared tables touched for the first time. Blocks of 64 KiB or more the
// engine maps from the system itself; they count in the private resident
// size, not here.
long heap_in_use_kib() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

// Bytes the allocator holds from the system, in use or free.
long heap_held_kib() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long>((info.arena + info.hblkhd) / 1024);
}

double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

const char* const LAYOUTS = R"({"default": "circle", "room_list": {
  "circle": {"id": 1, "desc": "sixteen seats", "allowParticipantStacking": false, "stackDelta": 60, "openRoom": false,
             "centerPoint": {"x": 0, "y": 0, "z": 0}, "seats": [
               {"x": 200, "y": 0, "z": 0}, {"x": 185, "y": 0, "z": 77}, {"x": 141, "y": 0, "z": 141},
               {"x": 77, "y": 0, "z": 185}, {"x": 0, "y": 0, "z": 200}, {"x": -77, "y": 0, "z": 185},
               {"x": -141, "y": 0, "z": 141}, {"x": -185, "y": 0, "z": 77}, {"x": -200, "y": 0, "z": 0},
               {"x": -185, "y": 0, "z": -77}, {"x": -141, "y": 0, "z": -141}, {"x": -77, "y": 0, "z": -185},
               {"x": 0, "y": 0, "z": -200}, {"x": 77, "y": 0, "z": -185}, {"x": 141, "y": 0, "z": -141},
               {"x": 185, "y": 0, "z": -77}]},
  "hall": {"id": 2, "desc": "free positions", "allowParticipantStacking": true, "openRoom": true,
           "centerPoint": {"x": 0, "y": 0, "z": 0}, "seats": [{"x": 0, "y": 0, "z": 150}]}}})";

struct talker_state {
    int id = 0;
    int rate = 48000;
    int channels = 1;
    size_t offset = 0;
};

// Holds threads at a point until all have reached it; the last to arrive
// runs `at_meeting` (with the others waiting) before all go on.
class meeting_point {
public:
    explicit meeting_point(int count) : count(count) {}
    template <typename F>
    void arrive(F&& at_meeting) {
        std::unique_lock<std::mutex> lock(mutex);
        const long generation = generations;
        if (++arrived == count) {
            at_meeting();
            arrived = 0;
            ++generations;
            woken.notify_all();
        } else {
            woken.wait(lock, [&] { return generations != generation; });
        }
    }

private:
    std::mutex mutex;
    std::condition_variable woken;
    int count;
    int arrived = 0;
    long generations = 0;
};

// Test audio shared read-only by every room.
struct soak_audio {
    std::vector<float> speech, noise;
};

// One room of PER_ROOM participants, run on its own thread as a server would:
// its own churn of joins, leaves and control changes between periods, and
// every period all its inputs and then all its outputs.
class room_run {
public:
    room_run(qvn_handle handle, int room, unsigned seed, const soak_audio& audio)
        : handle(handle), room(room), rng(seed), audio(audio), next_id(1 + 1000000 * room) {}

    void start() {
        qvn_create_room(handle, room);
        for (int k = 0; k < PER_ROOM; ++k) join(k);
    }

    // Fills the room, then runs periods; meets the other rooms after the
    // warm-up period and every 30 s of audio so that memory is measured with
    // every room between periods. The room's first occupants join on its
    // thread as later ones do, so all of the room's memory comes from one
    // allocator arena rather than partly from the starting thread's.
    void run(long periods, long warm_up, meeting_point& meeting, const std::function<void(long)>& measure) {
        start();
        times.assign(static_cast<size_t>(std::max(periods, 1L)), 0.0);
        for (long period = 0; period < periods; ++period) {
            churn(period);
            const double start = thread_seconds();
            one_period();
            times[static_cast<size_t>(period)] = thread_seconds() - start;
            if (period == warm_up || period % 3000 == 0) meeting.arrive([&] { measure(period); });
        }
    }

    std::vector<double> times;
    long non_finite = 0, over_range = 0, joins = 0, leaves = 0, controls = 0, layouts = 0, failed = 0;
    double largest = 0;
    std::vector<double> join_times;  // wall time of each joining call after a leave, seconds
    double last_join = 0;

private:
    void set(int id, qvn_audio_control control, int value) {
        if (qvn_set_participant_state(handle, room, id, control, value) != QVN_ERROR_NONE) ++failed;
    }

    qvn_error_code timed_add(int id, int rate, int channels) {
        const auto start = std::chrono::steady_clock::now();
        const qvn_error_code code =
            qvn_add_participant(handle, room, id, "soak", {rate, channels, QVN_PARTICIPANT_REGULAR});
        last_join = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return code;
    }

    // A newcomer takes the leaver's place and is of the same kind, so the
    // room's make-up stays the same and memory at the end compares with
    // memory at the start; only the controls changed since vary it.
    void join(int slot) {
        talker_state t;
        t.id = next_id++;
        // Mostly 48 kHz mono; every fifth a 16 kHz stereo talker.
        if (slot % 5 == 0) {
            t.rate = 16000;
            t.channels = 2;
        }
        t.offset = static_cast<size_t>(rng() % audio.speech.size());
        if (timed_add(t.id, t.rate, t.channels) != QVN_ERROR_NONE) {
            ++failed;
            return;
        }
        set(t.id, QVN_CONTROL_ANC_ENABLE, 1);
        set(t.id, QVN_CONTROL_ANC_HIGH, slot % 2);
        set(t.id, QVN_CONTROL_AGC_ENABLE, 1);
        if (t.rate == 48000) set(t.id, QVN_CONTROL_AUTO_EQ_ENABLE, 1);
        set(t.id, QVN_CONTROL_MIXING_3D_ENABLE, 1);
        if (slot % 4 == 0) set(t.id, QVN_CONTROL_DEVICE, QVN_DEVICE_SPEAKER);
        if (slot < static_cast<int>(list.size())) list[static_cast<size_t>(slot)] = t;
        else list.push_back(t);
        ++joins;
    }

    // Every 10 s someone leaves and someone joins; every 2 s a control
    // changes; every 60 s the room changes layout (the rooms at staggered
    // times).
    void churn(long period) {
        if (period == 0) return;
        if (period % 1000 == 0 && !list.empty()) {
            const int slot = static_cast<int>(rng() % list.size());
            if (qvn_remove_participant(handle, room, list[static_cast<size_t>(slot)].id) != QVN_ERROR_NONE) ++failed;
            ++leaves;
            join(slot);
            join_times.push_back(last_join);
        }
        if (period % 200 == 0 && !list.empty()) {
            const int id = list[rng() % list.size()].id;
            switch (rng() % 6) {
                case 0: set(id, QVN_CONTROL_MASTER_GAIN, 40 + static_cast<int>(rng() % 61)); break;
                case 1: set(id, QVN_CONTROL_ANC_MIX, static_cast<int>(rng() % 101)); break;
                case 2: set(id, QVN_CONTROL_HALF_SPAN_ANGLE, static_cast<int>(rng() % 90)); break;
                case 3: set(id, QVN_CONTROL_MIXING_3D_ATTENUATION, static_cast<int>(rng() % 41)); break;
                case 4: set(id, QVN_CONTROL_DEVICE, 1 + static_cast<int>(rng() % 2)); break;
                default: set(id, QVN_CONTROL_ANC_HIGH, static_cast<int>(rng() % 2)); break;
            }
            ++controls;
        }
        if (period % 6000 == 3000 + 500 * (room % 6)) {
            const int layout = 1 + static_cast<int>((period / 6000) % 2);
            if (qvn_set_room_layout(handle, room, layout) != QVN_ERROR_NONE) ++failed;
            if (layout == 2)
                for (const talker_state& t : list)
                    qvn_set_participant_position(handle, room, t.id,
                                                 {static_cast<int>(rng() % 400) - 200, 0, static_cast<int>(rng() % 400) - 200},
                                                 {static_cast<int>(rng() % 360) - 180, 0});
            ++layouts;
        }
    }

    void one_period() {
        const std::vector<float>& speech = audio.speech;
        const std::vector<float>& noise = audio.noise;
        for (talker_state& t : list) {
            const int frames = t.rate / 100;
            for (int i = 0; i < frames; ++i) {
                const size_t at = (t.offset + static_cast<size_t>(i) * (48000u / static_cast<unsigned>(t.rate))) % speech.size();
                const float v = 0.7f * speech[at] + 0.05f * noise[(at * 7 + static_cast<size_t>(t.id)) % noise.size()];
                for (int c = 0; c < t.channels; ++c) input[static_cast<size_t>(c * frames + i)] = v;
            }
            t.offset += 480;
            if (qvn_input_audio_float(handle, room, t.id, input.data(), frames) != QVN_ERROR_NONE) ++failed;
        }
        for (const talker_state& t : list) {
            const qvn_error_code code = qvn_output_audio_float(handle, room, t.id, output.data());
            if (code != QVN_ERROR_NONE && code != QVN_ERROR_NO_INPUT_AUDIO) ++failed;
            for (float v : output) {
                if (!std::isfinite(v)) ++non_finite;
                else if (std::fabs(v) > 1.0f) {
                    ++over_range;
                    largest = std::max(largest, static_cast<double>(std::fabs(v)));
                }
            }
        }
    }

    qvn_handle handle;
    int room;
    std::mt19937 rng;
    const soak_audio& audio;
    int next_id;  // ids of this room's participants, its own range
    std::vector<talker_state> list;
    std::vector<float> input = std::vector<float>(2 * FRAMES);
    std::vector<float> output = std::vector<float>(2 * FRAMES);
};

class soak {
public:
    soak(int rooms, unsigned seed) : rooms(rooms) {
        const char* names[] = {"Front_Center", "Front_Left", "Front_Right", "Rear_Center", "Rear_Left",
                               "Rear_Right",   "Side_Left",  "Side_Right"};
        for (const char* name : names) {
            std::vector<float> s = read_wav(std::string("/usr/share/sounds/alsa/") + name + ".wav");
            audio.speech.insert(audio.speech.end(), s.begin(), s.end());
            audio.speech.insert(audio.speech.end(), 24000, 0.0f);  // half a second of pause
        }
        audio.noise = read_wav("/usr/share/sounds/alsa/Noise.wav");
        if (audio.speech.empty()) audio.speech.assign(48000, 0.0f);
        if (audio.noise.empty()) audio.noise.assign(48000, 0.0f);

        char path[] = "/tmp/quorvane_soak_XXXXXX";
        const int fd = mkstemp(path);
        if (fd >= 0) {
            std::ofstream(path) << LAYOUTS;
            close(fd);
            layout_path = path;
        }
        qvn_enable_logging(false);
        qvn_error_code code = QVN_ERROR_NONE;
        handle = qvn_initialize_library(layout_path.c_str(), nullptr, &code, {48000, FRAMES, 2, false, 3});
        if (!handle) {
            std::fprintf(stderr, "initialisation failed: %s\n", qvn_error_code_to_string(code));
            std::exit(1);
        }
        for (int room = 0; room < rooms; ++room) {
            runs.push_back(std::make_unique<room_run>(handle, room, seed + 7919u * static_cast<unsigned>(room), audio));
        }
    }
    ~soak() {
        runs.clear();
        qvn_destroy_library(handle);
        if (!layout_path.empty()) std::remove(layout_path.c_str());
    }

    // Memory is first measured after warm_up periods: by then the rooms have
    // seen both layouts and their occupants are about as many of them as
    // later have switched a loudspeaker on (which builds a cross-talk
    // canceller, kept until the participant leaves).
    void run(long periods, long warm_up) {
        long rss_start = -1, anon_start = -1, heap_start = -1;
        meeting_point meeting(rooms);
        const std::function<void(long)> measure = [&](long period) {
            if (period == warm_up) {
                rss_start = resident_kib();
                anon_start = anonymous_kib();
                heap_start = heap_in_use_kib();
            }
            if (period % 3000 == 0) {
                const long anon = anonymous_kib(), heap = heap_in_use_kib();
                std::fprintf(stderr,
                             "%ld s of audio: %ld KiB resident (%ld private), heap %ld KiB in use of %ld KiB held\n",
                             period / 100, resident_kib(), anon, heap, heap_held_kib());
                if (period >= warm_up) {
                    private_trend.add(static_cast<double>(period) / 360000.0, static_cast<double>(anon) / 1024.0);
                    heap_trend.add(static_cast<double>(period) / 360000.0, static_cast<double>(heap) / 1024.0);
                }
            }
        };
        std::vector<std::thread> threads;
        for (auto& room : runs)
            threads.emplace_back([&, r = room.get()] { r->run(periods, warm_up, meeting, measure); });
        for (std::thread& thread : threads) thread.join();

        const long rss_end = resident_kib();
        const long anon_end = anonymous_kib();
        const long heap_end = heap_in_use_kib();
        const long held_end = heap_held_kib();
        malloc_trim(0);
        const long rss_trimmed = resident_kib();

        std::vector<double> times, join_times;
        long non_finite = 0, over_range = 0, joins = 0, leaves = 0, controls = 0, layouts = 0, failed = 0;
        double largest = 0;
        for (const auto& room : runs) {
            times.insert(times.end(), room->times.begin(), room->times.end());
            join_times.insert(join_times.end(), room->join_times.begin(), room->join_times.end());
            non_finite += room->non_finite;
            over_range += room->over_range;
            largest = std::max(largest, room->largest);
            joins += room->joins;
            leaves += room->leaves;
            controls += room->controls;
            layouts += room->layouts;
            failed += room->failed;
        }
        std::sort(times.begin(), times.end());
        const double p99 = times[static_cast<size_t>(0.99 * static_cast<double>(times.size() - 1))];
        std::printf("audio: %.1f min in %d rooms of %d, each room on its own thread\n",
                    static_cast<double>(periods) / 6000.0, rooms, PER_ROOM);
        const double warm = static_cast<double>(warm_up) / 6000.0;
        std::printf("resident memory: %ld KiB after %.1f min, %ld KiB at the end (%+ld KiB)\n", rss_start, warm,
                    rss_end, rss_end - rss_start);
        std::printf("private resident memory: %ld KiB after %.1f min, %ld KiB at the end (%+ld KiB)\n", anon_start,
                    warm, anon_end, anon_end - anon_start);
        // The heap in use is what a leak or a growing container would raise;
        // resident memory can also grow by pages of tables touched for the
        // first time and by free heap the allocator keeps.
        std::printf("heap in use: %ld KiB after %.1f min, %ld KiB at the end (%+ld KiB); %ld KiB held\n",
                    heap_start, warm, heap_end, heap_end - heap_start, held_end);
        std::printf("resident memory after returning free heap to the system: %ld KiB\n", rss_trimmed);
        // Two readings can differ by which controls the occupants happen to
        // have set; the trend over every 30 s reading after the warm-up shows
        // growth.
        if (private_trend.count() >= 3)
            std::printf("trend after the warm-up (least squares over %d readings): private %+.2f MiB per hour "
                        "(range %.1f MiB), heap in use %+.2f MiB per hour (range %.1f MiB)\n",
                        private_trend.count(), private_trend.slope(), private_trend.range(), heap_trend.slope(),
                        heap_trend.range());
        std::printf("period of one room (10 ms of audio, thread CPU time): worst %.2f ms, 99th percentile %.2f ms, "
                    "median %.2f ms\n",
                    1e3 * times.back(), 1e3 * p99, 1e3 * times[times.size() / 2]);
        // A join's call builds the newcomer's processors; it runs on a
        // control thread.
        std::sort(join_times.begin(), join_times.end());
        if (!join_times.empty())
            std::printf("joining call after a leave (wall time): worst %.2f ms, median %.2f ms\n", 1e3 * join_times.back(),
                        1e3 * join_times[join_times.size() / 2]);
        std::printf("non-finite output samples: %ld, over full scale without bypass: %ld (largest %g)\n", non_finite,
                    over_range, largest);
        std::printf("joins %ld, leaves %ld, control changes %ld, layout changes %ld, failed calls %ld\n", joins,
                    leaves, controls, layouts, failed);
    }

private:
    // Least-squares line through (hours, MiB) readings.
    class trend {
    public:
        void add(double x, double y) {
            xs.push_back(x);
            ys.push_back(y);
        }
        int count() const { return static_cast<int>(xs.size()); }
        double slope() const {
            double mx = 0, my = 0;
            for (size_t i = 0; i < xs.size(); ++i) {
                mx += xs[i];
                my += ys[i];
            }
            mx /= static_cast<double>(xs.size());
            my /= static_cast<double>(xs.size());
            double sxy = 0, sxx = 0;
            for (size_t i = 0; i < xs.size(); ++i) {
                sxy += (xs[i] - mx) * (ys[i] - my);
                sxx += (xs[i] - mx) * (xs[i] - mx);
            }
            return sxx > 0 ? sxy / sxx : 0.0;
        }
        double range() const {
            const auto [lo, hi] = std::minmax_element(ys.begin(), ys.end());
            return *hi - *lo;
        }

    private:
        std::vector<double> xs, ys;
    };

    trend private_trend, heap_trend;
    int rooms;
    soak_audio audio;
    std::string layout_path;
    qvn_handle handle = nullptr;
    std::vector<std::unique_ptr<room_run>> runs;
};

}  // namespace

int main(int argc, char** argv) {
    double minutes = 60;
    double warm_up = 5;
    int rooms = 2;
    unsigned seed = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--minutes") minutes = std::atof(argv[i + 1]);
        else if (option == "--rooms") rooms = std::max(1, std::atoi(argv[i + 1]));
        else if (option == "--seed") seed = static_cast<unsigned>(std::atoi(argv[i + 1]));
        else if (option == "--warm-up") warm_up = std::max(0.0, std::atof(argv[i + 1]));
        else {
            std::fprintf(stderr, "usage: quorvane_soak [--minutes M] [--rooms R] [--seed S] [--warm-up W]\n");
            return 2;
        }
    }
    soak run(rooms, seed);
    const auto start = std::chrono::steady_clock::now();
    const long periods = static_cast<long>(minutes * 6000.0);
    run.run(periods, std::min(static_cast<long>(warm_up * 6000.0), periods / 2));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("wall time %.0f s (%.2f x real time)\n", wall, minutes * 60.0 / wall);
    return 0;
}

// Four threads make seeded random sequences of interface calls on one
// instance: rooms, participants of every type and rate, seats, positions,
// layouts, every control with valid and invalid values, names, event
// managers, flushes and audio in and out in every sample format with hostile
// samples. Each thread owns its participant ids (so the controls that decide
// the output range are its own), room 1 is never destroyed, and any thread may
// create and destroy rooms 2 and 3 and change any room's layout. Checked:
// documented codes only, finite output within [-1, 1] unless bypass is on,
// room 1's count equal to what the threads added and removed, and progress:
// a watchdog aborts with a message when no call returns for a long while.
// Meant for ThreadSanitizer as much as for the plain build.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/quorvane.h"
#include "tests/support/conference.h"

namespace {

// Four worker threads share one conference and each makes a fixed-seed random sequence of
// interface calls, checking every return code against the codes allowed for that call. Every
// failure goes through report, which counts it in bad and keeps only the first message. Each
// worker bumps progress after every step, and a watchdog thread watches that counter under the
// shared mutex. Room 1 is created before any worker starts and is never destroyed. After all
// workers are joined, run compares room 1's participant count with the sum of the per-thread
// room_one maps.
constexpr int THREADS = 4;
constexpr int CALLS_PER_THREAD = 1500;
// If progress stays unchanged for longer than this, the watchdog aborts the whole process.
constexpr auto STALL_LIMIT = std::chrono::seconds(60);

// The event manager callbacks increment this counter, and they may run on any thread, so it is
// atomic.
std::atomic<int> events{0};
void on_room(int) { events++; }
void on_name(int, int, const char*) { events++; }

// Linear scan of the allowed list: true only if code appears in it, so an empty list rejects every
// code.
bool documented(qvn_error_code code, std::initializer_list<qvn_error_code> allowed) {
    for (qvn_error_code a : allowed)
        if (a == code) return true;
    return false;
}

class torture {
public:
    // The layouts document is a member declared before c, so its file already exists when c is
    // constructed from its path. Logging stays off until the destructor.
    torture() : c({16000, 160, 2, true, 1}, layouts.c_str()) {
        qvn_enable_logging(false);
        // Room 1 must exist before any worker runs: the workers never create or destroy room 1,
        // and the final count check depends on it.
        EXPECT_EQ(qvn_create_room(c.handle, 1), QVN_ERROR_NONE);
    }
    ~torture() { qvn_enable_logging(true); }

    void run() {
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) threads.emplace_back([this, t] { worker(t); });
        std::thread dog([this] { watchdog(); });
        for (auto& thread : threads) thread.join();
        {
            std::lock_guard<std::mutex> lock(mutex);
            finished = true;
        }
        wake.notify_all();
        dog.join();

        // The room_one maps are read only after every worker has been joined, so these reads
        // cannot race with the workers' writes.
        int expected = 0;
        for (const auto& model : room_one) expected += static_cast<int>(model.size());
        int count = -1;
        EXPECT_EQ(qvn_get_participant_count(c.handle, 1, &count), QVN_ERROR_NONE);
        EXPECT_EQ(count, expected);
        EXPECT_EQ(bad.load(), 0) << first_bad;
    }

private:
    void report(const std::string& what) {
        // bad++ returns the old value, so only the first failure stores its message. Later
        // failures only raise the count.
        if (bad++ == 0) {
            std::lock_guard<std::mutex> lock(mutex);
            first_bad = what;
        }
    }
    void expect(const char* call, qvn_error_code code, std::initializer_list<qvn_error_code> allowed) {
        if (!documented(code, allowed)) report(std::string(call) + " returned " + qvn_error_code_to_string(code));
    }

    // Aborts the process when no thread has finished a call for STALL_LIMIT:
    // a deadlock would otherwise hang the test run.
    void watchdog() {
        // The lock is held for the whole loop except inside wait_for. That lets run set finished
        // between wakes, which happen on notify or every second.
        std::unique_lock<std::mutex> lock(mutex);
        // progress starts at 0 and last at -1, so the first wake always counts as progress and
        // resets the stall clock.
        long last = -1;
        auto since = std::chrono::steady_clock::now();
        while (!finished) {
            wake.wait_for(lock, std::chrono::seconds(1));
            const long now = progress.load();
            if (now != last) {
                last = now;
                since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - since > STALL_LIMIT) {
                std::fprintf(stderr, "no interface call returned for %lld s after %ld calls: deadlock\n",
                             static_cast<long long>(STALL_LIMIT.count()), now);
                std::abort();
            }
        }
    }

    void worker(int t) {
        // A fixed base plus the thread index gives each thread its own sequence that repeats from
        // run to run.
        std::mt19937 rng(0x5eed0000u + static_cast<unsigned>(t));
        // below(n) yields 0..n-1 by modulo and needs n > 0.
        auto below = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        // 2048 samples hold 1024 stereo frames. The largest block, 961 frames at 96000 Hz, fits in
        // stereo, and wider configurations are clamped by n below.
        std::vector<float> floats(2 * 1024);
        std::vector<short> shorts(2 * 1024);
        std::vector<double> doubles(2 * 1024);
        // The key packs room and id: for example room 2 with id 31 gives key 231.
        std::map<int, qvn_participant_configuration> mine;  // (room * 100 + id) -> configuration
        const qvn_handle h = c.handle;
        for (int call = 0; call < CALLS_PER_THREAD; ++call, progress++) {
            const int room = 1 + below(3);
            // Thread t owns ids 10(t+1) to 10(t+1)+3, so thread 0 uses 10..13 and thread 3 uses
            // 40..43, and no two threads share an id.
            const int id = 10 * (t + 1) + below(4);
            const int key = room * 100 + id;
            const auto known = mine.find(key);
            switch (below(16)) {
                case 0:
                    // INVALID_ROOM_ID is allowed because the room may already exist, for instance
                    // after another thread created it.
                    if (room > 1) expect("create", qvn_create_room(h, room), {QVN_ERROR_NONE, QVN_ERROR_INVALID_ROOM_ID});
                    break;
                case 1:
                    // Only a quarter of these picks destroy the room, so rooms 2 and 3 usually
                    // outlive several calls.
                    if (room > 1 && below(4) == 0) {
                        expect("destroy", qvn_destroy_room(h, room), {QVN_ERROR_NONE, QVN_ERROR_INVALID_ROOM_ID});
                        // Another thread's room too: its entries there are gone.
                    }
                    break;
                case 2: case 3: {
                    static const int rates[] = {8000, 16000, 22050, 32000, 44100, 48000, 96000};
                    // 1 + below(3) % 2 gives mono for draws 0 and 2 and stereo for draw 1. One
                    // draw in nine adds 5, giving 6 or 7 channels. The type ranges over 0..4.
                    const qvn_participant_configuration config{rates[below(7)], 1 + below(3) % 2 + (below(9) == 0 ? 5 : 0),
                                                               static_cast<qvn_participant_type>(below(4) + (below(9) == 0))};
                    // The names cover a plain name, the empty string, escaped byte strings and
                    // null, where null should yield DATA_NULL.
                    const char* names[] = {"t", "", "Zo\xc3\xab", "\xff\xfe", nullptr};
                    const qvn_error_code code = qvn_add_participant(h, room, id, names[below(5)], config);
                    expect("add", code, {QVN_ERROR_NONE, QVN_ERROR_INVALID_ROOM_ID, QVN_ERROR_INVALID_PARTICIPANT_ID,
                                         QVN_ERROR_SAMPLE_RATE, QVN_ERROR_NUM_CHANNELS, QVN_ERROR_PARTICIPANT_TYPE,
                                         QVN_ERROR_DATA_NULL, QVN_ERROR_INVALID_VALUE});
                    // Only successful adds are recorded, so both models track what the instance
                    // actually accepted.
                    if (code == QVN_ERROR_NONE) {
                        mine[key] = config;
                        if (room == 1) room_one[t][id] = config;
                    }
                    break;
                }
                case 4: {
                    const qvn_error_code code = qvn_remove_participant(h, room, id);
                    expect("remove", code, {QVN_ERROR_NONE, QVN_ERROR_INVALID_ROOM_ID, QVN_ERROR_INVALID_PARTICIPANT_ID});
                    // This thread alone adds and removes its ids in room 1, and room 1 is never
                    // destroyed. A failed removal of an id it knows therefore means the instance
                    // lost that participant.
                    if (room == 1 && known != mine.end() && code != QVN_ERROR_NONE)
                        report("a participant of room 1 vanished");
                    // A known entry is dropped even when removal fails, since in rooms 2 and 3 the
                    // room may have been destroyed under it.
                    if (code == QVN_ERROR_NONE || known != mine.end()) mine.erase(key);
                    if (room == 1) room_one[t].erase(id);
                    break;
                }
                case 5:
                    // Seats range from -1 to 4.
                    expect("seat", qvn_set_participant_seat(h, room, id, below(6) - 1),
                           {QVN_ERROR_NONE, QVN_ERROR_INVALID_ROOM_ID, QVN_ERROR_INVALID_PARTICIPANT_ID, QVN_ERROR_INVALID_VALUE});
                    break;
                case 6:
                    expect("position",
                           qvn_set_participant_position(h, room, id, {below(400) - 200, below(50), below(400) - 200},
                                                        {below(400) - 200, below(200) - 100}),
                           {QVN_ERROR_NONE, QVN_ERROR_INVALID_ROOM_ID, QVN_ERROR_INVALID_PARTICIPANT_ID,
                            QVN_ERROR_INVALID_CONTROL, QVN_ERROR_INVALID_HEADING});
                    break;
                case 7:
                    // Any thread may change the layout of any room, including room 1, to a value
                    // from 1 to 4.
                    expect("layout", qvn_set_room_layout(h, room, 1 + below(4)),
                           {QVN_ERROR_NONE, QVN_ERROR_INVALID_ROOM_ID, QVN_ERROR_INVALID_VALUE, QVN_ERROR_INVALID_CONTROL});
                    break;
                case 8: case 9: {
                    // The values include boundaries, a negative number and 1 << 30, tried against
                    // control numbers 0..17.
                    static const int values[] = {0, 1, 2, 3, 15, 50, 89, 100, 101, -1, 1 << 30};
                    expect("state", qvn_set_participant_state(h, room, id, static_cast<qvn_audio_control>(below(18)), values[below(11)]),
                           {QVN_ERROR_NONE, QVN_ERROR_INVALID_ROOM_ID, QVN_ERROR_INVALID_PARTICIPANT_ID,
                            QVN_ERROR_INVALID_CONTROL, QVN_ERROR_INVALID_VALUE});
                    break;
                }
                case 10: {
                    // Two calls in three rename, and the rest pass null. The read-back uses a
                    // 3-byte buffer half the time, where DATA_LENGTH is allowed.
                    expect("name", qvn_set_participant_name(h, room, id, below(3) ? "renamed \xe5\xa3\xb0" : nullptr),
                           {QVN_ERROR_NONE, QVN_ERROR_INVALID_ROOM_ID, QVN_ERROR_INVALID_PARTICIPANT_ID, QVN_ERROR_DATA_NULL});
                    char name[64];
                    expect("get name", qvn_get_participant_name(h, room, id, name, below(2) ? 64 : 3),
                           {QVN_ERROR_NONE, QVN_ERROR_INVALID_ROOM_ID, QVN_ERROR_INVALID_PARTICIPANT_ID, QVN_ERROR_DATA_LENGTH});
                    break;
                }
                case 11:
                    if (below(50) == 0) {
                        // One static record is shared by all threads and may be registered many
                        // times. Its on_room entries sit in the first two slots and on_name in the
                        // tenth.
                        static qvn_event_manager_t record{on_room, on_room, nullptr, nullptr, nullptr,
                                                          nullptr, nullptr, nullptr, nullptr, on_name};
                        expect("event manager", qvn_add_event_manager(h, &record), {QVN_ERROR_NONE});
                    } else {
                        expect("flush", qvn_flush_data(h, room, id),
                               {QVN_ERROR_NONE, QVN_ERROR_INVALID_ROOM_ID, QVN_ERROR_INVALID_PARTICIPANT_ID});
                    }
                    break;
                case 12: case 13: {
                    // For unknown participants, the defaults of 16000 Hz stereo give 160 frames.
                    const int rate = known != mine.end() ? known->second.input_sampling_rate : 16000;
                    const int channels = known != mine.end() ? known->second.input_number_channels : 2;
                    // Frames are rate × 160 / 16000, truncated: 44100 gives 441 and 22050 gives
                    // 220. One call in eight adds a frame so that DATA_LENGTH is exercised.
                    const int frames = static_cast<int>(static_cast<float>(static_cast<long long>(rate) * 160) / 16000.0f) +
                                       (below(8) == 0 ? 1 : 0);
                    const int n = std::min(frames * channels, static_cast<int>(floats.size()));
                    // Kind 0 sends NaN, kind 1 alternates 1e38 with negative infinity, kind 2
                    // sends 1e-20, and kinds 3..5 send the tone. The shorts always carry the tone,
                    // and the doubles copy the floats.
                    const int kind = below(6);
                    for (int i = 0; i < n; ++i) {
                        const float tone = 0.5f * std::sin(0.05f * static_cast<float>(i));
                        floats[i] = kind == 0 ? std::numeric_limits<float>::quiet_NaN()
                                  : kind == 1 ? ((i & 1) ? 1e38f : -std::numeric_limits<float>::infinity())
                                  : kind == 2 ? 1e-20f : tone;
                        shorts[i] = static_cast<short>(tone * 32767.0f);
                        doubles[i] = floats[i];
                    }
                    const int format = below(3);
                    const qvn_error_code code =
                        format == 0 ? qvn_input_audio_short(h, room, id, shorts.data(), frames)
                        : format == 1 ? qvn_input_audio_float(h, room, id, floats.data(), frames)
                                      : qvn_input_audio_double(h, room, id, doubles.data(), frames);
                    expect("input", code, {QVN_ERROR_NONE, QVN_ERROR_INVALID_ROOM_ID, QVN_ERROR_INVALID_PARTICIPANT_ID,
                                           QVN_ERROR_DATA_LENGTH, QVN_ERROR_PARTICIPANT_TYPE});
                    break;
                }
                default: {
                    const int format = below(3);
                    // The buffers are prefilled with 7, so any sample the call leaves unwritten
                    // fails the range check below.
                    for (float& v : floats) v = 7.0f;
                    for (double& v : doubles) v = 7.0;
                    int bypass_before = 0, bypass_after = 0;
                    // The return codes are ignored, so a failed read leaves the value 0 and counts
                    // as bypass off.
                    qvn_get_participant_state(h, room, id, QVN_CONTROL_STEREO_BYPASS_ENABLE, &bypass_before);
                    const qvn_error_code code =
                        format == 0 ? qvn_output_audio_short(h, room, id, shorts.data())
                        : format == 1 ? qvn_output_audio_float(h, room, id, floats.data())
                                      : qvn_output_audio_double(h, room, id, doubles.data());
                    qvn_get_participant_state(h, room, id, QVN_CONTROL_STEREO_BYPASS_ENABLE, &bypass_after);
                    expect("output", code, {QVN_ERROR_NONE, QVN_ERROR_NO_INPUT_AUDIO, QVN_ERROR_INVALID_ROOM_ID,
                                            QVN_ERROR_INVALID_PARTICIPANT_ID, QVN_ERROR_PARTICIPANT_TYPE});
                    // Short output is bounded by its type, so only float and double are
                    // range-checked. Output that reports NO_INPUT_AUDIO is still checked.
                    if ((code == QVN_ERROR_NONE || code == QVN_ERROR_NO_INPUT_AUDIO) && format > 0) {
                        const bool bypass = bypass_before || bypass_after;
                        // 160 × 2 covers the first 320 samples, and the break limits each call to
                        // a single report.
                        for (int i = 0; i < 160 * 2; ++i) {
                            const double v = format == 1 ? floats[i] : doubles[i];
                            if (!std::isfinite(v) || (!bypass && std::fabs(v) > 1.0)) {
                                report("output sample " + std::to_string(v));
                                break;
                            }
                        }
                    }
                    break;
                }
            }
        }
    }

    // This member must stay declared before c, because members are built in declaration order and
    // c's constructor reads this path.
    qvn_test::temp_file layouts{qvn_test::closed_layout_document(3)};
    qvn_test::conference c;
    // Each map has only one writer, its own thread, and run reads them only after the joins.
    std::map<int, qvn_participant_configuration> room_one[THREADS];  // each written by its own thread
    std::atomic<long> progress{0};
    std::atomic<int> bad{0};
    std::string first_bad;
    std::mutex mutex;
    std::condition_variable wake;
    bool finished = false;  // guarded by mutex
};

}  // namespace

TEST(Torture, FourThreadsOfRandomCallsKeepCodesCountsAndOutputSound) {
    torture run;
    run.run();
}

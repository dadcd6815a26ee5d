// Threads pushing and pulling audio while another thread changes rooms,
// participants, controls and event managers. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/quorvane.h"
#include "tests/support/conference.h"

using qvn_test::conference;
using qvn_test::MONO_48K;

namespace {
// The lambda set as `create_room` captures nothing, so the counter it increments lives at
// namespace scope.
std::atomic<int> rooms_created{0};
// Output can run before any input has reached a room in this pass, so no input audio is an
// expected answer, not a failure.
bool acceptable(qvn_error_code code) {
    return code == QVN_ERROR_NONE || code == QVN_ERROR_NO_INPUT_AUDIO;
}
}  // namespace

TEST(Concurrency, AudioRunsWhileRoomsParticipantsAndControlsChange) {
    // Participant 2 is fed 160 frames per block below, and `out` is sized at twice the 160 in this
    // configuration.
    conference c({16000, 160, 2, true, 1});
    constexpr int ROOMS = 3;
    // Each of rooms 1 to 3 starts with three participants, and the final counts expect exactly
    // these to remain.
    for (int room = 1; room <= ROOMS; ++room) {
        c.room(room);
        c.join(room, 1);
        c.join(room, 2, {16000, 2, QVN_PARTICIPANT_REGULAR});
        c.join(room, 3, {48000, 1, QVN_PARTICIPANT_LISTENER_ONLY});
    }
    qvn_enable_logging(false);
    std::atomic<bool> stop{false};
    std::atomic<int> bad_codes{0};
    std::vector<std::thread> audio;
    for (int room = 1; room <= ROOMS; ++room) {
        audio.emplace_back([&, room] {
            // `in16` holds 320 values, 160 frames for participant 2's two channels.
            std::vector<float> in48(480, 0.1f), in16(320, 0.1f), out(320);
            // An audio thread ends after 400 blocks, or earlier once `stop` is set.
            for (int block = 0; block < 400 && !stop; ++block) {
                if (!acceptable(qvn_input_audio_float(c.handle, room, 1, in48.data(), 480))) bad_codes++;
                if (!acceptable(qvn_input_audio_float(c.handle, room, 2, in16.data(), 160))) bad_codes++;
                for (int id = 1; id <= 3; ++id)
                    if (!acceptable(qvn_output_audio_float(c.handle, room, id, out.data()))) bad_codes++;
                // The joiner may or may not be there: any answer but a crash.
                qvn_input_audio_float(c.handle, room, 100, in48.data(), 480);
                qvn_output_audio_float(c.handle, room, 100, out.data());
            }
        });
    }
    std::thread control([&] {
        // Static, so the address passed to `qvn_add_event_manager` stays valid after this lambda
        // returns.
        static qvn_event_manager_t events{};
        events.create_room = [](int) { rooms_created++; };
        bool registered = false;
        for (int round = 0; round < 60; ++round) {
            // Rounds cycle over rooms 1, 2, 3, 1, …, so each room sees its joiner added and
            // removed 20 times.
            const int room = 1 + round % ROOMS;
            qvn_create_room(c.handle, 10);
            qvn_add_participant(c.handle, 10, 1, "x", MONO_48K);
            qvn_add_participant(c.handle, room, 100, "joiner", MONO_48K);
            // Gain takes values 0 to 59 and whisper alternates 0 and 1, all inside the accepted
            // ranges.
            qvn_set_participant_state(c.handle, room, 1, QVN_CONTROL_MASTER_GAIN, round % 100);
            qvn_set_all_participants_state(c.handle, room, QVN_CONTROL_WHISPER_ROOM, round % 2);
            qvn_set_participant_position(c.handle, room, 2, {round, 0, 10}, {0, 0});
            qvn_flush_data(c.handle, room, 1);
            // The manager is registered after round 30 has already created room 10. Only rounds 31
            // to 59 report a creation: 29 in all.
            if (!registered && round == 30) {
                qvn_add_event_manager(c.handle, &events);
                registered = true;
            }
            // Removing the joiner and destroying room 10 every round leaves only the initial rooms
            // and participants at the end.
            qvn_remove_participant(c.handle, room, 100);
            qvn_destroy_room(c.handle, 10);
        }
    });
    // The audio threads are stopped only after every control round has run, so changes overlap
    // with audio for as long as those threads last.
    control.join();
    stop = true;
    for (auto& t : audio) t.join();
    qvn_enable_logging(true);
    EXPECT_EQ(bad_codes.load(), 0);
    // Room 10 creations seen by the manager, rounds 31 to 59.
    EXPECT_EQ(rooms_created.load(), 29);
    int count = 0;
    ASSERT_EQ(qvn_get_room_count(c.handle, &count), QVN_ERROR_NONE);
    EXPECT_EQ(count, ROOMS);
    for (int room = 1; room <= ROOMS; ++room) {
        ASSERT_EQ(qvn_get_participant_count(c.handle, room, &count), QVN_ERROR_NONE);
        EXPECT_EQ(count, 3);
    }
}

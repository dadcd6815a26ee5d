// Listeners in 3D on their own threads share their talkers' block spectra
// while another thread moves the talkers. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "engine/quorvane.h"
#include "tests/support/conference.h"

using qvn_test::conference;

namespace {

// What the people of a room saw on their threads.
struct tallies {
    std::atomic<int> bad_codes{0}, non_finite{0}, heard{0};
};

// One person on its own thread: talks a sine with the given phase step per
// sample and listens, for at least min_calls periods. A thread may run all
// its calls before the others are scheduled on a busy machine, so a listener
// that has heard nothing yet goes on until the others' blocks reach it.
void talk_and_listen(qvn_handle handle, int id, int min_calls, float step, tallies& t) {
    std::vector<float> in(480), out(960);
    bool heard_any = false;
    for (int call = 0; call < min_calls || (!heard_any && call < 200000); ++call) {
        for (int i = 0; i < 480; ++i)
            in[static_cast<size_t>(i)] = 0.2f * std::sin(step * static_cast<float>(call * 480 + i));
        if (qvn_input_audio_float(handle, 1, id, in.data(), 480) != QVN_ERROR_NONE) t.bad_codes++;
        const qvn_error_code code = qvn_output_audio_float(handle, 1, id, out.data());
        if (code != QVN_ERROR_NONE && code != QVN_ERROR_NO_INPUT_AUDIO) t.bad_codes++;
        for (float v : out) {
            if (!std::isfinite(v)) t.non_finite++;
            if (v != 0.0f) heard_any = true;
        }
        if (!heard_any) std::this_thread::yield();
    }
    if (heard_any) t.heard++;
}

}  // namespace

TEST(SpatialConcurrency, ListenersOnTheirOwnThreadsShareTalkerSpectra) {
    conference c({48000, 480, 2, false, 1});
    constexpr int PEOPLE = 4;
    c.room(1);
    for (int id = 1; id <= PEOPLE; ++id) {
        c.join(1, id);
        c.set(1, id, QVN_CONTROL_MIXING_3D_ENABLE, 1);
        ASSERT_EQ(qvn_set_participant_position(c.handle, 1, id, {60 * id, 0, 40 * (id % 2)}, {0, 0}),
                  QVN_ERROR_NONE);
    }
    qvn_enable_logging(false);
    tallies t;
    std::vector<std::thread> people;
    for (int id = 1; id <= PEOPLE; ++id)
        people.emplace_back([&, id] { talk_and_listen(c.handle, id, 300, 0.02f * static_cast<float>(id), t); });
    std::thread mover([&] {
        for (int round = 0; round < 200; ++round) {
            const int id = 1 + round % PEOPLE;
            qvn_set_participant_position(c.handle, 1, id, {60 * id + round % 50, 0, 40 - round % 80}, {0, 0});
            std::this_thread::yield();
        }
    });
    mover.join();
    for (std::thread& t : people) t.join();
    qvn_enable_logging(true);
    EXPECT_EQ(t.bad_codes.load(), 0);
    EXPECT_EQ(t.non_finite.load(), 0);
    EXPECT_EQ(t.heard.load(), PEOPLE);
}

// A 3D listener far behind its talker: the talker delivers to it no more (a
// whisper room it is not in) and writes on round its ring while the listener
// still renders its last queued blocks, with the talker's shared spectra made
// from the block it renders and the one before. The talker's next write must
// not land in the slot of either while the listener may be reading it.
TEST(SpatialConcurrency, AListenerFarBehindNeverReadsASlotTheTalkerIsWriting) {
    conference c({48000, 480, 2, false, 1});
    c.room(1);
    c.join(1, 1, {48000, 1, QVN_PARTICIPANT_SOURCE_ONLY});
    c.join(1, 2, {48000, 1, QVN_PARTICIPANT_LISTENER_ONLY});
    c.join(1, 3, {48000, 1, QVN_PARTICIPANT_LISTENER_ONLY});
    c.set(1, 2, QVN_CONTROL_MIXING_3D_ENABLE, 1);
    std::vector<float> in(480), out(960);
    int written = 0;
    auto talk = [&] {
        for (int i = 0; i < 480; ++i) in[static_cast<size_t>(i)] = 0.1f * std::sin(0.03f * static_cast<float>(written * 480 + i));
        ++written;
        return qvn_input_audio_float(c.handle, 1, 1, in.data(), 480);
    };
    qvn_enable_logging(false);
    // Blocks 0..4 reach listener 2, which reads 0..2 of them.
    for (int k = 0; k < 5; ++k) ASSERT_EQ(talk(), QVN_ERROR_NONE);
    for (int k = 0; k < 3; ++k) ASSERT_EQ(qvn_output_audio_float(c.handle, 1, 2, out.data()), QVN_ERROR_NONE);
    // The talker whispers to participant 3 alone and goes on to block 65.
    c.set(1, 1, QVN_CONTROL_WHISPER_ROOM, 4);
    c.set(1, 3, QVN_CONTROL_WHISPER_ROOM, 4);
    while (written < 66) ASSERT_EQ(talk(), QVN_ERROR_NONE);
    // The listener reads on, the talker writes block 66 (into the slot of
    // block 2), and the listener renders whatever it still has on its own
    // thread; the talker's next write (block 67, into the slot of block 3)
    // follows with nothing ordering the two but time, so a read of that slot
    // is a race ThreadSanitizer reports.
    ASSERT_EQ(qvn_output_audio_float(c.handle, 1, 2, out.data()), QVN_ERROR_NONE);
    ASSERT_EQ(talk(), QVN_ERROR_NONE);
    std::atomic<int> code{-1};
    std::atomic<bool> finite{true};
    std::thread listener([&] {
        std::vector<float> heard(960);
        code = qvn_output_audio_float(c.handle, 1, 2, heard.data());
        for (float v : heard)
            if (!std::isfinite(v)) finite = false;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const qvn_error_code talked = talk();
    listener.join();
    qvn_enable_logging(true);
    EXPECT_EQ(talked, QVN_ERROR_NONE);
    EXPECT_TRUE(code == QVN_ERROR_NONE || code == QVN_ERROR_NO_INPUT_AUDIO) << code;
    EXPECT_TRUE(finite);
}

// Talkers leave and join again while the others render them in 3D from their
// shared spectra on their own threads: a leaving talker's ring goes with it,
// so no listener may still hold its spectra or blocks.
TEST(SpatialConcurrency, TalkersLeaveAndRejoinWhileListenersRenderTheirSpectra) {
    conference c({48000, 480, 2, false, 1});
    constexpr int STAYING = 3;
    c.room(1);
    for (int id = 1; id <= STAYING + 1; ++id) c.join(1, id);
    for (int id = 1; id <= STAYING + 1; ++id) c.set(1, id, QVN_CONTROL_MIXING_3D_ENABLE, 1);
    qvn_enable_logging(false);
    tallies t;
    std::vector<std::thread> people;
    for (int id = 1; id <= STAYING; ++id)
        people.emplace_back([&, id] { talk_and_listen(c.handle, id, 200, 0.01f * static_cast<float>(id + 1), t); });
    // The fourth person talks in bursts on this thread, leaving and joining
    // again between them; its calls may meet it absent.
    std::vector<float> in(480, 0.0f);
    for (int round = 0; round < 20; ++round) {
        for (int k = 0; k < 5; ++k) {
            for (int i = 0; i < 480; ++i) in[static_cast<size_t>(i)] = 0.3f * std::sin(0.05f * static_cast<float>(k * 480 + i));
            qvn_input_audio_float(c.handle, 1, STAYING + 1, in.data(), 480);
            std::this_thread::yield();
        }
        if (qvn_remove_participant(c.handle, 1, STAYING + 1) != QVN_ERROR_NONE) t.bad_codes++;
        std::this_thread::yield();
        if (qvn_add_participant(c.handle, 1, STAYING + 1, "p", qvn_test::MONO_48K) != QVN_ERROR_NONE) t.bad_codes++;
        if (qvn_set_participant_state(c.handle, 1, STAYING + 1, QVN_CONTROL_MIXING_3D_ENABLE, 1) != QVN_ERROR_NONE)
            t.bad_codes++;
    }
    for (std::thread& t : people) t.join();
    qvn_enable_logging(true);
    EXPECT_EQ(t.bad_codes.load(), 0);
    EXPECT_EQ(t.non_finite.load(), 0);
    EXPECT_EQ(t.heard.load(), STAYING);
}

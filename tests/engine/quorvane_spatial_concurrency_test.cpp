// Listeners in 3D on their own threads share their talkers' block spectra
// while another thread moves the talkers. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "engine/quorvane.h"
#include "tests/support/conference.h"

using qvn_test::conference;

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
    std::atomic<bool> stop{false};
    std::atomic<int> bad_codes{0}, non_finite{0}, heard{0};
    std::vector<std::thread> people;
    for (int id = 1; id <= PEOPLE; ++id) {
        people.emplace_back([&, id] {
            std::vector<float> in(480), out(960);
            bool heard_any = false;
            for (int call = 0; call < 300 && !stop; ++call) {
                for (int i = 0; i < 480; ++i)
                    in[static_cast<size_t>(i)] = 0.2f * std::sin(0.02f * static_cast<float>(id * (call * 480 + i)));
                if (qvn_input_audio_float(c.handle, 1, id, in.data(), 480) != QVN_ERROR_NONE) bad_codes++;
                const qvn_error_code code = qvn_output_audio_float(c.handle, 1, id, out.data());
                if (code != QVN_ERROR_NONE && code != QVN_ERROR_NO_INPUT_AUDIO) bad_codes++;
                for (float v : out) {
                    if (!std::isfinite(v)) non_finite++;
                    if (v != 0.0f) heard_any = true;
                }
            }
            if (heard_any) heard++;
        });
    }
    std::thread mover([&] {
        for (int round = 0; round < 200 && !stop; ++round) {
            const int id = 1 + round % PEOPLE;
            qvn_set_participant_position(c.handle, 1, id, {60 * id + round % 50, 0, 40 - round % 80}, {0, 0});
            std::this_thread::yield();
        }
    });
    mover.join();
    for (std::thread& t : people) t.join();
    qvn_enable_logging(true);
    EXPECT_EQ(bad_codes.load(), 0);
    EXPECT_EQ(non_finite.load(), 0);
    EXPECT_EQ(heard.load(), PEOPLE);
}

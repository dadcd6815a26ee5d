// The binaural renderer heard through the C interface: one talker, one
// listener with 3D on, in an open room where both take free positions.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "data/quorvane_tables.h"
#include "engine/quorvane.h"
#include "tests/support/conference.h"

namespace {

constexpr int N = 480;
constexpr int ROWS = QVN_HRIR_ROWS;
constexpr int TAPS = QVN_HRIR_TAPS;
constexpr float OUTPUT_GAIN = 1.07f;  // make-up gain of the rendered mix
// The listener's limiter plays its input this many frames late; these levels
// stay under its threshold, so it changes nothing else.
constexpr int LIMITER_DELAY = 9;

int row(int level, int elevation_row, int step) { return level * 168 + elevation_row * 24 + step; }

// Probe tables: row r is a unit impulse at tap 3r (left ear) and 3r + 1
// (right ear), so each output tap names the row that produced it.
struct probe_tables {
    std::vector<float> left, right;
    probe_tables() : left(static_cast<size_t>(ROWS) * TAPS, 0.0f), right(left) {
        for (int r = 0; r < ROWS; ++r) {
            left[static_cast<size_t>(r) * TAPS + 3 * r] = 1.0f;
            right[static_cast<size_t>(r) * TAPS + 3 * r + 1] = 1.0f;
        }
        quorvane_set_table_override(quorvane_table_id::j_l_irs, left.data(), ROWS, TAPS);
        quorvane_set_table_override(quorvane_table_id::j_r_irs, right.data(), ROWS, TAPS);
    }
    ~probe_tables() {
        quorvane_set_table_override(quorvane_table_id::j_l_irs, nullptr, 0, 0);
        quorvane_set_table_override(quorvane_table_id::j_r_irs, nullptr, 0, 0);
    }
};

// Talker 1 (mono or stereo) and listener 2 with 3D on and no attenuation, at
// free positions of an open room; the listener sits at the origin facing 0.
struct spatial_room {
    qvn_test::temp_file layouts{qvn_test::closed_layout_document(1)};
    qvn_test::conference c;
    int channels;
    bool limiter_delay_skipped = false;

    explicit spatial_room(int talker_channels = 1, int quality = 3)
        : c({48000, N, 2, false, quality}, layouts.c_str()), channels(talker_channels) {
        c.room(1);
        EXPECT_EQ(qvn_set_room_layout(c.handle, 1, 3), QVN_ERROR_NONE);  // the open layout
        c.join(1, 1, {48000, talker_channels, QVN_PARTICIPANT_SOURCE_ONLY});
        c.join(1, 2, {48000, 1, QVN_PARTICIPANT_LISTENER_ONLY});
        c.set(1, 2, QVN_CONTROL_MIXING_3D_ENABLE, 1);
        c.set(1, 2, QVN_CONTROL_MIXING_3D_ATTENUATION, 0);
        EXPECT_EQ(qvn_set_participant_position(c.handle, 1, 2, {0, 0, 0}, {0, 0}), QVN_ERROR_NONE);
    }
    void place(qvn_position p) {
        ASSERT_EQ(qvn_set_participant_position(c.handle, 1, 1, p, {0, 0}), QVN_ERROR_NONE);
    }
    // One call: delivers `block` (channels x N planar) unless it is empty,
    // then appends the listener's two ears and returns the output call's code.
    // The limiter's silent first frames are dropped once, so the ears' sample
    // indices count from the renderer's output.
    int call(const std::vector<float>& block, std::vector<float>& left, std::vector<float>& right) {
        if (!block.empty()) {
            EXPECT_EQ(qvn_input_audio_float(c.handle, 1, 1, block.data(), N), QVN_ERROR_NONE);
        }
        std::vector<float> out(2 * N, 99.0f);
        const int code = qvn_output_audio_float(c.handle, 1, 2, out.data());
        int skip = 0;
        if (code == QVN_ERROR_NONE && !limiter_delay_skipped) {
            for (int i = 0; i < LIMITER_DELAY; ++i) {
                EXPECT_EQ(out[i], 0.0f);
                EXPECT_EQ(out[N + i], 0.0f);
            }
            skip = LIMITER_DELAY;
            limiter_delay_skipped = true;
        }
        left.insert(left.end(), out.begin() + skip, out.begin() + N);
        right.insert(right.end(), out.begin() + N + skip, out.end());
        return code;
    }
    std::vector<float> impulse(int at, float left_amplitude, float right_amplitude = 0.0f) const {
        std::vector<float> b(static_cast<size_t>(channels) * N, 0.0f);
        b[static_cast<size_t>(at)] = left_amplitude;
        if (channels == 2) b[static_cast<size_t>(N + at)] = right_amplitude;
        return b;
    }
};

// Rows heard on the left ear from `from` on, with their heights; every
// non-zero sample must name a row (tap multiple of 3 after `origin`).
std::map<int, float> rows_heard(const std::vector<float>& left, size_t origin, size_t from = 0,
                                size_t to = SIZE_MAX) {
    std::map<int, float> rows;
    for (size_t i = std::max(origin, from); i < std::min(to, left.size()); ++i) {
        if (std::fabs(left[i]) < 1e-4f) continue;
        const size_t tap = i - origin;
        EXPECT_EQ(tap % 3, 0u) << "sample " << i << " names no row";
        rows[static_cast<int>(tap / 3)] = left[i];
    }
    return rows;
}

void expect_rows(const std::map<int, float>& heard, const std::map<int, float>& expected) {
    ASSERT_EQ(heard.size(), expected.size());
    for (const auto& [index, height] : expected) {
        ASSERT_EQ(heard.count(index), 1u) << "row " << index;
        EXPECT_NEAR(heard.at(index), height, 1e-4f) << "row " << index;
    }
}

}  // namespace

TEST(mixer_3d_conference, talker_is_placed_one_block_late_with_interpolated_responses) {
    probe_tables tables;
    struct place_case {
        const char* what;
        qvn_position position;
        bool reverb;
        std::map<int, float> weights;
    };
    const std::vector<place_case> cases = {
        // Azimuth 90, distance 10: levels 0 and 1 of the right-hand step.
        {"right, near", {10, 0, 0}, true, {{row(0, 3, 6), 0.9f}, {row(1, 3, 6), 0.1f}}},
        {"right, reverb off: level 1 alone", {10, 0, 0}, false, {{row(1, 3, 6), 1.0f}}},
        // Azimuth -45 (315): step 21 exactly; distance 141 between levels 1 and 2.
        {"front left, between levels", {-100, 0, 100}, true,
         {{row(1, 3, 21), 0.59f}, {row(2, 3, 21), 0.41f}}},
        // Elevation 45: rows 30 and 60 degrees, half each.
        {"above, between rows", {0, 100, 100}, false, {{row(1, 4, 0), 0.5f}, {row(1, 5, 0), 0.5f}}},
        // Straight up: only the +90 row.
        {"the pole", {0, 10, 0}, false, {{row(1, 6, 0), 1.0f}}},
        // Azimuth 10: step 0 weighs 1/3, step 1 2/3. Elevation -1 weighs
        // row -30 by 1/30, so 1/3 * 1/30 = 0.011 is just kept.
        {"between steps, a light neighbour kept", {100, -15, 567}, false,
         {{row(1, 3, 0), 1.0f / 3 * 29 / 30}, {row(1, 3, 1), 2.0f / 3 * 29 / 30},
          {row(1, 2, 0), 1.0f / 3 / 30}, {row(1, 2, 1), 2.0f / 3 / 30}}},
    };
    for (const place_case& pc : cases) {
        SCOPED_TRACE(pc.what);
        spatial_room room;
        room.c.set(1, 2, QVN_CONTROL_MIXING_3D_REVERB_ENABLE, pc.reverb ? 1 : 0);
        room.place(pc.position);
        std::vector<float> left, right;
        ASSERT_EQ(room.call(room.impulse(0, 0.5f), left, right), QVN_ERROR_NONE);
        for (int t = 1; t < 9; ++t) room.call({}, left, right);
        for (int i = 0; i < N; ++i) ASSERT_NEAR(left[i], 0.0f, 1e-6f) << "one block of latency";
        std::map<int, float> expected;
        for (const auto& [index, weight] : pc.weights) expected[index] = 0.5f * OUTPUT_GAIN * weight;
        expect_rows(rows_heard(left, N), expected);
        for (const auto& [index, height] : expected)
            EXPECT_NEAR(right[N + 3 * index + 1], height, 1e-4f) << "right ear, row " << index;
    }
}

TEST(mixer_3d_conference, distance_attenuation_and_stereo_talkers) {
    probe_tables tables;
    // 6 dB per 100 units: distance 100 is 6 dB down, 200 is 12 dB down (reverb
    // off keeps one response, maximum distance 1000 does not cap).
    std::vector<float> heights;
    for (int distance : {100, 200}) {
        spatial_room room;
        room.c.set(1, 2, QVN_CONTROL_MIXING_3D_REVERB_ENABLE, 0);
        room.c.set(1, 2, QVN_CONTROL_MIXING_3D_ATTENUATION, 6);
        room.c.set(1, 2, QVN_CONTROL_MIXING_3D_MAX_DISTANCE, 1000);
        room.place({0, 0, distance});
        std::vector<float> left, right;
        room.call(room.impulse(0, 0.5f), left, right);
        for (int t = 1; t < 3; ++t) room.call({}, left, right);
        heights.push_back(left[N + 3 * row(1, 3, 0)]);
    }
    EXPECT_NEAR(heights[0], 0.5f * OUTPUT_GAIN * std::pow(10.0f, -6.0f / 20), 1e-4f);
    EXPECT_NEAR(20 * std::log10(heights[1] / heights[0]), -6.0f, 0.01f);

    // A stereo talker: the average of its channels times 1.4142135, so a
    // right-only talker is heard.
    spatial_room room(2);
    room.c.set(1, 2, QVN_CONTROL_MIXING_3D_REVERB_ENABLE, 0);
    room.place({0, 0, 100});
    std::vector<float> left, right;
    room.call(room.impulse(0, 0.0f, 0.4f), left, right);
    room.call(room.impulse(7, 0.3f, 0.1f), left, right);
    for (int t = 2; t < 4; ++t) room.call({}, left, right);
    const int tap = 3 * row(1, 3, 0);
    EXPECT_NEAR(left[N + tap], 0.2f * 1.4142135f * OUTPUT_GAIN, 1e-4f);
    EXPECT_NEAR(left[2 * N + 7 + tap], 0.2f * 1.4142135f * OUTPUT_GAIN, 1e-4f);
}

TEST(mixer_3d_conference, moves_and_reverb_switches_take_effect_at_the_next_call) {
    probe_tables tables;
    spatial_room room;
    room.place({0, 0, 200});  // straight ahead, level 2
    std::vector<float> left, right;
    room.call(room.impulse(0, 0.5f), left, right);
    room.call({}, left, right);
    room.place({10, 0, 0});  // right, near: levels 0 and 1
    room.call(room.impulse(0, 0.5f), left, right);
    room.call({}, left, right);
    room.c.set(1, 2, QVN_CONTROL_MIXING_3D_REVERB_ENABLE, 0);  // level 1 alone
    room.call(room.impulse(0, 0.5f), left, right);
    for (int t = 5; t < 14; ++t) room.call({}, left, right);
    // Each impulse is heard one block after its call, through the responses
    // in force at that call; nothing else sounds.
    const float h = 0.5f * OUTPUT_GAIN;
    std::map<size_t, float> expected = {{N + 3 * row(2, 3, 0), h},
                                        {3 * N + 3 * row(0, 3, 6), 0.9f * h},
                                        {3 * N + 3 * row(1, 3, 6), 0.1f * h},
                                        {5 * N + 3 * row(1, 3, 6), h}};
    for (size_t i = 0; i < left.size(); ++i) {
        const float e = expected.count(i) ? expected[i] : 0.0f;
        ASSERT_NEAR(left[i], e, 1e-4f) << i;
    }
}

TEST(mixer_3d_conference, tails_play_out_then_silence_and_gaps_never_replay) {
    probe_tables tables;
    spatial_room room(1, 3);  // filter 2048 taps: P = 5 partitions of 480
    room.c.set(1, 2, QVN_CONTROL_MIXING_3D_REVERB_ENABLE, 0);
    room.place({0, 10, 0});   // row(1, 6, 0): left tap 936, heard in the second block
    std::vector<float> left, right;
    ASSERT_EQ(room.call(room.impulse(0, 0.5f), left, right), QVN_ERROR_NONE);
    int ringing = 0;
    int code = QVN_ERROR_NONE;
    while ((code = room.call({}, left, right)) == QVN_ERROR_NONE && ringing < 50) ++ringing;
    EXPECT_EQ(code, QVN_ERROR_NO_INPUT_AUDIO);
    EXPECT_EQ(ringing, 5 + 2);  // the delivered block's partitions, overlap and half-block
    const int tap = 3 * row(1, 6, 0);
    EXPECT_NEAR(left[N + tap], 0.5f * OUTPUT_GAIN, 1e-4f);
    for (size_t i = left.size() - N; i < left.size(); ++i) ASSERT_EQ(left[i], 0.0f);

    // After the gap only the new block sounds. The silent block of the gap
    // did not pass the limiter, so its delay adds once more from here.
    const size_t restart = left.size();
    ASSERT_EQ(room.call(room.impulse(11, 0.25f), left, right), QVN_ERROR_NONE);
    for (int t = 0; t < 8; ++t) room.call({}, left, right);
    for (size_t i = restart; i < left.size(); ++i) {
        const float expected = i == restart + LIMITER_DELAY + N + 11 + tap ? 0.25f * OUTPUT_GAIN : 0.0f;
        ASSERT_NEAR(left[i], expected, 1e-4f) << i - restart;
    }
}

TEST(mixer_3d_conference, measured_responses_favour_the_near_ear) {
    // The built-in tables (measured head responses).
    struct ear_case { qvn_position position; const char* what; };
    std::vector<double> balance_dB;  // right minus left energy
    for (const ear_case ec : {ear_case{{10, 0, 0}, "right"}, ear_case{{-10, 0, 0}, "left"},
                              ear_case{{0, 0, 10}, "ahead"}}) {
        SCOPED_TRACE(ec.what);
        spatial_room room(1, 3);
        room.place(ec.position);
        std::vector<float> left, right;
        unsigned seed = 1;
        for (int t = 0; t < 30; ++t) {
            std::vector<float> block(N);
            for (float& v : block) {
                seed = seed * 1664525u + 1013904223u;
                v = 0.2f * (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f);
            }
            room.call(block, left, right);
        }
        double el = 0.0, er = 0.0;
        for (size_t i = 0; i < left.size(); ++i) {
            el += static_cast<double>(left[i]) * left[i];
            er += static_cast<double>(right[i]) * right[i];
        }
        ASSERT_GT(el + er, 0.0);
        balance_dB.push_back(10 * std::log10(er / el));
    }
    EXPECT_GE(balance_dB[0], 6.0);
    EXPECT_NEAR(balance_dB[1], -balance_dB[0], 0.5);
    EXPECT_NEAR(balance_dB[2], 0.0, 0.5);
}

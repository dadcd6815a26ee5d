#include "effects/quorvane_limiter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "engine/quorvane_exception.h"
#include "../support/allocation_counter.h"

namespace {

// The listener's limiter: -0.2 dB, 0.2 ms at 48 kHz.
constexpr float THRESHOLD_DB = -0.2f;
constexpr float ATTACK_MS = 0.2f;
constexpr int RATE = 48000;
constexpr int LOOKAHEAD = 9;                     // 9.6 frames, truncated
const double THRESHOLD = std::pow(10.0, -0.2 / 20.0);  // 0.97724
const double ATTACK = std::pow(0.01, 1000.0 / (0.2 * 48000.0));   // 0.618966 per frame
const double RELEASE = std::pow(0.01, 1000.0 / (10.0 * 48000.0)); // 0.990452 per frame
// A peak p enters the delay line LOOKAHEAD + 1 attack steps before the gain
// that plays it: the envelope has covered all but ATTACK^10 of the way, so
// no output sample can exceed THRESHOLD / (1 - ATTACK^10) = 0.98537.
const double OUTPUT_BOUND = THRESHOLD / (1.0 - std::pow(ATTACK, LOOKAHEAD + 1));

constexpr float SENTINEL = -12345.0f;

// Planar planar_signal: channels x frames.
using planar_signal = std::vector<std::vector<float>>;

// Runs a whole planar_signal through the limiter block by block; out-of-place into
// buffers pre-filled with a sentinel, or in place.
planar_signal run(quorvane_limiter& limiter, const planar_signal& in, int block, bool in_place = false) {
    const int channels = static_cast<int>(in.size());
    const int frames = static_cast<int>(in[0].size());
    planar_signal out(in.size(), std::vector<float>(in[0].size(), 0.0f));
    std::vector<float> a(2 * block), b(2 * block);
    for (int start = 0; start + block <= frames; start += block) {
        std::fill(a.begin(), a.end(), SENTINEL);
        std::fill(b.begin(), b.end(), SENTINEL);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < block; ++i) a[c * block + i] = in[c][start + i];
        float* dst = in_place ? a.data() : b.data();
        limiter.process(a.data(), dst);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < block; ++i) out[c][start + i] = dst[c * block + i];
        // With one channel the second half of the buffer is never written.
        if (channels == 1) {
            for (int i = block; i < 2 * block; ++i) EXPECT_EQ(dst[i], SENTINEL);
        }
    }
    return out;
}

// The gain each frame's output went through, seen on a constant background.
std::vector<double> gains(const std::vector<float>& out, float background) {
    std::vector<double> g(out.size());
    for (size_t i = 0; i < out.size(); ++i) g[i] = out[i] / static_cast<double>(background);
    return g;
}

float peak_of(const planar_signal& s) {
    float m = 0.0f;
    for (const auto& ch : s)
        for (float v : ch) m = std::max(m, std::fabs(v));
    return m;
}

}  // namespace

TEST(quorvane_limiter, input_under_the_threshold_comes_out_unchanged_nine_frames_later) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-0.97f, 0.97f);
    for (int block : {480, 512, 960, 1024}) {
        for (int channels : {1, 2}) {
            for (bool in_place : {false, true}) {
                SCOPED_TRACE(testing::Message() << "block " << block << " channels " << channels
                                                << (in_place ? " in place" : ""));
                planar_signal in(channels, std::vector<float>(4 * block));
                for (auto& ch : in)
                    for (float& v : ch) v = u(rng);
                in[0][block - 3] = static_cast<float>(THRESHOLD);  // exactly at the ceiling
                in[channels - 1][2 * block] = -static_cast<float>(THRESHOLD);
                quorvane_limiter limiter(THRESHOLD_DB, ATTACK_MS, RATE, channels, block);
                EXPECT_EQ(limiter.get_delay(), LOOKAHEAD);
                const planar_signal out = run(limiter, in, block, in_place);
                for (int c = 0; c < channels; ++c) {
                    for (int i = 0; i < LOOKAHEAD; ++i) ASSERT_EQ(out[c][i], 0.0f);
                    for (size_t i = LOOKAHEAD; i < out[c].size(); ++i)
                        ASSERT_EQ(out[c][i], in[c][i - LOOKAHEAD]) << "frame " << i;
                }
            }
        }
    }
}

TEST(quorvane_limiter, a_click_pulls_both_channels_down_then_they_release) {
    // A full-scale click on the left over a quiet constant on both channels;
    // it enters just before a block boundary so the look-ahead spans two
    // blocks.
    constexpr int block = 480;
    constexpr int click = 475;
    constexpr float background = 0.1f;
    planar_signal in(2, std::vector<float>(4 * block, background));
    in[0][click] = 1.0f;
    quorvane_limiter limiter(THRESHOLD_DB, ATTACK_MS, RATE, 2, block);
    const planar_signal out = run(limiter, in, block);
    // Right channel: the gain shared by both channels.
    const std::vector<double> g = gains(out[1], background);
    for (int n = LOOKAHEAD; n < click; ++n) ASSERT_EQ(out[1][n], background) << n;
    EXPECT_LT(g[click], 1.0) << "the gain falls as the click enters";
    for (int n = LOOKAHEAD; n < static_cast<int>(g.size()); ++n) {
        if (n != click + LOOKAHEAD) {
            ASSERT_NEAR(out[0][n], out[1][n], 1e-7f) << "stereo link at " << n;
        }
    }

    // Ten attack steps (the click's own frame and the nine it waits).
    const double envelope = 1.0 - (1.0 - THRESHOLD) * std::pow(ATTACK, LOOKAHEAD + 1);
    EXPECT_NEAR(out[0][click + LOOKAHEAD], THRESHOLD / envelope, 2e-6);
    EXPECT_LE(out[0][click + LOOKAHEAD], THRESHOLD + 2e-4);

    // The gain keeps falling until the click has been played, then releases
    // toward the threshold by the release factor per frame.
    for (int n = click + 1; n <= click + LOOKAHEAD; ++n) EXPECT_LT(g[n], g[n - 1]) << n;
    EXPECT_GT(g[click + LOOKAHEAD + 1], g[click + LOOKAHEAD]);
    for (int n = click + LOOKAHEAD + 2; n < click + 300; ++n) {
        const double excess = THRESHOLD / g[n] - THRESHOLD;
        const double before = THRESHOLD / g[n - 1] - THRESHOLD;
        ASSERT_NEAR(excess / before, RELEASE, 2e-3) << n;
    }
}

TEST(quorvane_limiter, a_second_peak_inside_the_look_ahead_is_never_dropped) {
    // Each case: two peaks on the left, four frames apart, over a quiet
    // constant; the frame where the shared gain starts to recover.
    struct peak_case {
        const char* name;
        float first, second;
        int release_from;  // relative to the first peak
    };
    const peak_case cases[] = {
        {"louder second peak restarts the hold", 1.5f, 2.0f, 4 + LOOKAHEAD + 1},
        // The lower peak becomes the target when the first one has been
        // played: the envelope eases down toward it, not to the threshold.
        {"lower second peak is held after the first", 2.0f, 1.99f, LOOKAHEAD + 1},
    };
    constexpr int block = 512;
    constexpr int first = 700;
    constexpr float background = 0.05f;
    for (const peak_case& c : cases) {
        SCOPED_TRACE(c.name);
        planar_signal in(2, std::vector<float>(3 * block, background));
        in[0][first] = c.first;
        in[0][first + 4] = c.second;
        quorvane_limiter limiter(THRESHOLD_DB, ATTACK_MS, RATE, 2, block);
        const planar_signal out = run(limiter, in, block);
        const std::vector<double> g = gains(out[1], background);
        int recovery = -1;
        for (int n = first + 1; n < first + 40 && recovery < 0; ++n)
            if (g[n] > g[n - 1]) recovery = n - first;
        EXPECT_EQ(recovery, c.release_from);
        // Both peaks leave at most at the bound, the second as well.
        EXPECT_LE(out[0][first + LOOKAHEAD], OUTPUT_BOUND);
        EXPECT_LE(out[0][first + 4 + LOOKAHEAD], OUTPUT_BOUND);
        EXPECT_GT(out[0][first + 4 + LOOKAHEAD], 0.95f);
    }
}

TEST(quorvane_limiter, loud_material_never_exceeds_the_attack_bound) {
    std::mt19937 rng(11);
    constexpr int block = 960;
    constexpr int frames = 20 * block;
    struct loud_case {
        const char* name;
        float scale;
        int spacing;  // frames between peak pairs; 1 for continuous noise
    };
    const loud_case cases[] = {
        {"noise at 20 dB over full scale", 10.0f, 1},
        {"pairs of peaks with a slightly lower second", 10.0f, 200},
        {"pairs of peaks a little over the threshold", 1.2f, 150},
    };
    for (const loud_case& c : cases) {
        SCOPED_TRACE(c.name);
        planar_signal in(2, std::vector<float>(frames, 0.0f));
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        if (c.spacing == 1) {
            for (auto& ch : in)
                for (float& v : ch) v = c.scale * u(rng);
        } else {
            std::uniform_int_distribution<int> gap(1, LOOKAHEAD);
            for (int t = 100; t + 2 * LOOKAHEAD < frames; t += c.spacing) {
                const int ch = t % 2;
                in[ch][t] = c.scale;
                in[1 - ch][t + gap(rng)] = -c.scale * 0.995f;
            }
        }
        quorvane_limiter limiter(THRESHOLD_DB, ATTACK_MS, RATE, 2, block);
        const planar_signal out = run(limiter, in, block);
        EXPECT_LE(peak_of(out), OUTPUT_BOUND);
        EXPECT_GT(peak_of(out), 0.9f);
    }
}

TEST(quorvane_limiter, non_finite_samples_leave_as_silence_and_the_gain_recovers) {
    constexpr int block = 1024;
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
    for (float value : bad) {
        for (int channel : {0, 1}) {
            SCOPED_TRACE(testing::Message() << value << " on channel " << channel);
            planar_signal in(2, std::vector<float>(12 * block, 0.3f));
            constexpr int t = 2000;
            in[channel][t] = value;
            quorvane_limiter limiter(THRESHOLD_DB, ATTACK_MS, RATE, 2, block);
            const planar_signal out = run(limiter, in, block);
            for (const auto& ch : out)
                for (float v : ch) ASSERT_TRUE(std::isfinite(v));
            EXPECT_EQ(out[channel][t + LOOKAHEAD], 0.0f);
            EXPECT_LT(std::fabs(out[1 - channel][t + LOOKAHEAD]), 1e-6f);
            // Back to unity once the envelope has released (about 130 ms).
            EXPECT_NEAR(out[0].back(), 0.3f, 1e-6f);
            EXPECT_NEAR(out[1].back(), 0.3f, 1e-6f);
        }
    }
}

TEST(quorvane_limiter, reset_restores_the_state_after_construction) {
    constexpr int block = 512;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-3.0f, 3.0f);
    planar_signal loud(2, std::vector<float>(2 * block)), probe(2, std::vector<float>(3 * block));
    for (auto* s : {&loud, &probe})
        for (auto& ch : *s)
            for (float& v : ch) v = u(rng);
    quorvane_limiter used(THRESHOLD_DB, ATTACK_MS, RATE, 2, block);
    quorvane_limiter fresh(THRESHOLD_DB, ATTACK_MS, RATE, 2, block);
    run(used, loud, block);
    used.reset();
    EXPECT_EQ(run(used, probe, block), run(fresh, probe, block));
}

TEST(quorvane_limiter, refuses_arguments_it_cannot_work_with) {
    struct bad_case {
        float threshold_dB, attack_ms;
        int rate, channels, block;
        qvn_error_code code;
    };
    const bad_case cases[] = {
        {-0.2f, 0.2f, 48000, 0, 480, QVN_ERROR_NUM_CHANNELS},
        {-0.2f, 0.2f, 48000, 3, 480, QVN_ERROR_NUM_CHANNELS},
        {-0.2f, 0.2f, 48000, 2, 0, QVN_ERROR_DATA_LENGTH},
        {-0.2f, 0.2f, 0, 2, 480, QVN_ERROR_SAMPLE_RATE},
        {-0.2f, -1.0f, 48000, 2, 480, QVN_ERROR_INVALID_VALUE},
        {-0.2f, std::nanf(""), 48000, 2, 480, QVN_ERROR_INVALID_VALUE},
        {-0.2f, 5000.0f, 48000, 2, 480, QVN_ERROR_INVALID_VALUE},
        {std::numeric_limits<float>::infinity(), 0.2f, 48000, 2, 480, QVN_ERROR_INVALID_VALUE},
    };
    for (const bad_case& c : cases) {
        try {
            quorvane_limiter limiter(c.threshold_dB, c.attack_ms, c.rate, c.channels, c.block);
            ADD_FAILURE() << "accepted " << c.channels << " channels, block " << c.block;
        } catch (const quorvane_exception& e) {
            EXPECT_EQ(e.code, c.code) << e.what();
        }
    }
    // No look-ahead at all: the gain follows each peak at once.
    quorvane_limiter instant(0.0f, 0.0f, 48000, 1, 4);
    EXPECT_EQ(instant.get_delay(), 0);
    std::vector<float> block = {0.5f, 2.0f, -4.0f, 1.0f, 0, 0, 0, 0};
    instant.process(block.data(), block.data());
    EXPECT_FLOAT_EQ(block[0], 0.5f);
    EXPECT_FLOAT_EQ(block[1], 1.0f);
    EXPECT_FLOAT_EQ(block[2], -1.0f);
}

TEST(quorvane_limiter, processing_allocates_nothing) {
    if (!qvn_test::counting_works()) GTEST_SKIP() << "allocation counting is not in effect in this build";
    quorvane_limiter limiter(THRESHOLD_DB, ATTACK_MS, RATE, 2, 960);
    std::vector<float> block(2 * 960, 1.5f);
    long allocations = 0;
    {
        qvn_test::allocation_window window;
        for (int i = 0; i < 20; ++i) limiter.process(block.data(), block.data());
        limiter.reset();
        allocations = window.count();
    }
    EXPECT_EQ(allocations, 0);
}

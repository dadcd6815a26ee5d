#include "effects/quorvane_agc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "engine/quorvane_exception.h"
#include "tests/support/allocation_counter.h"

namespace {

constexpr int RATE = 48000;
constexpr int BLOCK_SIZES[] = {480, 512, 960, 1024};

// The correction the gain control settles on for a steady weighted level:
// to the nearer edge of the window -25.2..-23.2 dB, at most 35 dB.
double settled_gain_dB(double level) {
    double g = 0.0;
    if (level < -25.2) g = -25.2 - level;
    if (level > -23.2) g = -23.2 - level;
    return std::clamp(g, -35.0, 35.0);
}

// A tone of period dividing the analysis hop B/2, in phase with it: every
// analysis block holds the same samples (so measures the same level), and
// the samples at multiples of the hop are the tone's peak. Around 3 kHz,
// where the loudness weighting is nearly flat.
struct tone_signal {
    explicit tone_signal(int block_frames) : frames(block_frames) {
        quorvane_agc probe(1, block_frames);
        hop = probe.get_block_length() / 2;
        latency = probe.get_delay();
        frequency = 8.0 * RATE / hop;  // 3200 Hz at B = 240, 3000 Hz at B = 256
    }
    float sample(long t, float amplitude) const {
        return static_cast<float>(amplitude * std::cos(2.0 * M_PI * frequency * static_cast<double>(t) / RATE));
    }
    // The amplitude whose weighted level measures level_dB.
    float amplitude_for(double level_dB) const {
        quorvane_agc meter(1, frames);
        std::vector<float> block(static_cast<size_t>(2 * hop));
        for (int i = 0; i < 2 * hop; ++i) block[i] = sample(i, 0.1f);
        const double reference = meter.compute_loudness(block.data());
        return static_cast<float>(0.1 * std::pow(10.0, (level_dB - reference) / 20.0));
    }
    int frames, hop, latency;
    double frequency;
};

// One engine block after another: amplitude and voice probability per block.
struct segment {
    int blocks;
    float amplitude, probability;
};

// Runs a mono gain control over the tone and returns the gain (dB) of every
// analysis block q, read where only that block's window reaches the output
// (its centre, output sample hop (q + 1)) against the input sample it scales
// (one chunk and a half-block earlier, input sample hop (q - 4)).
struct tone_run {
    tone_run(const tone_signal& s, const std::vector<segment>& segments, long bad_sample = -1) {
        quorvane_agc agc(1, s.frames);
        for (const segment& g : segments) {
            for (int b = 0; b < g.blocks; ++b) {
                std::vector<float> block(static_cast<size_t>(s.frames));
                for (int i = 0; i < s.frames; ++i) {
                    const long t = static_cast<long>(in.size()) + i;
                    block[i] = t == bad_sample ? std::numeric_limits<float>::quiet_NaN() : s.sample(t, g.amplitude);
                }
                in.insert(in.end(), block.begin(), block.end());
                agc.process(block.data(), g.probability);
                out.insert(out.end(), block.begin(), block.end());
            }
        }
        for (long q = 4; s.hop * (q + 1) < static_cast<long>(out.size()); ++q) {
            const float x = in[static_cast<size_t>(s.hop * (q - 4))];
            const float y = out[static_cast<size_t>(s.hop * (q + 1))];
            gains.push_back(20.0 * std::log10(static_cast<double>(y) / x));
        }
    }
    // Gain of analysis block q (q >= 4).
    double gain(long q) const { return gains.at(static_cast<size_t>(q - 4)); }
    std::vector<float> in, out;
    std::vector<double> gains;
};

}  // namespace

TEST(quorvane_agc, a_steady_unit_gain_passes_the_audio_delayed_and_copies_it_to_the_second_channel) {
    for (int frames : BLOCK_SIZES) {
        for (int channels : {1, 2}) {
            quorvane_agc agc(channels, frames);
            const int latency = agc.get_delay();
            EXPECT_EQ(latency, frames % 480 == 0 ? 600 : 640);
            std::mt19937 rng(static_cast<unsigned>(frames));
            std::uniform_real_distribution<float> u(-0.1f, 0.1f);  // under the compressor's threshold
            std::vector<float> history;
            for (int b = 0; b < 8; ++b) {
                std::vector<float> block(static_cast<size_t>(channels * frames), 0.9f);
                for (int i = 0; i < frames; ++i) block[i] = u(rng);
                history.insert(history.end(), block.begin(), block.begin() + frames);
                // Uncertain voice: the speech level stays at its start, where the
                // correction is 0 dB.
                agc.process(block.data(), 0.5f);
                for (int i = 0; i < frames; ++i) {
                    const long t = static_cast<long>(b) * frames + i - latency;
                    const float expected = t < 0 ? 0.0f : history[static_cast<size_t>(t)];
                    ASSERT_NEAR(block[i], expected, 1e-6f) << frames << " frames, block " << b << " sample " << i;
                    if (channels == 2) {
                        ASSERT_EQ(block[frames + i], block[i]) << frames << " sample " << i;
                    }
                }
            }
        }
    }
}

TEST(quorvane_agc, speech_settles_into_the_target_window) {
    // Weighted input levels and where they must end up: raised to -25.2,
    // lowered to -23.2, left alone inside, raised by no more than 35 dB.
    for (int frames : BLOCK_SIZES) {
        const tone_signal s(frames);
        const int three_seconds = 3 * RATE / frames;
        for (double level : {-35.0, -21.0, -24.0, -70.0}) {
            const tone_run run(s, {{three_seconds, s.amplitude_for(level), 1.0f}});
            EXPECT_NEAR(run.gains.back(), settled_gain_dB(level), 0.02) << frames << " frames, level " << level;
        }
    }
}

TEST(quorvane_agc, a_pause_keeps_then_fades_the_correction_and_a_long_one_forgets_a_boost) {
    const tone_signal s(480);  // four analysis blocks per engine block
    const float quiet = s.amplitude_for(-35.0);
    const double settled = settled_gain_dB(-35.0);
    for (int pause_blocks : {15, 30}) {  // 60 and 120 analysis blocks
        const tone_run run(s, {{300, quiet, 1.0f}, {pause_blocks, quiet, 0.0f}, {2, quiet, 1.0f}});
        const long first = 300 * 4;  // first analysis block of the pause
        for (int i = 1; i <= 60; ++i) {
            double expected = settled;                            // kept for 16 blocks
            if (i > 16) expected = settled * (1.0 - 0.02 * i);    // 0.66 at the 17th, 0 at the 50th
            if (i > 50) expected = 0.0;
            ASSERT_NEAR(run.gain(first + i - 1), expected, 0.02) << "pause block " << i;
        }
        // Speech again: after 60 quiet blocks the boost is still known; after
        // more than 100 it was reset and starts from the window's centre.
        const double resumed = run.gain(first + 4 * pause_blocks);
        EXPECT_NEAR(resumed, pause_blocks == 15 ? settled : 0.0, 0.02) << pause_blocks;
    }
}

TEST(quorvane_agc, uncertain_voice_neither_moves_the_level_nor_counts_as_a_pause) {
    const tone_signal s(480);
    const double settled = settled_gain_dB(-35.0);
    // 200 analysis blocks of louder audio at a middling probability (still
    // under the compressor's threshold with the boost).
    const tone_run run(s, {{300, s.amplitude_for(-35.0), 1.0f}, {51, s.amplitude_for(-31.0), 0.5f}});
    for (long q = 1200; q < 1400; ++q) ASSERT_NEAR(run.gain(q), settled, 0.02) << q;
}

TEST(quorvane_agc, a_loud_onset_after_silence_moves_the_level_most_of_the_way_at_once) {
    const tone_signal s(480);
    const float faint = s.amplitude_for(-85.0), speech = s.amplitude_for(-35.0);
    // Faint audio with uncertain voice (the level stays at -24.2), then
    // speech from the start of block 100 (analysis block 400, the block
    // straddling the change).
    const tone_run run(s, {{100, faint, 0.5f}, {10, speech, 1.0f}});
    std::vector<float> straddle(2 * s.hop);
    for (int i = 0; i < 2 * s.hop; ++i) straddle[i] = s.sample(i, i < s.hop ? faint : speech);
    quorvane_agc meter(1, 480);
    const double straddle_level = meter.compute_loudness(straddle.data());
    // 80 % of the way in one block.
    const double level_400 = 0.2 * -24.2 + 0.8 * straddle_level;
    EXPECT_NEAR(run.gain(400), settled_gain_dB(level_400), 0.02);
    // Three more onset blocks and the correction has all but settled (the
    // ordinary smoothing would still be near 0 dB).
    EXPECT_NEAR(run.gain(403), settled_gain_dB(-35.0), 0.05);
}

TEST(quorvane_agc, a_sudden_drop_ahead_holds_the_level_for_a_chunk) {
    const tone_signal s(480);
    // Settled speech, then much quieter speech from analysis block 1200 (the
    // block straddling the change measures about 3 dB down).
    const tone_run run(s, {{300, s.amplitude_for(-35.0), 1.0f}, {4, s.amplitude_for(-60.0), 1.0f}});
    const double before = run.gain(1200);
    // While the audio ahead is over 20 dB quieter than the audio being
    // scaled, the level holds: the gain does not start to rise.
    for (long q = 1201; q <= 1204; ++q) EXPECT_NEAR(run.gain(q), before, 0.015) << q;
    // Once the quiet audio itself is being scaled, the level follows it.
    EXPECT_GT(run.gain(1205) - before, 0.2);
}

TEST(quorvane_agc, a_corrupt_sample_passes_once_and_does_not_take_over_the_level) {
    const tone_signal s(480);
    const float quiet = s.amplitude_for(-35.0);
    const long bad = 300L * 480 + 123;
    const tone_run run(s, {{300, quiet, 1.0f}, {100, quiet, 1.0f}}, bad);
    for (size_t t = 0; t < run.out.size(); ++t) {
        if (static_cast<long>(t) == bad + s.latency)
            EXPECT_TRUE(std::isnan(run.out[t]));
        else
            ASSERT_TRUE(std::isfinite(run.out[t])) << t;
    }
    EXPECT_NEAR(run.gains.back(), settled_gain_dB(-35.0), 0.05);
}

TEST(quorvane_agc, measures_the_weighted_level_of_an_analysis_block) {
    quorvane_agc agc(1, 480);
    std::vector<float> block(240, 0.0f);
    EXPECT_EQ(agc.compute_loudness(block.data()), -180.0f);
    // 3200 Hz at amplitude 1: RMS -3.01 dB, and the weighting there is
    // -1.17 dB: 20 log10 |B1/A1 B2/A2| at z = e^(j 2 pi 3200 / 48000), the
    // polynomials evaluated in Python (cmath) from the gain control's
    // coefficients.
    for (int i = 0; i < 240; ++i) block[i] = static_cast<float>(std::cos(2.0 * M_PI * 3200.0 * i / RATE));
    // The block is filtered from rest, so its start-up transient costs a
    // little against the steady-state figure.
    EXPECT_NEAR(agc.compute_loudness(block.data()), -3.0103 - 1.1727, 0.25);
    block[17] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(agc.compute_loudness(block.data()), -180.0f);
}

TEST(quorvane_agc, refuses_sizes_it_cannot_cut_into_chunks) {
    for (int channels : {0, 3}) EXPECT_THROW(quorvane_agc(channels, 480), quorvane_exception) << channels;
    for (int frames : {0, 240, 500, 768, 1000}) EXPECT_THROW(quorvane_agc(1, frames), quorvane_exception) << frames;
    for (int frames : BLOCK_SIZES) {
        quorvane_agc agc(2, frames);
        EXPECT_EQ(agc.get_block_length(), frames % 480 == 0 ? 240 : 256) << frames;
    }
}

TEST(quorvane_agc, processing_allocates_nothing) {
    if (!qvn_test::counting_works()) GTEST_SKIP() << "allocation counting is not in effect";
    quorvane_agc agc(2, 1024);
    std::vector<float> block(2048);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    for (int b = 0; b < 4; ++b) {
        for (float& v : block) v = u(rng);
        agc.process(block.data(), 1.0f);
    }
    qvn_test::allocation_window window;
    for (int b = 0; b < 40; ++b) {
        for (float& v : block) v = u(rng);
        agc.process(block.data(), b < 20 ? 1.0f : 0.0f);
    }
    EXPECT_EQ(window.count(), 0);
}

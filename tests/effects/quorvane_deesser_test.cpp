#include "effects/quorvane_deesser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "tests/support/allocation_counter.h"
#include "tests/support/signals.h"

namespace {

constexpr int RATE = 48000;
constexpr float SENTINEL = -12345.0f;

// Runs a mono signal through a de-esser in blocks of `frames`.
std::vector<float> run_mono(quorvane_deesser& d, const std::vector<float>& x, int frames) {
    std::vector<float> y(x.size(), SENTINEL);
    std::vector<float> in(static_cast<size_t>(frames));
    for (size_t pos = 0; pos + frames <= x.size(); pos += frames) {
        std::copy(x.begin() + pos, x.begin() + pos + frames, in.begin());
        d.process(in.data(), y.data() + pos);
    }
    return y;
}

// A voice-like test signal: a low tone, noise, and bursts of 7 kHz.
std::vector<float> voice_like(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> x = qvn_test::sine(180.0, 0.3, n, RATE);
    const std::vector<float> hiss = qvn_test::sine(7000.0, 0.4, n, RATE);
    for (int i = 0; i < n; ++i) {
        x[i] += noise(rng);
        if ((i / 2000) % 3 == 1) x[i] += hiss[i];
    }
    return x;
}

}  // namespace

// Expected values: the per-sample recurrence written out in double precision
// in Python, two alternating (low-pass, ratio) states starting at (0, 1):
//   c=256*44100/48000; k=0.25*44100/48000; s1=s2=0; st=[[0,1],[0,1]]; f=0
//   for x in [0.5,0.5,-0.25,0.0,0.8,-0.8,0.1,0.3]:
//     o=(x-s1)/1.3; E=o*(x-s1)-o*(s1-s2); F=abs(E/1.3*E)
//     H=1024*F+7; m=min(c,c*c*F+1); G=0.01/m+1; p=st[f]
//     a=k*(1-abs(x)); p[0]=x*a+(1-a)*p[0]
//     p[1]=(m+p[1]*H)/(H+1) if m>p[1] else (p[1]-1)/G+1
//     p[1]=min(p[1],15.848931924611133); print(p[0]+(x-p[0])/p[1])
//     s2=s1; s1=x; f^=1
TEST(quorvane_deesser, first_samples_match_the_recurrence_on_each_channel) {
    const std::vector<float> x = {0.5f, 0.5f, -0.25f, 0.0f, 0.8f, -0.8f, 0.1f, 0.3f};
    const double expected[8] = {0.11798711833289605,  0.5,
                                -0.024540824173192765, 0.03817968825476706,
                                0.10952074569027961,  -0.1042749222554355,
                                0.05739166225318652,  0.06840553449434927};
    for (int channels : {1, 2}) {
        quorvane_deesser d(RATE, channels, 8);
        std::vector<float> in(16, 0.0f);
        std::copy(x.begin(), x.end(), in.begin() + (channels - 1) * 8);
        std::vector<float> out(16, SENTINEL);
        d.process(in.data(), out.data());
        const float* result = out.data() + (channels - 1) * 8;
        for (int i = 0; i < 8; ++i) {
            EXPECT_NEAR(result[i], expected[i], 1e-6) << channels << " channels, sample " << i;
        }
        if (channels == 1) {
            // One channel writes one channel.
            for (int i = 8; i < 16; ++i) EXPECT_EQ(out[i], SENTINEL);
        } else {
            // A silent first channel stays silent.
            for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], 0.0f);
        }
    }
}

TEST(quorvane_deesser, silence_gives_exact_silence) {
    quorvane_deesser d(RATE, 2, 480);
    std::vector<float> in(960, 0.0f);
    for (int block = 0; block < 5; ++block) {
        std::vector<float> out(960, SENTINEL);
        d.process(in.data(), out.data());
        for (float v : out) ASSERT_EQ(v, 0.0f);
    }
    EXPECT_EQ(d.current_ratio(0), 1.0);
    EXPECT_EQ(d.current_ratio(1), 1.0);
}

TEST(quorvane_deesser, low_tones_pass_and_sibilant_tones_are_cut) {
    struct tone_case {
        double hz, amplitude;
        double min_cut_dB, max_cut_dB;  // steady state, after 20 ms
        double max_error;               // largest |y - x| over amplitude, or 0
    };
    const tone_case cases[] = {
        {200.0, 0.05, 0.0, 0.001, 1e-5},  // smooth: output equals input
        {500.0, 0.3, 0.0, 0.01, 1e-3},
        {3000.0, 0.3, 0.3, 3.0, 0.0},     // mild: little cut
        {7000.0, 0.5, 15.0, 24.0, 0.0},   // sibilant: towards 24 dB
        {10000.0, 0.5, 15.0, 24.0, 0.0},
    };
    for (const tone_case& t : cases) {
        quorvane_deesser d(RATE, 1, 480);
        const std::vector<float> x = qvn_test::sine(t.hz, t.amplitude, 4800, RATE);
        const std::vector<float> y = run_mono(d, x, 480);
        const double cut =
            20.0 * std::log10(qvn_test::rms(x.data() + 960, 3840) / qvn_test::rms(y.data() + 960, 3840));
        EXPECT_GE(cut, t.min_cut_dB) << t.hz << " Hz";
        EXPECT_LE(cut, t.max_cut_dB) << t.hz << " Hz";
        if (t.max_error > 0.0) {
            double worst = 0.0;
            for (size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::fabs(double(y[i]) - x[i]));
            EXPECT_LT(worst, t.max_error * t.amplitude) << t.hz << " Hz";
        }
    }
}

TEST(quorvane_deesser, ratio_reaches_the_cap_in_a_burst_and_recovers_after_it) {
    quorvane_deesser d(RATE, 1, 480);
    run_mono(d, qvn_test::sine(7000.0, 0.5, 4800, RATE), 480);
    EXPECT_NEAR(d.current_ratio(0), quorvane_deesser::MAX_RATIO, 1e-6);

    // Then a quiet low tone: the ratio falls back to 1 within a few
    // milliseconds and the tone comes through unchanged once the low-pass
    // has forgotten the burst.
    const std::vector<float> tone = qvn_test::sine(200.0, 0.05, 4800, RATE);
    const std::vector<float> y = run_mono(d, tone, 480);
    EXPECT_LT(d.current_ratio(0), 1.0 + 1e-6);
    double early = 0.0, late = 0.0;
    for (int i = 0; i < 480; ++i) early = std::max(early, std::fabs(double(y[i]) - tone[i]));
    for (int i = 2400; i < 4800; ++i) late = std::max(late, std::fabs(double(y[i]) - tone[i]));
    EXPECT_GT(early, 1e-3);  // the burst still shows right after it
    EXPECT_LT(late, 1e-4);
}

TEST(quorvane_deesser, block_boundaries_channels_and_in_place_do_not_change_the_result) {
    // An odd block length puts the alternation of the two state sets out of
    // step with the block start, so it must carry over.
    constexpr int FRAMES = 481;
    constexpr int BLOCKS = 6;
    const std::vector<float> left = voice_like(FRAMES * BLOCKS, 1);
    const std::vector<float> right = voice_like(FRAMES * BLOCKS, 2);

    quorvane_deesser whole_left(RATE, 1, FRAMES * BLOCKS);
    quorvane_deesser whole_right(RATE, 1, FRAMES * BLOCKS);
    const std::vector<float> want_left = run_mono(whole_left, left, FRAMES * BLOCKS);
    const std::vector<float> want_right = run_mono(whole_right, right, FRAMES * BLOCKS);

    quorvane_deesser mono(RATE, 1, FRAMES);
    EXPECT_EQ(run_mono(mono, left, FRAMES), want_left);

    // Stereo, in place: each channel as if alone.
    quorvane_deesser stereo(RATE, 2, FRAMES);
    std::vector<float> block(2 * FRAMES);
    for (int b = 0; b < BLOCKS; ++b) {
        std::copy(left.begin() + b * FRAMES, left.begin() + (b + 1) * FRAMES, block.begin());
        std::copy(right.begin() + b * FRAMES, right.begin() + (b + 1) * FRAMES,
                  block.begin() + FRAMES);
        stereo.process(block.data(), block.data());
        for (int i = 0; i < FRAMES; ++i) {
            ASSERT_EQ(block[i], want_left[b * FRAMES + i]) << "block " << b << " frame " << i;
            ASSERT_EQ(block[FRAMES + i], want_right[b * FRAMES + i]) << "block " << b << " frame " << i;
        }
    }
}

TEST(quorvane_deesser, over_range_input_stays_bounded) {
    // Above full scale the low-pass must not turn unstable: the output lies
    // between the input and its low-passed value, so never beyond the input.
    for (double amplitude : {1.5, 4.0, 100.0}) {
        quorvane_deesser d(RATE, 1, 480);
        const std::vector<float> x = qvn_test::sine(7000.0, amplitude, 9600, RATE);
        const std::vector<float> y = run_mono(d, x, 480);
        for (float v : y) ASSERT_LE(std::fabs(v), amplitude) << amplitude;
        // Moderately over full scale it still cuts the sibilant tone. (Far
        // over, the detector's attack weight grows so large that the ratio
        // barely moves.)
        if (amplitude < 2.0) {
            EXPECT_LT(qvn_test::rms(y.data() + 4800, 4800), 0.5 * qvn_test::rms(x.data() + 4800, 4800))
                << amplitude;
        }
    }
}

TEST(quorvane_deesser, a_non_finite_sample_does_not_latch) {
    const float bad_values[] = {std::numeric_limits<float>::quiet_NaN(),
                                std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity()};
    const std::vector<float> x = voice_like(9600, 3);
    quorvane_deesser clean(RATE, 1, 480);
    const std::vector<float> want = run_mono(clean, x, 480);
    for (float bad : bad_values) {
        for (int channels : {1, 2}) {
            quorvane_deesser d(RATE, channels, 480);
            std::vector<float> block(static_cast<size_t>(channels) * 480);
            const size_t bad_index = 2000;
            for (int b = 0; b < 20; ++b) {
                for (int ch = 0; ch < channels; ++ch) {
                    std::copy(x.begin() + b * 480, x.begin() + (b + 1) * 480,
                              block.begin() + ch * 480);
                    if (b * 480 <= int(bad_index) && int(bad_index) < (b + 1) * 480)
                        block[ch * 480 + bad_index - b * 480] = bad;
                }
                d.process(block.data(), block.data());
                for (int ch = 0; ch < channels; ++ch) {
                    for (int i = 0; i < 480; ++i) {
                        const size_t t = static_cast<size_t>(b) * 480 + i;
                        const float v = block[ch * 480 + i];
                        if (t == bad_index) continue;
                        ASSERT_TRUE(std::isfinite(v)) << bad << " sample " << t;
                        // Well after the bad sample the output is the clean one.
                        if (t > bad_index + 2400) {
                            ASSERT_NEAR(v, want[t], 1e-5) << bad << " sample " << t;
                        }
                    }
                }
            }
            EXPECT_GE(d.current_ratio(0), 1.0);
        }
    }
}

TEST(quorvane_deesser, processing_allocates_nothing) {
    if (!qvn_test::counting_works()) GTEST_SKIP() << "allocation counting unavailable";
    quorvane_deesser d(RATE, 2, 960);
    std::vector<float> block = voice_like(1920, 4);
    qvn_test::allocation_window window;
    for (int b = 0; b < 10; ++b) d.process(block.data(), block.data());
    EXPECT_EQ(window.count(), 0);
}

TEST(quorvane_deesser, reset_returns_to_the_state_after_construction) {
    constexpr int FRAMES = 481;  // odd, so the follower alternation is mid-way
    const std::vector<float> before = voice_like(FRAMES * 3, 5);
    const std::vector<float> after = voice_like(FRAMES * 3, 6);
    quorvane_deesser used(RATE, 1, FRAMES), fresh(RATE, 1, FRAMES);
    run_mono(used, before, FRAMES);
    used.reset();
    EXPECT_EQ(used.current_ratio(0), 1.0);
    EXPECT_EQ(run_mono(used, after, FRAMES), run_mono(fresh, after, FRAMES));
}

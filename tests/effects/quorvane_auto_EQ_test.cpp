#include "effects/quorvane_auto_EQ.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "data/quorvane_tables.h"
#include "engine/quorvane_exception.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/signals.h"

namespace {

constexpr int RATE = 48000;
constexpr int TAPS = quorvane_auto_EQ::FIR_TAPS;
constexpr int DELAY = TAPS / 2;
constexpr int BANDS = quorvane_auto_EQ::NUM_BANDS;
constexpr float SENTINEL = -12345.0f;
const int block_sizes[] = {480, 512, 960, 1024};

// Feeds x block by block (channel 0; channel 1 of the input holds junk) and
// returns channel 0 of the output; checks that channel 1 is a copy.
std::vector<float> run(quorvane_auto_EQ& eq, const std::vector<float>& x, int frames,
                       int channels, float vad, int pitch) {
    std::vector<float> y;
    std::vector<float> block(static_cast<size_t>(channels) * frames);
    for (size_t pos = 0; pos + frames <= x.size(); pos += frames) {
        std::copy(x.begin() + pos, x.begin() + pos + frames, block.begin());
        if (channels == 2) std::fill(block.begin() + frames, block.end(), 7.0f);
        eq.process(block.data(), block.data(), vad, pitch);
        if (channels == 2) {
            for (int i = 0; i < frames; ++i) EXPECT_EQ(block[frames + i], block[i]);
        }
        y.insert(y.end(), block.begin(), block.begin() + frames);
    }
    return y;
}

// y[t] = sum_j h[j] x[t - j], in double.
std::vector<double> convolve(const std::vector<float>& x, const float* h, int taps) {
    std::vector<double> y(x.size(), 0.0);
    for (size_t t = 0; t < x.size(); ++t) {
        double acc = 0.0;
        for (int j = 0; j < taps && j <= static_cast<int>(t); ++j) acc += double(h[j]) * x[t - j];
        y[t] = acc;
    }
    return y;
}

// 10 log10 of the FIR's magnitude at a bin: the band gain's scale, since a
// gain of g dB becomes the magnitude 10^(g/10).
double response_dB(const quorvane_auto_EQ& eq, int bin) {
    const Ipp32fc h = eq.get_fir_spectrum()[bin];
    return 10.0 * std::log10(std::hypot(double(h.re), double(h.im)));
}

}  // namespace

TEST(quorvane_auto_EQ, unvoiced_blocks_are_filtered_by_the_current_fir_at_unit_gain) {
    for (int frames : block_sizes) {
        for (int channels : {1, 2}) {
            quorvane_auto_EQ eq(RATE, channels, frames);
            // Equal level histories: the level gain starts at exactly 1.
            EXPECT_EQ(eq.get_level_gain(), 1.0f);
            const float* fir = eq.get_fir_taps();
            // The first filter is designed from a silent spectrum: a slightly
            // damped delay of 512 samples.
            EXPECT_EQ(std::max_element(fir, fir + TAPS) - fir, DELAY);
            EXPECT_NEAR(fir[DELAY], 1.0f, 0.2f);
            const std::vector<float> x = qvn_test::gaussian_noise(frames * 5, 0.2f, 11);
            const std::vector<double> want = convolve(x, fir, TAPS);
            const std::vector<float> got = run(eq, x, frames, channels, 0.0f, 124);
            ASSERT_EQ(got.size(), x.size());
            for (size_t t = 0; t < x.size(); ++t) {
                ASSERT_NEAR(got[t], want[t], 2e-5) << frames << " frames, sample " << t;
            }
        }
    }
}

TEST(quorvane_auto_EQ, writes_out_of_place_without_touching_the_input) {
    constexpr int FRAMES = 480;
    quorvane_auto_EQ eq(RATE, 2, FRAMES);
    eq.design_filter(std::vector<float>(BANDS, 0.0f).data());
    std::vector<float> in = qvn_test::gaussian_noise(2 * FRAMES, 0.3f, 5);
    const std::vector<float> kept = in;
    std::vector<float> out(2 * FRAMES, SENTINEL);
    // Two blocks: the second comes out with the first one's last 32 samples
    // (pure delay of 512) on both channels.
    eq.process(in.data(), out.data(), 1.0f, 124);
    eq.process(in.data(), out.data(), 1.0f, 124);
    EXPECT_EQ(in, kept);
    for (int i = 0; i < FRAMES; ++i) {
        ASSERT_NE(out[i], SENTINEL);
        ASSERT_EQ(out[FRAMES + i], out[i]) << i;
    }
    EXPECT_NE(out[0], 0.0f);
}

TEST(quorvane_auto_EQ, constant_band_gains_design_a_scaled_delay) {
    for (float gain_dB : {0.0f, -6.0f, 3.0f}) {
        quorvane_auto_EQ eq(RATE, 1, 960);
        const std::vector<float> gains(BANDS, gain_dB);
        eq.design_filter(gains.data());
        const float expected = std::pow(10.0f, gain_dB / 10.0f);
        const float* fir = eq.get_fir_taps();
        for (int j = 0; j < TAPS; ++j) {
            ASSERT_NEAR(fir[j], j == DELAY ? expected : 0.0f, 1e-5f) << gain_dB << " dB, tap " << j;
        }
        // A block through it comes out delayed and scaled.
        const std::vector<float> x = qvn_test::gaussian_noise(960 * 3, 0.25f, 2);
        const std::vector<float> y = run(eq, x, 960, 1, 0.0f, 124);
        for (size_t t = 0; t < y.size(); ++t) {
            const float delayed = t >= size_t(DELAY) ? x[t - DELAY] * expected : 0.0f;
            ASSERT_NEAR(y[t], delayed, 2e-5f) << gain_dB << " dB, sample " << t;
        }
    }
}

TEST(quorvane_auto_EQ, designed_fir_is_linear_phase_and_meets_the_band_gains) {
    quorvane_auto_EQ eq(RATE, 1, 480);
    std::vector<float> gains(BANDS);
    for (int b = 0; b < BANDS; ++b) {
        gains[b] = static_cast<float>(-4.0 * (1.0 - std::cos(M_PI * b / (BANDS - 1))));
    }
    eq.design_filter(gains.data());
    const float* fir = eq.get_fir_taps();
    for (int k = 1; k < DELAY; ++k) ASSERT_NEAR(fir[DELAY + k], fir[DELAY - k], 1e-7f) << k;
    const quorvane_auto_eq_band* bands = eq.get_bands();
    for (int b = 0; b < BANDS; ++b) {
        EXPECT_EQ(eq.get_band_gains()[b], gains[b]);
        EXPECT_NEAR(response_dB(eq, bands[b].centre_bin), gains[b], 0.1) << "band " << b;
    }
}

TEST(quorvane_auto_EQ, bands_are_one_third_octaves_on_23_hz_bins) {
    quorvane_auto_EQ eq(RATE, 1, 480);
    const quorvane_auto_eq_band* bands = eq.get_bands();
    struct band_case {
        int band, centre, lower_bin, upper_bin, centre_bin;
    };
    const band_case cases[] = {{0, 80, 2, 4, 3},          {10, 800, 27, 43, 34},
                               {11, 1000, 34, 54, 43},    {22, 12500, 434, 695, 543},
                               {23, 16000, 543, 869, 695}, {24, 20000, 695, 1023, 869}};
    for (const band_case& c : cases) {
        EXPECT_EQ(bands[c.band].centre_frequency, c.centre) << c.band;
        EXPECT_EQ(bands[c.band].lower_bin, c.lower_bin) << c.band;
        EXPECT_EQ(bands[c.band].upper_bin, c.upper_bin) << c.band;
        EXPECT_EQ(bands[c.band].centre_bin, c.centre_bin) << c.band;
    }
}

TEST(quorvane_auto_EQ, voiced_silence_pulls_the_smoothed_spectrum_toward_the_floor) {
    // Construction counts as one silent analysis; every voiced silent block
    // adds one more. Each bin of silence is 1e-7, a power of
    // 10 log10(1e-14 / 1024^2) = -200.2 dB, held at the floor P = -120 dB;
    // after k analyses the smoothed value is T s^k + P (1 - s^k) for the
    // redrawn target T.
    constexpr int FRAMES = 480;
    quorvane_auto_EQ eq(RATE, 1, FRAMES);
    std::vector<double> target(eq.get_target_curve(), eq.get_target_curve() + 1024);
    std::vector<float> silence(FRAMES, 0.0f);
    std::vector<float> out(FRAMES);
    constexpr int BLOCKS = 4;
    for (int b = 0; b < BLOCKS; ++b) eq.process(silence.data(), out.data(), 1.0f, 124);

    const double s = 1.0 - FRAMES / (3.0 * RATE);
    const double pull = 1.0 - std::pow(s, BLOCKS + 1);
    const double power = -120.0;
    for (int k = 0; k < 1024; k += 37) {
        EXPECT_NEAR(eq.get_smoothed_spectrum()[k], target[k] + pull * (power - target[k]), 2e-3) << k;
    }
    // Hence the difference is pull (T - P); the band gains follow from it.
    double largest = -1e9;
    for (double t : target) largest = std::max(largest, pull * (t - power));
    const quorvane_auto_eq_band* bands = eq.get_bands();
    for (int b = 0; b < BANDS; ++b) {
        double mean = 0.0;
        for (int k = bands[b].lower_bin; k < bands[b].upper_bin; ++k) mean += pull * (target[k] - power);
        mean /= bands[b].upper_bin - bands[b].lower_bin;
        const double want = bands[b].centre_frequency > 14000 ? -largest : 0.7 * (mean - largest);
        EXPECT_NEAR(eq.get_band_gains()[b], want, 2e-3) << "band " << b;
    }
}

TEST(quorvane_auto_EQ, target_low_bins_follow_the_pitch) {
    const quorvane_table table = quorvane_get_table(quorvane_table_id::target_values);
    const float held42 = table.values[42];
    struct anchor {
        int bin;
        float value;
    };
    struct pitch_case {
        int pitch_hz;
        int estimate;
        std::vector<anchor> anchors;  // checked exactly
        float bin42;
    };
    const pitch_case cases[] = {
        {124, 124, {{0, -36.0f}, {3, -29.0f}, {5, -16.0f}, {8, -25.0f}, {38, -33.0f}}, held42},
        // Twice the pitch: anchors at twice the bins; the eighth lands on 42.
        {248, 248, {{0, -36.0f}, {6, -29.0f}, {10, -16.0f}, {16, -25.0f}}, -33.0f},
        {400, 400, {{0, -36.0f}, {9, -29.0f}, {16, -16.0f}, {25, -25.0f}, {35, -22.0f}, {41, -28.0f}}, held42},
        // Every anchor on bin 0: the last one's value stands there.
        {0, 0, {{0, -33.0f}}, held42},
        // Negative pitches count as 0; absurd ones as the Nyquist frequency.
        {-500, 0, {{0, -33.0f}}, held42},
        {INT_MAX, 24000, {{0, -36.0f}}, held42},
    };
    for (const pitch_case& c : cases) {
        quorvane_auto_EQ eq(RATE, 1, 480);
        for (int i = 0; i < quorvane_auto_EQ::PITCH_HISTORY; ++i) eq.update_pitch_estimate(c.pitch_hz);
        EXPECT_EQ(eq.get_pitch_estimate(), c.estimate) << c.pitch_hz;
        eq.update_target_curve();
        const float* t = eq.get_target_curve();
        for (const anchor& a : c.anchors) EXPECT_EQ(t[a.bin], a.value) << c.pitch_hz << " Hz, bin " << a.bin;
        EXPECT_EQ(t[42], c.bin42) << c.pitch_hz;
        for (int k = 43; k < 1024; ++k) ASSERT_EQ(t[k], table.values[k]) << c.pitch_hz << " Hz, bin " << k;
        // Between anchors, straight lines: every bin below 42 lies between
        // its neighbours or on a corner; check the second difference is zero
        // away from the anchors.
        std::vector<bool> corner(43, false);
        for (const anchor& a : c.anchors) corner[a.bin] = true;
        for (int k = 1; k < 42; ++k) {
            if (corner[k] || corner[k - 1] || corner[k + 1]) continue;
            if (c.pitch_hz == 124 || c.pitch_hz == 248) continue;  // unlisted anchors
            EXPECT_NEAR(t[k - 1] - 2 * t[k] + t[k + 1], 0.0f, 1e-4f) << c.pitch_hz << " Hz, bin " << k;
        }
    }

    // The exact interpolated values at the reference pitch.
    quorvane_auto_EQ eq(RATE, 1, 480);
    const float* t = eq.get_target_curve();
    EXPECT_NEAR(t[1], -33.6667f, 1e-4f);
    EXPECT_NEAR(t[2], -31.3333f, 1e-4f);
    EXPECT_NEAR(t[4], -22.5f, 1e-5f);
    EXPECT_NEAR(t[40], -33.0f + (2.0f / 4.0f) * (held42 + 33.0f), 1e-4f);
}

TEST(quorvane_auto_EQ, only_voiced_blocks_adapt) {
    struct vad_case {
        float vad;
        bool adapts;
    };
    const vad_case cases[] = {{0.0f, false},
                              {0.85f, false},
                              {std::nextafter(0.85f, 1.0f), true},
                              {1.0f, true},
                              {std::numeric_limits<float>::quiet_NaN(), false}};
    const std::vector<float> x = qvn_test::gaussian_noise(960, 0.2f, 3);
    for (const vad_case& c : cases) {
        quorvane_auto_EQ eq(RATE, 1, 960);
        const std::vector<float> fir_before(eq.get_fir_taps(), eq.get_fir_taps() + TAPS);
        const float gain_before = eq.get_level_gain();
        std::vector<float> block = x;
        eq.process(block.data(), block.data(), c.vad, 1000);
        const std::vector<float> fir_after(eq.get_fir_taps(), eq.get_fir_taps() + TAPS);
        // One pitch of 1000 Hz among 299 of 124: (299 * 124 + 1000) / 300.
        EXPECT_EQ(eq.get_pitch_estimate(), c.adapts ? 126 : 124) << c.vad;
        EXPECT_EQ(fir_after != fir_before, c.adapts) << c.vad;
        EXPECT_EQ(eq.get_level_gain() != gain_before, c.adapts) << c.vad;
    }
}

TEST(quorvane_auto_EQ, white_noise_is_tilted_toward_the_target_at_the_same_loudness) {
    // The target falls by some 25 dB from 400 Hz to 6 kHz; white noise is
    // flat, so the adapted filter must fall steeply over that range, and the
    // level matching must keep the output as loud as the input.
    constexpr int FRAMES = 1024;
    constexpr int BLOCKS = 400;
    quorvane_auto_EQ eq(RATE, 2, FRAMES);
    const std::vector<float> x = qvn_test::gaussian_noise(FRAMES * BLOCKS, 0.1f, 9);
    const std::vector<float> y = run(eq, x, FRAMES, 2, 0.95f, 124);
    const double tilt = response_dB(eq, 17) - response_dB(eq, 256);  // 400 Hz vs 6 kHz
    EXPECT_GT(tilt, 10.0);
    const size_t tail = static_cast<size_t>(FRAMES) * 100;
    const double level_dB = 20.0 * std::log10(qvn_test::rms(y.data() + y.size() - tail, tail) /
                                              qvn_test::rms(x.data() + x.size() - tail, tail));
    EXPECT_NEAR(level_dB, 0.0, 1.5);
}

TEST(quorvane_auto_EQ, a_non_finite_block_counts_as_unvoiced_silence) {
    constexpr int FRAMES = 480;
    const std::vector<float> speech = qvn_test::gaussian_noise(FRAMES * 12, 0.1f, 4);
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        quorvane_auto_EQ eq(RATE, 2, FRAMES);
        quorvane_auto_EQ twin(RATE, 2, FRAMES);
        std::vector<float> a(2 * FRAMES), b(2 * FRAMES);
        for (int blk = 0; blk < 12; ++blk) {
            std::copy(speech.begin() + blk * FRAMES, speech.begin() + (blk + 1) * FRAMES, a.begin());
            b = a;
            float twin_vad = 1.0f;
            if (blk == 2) {
                // eq gets a voiced block with one bad sample, the twin an
                // unvoiced silent block: the same from then on.
                a[100] = bad;
                std::fill(b.begin(), b.end(), 0.0f);
                twin_vad = 0.0f;
            }
            eq.process(a.data(), a.data(), 1.0f, 150);
            twin.process(b.data(), b.data(), twin_vad, 150);
            for (int i = 0; i < 2 * FRAMES; ++i) ASSERT_EQ(a[i], b[i]) << bad << " block " << blk;
        }
        EXPECT_EQ(eq.get_pitch_estimate(), twin.get_pitch_estimate());
        EXPECT_EQ(eq.get_level_gain(), twin.get_level_gain());
    }
}

TEST(quorvane_auto_EQ, long_voiced_silence_leaves_a_finite_level_gain) {
    // Every RMS entry of voiced silence is 0 on the input side and tiny on
    // the output side; neither a division by zero nor a NaN may follow.
    constexpr int FRAMES = 512;
    quorvane_auto_EQ eq(RATE, 1, FRAMES);
    std::vector<float> block(FRAMES, 0.0f);
    for (int b = 0; b < 150; ++b) eq.process(block.data(), block.data(), 1.0f, 124);
    EXPECT_TRUE(std::isfinite(eq.get_level_gain()));
    // Speech again: the output is finite and comes back to speech level.
    const std::vector<float> x = qvn_test::gaussian_noise(FRAMES * 200, 0.1f, 8);
    const std::vector<float> y = run(eq, x, FRAMES, 1, 1.0f, 124);
    for (float v : y) ASSERT_TRUE(std::isfinite(v));
    const size_t tail = static_cast<size_t>(FRAMES) * 50;
    EXPECT_GT(qvn_test::rms(y.data() + y.size() - tail, tail), 0.03);
}

TEST(quorvane_auto_EQ, refuses_sizes_and_tables_it_cannot_serve) {
    struct size_case {
        int rate, channels, frames;
        qvn_error_code code;
    };
    const size_case cases[] = {{44100, 1, 480, QVN_ERROR_SAMPLE_RATE},
                               {48000, 0, 480, QVN_ERROR_NUM_CHANNELS},
                               {48000, 3, 480, QVN_ERROR_NUM_CHANNELS},
                               {48000, 1, 0, QVN_ERROR_DATA_LENGTH},
                               {48000, 1, 1025, QVN_ERROR_DATA_LENGTH}};
    for (const size_case& c : cases) {
        try {
            quorvane_auto_EQ eq(c.rate, c.channels, c.frames);
            ADD_FAILURE() << c.rate << " " << c.channels << " " << c.frames << " accepted";
        } catch (const quorvane_exception& e) {
            EXPECT_EQ(e.code, c.code);
        }
    }
    std::vector<float> short_table(512, -40.0f);
    quorvane_set_table_override(quorvane_table_id::target_values, short_table.data(), 1, 512);
    EXPECT_THROW(quorvane_auto_EQ(RATE, 1, 480), quorvane_exception);
    quorvane_set_table_override(quorvane_table_id::target_values, nullptr, 0, 0);
    EXPECT_NO_THROW(quorvane_auto_EQ(RATE, 1, 480));
}

TEST(quorvane_auto_EQ, processing_allocates_nothing) {
    if (!qvn_test::counting_works()) GTEST_SKIP() << "allocation counting unavailable";
    quorvane_auto_EQ eq(RATE, 2, 960);
    std::vector<float> block = qvn_test::gaussian_noise(1920, 0.1f, 6);
    qvn_test::allocation_window window;
    for (int b = 0; b < 6; ++b) eq.process(block.data(), block.data(), b % 2 ? 1.0f : 0.2f, 140);
    EXPECT_EQ(window.count(), 0);
}

namespace {

// A voice-like signal: a 150 Hz harmonic series falling 6 dB per octave,
// switched on and off every 300 ms like syllables, at an RMS of 0.05.
std::vector<float> syllables(int n) {
    std::vector<float> x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        double v = 0.0;
        for (int h = 1; h <= 30; ++h) v += std::sin(2.0 * M_PI * 150.0 * h * i / RATE + h) / h;
        x[static_cast<size_t>(i)] = (i / 14400) % 2 ? 0.0f : static_cast<float>(0.05 * v);
    }
    return x;
}

double level_dB(const std::vector<float>& y, size_t from, size_t to) {
    double e = 0.0;
    for (size_t i = from; i < to; ++i) e += static_cast<double>(y[i]) * y[i];
    return 10.0 * std::log10(e / static_cast<double>(to - from) + 1e-30);
}

}  // namespace

TEST(quorvane_auto_EQ, no_input_teaches_it_gains_beyond_its_bounds) {
    // Steady tones, DC, square waves, near-silent constants and huge values,
    // all taken as voiced: band gains stay within -60 .. +20 dB, the level
    // gain within +-30 dB, every output is finite, and a voice afterwards is
    // heard within a few dB of what a fresh equaliser makes of it.
    constexpr int FRAMES = 480;
    constexpr int SECONDS3 = 3 * RATE;
    struct hostile {
        const char* name;
        float (*sample)(int i);
    };
    const hostile cases[] = {
        {"1 kHz tone", [](int i) { return 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * i / RATE)); }},
        {"DC", [](int) { return 0.5f; }},
        {"square", [](int i) { return (i / 48) % 2 ? 0.5f : -0.5f; }},
        {"constant 1e-20", [](int) { return 1e-20f; }},
        {"constant 1e-45", [](int) { return 1e-45f; }},
        {"alternating 1e30", [](int i) { return i % 2 ? -1e30f : 1e30f; }},
        {"lone clicks", [](int i) { return i % 4800 == 0 ? 1.0f : 0.0f; }},
    };
    const std::vector<float> voice = syllables(5 * RATE);
    quorvane_auto_EQ fresh(RATE, 1, FRAMES);
    const std::vector<float> fresh_out = run(fresh, voice, FRAMES, 1, 1.0f, 150);
    const double fresh_level = level_dB(fresh_out, RATE, fresh_out.size());
    for (const hostile& h : cases) {
        SCOPED_TRACE(h.name);
        quorvane_auto_EQ eq(RATE, 1, FRAMES);
        std::vector<float> x(SECONDS3);
        for (int i = 0; i < SECONDS3; ++i) x[static_cast<size_t>(i)] = h.sample(i);
        std::vector<float> block(FRAMES);
        for (int pos = 0; pos + FRAMES <= SECONDS3; pos += FRAMES) {
            std::copy(x.begin() + pos, x.begin() + pos + FRAMES, block.begin());
            eq.process(block.data(), block.data(), 1.0f, 150);
            for (float v : block) ASSERT_TRUE(std::isfinite(v)) << "at " << pos;
            for (int b = 0; b < BANDS; ++b) {
                ASSERT_GE(eq.get_band_gains()[b], -60.0f) << "band " << b;
                ASSERT_LE(eq.get_band_gains()[b], 20.0f) << "band " << b;
            }
            const float level = 20.0f * std::log10(eq.get_level_gain());
            ASSERT_GE(level, -30.001f);
            ASSERT_LE(level, 30.001f);
        }
        for (int k = 0; k < TAPS; ++k) ASSERT_TRUE(std::isfinite(eq.get_fir_taps()[k])) << k;
        const std::vector<float> y = run(eq, voice, FRAMES, 1, 1.0f, 150);
        for (float v : y) ASSERT_TRUE(std::isfinite(v));
        // Within 10 dB from the second second on (the unbounded equaliser
        // made a voice after a tone 17 dB too loud, after DC 30 dB).
        EXPECT_NEAR(level_dB(y, RATE, y.size()), fresh_level, 10.0);
    }
}

TEST(quorvane_auto_EQ, reset_returns_to_the_state_after_construction) {
    constexpr int FRAMES = 512;
    quorvane_auto_EQ eq(RATE, 2, FRAMES), twin(RATE, 2, FRAMES);
    run(eq, syllables(RATE), FRAMES, 2, 1.0f, 200);
    eq.reset();
    const std::vector<float> voice = syllables(RATE / 2);
    const std::vector<float> a = run(eq, voice, FRAMES, 2, 1.0f, 150);
    const std::vector<float> b = run(twin, voice, FRAMES, 2, 1.0f, 150);
    EXPECT_EQ(a, b);
    EXPECT_EQ(eq.get_pitch_estimate(), twin.get_pitch_estimate());
}

// An equaliser keeps the target it was built with: a substitute installed
// later does not reach it through reset(), and one it was built with may be
// restored and freed by its owner (a host) while the equaliser lives on.
// Bins 43 and up are the table's values as they are (the pitch redraws
// only the lower ones).
TEST(quorvane_auto_EQ, reset_keeps_the_target_it_was_built_with) {
    struct restore {
        ~restore() { quorvane_set_table_override(quorvane_table_id::target_values, nullptr, 0, 0); }
    } restore_afterwards;
    const quorvane_table built_in = quorvane_get_table(quorvane_table_id::target_values);
    const std::vector<float> built_in_values(built_in.values, built_in.values + quorvane_auto_EQ::HALF_BINS);
    constexpr float SUBSTITUTE_DB = -20.0f;
    ASSERT_NE(built_in_values[500], SUBSTITUTE_DB);
    const auto expect_target = [](const quorvane_auto_EQ& eq, const float* want, const char* which) {
        const float* target = eq.get_target_curve();
        for (int k = quorvane_auto_EQ::PITCH_BINS; k < quorvane_auto_EQ::HALF_BINS; ++k)
            ASSERT_EQ(target[k], want[k]) << which << ", bin " << k;
    };

    quorvane_auto_EQ before(RATE, 1, 480);
    std::unique_ptr<float[]> substitute(new float[quorvane_auto_EQ::HALF_BINS]);
    std::fill(substitute.get(), substitute.get() + quorvane_auto_EQ::HALF_BINS, SUBSTITUTE_DB);
    quorvane_set_table_override(quorvane_table_id::target_values, substitute.get(), 1, quorvane_auto_EQ::HALF_BINS);
    quorvane_auto_EQ during(RATE, 1, 480);
    before.reset();
    expect_target(before, built_in_values.data(), "built before");
    const std::vector<float> substitute_values(substitute.get(), substitute.get() + quorvane_auto_EQ::HALF_BINS);
    expect_target(during, substitute_values.data(), "built during");

    quorvane_set_table_override(quorvane_table_id::target_values, nullptr, 0, 0);
    substitute.reset();
    before.reset();
    during.reset();
    expect_target(before, built_in_values.data(), "built before, after the restore");
    expect_target(during, substitute_values.data(), "built during, after the restore");
}

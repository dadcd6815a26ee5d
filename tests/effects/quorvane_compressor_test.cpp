#include "effects/quorvane_compressor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "engine/quorvane_exception.h"

namespace {

constexpr int RATE = 48000;
constexpr int FRAMES = 480;
constexpr float SENTINEL = -777.0f;
constexpr double RMS_DECAY = 0.9952144;  // per sample: a tenth in 10 ms at 48 kHz

float dBFS(float dB) { return std::pow(10.0f, dB / 20.0f); }

// A constant magnitude with alternating sign: every sample at the same level.
std::vector<float> square(float magnitude, int n) {
    std::vector<float> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[i] = (i % 2 ? -magnitude : magnitude);
    return v;
}

// Runs whole blocks of a mono signal through c; returns the output.
std::vector<float> run(quorvane_compressor& c, const std::vector<float>& in) {
    std::vector<float> out(in.size(), SENTINEL);
    for (size_t start = 0; start + FRAMES <= in.size(); start += FRAMES) c.process(in.data() + start, out.data() + start);
    return out;
}

}  // namespace

TEST(quorvane_compressor, leaves_samples_at_or_below_the_threshold_untouched) {
    std::mt19937 rng(1);
    const float ceiling = dBFS(-15.6f);
    std::uniform_real_distribution<float> u(-ceiling, ceiling);
    std::vector<float> in(20 * FRAMES);
    for (float& v : in) v = u(rng);
    for (int i = 0; i < 100; ++i) in[5000 + i] = 0.0f;  // silence inside
    in[7000] = ceiling;
    quorvane_compressor c(RATE, 1, FRAMES);
    EXPECT_EQ(run(c, in), in);
    EXPECT_EQ(c.get_reduction_dB(), 0.0f);
}

TEST(quorvane_compressor, settles_to_ten_to_one_above_the_threshold_and_recovers_gradually) {
    quorvane_compressor c(RATE, 1, FRAMES);
    // -5.5 dBFS is 10 dB over: 9 dB of reduction, -14.5 dBFS out.
    std::vector<float> loud = square(dBFS(-5.5f), 100 * FRAMES);
    std::vector<float> out = run(c, loud);
    EXPECT_NEAR(20.0f * std::log10(std::fabs(out.back())), -14.5f, 0.01f);
    EXPECT_NEAR(c.get_reduction_dB(), 9.0f, 0.01f);

    // Quiet again: the smoothed square of the reduction decays per sample,
    // the reduction follows it down at once.
    std::vector<float> quiet = square(0.01f, 30 * FRAMES);
    out = run(c, quiet);
    for (int n : {0, 100, 1000, 5000}) {
        const double reduction = 9.0 * std::pow(RMS_DECAY, (n + 1) / 2.0);
        const double expected = 0.01 * std::pow(10.0, -reduction / 20.0);
        EXPECT_NEAR(std::fabs(out[n]), expected, expected * 1e-3) << "sample " << n;
    }
    // Long decayed, the reduction is exactly zero (not a subnormal
    // remainder), and the gain exactly one.
    EXPECT_EQ(c.get_reduction_dB(), 0.0f);
    EXPECT_EQ(out.back(), quiet.back());
}

TEST(quorvane_compressor, a_sample_that_is_not_a_number_does_not_disturb_the_gain) {
    const float kinds[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity()};
    for (float bad : kinds) {
        std::vector<float> in = square(dBFS(-3.0f), 10 * FRAMES);
        std::vector<float> twin_in = in;
        const int at = 3 * FRAMES + 17;
        in[at] = bad;
        twin_in[at] = 0.0f;  // what the detector should take it for: silence
        quorvane_compressor c(RATE, 1, FRAMES), twin(RATE, 1, FRAMES);
        const std::vector<float> out = run(c, in), expected = run(twin, twin_in);
        for (size_t i = 0; i < in.size(); ++i) {
            if (static_cast<int>(i) == at) continue;
            ASSERT_EQ(out[i], expected[i]) << bad << " sample " << i;
        }
        EXPECT_TRUE(std::isfinite(c.get_reduction_dB()));
    }
}

TEST(quorvane_compressor, stereo_output_copies_the_compressed_first_channel) {
    std::vector<float> stereo(2 * FRAMES);
    std::vector<float> mono = square(dBFS(-2.0f), FRAMES);
    for (int i = 0; i < FRAMES; ++i) {
        stereo[i] = mono[i];
        stereo[FRAMES + i] = 100.0f;  // never read
    }
    quorvane_compressor c2(RATE, 2, FRAMES), c2_in_place(RATE, 2, FRAMES), c1(RATE, 1, FRAMES);
    std::vector<float> out(2 * FRAMES, SENTINEL), in_place = stereo, expected(FRAMES);
    c2.process(stereo.data(), out.data());
    c2_in_place.process(in_place.data(), in_place.data());
    c1.process(mono.data(), expected.data());
    for (int i = 0; i < FRAMES; ++i) {
        ASSERT_EQ(out[i], expected[i]) << i;
        ASSERT_EQ(out[FRAMES + i], expected[i]) << i;
    }
    EXPECT_EQ(in_place, out);
}

TEST(quorvane_compressor, refuses_sizes_it_cannot_work_with) {
    struct bad_case {
        int rate, channels, frames;
    };
    for (const bad_case& b : {bad_case{0, 1, 480}, bad_case{48000, 0, 480}, bad_case{48000, 3, 480},
                              bad_case{48000, 1, 0}})
        EXPECT_THROW(quorvane_compressor(b.rate, b.channels, b.frames), quorvane_exception)
            << b.rate << " " << b.channels << " " << b.frames;
}

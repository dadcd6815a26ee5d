/*
 * Exercises the low-level suppressor through its C calls with the hand-tuned model selected by a
 * scoped suppressor_choice in each test. Every test creates a state with rnnoise_create(nullptr),
 * owns it through state_ptr so rnnoise_destroy runs even when an ASSERT returns early, and feeds
 * it whole frames through run(), which collects the output samples, one voice probability per
 * frame and the period reported after each frame. The checks cover noise attenuation, tone level
 * and period, the one-frame delay, non-finite and null input, in-place equality, quiet unvoiced
 * speech and tracking of rising noise.
 */
#include "denoise/quorvane_denoise_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "tests/support/signals.h"
#include "tests/support/suppressor_choice.h"

namespace {

// The tests treat 100 frames as one second at 48 kHz, so every offset below is a multiple of this
// frame length.
constexpr int FRAME = QVN_DENOISE_FRAME_SIZE;
constexpr double PI = 3.14159265358979323846;

// Lets unique_ptr release a state through rnnoise_destroy, so a failing assertion cannot leak it.
struct state_deleter {
    void operator()(DenoiseState* st) const { rnnoise_destroy(st); }
};
using state_ptr = std::unique_ptr<DenoiseState, state_deleter>;

// Harmonic tone in the 16-bit range: eight harmonics falling as 1/h.
std::vector<float> harmonic_tone(double f0, int frames, double peak = 8000.0) {
    std::vector<float> x(static_cast<size_t>(frames) * FRAME);
    for (size_t i = 0; i < x.size(); ++i) {
        double v = 0.0;
        for (int h = 1; h <= 8; ++h) v += std::sin(2.0 * PI * f0 * h * static_cast<double>(i) / 48000.0) / h;
        // The harmonic amplitudes sum to 1 + 1/2 + ... + 1/8 = 2.718, so dividing by 2.72 keeps
        // every sample within plus or minus peak.
        x[i] = static_cast<float>(peak * v / 2.72);
    }
    return x;
}

struct run_result {
    std::vector<float> out;
    std::vector<float> probability;  // one per frame
    std::vector<int> period;         // one per frame
};

run_result run(DenoiseState* st, const std::vector<float>& in) {
    run_result r;
    // Prefilled with -12345 so that samples after the last whole frame, which the loop never
    // writes, stand out instead of reading as silence.
    r.out.assign(in.size(), -12345.0f);
    // Only whole frames are processed; a shorter tail is left as it is.
    for (size_t start = 0; start + FRAME <= in.size(); start += FRAME) {
        r.probability.push_back(rnnoise_process_frame(st, r.out.data() + start, in.data() + start));
        // Read after each frame, so period[f] is what the state reports once frame f has been
        // processed.
        r.period.push_back(rnnoise_get_pitch(st));
    }
    return r;
}

// Sums squares over the half-open range [from, to).
double energy(const std::vector<float>& x, size_t from, size_t to) {
    double e = 0.0;
    for (size_t i = from; i < to; ++i) e += static_cast<double>(x[i]) * x[i];
    return e;
}

double mean(const std::vector<float>& x, size_t from) {
    double s = 0.0;
    for (size_t i = from; i < x.size(); ++i) s += x[i];
    // With from equal to the size this is 0/0, so callers always leave at least one value.
    return s / static_cast<double>(x.size() - from);
}

TEST(DenoiseState, WhiteNoiseIsAttenuatedAndScoresLowVoiceProbability) {
    const qvn_test::suppressor_choice hand_tuned(QVN_RNNOISE_MODEL_HAND_TUNED);
    state_ptr st(rnnoise_create(nullptr));
    ASSERT_TRUE(st);
    const int frames = 400;  // 4 s; the last second is judged
    const std::vector<float> in = qvn_test::gaussian_noise(static_cast<size_t>(frames) * FRAME, 1000.0f, 7);
    const run_result r = run(st.get(), in);
    // The last 100 frames are judged, after the state has had time to settle.
    const size_t tail = static_cast<size_t>(frames - 100) * FRAME;
    const double attenuation_db = 10.0 * std::log10(energy(r.out, tail, in.size()) / energy(in, tail, in.size()));
    EXPECT_LT(attenuation_db, -12.0);
    EXPECT_LT(mean(r.probability, frames - 100), 0.1);
}

TEST(DenoiseState, VoicedToneKeepsItsLevelScoresHighAndGivesItsPeriod) {
    const qvn_test::suppressor_choice hand_tuned(QVN_RNNOISE_MODEL_HAND_TUNED);
    struct tone_case {
        double f0;
        int period;  // samples at 48 kHz
    };
    // Each expected period is 48000 / f0 rounded down: 100 Hz gives 480, 150 Hz gives 320, 220 Hz
    // gives 218.18, so 218, and 400 Hz gives 120.
    for (const tone_case c : {tone_case{100.0, 480}, tone_case{150.0, 320}, tone_case{220.0, 218},
                              tone_case{400.0, 120}}) {
        SCOPED_TRACE(c.f0);
        state_ptr st(rnnoise_create(nullptr));
        const int frames = 200;
        const std::vector<float> in = harmonic_tone(c.f0, frames);
        const run_result r = run(st.get(), in);
        const size_t tail = static_cast<size_t>(frames - 100) * FRAME;
        const double change_db = 10.0 * std::log10(energy(r.out, tail, in.size()) / energy(in, tail, in.size()));
        EXPECT_NEAR(change_db, 0.0, 1.0);
        EXPECT_GT(mean(r.probability, frames - 100), 0.9);
        for (int f = frames - 100; f < frames; ++f) ASSERT_NEAR(r.period[f], c.period, 2) << "frame " << f;
    }
}

TEST(DenoiseState, ToneInNoiseStillScoresHigh) {
    const qvn_test::suppressor_choice hand_tuned(QVN_RNNOISE_MODEL_HAND_TUNED);
    state_ptr st(rnnoise_create(nullptr));
    const int frames = 300;
    std::vector<float> in = qvn_test::gaussian_noise(static_cast<size_t>(frames) * FRAME, 300.0f, 3);
    const std::vector<float> tone = harmonic_tone(150.0, frames);
    for (size_t i = 0; i < in.size(); ++i) in[i] += tone[i];
    const run_result r = run(st.get(), in);
    EXPECT_GT(mean(r.probability, frames - 100), 0.8);
    for (int f = frames - 100; f < frames; ++f) ASSERT_NEAR(r.period[f], 320, 3) << "frame " << f;
}

TEST(DenoiseState, SilenceGivesZeroProbabilityAndSilence) {
    const qvn_test::suppressor_choice hand_tuned(QVN_RNNOISE_MODEL_HAND_TUNED);
    state_ptr st(rnnoise_create(nullptr));
    // A state that has processed nothing reports a period of 0.
    EXPECT_EQ(rnnoise_get_pitch(st.get()), 0);  // before any frame
    const std::vector<float> in(static_cast<size_t>(20) * FRAME, 0.0f);
    const run_result r = run(st.get(), in);
    for (float p : r.probability) EXPECT_EQ(p, 0.0f);
    for (float v : r.out) ASSERT_EQ(v, 0.0f);
    // After silent frames the reported period still lies in the range 60 to 768 that this test
    // accepts.
    for (int period : r.period) EXPECT_TRUE(period >= 60 && period <= 768) << period;
}

TEST(DenoiseState, OutputTrailsInputByOneFrame) {
    const qvn_test::suppressor_choice hand_tuned(QVN_RNNOISE_MODEL_HAND_TUNED);
    state_ptr st(rnnoise_create(nullptr));
    const int frames = 200;
    const std::vector<float> in = harmonic_tone(137.0, frames);
    const run_result r = run(st.get(), in);
    const size_t from = static_cast<size_t>(frames - 100) * FRAME;
    // Squared error between output and input shifted by delay, normalised by input energy;
    // starting at frame 100 keeps i - delay valid for every delay up to two frames.
    auto error_at = [&](size_t delay) {
        double e = 0.0;
        for (size_t i = from; i < in.size(); ++i) e += std::pow(r.out[i] - in[i - delay], 2.0);
        return e / energy(in, from, in.size());
    };
    // Only the one-frame shift lines up: zero or two frames of shift leave more than half the
    // energy as error.
    EXPECT_LT(error_at(FRAME), 0.02);
    EXPECT_GT(error_at(0), 0.5);
    EXPECT_GT(error_at(2 * FRAME), 0.5);
}

TEST(DenoiseState, NonFiniteInputDoesNotPoisonTheState) {
    const qvn_test::suppressor_choice hand_tuned(QVN_RNNOISE_MODEL_HAND_TUNED);
    state_ptr st(rnnoise_create(nullptr));
    std::vector<float> in = harmonic_tone(150.0, 100);
    // One bad sample each in frames 10 and 20; the mean probability from frame 50 on shows that
    // the state recovered.
    in[10 * FRAME + 5] = std::numeric_limits<float>::quiet_NaN();
    in[20 * FRAME + 7] = std::numeric_limits<float>::infinity();
    const run_result r = run(st.get(), in);
    for (float v : r.out) ASSERT_TRUE(std::isfinite(v));
    for (float p : r.probability) ASSERT_TRUE(p >= 0.0f && p <= 1.0f);
    EXPECT_GT(mean(r.probability, 50), 0.9);
}

TEST(DenoiseState, InPlaceProcessingMatchesSeparateBuffers) {
    const qvn_test::suppressor_choice hand_tuned(QVN_RNNOISE_MODEL_HAND_TUNED);
    state_ptr a(rnnoise_create(nullptr)), b(rnnoise_create(nullptr));
    const std::vector<float> in = qvn_test::gaussian_noise(10 * FRAME, 2000.0f, 11);
    // Two fresh states fed the same frames must agree exactly, probability and samples, whether
    // output and input share a buffer or not.
    for (size_t start = 0; start < in.size(); start += FRAME) {
        float out[FRAME];
        std::vector<float> inplace(in.begin() + static_cast<long>(start), in.begin() + static_cast<long>(start) + FRAME);
        const float pa = rnnoise_process_frame(a.get(), out, in.data() + start);
        const float pb = rnnoise_process_frame(b.get(), inplace.data(), inplace.data());
        ASSERT_EQ(pa, pb);
        for (int i = 0; i < FRAME; ++i) ASSERT_EQ(out[i], inplace[i]);
    }
}

TEST(DenoiseState, NullArgumentsAreRefusedQuietly) {
    const qvn_test::suppressor_choice hand_tuned(QVN_RNNOISE_MODEL_HAND_TUNED);
    float buffer[FRAME] = {};
    state_ptr st(rnnoise_create(nullptr));
    // Each refused call returns a probability of 0.
    EXPECT_EQ(rnnoise_process_frame(nullptr, buffer, buffer), 0.0f);
    EXPECT_EQ(rnnoise_process_frame(st.get(), nullptr, buffer), 0.0f);
    EXPECT_EQ(rnnoise_process_frame(st.get(), buffer, nullptr), 0.0f);
    EXPECT_EQ(rnnoise_get_pitch(nullptr), 0);
    // A period still at 0 shows that none of the refused calls advanced the state.
    EXPECT_EQ(rnnoise_get_pitch(st.get()), 0);  // the refused calls processed nothing
    rnnoise_destroy(nullptr);
}

}  // namespace

namespace {

// Clean speech-like sound in the 16-bit range: syllables of a voiced part
// (150 Hz harmonics, RMS about 2300) followed by an unvoiced part (hiss at
// RMS 300, 18 dB down, like a quiet consonant) and a pause between words
// holding only a microphone floor (RMS 3).
std::vector<float> syllables(int frames, std::vector<bool>* unvoiced) {
    // The fixed seed makes the signal identical on every call.
    std::mt19937 rng(17);
    std::normal_distribution<float> hiss(0.0f, 300.0f), floor(0.0f, 3.0f);
    const std::vector<float> voiced = harmonic_tone(150.0, frames, 6000.0);
    std::vector<float> x(static_cast<size_t>(frames) * FRAME);
    unvoiced->assign(static_cast<size_t>(frames), false);
    for (int f = 0; f < frames; ++f) {
        // A cycle of 47 frames: frames 0 to 14 voiced, 15 to 26 hiss, 27 to 46 the floor alone; at
        // 10 ms a frame that is 150, 120 and 200 ms.
        const int phase = f % 47;  // 150 ms voiced, 120 ms unvoiced, 200 ms pause
        for (int i = 0; i < FRAME; ++i) {
            const size_t k = static_cast<size_t>(f) * FRAME + static_cast<size_t>(i);
            x[k] = floor(rng) + (phase < 15 ? voiced[k] : phase < 27 ? hiss(rng) : 0.0f);
        }
        (*unvoiced)[static_cast<size_t>(f)] = phase >= 17 && phase < 26;  // clear of the edges
    }
    return x;
}

}  // namespace

TEST(DenoiseState, CleanSpeechKeepsItsQuietUnvoicedParts) {
    const qvn_test::suppressor_choice hand_tuned(QVN_RNNOISE_MODEL_HAND_TUNED);
    // The noise floor must not follow speech: on clean input the output is
    // the input one frame later, the quiet unvoiced parts included (SI-SDR
    // of at least 25 dB, each unvoiced stretch within 3 dB of its level).
    state_ptr st(rnnoise_create(nullptr));
    const int frames = 500;
    std::vector<bool> unvoiced;
    const std::vector<float> in = syllables(frames, &unvoiced);
    const run_result r = run(st.get(), in);
    const size_t from = 100 * FRAME;  // after the first second
    // SI-SDR against the input delayed one frame: a is the least-squares scale of the output onto
    // that reference, target is the scaled reference and error the rest; an output equal to 0.9
    // times the delayed input gives a = 0.9 and zero error.
    double dot = 0.0, ref = 0.0;
    for (size_t i = from; i < in.size(); ++i) {
        dot += static_cast<double>(r.out[i]) * in[i - FRAME];
        ref += static_cast<double>(in[i - FRAME]) * in[i - FRAME];
    }
    const double a = dot / ref;
    double target = 0.0, error = 0.0;
    for (size_t i = from; i < in.size(); ++i) {
        const double t = a * in[i - FRAME];
        target += t * t;
        error += (r.out[i] - t) * (r.out[i] - t);
    }
    EXPECT_GT(10.0 * std::log10(target / error), 25.0);
    for (int f = 100; f < frames; ++f) {
        if (!unvoiced[static_cast<size_t>(f)]) continue;
        const size_t at = static_cast<size_t>(f) * FRAME;
        // Output frame f + 1 is set against input frame f, matching the one-frame delay.
        const double change_db =
            10.0 * std::log10(energy(r.out, at + FRAME, at + 2 * FRAME) / energy(in, at, at + FRAME));
        ASSERT_GT(change_db, -3.0) << "frame " << f;
    }
}

TEST(DenoiseState, NoiseThatRisesIsFollowedWithinTwoSeconds) {
    const qvn_test::suppressor_choice hand_tuned(QVN_RNNOISE_MODEL_HAND_TUNED);
    // Steady noise steps up by 20 dB; two seconds later the new level is the
    // floor and is cut as strongly as the old one was.
    state_ptr st(rnnoise_create(nullptr));
    // 300 frames at standard deviation 100 followed by 300 at 1000: ten times the amplitude, a
    // step of 20 dB in energy.
    std::vector<float> in = qvn_test::gaussian_noise(300 * FRAME, 100.0f, 8);
    const std::vector<float> loud = qvn_test::gaussian_noise(300 * FRAME, 1000.0f, 9);
    in.insert(in.end(), loud.begin(), loud.end());
    const run_result r = run(st.get(), in);
    // Output is taken one frame later than the input range it is compared with.
    auto cut_db = [&](int first_frame, int last_frame) {
        const size_t a = static_cast<size_t>(first_frame) * FRAME, b = static_cast<size_t>(last_frame) * FRAME;
        return 10.0 * std::log10(energy(r.out, a + FRAME, b + FRAME) / energy(in, a, b));
    };
    // Frames 200 to 299 judge the settled quiet floor; frames 500 to 599 start 200 frames, two
    // seconds, after the step at frame 300.
    EXPECT_LT(cut_db(200, 299), -12.0);
    EXPECT_LT(cut_db(500, 599), -12.0);
}

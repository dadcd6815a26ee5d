/*
 * Tests the block front end of the denoiser, quorvane_rnn, which takes caller blocks of a fixed
 * length, runs the network on 480-sample frames, and reports latency, voice probability and pitch.
 * The run helper streams a harmonic tone through it block by block and records the output, an
 * optional dry copy and each call's return value. Most tests then compare these against the tone
 * shifted by the expected delay. Block lengths that are multiples of FRAME add no delay beyond one
 * frame; the others go through a FIFO that adds one block. Each test first selects the hand-tuned
 * model through a scoped suppressor_choice.
 */
#include "denoise/quorvane_rnn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "denoise/quorvane_denoise_state.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/suppressor_choice.h"

namespace {

// Length of the frames the network processes; every expected delay and frame count below is built
// from it.
constexpr int FRAME = 480;
constexpr double PI = 3.14159265358979323846;
// Written into output buffers before each call, so any sample a call leaves unwritten still reads
// as this value.
constexpr float SENTINEL = -12345.0f;
constexpr int BLOCK_LENGTHS[] = {480, 512, 960, 1024};

// 512 and 1024 are not multiples of 480 and take the FIFO path; 480 and 960 split into whole
// frames.
bool on_fifo_path(int n) { return n % FRAME != 0; }

// Harmonic tone in the unit range: eight harmonics falling as 1/h.
std::vector<float> harmonic_tone(double f0, size_t length) {
    std::vector<float> x(length);
    for (size_t i = 0; i < length; ++i) {
        double v = 0.0;
        for (int h = 1; h <= 8; ++h) v += std::sin(2.0 * PI * f0 * h * static_cast<double>(i) / 48000.0) / h;
        // 2.72 is close to 1 + 1/2 + ... + 1/8 ≈ 2.718, the largest value the harmonic sum can
        // reach, so |x| stays at about 0.25 or below.
        x[i] = static_cast<float>(0.25 * v / 2.72);
    }
    return x;
}

// Feeds signal block by block (channel 0 of a channels x n block); collects
// out, dry and the return values.
struct stream {
    // out keeps channel 0 of each block; dry is filled only when run is asked for it; probability
    // holds one entry per process call.
    std::vector<float> out, dry;
    std::vector<float> probability;
};

stream run(quorvane_rnn& rnn, const std::vector<float>& signal, int n, int channels, bool with_dry) {
    stream s;
    std::vector<float> in(static_cast<size_t>(channels) * n), out(in.size()), dry(static_cast<size_t>(n));
    // Only whole blocks are fed, so a tail shorter than n is dropped and every recorded vector is
    // a multiple of n long.
    for (size_t start = 0; start + n <= signal.size(); start += static_cast<size_t>(n)) {
        // Channels above 0 hold a constant 0.5; only channel 0 carries the signal and is recorded.
        std::fill(in.begin(), in.end(), 0.5f);
        std::copy(signal.begin() + static_cast<long>(start), signal.begin() + static_cast<long>(start) + n, in.begin());
        // Refilled before every call so that a stale sample from an earlier call cannot pass for
        // fresh output.
        std::fill(out.begin(), out.end(), SENTINEL);
        std::fill(dry.begin(), dry.end(), SENTINEL);
        // A null dry pointer is how a call asks for no dry copy.
        s.probability.push_back(rnn.process(in.data(), out.data(), with_dry ? dry.data() : nullptr));
        s.out.insert(s.out.end(), out.begin(), out.begin() + n);
        if (with_dry) s.dry.insert(s.dry.end(), dry.begin(), dry.end());
    }
    return s;
}

// Sums (out[i] - in[i - delay])² over i ≥ from and divides by the energy of the shifted input;
// from must be at least delay. An exact delayed copy gives 0.
double relative_error(const std::vector<float>& out, const std::vector<float>& in, size_t delay, size_t from) {
    double e = 0.0, ref = 0.0;
    for (size_t i = from; i < out.size(); ++i) {
        e += std::pow(out[i] - in[i - delay], 2.0);
        ref += static_cast<double>(in[i - delay]) * in[i - delay];
    }
    return e / ref;
}

TEST(QuorvaneRnn, EveryBlockLengthDelaysOutputAndDryAsDesigned) {
    const qvn_test::suppressor_choice hand_tuned(QVN_RNNOISE_MODEL_HAND_TUNED);
    // 137 Hz: no delay difference below is a whole number of periods.
    const std::vector<float> signal = harmonic_tone(137.0, 48000 * 2);
    for (int n : BLOCK_LENGTHS) {
        SCOPED_TRACE(n);
        quorvane_rnn rnn(n, 1);
        const stream s = run(rnn, signal, n, 1, true);
        // Example: n = 512 gives 480 + 512 = 992 samples; n = 960 gives 480.
        const size_t out_delay = FRAME + (on_fifo_path(n) ? n : 0);
        // The dry copy lines up with the denoised output.
        const size_t dry_delay = out_delay;
        // Dry is checked sample for sample: exact zeros for the first dry_delay samples, then the
        // input itself with no processing.
        for (size_t i = 0; i < s.dry.size(); ++i)
            ASSERT_EQ(s.dry[i], i < dry_delay ? 0.0f : signal[i - dry_delay]) << "sample " << i;
        // Only the second half is scored, so the network's start-up does not count.
        const size_t from = s.out.size() / 2;
        EXPECT_LT(relative_error(s.out, signal, out_delay, from), 0.02);
        // Together with the next check, this pins the delay: the output matches the tone at
        // out_delay but not one frame earlier or one block later.
        EXPECT_GT(relative_error(s.out, signal, out_delay - FRAME, from), 0.5);
        EXPECT_GT(relative_error(s.out, signal, out_delay + n, from), 0.5);
        // From call 50 on, every call reports a probability above 0.9 for the steady tone.
        EXPECT_GT(*std::min_element(s.probability.begin() + 50, s.probability.end()), 0.9f);
        EXPECT_NEAR(rnn.get_pitch(), 137, 2);
    }
}

// Until then the output is silence, as the suppressor's delay is: the input
// that an in-place caller left there would be heard a block early.
TEST(QuorvaneRnn, FifoPathGivesSilenceUntilTheFirstFrameComesOut) {
    const qvn_test::suppressor_choice hand_tuned(QVN_RNNOISE_MODEL_HAND_TUNED);
    for (int n : {512, 1024}) {
        SCOPED_TRACE(n);
        quorvane_rnn rnn(n, 1);
        const std::vector<float> signal = harmonic_tone(150.0, static_cast<size_t>(n) * 2);
        const stream s = run(rnn, signal, n, 1, false);
        // The first block comes out as exact zeros, neither the sentinel nor the input.
        for (int i = 0; i < n; ++i) ASSERT_EQ(s.out[i], 0.0f);
        // The second block is fully written.
        for (int i = n; i < 2 * n; ++i) ASSERT_NE(s.out[i], SENTINEL);
        EXPECT_GT(rnn.get_pitch(), 0);  // the first call already analysed a frame
    }
}

TEST(QuorvaneRnn, ReturnsTheLargestProbabilityOfTheFramesItProcessed) {
    const qvn_test::suppressor_choice hand_tuned(QVN_RNNOISE_MODEL_HAND_TUNED);
    // Silence then a loud tone: the call that holds the first tone frame and a
    // silent frame reports the tone frame's score; a second suppressor fed the
    // same frames one by one gives the per-frame scores to compare with.
    std::vector<float> signal(static_cast<size_t>(FRAME) * 40, 0.0f);
    const std::vector<float> tone = harmonic_tone(150.0, signal.size());
    for (size_t i = static_cast<size_t>(FRAME) * 20; i < signal.size(); ++i) signal[i] = tone[i];
    for (int n : BLOCK_LENGTHS) {
        SCOPED_TRACE(n);
        // The reference takes FRAME-sample blocks, so each of its calls handles exactly one frame
        // and returns that frame's own score.
        quorvane_rnn rnn(n, 1), reference(FRAME, 1);
        const stream s = run(rnn, signal, n, 1, false);
        const stream r = run(reference, signal, FRAME, 1, false);
        size_t frames_done = 0;
        for (size_t call = 0; call < s.probability.size(); ++call) {
            // Frames complete by the end of this call. For n = 1024: after 7 calls 7168/480 = 14,
            // after 8 calls 8192/480 = 17, so call 7 holds three frames.
            const size_t available = (call + 1) * static_cast<size_t>(n) / FRAME;
            float expected = 0.0f;
            // The expected value is the largest reference score over the frames this call
            // completed, and 0 if it completed none.
            for (; frames_done < available; ++frames_done) expected = std::max(expected, r.probability[frames_done]);
            ASSERT_FLOAT_EQ(s.probability[call], expected) << "call " << call;
            ASSERT_GE(s.probability[call], 0.0f);
        }
        // The first four calls cover at most 4096 samples, all inside the 9600 silent ones.
        EXPECT_EQ(*std::max_element(s.probability.begin(), s.probability.begin() + 4), 0.0f);
        EXPECT_GT(s.probability.back(), 0.9f);
    }
}

TEST(QuorvaneRnn, TwoChannelsCopyChannelZeroOverChannelOne) {
    const qvn_test::suppressor_choice hand_tuned(QVN_RNNOISE_MODEL_HAND_TUNED);
    const std::vector<float> signal = harmonic_tone(150.0, 48000);
    for (int n : BLOCK_LENGTHS) {
        SCOPED_TRACE(n);
        quorvane_rnn rnn(n, 2);
        std::vector<float> in(2 * static_cast<size_t>(n)), out(in.size());
        for (size_t start = 0; start + n <= signal.size(); start += static_cast<size_t>(n)) {
            std::copy(signal.begin() + static_cast<long>(start), signal.begin() + static_cast<long>(start) + n, in.begin());
            // Channel 1 is set to 0.75 so that the overwrite checked below is visible.
            std::fill(in.begin() + n, in.end(), 0.75f);
            std::fill(out.begin(), out.end(), SENTINEL);
            rnn.process(in.data(), out.data(), nullptr);
            // process overwrites channel 1 of the input buffer with channel 0.
            for (int i = 0; i < n; ++i) ASSERT_EQ(in[n + i], in[i]);
            // Output channels are compared only on the FIFO path and only after the first call.
            if (on_fifo_path(n) && start > 0) {
                for (int i = 0; i < n; ++i) ASSERT_EQ(out[n + i], out[i]);
            }
        }
    }
}

TEST(QuorvaneRnn, CallsWithoutDryLeaveTheDryDelayAlone) {
    const qvn_test::suppressor_choice hand_tuned(QVN_RNNOISE_MODEL_HAND_TUNED);
    // Voice-activity-only calls between denoising calls must not shift the dry
    // FIFO: over the calls that ask, dry is their input delayed by exactly the
    // denoiser's latency (480 + N).
    const int n = 512;
    quorvane_rnn rnn(n, 1);
    ASSERT_EQ(rnn.get_delay(), FRAME + n);
    const std::vector<float> signal = harmonic_tone(150.0, static_cast<size_t>(n) * 12);
    std::vector<float> block(n), out(n), dry(n);
    std::vector<float> asked, delivered;
    for (int call = 0; call < 12; ++call) {
        std::copy(signal.begin() + call * n, signal.begin() + (call + 1) * n, block.begin());
        // Calls 1, 4, 7 and 10 pass no dry buffer, so 8 of the 12 calls ask for one.
        const bool with_dry = call % 3 != 1;
        if (with_dry) asked.insert(asked.end(), block.begin(), block.end());
        rnn.process(block.data(), out.data(), with_dry ? dry.data() : nullptr);
        if (with_dry) delivered.insert(delivered.end(), dry.begin(), dry.end());
    }
    const size_t delay = static_cast<size_t>(rnn.get_delay());
    // The dry copy, joined over the calls that asked, is their joined input delayed by 992
    // samples, as if the other calls had not happened.
    for (size_t i = 0; i < delivered.size(); ++i)
        ASSERT_EQ(delivered[i], i < delay ? 0.0f : asked[i - delay]) << "sample " << i;
}

TEST(QuorvaneRnn, PitchIsZeroBeforeAnyFrameAndInHertzAfter) {
    const qvn_test::suppressor_choice hand_tuned(QVN_RNNOISE_MODEL_HAND_TUNED);
    quorvane_rnn rnn(480, 1);
    EXPECT_EQ(rnn.get_pitch(), 0);
    std::vector<float> silence(480, 0.0f);
    // The call is made in place on silence; even so, a pitch inside the 62–800 range is reported
    // afterwards.
    rnn.process(silence.data(), silence.data(), nullptr);
    EXPECT_GE(rnn.get_pitch(), 62);
    EXPECT_LE(rnn.get_pitch(), 800);

    // The ends of the period range: 60 samples is 800 Hz, 768 samples 62.5 Hz,
    // truncated to 62.
    struct pitch_case {
        double f0;
        int hz;
    };
    for (const pitch_case c : {pitch_case{800.0, 800}, pitch_case{62.5, 62}, pitch_case{150.0, 150}}) {
        SCOPED_TRACE(c.f0);
        quorvane_rnn tone_rnn(480, 1);
        run(tone_rnn, harmonic_tone(c.f0, 48000), 480, 1, false);
        EXPECT_EQ(tone_rnn.get_pitch(), c.hz);
    }
}

TEST(QuorvaneRnn, PerformRnnProcessesWholeFramesOnly) {
    const qvn_test::suppressor_choice hand_tuned(QVN_RNNOISE_MODEL_HAND_TUNED);
    quorvane_rnn rnn(480, 1);
    const std::vector<float> signal = harmonic_tone(150.0, 1000);
    std::vector<float> out(1000, SENTINEL);
    // 1000 samples hold two whole frames, so out[0..959] are written and the last 40 samples keep
    // the sentinel.
    const float p = rnn.perform_rnn(signal.data(), out.data(), 1000);
    EXPECT_GE(p, 0.0f);
    EXPECT_NE(out[959], SENTINEL);
    for (int i = 960; i < 1000; ++i) ASSERT_EQ(out[i], SENTINEL);
    // 100 samples is less than one frame, so no frame runs and 0 is returned.
    EXPECT_EQ(rnn.perform_rnn(signal.data(), out.data(), 100), 0.0f);
}

TEST(QuorvaneRnn, BlocksAllocateNothing) {
    const qvn_test::suppressor_choice hand_tuned(QVN_RNNOISE_MODEL_HAND_TUNED);
    if (!qvn_test::counting_works()) GTEST_SKIP() << "allocation counting unavailable";
    for (int n : BLOCK_LENGTHS) {
        SCOPED_TRACE(n);
        quorvane_rnn rnn(n, 2);
        const std::vector<float> signal = harmonic_tone(150.0, static_cast<size_t>(n));
        std::vector<float> in(2 * static_cast<size_t>(n)), out(in.size()), dry(in.size());
        std::copy(signal.begin(), signal.end(), in.begin());
        // This first call sits outside the counting window, so allocations made on first use are
        // not counted.
        rnn.process(in.data(), out.data(), dry.data());
        qvn_test::allocation_window window;
        for (int call = 0; call < 8; ++call) {
            rnn.process(in.data(), out.data(), dry.data());
            // In-place calls without dry are also counted.
            rnn.process(in.data(), in.data(), nullptr);
            rnn.get_pitch();
        }
        EXPECT_EQ(window.count(), 0);
    }
}

}  // namespace

TEST(QuorvaneRnn, ResetReturnsToTheStateAfterConstruction) {
    const qvn_test::suppressor_choice hand_tuned(QVN_RNNOISE_MODEL_HAND_TUNED);
    // After reset the front end behaves exactly like a new one: same output,
    // dry delay, probabilities and pitch, at every block length.
    const std::vector<float> before = harmonic_tone(210.0, 48000);
    const std::vector<float> after = harmonic_tone(137.0, 48000);
    for (int n : BLOCK_LENGTHS) {
        SCOPED_TRACE(n);
        // used first processes a different tone, then is reset; fresh never processes anything
        // before the comparison.
        quorvane_rnn used(n, 1), fresh(n, 1);
        run(used, before, n, 1, true);
        used.reset();
        EXPECT_EQ(used.get_pitch(), 0);
        const stream a = run(used, after, n, 1, true);
        const stream b = run(fresh, after, n, 1, true);
        // The vectors are compared bit for bit, not within a tolerance.
        EXPECT_EQ(a.out, b.out);
        EXPECT_EQ(a.dry, b.dry);
        EXPECT_EQ(a.probability, b.probability);
        EXPECT_EQ(used.get_pitch(), fresh.get_pitch());
    }
}

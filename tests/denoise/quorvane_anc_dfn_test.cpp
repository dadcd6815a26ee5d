// The deep-filtering network and its front end with the built-in
// pass-through weights: delay, silence at the start, clipping, determinism,
// hostile input, re-enabling, reset, no allocation, and the destruction log
// line.
#include "denoise/quorvane_anc_dfn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "data/quorvane_weights.h"
#include "denoise/dfn_model.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/dfn_passthrough.h"
#include "tests/support/log_capture.h"

namespace {

constexpr int BLOCK_LENGTHS[] = {480, 512, 960, 1024};

// Tones plus noise, below full scale.
std::vector<float> test_signal(int n, unsigned seed, float amplitude = 0.3f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 0.02f);
    std::vector<float> x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        x[static_cast<size_t>(i)] = amplitude * static_cast<float>(0.5 * std::sin(2 * M_PI * 440.0 * i / 48000.0) +
                                                                   0.4 * std::sin(2 * M_PI * 3170.0 * i / 48000.0)) +
                                    g(rng);
    return x;
}

// Runs the front end over x block by block; returns wet and dry outputs.
struct run_result {
    std::vector<float> wet, dry;
};
run_result run(quorvane_anc_dfn& fe, int n, const std::vector<float>& x, bool enable = true) {
    run_result r;
    std::vector<float> block(static_cast<size_t>(n)), dry(static_cast<size_t>(n));
    for (size_t start = 0; start + static_cast<size_t>(n) <= x.size(); start += static_cast<size_t>(n)) {
        std::copy(x.begin() + static_cast<long>(start), x.begin() + static_cast<long>(start) + n, block.begin());
        fe.process(block.data(), block.data(), dry.data(), enable);
        r.wet.insert(r.wet.end(), block.begin(), block.end());
        r.dry.insert(r.dry.end(), dry.begin(), dry.end());
    }
    return r;
}

double max_delayed_error(const std::vector<float>& y, const std::vector<float>& x, int delay, size_t from) {
    double worst = 0.0;
    for (size_t i = from; i < y.size(); ++i) {
        const float expected = i >= static_cast<size_t>(delay) ? x[i - static_cast<size_t>(delay)] : 0.0f;
        worst = std::max(worst, static_cast<double>(std::fabs(y[i] - expected)));
    }
    return worst;
}

// The front end's timing is checked with the pass-through set, which gives
// the input back unchanged.
class DfnFrontEnd : public ::testing::Test {
protected:
    qvn_test::passthrough_dfn_weights weights;
};

TEST_F(DfnFrontEnd, PassThroughSetGivesTheInputBackDelayedAndDryAligned) {
    for (int n : BLOCK_LENGTHS) {
        SCOPED_TRACE(n);
        quorvane_anc_dfn fe(48000, 1, n);
        EXPECT_EQ(fe.get_delay(), 720 + (n % 480 == 0 ? 0 : n));
        const std::vector<float> x = test_signal(48000, 3);
        const run_result r = run(fe, n, x);
        // Tolerance: the dither adds up to 2^-18 at four samples per 480 and
        // the transforms round at about 1e-7 relative.
        EXPECT_LT(max_delayed_error(r.wet, x, fe.get_delay(), 0), 1e-4);
        EXPECT_LT(max_delayed_error(r.dry, x, fe.get_delay(), 0), 1e-9);
    }
}

TEST_F(DfnFrontEnd, FirstBlockIsSilentAndFirstTwoNetworkRunsAreZero) {
    dfn_model net;
    const std::vector<float> x = test_signal(480 * 4, 5);
    std::vector<float> out(480);
    for (int call = 0; call < 4; ++call) {
        net.process(x.data() + 240 * call, out.data());
        float peak = 0.0f;
        for (float v : out) peak = std::max(peak, std::fabs(v));
        if (call < 2) EXPECT_EQ(peak, 0.0f) << call;
        else EXPECT_GT(peak, 0.01f) << call;
    }
    for (int n : BLOCK_LENGTHS) {
        SCOPED_TRACE(n);
        quorvane_anc_dfn fe(48000, 1, n);
        std::vector<float> block = test_signal(n, 7), dry(static_cast<size_t>(n));
        fe.process(block.data(), block.data(), dry.data(), true);
        // Nothing before the latency: no raw input on the FIFO paths either.
        for (int i = 0; i < std::min(n, fe.get_delay()); ++i) ASSERT_LT(std::fabs(block[static_cast<size_t>(i)]), 1e-6f);
    }
}

TEST_F(DfnFrontEnd, OutputIsClippedAndStereoIsCopied) {
    quorvane_anc_dfn fe(48000, 2, 960);
    std::vector<float> x = test_signal(48000, 9, 4.0f);  // peaks far above full scale
    std::vector<float> block(2 * 960), dry(960);
    bool clipped = false;
    for (size_t start = 0; start + 960 <= x.size(); start += 960) {
        std::copy(x.begin() + static_cast<long>(start), x.begin() + static_cast<long>(start) + 960, block.begin());
        fe.process(block.data(), block.data(), dry.data(), true);
        for (int i = 0; i < 960; ++i) {
            ASSERT_LE(std::fabs(block[i]), 1.0f);
            ASSERT_EQ(block[960 + i], block[i]);
            clipped = clipped || std::fabs(block[i]) == 1.0f;
        }
    }
    EXPECT_TRUE(clipped);
}

TEST_F(DfnFrontEnd, TwoInstancesAgreeBitForBit) {
    quorvane_anc_dfn a(48000, 1, 512), b(48000, 1, 512);
    const std::vector<float> x = test_signal(48000, 11);
    const run_result ra = run(a, 512, x), rb = run(b, 512, x);
    EXPECT_EQ(ra.wet, rb.wet);
    EXPECT_EQ(ra.dry, rb.dry);
}

TEST_F(DfnFrontEnd, HostileBlocksDoNotSilenceTheTalkerForGood) {
    const float inf = std::numeric_limits<float>::infinity();
    const float hostile[] = {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 1e38f, -1e38f, 1e-40f};
    for (float bad : hostile) {
        SCOPED_TRACE(bad);
        quorvane_anc_dfn fe(48000, 1, 480);
        std::vector<float> x = test_signal(28800, 13);
        for (int i = 4800; i < 5280; ++i) x[static_cast<size_t>(i)] = bad;
        const run_result r = run(fe, 480, x);
        for (float v : r.wet) ASSERT_TRUE(std::isfinite(v) && std::fabs(v) <= 1.0f);
        for (float v : r.dry) ASSERT_TRUE(std::isfinite(v));
        // 300 ms later the pass-through set hands the input back again.
        EXPECT_LT(max_delayed_error(r.wet, x, fe.get_delay(), 19200), 1e-4);
    }
}

TEST_F(DfnFrontEnd, ReEnablingStartsCleanWithoutTheStaleOverlap) {
    for (int n : {480, 512}) {
        SCOPED_TRACE(n);
        quorvane_anc_dfn fe(48000, 1, n);
        const std::vector<float> x = test_signal(n * 40, 15);
        std::vector<float> block(static_cast<size_t>(n)), dry(static_cast<size_t>(n));
        size_t b = 0;
        auto step = [&](bool enable) {
            std::copy(x.begin() + static_cast<long>(b * n), x.begin() + static_cast<long>((b + 1) * n), block.begin());
            fe.process(block.data(), block.data(), dry.data(), enable);
            ++b;
        };
        for (int i = 0; i < 10; ++i) step(true);
        for (int i = 0; i < 10; ++i) step(false);
        step(true);
        // The network starts again: its first runs are silent rather than
        // finishing the overlap-add of the block before the pause.
        if (n == 480) {
            float peak = 0.0f;
            for (float v : block) peak = std::max(peak, std::fabs(v));
            EXPECT_EQ(peak, 0.0f);
        }
        for (int i = 0; i < 8; ++i) step(true);
        // Back to the delayed input.
        std::vector<float> expected(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
            expected[static_cast<size_t>(i)] = x[(b - 1) * n + static_cast<size_t>(i) - static_cast<size_t>(fe.get_delay())];
        for (int i = 0; i < n; ++i) EXPECT_NEAR(block[static_cast<size_t>(i)], expected[static_cast<size_t>(i)], 1e-4);
    }
}

TEST_F(DfnFrontEnd, ResetReturnsToTheStateAfterConstruction) {
    // After reset the front end behaves exactly like a new one, at every
    // block length: nothing of the audio before (network state, overlap,
    // FIFOs, dry delay, dither) comes out after it, and resetting allocates
    // nothing.
    const std::vector<float> before = test_signal(48000, 21), after = test_signal(24000, 22);
    for (int n : BLOCK_LENGTHS) {
        SCOPED_TRACE(n);
        quorvane_anc_dfn used(48000, 1, n), fresh(48000, 1, n);
        run(used, n, before);
        run(used, n, before, false);  // a pause that leaves the network mid-way
        used.reset();
        if (qvn_test::counting_works()) {
            qvn_test::allocation_window window;
            used.reset();
            EXPECT_EQ(window.count(), 0);
        }
        const run_result a = run(used, n, after), b = run(fresh, n, after);
        EXPECT_EQ(a.wet, b.wet);
        EXPECT_EQ(a.dry, b.dry);
    }
}

TEST_F(DfnFrontEnd, ProcessAllocatesNothing) {
    if (!qvn_test::counting_works()) GTEST_SKIP() << "allocation counting unavailable";
    quorvane_anc_dfn fe(48000, 2, 1024);
    std::vector<float> block = test_signal(2048, 17), dry(1024);
    qvn_test::allocation_window window;
    for (int i = 0; i < 6; ++i) fe.process(block.data(), block.data(), dry.data(), i != 3);
    EXPECT_EQ(window.count(), 0);
}

TEST_F(DfnFrontEnd, DestructionIsLoggedAtDebug) {
    log_capture log(QVN_LOG_VERBOSE);
    { quorvane_anc_dfn fe(48000, 1, 480); }
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, QVN_LOG_DEBUG);
    EXPECT_EQ(lines[0].second, "Noise cancellation model: DFN (destroyed)");
}

}  // namespace

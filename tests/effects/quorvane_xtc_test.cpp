/*
 * Tests a stereo cross-talk canceller and the shared filter spectra it reads. Each test installs
 * random or default speaker impulse-response tables through overrides, builds the spectral dataset
 * from them, and then either inverts the spectra back to taps or drives a canceller call by call
 * through `run`. The dataset checks cover the partition layout, sharing between holders and
 * refusal of bad tables. The canceller checks compare its output with a delayed reference: the
 * scaled centre for identical channels, or a direct time-domain convolution for opposite channels.
 * Declaration order matters: tables go before `built_dataset`, so the dataset is freed before the
 * overrides are removed.
 */
#include "effects/quorvane_xtc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <random>
#include <vector>

#include "data/quorvane_tables.h"
#include "engine/quorvane_FFT.h"
#include "engine/quorvane_exception.h"
#include "engine/quorvane_flags.h"
#include "../support/allocation_counter.h"
#include "tests/support/signals.h"

namespace {

constexpr int ENTRIES = QVN_SPEAKER_ROWS;
constexpr int TAPS = QVN_SPEAKER_TAPS;

// The order ltol, ltor, rtol, rtor ties index t to `values[t]` and `built[t]`; the convolution
// reference below relies on 0 and 2 feeding the left output and 1 and 3 the right.
const quorvane_table_id speaker_tables[4] = {
    quorvane_table_id::ltol_speaker_irs, quorvane_table_id::ltor_speaker_irs,
    quorvane_table_id::rtol_speaker_irs, quorvane_table_id::rtor_speaker_irs};

// Fills all four speaker tables with seeded uniform noise in [-scale, scale] and installs them as
// overrides for the lifetime of the object.
struct random_speaker_tables {
    std::vector<float> values[4];
    // The override receives `values[t].data()`, so the vectors must not be resized while the
    // override is installed; the second dataset test rewrites the values in place for this reason.
    explicit random_speaker_tables(unsigned seed, float scale = 1.0f) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(-scale, scale);
        for (int t = 0; t < 4; ++t) {
            // Row-major, so row e starts at `e * TAPS`; the tests index it that way.
            values[t].resize(static_cast<size_t>(ENTRIES) * TAPS);
            for (float& v : values[t]) v = u(rng);
            quorvane_set_table_override(speaker_tables[t], values[t].data(), ENTRIES, TAPS);
        }
    }
    // Installing nullptr with a zero shape is the same call the shape test uses to undo its own
    // override.
    ~random_speaker_tables() {
        for (quorvane_table_id id : speaker_tables) quorvane_set_table_override(id, nullptr, 0, 0);
    }
};

// The shared spectra of whatever tables are installed, for one test.
struct built_dataset {
    // Value-initialised so the spectra pointers start null; they are only filled in by the
    // initialise call.
    quorvane_common_object common{};
    built_dataset() { quorvane_xtc::initialize_cross_talk_dataset(&common); }
    ~built_dataset() { quorvane_xtc::free_cross_talk_dataset(&common); }
};

constexpr float SIDE_GAIN = 1.08f;
constexpr float CENTRE_GAIN = 1.15f * 1.15f;  // applied at two blocks
constexpr int SPLIT_DELAY = 512;              // half an analysis frame
constexpr int CENTRE_DELAY = 1024;            // the centre's extra delay

// Least priming of the output FIFO for blocks of n frames.
int reblocking_delay(int n) { return 1024 - std::gcd(n, 1024); }

// Planar stereo stream through a canceller, call by call, into outputs
// pre-filled with a sentinel.
std::vector<float> run(quorvane_xtc& xtc, const std::vector<float>& left,
                       const std::vector<float>& right, int block, std::vector<float>* right_out,
                       const std::function<void(int)>& before_call = nullptr) {
    // Integer division drops any trailing partial block of the input.
    const int calls = static_cast<int>(left.size()) / block;
    // `in` and `out` are planar: `block` left frames followed by `block` right frames.
    std::vector<float> out_left, in(2 * block), out(2 * block);
    right_out->clear();
    for (int k = 0; k < calls; ++k) {
        // Runs before call k processes, so a flag set here already applies to call k.
        if (before_call) before_call(k);
        std::copy_n(left.begin() + k * block, block, in.begin());
        std::copy_n(right.begin() + k * block, block, in.begin() + block);
        // A frame the canceller fails to write keeps -777 and fails any tolerance check.
        std::fill(out.begin(), out.end(), -777.0f);
        xtc.process(in.data(), out.data());
        out_left.insert(out_left.end(), out.begin(), out.begin() + block);
        right_out->insert(right_out->end(), out.begin() + block, out.end());
    }
    return out_left;
}

}  // namespace

// Each entry's spectrum holds two partitions of 2048 complex bins, partition p starting at offset
// `p * 2048`; inverting each one must give 1024 taps of that partition followed by 1024 zeros.
TEST(quorvane_xtc_dataset, two_partition_spectra_of_every_filter) {
    random_speaker_tables tables(5);
    quorvane_common_object common{};
    quorvane_xtc::initialize_cross_talk_dataset(&common);
    Ipp32fc** built[4] = {common.ltol_spectra, common.ltor_spectra, common.rtol_spectra,
                          common.rtor_spectra};
    quorvane_FFT fft(2048, false);
    std::vector<float> time(2048);
    for (int t = 0; t < 4; ++t) {
        ASSERT_NE(built[t], nullptr);
        // A sample of entries spread across the table, each one checked for all four filters.
        for (int e : {0, 1, 44, 89}) {
            for (int part = 0; part < 2; ++part) {
                // Back to the time domain: 1024 taps, then 1024 zeros.
                fft.IFFT_no_save(built[t][e] + part * 2048, time.data(), 2048);
                for (int i = 0; i < 2048; ++i) {
                    const float expected =
                        i < 1024 ? tables.values[t][static_cast<size_t>(e) * TAPS + part * 1024 + i]
                                 : 0.0f;
                    ASSERT_NEAR(time[i], expected, 1e-5f)
                        << "table " << t << " entry " << e << " partition " << part << " tap " << i;
                }
            }
            // The spectrum of a real filter is conjugate-symmetric, all 2048
            // values stored.
            const Ipp32fc* s = built[t][e];
            // Bin 5 must be the conjugate of bin 2043; this is checked on partition 0 only.
            EXPECT_NEAR(s[5].re, s[2048 - 5].re, 1e-3f);
            EXPECT_NEAR(s[5].im, -s[2048 - 5].im, 1e-3f);
        }
    }
    // After freeing, all four pointers must be null; the call after the loop shows a second free
    // on null pointers does not fail.
    quorvane_xtc::free_cross_talk_dataset(&common);
    for (Ipp32fc** p : {common.ltol_spectra, common.ltor_spectra, common.rtol_spectra,
                        common.rtor_spectra})
        EXPECT_EQ(p, nullptr);
    quorvane_xtc::free_cross_talk_dataset(&common);  // a second free is harmless
}

TEST(quorvane_xtc_dataset, shared_between_holders_and_fresh_for_a_reinstalled_table) {
    random_speaker_tables tables(11);
    // Two holders built from the same installed tables must get the same pointers, not copies.
    built_dataset a, b;
    EXPECT_EQ(a.common.ltol_spectra, b.common.ltol_spectra);
    EXPECT_EQ(a.common.rtor_spectra, b.common.rtor_spectra);
    // Bin 0 of a spectrum is the sum of its time samples, so doubling the table must double this
    // value.
    const float dc = a.common.ltol_spectra[7][0].re;  // sum of taps 0..1023 of entry 7

    // New values at the same address, installed again: spectra of their own;
    // the earlier holders keep theirs.
    for (float& v : tables.values[0]) v *= 2.0f;
    // Same address, changed contents: the test requires new spectra, so the shared build cannot be
    // recognised by the table address alone.
    quorvane_set_table_override(speaker_tables[0], tables.values[0].data(), ENTRIES, TAPS);
    built_dataset swapped;
    EXPECT_NE(swapped.common.ltol_spectra, a.common.ltol_spectra);
    // Tolerance is relative to |dc| plus a small floor, for the case where dc is near zero.
    EXPECT_NEAR(swapped.common.ltol_spectra[7][0].re, 2.0f * dc, 1e-3f * std::fabs(dc) + 1e-4f);
    EXPECT_EQ(a.common.ltol_spectra[7][0].re, dc);
    // After `a` frees its reference, `b` still reads the original values, so the shared spectra
    // outlive any single holder.
    quorvane_xtc::free_cross_talk_dataset(&a.common);
    EXPECT_EQ(b.common.ltol_spectra[7][0].re, dc);
}

TEST(quorvane_xtc_dataset, refuses_a_table_of_the_wrong_shape_without_building) {
    std::vector<float> short_table(10 * TAPS, 0.0f);
    // Ten rows instead of ENTRIES for one of the four tables.
    quorvane_set_table_override(quorvane_table_id::rtol_speaker_irs, short_table.data(), 10, TAPS);
    quorvane_common_object common{};
    EXPECT_THROW(quorvane_xtc::initialize_cross_talk_dataset(&common), quorvane_exception);
    // Even the untouched ltol and rtor tables get no spectra: a refused build leaves every pointer
    // null.
    EXPECT_EQ(common.ltol_spectra, nullptr);
    EXPECT_EQ(common.rtor_spectra, nullptr);
    // The override is removed before the null-object check, so only the null pointer can cause
    // that second throw.
    quorvane_set_table_override(quorvane_table_id::rtol_speaker_irs, nullptr, 0, 0);
    EXPECT_THROW(quorvane_xtc::initialize_cross_talk_dataset(nullptr), quorvane_exception);
}

TEST(quorvane_xtc_split, centre_is_the_point_of_the_segment_nearest_the_origin) {
    struct split_case {
        const char* name;
        Ipp32fc left, right, centre;
    };
    // In each case the expected centre is the point on the segment from left to right that lies
    // nearest the origin; for example, the segment from (2,0) to (0,2) is nearest at (1,1).
    const split_case cases[] = {
        {"identical values are all centre", {0.3f, -0.2f}, {0.3f, -0.2f}, {0.3f, -0.2f}},
        {"opposite values have no centre", {0.3f, 0.7f}, {-0.3f, -0.7f}, {0.0f, 0.0f}},
        {"one silent channel has no centre", {0.3f, 0.7f}, {0.0f, 0.0f}, {0.0f, 0.0f}},
        {"foot inside the segment", {2.0f, 0.0f}, {0.0f, 2.0f}, {1.0f, 1.0f}},
        {"foot beyond the segment: the nearer end", {1.0f, 1.0f}, {2.0f, 3.0f}, {1.0f, 1.0f}},
        {"foot beyond the segment, other end nearer", {-2.0f, 3.0f}, {-1.0f, 1.0f}, {-1.0f, 1.0f}},
        {"equal real parts: foot on their line", {0.5f, 0.2f}, {0.5f, 0.6f}, {0.5f, 0.0f}},
        {"equal imaginary parts: foot on their line", {0.2f, 0.5f}, {-0.4f, 0.5f}, {0.0f, 0.5f}},
        // A slope of 1e39 overflows single precision.
        {"nearly equal real parts", {1e-38f, 10.0f}, {0.0f, 0.0f}, {0.0f, 0.0f}},
    };
    for (const split_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Bin 0 is the mean of the channels; bin 1 carries the case.
        Ipp32fc left[2] = {{1.0f, 2.0f}, c.left};
        Ipp32fc right[2] = {{3.0f, -4.0f}, c.right};
        Ipp32fc centre[2] = {{9.0f, 9.0f}, {9.0f, 9.0f}};
        separate_left_right_to_center(left, right, centre, 2);
        // Bin 0 expects (2,-1), the mean of (1,2) and (3,-4); the sides are then (1-2, 2+1) =
        // (-1,3) for the left and (1,-3) for the right.
        EXPECT_FLOAT_EQ(centre[0].re, 2.0f);
        EXPECT_FLOAT_EQ(centre[0].im, -1.0f);
        EXPECT_NEAR(centre[1].re, c.centre.re, 1e-6f);
        EXPECT_NEAR(centre[1].im, c.centre.im, 1e-6f);
        // What is left in each channel is its side.
        EXPECT_NEAR(left[1].re, c.left.re - c.centre.re, 1e-6f);
        EXPECT_NEAR(left[1].im, c.left.im - c.centre.im, 1e-6f);
        EXPECT_NEAR(right[1].re, c.right.re - c.centre.re, 1e-6f);
        EXPECT_NEAR(right[1].im, c.right.im - c.centre.im, 1e-6f);
        EXPECT_FLOAT_EQ(left[0].re, -1.0f);
        EXPECT_FLOAT_EQ(right[0].im, -3.0f);
    }
}

// Identical channels are all centre: the filters get silence, and both feeds
// are the input times 1.3225, delayed by the re-blocking, the split and the
// centre delay, with no gap once sound starts (also across the point where a
// plain FIFO of 480-frame blocks would run short).
TEST(quorvane_xtc, identical_channels_come_out_as_the_delayed_centre_without_gaps) {
    built_dataset data;
    quorvane_flags flags;
    ASSERT_EQ(flags.set_state(QVN_CONTROL_DEVICE, QVN_DEVICE_SPEAKER), QVN_ERROR_NONE);
    // Block sizes cover both kinds: 512 and 1024 divide 1024, while 480 and 960 leave a remainder
    // and need re-blocking.
    for (int block : {480, 512, 960, 1024}) {
        SCOPED_TRACE(testing::Message() << "block " << block);
        quorvane_xtc xtc(block, &flags, &data.common);
        EXPECT_EQ(xtc.get_reblocking_delay(), reblocking_delay(block));
        const std::vector<float> x = qvn_test::uniform_noise(static_cast<size_t>(block) * 40, 7, 0.5f);
        std::vector<float> right;
        const std::vector<float> left = run(xtc, x, x, block, &right);
        // For 480-frame blocks this is 992 + 512 + 1024 = 2528 frames of leading silence.
        const int delay = reblocking_delay(block) + SPLIT_DELAY + CENTRE_DELAY;
        for (size_t n = 0; n < left.size(); ++n) {
            const float expected = n < static_cast<size_t>(delay) ? 0.0f : CENTRE_GAIN * x[n - delay];
            ASSERT_NEAR(left[n], expected, 2e-5f) << "frame " << n;
            ASSERT_NEAR(right[n], expected, 2e-5f) << "frame " << n;
        }
    }
}

// Opposite channels have no centre: each feed is 1.08 times the sum of both
// sides through their filters, delayed by the re-blocking and the split.
// Distinct random filters per path and angle show a swapped path, a wrong
// partition or a wrong angle; the switch case shows when a new angle applies
// (every 1024-frame block filters its own sides with the angle read for it).
TEST(quorvane_xtc, opposite_channels_pass_through_the_filters_of_the_angle) {
    // Small table values keep the convolution sums modest; the rms check below still requires a
    // clearly audible output.
    random_speaker_tables tables(21, 0.02f);
    built_dataset data;
    struct angle_case {
        const char* name;
        int block;
        int first_angle, second_angle, switch_call;
    };
    const angle_case cases[] = {
        {"fixed angle, 480-frame blocks", 480, 37, 37, 0},
        {"fixed angle, 960-frame blocks", 960, 89, 89, 0},
        {"switch at a block boundary", 1024, 20, 60, 4},
    };
    for (const angle_case& c : cases) {
        SCOPED_TRACE(c.name);
        quorvane_flags flags;
        ASSERT_EQ(flags.set_state(QVN_CONTROL_HALF_SPAN_ANGLE, c.first_angle), QVN_ERROR_NONE);
        quorvane_xtc xtc(c.block, &flags, &data.common);
        const std::vector<float> x = qvn_test::uniform_noise(static_cast<size_t>(c.block) * 10, 3, 0.5f);
        std::vector<float> minus_x(x.size());
        for (size_t i = 0; i < x.size(); ++i) minus_x[i] = -x[i];
        std::vector<float> right;
        const std::vector<float> left =
            run(xtc, x, minus_x, c.block, &right, [&](int call) {
                if (call == c.switch_call) flags.set_state(QVN_CONTROL_HALF_SPAN_ANGLE, c.second_angle);
            });
        // No centre delay here, because opposite channels have no centre.
        const int delay = reblocking_delay(c.block) + SPLIT_DELAY;
        // The 1024-frame block whose sides hold input frame m (blocks of 1024
        // coincide with calls only without re-blocking).
        auto angle_of = [&](long m) {
            if (c.first_angle == c.second_angle) return c.first_angle;
            // Side frames lag the input by SPLIT_DELAY. With a switch at call 4: frame 3583 gives
            // (3583+512)/1024 = 3 and uses the first angle, while frame 3584 gives 4 and uses the
            // second.
            const long processed_at = (m + SPLIT_DELAY) / 1024;
            return processed_at < c.switch_call ? c.first_angle : c.second_angle;
        };
        double worst = 0.0, energy = 0.0;
        for (long n = delay; n < static_cast<long>(left.size()); ++n) {
            double expected_left = 0.0, expected_right = 0.0;
            // The reference convolution runs up to TAPS taps and stops at the stream start; each
            // input frame m uses the taps of the angle in effect for m, not for the output frame
            // n.
            for (long k = 0; k < TAPS && n - delay - k >= 0; ++k) {
                const long m = n - delay - k;
                const size_t tap = static_cast<size_t>(angle_of(m)) * TAPS + static_cast<size_t>(k);
                // Left input x, right input -x.
                expected_left += (tables.values[0][tap] - tables.values[2][tap]) * x[m];   // ltol, rtol
                expected_right += (tables.values[1][tap] - tables.values[3][tap]) * x[m];  // ltor, rtor
            }
            expected_left *= SIDE_GAIN;
            expected_right *= SIDE_GAIN;
            worst = std::max({worst, std::fabs(left[n] - expected_left), std::fabs(right[n] - expected_right)});
            energy += expected_left * expected_left;
        }
        // The rms is taken over frames after the delay only; requiring it above 0.05 keeps the
        // relative error bound from passing on silence.
        const double rms = std::sqrt(energy / static_cast<double>(left.size() - delay));
        ASSERT_GT(rms, 0.05);
        // FFT-domain convolution in single precision: about 2e-6 of the rms.
        EXPECT_LT(worst, 2e-5 * rms) << "rms " << rms;
        // Frames before the delay must be silent, not left at the sentinel.
        for (int n = 0; n < delay; ++n) ASSERT_NEAR(left[n], 0.0f, 1e-6 * rms);
    }
}

TEST(quorvane_xtc, in_place_matches_out_of_place_and_reset_starts_afresh) {
    built_dataset data;
    quorvane_flags flags;
    constexpr int block = 480;
    quorvane_xtc a(block, &flags, &data.common), b(block, &flags, &data.common);
    const std::vector<float> first = qvn_test::uniform_noise(2 * block * 12, 1, 0.8f);
    const std::vector<float> probe = qvn_test::uniform_noise(2 * block * 12, 2, 0.8f);
    std::vector<float> out(2 * block);
    // `b` processes in place, so `same` is overwritten with b's output and then compared exactly,
    // bit for bit, with a's out-of-place result.
    for (int k = 0; k < 12; ++k) {
        std::vector<float> same(first.begin() + 2 * block * k, first.begin() + 2 * block * (k + 1));
        a.process(same.data(), out.data());
        b.process(same.data(), same.data());
        ASSERT_EQ(out, same) << "call " << k;
    }
    // a is reset mid-stream; a fresh canceller must give the same output.
    a.reset();
    // A canceller built after the reset must produce bit-identical output, so reset clears every
    // piece of history the stream had built up.
    quorvane_xtc fresh(block, &flags, &data.common);
    std::vector<float> from_reset(2 * block), from_fresh(2 * block);
    for (int k = 0; k < 12; ++k) {
        std::vector<float> in(probe.begin() + 2 * block * k, probe.begin() + 2 * block * (k + 1));
        a.process(in.data(), from_reset.data());
        fresh.process(in.data(), from_fresh.data());
        ASSERT_EQ(from_reset, from_fresh) << "call " << k;
    }
}

TEST(quorvane_xtc, refuses_what_it_cannot_work_with) {
    built_dataset data;
    quorvane_flags flags;
    quorvane_common_object empty{};
    struct bad_case {
        const char* name;
        int block;
        quorvane_flags* flags;
        quorvane_common_object* common;
        qvn_error_code code;
    };
    const bad_case cases[] = {
        {"empty block", 0, &flags, &data.common, QVN_ERROR_DATA_LENGTH},
        {"block longer than the canceller's own", 1025, &flags, &data.common, QVN_ERROR_DATA_LENGTH},
        {"no control state", 480, nullptr, &data.common, QVN_ERROR_INVALID_VALUE},
        {"spectra not built", 480, &flags, &empty, QVN_ERROR_INVALID_VALUE},
        {"no common object", 480, &flags, nullptr, QVN_ERROR_INVALID_VALUE},
    };
    for (const bad_case& c : cases) {
        try {
            quorvane_xtc xtc(c.block, c.flags, c.common);
            // Reached only if the constructor returned normally instead of throwing.
            ADD_FAILURE() << c.name << " accepted";
        } catch (const quorvane_exception& e) {
            EXPECT_EQ(e.code, c.code) << c.name;
        }
    }
}

TEST(quorvane_xtc, processing_allocates_nothing) {
    if (!qvn_test::counting_works()) GTEST_SKIP() << "allocation counting is not in effect in this build";
    built_dataset data;
    quorvane_flags flags;
    quorvane_xtc xtc(480, &flags, &data.common);
    std::vector<float> block = qvn_test::uniform_noise(960, 4, 0.5f);
    // These five calls happen before the counting window and are not counted.
    for (int i = 0; i < 5; ++i) xtc.process(block.data(), block.data());
    long allocations = 0;
    {
        // The window covers steady processing, an angle change mid-stream and a reset.
        qvn_test::allocation_window window;
        for (int i = 0; i < 20; ++i) xtc.process(block.data(), block.data());
        flags.set_state(QVN_CONTROL_HALF_SPAN_ANGLE, 45);
        for (int i = 0; i < 20; ++i) xtc.process(block.data(), block.data());
        xtc.reset();
        // The count is read inside the scope, before the window is destroyed.
        allocations = window.count();
    }
    EXPECT_EQ(allocations, 0);
}

/*
 * Tests quorvane_filter, which runs the difference equation y[n] = sum b[k]x[n-k] - sum a[k]y[n-k]
 * over k from 1, with a[0] never read. Each test builds a filter from a count and two coefficient
 * arrays, pushes samples through process(in, out, n) and compares the output with hand-worked
 * values or with a second filter fed the same input. The tests cover history kept across calls,
 * reset, replacing coefficients within the constructed size, recovery after a non-finite sample,
 * flushing of subnormal tails, and refused sizes.
 */
#include "effects/quorvane_filter.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "engine/quorvane_exception.h"
#include "tests/support/signals.h"

namespace {

// Output buffers are pre-filled with this value, so any sample that process leaves unwritten fails
// the comparison instead of passing as zero.
constexpr float SENTINEL = -777.0f;

// Needs n of at least 1, since v[0] is written unconditionally.
std::vector<float> impulse(int n) {
    std::vector<float> v(static_cast<size_t>(n), 0.0f);
    v[0] = 1.0f;
    return v;
}

}  // namespace

// Worked resonator case: y2 = y1 - 0.5*y0 = 0.5, y3 = 0.5 - 0.5*1 = 0, y4 = 0 - 0.5*0.5 = -0.25,
// y5 = -0.25 - 0 = -0.25.
TEST(quorvane_filter, gives_the_impulse_response_of_its_difference_equation) {
    struct filter_case {
        const char* name;
        std::vector<float> a, b, expected;
    };
    const filter_case cases[] = {
        {"pure gain, a[0] ignored", {5.0f}, {0.5f}, {0.5f, 0, 0, 0, 0, 0}},
        {"FIR", {1, 0, 0}, {1, 2, 3}, {1, 2, 3, 0, 0, 0}},
        {"one pole", {1, -0.5f}, {1, 0}, {1, 0.5f, 0.25f, 0.125f, 0.0625f, 0.03125f}},
        {"one pole, a[0] ignored", {2, -0.5f}, {1, 0}, {1, 0.5f, 0.25f, 0.125f, 0.0625f, 0.03125f}},
        {"pole and zero", {1, -0.5f}, {1, 1}, {1, 1.5f, 0.75f, 0.375f, 0.1875f, 0.09375f}},
        {"resonator", {1, -1, 0.5f}, {1, 0, 0}, {1, 1, 0.5f, 0, -0.25f, -0.25f}},
    };
    for (const filter_case& c : cases) {
        quorvane_filter f(static_cast<int>(c.a.size()), c.a.data(), c.b.data());
        const int n = static_cast<int>(c.expected.size());
        std::vector<float> in = impulse(n), out(static_cast<size_t>(n), SENTINEL);
        f.process(in.data(), out.data(), n);
        for (int i = 0; i < n; ++i) EXPECT_FLOAT_EQ(out[i], c.expected[i]) << c.name << " sample " << i;
    }
}

TEST(quorvane_filter, carries_its_histories_across_calls_and_runs_in_place) {
    const float a[] = {1.0f, -1.2f, 0.5f, -0.1f};
    const float b[] = {0.3f, 0.2f, -0.1f, 0.05f};
    const std::vector<float> in = qvn_test::uniform_noise(1000, 3);

    quorvane_filter whole(4, a, b);
    std::vector<float> expected(in.size());
    whole.process(in.data(), expected.data(), 1000);

    quorvane_filter pieces(4, a, b);
    std::vector<float> buffer = in;
    int done = 0;
    // The lengths sum to 1000 and put block edges at uneven points, including a single sample.
    // Input and output share one pointer, so in-place processing is checked at the same time.
    for (int length : {1, 7, 300, 2, 690}) {
        pieces.process(buffer.data() + done, buffer.data() + done, length);
        done += length;
    }
    ASSERT_EQ(done, 1000);
    // The comparison is exact because both filters perform the same arithmetic in the same order;
    // only the call boundaries differ.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(buffer[i], expected[i]) << i;

    // reset() brings the filter back to rest: the same output again.
    whole.reset();
    std::vector<float> again(in.size());
    whole.process(in.data(), again.data(), 1000);
    EXPECT_EQ(again, expected);
}

TEST(quorvane_filter, set_coefficients_replaces_the_design_or_refuses_it_whole) {
    const float a3[] = {1.0f, -0.5f, 0.25f};
    const float b3[] = {1.0f, 1.0f, 1.0f};
    quorvane_filter f(3, a3, b3);

    // A shorter design is a lower-order filter: the old higher terms go.
    const float a1[] = {1.0f};
    const float b1[] = {2.0f};
    ASSERT_TRUE(f.set_coefficients(1, a1, b1));
    // The count stays at the constructed 3, so capacity is fixed when the filter is built and only
    // the design changes.
    EXPECT_EQ(f.get_number_coefficients(), 3);
    std::vector<float> in = impulse(4), out(4, SENTINEL);
    f.process(in.data(), out.data(), 4);
    EXPECT_EQ(out, (std::vector<float>{2.0f, 0.0f, 0.0f, 0.0f}));

    // More coefficients than the filter holds, none, or a missing array:
    // refused, design unchanged.
    const float a4[] = {1, 2, 3, 4};
    EXPECT_FALSE(f.set_coefficients(4, a4, a4));
    EXPECT_FALSE(f.set_coefficients(0, a1, b1));
    EXPECT_FALSE(f.set_coefficients(1, nullptr, b1));
    EXPECT_EQ(f.get_b_coefficients()[0], 2.0f);
    // The shrink zeroed a[1] and b[2], and none of the three refused calls wrote them back.
    EXPECT_EQ(f.get_a_coefficients()[1], 0.0f);
    EXPECT_EQ(f.get_b_coefficients()[2], 0.0f);
}

TEST(quorvane_filter, a_non_finite_sample_does_not_latch_in_the_feedback) {
    const float a[] = {1.0f, -0.9f};
    const float b[] = {1.0f, 0.5f};
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        quorvane_filter f(2, a, b);
        std::vector<float> in = qvn_test::uniform_noise(100, 8);
        in[40] = bad;
        std::vector<float> out(100, SENTINEL);
        f.process(in.data(), out.data(), 100);
        // After the bad sample, the histories must start from zero, so samples 41 to 99 equal a
        // fresh filter's response to that input.
        EXPECT_FALSE(std::isfinite(out[40])) << bad;
        // From rest after the bad sample: as a fresh filter fed what follows.
        quorvane_filter fresh(2, a, b);
        std::vector<float> expected(59);
        fresh.process(in.data() + 41, expected.data(), 59);
        for (int i = 0; i < 59; ++i) ASSERT_EQ(out[41 + i], expected[i]) << bad << " sample " << 41 + i;
    }
}

TEST(quorvane_filter, a_decaying_tail_ends_in_zero_without_subnormals) {
    const float a[] = {1.0f, -0.5f};
    const float b[] = {1.0f, 0.0f};
    quorvane_filter f(2, a, b);
    std::vector<float> in = impulse(400), out(400, SENTINEL);
    f.process(in.data(), out.data(), 400);
    for (int i = 0; i < 400; ++i)
        ASSERT_TRUE(out[i] == 0.0f || std::fabs(out[i]) >= FLT_MIN) << "sample " << i << " " << out[i];
    EXPECT_EQ(out[399], 0.0f);
    // Halving from 1 gives exactly 2^-50 here. Below FLT_MIN, which is 2^-126, values would become
    // subnormal, so by sample 399 the tail must already read exactly zero.
    EXPECT_EQ(out[50], std::ldexp(1.0f, -50));  // exact powers of two until the flush
}

TEST(quorvane_filter, default_filter_is_silent_and_bad_sizes_are_refused) {
    quorvane_filter silent;
    // The default filter has three coefficients and turns noise into all zeros.
    EXPECT_EQ(silent.get_number_coefficients(), 3);
    std::vector<float> in = qvn_test::uniform_noise(16, 1), out(16, SENTINEL);
    silent.process(in.data(), out.data(), 16);
    for (float v : out) EXPECT_EQ(v, 0.0f);

    const float c[] = {1.0f};
    // The constructor throws for a count of zero or less, or for either array missing.
    EXPECT_THROW(quorvane_filter(0, c, c), quorvane_exception);
    EXPECT_THROW(quorvane_filter(-1, c, c), quorvane_exception);
    EXPECT_THROW(quorvane_filter(1, nullptr, c), quorvane_exception);
    EXPECT_THROW(quorvane_filter(1, c, nullptr), quorvane_exception);
}

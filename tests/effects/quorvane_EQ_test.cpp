#include "effects/quorvane_EQ.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "effects/quorvane_filter.h"
#include "engine/quorvane_exception.h"
#include "tests/support/signals.h"

namespace {

constexpr int N = quorvane_EQ::FFT_SIZE;
constexpr float SENTINEL = -777.0f;

// A 10th-order and a 2nd-order filter: the loudness weighting that gain
// control measures through.
const float YULE_A[11] = {1.0f,       -3.8466461f, 7.8150167f, -11.341703f, 13.055042f,  -12.287599f,
                          9.4829378f, -5.8725786f, 2.7546587f, -0.86984378f, 0.13919315f};
const float YULE_B[11] = {0.038575996f,  -0.021603672f, -0.0012339532f, -0.000092916780f,
                          -0.016552603f, 0.021615269f,  -0.020740451f,  0.0059429808f,
                          0.0030642801f, 0.00012025322f, 0.0028846369f};
// The high-pass from python3 -c "import scipy.signal as s; print(s.butter(2, 150 / 24000, 'high'))".
const float BUTTER_A[3] = {1.0f, -1.9722338f, 0.97261399f};
const float BUTTER_B[3] = {0.9862119f, -1.9724238f, 0.9862119f};

void add_weighting(quorvane_EQ& eq) {
    eq.add_filter(11, YULE_A, YULE_B);
    eq.add_filter(3, BUTTER_A, BUTTER_B);
}

// What the equaliser should give, computed in the time domain: the
// cascade's impulse response (run sample by sample, long enough to have
// died out), aliased to 512 points, circularly convolved with the block.
std::vector<double> circular_reference(const std::vector<float>& block) {
    constexpr int LONG = 16 * N;
    quorvane_filter yule(11, YULE_A, YULE_B), butter(3, BUTTER_A, BUTTER_B);
    std::vector<float> h(LONG, 0.0f);
    h[0] = 1.0f;
    yule.process(h.data(), h.data(), LONG);
    butter.process(h.data(), h.data(), LONG);
    std::vector<double> aliased(N, 0.0);
    for (int i = 0; i < LONG; ++i) aliased[i % N] += h[i];
    const int count = static_cast<int>(block.size());
    std::vector<double> y(static_cast<size_t>(count), 0.0);
    for (int i = 0; i < count; ++i)
        for (int k = 0; k < count; ++k) y[i] += block[k] * aliased[((i - k) % N + N) % N];
    return y;
}

}  // namespace

TEST(quorvane_EQ, passes_blocks_unchanged_without_filters_or_with_a_unit_filter) {
    const std::vector<float> in = qvn_test::uniform_noise(N, 2);
    quorvane_EQ empty;
    quorvane_EQ unit;
    const float one[] = {1.0f};
    unit.add_filter(1, one, one);
    EXPECT_EQ(unit.get_number_filters(), 1);
    for (quorvane_EQ* eq : {&empty, &unit}) {
        std::vector<float> out(N, SENTINEL);
        eq->process(in.data(), out.data(), N);
        for (int i = 0; i < N; ++i) ASSERT_NEAR(out[i], in[i], 1e-6f) << i;
    }
}

TEST(quorvane_EQ, a_block_is_circularly_convolved_with_the_cascade_and_its_tail_dropped) {
    quorvane_EQ eq;
    add_weighting(eq);
    for (int count : {1, 100, 240, 256, N}) {
        const std::vector<float> in = qvn_test::uniform_noise(count, static_cast<unsigned>(count));
        std::vector<float> out(static_cast<size_t>(count) + 1, SENTINEL);
        eq.process(in.data(), out.data(), count);
        const std::vector<double> expected = circular_reference(in);
        for (int i = 0; i < count; ++i) ASSERT_NEAR(out[i], expected[i], 1e-4) << count << " sample " << i;
        EXPECT_EQ(out[count], SENTINEL) << "wrote past the block of " << count;
    }
}

TEST(quorvane_EQ, blocks_of_any_length_in_any_order_are_filtered_alone) {
    quorvane_EQ eq, fresh;
    add_weighting(eq);
    add_weighting(fresh);
    const std::vector<float> longer = qvn_test::uniform_noise(480, 5), shorter = qvn_test::uniform_noise(240, 6);
    std::vector<float> scratch(480), out(240), expected(240);
    // A shorter block after a longer one must not pick up the longer one's
    // samples as padding.
    eq.process(longer.data(), scratch.data(), 480);
    eq.process(shorter.data(), out.data(), 240);
    fresh.process(shorter.data(), expected.data(), 240);
    EXPECT_EQ(out, expected);

    // Longer than 512: pieces of 512 and the rest, each on its own; also in
    // place.
    const std::vector<float> big = qvn_test::uniform_noise(1100, 7);
    std::vector<float> in_place = big, pieces(1100);
    eq.process(in_place.data(), in_place.data(), 1100);
    fresh.process(big.data(), pieces.data(), N);
    fresh.process(big.data() + N, pieces.data() + N, N);
    fresh.process(big.data() + 2 * N, pieces.data() + 2 * N, 1100 - 2 * N);
    EXPECT_EQ(in_place, pieces);
}

TEST(quorvane_EQ, a_filter_that_cannot_be_used_is_refused_and_changes_nothing) {
    quorvane_EQ eq;
    add_weighting(eq);
    const std::vector<float> in = qvn_test::uniform_noise(240, 9);
    std::vector<float> before(240), after(240);
    eq.process(in.data(), before.data(), 240);

    const float integrator_a[] = {1.0f, -1.0f};  // a pole at DC: infinite response there
    const float integrator_b[] = {1.0f, 0.0f};
    std::vector<float> too_long(N + 1, 0.0f);
    too_long[0] = 1.0f;
    EXPECT_THROW(eq.add_filter(2, integrator_a, integrator_b), quorvane_exception);
    EXPECT_THROW(eq.add_filter(0, integrator_a, integrator_b), quorvane_exception);
    EXPECT_THROW(eq.add_filter(N + 1, too_long.data(), too_long.data()), quorvane_exception);
    EXPECT_THROW(eq.add_filter(2, nullptr, integrator_b), quorvane_exception);

    EXPECT_EQ(eq.get_number_filters(), 2);
    eq.process(in.data(), after.data(), 240);
    EXPECT_EQ(after, before);
}

#include "effects/qvn_spectral_accumulate.h"

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

namespace {

// ---- Spectral multiply-accumulate --------------------------------------------

TEST(spectral_accumulate, vector_accumulation_matches_the_reference) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    struct shape { int count, partitions, bins, first_slot; };
    // Partition counts that end in pairs, a group of three or a lone
    // partition; 12 and 36 bins take the narrower vector path, 6 the plain loop.
    for (const shape c : {shape{1, 1, 4, 0}, shape{3, 5, 512, 2}, shape{8, 2, 36, 1},
                          shape{11, 18, 512, 16}, shape{2, 7, 64, 3}, shape{3, 3, 12, 1},
                          shape{4, 3, 6, 2}}) {
        SCOPED_TRACE(::testing::Message() << c.count << " sources, P " << c.partitions);
        const size_t line = static_cast<size_t>(c.partitions) * c.bins;
        std::vector<std::vector<float>> x(c.count, std::vector<float>(8 * c.bins));
        std::vector<std::vector<Ipp32fc>> h(c.count, std::vector<Ipp32fc>(2 * line));
        std::vector<qvn_spectral_source> src(c.count);
        for (int s = 0; s < c.count; ++s) {
            // As the renderer stores them: real parts in both lanes, imaginary
            // parts as (-im, im), 0 imaginary at bin 0.
            for (int a = 0; a < 4; ++a)
                for (int k = 0; k < c.bins; ++k) {
                    const float v = (k == 0 && (a & 1)) ? 0.0f : u(rng);
                    x[s][a * 2 * c.bins + 2 * k] = (a & 1) ? -v : v;
                    x[s][a * 2 * c.bins + 2 * k + 1] = v;
                }
            x[s][1] = u(rng);  // bin 0 of the real arrays: (DC, Nyquist)
            x[s][4 * c.bins + 1] = u(rng);
            for (Ipp32fc& v : h[s]) v = {u(rng), u(rng)};
            src[s] = {x[s].data(), x[s].data() + 2 * c.bins, x[s].data() + 4 * c.bins,
                      x[s].data() + 6 * c.bins, h[s].data(), h[s].data() + line};
        }
        std::vector<std::vector<Ipp32fc>> fast(4, std::vector<Ipp32fc>(line)), slow(fast);
        for (int a = 0; a < 4; ++a)
            for (size_t i = 0; i < line; ++i) fast[a][i] = slow[a][i] = {u(rng), u(rng)};
        Ipp32fc* const fast_acc[4] = {fast[0].data(), fast[1].data(), fast[2].data(), fast[3].data()};
        Ipp32fc* const slow_acc[4] = {slow[0].data(), slow[1].data(), slow[2].data(), slow[3].data()};
        qvn_spectral_accumulate(src.data(), c.count, fast_acc, c.first_slot, c.partitions, c.bins);
        qvn_spectral_accumulate_reference(src.data(), c.count, slow_acc, c.first_slot,
                                          c.partitions, c.bins);
        for (int a = 0; a < 4; ++a)
            for (size_t i = 0; i < line; ++i) {
                ASSERT_NEAR(fast[a][i].re, slow[a][i].re, 1e-4f) << a << " " << i;
                ASSERT_NEAR(fast[a][i].im, slow[a][i].im, 1e-4f) << a << " " << i;
            }
        // Stream A over part of the partitions: all, the first alone, all
        // but the first, the upper half. Slots outside the range stay as
        // they were (the reference leaves them).
        const int halfway = c.partitions / 2;
        for (const auto& range : {std::make_pair(0, c.partitions), std::make_pair(0, 1),
                                  std::make_pair(1, c.partitions), std::make_pair(halfway, c.partitions)}) {
            SCOPED_TRACE(::testing::Message() << "partitions " << range.first << " .. " << range.second);
            Ipp32fc* const fast_single[2] = {fast[0].data(), fast[1].data()};
            Ipp32fc* const slow_single[2] = {slow[0].data(), slow[1].data()};
            qvn_spectral_accumulate_partitions(src.data(), c.count, fast_single, c.first_slot, c.partitions,
                                               c.bins, range.first, range.second);
            qvn_spectral_accumulate_partitions_reference(src.data(), c.count, slow_single, c.first_slot,
                                                         c.partitions, c.bins, range.first, range.second);
            for (int a = 0; a < 2; ++a)
                for (size_t i = 0; i < line; ++i) {
                    ASSERT_NEAR(fast[a][i].re, slow[a][i].re, 1e-3f) << a << " " << i;
                    ASSERT_NEAR(fast[a][i].im, slow[a][i].im, 1e-3f) << a << " " << i;
                }
        }
    }
}

TEST(spectral_accumulate, packed_bin_zero_multiplies_dc_and_nyquist_separately) {
    // One bin group of four: bin 0 = (DC 2, Nyquist 3) times (5, 7).
    std::vector<float> x(32, 0.0f);
    x[0] = 2.0f;
    x[1] = 3.0f;
    std::vector<Ipp32fc> h(8, Ipp32fc{0.0f, 0.0f});
    h[0] = {5.0f, 7.0f};
    h[4] = {5.0f, 7.0f};
    const qvn_spectral_source src{x.data(), x.data() + 8, x.data() + 16, x.data() + 24, h.data(),
                                  h.data() + 4};
    std::vector<Ipp32fc> acc(16, Ipp32fc{0.0f, 0.0f});
    Ipp32fc* const a[4] = {acc.data(), acc.data() + 4, acc.data() + 8, acc.data() + 12};
    qvn_spectral_accumulate(&src, 1, a, 0, 1, 4);
    EXPECT_FLOAT_EQ(acc[0].re, 10.0f);
    EXPECT_FLOAT_EQ(acc[0].im, 21.0f);
    EXPECT_FLOAT_EQ(acc[4].re, 10.0f);  // right ear, same response
    EXPECT_FLOAT_EQ(acc[8].re, 0.0f);   // stream B is silent
}

}  // namespace

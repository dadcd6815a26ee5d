// FFT objects are built and destroyed on many threads at once; the planner
// calls must be serialised while transforms run in parallel.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "engine/quorvane_FFT.h"
#include "engine/quorvane_vector_math.h"
#include "tests/support/signals.h"

namespace {

// Eight threads each build and drop four FFT objects, odd threads real ones and even threads
// complex ones, so constructions of both kinds overlap.
TEST(QuorvaneFFT, ObjectsBuiltOnManyThreadsAtOnceTransformCorrectly) {
    qvn_dsp_initialize();
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &failures] {
            qvn_dsp_initialize();
            for (int round = 0; round < 4; ++round) {
                // Sizes run from 16 << 0 to 16 << 5, which is 16 to 512; for example, thread 7 in
                // round 3 gets 16 << 4 = 256.
                const int n = 16 << ((t + round) % 6);
                quorvane_FFT fft(n, (t & 1) != 0);
                const std::vector<float> x = qvn_test::uniform_noise(n, t * 10 + round);
                std::vector<Ipp32fc> X(n);
                std::vector<float> y(n);
                fft.RFFT(x.data(), n, X.data(), n);
                fft.IFFT_no_save(X.data(), y.data(), n);
                for (int i = 0; i < n; ++i) {
                    // Each thread counts only into its own slot, and the vector is read only after
                    // every join.
                    if (std::fabs(y[i] - x[i]) > 1e-5f) ++failures[t];
                }
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << t;
}

}  // namespace

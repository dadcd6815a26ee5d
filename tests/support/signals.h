// Test helper: the generated signals the DSP tests share. Every generator is
// deterministic (std::mt19937 seeded by the caller), so a test sees the same
// samples on every run and every machine.
#ifndef QVN_TEST_SIGNALS_H
#define QVN_TEST_SIGNALS_H

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace qvn_test {

// n samples drawn uniformly from [-amplitude, amplitude).
inline std::vector<float> uniform_noise(size_t n, unsigned seed, float amplitude = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-amplitude, amplitude);
    std::vector<float> x(n);
    for (float& v : x) v = u(rng);
    return x;
}

// n samples of Gaussian noise with mean 0 and standard deviation sigma.
inline std::vector<float> gaussian_noise(size_t n, float sigma, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, sigma);
    std::vector<float> x(n);
    for (float& v : x) v = g(rng);
    return x;
}

// n samples of amplitude * sin(2 pi hz t) at sample_rate, starting at
// sample number start (so consecutive calls continue one tone).
inline std::vector<float> sine(double hz, double amplitude, int n, int sample_rate, int start = 0) {
    std::vector<float> x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        x[static_cast<size_t>(i)] =
            static_cast<float>(amplitude * std::sin(2.0 * M_PI * hz * (start + i) / sample_rate));
    return x;
}

// Root mean square of x[0, n), accumulated in double.
inline double rms(const float* x, size_t n) {
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
    return std::sqrt(sum / static_cast<double>(n));
}

}  // namespace qvn_test

#endif  // QVN_TEST_SIGNALS_H

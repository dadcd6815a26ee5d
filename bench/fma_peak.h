// The machine's single-core fused multiply-add peak, measured in the run that
// reports against it: independent chains of register-only FMAs of the widest
// kind the CPU has (AVX2 or AVX-512), best of three. In FMA lanes per second
// (one lane = one float multiply-add).
#ifndef QVN_BENCH_FMA_PEAK_H
#define QVN_BENCH_FMA_PEAK_H

#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <chrono>

#include "bench/bench_clock.h"

namespace qvn_bench {

// Independent chains of register-only FMAs, enough of them to cover the
// latency on every FMA pipe; a barrier per round keeps them in registers and
// in the loop.
#define QVN_FMA_PEAK_LOOP(VEC, SET1, FMA, LANES)                                        \
    VEC a0 = SET1(1.0f), a1 = SET1(1.1f), a2 = SET1(1.2f), a3 = SET1(1.3f);          \
    VEC a4 = SET1(1.4f), a5 = SET1(1.5f), a6 = SET1(1.6f), a7 = SET1(1.7f);          \
    VEC a8 = SET1(1.8f), a9 = SET1(1.9f), a10 = SET1(2.0f), a11 = SET1(2.1f);        \
    const VEC m = SET1(0.9999999f), c = SET1(1e-7f);                                   \
    const long iterations = 10'000'000;                                                \
    const double start = qvn_thread_seconds();                                         \
    for (long i = 0; i < iterations; ++i) {                                            \
        a0 = FMA(a0, m, c); a1 = FMA(a1, m, c); a2 = FMA(a2, m, c); a3 = FMA(a3, m, c);   \
        a4 = FMA(a4, m, c); a5 = FMA(a5, m, c); a6 = FMA(a6, m, c); a7 = FMA(a7, m, c);   \
        a8 = FMA(a8, m, c); a9 = FMA(a9, m, c); a10 = FMA(a10, m, c);                   \
        a11 = FMA(a11, m, c);                                                           \
        __asm__ volatile("" : "+v"(a0), "+v"(a1), "+v"(a2), "+v"(a3), "+v"(a4),         \
                         "+v"(a5), "+v"(a6), "+v"(a7), "+v"(a8), "+v"(a9), "+v"(a10),    \
                         "+v"(a11));                                                    \
    }                                                                                  \
    const double seconds = qvn_thread_seconds() - start;                               \
    VEC sum = a0 + a1 + a2 + a3 + a4 + a5 + a6 + a7 + a8 + a9 + a10 + a11;              \
    benchmark::DoNotOptimize(sum);                                                     \
    return static_cast<double>(iterations) * 12 * LANES / seconds;

__attribute__((target("avx2,fma"))) inline double avx2_fma_lanes_per_second() {
    QVN_FMA_PEAK_LOOP(__m256, _mm256_set1_ps, _mm256_fmadd_ps, 8)
}

__attribute__((target("avx512f"))) inline double avx512_fma_lanes_per_second() {
    QVN_FMA_PEAK_LOOP(__m512, _mm512_set1_ps, _mm512_fmadd_ps, 16)
}

// The machine's single-core peak: the widest FMA it has, best of three.
inline double fma_peak() {
    static const double peak = [] {
        double best = 0.0;
        for (int i = 0; i < 3; ++i) {
            if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
                best = std::max(best, avx2_fma_lanes_per_second());
            if (__builtin_cpu_supports("avx512f"))
                best = std::max(best, avx512_fma_lanes_per_second());
        }
        return best;
    }();
    return peak;
}

}  // namespace qvn_bench

#endif  // QVN_BENCH_FMA_PEAK_H

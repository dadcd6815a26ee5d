#include "engine/qvn_scaled_add.h"

#include "engine/qvn_cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QVN_SCALED_ADD_AVX2 1
#else
#define QVN_SCALED_ADD_AVX2 0
#endif

namespace {

// acc[i] += x[i] * g, the product rounded before the sum (no fused
// multiply-add), so the result equals scaling a copy and adding it.
void scaled_add_plain(const float* x, float g, float* acc, int n) {
    for (int i = 0; i < n; ++i) acc[i] += x[i] * g;
}

#if QVN_SCALED_ADD_AVX2
// Kept out of line: this target has no fused multiply-add, so its products
// stay rounded wherever it is called from (inlined into an AVX-512 caller,
// the compiler could fuse them).
__attribute__((target("avx2"), noinline)) void scaled_add_avx2(const float* x, float g, float* acc, int n) {
    const __m256 gain = _mm256_set1_ps(g);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 product = _mm256_mul_ps(_mm256_loadu_ps(x + i), gain);
        _mm256_storeu_ps(acc + i, _mm256_add_ps(_mm256_loadu_ps(acc + i), product));
    }
    for (; i < n; ++i) acc[i] += x[i] * g;
}
#endif

// acc[i] = (((acc[i] + x0[i] g0) + x1[i] g1) + ...) over count sources in
// order, with acc loaded and stored once per group of sources.
void scaled_add_group_plain(const float* const* x, const float* g, int count, float* acc, int n) {
    for (int s = 0; s < count; ++s) scaled_add_plain(x[s], g[s], acc, n);
}

#if QVN_SCALED_ADD_AVX2
// COUNT sources in one pass over acc, each product rounded before its sum
// (this target has no fused multiply-add), in source order.
template <int COUNT>
__attribute__((target("avx2"))) void scaled_add_fixed_avx2(const float* const* x, const float* g, float* acc, int n) {
    __m256 gain[COUNT];
    for (int s = 0; s < COUNT; ++s) gain[s] = _mm256_set1_ps(g[s]);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 a = _mm256_loadu_ps(acc + i);
        for (int s = 0; s < COUNT; ++s) a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_loadu_ps(x[s] + i), gain[s]));
        _mm256_storeu_ps(acc + i, a);
    }
    for (; i < n; ++i) {
        float a = acc[i];
        for (int s = 0; s < COUNT; ++s) a += x[s][i] * g[s];
        acc[i] = a;
    }
}

// Fewer than eight sources in one pass, products rounded, in source order:
// the same sums as one scaled_add_avx2 after the other. Out of line for the
// same reason as scaled_add_avx2.
__attribute__((target("avx2"), noinline)) void scaled_add_few_avx2(const float* const* x, const float* g, int count,
                                                         float* acc, int n) {
    switch (count) {
        case 7: return scaled_add_fixed_avx2<7>(x, g, acc, n);
        case 6: return scaled_add_fixed_avx2<6>(x, g, acc, n);
        case 5: return scaled_add_fixed_avx2<5>(x, g, acc, n);
        case 4: return scaled_add_fixed_avx2<4>(x, g, acc, n);
        case 3: return scaled_add_fixed_avx2<3>(x, g, acc, n);
        case 2: return scaled_add_fixed_avx2<2>(x, g, acc, n);
        case 1: return scaled_add_avx2(x[0], g[0], acc, n);
        default: return;
    }
}

// Sources in groups of eight, then the rest in one pass; every sum in
// source order, every product rounded.
__attribute__((target("avx2"))) void scaled_add_group_avx2(const float* const* x, const float* g, int count,
                                                           float* acc, int n) {
    int s = 0;
    for (; s + 8 <= count; s += 8) scaled_add_fixed_avx2<8>(x + s, g + s, acc, n);
    scaled_add_few_avx2(x + s, g + s, count - s, acc, n);
}

// COUNT sources (a multiple of four) in one pass over acc with sixteen
// lanes, each source added as one fused multiply-add, in source order.
template <int COUNT>
__attribute__((target("avx512f"))) void scaled_fma_fixed_avx512(const float* const* x, const float* g, float* acc,
                                                                int n) {
    __m512 gain[COUNT];
    for (int s = 0; s < COUNT; ++s) gain[s] = _mm512_set1_ps(g[s]);
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        __m512 a = _mm512_loadu_ps(acc + i);
        for (int s = 0; s < COUNT; ++s) a = _mm512_fmadd_ps(_mm512_loadu_ps(x[s] + i), gain[s], a);
        _mm512_storeu_ps(acc + i, a);
    }
    for (; i < n; ++i) {
        float a = acc[i];
        for (int s = 0; s < COUNT; ++s) a = __builtin_fmaf(x[s][i], g[s], a);
        acc[i] = a;
    }
}

// Whole groups of four sources are fused multiply-adds, the sources left
// over (fewer than four) rounded products: the sums the mixer has always
// given on these processors, eight sources per pass where it can.
__attribute__((target("avx512f"))) void scaled_add_group_avx512(const float* const* x, const float* g, int count,
                                                                float* acc, int n) {
    int s = 0;
    for (; s + 8 <= count; s += 8) scaled_fma_fixed_avx512<8>(x + s, g + s, acc, n);
    if (s + 4 <= count) {
        scaled_fma_fixed_avx512<4>(x + s, g + s, acc, n);
        s += 4;
    }
    scaled_add_few_avx2(x + s, g + s, count - s, acc, n);
}
#endif

}  // namespace

void qvn_scaled_add_group(const float* const* x, const float* g, int count, float* acc, int n) noexcept {
#if QVN_SCALED_ADD_AVX2
    const qvn_cpu_level level = qvn_cpu_level_in_use();
    if (level >= qvn_cpu_level::avx512) return scaled_add_group_avx512(x, g, count, acc, n);
    if (level >= qvn_cpu_level::avx2) return scaled_add_group_avx2(x, g, count, acc, n);
#endif
    scaled_add_group_plain(x, g, count, acc, n);
}

void qvn_scaled_add(const float* x, float g, float* acc, int n) noexcept {
#if QVN_SCALED_ADD_AVX2
    if (qvn_cpu_allows(qvn_cpu_level::avx2)) return scaled_add_avx2(x, g, acc, n);
#endif
    scaled_add_plain(x, g, acc, n);
}

void qvn_scaled_add_reference(const float* x, float g, float* acc, int n) noexcept { scaled_add_plain(x, g, acc, n); }

void qvn_scaled_add_group_reference(const float* const* x, const float* g, int count, float* acc, int n) noexcept {
    scaled_add_group_plain(x, g, count, acc, n);
}

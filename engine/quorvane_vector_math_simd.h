// Hot loops of the vector layer (engine/quorvane_vector_math.h), written
// once. The scalar loops compile to the plain build in
// quorvane_vector_math.cpp and, through the compiler's vectoriser, to the
// AVX2 build in engine/qvn_kernels_avx2.cpp, whose flags let it fuse each
// product with its sum; the lagged correlation is written over a lane type
// of doubles (engine/qvn_simd.h) and rounds every product on its own.
//
// Everything here has internal linkage (see engine/qvn_simd.h).
#ifndef QUORVANE_VECTOR_MATH_SIMD_H
#define QUORVANE_VECTOR_MATH_SIMD_H

#include "engine/quorvane_complex.h"
#include "engine/qvn_kernels.h"
#include "engine/qvn_simd.h"

namespace {
namespace vector_math_simd {

inline __attribute__((always_inline)) void complex_mac(const Ipp32fc* a, const Ipp32fc* b, Ipp32fc* acc,
                                                       int n) noexcept {
    for (int i = 0; i < n; ++i) {
        const float ar = a[i].re, ai = a[i].im, br = b[i].re, bi = b[i].im;
        acc[i].re += ar * br - ai * bi;
        acc[i].im += ar * bi + ai * br;
    }
}

inline __attribute__((always_inline)) void complex_multiply(const Ipp32fc* a, const Ipp32fc* b, Ipp32fc* dst,
                                                            int n) noexcept {
    for (int i = 0; i < n; ++i) {
        const float ar = a[i].re, ai = a[i].im, br = b[i].re, bi = b[i].im;
        dst[i].re = ar * br - ai * bi;
        dst[i].im = ar * bi + ai * br;
    }
}

inline __attribute__((always_inline)) void real_mac(const float* a, float c, float* acc, int n) noexcept {
    for (int i = 0; i < n; ++i) acc[i] += a[i] * c;
}

// Sixteen independent partial sums: the compiler may not reorder a float sum
// by itself, but sixteen lanes map directly onto two AVX or four SSE
// registers and break the dependency chain of a single accumulator.
inline __attribute__((always_inline)) float dot(const float* a, const float* b, int n) noexcept {
    constexpr int kLanes = 16;
    float acc[kLanes] = {};
    int i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        for (int j = 0; j < kLanes; ++j) acc[j] += a[i + j] * b[i + j];
    }
    for (int j = 0; i < n; ++i, ++j) acc[j] += a[i] * b[i];
    for (int width = kLanes / 2; width > 0; width /= 2) {
        for (int j = 0; j < width; ++j) acc[j] += acc[j + width];
    }
    return acc[0];
}

// L::lanes lags per vector. Lane k of a vector for lags last - (lanes - 1) ..
// last holds lag last - k, so its samples x[i - lag] lie side by side from
// x + i - last. Every product is rounded before its sum, so each lane rounds
// exactly as the plain loop does. LAGS / lanes vectors share the broadcast
// of x[i]; four of them keep eight independent accumulators in flight.
template <class L, int LAGS>
inline __attribute__((always_inline)) void lagged_correlation_group(const double* x, int n, int first, double* xy,
                                                                    double* yy) noexcept {
    using V = typename L::vec;
    constexpr int N = L::lanes;
    constexpr int G = LAGS / N;
    V sxy[G], syy[G];
    for (int v = 0; v < G; ++v) sxy[v] = syy[v] = L::zero();
    const double* base = x - (first + N - 1);
    for (int i = 0; i < n; ++i) {
        const V xi = L::broadcast(x + i);
        for (int v = 0; v < G; ++v) {
            const V y = L::loadu(base + i - N * v);
            sxy[v] = L::add(sxy[v], qvn_rounded(L::mul(xi, y)));
            syy[v] = L::add(syy[v], qvn_rounded(L::mul(y, y)));
        }
    }
    for (int v = 0; v < G; ++v) {
        alignas(64) double a[N], b[N];
        L::store_aligned(a, sxy[v]);
        L::store_aligned(b, syy[v]);
        for (int k = 0; k < N; ++k) {
            xy[N * v + N - 1 - k] = a[k];
            yy[N * v + N - 1 - k] = b[k];
        }
    }
}

template <class L>
void lagged_correlation(const double* x, int n, int first, int count, double* xy, double* yy) noexcept {
    constexpr int N = L::lanes;
    if (count < N) return qvn_plain::lagged_correlation(x, n, first, count, xy, yy);
    int j = 0;
    for (; j + 4 * N <= count; j += 4 * N) lagged_correlation_group<L, 4 * N>(x, n, first + j, xy + j, yy + j);
    for (; j + N <= count; j += N) lagged_correlation_group<L, N>(x, n, first + j, xy + j, yy + j);
    // The last few lags: one more group ending at the last lag, recomputing
    // some lags already done (to the same bits).
    if (j < count) lagged_correlation_group<L, N>(x, n, first + count - N, xy + count - N, yy + count - N);
}

}  // namespace vector_math_simd
}  // namespace

#endif  // QUORVANE_VECTOR_MATH_SIMD_H

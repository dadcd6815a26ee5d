// Vector build of the low-level suppressor's correlation sums (the table's
// correlation_sums, engine/qvn_kernels.h), written once over a lane type L
// of floats (engine/qvn_simd.h) and instantiated by each level's source
// file. Include only from such a source file.
//
// L::lanes lags per vector, each lane adding up its own lag's products in
// order of i with every product rounded before its sum: the plain loop's
// sums, bit for bit, without its one long chain of dependent additions.
// Lane k of a vector for lags last - (lanes - 1) .. last holds lag last - k,
// so its samples x[i - lag] for all lanes lie side by side from x + i - last.
#ifndef QVN_CORRELATION_SUMS_SIMD_H
#define QVN_CORRELATION_SUMS_SIMD_H

#include "engine/qvn_kernels.h"
#include "engine/qvn_simd.h"

namespace {
namespace correlation_simd {

template <class L>
void correlation_sums(const float* x, int n, int first, int count, float* xy, float* yy) noexcept {
    using V = typename L::vec;
    constexpr int N = L::lanes;
    int j = 0;
    for (; j + 2 * N <= count; j += 2 * N) {
        const int last0 = first + j + N - 1, last1 = first + j + 2 * N - 1;
        V xy0 = L::zero(), yy0 = L::zero();
        V xy1 = L::zero(), yy1 = L::zero();
        for (int i = 0; i < n; ++i) {
            const V xi = L::set1(x[i]);
            const V y0 = L::load(x + i - last0);
            const V y1 = L::load(x + i - last1);
            xy0 = L::add(xy0, qvn_rounded(L::mul(xi, y0)));
            yy0 = L::add(yy0, qvn_rounded(L::mul(y0, y0)));
            xy1 = L::add(xy1, qvn_rounded(L::mul(xi, y1)));
            yy1 = L::add(yy1, qvn_rounded(L::mul(y1, y1)));
        }
        alignas(64) float a[4][N];
        L::store(a[0], xy0);
        L::store(a[1], yy0);
        L::store(a[2], xy1);
        L::store(a[3], yy1);
        for (int k = 0; k < N; ++k) {
            xy[j + N - 1 - k] = a[0][k];
            yy[j + N - 1 - k] = a[1][k];
            xy[j + 2 * N - 1 - k] = a[2][k];
            yy[j + 2 * N - 1 - k] = a[3][k];
        }
    }
    for (; j + N <= count; j += N) {
        const int last = first + j + N - 1;
        V sxy = L::zero(), syy = L::zero();
        for (int i = 0; i < n; ++i) {
            const V xi = L::set1(x[i]);
            const V y = L::load(x + i - last);
            sxy = L::add(sxy, qvn_rounded(L::mul(xi, y)));
            syy = L::add(syy, qvn_rounded(L::mul(y, y)));
        }
        alignas(64) float a[2][N];
        L::store(a[0], sxy);
        L::store(a[1], syy);
        for (int k = 0; k < N; ++k) {
            xy[j + N - 1 - k] = a[0][k];
            yy[j + N - 1 - k] = a[1][k];
        }
    }
    if (j < count) qvn_plain::correlation_sums(x, n, first + j, count - j, xy + j, yy + j);
}

}  // namespace correlation_simd
}  // namespace

#endif  // QVN_CORRELATION_SUMS_SIMD_H

// Vector builds of the plain mixer's sums (engine/qvn_scaled_add.h), written
// once over a lane type L (engine/qvn_simd.h) and instantiated by each
// level's source file. Include only from such a source file.
//
// The exact builds round every product before its sum (qvn_rounded keeps a
// source file's FMA flags from fusing them), so they give the plain loop's
// bits at any lane width; the fused build adds whole groups of four sources
// as fused multiply-adds.
#ifndef QVN_SCALED_ADD_SIMD_H
#define QVN_SCALED_ADD_SIMD_H

#include "engine/qvn_simd.h"

namespace {
namespace scaled_add_simd {

// acc[i] += x[i] * g, the product rounded before the sum.
template <class L>
void scaled_add(const float* x, float g, float* acc, int n) noexcept {
    const typename L::vec gain = L::set1(g);
    int i = 0;
    for (; i + L::lanes <= n; i += L::lanes) {
        const typename L::vec product = qvn_rounded(L::mul(L::load(x + i), gain));
        L::store(acc + i, L::add(L::load(acc + i), product));
    }
    for (; i < n; ++i) acc[i] += qvn_rounded(x[i] * g);
}

// COUNT sources in one pass over acc, each product rounded before its sum,
// in source order.
template <class L, int COUNT>
void scaled_add_fixed(const float* const* x, const float* g, float* acc, int n) noexcept {
    using V = typename L::vec;
    V gain[COUNT];
    for (int s = 0; s < COUNT; ++s) gain[s] = L::set1(g[s]);
    int i = 0;
    for (; i + L::lanes <= n; i += L::lanes) {
        V a = L::load(acc + i);
        for (int s = 0; s < COUNT; ++s) a = L::add(a, qvn_rounded(L::mul(L::load(x[s] + i), gain[s])));
        L::store(acc + i, a);
    }
    for (; i < n; ++i) {
        float a = acc[i];
        for (int s = 0; s < COUNT; ++s) a += qvn_rounded(x[s][i] * g[s]);
        acc[i] = a;
    }
}

// Fewer than eight sources in one pass, products rounded, in source order:
// the same sums as one scaled_add after the other.
template <class L>
void scaled_add_few(const float* const* x, const float* g, int count, float* acc, int n) noexcept {
    switch (count) {
        case 7: return scaled_add_fixed<L, 7>(x, g, acc, n);
        case 6: return scaled_add_fixed<L, 6>(x, g, acc, n);
        case 5: return scaled_add_fixed<L, 5>(x, g, acc, n);
        case 4: return scaled_add_fixed<L, 4>(x, g, acc, n);
        case 3: return scaled_add_fixed<L, 3>(x, g, acc, n);
        case 2: return scaled_add_fixed<L, 2>(x, g, acc, n);
        case 1: return scaled_add<L>(x[0], g[0], acc, n);
        default: return;
    }
}

// Sources in groups of eight, then the rest in one pass; every sum in
// source order, every product rounded.
template <class L>
void scaled_add_group(const float* const* x, const float* g, int count, float* acc, int n) noexcept {
    int s = 0;
    for (; s + 8 <= count; s += 8) scaled_add_fixed<L, 8>(x + s, g + s, acc, n);
    scaled_add_few<L>(x + s, g + s, count - s, acc, n);
}

// COUNT sources (a multiple of four) in one pass over acc, each source added
// as one fused multiply-add, in source order.
template <class L, int COUNT>
void scaled_fma_fixed(const float* const* x, const float* g, float* acc, int n) noexcept {
    using V = typename L::vec;
    V gain[COUNT];
    for (int s = 0; s < COUNT; ++s) gain[s] = L::set1(g[s]);
    int i = 0;
    for (; i + L::lanes <= n; i += L::lanes) {
        V a = L::load(acc + i);
        for (int s = 0; s < COUNT; ++s) a = L::fma(L::load(x[s] + i), gain[s], a);
        L::store(acc + i, a);
    }
    for (; i < n; ++i) {
        float a = acc[i];
        for (int s = 0; s < COUNT; ++s) a = __builtin_fmaf(x[s][i], g[s], a);
        acc[i] = a;
    }
}

// Whole groups of four sources as fused multiply-adds with the lanes of
// FUSED, the sources left over (fewer than four) as rounded products with
// the lanes of EXACT: the sums the mixer has always given on AVX-512
// processors, eight sources per pass where it can.
template <class FUSED, class EXACT>
void scaled_add_group_fused(const float* const* x, const float* g, int count, float* acc, int n) noexcept {
    int s = 0;
    for (; s + 8 <= count; s += 8) scaled_fma_fixed<FUSED, 8>(x + s, g + s, acc, n);
    if (s + 4 <= count) {
        scaled_fma_fixed<FUSED, 4>(x + s, g + s, acc, n);
        s += 4;
    }
    scaled_add_few<EXACT>(x + s, g + s, count - s, acc, n);
}

}  // namespace scaled_add_simd
}  // namespace

#endif  // QVN_SCALED_ADD_SIMD_H

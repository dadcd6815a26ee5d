// Vector builds of the inference kernels (denoise/qvn_nn_kernels.h), written
// once over a lane type L (engine/qvn_simd.h) and instantiated by each
// level's source file; NARROWER is the table that takes the shapes L does
// not suit. Include only from such a source file.
//
// The kernels keep their partial sums in registers: a matrix-vector product
// walks four rows at once with two accumulators per row (eight independent
// FMA chains, enough to cover the FMA latency), the matrix products keep a
// block of rows x vectors of outputs in registers over the whole inner
// dimension, so every weight is loaded once per call. Shapes whose vector
// dimension is not a multiple of the lane count go to the narrower table.
#ifndef QVN_NN_KERNELS_SIMD_H
#define QVN_NN_KERNELS_SIMD_H

#include "engine/qvn_kernels.h"
#include "engine/qvn_simd.h"

namespace {
namespace nn_simd {

// exp(v) for v in [-87, 87] (the callers clamp, so 2^k stays a normal
// number): k = round(v / ln 2), r = v - k ln 2 in [-ln2/2, ln2/2] (ln 2 in
// two parts, the first exact in float, so r carries no error of its own),
// exp(r) by its Taylor series to degree 7 (truncation below 6e-9 relative)
// in Horner form, times 2^k built in the exponent bits. A NaN stays NaN.
template <class L>
inline __attribute__((always_inline)) typename L::vec exp(typename L::vec v) noexcept {
    using V = typename L::vec;
    const V k = L::round(L::mul(v, L::set1(1.44269504088896341f)));
    V r = L::fma(k, L::set1(-0.693145751953125f), v);
    r = L::fma(k, L::set1(-1.42860682030941723e-6f), r);
    V p = L::set1(1.0f / 5040.0f);
    p = L::fma(p, r, L::set1(1.0f / 720.0f));
    p = L::fma(p, r, L::set1(1.0f / 120.0f));
    p = L::fma(p, r, L::set1(1.0f / 24.0f));
    p = L::fma(p, r, L::set1(1.0f / 6.0f));
    p = L::fma(p, r, L::set1(0.5f));
    p = L::fma(p, r, L::set1(1.0f));
    p = L::fma(p, r, L::set1(1.0f));
    return L::mul(p, L::pow2(k));
}

// One vector of sigmoid or tanh. The clamps are max(limit, v) then
// min(limit, v): with v second, a NaN passes both. sigmoid = 1 / (1 +
// exp(-x)) with -x clamped to [-87, 87] (beyond, the result is 0 or 1 to
// float precision anyway); tanh |x| = (1 - e) / (1 + e) with e = exp(-2|x|),
// |x| clamped to 9 (tanh 9 rounds to 1), and the sign of x put back, so the
// result is odd in x.
template <class L>
struct sigmoid_op {
    static inline __attribute__((always_inline)) typename L::vec of(typename L::vec x) noexcept {
        const typename L::vec minus_x =
            L::min(L::set1(87.0f), L::max(L::set1(-87.0f), L::sub(L::set1(0.0f), x)));
        return L::div(L::set1(1.0f), L::add(exp<L>(minus_x), L::set1(1.0f)));
    }
};

template <class L>
struct tanh_op {
    static inline __attribute__((always_inline)) typename L::vec of(typename L::vec x) noexcept {
        using V = typename L::vec;
        const V a = L::min(L::set1(9.0f), L::abs_of(x));
        const V e = exp<L>(L::mul(a, L::set1(-2.0f)));
        return L::bit_or(L::div(L::sub(L::set1(1.0f), e), L::add(L::set1(1.0f), e)), L::sign_of(x));
    }
};

// Whole vectors in place; the last n % lanes values through a zero-padded
// scratch vector, so every value takes the same arithmetic.
template <class L, class OP>
void activation(const float* x, float* y, int n) noexcept {
    constexpr int N = L::lanes;
    int i = 0;
    for (; i + N <= n; i += N) L::store(y + i, OP::of(L::load(x + i)));
    if (i < n) {
        float block[N] = {};
        for (int j = 0; i + j < n; ++j) block[j] = x[i + j];
        L::store(block, OP::of(L::load(block)));
        for (int j = 0; i + j < n; ++j) y[i + j] = block[j];
    }
}

template <class L>
void sigmoid(const float* x, float* y, int n) noexcept {
    activation<L, sigmoid_op<L>>(x, y, n);
}

template <class L>
void tanh(const float* x, float* y, int n) noexcept {
    activation<L, tanh_op<L>>(x, y, n);
}

// Nine taps in registers, one vector of outputs per step; the remainder by
// the plain build.
template <class L>
void conv3x3(const float* w, const float* x0, const float* x1, const float* x2, int F, float* y) noexcept {
    using V = typename L::vec;
    constexpr int N = L::lanes;
    const V w0 = L::set1(w[0]), w1 = L::set1(w[1]), w2 = L::set1(w[2]), w3 = L::set1(w[3]);
    const V w4 = L::set1(w[4]), w5 = L::set1(w[5]), w6 = L::set1(w[6]), w7 = L::set1(w[7]);
    const V w8 = L::set1(w[8]);
    int l = 0;
    for (; l + N <= F; l += N) {
        V a = L::mul(w0, L::load(x0 + l));
        V b = L::mul(w3, L::load(x1 + l));
        V c = L::mul(w6, L::load(x2 + l));
        a = L::fma(w1, L::load(x0 + l + 1), a);
        b = L::fma(w4, L::load(x1 + l + 1), b);
        c = L::fma(w7, L::load(x2 + l + 1), c);
        a = L::fma(w2, L::load(x0 + l + 2), a);
        b = L::fma(w5, L::load(x1 + l + 2), b);
        c = L::fma(w8, L::load(x2 + l + 2), c);
        L::store(y + l, L::add(L::add(a, b), c));
    }
    if (l < F) qvn_plain::nn_conv3x3(w, x0 + l, x1 + l, x2 + l, F - l, y + l);
}

// (The columns after the last whole vector are fused multiply-adds written
// out, so that no build's contraction choices make the two-vector form
// differ from the one-vector form.)
template <class L>
void matvec(const float* W, int rows, int cols, const float* x, float* y) noexcept {
    using V = typename L::vec;
    constexpr int N = L::lanes;
    const int cv = cols / N * N;
    int r = 0;
    for (; r + 4 <= rows; r += 4) {
        const float* w0 = W + static_cast<long>(r) * cols;
        const float* w1 = w0 + cols;
        const float* w2 = w1 + cols;
        const float* w3 = w2 + cols;
        V a0 = L::zero(), a1 = L::zero(), a2 = L::zero(), a3 = L::zero();
        V b0 = L::zero(), b1 = L::zero(), b2 = L::zero(), b3 = L::zero();
        int c = 0;
        for (; c + 2 * N <= cv; c += 2 * N) {
            const V x0 = L::load(x + c), x1 = L::load(x + c + N);
            a0 = L::fma(L::load(w0 + c), x0, a0);
            b0 = L::fma(L::load(w0 + c + N), x1, b0);
            a1 = L::fma(L::load(w1 + c), x0, a1);
            b1 = L::fma(L::load(w1 + c + N), x1, b1);
            a2 = L::fma(L::load(w2 + c), x0, a2);
            b2 = L::fma(L::load(w2 + c + N), x1, b2);
            a3 = L::fma(L::load(w3 + c), x0, a3);
            b3 = L::fma(L::load(w3 + c + N), x1, b3);
        }
        for (; c < cv; c += N) {
            const V x0 = L::load(x + c);
            a0 = L::fma(L::load(w0 + c), x0, a0);
            a1 = L::fma(L::load(w1 + c), x0, a1);
            a2 = L::fma(L::load(w2 + c), x0, a2);
            a3 = L::fma(L::load(w3 + c), x0, a3);
        }
        float s0 = L::hsum(L::add(a0, b0)), s1 = L::hsum(L::add(a1, b1));
        float s2 = L::hsum(L::add(a2, b2)), s3 = L::hsum(L::add(a3, b3));
        for (; c < cols; ++c) {
            s0 = __builtin_fmaf(w0[c], x[c], s0);
            s1 = __builtin_fmaf(w1[c], x[c], s1);
            s2 = __builtin_fmaf(w2[c], x[c], s2);
            s3 = __builtin_fmaf(w3[c], x[c], s3);
        }
        y[r] = s0;
        y[r + 1] = s1;
        y[r + 2] = s2;
        y[r + 3] = s3;
    }
    for (; r < rows; ++r) {
        const float* w0 = W + static_cast<long>(r) * cols;
        V a0 = L::zero();
        int c = 0;
        for (; c < cv; c += N) a0 = L::fma(L::load(w0 + c), L::load(x + c), a0);
        float s0 = L::hsum(a0);
        for (; c < cols; ++c) s0 = __builtin_fmaf(w0[c], x[c], s0);
        y[r] = s0;
    }
}

// Two vectors at once, two rows per step (eight accumulators), each row
// summed exactly as matvec sums it: rows of the four-row blocks with even
// and odd vector chunks apart, the rows after them with one chain.
template <class L>
void matvec2(const float* W, int rows, int cols, const float* x0, const float* x1, float* y0,
             float* y1) noexcept {
    using V = typename L::vec;
    constexpr int N = L::lanes;
    const int cv = cols / N * N;
    const int blocked = rows / 4 * 4;
    int r = 0;
    for (; r < blocked; r += 2) {
        const float* w0 = W + static_cast<long>(r) * cols;
        const float* w1 = w0 + cols;
        V a00 = L::zero(), a01 = L::zero(), a10 = L::zero(), a11 = L::zero();
        V b00 = L::zero(), b01 = L::zero(), b10 = L::zero(), b11 = L::zero();
        int c = 0;
        for (; c + 2 * N <= cv; c += 2 * N) {
            const V p0 = L::load(x0 + c), p1 = L::load(x0 + c + N);
            const V q0 = L::load(x1 + c), q1 = L::load(x1 + c + N);
            V w = L::load(w0 + c);
            a00 = L::fma(w, p0, a00);
            a01 = L::fma(w, q0, a01);
            w = L::load(w0 + c + N);
            b00 = L::fma(w, p1, b00);
            b01 = L::fma(w, q1, b01);
            w = L::load(w1 + c);
            a10 = L::fma(w, p0, a10);
            a11 = L::fma(w, q0, a11);
            w = L::load(w1 + c + N);
            b10 = L::fma(w, p1, b10);
            b11 = L::fma(w, q1, b11);
        }
        for (; c < cv; c += N) {
            const V p0 = L::load(x0 + c), q0 = L::load(x1 + c);
            V w = L::load(w0 + c);
            a00 = L::fma(w, p0, a00);
            a01 = L::fma(w, q0, a01);
            w = L::load(w1 + c);
            a10 = L::fma(w, p0, a10);
            a11 = L::fma(w, q0, a11);
        }
        float s00 = L::hsum(L::add(a00, b00)), s01 = L::hsum(L::add(a01, b01));
        float s10 = L::hsum(L::add(a10, b10)), s11 = L::hsum(L::add(a11, b11));
        for (; c < cols; ++c) {
            s00 = __builtin_fmaf(w0[c], x0[c], s00);
            s01 = __builtin_fmaf(w0[c], x1[c], s01);
            s10 = __builtin_fmaf(w1[c], x0[c], s10);
            s11 = __builtin_fmaf(w1[c], x1[c], s11);
        }
        y0[r] = s00;
        y1[r] = s01;
        y0[r + 1] = s10;
        y1[r + 1] = s11;
    }
    for (; r < rows; ++r) {
        const float* w0 = W + static_cast<long>(r) * cols;
        V a0 = L::zero(), a1 = L::zero();
        int c = 0;
        for (; c < cv; c += N) {
            const V w = L::load(w0 + c);
            a0 = L::fma(w, L::load(x0 + c), a0);
            a1 = L::fma(w, L::load(x1 + c), a1);
        }
        float s0 = L::hsum(a0), s1 = L::hsum(a1);
        for (; c < cols; ++c) {
            s0 = __builtin_fmaf(w0[c], x0[c], s0);
            s1 = __builtin_fmaf(w0[c], x1[c], s1);
        }
        y0[r] = s0;
        y1[r] = s1;
    }
}

// R rows by V vectors of Y in registers over all of K.
template <class L, int R, int V>
void matmul_block(const float* W, int K, const float* X, int F, float* Y, int o0, int f0) noexcept {
    using T = typename L::vec;
    constexpr int N = L::lanes;
    T acc[R][V];
    for (int i = 0; i < R; ++i)
        for (int j = 0; j < V; ++j) acc[i][j] = L::zero();
    for (int k = 0; k < K; ++k) {
        T xv[V];
        for (int j = 0; j < V; ++j) xv[j] = L::load(X + static_cast<long>(k) * F + f0 + j * N);
        for (int i = 0; i < R; ++i) {
            const T w = L::set1(W[static_cast<long>(o0 + i) * K + k]);
            for (int j = 0; j < V; ++j) acc[i][j] = L::fma(w, xv[j], acc[i][j]);
        }
    }
    for (int i = 0; i < R; ++i)
        for (int j = 0; j < V; ++j) L::store(Y + static_cast<long>(o0 + i) * F + f0 + j * N, acc[i][j]);
}

// Walks Y in blocks: rows by four, vectors by two.
template <class L, const qvn_kernel_table& NARROWER>
void matmul(const float* W, int O, int K, const float* X, int F, float* Y) noexcept {
    constexpr int N = L::lanes;
    if (F % N != 0) return NARROWER.nn_matmul(W, O, K, X, F, Y);
    int o0 = 0;
    for (; o0 + 4 <= O; o0 += 4) {
        int f0 = 0;
        for (; f0 + 2 * N <= F; f0 += 2 * N) matmul_block<L, 4, 2>(W, K, X, F, Y, o0, f0);
        if (f0 < F) matmul_block<L, 4, 1>(W, K, X, F, Y, o0, f0);
    }
    for (; o0 < O; ++o0) {
        int f0 = 0;
        for (; f0 + 2 * N <= F; f0 += 2 * N) matmul_block<L, 1, 2>(W, K, X, F, Y, o0, f0);
        if (f0 < F) matmul_block<L, 1, 1>(W, K, X, F, Y, o0, f0);
    }
}

// Two accumulator sets (even and odd k) of V vectors of y.
template <class L, int V>
void vecmat_block(const float* x, int K, const float* W, int N, float* y, int n0) noexcept {
    using T = typename L::vec;
    constexpr int S = L::lanes;
    T a[V], b[V];
    for (int j = 0; j < V; ++j) a[j] = b[j] = L::zero();
    int k = 0;
    for (; k + 2 <= K; k += 2) {
        const T x0 = L::set1(x[k]), x1 = L::set1(x[k + 1]);
        const float* w0 = W + static_cast<long>(k) * N + n0;
        const float* w1 = w0 + N;
        for (int j = 0; j < V; ++j) {
            a[j] = L::fma(x0, L::load(w0 + j * S), a[j]);
            b[j] = L::fma(x1, L::load(w1 + j * S), b[j]);
        }
    }
    if (k < K) {
        const T x0 = L::set1(x[k]);
        const float* w0 = W + static_cast<long>(k) * N + n0;
        for (int j = 0; j < V; ++j) a[j] = L::fma(x0, L::load(w0 + j * S), a[j]);
    }
    for (int j = 0; j < V; ++j) L::store(y + n0 + j * S, L::add(a[j], b[j]));
}

template <class L, const qvn_kernel_table& NARROWER>
void vecmat(const float* x, int K, const float* W, int N, float* y) noexcept {
    constexpr int S = L::lanes;
    if (N % S != 0) return NARROWER.nn_vecmat(x, K, W, N, y);
    int n0 = 0;
    for (; n0 + 4 * S <= N; n0 += 4 * S) vecmat_block<L, 4>(x, K, W, N, y, n0);
    for (; n0 + S <= N; n0 += S) vecmat_block<L, 1>(x, K, W, N, y, n0);
}

// Two vectors: accumulators a, b (even and odd k) for x0 and c, d for x1,
// V vectors of outputs each, summed as vecmat_block sums them.
template <class L, int V>
void vecmat2_block(const float* x0, const float* x1, int K, const float* W, int N, float* y0, float* y1,
                   int n0) noexcept {
    using T = typename L::vec;
    constexpr int S = L::lanes;
    T a[V], b[V], c[V], d[V];
    for (int j = 0; j < V; ++j) a[j] = b[j] = c[j] = d[j] = L::zero();
    int k = 0;
    for (; k + 2 <= K; k += 2) {
        const T p0 = L::set1(x0[k]), p1 = L::set1(x0[k + 1]);
        const T q0 = L::set1(x1[k]), q1 = L::set1(x1[k + 1]);
        const float* w0 = W + static_cast<long>(k) * N + n0;
        const float* w1 = w0 + N;
        for (int j = 0; j < V; ++j) {
            const T u = L::load(w0 + j * S), v = L::load(w1 + j * S);
            a[j] = L::fma(p0, u, a[j]);
            c[j] = L::fma(q0, u, c[j]);
            b[j] = L::fma(p1, v, b[j]);
            d[j] = L::fma(q1, v, d[j]);
        }
    }
    if (k < K) {
        const T p0 = L::set1(x0[k]), q0 = L::set1(x1[k]);
        const float* w0 = W + static_cast<long>(k) * N + n0;
        for (int j = 0; j < V; ++j) {
            const T u = L::load(w0 + j * S);
            a[j] = L::fma(p0, u, a[j]);
            c[j] = L::fma(q0, u, c[j]);
        }
    }
    for (int j = 0; j < V; ++j) {
        L::store(y0 + n0 + j * S, L::add(a[j], b[j]));
        L::store(y1 + n0 + j * S, L::add(c[j], d[j]));
    }
}

// WIDE vectors of outputs per block while they last (two fill AVX2's
// sixteen registers with the operands, four AVX-512's thirty-two), then one.
template <class L, const qvn_kernel_table& NARROWER>
void vecmat2(const float* x0, const float* x1, int K, const float* W, int N, float* y0, float* y1) noexcept {
    constexpr int S = L::lanes;
    constexpr int WIDE = L::registers >= 32 ? 4 : 2;
    if (N % S != 0) return NARROWER.nn_vecmat2(x0, x1, K, W, N, y0, y1);
    int n0 = 0;
    for (; n0 + WIDE * S <= N; n0 += WIDE * S) vecmat2_block<L, WIDE>(x0, x1, K, W, N, y0, y1, n0);
    for (; n0 + S <= N; n0 += S) vecmat2_block<L, 1>(x0, x1, K, W, N, y0, y1, n0);
}

}  // namespace nn_simd
}  // namespace

#endif  // QVN_NN_KERNELS_SIMD_H

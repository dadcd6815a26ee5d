// The kernels keep their partial sums in registers: a matrix-vector product
// walks four rows at once with two accumulators per row (eight independent
// FMA chains, enough to cover the FMA latency), the matrix products keep a
// block of rows x vectors of outputs in registers over the whole inner
// dimension, so every weight is loaded once per call. The vector builds are
// written once as templates over the lane operations and built for AVX2 (8
// lanes) and AVX-512 (16 lanes); shapes whose vector dimension is not a multiple of the lane
// count fall back to the narrower build or the plain loops.
#include "denoise/qvn_nn_kernels.h"

#include "engine/qvn_cpu_features.h"

// GCC 12's AVX-512 headers fill "undefined" lanes from a self-initialised
// variable, which -Wmaybe-uninitialized reports wherever they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cmath>

namespace {

// ---- plain builds ----

void matvec_plain(const float* W, int rows, int cols, const float* x, float* y) noexcept {
    for (int r = 0; r < rows; ++r) {
        const float* w = W + static_cast<long>(r) * cols;
        float s = 0.0f;
        for (int c = 0; c < cols; ++c) s += w[c] * x[c];
        y[r] = s;
    }
}

void matmul_plain(const float* W, int O, int K, const float* X, int F, float* Y) noexcept {
    for (int o = 0; o < O; ++o) {
        float* y = Y + static_cast<long>(o) * F;
        for (int f = 0; f < F; ++f) y[f] = 0.0f;
        for (int k = 0; k < K; ++k) {
            const float w = W[static_cast<long>(o) * K + k];
            const float* x = X + static_cast<long>(k) * F;
            for (int f = 0; f < F; ++f) y[f] += w * x[f];
        }
    }
}

void vecmat_plain(const float* x, int K, const float* W, int N, float* y) noexcept {
    for (int n = 0; n < N; ++n) y[n] = 0.0f;
    for (int k = 0; k < K; ++k) {
        const float* w = W + static_cast<long>(k) * N;
        for (int n = 0; n < N; ++n) y[n] += x[k] * w[n];
    }
}

void matvec2_plain(const float* W, int rows, int cols, const float* x0, const float* x1, float* y0,
                   float* y1) noexcept {
    for (int r = 0; r < rows; ++r) {
        const float* w = W + static_cast<long>(r) * cols;
        float s0 = 0.0f, s1 = 0.0f;
        for (int c = 0; c < cols; ++c) {
            s0 += w[c] * x0[c];
            s1 += w[c] * x1[c];
        }
        y0[r] = s0;
        y1[r] = s1;
    }
}

void vecmat2_plain(const float* x0, const float* x1, int K, const float* W, int N, float* y0, float* y1) noexcept {
    for (int n = 0; n < N; ++n) y0[n] = y1[n] = 0.0f;
    for (int k = 0; k < K; ++k) {
        const float* w = W + static_cast<long>(k) * N;
        for (int n = 0; n < N; ++n) {
            y0[n] += x0[k] * w[n];
            y1[n] += x1[k] * w[n];
        }
    }
}

void conv3x3_plain(const float* w, const float* x0, const float* x1, const float* x2, int F, float* y) noexcept {
    for (int l = 0; l < F; ++l)
        y[l] = w[0] * x0[l] + w[1] * x0[l + 1] + w[2] * x0[l + 2] + w[3] * x1[l] + w[4] * x1[l + 1] +
               w[5] * x1[l + 2] + w[6] * x2[l] + w[7] * x2[l + 1] + w[8] * x2[l + 2];
}

void sigmoid_plain(const float* x, float* y, int n) noexcept {
    for (int i = 0; i < n; ++i) y[i] = 1.0f / (std::exp(-x[i]) + 1.0f);
}

void tanh_plain(const float* x, float* y, int n) noexcept {
    for (int i = 0; i < n; ++i) y[i] = std::tanh(x[i]);
}

// ---- vector builds ----

// Each loop below is written once, over the lane operations of an
// instruction set (V: avx2_lanes or avx512_lanes), and built per set by a
// function with that set's target whose `flatten` inlines the loop and every
// lane operation into it: the code is what a loop written for the set by
// hand gives, and no vector ever crosses a call (which is what -Wpsabi warns
// about for the loop templates).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#define QVN_AVX2 __attribute__((target("avx2,fma")))
#define QVN_AVX512 __attribute__((target("avx512f")))
#define QVN_AVX2_BUILD __attribute__((target("avx2,fma"), flatten))
#define QVN_AVX512_BUILD __attribute__((target("avx512f"), flatten))

struct avx2_lanes {
    using vec = __m256;
    using ivec = __m256i;
    static constexpr int width = 8;
    QVN_AVX2 static vec load(const float* p) noexcept { return _mm256_loadu_ps(p); }
    QVN_AVX2 static void store(float* p, vec v) noexcept { _mm256_storeu_ps(p, v); }
    QVN_AVX2 static vec zero() noexcept { return _mm256_setzero_ps(); }
    QVN_AVX2 static vec set1(float x) noexcept { return _mm256_set1_ps(x); }
    QVN_AVX2 static vec add(vec a, vec b) noexcept { return _mm256_add_ps(a, b); }
    QVN_AVX2 static vec sub(vec a, vec b) noexcept { return _mm256_sub_ps(a, b); }
    QVN_AVX2 static vec mul(vec a, vec b) noexcept { return _mm256_mul_ps(a, b); }
    QVN_AVX2 static vec div(vec a, vec b) noexcept { return _mm256_div_ps(a, b); }
    QVN_AVX2 static vec min(vec a, vec b) noexcept { return _mm256_min_ps(a, b); }
    QVN_AVX2 static vec max(vec a, vec b) noexcept { return _mm256_max_ps(a, b); }
    // a * b + c, rounded once.
    QVN_AVX2 static vec fma(vec a, vec b, vec c) noexcept { return _mm256_fmadd_ps(a, b, c); }
    // Sum of the lanes: halves, then pairs, then the last two.
    QVN_AVX2 static float hsum(vec v) noexcept {
        __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        s = _mm_add_ps(s, _mm_movehl_ps(s, s));
        s = _mm_add_ss(s, _mm_movehdup_ps(s));
        return _mm_cvtss_f32(s);
    }
    QVN_AVX2 static ivec to_int(vec v) noexcept { return _mm256_cvtps_epi32(v); }  // nearest, ties to even
    QVN_AVX2 static vec to_float(ivec v) noexcept { return _mm256_cvtepi32_ps(v); }
    QVN_AVX2 static ivec add_int(ivec a, ivec b) noexcept { return _mm256_add_epi32(a, b); }
    QVN_AVX2 static ivec set1_int(int x) noexcept { return _mm256_set1_epi32(x); }
    QVN_AVX2 static ivec exponent_bits(ivec v) noexcept { return _mm256_slli_epi32(v, 23); }
    QVN_AVX2 static vec as_float(ivec v) noexcept { return _mm256_castsi256_ps(v); }
    QVN_AVX2 static vec sign_of(vec v) noexcept { return _mm256_and_ps(_mm256_set1_ps(-0.0f), v); }
    QVN_AVX2 static vec abs_of(vec v) noexcept { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v); }
    QVN_AVX2 static vec with_sign(vec magnitude, vec sign) noexcept { return _mm256_or_ps(magnitude, sign); }
};

struct avx512_lanes {
    using vec = __m512;
    using ivec = __m512i;
    static constexpr int width = 16;
    QVN_AVX512 static vec load(const float* p) noexcept { return _mm512_loadu_ps(p); }
    QVN_AVX512 static void store(float* p, vec v) noexcept { _mm512_storeu_ps(p, v); }
    QVN_AVX512 static vec zero() noexcept { return _mm512_setzero_ps(); }
    QVN_AVX512 static vec set1(float x) noexcept { return _mm512_set1_ps(x); }
    QVN_AVX512 static vec add(vec a, vec b) noexcept { return _mm512_add_ps(a, b); }
    QVN_AVX512 static vec sub(vec a, vec b) noexcept { return _mm512_sub_ps(a, b); }
    QVN_AVX512 static vec mul(vec a, vec b) noexcept { return _mm512_mul_ps(a, b); }
    QVN_AVX512 static vec div(vec a, vec b) noexcept { return _mm512_div_ps(a, b); }
    QVN_AVX512 static vec min(vec a, vec b) noexcept { return _mm512_min_ps(a, b); }
    QVN_AVX512 static vec max(vec a, vec b) noexcept { return _mm512_max_ps(a, b); }
    QVN_AVX512 static vec fma(vec a, vec b, vec c) noexcept { return _mm512_fmadd_ps(a, b, c); }
    QVN_AVX512 static float hsum(vec v) noexcept { return _mm512_reduce_add_ps(v); }
    QVN_AVX512 static ivec to_int(vec v) noexcept { return _mm512_cvtps_epi32(v); }
    QVN_AVX512 static vec to_float(ivec v) noexcept { return _mm512_cvtepi32_ps(v); }
    QVN_AVX512 static ivec add_int(ivec a, ivec b) noexcept { return _mm512_add_epi32(a, b); }
    QVN_AVX512 static ivec set1_int(int x) noexcept { return _mm512_set1_epi32(x); }
    QVN_AVX512 static ivec exponent_bits(ivec v) noexcept { return _mm512_slli_epi32(v, 23); }
    QVN_AVX512 static vec as_float(ivec v) noexcept { return _mm512_castsi512_ps(v); }
    QVN_AVX512 static vec sign_of(vec v) noexcept {
        return _mm512_castsi512_ps(
            _mm512_and_si512(_mm512_set1_epi32(static_cast<int>(0x80000000u)), _mm512_castps_si512(v)));
    }
    QVN_AVX512 static vec abs_of(vec v) noexcept {
        return _mm512_castsi512_ps(_mm512_and_si512(_mm512_set1_epi32(0x7fffffff), _mm512_castps_si512(v)));
    }
    QVN_AVX512 static vec with_sign(vec magnitude, vec sign) noexcept {
        return _mm512_castsi512_ps(_mm512_or_si512(_mm512_castps_si512(magnitude), _mm512_castps_si512(sign)));
    }
};

// exp(v) for v in [-87, 87] (the callers clamp, so 2^k stays a normal
// number): k = round(v / ln 2), r = v - k ln 2 in [-ln2/2, ln2/2] (ln 2 in
// two parts, the first exact in float, so r carries no error of its own),
// exp(r) by its Taylor series to degree 7 (truncation below 6e-9 relative)
// in Horner form, times 2^k built in the exponent bits. A NaN stays NaN.
template <class V>
inline typename V::vec exp_of(typename V::vec v) noexcept {
    using vec = typename V::vec;
    const vec k = V::to_float(V::to_int(V::mul(v, V::set1(1.44269504088896341f))));
    vec r = V::fma(k, V::set1(-0.693145751953125f), v);
    r = V::fma(k, V::set1(-1.42860682030941723e-6f), r);
    vec p = V::set1(1.0f / 5040.0f);
    p = V::fma(p, r, V::set1(1.0f / 720.0f));
    p = V::fma(p, r, V::set1(1.0f / 120.0f));
    p = V::fma(p, r, V::set1(1.0f / 24.0f));
    p = V::fma(p, r, V::set1(1.0f / 6.0f));
    p = V::fma(p, r, V::set1(0.5f));
    p = V::fma(p, r, V::set1(1.0f));
    p = V::fma(p, r, V::set1(1.0f));
    const typename V::ivec bits = V::exponent_bits(V::add_int(V::to_int(k), V::set1_int(127)));
    return V::mul(p, V::as_float(bits));
}

// One vector of sigmoid or tanh. The clamps are max(limit, v) then
// min(limit, v): with v second, a NaN passes both. sigmoid = 1 / (1 +
// exp(-x)) with -x clamped to [-87, 87] (beyond, the result is 0 or 1 to
// float precision anyway); tanh |x| = (1 - e) / (1 + e) with e = exp(-2|x|),
// |x| clamped to 9 (tanh 9 rounds to 1), and the sign of x put back, so the
// result is odd in x.
template <class V>
struct sigmoid_of {
    static typename V::vec one(typename V::vec x) noexcept {
        const typename V::vec minus_x = V::sub(V::set1(0.0f), x);
        const typename V::vec e = exp_of<V>(V::min(V::set1(87.0f), V::max(V::set1(-87.0f), minus_x)));
        return V::div(V::set1(1.0f), V::add(e, V::set1(1.0f)));
    }
};
template <class V>
struct tanh_of {
    static typename V::vec one(typename V::vec x) noexcept {
        const typename V::vec a = V::min(V::set1(9.0f), V::abs_of(x));
        const typename V::vec e = exp_of<V>(V::mul(a, V::set1(-2.0f)));
        return V::with_sign(V::div(V::sub(V::set1(1.0f), e), V::add(V::set1(1.0f), e)), V::sign_of(x));
    }
};

// Whole vectors in place; the last n % width values through a zero-padded
// scratch vector, so every value takes the same arithmetic.
template <class V, class F>
inline void activation(const float* x, float* y, int n) noexcept {
    constexpr int L = V::width;
    int i = 0;
    for (; i + L <= n; i += L) V::store(y + i, F::one(V::load(x + i)));
    if (i < n) {
        float block[L] = {};
        for (int j = 0; i + j < n; ++j) block[j] = x[i + j];
        V::store(block, F::one(V::load(block)));
        for (int j = 0; i + j < n; ++j) y[i + j] = block[j];
    }
}

// Nine taps in registers, one vector of outputs per step; the remainder
// plainly.
template <class V>
inline void conv3x3(const float* w, const float* x0, const float* x1, const float* x2, int F, float* y) noexcept {
    using vec = typename V::vec;
    constexpr int L = V::width;
    const vec w0 = V::set1(w[0]), w1 = V::set1(w[1]), w2 = V::set1(w[2]), w3 = V::set1(w[3]);
    const vec w4 = V::set1(w[4]), w5 = V::set1(w[5]), w6 = V::set1(w[6]), w7 = V::set1(w[7]);
    const vec w8 = V::set1(w[8]);
    int l = 0;
    for (; l + L <= F; l += L) {
        vec a = V::mul(w0, V::load(x0 + l));
        vec b = V::mul(w3, V::load(x1 + l));
        vec c = V::mul(w6, V::load(x2 + l));
        a = V::fma(w1, V::load(x0 + l + 1), a);
        b = V::fma(w4, V::load(x1 + l + 1), b);
        c = V::fma(w7, V::load(x2 + l + 1), c);
        a = V::fma(w2, V::load(x0 + l + 2), a);
        b = V::fma(w5, V::load(x1 + l + 2), b);
        c = V::fma(w8, V::load(x2 + l + 2), c);
        V::store(y + l, V::add(V::add(a, b), c));
    }
    if (l < F) conv3x3_plain(w, x0 + l, x1 + l, x2 + l, F - l, y + l);
}

// Four rows at once, two accumulators per row (even and odd vector chunks);
// the rows after the last four with one chain each. The columns after the
// last whole vector are fused multiply-adds written out, so that no build's
// contraction choices make the two-vector form (matvec2) differ from this.
template <class V>
inline void matvec(const float* W, int rows, int cols, const float* x, float* y) noexcept {
    using vec = typename V::vec;
    constexpr int L = V::width;
    const int cv = cols / L * L;
    int r = 0;
    for (; r + 4 <= rows; r += 4) {
        const float* w0 = W + static_cast<long>(r) * cols;
        const float* w1 = w0 + cols;
        const float* w2 = w1 + cols;
        const float* w3 = w2 + cols;
        vec a0 = V::zero(), a1 = V::zero(), a2 = V::zero(), a3 = V::zero();
        vec b0 = V::zero(), b1 = V::zero(), b2 = V::zero(), b3 = V::zero();
        int c = 0;
        for (; c + 2 * L <= cv; c += 2 * L) {
            const vec x0 = V::load(x + c), x1 = V::load(x + c + L);
            a0 = V::fma(V::load(w0 + c), x0, a0);
            b0 = V::fma(V::load(w0 + c + L), x1, b0);
            a1 = V::fma(V::load(w1 + c), x0, a1);
            b1 = V::fma(V::load(w1 + c + L), x1, b1);
            a2 = V::fma(V::load(w2 + c), x0, a2);
            b2 = V::fma(V::load(w2 + c + L), x1, b2);
            a3 = V::fma(V::load(w3 + c), x0, a3);
            b3 = V::fma(V::load(w3 + c + L), x1, b3);
        }
        for (; c < cv; c += L) {
            const vec x0 = V::load(x + c);
            a0 = V::fma(V::load(w0 + c), x0, a0);
            a1 = V::fma(V::load(w1 + c), x0, a1);
            a2 = V::fma(V::load(w2 + c), x0, a2);
            a3 = V::fma(V::load(w3 + c), x0, a3);
        }
        float s0 = V::hsum(V::add(a0, b0)), s1 = V::hsum(V::add(a1, b1));
        float s2 = V::hsum(V::add(a2, b2)), s3 = V::hsum(V::add(a3, b3));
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
        vec a0 = V::zero();
        int c = 0;
        for (; c < cv; c += L) a0 = V::fma(V::load(w0 + c), V::load(x + c), a0);
        float s0 = V::hsum(a0);
        for (; c < cols; ++c) s0 = __builtin_fmaf(w0[c], x[c], s0);
        y[r] = s0;
    }
}

// Two vectors at once, two rows per step (eight accumulators), each row
// summed exactly as matvec sums it: rows of the four-row blocks with even
// and odd vector chunks apart, the rows after them with one chain.
template <class V>
inline void matvec2(const float* W, int rows, int cols, const float* x0, const float* x1, float* y0,
                    float* y1) noexcept {
    using vec = typename V::vec;
    constexpr int L = V::width;
    const int cv = cols / L * L;
    const int blocked = rows / 4 * 4;
    int r = 0;
    for (; r < blocked; r += 2) {
        const float* w0 = W + static_cast<long>(r) * cols;
        const float* w1 = w0 + cols;
        vec a00 = V::zero(), a01 = V::zero(), a10 = V::zero(), a11 = V::zero();
        vec b00 = V::zero(), b01 = V::zero(), b10 = V::zero(), b11 = V::zero();
        int c = 0;
        for (; c + 2 * L <= cv; c += 2 * L) {
            const vec p0 = V::load(x0 + c), p1 = V::load(x0 + c + L);
            const vec q0 = V::load(x1 + c), q1 = V::load(x1 + c + L);
            vec w = V::load(w0 + c);
            a00 = V::fma(w, p0, a00);
            a01 = V::fma(w, q0, a01);
            w = V::load(w0 + c + L);
            b00 = V::fma(w, p1, b00);
            b01 = V::fma(w, q1, b01);
            w = V::load(w1 + c);
            a10 = V::fma(w, p0, a10);
            a11 = V::fma(w, q0, a11);
            w = V::load(w1 + c + L);
            b10 = V::fma(w, p1, b10);
            b11 = V::fma(w, q1, b11);
        }
        for (; c < cv; c += L) {
            const vec p0 = V::load(x0 + c), q0 = V::load(x1 + c);
            vec w = V::load(w0 + c);
            a00 = V::fma(w, p0, a00);
            a01 = V::fma(w, q0, a01);
            w = V::load(w1 + c);
            a10 = V::fma(w, p0, a10);
            a11 = V::fma(w, q0, a11);
        }
        float s00 = V::hsum(V::add(a00, b00)), s01 = V::hsum(V::add(a01, b01));
        float s10 = V::hsum(V::add(a10, b10)), s11 = V::hsum(V::add(a11, b11));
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
        vec a0 = V::zero(), a1 = V::zero();
        int c = 0;
        for (; c < cv; c += L) {
            const vec w = V::load(w0 + c);
            a0 = V::fma(w, V::load(x0 + c), a0);
            a1 = V::fma(w, V::load(x1 + c), a1);
        }
        float s0 = V::hsum(a0), s1 = V::hsum(a1);
        for (; c < cols; ++c) {
            s0 = __builtin_fmaf(w0[c], x0[c], s0);
            s1 = __builtin_fmaf(w0[c], x1[c], s1);
        }
        y0[r] = s0;
        y1[r] = s1;
    }
}

// VECS vectors of y from n0: two accumulator sets (even and odd k).
template <class V, int VECS>
inline void vecmat_block(const float* x, int K, const float* W, int N, float* y, int n0) noexcept {
    using vec = typename V::vec;
    constexpr int L = V::width;
    vec a[VECS], b[VECS];
    for (int j = 0; j < VECS; ++j) a[j] = b[j] = V::zero();
    int k = 0;
    for (; k + 2 <= K; k += 2) {
        const vec x0 = V::set1(x[k]), x1 = V::set1(x[k + 1]);
        const float* w0 = W + static_cast<long>(k) * N + n0;
        const float* w1 = w0 + N;
        for (int j = 0; j < VECS; ++j) {
            a[j] = V::fma(x0, V::load(w0 + j * L), a[j]);
            b[j] = V::fma(x1, V::load(w1 + j * L), b[j]);
        }
    }
    if (k < K) {
        const vec x0 = V::set1(x[k]);
        const float* w0 = W + static_cast<long>(k) * N + n0;
        for (int j = 0; j < VECS; ++j) a[j] = V::fma(x0, V::load(w0 + j * L), a[j]);
    }
    for (int j = 0; j < VECS; ++j) V::store(y + n0 + j * L, V::add(a[j], b[j]));
}

template <class V>
inline void vecmat(const float* x, int K, const float* W, int N, float* y) noexcept {
    constexpr int L = V::width;
    int n0 = 0;
    for (; n0 + 4 * L <= N; n0 += 4 * L) vecmat_block<V, 4>(x, K, W, N, y, n0);
    for (; n0 + L <= N; n0 += L) vecmat_block<V, 1>(x, K, W, N, y, n0);
}

// Two vectors: accumulators a, b (even and odd k) for x0 and c, d for x1,
// VECS vectors of outputs each, summed as vecmat_block sums them.
template <class V, int VECS>
inline void vecmat2_block(const float* x0, const float* x1, int K, const float* W, int N, float* y0, float* y1,
                          int n0) noexcept {
    using vec = typename V::vec;
    constexpr int L = V::width;
    vec a[VECS], b[VECS], c[VECS], d[VECS];
    for (int j = 0; j < VECS; ++j) a[j] = b[j] = c[j] = d[j] = V::zero();
    int k = 0;
    for (; k + 2 <= K; k += 2) {
        const vec p0 = V::set1(x0[k]), p1 = V::set1(x0[k + 1]);
        const vec q0 = V::set1(x1[k]), q1 = V::set1(x1[k + 1]);
        const float* w0 = W + static_cast<long>(k) * N + n0;
        const float* w1 = w0 + N;
        for (int j = 0; j < VECS; ++j) {
            const vec u = V::load(w0 + j * L), v = V::load(w1 + j * L);
            a[j] = V::fma(p0, u, a[j]);
            c[j] = V::fma(q0, u, c[j]);
            b[j] = V::fma(p1, v, b[j]);
            d[j] = V::fma(q1, v, d[j]);
        }
    }
    if (k < K) {
        const vec p0 = V::set1(x0[k]), q0 = V::set1(x1[k]);
        const float* w0 = W + static_cast<long>(k) * N + n0;
        for (int j = 0; j < VECS; ++j) {
            const vec u = V::load(w0 + j * L);
            a[j] = V::fma(p0, u, a[j]);
            c[j] = V::fma(q0, u, c[j]);
        }
    }
    for (int j = 0; j < VECS; ++j) {
        V::store(y0 + n0 + j * L, V::add(a[j], b[j]));
        V::store(y1 + n0 + j * L, V::add(c[j], d[j]));
    }
}

// WIDE vectors of outputs per block (as many as the set's registers hold
// with their four accumulator sets), then single vectors.
template <class V, int WIDE>
inline void vecmat2(const float* x0, const float* x1, int K, const float* W, int N, float* y0, float* y1) noexcept {
    constexpr int L = V::width;
    int n0 = 0;
    for (; n0 + WIDE * L <= N; n0 += WIDE * L) vecmat2_block<V, WIDE>(x0, x1, K, W, N, y0, y1, n0);
    for (; n0 + L <= N; n0 += L) vecmat2_block<V, 1>(x0, x1, K, W, N, y0, y1, n0);
}

// ROWS rows by VECS vectors of Y in registers over all of K.
template <class V, int ROWS, int VECS>
inline void matmul_block(const float* W, int K, const float* X, int F, float* Y, int o0, int f0) noexcept {
    using vec = typename V::vec;
    constexpr int L = V::width;
    vec acc[ROWS][VECS];
    for (int i = 0; i < ROWS; ++i)
        for (int j = 0; j < VECS; ++j) acc[i][j] = V::zero();
    for (int k = 0; k < K; ++k) {
        vec xv[VECS];
        for (int j = 0; j < VECS; ++j) xv[j] = V::load(X + static_cast<long>(k) * F + f0 + j * L);
        for (int i = 0; i < ROWS; ++i) {
            const vec w = V::set1(W[static_cast<long>(o0 + i) * K + k]);
            for (int j = 0; j < VECS; ++j) acc[i][j] = V::fma(w, xv[j], acc[i][j]);
        }
    }
    for (int i = 0; i < ROWS; ++i)
        for (int j = 0; j < VECS; ++j) V::store(Y + static_cast<long>(o0 + i) * F + f0 + j * L, acc[i][j]);
}

// Walks Y in blocks: rows by four, vectors by two.
template <class V>
inline void matmul(const float* W, int O, int K, const float* X, int F, float* Y) noexcept {
    constexpr int L = V::width;
    int o0 = 0;
    for (; o0 + 4 <= O; o0 += 4) {
        int f0 = 0;
        for (; f0 + 2 * L <= F; f0 += 2 * L) matmul_block<V, 4, 2>(W, K, X, F, Y, o0, f0);
        if (f0 < F) matmul_block<V, 4, 1>(W, K, X, F, Y, o0, f0);
    }
    for (; o0 < O; ++o0) {
        int f0 = 0;
        for (; f0 + 2 * L <= F; f0 += 2 * L) matmul_block<V, 1, 2>(W, K, X, F, Y, o0, f0);
        if (f0 < F) matmul_block<V, 1, 1>(W, K, X, F, Y, o0, f0);
    }
}

// The builds per instruction set.

QVN_AVX2_BUILD void sigmoid_avx2(const float* x, float* y, int n) noexcept {
    activation<avx2_lanes, sigmoid_of<avx2_lanes>>(x, y, n);
}
QVN_AVX2_BUILD void tanh_avx2(const float* x, float* y, int n) noexcept {
    activation<avx2_lanes, tanh_of<avx2_lanes>>(x, y, n);
}
QVN_AVX2_BUILD void conv3x3_avx2(const float* w, const float* x0, const float* x1, const float* x2, int F,
                                 float* y) noexcept {
    conv3x3<avx2_lanes>(w, x0, x1, x2, F, y);
}
QVN_AVX2_BUILD void matvec_avx2(const float* W, int rows, int cols, const float* x, float* y) noexcept {
    matvec<avx2_lanes>(W, rows, cols, x, y);
}
QVN_AVX2_BUILD void matvec2_avx2(const float* W, int rows, int cols, const float* x0, const float* x1, float* y0,
                                 float* y1) noexcept {
    matvec2<avx2_lanes>(W, rows, cols, x0, x1, y0, y1);
}
QVN_AVX2_BUILD void vecmat_avx2(const float* x, int K, const float* W, int N, float* y) noexcept {
    vecmat<avx2_lanes>(x, K, W, N, y);
}
QVN_AVX2_BUILD void vecmat2_avx2(const float* x0, const float* x1, int K, const float* W, int N, float* y0,
                                 float* y1) noexcept {
    vecmat2<avx2_lanes, 2>(x0, x1, K, W, N, y0, y1);
}
QVN_AVX2_BUILD void matmul_avx2(const float* W, int O, int K, const float* X, int F, float* Y) noexcept {
    matmul<avx2_lanes>(W, O, K, X, F, Y);
}

QVN_AVX512_BUILD void sigmoid_avx512(const float* x, float* y, int n) noexcept {
    activation<avx512_lanes, sigmoid_of<avx512_lanes>>(x, y, n);
}
QVN_AVX512_BUILD void tanh_avx512(const float* x, float* y, int n) noexcept {
    activation<avx512_lanes, tanh_of<avx512_lanes>>(x, y, n);
}
QVN_AVX512_BUILD void conv3x3_avx512(const float* w, const float* x0, const float* x1, const float* x2, int F,
                                     float* y) noexcept {
    conv3x3<avx512_lanes>(w, x0, x1, x2, F, y);
}
QVN_AVX512_BUILD void matvec_avx512(const float* W, int rows, int cols, const float* x, float* y) noexcept {
    matvec<avx512_lanes>(W, rows, cols, x, y);
}
QVN_AVX512_BUILD void matvec2_avx512(const float* W, int rows, int cols, const float* x0, const float* x1,
                                     float* y0, float* y1) noexcept {
    matvec2<avx512_lanes>(W, rows, cols, x0, x1, y0, y1);
}
QVN_AVX512_BUILD void vecmat_avx512(const float* x, int K, const float* W, int N, float* y) noexcept {
    vecmat<avx512_lanes>(x, K, W, N, y);
}
QVN_AVX512_BUILD void vecmat2_avx512(const float* x0, const float* x1, int K, const float* W, int N, float* y0,
                                     float* y1) noexcept {
    vecmat2<avx512_lanes, 4>(x0, x1, K, W, N, y0, y1);
}
QVN_AVX512_BUILD void matmul_avx512(const float* W, int O, int K, const float* X, int F, float* Y) noexcept {
    matmul<avx512_lanes>(W, O, K, X, F, Y);
}

}  // namespace

void qvn_nn_matvec(const float* W, int rows, int cols, const float* x, float* y) noexcept {
    if (rows <= 0) return;
    const qvn_cpu_level use = qvn_cpu_level_in_use();
    if (use >= qvn_cpu_level::avx512) return matvec_avx512(W, rows, cols, x, y);
    if (use >= qvn_cpu_level::avx2) return matvec_avx2(W, rows, cols, x, y);
    matvec_plain(W, rows, cols, x, y);
}

void qvn_nn_matvec2(const float* W, int rows, int cols, const float* x0, const float* x1, float* y0,
                    float* y1) noexcept {
    if (rows <= 0) return;
    const qvn_cpu_level use = qvn_cpu_level_in_use();
    if (use >= qvn_cpu_level::avx512) return matvec2_avx512(W, rows, cols, x0, x1, y0, y1);
    if (use >= qvn_cpu_level::avx2) return matvec2_avx2(W, rows, cols, x0, x1, y0, y1);
    matvec2_plain(W, rows, cols, x0, x1, y0, y1);
}

void qvn_nn_vecmat2(const float* x0, const float* x1, int K, const float* W, int N, float* y0,
                    float* y1) noexcept {
    if (N <= 0) return;
    const qvn_cpu_level use = qvn_cpu_level_in_use();
    if (use >= qvn_cpu_level::avx512 && N % 16 == 0) return vecmat2_avx512(x0, x1, K, W, N, y0, y1);
    if (use >= qvn_cpu_level::avx2 && N % 8 == 0) return vecmat2_avx2(x0, x1, K, W, N, y0, y1);
    vecmat2_plain(x0, x1, K, W, N, y0, y1);
}

void qvn_nn_matmul(const float* W, int O, int K, const float* X, int F, float* Y) noexcept {
    if (O <= 0 || F <= 0) return;
    const qvn_cpu_level use = qvn_cpu_level_in_use();
    if (use >= qvn_cpu_level::avx512 && F % 16 == 0) return matmul_avx512(W, O, K, X, F, Y);
    if (use >= qvn_cpu_level::avx2 && F % 8 == 0) return matmul_avx2(W, O, K, X, F, Y);
    matmul_plain(W, O, K, X, F, Y);
}

void qvn_nn_vecmat(const float* x, int K, const float* W, int N, float* y) noexcept {
    if (N <= 0) return;
    const qvn_cpu_level use = qvn_cpu_level_in_use();
    if (use >= qvn_cpu_level::avx512 && N % 16 == 0) return vecmat_avx512(x, K, W, N, y);
    if (use >= qvn_cpu_level::avx2 && N % 8 == 0) return vecmat_avx2(x, K, W, N, y);
    vecmat_plain(x, K, W, N, y);
}

void qvn_nn_sigmoid(const float* x, float* y, int n) noexcept {
    if (n <= 0) return;
    const qvn_cpu_level use = qvn_cpu_level_in_use();
    if (use >= qvn_cpu_level::avx512) return sigmoid_avx512(x, y, n);
    if (use >= qvn_cpu_level::avx2) return sigmoid_avx2(x, y, n);
    sigmoid_plain(x, y, n);
}

void qvn_nn_tanh(const float* x, float* y, int n) noexcept {
    if (n <= 0) return;
    const qvn_cpu_level use = qvn_cpu_level_in_use();
    if (use >= qvn_cpu_level::avx512) return tanh_avx512(x, y, n);
    if (use >= qvn_cpu_level::avx2) return tanh_avx2(x, y, n);
    tanh_plain(x, y, n);
}

void qvn_nn_conv3x3(const float* w, const float* x0, const float* x1, const float* x2, int F, float* y) noexcept {
    if (F <= 0) return;
    const qvn_cpu_level use = qvn_cpu_level_in_use();
    if (use >= qvn_cpu_level::avx512) return conv3x3_avx512(w, x0, x1, x2, F, y);
    if (use >= qvn_cpu_level::avx2) return conv3x3_avx2(w, x0, x1, x2, F, y);
    conv3x3_plain(w, x0, x1, x2, F, y);
}

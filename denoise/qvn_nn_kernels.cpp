// The kernels keep their partial sums in registers: a matrix-vector product
// walks four rows at once with two accumulators per row (eight independent
// FMA chains, enough to cover the FMA latency), the matrix products keep a
// block of rows x vectors of outputs in registers over the whole inner
// dimension, so every weight is loaded once per call. The vector builds are
// written once as macros and instantiated for AVX2 (8 lanes) and AVX-512
// (16 lanes); shapes whose vector dimension is not a multiple of the lane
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

// exp(v) for v in [-87, 87] (the callers clamp, so 2^k stays a normal
// number): k = round(v / ln 2), r = v - k ln 2 in [-ln2/2, ln2/2] (ln 2 in
// two parts, the first exact in float, so r carries no error of its own),
// exp(r) by its Taylor series to degree 7 (truncation below 6e-9 relative)
// in Horner form, times 2^k built in the exponent bits. A NaN stays NaN.
#define QVN_EXP_BODY(VEC, IVEC, SET1, FMA, MUL, ADD, TO_INT, TO_FLOAT, ADD_INT, SHIFT_LEFT, AS_FLOAT, SET1_INT) \
    const VEC k = TO_FLOAT(TO_INT(MUL(v, SET1(1.44269504088896341f))));                               \
    VEC r = FMA(k, SET1(-0.693145751953125f), v);                                                      \
    r = FMA(k, SET1(-1.42860682030941723e-6f), r);                                                     \
    VEC p = SET1(1.0f / 5040.0f);                                                                      \
    p = FMA(p, r, SET1(1.0f / 720.0f));                                                                \
    p = FMA(p, r, SET1(1.0f / 120.0f));                                                                \
    p = FMA(p, r, SET1(1.0f / 24.0f));                                                                 \
    p = FMA(p, r, SET1(1.0f / 6.0f));                                                                  \
    p = FMA(p, r, SET1(0.5f));                                                                         \
    p = FMA(p, r, SET1(1.0f));                                                                         \
    p = FMA(p, r, SET1(1.0f));                                                                         \
    const IVEC bits = SHIFT_LEFT(ADD_INT(TO_INT(k), SET1_INT(127)), 23);                               \
    return MUL(p, AS_FLOAT(bits));

__attribute__((target("avx2,fma"))) inline __m256 exp_avx2(__m256 v) noexcept {
    QVN_EXP_BODY(__m256, __m256i, _mm256_set1_ps, _mm256_fmadd_ps, _mm256_mul_ps, _mm256_add_ps, _mm256_cvtps_epi32,
                 _mm256_cvtepi32_ps, _mm256_add_epi32, _mm256_slli_epi32, _mm256_castsi256_ps, _mm256_set1_epi32)
}

__attribute__((target("avx512f"))) inline __m512 exp_avx512(__m512 v) noexcept {
    QVN_EXP_BODY(__m512, __m512i, _mm512_set1_ps, _mm512_fmadd_ps, _mm512_mul_ps, _mm512_add_ps, _mm512_cvtps_epi32,
                 _mm512_cvtepi32_ps, _mm512_add_epi32, _mm512_slli_epi32, _mm512_castsi512_ps, _mm512_set1_epi32)
}

// One vector of sigmoid or tanh. The clamps are max(limit, v) then
// min(limit, v): with v second, a NaN passes both. sigmoid = 1 / (1 +
// exp(-x)) with -x clamped to [-87, 87] (beyond, the result is 0 or 1 to
// float precision anyway); tanh |x| = (1 - e) / (1 + e) with e = exp(-2|x|),
// |x| clamped to 9 (tanh 9 rounds to 1), and the sign of x put back, so the
// result is odd in x.
#define QVN_SIGMOID_VEC(SET1, MIN, MAX, ADD, SUB, DIV, EXP) \
    DIV(SET1(1.0f), ADD(EXP(MIN(SET1(87.0f), MAX(SET1(-87.0f), SUB(SET1(0.0f), xv)))), SET1(1.0f)))

#define QVN_TANH_VEC(VEC, SET1, MIN, ADD, SUB, MUL, DIV, EXP, SIGN_OF, ABS_OF, WITH_SIGN) \
    const VEC a = MIN(SET1(9.0f), ABS_OF(xv));                                           \
    const VEC e = EXP(MUL(a, SET1(-2.0f)));                                              \
    const VEC yv = WITH_SIGN(DIV(SUB(SET1(1.0f), e), ADD(SET1(1.0f), e)), SIGN_OF(xv));

// Whole vectors in place; the last n % L values through a zero-padded
// scratch vector, so every value takes the same arithmetic.
#define QVN_ACTIVATION_LOOP(VEC, L, LOAD, STORE, ONE_VECTOR)           \
    int i = 0;                                                         \
    for (; i + L <= n; i += L) {                                       \
        const VEC xv = LOAD(x + i);                                    \
        ONE_VECTOR                                                     \
        STORE(y + i, yv);                                              \
    }                                                                  \
    if (i < n) {                                                       \
        float block[L] = {};                                           \
        for (int j = 0; i + j < n; ++j) block[j] = x[i + j];           \
        const VEC xv = LOAD(block);                                    \
        ONE_VECTOR                                                     \
        STORE(block, yv);                                              \
        for (int j = 0; i + j < n; ++j) y[i + j] = block[j];           \
    }

__attribute__((target("avx2,fma"))) inline __m256 sign_of256(__m256 v) noexcept {
    return _mm256_and_ps(_mm256_set1_ps(-0.0f), v);
}
__attribute__((target("avx2,fma"))) inline __m256 abs_of256(__m256 v) noexcept {
    return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v);
}
__attribute__((target("avx512f"))) inline __m512 sign_of512(__m512 v) noexcept {
    return _mm512_castsi512_ps(_mm512_and_si512(_mm512_set1_epi32(static_cast<int>(0x80000000u)),
                                                 _mm512_castps_si512(v)));
}
__attribute__((target("avx512f"))) inline __m512 abs_of512(__m512 v) noexcept {
    return _mm512_castsi512_ps(_mm512_and_si512(_mm512_set1_epi32(0x7fffffff), _mm512_castps_si512(v)));
}
__attribute__((target("avx512f"))) inline __m512 or512(__m512 a, __m512 b) noexcept {
    return _mm512_castsi512_ps(_mm512_or_si512(_mm512_castps_si512(a), _mm512_castps_si512(b)));
}

__attribute__((target("avx2,fma"))) void sigmoid_avx2(const float* x, float* y, int n) noexcept {
    QVN_ACTIVATION_LOOP(__m256, 8, _mm256_loadu_ps, _mm256_storeu_ps,
                        const __m256 yv = QVN_SIGMOID_VEC(_mm256_set1_ps, _mm256_min_ps, _mm256_max_ps,
                                                          _mm256_add_ps, _mm256_sub_ps, _mm256_div_ps, exp_avx2);)
}

__attribute__((target("avx2,fma"))) void tanh_avx2(const float* x, float* y, int n) noexcept {
    QVN_ACTIVATION_LOOP(__m256, 8, _mm256_loadu_ps, _mm256_storeu_ps,
                        QVN_TANH_VEC(__m256, _mm256_set1_ps, _mm256_min_ps, _mm256_add_ps, _mm256_sub_ps,
                                     _mm256_mul_ps, _mm256_div_ps, exp_avx2, sign_of256, abs_of256, _mm256_or_ps))
}

__attribute__((target("avx512f"))) void sigmoid_avx512(const float* x, float* y, int n) noexcept {
    QVN_ACTIVATION_LOOP(__m512, 16, _mm512_loadu_ps, _mm512_storeu_ps,
                        const __m512 yv = QVN_SIGMOID_VEC(_mm512_set1_ps, _mm512_min_ps, _mm512_max_ps,
                                                          _mm512_add_ps, _mm512_sub_ps, _mm512_div_ps, exp_avx512);)
}

__attribute__((target("avx512f"))) void tanh_avx512(const float* x, float* y, int n) noexcept {
    QVN_ACTIVATION_LOOP(__m512, 16, _mm512_loadu_ps, _mm512_storeu_ps,
                        QVN_TANH_VEC(__m512, _mm512_set1_ps, _mm512_min_ps, _mm512_add_ps, _mm512_sub_ps,
                                     _mm512_mul_ps, _mm512_div_ps, exp_avx512, sign_of512, abs_of512, or512))
}

// Nine taps in registers, one vector of outputs per step; the remainder
// plainly.
#define QVN_CONV3X3(VEC, L, LOAD, STORE, FMA, MUL, SET1)                                   \
    const VEC w0 = SET1(w[0]), w1 = SET1(w[1]), w2 = SET1(w[2]), w3 = SET1(w[3]);      \
    const VEC w4 = SET1(w[4]), w5 = SET1(w[5]), w6 = SET1(w[6]), w7 = SET1(w[7]);      \
    const VEC w8 = SET1(w[8]);                                                         \
    int l = 0;                                                                         \
    for (; l + L <= F; l += L) {                                                       \
        VEC a = MUL(w0, LOAD(x0 + l));                                                 \
        VEC b = MUL(w3, LOAD(x1 + l));                                                 \
        VEC c = MUL(w6, LOAD(x2 + l));                                                 \
        a = FMA(w1, LOAD(x0 + l + 1), a);                                              \
        b = FMA(w4, LOAD(x1 + l + 1), b);                                              \
        c = FMA(w7, LOAD(x2 + l + 1), c);                                              \
        a = FMA(w2, LOAD(x0 + l + 2), a);                                              \
        b = FMA(w5, LOAD(x1 + l + 2), b);                                              \
        c = FMA(w8, LOAD(x2 + l + 2), c);                                              \
        STORE(y + l, a + b + c);                                                       \
    }                                                                                  \
    if (l < F) conv3x3_plain(w, x0 + l, x1 + l, x2 + l, F - l, y + l);

#define QVN_MATVEC(VEC, L, LOAD, FMA, ZERO, HSUM)                                              \
    const int cv = cols / L * L;                                                               \
    int r = 0;                                                                                 \
    for (; r + 4 <= rows; r += 4) {                                                            \
        const float* w0 = W + static_cast<long>(r) * cols;                                     \
        const float* w1 = w0 + cols;                                                           \
        const float* w2 = w1 + cols;                                                           \
        const float* w3 = w2 + cols;                                                           \
        VEC a0 = ZERO(), a1 = ZERO(), a2 = ZERO(), a3 = ZERO();                                \
        VEC b0 = ZERO(), b1 = ZERO(), b2 = ZERO(), b3 = ZERO();                                \
        int c = 0;                                                                             \
        for (; c + 2 * L <= cv; c += 2 * L) {                                                  \
            const VEC x0 = LOAD(x + c), x1 = LOAD(x + c + L);                                  \
            a0 = FMA(LOAD(w0 + c), x0, a0);                                                    \
            b0 = FMA(LOAD(w0 + c + L), x1, b0);                                                \
            a1 = FMA(LOAD(w1 + c), x0, a1);                                                    \
            b1 = FMA(LOAD(w1 + c + L), x1, b1);                                                \
            a2 = FMA(LOAD(w2 + c), x0, a2);                                                    \
            b2 = FMA(LOAD(w2 + c + L), x1, b2);                                                \
            a3 = FMA(LOAD(w3 + c), x0, a3);                                                    \
            b3 = FMA(LOAD(w3 + c + L), x1, b3);                                                \
        }                                                                                      \
        for (; c < cv; c += L) {                                                               \
            const VEC x0 = LOAD(x + c);                                                        \
            a0 = FMA(LOAD(w0 + c), x0, a0);                                                    \
            a1 = FMA(LOAD(w1 + c), x0, a1);                                                    \
            a2 = FMA(LOAD(w2 + c), x0, a2);                                                    \
            a3 = FMA(LOAD(w3 + c), x0, a3);                                                    \
        }                                                                                      \
        float s0 = HSUM(a0 + b0), s1 = HSUM(a1 + b1), s2 = HSUM(a2 + b2), s3 = HSUM(a3 + b3);  \
        for (; c < cols; ++c) {                                                                \
            s0 = __builtin_fmaf(w0[c], x[c], s0);                                                                \
            s1 = __builtin_fmaf(w1[c], x[c], s1);                                                                \
            s2 = __builtin_fmaf(w2[c], x[c], s2);                                                                \
            s3 = __builtin_fmaf(w3[c], x[c], s3);                                                                \
        }                                                                                      \
        y[r] = s0;                                                                             \
        y[r + 1] = s1;                                                                         \
        y[r + 2] = s2;                                                                         \
        y[r + 3] = s3;                                                                         \
    }                                                                                          \
    for (; r < rows; ++r) {                                                                    \
        const float* w0 = W + static_cast<long>(r) * cols;                                     \
        VEC a0 = ZERO();                                                                       \
        int c = 0;                                                                             \
        for (; c < cv; c += L) a0 = FMA(LOAD(w0 + c), LOAD(x + c), a0);                        \
        float s0 = HSUM(a0);                                                                   \
        for (; c < cols; ++c) s0 = __builtin_fmaf(w0[c], x[c], s0);                                              \
        y[r] = s0;                                                                             \
    }

// (The columns after the last whole vector are fused multiply-adds written
// out, so that no build's contraction choices make the two-vector form
// differ from the one-vector form.)
// Two vectors at once, two rows per step (eight accumulators), each row
// summed exactly as QVN_MATVEC sums it: rows of the four-row blocks with
// even and odd vector chunks apart, the rows after them with one chain.
#define QVN_MATVEC2(VEC, L, LOAD, FMA, ZERO, HSUM)                                                   \
    const int cv = cols / L * L;                                                                     \
    const int blocked = rows / 4 * 4;                                                                \
    int r = 0;                                                                                       \
    for (; r < blocked; r += 2) {                                                                    \
        const float* w0 = W + static_cast<long>(r) * cols;                                           \
        const float* w1 = w0 + cols;                                                                 \
        VEC a00 = ZERO(), a01 = ZERO(), a10 = ZERO(), a11 = ZERO();                                  \
        VEC b00 = ZERO(), b01 = ZERO(), b10 = ZERO(), b11 = ZERO();                                  \
        int c = 0;                                                                                   \
        for (; c + 2 * L <= cv; c += 2 * L) {                                                        \
            const VEC p0 = LOAD(x0 + c), p1 = LOAD(x0 + c + L);                                      \
            const VEC q0 = LOAD(x1 + c), q1 = LOAD(x1 + c + L);                                      \
            VEC w = LOAD(w0 + c);                                                                    \
            a00 = FMA(w, p0, a00);                                                                   \
            a01 = FMA(w, q0, a01);                                                                   \
            w = LOAD(w0 + c + L);                                                                    \
            b00 = FMA(w, p1, b00);                                                                   \
            b01 = FMA(w, q1, b01);                                                                   \
            w = LOAD(w1 + c);                                                                        \
            a10 = FMA(w, p0, a10);                                                                   \
            a11 = FMA(w, q0, a11);                                                                   \
            w = LOAD(w1 + c + L);                                                                    \
            b10 = FMA(w, p1, b10);                                                                   \
            b11 = FMA(w, q1, b11);                                                                   \
        }                                                                                            \
        for (; c < cv; c += L) {                                                                     \
            const VEC p0 = LOAD(x0 + c), q0 = LOAD(x1 + c);                                          \
            VEC w = LOAD(w0 + c);                                                                    \
            a00 = FMA(w, p0, a00);                                                                   \
            a01 = FMA(w, q0, a01);                                                                   \
            w = LOAD(w1 + c);                                                                        \
            a10 = FMA(w, p0, a10);                                                                   \
            a11 = FMA(w, q0, a11);                                                                   \
        }                                                                                            \
        float s00 = HSUM(a00 + b00), s01 = HSUM(a01 + b01), s10 = HSUM(a10 + b10), s11 = HSUM(a11 + b11); \
        for (; c < cols; ++c) {                                                                      \
            s00 = __builtin_fmaf(w0[c], x0[c], s00);                                                                    \
            s01 = __builtin_fmaf(w0[c], x1[c], s01);                                                                    \
            s10 = __builtin_fmaf(w1[c], x0[c], s10);                                                                    \
            s11 = __builtin_fmaf(w1[c], x1[c], s11);                                                                    \
        }                                                                                            \
        y0[r] = s00;                                                                                 \
        y1[r] = s01;                                                                                 \
        y0[r + 1] = s10;                                                                             \
        y1[r + 1] = s11;                                                                             \
    }                                                                                                \
    for (; r < rows; ++r) {                                                                          \
        const float* w0 = W + static_cast<long>(r) * cols;                                           \
        VEC a0 = ZERO(), a1 = ZERO();                                                                \
        int c = 0;                                                                                   \
        for (; c < cv; c += L) {                                                                     \
            const VEC w = LOAD(w0 + c);                                                              \
            a0 = FMA(w, LOAD(x0 + c), a0);                                                           \
            a1 = FMA(w, LOAD(x1 + c), a1);                                                           \
        }                                                                                            \
        float s0 = HSUM(a0), s1 = HSUM(a1);                                                          \
        for (; c < cols; ++c) {                                                                      \
            s0 = __builtin_fmaf(w0[c], x0[c], s0);                                                                     \
            s1 = __builtin_fmaf(w0[c], x1[c], s1);                                                                     \
        }                                                                                            \
        y0[r] = s0;                                                                                  \
        y1[r] = s1;                                                                                  \
    }

// Two vectors: accumulators a, b (even and odd k) for x0 and c, d for x1,
// V vectors of outputs each, summed as QVN_VECMAT_BLOCK sums them.
#define QVN_VECMAT2_BLOCK(VEC, L, LOAD, STORE, FMA, ZERO, SET1)                     \
    VEC a[V], b[V], c[V], d[V];                                                     \
    for (int j = 0; j < V; ++j) a[j] = b[j] = c[j] = d[j] = ZERO();                 \
    int k = 0;                                                                      \
    for (; k + 2 <= K; k += 2) {                                                    \
        const VEC p0 = SET1(x0[k]), p1 = SET1(x0[k + 1]);                           \
        const VEC q0 = SET1(x1[k]), q1 = SET1(x1[k + 1]);                           \
        const float* w0 = W + static_cast<long>(k) * N + n0;                        \
        const float* w1 = w0 + N;                                                   \
        for (int j = 0; j < V; ++j) {                                               \
            const VEC u = LOAD(w0 + j * L), v = LOAD(w1 + j * L);                   \
            a[j] = FMA(p0, u, a[j]);                                                \
            c[j] = FMA(q0, u, c[j]);                                                \
            b[j] = FMA(p1, v, b[j]);                                                \
            d[j] = FMA(q1, v, d[j]);                                                \
        }                                                                           \
    }                                                                               \
    if (k < K) {                                                                    \
        const VEC p0 = SET1(x0[k]), q0 = SET1(x1[k]);                               \
        const float* w0 = W + static_cast<long>(k) * N + n0;                        \
        for (int j = 0; j < V; ++j) {                                               \
            const VEC u = LOAD(w0 + j * L);                                         \
            a[j] = FMA(p0, u, a[j]);                                                \
            c[j] = FMA(q0, u, c[j]);                                                \
        }                                                                           \
    }                                                                               \
    for (int j = 0; j < V; ++j) {                                                   \
        STORE(y0 + n0 + j * L, a[j] + b[j]);                                        \
        STORE(y1 + n0 + j * L, c[j] + d[j]);                                        \
    }

#define QVN_VECMAT2(BLOCK, L, WIDE)                                                  \
    int n0 = 0;                                                                      \
    for (; n0 + WIDE * L <= N; n0 += WIDE * L) BLOCK<WIDE>(x0, x1, K, W, N, y0, y1, n0); \
    for (; n0 + L <= N; n0 += L) BLOCK<1>(x0, x1, K, W, N, y0, y1, n0);

// R rows by V vectors of Y in registers over all of K.
#define QVN_MATMUL_BLOCK(VEC, L, LOAD, STORE, FMA, ZERO, SET1)                  \
    VEC acc[R][V];                                                              \
    for (int i = 0; i < R; ++i)                                                 \
        for (int j = 0; j < V; ++j) acc[i][j] = ZERO();                         \
    for (int k = 0; k < K; ++k) {                                               \
        VEC xv[V];                                                              \
        for (int j = 0; j < V; ++j) xv[j] = LOAD(X + static_cast<long>(k) * F + f0 + j * L); \
        for (int i = 0; i < R; ++i) {                                           \
            const VEC w = SET1(W[static_cast<long>(o0 + i) * K + k]);           \
            for (int j = 0; j < V; ++j) acc[i][j] = FMA(w, xv[j], acc[i][j]);   \
        }                                                                       \
    }                                                                           \
    for (int i = 0; i < R; ++i)                                                 \
        for (int j = 0; j < V; ++j) STORE(Y + static_cast<long>(o0 + i) * F + f0 + j * L, acc[i][j]);

// Two accumulator sets (even and odd k) of V vectors of y.
#define QVN_VECMAT_BLOCK(VEC, L, LOAD, STORE, FMA, ZERO, SET1)                      \
    VEC a[V], b[V];                                                                 \
    for (int j = 0; j < V; ++j) a[j] = b[j] = ZERO();                               \
    int k = 0;                                                                      \
    for (; k + 2 <= K; k += 2) {                                                    \
        const VEC x0 = SET1(x[k]), x1 = SET1(x[k + 1]);                             \
        const float* w0 = W + static_cast<long>(k) * N + n0;                        \
        const float* w1 = w0 + N;                                                   \
        for (int j = 0; j < V; ++j) {                                               \
            a[j] = FMA(x0, LOAD(w0 + j * L), a[j]);                                 \
            b[j] = FMA(x1, LOAD(w1 + j * L), b[j]);                                 \
        }                                                                           \
    }                                                                               \
    if (k < K) {                                                                    \
        const VEC x0 = SET1(x[k]);                                                  \
        const float* w0 = W + static_cast<long>(k) * N + n0;                        \
        for (int j = 0; j < V; ++j) a[j] = FMA(x0, LOAD(w0 + j * L), a[j]);         \
    }                                                                               \
    for (int j = 0; j < V; ++j) STORE(y + n0 + j * L, a[j] + b[j]);

// Walks Y in blocks: rows by four, vectors by two.
#define QVN_MATMUL(BLOCK, L)                                      \
    int o0 = 0;                                                   \
    for (; o0 + 4 <= O; o0 += 4) {                                \
        int f0 = 0;                                               \
        for (; f0 + 2 * L <= F; f0 += 2 * L) BLOCK<4, 2>(W, K, X, F, Y, o0, f0); \
        if (f0 < F) BLOCK<4, 1>(W, K, X, F, Y, o0, f0);           \
    }                                                             \
    for (; o0 < O; ++o0) {                                        \
        int f0 = 0;                                               \
        for (; f0 + 2 * L <= F; f0 += 2 * L) BLOCK<1, 2>(W, K, X, F, Y, o0, f0); \
        if (f0 < F) BLOCK<1, 1>(W, K, X, F, Y, o0, f0);           \
    }

#define QVN_VECMAT(BLOCK, L)                                                     \
    int n0 = 0;                                                                  \
    for (; n0 + 4 * L <= N; n0 += 4 * L) BLOCK<4>(x, K, W, N, y, n0);            \
    for (; n0 + L <= N; n0 += L) BLOCK<1>(x, K, W, N, y, n0);

// AVX2 + FMA

__attribute__((target("avx2,fma"))) inline float hsum256(__m256 v) noexcept {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

__attribute__((target("avx2,fma"))) void matvec_avx2(const float* W, int rows, int cols, const float* x,
                                                      float* y) noexcept {
    QVN_MATVEC(__m256, 8, _mm256_loadu_ps, _mm256_fmadd_ps, _mm256_setzero_ps, hsum256)
}

__attribute__((target("avx2,fma"))) void matvec2_avx2(const float* W, int rows, int cols, const float* x0,
                                                       const float* x1, float* y0, float* y1) noexcept {
    QVN_MATVEC2(__m256, 8, _mm256_loadu_ps, _mm256_fmadd_ps, _mm256_setzero_ps, hsum256)
}

template <int V>
__attribute__((target("avx2,fma"))) void vecmat2_block_avx2(const float* x0, const float* x1, int K, const float* W,
                                                             int N, float* y0, float* y1, int n0) noexcept {
    QVN_VECMAT2_BLOCK(__m256, 8, _mm256_loadu_ps, _mm256_storeu_ps, _mm256_fmadd_ps, _mm256_setzero_ps,
                      _mm256_set1_ps)
}

__attribute__((target("avx2,fma"))) void vecmat2_avx2(const float* x0, const float* x1, int K, const float* W,
                                                       int N, float* y0, float* y1) noexcept {
    QVN_VECMAT2(vecmat2_block_avx2, 8, 2)
}

template <int R, int V>
__attribute__((target("avx2,fma"))) void matmul_block_avx2(const float* W, int K, const float* X, int F, float* Y,
                                                             int o0, int f0) noexcept {
    QVN_MATMUL_BLOCK(__m256, 8, _mm256_loadu_ps, _mm256_storeu_ps, _mm256_fmadd_ps, _mm256_setzero_ps,
                     _mm256_set1_ps)
}

__attribute__((target("avx2,fma"))) void matmul_avx2(const float* W, int O, int K, const float* X, int F,
                                                      float* Y) noexcept {
    QVN_MATMUL(matmul_block_avx2, 8)
}

template <int V>
__attribute__((target("avx2,fma"))) void vecmat_block_avx2(const float* x, int K, const float* W, int N, float* y,
                                                            int n0) noexcept {
    QVN_VECMAT_BLOCK(__m256, 8, _mm256_loadu_ps, _mm256_storeu_ps, _mm256_fmadd_ps, _mm256_setzero_ps,
                     _mm256_set1_ps)
}

__attribute__((target("avx2,fma"))) void vecmat_avx2(const float* x, int K, const float* W, int N,
                                                      float* y) noexcept {
    QVN_VECMAT(vecmat_block_avx2, 8)
}

__attribute__((target("avx2,fma"))) void conv3x3_avx2(const float* w, const float* x0, const float* x1,
                                                       const float* x2, int F, float* y) noexcept {
    QVN_CONV3X3(__m256, 8, _mm256_loadu_ps, _mm256_storeu_ps, _mm256_fmadd_ps, _mm256_mul_ps, _mm256_set1_ps)
}

// AVX-512

__attribute__((target("avx512f"))) void conv3x3_avx512(const float* w, const float* x0, const float* x1,
                                                        const float* x2, int F, float* y) noexcept {
    QVN_CONV3X3(__m512, 16, _mm512_loadu_ps, _mm512_storeu_ps, _mm512_fmadd_ps, _mm512_mul_ps, _mm512_set1_ps)
}

__attribute__((target("avx512f"))) inline float hsum512(__m512 v) noexcept { return _mm512_reduce_add_ps(v); }

__attribute__((target("avx512f"))) void matvec_avx512(const float* W, int rows, int cols, const float* x,
                                                       float* y) noexcept {
    QVN_MATVEC(__m512, 16, _mm512_loadu_ps, _mm512_fmadd_ps, _mm512_setzero_ps, hsum512)
}

__attribute__((target("avx512f"))) void matvec2_avx512(const float* W, int rows, int cols, const float* x0,
                                                        const float* x1, float* y0, float* y1) noexcept {
    QVN_MATVEC2(__m512, 16, _mm512_loadu_ps, _mm512_fmadd_ps, _mm512_setzero_ps, hsum512)
}

template <int V>
__attribute__((target("avx512f"))) void vecmat2_block_avx512(const float* x0, const float* x1, int K, const float* W,
                                                              int N, float* y0, float* y1, int n0) noexcept {
    QVN_VECMAT2_BLOCK(__m512, 16, _mm512_loadu_ps, _mm512_storeu_ps, _mm512_fmadd_ps, _mm512_setzero_ps,
                      _mm512_set1_ps)
}

__attribute__((target("avx512f"))) void vecmat2_avx512(const float* x0, const float* x1, int K, const float* W,
                                                        int N, float* y0, float* y1) noexcept {
    QVN_VECMAT2(vecmat2_block_avx512, 16, 4)
}

template <int R, int V>
__attribute__((target("avx512f"))) void matmul_block_avx512(const float* W, int K, const float* X, int F, float* Y,
                                                              int o0, int f0) noexcept {
    QVN_MATMUL_BLOCK(__m512, 16, _mm512_loadu_ps, _mm512_storeu_ps, _mm512_fmadd_ps, _mm512_setzero_ps,
                     _mm512_set1_ps)
}

__attribute__((target("avx512f"))) void matmul_avx512(const float* W, int O, int K, const float* X, int F,
                                                       float* Y) noexcept {
    QVN_MATMUL(matmul_block_avx512, 16)
}

template <int V>
__attribute__((target("avx512f"))) void vecmat_block_avx512(const float* x, int K, const float* W, int N, float* y,
                                                             int n0) noexcept {
    QVN_VECMAT_BLOCK(__m512, 16, _mm512_loadu_ps, _mm512_storeu_ps, _mm512_fmadd_ps, _mm512_setzero_ps,
                     _mm512_set1_ps)
}

__attribute__((target("avx512f"))) void vecmat_avx512(const float* x, int K, const float* W, int N,
                                                       float* y) noexcept {
    QVN_VECMAT(vecmat_block_avx512, 16)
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

// Lane types of the vector kernels: one per instruction set, each the set's
// float register with the few operations the kernels use, so that a kernel
// is written once as a template over its lane type (the *_simd.h headers of
// the kernel families) and each level's source file
// (engine/qvn_kernels_<set>.cpp, compiled with that set's flags)
// instantiates it.
//
// Include only from a source file compiled for the set: each type exists
// when the compiler's flags enable its set. Everything here, and in every
// header of vector kernels, sits in an anonymous namespace: each source file
// gets its own copies, compiled with its own flags, so the linker can never
// merge the AVX-512 copy of an inline function or template into the AVX2
// build or the plain one.
//
// The operations are the plain intrinsics: every one rounds exactly as the
// instruction does, and fma(a, b, c) = a b + c rounded once.
#ifndef QVN_SIMD_H
#define QVN_SIMD_H

// GCC 12's AVX-512 headers fill "undefined" lanes from a self-initialised
// variable, which -Wmaybe-uninitialized reports wherever they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#define QVN_LANE_OP static inline __attribute__((always_inline))

namespace {

// The value as computed, hidden from the optimiser: a product passed through
// here is rounded on its own and never fused with the sum it feeds, whatever
// the source file's flags allow (the exact-sum kernels rely on it).
template <class T>
inline __attribute__((always_inline)) T qvn_rounded(T v) noexcept {
    asm("" : "+x"(v));
    return v;
}

#if defined(__AVX2__)
// Eight floats (AVX2; fma where the flags add FMA).
struct qvn_f32x8 {
    using vec = __m256;
    static constexpr int lanes = 8;
    static constexpr int registers = 16;

    QVN_LANE_OP vec load(const float* p) noexcept { return _mm256_loadu_ps(p); }
    QVN_LANE_OP void store(float* p, vec v) noexcept { _mm256_storeu_ps(p, v); }
    QVN_LANE_OP vec set1(float x) noexcept { return _mm256_set1_ps(x); }
    QVN_LANE_OP vec zero() noexcept { return _mm256_setzero_ps(); }
    QVN_LANE_OP vec add(vec a, vec b) noexcept { return _mm256_add_ps(a, b); }
    QVN_LANE_OP vec sub(vec a, vec b) noexcept { return _mm256_sub_ps(a, b); }
    QVN_LANE_OP vec mul(vec a, vec b) noexcept { return _mm256_mul_ps(a, b); }
    QVN_LANE_OP vec div(vec a, vec b) noexcept { return _mm256_div_ps(a, b); }
    QVN_LANE_OP vec min(vec a, vec b) noexcept { return _mm256_min_ps(a, b); }
    QVN_LANE_OP vec max(vec a, vec b) noexcept { return _mm256_max_ps(a, b); }
#if defined(__FMA__)
    // a b + c
    QVN_LANE_OP vec fma(vec a, vec b, vec c) noexcept { return _mm256_fmadd_ps(a, b, c); }
#endif
    // The sign bit alone, everything but the sign bit, and a | b (bitwise).
    QVN_LANE_OP vec sign_of(vec v) noexcept { return _mm256_and_ps(_mm256_set1_ps(-0.0f), v); }
    QVN_LANE_OP vec abs_of(vec v) noexcept { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v); }
    QVN_LANE_OP vec bit_or(vec a, vec b) noexcept { return _mm256_or_ps(a, b); }
    // Nearest integer (the current rounding mode, round to even), as float.
    QVN_LANE_OP vec round(vec v) noexcept { return _mm256_cvtepi32_ps(_mm256_cvtps_epi32(v)); }
    // 2^k for integer-valued k in [-126, 127], built in the exponent bits.
    QVN_LANE_OP vec pow2(vec k) noexcept {
        return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(k), _mm256_set1_epi32(127)), 23));
    }
    // Each pair of lanes swapped: (v1, v0, v3, v2, ...).
    QVN_LANE_OP vec swap_pairs(vec v) noexcept { return _mm256_permute_ps(v, 0xB1); }
    // The sum of the lanes: halves added, then pairs, then the last two.
    QVN_LANE_OP float hsum(vec v) noexcept {
        __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        s = _mm_add_ps(s, _mm_movehl_ps(s, s));
        s = _mm_add_ss(s, _mm_movehdup_ps(s));
        return _mm_cvtss_f32(s);
    }
};

// Four doubles (AVX2).
struct qvn_f64x4 {
    using vec = __m256d;
    static constexpr int lanes = 4;

    QVN_LANE_OP vec loadu(const double* p) noexcept { return _mm256_loadu_pd(p); }
    QVN_LANE_OP void store_aligned(double* p, vec v) noexcept { _mm256_store_pd(p, v); }
    QVN_LANE_OP vec broadcast(const double* p) noexcept { return _mm256_broadcast_sd(p); }
    QVN_LANE_OP vec zero() noexcept { return _mm256_setzero_pd(); }
    QVN_LANE_OP vec add(vec a, vec b) noexcept { return _mm256_add_pd(a, b); }
    QVN_LANE_OP vec mul(vec a, vec b) noexcept { return _mm256_mul_pd(a, b); }
};
#endif

#if defined(__AVX512F__)
// Sixteen floats (AVX-512 Foundation). Shuffles use their masked forms with
// every lane selected: the unmasked forms in GCC 12's headers start from an
// "undefined" register that -Wmaybe-uninitialized reports.
struct qvn_f32x16 {
    using vec = __m512;
    static constexpr int lanes = 16;
    static constexpr int registers = 32;
    static constexpr __mmask16 all_lanes = 0xFFFF;

    QVN_LANE_OP vec load(const float* p) noexcept { return _mm512_loadu_ps(p); }
    QVN_LANE_OP void store(float* p, vec v) noexcept { _mm512_storeu_ps(p, v); }
    QVN_LANE_OP vec set1(float x) noexcept { return _mm512_set1_ps(x); }
    QVN_LANE_OP vec zero() noexcept { return _mm512_setzero_ps(); }
    QVN_LANE_OP vec add(vec a, vec b) noexcept { return _mm512_add_ps(a, b); }
    QVN_LANE_OP vec sub(vec a, vec b) noexcept { return _mm512_sub_ps(a, b); }
    QVN_LANE_OP vec mul(vec a, vec b) noexcept { return _mm512_mul_ps(a, b); }
    QVN_LANE_OP vec div(vec a, vec b) noexcept { return _mm512_div_ps(a, b); }
    QVN_LANE_OP vec min(vec a, vec b) noexcept { return _mm512_min_ps(a, b); }
    QVN_LANE_OP vec max(vec a, vec b) noexcept { return _mm512_max_ps(a, b); }
    QVN_LANE_OP vec fma(vec a, vec b, vec c) noexcept { return _mm512_fmadd_ps(a, b, c); }
    // Bitwise forms through the integer instructions (the float ones are
    // AVX-512 DQ).
    QVN_LANE_OP vec sign_of(vec v) noexcept {
        return _mm512_castsi512_ps(
            _mm512_and_si512(_mm512_set1_epi32(static_cast<int>(0x80000000u)), _mm512_castps_si512(v)));
    }
    QVN_LANE_OP vec abs_of(vec v) noexcept {
        return _mm512_castsi512_ps(_mm512_and_si512(_mm512_set1_epi32(0x7fffffff), _mm512_castps_si512(v)));
    }
    QVN_LANE_OP vec bit_or(vec a, vec b) noexcept {
        return _mm512_castsi512_ps(_mm512_or_si512(_mm512_castps_si512(a), _mm512_castps_si512(b)));
    }
    QVN_LANE_OP vec round(vec v) noexcept { return _mm512_cvtepi32_ps(_mm512_cvtps_epi32(v)); }
    QVN_LANE_OP vec pow2(vec k) noexcept {
        return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(k), _mm512_set1_epi32(127)), 23));
    }
    QVN_LANE_OP vec swap_pairs(vec v) noexcept { return _mm512_mask_shuffle_ps(v, all_lanes, v, v, 0xB1); }
    QVN_LANE_OP float hsum(vec v) noexcept { return _mm512_reduce_add_ps(v); }
};
#endif

}  // namespace

#undef QVN_LANE_OP

#endif  // QVN_SIMD_H

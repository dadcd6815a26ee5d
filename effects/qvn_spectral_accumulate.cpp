#include "effects/qvn_spectral_accumulate.h"

#include <immintrin.h>

#include <algorithm>

#include "engine/qvn_cpu_features.h"

namespace {

// The vector code spells every 16-lane shuffle in its masked form with all
// lanes selected: the unmasked forms in GCC 12's headers start from an
// "undefined" register that -Wmaybe-uninitialized reports.
constexpr __mmask16 ALL_LANES = 0xFFFF;

// Splits the spectrum Z of a + j b (a, b real) into the spectra of a and b,
// A[k] = (Z[k] + conj Z[F-k]) / 2 and B[k] = (Z[k] - conj Z[F-k]) / 2j, and
// stores bins 0 .. F/2 - 1 of each in the accumulation's layout: the real
// part in both lanes of a bin, the imaginary part as (-im, im); bin 0 carries
// (DC, Nyquist) in the real arrays and zeros in the imaginary ones.
void split_spectra_plain(const Ipp32fc* z, int f, int from, int to, float* a_re, float* a_im,
                         float* b_re, float* b_im) {
    for (int k = from; k < to; ++k) {
        const Ipp32fc p = z[k];
        const Ipp32fc m = z[f - k];
        const float ar = 0.5f * (p.re + m.re), ai = 0.5f * (p.im - m.im);
        const float br = 0.5f * (p.im + m.im), bi = 0.5f * (m.re - p.re);
        a_re[2 * k] = a_re[2 * k + 1] = ar;
        a_im[2 * k] = -ai;
        a_im[2 * k + 1] = ai;
        b_re[2 * k] = b_re[2 * k + 1] = br;
        b_im[2 * k] = -bi;
        b_im[2 * k + 1] = bi;
    }
}

// Eight bins per step: with M the mirrored bins in ascending order,
// Z + M holds (2 Re A, 2 Re B) and Z - M holds (-2 Im B, 2 Im A) per bin.
__attribute__((target("avx512f"))) void split_spectra_avx512(const Ipp32fc* z, int f, int from,
                                                             float* a_re, float* a_im,
                                                             float* b_re, float* b_im) {
    // Lane 2i + c takes lane 14 - 2i + c: bins in reverse order, each pair kept.
    const __m512i mirror = _mm512_set_epi32(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    const __m512 half = _mm512_set1_ps(0.5f);
    // Imaginary parts are stored lane-signed: (-x, x).
    const __m512 minus_plus = _mm512_set_ps(0.5f, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f,
                                            0.5f, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f);
    const __m512 plus_minus = _mm512_sub_ps(_mm512_setzero_ps(), minus_plus);
    const float* zf = reinterpret_cast<const float*>(z);
    for (int k = from; k < f / 2; k += 8) {
        const __m512 p = _mm512_loadu_ps(zf + 2 * k);
        // Bins f-k-7 .. f-k, reversed to f-k .. f-k-7 (complex pairs kept).
        const __m512 raw = _mm512_loadu_ps(zf + 2 * (f - k - 7));
        const __m512 m = _mm512_mask_permutexvar_ps(raw, ALL_LANES, mirror, raw);
        const __m512 sum = _mm512_add_ps(p, m);
        const __m512 diff = _mm512_sub_ps(p, m);
        const __m512 sum_even = _mm512_mask_moveldup_ps(sum, ALL_LANES, sum);
        const __m512 sum_odd = _mm512_mask_movehdup_ps(sum, ALL_LANES, sum);
        const __m512 diff_even = _mm512_mask_moveldup_ps(diff, ALL_LANES, diff);
        const __m512 diff_odd = _mm512_mask_movehdup_ps(diff, ALL_LANES, diff);
        _mm512_storeu_ps(a_re + 2 * k, _mm512_mul_ps(half, sum_even));
        _mm512_storeu_ps(b_re + 2 * k, _mm512_mul_ps(half, sum_odd));
        _mm512_storeu_ps(a_im + 2 * k, _mm512_mul_ps(minus_plus, diff_odd));
        _mm512_storeu_ps(b_im + 2 * k, _mm512_mul_ps(plus_minus, diff_even));  // from -2 Im B
    }
}

}  // namespace

void qvn_split_spectra(const Ipp32fc* z, int f, float* a_re, float* a_im, float* b_re, float* b_im) noexcept {
    const int half = f / 2;
    a_re[0] = z[0].re;
    a_re[1] = z[half].re;
    b_re[0] = z[0].im;
    b_re[1] = z[half].im;
    a_im[0] = a_im[1] = b_im[0] = b_im[1] = 0.0f;
    if (qvn_cpu_allows(qvn_cpu_level::avx512) && half % 8 == 0) {
        // Bins 1 .. 7 plainly (a vector step from 0 would mirror bin 0 to F).
        split_spectra_plain(z, f, 1, 8, a_re, a_im, b_re, b_im);
        split_spectra_avx512(z, f, 8, a_re, a_im, b_re, b_im);
    } else {
        split_spectra_plain(z, f, 1, half, a_re, a_im, b_re, b_im);
    }
}

void qvn_spectral_accumulate_reference(const qvn_spectral_source* sources, int count,
                                       Ipp32fc* const acc[4], int first_slot,
                                       int num_partitions, int bins) noexcept {
    for (int s = 0; s < count; ++s) {
        const qvn_spectral_source& src = sources[s];
        const float* x_re[2] = {src.a_re, src.b_re};
        const float* x_im[2] = {src.a_im, src.b_im};
        const Ipp32fc* h[2] = {src.h_left, src.h_right};
        const float g = src.gain;
        for (int j = 0; j < num_partitions; ++j) {
            const size_t slot = static_cast<size_t>((first_slot + j) % num_partitions) * bins;
            for (int stream = 0; stream < 2; ++stream) {
                for (int ear = 0; ear < 2; ++ear) {
                    Ipp32fc* y = acc[stream * 2 + ear] + slot;
                    const Ipp32fc* he = h[ear];
                    // Bin 0 holds two real values: DC and Nyquist.
                    const Ipp32fc h0 = he[qvn_response_index(0, j, num_partitions, bins)];
                    y[0].re += g * x_re[stream][0] * h0.re;
                    y[0].im += g * x_re[stream][1] * h0.im;
                    for (int k = 1; k < bins; ++k) {
                        const Ipp32fc hk = he[qvn_response_index(k, j, num_partitions, bins)];
                        const float xr = g * x_re[stream][2 * k];
                        const float xi = g * x_im[stream][2 * k + 1];
                        y[k].re += xr * hk.re - xi * hk.im;
                        y[k].im += xr * hk.im + xi * hk.re;
                    }
                }
            }
        }
    }
}

void qvn_spectral_accumulate_single_reference(const qvn_spectral_source* sources, int count,
                                              Ipp32fc* const acc[2], int first_slot, int num_partitions,
                                              int bins) noexcept {
    qvn_spectral_accumulate_partitions_reference(sources, count, acc, first_slot, num_partitions, bins, 0,
                                                 num_partitions);
}

void qvn_spectral_accumulate_partitions_reference(const qvn_spectral_source* sources, int count,
                                                  Ipp32fc* const acc[2], int first_slot, int num_partitions,
                                                  int bins, int from, int to) noexcept {
    for (int s = 0; s < count; ++s) {
        const qvn_spectral_source& src = sources[s];
        const Ipp32fc* h[2] = {src.h_left, src.h_right};
        const float g = src.gain;
        for (int j = from; j < to; ++j) {
            const size_t slot = static_cast<size_t>((first_slot + j) % num_partitions) * bins;
            for (int ear = 0; ear < 2; ++ear) {
                Ipp32fc* y = acc[ear] + slot;
                const Ipp32fc* he = h[ear];
                const Ipp32fc h0 = he[qvn_response_index(0, j, num_partitions, bins)];
                y[0].re += g * src.a_re[0] * h0.re;
                y[0].im += g * src.a_re[1] * h0.im;
                for (int k = 1; k < bins; ++k) {
                    const Ipp32fc hk = he[qvn_response_index(k, j, num_partitions, bins)];
                    const float xr = g * src.a_re[2 * k];
                    const float xi = g * src.a_im[2 * k + 1];
                    y[k].re += xr * hk.re - xi * hk.im;
                    y[k].im += xr * hk.im + xi * hk.re;
                }
            }
        }
    }
}

namespace {

// Vector accumulation. For each group of `PARTS` partitions and each step of
// bins, the 4 x PARTS accumulators (two streams, two ears per partition) stay
// in registers while the sources run in the inner loop; each source step
// loads its four spectrum registers once for all PARTS partitions. A complex
// product is two fused multiply-adds into one accumulator: the real parts
// times the response, then the lane-signed imaginary parts (-xi, xi) times
// the response with its lanes swapped (hi, hr).
// Each source reads its responses once per call, from memory rather than
// cache in a large room. The layout (qvn_response_index) keeps the later
// partitions of one step of bins next to each other, so a source reads at
// most two sequential streams per ear (the first partition's, the later
// ones'); the lines are still fetched `ahead` (`ahead_first` in the first
// partition's stream) floats early in software, as the sources of a group
// take turns.
// chunk: floats of one chunk of a partition; rest: floats before the later
// partitions; stride: floats of a chunk of every later partition; parts[p]:
// the group's partition p within a chunk (p > 0 or not zero_first);
// zero_first: the group starts with partition 0. The bin floats
// k .. k + LANES - 1 never cross a chunk.
// The responses of partition p of the group (pl, pr) and their prefetch.
#define QVN_PARTITION_POINTERS                                                                 \
    const bool own = zero_first && p == 0;                                                    \
    const float* pl = own ? reinterpret_cast<const float*>(src.h_left) + k : hl + parts[p];   \
    const float* pr = own ? reinterpret_cast<const float*>(src.h_right) + k : hr + parts[p];  \
    _mm_prefetch(reinterpret_cast<const char*>(pl + (own ? ahead_first : ahead)), _MM_HINT_T0); \
    _mm_prefetch(reinterpret_cast<const char*>(pr + (own ? ahead_first : ahead)), _MM_HINT_T0);

#define QVN_ACCUMULATE_GROUP(VEC, LANES, LOAD, STORE, FMA, SWAP, MUL, SET1)                    \
    for (int k = 0; k < floats; k += LANES) {                                               \
        const size_t at = rest + static_cast<size_t>(k / chunk) * stride + k % chunk;       \
        VEC acc[4 * PARTS];                                                                  \
        _Pragma("GCC unroll 16") for (int q = 0; q < 4 * PARTS; ++q) acc[q] = LOAD(y[q] + k); \
        for (int s = 0; s < count; ++s) {                                                   \
            const qvn_spectral_source& src = sources[s];                                    \
            const VEC g = SET1(src.gain);                                                   \
            const VEC ar = MUL(LOAD(src.a_re + k), g);                                      \
            const VEC ai = MUL(LOAD(src.a_im + k), g);                                      \
            const VEC br = MUL(LOAD(src.b_re + k), g);                                      \
            const VEC bi = MUL(LOAD(src.b_im + k), g);                                      \
            const float* hl = reinterpret_cast<const float*>(src.h_left) + at;              \
            const float* hr = reinterpret_cast<const float*>(src.h_right) + at;             \
            _Pragma("GCC unroll 4") for (int p = 0; p < PARTS; ++p) {                       \
                QVN_PARTITION_POINTERS                                                      \
                const VEC l = LOAD(pl);                                                     \
                const VEC r = LOAD(pr);                                                     \
                const VEC ls = SWAP(l);                                                     \
                const VEC rs = SWAP(r);                                                     \
                acc[4 * p + 0] = FMA(ai, ls, FMA(ar, l, acc[4 * p + 0]));                   \
                acc[4 * p + 1] = FMA(ai, rs, FMA(ar, r, acc[4 * p + 1]));                   \
                acc[4 * p + 2] = FMA(bi, ls, FMA(br, l, acc[4 * p + 2]));                   \
                acc[4 * p + 3] = FMA(bi, rs, FMA(br, r, acc[4 * p + 3]));                   \
            }                                                                               \
        }                                                                                   \
        _Pragma("GCC unroll 16") for (int q = 0; q < 4 * PARTS; ++q) STORE(y[q] + k, acc[q]); \
    }

// Stream A alone: two accumulators per partition, so more partitions share
// one load of the source spectra.
#define QVN_ACCUMULATE_SINGLE(VEC, LANES, LOAD, STORE, FMA, SWAP, MUL, SET1)                   \
    for (int k = 0; k < floats; k += LANES) {                                               \
        const size_t at = rest + static_cast<size_t>(k / chunk) * stride + k % chunk;       \
        VEC acc[2 * PARTS];                                                                  \
        _Pragma("GCC unroll 16") for (int q = 0; q < 2 * PARTS; ++q) acc[q] = LOAD(y[q] + k); \
        for (int s = 0; s < count; ++s) {                                                   \
            const qvn_spectral_source& src = sources[s];                                    \
            const VEC g = SET1(src.gain);                                                   \
            const VEC ar = MUL(LOAD(src.a_re + k), g);                                      \
            const VEC ai = MUL(LOAD(src.a_im + k), g);                                      \
            const float* hl = reinterpret_cast<const float*>(src.h_left) + at;              \
            const float* hr = reinterpret_cast<const float*>(src.h_right) + at;             \
            _Pragma("GCC unroll 8") for (int p = 0; p < PARTS; ++p) {                       \
                QVN_PARTITION_POINTERS                                                      \
                const VEC l = LOAD(pl);                                                     \
                const VEC r = LOAD(pr);                                                     \
                acc[2 * p + 0] = FMA(ai, SWAP(l), FMA(ar, l, acc[2 * p + 0]));              \
                acc[2 * p + 1] = FMA(ai, SWAP(r), FMA(ar, r, acc[2 * p + 1]));              \
            }                                                                               \
        }                                                                                   \
        _Pragma("GCC unroll 16") for (int q = 0; q < 2 * PARTS; ++q) STORE(y[q] + k, acc[q]); \
    }

// Two steps of bins ahead: two chunks of every later partition when
// chunked, two vectors otherwise.
size_t response_prefetch_floats(int chunk, size_t stride) noexcept {
    return chunk == 16 ? 2 * stride : 32;
}
// Four lines ahead in the first partition's own stream.
constexpr size_t FIRST_PARTITION_PREFETCH_FLOATS = 64;

// Where the later partitions start (floats) and their chunk stride.
struct response_layout {
    size_t rest;
    size_t stride;
};
response_layout response_layout_of(int chunk, int num_partitions, int bins) noexcept {
    return {2 * static_cast<size_t>(bins), static_cast<size_t>(chunk) * static_cast<size_t>(num_partitions - 1)};
}

#define QVN_SWAP512(v) _mm512_mask_shuffle_ps(v, ALL_LANES, v, v, 0xB1)
#define QVN_SWAP256(v) _mm256_permute_ps(v, 0xB1)

template <int PARTS>
__attribute__((target("avx512f"))) void accumulate_group_avx512(
    const qvn_spectral_source* sources, int count, float* const* y, const size_t* parts,
    int floats, int chunk, size_t rest, size_t stride, bool zero_first, size_t ahead, size_t ahead_first) noexcept {
    QVN_ACCUMULATE_GROUP(__m512, 16, _mm512_loadu_ps, _mm512_storeu_ps, _mm512_fmadd_ps,
                         QVN_SWAP512, _mm512_mul_ps, _mm512_set1_ps)
}

template <int PARTS>
__attribute__((target("avx2,fma"))) void accumulate_group_avx2(
    const qvn_spectral_source* sources, int count, float* const* y, const size_t* parts,
    int floats, int chunk, size_t rest, size_t stride, bool zero_first, size_t ahead, size_t ahead_first) noexcept {
    QVN_ACCUMULATE_GROUP(__m256, 8, _mm256_loadu_ps, _mm256_storeu_ps, _mm256_fmadd_ps,
                         QVN_SWAP256, _mm256_mul_ps, _mm256_set1_ps)
}

template <int PARTS>
__attribute__((target("avx512f"))) void accumulate_single_avx512(
    const qvn_spectral_source* sources, int count, float* const* y, const size_t* parts,
    int floats, int chunk, size_t rest, size_t stride, bool zero_first, size_t ahead, size_t ahead_first) noexcept {
    QVN_ACCUMULATE_SINGLE(__m512, 16, _mm512_loadu_ps, _mm512_storeu_ps, _mm512_fmadd_ps,
                          QVN_SWAP512, _mm512_mul_ps, _mm512_set1_ps)
}

template <int PARTS>
__attribute__((target("avx2,fma"))) void accumulate_single_avx2(
    const qvn_spectral_source* sources, int count, float* const* y, const size_t* parts,
    int floats, int chunk, size_t rest, size_t stride, bool zero_first, size_t ahead, size_t ahead_first) noexcept {
    QVN_ACCUMULATE_SINGLE(__m256, 8, _mm256_loadu_ps, _mm256_storeu_ps, _mm256_fmadd_ps,
                          QVN_SWAP256, _mm256_mul_ps, _mm256_set1_ps)
}

// Stream A alone: up to five partitions per pass under AVX-512 (ten
// accumulators), three under AVX2.
template <bool WIDE>
void spectral_accumulate_single_vector(const qvn_spectral_source* sources, int count, Ipp32fc* const acc[2],
                                       int first_slot, int num_partitions, int bins, int from,
                                       int to) noexcept {
    constexpr int MOST = WIDE ? 5 : 3;
    const int chunk = 2 * qvn_response_chunk_bins(bins);
    const response_layout layout = response_layout_of(chunk, num_partitions, bins);
    const size_t rest = layout.rest, stride = layout.stride;
    const size_t ahead = response_prefetch_floats(chunk, stride);
    const size_t ahead_first = chunk == 16 ? FIRST_PARTITION_PREFETCH_FLOATS : 32;
    int j = from;
    while (j < to) {
        const int group = std::min(to - j, MOST);
        const bool zero_first = j == 0;
        float* y[2 * MOST];
        size_t parts[MOST];
        for (int p = 0; p < group; ++p) {
            const size_t slot = static_cast<size_t>((first_slot + j + p) % num_partitions) * bins;
            parts[p] = j + p > 0 ? static_cast<size_t>(j + p - 1) * chunk : 0;
            for (int q = 0; q < 2; ++q) y[2 * p + q] = reinterpret_cast<float*>(acc[q] + slot);
        }
        if (WIDE) {
            switch (group) {
                case 5: accumulate_single_avx512<5>(sources, count, y, parts, 2 * bins, chunk, rest, stride, zero_first, ahead, ahead_first); break;
                case 4: accumulate_single_avx512<4>(sources, count, y, parts, 2 * bins, chunk, rest, stride, zero_first, ahead, ahead_first); break;
                case 3: accumulate_single_avx512<3>(sources, count, y, parts, 2 * bins, chunk, rest, stride, zero_first, ahead, ahead_first); break;
                case 2: accumulate_single_avx512<2>(sources, count, y, parts, 2 * bins, chunk, rest, stride, zero_first, ahead, ahead_first); break;
                default: accumulate_single_avx512<1>(sources, count, y, parts, 2 * bins, chunk, rest, stride, zero_first, ahead, ahead_first); break;
            }
        } else {
            switch (group) {
                case 3: accumulate_single_avx2<3>(sources, count, y, parts, 2 * bins, chunk, rest, stride, zero_first, ahead, ahead_first); break;
                case 2: accumulate_single_avx2<2>(sources, count, y, parts, 2 * bins, chunk, rest, stride, zero_first, ahead, ahead_first); break;
                default: accumulate_single_avx2<1>(sources, count, y, parts, 2 * bins, chunk, rest, stride, zero_first, ahead, ahead_first); break;
            }
        }
        j += group;
    }
}

// Walks the partitions in pairs. Pairs keep eight accumulators, which fit
// AVX2's sixteen registers with the operands; an odd count ends with a group
// of three under AVX-512 (28 of its 32 registers; a lone partition leaves the
// FMA chains too short) and with a lone partition under AVX2. Groups of four
// spill and run slower.
template <bool WIDE>
void spectral_accumulate_vector(const qvn_spectral_source* sources, int count,
                                Ipp32fc* const acc[4], int first_slot, int num_partitions,
                                int bins) noexcept {
    const int chunk = 2 * qvn_response_chunk_bins(bins);
    const response_layout layout = response_layout_of(chunk, num_partitions, bins);
    const size_t rest = layout.rest, stride = layout.stride;
    const size_t ahead = response_prefetch_floats(chunk, stride);
    const size_t ahead_first = chunk == 16 ? FIRST_PARTITION_PREFETCH_FLOATS : 32;
    int j = 0;
    while (j < num_partitions) {
        const int left = num_partitions - j;
        const int group = WIDE && left == 3 ? 3 : (left >= 2 ? 2 : 1);
        const bool zero_first = j == 0;
        float* y[12];
        size_t parts[3];
        for (int p = 0; p < group; ++p) {
            const size_t slot = static_cast<size_t>((first_slot + j + p) % num_partitions) * bins;
            parts[p] = j + p > 0 ? static_cast<size_t>(j + p - 1) * chunk : 0;
            for (int q = 0; q < 4; ++q) y[4 * p + q] = reinterpret_cast<float*>(acc[q] + slot);
        }
        if (WIDE) {
            if (group == 3) accumulate_group_avx512<3>(sources, count, y, parts, 2 * bins, chunk, rest, stride, zero_first, ahead, ahead_first);
            else if (group == 2) accumulate_group_avx512<2>(sources, count, y, parts, 2 * bins, chunk, rest, stride, zero_first, ahead, ahead_first);
            else accumulate_group_avx512<1>(sources, count, y, parts, 2 * bins, chunk, rest, stride, zero_first, ahead, ahead_first);
        } else {
            if (group == 2) accumulate_group_avx2<2>(sources, count, y, parts, 2 * bins, chunk, rest, stride, zero_first, ahead, ahead_first);
            else accumulate_group_avx2<1>(sources, count, y, parts, 2 * bins, chunk, rest, stride, zero_first, ahead, ahead_first);
        }
        j += group;
    }
}

}  // namespace

void qvn_spectral_accumulate(const qvn_spectral_source* sources, int count, Ipp32fc* const acc[4],
                             int first_slot, int num_partitions, int bins) noexcept {
    if (count <= 0 || num_partitions <= 0 || bins <= 0) return;
    if (qvn_cpu_allows(qvn_cpu_level::avx512) && bins % 8 == 0) {
        spectral_accumulate_vector<true>(sources, count, acc, first_slot, num_partitions, bins);
    } else if (qvn_cpu_allows(qvn_cpu_level::avx2) && bins % 4 == 0) {
        spectral_accumulate_vector<false>(sources, count, acc, first_slot, num_partitions, bins);
    } else {
        qvn_spectral_accumulate_reference(sources, count, acc, first_slot, num_partitions, bins);
    }
}

void qvn_spectral_accumulate_single(const qvn_spectral_source* sources, int count, Ipp32fc* const acc[2],
                                    int first_slot, int num_partitions, int bins) noexcept {
    qvn_spectral_accumulate_partitions(sources, count, acc, first_slot, num_partitions, bins, 0, num_partitions);
}

void qvn_spectral_accumulate_partitions(const qvn_spectral_source* sources, int count, Ipp32fc* const acc[2],
                                        int first_slot, int num_partitions, int bins, int from,
                                        int to) noexcept {
    from = std::max(from, 0);
    to = std::min(to, num_partitions);
    if (count <= 0 || num_partitions <= 0 || bins <= 0 || from >= to) return;
    if (qvn_cpu_allows(qvn_cpu_level::avx512) && bins % 8 == 0) {
        spectral_accumulate_single_vector<true>(sources, count, acc, first_slot, num_partitions, bins, from, to);
    } else if (qvn_cpu_allows(qvn_cpu_level::avx2) && bins % 4 == 0) {
        spectral_accumulate_single_vector<false>(sources, count, acc, first_slot, num_partitions, bins, from, to);
    } else {
        qvn_spectral_accumulate_partitions_reference(sources, count, acc, first_slot, num_partitions, bins, from,
                                                     to);
    }
}

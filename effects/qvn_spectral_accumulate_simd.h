// Vector builds of the 3D renderer's spectral accumulation
// (effects/qvn_spectral_accumulate.h), written once over a lane type L
// (engine/qvn_simd.h) and instantiated by each level's source file;
// NARROWER is the table that takes the spectra L does not suit (bins not a
// multiple of lanes / 2). Include only from such a source file.
#ifndef QVN_SPECTRAL_ACCUMULATE_SIMD_H
#define QVN_SPECTRAL_ACCUMULATE_SIMD_H

#include <algorithm>
#include <cstddef>

#include "effects/qvn_spectral_accumulate.h"
#include "engine/qvn_kernels.h"
#include "engine/qvn_simd.h"

namespace {
namespace spectral_simd {

// For each group of `PARTS` partitions and each step of bins, the 4 x PARTS
// accumulators (two streams, two ears per partition) stay in registers while
// the sources run in the inner loop; each source step loads its four
// spectrum registers once for all PARTS partitions. A complex product is two
// fused multiply-adds into one accumulator: the real parts times the
// response, then the lane-signed imaginary parts (-xi, xi) times the
// response with its lanes swapped (hi, hr).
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
// k .. k + lanes - 1 never cross a chunk.
struct group_layout {
    int floats;
    int chunk;
    size_t rest;
    size_t stride;
    bool zero_first;
    size_t ahead;
    size_t ahead_first;
};

// The responses of partition p of the group (left and right) and their
// prefetch; k: the step's first float, at: its offset in the later
// partitions' chunks.
struct partition_pointers {
    const float* left;
    const float* right;
};
inline __attribute__((always_inline)) partition_pointers partition_responses(
    const qvn_spectral_source& src, bool zero_first, size_t ahead, size_t ahead_first, const size_t* parts,
    int p, int k, size_t at) noexcept {
    const bool own = zero_first && p == 0;
    const float* hl = reinterpret_cast<const float*>(src.h_left) + at;
    const float* hr = reinterpret_cast<const float*>(src.h_right) + at;
    const float* pl = own ? reinterpret_cast<const float*>(src.h_left) + k : hl + parts[p];
    const float* pr = own ? reinterpret_cast<const float*>(src.h_right) + k : hr + parts[p];
    _mm_prefetch(reinterpret_cast<const char*>(pl + (own ? ahead_first : ahead)), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(pr + (own ? ahead_first : ahead)), _MM_HINT_T0);
    return {pl, pr};
}

template <class L, int PARTS>
void accumulate_group(const qvn_spectral_source* sources, int count, float* const* y, const size_t* parts,
                      const group_layout& g) noexcept {
    using V = typename L::vec;
    const int floats = g.floats, chunk = g.chunk;
    const size_t rest = g.rest, stride = g.stride, ahead = g.ahead, ahead_first = g.ahead_first;
    const bool zero_first = g.zero_first;
    for (int k = 0; k < floats; k += L::lanes) {
        const size_t at = rest + static_cast<size_t>(k / chunk) * stride + k % chunk;
        V acc[4 * PARTS];
#pragma GCC unroll 16
        for (int q = 0; q < 4 * PARTS; ++q) acc[q] = L::load(y[q] + k);
        for (int s = 0; s < count; ++s) {
            const qvn_spectral_source& src = sources[s];
            const V gain = L::set1(src.gain);
            const V ar = L::mul(L::load(src.a_re + k), gain);
            const V ai = L::mul(L::load(src.a_im + k), gain);
            const V br = L::mul(L::load(src.b_re + k), gain);
            const V bi = L::mul(L::load(src.b_im + k), gain);
#pragma GCC unroll 4
            for (int p = 0; p < PARTS; ++p) {
                const partition_pointers h = partition_responses(src, zero_first, ahead, ahead_first, parts, p, k, at);
                const V l = L::load(h.left);
                const V r = L::load(h.right);
                const V ls = L::swap_pairs(l);
                const V rs = L::swap_pairs(r);
                acc[4 * p + 0] = L::fma(ai, ls, L::fma(ar, l, acc[4 * p + 0]));
                acc[4 * p + 1] = L::fma(ai, rs, L::fma(ar, r, acc[4 * p + 1]));
                acc[4 * p + 2] = L::fma(bi, ls, L::fma(br, l, acc[4 * p + 2]));
                acc[4 * p + 3] = L::fma(bi, rs, L::fma(br, r, acc[4 * p + 3]));
            }
        }
#pragma GCC unroll 16
        for (int q = 0; q < 4 * PARTS; ++q) L::store(y[q] + k, acc[q]);
    }
}

// Stream A alone: two accumulators per partition, so more partitions share
// one load of the source spectra.
template <class L, int PARTS>
void accumulate_single(const qvn_spectral_source* sources, int count, float* const* y, const size_t* parts,
                       const group_layout& g) noexcept {
    using V = typename L::vec;
    const int floats = g.floats, chunk = g.chunk;
    const size_t rest = g.rest, stride = g.stride, ahead = g.ahead, ahead_first = g.ahead_first;
    const bool zero_first = g.zero_first;
    for (int k = 0; k < floats; k += L::lanes) {
        const size_t at = rest + static_cast<size_t>(k / chunk) * stride + k % chunk;
        V acc[2 * PARTS];
#pragma GCC unroll 16
        for (int q = 0; q < 2 * PARTS; ++q) acc[q] = L::load(y[q] + k);
        for (int s = 0; s < count; ++s) {
            const qvn_spectral_source& src = sources[s];
            const V gain = L::set1(src.gain);
            const V ar = L::mul(L::load(src.a_re + k), gain);
            const V ai = L::mul(L::load(src.a_im + k), gain);
#pragma GCC unroll 8
            for (int p = 0; p < PARTS; ++p) {
                const partition_pointers h = partition_responses(src, zero_first, ahead, ahead_first, parts, p, k, at);
                const V l = L::load(h.left);
                const V r = L::load(h.right);
                acc[2 * p + 0] = L::fma(ai, L::swap_pairs(l), L::fma(ar, l, acc[2 * p + 0]));
                acc[2 * p + 1] = L::fma(ai, L::swap_pairs(r), L::fma(ar, r, acc[2 * p + 1]));
            }
        }
#pragma GCC unroll 16
        for (int q = 0; q < 2 * PARTS; ++q) L::store(y[q] + k, acc[q]);
    }
}

// Two steps of bins ahead: two chunks of every later partition when
// chunked, two vectors otherwise; four lines ahead in the first partition's
// own stream.
inline group_layout layout_of(int num_partitions, int bins) noexcept {
    group_layout g{};
    g.floats = 2 * bins;
    g.chunk = 2 * qvn_response_chunk_bins(bins);
    g.rest = 2 * static_cast<size_t>(bins);
    g.stride = static_cast<size_t>(g.chunk) * static_cast<size_t>(num_partitions - 1);
    g.ahead = g.chunk == 16 ? 2 * g.stride : 32;
    g.ahead_first = g.chunk == 16 ? 64 : 32;
    return g;
}

// accumulate_single for `group` (1 .. MOST) partitions.
template <class L, int MOST>
void accumulate_single_of(int group, const qvn_spectral_source* sources, int count, float* const* y,
                          const size_t* parts, const group_layout& g) noexcept {
    if constexpr (MOST > 1) {
        if (group < MOST) return accumulate_single_of<L, MOST - 1>(group, sources, count, y, parts, g);
    }
    accumulate_single<L, MOST>(sources, count, y, parts, g);
}

// Stream A alone: up to five partitions per pass with thirty-two registers
// (ten accumulators), three with sixteen.
template <class L, const qvn_kernel_table& NARROWER>
void accumulate_partitions(const qvn_spectral_source* sources, int count, Ipp32fc* const acc[2], int first_slot,
                           int num_partitions, int bins, int from, int to) noexcept {
    if (bins % (L::lanes / 2) != 0)
        return NARROWER.spectral_accumulate_partitions(sources, count, acc, first_slot, num_partitions, bins,
                                                       from, to);
    constexpr int MOST = L::registers >= 32 ? 5 : 3;
    group_layout g = layout_of(num_partitions, bins);
    int j = from;
    while (j < to) {
        const int group = std::min(to - j, MOST);
        g.zero_first = j == 0;
        float* y[2 * MOST];
        size_t parts[MOST];
        for (int p = 0; p < group; ++p) {
            const size_t slot = static_cast<size_t>((first_slot + j + p) % num_partitions) * bins;
            parts[p] = j + p > 0 ? static_cast<size_t>(j + p - 1) * g.chunk : 0;
            for (int q = 0; q < 2; ++q) y[2 * p + q] = reinterpret_cast<float*>(acc[q] + slot);
        }
        accumulate_single_of<L, MOST>(group, sources, count, y, parts, g);
        j += group;
    }
}

// Walks the partitions in pairs. Pairs keep eight accumulators, which fit
// sixteen registers with the operands; an odd count ends with a group of
// three where there are thirty-two registers (28 of them; a lone partition
// leaves the FMA chains too short) and with a lone partition where there are
// sixteen. Groups of four spill and run slower.
template <class L, const qvn_kernel_table& NARROWER>
void accumulate(const qvn_spectral_source* sources, int count, Ipp32fc* const acc[4], int first_slot,
                int num_partitions, int bins) noexcept {
    if (bins % (L::lanes / 2) != 0)
        return NARROWER.spectral_accumulate(sources, count, acc, first_slot, num_partitions, bins);
    constexpr bool TRIPLES = L::registers >= 32;
    group_layout g = layout_of(num_partitions, bins);
    int j = 0;
    while (j < num_partitions) {
        const int left = num_partitions - j;
        const int group = TRIPLES && left == 3 ? 3 : (left >= 2 ? 2 : 1);
        g.zero_first = j == 0;
        float* y[12];
        size_t parts[3];
        for (int p = 0; p < group; ++p) {
            const size_t slot = static_cast<size_t>((first_slot + j + p) % num_partitions) * bins;
            parts[p] = j + p > 0 ? static_cast<size_t>(j + p - 1) * g.chunk : 0;
            for (int q = 0; q < 4; ++q) y[4 * p + q] = reinterpret_cast<float*>(acc[q] + slot);
        }
        if (TRIPLES && group == 3) accumulate_group<L, 3>(sources, count, y, parts, g);
        else if (group == 2) accumulate_group<L, 2>(sources, count, y, parts, g);
        else accumulate_group<L, 1>(sources, count, y, parts, g);
        j += group;
    }
}

#if defined(__AVX512F__)
// The split of one transform into two spectra, bins 1 .. f/2 - 1 (AVX-512
// alone: its lane-crossing permute does the mirroring): bins 1 .. 7 plainly
// (a vector step from 0 would mirror bin 0 to f), then eight bins per step.
// With M the mirrored bins in ascending order, Z + M holds (2 Re A, 2 Re B)
// and Z - M holds (-2 Im B, 2 Im A) per bin. f/2 not a multiple of 8: the
// narrower table.
template <const qvn_kernel_table& NARROWER>
void split_spectra_f32x16(const Ipp32fc* z, int f, float* a_re, float* a_im, float* b_re, float* b_im) noexcept {
    if ((f / 2) % 8 != 0) return NARROWER.split_spectra(z, f, a_re, a_im, b_re, b_im);
    qvn_plain::split_spectra_bins(z, f, 1, 8, a_re, a_im, b_re, b_im);
    constexpr __mmask16 all = qvn_f32x16::all_lanes;
    // Lane 2i + c takes lane 14 - 2i + c: bins in reverse order, each pair kept.
    const __m512i mirror = _mm512_set_epi32(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    const __m512 half = _mm512_set1_ps(0.5f);
    // Imaginary parts are stored lane-signed: (-x, x).
    const __m512 minus_plus = _mm512_set_ps(0.5f, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f,
                                            0.5f, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f);
    const __m512 plus_minus = _mm512_sub_ps(_mm512_setzero_ps(), minus_plus);
    const float* zf = reinterpret_cast<const float*>(z);
    for (int k = 8; k < f / 2; k += 8) {
        const __m512 p = _mm512_loadu_ps(zf + 2 * k);
        // Bins f-k-7 .. f-k, reversed to f-k .. f-k-7 (complex pairs kept).
        const __m512 raw = _mm512_loadu_ps(zf + 2 * (f - k - 7));
        const __m512 m = _mm512_mask_permutexvar_ps(raw, all, mirror, raw);
        const __m512 sum = _mm512_add_ps(p, m);
        const __m512 diff = _mm512_sub_ps(p, m);
        const __m512 sum_even = _mm512_mask_moveldup_ps(sum, all, sum);
        const __m512 sum_odd = _mm512_mask_movehdup_ps(sum, all, sum);
        const __m512 diff_even = _mm512_mask_moveldup_ps(diff, all, diff);
        const __m512 diff_odd = _mm512_mask_movehdup_ps(diff, all, diff);
        _mm512_storeu_ps(a_re + 2 * k, _mm512_mul_ps(half, sum_even));
        _mm512_storeu_ps(b_re + 2 * k, _mm512_mul_ps(half, sum_odd));
        _mm512_storeu_ps(a_im + 2 * k, _mm512_mul_ps(minus_plus, diff_odd));
        _mm512_storeu_ps(b_im + 2 * k, _mm512_mul_ps(plus_minus, diff_even));  // from -2 Im B
    }
}
#endif

}  // namespace spectral_simd
}  // namespace

#endif  // QVN_SPECTRAL_ACCUMULATE_SIMD_H

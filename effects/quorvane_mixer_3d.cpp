#include "effects/quorvane_mixer_3d.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "data/quorvane_tables.h"
#include "engine/quorvane_FFT.h"
#include "engine/quorvane_exception.h"
#include "engine/quorvane_flags.h"
#include "engine/quorvane_vector_math.h"
#include "engine/qvn_shared_spectra.h"
#include "engine/qvn_source.h"

namespace {

// Layout of the head-related tables: row = level * 168 + elevation_row * 24
// + azimuth_step.
constexpr int HRIR_ROWS = QVN_HRIR_ROWS;       // 672
constexpr int ROWS_PER_LEVEL = 168;            // 7 elevation rows x 24 steps
constexpr int STEPS_PER_ROW = 24;              // azimuth steps of 15 degrees
constexpr int AZIMUTH_STEP_DEG = 15;
constexpr int ELEVATION_STEP_DEG = 30;         // rows at -90, -60, ..., 90
constexpr int LEVEL_DISTANCE = 100;            // distance units between levels
constexpr int MAX_NEAR_DISTANCE = 300;         // the last measured level
constexpr int REVERB_OFF_DISTANCE = 100;       // level 1 when reverb is off
constexpr float MIN_NEIGHBOUR_WEIGHT = 0.01f;  // lighter neighbours are skipped
// Gain of a two-channel talker, applied to the average of its channels.
constexpr float STEREO_SOURCE_GAIN = 1.4142135f;
// Calls a stream may still sound after its last input beyond the partitions:
// its overlap (fft_size is at most four blocks) and stream B's saved half.
constexpr int STREAM_TAIL_EXTRA = 4;
// The vector code spells every 16-lane shuffle in its masked form with all
// lanes selected: the unmasked forms in GCC 12's headers start from an
// "undefined" register that -Wmaybe-uninitialized reports.
constexpr __mmask16 ALL_LANES = 0xFFFF;

[[noreturn]] void refuse(const char* what) {
    throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_INVALID_VALUE,
                             "3D renderer: %s", what);
}

void check_sizes(const quorvane_common_object* common, int block_frames) {
    if (!common) refuse("no common object");
    const int f = common->fft_size;
    const int p = common->num_partitions;
    if (block_frames < 2 || (block_frames & 1)) refuse("block length must be even and positive");
    if (!check_power_of_2(f) || f < 2 * block_frames) refuse("fft_size must be a power of two of at least twice the block");
    if (common->filter_length < 1 || p != (common->filter_length + block_frames - 1) / block_frames)
        refuse("num_partitions must be ceil(filter_length / block_frames)");
}

// Packs the first half of a full spectrum of a real signal: bins 1 .. F/2 - 1
// as they are, bin 0 as (DC, Nyquist).
void pack_spectrum(const Ipp32fc* full, Ipp32fc* packed, int fft_size) {
    const int half = fft_size / 2;
    packed[0].re = full[0].re;
    packed[0].im = full[half].re;
    std::memcpy(packed + 1, full + 1, sizeof(Ipp32fc) * static_cast<size_t>(half - 1));
}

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

// ---- Shared spectra ---------------------------------------------------------

namespace {

// Everything the head-related spectra are computed from.
struct hrtf_key {
    const float* left;
    const float* right;
    int left_columns, right_columns;
    unsigned long long left_serial, right_serial;
    int block, fft_size, filter_length, num_partitions;

    bool operator==(const hrtf_key& o) const {
        return left == o.left && right == o.right && left_columns == o.left_columns &&
               right_columns == o.right_columns && left_serial == o.left_serial &&
               right_serial == o.right_serial && block == o.block && fft_size == o.fft_size &&
               filter_length == o.filter_length && num_partitions == o.num_partitions;
    }
};

// Never destroyed: instances may outlive the end of main.
qvn_shared_spectra_cache<hrtf_key>& hrtf_cache() {
    static auto* cache = new qvn_shared_spectra_cache<hrtf_key>();
    return *cache;
}

// Builds both ears' spectra (arrays 0 and 1 of the set) for the sizes in key.
std::shared_ptr<qvn_spectra_set> build_hrtf_spectra(const quorvane_table& left,
                                                    const quorvane_table& right,
                                                    const hrtf_key& key) {
    const int f = key.fft_size;
    const int half = f / 2;
    const int p = key.num_partitions;
    const int block = key.block;
    const int per_row = p * half;

    auto built = std::make_shared<qvn_spectra_set>();
    Ipp32fc** arrays[2] = {built->add_array(HRIR_ROWS), built->add_array(HRIR_ROWS)};
    quorvane_FFT fft(f, false);
    const qvn_buffer taps = make_buffer(f);
    const qvn_complex_buffer spectrum = make_complex_buffer(f);
    for (int ear = 0; ear < 2; ++ear) {
        const quorvane_table& table = ear == 0 ? left : right;
        Ipp32fc** rows = arrays[ear];
        const int usable = std::min(table.columns, key.filter_length);
        // One slab per ear, row after row: filled once, so huge pages
        // spare most of the page faults that dominate start-up.
        Ipp32fc* slab = qvn_malloc_32fc(HRIR_ROWS * per_row);
        if (!slab) throw std::bad_alloc();
        rows[0] = slab;
        qvn_advise_huge_pages(slab, sizeof(Ipp32fc) * static_cast<size_t>(HRIR_ROWS) * per_row);
        for (int r = 0; r < HRIR_ROWS; ++r) rows[r] = slab + static_cast<size_t>(r) * per_row;
        for (int r = 0; r < HRIR_ROWS; ++r) {
            const float* row = table.values + static_cast<size_t>(r) * table.columns;
            for (int j = 0; j < p; ++j) {
                // Partition j: taps j*B .. j*B + B - 1 (zero past the
                // used length), zero-padded to F. Every call passes F
                // samples, so nothing of an earlier input survives.
                const int first = j * block;
                const int count = std::max(0, std::min(block, usable - first));
                if (count > 0) qvn_copy(row + first, taps.get(), count);
                qvn_zero(taps.get() + count, block - count);
                fft.FFT(taps.get(), f, spectrum.get(), f);
                pack_spectrum(spectrum.get(), rows[r] + static_cast<size_t>(j) * half, f);
            }
        }
    }
    return built;
}

}  // namespace

void mixer_3d::initialize_hrtf_dataset(quorvane_common_object* common) {
    if (!common) refuse("no common object");
    const int block = quorvane_block_frames(common->library_configuration.output_number_frames,
                                            common->library_configuration.output_sampling_rate);
    check_sizes(common, block);
    const quorvane_table left = quorvane_get_table(quorvane_table_id::j_l_irs);
    const quorvane_table right = quorvane_get_table(quorvane_table_id::j_r_irs);
    if (!left.values || !right.values || left.rows != HRIR_ROWS || right.rows != HRIR_ROWS ||
        left.columns < 1 || right.columns < 1)
        refuse("head-related tables must have 672 rows");

    const hrtf_key key{left.values,      right.values,      left.columns,           right.columns,
                       left.serial,      right.serial,      block,                  common->fft_size,
                       common->filter_length, common->num_partitions};
    std::shared_ptr<const qvn_spectra_set> spectra =
        hrtf_cache().get(key, [&] { return build_hrtf_spectra(left, right, key); });
    free_hrtf_dataset(common);
    common->hrtf_left = spectra->arrays[0];
    common->hrtf_right = spectra->arrays[1];
    common->hrtf_spectra = std::move(spectra);
}

void mixer_3d::free_hrtf_dataset(quorvane_common_object* common) {
    if (!common) return;
    common->hrtf_left = nullptr;
    common->hrtf_right = nullptr;
    common->hrtf_spectra.reset();
}

int mixer_3d::shared_hrtf_datasets() { return hrtf_cache().live_sets(); }

// ---- Spectral multiply-accumulate -------------------------------------------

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

bool cpu_has_avx512() {
    static const bool has = __builtin_cpu_supports("avx512f");
    return has;
}

void split_spectra(const Ipp32fc* z, int f, float* a_re, float* a_im, float* b_re, float* b_im) {
    const int half = f / 2;
    a_re[0] = z[0].re;
    a_re[1] = z[half].re;
    b_re[0] = z[0].im;
    b_re[1] = z[half].im;
    a_im[0] = a_im[1] = b_im[0] = b_im[1] = 0.0f;
    if (cpu_has_avx512() && half % 8 == 0) {
        // Bins 1 .. 7 plainly (a vector step from 0 would mirror bin 0 to F).
        split_spectra_plain(z, f, 1, 8, a_re, a_im, b_re, b_im);
        split_spectra_avx512(z, f, 8, a_re, a_im, b_re, b_im);
    } else {
        split_spectra_plain(z, f, 1, half, a_re, a_im, b_re, b_im);
    }
}

bool cpu_has_avx2_fma() {
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
}

}  // namespace

void qvn_spectral_accumulate(const qvn_spectral_source* sources, int count, Ipp32fc* const acc[4],
                             int first_slot, int num_partitions, int bins) noexcept {
    if (count <= 0 || num_partitions <= 0 || bins <= 0) return;
    if (cpu_has_avx512() && bins % 8 == 0) {
        spectral_accumulate_vector<true>(sources, count, acc, first_slot, num_partitions, bins);
    } else if (cpu_has_avx2_fma() && bins % 4 == 0) {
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
    if (cpu_has_avx512() && bins % 8 == 0) {
        spectral_accumulate_single_vector<true>(sources, count, acc, first_slot, num_partitions, bins, from, to);
    } else if (cpu_has_avx2_fma() && bins % 4 == 0) {
        spectral_accumulate_single_vector<false>(sources, count, acc, first_slot, num_partitions, bins, from, to);
    } else {
        qvn_spectral_accumulate_partitions_reference(sources, count, acc, first_slot, num_partitions, bins, from,
                                                     to);
    }
}

// ---- Renderer ---------------------------------------------------------------

mixer_3d::mixer_3d(quorvane_flags* flags_, quorvane_common_object* common_, int block_frames_)
    : block_frames(block_frames_),
      fft_size(0),
      half_bins(0),
      num_partitions(0),
      flags(flags_),
      common(common_),
      hrtf_left(nullptr),
      hrtf_right(nullptr) {
    check_sizes(common_, block_frames_);
    if (!common_->hrtf_left || !common_->hrtf_right) refuse("shared spectra are not built");
    fft_size = common_->fft_size;
    half_bins = fft_size / 2;
    num_partitions = common_->num_partitions;
    hrtf_left = common_->hrtf_left;
    hrtf_right = common_->hrtf_right;
    const int line = num_partitions * half_bins;
    for (qvn_complex_buffer* d : {&delay_line_a_left, &delay_line_b_left, &delay_line_a_right, &delay_line_b_right,
                                  &delay_line_c_left, &delay_line_c_right})
        *d = make_complex_buffer(line);
    for (qvn_complex_buffer* w : {&forward_work, &spectrum_work, &inverse_work, &time_work})
        *w = make_complex_buffer(fft_size);
    half_spectrum = make_complex_buffer(2 * fft_size);
    for (qvn_buffer* o : {&overlap_a_left, &overlap_b_left, &overlap_a_right, &overlap_b_right, &overlap_c_left,
                          &overlap_c_right})
        *o = make_buffer(fft_size);
    window = make_buffer(block_frames);
    saved_halves = make_buffer(2 * block_frames);
    shift_work = make_buffer(block_frames);
    convert_work = make_buffer(2 * block_frames);
    unused_spectra = make_buffer(2 * fft_size);
    half_output = make_buffer(2 * fft_size);
    group_spectra = make_buffer(GROUP_SIZE * 4 * fft_size);
    for (still_batch* b : {&full_batch, &lead_batch, &catch_up_batch})
        b->spectra = make_buffer(STILL_GROUP_SIZE * 2 * fft_size);
    // Periodic Hann: two copies half a block apart sum to exactly one, so
    // the two streams cross-fade without ripple.
    for (int k = 0; k < block_frames; ++k) {
        window[k] = static_cast<float>(
            0.5 * (1.0 - std::cos(2.0 * M_PI * k / static_cast<double>(block_frames))));
    }
    complex_fft = std::make_unique<quorvane_FFT>(fft_size, false);
}

mixer_3d::~mixer_3d() {
    // Shared spectra still held (none outside a call) go back to their rings.
    for (int i = 0; i < group_held_count; ++i) group_held[i].ring->release_spectra(group_held[i].seq);
    for (still_batch* b : {&full_batch, &lead_batch, &catch_up_batch})
        for (int i = 0; i < b->held_count; ++i) b->held[i].ring->release_spectra(b->held[i].seq);
}

qvn_hrir_neighbours qvn_hrir_neighbours_of(int azimuth, int elevation, int distance) noexcept {
    // Azimuth in 0..359 (any integer is folded), elevation in -90..90,
    // distance in 0..300.
    const int a = (azimuth % 360 + 360) % 360;
    const int e = std::min(std::max(elevation, -90), 90);
    const int d = std::min(std::max(distance, 0), MAX_NEAR_DISTANCE);
    const int q = e + 90;
    const int l = q % ELEVATION_STEP_DEG;
    const int lower = (q - l) / ELEVATION_STEP_DEG;
    const int upper = lower + 1;
    const int level = d / LEVEL_DISTANCE;
    const float w = static_cast<float>(d % LEVEL_DISTANCE) / LEVEL_DISTANCE;
    const int s = a / AZIMUTH_STEP_DEG;
    const int s2 = s == STEPS_PER_ROW - 1 ? 0 : s + 1;
    const float b = 1.0f - static_cast<float>(a % AZIMUTH_STEP_DEG) / AZIMUTH_STEP_DEG;
    const float cw = 1.0f - static_cast<float>(l) / ELEVATION_STEP_DEG;
    const int base = ROWS_PER_LEVEL * level;
    const int lo = STEPS_PER_ROW * lower;
    const int up = STEPS_PER_ROW * upper;
    return {{base + lo + s, base + ROWS_PER_LEVEL + lo + s, base + up + s, base + ROWS_PER_LEVEL + up + s,
             base + lo + s2, base + ROWS_PER_LEVEL + lo + s2, base + up + s2, base + ROWS_PER_LEVEL + up + s2},
            {b * cw * (1 - w), b * cw * w, b * (1 - cw) * (1 - w), b * (1 - cw) * w, (1 - b) * cw * (1 - w),
             (1 - b) * cw * w, (1 - b) * (1 - cw) * (1 - w), (1 - b) * (1 - cw) * w}};
}


void mixer_3d::update_source_in_3d_mixer(qvn_source* source) noexcept {
    if (!source) return;
    const bool reverb =
        flags ? flags->get_state(QVN_CONTROL_MIXING_3D_REVERB_ENABLE) != 0 : true;
    if (!source->changed && reverb == source->last_reverb) return;
    recompute_responses(source, reverb);
}

void mixer_3d::recompute_responses(qvn_source* source, bool reverb) noexcept {
    source->changed = false;
    source->last_reverb = reverb;

    const int channels = std::min(std::max(source->num_channels, 1), 2);
    const int distance = reverb ? source->near_distance : REVERB_OFF_DISTANCE;
    for (int c = 0; c < channels; ++c) {
        qvn_source_channel& ch = source->channel_data[c];
        const qvn_hrir_neighbours near = qvn_hrir_neighbours_of(
            source->azimuth + ch.azimuth_offset, source->elevation + ch.elevation_offset, distance);
        for (int k = 0; k < 8; ++k) {
            ch.indices[k] = near.indices[k];
            ch.weights[k] = near.weights[k];
        }
    }

    const int n = num_partitions * half_bins;
    qvn_zero(source->hrtf_left, n);
    qvn_zero(source->hrtf_right, n);
    const qvn_source_channel& first = source->channel_data[0];
    // The shared rows hold partition after partition; the source's responses
    // are written chunk by chunk (qvn_response_index), each chunk of a
    // partition being the same run of bins.
    const int chunk = qvn_response_chunk_bins(half_bins);
    const int chunks = half_bins / chunk;
    for (int k = 0; k < 8; ++k) {
        const float weight = first.weights[k];
        const int index = first.indices[k];
        // Not renormalised: the kept weights sum to slightly less than one.
        if (!(weight >= MIN_NEIGHBOUR_WEIGHT) || index < 0 || index >= HRIR_ROWS) continue;
        for (int ear = 0; ear < 2; ++ear) {
            const float* row = reinterpret_cast<const float*>((ear == 0 ? hrtf_left : hrtf_right)[index]);
            float* y = reinterpret_cast<float*>(ear == 0 ? source->hrtf_left : source->hrtf_right);
            for (int c = 0; c < chunks; ++c) {
                for (int j = 0; j < num_partitions; ++j) {
                    const float* from = row + 2 * (static_cast<size_t>(j) * half_bins + static_cast<size_t>(c) * chunk);
                    float* to = y + 2 * qvn_response_index(c * chunk, j, num_partitions, half_bins);
                    for (int i = 0; i < 2 * chunk; ++i) to[i] += weight * from[i];
                }
            }
        }
    }
}

bool mixer_3d::has_sound(const qvn_source* source) const noexcept {
    if (source->has_audio) return true;
    // Nothing delivered this call: the source goes on as silence, so its
    // last block rings out once and is never replayed after a gap.
    const int n = block_frames;
    for (int i = 0; i < n; ++i)
        if (source->previous_block[i] != 0.0f) return true;
    return false;
}

void mixer_3d::scale_source_block(const qvn_source* source, float gain, int count, float* x) const noexcept {
    if (!source->has_audio) {
        qvn_zero(x, count);
        return;
    }
    const float* ch0 = source->channel_data[0].block;
    if (source->num_channels == 2) {
        // Both channels count: a talker on the right channel alone is heard.
        const float* ch1 = source->channel_data[1].block;
        const float g = 0.5f * STEREO_SOURCE_GAIN * gain;
        for (int i = 0; i < count; ++i) x[i] = (ch0[i] + ch1[i]) * g;
    } else {
        qvn_multiplyC(ch0, x, gain, count);
    }
}

void mixer_3d::transform_pair(const float* first, const float* second, float* a_re, float* a_im, float* b_re,
                              float* b_im) noexcept {
    // Both real signals go through one complex transform.
    Ipp32fc* z = forward_work.get();  // F values, upper half stays zero
    for (int i = 0; i < block_frames; ++i) z[i] = Ipp32fc{first[i], second[i]};
    complex_fft->FFT(z, fft_size, spectrum_work.get(), fft_size);
    // Split Z = Xa + j Xb into the two spectra and store them duplicated per
    // lane, the layout the accumulation reads.
    split_spectra(spectrum_work.get(), fft_size, a_re, a_im, b_re, b_im);
}

const float* mixer_3d::shared_spectra(qvn_block_ring* ring, qvn_block_seq seq) noexcept {
    const float* ready = ring->acquire_spectra(seq);
    if (ready != nullptr) return ready;
    float* slot = ring->claim_spectra(seq);
    if (slot == nullptr) return nullptr;
    // The talker's blocks seq - 1 and seq, converted as a source block is at
    // gain 1; the listener applies its gain as it reads.
    const int n = block_frames;
    const int h = n / 2;
    const float* before = ring->block(seq - 1, 0);
    const float* now = ring->block(seq, 0);
    if (ring->get_channels() == 2) {
        float* converted = convert_work.get();
        const float g = 0.5f * STEREO_SOURCE_GAIN;
        const float* before_right = ring->block(seq - 1, 1);
        const float* now_right = ring->block(seq, 1);
        for (int i = 0; i < n; ++i) converted[i] = (before[i] + before_right[i]) * g;
        for (int i = 0; i < n; ++i) converted[n + i] = (now[i] + now_right[i]) * g;
        before = converted;
        now = converted + n;
    }
    float* shifted = shift_work.get();
    qvn_copy(before + h, shifted, h);
    qvn_copy(now, shifted + h, h);
    transform_pair(before, shifted, slot, slot + fft_size, slot + 2 * fft_size, slot + 3 * fft_size);
    ring->publish_spectra(seq);
    return slot;
}

void mixer_3d::add_half_block_to_stream_b(qvn_source* source) noexcept {
    const int n = block_frames;
    const int h = n / 2;
    const int f = fft_size;
    const int half = half_bins;
    // While the source was still, stream C rendered each previous block for
    // both streams, so stream B has its input up to the start of the
    // previous block, half a block short of where it would stand. That half
    // sat in the second half of stream B's previous block.
    const float* prev = source->previous_block;
    bool silent = true;
    for (int i = 0; i < h && silent; ++i) silent = prev[i] == 0.0f;
    if (silent) return;

    Ipp32fc* z = forward_work.get();  // upper half stays zero
    for (int i = 0; i < h; ++i) z[i] = Ipp32fc{0.0f, 0.0f};
    for (int i = h; i < n; ++i) z[i] = Ipp32fc{prev[i - h], 0.0f};
    complex_fft->FFT(z, f, spectrum_work.get(), f);
    const Ipp32fc* full = spectrum_work.get();
    Ipp32fc* x = half_spectrum.get();
    Ipp32fc* left = x + half;
    Ipp32fc* right = left + half;
    x[0] = Ipp32fc{full[0].re, full[half].re};  // (DC, Nyquist)
    for (int k = 1; k < half; ++k) x[k] = full[k];

    // Partition j of a block h.. of the previous call's frame: products per
    // ear, bin 0 as two real products.
    auto product = [&](const Ipp32fc* responses, int j, Ipp32fc* y, bool add) {
        const Ipp32fc r0 = responses[qvn_response_index(0, j, num_partitions, half)];
        const Ipp32fc d{x[0].re * r0.re, x[0].im * r0.im};
        y[0] = add ? Ipp32fc{y[0].re + d.re, y[0].im + d.im} : d;
        for (int k = 1; k < half; ++k) {
            const Ipp32fc a = x[k], b = responses[qvn_response_index(k, j, num_partitions, half)];
            const Ipp32fc p{a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
            y[k] = add ? Ipp32fc{y[k].re + p.re, y[k].im + p.im} : p;
        }
    };

    // Partition 0 belongs to the previous call's output: its windowed part
    // in that block's second half still waits in saved_halves, the rest is
    // the overlap carried into this call.
    product(source->hrtf_left, 0, left, false);
    product(source->hrtf_right, 0, right, false);
    float* out_left = half_output.get();
    float* out_right = out_left + f;
    qvn_zero(out_left, 2 * f);
    inverse_slot(left, right, out_left, out_right);
    float* saved = saved_halves.get();
    const float* w = window.get();
    for (int i = 0; i < h; ++i) {
        saved[i] += w[h + i] * out_left[h + i];
        saved[n + i] += w[h + i] * out_right[h + i];
    }
    qvn_add_I(out_left + n, overlap_b_left.get(), f - n);
    qvn_add_I(out_right + n, overlap_b_right.get(), f - n);

    // Later partitions land one call earlier than those of this call's blocks.
    const int current = ring_offset / half;
    for (int j = 1; j < num_partitions; ++j) {
        const size_t slot = static_cast<size_t>((current + j - 1) % num_partitions) * half;
        product(source->hrtf_left, j, delay_line_b_left.get() + slot, true);
        product(source->hrtf_right, j, delay_line_b_right.get() + slot, true);
    }
    cross_fade_calls = num_partitions + STREAM_TAIL_EXTRA;
}

void mixer_3d::render_group_both() noexcept {
    Ipp32fc* const acc[4] = {delay_line_a_left.get(), delay_line_a_right.get(), delay_line_b_left.get(),
                             delay_line_b_right.get()};
    qvn_spectral_accumulate(group, group_count, acc, ring_offset / half_bins, num_partitions, half_bins);
    for (int i = 0; i < group_held_count; ++i) group_held[i].ring->release_spectra(group_held[i].seq);
    group_count = 0;
    group_held_count = 0;
    cross_fade_calls = num_partitions + STREAM_TAIL_EXTRA;
}

void mixer_3d::render_still_batch(still_batch& batch, int first_slot, int from, int to) noexcept {
    if (batch.count == 0) return;
    Ipp32fc* const acc[2] = {delay_line_c_left.get(), delay_line_c_right.get()};
    qvn_spectral_accumulate_partitions(batch.group, batch.count, acc, first_slot, num_partitions, half_bins, from,
                                       to);
    for (int i = 0; i < batch.held_count; ++i) batch.held[i].ring->release_spectra(batch.held[i].seq);
    batch.count = 0;
    batch.held_count = 0;
    still_calls = num_partitions + STREAM_TAIL_EXTRA;
}

void mixer_3d::render_still_batches() noexcept {
    const int current = ring_offset / half_bins;
    render_still_batch(full_batch, current, 0, num_partitions);
    // Right after the full batch, whose sources mostly are these: their
    // later partitions are still in cache. Partition j of the last call's
    // input belongs in the slot after the last call's, current + j - 1.
    render_still_batch(catch_up_batch, current + num_partitions - 1, 1, num_partitions);
    render_still_batch(lead_batch, current, 0, 1);
}

void mixer_3d::catch_up_source(qvn_source* source, bool use_ring) noexcept {
    source->deferred = false;
    still_batch& batch = catch_up_batch;
    qvn_block_ring* ring = use_ring ? source->ring : nullptr;
    // A slot another listener has meanwhile refilled with a newer block no
    // longer holds them; the input is then transformed again from the
    // history, as stream C received it.
    const float* shared = ring != nullptr ? ring->acquire_spectra(source->deferred_seq) : nullptr;
    fill_still_entry(batch, source, ring, source->deferred_seq, shared, source->deferred_gain, source->older_block);
    if (++batch.count == STILL_GROUP_SIZE) render_still_batches();
}

void mixer_3d::fill_still_entry(still_batch& batch, const qvn_source* source, qvn_block_ring* ring,
                                qvn_block_seq seq, const float* shared, float gain, const float* block) noexcept {
    qvn_spectral_source& g = batch.group[batch.count];
    const int f = fft_size;
    if (shared != nullptr) {
        batch.held[batch.held_count++] = {ring, seq};
        g.a_re = shared;
        g.a_im = shared + f;
        g.gain = gain;
    } else {
        float* a = batch.spectra.get() + static_cast<size_t>(batch.count) * 2 * f;
        float* unused = unused_spectra.get();
        transform_pair(block, block, a, a + f, unused, unused + f);
        g.a_re = a;
        g.a_im = a + f;
        g.gain = 1.0f;
    }
    g.b_re = g.a_re;
    g.b_im = g.a_im;
    g.h_left = source->hrtf_left;
    g.h_right = source->hrtf_right;
}

void mixer_3d::forget_source(qvn_source* source) noexcept {
    if (source == nullptr || !source->deferred) return;
    if (source->render_epoch != epoch || source->hrtf_left == nullptr) {
        // Rendered before a reset: nothing of it sounds any more.
        source->deferred = false;
        return;
    }
    catch_up_source(source, false);
    render_still_batches();
}

// Inverse transform of the current slot of one stream, both ears at once
// (left + j right), added into the stream's two overlap buffers.
void mixer_3d::inverse_slot(const Ipp32fc* left, const Ipp32fc* right, float* overlap_left,
                            float* overlap_right) noexcept {
    const int f = fft_size;
    const int half = half_bins;
    Ipp32fc* z = inverse_work.get();
    // Full spectra of the two real signals, unpacked: L[k] + j R[k].
    z[0] = Ipp32fc{left[0].re, right[0].re};
    z[half] = Ipp32fc{left[0].im, right[0].im};
    for (int k = 1; k < half; ++k) {
        const Ipp32fc l = left[k], r = right[k];
        z[k] = Ipp32fc{l.re - r.im, l.im + r.re};
        // Upper half: conj(L[k]) + j conj(R[k]).
        z[f - k] = Ipp32fc{l.re + r.im, r.re - l.im};
    }
    Ipp32fc* y = time_work.get();
    qvn_zero(y, f);
    complex_fft->IFFT(z, y, f);
    for (int i = 0; i < f; ++i) {
        overlap_left[i] += y[i].re;
        overlap_right[i] += y[i].im;
    }
}


bool mixer_3d::gather_sources(std::vector<qvn_source*>* sources) noexcept {
    const int max_distance = flags ? flags->get_state(QVN_CONTROL_MIXING_3D_MAX_DISTANCE) : 300;
    const int attenuation = flags ? flags->get_state(QVN_CONTROL_MIXING_3D_ATTENUATION) : 0;
    const bool reverb = flags ? flags->get_state(QVN_CONTROL_MIXING_3D_REVERB_ENABLE) != 0 : true;
    const int n = block_frames;
    const int h = n / 2;
    const int f = fft_size;
    bool rendered = false;
    if (!sources) return false;
    ++calls;
    std::uint32_t index = 0;
    for (qvn_source* source : *sources) {
        // Entries without renderer state belong to a mixer that has not
        // prepared 3D; there is nothing to render them with.
        if (!source || !source->hrtf_left) continue;
        ++index;
        const bool due = source->changed || reverb != source->last_reverb;
        // Rendered before the last reset (or never): nothing of it is left
        // in the streams.
        const bool fresh = source->render_epoch != epoch;
        source->render_epoch = epoch;
        // The later partitions the last call left over come first, whatever
        // the source does now.
        const bool caught_up = source->deferred && !fresh;
        if (caught_up) {
            catch_up_source(source, true);
            // They belong to the responses the source had: render them
            // before a move replaces those.
            if (due) render_still_batches();
        }
        source->deferred = false;
        float gain = source->block_gain;
        const int distance = source->near_distance + source->far_distance;
        if (attenuation != 0 && source->near_distance != 0) {
            // Float throughout: an int product overflows for large maxima.
            const float d = std::min(static_cast<float>(max_distance),
                                     static_cast<float>(distance));
            gain *= dB2lin(d * static_cast<float>(attenuation) / -100.0f);
        }
        if (!has_sound(source)) {
            // Silent with a silent history: nothing to render, and nothing
            // of it in the streams to hand over when it starts again.
            if (due) recompute_responses(source, reverb);
            source->still = true;
            source->previous_in_ring = false;
            continue;
        }

        stream_mode mode;
        if (per_pair_reference) {
            if (due) recompute_responses(source, reverb);
            mode = stream_mode::both;
            source->still = false;
        } else if (due || fresh) {
            // Moving: both cross-fade streams, from the half block stream B
            // had not yet rendered on (with the responses it was heard with).
            if (due && !fresh && source->still) add_half_block_to_stream_b(source);
            if (due) recompute_responses(source, reverb);
            mode = stream_mode::both;
            source->still = false;
        } else if (!source->still) {
            // Came to rest: stream B ends where stream A's block ends, and
            // stream C takes over from the next block on.
            mode = stream_mode::entering;
            source->still = true;
        } else {
            mode = stream_mode::still;
        }

        float* prev = source->previous_block;
        qvn_block_ring* ring = source->ring;
        // The talker's shared spectra fit when this listener's previous block
        // was the talker's block before this one, unchanged but for a gain.
        const bool in_sequence = !per_pair_reference && source->has_audio && ring != nullptr &&
                                 source->previous_in_ring && source->previous_seq + 1 == source->current_seq &&
                                 ring->spectra_floats() == shared_spectra_floats(common);
        if (mode == stream_mode::still) {
            const float* shared = in_sequence ? shared_spectra(ring, source->current_seq) : nullptr;
            // Every other call (staggered over the sources) a still source
            // whose input the ring holds leads: first partition now, the
            // rest with the next call's full rendering. Without the ring's
            // copy the next call would need a transform of its own.
            const bool lead = shared != nullptr && !caught_up && num_partitions > 1 && ((calls + index) & 1u) == 0;
            still_batch& batch = lead ? lead_batch : full_batch;
            fill_still_entry(batch, source, ring, source->current_seq, shared, source->previous_gain, prev);
            if (lead) {
                source->deferred = true;
                source->deferred_seq = source->current_seq;
                source->deferred_gain = source->previous_gain;
            }
            if (++batch.count == STILL_GROUP_SIZE) render_still_batches();
        } else {
            qvn_spectral_source& g = group[group_count];
            // Stream B mixes the two blocks: one gain must fit both.
            const float* shared = mode == stream_mode::both && in_sequence && gain == source->previous_gain
                                      ? shared_spectra(ring, source->current_seq)
                                      : nullptr;
            if (shared != nullptr) {
                group_held[group_held_count++] = {ring, source->current_seq};
                g.a_re = shared;
                g.a_im = shared + f;
                g.b_re = shared + 2 * f;
                g.b_im = shared + 3 * f;
                g.gain = gain;
            } else {
                // Stream A takes the previous block, stream B the block half a
                // block later (which ends with the previous block when the
                // source comes to rest).
                float* shifted = shift_work.get();
                qvn_copy(prev + h, shifted, h);
                if (mode == stream_mode::entering) {
                    qvn_zero(shifted + h, h);
                } else {
                    scale_source_block(source, gain, h, shifted + h);
                }
                float* spectra = group_spectra.get() + static_cast<size_t>(group_count) * 4 * f;
                transform_pair(prev, shifted, spectra, spectra + f, spectra + 2 * f, spectra + 3 * f);
                g.a_re = spectra;
                g.a_im = spectra + f;
                g.b_re = spectra + 2 * f;
                g.b_im = spectra + 3 * f;
                g.gain = 1.0f;
            }
            g.h_left = source->hrtf_left;
            g.h_right = source->hrtf_right;
            if (++group_count == GROUP_SIZE) render_group_both();
        }

        // This call's block (silence when it delivered none) is the next
        // call's history; the block it follows stays one call longer, for a
        // catch-up that cannot read the ring.
        scale_source_block(source, gain, n, source->older_block);
        std::swap(source->previous_block, source->older_block);
        source->previous_in_ring = source->has_audio && ring != nullptr;
        source->previous_seq = source->current_seq;
        source->previous_gain = gain;
        rendered = true;
    }
    if (group_count > 0) render_group_both();
    render_still_batches();
    return rendered;
}

void mixer_3d::synthesise(float* out) noexcept {
    const int n = block_frames;
    const int h = n / 2;
    const int slot = ring_offset;
    if (cross_fade_calls > 0) {
        inverse_slot(delay_line_a_left.get() + slot, delay_line_a_right.get() + slot, overlap_a_left.get(),
                     overlap_a_right.get());
        inverse_slot(delay_line_b_left.get() + slot, delay_line_b_right.get() + slot, overlap_b_left.get(),
                     overlap_b_right.get());
        for (float* o : {overlap_a_left.get(), overlap_a_right.get(), overlap_b_left.get(), overlap_b_right.get()})
            qvn_multiply_I(window.get(), o, n);

        qvn_add(overlap_a_left.get(), saved_halves.get(), out, h);
        qvn_add(overlap_a_right.get(), saved_halves.get() + n, out + n, h);
        qvn_add(overlap_a_left.get() + h, overlap_b_left.get(), out + h, h);
        qvn_add(overlap_a_right.get() + h, overlap_b_right.get(), out + n + h, h);
        qvn_copy(overlap_b_left.get() + h, saved_halves.get(), h);
        qvn_copy(overlap_b_right.get() + h, saved_halves.get() + n, h);

        for (Ipp32fc* d : {delay_line_a_left.get(), delay_line_a_right.get(), delay_line_b_left.get(),
                           delay_line_b_right.get()})
            qvn_zero(d + slot, half_bins);
        for (float* o : {overlap_a_left.get(), overlap_a_right.get(), overlap_b_left.get(), overlap_b_right.get()})
            qvn_shift_and_clear(o, n, fft_size);
        if (--cross_fade_calls == 0) clear_cross_fade_streams();
    } else {
        qvn_zero(out, 2 * n);
    }
    if (still_calls > 0) {
        // Stream C is stream A without the window.
        inverse_slot(delay_line_c_left.get() + slot, delay_line_c_right.get() + slot, overlap_c_left.get(),
                     overlap_c_right.get());
        qvn_add_I(overlap_c_left.get(), out, n);
        qvn_add_I(overlap_c_right.get(), out + n, n);
        qvn_zero(delay_line_c_left.get() + slot, half_bins);
        qvn_zero(delay_line_c_right.get() + slot, half_bins);
        qvn_shift_and_clear(overlap_c_left.get(), n, fft_size);
        qvn_shift_and_clear(overlap_c_right.get(), n, fft_size);
        if (--still_calls == 0) clear_still_stream();
    }
    ring_offset = (ring_offset + half_bins) % (num_partitions * half_bins);
}

void mixer_3d::process_3d_mixer(float* out, std::vector<qvn_source*>* sources) noexcept {
    const bool rendered = gather_sources(sources);
    if (rendered) {
        // Content of this call leaves the last partition's slot P - 1 calls
        // later, its overlap one call after that and stream B's saved half
        // one more: P + 1 further calls may sound.
        tail_calls = num_partitions + 1;
    } else if (tail_calls == 0) {
        qvn_zero(out, 2 * block_frames);  // everything is silent: nothing to transform
        return;
    } else {
        --tail_calls;
    }

    synthesise(out);

    // The tail has played out; drop rounding residue so the state is exactly
    // silent again.
    if (!rendered && tail_calls == 0) reset();
}

void mixer_3d::clear_cross_fade_streams() noexcept {
    for (Ipp32fc* d : {delay_line_a_left.get(), delay_line_a_right.get(), delay_line_b_left.get(),
                       delay_line_b_right.get()})
        qvn_zero(d, num_partitions * half_bins);
    for (float* o : {overlap_a_left.get(), overlap_a_right.get(), overlap_b_left.get(), overlap_b_right.get()})
        qvn_zero(o, fft_size);
    qvn_zero(saved_halves.get(), 2 * block_frames);
    cross_fade_calls = 0;
}

void mixer_3d::clear_still_stream() noexcept {
    qvn_zero(delay_line_c_left.get(), num_partitions * half_bins);
    qvn_zero(delay_line_c_right.get(), num_partitions * half_bins);
    qvn_zero(overlap_c_left.get(), fft_size);
    qvn_zero(overlap_c_right.get(), fft_size);
    still_calls = 0;
}

void mixer_3d::reset() noexcept {
    clear_cross_fade_streams();
    clear_still_stream();
    ring_offset = 0;
    tail_calls = 0;
    // Sources rendered before now find nothing of theirs in the streams.
    if (++epoch == 0) epoch = 1;
}

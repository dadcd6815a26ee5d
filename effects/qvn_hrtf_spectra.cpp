/*
 * Builds both ears' head-related tables in frequency-domain form for partitioned convolution and
 * shares them through a process-wide cache. initialize derives the block length, checks the common
 * object's sizes, and asks the cache for a set keyed by the tables' identity and the sizes.
 * build_hrtf_spectra runs only when no live set matches; it transforms each row's partitions and
 * packs the half spectra. The common object holds the set through a shared pointer, and release
 * drops that hold.
 */
#include "effects/qvn_hrtf_spectra.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "data/quorvane_tables.h"
#include "engine/quorvane_FFT.h"
#include "engine/quorvane_exception.h"
#include "engine/quorvane_vector_math.h"
#include "engine/qvn_shared_spectra.h"

namespace {

constexpr int HRIR_ROWS = QVN_HRIR_ROWS;  // 672

[[noreturn]] void refuse(const char* what) {
    throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_INVALID_VALUE,
                             "3D renderer: %s", what);
}

// Packs the first half of a full spectrum of a real signal: bins 1 .. F/2 - 1
// as they are, bin 0 as (DC, Nyquist).
void pack_spectrum(const Ipp32fc* full, Ipp32fc* packed, int fft_size) {
    // For fft_size 1024, half is 512: packed[0] pairs bin 0's real part with bin 512's real part,
    // and bins 1..511 follow, 512 values in all. For real input the imaginary parts of those two
    // bins are zero.
    const int half = fft_size / 2;
    packed[0].re = full[0].re;
    packed[0].im = full[half].re;
    std::memcpy(packed + 1, full + 1, sizeof(Ipp32fc) * static_cast<size_t>(half - 1));
}

// Everything the head-related spectra are computed from.
struct hrtf_key {
    const float* left;
    const float* right;
    int left_columns, right_columns;
    unsigned long long left_serial, right_serial;
    int block, fft_size, filter_length, num_partitions;

    // Keys match only when every field does, so a different table address, serial, width or size
    // gives a separate cache entry.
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
    // Each row holds p packed partitions of half bins each; for example, F = 1024 and p = 3 give
    // 1536 complex values per row.
    const int per_row = p * half;

    auto built = std::make_shared<qvn_spectra_set>();
    Ipp32fc** arrays[2] = {built->add_array(HRIR_ROWS), built->add_array(HRIR_ROWS)};
    quorvane_FFT fft(f, false);
    const qvn_buffer taps = make_buffer(f);
    const qvn_complex_buffer spectrum = make_complex_buffer(f);
    for (int ear = 0; ear < 2; ++ear) {
        const quorvane_table& table = ear == 0 ? left : right;
        Ipp32fc** rows = arrays[ear];
        // Taps beyond filter_length are ignored even when the table is wider; a narrower table
        // leaves the later partitions silent.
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
                // Example: block 480 and usable 1000 give partitions of 480, 480 and 40 taps; a
                // partition starting at or past usable gets count 0.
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

// Enforces the sizes the packed layout relies on. For example, block 480 with filter_length 1000
// needs num_partitions (1000 + 479) / 480 = 3 and an fft_size of at least 960, so 1024.
void qvn_hrtf_spectra::check_sizes(const quorvane_common_object* common, int block_frames) {
    if (!common) refuse("no common object");
    const int f = common->fft_size;
    const int p = common->num_partitions;
    if (block_frames < 2 || (block_frames & 1)) refuse("block length must be even and positive");
    if (!check_power_of_2(f) || f < 2 * block_frames) refuse("fft_size must be a power of two of at least twice the block");
    if (common->filter_length < 1 || p != (common->filter_length + block_frames - 1) / block_frames)
        refuse("num_partitions must be ceil(filter_length / block_frames)");
}

void qvn_hrtf_spectra::initialize(quorvane_common_object* common) {
    if (!common) refuse("no common object");
    // The block length comes from the configured output frames and rate, so it is part of the key,
    // and another configuration gets its own spectra.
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
    // The build runs only on a cache miss. If the lookup or the build throws, the lines below are
    // skipped and the common object keeps whatever spectra it held.
    std::shared_ptr<const qvn_spectra_set> spectra =
        hrtf_cache().get(key, [&] { return build_hrtf_spectra(left, right, key); });
    // The old hold is released only once the new set is in hand; when both are the same set, the
    // local pointer keeps it alive across the release.
    release(common);
    common->hrtf_left = spectra->arrays[0];
    common->hrtf_right = spectra->arrays[1];
    common->hrtf_spectra = std::move(spectra);
}

void qvn_hrtf_spectra::release(quorvane_common_object* common) noexcept {
    if (!common) return;
    common->hrtf_left = nullptr;
    common->hrtf_right = nullptr;
    common->hrtf_spectra.reset();
}

// Reports how many spectra sets the cache currently counts as live.
int qvn_hrtf_spectra::live_sets() { return hrtf_cache().live_sets(); }

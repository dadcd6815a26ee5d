// The shared head-related spectra: the partitioned spectra of the two
// head-related tables (quorvane_table_id::j_l_irs / j_r_irs), computed once
// per library instance and shared read-only by every 3D renderer of that
// instance, and by every other instance with the same tables and sizes.
//
// Threading: initialize and release run off the audio path (the sound manager's
// constructor and destructor); they are thread-safe, and concurrent callers
// with the same tables and sizes build once. The spectra are read without
// locks: they never change once built.
#ifndef QVN_HRTF_SPECTRA_H
#define QVN_HRTF_SPECTRA_H

#include "engine/quorvane_common_object.h"

class qvn_hrtf_spectra {
public:
    // Fills common->hrtf_left / hrtf_right: 672 arrays per ear of
    // num_partitions partition spectra. Needs fft_size, filter_length,
    // num_partitions and the library configuration's block length set.
    // Partition j of a row holds taps j*B .. j*B + B - 1 (B = block_frames,
    // taps at or beyond filter_length are zero), zero-padded to fft_size and
    // stored as fft_size / 2 complex values: bins 0 .. fft_size/2 - 1, with
    // bin 0 packed as (DC, Nyquist) (both real for a real response).
    // A common object asking with the same tables (address, shape and
    // serial, see data/quorvane_tables.h) and the same sizes as one that
    // still holds spectra receives those; otherwise they are built
    // (allocates). common->hrtf_spectra keeps them alive.
    // Throws quorvane_exception (QVN_ERROR_INVALID_VALUE) for sizes or tables
    // it cannot use and std::bad_alloc when memory runs out; the common
    // object is left unchanged in either case.
    static void initialize(quorvane_common_object* common);
    // Lets go of the spectra initialize gave (freed with their last holder)
    // and nulls the two pointers; safe on a common object that holds none.
    static void release(quorvane_common_object* common) noexcept;
    // Distinct sets of head-related spectra held in the process now.
    static int live_sets();
    // Throws quorvane_exception (QVN_ERROR_INVALID_VALUE) unless the common
    // object's sizes suit blocks of block_frames: an even block length,
    // fft_size a power of two of at least two blocks, num_partitions =
    // ceil(filter_length / block_frames).
    static void check_sizes(const quorvane_common_object* common, int block_frames);
};

#endif  // QVN_HRTF_SPECTRA_H

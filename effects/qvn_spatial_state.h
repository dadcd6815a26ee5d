// The 3D renderer's state of one talker as heard by one listener: the
// talker's interpolated head-related spectra, its block history and the
// renderer's bookkeeping. A listener's source entry (engine/qvn_source.h)
// carries one; only mixer_3d reads or writes it, inside the owning mixer's
// mutex.
//
// The spectra and the history live in one slab of floats, allocated off the
// audio path and handed from entry to entry by the mixer (attach zeroes it,
// so a reused slab carries nothing of its last talker).
#ifndef QVN_SPATIAL_STATE_H
#define QVN_SPATIAL_STATE_H

#include <cstdint>

#include "engine/quorvane_complex.h"
#include "engine/quorvane_vector_math.h"
#include "engine/qvn_block_ring.h"

struct qvn_spatial_state {
    // Floats of the slab for these sizes: two response arrays of
    // fft_size * num_partitions / 2 complex values, then the last two blocks
    // of the history.
    static int slab_floats(int block_frames, int fft_size, int num_partitions) noexcept;
    // Takes ownership of such a slab, zeroes it and points the fields below
    // into it. Does nothing (the slab is freed) when a slab is attached.
    void attach(qvn_buffer slab, int block_frames, int fft_size, int num_partitions) noexcept;
    bool attached() const noexcept { return storage != nullptr; }
    // Gives up the slab (null when there is none) and clears the pointers
    // into it.
    qvn_buffer release() noexcept;

    // fft_size x num_partitions / 2: interpolated left-ear spectra, chunked
    // by bins (see qvn_response_index in effects/qvn_spectral_accumulate.h)
    Ipp32fc* hrtf_left = nullptr;
    Ipp32fc* hrtf_right = nullptr;  // the same for the right ear
    float* previous_block = nullptr;  // block_frames, zeroed: the last block rendered
    // block_frames, zeroed: the block before previous_block (the renderer
    // writes each new block here and swaps the two pointers)
    float* older_block = nullptr;
    bool last_reverb = true;  // reverb control the spectra were computed for
    // still: rendered once, into the still stream (its responses did not
    // change since the call before); previous_in_ring: previous_block is
    // previous_gain times the converted block previous_seq of the talker's
    // ring; render_epoch: the renderer's epoch when last rendered.
    bool still = false;
    bool previous_in_ring = false;
    std::uint32_t render_epoch = 0;
    qvn_block_seq previous_seq = 0;
    float previous_gain = 0.0f;
    // A still talker rendered in the last call with its first partition
    // only: the later partitions of that call's stream-C input (the ring's
    // spectra of block deferred_seq at deferred_gain, or older_block) are
    // still owed to the next call.
    bool deferred = false;
    qvn_block_seq deferred_seq = 0;
    float deferred_gain = 0.0f;

private:
    qvn_buffer storage;  // the slab
};

#endif  // QVN_SPATIAL_STATE_H

/*
 * Lays out one slab of floats for a talker's 3D state. attach zeroes the slab and points both
 * ears' response arrays and the two history blocks into it. release clears those pointers and
 * hands the slab back for reuse.
 */
#include "effects/qvn_spatial_state.h"

#include <utility>

int qvn_spatial_state::slab_floats(int block_frames, int fft_size, int num_partitions) noexcept {
    return 2 * fft_size * num_partitions + 2 * block_frames;
}

void qvn_spatial_state::attach(qvn_buffer slab, int block_frames, int fft_size, int num_partitions) noexcept {
    if (storage != nullptr || slab == nullptr) return;
    storage = std::move(slab);
    float* floats = storage.get();
    qvn_zero(floats, slab_floats(block_frames, fft_size, num_partitions));
    // Each ear takes fft_size / 2 complex values per partition. For example, fft_size 512 with 3
    // partitions gives 1536 floats per ear, and the history starts at float 3072.
    const int response_floats = fft_size * num_partitions;
    hrtf_left = reinterpret_cast<Ipp32fc*>(floats);
    hrtf_right = reinterpret_cast<Ipp32fc*>(floats + response_floats);
    previous_block = floats + 2 * response_floats;
    older_block = previous_block + block_frames;
}

qvn_buffer qvn_spatial_state::release() noexcept {
    hrtf_left = nullptr;
    hrtf_right = nullptr;
    previous_block = nullptr;
    older_block = nullptr;
    return std::move(storage);
}

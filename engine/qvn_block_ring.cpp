#include "engine/qvn_block_ring.h"

#include <new>

#include "engine/quorvane_vector_math.h"

qvn_block_ring::qvn_block_ring(int channel_count, int frames, int slots)
    : channels(channel_count == 2 ? 2 : 1),
      block_frames(frames),
      capacity(slots),
      block_values(channels * frames),
      slot_mask(static_cast<qvn_block_seq>(slots - 1)),
      // Not zeroed: a slot is read only after it was written. Untouched
      // slots of a talker who never speaks cost no resident memory.
      samples(qvn_malloc_32f(slots * channels * frames)) {
    if (samples == nullptr) throw std::bad_alloc();
    // Slots are addressed by seq & slot_mask, which stays right as seq wraps.
    if (slots < 1 || (slots & (slots - 1)) != 0) {
        qvn_free(samples);
        throw std::bad_alloc();
    }
}

qvn_block_ring::~qvn_block_ring() { qvn_free(samples); }

qvn_block_seq qvn_block_ring::write(const float* block) noexcept {
    const qvn_block_seq seq = next_seq++;
    qvn_copy(block, samples + static_cast<std::size_t>(seq & slot_mask) * block_values, block_values);
    return seq;
}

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

qvn_block_ring::~qvn_block_ring() {
    qvn_free(samples);
    qvn_free(spectra);
}

void qvn_block_ring::enable_spectra(int floats_per_block) {
    if (spectra_ready.load(std::memory_order_acquire)) return;
    // One builder; a caller that finds another building goes on without:
    // its listener transforms blocks itself until the room is there.
    if (spectra_building.exchange(true, std::memory_order_acq_rel)) return;
    float* built = qvn_malloc_32f(SPECTRA_SLOTS * floats_per_block);
    if (built == nullptr) {
        spectra_building.store(false, std::memory_order_release);
        throw std::bad_alloc();
    }
    spectra = built;
    spectra_size = floats_per_block;
    spectra_ready.store(true, std::memory_order_release);
}

const float* qvn_block_ring::acquire_spectra(qvn_block_seq seq) noexcept {
    std::atomic<std::uint64_t>& state = spectra_state[seq % SPECTRA_SLOTS];
    std::uint64_t s = state.load(std::memory_order_acquire);
    for (;;) {
        if (static_cast<qvn_block_seq>(s >> 32) != seq || (s & READY) == 0) return nullptr;
        // Acquire: the spectra were written before the slot was made ready.
        if (state.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_acquire))
            return spectra_slot(seq);
    }
}

float* qvn_block_ring::claim_spectra(qvn_block_seq seq) noexcept {
    std::atomic<std::uint64_t>& state = spectra_state[seq % SPECTRA_SLOTS];
    std::uint64_t s = state.load(std::memory_order_acquire);
    for (;;) {
        if ((s & (BUSY | READERS)) != 0) return nullptr;
        // A slot holding this block or a newer one stays: others need it more.
        if ((s & READY) != 0 && static_cast<std::int32_t>(static_cast<qvn_block_seq>(s >> 32) - seq) >= 0)
            return nullptr;
        // Acquire: every earlier reader has finished reading the slot.
        const std::uint64_t busy = static_cast<std::uint64_t>(seq) << 32 | BUSY;
        if (state.compare_exchange_weak(s, busy, std::memory_order_acquire, std::memory_order_acquire))
            return spectra_slot(seq);
    }
}

void qvn_block_ring::publish_spectra(qvn_block_seq seq) noexcept {
    // Release: the spectra are written before anyone may read them.
    spectra_state[seq % SPECTRA_SLOTS].store(static_cast<std::uint64_t>(seq) << 32 | READY | 1,
                                             std::memory_order_release);
}

void qvn_block_ring::release_spectra(qvn_block_seq seq) noexcept {
    // Release: this reader's reads come before the slot is written again.
    spectra_state[seq % SPECTRA_SLOTS].fetch_sub(1, std::memory_order_release);
}

qvn_block_seq qvn_block_ring::write(const float* block) noexcept {
    const qvn_block_seq seq = next_seq++;
    qvn_copy(block, samples + static_cast<std::size_t>(seq & slot_mask) * block_values, block_values);
    return seq;
}

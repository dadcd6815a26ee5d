// A talker's processed blocks, stored once and read by every listener that
// hears the talker.
//
// The talker writes each 48 kHz block into the next of `capacity` slots and
// gets a sequence number (0, 1, 2, ...); listeners' queues hold sequence
// numbers, not copies, and read the slot seq % capacity when they mix.
//
// A slot is overwritten `capacity` writes after it was filled. The room keeps
// every listener's queue free of entries that old (qvn_mixer::deliver and
// qvn_mixer::expire), so a slot is never read while it is written: with
// capacity above QVN_MIXER_MAX_QUEUED_BLOCKS + 1, a queue at its bound still reads
// only slots the talker is not about to write.
//
// Threading: write() is called by the talker's thread under its input mutex;
// reads happen under a listener's mixer mutex after the block was queued
// (the queue's release and acquire order the write before the read), and a
// listener gives a queued block back only after reading it.
// No member allocates or locks except the constructor and enable_spectra.
//
// Shared spectra: once a listener renders in 3D, the ring also keeps the
// forward transforms of its most recent blocks (SPECTRA_SLOTS of them, slot
// seq % SPECTRA_SLOTS), computed by the first listener that needs one and
// read by every other, so a talker's block is transformed once per period
// rather than once per listener. Listeners run on their own threads under
// their own mutexes; each slot is handed over through one atomic state word
// (block, being written, ready, readers): a slot is written only while it has
// no reader and read only while it is ready, and a listener that finds a slot
// taken computes its own copy instead of waiting.
#ifndef QVN_BLOCK_RING_H
#define QVN_BLOCK_RING_H

#include <atomic>
#include <cstddef>
#include <cstdint>

// Sequence number of a talker's block; wraps after 2^32 blocks (over a year
// of 10 ms blocks), so order is compared by signed difference.
using qvn_block_seq = std::uint32_t;
// True when block a is not newer than block b.
inline bool qvn_seq_not_after(qvn_block_seq a, qvn_block_seq b) {
    return static_cast<std::int32_t>(a - b) <= 0;
}

class qvn_block_ring {
public:
    // channels: 1 or 2 (planar blocks of channels x block_frames floats).
    // capacity: a power of two. Throws std::bad_alloc when memory runs out.
    qvn_block_ring(int channels, int block_frames, int capacity);
    ~qvn_block_ring();
    qvn_block_ring(const qvn_block_ring&) = delete;
    qvn_block_ring& operator=(const qvn_block_ring&) = delete;

    // Copies one planar block into the next slot; returns its sequence number.
    qvn_block_seq write(const float* block) noexcept;
    // Channel c of the block with sequence number seq (as long as it was
    // written within the last `capacity` writes).
    float* block(qvn_block_seq seq, int c) const noexcept {
        return samples + static_cast<std::size_t>(seq & slot_mask) * block_values +
               static_cast<std::size_t>(c) * block_frames;
    }
    // Sequence number the next write will get (writes so far).
    qvn_block_seq next_sequence() const noexcept { return next_seq; }
    int get_capacity() const noexcept { return capacity; }
    int get_channels() const noexcept { return channels; }

    // Blocks whose spectra the ring keeps at once.
    static constexpr int SPECTRA_SLOTS = 4;
    // Makes room for the shared spectra, floats_per_block floats per block;
    // does nothing when there is room already (the first size stays). Safe
    // to call from several threads. Throws std::bad_alloc.
    void enable_spectra(int floats_per_block);
    // Floats per block of the shared spectra; 0 until enable_spectra.
    int spectra_floats() const noexcept { return spectra_ready.load(std::memory_order_acquire) ? spectra_size : 0; }
    // The ready spectra of block seq, now held for reading until
    // release_spectra(seq); null when the slot holds something else.
    const float* acquire_spectra(qvn_block_seq seq) noexcept;
    // The slot of block seq for writing its spectra, or null when the slot
    // is being read or written or already holds seq or a newer block. The
    // caller fills it and calls publish_spectra(seq).
    float* claim_spectra(qvn_block_seq seq) noexcept;
    // Marks a claimed slot ready, held for reading by the caller (who then
    // calls release_spectra(seq) like any reader).
    void publish_spectra(qvn_block_seq seq) noexcept;
    void release_spectra(qvn_block_seq seq) noexcept;

private:
    int channels;
    int block_frames;
    int capacity;
    int block_values;        // channels x block_frames
    qvn_block_seq slot_mask;  // capacity - 1
    float* samples;          // capacity x block_values, planar per slot
    qvn_block_seq next_seq = 0;  // talker side only

    // Spectra slots: state = block << 32 | READY | BUSY | readers.
    static constexpr std::uint64_t READY = 1u << 31;
    static constexpr std::uint64_t BUSY = 1u << 30;
    static constexpr std::uint64_t READERS = BUSY - 1;
    float* spectra = nullptr;  // SPECTRA_SLOTS x spectra_size, set once
    int spectra_size = 0;
    std::atomic<bool> spectra_ready{false};
    std::atomic<bool> spectra_building{false};
    std::atomic<std::uint64_t> spectra_state[SPECTRA_SLOTS] = {};
    float* spectra_slot(qvn_block_seq seq) const noexcept {
        return spectra + static_cast<std::size_t>(seq % SPECTRA_SLOTS) * static_cast<std::size_t>(spectra_size);
    }
};

#endif  // QVN_BLOCK_RING_H

// One talker as heard by one listener: the entry a listener's mixer keeps
// per other participant of the room.
//
// It holds the listener's queue of the talker's delivered blocks (sequence
// numbers into the talker's qvn_block_ring with the whisper/sidebar gain of
// each, not copies), the channel blocks the mixer hands to the renderer for
// the current call, the geometry the room writes and, once the listener has
// switched 3D on, the 3D renderer's state of the talker (qvn_spatial_state,
// which only the renderer reads and writes).
//
// Threading: every field is guarded by the owning qvn_mixer's mutex, except
// the queue's producer side (try_push; see below); the renderer reads and
// writes its fields inside that mutex. The queue functions neither allocate
// nor lock.
#ifndef QVN_SOURCE_H
#define QVN_SOURCE_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "effects/qvn_spatial_state.h"
#include "engine/quorvane_complex.h"
#include "engine/quorvane_vector_math.h"
#include "engine/qvn_block_ring.h"

// Mixer constants.
// Most blocks one talker may have waiting for one listener; a fuller queue
// drops its oldest block (50 blocks: 0.5 s at 10 ms blocks).
constexpr int QVN_MIXER_MAX_QUEUED_BLOCKS = 50;
// Slots of a talker's block ring: more than every block a full queue may
// still read plus the block being written, and a power of two.
constexpr int QVN_MIXER_RING_SLOTS = 64;
static_assert(QVN_MIXER_RING_SLOTS >= QVN_MIXER_MAX_QUEUED_BLOCKS + 2, "ring too small for the queues");
// Entries a mixer reserves room for, so joining rarely reallocates.
constexpr int QVN_MIXER_SOURCE_CAPACITY = 200;
// Gain of a mono talker on each ear of the plain stereo mix (-3 dB, 1/sqrt 2).
constexpr float QVN_MIXER_MONO_TO_STEREO_GAIN = 0.70710677f;
// Make-up gain applied to the rendered binaural mix.
constexpr float QVN_MIXER_SPATIAL_OUTPUT_GAIN = 1.07f;

// One channel of a talker: its current block and the renderer's weights.
struct qvn_source_channel {
    float weights[8];      // interpolation weights of the eight neighbours (renderer)
    int indices[8];        // head-related table rows of those neighbours (renderer)
    int azimuth_offset;    // degrees added to the talker's azimuth; 0
    int elevation_offset;  // degrees added to the talker's elevation; 0
    // block_frames floats: this call's block, to be scaled by block_gain.
    // Points into the talker's ring (entries of a mixer) or at the entry's
    // own storage (stand-alone entries); readers never write through it.
    float* block;
};

// One queued block: its sequence number in the talker's ring and its gain.
struct qvn_queued_block {
    qvn_block_seq seq;
    float gain;
};

struct alignas(64) qvn_source {
    // Stand-alone entry (renderer tests and benchmarks): owns its channel
    // blocks, which the caller fills, and, when fft_size and num_partitions
    // are positive, the renderer state. channels: 1 or 2 (anything but 2
    // counts as 1). Throws std::bad_alloc when memory runs out.
    qvn_source(int id, int channels, int block_frames, int fft_size, int num_partitions);
    // Entry of a mixer reading the talker's blocks from ring (borrowed, must
    // outlive every queued block; channels follow the ring). No renderer
    // state until attach_spatial_state.
    qvn_source(int id, int block_frames, qvn_block_ring* ring);
    ~qvn_source();
    qvn_source(const qvn_source&) = delete;
    qvn_source& operator=(const qvn_source&) = delete;

    // The queue has one producer, the talker's delivery (under the talker's
    // input mutex), and one consumer, everything else (under the owning
    // mixer's mutex). The producer appends without the mixer's mutex as long
    // as try_push succeeds; the rest needs the mutex.

    // Producer, without the mixer's mutex: appends block seq with gain and
    // returns true, unless the queue holds QVN_MIXER_MAX_QUEUED_BLOCKS blocks
    // or its oldest block is not newer than expire_seq (then nothing changes
    // and push_block must be used, under the mutex).
    bool try_push(qvn_block_seq seq, float gain, qvn_block_seq expire_seq) noexcept {
        const std::uint32_t tail = queue_tail.load(std::memory_order_relaxed);
        const std::uint32_t head = queue_head.load(std::memory_order_acquire);
        const std::uint32_t length = tail - head;
        if (length >= QVN_MIXER_MAX_QUEUED_BLOCKS) return false;
        if (length > 0 && qvn_seq_not_after(queue[head % QUEUE_SLOTS].seq, expire_seq)) return false;
        queue[tail % QUEUE_SLOTS] = {seq, gain};
        queue_tail.store(tail + 1, std::memory_order_release);
        return true;
    }
    // Producer, under the mutex: drops queued blocks up to expire_seq, then
    // appends block seq with gain; when QVN_MIXER_MAX_QUEUED_BLOCKS blocks
    // are already waiting the oldest is dropped first. Returns true when this
    // call starts an overflow episode (the first drop since the queue was
    // last empty or cleared), so the caller can warn once.
    bool push_block(qvn_block_seq seq, float gain, qvn_block_seq expire_seq) noexcept;
    // Under the mutex: drops queued blocks with a sequence number up to
    // last_seq (blocks the talker is about to overwrite); true when blocks
    // remain queued.
    bool expire(qvn_block_seq last_seq) noexcept;
    // Consumer: takes the oldest queued block as this call's block
    // (current_seq, block_gain) without releasing its place; false when none
    // waits. finish_block releases it once its samples have been read, so
    // the talker never overwrites a block that is being read.
    bool take_block() noexcept;
    void finish_block() noexcept;
    // Channel c of this call's block (after take_block).
    const float* current_block(int c) const noexcept { return ring->block(current_seq, c); }
    // Points the channel blocks at this call's block, for the renderer.
    void point_channels_at_current() noexcept {
        for (int c = 0; c < num_channels; ++c) channel_data[c].block = ring->block(current_seq, c);
    }
    // Consumer: drops every queued block.
    void clear_queue() noexcept;
    int queued_blocks() const noexcept {
        return static_cast<int>(queue_tail.load(std::memory_order_acquire) -
                                queue_head.load(std::memory_order_relaxed));
    }

    // Renderer state: one slab of 2 * fft_size * num_partitions +
    // 2 * block_frames floats, zeroed (qvn_spatial_state).
    static int spatial_slab_floats(int block_frames, int fft_size, int num_partitions) noexcept {
        return qvn_spatial_state::slab_floats(block_frames, fft_size, num_partitions);
    }
    // Takes ownership of such a slab and points the renderer state into it.
    // Does nothing (the slab is freed) when the entry already has its state.
    void attach_spatial_state(qvn_buffer slab, int fft_size, int num_partitions) noexcept;
    bool has_spatial_state() const noexcept { return spatial.attached(); }
    // Gives up the slab (null when there is none) and clears the renderer
    // fields that point into it, so the mixer can hand the slab to a later
    // entry instead of freeing it on the audio thread.
    qvn_buffer release_spatial_state() noexcept;

    // What a delivery and an output call touch comes first, on the entry's
    // first cache line (with the first queue slots).
    // The ring the queue refers to (borrowed for a mixer entry whose talker
    // is in the room, owned through own_ring for copies delivered to the
    // mixer directly).
    qvn_block_ring* ring = nullptr;
    // Blocks appended and released so far (queue slots: count % QUEUE_SLOTS).
    std::atomic<std::uint32_t> queue_tail{0};  // written by the producer
    std::atomic<std::uint32_t> queue_head{0};  // written by the consumer
    qvn_block_seq current_seq = 0;  // the block of this call, while has_audio
    float block_gain = 1.0f;        // whisper/sidebar gain of this call's block
    int num_channels;       // 1 or 2
    bool overflowing = false;  // an overflow episode is under way (under the mutex)
    bool has_audio = false;    // a block was taken from the queue for this call
    bool removed = false;      // the talker left; deleted at the mixer's next output call
    static constexpr std::uint32_t QUEUE_SLOTS = 64;  // a power of two above the bound
    qvn_queued_block queue[QUEUE_SLOTS] = {};  // written by the producer only

    qvn_source_channel channel_data[2] = {};  // only the first num_channels are used
    int id;                 // the talker's participant id
    int near_distance = 0;  // min(distance, 300), distance units
    int far_distance = 0;   // max(distance - 300, 0)
    int azimuth = 0;        // degrees, -180..180, positive to the listener's right
    int elevation = 0;      // degrees, -90..90
    bool changed = true;      // geometry changed: the renderer must recompute the spectra
    // The 3D renderer's state of this talker (its spectra, block history and
    // bookkeeping), attached once the listener has switched 3D on.
    qvn_spatial_state spatial;
    std::unique_ptr<qvn_block_ring> own_ring;

private:

    int block_frames;
    qvn_buffer block_storage;    // stand-alone entries: the channel blocks
};

#endif  // QVN_SOURCE_H

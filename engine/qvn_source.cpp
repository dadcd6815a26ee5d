/*
 * Builds a talker's entry and runs the locked producer side and the consumer side of its block
 * queue. The queue is QUEUE_SLOTS slots indexed by free-running 32-bit counters: queue_tail counts
 * appends, queue_head counts releases, and tail - head is the length even after either counter
 * wraps. take_block reads the oldest slot without moving head, and finish_block moves head past it
 * afterwards, so the two are called in that order once per block. push_block and expire drop
 * blocks from the head and keep the overflowing flag, so push_block reports only the first drop of
 * an episode.
 */
#include "engine/qvn_source.h"

#include <new>
#include <utility>

#include "engine/quorvane_vector_math.h"

qvn_source::qvn_source(int source_id, int channels, int frames, int fft_size, int num_partitions)
    : num_channels(channels == 2 ? 2 : 1), id(source_id), block_frames(frames) {
    block_storage = make_buffer(num_channels * block_frames);
    for (int c = 0; c < num_channels; ++c) channel_data[c].block = block_storage.get() + c * block_frames;
    // The renderer slab is made only when both sizes are positive; otherwise has_spatial_state
    // stays false until attach_spatial_state.
    if (fft_size > 0 && num_partitions > 0)
        attach_spatial_state(make_buffer(spatial_slab_floats(block_frames, fft_size, num_partitions)), fft_size,
                             num_partitions);
}

qvn_source::qvn_source(int source_id, int frames, qvn_block_ring* talker_ring)
    : ring(talker_ring), num_channels(talker_ring->get_channels()), id(source_id), block_frames(frames) {}

qvn_source::~qvn_source() = default;

void qvn_source::attach_spatial_state(qvn_buffer new_slab, int fft_size, int num_partitions) noexcept {
    spatial.attach(std::move(new_slab), block_frames, fft_size, num_partitions);
}

qvn_buffer qvn_source::release_spatial_state() noexcept { return spatial.release(); }

bool qvn_source::push_block(qvn_block_seq seq, float gain, qvn_block_seq expire_seq) noexcept {
    expire(expire_seq);
    bool starts_overflow = false;
    std::uint32_t head = queue_head.load(std::memory_order_relaxed);
    const std::uint32_t tail = queue_tail.load(std::memory_order_relaxed);
    // Unsigned subtraction keeps the length right across counter wrap. With 50 waiting, head moves
    // once before the new slot is written, so the queue never grows past 50 of its 64 slots.
    if (tail - head >= QVN_MIXER_MAX_QUEUED_BLOCKS) {
        // Full: the oldest block makes way.
        queue_head.store(++head, std::memory_order_release);
        starts_overflow = !overflowing;
        overflowing = true;
    }
    queue[tail % QUEUE_SLOTS] = {seq, gain};
    queue_tail.store(tail + 1, std::memory_order_release);
    return starts_overflow;
}

bool qvn_source::expire(qvn_block_seq last_seq) noexcept {
    std::uint32_t head = queue_head.load(std::memory_order_relaxed);
    const std::uint32_t tail = queue_tail.load(std::memory_order_acquire);
    const std::uint32_t first = head;
    while (head != tail && qvn_seq_not_after(queue[head % QUEUE_SLOTS].seq, last_seq)) ++head;
    if (head != first) queue_head.store(head, std::memory_order_release);
    if (head == tail) overflowing = false;
    return head != tail;
}

bool qvn_source::take_block() noexcept {
    const std::uint32_t head = queue_head.load(std::memory_order_relaxed);
    if (head == queue_tail.load(std::memory_order_acquire)) return false;
    const qvn_queued_block& next = queue[head % QUEUE_SLOTS];
    current_seq = next.seq;
    block_gain = next.gain;
    return true;
}

void qvn_source::finish_block() noexcept {
    const std::uint32_t head = queue_head.load(std::memory_order_relaxed) + 1;
    // Release: the block's samples were read before its place is given back.
    queue_head.store(head, std::memory_order_release);
    if (head == queue_tail.load(std::memory_order_acquire)) overflowing = false;  // caught up: a later overflow warns again
}

void qvn_source::clear_queue() noexcept {
    queue_head.store(queue_tail.load(std::memory_order_acquire), std::memory_order_release);
    overflowing = false;
}

#include "engine/qvn_source.h"

#include <new>

#include "engine/quorvane_vector_math.h"

qvn_source::qvn_source(int source_id, int channels, int frames, int fft_size, int num_partitions)
    : num_channels(channels == 2 ? 2 : 1), id(source_id), block_frames(frames) {
    block_storage = make_buffer(num_channels * block_frames);
    for (int c = 0; c < num_channels; ++c) channel_data[c].block = block_storage.get() + c * block_frames;
    if (fft_size > 0 && num_partitions > 0)
        attach_spatial_state(make_buffer(spatial_slab_floats(block_frames, fft_size, num_partitions)), fft_size,
                             num_partitions);
}

qvn_source::qvn_source(int source_id, int frames, qvn_block_ring* talker_ring)
    : ring(talker_ring), num_channels(talker_ring->get_channels()), id(source_id), block_frames(frames) {}

qvn_source::~qvn_source() = default;

int qvn_source::spatial_slab_floats(int frames, int fft_size, int num_partitions) noexcept {
    // Two response arrays of fft_size * num_partitions / 2 complex values,
    // then the two block histories.
    return 2 * fft_size * num_partitions + 2 * frames;
}

void qvn_source::attach_spatial_state(qvn_buffer new_slab, int fft_size, int num_partitions) noexcept {
    if (spatial_storage != nullptr || new_slab == nullptr) return;
    spatial_storage = std::move(new_slab);
    float* slab = spatial_storage.get();
    qvn_zero(slab, spatial_slab_floats(block_frames, fft_size, num_partitions));
    const int response_floats = fft_size * num_partitions;
    hrtf_left = reinterpret_cast<Ipp32fc*>(slab);
    hrtf_right = reinterpret_cast<Ipp32fc*>(slab + response_floats);
    previous_block = slab + 2 * response_floats;
    shifted_block = previous_block + block_frames;
}

bool qvn_source::push_block(qvn_block_seq seq, float gain) noexcept {
    bool starts_overflow = false;
    if (queue_length == QVN_MIXER_MAX_QUEUED_BLOCKS) {
        // Full: the oldest block makes way.
        queue_head = (queue_head + 1) % QVN_MIXER_MAX_QUEUED_BLOCKS;
        --queue_length;
        starts_overflow = !overflowing;
        overflowing = true;
    }
    queue[(queue_head + queue_length) % QVN_MIXER_MAX_QUEUED_BLOCKS] = {seq, gain};
    ++queue_length;
    has_audio = true;
    return starts_overflow;
}

bool qvn_source::pop_block_to_channels() noexcept {
    if (queue_length == 0) return false;
    const qvn_queued_block& next = queue[queue_head];
    current_seq = next.seq;
    block_gain = next.gain;
    queue_head = (queue_head + 1) % QVN_MIXER_MAX_QUEUED_BLOCKS;
    if (--queue_length == 0) {
        queue_head = 0;       // the next block goes to the first slot again
        overflowing = false;  // the listener caught up: a later overflow warns again
    }
    return true;
}

bool qvn_source::expire_slow(qvn_block_seq last_seq) noexcept {
    while (queue_length > 0 && qvn_seq_not_after(queue[queue_head].seq, last_seq)) {
        queue_head = (queue_head + 1) % QVN_MIXER_MAX_QUEUED_BLOCKS;
        --queue_length;
    }
    if (queue_length == 0) {
        queue_head = 0;
        overflowing = false;
    }
    return queue_length > 0;
}

void qvn_source::clear_queue() noexcept {
    queue_head = 0;
    queue_length = 0;
    overflowing = false;
}

#include "engine/qvn_source.h"

#include <cstdlib>
#include <new>

#include "engine/quorvane_vector_math.h"

qvn_source::qvn_source(int source_id, int channels, int frames, int fft_size, int num_partitions)
    : id(source_id), num_channels(channels == 2 ? 2 : 1), block_frames(frames) {
    bool ok = true;
    for (int c = 0; c < num_channels; ++c) {
        qvn_source_channel& channel = channel_data[c];
        channel.block = qvn_malloc_32f(block_frames);
        ok = ok && channel.block != nullptr;
        if (fft_size > 0) {
            channel.spectrum_a = qvn_malloc_32fc(fft_size);
            channel.spectrum_b = qvn_malloc_32fc(fft_size);
            ok = ok && channel.spectrum_a != nullptr && channel.spectrum_b != nullptr;
        }
    }
    const int response_values = fft_size * num_partitions;
    if (response_values > 0) {
        hrtf_left = qvn_malloc_32fc(response_values);
        hrtf_right = qvn_malloc_32fc(response_values);
        ok = ok && hrtf_left != nullptr && hrtf_right != nullptr;
    }
    previous_block = qvn_malloc_32f(block_frames);
    shifted_block = qvn_malloc_32f(block_frames);
    ok = ok && previous_block != nullptr && shifted_block != nullptr;

    // The whole pool is taken here so that delivering and mixing never
    // allocate. Pages of the slab that no block ever reaches are typically
    // never touched, so a pool that is rarely more than a few blocks deep
    // costs little resident memory.
    const int block_values = num_channels * block_frames;
    node_storage = static_cast<linked_buffer*>(
        std::malloc(sizeof(linked_buffer) * QVN_MIXER_MAX_QUEUED_BLOCKS));
    sample_storage = qvn_malloc_32f(block_values * QVN_MIXER_MAX_QUEUED_BLOCKS);
    ok = ok && node_storage != nullptr && sample_storage != nullptr;
    if (!ok) {
        release();
        throw std::bad_alloc();
    }

    for (int c = 0; c < num_channels; ++c) {
        qvn_source_channel& channel = channel_data[c];
        qvn_zero(channel.block, block_frames);
        if (fft_size > 0) {
            qvn_zero(channel.spectrum_a, fft_size);
            qvn_zero(channel.spectrum_b, fft_size);
        }
    }
    if (response_values > 0) {
        qvn_zero(hrtf_left, response_values);
        qvn_zero(hrtf_right, response_values);
    }
    qvn_zero(previous_block, block_frames);
    qvn_zero(shifted_block, block_frames);

    // Pool in reverse so the first pop hands out node 0.
    for (int i = QVN_MIXER_MAX_QUEUED_BLOCKS - 1; i >= 0; --i) {
        linked_buffer& node = node_storage[i];
        node.count = 0;
        node.samples = sample_storage + static_cast<size_t>(i) * block_values;
        node.next = free_nodes;
        free_nodes = &node;
    }
}

qvn_source::~qvn_source() { release(); }

void qvn_source::release() noexcept {
    for (qvn_source_channel& channel : channel_data) {
        qvn_free(channel.block);
        qvn_free(channel.spectrum_a);
        qvn_free(channel.spectrum_b);
        channel.block = nullptr;
        channel.spectrum_a = nullptr;
        channel.spectrum_b = nullptr;
    }
    qvn_free(hrtf_left);
    qvn_free(hrtf_right);
    qvn_free(previous_block);
    qvn_free(shifted_block);
    qvn_free(sample_storage);
    std::free(node_storage);
    hrtf_left = hrtf_right = nullptr;
    previous_block = shifted_block = nullptr;
    sample_storage = nullptr;
    node_storage = nullptr;
    linked_buffers = queue_tail = free_nodes = nullptr;
    queue_length = 0;
}

bool qvn_source::push_block(const float* block, float gain) noexcept {
    bool starts_overflow = false;
    linked_buffer* node;
    if (queue_length == QVN_MIXER_MAX_QUEUED_BLOCKS) {
        // Full: the oldest block makes way; its node becomes the newest.
        node = linked_buffers;
        linked_buffers = node->next;
        if (linked_buffers == nullptr) queue_tail = nullptr;
        --queue_length;
        starts_overflow = !overflowing;
        overflowing = true;
    } else {
        node = free_nodes;
        free_nodes = node->next;
    }

    const int values = num_channels * block_frames;
    if (gain == 1.0f) {
        qvn_copy(block, node->samples, values);
    } else {
        qvn_multiplyC(block, node->samples, gain, values);
    }
    node->count = block_frames;
    node->next = nullptr;
    if (queue_tail != nullptr) {
        queue_tail->next = node;
    } else {
        linked_buffers = node;
    }
    queue_tail = node;
    ++queue_length;
    has_audio = true;
    return starts_overflow;
}

bool qvn_source::pop_block_to_channels() noexcept {
    linked_buffer* node = linked_buffers;
    if (node == nullptr || node->count < block_frames) return false;
    for (int c = 0; c < num_channels; ++c) {
        qvn_copy(node->samples + static_cast<size_t>(c) * block_frames, channel_data[c].block, block_frames);
    }
    linked_buffers = node->next;
    if (linked_buffers == nullptr) {
        queue_tail = nullptr;
        overflowing = false;  // the listener caught up: a later overflow warns again
    }
    --queue_length;
    node->count = 0;
    node->next = free_nodes;
    free_nodes = node;
    return true;
}

void qvn_source::clear_queue() noexcept {
    while (linked_buffers != nullptr) {
        linked_buffer* node = linked_buffers;
        linked_buffers = node->next;
        node->count = 0;
        node->next = free_nodes;
        free_nodes = node;
    }
    queue_tail = nullptr;
    queue_length = 0;
    overflowing = false;
}

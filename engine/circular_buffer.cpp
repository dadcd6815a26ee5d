/*
 * Implements a fixed-capacity ring of float frames over several channels, one zeroed array per
 * channel. write_BLOCK and read_BLOCK share count, read_index and write_index. A block is written
 * only if all of it fits and read only if all of it is held; otherwise the call returns 0 and
 * moves nothing.
 */
#include "engine/circular_buffer.h"

#include <cstdlib>
#include <cstring>

#include "engine/quorvane_exception.h"

circular_buffer::circular_buffer(int channel_count, int capacity)
    : size(capacity), num_channels(channel_count) {
    if (channel_count < 1 || capacity < 0) {
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_DATA_LENGTH,
                                 "Ring buffer of %d channels and %d frames is not possible",
                                 channel_count, capacity);
    }
    // calloc leaves every channel pointer null, and capacity 0 allocates no channel arrays, so
    // release can free a partly built set.
    channels = static_cast<float**>(std::calloc(static_cast<size_t>(channel_count), sizeof(float*)));
    bool ok = channels != nullptr;
    for (int c = 0; ok && c < channel_count && capacity > 0; ++c) {
        channels[c] = static_cast<float*>(std::calloc(static_cast<size_t>(capacity), sizeof(float)));
        ok = channels[c] != nullptr;
    }
    if (!ok) {
        // A throwing constructor runs no destructor, so the partial allocation must be freed here.
        release();
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_DATA_NULL,
                                 "Out of memory for a ring buffer of %d channels and %d frames",
                                 channel_count, capacity);
    }
}

circular_buffer::~circular_buffer() { release(); }

void circular_buffer::release() noexcept {
    if (channels) {
        for (int c = 0; c < num_channels; ++c) std::free(channels[c]);
        std::free(channels);
        channels = nullptr;
    }
}

// Both transfers copy each channel in at most two contiguous pieces (before
// and after the wrap) instead of stepping the index frame by frame.

int circular_buffer::write_BLOCK(const float* data, int n) noexcept {
    if (data == nullptr || n < 1 || size - count < n) return 0;
    // first is what fits before the end of the array, and the rest wraps to index 0. For example,
    // with size 8, write_index 6 and n 5: 2 frames go to 6..7, 3 go to 0..2, and write_index
    // becomes 3.
    const int first = n < size - write_index ? n : size - write_index;
    for (int c = 0; c < num_channels; ++c) {
        // Input is planar: channel c's n frames start at c * n.
        const float* src = data + static_cast<size_t>(c) * static_cast<size_t>(n);
        std::memcpy(channels[c] + write_index, src, sizeof(float) * static_cast<size_t>(first));
        std::memcpy(channels[c], src + first, sizeof(float) * static_cast<size_t>(n - first));
    }
    write_index = (write_index + n) % size;
    count += n;
    return n;
}

int circular_buffer::read_BLOCK(float* out, int n) noexcept {
    if (out == nullptr || n < 1 || count < n) return 0;
    const int first = n < size - read_index ? n : size - read_index;
    for (int c = 0; c < num_channels; ++c) {
        float* dst = out + static_cast<size_t>(c) * static_cast<size_t>(n);
        std::memcpy(dst, channels[c] + read_index, sizeof(float) * static_cast<size_t>(first));
        std::memcpy(dst + first, channels[c], sizeof(float) * static_cast<size_t>(n - first));
    }
    read_index = (read_index + n) % size;
    count -= n;
    return n;
}

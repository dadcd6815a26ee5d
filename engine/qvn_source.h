// One talker as heard by one listener: the entry a listener's mixer keeps
// per other participant of the room.
//
// It holds the talker's queue of delivered blocks, the channel blocks the
// mixer hands to the renderer, the geometry the room writes and the per-talker
// state of the 3D renderer (interpolation weights, interpolated response
// spectra, block spectra, block history).
//
// Threading: every field is guarded by the owning qvn_mixer's mutex; the
// renderer reads and writes its fields inside that mutex. The queue functions
// below neither allocate nor lock: the node pool is filled at construction.
#ifndef QVN_SOURCE_H
#define QVN_SOURCE_H

#include "engine/quorvane_complex.h"

// Mixer constants.
// Most blocks one talker may have waiting for one listener; a fuller queue
// drops its oldest block (50 blocks: 0.5 s at 10 ms blocks).
constexpr int QVN_MIXER_MAX_QUEUED_BLOCKS = 50;
// Entries a mixer reserves room for, so joining rarely reallocates.
constexpr int QVN_MIXER_SOURCE_CAPACITY = 200;
// Gain of a mono talker on each ear of the plain stereo mix (-3 dB, 1/sqrt 2).
constexpr float QVN_MIXER_MONO_TO_STEREO_GAIN = 0.70710677f;
// Make-up gain applied to the rendered binaural mix.
constexpr float QVN_MIXER_SPATIAL_OUTPUT_GAIN = 1.07f;

// One queued block.
struct linked_buffer {
    linked_buffer* next;  // the following node, or null
    int count;            // frames held: 0 in the pool, block_frames once queued
    float* samples;       // num_channels x block_frames floats, planar
};

// One channel of a talker: its current block and the renderer's state for it.
struct qvn_source_channel {
    float weights[8];      // interpolation weights of the eight neighbours (renderer)
    int indices[8];        // head-related table rows of those neighbours (renderer)
    int azimuth_offset;    // degrees added to the talker's azimuth; 0
    int elevation_offset;  // degrees added to the talker's elevation; 0
    float* block;          // block_frames floats: this call's block
    Ipp32fc* spectrum_a;   // fft_size values: renderer's stream-A spectrum
    Ipp32fc* spectrum_b;   // fft_size values: renderer's stream-B spectrum
};

struct qvn_source {
    // channels: the talker's input channel count, 1 or 2 (anything but 2
    // counts as 1). fft_size and
    // num_partitions: the library's convolution sizes (0 allocates no
    // spectra). Allocates every buffer and a pool of
    // QVN_MIXER_MAX_QUEUED_BLOCKS queue nodes; throws std::bad_alloc when
    // memory runs out (nothing is left allocated).
    qvn_source(int id, int channels, int block_frames, int fft_size, int num_partitions);
    ~qvn_source();
    qvn_source(const qvn_source&) = delete;
    qvn_source& operator=(const qvn_source&) = delete;

    // Queues a copy of num_channels x block_frames floats of block, scaled by
    // gain unless it is exactly 1. When QVN_MIXER_MAX_QUEUED_BLOCKS blocks are
    // already waiting the oldest is dropped first. Sets has_audio. Returns
    // true when this call starts an overflow episode (the first drop since the
    // queue was last empty or cleared), so the caller can warn once.
    bool push_block(const float* block, float gain) noexcept;
    // Moves the oldest queued block into the channel blocks and returns its
    // node to the pool; false (channel blocks untouched) when none waits.
    bool pop_block_to_channels() noexcept;
    // Drops every queued block.
    void clear_queue() noexcept;
    int queued_blocks() const noexcept { return queue_length; }

    linked_buffer* linked_buffers = nullptr;  // queue head (oldest), null when empty
    qvn_source_channel channel_data[2] = {};  // only the first num_channels have buffers
    Ipp32fc* hrtf_left = nullptr;   // fft_size x num_partitions: interpolated left-ear spectra
    Ipp32fc* hrtf_right = nullptr;  // fft_size x num_partitions: right ear
    float* previous_block = nullptr;  // block_frames, zeroed: renderer's last block
    float* shifted_block = nullptr;   // block_frames: renderer's half-block-shifted block
    int id;                 // the talker's participant id
    int near_distance = 0;  // min(distance, 300), distance units
    int far_distance = 0;   // max(distance - 300, 0)
    int azimuth = 0;        // degrees, -180..180, positive to the listener's right
    int elevation = 0;      // degrees, -90..90
    int num_channels;       // 1 or 2
    bool last_reverb = true;  // reverb control the spectra were computed for
    bool has_audio = false;   // the channel blocks hold a block delivered for this call
    bool changed = true;      // geometry changed: the renderer must recompute the spectra
    bool removed = false;     // the talker left; deleted at the mixer's next output call

private:
    void release() noexcept;

    int block_frames;
    linked_buffer* queue_tail = nullptr;  // newest queued node
    linked_buffer* free_nodes = nullptr;  // pool, used last-in first-out to stay cache-warm
    int queue_length = 0;
    bool overflowing = false;             // an overflow episode is under way
    linked_buffer* node_storage = nullptr;  // the pool's nodes
    float* sample_storage = nullptr;        // the pool's sample blocks, one slab
};

#endif  // QVN_SOURCE_H

#include "engine/qvn_mixer.h"

#include <algorithm>
#include <new>

#include "effects/quorvane_mixer_3d.h"
#include "engine/quorvane_flags.h"
#include "engine/quorvane_logger.h"
#include "engine/quorvane_vector_math.h"

qvn_mixer::qvn_mixer(quorvane_flags* listener_flags, quorvane_common_object* common_object, int frames)
    : block_frames(frames), common(common_object), flags(listener_flags), renderer(nullptr),
      mix_buffer(nullptr) {
    sources.reserve(QVN_MIXER_SOURCE_CAPACITY);
    mix_buffer = qvn_malloc_32f(2 * block_frames);
    if (mix_buffer == nullptr) throw std::bad_alloc();
    try {
        renderer = new mixer_3d(flags, common, block_frames);
    } catch (...) {
        qvn_free(mix_buffer);
        throw;
    }
}

qvn_mixer::~qvn_mixer() {
    delete renderer;
    for (qvn_source* source : sources) delete source;
    qvn_free(mix_buffer);
}

int qvn_mixer::add_source(int id, int channels) {
    // Built unlocked: allocating the entry's buffers and queue pool must not
    // hold up the listener's output or the talkers' deliveries.
    qvn_source* source = new qvn_source(id, channels, block_frames, common->fft_size, common->num_partitions);
    try {
        std::lock_guard<std::mutex> lock(mutex);
        sources.push_back(source);
    } catch (...) {
        delete source;
        throw;
    }
    return id;
}

qvn_source* qvn_mixer::find_source(int id) const {
    for (qvn_source* source : sources) {
        if (source->id == id && !source->removed) return source;
    }
    return nullptr;
}

int qvn_mixer::input_audio(int id, const float* block, float gain) {
    bool starts_overflow;
    {
        std::lock_guard<std::mutex> lock(mutex);
        qvn_source* source = find_source(id);
        if (source == nullptr) return 0;
        starts_overflow = source->push_block(block, gain);
    }
    if (starts_overflow) {
        qvn_logger::get_logger()->log(
            QVN_LOG_WARNING,
            "Participant %i delivers audio faster than a listener reads it: %i blocks are waiting, so "
            "the oldest are dropped",
            id, QVN_MIXER_MAX_QUEUED_BLOCKS);
    }
    return 1;
}

void qvn_mixer::copy_source_to_outbuf(qvn_source* source) {
    float* left = mix_buffer;
    float* right = mix_buffer + block_frames;
    if (source->num_channels == 1) {
        float* block = source->channel_data[0].block;
        qvn_multiplyC_I(block, QVN_MIXER_MONO_TO_STEREO_GAIN, block_frames);
        qvn_add_I(block, left, block_frames);
        qvn_add_I(block, right, block_frames);
    } else {
        qvn_add_I(source->channel_data[0].block, left, block_frames);
        qvn_add_I(source->channel_data[1].block, right, block_frames);
    }
}

int qvn_mixer::output_audio(float* out) {
    // Controls first: the control-state mutex is not taken inside ours here.
    const bool spatial_control = flags->get_state(QVN_CONTROL_MIXING_3D_ENABLE) != 0;
    const bool bypass = flags->get_state(QVN_CONTROL_STEREO_BYPASS_ENABLE) != 0;
    const bool spatial = spatial_control && !bypass;
    const int stereo_values = 2 * block_frames;
    qvn_zero(out, stereo_values);

    std::lock_guard<std::mutex> lock(mutex);
    qvn_zero(mix_buffer, stereo_values);

    // Delete the entries of talkers who left, keeping the others' order.
    size_t kept = 0;
    for (qvn_source* source : sources) {
        if (source->removed) {
            delete source;
        } else {
            sources[kept++] = source;
        }
    }
    sources.resize(kept);

    // Audio of an earlier 3D period must not sound when 3D comes back on:
    // after 3D goes off the renderer keeps running on silence, its output
    // discarded, until its tail has died away. Rendering a talker as silence
    // also clears the block history the renderer keeps in the entry.
    if (!spatial && renderer->has_tail()) {
        for (qvn_source* source : sources) source->has_audio = false;
        renderer->process_3d_mixer(mix_buffer, &sources);
        qvn_zero(mix_buffer, stereo_values);
    }

    bool delivered = false;
    for (qvn_source* source : sources) {
        source->has_audio = source->pop_block_to_channels();
        if (!source->has_audio) continue;
        delivered = true;
        if (!spatial) copy_source_to_outbuf(source);
    }

    if (spatial) {
        // Without a delivery the renderer still runs while earlier blocks ring
        // on in it; a talker without a block is rendered as silence.
        if (!delivered && !renderer->has_tail()) return 0;
        renderer->process_3d_mixer(mix_buffer, &sources);
        qvn_multiplyC_I(mix_buffer, QVN_MIXER_SPATIAL_OUTPUT_GAIN, stereo_values);
    } else if (!delivered) {
        return 0;
    }
    qvn_copy(mix_buffer, out, stereo_values);
    return block_frames;
}

void qvn_mixer::flush_source(int id) {
    std::lock_guard<std::mutex> lock(mutex);
    qvn_source* source = find_source(id);
    if (source != nullptr) source->clear_queue();
}

void qvn_mixer::flush_all_sources() {
    std::lock_guard<std::mutex> lock(mutex);
    for (qvn_source* source : sources) source->clear_queue();
}

bool qvn_mixer::remove_source(int id) {
    std::lock_guard<std::mutex> lock(mutex);
    qvn_source* source = find_source(id);
    if (source == nullptr) return false;
    source->removed = true;
    source->clear_queue();
    return true;
}

bool qvn_mixer::set_source_geometry(int id, int azimuth, int elevation, int distance) {
    std::lock_guard<std::mutex> lock(mutex);
    qvn_source* source = find_source(id);
    if (source == nullptr) return false;
    source->azimuth = azimuth;
    source->elevation = elevation;
    if (distance >= 0) {
        source->near_distance = std::min(distance, 300);
        source->far_distance = std::max(distance - 300, 0);
    }
    source->changed = true;
    return true;
}

bool qvn_mixer::get_source_geometry(int id, int* azimuth, int* elevation, int* distance) {
    std::lock_guard<std::mutex> lock(mutex);
    const qvn_source* source = find_source(id);
    if (source == nullptr) return false;
    if (azimuth != nullptr) *azimuth = source->azimuth;
    if (elevation != nullptr) *elevation = source->elevation;
    if (distance != nullptr) *distance = source->near_distance + source->far_distance;
    return true;
}

int qvn_mixer::source_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(sources.size());
}

int qvn_mixer::queued_blocks(int id) {
    std::lock_guard<std::mutex> lock(mutex);
    const qvn_source* source = find_source(id);
    return source == nullptr ? 0 : source->queued_blocks();
}

#include "engine/qvn_mixer.h"

#include <algorithm>
#include <new>

#include "effects/quorvane_mixer_3d.h"
#include "engine/quorvane_flags.h"
#include "engine/quorvane_logger.h"
#include "engine/quorvane_vector_math.h"
#include "engine/qvn_scaled_add.h"

namespace {

// Most sources summed per pass over the accumulator.
constexpr int QVN_MIXER_GROUP = 8;

}  // namespace

qvn_mixer::qvn_mixer(quorvane_flags* listener_flags, quorvane_common_object* common_object, int frames,
                     bool spatial_now)
    : block_frames(frames), common(common_object), flags(listener_flags), mix_buffer(make_buffer(2 * frames)) {
    sources.reserve(QVN_MIXER_SOURCE_CAPACITY);
    retired.reserve(QVN_MIXER_SOURCE_CAPACITY);
    if (spatial_now) prepare_spatial();
}

qvn_mixer::~qvn_mixer() {
    renderer.reset();
    for (qvn_source* source : sources) delete source;
    for (qvn_source* source : retired) delete source;
}

void qvn_mixer::delete_retired() {
    qvn_source* doomed[QVN_MIXER_SOURCE_CAPACITY];
    std::size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        count = retired.size();
        std::copy(retired.begin(), retired.end(), doomed);
        retired.clear();
    }
    for (std::size_t i = 0; i < count; ++i) delete doomed[i];
}

qvn_buffer qvn_mixer::new_spatial_slab() const {
    return make_buffer(qvn_source::spatial_slab_floats(block_frames, common->fft_size, common->num_partitions));
}

qvn_buffer qvn_mixer::take_spatial_slab() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!spare_slabs.empty()) {
            qvn_buffer slab = std::move(spare_slabs.back());
            spare_slabs.pop_back();
            return slab;
        }
    }
    return new_spatial_slab();
}

std::size_t qvn_mixer::spare_slab_limit(std::size_t live) const {
    return std::min(std::max<std::size_t>(live, 1), spare_slabs.capacity());
}

std::unique_ptr<qvn_source> qvn_mixer::make_entry(int id, qvn_block_ring* ring) {
    delete_retired();
    auto entry = std::make_unique<qvn_source>(id, block_frames, ring);
    if (spatial_prepared()) {
        // Attaching zeroes the slab: a spare carries nothing of its last talker.
        entry->attach_spatial_state(take_spatial_slab(), common->fft_size, common->num_partitions);
        ring->enable_spectra(mixer_3d::shared_spectra_floats(common));
    }
    return entry;
}

qvn_source* qvn_mixer::insert_entry(std::unique_ptr<qvn_source> entry) {
    // 3D prepared after the entry was built (rare): give it its state now.
    if (spatial_prepared() && !entry->has_spatial_state()) {
        entry->attach_spatial_state(take_spatial_slab(), common->fft_size, common->num_partitions);
        if (entry->own_ring == nullptr) entry->ring->enable_spectra(mixer_3d::shared_spectra_floats(common));
    }
    std::lock_guard<std::mutex> lock(mutex);
    sources.push_back(entry.get());
    return entry.release();
}

int qvn_mixer::add_source(int id, int channels) {
    delete_retired();
    // Built unlocked: allocating the entry must not hold up the listener's
    // output or the talkers' deliveries.
    auto ring = std::make_unique<qvn_block_ring>(channels, block_frames, QVN_MIXER_RING_SLOTS);
    // Only this mixer reads the ring: its blocks' spectra are not shared.
    auto entry = std::make_unique<qvn_source>(id, block_frames, ring.get());
    if (spatial_prepared())
        entry->attach_spatial_state(take_spatial_slab(), common->fft_size, common->num_partitions);
    entry->own_ring = std::move(ring);
    insert_entry(std::move(entry));
    return id;
}

void qvn_mixer::prepare_spatial() {
    if (spatial_prepared()) return;
    std::unique_ptr<mixer_3d> built = std::make_unique<mixer_3d>(flags, common, block_frames);
    // Entries are added only under the room's exclusive lock, which the
    // callers of this function exclude, so the count stays valid; entries
    // built meanwhile by make_entry get their state in insert_entry.
    size_t count;
    {
        std::lock_guard<std::mutex> lock(mutex);
        count = sources.size();
    }
    std::vector<qvn_buffer> slabs;
    slabs.reserve(count);
    std::vector<qvn_buffer> spares;
    spares.reserve(QVN_MIXER_SOURCE_CAPACITY);
    for (size_t i = 0; i < count; ++i) slabs.push_back(new_spatial_slab());
    std::vector<qvn_block_ring*> rings;
    rings.reserve(count);
    {
        std::lock_guard<std::mutex> lock(mutex);
        size_t next = 0;
        for (qvn_source* source : sources) {
            if (source->removed) continue;
            if (rings.size() < count && source->own_ring == nullptr) rings.push_back(source->ring);
            if (source->has_spatial_state()) continue;
            if (next < slabs.size()) {
                source->attach_spatial_state(std::move(slabs[next++]), common->fft_size, common->num_partitions);
            }
        }
        renderer = std::move(built);
        spare_slabs.swap(spares);
        spatial_ready.store(true, std::memory_order_release);
    }
    // The talkers' rings keep their blocks' spectra for every listener in 3D
    // (the talkers stay in the room while this runs, as above).
    for (qvn_block_ring* ring : rings) ring->enable_spectra(mixer_3d::shared_spectra_floats(common));
}

qvn_source* qvn_mixer::find_source(int id) const {
    for (qvn_source* source : sources) {
        if (source->id == id && !source->removed) return source;
    }
    return nullptr;
}

void qvn_mixer::warn_overflow(int talker_id) const {
    // Called by audio calls: kept for a later hand-over (see log_from_audio).
    qvn_logger::get_logger()->log_from_audio(
        QVN_LOG_WARNING,
        "Participant %i delivers audio faster than a listener reads it: %i blocks are waiting, so "
        "the oldest are dropped",
        talker_id, QVN_MIXER_MAX_QUEUED_BLOCKS);
}

int qvn_mixer::input_audio(int id, const float* block, float gain) {
    bool starts_overflow;
    {
        std::lock_guard<std::mutex> lock(mutex);
        qvn_source* source = find_source(id);
        if (source == nullptr || source->own_ring == nullptr) return 0;
        qvn_block_ring* ring = source->own_ring.get();
        // The oldest queued block is at most QVN_MIXER_MAX_QUEUED_BLOCKS old,
        // so the slot written now is free.
        const qvn_block_seq seq = ring->write(block);
        starts_overflow = source->push_block(seq, gain, seq + 1 - QVN_MIXER_RING_SLOTS);
    }
    if (starts_overflow) warn_overflow(id);
    return 1;
}

void qvn_mixer::deliver(qvn_source* entry, qvn_block_seq seq, float gain, qvn_block_seq expire_seq,
                        int talker_id) {
    // Most deliveries append without the lock; a full queue or blocks about
    // to be overwritten need it.
    if (entry->try_push(seq, gain, expire_seq)) return;
    bool starts_overflow;
    {
        std::lock_guard<std::mutex> lock(mutex);
        starts_overflow = entry->push_block(seq, gain, expire_seq);
    }
    if (starts_overflow) warn_overflow(talker_id);
}

bool qvn_mixer::expire(qvn_source* entry, qvn_block_seq expire_seq) {
    std::lock_guard<std::mutex> lock(mutex);
    return entry->expire(expire_seq);
}

void qvn_mixer::copy_source_to_outbuf(const qvn_source* source, float* mix, bool left_only) {
    float* left = mix;
    float* right = mix + block_frames;
    const int n = block_frames;
    // Product first, then the sum, each rounded: the same values as scaling
    // a copy of the block and adding it.
    if (source->num_channels == 1) {
        const float* x = source->current_block(0);
        const float g = source->block_gain * QVN_MIXER_MONO_TO_STEREO_GAIN;
        qvn_scaled_add(x, g, left, n);
        if (!left_only) qvn_scaled_add(x, g, right, n);
    } else {
        // x * 1 is x: the same sums as adding the unscaled channels.
        qvn_scaled_add(source->current_block(0), source->block_gain, left, n);
        qvn_scaled_add(source->current_block(1), source->block_gain, right, n);
    }
}

int qvn_mixer::output_audio(float* out) {
    // Controls first: the control-state mutex is not taken inside ours here.
    const bool spatial_control = flags->get_state(QVN_CONTROL_MIXING_3D_ENABLE) != 0;
    const bool bypass = flags->get_state(QVN_CONTROL_STEREO_BYPASS_ENABLE) != 0;
    const int stereo_values = 2 * block_frames;
    qvn_zero(out, stereo_values);

    std::lock_guard<std::mutex> lock(mutex);
    // Without a renderer (3D never prepared) the plain mix is all there is.
    const bool spatial = renders_spatially(spatial_control, bypass);
    // The renderer works in mix_buffer; the plain mix adds straight into out.
    if (renderer != nullptr) qvn_zero(mix_buffer.get(), stereo_values);

    // Delete the entries of talkers who left, keeping the others' order and,
    // up to the bound, their renderer slabs for the next entries built.
    if (removed_entries != 0) {
        const std::size_t limit = spare_slab_limit(sources.size() - removed_entries);
        size_t kept = 0;
        for (qvn_source* source : sources) {
            if (source->removed) {
                // What the renderer still owes of the talker's last block
                // sounds out like the rest of its tail.
                if (renderer != nullptr) renderer->forget_source(source);
                if (spare_slabs.size() < limit) {
                    qvn_buffer slab = source->release_spatial_state();
                    if (slab != nullptr) spare_slabs.push_back(std::move(slab));
                }
                // The entry, with a slab beyond the bound, is freed by the
                // next join or leave on this mixer, not on the audio thread.
                if (retired.size() < QVN_MIXER_SOURCE_CAPACITY) retired.push_back(source);
                else delete source;
            } else {
                sources[kept++] = source;
            }
        }
        sources.resize(kept);
        removed_entries = 0;
    }

    // Audio of an earlier 3D period must not sound when 3D comes back on:
    // after 3D goes off the renderer keeps running on silence, its output
    // discarded, until its tail has died away. Rendering a talker as silence
    // also clears the block history the renderer keeps in the entry.
    if (!spatial && renderer != nullptr && renderer->has_tail()) {
        for (qvn_source* source : sources) source->has_audio = false;
        renderer->process_3d_mixer(mix_buffer.get(), &sources);
        qvn_zero(mix_buffer.get(), stereo_values);
    }

    bool delivered = false;
    bool any_stereo = false;
    for (qvn_source* source : sources) {
        source->has_audio = source->take_block();
        if (source->has_audio) {
            delivered = true;
            any_stereo = any_stereo || source->num_channels == 2;
        }
    }

    if (spatial) {
        // Without a delivery the renderer still runs while earlier blocks ring
        // on in it; a talker without a block is rendered as silence.
        if (!delivered && !renderer->has_tail()) return 0;
        for (qvn_source* source : sources)
            if (source->has_audio) source->point_channels_at_current();
        renderer->process_3d_mixer(mix_buffer.get(), &sources);
        qvn_multiplyC_I(mix_buffer.get(), QVN_MIXER_SPATIAL_OUTPUT_GAIN, stereo_values);
    } else {
        if (!delivered) return 0;
        if (any_stereo) {
            for (qvn_source* source : sources)
                if (source->has_audio) copy_source_to_outbuf(source, out, false);
        } else {
            // Mono talkers alone add the same values to both ears: sum the
            // left ear only, up to QVN_MIXER_GROUP talkers per pass, and
            // copy it.
            // Each group's blocks are given back as soon as they were read.
            const float* blocks[QVN_MIXER_GROUP];
            float gains[QVN_MIXER_GROUP];
            qvn_source* group[QVN_MIXER_GROUP];
            int count = 0;
            auto mix_group = [&] {
                qvn_scaled_add_group(blocks, gains, count, out, block_frames);
                for (int s = 0; s < count; ++s) group[s]->finish_block();
                count = 0;
            };
            for (qvn_source* source : sources) {
                if (!source->has_audio) continue;
                blocks[count] = source->current_block(0);
                gains[count] = source->block_gain * QVN_MIXER_MONO_TO_STEREO_GAIN;
                group[count] = source;
                if (++count == QVN_MIXER_GROUP) mix_group();
            }
            if (count > 0) mix_group();
            qvn_copy(out, out + block_frames, block_frames);
            return block_frames;
        }
    }
    // The blocks were read: their talkers may reuse their places.
    for (qvn_source* source : sources)
        if (source->has_audio) source->finish_block();
    if (spatial) qvn_copy(mix_buffer.get(), out, stereo_values);
    return block_frames;
}

int qvn_mixer::get_delay(int id) {
    const bool spatial_control = flags->get_state(QVN_CONTROL_MIXING_3D_ENABLE) != 0;
    const bool bypass = flags->get_state(QVN_CONTROL_STEREO_BYPASS_ENABLE) != 0;
    std::lock_guard<std::mutex> lock(mutex);
    const qvn_source* source = find_source(id);
    if (source == nullptr || !renders_spatially(spatial_control, bypass)) return 0;
    return renderer->get_delay(source);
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
    delete_retired();
    // One removal lowers the bound by at most one and adds at most one slab
    // to come: at most two spares are over it afterwards. They are freed
    // here, after the lock, rather than by the output call.
    qvn_buffer surplus[2];
    {
        std::lock_guard<std::mutex> lock(mutex);
        qvn_source* source = find_source(id);
        if (source == nullptr) return false;
        source->removed = true;
        ++removed_entries;
        source->clear_queue();
        const std::size_t limit = spare_slab_limit(sources.size() - removed_entries);
        for (qvn_buffer& slab : surplus) {
            if (spare_slabs.empty() || spare_slabs.size() + removed_entries <= limit) break;
            slab = std::move(spare_slabs.back());
            spare_slabs.pop_back();
        }
    }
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

bool qvn_mixer::get_source_near_geometry(int id, int* azimuth, int* elevation, int* near_distance) {
    std::lock_guard<std::mutex> lock(mutex);
    const qvn_source* source = find_source(id);
    if (source == nullptr) return false;
    *azimuth = source->azimuth;
    *elevation = source->elevation;
    *near_distance = source->near_distance;
    return true;
}

int qvn_mixer::source_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(sources.size());
}

int qvn_mixer::retired_entry_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(retired.size());
}

int qvn_mixer::spare_slab_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(spare_slabs.size());
}

int qvn_mixer::queued_blocks(int id) {
    std::lock_guard<std::mutex> lock(mutex);
    const qvn_source* source = find_source(id);
    return source == nullptr ? 0 : source->queued_blocks();
}

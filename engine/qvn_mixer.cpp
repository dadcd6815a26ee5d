#include "engine/qvn_mixer.h"

#include <algorithm>
#include <new>

#include "effects/quorvane_mixer_3d.h"
#include "engine/quorvane_flags.h"
#include "engine/quorvane_logger.h"
#include "engine/quorvane_vector_math.h"
#include "engine/qvn_cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QVN_MIXER_AVX2 1
#else
#define QVN_MIXER_AVX2 0
#endif

namespace {

// acc[i] += x[i] * g, the product rounded before the sum (no fused
// multiply-add), so the result equals scaling a copy and adding it.
void scaled_add_plain(const float* x, float g, float* acc, int n) {
    for (int i = 0; i < n; ++i) acc[i] += x[i] * g;
}

#if QVN_MIXER_AVX2
// Kept out of line: this target has no fused multiply-add, so its products
// stay rounded wherever it is called from (inlined into an AVX-512 caller,
// the compiler could fuse them).
__attribute__((target("avx2"), noinline)) void scaled_add_avx2(const float* x, float g, float* acc, int n) {
    const __m256 gain = _mm256_set1_ps(g);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 product = _mm256_mul_ps(_mm256_loadu_ps(x + i), gain);
        _mm256_storeu_ps(acc + i, _mm256_add_ps(_mm256_loadu_ps(acc + i), product));
    }
    for (; i < n; ++i) acc[i] += x[i] * g;
}
#endif

// Most sources summed per pass over the accumulator.
constexpr int QVN_MIXER_GROUP = 8;

// acc[i] = (((acc[i] + x0[i] g0) + x1[i] g1) + ...) over count sources in
// order, with acc loaded and stored once per group of sources.
void scaled_add_group_plain(const float* const* x, const float* g, int count, float* acc, int n) {
    for (int s = 0; s < count; ++s) scaled_add_plain(x[s], g[s], acc, n);
}

#if QVN_MIXER_AVX2
// COUNT sources in one pass over acc, each product rounded before its sum
// (this target has no fused multiply-add), in source order.
template <int COUNT>
__attribute__((target("avx2"))) void scaled_add_fixed_avx2(const float* const* x, const float* g, float* acc, int n) {
    __m256 gain[COUNT];
    for (int s = 0; s < COUNT; ++s) gain[s] = _mm256_set1_ps(g[s]);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 a = _mm256_loadu_ps(acc + i);
        for (int s = 0; s < COUNT; ++s) a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_loadu_ps(x[s] + i), gain[s]));
        _mm256_storeu_ps(acc + i, a);
    }
    for (; i < n; ++i) {
        float a = acc[i];
        for (int s = 0; s < COUNT; ++s) a += x[s][i] * g[s];
        acc[i] = a;
    }
}

// Fewer than eight sources in one pass, products rounded, in source order:
// the same sums as one scaled_add_avx2 after the other. Out of line for the
// same reason as scaled_add_avx2.
__attribute__((target("avx2"), noinline)) void scaled_add_few_avx2(const float* const* x, const float* g, int count,
                                                         float* acc, int n) {
    switch (count) {
        case 7: return scaled_add_fixed_avx2<7>(x, g, acc, n);
        case 6: return scaled_add_fixed_avx2<6>(x, g, acc, n);
        case 5: return scaled_add_fixed_avx2<5>(x, g, acc, n);
        case 4: return scaled_add_fixed_avx2<4>(x, g, acc, n);
        case 3: return scaled_add_fixed_avx2<3>(x, g, acc, n);
        case 2: return scaled_add_fixed_avx2<2>(x, g, acc, n);
        case 1: return scaled_add_avx2(x[0], g[0], acc, n);
        default: return;
    }
}

// Sources in groups of eight, then the rest in one pass; every sum in
// source order, every product rounded.
__attribute__((target("avx2"))) void scaled_add_group_avx2(const float* const* x, const float* g, int count,
                                                           float* acc, int n) {
    int s = 0;
    for (; s + 8 <= count; s += 8) scaled_add_fixed_avx2<8>(x + s, g + s, acc, n);
    scaled_add_few_avx2(x + s, g + s, count - s, acc, n);
}

// COUNT sources (a multiple of four) in one pass over acc with sixteen
// lanes, each source added as one fused multiply-add, in source order.
template <int COUNT>
__attribute__((target("avx512f"))) void scaled_fma_fixed_avx512(const float* const* x, const float* g, float* acc,
                                                                int n) {
    __m512 gain[COUNT];
    for (int s = 0; s < COUNT; ++s) gain[s] = _mm512_set1_ps(g[s]);
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        __m512 a = _mm512_loadu_ps(acc + i);
        for (int s = 0; s < COUNT; ++s) a = _mm512_fmadd_ps(_mm512_loadu_ps(x[s] + i), gain[s], a);
        _mm512_storeu_ps(acc + i, a);
    }
    for (; i < n; ++i) {
        float a = acc[i];
        for (int s = 0; s < COUNT; ++s) a = __builtin_fmaf(x[s][i], g[s], a);
        acc[i] = a;
    }
}

// Whole groups of four sources are fused multiply-adds, the sources left
// over (fewer than four) rounded products: the sums the mixer has always
// given on these processors, eight sources per pass where it can.
__attribute__((target("avx512f"))) void scaled_add_group_avx512(const float* const* x, const float* g, int count,
                                                                float* acc, int n) {
    int s = 0;
    for (; s + 8 <= count; s += 8) scaled_fma_fixed_avx512<8>(x + s, g + s, acc, n);
    if (s + 4 <= count) {
        scaled_fma_fixed_avx512<4>(x + s, g + s, acc, n);
        s += 4;
    }
    scaled_add_few_avx2(x + s, g + s, count - s, acc, n);
}
#endif

void scaled_add_group(const float* const* x, const float* g, int count, float* acc, int n) {
#if QVN_MIXER_AVX2
    const qvn_cpu_level level = qvn_cpu_level_in_use();
    if (level >= qvn_cpu_level::avx512) return scaled_add_group_avx512(x, g, count, acc, n);
    if (level >= qvn_cpu_level::avx2) return scaled_add_group_avx2(x, g, count, acc, n);
#endif
    scaled_add_group_plain(x, g, count, acc, n);
}

void scaled_add(const float* x, float g, float* acc, int n) {
#if QVN_MIXER_AVX2
    if (qvn_cpu_allows(qvn_cpu_level::avx2)) return scaled_add_avx2(x, g, acc, n);
#endif
    scaled_add_plain(x, g, acc, n);
}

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
    qvn_logger::get_logger()->log(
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
        scaled_add(x, g, left, n);
        if (!left_only) scaled_add(x, g, right, n);
    } else {
        // x * 1 is x: the same sums as adding the unscaled channels.
        scaled_add(source->current_block(0), source->block_gain, left, n);
        scaled_add(source->current_block(1), source->block_gain, right, n);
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
    const bool spatial = spatial_control && !bypass && renderer != nullptr;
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
                scaled_add_group(blocks, gains, count, out, block_frames);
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

#include "effects/quorvane_mixer_3d.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "data/quorvane_tables.h"
#include "effects/qvn_hrir_neighbours.h"
#include "effects/qvn_hrtf_spectra.h"
#include "engine/quorvane_FFT.h"
#include "engine/quorvane_exception.h"
#include "engine/quorvane_flags.h"
#include "engine/quorvane_vector_math.h"
#include "engine/qvn_source.h"

namespace {

constexpr int HRIR_ROWS = QVN_HRIR_ROWS;       // 672
constexpr float MIN_NEIGHBOUR_WEIGHT = 0.01f;  // lighter neighbours are skipped
// Gain of a two-channel talker, applied to the average of its channels.
constexpr float STEREO_SOURCE_GAIN = 1.4142135f;
// Calls a stream may still sound after its last input beyond the partitions:
// its overlap (fft_size is at most four blocks) and stream B's saved half.
constexpr int STREAM_TAIL_EXTRA = 4;

}  // namespace

// ---- Renderer ---------------------------------------------------------------

mixer_3d::mixer_3d(quorvane_flags* flags_, quorvane_common_object* common_, int block_frames_)
    : block_frames(block_frames_),
      fft_size(0),
      half_bins(0),
      num_partitions(0),
      flags(flags_),
      common(common_),
      hrtf_left(nullptr),
      hrtf_right(nullptr) {
    qvn_hrtf_spectra::check_sizes(common_, block_frames_);
    if (!common_->hrtf_left || !common_->hrtf_right)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_INVALID_VALUE, "3D renderer: %s", "shared spectra are not built");
    fft_size = common_->fft_size;
    half_bins = fft_size / 2;
    num_partitions = common_->num_partitions;
    hrtf_left = common_->hrtf_left;
    hrtf_right = common_->hrtf_right;
    const int line = num_partitions * half_bins;
    for (qvn_complex_buffer* d : {&delay_line_a_left, &delay_line_b_left, &delay_line_a_right, &delay_line_b_right,
                                  &delay_line_c_left, &delay_line_c_right})
        *d = make_complex_buffer(line);
    for (qvn_complex_buffer* w : {&forward_work, &spectrum_work, &inverse_work, &time_work})
        *w = make_complex_buffer(fft_size);
    half_spectrum = make_complex_buffer(2 * fft_size);
    for (qvn_buffer* o : {&overlap_a_left, &overlap_b_left, &overlap_a_right, &overlap_b_right, &overlap_c_left,
                          &overlap_c_right})
        *o = make_buffer(fft_size);
    window = make_buffer(block_frames);
    saved_halves = make_buffer(2 * block_frames);
    shift_work = make_buffer(block_frames);
    convert_work = make_buffer(2 * block_frames);
    unused_spectra = make_buffer(2 * fft_size);
    half_output = make_buffer(2 * fft_size);
    group_spectra = make_buffer(GROUP_SIZE * 4 * fft_size);
    for (still_batch* b : {&full_batch, &lead_batch, &catch_up_batch})
        b->spectra = make_buffer(STILL_GROUP_SIZE * 2 * fft_size);
    // Periodic Hann: two copies half a block apart sum to exactly one, so
    // the two streams cross-fade without ripple.
    for (int k = 0; k < block_frames; ++k) {
        window[k] = static_cast<float>(
            0.5 * (1.0 - std::cos(2.0 * M_PI * k / static_cast<double>(block_frames))));
    }
    complex_fft = std::make_unique<quorvane_FFT>(fft_size, false);
}

mixer_3d::~mixer_3d() {
    // Shared spectra still held (none outside a call) go back to their rings.
    for (int i = 0; i < group_held_count; ++i) group_held[i].ring->release_spectra(group_held[i].seq);
    for (still_batch* b : {&full_batch, &lead_batch, &catch_up_batch})
        for (int i = 0; i < b->held_count; ++i) b->held[i].ring->release_spectra(b->held[i].seq);
}

bool mixer_3d::reverb_control() const noexcept {
    return flags ? flags->get_state(QVN_CONTROL_MIXING_3D_REVERB_ENABLE) != 0 : true;
}

void mixer_3d::update_source_in_3d_mixer(qvn_source* source) noexcept {
    if (!source) return;
    const bool reverb = reverb_control();
    if (!source->changed && reverb == source->spatial.last_reverb) return;
    recompute_responses(source, reverb);
}

qvn_hrir_neighbours mixer_3d::neighbours_of(const qvn_source* source, int c, bool reverb) noexcept {
    const qvn_source_channel& ch = source->channel_data[c];
    const int distance = reverb ? source->near_distance : QVN_HRIR_DRY_DISTANCE;
    return qvn_hrir_neighbours_of(source->azimuth + ch.azimuth_offset, source->elevation + ch.elevation_offset,
                                  distance);
}

bool mixer_3d::mixes(float weight, int row) noexcept {
    return weight >= MIN_NEIGHBOUR_WEIGHT && row >= 0 && row < HRIR_ROWS;
}

void mixer_3d::recompute_responses(qvn_source* source, bool reverb) noexcept {
    source->changed = false;
    source->spatial.last_reverb = reverb;

    const int channels = std::min(std::max(source->num_channels, 1), 2);
    for (int c = 0; c < channels; ++c) {
        qvn_source_channel& ch = source->channel_data[c];
        const qvn_hrir_neighbours near = neighbours_of(source, c, reverb);
        for (int k = 0; k < 8; ++k) {
            ch.indices[k] = near.indices[k];
            ch.weights[k] = near.weights[k];
        }
    }

    const int n = num_partitions * half_bins;
    qvn_zero(source->spatial.hrtf_left, n);
    qvn_zero(source->spatial.hrtf_right, n);
    const qvn_source_channel& first = source->channel_data[0];
    // The shared rows hold partition after partition; the source's responses
    // are written chunk by chunk (qvn_response_index), each chunk of a
    // partition being the same run of bins.
    const int chunk = qvn_response_chunk_bins(half_bins);
    const int chunks = half_bins / chunk;
    for (int k = 0; k < 8; ++k) {
        const float weight = first.weights[k];
        const int index = first.indices[k];
        // Not renormalised: the kept weights sum to slightly less than one.
        if (!mixes(weight, index)) continue;
        for (int ear = 0; ear < 2; ++ear) {
            const float* row = reinterpret_cast<const float*>((ear == 0 ? hrtf_left : hrtf_right)[index]);
            float* y = reinterpret_cast<float*>(ear == 0 ? source->spatial.hrtf_left : source->spatial.hrtf_right);
            for (int c = 0; c < chunks; ++c) {
                for (int j = 0; j < num_partitions; ++j) {
                    const float* from = row + 2 * (static_cast<size_t>(j) * half_bins + static_cast<size_t>(c) * chunk);
                    float* to = y + 2 * qvn_response_index(c * chunk, j, num_partitions, half_bins);
                    for (int i = 0; i < 2 * chunk; ++i) to[i] += weight * from[i];
                }
            }
        }
    }
}

int mixer_3d::get_delay(const qvn_source* source) const {
    const int half = half_bins;
    const size_t per_row = static_cast<size_t>(num_partitions) * half;
    // The pair recompute_responses would give the source's first channel
    // now, partition after partition (packed spectra, bin 0 = DC, Nyquist).
    const qvn_hrir_neighbours near = neighbours_of(source, 0, reverb_control());
    std::vector<Ipp32fc> left(per_row, Ipp32fc{0.0f, 0.0f});
    std::vector<Ipp32fc> right(per_row, Ipp32fc{0.0f, 0.0f});
    for (int k = 0; k < 8; ++k) {
        const float weight = near.weights[k];
        const int index = near.indices[k];
        if (!mixes(weight, index)) continue;
        const Ipp32fc* l = hrtf_left[index];
        const Ipp32fc* r = hrtf_right[index];
        for (size_t i = 0; i < per_row; ++i) {
            left[i].re += weight * l[i].re;
            left[i].im += weight * l[i].im;
            right[i].re += weight * r[i].re;
            right[i].im += weight * r[i].im;
        }
    }
    // Partition j holds taps j*N .. j*N + N - 1: its inverse transform gives
    // them in its first N samples. Both ears go through one complex inverse,
    // as in inverse_slot.
    const int f = fft_size;
    quorvane_FFT fft(f, false);
    std::vector<Ipp32fc> z(static_cast<size_t>(f));
    std::vector<Ipp32fc> y(static_cast<size_t>(f));
    int best = 0;
    float peak = -1.0f;
    for (int j = 0; j < num_partitions; ++j) {
        const Ipp32fc* pl = left.data() + static_cast<size_t>(j) * half;
        const Ipp32fc* pr = right.data() + static_cast<size_t>(j) * half;
        z[0] = Ipp32fc{pl[0].re, pr[0].re};
        z[static_cast<size_t>(half)] = Ipp32fc{pl[0].im, pr[0].im};
        for (int k = 1; k < half; ++k) {
            const Ipp32fc l = pl[k], r = pr[k];
            z[static_cast<size_t>(k)] = Ipp32fc{l.re - r.im, l.im + r.re};
            z[static_cast<size_t>(f - k)] = Ipp32fc{l.re + r.im, r.re - l.im};
        }
        std::fill(y.begin(), y.end(), Ipp32fc{0.0f, 0.0f});
        fft.IFFT(z.data(), y.data(), f);
        for (int i = 0; i < block_frames; ++i) {
            const float v = std::fabs(y[static_cast<size_t>(i)].re) + std::fabs(y[static_cast<size_t>(i)].im);
            if (v > peak) {
                peak = v;
                best = j * block_frames + i;
            }
        }
    }
    return block_frames + best;
}

bool mixer_3d::has_sound(const qvn_source* source) const noexcept {
    if (source->has_audio) return true;
    // Nothing delivered this call: the source goes on as silence, so its
    // last block rings out once and is never replayed after a gap.
    const int n = block_frames;
    for (int i = 0; i < n; ++i)
        if (source->spatial.previous_block[i] != 0.0f) return true;
    return false;
}

void mixer_3d::scale_source_block(const qvn_source* source, float gain, int count, float* x) const noexcept {
    if (!source->has_audio) {
        qvn_zero(x, count);
        return;
    }
    const float* ch0 = source->channel_data[0].block;
    if (source->num_channels == 2) {
        // Both channels count: a talker on the right channel alone is heard.
        const float* ch1 = source->channel_data[1].block;
        const float g = 0.5f * STEREO_SOURCE_GAIN * gain;
        for (int i = 0; i < count; ++i) x[i] = (ch0[i] + ch1[i]) * g;
    } else {
        qvn_multiplyC(ch0, x, gain, count);
    }
}

void mixer_3d::transform_pair(const float* first, const float* second, float* a_re, float* a_im, float* b_re,
                              float* b_im) noexcept {
    // Both real signals go through one complex transform.
    Ipp32fc* z = forward_work.get();  // F values, upper half stays zero
    for (int i = 0; i < block_frames; ++i) z[i] = Ipp32fc{first[i], second[i]};
    complex_fft->FFT(z, fft_size, spectrum_work.get(), fft_size);
    // Split Z = Xa + j Xb into the two spectra and store them duplicated per
    // lane, the layout the accumulation reads.
    qvn_split_spectra(spectrum_work.get(), fft_size, a_re, a_im, b_re, b_im);
}

const float* mixer_3d::shared_spectra(qvn_block_ring* ring, qvn_block_seq seq) noexcept {
    const float* ready = ring->acquire_spectra(seq);
    if (ready != nullptr) return ready;
    float* slot = ring->claim_spectra(seq);
    if (slot == nullptr) return nullptr;
    // The talker's blocks seq - 1 and seq, converted as a source block is at
    // gain 1; the listener applies its gain as it reads.
    const int n = block_frames;
    const int h = n / 2;
    const float* before = ring->block(seq - 1, 0);
    const float* now = ring->block(seq, 0);
    if (ring->get_channels() == 2) {
        float* converted = convert_work.get();
        const float g = 0.5f * STEREO_SOURCE_GAIN;
        const float* before_right = ring->block(seq - 1, 1);
        const float* now_right = ring->block(seq, 1);
        for (int i = 0; i < n; ++i) converted[i] = (before[i] + before_right[i]) * g;
        for (int i = 0; i < n; ++i) converted[n + i] = (now[i] + now_right[i]) * g;
        before = converted;
        now = converted + n;
    }
    float* shifted = shift_work.get();
    qvn_copy(before + h, shifted, h);
    qvn_copy(now, shifted + h, h);
    transform_pair(before, shifted, slot, slot + fft_size, slot + 2 * fft_size, slot + 3 * fft_size);
    ring->publish_spectra(seq);
    return slot;
}

void mixer_3d::add_half_block_to_stream_b(qvn_source* source) noexcept {
    const int n = block_frames;
    const int h = n / 2;
    const int f = fft_size;
    const int half = half_bins;
    // While the source was still, stream C rendered each previous block for
    // both streams, so stream B has its input up to the start of the
    // previous block, half a block short of where it would stand. That half
    // sat in the second half of stream B's previous block.
    const float* prev = source->spatial.previous_block;
    bool silent = true;
    for (int i = 0; i < h && silent; ++i) silent = prev[i] == 0.0f;
    if (silent) return;

    Ipp32fc* z = forward_work.get();  // upper half stays zero
    for (int i = 0; i < h; ++i) z[i] = Ipp32fc{0.0f, 0.0f};
    for (int i = h; i < n; ++i) z[i] = Ipp32fc{prev[i - h], 0.0f};
    complex_fft->FFT(z, f, spectrum_work.get(), f);
    const Ipp32fc* full = spectrum_work.get();
    Ipp32fc* x = half_spectrum.get();
    Ipp32fc* left = x + half;
    Ipp32fc* right = left + half;
    x[0] = Ipp32fc{full[0].re, full[half].re};  // (DC, Nyquist)
    for (int k = 1; k < half; ++k) x[k] = full[k];

    // Partition j of a block h.. of the previous call's frame: products per
    // ear, bin 0 as two real products.
    auto product = [&](const Ipp32fc* responses, int j, Ipp32fc* y, bool add) {
        const Ipp32fc r0 = responses[qvn_response_index(0, j, num_partitions, half)];
        const Ipp32fc d{x[0].re * r0.re, x[0].im * r0.im};
        y[0] = add ? Ipp32fc{y[0].re + d.re, y[0].im + d.im} : d;
        for (int k = 1; k < half; ++k) {
            const Ipp32fc a = x[k], b = responses[qvn_response_index(k, j, num_partitions, half)];
            const Ipp32fc p{a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
            y[k] = add ? Ipp32fc{y[k].re + p.re, y[k].im + p.im} : p;
        }
    };

    // Partition 0 belongs to the previous call's output: its windowed part
    // in that block's second half still waits in saved_halves, the rest is
    // the overlap carried into this call.
    product(source->spatial.hrtf_left, 0, left, false);
    product(source->spatial.hrtf_right, 0, right, false);
    float* out_left = half_output.get();
    float* out_right = out_left + f;
    qvn_zero(out_left, 2 * f);
    inverse_slot(left, right, out_left, out_right);
    float* saved = saved_halves.get();
    const float* w = window.get();
    for (int i = 0; i < h; ++i) {
        saved[i] += w[h + i] * out_left[h + i];
        saved[n + i] += w[h + i] * out_right[h + i];
    }
    qvn_add_I(out_left + n, overlap_b_left.get(), f - n);
    qvn_add_I(out_right + n, overlap_b_right.get(), f - n);

    // Later partitions land one call earlier than those of this call's blocks.
    const int current = ring_offset / half;
    for (int j = 1; j < num_partitions; ++j) {
        const size_t slot = static_cast<size_t>((current + j - 1) % num_partitions) * half;
        product(source->spatial.hrtf_left, j, delay_line_b_left.get() + slot, true);
        product(source->spatial.hrtf_right, j, delay_line_b_right.get() + slot, true);
    }
    cross_fade_calls = num_partitions + STREAM_TAIL_EXTRA;
}

void mixer_3d::render_group_both() noexcept {
    Ipp32fc* const acc[4] = {delay_line_a_left.get(), delay_line_a_right.get(), delay_line_b_left.get(),
                             delay_line_b_right.get()};
    qvn_spectral_accumulate(group, group_count, acc, ring_offset / half_bins, num_partitions, half_bins);
    for (int i = 0; i < group_held_count; ++i) group_held[i].ring->release_spectra(group_held[i].seq);
    group_count = 0;
    group_held_count = 0;
    cross_fade_calls = num_partitions + STREAM_TAIL_EXTRA;
}

void mixer_3d::render_still_batch(still_batch& batch, int first_slot, int from, int to) noexcept {
    if (batch.count == 0) return;
    Ipp32fc* const acc[2] = {delay_line_c_left.get(), delay_line_c_right.get()};
    qvn_spectral_accumulate_partitions(batch.group, batch.count, acc, first_slot, num_partitions, half_bins, from,
                                       to);
    for (int i = 0; i < batch.held_count; ++i) batch.held[i].ring->release_spectra(batch.held[i].seq);
    batch.count = 0;
    batch.held_count = 0;
    still_calls = num_partitions + STREAM_TAIL_EXTRA;
}

void mixer_3d::render_still_batches() noexcept {
    const int current = ring_offset / half_bins;
    render_still_batch(full_batch, current, 0, num_partitions);
    // Right after the full batch, whose sources mostly are these: their
    // later partitions are still in cache. Partition j of the last call's
    // input belongs in the slot after the last call's, current + j - 1.
    render_still_batch(catch_up_batch, current + num_partitions - 1, 1, num_partitions);
    render_still_batch(lead_batch, current, 0, 1);
}

void mixer_3d::catch_up_source(qvn_source* source, bool use_ring) noexcept {
    source->spatial.deferred = false;
    still_batch& batch = catch_up_batch;
    qvn_block_ring* ring = use_ring ? source->ring : nullptr;
    // A slot another listener has meanwhile refilled with a newer block no
    // longer holds them; the input is then transformed again from the
    // history, as stream C received it.
    const float* shared = ring != nullptr ? ring->acquire_spectra(source->spatial.deferred_seq) : nullptr;
    fill_still_entry(batch, source, ring, source->spatial.deferred_seq, shared, source->spatial.deferred_gain, source->spatial.older_block);
    if (++batch.count == STILL_GROUP_SIZE) render_still_batches();
}

void mixer_3d::fill_still_entry(still_batch& batch, const qvn_source* source, qvn_block_ring* ring,
                                qvn_block_seq seq, const float* shared, float gain, const float* block) noexcept {
    qvn_spectral_source& g = batch.group[batch.count];
    const int f = fft_size;
    if (shared != nullptr) {
        batch.held[batch.held_count++] = {ring, seq};
        g.a_re = shared;
        g.a_im = shared + f;
        g.gain = gain;
    } else {
        float* a = batch.spectra.get() + static_cast<size_t>(batch.count) * 2 * f;
        float* unused = unused_spectra.get();
        transform_pair(block, block, a, a + f, unused, unused + f);
        g.a_re = a;
        g.a_im = a + f;
        g.gain = 1.0f;
    }
    g.b_re = g.a_re;
    g.b_im = g.a_im;
    g.h_left = source->spatial.hrtf_left;
    g.h_right = source->spatial.hrtf_right;
}

void mixer_3d::forget_source(qvn_source* source) noexcept {
    if (source == nullptr || !source->spatial.deferred) return;
    if (source->spatial.render_epoch != epoch || source->spatial.hrtf_left == nullptr) {
        // Rendered before a reset: nothing of it sounds any more.
        source->spatial.deferred = false;
        return;
    }
    catch_up_source(source, false);
    render_still_batches();
}

// Inverse transform of the current slot of one stream, both ears at once
// (left + j right), added into the stream's two overlap buffers.
void mixer_3d::inverse_slot(const Ipp32fc* left, const Ipp32fc* right, float* overlap_left,
                            float* overlap_right) noexcept {
    const int f = fft_size;
    const int half = half_bins;
    Ipp32fc* z = inverse_work.get();
    // Full spectra of the two real signals, unpacked: L[k] + j R[k].
    z[0] = Ipp32fc{left[0].re, right[0].re};
    z[half] = Ipp32fc{left[0].im, right[0].im};
    for (int k = 1; k < half; ++k) {
        const Ipp32fc l = left[k], r = right[k];
        z[k] = Ipp32fc{l.re - r.im, l.im + r.re};
        // Upper half: conj(L[k]) + j conj(R[k]).
        z[f - k] = Ipp32fc{l.re + r.im, r.re - l.im};
    }
    Ipp32fc* y = time_work.get();
    qvn_zero(y, f);
    complex_fft->IFFT(z, y, f);
    for (int i = 0; i < f; ++i) {
        overlap_left[i] += y[i].re;
        overlap_right[i] += y[i].im;
    }
}


mixer_3d::gather_controls mixer_3d::read_controls() const noexcept {
    gather_controls c;
    c.max_distance = flags ? flags->get_state(QVN_CONTROL_MIXING_3D_MAX_DISTANCE) : 300;
    c.attenuation = flags ? flags->get_state(QVN_CONTROL_MIXING_3D_ATTENUATION) : 0;
    c.reverb = flags ? flags->get_state(QVN_CONTROL_MIXING_3D_REVERB_ENABLE) != 0 : true;
    return c;
}

bool mixer_3d::gather_sources(std::vector<qvn_source*>* sources) noexcept {
    const gather_controls controls = read_controls();
    if (!sources) return false;
    ++calls;
    bool rendered = false;
    std::uint32_t index = 0;
    for (qvn_source* source : *sources) {
        // Entries without renderer state belong to a mixer that has not
        // prepared 3D; there is nothing to render them with.
        if (!source || !source->spatial.hrtf_left) continue;
        if (gather_source(source, controls, ++index)) rendered = true;
    }
    if (group_count > 0) render_group_both();
    render_still_batches();
    return rendered;
}

bool mixer_3d::gather_source(qvn_source* source, const gather_controls& controls, std::uint32_t index) noexcept {
    const bool due = source->changed || controls.reverb != source->spatial.last_reverb;
    // Rendered before the last reset (or never): nothing of it is left in
    // the streams.
    const bool fresh = source->spatial.render_epoch != epoch;
    source->spatial.render_epoch = epoch;
    const bool caught_up = settle_deferred(source, fresh, due);
    const float gain = source_gain(source, controls);
    if (!has_sound(source)) {
        // Silent with a silent history: nothing to render, and nothing of it
        // in the streams to hand over when it starts again.
        if (due) recompute_responses(source, controls.reverb);
        source->spatial.still = true;
        source->spatial.previous_in_ring = false;
        return false;
    }
    const stream_mode mode = classify_source(source, due, fresh, controls.reverb);
    if (mode == stream_mode::still) {
        queue_still(source, caught_up, index);
    } else {
        queue_moving(source, mode, gain);
    }
    remember_block(source, gain);
    return true;
}

bool mixer_3d::settle_deferred(qvn_source* source, bool fresh, bool due) noexcept {
    // The later partitions the last call left over come first, whatever the
    // source does now.
    const bool caught_up = source->spatial.deferred && !fresh;
    if (caught_up) {
        catch_up_source(source, true);
        // They belong to the responses the source had: render them before a
        // move replaces those.
        if (due) render_still_batches();
    }
    source->spatial.deferred = false;
    return caught_up;
}

float mixer_3d::source_gain(const qvn_source* source, const gather_controls& controls) const noexcept {
    float gain = source->block_gain;
    const int distance = source->near_distance + source->far_distance;
    if (controls.attenuation != 0 && source->near_distance != 0) {
        // Float throughout: an int product overflows for large maxima.
        const float d = std::min(static_cast<float>(controls.max_distance), static_cast<float>(distance));
        gain *= dB2lin(d * static_cast<float>(controls.attenuation) / -100.0f);
    }
    return gain;
}

mixer_3d::stream_mode mixer_3d::classify_source(qvn_source* source, bool due, bool fresh, bool reverb) noexcept {
    if (per_pair_reference) {
        if (due) recompute_responses(source, reverb);
        source->spatial.still = false;
        return stream_mode::both;
    }
    if (due || fresh) {
        // Moving: both cross-fade streams, from the half block stream B had
        // not yet rendered on (with the responses it was heard with).
        if (due && !fresh && source->spatial.still) add_half_block_to_stream_b(source);
        if (due) recompute_responses(source, reverb);
        source->spatial.still = false;
        return stream_mode::both;
    }
    if (!source->spatial.still) {
        // Came to rest: stream B ends where stream A's block ends, and stream
        // C takes over from the next block on.
        source->spatial.still = true;
        return stream_mode::entering;
    }
    return stream_mode::still;
}

bool mixer_3d::ring_spectra_fit(const qvn_source* source) const noexcept {
    // The talker's shared spectra fit when this listener's previous block
    // was the talker's block before this one, unchanged but for a gain.
    const qvn_block_ring* ring = source->ring;
    return !per_pair_reference && source->has_audio && ring != nullptr && source->spatial.previous_in_ring &&
           source->spatial.previous_seq + 1 == source->current_seq && ring->spectra_floats() == shared_spectra_floats(common);
}

void mixer_3d::queue_still(qvn_source* source, bool caught_up, std::uint32_t index) noexcept {
    qvn_block_ring* ring = source->ring;
    const float* shared = ring_spectra_fit(source) ? shared_spectra(ring, source->current_seq) : nullptr;
    // Every other call (staggered over the sources) a still source whose
    // input the ring holds leads: first partition now, the rest with the
    // next call's full rendering. Without the ring's copy the next call
    // would need a transform of its own.
    const bool lead = shared != nullptr && !caught_up && num_partitions > 1 && ((calls + index) & 1u) == 0;
    still_batch& batch = lead ? lead_batch : full_batch;
    fill_still_entry(batch, source, ring, source->current_seq, shared, source->spatial.previous_gain, source->spatial.previous_block);
    if (lead) {
        source->spatial.deferred = true;
        source->spatial.deferred_seq = source->current_seq;
        source->spatial.deferred_gain = source->spatial.previous_gain;
    }
    if (++batch.count == STILL_GROUP_SIZE) render_still_batches();
}

void mixer_3d::queue_moving(qvn_source* source, stream_mode mode, float gain) noexcept {
    const int h = block_frames / 2;
    const int f = fft_size;
    qvn_block_ring* ring = source->ring;
    qvn_spectral_source& g = group[group_count];
    // Stream B mixes the two blocks: one gain must fit both.
    const float* shared = mode == stream_mode::both && ring_spectra_fit(source) && gain == source->spatial.previous_gain
                              ? shared_spectra(ring, source->current_seq)
                              : nullptr;
    if (shared != nullptr) {
        group_held[group_held_count++] = {ring, source->current_seq};
        g.a_re = shared;
        g.a_im = shared + f;
        g.b_re = shared + 2 * f;
        g.b_im = shared + 3 * f;
        g.gain = gain;
    } else {
        // Stream A takes the previous block, stream B the block half a block
        // later (which ends with the previous block when the source comes to
        // rest).
        const float* prev = source->spatial.previous_block;
        float* shifted = shift_work.get();
        qvn_copy(prev + h, shifted, h);
        if (mode == stream_mode::entering) {
            qvn_zero(shifted + h, h);
        } else {
            scale_source_block(source, gain, h, shifted + h);
        }
        float* spectra = group_spectra.get() + static_cast<size_t>(group_count) * 4 * f;
        transform_pair(prev, shifted, spectra, spectra + f, spectra + 2 * f, spectra + 3 * f);
        g.a_re = spectra;
        g.a_im = spectra + f;
        g.b_re = spectra + 2 * f;
        g.b_im = spectra + 3 * f;
        g.gain = 1.0f;
    }
    g.h_left = source->spatial.hrtf_left;
    g.h_right = source->spatial.hrtf_right;
    if (++group_count == GROUP_SIZE) render_group_both();
}

void mixer_3d::remember_block(qvn_source* source, float gain) noexcept {
    // This call's block (silence when it delivered none) is the next call's
    // history; the block it follows stays one call longer, for a catch-up
    // that cannot read the ring.
    scale_source_block(source, gain, block_frames, source->spatial.older_block);
    std::swap(source->spatial.previous_block, source->spatial.older_block);
    source->spatial.previous_in_ring = source->has_audio && source->ring != nullptr;
    source->spatial.previous_seq = source->current_seq;
    source->spatial.previous_gain = gain;
}

void mixer_3d::synthesise(float* out) noexcept {
    const int n = block_frames;
    const int h = n / 2;
    const int slot = ring_offset;
    if (cross_fade_calls > 0) {
        inverse_slot(delay_line_a_left.get() + slot, delay_line_a_right.get() + slot, overlap_a_left.get(),
                     overlap_a_right.get());
        inverse_slot(delay_line_b_left.get() + slot, delay_line_b_right.get() + slot, overlap_b_left.get(),
                     overlap_b_right.get());
        for (float* o : {overlap_a_left.get(), overlap_a_right.get(), overlap_b_left.get(), overlap_b_right.get()})
            qvn_multiply_I(window.get(), o, n);

        qvn_add(overlap_a_left.get(), saved_halves.get(), out, h);
        qvn_add(overlap_a_right.get(), saved_halves.get() + n, out + n, h);
        qvn_add(overlap_a_left.get() + h, overlap_b_left.get(), out + h, h);
        qvn_add(overlap_a_right.get() + h, overlap_b_right.get(), out + n + h, h);
        qvn_copy(overlap_b_left.get() + h, saved_halves.get(), h);
        qvn_copy(overlap_b_right.get() + h, saved_halves.get() + n, h);

        for (Ipp32fc* d : {delay_line_a_left.get(), delay_line_a_right.get(), delay_line_b_left.get(),
                           delay_line_b_right.get()})
            qvn_zero(d + slot, half_bins);
        for (float* o : {overlap_a_left.get(), overlap_a_right.get(), overlap_b_left.get(), overlap_b_right.get()})
            qvn_shift_and_clear(o, n, fft_size);
        if (--cross_fade_calls == 0) clear_cross_fade_streams();
    } else {
        qvn_zero(out, 2 * n);
    }
    if (still_calls > 0) {
        // Stream C is stream A without the window.
        inverse_slot(delay_line_c_left.get() + slot, delay_line_c_right.get() + slot, overlap_c_left.get(),
                     overlap_c_right.get());
        qvn_add_I(overlap_c_left.get(), out, n);
        qvn_add_I(overlap_c_right.get(), out + n, n);
        qvn_zero(delay_line_c_left.get() + slot, half_bins);
        qvn_zero(delay_line_c_right.get() + slot, half_bins);
        qvn_shift_and_clear(overlap_c_left.get(), n, fft_size);
        qvn_shift_and_clear(overlap_c_right.get(), n, fft_size);
        if (--still_calls == 0) clear_still_stream();
    }
    ring_offset = (ring_offset + half_bins) % (num_partitions * half_bins);
}

void mixer_3d::process_3d_mixer(float* out, std::vector<qvn_source*>* sources) noexcept {
    const bool rendered = gather_sources(sources);
    if (rendered) {
        // Content of this call leaves the last partition's slot P - 1 calls
        // later, its overlap one call after that and stream B's saved half
        // one more: P + 1 further calls may sound.
        tail_calls = num_partitions + 1;
    } else if (tail_calls == 0) {
        qvn_zero(out, 2 * block_frames);  // everything is silent: nothing to transform
        return;
    } else {
        --tail_calls;
    }

    synthesise(out);

    // The tail has played out; drop rounding residue so the state is exactly
    // silent again.
    if (!rendered && tail_calls == 0) reset();
}

void mixer_3d::clear_cross_fade_streams() noexcept {
    for (Ipp32fc* d : {delay_line_a_left.get(), delay_line_a_right.get(), delay_line_b_left.get(),
                       delay_line_b_right.get()})
        qvn_zero(d, num_partitions * half_bins);
    for (float* o : {overlap_a_left.get(), overlap_a_right.get(), overlap_b_left.get(), overlap_b_right.get()})
        qvn_zero(o, fft_size);
    qvn_zero(saved_halves.get(), 2 * block_frames);
    cross_fade_calls = 0;
}

void mixer_3d::clear_still_stream() noexcept {
    qvn_zero(delay_line_c_left.get(), num_partitions * half_bins);
    qvn_zero(delay_line_c_right.get(), num_partitions * half_bins);
    qvn_zero(overlap_c_left.get(), fft_size);
    qvn_zero(overlap_c_right.get(), fft_size);
    still_calls = 0;
}

void mixer_3d::reset() noexcept {
    clear_cross_fade_streams();
    clear_still_stream();
    ring_offset = 0;
    tail_calls = 0;
    // Sources rendered before now find nothing of theirs in the streams.
    if (++epoch == 0) epoch = 1;
}

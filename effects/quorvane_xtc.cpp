#include "effects/quorvane_xtc.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "data/quorvane_tables.h"
#include "engine/circular_buffer.h"
#include "engine/quorvane_FFT.h"
#include "engine/quorvane_exception.h"
#include "engine/quorvane_flags.h"
#include "engine/quorvane_vector_math.h"
#include "engine/qvn_shared_spectra.h"

namespace {

constexpr int XTC_ENTRIES = QVN_SPEAKER_ROWS;   // half-span angles 0..89
constexpr int XTC_TAPS = QVN_SPEAKER_TAPS;      // 2048 taps per filter
constexpr int XTC_PARTITION = 1024;             // taps per partition
constexpr int XTC_FFT = 2 * XTC_PARTITION;      // transform size
constexpr int XTC_SPECTRUM = 2 * XTC_FFT;       // two partition spectra
constexpr int XTC_BLOCK = XTC_PARTITION;        // frames per processed block
constexpr int XTC_HALF = XTC_BLOCK / 2;         // hop between the two analysis batches
constexpr int XTC_FIFO_FRAMES = 2 * XTC_BLOCK;  // capacity of each FIFO
// Output gains of the two paths, tuned by ear; the centre gain is applied at
// the block it is produced and again at the next, when it is played.
constexpr float XTC_SIDE_GAIN = 1.08f;
constexpr float XTC_CENTRE_GAIN = 1.15f;

[[noreturn]] void refuse(qvn_error_code code, const char* what) {
    throw quorvane_exception(QVN_LOG_ERROR, code, "Cross-talk canceller: %s", what);
}

int greatest_common_divisor(int a, int b) {
    while (b != 0) {
        const int r = a % b;
        a = b;
        b = r;
    }
    return a;
}

}  // namespace

namespace {

// Everything the cross-talk spectra are computed from: the four tables.
struct cross_talk_key {
    const float* values[4];
    int columns[4];
    unsigned long long serials[4];

    bool operator==(const cross_talk_key& o) const {
        for (int t = 0; t < 4; ++t)
            if (values[t] != o.values[t] || columns[t] != o.columns[t] || serials[t] != o.serials[t])
                return false;
        return true;
    }
};

// Never destroyed: instances may outlive the end of main.
qvn_shared_spectra_cache<cross_talk_key>& cross_talk_cache() {
    static auto* cache = new qvn_shared_spectra_cache<cross_talk_key>();
    return *cache;
}

// The four tables' spectra, arrays 0..3 of the set in the order of the
// common object's fields.
std::shared_ptr<qvn_spectra_set> build_cross_talk_spectra(const quorvane_table (&tables)[4]) {
    auto built = std::make_shared<qvn_spectra_set>();
    Ipp32fc** arrays[4];
    for (Ipp32fc**& a : arrays) a = built->add_array(XTC_ENTRIES);
    quorvane_FFT fft(XTC_FFT, false);
    const qvn_buffer taps = make_buffer(XTC_FFT);
    for (int t = 0; t < 4; ++t) {
        const int usable = std::min(tables[t].columns, XTC_TAPS);
        // One slab per table (entry 0 starts it), filled once: huge
        // pages spare most of the page faults.
        Ipp32fc* slab = qvn_malloc_32fc(XTC_ENTRIES * XTC_SPECTRUM);
        if (!slab) throw std::bad_alloc();
        arrays[t][0] = slab;
        qvn_advise_huge_pages(slab, sizeof(Ipp32fc) * static_cast<size_t>(XTC_ENTRIES) * XTC_SPECTRUM);
        for (int e = 0; e < XTC_ENTRIES; ++e) arrays[t][e] = slab + static_cast<size_t>(e) * XTC_SPECTRUM;
        for (int e = 0; e < XTC_ENTRIES; ++e) {
            Ipp32fc* spectra = arrays[t][e];
            const float* row = tables[t].values + static_cast<size_t>(e) * tables[t].columns;
            for (int part = 0; part < 2; ++part) {
                // Taps of this partition, zero-padded to the transform
                // size (the upper half of taps stays zero throughout).
                const int first = part * XTC_PARTITION;
                const int count = std::max(0, std::min(XTC_PARTITION, usable - first));
                if (count > 0) qvn_copy(row + first, taps.get(), count);
                qvn_zero(taps.get() + count, XTC_PARTITION - count);
                fft.FFT(taps.get(), XTC_FFT, spectra + part * XTC_FFT, XTC_FFT);
            }
        }
    }
    return built;
}

}  // namespace

void quorvane_xtc::initialize_cross_talk_dataset(quorvane_common_object* common) {
    if (!common)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_INVALID_VALUE,
                                 "Cross-talk spectra: no common object");
    // In the order of the common object's fields.
    const quorvane_table_id ids[4] = {quorvane_table_id::ltol_speaker_irs,
                                      quorvane_table_id::ltor_speaker_irs,
                                      quorvane_table_id::rtol_speaker_irs,
                                      quorvane_table_id::rtor_speaker_irs};
    quorvane_table tables[4];
    cross_talk_key key{};
    for (int t = 0; t < 4; ++t) {
        tables[t] = quorvane_get_table(ids[t]);
        if (!tables[t].values || tables[t].rows != XTC_ENTRIES || tables[t].columns < 1)
            throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_INVALID_VALUE,
                                     "Cross-talk spectra: table %d must have %d rows", t,
                                     XTC_ENTRIES);
        key.values[t] = tables[t].values;
        key.columns[t] = tables[t].columns;
        key.serials[t] = tables[t].serial;
    }

    std::shared_ptr<const qvn_spectra_set> spectra =
        cross_talk_cache().get(key, [&] { return build_cross_talk_spectra(tables); });
    free_cross_talk_dataset(common);
    common->ltol_spectra = spectra->arrays[0];
    common->ltor_spectra = spectra->arrays[1];
    common->rtol_spectra = spectra->arrays[2];
    common->rtor_spectra = spectra->arrays[3];
    common->cross_talk_spectra = std::move(spectra);
}

void quorvane_xtc::free_cross_talk_dataset(quorvane_common_object* common) {
    if (!common) return;
    common->ltol_spectra = nullptr;
    common->ltor_spectra = nullptr;
    common->rtol_spectra = nullptr;
    common->rtor_spectra = nullptr;
    common->cross_talk_spectra.reset();
}

float max_float(float a, float b) noexcept { return a > b ? a : b; }
float min_float(float a, float b) noexcept { return a < b ? a : b; }

void separate_left_right_to_center(Ipp32fc* left, Ipp32fc* right, Ipp32fc* centre,
                                   int bins) noexcept {
    if (bins < 1) return;
    for (int k = 0; k < bins; ++k) {
        const float a1 = left[k].re, b1 = left[k].im;
        const float a2 = right[k].re, b2 = right[k].im;
        const bool same_re = a1 - a2 == 0.0f;
        const bool same_im = b1 - b2 == 0.0f;
        if (same_re && same_im) {
            centre[k] = left[k];
        } else if (same_re) {
            // Vertical segment: the foot on its line.
            centre[k] = {min_float(a2, a1), 0.0f};
        } else if (same_im) {
            // Horizontal segment: the foot on its line.
            centre[k] = {0.0f, min_float(b1, b2)};
        } else {
            // Foot of the perpendicular from the origin onto the line through
            // both values, as a projection: the slope form overflows when the
            // real parts are nearly equal.
            const double dr = static_cast<double>(a1) - a2;
            const double di = static_cast<double>(b1) - b2;
            const double s = (a1 * dr + b1 * di) / (dr * dr + di * di);
            const double re = a1 - s * dr;
            const double im = b1 - s * di;
            if (re < min_float(a1, a2) || re > max_float(a1, a2)) {
                // The foot lies beyond the segment: its nearer end.
                const double m1 = static_cast<double>(a1) * a1 + static_cast<double>(b1) * b1;
                const double m2 = static_cast<double>(a2) * a2 + static_cast<double>(b2) * b2;
                centre[k] = m2 > m1 ? left[k] : right[k];
            } else {
                centre[k] = {static_cast<float>(re), static_cast<float>(im)};
            }
        }
    }
    // DC has no phase to compare: both channels share their mean.
    centre[0] = {(left[0].re + right[0].re) / 2.0f, (left[0].im + right[0].im) / 2.0f};
    qvn_subtract_I(centre, left, bins);
    qvn_subtract_I(centre, right, bins);
}

quorvane_xtc::quorvane_xtc(int block_frames_, quorvane_flags* flags_,
                           quorvane_common_object* common)
    : flags(flags_),
      block_frames(block_frames_),
      ltol_spectra(common ? common->ltol_spectra : nullptr),
      ltor_spectra(common ? common->ltor_spectra : nullptr),
      rtor_spectra(common ? common->rtor_spectra : nullptr),
      rtol_spectra(common ? common->rtol_spectra : nullptr) {
    if (block_frames < 1 || block_frames > XTC_BLOCK)
        refuse(QVN_ERROR_DATA_LENGTH, "block length must be 1 to 1024 frames");
    if (!flags) refuse(QVN_ERROR_INVALID_VALUE, "no control state");
    if (!ltol_spectra || !ltor_spectra || !rtor_spectra || !rtol_spectra)
        refuse(QVN_ERROR_INVALID_VALUE, "shared spectra are not built");
    // Blocks of N frames in, 1024 out whenever 1024 have gathered: after call
    // k the output FIFO has received 1024 * floor(N k / 1024) frames and given
    // N (k - 1), so it needs (N k) mod 1024 frames in hand, at most
    // 1024 - gcd(N, 1024).
    reblocking_delay = XTC_BLOCK - greatest_common_divisor(block_frames, XTC_BLOCK);
    for (qvn_complex_buffer* c : {&side_spectrum_left, &side_spectrum_right, &work_spectrum, &split_left,
                                  &split_right, &split_centre})
        *c = make_complex_buffer(XTC_FFT);
    delay_line_left = make_complex_buffer(XTC_SPECTRUM);
    delay_line_right = make_complex_buffer(XTC_SPECTRUM);
    for (qvn_buffer* f : {&overlap_left, &overlap_right, &batch_b_overlap_left, &batch_b_overlap_right,
                          &batch_b_overlap_centre, &batch_a_overlap_left, &batch_a_overlap_right,
                          &batch_a_overlap_centre, &centre_delay, &shifted_frame, &previous_frame, &frame})
        *f = make_buffer(2 * XTC_BLOCK);
    for (qvn_buffer* f : {&previous_batch_a_output, &batch_b_output, &batch_a_output})
        *f = make_buffer(3 * XTC_BLOCK);
    window = make_buffer(XTC_BLOCK);
    // Periodic square-root Hann: applied at analysis and at synthesis, the
    // product is a periodic Hann, whose copies half a block apart sum to 1.
    for (int k = 0; k < XTC_BLOCK; ++k)
        window[k] = std::sqrt(0.5f * (1.0f - std::cos(2.0f * static_cast<float>(M_PI) *
                                                     static_cast<float>(k) / XTC_BLOCK)));
    fft = std::make_unique<quorvane_FFT>(XTC_FFT, false);
    input_fifo = std::make_unique<circular_buffer>(2, XTC_FIFO_FRAMES);
    output_fifo = std::make_unique<circular_buffer>(2, XTC_FIFO_FRAMES);
    reset();
}

quorvane_xtc::~quorvane_xtc() = default;

int quorvane_xtc::get_delay() const noexcept { return XTC_HALF + reblocking_delay + XTC_PARTITION; }

void quorvane_xtc::reset() noexcept {
    for (Ipp32fc* d : {delay_line_left.get(), delay_line_right.get()}) qvn_zero(d, XTC_SPECTRUM);
    for (const qvn_buffer* f : {&overlap_left, &overlap_right, &batch_b_overlap_left, &batch_b_overlap_right,
                                &batch_b_overlap_centre, &batch_a_overlap_left, &batch_a_overlap_right,
                                &batch_a_overlap_centre, &centre_delay, &shifted_frame, &previous_frame, &frame})
        qvn_zero(f->get(), 2 * XTC_BLOCK);
    for (float* f : {previous_batch_a_output.get(), batch_b_output.get(), batch_a_output.get()})
        qvn_zero(f, 3 * XTC_BLOCK);
    ring_offset = 0;
    // Empty both FIFOs (frame is scratch here), then prime the output.
    while (input_fifo->get_count() > 0)
        input_fifo->read_BLOCK(frame.get(), std::min(input_fifo->get_count(), XTC_BLOCK));
    while (output_fifo->get_count() > 0)
        output_fifo->read_BLOCK(frame.get(), std::min(output_fifo->get_count(), XTC_BLOCK));
    qvn_zero(frame.get(), 2 * XTC_BLOCK);
    if (reblocking_delay > 0) output_fifo->write_BLOCK(frame.get(), reblocking_delay);
}

void quorvane_xtc::process(float* in, float* out) noexcept {
    const int n = block_frames;
    input_fifo->write_BLOCK(in, n);
    if (input_fifo->read_BLOCK(frame.get(), XTC_BLOCK) == XTC_BLOCK) {
        process_internal(frame.get());
        output_fifo->write_BLOCK(frame.get(), XTC_BLOCK);
    }
    // Never short once primed; the guard keeps a caller's buffer defined.
    if (output_fifo->read_BLOCK(out, n) != n) qvn_zero(out, 2 * n);
}

void quorvane_xtc::process_internal(float* x) noexcept {
    const int angle =
        std::clamp(flags->get_state(QVN_CONTROL_HALF_SPAN_ANGLE), 0, XTC_ENTRIES - 1);
    extract_center_channel(x);

    fft->FFT(x, XTC_PARTITION, side_spectrum_left.get(), XTC_FFT);
    fft->FFT(x + XTC_BLOCK, XTC_PARTITION, side_spectrum_right.get(), XTC_FFT);

    // Both partitions of this block's sides: the first into the slot played
    // now, the second into the slot played at the next block.
    const int slots[2] = {ring_offset, (ring_offset + XTC_FFT) % XTC_SPECTRUM};
    for (int part = 0; part < 2; ++part) {
        const int filter = part * XTC_FFT;
        Ipp32fc* l = delay_line_left.get() + slots[part];
        Ipp32fc* r = delay_line_right.get() + slots[part];
        const Ipp32fc* side_l = side_spectrum_left.get();
        const Ipp32fc* side_r = side_spectrum_right.get();
        Ipp32fc* work = work_spectrum.get();
        qvn_fused_multiply_add(side_l, ltol_spectra[angle] + filter, l, work, XTC_FFT);
        qvn_fused_multiply_add(side_l, ltor_spectra[angle] + filter, r, work, XTC_FFT);
        qvn_fused_multiply_add(side_r, rtol_spectra[angle] + filter, l, work, XTC_FFT);
        qvn_fused_multiply_add(side_r, rtor_spectra[angle] + filter, r, work, XTC_FFT);
    }
    fft->IFFT(delay_line_left.get() + slots[0], overlap_left.get(), XTC_FFT);
    fft->IFFT(delay_line_right.get() + slots[0], overlap_right.get(), XTC_FFT);
    qvn_copy(overlap_left.get(), x, XTC_BLOCK);
    qvn_copy(overlap_right.get(), x + XTC_BLOCK, XTC_BLOCK);
    qvn_shift_and_clear(overlap_left.get(), XTC_BLOCK, XTC_FFT);
    qvn_shift_and_clear(overlap_right.get(), XTC_BLOCK, XTC_FFT);
    qvn_zero(delay_line_left.get() + slots[0], XTC_FFT);
    qvn_zero(delay_line_right.get() + slots[0], XTC_FFT);
    ring_offset = slots[1];

    apply_center_channel_mono(x);
}

void quorvane_xtc::extract_center_channel(float* x) noexcept {
    constexpr int T = XTC_BLOCK;
    constexpr int H = XTC_HALF;
    // Batch B sees the input half a block behind batch A.
    qvn_copy(previous_frame.get() + H, shifted_frame.get(), H);
    qvn_copy(previous_frame.get() + T + H, shifted_frame.get() + T, H);
    qvn_copy(x, previous_frame.get(), 2 * T);
    qvn_copy(x, shifted_frame.get() + H, H);
    qvn_copy(x + T, shifted_frame.get() + T + H, H);

    cx_process_batch_with_k(batch_a_overlap_left.get(), batch_a_overlap_right.get(),
                            batch_a_overlap_centre.get(), x, batch_a_output.get());
    cx_process_batch_with_k(batch_b_overlap_left.get(), batch_b_overlap_right.get(),
                            batch_b_overlap_centre.get(), shifted_frame.get(), batch_b_output.get());

    // Interleave the two batches' halves: the result covers the input from
    // half a block before this block to half a block into it.
    const float* p = previous_batch_a_output.get();
    const float* a = batch_a_output.get();
    const float* b = batch_b_output.get();
    qvn_add(p + H, b, x, H);
    qvn_add(p + T + H, b + T, x + T, H);
    qvn_add(p + 2 * T + H, b + 2 * T, centre_delay.get() + T, H);
    qvn_add(b + H, a, x + H, H);
    qvn_add(b + T + H, a + T, x + T + H, H);
    qvn_add(b + 2 * T + H, a + 2 * T, centre_delay.get() + T + H, H);
    qvn_copy(batch_a_output.get(), previous_batch_a_output.get(), 3 * T);
}

void quorvane_xtc::cx_process_batch_with_k(float* overlap_l, float* overlap_r, float* overlap_c,
                                           float* x, float* y) noexcept {
    constexpr int T = XTC_BLOCK;
    qvn_multiply_I(window.get(), x, T);
    qvn_multiply_I(window.get(), x + T, T);
    fft->FFT(x, T, split_left.get(), XTC_FFT);
    fft->FFT(x + T, T, split_right.get(), XTC_FFT);
    separate_left_right_to_center(split_left.get(), split_right.get(), split_centre.get(), XTC_FFT);
    fft->IFFT(split_left.get(), overlap_l, XTC_FFT);
    fft->IFFT(split_right.get(), overlap_r, XTC_FFT);
    fft->IFFT(split_centre.get(), overlap_c, XTC_FFT);
    qvn_copy(overlap_l, y, T);
    qvn_copy(overlap_r, y + T, T);
    qvn_copy(overlap_c, y + 2 * T, T);
    for (float* o : {overlap_l, overlap_r, overlap_c}) qvn_shift_and_clear(o, T, XTC_FFT);
    for (int c = 0; c < 3; ++c) qvn_multiply_I(window.get(), y + c * T, T);
}

void quorvane_xtc::apply_center_channel_mono(float* x) noexcept {
    constexpr int T = XTC_BLOCK;
    qvn_multiplyC_I(centre_delay.get(), XTC_CENTRE_GAIN, 2 * T);
    qvn_multiplyC_I(x, XTC_SIDE_GAIN, 2 * T);
    qvn_add_I(centre_delay.get(), x, T);
    qvn_add_I(centre_delay.get(), x + T, T);
    qvn_shift_and_clear(centre_delay.get(), T, 2 * T);
}

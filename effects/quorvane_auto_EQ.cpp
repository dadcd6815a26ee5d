#include "effects/quorvane_auto_EQ.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "data/quorvane_tables.h"
#include "engine/quorvane_FFT.h"
#include "engine/quorvane_exception.h"
#include "engine/quorvane_vector_math.h"

namespace {

// The one sample rate the band layout is made for (Hz).
constexpr int EQ_SAMPLE_RATE = 48000;
// Starting pitch of the long-term estimate, and the pitch at which the
// low-bin anchors stand at spectra_index (Hz).
constexpr int REFERENCE_PITCH = 124;
constexpr float REFERENCE_PITCH_F = 124.0f;
// Starting RMS of both level histories: equal, so the level gain starts at 1.
constexpr float INITIAL_RMS = 0.004f;
// Fraction of each band's dB difference that the filter applies.
constexpr float BAND_GAIN_WEIGHT = 0.7f;
// Bands centred above this frequency (Hz) take the negated largest difference.
constexpr int TOP_BAND_FREQUENCY = 14000;
// Bounds of what the equaliser can learn, so that no input (steady tones, DC,
// square waves, near-silence) drives it to extremes that later speech would
// hear. The measured spectrum is held between a floor and a ceiling (dB on
// the power_spectrum scale; a full-scale sine in one block is about -13 dB,
// 16-bit dither about -128 dB); band gains and the curve drawn through them
// stay within BAND_GAIN_MIN_DB .. BAND_GAIN_MAX_DB; the level-matching gain
// within +-LEVEL_GAIN_MAX_DB.
constexpr float SPECTRUM_FLOOR_DB = -120.0f;
constexpr float SPECTRUM_CEILING_DB = 40.0f;
constexpr float BAND_GAIN_MIN_DB = -60.0f;
constexpr float BAND_GAIN_MAX_DB = 20.0f;
constexpr float LEVEL_GAIN_MAX_DB = 30.0f;

float bounded(float x, float lo, float hi) { return x > lo ? (x < hi ? x : hi) : lo; }  // NaN gives lo

// Outer edges of the first and last band (Hz).
constexpr int LOWEST_EDGE = 60;
constexpr int HIGHEST_EDGE = 24000;

// One-third-octave band centres (Hz).
constexpr int BAND_CENTRES[quorvane_auto_EQ::NUM_BANDS] = {
    80,   100,  125,  160,  200,  250,  315,  400,   500,   630,   800,   1000,  1250,
    1600, 2000, 2500, 3150, 4000, 5000, 6300, 8000, 10000, 12500, 16000, 20000};

// Anchors of the target's low bins at the reference pitch: bin numbers of a
// 2048-point FFT at 48 kHz, and the target level there in dB.
constexpr int ANCHORS = 12;
constexpr int SPECTRA_INDEX[ANCHORS] = {0, 3, 5, 8, 11, 13, 17, 21, 26, 30, 34, 38};
constexpr float SPECTRA_VALUES[ANCHORS] = {-36.0f, -29.0f, -16.0f, -25.0f, -22.0f, -28.0f,
                                           -31.0f, -33.0f, -34.0f, -35.0f, -34.0f, -33.0f};

float mean_of(const float* x, int n) {
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) sum += x[i];
    return sum / static_cast<float>(n);
}

}  // namespace

quorvane_auto_eq_band::quorvane_auto_eq_band(int sample_rate, int centre, int upper, int lower)
    : centre_frequency(centre), upper_frequency(upper), lower_frequency(lower) {
    const int width = sample_rate / quorvane_auto_EQ::FFT_SIZE;
    lower_bin = lower / width;
    upper_bin = std::min(upper / width, quorvane_auto_EQ::HALF_BINS - 1);
    centre_bin = centre / width;
}

quorvane_auto_EQ::quorvane_auto_EQ(int sample_rate_, int num_channels_, int block_frames_)
    : sample_rate(sample_rate_), num_channels(num_channels_), block_frames(block_frames_) {
    if (sample_rate != EQ_SAMPLE_RATE) {
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_SAMPLE_RATE,
                                 "The auto EQ needs a sample rate of 48000 Hz, not %i",
                                 sample_rate);
    }
    if (num_channels < 1 || num_channels > 2) {
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_NUM_CHANNELS,
                                 "The auto EQ takes 1 or 2 channels, not %i", num_channels);
    }
    if (block_frames < 1 || block_frames > FIR_TAPS) {
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_DATA_LENGTH,
                                 "The auto EQ takes blocks of 1 to %i frames, not %i", FIR_TAPS,
                                 block_frames);
    }
    const quorvane_table target = quorvane_get_table(quorvane_table_id::target_values);
    if (target.values == nullptr || target.rows * target.columns != HALF_BINS) {
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_INVALID_VALUE,
                                 "The auto EQ target curve needs %i values, not %i", HALF_BINS,
                                 target.rows * target.columns);
    }
    // 1 - N / (3 fs): a time constant of about three seconds of voiced blocks.
    smoothing = 1.0f + 1.0f / (static_cast<float>(sample_rate) * -3.0f /
                               static_cast<float>(block_frames));

    for (qvn_complex_buffer* c : {&input_spectrum, &fir_spectrum, &response_spectrum})
        *c = make_complex_buffer(FFT_SIZE);
    for (qvn_buffer* f : {&overlap, &impulse_response, &zero_imaginary, &magnitude_response})
        *f = make_buffer(FFT_SIZE);
    for (qvn_buffer* f : {&initial_target, &target_curve, &smoothed_spectrum, &power_spectrum, &difference})
        *f = make_buffer(HALF_BINS);
    // The target is copied now: reset() must not read the process-wide table
    // again (a host may free a substitute once it is restored, and the audio
    // thread must not take the table lock), and an equaliser keeps the target
    // it was built with whatever is installed later.
    qvn_copy(target.values, initial_target.get(), HALF_BINS);
    fir_taps = make_buffer(FIR_TAPS);
    for (int b = 0; b < NUM_BANDS; ++b) {
        const int lower = b == 0 ? LOWEST_EDGE : BAND_CENTRES[b - 1];
        const int upper = b == NUM_BANDS - 1 ? HIGHEST_EDGE : BAND_CENTRES[b + 1];
        bands[b] = quorvane_auto_eq_band(sample_rate, BAND_CENTRES[b], upper, lower);
    }
    reset();
}

void quorvane_auto_EQ::reset() noexcept {
    qvn_zero(input_spectrum.get(), FFT_SIZE);
    qvn_zero(overlap.get(), FFT_SIZE);
    qvn_zero(impulse_response.get(), FFT_SIZE);
    qvn_zero(zero_imaginary.get(), FFT_SIZE);
    qvn_zero(fir_taps.get(), FIR_TAPS);
    qvn_set(fir_spectrum.get(), Ipp32fc{1.0f, 0.0f}, FFT_SIZE);
    std::fill(std::begin(band_gains), std::end(band_gains), 0.0f);
    std::fill(std::begin(knot_bins), std::end(knot_bins), 0.0);
    std::fill(std::begin(knot_gains), std::end(knot_gains), 0.0);

    qvn_copy(initial_target.get(), target_curve.get(), HALF_BINS);
    std::fill(std::begin(pitch_history), std::end(pitch_history), REFERENCE_PITCH_F);
    pitch_index = 0;
    pitch_estimate = REFERENCE_PITCH;
    update_target_curve();
    qvn_copy(target_curve.get(), smoothed_spectrum.get(), HALF_BINS);
    // The first filter comes from the zeroed spectrum, as if one silent block
    // had been voiced; it is close to a pure delay.
    analyze();
    std::fill(std::begin(input_rms_history), std::end(input_rms_history), INITIAL_RMS);
    std::fill(std::begin(output_rms_history), std::end(output_rms_history), INITIAL_RMS);
    input_rms_index = 0;
    output_rms_index = 0;
}

quorvane_auto_EQ::~quorvane_auto_EQ() = default;

void quorvane_auto_EQ::process(float* in, float* out, float vad, int pitch_hz) noexcept {
    const int n = block_frames;
    // A block with an infinite or NaN sample would spread through the
    // overlap tail and, if learnt from, poison the smoothed spectrum, the FIR
    // and the level histories: it is taken as an unvoiced silent block.
    float energy = 0.0f;
    for (int k = 0; k < n; ++k) energy += in[k] * in[k];
    const bool finite = std::isfinite(energy);

    // Read all of channel 0 before out (possibly the same memory) is written.
    if (finite) {
        input_fft.RFFT(in, n, input_spectrum.get(), FFT_SIZE);
    } else {
        qvn_zero(input_spectrum.get(), FFT_SIZE);
    }

    if (finite && vad > VOICED_THRESHOLD) {
        update_pitch_estimate(pitch_hz);
        compute_rms(in, true);
        analyze();
        filter(out);
        compute_rms(out, false);
    } else {
        filter(out);
    }

    qvn_multiplyC_I(out, get_level_gain(), n);
    if (num_channels >= 2) qvn_copy(out, out + n, n);
}

float quorvane_auto_EQ::get_level_gain() const noexcept {
    const float input_level = mean_of(input_rms_history, RMS_HISTORY);
    const float output_level = mean_of(output_rms_history, RMS_HISTORY);
    // No output level to match (only silence was voiced, so the division
    // gives infinity or NaN): leave the level as it is.
    const float gain = input_level / output_level;
    if (!std::isfinite(gain)) return 1.0f;
    const float limit = std::pow(10.0f, LEVEL_GAIN_MAX_DB / 20.0f);
    return bounded(gain, 1.0f / limit, limit);
}

void quorvane_auto_EQ::filter(float* out) noexcept {
    // N + 1023 output samples at most: the 2048-point product never wraps.
    qvn_multiply_I(fir_spectrum.get(), input_spectrum.get(), FFT_SIZE);
    complex_fft.IFFT(input_spectrum.get(), overlap.get(), FFT_SIZE);
    qvn_copy(overlap.get(), out, block_frames);
    qvn_shift_and_clear(overlap.get(), block_frames, FFT_SIZE);
}

float quorvane_auto_EQ::compute_rms(const float* x, bool is_input) noexcept {
    float sum = 0.0f;
    for (int k = 0; k < block_frames; ++k) sum += x[k] * x[k];
    const float rms = std::sqrt(sum / static_cast<float>(block_frames));
    if (is_input) {
        input_rms_history[input_rms_index] = rms;
        input_rms_index = (input_rms_index + 1) % RMS_HISTORY;
    } else {
        output_rms_history[output_rms_index] = rms;
        output_rms_index = (output_rms_index + 1) % RMS_HISTORY;
    }
    return rms;
}

void quorvane_auto_EQ::update_pitch_estimate(int pitch_hz) noexcept {
    // Negative pitches would put anchors on negative bins; pitches above the
    // Nyquist frequency mean nothing and could overflow the estimate.
    const int pitch = std::clamp(pitch_hz, 0, sample_rate / 2);
    pitch_history[pitch_index] = static_cast<float>(pitch);
    pitch_index = (pitch_index + 1) % PITCH_HISTORY;
    pitch_estimate = static_cast<int>(mean_of(pitch_history, PITCH_HISTORY));
}

void quorvane_auto_EQ::update_target_curve() noexcept {
    const float scale = static_cast<float>(pitch_estimate) / REFERENCE_PITCH_F;
    // Anchors past the redrawn range stand on its last bin and write nothing;
    // that bin keeps its value and closes the last segment.
    int anchor_bins[ANCHORS + 1];
    for (int k = 0; k < ANCHORS; ++k) {
        const float position = static_cast<float>(SPECTRA_INDEX[k]) * scale;
        if (position < static_cast<float>(PITCH_BINS)) {
            anchor_bins[k] = static_cast<int>(position);
            target_curve[anchor_bins[k]] = SPECTRA_VALUES[k];
        } else {
            anchor_bins[k] = PITCH_BINS - 1;
        }
    }
    anchor_bins[ANCHORS] = PITCH_BINS - 1;
    for (int k = 0; k < ANCHORS; ++k) {
        const int b = anchor_bins[k];
        const int m = anchor_bins[k + 1];
        if (b >= m) continue;
        const float from = target_curve[b];
        const float to = target_curve[m];
        for (int i = b + 1; i < m; ++i) {
            const float t = static_cast<float>(i - b) / static_cast<float>(m - b);
            target_curve[i] = (1.0f - t) * from + t * to;
        }
    }
}

void quorvane_auto_EQ::analyze() noexcept {
    qvn_remove_zeroes(input_spectrum.get(), HALF_BINS);
    qvn_power_spectrum_dB(input_spectrum.get(), power_spectrum.get(), HALF_BINS);
    for (int k = 0; k < HALF_BINS; ++k)
        power_spectrum[k] = bounded(power_spectrum[k], SPECTRUM_FLOOR_DB, SPECTRUM_CEILING_DB);
    for (int k = 0; k < HALF_BINS; ++k) {
        smoothed_spectrum[k] =
            smoothing * smoothed_spectrum[k] + (1.0f - smoothing) * power_spectrum[k];
    }
    update_target_curve();
    qvn_subtract(smoothed_spectrum.get(), target_curve.get(), difference.get(), HALF_BINS);
    const float largest = qvn_max(difference.get(), HALF_BINS);

    // Bands below the top cut by their distance from the largest difference,
    // so none of them boosts; the top bands follow the largest difference.
    float gains[NUM_BANDS];
    for (int b = 0; b < NUM_BANDS; ++b) {
        const quorvane_auto_eq_band& band = bands[b];
        const float band_mean =
            qvn_mean(difference.get() + band.lower_bin, band.upper_bin - band.lower_bin);
        gains[b] = band.centre_frequency > TOP_BAND_FREQUENCY
                       ? -largest
                       : BAND_GAIN_WEIGHT * (band_mean - largest);
    }
    design_filter(gains);
}

void quorvane_auto_EQ::design_filter(const float* gains_dB) noexcept {
    for (int b = 0; b < NUM_BANDS; ++b) band_gains[b] = bounded(gains_dB[b], BAND_GAIN_MIN_DB, BAND_GAIN_MAX_DB);

    // Knots over the whole 2048-bin circle: the bands, then their mirror
    // images about bin 1024, so the curve is smooth through the top bins.
    int knots = 0;
    for (int b = 0; b < NUM_BANDS; ++b, ++knots) {
        knot_bins[knots] = static_cast<double>(bands[b].centre_bin);
        knot_gains[knots] = static_cast<double>(band_gains[b]);
    }
    for (int b = NUM_BANDS - 1; b >= 1; --b, ++knots) {
        knot_bins[knots] = static_cast<double>(FFT_SIZE) - static_cast<double>(bands[b].centre_bin);
        knot_gains[knots] = static_cast<double>(band_gains[b]);
    }
    spline.fit(knot_bins, knot_gains, knots);
    for (int k = 0; k < HALF_BINS; ++k) {
        magnitude_response[k] = bounded(static_cast<float>(spline.evaluate(static_cast<double>(k))),
                                        BAND_GAIN_MIN_DB, BAND_GAIN_MAX_DB);
    }
    qvn_power_dB_to_linear_I(magnitude_response.get(), HALF_BINS);
    for (int k = 1; k < HALF_BINS; ++k) magnitude_response[FFT_SIZE - k] = magnitude_response[k];
    magnitude_response[HALF_BINS] =
        0.5f * (magnitude_response[HALF_BINS - 1] + magnitude_response[HALF_BINS + 1]);

    // A real, even magnitude has a real, even (zero-phase) impulse response;
    // centring it on tap 512 makes the FIR causal and linear-phase.
    qvn_real_to_complex(magnitude_response.get(), zero_imaginary.get(), response_spectrum.get(), FFT_SIZE);
    complex_fft.IFFT_no_save(response_spectrum.get(), impulse_response.get(), FFT_SIZE);
    constexpr int HALF_TAPS = FIR_TAPS / 2;
    qvn_copy(impulse_response.get() + FFT_SIZE - HALF_TAPS, fir_taps.get(), HALF_TAPS);
    qvn_copy(impulse_response.get(), fir_taps.get() + HALF_TAPS, HALF_TAPS);
    fir_fft.RFFT(fir_taps.get(), FIR_TAPS, fir_spectrum.get(), FFT_SIZE);
}

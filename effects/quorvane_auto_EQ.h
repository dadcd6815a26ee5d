// Automatic equaliser of a 48 kHz talker: pulls the talker's long-term
// spectrum toward a fixed target speech spectrum.
//
// In voiced blocks (vad above 0.85) it smooths the block's power spectrum
// (2048-point FFT, dB), compares it with the target in 25 one-third-octave
// bands, turns the band differences into a smooth gain curve (cubic Hermite
// spline over the bins), designs a 1024-tap linear-phase FIR from it and
// records the input and output RMS. Every block is filtered with the current
// FIR (overlap-add, 512 samples of delay) and scaled by the ratio of the mean
// input RMS to the mean output RMS of the last 100 voiced blocks, which keeps
// the talker's loudness. The measured spectrum is held above a floor of
// -120 dB, band gains within -60 .. +20 dB and the level gain within +-30 dB,
// so no input sequence can teach it extremes. The target's lowest 43 bins (up
// to about 1 kHz) are redrawn from 12 anchors whose positions follow the
// talker's long-term pitch.
//
// Only channel 0 of the input block is read; a two-channel output gets the
// result on both channels.
//
// Threading: constructed and destroyed off the audio path (allocates, may
// throw). process() and the steps it is made of allocate nothing, log nothing
// and take no lock; the owner serialises the calls (the talker's input mutex).
#ifndef QUORVANE_AUTO_EQ_H
#define QUORVANE_AUTO_EQ_H

#include "effects/quorvane_hermite_spline.h"
#include "engine/quorvane_FFT.h"
#include "engine/quorvane_complex.h"
#include "engine/quorvane_vector_math.h"

// One analysis band; bins of a 2048-point FFT, bin width sample_rate / 2048
// rounded down to whole hertz.
struct quorvane_auto_eq_band {
    quorvane_auto_eq_band() = default;
    quorvane_auto_eq_band(int sample_rate, int centre, int upper, int lower);

    int centre_frequency = 0;  // Hz
    int upper_frequency = 0;   // Hz: the next band's centre
    int lower_frequency = 0;   // Hz: the previous band's centre
    int lower_bin = 0;         // first bin of the band's mean
    int upper_bin = 0;         // one past the last bin of the band's mean (at most 1023)
    int centre_bin = 0;        // spline knot position
    float gain = 0.0f;         // dB; unused (the equaliser keeps band_gains)
};

class quorvane_auto_EQ {
public:
    static constexpr int FFT_SIZE = 2048;
    static constexpr int HALF_BINS = 1024;       // bins analysed, 0 .. 1023
    static constexpr int FIR_TAPS = 1024;        // delay FIR_TAPS / 2 samples
    static constexpr int NUM_BANDS = 25;
    static constexpr int PITCH_HISTORY = 300;    // voiced blocks
    static constexpr int RMS_HISTORY = 100;      // voiced blocks
    static constexpr int PITCH_BINS = 43;        // target bins redrawn by pitch
    static constexpr float VOICED_THRESHOLD = 0.85f;

    // sample_rate must be 48000 (the band layout depends on it), num_channels
    // 1 or 2, block_frames 1 .. 1024; anything else throws quorvane_exception.
    // The target curve table must hold 1024 values, else quorvane_exception
    // (QVN_ERROR_INVALID_VALUE); it is copied here, and the equaliser never
    // reads the table again (a substitute installed or restored later does
    // not reach it). Throws std::bad_alloc when memory runs out.
    quorvane_auto_EQ(int sample_rate, int num_channels, int block_frames);
    ~quorvane_auto_EQ();
    quorvane_auto_EQ(const quorvane_auto_EQ&) = delete;
    quorvane_auto_EQ& operator=(const quorvane_auto_EQ&) = delete;

    // Equalises one planar block: reads in[0, block_frames), writes
    // out[0, block_frames) and, with two channels, the same values to
    // out[block_frames, 2 block_frames). in and out may be the same buffer.
    // vad: voice activity 0..1 (NaN counts as unvoiced); pitch_hz: the
    // talker's pitch in Hz, clamped to 0 .. sample_rate / 2. A block holding
    // a non-finite sample is taken as an unvoiced silent block.
    void process(float* in, float* out, float vad, int pitch_hz) noexcept;

    // Back to the state after construction, with the target it was built
    // with. Allocates nothing, takes no lock.
    void reset() noexcept;

    // Delay of the output behind the input, in frames: the centre of the
    // linear-phase FIR.
    static constexpr int get_delay() noexcept { return FIR_TAPS / 2; }

    // The steps process() is made of, public for inspection.
    // Adapts the FIR to the spectrum of the last input block.
    void analyze() noexcept;
    // Designs the FIR from 25 band gains in dB (the spline knots' values;
    // each becomes the linear magnitude 10^(gain / 10)); copies them into
    // band_gains, each held within -60 .. +20 dB, and holds the curve drawn
    // through them within the same range.
    void design_filter(const float* gains_dB) noexcept;
    // Redraws the target's low bins for the current pitch estimate.
    void update_target_curve() noexcept;
    // Pushes a pitch (Hz, clamped as in process) and updates the estimate.
    void update_pitch_estimate(int pitch_hz) noexcept;

    // Read-only views for tests and diagnostics.
    const float* get_fir_taps() const noexcept { return fir_taps.get(); }               // 1024
    const Ipp32fc* get_fir_spectrum() const noexcept { return fir_spectrum.get(); }     // 2048
    const float* get_target_curve() const noexcept { return target_curve.get(); }       // 1024, dB
    const float* get_smoothed_spectrum() const noexcept { return smoothed_spectrum.get(); }
    const float* get_band_gains() const noexcept { return band_gains; }                 // 25, dB
    const quorvane_auto_eq_band* get_bands() const noexcept { return bands; }           // 25
    int get_pitch_estimate() const noexcept { return pitch_estimate; }
    // The level-matching gain the next block gets, within -30 .. +30 dB.
    float get_level_gain() const noexcept;

private:
    void filter(float* out) noexcept;
    float compute_rms(const float* x, bool is_input) noexcept;

    int sample_rate;
    int num_channels;
    int block_frames;
    float smoothing;  // one-pole coefficient of the spectrum smoothing per block

    int pitch_estimate = 124;  // Hz
    float pitch_history[PITCH_HISTORY];
    int pitch_index = 0;
    float input_rms_history[RMS_HISTORY];
    int input_rms_index = 0;
    float output_rms_history[RMS_HISTORY];
    int output_rms_index = 0;

    quorvane_FFT input_fft{FFT_SIZE, true};     // real 2048: the input block
    quorvane_FFT fir_fft{FFT_SIZE, true};       // real 2048: the FIR taps
    quorvane_FFT complex_fft{FFT_SIZE, false};  // complex 2048: the inverses

    qvn_complex_buffer input_spectrum;     // 2048
    qvn_buffer overlap;                    // 2048: overlap-add tail
    quorvane_auto_eq_band bands[NUM_BANDS];
    double knot_bins[2 * NUM_BANDS];       // 49 used
    double knot_gains[2 * NUM_BANDS];
    quorvane_hermite_spline spline{2 * NUM_BANDS};
    qvn_buffer initial_target;             // 1024, dB: the target table as it was at construction
    qvn_buffer target_curve;               // 1024, dB
    qvn_complex_buffer fir_spectrum;       // 2048
    qvn_buffer smoothed_spectrum;          // 1024, dB
    qvn_buffer power_spectrum;             // 1024, dB
    qvn_buffer difference;                 // 1024, dB
    float band_gains[NUM_BANDS];           // dB
    qvn_buffer impulse_response;           // 2048, zero phase
    qvn_complex_buffer response_spectrum;  // 2048
    qvn_buffer zero_imaginary;             // 2048 zeros
    qvn_buffer fir_taps;                   // 1024
    qvn_buffer magnitude_response;         // 2048
};

#endif  // QUORVANE_AUTO_EQ_H

// Analysis stage of the deep-filtering noise suppressor.
//
// Each call takes one frame of N samples at 48 kHz (the network uses N = 480
// with hop 240, 32 ERB bands, 96 deep-filter bins and a history of 3 frames)
// and computes the Vorbis-windowed spectrum scaled by 1/N, then
//  - the ERB features: band levels in dB minus their running mean, / 40;
//  - the deep-filter features: the lowest bins divided by the square root of
//    their running mean magnitude, split into real and imaginary parts;
// each kept for the last `frames` frames (oldest first), and hands out the
// raw spectrum of the frame frames - 1 calls back, the frame that the output
// stage enhances, so the network sees frames - 1 frames beyond it.
//
// Threading: construction allocates (not for the audio thread); process()
// allocates nothing, logs nothing and takes no lock; one thread at a time.
// The running means are never reset; a non-finite frame yields non-finite
// features for that frame but leaves the running means as they were.
#ifndef QVN_NN_DFN_FEATURE_EXTRACTOR_H
#define QVN_NN_DFN_FEATURE_EXTRACTOR_H

#include <memory>

#include "engine/quorvane_FFT.h"
#include "engine/quorvane_complex.h"
#include "engine/quorvane_vector_math.h"


class qvn_nn_dfn_feature_extractor {
public:
    // Sub-transforms of the N-point DFT: N = SUB_TRANSFORMS x a power of two.
    static constexpr int SUB_TRANSFORMS = 15;
    // Sample rate the ERB scale and the normalisation time constant assume (Hz).
    static constexpr float SAMPLE_RATE = 48000.0f;

    // fft_size N (15 x a power of two; 480), hop in samples (> 0; 240),
    // erb_bands (32), df_bins (1 .. N/2 + 1; 96), frames of history (>= 1; 3).
    // Throws quorvane_exception (QVN_ERROR_INVALID_VALUE) for other values or
    // when the bands do not fit the spectrum.
    qvn_nn_dfn_feature_extractor(float fft_size, float hop, int erb_bands, int df_bins, int frames);
    qvn_nn_dfn_feature_extractor(const qvn_nn_dfn_feature_extractor&) = delete;
    qvn_nn_dfn_feature_extractor& operator=(const qvn_nn_dfn_feature_extractor&) = delete;

    // frame: N samples (read only). erb_features: frames x erb_bands values
    // [1][frames][bands]; df_features: 2 x frames x df_bins values [real,
    // imaginary][frames][bins]; spectrum: N/2 + 1 values, the raw spectrum of
    // frames - 1 calls back (zero until that many calls were made).
    void process(const float* frame, float* erb_features, float* df_features,
                 Ipp32fc* spectrum) noexcept;

    // Back to the state of construction: running means at their starting
    // values, histories zero.
    void reset() noexcept;

    // Windowed, 1/N-scaled DFT of frame: bins 0 .. n-1 into X (n <= N).
    void fft(const float* frame, Ipp32fc* X, int n) noexcept;
    // Band levels in dB: 10 log10(mean power of the band's bins + 1e-16).
    void calc_erb(const Ipp32fc* X, const float* widths, float* levels) const noexcept;
    // Updates the running means with levels and turns levels into features.
    void erb_norm(float* levels, float alpha) noexcept;
    // Divides the lowest df_bins of X by the square root of their running
    // mean magnitude (after updating it); a zero mean leaves the bin as it is.
    void spec_norm(Ipp32fc* X, float alpha) noexcept;
    // Pushes n new values as the newest of `frames` slots of history, copies
    // all frames x n values (oldest first) to out, then moves the slots one
    // place towards the oldest.
    static void lookahead(const float* new_values, float* out, float* history, int frames, int n) noexcept;
    static void lookahead(const Ipp32fc* new_values, Ipp32fc* out, Ipp32fc* history, int frames,
                          int n) noexcept;

    // Vorbis window: w[i] = sin(pi/2 sin^2(pi (i + 0.5) / n)).
    static void init_window(float* w, int n);
    // out[i] = i (end - start) / (n - 1) + start; nothing for n < 1.
    static void linspace(float start, float end, float* out, int n);
    // exp(-hop / 48000 / tau) rounded to the fewest decimals (from 3) that
    // keep it below 1: 0.995 for hop 240 and tau 1.
    static float get_norm_alpha(float hop, float tau);
    // ERB scale: 9.265 ln(1 + hz / 228.8455) and its inverse.
    static float freq2erb(float hz);
    static float erb2freq(float erb);
    // Bins per band for this object's N and band count (whole numbers).
    void calc_erb_widths(float* widths) const;
    // The widths as 16-bit integers, erb_bands values (for the output stage).
    void get_erb_widths(short* out) const;

    int bins() const noexcept { return num_bins; }
    float alpha() const noexcept { return norm_alpha; }
    const float* window() const noexcept { return window_.get(); }
    const float* erb_means() const noexcept { return means.get(); }
    const float* unit_norm_states() const noexcept { return unit_norm.get(); }

private:
    int N;
    int num_bins;  // N/2 + 1
    int sub_size;  // N / SUB_TRANSFORMS
    float hop;
    int erb_bands;
    int df_bins;
    int frames;
    float norm_alpha;
    Ipp32fc wnorm;

    qvn_buffer window_;              // N
    qvn_complex_buffer roots;        // N: e^(-j 2 pi r / N)
    qvn_complex_buffer X;            // N: current spectrum
    qvn_buffer widths;               // erb_bands
    qvn_buffer levels;               // erb_bands
    qvn_buffer means;                // erb_bands
    qvn_buffer unit_norm;            // df_bins
    qvn_buffer erb_history;          // frames x erb_bands
    qvn_buffer df_re;                // df_bins
    qvn_buffer df_im;                // df_bins
    qvn_buffer re_history;           // frames x df_bins
    qvn_buffer im_history;           // frames x df_bins
    qvn_complex_buffer spec_history; // frames x bins
    qvn_buffer windowed;             // N
    qvn_buffer sub_in;               // sub_size
    qvn_complex_buffer sub_out;      // N: SUB_TRANSFORMS spectra of sub_size
    qvn_buffer magnitude;            // df_bins
    std::unique_ptr<quorvane_FFT> sub_fft;
};

#endif  // QVN_NN_DFN_FEATURE_EXTRACTOR_H

// Synthesis stage of the deep-filtering noise suppressor.
//
// Each call takes the raw spectrum that the feature extractor handed out for
// the frame being enhanced (N/2 + 1 bins of an N-point transform; N = 480 in
// the network), the network's ERB-band gains and its deep-filter taps. It
// applies the band gains to every bin, replaces the df_bins lowest bins by a
// complex FIR filter of df_order taps over the last df_order gained frames,
// and returns N samples of the inverse transform (no 1/N factor), windowed
// by the extractor's Vorbis window, ready for overlap-add with hop N/2. With
// unit gains and a filter that passes the newest frame, overlap-adding the
// outputs gives back the extractor's input.
//
// Threading: construction allocates (not for the audio thread); process()
// allocates nothing, logs nothing and takes no lock; one thread at a time.
// The filter history starts at zero and is never reset.
#ifndef QVN_NN_DFN_OUTPUT_LAYER_H
#define QVN_NN_DFN_OUTPUT_LAYER_H

#include <memory>

#include "engine/quorvane_FFT.h"
#include "engine/quorvane_complex.h"
#include "engine/quorvane_vector_math.h"

class qvn_nn_dfn_output_layer {
public:
    // bins: N/2 + 1 with N 15 times a power of two (241); erb_widths:
    // erb_bands band widths in bins (copied; bands of width 0 or less are
    // skipped, the others must cover the bins exactly); df_bins 1 .. bins
    // (96); df_order >= 1 (5). Throws quorvane_exception
    // (QVN_ERROR_INVALID_VALUE) otherwise.
    qvn_nn_dfn_output_layer(int bins, const short* erb_widths, int erb_bands, int df_bins,
                            int df_order);
    qvn_nn_dfn_output_layer(const qvn_nn_dfn_output_layer&) = delete;
    qvn_nn_dfn_output_layer& operator=(const qvn_nn_dfn_output_layer&) = delete;

    // out: N samples (written). spectrum: bins values, used as scratch: it is
    // left holding the complex conjugate of the enhanced spectrum.
    // erb_gains: erb_bands values. coefs: df_order x df_bins taps [tap][bin],
    // tap 0 applied to the oldest frame of the history, tap df_order - 1 to
    // the current one.
    void process(float* out, Ipp32fc* spectrum, const float* erb_gains, const Ipp32fc* coefs) noexcept;

    // Clears the filter history, as at construction.
    void reset() noexcept;

    // out[n] = w[n] Re sum_{k<N} S[k] e^(+j 2 pi k n / N), S the Hermitian
    // completion of X[0, bins); the imaginary parts of bins 0 and N/2 play no
    // part. X is left holding its complex conjugate.
    void ifft(Ipp32fc* X, float* out, int bins) noexcept;

    int fft_size() const noexcept { return N; }

private:
    int N;
    int num_bins;
    int sub_size;
    int erb_bands;
    int df_bins;
    int df_order;
    std::unique_ptr<short[]> widths;  // erb_bands
    qvn_buffer bin_gains;           // bins
    qvn_complex_buffer history;     // df_order x df_bins, oldest first
    qvn_buffer window;              // N
    qvn_complex_buffer roots;       // N: e^(-j 2 pi r / N)
    qvn_complex_buffer sub_in;      // sub_size
    qvn_complex_buffer sub_out;     // N: 15 spectra of sub_size
    std::unique_ptr<quorvane_FFT> sub_fft;
};

#endif  // QVN_NN_DFN_OUTPUT_LAYER_H

#include "denoise/qvn_nn_dfn_output_layer.h"

#include <cmath>

#include "denoise/qvn_nn_dfn_feature_extractor.h"
#include "engine/quorvane_FFT.h"
#include "engine/quorvane_exception.h"
#include "engine/quorvane_vector_math.h"

namespace {
constexpr int SUB_TRANSFORMS = qvn_nn_dfn_feature_extractor::SUB_TRANSFORMS;
// Largest bin count accepted (a transform of about 2^20 points).
constexpr int MAX_BINS = 1 << 19;
}  // namespace

qvn_nn_dfn_output_layer::qvn_nn_dfn_output_layer(int bins, const short* erb_widths, int erb_bands_,
                                                 int df_bins_, int df_order_)
    : N(bins >= 2 && bins <= MAX_BINS ? 2 * (bins - 1) : 0), num_bins(bins), erb_bands(erb_bands_), df_bins(df_bins_),
      df_order(df_order_) {
    sub_size = N / SUB_TRANSFORMS;
    if (N < SUB_TRANSFORMS || N % SUB_TRANSFORMS != 0 || !check_power_of_2(sub_size))
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_INVALID_VALUE,
                                 "bins is %i, must be N/2 + 1 for N 15 times a power of two", bins);
    if (erb_widths == nullptr || erb_bands < 1 || df_bins < 1 || df_bins > bins || df_order < 1)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_INVALID_VALUE,
                                 "erb_bands %i, df_bins %i (at most %i) or df_order %i out of range",
                                 erb_bands, df_bins, bins, df_order);
    // Every bin must get exactly one gain: fewer would leave bins without
    // one, more would spread gains beyond the spectrum.
    int covered = 0;
    for (int b = 0; b < erb_bands; ++b)
        if (erb_widths[b] > 0) covered += erb_widths[b];
    if (covered != bins)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_INVALID_VALUE,
                                 "ERB widths cover %i bins, must cover %i", covered, bins);

    widths = std::make_unique<short[]>(static_cast<size_t>(erb_bands));
    qvn_copy(erb_widths, widths.get(), erb_bands);
    bin_gains = make_buffer(num_bins);
    history = make_complex_buffer(df_order * df_bins);
    window = make_buffer(N);
    qvn_nn_dfn_feature_extractor::init_window(window.get(), N);
    roots = make_complex_buffer(N);
    for (int r = 0; r < N; ++r) {
        const double phi = -2.0 * M_PI * r / N;
        roots[r] = {static_cast<float>(std::cos(phi)), static_cast<float>(std::sin(phi))};
    }
    sub_in = make_complex_buffer(sub_size);
    sub_out = make_complex_buffer(N);
    sub_fft = std::make_unique<quorvane_FFT>(sub_size, false);
}

void qvn_nn_dfn_output_layer::process(float* out, Ipp32fc* spectrum, const float* erb_gains,
                                      const Ipp32fc* coefs) noexcept {
    int bin = 0;
    for (int b = 0; b < erb_bands; ++b) {
        const int w = widths[b];
        if (w <= 0) continue;
        qvn_set(bin_gains.get() + bin, erb_gains[b], w);
        bin += w;
    }
    for (int k = 0; k < num_bins; ++k) {
        spectrum[k].re *= bin_gains[k];
        spectrum[k].im *= bin_gains[k];
    }

    // The gained low bins enter the history as its newest frame.
    qvn_move(history.get() + df_bins, history.get(), (df_order - 1) * df_bins);
    Ipp32fc* newest = history.get() + (df_order - 1) * df_bins;
    for (int f = 0; f < df_bins; ++f) newest[f] = spectrum[f];

    // Deep filter: the low bins become sum over taps of coefs[t][f] H[t][f].
    qvn_zero(spectrum, df_bins);
    for (int t = 0; t < df_order; ++t)
        qvn_fused_multiply_add(coefs + t * df_bins, history.get() + t * df_bins, spectrum, nullptr, df_bins);

    ifft(spectrum, out, num_bins);
}

void qvn_nn_dfn_output_layer::ifft(Ipp32fc* X, float* out, int bins) noexcept {
    (void)bins;  // the object's bin count is used
    const int half = N / 2;
    // The inverse sum is the conjugate of the forward DFT of conj(S); only
    // its real part is needed, which the conjugation does not change. conj(S)
    // holds conj(X[k]) below Nyquist and X[N - k] above it.
    for (int k = 0; k <= half; ++k) X[k].im = -X[k].im;
    auto conj_s = [&](int k) -> Ipp32fc {
        return k <= half ? X[k] : Ipp32fc{X[N - k].re, -X[N - k].im};
    };
    for (int i = 0; i < SUB_TRANSFORMS; ++i) {
        for (int m = 0; m < sub_size; ++m) sub_in[m] = conj_s(i + SUB_TRANSFORMS * m);
        sub_fft->FFT(sub_in.get(), sub_size, sub_out.get() + i * sub_size, sub_size);
    }
    for (int n = 0; n < N; ++n) {
        const int nm = n % sub_size;
        float re = 0.0f;
        int r = 0;  // (i n) mod N
        for (int i = 0; i < SUB_TRANSFORMS; ++i) {
            const Ipp32fc y = sub_out[i * sub_size + nm];
            re += roots[r].re * y.re - roots[r].im * y.im;
            r += n;
            if (r >= N) r -= N;
        }
        out[n] = re * window[n];
    }
}

void qvn_nn_dfn_output_layer::reset() noexcept { qvn_zero(history.get(), df_order * df_bins); }

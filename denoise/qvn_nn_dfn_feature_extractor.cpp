#include "denoise/qvn_nn_dfn_feature_extractor.h"

#include <cmath>
#include <vector>

#include "engine/quorvane_FFT.h"
#include "engine/quorvane_exception.h"
#include "engine/quorvane_vector_math.h"

namespace {

// ERB scale constants: 228.8455 Hz = 24.7 x 9.265.
constexpr float ERB_SCALE = 9.265f;
constexpr float ERB_FREQ = 228.8455f;
// Narrowest band in bins.
constexpr int MIN_BAND_WIDTH = 2;
// Band levels are floored at -160 dB (power 1e-16) and features scaled by 1/40.
constexpr float POWER_FLOOR = 1e-16f;
constexpr float ERB_FEATURE_SCALE = 1.0f / 40.0f;
// Starting values of the running means: band levels in dB, and low-bin
// magnitudes.
constexpr float ERB_MEAN_FIRST = -60.0f;
constexpr float ERB_MEAN_LAST = -90.0f;
constexpr float UNIT_NORM_FIRST = 0.001f;
constexpr float UNIT_NORM_LAST = 0.0001f;

// Band widths for an N-point spectrum; an empty vector when the bands do not
// fit it (a band narrower than one bin).
std::vector<int> band_widths(int N, int bands) {
    const int bins = N / 2 + 1;
    const float step = qvn_nn_dfn_feature_extractor::freq2erb(
                           qvn_nn_dfn_feature_extractor::SAMPLE_RATE / 2.0f) /
                       static_cast<float>(bands);
    const float bin_width = qvn_nn_dfn_feature_extractor::SAMPLE_RATE / static_cast<float>(N);
    std::vector<int> widths(static_cast<size_t>(bands));
    int previous = 0;
    int carry = 0;
    for (int i = 1; i <= bands; ++i) {
        const double e = static_cast<double>(static_cast<float>(i) * step) / static_cast<double>(ERB_SCALE);
        const float hz = static_cast<float>((std::exp(e) - 1.0) * static_cast<double>(ERB_FREQ));
        const int edge = static_cast<int>(std::round(hz / bin_width));
        int width = edge - previous - carry;
        // Narrow bands at the bottom are widened; the next band gives the
        // borrowed bins back.
        if (width < MIN_BAND_WIDTH) {
            carry = MIN_BAND_WIDTH - width;
            width = MIN_BAND_WIDTH;
        } else {
            carry = 0;
        }
        previous = edge;
        widths[static_cast<size_t>(i - 1)] = width;
    }
    // The top band includes the Nyquist bin.
    widths.back() += 1;
    int sum = 0;
    for (int w : widths) sum += w;
    if (sum > bins) widths.back() -= sum - bins;
    sum = 0;
    for (int w : widths) {
        if (w < 1) return {};
        sum += w;
    }
    if (sum != bins) return {};
    return widths;
}

// The transform size as an integer, 0 for anything that is not a whole
// number of samples in a sane range (so the checks below refuse it).
int transform_size(float fft_size) {
    if (!(fft_size >= 1.0f && fft_size <= 1048576.0f)) return 0;
    const int n = static_cast<int>(fft_size);
    return static_cast<float>(n) == fft_size ? n : 0;
}

}  // namespace

float qvn_nn_dfn_feature_extractor::freq2erb(float hz) {
    return ERB_SCALE * std::log(1.0f + hz / ERB_FREQ);
}

float qvn_nn_dfn_feature_extractor::erb2freq(float erb) {
    return (std::exp(erb / ERB_SCALE) - 1.0f) * ERB_FREQ;
}

void qvn_nn_dfn_feature_extractor::init_window(float* w, int n) {
    const double half = static_cast<double>(n) / 2.0;
    for (int i = 0; i < n; ++i) {
        const float s = static_cast<float>(std::sin((i + 0.5) * 1.5707963705062866 / half));
        w[i] = std::sin(s * 1.5707964f * s);
    }
}

void qvn_nn_dfn_feature_extractor::linspace(float start, float end, float* out, int n) {
    if (n < 1) return;
    if (n == 1) {
        out[0] = start;
        return;
    }
    const float delta = end - start;
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<float>(i) * delta / static_cast<float>(n - 1) + start;
}

float qvn_nn_dfn_feature_extractor::get_norm_alpha(float hop, float tau) {
    const float x = std::pow(2.7182817f, -hop / SAMPLE_RATE / tau);
    // The fewest decimals (3 or more) that keep the factor below 1; a factor
    // of 1 or more (hop or tau not positive) has none and is returned as is.
    double scale = 1000.0;
    for (int d = 3; d <= 12; ++d, scale *= 10.0) {
        const double a = std::round(static_cast<double>(x) * scale) / scale;
        if (a < 1.0) return static_cast<float>(a);
    }
    return x;
}

qvn_nn_dfn_feature_extractor::qvn_nn_dfn_feature_extractor(float fft_size, float hop_, int erb_bands_,
                                                           int df_bins_, int frames_)
    : N(transform_size(fft_size)), hop(hop_), erb_bands(erb_bands_), df_bins(df_bins_),
      frames(frames_) {
    num_bins = N / 2 + 1;
    sub_size = N / SUB_TRANSFORMS;
    if (N < SUB_TRANSFORMS || N % SUB_TRANSFORMS != 0 ||
        !check_power_of_2(sub_size))
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_INVALID_VALUE,
                                 "fft_size is %g, must be 15 times a power of two", fft_size);
    if (!(hop > 0.0f) || erb_bands < 1 || frames < 1 || df_bins < 1 || df_bins > num_bins)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_INVALID_VALUE,
                                 "hop %g, erb_bands %i, df_bins %i (at most %i) or frames %i out of range",
                                 hop, erb_bands, df_bins, num_bins, frames);
    const std::vector<int> w = band_widths(N, erb_bands);
    if (w.empty())
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_INVALID_VALUE,
                                 "%i ERB bands do not fit %i bins", erb_bands, num_bins);

    norm_alpha = get_norm_alpha(hop, 1.0f);

    window_ = make_buffer(N);
    init_window(window_.get(), N);
    double energy = 0.0;
    for (int i = 0; i < N; ++i) energy += static_cast<double>(window_[i]) * window_[i];
    wnorm = {static_cast<float>(1.0 / energy * hop / N), 0.0f};

    roots = make_complex_buffer(N);
    for (int r = 0; r < N; ++r) {
        const double phi = -2.0 * M_PI * r / N;
        roots[r] = {static_cast<float>(std::cos(phi)), static_cast<float>(std::sin(phi))};
    }

    X = make_complex_buffer(N);
    widths = make_buffer(erb_bands);
    levels = make_buffer(erb_bands);
    means = make_buffer(erb_bands);
    unit_norm = make_buffer(df_bins);
    erb_history = make_buffer(frames * erb_bands);
    df_re = make_buffer(df_bins);
    df_im = make_buffer(df_bins);
    re_history = make_buffer(frames * df_bins);
    im_history = make_buffer(frames * df_bins);
    spec_history = make_complex_buffer(frames * num_bins);
    windowed = make_buffer(N);
    sub_in = make_buffer(sub_size);
    sub_out = make_complex_buffer(N);
    magnitude = make_buffer(df_bins);
    sub_fft = std::make_unique<quorvane_FFT>(sub_size, true);

    for (int b = 0; b < erb_bands; ++b) widths[b] = static_cast<float>(w[static_cast<size_t>(b)]);
    reset();
}

void qvn_nn_dfn_feature_extractor::calc_erb_widths(float* out) const {
    qvn_copy(widths.get(), out, erb_bands);
}

void qvn_nn_dfn_feature_extractor::get_erb_widths(short* out) const {
    for (int b = 0; b < erb_bands; ++b) out[b] = static_cast<short>(widths[b]);
}

void qvn_nn_dfn_feature_extractor::fft(const float* frame, Ipp32fc* out, int n) noexcept {
    if (n > N) n = N;
    qvn_multiply(frame, window_.get(), windowed.get(), N);
    // N = 15 x M: the DFT of x is sum over i < 15 of e^(-j 2 pi i k / N)
    // times the M-point DFT of the decimated sequence x[i + 15 m] at k mod M.
    // The roots table gives every factor by the index (i k) mod N.
    for (int i = 0; i < SUB_TRANSFORMS; ++i) {
        for (int m = 0; m < sub_size; ++m) sub_in[m] = windowed[i + SUB_TRANSFORMS * m];
        sub_fft->FFT(sub_in.get(), sub_size, sub_out.get() + i * sub_size, sub_size);
    }
    for (int k = 0; k < n; ++k) {
        const int km = k % sub_size;
        float re = 0.0f;
        float im = 0.0f;
        int r = 0;  // (i k) mod N
        for (int i = 0; i < SUB_TRANSFORMS; ++i) {
            const Ipp32fc y = sub_out[i * sub_size + km];
            const Ipp32fc w = roots[r];
            re += w.re * y.re - w.im * y.im;
            im += w.re * y.im + w.im * y.re;
            r += k;
            if (r >= N) r -= N;
        }
        out[k] = {re * wnorm.re, im * wnorm.re};
    }
}

void qvn_nn_dfn_feature_extractor::calc_erb(const Ipp32fc* spectrum, const float* w,
                                            float* out) const noexcept {
    int start = 0;
    for (int b = 0; b < erb_bands; ++b) {
        const int width = static_cast<int>(w[b]);
        const float inv = 1.0f / w[b];
        float power = 0.0f;
        for (int f = start; f < start + width; ++f)
            power += inv * (spectrum[f].re * spectrum[f].re + spectrum[f].im * spectrum[f].im);
        out[b] = 10.0f * std::log10(power + POWER_FLOOR);
        start += width;
    }
}

void qvn_nn_dfn_feature_extractor::erb_norm(float* x, float a) noexcept {
    for (int b = 0; b < erb_bands; ++b) {
        const float mean = means[b] * a + x[b] * (1.0f - a);
        // A non-finite level must not stick in the running mean for good.
        if (std::isfinite(mean)) means[b] = mean;
        x[b] = (x[b] - means[b]) * ERB_FEATURE_SCALE;
    }
}

void qvn_nn_dfn_feature_extractor::spec_norm(Ipp32fc* spectrum, float a) noexcept {
    qvn_magnitude(spectrum, magnitude.get(), df_bins);
    for (int f = 0; f < df_bins; ++f) {
        const float state = unit_norm[f] * a + magnitude[f] * (1.0f - a);
        if (std::isfinite(state)) unit_norm[f] = state;
        const float root = std::sqrt(unit_norm[f]);
        if (root != 0.0f) {
            spectrum[f].re /= root;
            spectrum[f].im /= root;
        }
    }
}

void qvn_nn_dfn_feature_extractor::lookahead(const float* new_values, float* out, float* history,
                                             int frames, int n) noexcept {
    qvn_copy(new_values, history + (frames - 1) * n, n);
    qvn_copy(history, out, frames * n);
    qvn_move(history + n, history, (frames - 1) * n);
}

void qvn_nn_dfn_feature_extractor::lookahead(const Ipp32fc* new_values, Ipp32fc* out,
                                             Ipp32fc* history, int frames, int n) noexcept {
    for (int i = 0; i < n; ++i) history[(frames - 1) * n + i] = new_values[i];
    for (int i = 0; i < frames * n; ++i) out[i] = history[i];
    qvn_move(history + n, history, (frames - 1) * n);
}

void qvn_nn_dfn_feature_extractor::process(const float* frame, float* erb_features,
                                           float* df_features, Ipp32fc* spectrum) noexcept {
    qvn_zero(X.get(), N);
    qvn_zero(levels.get(), erb_bands);
    fft(frame, X.get(), num_bins);

    // The raw spectrum enters the history before the unit normalisation
    // changes the low bins; the oldest slot goes to the output stage.
    Ipp32fc* newest = spec_history.get() + (frames - 1) * num_bins;
    for (int k = 0; k < num_bins; ++k) newest[k] = X[k];
    for (int k = 0; k < num_bins; ++k) spectrum[k] = spec_history[k];
    qvn_move(spec_history.get() + num_bins, spec_history.get(), (frames - 1) * num_bins);

    calc_erb(X.get(), widths.get(), levels.get());
    erb_norm(levels.get(), norm_alpha);
    lookahead(levels.get(), erb_features, erb_history.get(), frames, erb_bands);

    spec_norm(X.get(), norm_alpha);
    qvn_complex_to_real(X.get(), df_re.get(), df_im.get(), df_bins);
    lookahead(df_re.get(), df_features, re_history.get(), frames, df_bins);
    lookahead(df_im.get(), df_features + frames * df_bins, im_history.get(), frames, df_bins);
}

void qvn_nn_dfn_feature_extractor::reset() noexcept {
    linspace(ERB_MEAN_FIRST, ERB_MEAN_LAST, means.get(), erb_bands);
    linspace(UNIT_NORM_FIRST, UNIT_NORM_LAST, unit_norm.get(), df_bins);
    qvn_zero(erb_history.get(), frames * erb_bands);
    qvn_zero(re_history.get(), frames * df_bins);
    qvn_zero(im_history.get(), frames * df_bins);
    qvn_zero(spec_history.get(), frames * num_bins);
}

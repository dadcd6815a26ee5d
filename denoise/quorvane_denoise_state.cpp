#include "denoise/quorvane_denoise_state.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "data/quorvane_weights.h"
#include "denoise/qvn_rnnoise_denoiser.h"
#include "engine/quorvane_FFT.h"
#include "engine/qvn_kernels.h"

namespace {

constexpr int FRAME = QVN_DENOISE_FRAME_SIZE;  // samples per frame, 10 ms at 48 kHz
constexpr int WINDOW = 2 * FRAME;              // analysis window, 50 % overlap
constexpr int FFT_SIZE = 1024;                 // window zero-padded to a power of two
constexpr int BINS = FFT_SIZE / 2 + 1;
constexpr float BIN_HZ = 48000.0f / FFT_SIZE;

// Band edges in Hz: roughly 100 Hz wide at the bottom, widening upwards.
constexpr float BAND_EDGES_HZ[] = {0,    100,  200,  300,  400,  500,  600,   700,   800,
                                   1000, 1200, 1400, 1600, 2000, 2400, 2800,  3200,  4000,
                                   4800, 5600, 6800, 8000, 9600, 12000, 15600, 20000, 24000};
constexpr int BANDS = static_cast<int>(sizeof(BAND_EDGES_HZ) / sizeof(BAND_EDGES_HZ[0])) - 1;

// Pitch search range in samples at 48 kHz: 800 Hz down to 62.5 Hz.
constexpr int MIN_PERIOD = 60;
constexpr int MAX_PERIOD = 768;
constexpr int HISTORY = MAX_PERIOD + WINDOW;  // samples the correlation reaches back
constexpr int DECIMATION = 4;                 // pitch search at 12 kHz
constexpr int DEC_HISTORY = HISTORY / DECIMATION;
constexpr int DEC_WINDOW = WINDOW / DECIMATION;
constexpr int DEC_MIN_PERIOD = MIN_PERIOD / DECIMATION;
constexpr int DEC_MAX_PERIOD = MAX_PERIOD / DECIMATION;
constexpr int REFINE_SPAN = DECIMATION + 2;   // +- samples searched at 48 kHz around the coarse lag
constexpr int MAX_REFINE_LAGS = 2 * REFINE_SPAN + 1;  // most lags one full-rate search visits
// A shorter period replaces the found one when it correlates at least this
// well relative to it (undoes period doubling).
constexpr float SUBMULTIPLE_RATIO = 0.85f;

// Noise floor per band, in squared 16-bit units per bin of the windowed
// spectrum: white noise of rms 1 LSB (window energy is FRAME).
constexpr float NOISE_FLOOR_PER_BIN = static_cast<float>(FRAME);
// The noise floor is the minimum of the smoothed band energy over the last
// 1.5 s or so (NOISE_SUBWINDOWS windows of NOISE_SUBWINDOW_FRAMES frames plus
// the current one), scaled up by NOISE_BIAS because a minimum lies below the
// mean of the noise it tracks. Speech, which pauses between syllables and
// words far more often than that, never lifts it; steady or slowly changing
// noise is followed within the window; falls are followed at once.
constexpr float NOISE_SMOOTHING = 0.85f;    // one-pole smoothing of band energy per frame
constexpr int NOISE_SUBWINDOW_FRAMES = 25;  // 0.25 s
constexpr int NOISE_SUBWINDOWS = 6;
constexpr float NOISE_BIAS = 2.0f;
constexpr float NOISE_UNSEEN = 1e30f;       // minimum of a window that has seen nothing yet
// Frames that look voiced do not enter the minimum: a sustained vowel or a
// steady voiced tone is not learnt as noise. A window without an unvoiced
// frame carries the one before it forward, raised by NOISE_CREEP per frame
// (about 0.9 dB per second), so a voiced-looking hum is learnt, slowly.
constexpr float VOICED_GATE = 0.5f;         // voiced-likeness above which a frame is skipped
constexpr float NOISE_CREEP = 1.002f;
constexpr float creep_over(int frames) { return frames > 0 ? NOISE_CREEP * creep_over(frames - 1) : 1.0f; }
constexpr float WINDOW_CREEP = creep_over(NOISE_SUBWINDOW_FRAMES);  // per window carried forward
constexpr float OVER_SUBTRACTION = 1.5f; // noise estimate weight in the a-posteriori SNR
constexpr float DD_ALPHA = 0.9f;         // decision-directed a-priori SNR smoothing
constexpr float GAIN_FLOOR = 0.1f;       // -20 dB

// Voice probability.
constexpr float SILENCE_POWER = 107.0f;  // mean square of -70 dBFS in 16-bit units
constexpr float FLATNESS_TOP_HZ = 4000.0f;
constexpr float HANGOVER = 0.6f;         // the probability falls at most to this share per frame
constexpr float TINY = 1e-12f;

// Largest input magnitude taken as it is, in 16-bit units (about 50 dB above
// full scale): beyond it the squared spectra and band sums would overflow
// float and latch the state into NaN.
constexpr float INPUT_LIMIT = 1e7f;

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Normalised cross-correlation from the sums of x[i] x[i - lag] (xy) and
// x[i - lag]^2 (yy) and the energy of x.
float normalised_correlation(float xy, float yy, float energy) {
    const float denominator = std::sqrt(energy * yy);
    return denominator > TINY ? xy / denominator : 0.0f;
}

// The correlation sums of x[0, n) with x[-lag, n - lag) for count lags from
// first; x[-(first + count - 1)] must be readable. The vector builds
// (denoise/qvn_correlation_sums_simd.h) give the plain sums bit for bit.
void correlation_sums(const float* x, int n, int first, int count, float* xy, float* yy) {
    qvn_kernels().correlation_sums(x, n, first, count, xy, yy);
}

float energy_of(const float* x, int n) {
    float e = 0.0f;
    for (int i = 0; i < n; ++i) e += x[i] * x[i];
    return e;
}

}  // namespace

// xy[j] and yy[j], the sums for lag first + j (j < count) over i < n, each
// added up in order of i: the plain build of the correlation sums.
void qvn_plain::correlation_sums(const float* x, int n, int first, int count, float* xy, float* yy) noexcept {
    for (int j = 0; j < count; ++j) {
        const float* y = x - (first + j);
        float sxy = 0.0f, syy = 0.0f;
        for (int i = 0; i < n; ++i) {
            sxy += x[i] * y[i];
            syy += y[i] * y[i];
        }
        xy[j] = sxy;
        yy[j] = syy;
    }
}

struct qvn_hand_tuned_denoiser {
    qvn_hand_tuned_denoiser();

    float process(float* out, const float* in) noexcept;
    // Back to the state after construction.
    void reset() noexcept;
    int pitch_period() const noexcept { return period; }

private:
    // Updates period from history; returns the harmonicity (0..1).
    float estimate_pitch() noexcept;
    // Best normalised correlation at 48 kHz over [lo, hi]; the lag goes to *best_lag.
    float best_full_rate(int lo, int hi, float energy, int* best_lag) const noexcept;
    float voice_probability(float harmonicity, float flatness, float power) noexcept;
    void update_noise(float voiced_likeness) noexcept;
    void compute_gains() noexcept;

    quorvane_FFT fft;
    std::vector<float> window;       // WINDOW: sine window, used for analysis and synthesis
    std::vector<float> input;        // WINDOW: previous frame, then the current one
    std::vector<float> windowed;     // WINDOW
    std::vector<float> synthesis;    // WINDOW
    std::vector<float> overlap;      // FRAME: second half of the last synthesis
    std::vector<float> history;      // HISTORY: newest samples last, for pitch
    std::vector<float> decimated;    // DEC_HISTORY
    std::vector<Ipp32fc> spectrum;   // FFT_SIZE
    std::vector<float> power;        // BINS
    std::vector<int> band_start;     // BANDS + 1 bin edges
    std::vector<float> band_energy, noise, gain, last_posterior;  // BANDS each
    std::vector<float> smoothed_energy;  // BANDS: band energy smoothed over frames
    std::vector<float> current_minimum;  // BANDS: minimum of the window being filled
    std::vector<float> window_minima;    // NOISE_SUBWINDOWS x BANDS: minima of the last windows
    int window_frames = 0;               // frames in the window being filled
    int window_slot = 0;                 // window_minima row the next full window replaces
    bool energy_seen = false;            // smoothed_energy holds a frame
    std::vector<int> bin_band;       // BINS: band whose centre lies at or below the bin
    std::vector<float> bin_weight;   // BINS: interpolation weight of the next band
    int flatness_bins = 0;
    int period = 0;                  // 0 until the first frame
    float last_probability = 0.0f;
};

qvn_hand_tuned_denoiser::qvn_hand_tuned_denoiser()
    : fft(FFT_SIZE, true),
      window(WINDOW),
      input(WINDOW, 0.0f),
      windowed(WINDOW, 0.0f),
      synthesis(WINDOW, 0.0f),
      overlap(FRAME, 0.0f),
      history(HISTORY, 0.0f),
      decimated(DEC_HISTORY, 0.0f),
      spectrum(FFT_SIZE),
      power(BINS, 0.0f),
      band_start(BANDS + 1),
      band_energy(BANDS, 0.0f),
      noise(BANDS, 0.0f),
      gain(BANDS, 1.0f),
      last_posterior(BANDS, 1.0f),
      smoothed_energy(BANDS, 0.0f),
      current_minimum(BANDS, NOISE_UNSEEN),
      window_minima(static_cast<size_t>(NOISE_SUBWINDOWS) * BANDS, NOISE_UNSEEN),
      bin_band(BINS, 0),
      bin_weight(BINS, 0.0f) {
    fft.flush();
    // sin(pi n / WINDOW): its square overlaps-adds to exactly 1 at hop FRAME,
    // so unit gains reconstruct the input delayed by one frame.
    const double pi = std::acos(-1.0);
    for (int n = 0; n < WINDOW; ++n) window[n] = static_cast<float>(std::sin(pi * n / WINDOW));

    for (int b = 0; b <= BANDS; ++b) band_start[b] = static_cast<int>(std::lround(BAND_EDGES_HZ[b] / BIN_HZ));
    band_start[BANDS] = BINS;  // the last band takes the Nyquist bin too
    for (int b = 0; b < BANDS; ++b)
        noise[b] = NOISE_FLOOR_PER_BIN * static_cast<float>(band_start[b + 1] - band_start[b]);

    // Linear interpolation of band gains between band centres.
    std::vector<float> centre(BANDS);
    for (int b = 0; b < BANDS; ++b) centre[b] = 0.5f * static_cast<float>(band_start[b] + band_start[b + 1] - 1);
    for (int k = 0; k < BINS; ++k) {
        const float f = static_cast<float>(k);
        int b = 0;
        while (b + 1 < BANDS && centre[b + 1] <= f) ++b;
        bin_band[k] = b;
        if (b + 1 < BANDS && f > centre[b])
            bin_weight[k] = (f - centre[b]) / (centre[b + 1] - centre[b]);
    }
    flatness_bins = static_cast<int>(FLATNESS_TOP_HZ / BIN_HZ);
}

void qvn_hand_tuned_denoiser::reset() noexcept {
    fft.flush();
    for (std::vector<float>* v : {&input, &windowed, &synthesis, &overlap, &history, &decimated, &power, &band_energy})
        std::fill(v->begin(), v->end(), 0.0f);
    for (int b = 0; b < BANDS; ++b)
        noise[b] = NOISE_FLOOR_PER_BIN * static_cast<float>(band_start[b + 1] - band_start[b]);
    std::fill(gain.begin(), gain.end(), 1.0f);
    std::fill(last_posterior.begin(), last_posterior.end(), 1.0f);
    std::fill(smoothed_energy.begin(), smoothed_energy.end(), 0.0f);
    std::fill(current_minimum.begin(), current_minimum.end(), NOISE_UNSEEN);
    std::fill(window_minima.begin(), window_minima.end(), NOISE_UNSEEN);
    window_frames = 0;
    window_slot = 0;
    energy_seen = false;
    period = 0;
    last_probability = 0.0f;
}

float qvn_hand_tuned_denoiser::best_full_rate(int lo, int hi, float energy, int* best_lag) const noexcept {
    const float* x = history.data() + MAX_PERIOD;
    float best = -2.0f;
    const int first = std::max(lo, MIN_PERIOD);
    const int count = std::min(std::min(hi, MAX_PERIOD) - first + 1, MAX_REFINE_LAGS);
    if (count <= 0) return best;
    float xy[MAX_REFINE_LAGS], yy[MAX_REFINE_LAGS];
    correlation_sums(x, WINDOW, first, count, xy, yy);
    for (int j = 0; j < count; ++j) {
        const float r = normalised_correlation(xy[j], yy[j], energy);
        if (r > best) {
            best = r;
            *best_lag = first + j;
        }
    }
    return best;
}

float qvn_hand_tuned_denoiser::estimate_pitch() noexcept {
    const float* x = history.data() + MAX_PERIOD;
    const float energy = energy_of(x, WINDOW);
    if (energy < SILENCE_POWER * WINDOW) {
        // Nothing to correlate: keep the last period (the longest one at first).
        if (period == 0) period = MAX_PERIOD;
        return 0.0f;
    }

    // Coarse search at 12 kHz; averaging four samples is the anti-alias filter.
    for (int i = 0; i < DEC_HISTORY; ++i) {
        const float* h = history.data() + DECIMATION * i;
        decimated[i] = 0.25f * (h[0] + h[1] + h[2] + h[3]);
    }
    const float* d = decimated.data() + DEC_MAX_PERIOD;
    const float dec_energy = energy_of(d, DEC_WINDOW);
    int coarse = DEC_MAX_PERIOD;
    float coarse_best = -2.0f;
    constexpr int coarse_lags = DEC_MAX_PERIOD - DEC_MIN_PERIOD + 1;
    float xy[coarse_lags], yy[coarse_lags];
    correlation_sums(d, DEC_WINDOW, DEC_MIN_PERIOD, coarse_lags, xy, yy);
    for (int j = 0; j < coarse_lags; ++j) {
        const float r = normalised_correlation(xy[j], yy[j], dec_energy);
        if (r > coarse_best) {
            coarse_best = r;
            coarse = DEC_MIN_PERIOD + j;
        }
    }

    int lag = DECIMATION * coarse;
    float best = best_full_rate(lag - REFINE_SPAN, lag + REFINE_SPAN, energy, &lag);

    // Period doubling: a period k times shorter that correlates nearly as
    // well is the true one; take the shortest such.
    const int found = lag;
    for (int k = found / MIN_PERIOD; k >= 2; --k) {
        const int candidate = (found + k / 2) / k;
        int candidate_lag = candidate;
        const float r = best_full_rate(candidate - 2, candidate + 2, energy, &candidate_lag);
        if (r >= SUBMULTIPLE_RATIO * best) {
            lag = candidate_lag;
            best = r;
            break;
        }
    }
    period = std::min(std::max(lag, MIN_PERIOD), MAX_PERIOD);
    return std::min(std::max(best, 0.0f), 1.0f);
}

float qvn_hand_tuned_denoiser::voice_probability(float harmonicity, float flatness, float frame_power) noexcept {
    float total_energy = 0.0f, total_noise = 0.0f;
    for (int b = 0; b < BANDS; ++b) {
        total_energy += band_energy[b];
        total_noise += noise[b];
    }
    const float snr_db = 10.0f * std::log10((total_energy + TINY) / (total_noise + TINY));
    const float voiced = sigmoid(14.0f * (harmonicity - 0.55f)) * sigmoid(12.0f * (0.35f - flatness));
    const float loud = sigmoid((snr_db - 15.0f) / 2.5f);
    float p = 1.0f - (1.0f - voiced) * (1.0f - loud);
    if (frame_power < SILENCE_POWER) p = 0.0f;
    p = std::max(p, HANGOVER * last_probability);
    if (!(p >= 0.0f)) p = 0.0f;  // also catches NaN
    p = std::min(p, 1.0f);
    last_probability = p;
    return p;
}

void qvn_hand_tuned_denoiser::update_noise(float voiced_likeness) noexcept {
    const bool window_full = ++window_frames == NOISE_SUBWINDOW_FRAMES;
    const bool voiced = voiced_likeness > VOICED_GATE;
    for (int b = 0; b < BANDS; ++b) {
        float& p = smoothed_energy[b];
        p = energy_seen ? NOISE_SMOOTHING * p + (1.0f - NOISE_SMOOTHING) * band_energy[b] : band_energy[b];
        if (!voiced) current_minimum[b] = std::min(current_minimum[b], p);
        float m = current_minimum[b];
        for (int w = 0; w < NOISE_SUBWINDOWS; ++w) m = std::min(m, window_minima[static_cast<size_t>(w) * BANDS + b]);
        const float floor = NOISE_FLOOR_PER_BIN * static_cast<float>(band_start[b + 1] - band_start[b]);
        noise[b] = m < NOISE_UNSEEN ? std::max(NOISE_BIAS * m, floor) : floor;
        if (window_full) {
            float stored = current_minimum[b];
            if (stored == NOISE_UNSEEN) {
                const int before = (window_slot + NOISE_SUBWINDOWS - 1) % NOISE_SUBWINDOWS;
                const float carried = window_minima[static_cast<size_t>(before) * BANDS + b];
                if (carried < NOISE_UNSEEN) stored = carried * WINDOW_CREEP;
            }
            window_minima[static_cast<size_t>(window_slot) * BANDS + b] = stored;
            current_minimum[b] = NOISE_UNSEEN;
        }
    }
    energy_seen = true;
    if (window_full) {
        window_frames = 0;
        window_slot = (window_slot + 1) % NOISE_SUBWINDOWS;
    }
}

void qvn_hand_tuned_denoiser::compute_gains() noexcept {
    for (int b = 0; b < BANDS; ++b) {
        const float posterior = band_energy[b] / (OVER_SUBTRACTION * noise[b]);
        const float prior = DD_ALPHA * gain[b] * gain[b] * last_posterior[b] +
                            (1.0f - DD_ALPHA) * std::max(posterior - 1.0f, 0.0f);
        gain[b] = std::max(prior / (1.0f + prior), GAIN_FLOOR);
        last_posterior[b] = posterior;
    }
}

float qvn_hand_tuned_denoiser::process(float* out, const float* in) noexcept {
    // Slide the analysis window and the pitch history by one frame.
    std::memmove(input.data(), input.data() + FRAME, sizeof(float) * FRAME);
    std::memmove(history.data(), history.data() + FRAME, sizeof(float) * (HISTORY - FRAME));
    float* newest = input.data() + FRAME;
    for (int i = 0; i < FRAME; ++i) newest[i] = std::isfinite(in[i]) ? std::clamp(in[i], -INPUT_LIMIT, INPUT_LIMIT) : 0.0f;
    std::memcpy(history.data() + HISTORY - FRAME, newest, sizeof(float) * FRAME);

    const float harmonicity = estimate_pitch();

    for (int n = 0; n < WINDOW; ++n) windowed[n] = input[n] * window[n];
    const float frame_power = energy_of(windowed.data(), WINDOW) / static_cast<float>(FRAME);
    fft.FFT(windowed.data(), WINDOW, spectrum.data(), FFT_SIZE);
    for (int k = 0; k < BINS; ++k) power[k] = spectrum[k].re * spectrum[k].re + spectrum[k].im * spectrum[k].im;
    for (int b = 0; b < BANDS; ++b) {
        float e = 0.0f;
        for (int k = band_start[b]; k < band_start[b + 1]; ++k) e += power[k];
        band_energy[b] = e;
    }

    // Spectral flatness below 4 kHz (DC left out): near 0 for harmonic sound,
    // around 0.5 for white noise.
    float log_sum = 0.0f, sum = 0.0f;
    for (int k = 1; k <= flatness_bins; ++k) {
        log_sum += std::log(power[k] + 1.0f);
        sum += power[k] + 1.0f;
    }
    const float flatness = std::exp(log_sum / flatness_bins) / (sum / flatness_bins);

    const float probability = voice_probability(harmonicity, flatness, frame_power);
    const float voiced_likeness = sigmoid(14.0f * (harmonicity - 0.55f)) * sigmoid(12.0f * (0.35f - flatness));
    update_noise(voiced_likeness);
    compute_gains();

    for (int k = 0; k < BINS; ++k) {
        const int b = bin_band[k];
        const float w = bin_weight[k];
        const float g = b + 1 < BANDS ? gain[b] + w * (gain[b + 1] - gain[b]) : gain[b];
        spectrum[k].re *= g;
        spectrum[k].im *= g;
        if (k > 0 && k < FFT_SIZE / 2) {
            spectrum[FFT_SIZE - k].re *= g;
            spectrum[FFT_SIZE - k].im *= g;
        }
    }
    fft.IFFT_no_save(spectrum.data(), synthesis.data(), WINDOW);
    for (int i = 0; i < FRAME; ++i) out[i] = overlap[i] + synthesis[i] * window[i];
    for (int i = 0; i < FRAME; ++i) overlap[i] = synthesis[FRAME + i] * window[FRAME + i];

    // Bounded input keeps every sum finite; should a value still go bad, the
    // state starts again rather than repeating it in every later frame.
    bool finite = true;
    for (int b = 0; b < BANDS; ++b) finite = finite && std::isfinite(noise[b]) && std::isfinite(gain[b]);
    for (int i = 0; i < FRAME; ++i) finite = finite && std::isfinite(out[i]) && std::isfinite(overlap[i]);
    if (!finite) {
        reset();
        std::fill(out, out + FRAME, 0.0f);
        return 0.0f;
    }
    return probability;
}

// The state behind the C interface: one of the two suppressors.
struct qvn_denoise_state {
    std::unique_ptr<qvn_hand_tuned_denoiser> hand_tuned;
    std::unique_ptr<qvn_rnnoise_denoiser> trained;
};

extern "C" {

DenoiseState* rnnoise_create(const void* /*model*/) {
    try {
        std::unique_ptr<qvn_denoise_state> st(new qvn_denoise_state());
        if (quorvane_rnnoise_trained()) {
            std::shared_ptr<const quorvane_weight_set> weights = quorvane_rnnoise_weights();
            if (weights) st->trained.reset(new qvn_rnnoise_denoiser(std::move(weights)));
        }
        // Without usable weights the hand-tuned suppressor stands in.
        if (!st->trained) st->hand_tuned.reset(new qvn_hand_tuned_denoiser());
        return st.release();
    } catch (...) {
        return nullptr;
    }
}

void rnnoise_destroy(DenoiseState* st) { delete st; }

float rnnoise_process_frame(DenoiseState* st, float* out, const float* in) {
    if (st == nullptr || out == nullptr || in == nullptr) return 0.0f;
    return st->trained ? st->trained->process(out, in) : st->hand_tuned->process(out, in);
}

int rnnoise_get_pitch(const DenoiseState* st) {
    if (st == nullptr) return 0;
    return st->trained ? st->trained->period() : st->hand_tuned->pitch_period();
}

void rnnoise_reset(DenoiseState* st) {
    if (st == nullptr) return;
    if (st->trained) st->trained->reset();
    if (st->hand_tuned) st->hand_tuned->reset();
}

int rnnoise_is_trained(const DenoiseState* st) { return st != nullptr && st->trained ? 1 : 0; }

}  // extern "C"

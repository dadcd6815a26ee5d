// The analysis mirrors the training pipeline step for step and in double
// precision: the network was trained on those features, and float spectra
// would put the log energies of quiet bands (60 dB and more below a frame's
// peak) off by more than the features can tolerate.
#include "denoise/qvn_rnnoise_analysis.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "engine/quorvane_exception.h"
#include "engine/quorvane_vector_math.h"

namespace {

constexpr int FRAME = qvn_rnnoise_analysis::FRAME;
constexpr int WINDOW = qvn_rnnoise_analysis::WINDOW;
constexpr int BANDS = qvn_rnnoise_analysis::BANDS;
constexpr int MIN_PERIOD = qvn_rnnoise_analysis::MIN_PERIOD;
constexpr int MAX_PERIOD = qvn_rnnoise_analysis::MAX_PERIOD;
constexpr int HISTORY = WINDOW + MAX_PERIOD;  // samples, newest last

// Band centres in bins of 50 Hz: 0, 200, ..., 1600 Hz every 200 Hz, then wider.
constexpr int BAND_BINS[BANDS] = {0, 4, 8, 12, 16, 20, 24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 136, 160, 192, 240,
                                  312, 400};

// Pitch search at 12 kHz.
constexpr int DECIMATION = 4;
constexpr int DEC_FRAME = FRAME / DECIMATION;     // 120
constexpr int DEC_WINDOW = WINDOW / DECIMATION;   // 240 samples correlated
constexpr int DEC_MIN_LAG = MIN_PERIOD / DECIMATION;
constexpr int DEC_MAX_LAG = MAX_PERIOD / DECIMATION;
constexpr int DEC_HISTORY = DEC_WINDOW + DEC_MAX_LAG;
constexpr int START_PERIOD = 2 * MIN_PERIOD;      // before any frame with energy
constexpr double SILENT_ENERGY = 1e-3;            // of the 240 decimated samples
constexpr double SUBMULTIPLE_RATIO = 0.85;        // period-doubling correction of the reported period

constexpr int CEPSTRA = 6;  // coefficients with differences, and pitch-correlation coefficients

// FFTW's planner is not thread-safe; the double-precision library is used by
// nothing else in the engine, so this lock covers every plan made of it.
std::mutex& planner_mutex() {
    static std::mutex mutex;
    return mutex;
}

// One plan of each direction serves every analysis of the process (FFTW's
// plans of this size take some 13 KB a pair): the analyses run them through
// the new-array execute calls, which FFTW allows from any number of threads
// at once; the plans' own arrays are never used, and every array an
// analysis passes comes from fftw_alloc, as the planning arrays did, so it
// has the alignment the plans were made for.
struct shared_plans {
    fftw_plan forward = nullptr;  // WINDOW real samples to BINS bins, out of place
    fftw_plan inverse = nullptr;  // BINS bins to WINDOW samples, out of place, destroys its input
    ~shared_plans() {
        std::lock_guard<std::mutex> lock(planner_mutex());
        if (forward) fftw_destroy_plan(forward);
        if (inverse) fftw_destroy_plan(inverse);
    }
};

// The shared plans, made on the first call; false (and tried again on the
// next call) when memory for them cannot be had.
bool get_plans(fftw_plan* forward, fftw_plan* inverse) {
    std::lock_guard<std::mutex> lock(planner_mutex());
    static shared_plans plans;
    if (!plans.forward || !plans.inverse) {
        double* time = fftw_alloc_real(WINDOW);
        fftw_complex* spectrum = fftw_alloc_complex(qvn_rnnoise_analysis::BINS);
        if (time && spectrum) {
            if (!plans.forward) plans.forward = fftw_plan_dft_r2c_1d(WINDOW, time, spectrum, FFTW_ESTIMATE);
            if (!plans.inverse) plans.inverse = fftw_plan_dft_c2r_1d(WINDOW, spectrum, time, FFTW_ESTIMATE);
        }
        fftw_free(time);
        fftw_free(spectrum);
    }
    *forward = plans.forward;
    *inverse = plans.inverse;
    return plans.forward && plans.inverse;
}

}  // namespace

// The window, the DCT and the band triangles are the same for every talker
// and only read, so one copy serves the process (about 17 KB each saved).
struct qvn_rnnoise_analysis::tables {
    double window[WINDOW];
    double dct[BANDS][BANDS];  // orthonormal DCT-II rows
    int bin_band[BINS];        // lower band of each bin's triangle pair
    double bin_frac[BINS];     // share of the upper band

    tables() {
        const double pi = std::acos(-1.0);
        for (int i = 0; i < WINDOW; ++i) {
            const double s = std::sin(pi * (i + 0.5) / WINDOW);
            window[i] = std::sin(pi / 2 * s * s);
        }
        for (int k = 0; k < BANDS; ++k) {
            const double scale = std::sqrt((k == 0 ? 1.0 : 2.0) / BANDS);
            for (int n = 0; n < BANDS; ++n) dct[k][n] = scale * std::cos(pi * k * (2 * n + 1) / (2.0 * BANDS));
        }
        for (int k = 0; k < BINS; ++k) {
            bin_band[k] = BANDS - 1;
            bin_frac[k] = 0.0;
        }
        for (int band = 0; band + 1 < BANDS; ++band) {
            const int lo = BAND_BINS[band], hi = BAND_BINS[band + 1];
            for (int k = lo; k < hi; ++k) {
                bin_band[k] = band;
                bin_frac[k] = static_cast<double>(k - lo) / (hi - lo);
            }
        }
    }
};

const qvn_rnnoise_analysis::tables& qvn_rnnoise_analysis::shared_tables() {
    static const tables shared;
    return shared;
}

struct qvn_rnnoise_analysis::buffers {
    explicit buffers(const tables& shared)
        : window(shared.window), dct(shared.dct), bin_band(shared.bin_band), bin_frac(shared.bin_frac) {}
    const double* window;
    const double (*dct)[BANDS];
    const int* bin_band;
    const double* bin_frac;
    double history[HISTORY];
    double decimated[DEC_HISTORY];
    double cepstrum[BANDS];
    double previous_cepstrum[BANDS];
    double c6_1[CEPSTRA], c6_2[CEPSTRA];  // first cepstra one and two frames back
    double overlap[FRAME];
    double* time = nullptr;            // WINDOW, FFTW-aligned
    fftw_complex* spectrum = nullptr;  // BINS, the current frame's
    fftw_complex* delayed = nullptr;   // BINS, the frame one period back
    fftw_complex* scratch = nullptr;   // BINS
    fftw_plan forward = nullptr;       // shared, see get_plans
    fftw_plan inverse = nullptr;

    ~buffers() {
        fftw_free(time);
        fftw_free(spectrum);
        fftw_free(delayed);
        fftw_free(scratch);
    }

    // Band energies (triangles) of the spectra X and P into ex and ep, and of
    // their cross product into exp. Band by band, so the sums stay in
    // registers: each band takes the upper shares of the bins below its
    // centre, then the lower shares of its own bins, in ascending order.
    void band_energies(const fftw_complex* X, const fftw_complex* P, double* ex, double* ep,
                       double* exp) const noexcept {
        double lx = 0.0, lp = 0.0, lxp = 0.0;  // this band's sums
        for (int band = 0; band < BANDS; ++band) {
            const int hi = band + 1 < BANDS ? BAND_BINS[band + 1] : BINS;
            double ux = 0.0, up = 0.0, uxp = 0.0;  // the next band's
            for (int k = BAND_BINS[band]; k < hi; ++k) {
                const double px = X[k][0] * X[k][0] + X[k][1] * X[k][1];
                const double pp = P[k][0] * P[k][0] + P[k][1] * P[k][1];
                const double pxp = X[k][0] * P[k][0] + X[k][1] * P[k][1];
                const double upper = bin_frac[k], lower = 1.0 - upper;
                lx += lower * px;
                lp += lower * pp;
                lxp += lower * pxp;
                // Adds 0 for the band's first bin (and for the top band).
                ux += upper * px;
                up += upper * pp;
                uxp += upper * pxp;
            }
            ex[band] = lx;
            ep[band] = lp;
            exp[band] = lxp;
            lx = ux;
            lp = up;
            lxp = uxp;
        }
    }
    // Windowed transform of WINDOW samples from x into X.
    void analyse(const double* x, fftw_complex* X) noexcept {
        for (int i = 0; i < WINDOW; ++i) time[i] = x[i] * window[i];
        fftw_execute_dft_r2c(forward, time, X);
    }
    void dct_of(const double* in, double* out, int count) const noexcept {
        for (int k = 0; k < count; ++k) {
            double s = 0.0;
            for (int n = 0; n < BANDS; ++n) s += dct[k][n] * in[n];
            out[k] = s;
        }
    }
};

qvn_rnnoise_analysis::qvn_rnnoise_analysis()
    : b(new buffers(shared_tables())), pitch_period(START_PERIOD), reported_period(START_PERIOD), frames_seen(false) {
    b->time = fftw_alloc_real(WINDOW);
    b->spectrum = fftw_alloc_complex(BINS);
    b->delayed = fftw_alloc_complex(BINS);
    b->scratch = fftw_alloc_complex(BINS);
    if (!b->time || !b->spectrum || !b->delayed || !b->scratch || !get_plans(&b->forward, &b->inverse))
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_DATA_NULL, "Out of memory for the noise suppressor's analysis");
    reset();
}

qvn_rnnoise_analysis::~qvn_rnnoise_analysis() = default;

void qvn_rnnoise_analysis::reset() noexcept {
    std::fill(std::begin(b->history), std::end(b->history), 0.0);
    std::fill(std::begin(b->decimated), std::end(b->decimated), 0.0);
    std::fill(std::begin(b->overlap), std::end(b->overlap), 0.0);
    std::fill(std::begin(b->cepstrum), std::end(b->cepstrum), 0.0);
    std::fill(std::begin(b->previous_cepstrum), std::end(b->previous_cepstrum), 0.0);
    std::fill(std::begin(b->c6_1), std::end(b->c6_1), 0.0);
    std::fill(std::begin(b->c6_2), std::end(b->c6_2), 0.0);
    std::memset(b->spectrum, 0, sizeof(fftw_complex) * BINS);
    pitch_period = START_PERIOD;
    reported_period = START_PERIOD;
    frames_seen = false;
}

void qvn_rnnoise_analysis::search_pitch() noexcept {
    const double* d = b->decimated;
    const double* seg = d + DEC_MAX_LAG;  // the newest DEC_WINDOW samples
    double e = 0.0;
    for (int i = 0; i < DEC_WINDOW; ++i) e += seg[i] * seg[i];
    if (e < SILENT_ENERGY) return;  // keeps the period
    // All lags' sums in one pass, each added up in order of the samples, so
    // the lag found is the same on every machine.
    constexpr int LAGS = DEC_MAX_LAG - DEC_MIN_LAG + 1;
    double c_of[LAGS], ey_of[LAGS];
    qvn_lagged_correlation(seg, DEC_WINDOW, DEC_MIN_LAG, LAGS, c_of, ey_of);
    double best = -1e300;
    int best_lag = DEC_MIN_LAG;
    double r_of[DEC_MAX_LAG + 1] = {};
    for (int lag = DEC_MIN_LAG; lag <= DEC_MAX_LAG; ++lag) {
        const double r = c_of[lag - DEC_MIN_LAG] / std::sqrt(e * ey_of[lag - DEC_MIN_LAG] + 1e-9);
        r_of[lag] = r;
        if (r > best) {  // the shortest lag wins a tie
            best = r;
            best_lag = lag;
        }
    }
    pitch_period = best_lag * DECIMATION;
    // The network was trained on the lag above as it is; the period reported
    // undoes period doubling: a lag k times shorter (within one sample) that
    // correlates nearly as well is the true one, the shortest such.
    int lag = best_lag;
    for (int k = best_lag / DEC_MIN_LAG; k >= 2; --k) {
        const int centre = (best_lag + k / 2) / k;
        int found = -1;
        for (int c = std::max(centre - 1, DEC_MIN_LAG); c <= std::min(centre + 1, DEC_MAX_LAG); ++c)
            if (found < 0 || r_of[c] > r_of[found]) found = c;
        if (found >= 0 && r_of[found] >= SUBMULTIPLE_RATIO * best) {
            lag = found;
            break;
        }
    }
    reported_period = lag * DECIMATION;
}

void qvn_rnnoise_analysis::process(const float* frame, float* features) noexcept {
    buffers& s = *b;
    std::memmove(s.history, s.history + FRAME, sizeof(double) * (HISTORY - FRAME));
    double* newest = s.history + HISTORY - FRAME;
    for (int i = 0; i < FRAME; ++i) newest[i] = frame[i];
    std::memmove(s.decimated, s.decimated + DEC_FRAME, sizeof(double) * (DEC_HISTORY - DEC_FRAME));
    for (int i = 0; i < DEC_FRAME; ++i) {
        const double* q = newest + DECIMATION * i;
        s.decimated[DEC_HISTORY - DEC_FRAME + i] = (q[0] + q[1] + q[2] + q[3]) / 4.0;
    }
    search_pitch();

    const double* current = s.history + MAX_PERIOD;
    s.analyse(current, s.spectrum);
    s.analyse(current - pitch_period, s.delayed);

    double ex[BANDS], ep[BANDS], exp_[BANDS];
    s.band_energies(s.spectrum, s.delayed, ex, ep, exp_);
    double log_energy[BANDS], correlation[BANDS];
    for (int i = 0; i < BANDS; ++i) {
        log_energy[i] = std::log10(1e-2 + ex[i]);
        correlation[i] = exp_[i] / std::sqrt(1e-3 + ex[i] * ep[i]);
    }
    double* cep = s.cepstrum;
    s.dct_of(log_energy, cep, BANDS);
    cep[0] -= 40.0;
    cep[1] -= 6.0;
    double pitch_corr[CEPSTRA];
    s.dct_of(correlation, pitch_corr, CEPSTRA);
    pitch_corr[0] -= 1.3;
    pitch_corr[1] -= 0.9;

    if (!frames_seen) {
        std::copy(cep, cep + BANDS, s.previous_cepstrum);
        std::copy(cep, cep + CEPSTRA, s.c6_1);
        std::copy(cep, cep + CEPSTRA, s.c6_2);
    }
    double change = 0.0;
    for (int i = 0; i < BANDS; ++i) {
        features[i] = static_cast<float>(cep[i]);
        const double d = cep[i] - s.previous_cepstrum[i];
        change += d * d;
    }
    for (int i = 0; i < CEPSTRA; ++i) {
        features[BANDS + i] = static_cast<float>(cep[i] - s.c6_2[i]);
        features[BANDS + CEPSTRA + i] = static_cast<float>(cep[i] - 2.0 * s.c6_1[i] + s.c6_2[i]);
        features[BANDS + 2 * CEPSTRA + i] = static_cast<float>(pitch_corr[i]);
    }
    features[BANDS + 3 * CEPSTRA] = static_cast<float>((pitch_period - 300) / 100.0);
    features[BANDS + 3 * CEPSTRA + 1] = static_cast<float>(std::log10(1e-2 + change) - 1.0);

    std::copy(cep, cep + BANDS, s.previous_cepstrum);
    std::copy(s.c6_1, s.c6_1 + CEPSTRA, s.c6_2);
    std::copy(cep, cep + CEPSTRA, s.c6_1);
    frames_seen = true;
}

void qvn_rnnoise_analysis::synthesize(const float* band_gains, float* out) noexcept {
    buffers& s = *b;
    for (int k = 0; k < BINS; ++k) {
        const int band = s.bin_band[k];
        double g = (1.0 - s.bin_frac[k]) * band_gains[band];
        if (s.bin_frac[k] != 0.0) g += s.bin_frac[k] * band_gains[band + 1];
        s.scratch[k][0] = s.spectrum[k][0] * g;
        s.scratch[k][1] = s.spectrum[k][1] * g;
    }
    fftw_execute_dft_c2r(s.inverse, s.scratch, s.time);  // unscaled; destroys scratch
    constexpr double scale = 1.0 / WINDOW;
    for (int i = 0; i < FRAME; ++i) out[i] = static_cast<float>(s.overlap[i] + s.time[i] * scale * s.window[i]);
    for (int i = 0; i < FRAME; ++i) s.overlap[i] = s.time[FRAME + i] * scale * s.window[FRAME + i];
}

/*
 * Scores one processor output against an evaluation clip. measure_clip first rejects clips too
 * short to measure and marks outputs holding a non-finite sample as failed. It then shifts the
 * output by up to LAG_REFINE samples around the given latency, keeping the shift with the best
 * SI-SDR, and hands the aligned output to the measures of the clip's case. best_lag supplies that
 * latency by FFT cross-correlation. frame_powers and active_power give the 10 ms frame powers and
 * speech level used by the speech and word measures. Fields a case does not touch keep the values
 * clip_measures starts with.
 */
#include "tools/quorvane_denoise_eval/measures.h"

#include <algorithm>
#include <string>

#include "engine/quorvane_FFT.h"

namespace {

constexpr int BLOCK = 480;
// aligned tries every shift from lag - 4 to lag + 4, clipped to [0, MAX_LAG]; with lag 100 that is
// 96 to 104.
constexpr int LAG_REFINE = 4;                // samples around the latency tried per clip
// Relative to active power: a frame counts toward a pause only when it and its guard neighbours
// are all below active * 1e-5.
constexpr double PAUSE_BELOW_ACTIVE = 1e-5;  // -50 dB
constexpr int PAUSE_GUARD_FRAMES = 5;        // 50 ms
constexpr double DB_CAP = 100.0;
// Caps the reference length given to best_lag, so the FFT size stays bounded on long clips (about
// 10.4 s at 48 kHz).
constexpr size_t CORRELATION_SAMPLES = 500000;
constexpr double WORD_SILENCE = 1e-4;  // -40 dB from the loudest frame
// 30 frames is 0.3 s: a sound frame after 30 or more silent frames starts a new word.
constexpr size_t WORD_GAP_FRAMES = 30;  // 0.3 s of silence ends a word
constexpr size_t WORD_MIN_FRAMES = 6;   // 60 ms

double dot(const float* a, const float* b, size_t n) {
    double s = 0;
    for (size_t i = 0; i < n; ++i) s += static_cast<double>(a[i]) * static_cast<double>(b[i]);
    return s;
}

// Clamped to ±100 dB. Zero denominator with positive numerator gives +100, both zero give NaN,
// zero numerator gives -100; for example 4 over 1 gives 6.02 dB.
double energy_ratio_db(double num, double den) {
    if (den <= 0) return num > 0 ? DB_CAP : NAN;
    if (num <= 0) return -DB_CAP;
    return std::max(-DB_CAP, std::min(DB_CAP, 10.0 * std::log10(num / den)));
}

// 20 log10 of the projection gain of y on s over n samples.
double projection_db(const float* y, const float* s, size_t n) {
    // The gain is the least-squares scale of s that best fits y: y = 0.5 s gives -6.02 dB; a zero
    // or negative gain gives -100 dB.
    const double ss = dot(s, s, n);
    if (ss <= 0) return NAN;
    const double gain = dot(y, s, n) / ss;
    return gain > 0 ? std::max(-DB_CAP, 20.0 * std::log10(gain)) : -DB_CAP;
}

// The lag near `lag` at which out best matches ref over [from, from + len):
// the start of the aligned output, or null when nothing fits.
const float* aligned(const std::vector<float>& out, const float* ref, size_t from, size_t len, int lag,
                     double& best) {
    // The returned pointer is out.data() + d, not + from + d, so callers index it with the same
    // absolute sample positions as the reference.
    best = -HUGE_VAL;
    const float* y = nullptr;
    for (int d = std::max(0, lag - LAG_REFINE); d <= std::min(MAX_LAG, lag + LAG_REFINE); ++d) {
        // A larger shift only runs further past the end, so the search stops at the first overrun;
        // if even the smallest shift overruns, null is returned.
        if (from + len + static_cast<size_t>(d) > out.size()) break;
        const double v = si_sdr(out.data() + from + d, ref + from, len);
        if (v > best) {
            best = v;
            y = out.data() + d;
        }
    }
    return y;
}

void speech_measures(const eval_clip& c, const float* y, clip_measures& m) {
    const size_t n = c.clean48.size();
    const float* s = c.clean48.data() + WARM_UP;
    const float* x = c.noisy48.data() + WARM_UP;
    y += WARM_UP;
    // Only whole 10 ms frames after the warm-up are measured, so the frame loop below and the
    // SI-SDR cover the same samples.
    const size_t len = (n - WARM_UP) / BLOCK * BLOCK;
    m.sisdr_out = si_sdr(y, s, len);
    m.sisdr_in = si_sdr(x, s, len);
    m.sisdr_improvement = m.sisdr_out - m.sisdr_in;
    m.speech_level_db = projection_db(y, s, len);

    // Active level from the whole clean clip, frames from the measured part.
    const double active = active_power(frame_powers(c.clean48.data(), n));
    const std::vector<double> ps = frame_powers(s, len);
    const int frames = static_cast<int>(ps.size());
    double x_pause = 0, y_pause = 0;
    int quiet = 0, quiet_cut = 0;
    for (int f = 0; f < frames; ++f) {
        bool pause = true;
        // A frame is a pause only if every frame within 5 on either side is below -50 dB of the
        // active level; near the edges the window is clipped.
        for (int g = std::max(0, f - PAUSE_GUARD_FRAMES); g <= std::min(frames - 1, f + PAUSE_GUARD_FRAMES); ++g) {
            if (ps[static_cast<size_t>(g)] >= active * PAUSE_BELOW_ACTIVE) pause = false;
        }
        const size_t at = static_cast<size_t>(f) * BLOCK;
        if (pause) {
            x_pause += dot(x + at, x + at, BLOCK);
            y_pause += dot(y + at, y + at, BLOCK);
        }
        const double p = ps[static_cast<size_t>(f)];
        // Quiet speech frames lie between -20 and -10 dB of the active level; one counts as cut
        // when the output frame is more than 6 dB (factor 10^-0.6, about 0.25) below the clean
        // frame.
        if (p >= active * 1e-2 && p <= active * 1e-1) {
            ++quiet;
            if (dot(y + at, y + at, BLOCK) / BLOCK < p * std::pow(10.0, -0.6)) ++quiet_cut;
        }
    }
    const bool is_clean = c.noise_type == "none";
    // Pauses carry noise only in the noisy clips; a pause's input must be
    // clearly above silence for the ratio to mean anything.
    if (!is_clean && x_pause > 1e-12) {
        // Input over output pause energy; a silent output in pauses scores the 100 dB cap.
        m.pause_db_down = y_pause > 0 ? std::min(DB_CAP, 10.0 * std::log10(x_pause / y_pause)) : DB_CAP;
    }
    if (is_clean && quiet > 0) m.quiet_cut_share = 100.0 * quiet_cut / quiet;
}

void step_measures(const eval_clip& c, const float* y, clip_measures& m) {
    const long n = static_cast<long>(c.clean48.size());
    // Without a valid first segment that ends inside the clip, the step fields are left unset.
    if (c.first_start < 0 || c.first_end <= c.first_start || c.first_end >= n) return;
    const float* s = c.clean48.data();
    const size_t first = static_cast<size_t>(c.first_start);
    const size_t first_len = static_cast<size_t>(c.first_end - c.first_start);
    m.step_first_db = projection_db(y + first, s + first, first_len);
    // The rest runs from the end of the first segment to the end of the clip, so the two gains
    // compare the level before and after the step.
    m.step_rest_db = projection_db(y + c.first_end, s + c.first_end, static_cast<size_t>(n - c.first_end));
}

void cold_measures(const eval_clip& c, const float* y, clip_measures& m) {
    const float* s = c.clean48.data();
    const float* x = c.noisy48.data();
    const std::pair<double, std::pair<double*, double*>> windows[] = {
        {0.1, {&m.cold_nr_100, &m.cold_level_100}},
        {0.25, {&m.cold_nr_250, &m.cold_level_250}},
        {0.5, {&m.cold_nr_500, &m.cold_level_500}},
    };
    // Windows start at sample 0. a is the output's gain on the talker; noise energy (noisy minus
    // clean) over residual (output minus a times clean) is the reduction, and a in dB is the
    // talker level.
    for (const auto& w : windows) {
        const size_t len = std::min(c.clean48.size(), static_cast<size_t>(w.first * EVAL_RATE));
        const double ss = dot(s, s, len);
        // A window with a silent reference leaves its two fields unset.
        if (ss <= 0) continue;
        const double a = dot(y, s, len) / ss;
        double noise = 0, residual = 0;
        for (size_t i = 0; i < len; ++i) {
            const double ni = static_cast<double>(x[i]) - s[i];
            const double ri = static_cast<double>(y[i]) - a * s[i];
            noise += ni * ni;
            residual += ri * ri;
        }
        *w.second.first = energy_ratio_db(noise, residual);
        *w.second.second = a > 0 ? std::max(-DB_CAP, 20.0 * std::log10(a)) : -DB_CAP;
    }
}

// A call that starts with noise alone: how much of it is gone in the first
// 0.1, 0.25 and 0.5 s (windows end where the talker starts), and the level
// of the talker's first 0.5 s.
void cold_noise_measures(const eval_clip& c, const float* y, clip_measures& m) {
    const float* s = c.clean48.data();
    const float* x = c.noisy48.data();
    const size_t n = c.clean48.size();
    size_t talker = 0;
    while (talker < n && s[talker] == 0.0f) ++talker;
    if (talker == n) return;
    const std::pair<double, double*> windows[] = {{0.1, &m.lead_nr_100}, {0.25, &m.lead_nr_250}, {0.5, &m.lead_nr_500}};
    for (const auto& w : windows) {
        // Windows stop where the talker starts: with the talker at 0.2 s (9600 samples), the 0.1 s
        // window has 4800 samples and both longer windows 9600.
        const size_t len = std::min(talker, static_cast<size_t>(w.first * EVAL_RATE));
        if (len > 0) *w.second = energy_ratio_db(dot(x, x, len), dot(y, y, len));
    }
    // The talker's level is taken over at most its first 0.5 s, fewer samples if the clip ends
    // sooner.
    const size_t len = std::min(n - talker, static_cast<size_t>(0.5 * EVAL_RATE));
    m.lead_talker_db = projection_db(y + talker, s + talker, len);
}

// Output over input energy over [from, from + len), dB.
double level_change(const float* x, const float* y, size_t from, size_t len) {
    return energy_ratio_db(dot(y + from, y + from, len), dot(x + from, x + from, len));
}

void tone_measures(const eval_clip& c, const float* y, clip_measures& m) {
    const float* x = c.noisy48.data();
    const size_t n = c.noisy48.size();
    const size_t window = EVAL_RATE / 4;
    const std::pair<double, double*> at[] = {{0.5, &m.tone_at_0_5}, {2.0, &m.tone_at_2}, {5.0, &m.tone_at_5}};
    for (const auto& a : at) {
        const size_t from = static_cast<size_t>(a.first * EVAL_RATE);
        // Each 0.25 s window at 0.5, 2 and 5 s is measured only when it lies wholly inside the
        // clip.
        if (from + window <= n) *a.second = level_change(x, y, from, window);
    }
}

void dtmf_measures(const eval_clip& c, const float* y, clip_measures& m) {
    const float* x = c.noisy48.data();
    const size_t n = c.noisy48.size();
    const size_t burst = EVAL_RATE / 10, period = EVAL_RATE / 5;
    double xe[2] = {0, 0}, ye[2] = {0, 0};
    // Bursts are taken as 0.1 s every 0.2 s from sample 0; a burst starting before WARM_UP counts
    // as early, every later one as late, and each reports output over input energy.
    for (size_t at = 0; at + burst <= n; at += period) {
        const int late = at >= static_cast<size_t>(WARM_UP) ? 1 : 0;
        xe[late] += dot(x + at, x + at, burst);
        ye[late] += dot(y + at, y + at, burst);
    }
    m.dtmf_early_db = energy_ratio_db(ye[0], xe[0]);
    m.dtmf_late_db = energy_ratio_db(ye[1], xe[1]);
}

}  // namespace

int best_lag(const std::vector<float>& x, const std::vector<float>& y) {
    const size_t nx = std::min(x.size(), CORRELATION_SAMPLES);
    const size_t ny = std::min(y.size(), nx + MAX_LAG);
    // Zero padding to a power of two at least nx + ny keeps the circular correlation from wrapping
    // onto lags 0..MAX_LAG; for example nx + ny = 100000 gives n = 131072.
    size_t n = 1;
    while (n < nx + ny) n <<= 1;
    std::vector<float> a(n, 0.0f), b(n, 0.0f), c(n, 0.0f);
    std::copy(x.begin(), x.begin() + static_cast<long>(nx), a.begin());
    std::copy(y.begin(), y.begin() + static_cast<long>(ny), b.begin());
    std::vector<Ipp32fc> fa(n), fb(n);
    // The engine's FFT object: its planner calls go through the engine's own
    // planner lock, so workers may build them while talkers are being built.
    quorvane_FFT fft(static_cast<int>(n), true);
    fft.FFT(a.data(), static_cast<int>(n), fa.data(), static_cast<int>(n));
    fft.FFT(b.data(), static_cast<int>(n), fb.data(), static_cast<int>(n));
    for (size_t i = 0; i < n; ++i) {  // conj(A) B: correlation at lag d lands at c[d]
        const float re = fa[i].re * fb[i].re + fa[i].im * fb[i].im;
        const float im = fa[i].re * fb[i].im - fa[i].im * fb[i].re;
        fa[i] = {re, im};
    }
    fft.IFFT_no_save(fa.data(), c.data(), static_cast<int>(n));
    int lag = 0;
    // Only delays 0..MAX_LAG of y behind x are searched; a tie keeps the smaller lag.
    for (int d = 1; d <= MAX_LAG && static_cast<size_t>(d) < n; ++d) {
        if (c[static_cast<size_t>(d)] > c[static_cast<size_t>(lag)]) lag = d;
    }
    return lag;
}

double si_sdr(const float* est, const float* ref, size_t n) {
    const double rr = dot(ref, ref, n);
    if (rr <= 0) return std::nan("");
    const double alpha = dot(est, ref, n) / rr;
    double target = 0, error = 0;
    for (size_t i = 0; i < n; ++i) {
        const double t = alpha * ref[i];
        const double e = static_cast<double>(est[i]) - t;
        target += t * t;
        error += e * e;
    }
    // -200 and 200 dB stand for no target and no error, so callers get finite numbers instead of
    // infinities.
    if (target <= 0) return -200.0;  // nothing of the reference, a silent output included
    if (error <= 0) return 200.0;
    return 10.0 * std::log10(target / error);
}

std::vector<double> frame_powers(const float* x, size_t n) {
    // A trailing partial frame is dropped; fewer than 480 samples give no frames.
    std::vector<double> p(n / BLOCK);
    for (size_t f = 0; f < p.size(); ++f) p[f] = dot(x + f * BLOCK, x + f * BLOCK, BLOCK) / BLOCK;
    return p;
}

double active_power(const std::vector<double>& p) {
    if (p.empty()) return 0;
    std::vector<double> sorted = p;
    std::sort(sorted.begin(), sorted.end());
    // The reference is the frame at index floor(0.95 * (count - 1)) of the sorted powers: with 21
    // frames, index 19.
    const double top = sorted[static_cast<size_t>(0.95 * static_cast<double>(sorted.size() - 1))];
    double sum = 0;
    int count = 0;
    for (double v : p) {
        // The mean covers frames within 30 dB of that reference, so silences do not pull the
        // active level down.
        if (v >= top * 1e-3) {
            sum += v;
            ++count;
        }
    }
    return count ? sum / count : 0;
}

std::vector<word_span> find_words(const float* s, size_t n) {
    std::vector<word_span> words;
    const std::vector<double> p = frame_powers(s, n);
    if (p.empty()) return words;
    const double loudest = *std::max_element(p.begin(), p.end());
    if (loudest <= 0) return words;
    const double silence = loudest * WORD_SILENCE;
    // Frames of sound [first, last]; a word closes at a gap of WORD_GAP_FRAMES.
    bool open = false;
    size_t first = 0, last = 0;
    auto close = [&]() {
        if (open && last + 1 - first >= WORD_MIN_FRAMES) words.push_back({first * BLOCK, (last + 1) * BLOCK});
        open = false;
    };
    for (size_t f = 0; f < p.size(); ++f) {
        if (p[f] < silence) continue;
        // f - last - 1 is the count of silent frames since the last sound frame; bursts 0.2 s
        // apart (20 frames) stay one word.
        if (open && f - last - 1 >= WORD_GAP_FRAMES) close();
        if (!open) {
            open = true;
            first = f;
        }
        last = f;
    }
    close();
    return words;
}

double word_gain_db(const float* y, const float* s, size_t n) {
    const double ss = dot(s, s, n);
    if (ss <= 0) return NAN;
    const double gain = dot(y, s, n) / ss;
    // A zero or negative projection, such as an inverted word, is scored at WORD_GAIN_FLOOR_DB
    // rather than -100 dB.
    return gain > 0 ? std::max(WORD_GAIN_FLOOR_DB, 20.0 * std::log10(gain)) : WORD_GAIN_FLOOR_DB;
}

void word_measures(const float* s, const float* y, size_t n, size_t from, clip_measures& m) {
    int words = 0, down[3] = {0, 0, 0};
    const double limits[3] = {-3.0, -6.0, -10.0};
    for (const word_span& w : find_words(s, n)) {
        // Words starting before `from` are skipped, so the warm-up does not count against a
        // processor.
        if (w.start < from) continue;
        const double g = word_gain_db(y + w.start, s + w.start, w.end - w.start);
        ++words;
        for (int k = 0; k < 3; ++k) down[k] += g < limits[k] ? 1 : 0;
        // Only a strictly lower gain replaces the worst, so ties keep the earliest word.
        if (!(g >= m.worst_word_db)) {  // also replaces the initial NaN
            m.worst_word_db = g;
            m.worst_word_at = static_cast<double>(w.start) / EVAL_RATE;
        }
    }
    m.words = words;
    m.words_down_3 = down[0];
    m.words_down_6 = down[1];
    m.words_down_10 = down[2];
}

clip_measures measure_clip(const eval_clip& c, const std::vector<float>& out, int lag) {
    clip_measures m;
    const size_t n = c.noisy48.size();
    // Clips no longer than the warm-up plus one frame, or outputs shorter than the clip plus
    // MAX_LAG, return unmeasured without being marked failed.
    if (n <= static_cast<size_t>(WARM_UP) + BLOCK || out.size() < n + MAX_LAG) return m;
    for (size_t i = 0; i < n + static_cast<size_t>(lag); ++i) {
        if (!std::isfinite(out[i])) {
            m.failed = true;
            return m;
        }
    }
    // Cold start is measured from sample 0, everything else after the warm-up.
    const bool cold = c.case_name == "cold" || c.case_name == "cold_noise";
    const size_t from = cold ? 0 : WARM_UP;
    const size_t len = (n - from) / BLOCK * BLOCK;
    // Without a clean reference the output is aligned against the noisy input.
    const float* ref = c.has_clean() ? c.clean48.data() : c.noisy48.data();
    double best = 0;
    const float* y = aligned(out, ref, from, len, lag, best);
    if (y == nullptr) return m;
    if (c.case_name == "speech" || c.case_name == "rate") {
        speech_measures(c, y, m);
        word_measures(c.clean48.data(), y, c.clean48.size(), WARM_UP, m);
    } else if (c.case_name == "step") {
        step_measures(c, y, m);
    } else if (c.case_name == "cold_noise") {
        cold_noise_measures(c, y, m);
    } else if (cold) {
        cold_measures(c, y, m);
    } else if (c.case_name == "music") {
        // For music, the level change spans the same whole frames after the warm-up, and best is
        // the alignment's SI-SDR against the reference.
        m.level_change_db = level_change(c.noisy48.data(), y, WARM_UP, len);
        m.sisdr_vs_input = best;
    } else if (c.case_name == "tone") {
        tone_measures(c, y, m);
    } else if (c.case_name == "dtmf") {
        dtmf_measures(c, y, m);
    }
    return m;
}

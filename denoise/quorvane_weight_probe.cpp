// The probe signal is synthesised rather than stored: a few lines of code
// instead of a fixture, deterministic (integer noise generator,
// double-precision filters), and speech and noise are known apart, so the
// speech level is measured exactly, as the projection of the output onto the
// speech, with no voice activity guess.
#include "denoise/quorvane_weight_probe.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <vector>

#include "data/quorvane_weights.h"
#include "denoise/dfn_model.h"
#include "denoise/qvn_rnnoise_denoiser.h"
#include "engine/quorvane_vector_math.h"

namespace {

constexpr double RATE = 48000.0;
constexpr double PI = 3.14159265358979323846;
constexpr int N = QVN_PROBE_SAMPLES;
constexpr double SNR_DB = 10.0;  // speech over noise, both over the syllables

// The two syllables: start and length (s), pitch glide (Hz) and vowel
// formants (Hz) with their bandwidths. Before the first, 0.1 s of noise
// alone lets the networks' running normalisation settle.
struct syllable {
    double start, length;
    double f0_from, f0_to;
    double formant[3], bandwidth[3];
};
constexpr syllable SYLLABLES[2] = {
    {0.10, 0.17, 110.0, 160.0, {730.0, 1090.0, 2440.0}, {80.0, 90.0, 120.0}},   // /a/, rising
    {0.30, 0.17, 170.0, 120.0, {270.0, 2290.0, 3010.0}, {60.0, 100.0, 120.0}},  // /i/, falling
};
constexpr double RAMP = 0.03;  // raised-cosine attack and release of each syllable (s)
// Where the speech level is measured: from the first syllable on.
constexpr int MEASURE_FROM = static_cast<int>(0.10 * RATE);

// Two-pole resonator at f with bandwidth b, unit gain at its peak.
struct resonator {
    resonator(double f, double b) {
        const double r = std::exp(-PI * b / RATE);
        a1 = 2.0 * r * std::cos(2.0 * PI * f / RATE);
        a2 = -r * r;
        gain = (1.0 - r) * std::sqrt(1.0 - 2.0 * r * std::cos(4.0 * PI * f / RATE) + r * r);
    }
    double operator()(double x) {
        const double y = gain * x + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        return y;
    }
    double a1, a2, gain, y1 = 0.0, y2 = 0.0;
};

struct probe_signal {
    std::vector<float> speech, input;
};

probe_signal make_probe() {
    std::vector<double> speech(N, 0.0);
    for (const syllable& s : SYLLABLES) {
        const int from = static_cast<int>(s.start * RATE), length = static_cast<int>(s.length * RATE);
        resonator formants[3] = {{s.formant[0], s.bandwidth[0]}, {s.formant[1], s.bandwidth[1]},
                                 {s.formant[2], s.bandwidth[2]}};
        double phase = 1.0, flow = 0.0, flow2 = 0.0, previous = 0.0;
        for (int i = 0; i < length; ++i) {
            const double t = i / RATE;
            const double f0 = s.f0_from + (s.f0_to - s.f0_from) * i / length;
            // Glottal pulses, one per period, smoothed by two poles and
            // differentiated once (radiation at the lips): a spectrum that
            // falls by about 6 dB per octave above 300 Hz, without DC.
            phase += f0 / RATE;
            double pulse = 0.0;
            if (phase >= 1.0) {
                phase -= 1.0;
                pulse = 1.0;
            }
            flow = 0.96 * flow + pulse;
            flow2 = 0.96 * flow2 + flow;
            const double source = flow2 - previous;
            previous = flow2;
            // The formants in parallel, each weaker than the one below.
            const double x = formants[0](source) + 0.5 * formants[1](source) + 0.25 * formants[2](source);
            const double rise = std::min(1.0, t / RAMP), fall = std::min(1.0, (s.length - t) / RAMP);
            const double envelope = 0.5 - 0.5 * std::cos(PI * std::max(0.0, std::min(rise, fall)));
            speech[static_cast<std::size_t>(from + i)] = envelope * x;
        }
    }
    // Noise: white from an integer generator, tilted down by one pole.
    std::vector<double> noise(N);
    std::uint32_t seed = 12345u;
    double low = 0.0;
    for (int i = 0; i < N; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double white = static_cast<double>(seed >> 8) / 16777216.0 - 0.5;
        low = 0.9 * low + white;
        noise[static_cast<std::size_t>(i)] = low + 0.5 * white;
    }
    double speech_power = 0.0, noise_power = 0.0;
    int active = 0;
    for (const syllable& s : SYLLABLES) {
        const int from = static_cast<int>(s.start * RATE), length = static_cast<int>(s.length * RATE);
        for (int i = from; i < from + length; ++i) {
            speech_power += speech[static_cast<std::size_t>(i)] * speech[static_cast<std::size_t>(i)];
            noise_power += noise[static_cast<std::size_t>(i)] * noise[static_cast<std::size_t>(i)];
            ++active;
        }
    }
    speech_power /= active;
    noise_power /= active;
    // Full-scale sine: power 1/2.
    const double speech_gain = std::sqrt(0.5 * std::pow(10.0, QVN_PROBE_SPEECH_DBFS / 10.0) / speech_power);
    const double noise_gain = speech_gain * std::sqrt(speech_power / noise_power * std::pow(10.0, -SNR_DB / 10.0));
    probe_signal p;
    p.speech.resize(N);
    p.input.resize(N);
    for (int i = 0; i < N; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        p.speech[k] = static_cast<float>(speech_gain * speech[k]);
        p.input[k] = static_cast<float>(speech_gain * speech[k] + noise_gain * noise[k]);
    }
    return p;
}

const probe_signal& probe() {
    static const probe_signal p = make_probe();
    return p;
}

// The output (y, lag samples behind the input) against the speech.
quorvane_probe_result measure(const std::vector<float>& y, int lag, bool finite) {
    quorvane_probe_result result;
    result.finite = finite;
    if (!finite) return result;
    const float* s = probe().speech.data();
    double ys = 0.0, ss = 0.0;
    for (int i = MEASURE_FROM; i + lag < static_cast<int>(y.size()) && i < N; ++i) {
        ys += static_cast<double>(y[static_cast<std::size_t>(i + lag)]) * s[i];
        ss += static_cast<double>(s[i]) * s[i];
    }
    const double gain = ys / ss;
    result.speech_level_db = gain > 1e-10 ? 20.0 * std::log10(gain) : -200.0;
    return result;
}

qvn_error_code judge(const quorvane_probe_result& r, std::string* reason) {
    char text[160];
    if (!r.finite) {
        std::snprintf(text, sizeof text, "on the built-in probe its output is not finite");
    } else if (std::fabs(r.speech_level_db) > QVN_PROBE_SPEECH_LEVEL_BOUND_DB) {
        std::snprintf(text, sizeof text, "on the built-in probe it changes the speech level by %+.1f dB (bound +-%.1f dB)",
                      r.speech_level_db, QVN_PROBE_SPEECH_LEVEL_BOUND_DB);
    } else {
        return QVN_ERROR_NONE;
    }
    if (reason) *reason = text;
    return QVN_ERROR_INVALID_VALUE;
}

}  // namespace

const float* quorvane_probe_speech() noexcept { return probe().speech.data(); }
const float* quorvane_probe_input() noexcept { return probe().input.data(); }

quorvane_probe_result quorvane_probe_dfn_weights(const std::shared_ptr<const quorvane_weight_set>& set) {
    // Hop by hop as the front end runs it: each call reads the last 480
    // samples and its windowed output is overlap-added at the hop; the
    // output trails the input by the front end's 720 samples.
    constexpr int HOP = dfn_model::HOP, FRAME = dfn_model::FRAME;
    constexpr int LAG = 720;
    dfn_model net(set);
    const float* x = probe().input.data();
    std::vector<float> frame(FRAME, 0.0f), out(FRAME), y(static_cast<std::size_t>(N + LAG + FRAME), 0.0f);
    bool finite = true;
    for (int at = 0; at + HOP <= N + LAG; at += HOP) {
        std::memmove(frame.data(), frame.data() + HOP, sizeof(float) * HOP);
        for (int i = 0; i < HOP; ++i) frame[static_cast<std::size_t>(HOP + i)] = at + i < N ? x[at + i] : 0.0f;
        net.process(frame.data(), out.data());
        finite = finite && qvn_all_finite(out.data(), FRAME);
        for (int i = 0; i < FRAME; ++i) y[static_cast<std::size_t>(at + i)] += out[static_cast<std::size_t>(i)];
    }
    return measure(y, LAG, finite && net.state_is_finite());
}

quorvane_probe_result quorvane_probe_rnnoise_weights(const std::shared_ptr<const quorvane_weight_set>& set) {
    // The suppressor works in the 16-bit range and trails by one frame.
    constexpr int FRAME = qvn_rnnoise_denoiser::FRAME;
    qvn_rnnoise_denoiser net(set);
    const float* x = probe().input.data();
    std::vector<float> frame(FRAME), y(static_cast<std::size_t>(N + FRAME), 0.0f);
    bool finite = true;
    for (int at = 0; at < N + FRAME; at += FRAME) {
        for (int i = 0; i < FRAME; ++i) frame[static_cast<std::size_t>(i)] = at + i < N ? 32768.0f * x[at + i] : 0.0f;
        net.process(&y[static_cast<std::size_t>(at)], frame.data());
        finite = finite && qvn_all_finite(&y[static_cast<std::size_t>(at)], FRAME);
    }
    for (float& v : y) v /= 32768.0f;
    return measure(y, FRAME, finite);
}

qvn_error_code quorvane_check_dfn_weights(const std::shared_ptr<const quorvane_weight_set>& set,
                                          std::string* reason) {
    // A batch normalisation divides by sqrt(variance + 1e-5): a variance
    // below zero, which no data has, makes that scale infinite or NaN.
    for (int t = 0; t < set->table_count(); ++t) {
        if (std::strstr(set->table_name(t), "_running_var_") == nullptr) continue;
        const float* v = set->table(t);
        for (long i = 0; i < set->table_size(t); ++i) {
            if (v[i] < 0.0f) {
                char text[96];
                std::snprintf(text, sizeof text, " holds the negative variance %g at %ld", static_cast<double>(v[i]), i);
                if (reason) *reason = "table " + std::to_string(t) + " (" + set->table_name(t) + ")" + text;
                return QVN_ERROR_INVALID_VALUE;
            }
        }
    }
    return judge(quorvane_probe_dfn_weights(set), reason);
}

qvn_error_code quorvane_check_rnnoise_weights(const std::shared_ptr<const quorvane_weight_set>& set,
                                              std::string* reason) {
    // Every value of a dense or recurrent layer may take either sign: only
    // the probe can tell.
    return judge(quorvane_probe_rnnoise_weights(set), reason);
}

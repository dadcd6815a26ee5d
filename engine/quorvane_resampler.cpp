#include "engine/quorvane_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "engine/quorvane_exception.h"
#include "engine/quorvane_vector_math.h"

namespace {

constexpr int kHistory = 128;               // samples; also the output delay
constexpr int kHistoryStored = 2 * kHistory;  // samples kept between blocks
constexpr int kFilterLength = 2 * kHistory - 2;  // 254 taps at the input rate
constexpr double kRollOff = 0.95;           // cut-off / Nyquist of the lower rate
constexpr double kKaiserAlpha = 9.0;
constexpr float kOutputNorm = 0.98f;
// Taps stored per phase: the 254 non-zero taps plus a zero at each end, so
// every phase is one aligned dot product of a length the kernels like.
constexpr int kTapsPerPhase = 256;
// Phases = output_rate / gcd(rates); bounds the table at 4 MB.
constexpr int kMaxPhases = 4096;

// Modified Bessel function of the first kind, order 0, by its power series
// (converges quickly for the window's arguments, at most alpha = 9).
double bessel_i0(double x) {
    double sum = 1.0, term = 1.0;
    const double q = 0.25 * x * x;
    for (int k = 1; k < 64; ++k) {
        term *= q / (double(k) * k);
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

}  // namespace

struct quorvane_polyphase_filter {
    int phases = 1;       // L: output samples per `step` input samples
    int step = 1;         // M: input samples per L output samples
    float* taps = nullptr;  // phases x kTapsPerPhase, 64-byte aligned

    quorvane_polyphase_filter(int input_rate, int output_rate) {
        const int g = std::gcd(input_rate, output_rate);
        phases = output_rate / g;
        step = input_rate / g;
        taps = qvn_malloc_32f(phases * kTapsPerPhase);
        if (!taps) {
            throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_DATA_NULL,
                                     "Out of memory for a resampling filter %d Hz to %d Hz",
                                     input_rate, output_rate);
        }
        // Cut-off in cycles per input sample.
        const double fc =
            kRollOff * 0.5 * std::min(input_rate, output_rate) / static_cast<double>(input_rate);
        const double half = 0.5 * kFilterLength;  // window support |tau| < 127
        const double window_norm = 1.0 / bessel_i0(kKaiserAlpha);
        std::vector<double> h(kTapsPerPhase);
        for (int p = 0; p < phases; ++p) {
            // Output at input time n0 + p/L uses input n0 - 127 + j for tap j,
            // at distance tau = p/L - (j - 127) from the output instant.
            const double frac = static_cast<double>(p) / phases;
            double dc = 0.0;
            for (int j = 0; j < kTapsPerPhase; ++j) {
                const double tau = frac - (j - (kHistory - 1));
                double v = 0.0;
                if (std::fabs(tau) < half) {
                    const double r = tau / half;
                    const double w = bessel_i0(kKaiserAlpha * std::sqrt(1.0 - r * r)) * window_norm;
                    const double x = 2.0 * fc * tau;
                    const double sinc = x == 0.0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
                    v = 2.0 * fc * sinc * w;
                }
                h[j] = v;
                dc += v;
            }
            // Each phase on its own to unit DC gain, so a constant input gives
            // a constant output whatever the phase pattern.
            const double scale = kOutputNorm / dc;
            for (int j = 0; j < kTapsPerPhase; ++j) {
                taps[p * kTapsPerPhase + j] = static_cast<float>(h[j] * scale);
            }
        }
    }
    ~quorvane_polyphase_filter() { qvn_free(taps); }
    quorvane_polyphase_filter(const quorvane_polyphase_filter&) = delete;
    quorvane_polyphase_filter& operator=(const quorvane_polyphase_filter&) = delete;
};

quorvane_resampler_guts::quorvane_resampler_guts(int in_rate, int out_rate, int out_frames,
                                                 int in_frames)
    : quorvane_resampler_guts(in_rate, out_rate, out_frames, in_frames,
                              std::make_shared<const quorvane_polyphase_filter>(in_rate,
                                                                                out_rate)) {}

quorvane_resampler_guts::quorvane_resampler_guts(
    int in_rate, int out_rate, int out_frames, int in_frames,
    std::shared_ptr<const quorvane_polyphase_filter> shared_filter)
    : input_frames(in_frames),
      output_frames(out_frames),
      input_rate(in_rate),
      output_rate(out_rate),
      filter(std::move(shared_filter)) {
    const int length = input_frames + kHistoryStored;
    buffer = qvn_malloc_32f(length);
    if (!buffer) {
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_DATA_NULL,
                                 "Out of memory for a resampler of %d frames", input_frames);
    }
    qvn_zero(buffer, length);
}

quorvane_resampler_guts::~quorvane_resampler_guts() { qvn_free(buffer); }

void quorvane_resampler_guts::copy_input(const float* in) noexcept {
    qvn_copy(in, buffer + kHistoryStored, input_frames);
}

void quorvane_resampler_guts::process(float* out) noexcept {
    // Output j lies at input time 128 + j*M/L (buffer coordinates), kept as
    // the exact pair (whole sample, phase p/L); the block ends exactly when
    // the time reaches 128 + input_frames, so every block starts at phase 0.
    const int phases = filter->phases;
    const int whole_step = filter->step / phases;
    const int phase_step = filter->step % phases;
    const float* taps = filter->taps;
    int sample = kHistory;
    int phase = 0;
    for (int j = 0; j < output_frames; ++j) {
        qvn_dot_product(taps + static_cast<size_t>(phase) * kTapsPerPhase,
                        buffer + (sample - (kHistory - 1)), &out[j], kTapsPerPhase);
        sample += whole_step;
        phase += phase_step;
        if (phase >= phases) {
            phase -= phases;
            ++sample;
        }
    }
    qvn_move(buffer + input_frames, buffer, kHistoryStored);
}

int quorvane_resampler::get_delay() noexcept { return kHistory; }

quorvane_resampler::quorvane_resampler(int input_rate, int output_rate, int channels,
                                       int out_frames)
    : num_channels(channels), output_frames(out_frames) {
    const long long scaled = static_cast<long long>(out_frames) * input_rate;
    if (input_rate <= 0 || output_rate <= 0 || channels < 1 || out_frames < 1 ||
        scaled % output_rate != 0 || scaled / output_rate < 1) {
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_SAMPLE_RATE,
                                 "Cannot resample %d channels from %d Hz to %d Hz in blocks of %d",
                                 channels, input_rate, output_rate, out_frames);
    }
    if (output_rate / std::gcd(input_rate, output_rate) > kMaxPhases) {
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_SAMPLE_RATE,
                                 "Resampling from %d Hz to %d Hz needs too many filter phases",
                                 input_rate, output_rate);
    }
    input_frames = static_cast<int>(scaled / output_rate);
    auto filter = std::make_shared<const quorvane_polyphase_filter>(input_rate, output_rate);
    channel_states.reserve(static_cast<size_t>(channels));
    for (int c = 0; c < channels; ++c) {
        channel_states.push_back(std::make_unique<quorvane_resampler_guts>(
            input_rate, output_rate, output_frames, input_frames, filter));
    }
}

quorvane_resampler::~quorvane_resampler() = default;

void quorvane_resampler::process(const float* in, float* out) noexcept {
    // Every channel's input is taken before any output is written: in place,
    // an upsampled channel 0 would otherwise overwrite channel 1's input.
    for (int c = 0; c < num_channels; ++c) {
        channel_states[c]->copy_input(in + static_cast<size_t>(c) * input_frames);
    }
    for (int c = 0; c < num_channels; ++c) {
        channel_states[c]->process(out + static_cast<size_t>(c) * output_frames);
    }
}

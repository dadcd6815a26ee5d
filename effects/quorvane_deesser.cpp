#include "effects/quorvane_deesser.h"

#include <algorithm>
#include <cmath>

namespace {

// Reference rate of the detector and low-pass constants (Hz).
constexpr double REFERENCE_RATE = 44100.0;
// Largest target ratio at the reference rate: 8192 * 2^-5.
constexpr double INTENSITY = 8192.0 * 0.03125;
// Low-pass coefficient for silence at the reference rate.
constexpr double LOWPASS = 0.25;
// Weight of the sibilance estimate in the attack speed, and its floor.
constexpr double ATTACK_SCALE = 1024.0;
constexpr double ATTACK_FLOOR = 7.0;
// Recovery divides the ratio's excess over 1 by 1 + RECOVERY / target.
constexpr double RECOVERY = 0.01;
// Scale of the difference detector.
constexpr double DETECTOR_SCALE = 1.3;

}  // namespace

quorvane_deesser::quorvane_deesser(int sample_rate_, int num_channels_, int block_frames_)
    : sample_rate(sample_rate_),
      num_channels(std::clamp(num_channels_, 1, 2)),
      block_frames(std::max(block_frames_, 0)) {
    const double scale = static_cast<double>(sample_rate) * (1.0 / REFERENCE_RATE);
    intensity_limit = INTENSITY / scale;
    intensity_limit_squared = intensity_limit * intensity_limit;
    // Above 1 the low-pass would overshoot; only rates under 11025 Hz get there.
    lowpass_coefficient = std::min(LOWPASS / scale, 1.0);
}

double quorvane_deesser::current_ratio(int ch) const noexcept {
    return channels[std::clamp(ch, 0, 1)].pair[flip].ratio;
}

double quorvane_deesser::process_sample(channel_state& ch, double x) noexcept {
    // Product of the first and second differences: large for strong
    // high-frequency content, zero for constant and linear signals.
    const double slope = x - ch.s1;
    const double o = slope / DETECTOR_SCALE;
    const double e = o * slope - o * (ch.s1 - ch.s2);
    const double f = std::fabs(e / DETECTOR_SCALE * e);

    const double attack = ATTACK_SCALE * f + ATTACK_FLOOR;
    const double wanted = intensity_limit_squared * f + 1.0;
    const double target = wanted < intensity_limit ? wanted : intensity_limit;
    const double recovery = RECOVERY / target + 1.0;

    follower& p = ch.pair[flip];
    // The low-pass slows down as the amplitude rises; at full scale and above
    // it holds its value (a negative coefficient would make it unstable).
    const long double a = static_cast<long double>(lowpass_coefficient) *
                          std::max(1.0L - std::fabs(static_cast<long double>(x)), 0.0L);
    const double lowpass = static_cast<double>(static_cast<long double>(x) * a +
                                               (1.0L - a) * static_cast<long double>(p.lowpass));

    double ratio = target > p.ratio ? (target + p.ratio * attack) / (attack + 1.0)
                                    : (p.ratio - 1.0) / recovery + 1.0;
    ratio = std::min(ratio, MAX_RATIO);

    // A non-finite sample (here or in the detector's two-sample memory)
    // leaves the follower as it was instead of latching NaN in it.
    if (std::isfinite(lowpass)) p.lowpass = lowpass;
    if (!std::isnan(ratio)) p.ratio = ratio;

    const double y = p.lowpass + (x - p.lowpass) / p.ratio;
    ch.s2 = ch.s1;
    ch.s1 = x;
    return y;
}

void quorvane_deesser::reset() noexcept {
    channels[0] = channel_state{};
    channels[1] = channel_state{};
    flip = 0;
}

void quorvane_deesser::process(float* in, float* out) noexcept {
    const int n = block_frames;
    for (int i = 0; i < n; ++i) {
        for (int c = 0; c < num_channels; ++c) {
            const double x = static_cast<double>(in[c * n + i]);
            out[c * n + i] = static_cast<float>(process_sample(channels[c], x));
        }
        flip ^= 1;
    }
}

#include "effects/quorvane_limiter.h"

#include <cfloat>
#include <cmath>
#include <new>

#include "engine/quorvane_exception.h"
#include "engine/quorvane_vector_math.h"

namespace {

constexpr float RELEASE_MS = 10.0f;       // fixed release time
constexpr float MAX_ATTACK_MS = 1000.0f;  // longest look-ahead accepted
// Settling target of the one-pole smoothers: after t ms the envelope has
// covered 99 % of a step.
constexpr float SETTLE_RESIDUE = 0.01f;
// Peak that stands in for an infinite or not-a-number sample.
constexpr float NON_FINITE_PEAK = 9e20f;

// Per-frame coefficient that leaves SETTLE_RESIDUE of a step after time_ms.
// A zero time follows the target at once.
float one_pole_coefficient(float time_ms, int sample_rate) {
    const float frames = time_ms * static_cast<float>(sample_rate);
    if (!(frames > 0.0f)) return 0.0f;
    return std::pow(SETTLE_RESIDUE, 1000.0f / frames);
}

bool finite_magnitude(float magnitude) { return magnitude <= FLT_MAX; }  // false for NaN too

}  // namespace

quorvane_limiter::quorvane_limiter(float threshold_dB, float attack_ms_, int sample_rate_,
                                   int num_channels_, int block_frames_)
    : sample_rate(sample_rate_),
      num_channels(num_channels_),
      block_frames(block_frames_),
      attack_coefficient(0.0f),
      release_coefficient(0.0f),
      threshold(0.0f),
      lookahead(0),
      attack_ms(attack_ms_),
      release_ms(RELEASE_MS),
      envelope(0.0f) {
    if (num_channels != 1 && num_channels != 2)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_NUM_CHANNELS,
                                 "Limiter: %i channels, must be 1 or 2", num_channels);
    if (block_frames < 1)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_DATA_LENGTH,
                                 "Limiter: block of %i frames", block_frames);
    if (sample_rate < 1)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_SAMPLE_RATE,
                                 "Limiter: sample rate %i", sample_rate);
    if (!(attack_ms >= 0.0f && attack_ms <= MAX_ATTACK_MS) || !std::isfinite(threshold_dB))
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_INVALID_VALUE,
                                 "Limiter: attack %g ms (0 to %g) or threshold %g dB refused",
                                 static_cast<double>(attack_ms), static_cast<double>(MAX_ATTACK_MS),
                                 static_cast<double>(threshold_dB));
    threshold = dB2lin(threshold_dB);
    attack_coefficient = one_pole_coefficient(attack_ms, sample_rate);
    release_coefficient = one_pole_coefficient(release_ms, sample_rate);
    // Truncated: 0.2 ms at 48 kHz is 9.6 frames and looks 9 frames ahead.
    lookahead = static_cast<int>(attack_ms / 1000.0f * static_cast<float>(sample_rate));

    const int line = lookahead + block_frames;
    delay_left = make_buffer(line);
    if (num_channels == 2) delay_right = make_buffer(line);
    window_peaks = make_buffer(lookahead + 1);
    window_frames = std::make_unique<int64_t[]>(static_cast<size_t>(lookahead) + 1);
    reset();
}

void quorvane_limiter::reset() noexcept {
    const int line = lookahead + block_frames;
    qvn_zero(delay_left.get(), line);
    if (delay_right) qvn_zero(delay_right.get(), line);
    envelope = threshold;
    window_head = 0;
    window_count = 0;
    frame_counter = 0;
}

float quorvane_limiter::push_peak(float peak) noexcept {
    const int capacity = lookahead + 1;
    const int64_t now = frame_counter++;
    // Drop the candidate that has left the window: its sample has already
    // come out of the delay line.
    if (window_count > 0 && window_frames[window_head] < now - lookahead) {
        window_head = window_head + 1 == capacity ? 0 : window_head + 1;
        --window_count;
    }
    // Candidates not above the new peak can never be the maximum again.
    while (window_count > 0) {
        int back = window_head + window_count - 1;
        if (back >= capacity) back -= capacity;
        if (window_peaks[back] > peak) break;
        --window_count;
    }
    int slot = window_head + window_count;
    if (slot >= capacity) slot -= capacity;
    window_peaks[slot] = peak;
    window_frames[slot] = now;
    ++window_count;
    return window_peaks[window_head];
}

void quorvane_limiter::process(float* in, float* out) noexcept {
    const int n = block_frames;
    // The block enters the delay lines first: from here on the input is read
    // from them, so in may be out.
    float* left = delay_left.get();
    float* right = delay_right.get();
    qvn_move(left + n, left, lookahead);
    qvn_copy(in, left + lookahead, n);
    if (num_channels == 2) {
        qvn_move(right + n, right, lookahead);
        qvn_copy(in + n, right + lookahead, n);
    }

    // Frame by frame in chunks whose scratch lives on the stack: the same
    // few kilobytes serve every limiter the thread runs, so a room's
    // listeners do not each keep their own in the cache.
    float magnitude[2 * CHUNK];
    float peak[CHUNK];
    float level[CHUNK];  // the envelope, then the gain
    for (int start = 0; start < n; start += CHUNK) {
        const int m = n - start < CHUNK ? n - start : CHUNK;
        const float* new_left = left + lookahead + start;
        qvn_abs(new_left, magnitude, m);
        if (num_channels == 2) {
            qvn_abs(right + lookahead + start, magnitude + CHUNK, m);
            for (int i = 0; i < m; ++i) {
                const float l = magnitude[i];
                const float r = magnitude[CHUNK + i];
                peak[i] = finite_magnitude(l) && finite_magnitude(r) ? (l > r ? l : r) : NON_FINITE_PEAK;
            }
        } else {
            for (int i = 0; i < m; ++i) peak[i] = finite_magnitude(magnitude[i]) ? magnitude[i] : NON_FINITE_PEAK;
        }

        for (int i = 0; i < m; ++i) {
            const float x = peak[i];
            // The target covers every sample still in the delay line, so each
            // one leaves it under a gain that has been coming down for it since
            // it arrived.
            const float target = push_peak(x > threshold ? x : threshold);
            const float coefficient = target > envelope ? attack_coefficient : release_coefficient;
            envelope = (envelope - target) * coefficient + target;
            level[i] = envelope;
        }
        qvn_divideReverseC(level, level, threshold, m);

        qvn_multiply(level, left + start, out + start, m);
        if (num_channels == 2) qvn_multiply(level, right + start, out + n + start, m);
    }

    // A non-finite sample would pass any gain; it leaves as silence.
    for (int i = 0; i < num_channels * n; ++i)
        if (!finite_magnitude(std::fabs(out[i]))) out[i] = 0.0f;
}

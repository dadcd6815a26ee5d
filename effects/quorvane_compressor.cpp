#include "effects/quorvane_compressor.h"

#include <cmath>
#include <new>

#include "engine/quorvane_exception.h"
#include "engine/quorvane_vector_math.h"

namespace {

constexpr float LEVEL_OFFSET_DB = 20.0f;   // added to each sample's level in dBFS
constexpr float THRESHOLD = 4.5f;          // -15.5 dBFS + LEVEL_OFFSET_DB
constexpr float SLOPE = 0.9f;              // 1 - 1/ratio, ratio 10:1
constexpr double RMS_TIME_S = 0.01;        // the smoothing state decays to a tenth in 10 ms
constexpr double LN_10 = 2.3025851;        // ln 10: "to a tenth"
constexpr float FOLLOWER_NEW = 0.99999f;   // a rising reduction: weight of the new value
constexpr float FOLLOWER_OLD = 0.00001f;   // and of the current one
// Squared reduction below which the smoothing state is 0: 1e-10 dB of
// reduction, inaudible, and far from the subnormal range.
constexpr float RMS_FLUSH_BELOW = 1e-20f;

}  // namespace

quorvane_compressor::quorvane_compressor(int sample_rate_, int num_channels_, int block_frames_)
    : sample_rate(sample_rate_),
      num_channels(num_channels_),
      block_frames(block_frames_),
      level_offset(LEVEL_OFFSET_DB),
      rms_coefficient(0.0f) {
    if (sample_rate < 1)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_SAMPLE_RATE,
                                 "Compressor: sample rate %d Hz is not positive", sample_rate);
    if (num_channels != 1 && num_channels != 2)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_NUM_CHANNELS,
                                 "Compressor: %d channels; must be 1 or 2", num_channels);
    if (block_frames < 1)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_DATA_LENGTH,
                                 "Compressor: %d frames per block; must be at least 1", block_frames);
    rms_coefficient = static_cast<float>(std::exp(-LN_10 / (static_cast<double>(sample_rate) * RMS_TIME_S)));
    gain_buffer = make_buffer(block_frames);
    level_buffer = make_buffer(block_frames);
}

float quorvane_compressor::queryGainComputer(float level) const noexcept {
    // Minus infinity (a zero sample), NaN and plus infinity all land here:
    // only a measurable level above the threshold asks for a reduction.
    if (!std::isfinite(level) || level <= THRESHOLD) return 0.0f;
    return SLOPE * (level - THRESHOLD);
}

float quorvane_compressor::applyRmsFilter(float reduction) noexcept {
    rms_state = reduction * reduction * (1.0f - rms_coefficient) + rms_state * rms_coefficient;
    if (rms_state < RMS_FLUSH_BELOW) rms_state = 0.0f;
    return std::sqrt(rms_state);
}

void quorvane_compressor::applyCurveLogLin(float r) noexcept {
    if (follower_state > r)
        follower_state = r;
    else
        follower_state = FOLLOWER_NEW * r + FOLLOWER_OLD * follower_state;
}

void quorvane_compressor::process(const float* in, float* out) noexcept {
    const int n = block_frames;
    qvn_mag_dB(in, level_buffer.get(), n);
    qvn_addC_I(level_buffer.get(), level_offset, n);
    for (int i = 0; i < n; ++i) {
        applyCurveLogLin(applyRmsFilter(queryGainComputer(level_buffer[i])));
        gain_buffer[i] = -follower_state;
    }
    qvn_dB_to_linear_I(gain_buffer.get(), n);
    qvn_multiply(in, gain_buffer.get(), out, n);
    if (num_channels == 2) qvn_copy(out, out + n, n);
}
